// vireon status as an administrator runs it, beside a running agent and
// after the demonstration's restore.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scenario.h"

namespace e2e {
namespace {

using std::chrono::seconds;
using testing::HasSubstr;

TEST(StatusProcess, ARunningAgentIsHealthyAndAStoppedOneNeedsAttention) {
    Scenario board("D", "serial-a", {"\"HVIndex\"=dword:00000000"});
    Process service(board.ServiceArguments(START, FAR_UNTIL));
    // The first step comes after the start has been recorded.
    ASSERT_TRUE(service.WaitForError("KTXVR: Refresh sector #000", seconds(60)));
    Outcome running = RunVireon({"status", "--state-dir", board.state(), "--json"});
    service.Signal(SIGTERM);
    Outcome stopped = service.Finish(seconds(60));
    ASSERT_EQ(stopped.exitCode, 0) << stopped.err;

    EXPECT_EQ(running.exitCode, 0) << running.out << running.err;
    EXPECT_THAT(running.out, HasSubstr("\"healthy\": true,\n"));
    EXPECT_THAT(running.out, HasSubstr("\"running\": true,\n"));
    EXPECT_THAT(running.out, HasSubstr("\"outcome\": \"refresh-started\""));
    EXPECT_THAT(running.out, HasSubstr("\"units\": 4, \"unit\": \"sector\""));
    EXPECT_THAT(board.store(), HasSubstr("\"VireonLastOutcome\"=dword:00000001")) << "the store still parses";

    Outcome after = RunVireon({"status", "--state-dir", board.state()});
    EXPECT_EQ(after.exitCode, 1) << after.out;
    EXPECT_THAT(after.out, HasSubstr("Vireon status: ATTENTION NEEDED\n  ! the agent is not running"));
}

TEST(StatusProcess, AfterTheDemonstrationsRestoreTheRestoreShows) {
    TempFolder folder;
    std::string state = folder / "state";
    Outcome simulated = RunVireon({"simulate", "--state-dir", state, "--corrupt", "--passes", "1"}, seconds(240));
    ASSERT_EQ(simulated.exitCode, 0) << simulated.out << simulated.err;
    Outcome status = RunVireon({"status", "--state-dir", state, "--json"});
    EXPECT_EQ(status.exitCode, 1) << "the agent has ended";
    EXPECT_THAT(status.out, HasSubstr("\"lastRestore\": {\"time\": \"2003-03-10 "));
    EXPECT_THAT(status.out, HasSubstr("\"result\": \"restored\"}"));
    EXPECT_THAT(status.out, HasSubstr("\"outcome\": \"restored\", \"code\": 2"));
    EXPECT_THAT(status.out, HasSubstr("\"backup\": {\"present\": true, \"whole\": true, \"valid\": true"));
    EXPECT_THAT(status.out, HasSubstr("\"complete\": true"));
    EXPECT_THAT(status.out, HasSubstr("\"nextPass\": \"2003-03-17 03:00:00\""));
}

TEST(StatusProcess, BadArgumentsAndAMissingFolderAreUsageErrors) {
    TempFolder folder;
    Outcome unknown = RunVireon({"status", "--bogus"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_THAT(unknown.err, HasSubstr("unknown option --bogus for status"));
    Outcome missing = RunVireon({"status", "--state-dir", folder / "none"});
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_THAT(missing.err, HasSubstr("no state folder " + (folder / "none")));
    EXPECT_FALSE(testsupport::FileExists(folder / "none")) << "a status creates nothing";
}

}  // namespace
}  // namespace e2e
