// The state folder as someone else might prepare it: links planted at the
// agent's files, a folder others may write in or that is another's, and a
// status that only reads, also for another user.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scenario.h"

namespace e2e {
namespace {

using std::chrono::seconds;
using testing::HasSubstr;

constexpr uid_t NOBODY = 65534;

bool IsLink(const std::string& path) {
    struct stat info = {};
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// A first run on a parallel-32k part writes the probe's head file; with a
// link at its temporary file, at the instance's lock file and at the
// window's socket, nothing is written through them and the window listens.
TEST(StateFolder, LinksPlantedThereAreReplacedNeverFollowed) {
    Scenario board("A1", "parallel-32k", {});
    TempFolder elsewhere;
    testsupport::WriteFileText(elsewhere / "victim", "another's file");
    int listening = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (elsewhere / "theirs.sock").c_str());
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listening, 4), 0);
    for (const char* name : {"VRHead.bin.tmp", "VIREON_MUTEX_NAME.lock"})
        ASSERT_EQ(symlink((elsewhere / "victim").c_str(), (board.state() + "/" + name).c_str()), 0);
    ASSERT_EQ(symlink((elsewhere / "theirs.sock").c_str(), (board.state() + "/HALVA_VR_CLASS.sock").c_str()), 0);

    Process service(board.ServiceArguments(START, FAR_UNTIL));
    ASSERT_TRUE(service.WaitForError("KTXVR: Refresh page #", seconds(60)));
    EXPECT_FALSE(IsLink(board.state() + "/VIREON_MUTEX_NAME.lock"));
    EXPECT_FALSE(IsLink(board.state() + "/HALVA_VR_CLASS.sock"));
    Outcome notified = RunVireon({"notify", "--state-dir", board.state(), "stop"});
    service.Signal(SIGTERM);
    Outcome outcome = service.Finish(seconds(60));
    close(listening);

    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_THAT(outcome.err, testing::Not(HasSubstr("in use by another program"))) << outcome.err;
    EXPECT_EQ(notified.exitCode, 0) << notified.err;
    EXPECT_EQ(testsupport::ReadFileText(elsewhere / "victim"), "another's file");
    EXPECT_FALSE(testsupport::FileExists(board.state() + "/VRHead.bin.tmp"));
}

// Another's file hard-linked at one of the agent's files: the agent never
// truncates or writes through it. A lock file is left alone and said; the
// backup's temporary is removed as a name and made afresh.
struct HardLinkCase {
    const char* name;
    bool said;
};

TEST(StateFolder, HardLinksAtTheAgentsFilesAreLeftWhole) {
    const HardLinkCase cases[] = {{"VIREON_MUTEX_NAME.lock", true}, {"KTXVREXE.lock", true}, {"HVData.bin.tmp", false}};
    for (const HardLinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario board("D", "serial-a", {"\"HVSettings\"=dword:00000000"});
        TempFolder elsewhere;
        testsupport::WriteFileText(elsewhere / "victim", "another's file");
        ASSERT_EQ(link((elsewhere / "victim").c_str(), (board.state() + "/" + c.name).c_str()), 0);
        Outcome ran = board.RunUntil("2003-03-10 14:30:00.000");
        EXPECT_NE(ran.exitCode, -1) << "it ends";
        EXPECT_EQ(testsupport::ReadFileText(elsewhere / "victim"), "another's file") << ran.err;
        if (c.said) {
            EXPECT_THAT(ran.err, HasSubstr(board.state() + "/" + c.name + " is a file with 2 links")) << ran.err;
        } else {
            struct stat info = {};
            ASSERT_EQ(stat((elsewhere / "victim").c_str(), &info), 0);
            EXPECT_EQ(info.st_nlink, 1u) << "the name no longer leads to it";
        }
    }
}

// A FIFO at the value store is never waited on: the status and the service
// end, and say what stands there.
TEST(StateFolder, AFifoAtTheValueStoreIsSaidNotWaitedOn) {
    Scenario board("D", "serial-a", {"\"HVSettings\"=dword:00000000"});
    const std::string store = board.state() + "/registry.reg";
    ASSERT_EQ(unlink(store.c_str()), 0);
    ASSERT_EQ(mkfifo(store.c_str(), 0600), 0);
    const std::vector<std::string> commands[] = {
        {"status", "--state-dir", board.state()},
        board.ServiceArguments(START, FAR_UNTIL),
    };
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(command[0]);
        Outcome outcome = RunVireon(command, seconds(30));
        EXPECT_NE(outcome.exitCode, -1) << "it ends by itself: " << outcome.out << outcome.err;
        EXPECT_THAT(outcome.out + outcome.err, HasSubstr(store + " is a FIFO, not a regular file")) << outcome.err;
    }
}

struct FolderCase {
    const char* name;
    mode_t mode;
    uid_t owner;  // 0: the test's own user
    const char* said;
};

class ForeignStateFolder : public testing::TestWithParam<FolderCase> {};

TEST_P(ForeignStateFolder, IsRefusedWithOneLineAndStatusOne) {
    const FolderCase& c = GetParam();
    if (c.owner != 0 && geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    TempFolder parent;
    std::string state = parent / "state";
    ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    ASSERT_EQ(chmod(state.c_str(), c.mode), 0);
    if (c.owner != 0) {
        ASSERT_EQ(chown(state.c_str(), c.owner, c.owner), 0);
    }
    Outcome outcome = RunVireon({"service", "--state-dir", state, "--virtual-time", START, "--until", FAR_UNTIL, "--log-to-stderr"});
    EXPECT_EQ(outcome.exitCode, 1);
    ASSERT_EQ(Lines(outcome.err).size(), 1u) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr(c.said));
    EXPECT_TRUE(std::filesystem::is_empty(state)) << "nothing is made in it";
}

INSTANTIATE_TEST_SUITE_P(
    StateFolder, ForeignStateFolder,
    testing::Values(FolderCase{"everyoneWrites", 0777, 0, "group or others may write in"},
                    FolderCase{"groupWrites", 0770, 0, "group or others may write in"},
                    FolderCase{"anotherUsers", 0700, NOBODY, "belongs to user 65534"}),
    [](const testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

// Under a limit on address space no thread can start: the service says so.
TEST(StateFolder, AServiceThatCannotStartItsThreadsSaysSoAndFails) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer cannot run under an address-space limit";
#endif
    TempFolder state;
    Outcome outcome = RunVireon({"service", "--state-dir", state.path(), "--virtual-time", START, "--until", FAR_UNTIL, "--log-to-stderr"},
                                seconds(60), [] {
                                    rlimit limit = {20000 * 1024, 20000 * 1024};
                                    setrlimit(RLIMIT_AS, &limit);
                                });
    EXPECT_NE(outcome.exitCode, 0);
    ASSERT_EQ(Lines(outcome.err).size(), 1u) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr("vireon: the service could not start a thread: "));
}

// The folder's entries, with their change times: a status that made and
// removed a file would change the folder's own.
std::string FolderState(const std::string& path) {
    struct stat folder = {};
    stat(path.c_str(), &folder);
    std::string seen = std::to_string(folder.st_mtim.tv_sec) + "." + std::to_string(folder.st_mtim.tv_nsec);
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
        struct stat info = {};
        lstat(entry.path().c_str(), &info);
        seen += " " + entry.path().filename().string() + "@" + std::to_string(info.st_mtim.tv_nsec) + "/" +
                std::to_string(info.st_ctim.tv_nsec);
    }
    return seen;
}

TEST(StateFolder, AStatusOnlyReadsAndTellsWhatItCouldNotRead) {
    Scenario board("D", "serial-a", {"\"HVSettings\"=dword:00000000"});
    Outcome ran = board.RunUntil("2003-03-10 14:30:00.000");
    ASSERT_EQ(ran.exitCode, 0) << ran.err;
    ASSERT_TRUE(testsupport::FileExists(board.state() + "/HVData.bin")) << ran.err;
    const std::string before = FolderState(board.state());
    Outcome status = RunVireon({"status", "--state-dir", board.state()});
    EXPECT_EQ(FolderState(board.state()), before) << "nothing made, removed or written";
    EXPECT_THAT(status.out, testing::Not(HasSubstr("cannot")));

    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    auto asNobody = [] {
        if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(3);
    };
    Outcome shut = RunVireon({"status", "--state-dir", board.state()}, seconds(60), asNobody);
    EXPECT_EQ(shut.exitCode, 1) << shut.err;
    EXPECT_THAT(shut.out, HasSubstr("  ! cannot read in the state folder " + board.state() + ": Permission denied\n"));
    EXPECT_THAT(shut.err, testing::Not(HasSubstr("cannot write")));

    // The folder open to all, its files the agent's own: the status answers
    // from what it can read and names each file it could not.
    chmod(board.state().c_str(), 0755);
    chmod(std::filesystem::path(board.state()).parent_path().c_str(), 0755);
    Outcome open = RunVireon({"status", "--state-dir", board.state()}, seconds(60), asNobody);
    EXPECT_EQ(open.exitCode, 1) << open.err;
    EXPECT_EQ(open.err, "");
    EXPECT_THAT(open.out, HasSubstr("  ! cannot read the value store " + board.state() +
                                    "/registry.reg: Permission denied\n"));
    for (const char* name : {"HVData.bin", "VRData.bin", "VIREON_MUTEX_NAME.lock"}) {
        EXPECT_THAT(open.out, HasSubstr("  ! cannot read " + board.state() + "/" + name + ": Permission denied\n"))
            << name;
    }
    EXPECT_THAT(open.out, HasSubstr("  enabled:       no"));
    EXPECT_EQ(FolderState(board.state()), before);
}

}  // namespace
}  // namespace e2e
