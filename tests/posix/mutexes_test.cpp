// Named mutexes as flock-held lock files: within a process, across
// processes, and with a stale file left behind.
#include "platform/posix/mutexes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/test_platform.h"

namespace {

using testsupport::ReadFileText;
using testsupport::WriteFileText;

// Drives posix::Mutexes against the state folder of a test platform and judges it by the returned
// handle, the last-error value and the .lock file on disk. CreateMutex gives a handle both when it
// takes a name and when the name was already held, so lastError is what tells the two apart;
// OpenMutex only probes. Handles are closed as each test goes along, because a name still held
// would change what the next call in that test finds.
constexpr const char* NAME = "VIREON_MUTEX_NAME";

class MutexTest : public testing::Test {
protected:
    testsupport::TestPlatform host_;
    // Declared after host_, as members are built in that order and this initializer already asks
    // host_ for its state folder.
    posix::Mutexes mutexes_{host_.host().stateFolder()};
};

TEST_F(MutexTest, AFreshNameIsCreatedAndASecondCreationFindsItTaken) {
    // A start value other than 0, so that the check for 0 below proves CreateMutex wrote the
    // result itself.
    uint32_t lastError = 99;
    platform::Handle first = mutexes_.CreateMutex(NAME, &lastError);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(lastError, 0u);
    EXPECT_TRUE(std::filesystem::exists(host_.StatePath("VIREON_MUTEX_NAME.lock")));

    platform::Handle second = mutexes_.CreateMutex(NAME, &lastError);
    EXPECT_NE(second, nullptr) << "the handle is valid when the name was taken";
    EXPECT_EQ(lastError, platform::ERROR_ALREADY_EXISTS);
    // An flock lock belongs to one open of the file, so a second instance meets the first one's
    // lock even inside the same process.
    posix::Mutexes otherInstance(host_.host().stateFolder());
    platform::Handle third = otherInstance.CreateMutex(NAME, &lastError);
    EXPECT_EQ(lastError, platform::ERROR_ALREADY_EXISTS);
    EXPECT_EQ(otherInstance.CloseHandle(third), 1);
    EXPECT_EQ(mutexes_.CloseHandle(second), 1);

    EXPECT_EQ(mutexes_.CloseHandle(first), 1);
    platform::Handle again = mutexes_.CreateMutex(NAME, &lastError);
    EXPECT_EQ(lastError, 0u) << "closing the holder frees the name";
    mutexes_.CloseHandle(again);
    EXPECT_EQ(mutexes_.CloseHandle(again), 0);
}

// A link at a lock file is replaced, never written through; another user's
// file is left alone and neither taken nor counted as held.
TEST_F(MutexTest, ALinkOrAnotherUsersFileIsNoLockFile) {
    testsupport::TempFolder elsewhere;
    WriteFileText(elsewhere / "victim", "another's");
    const std::string lockFile = host_.StatePath("VIREON_MUTEX_NAME.lock");
    ASSERT_EQ(symlink((elsewhere / "victim").c_str(), lockFile.c_str()), 0);
    uint32_t lastError = 99;
    platform::Handle mutex = mutexes_.CreateMutex(NAME, &lastError);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(lastError, 0u);
    EXPECT_EQ(ReadFileText(elsewhere / "victim"), "another's");
    struct stat info = {};
    // lstat, not stat: stat would follow a link left in place and report the victim, which is a
    // regular file too.
    ASSERT_EQ(lstat(lockFile.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << "a fresh lock file in the link's place";
    EXPECT_EQ(ReadFileText(lockFile), std::to_string(getpid()) + "\n");
    mutexes_.CloseHandle(mutex);

    // A held lock reached through a link does not count.
    platform::Handle tool = mutexes_.CreateMutex("TOOL", &lastError);
    // The link leads to a lock file that tool holds at this moment, so a probe that followed it
    // would find a lock and give a handle.
    ASSERT_EQ(symlink(host_.StatePath("TOOL.lock").c_str(), host_.StatePath("CORVASH_MUTEX_NAME.lock").c_str()), 0);
    EXPECT_EQ(mutexes_.OpenMutex(platform::SYNCHRONIZE, "CORVASH_MUTEX_NAME"), nullptr);
    mutexes_.CloseHandle(tool);

    // The link checks above run for every user; only the part from here on needs chown to another
    // user.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    ASSERT_EQ(unlink(lockFile.c_str()), 0);
    WriteFileText(lockFile, "theirs");
    ASSERT_EQ(chown(lockFile.c_str(), 65534, 65534), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(mutexes_.CreateMutex(NAME, &lastError), nullptr);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lastError, static_cast<uint32_t>(platform::ERROR_ACCESS_DENIED));
    EXPECT_NE(said.find(lockFile + " is not a regular file of this user"), std::string::npos) << said;
    EXPECT_EQ(ReadFileText(lockFile), "theirs");
    // The test takes the lock through its own descriptor, so the refusal below rests on the file's
    // owner and not on a missing lock.
    int holder = open(lockFile.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    EXPECT_EQ(mutexes_.OpenMutex(platform::SYNCHRONIZE, NAME), nullptr) << "held, but not the agent's user's";
    close(holder);
}

TEST_F(MutexTest, OpenMutexGivesAHandleOnlyWhileSomeoneHoldsIt) {
    EXPECT_EQ(mutexes_.OpenMutex(platform::SYNCHRONIZE, "CORVASH_MUTEX_NAME"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(host_.StatePath("CORVASH_MUTEX_NAME.lock"))) << "opening creates nothing";
    uint32_t lastError = 0;
    platform::Handle tool = mutexes_.CreateMutex("CORVASH_MUTEX_NAME", &lastError);
    platform::Handle seen = mutexes_.OpenMutex(platform::SYNCHRONIZE, "CORVASH_MUTEX_NAME");
    EXPECT_NE(seen, nullptr);
    EXPECT_EQ(mutexes_.CloseHandle(seen), 1);
    // Were the name free or taken over by the closed probe, this would report 0 and become the
    // holder itself.
    platform::Handle stillHeld = mutexes_.CreateMutex("CORVASH_MUTEX_NAME", &lastError);
    EXPECT_EQ(lastError, platform::ERROR_ALREADY_EXISTS) << "the probe does not take the name";
    mutexes_.CloseHandle(stillHeld);
    mutexes_.CloseHandle(tool);
    EXPECT_EQ(mutexes_.OpenMutex(platform::SYNCHRONIZE, "CORVASH_MUTEX_NAME"), nullptr);
}

TEST_F(MutexTest, AStaleLockFileDoesNotCountAsHeld) {
    // The file carries a process number but nobody has it locked; what counts is the lock, not the
    // content.
    testsupport::WriteFileText(host_.StatePath("VIREON_MUTEX_NAME.lock"), "4242\n");
    EXPECT_EQ(mutexes_.OpenMutex(platform::SYNCHRONIZE, NAME), nullptr);
    uint32_t lastError = 99;
    platform::Handle mutex = mutexes_.CreateMutex(NAME, &lastError);
    EXPECT_NE(mutex, nullptr);
    EXPECT_EQ(lastError, 0u);
    EXPECT_EQ(testsupport::ReadFileText(host_.StatePath("VIREON_MUTEX_NAME.lock")), std::to_string(getpid()) + "\n");
    mutexes_.CloseHandle(mutex);
}

TEST_F(MutexTest, AHolderInAnotherProcessIsSeenUntilItDies) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child opens the lock file through an instance of its own, so the lock ends with the
        // child and not with a descriptor shared with the parent.
        posix::Mutexes own(host_.host().stateFolder());
        uint32_t lastError = 0;
        bool fresh = own.CreateMutex(NAME, &lastError) != nullptr && lastError == 0;
        char answer = fresh ? 'y' : 'n';
        if (write(ready[1], &answer, 1) != 1) _exit(2);
        pause();  // holds the name until killed: no clean-up runs
        _exit(0);
    }
    // With the parent's write end closed, a child that dies before answering makes the read return
    // 0 instead of blocking forever.
    close(ready[1]);
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    close(ready[0]);
    ASSERT_EQ(answer, 'y');

    uint32_t lastError = 0;
    platform::Handle second = mutexes_.CreateMutex(NAME, &lastError);
    EXPECT_EQ(lastError, platform::ERROR_ALREADY_EXISTS);
    mutexes_.CloseHandle(second);
    platform::Handle seen = mutexes_.OpenMutex(platform::SYNCHRONIZE, NAME);
    EXPECT_NE(seen, nullptr);
    mutexes_.CloseHandle(seen);

    kill(child, SIGKILL);
    int status = 0;
    // The kernel drops the lock as the process ends, so the parent must wait for that before it
    // probes the name.
    waitpid(child, &status, 0);
    EXPECT_TRUE(std::filesystem::exists(host_.StatePath("VIREON_MUTEX_NAME.lock")));
    EXPECT_EQ(mutexes_.OpenMutex(platform::SYNCHRONIZE, NAME), nullptr);
    platform::Handle after = mutexes_.CreateMutex(NAME, &lastError);
    EXPECT_EQ(lastError, 0u) << "the crashed holder's file does not count";
    mutexes_.CloseHandle(after);
}

TEST_F(MutexTest, NamesThatCannotBeFilesAreRefused) {
    for (const char* name : {"", "a/b", "a\\b", "..", ".hidden"}) {
        uint32_t lastError = 0;
        EXPECT_EQ(mutexes_.CreateMutex(name, &lastError), nullptr) << name;
        EXPECT_NE(lastError, 0u) << name;
        EXPECT_EQ(mutexes_.OpenMutex(platform::SYNCHRONIZE, name), nullptr) << name;
    }
    // A null name asks for an unnamed mutex, which can collide with nothing; it differs from the
    // empty name refused above.
    uint32_t lastError = 99;
    platform::Handle unnamed = mutexes_.CreateMutex(nullptr, &lastError);
    EXPECT_NE(unnamed, nullptr);
    EXPECT_EQ(lastError, 0u);
    EXPECT_EQ(mutexes_.CloseHandle(unnamed), 1);
}

}  // namespace
