// Setting up the twin's platform from its options, and the test fixture that
// lets a test replace one facility.
#include "platform/posix/posix_platform.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/test_platform.h"

namespace {

using testsupport::TestPlatform;

// Builds posix::PosixPlatform from options that must be refused, from options that must work and
// while a stop signal is pending, then checks the TestPlatform fixture that other tests rest on.
// The refused cases run one shared body, which is handed a function that spoils the options and a
// fragment the error must contain. The remaining tests look at platform::CurrentPlatform(), state
// shared by the whole process: a platform put in force there replaces the one before, and
// destroying it clears the entry. RefusingRegistry shows that one facility pointer can be
// exchanged, provided this happens before Install().
struct RefusedCase {
    const char* what;
    std::function<void(posix::PosixOptions*, const std::string& folder)> change;
    const char* reason;
};

class RefusedOptions : public testing::TestWithParam<RefusedCase> {};

// The scratch platform is here for its temporary folder. The state folder is set before the case's
// change runs, so a case may overwrite it or leave it valid and spoil something else.
TEST_P(RefusedOptions, GiveOneClearLine) {
    TestPlatform scratch;
    posix::PosixOptions options;
    options.stateDir = scratch.StatePath("state");
    GetParam().change(&options, scratch.stateDir());
    std::string error;
    EXPECT_EQ(posix::PosixPlatform::Create(options, &error), nullptr);
    EXPECT_NE(error.find(GetParam().reason), std::string::npos) << error;
    // A trailing newline fails this as well, so the message has to come without its line end.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

// Replaces just the hour of the fixture's start moment, so At(13) lies exactly one hour before
// At(14) on the same date. Nothing is checked here: At(24) yields an hour outside 0 to 23, which
// the invalidStart case relies on.
platform::SystemTime At(uint16_t hour) {
    platform::SystemTime time = TestPlatform::DefaultStart();
    time.wHour = hour;
    return time;
}

// The first field of a case becomes part of the test's name, so it must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    PosixPlatform, RefusedOptions,
    testing::Values(
        RefusedCase{"stateFolderIsAFile",
                    [](posix::PosixOptions* options, const std::string& folder) {
                        // A plain file standing where the folder should be stops its creation for
                        // root too, which a permission bit would not.
                        testsupport::WriteFileText(folder + "/plain", "x");
                        options->stateDir = folder + "/plain";
                    },
                    "state folder: "},
        RefusedCase{"runtimeFolderBelowAFile",
                    [](posix::PosixOptions* options, const std::string& folder) {
                        // The path leads through a plain file, so the folder cannot be made. The
                        // state folder stays usable, which leaves the runtime folder as the one to
                        // be named in the error.
                        testsupport::WriteFileText(folder + "/plain", "x");
                        options->runtimeDir = folder + "/plain/run";
                    },
                    "runtime folder: "},
        RefusedCase{"untilWithoutVirtualClock",
                    [](posix::PosixOptions* options, const std::string&) { options->until = At(15); },
                    "needs the virtual clock"},
        RefusedCase{"untilBeforeTheStart",
                    [](posix::PosixOptions* options, const std::string&) {
                        // Both times are set, so the refusal comes from their order and not from a
                        // missing virtual clock.
                        options->virtualStart = At(14);
                        options->until = At(13);
                    },
                    "stop time"},
        RefusedCase{"invalidStart",
                    [](posix::PosixOptions* options, const std::string&) { options->virtualStart = At(24); },
                    "virtual start"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.what); });

TEST(PosixPlatform, MakesItsFoldersAndPutsEveryFacilityInForce) {
    TestPlatform scratch;
    posix::PosixOptions options;
    // This test makes none of the levels var, lib and vireon, so Create has to make the parents as
    // well. The slash at the end must be gone from stateDir().
    options.stateDir = scratch.StatePath("var/lib/vireon") + "/";
    options.runtimeDir = scratch.StatePath("run");
    options.osMajor = 6;
    options.logToStderr = true;
    std::string error;
    std::unique_ptr<posix::PosixPlatform> host = posix::PosixPlatform::Create(options, &error);
    ASSERT_TRUE(host) << error;
    EXPECT_EQ(host->stateDir(), scratch.StatePath("var/lib/vireon")) << "without the trailing slash";
    struct stat info = {};
    ASSERT_EQ(stat(host->stateDir().c_str(), &info), 0);
    // The mask drops the file type bits that stat returns in the same field; what is left must
    // grant access to the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::is_directory(scratch.StatePath("run")));
    EXPECT_FALSE(host->clock().IsVirtual());

    // The scratch platform put itself in force when it was constructed, so this call has to
    // replace its pointers. The comparisons below are by address.
    host->Install(nullptr, nullptr, nullptr);
    const platform::Platform& installed = platform::CurrentPlatform();
    EXPECT_EQ(installed.clock, &host->clock());
    EXPECT_EQ(installed.files, &host->files());
    EXPECT_EQ(installed.registry, &host->registry());
    EXPECT_EQ(installed.threads, &host->threads());
    EXPECT_EQ(installed.mutexes, &host->mutexes());
    EXPECT_EQ(installed.windows, &host->windows());
    EXPECT_EQ(installed.service, &host->service());
    EXPECT_EQ(installed.system, &host->system());
    EXPECT_EQ(platform::System().InitialLogSwitch(), 1u);
    platform::OsVersionInfo version = {};
    // Under the Win32 convention the caller states the structure's size before the call.
    version.dwOSVersionInfoSize = sizeof(version);
    platform::System().GetVersionEx(&version);
    EXPECT_EQ(version.dwMajorVersion, 6u);
    EXPECT_EQ(version.dwMinorVersion, 1u);
    EXPECT_EQ(version.dwPlatformId, platform::VER_PLATFORM_WIN32_NT);

    uint32_t lastError = 0;
    platform::Handle mutex = platform::Mutexes().CreateMutex("VIREON_MUTEX_NAME", &lastError);
    EXPECT_TRUE(std::filesystem::exists(scratch.StatePath("run/VIREON_MUTEX_NAME.lock"))) << "locks in the runtime folder";
    // The handle is closed while the platform is still in force, because Mutexes() reaches it
    // through the installed pointers that host.reset() clears.
    platform::Mutexes().CloseHandle(mutex);
    host.reset();
    // The scratch platform is still alive here, so this also shows that destruction empties the
    // entry and does not bring back the platform that was in force earlier.
    EXPECT_EQ(platform::CurrentPlatform().clock, nullptr) << "nothing of it stays in force";
}

// A facility replaced by the test's own wrapper, the rest left as they are.
class RefusingRegistry : public platform::RegistryApi {
public:
    long CreateKey(platform::RegKey, const char*, const char*, uint32_t, uint32_t, platform::RegKey* result) override {
        *result = nullptr;
        return platform::ERROR_ACCESS_DENIED;
    }
    long OpenKey(platform::RegKey, const char*, platform::RegKey* result) override {
        *result = nullptr;
        return platform::ERROR_ACCESS_DENIED;
    }
    // Reports the end of the list and not a refusal, so a loop over the values stops at index 0 as
    // it would for an empty key.
    long EnumValue(platform::RegKey, uint32_t, char*, uint32_t*, uint32_t*, uint8_t*, uint32_t*) override {
        return platform::ERROR_NO_MORE_ITEMS;
    }
    long SetValue(platform::RegKey, const char*, uint32_t, const uint8_t*, uint32_t) override {
        return platform::ERROR_ACCESS_DENIED;
    }
    long CloseKey(platform::RegKey) override { return platform::ERROR_SUCCESS; }
};

// A stop that waits while the value store loads ends the load: the platform
// is not made, the caller learns it was a stop, and the store stays as it was.
TEST(PosixPlatform, AStopWhileTheStoreLoadsAbandonsTheStart) {
    TestPlatform scratch;
    std::string state = scratch.StatePath("state");
    ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    std::string store = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Many]\r\n";
    // Ten thousand lines give the load enough work for the pending stop to be looked for on the
    // way.
    for (int i = 0; i < 10000; ++i) store += "\"V" + std::to_string(i) + "\"=dword:00000001\r\n";
    testsupport::WriteFileText(state + "/registry.reg", store);
    posix::PosixOptions options;
    options.stateDir = state;

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    // SIGTERM has to be blocked before it is raised, otherwise its default action ends the test
    // process. Blocked, it stays pending, where it can be noticed without a handler.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    raise(SIGTERM);
    std::string error;
    bool stopped = false;
    std::unique_ptr<posix::PosixPlatform> host = posix::PosixPlatform::Create(options, &error, &stopped);
    timespec now = {0, 0};
    // With a zero timeout this is a poll: it returns SIGTERM if the signal is still pending and
    // fails at once if Create consumed it. It also takes the signal, without which the second
    // Create below would be stopped too.
    EXPECT_EQ(sigtimedwait(&stop, nullptr, &now), SIGTERM) << "the stop is left for whoever takes it";
    EXPECT_EQ(host, nullptr);
    EXPECT_TRUE(stopped);
    EXPECT_NE(error.find("stop control came while the value store was loading"), std::string::npos) << error;
    EXPECT_EQ(testsupport::ReadFileText(state + "/registry.reg"), store);

    // The same options and the same flag are used again, so Create must set stopped back from true
    // to false.
    host = posix::PosixPlatform::Create(options, &error, &stopped);
    EXPECT_NE(host, nullptr) << error;
    EXPECT_FALSE(stopped);
}

TEST(TestPlatform, LetsATestReplaceOneFacility) {
    TestPlatform host;
    RefusingRegistry refusing;
    // The pointer is exchanged first and Install() then brings it into force; platform::Registry()
    // answers from what was installed.
    host.facilities().registry = &refusing;
    host.Install();
    platform::RegKey key = reinterpret_cast<platform::RegKey>(1);
    EXPECT_EQ(platform::Registry().CreateKey(platform::HkeyLocalMachine(), "SOFTWARE", nullptr, 0, 0, &key),
              platform::ERROR_ACCESS_DENIED);
    char folder[platform::MAX_PATH];
    // GetSystemDirectory returns the length without the terminator when the buffer suffices, so it
    // equals the length of the state folder's path, which serves as the system directory.
    EXPECT_EQ(platform::Files().GetSystemDirectory(folder, sizeof(folder)), host.stateDir().size())
        << "the other facilities stay the twin's";
}

TEST(TestPlatform, StartsAtTheUsualMomentOnAVirtualClockInAFolderOfItsOwn) {
    std::string folder;
    {
        TestPlatform host;
        // Copied out of the inner scope so that the folder's removal can be checked once its owner
        // is destroyed.
        folder = host.stateDir();
        EXPECT_TRUE(std::filesystem::is_directory(folder));
        EXPECT_TRUE(host.clock().IsVirtual());
        platform::SystemTime now = {};
        // No Install() call comes before this, so the constructor must have put the platform in
        // force. The time can be compared down to the millisecond because the virtual clock does
        // not run on by itself between the two.
        platform::Clock().GetLocalTime(&now);
        EXPECT_EQ(now.wYear, 2003);
        EXPECT_EQ(now.wMonth, 3);
        EXPECT_EQ(now.wDay, 10);
        EXPECT_EQ(now.wHour, 14);
        EXPECT_EQ(now.wMinute, 22);
        EXPECT_EQ(now.wSecond, 5);
        EXPECT_EQ(now.wMilliseconds, 300);
        TestPlatform other;
        EXPECT_NE(other.stateDir(), folder);
    }
    EXPECT_FALSE(std::filesystem::exists(folder)) << "removed afterwards";
    EXPECT_EQ(platform::CurrentPlatform().clock, nullptr);
}

TEST(TestPlatform, WriteStoreLoadsTheValueStoreAfresh) {
    TestPlatform host;
    host.WriteStore("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\r\n"
                    "\"HVIndex\"=dword:00000010\r\n");
    platform::RegKey key = nullptr;
    ASSERT_EQ(platform::Registry().CreateKey(platform::HkeyLocalMachine(), "SOFTWARE\\T", nullptr, 0, 0, &key),
              platform::ERROR_SUCCESS);
    char name[32];
    uint32_t nameLength = sizeof(name);
    uint8_t data[4] = {};
    uint32_t dataLength = sizeof(data);
    ASSERT_EQ(platform::Registry().EnumValue(key, 0, name, &nameLength, nullptr, data, &dataLength),
              platform::ERROR_SUCCESS);
    // The digits in the file are hexadecimal and the data little-endian, so dword:00000010 arrives
    // as the bytes 10 00 00 00. Changing the first byte to 0x11 gives the dword:00000011 sought
    // below.
    EXPECT_EQ(data[0], 0x10);
    data[0] = 0x11;
    ASSERT_EQ(platform::Registry().SetValue(key, "HVIndex", platform::REG_DWORD, data, 4), platform::ERROR_SUCCESS);
    EXPECT_NE(host.ReadStore().find("\"HVIndex\"=dword:00000011"), std::string::npos) << host.ReadStore();
}

}  // namespace
