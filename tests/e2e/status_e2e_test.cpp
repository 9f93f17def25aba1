// vireon status as an administrator runs it, beside a running agent, a
// waiting one, one that closed, and after the demonstration's restore.
#include <signal.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scenario.h"

namespace e2e {
namespace {

using std::chrono::seconds;
using testing::HasSubstr;

// One agent is asked about twice through the same state folder: in JSON while it refreshes, and in
// plain text once its process is gone. The exit code of status carries the verdict, 0 for a
// healthy agent and 1 for one that needs attention. The stored HVIndex of 0 makes the agent start
// refreshing at once; without it, a first run would wait, as in the next test.
TEST(StatusProcess, ARunningAgentIsHealthyAndAStoppedOneNeedsAttention) {
    Scenario board("D", "serial-a", {"\"HVIndex\"=dword:00000000"});
    Process service(board.ServiceArguments(START, FAR_UNTIL));
    // The first step comes after the start has been recorded.
    ASSERT_TRUE(service.WaitForError("KTXVR: Refresh sector #000", seconds(60)));
    // This must run before the SIGTERM. The answer is kept and checked further down, after the
    // service has been shown to end with 0.
    Outcome running = RunVireon({"status", "--state-dir", board.state(), "--json"});
    service.Signal(SIGTERM);
    Outcome stopped = service.Finish(seconds(60));
    ASSERT_EQ(stopped.exitCode, 0) << stopped.err;

    EXPECT_EQ(running.exitCode, 0) << running.out << running.err;
    EXPECT_THAT(running.out, HasSubstr("\"healthy\": true,\n"));
    EXPECT_THAT(running.out, HasSubstr("\"running\": true,\n"));
    EXPECT_THAT(running.out, HasSubstr("\"outcome\": \"refresh-started\""));
    EXPECT_THAT(running.out, HasSubstr("\"units\": 4, \"unit\": \"sector\""));
    // The store is read after the stop, so this also shows that an orderly stop leaves the outcome
    // recorded at the start, code 1, in place.
    EXPECT_THAT(board.store(), HasSubstr("\"VireonLastOutcome\"=dword:00000001")) << "the store still parses";

    // Finish has already waited for the process to end, so the mutex is free and the answer cannot
    // still be "running".
    Outcome after = RunVireon({"status", "--state-dir", board.state()});
    EXPECT_EQ(after.exitCode, 1) << after.out;
    EXPECT_THAT(after.out, HasSubstr("Vireon status: ATTENTION NEEDED\n  ! the service KTXVREXE is not running\n"
                                     "  ! the agent is not running"));
    EXPECT_THAT(after.out, HasSubstr("  running:       no (instance mutex not held, service stopped)\n"));
}

// The real clock: a first run of a family D board sleeps for days, and an
// agent without HVEnable closes while its service stays up.
TEST(StatusProcess, TheFirstRunWaitAndAClosedAgentAreToldByStatusAndNotify) {
    Scenario board("D", "serial-a", {});
    Process waiting(board.ServiceArguments("", ""));
    ASSERT_TRUE(waiting.WaitForError("KTXVR: Next refresh will be in:", seconds(60)));
    // The outcome is stored just after that line.
    for (int tries = 0; tries < 50 && board.store().find("\"VireonLastOutcome\"=dword:0000000e") == std::string::npos;
         ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Outcome status = RunVireon({"status", "--state-dir", board.state()});
    Outcome json = RunVireon({"status", "--state-dir", board.state(), "--json"});
    // All three commands must run while the agent sleeps, so the SIGTERM comes after them.
    Outcome notify = RunVireon({"notify", "stop", "--state-dir", board.state()});
    waiting.Signal(SIGTERM);
    ASSERT_EQ(waiting.Finish(seconds(30)).exitCode, 0);
    EXPECT_EQ(status.exitCode, 0) << status.out;
    EXPECT_THAT(status.out, HasSubstr("  running:       yes, waiting for its first pass, due "));
    EXPECT_THAT(status.out, HasSubstr("  backup:        none yet"));
    EXPECT_THAT(json.out, HasSubstr("\"agent\": \"first-run-wait\",\n"));
    // Waiting counts as healthy, so status gives 0, yet the same agent cannot take a notification,
    // so notify gives 1.
    EXPECT_EQ(notify.exitCode, 1);
    EXPECT_THAT(notify.err, HasSubstr("vireon: the agent is waiting for its first pass, due "));
    EXPECT_THAT(notify.err, HasSubstr("it takes notifications after that date"));

    // A bare folder without a Scenario's settings: HVEnable is not 1 there, and the agent closes
    // soon after its start.
    TempFolder state;
    Process closed({"service", "--state-dir", state.path(), "--log-to-stderr"});
    ASSERT_TRUE(closed.WaitForError("KTXVR: Vireon closed on", seconds(20)));
    // The agent lets go of its instance mutex just after its closing line.
    for (int tries = 0; tries < 200; ++tries) {
        status = RunVireon({"status", "--state-dir", state.path(), "--json"});
        if (status.out.find("\"agent\": \"working\"") == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Sent while the service is still up; after the SIGTERM the refusal would concern a stopped
    // service, not a closed agent.
    notify = RunVireon({"notify", "start", "--state-dir", state.path()});
    closed.Signal(SIGTERM);
    ASSERT_EQ(closed.Finish(seconds(20)).exitCode, 0);
    EXPECT_THAT(status.out, HasSubstr("\"service\": \"running\",\n  \"agent\": \"closed\",\n"));
    EXPECT_EQ(notify.exitCode, 1);
    EXPECT_THAT(notify.err, HasSubstr("the agent closed by itself on "));
    EXPECT_THAT(notify.err, HasSubstr("(HVEnable is not 1; the agent closed)"));
    EXPECT_THAT(notify.err, HasSubstr("its service stays up until it is stopped, as on Windows"));
}

TEST(StatusProcess, AfterTheDemonstrationsRestoreTheRestoreShows) {
    TempFolder folder;
    std::string state = folder / "state";
    Outcome simulated = RunVireon({"simulate", "--state-dir", state, "--corrupt", "--passes", "1"}, seconds(240));
    ASSERT_EQ(simulated.exitCode, 0) << simulated.out << simulated.err;
    Outcome status = RunVireon({"status", "--state-dir", state, "--json"});
    EXPECT_EQ(status.exitCode, 1) << "the agent has ended";
    // The pattern stops after the day, so the time of the restore is left free.
    EXPECT_THAT(status.out, HasSubstr("\"lastRestore\": {\"time\": \"2003-03-10 "));
    EXPECT_THAT(status.out, HasSubstr("\"result\": \"restored\"}"));
    EXPECT_THAT(status.out, HasSubstr("\"outcome\": \"restored\", \"code\": 2"));
    EXPECT_THAT(status.out, HasSubstr("\"backup\": {\"present\": true, \"whole\": true, \"valid\": true"));
    EXPECT_THAT(status.out, HasSubstr("\"complete\": true"));
    // The next pass is due seven days after the simulated 10 March, hence 17 March, at 03:00.
    EXPECT_THAT(status.out, HasSubstr("\"nextPass\": \"2003-03-17 03:00:00\""));
}

TEST(StatusProcess, BadArgumentsAreUsageErrorsAndAMissingFolderIsStatusThree) {
    TempFolder folder;
    Outcome unknown = RunVireon({"status", "--bogus"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_THAT(unknown.err, HasSubstr("unknown option --bogus for status"));
    // The folder "none" is not created, which gives 3, distinct from 2 for a bad option and 1 for
    // an agent that needs attention.
    Outcome missing = RunVireon({"status", "--state-dir", folder / "none"});
    EXPECT_EQ(missing.exitCode, 3);
    EXPECT_THAT(missing.err, HasSubstr("no state folder " + (folder / "none")));
    EXPECT_FALSE(testsupport::FileExists(folder / "none")) << "a status creates nothing";
}

}  // namespace
}  // namespace e2e
