// The whole agent as a process on simulated boards: passes, stops and
// restarts, restore from the backup, the programming tool, notifications,
// failing units.
#include <signal.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scenario.h"

namespace e2e {
namespace {

using std::chrono::seconds;
using testing::HasSubstr;
using testing::Not;

// The next pass as the store holds it, eight bytes in hex. The first test expects it together with
// the log line that names 03/17/2003 at 03:00.
constexpr const char* NEXT_PASS_0317 = "\"HVNextRefresh\"=hex:00,b8,73,4c,31,ec,c2,01";

// Two runs on one board and one state folder: the first does a whole pass of sectors 0 to 3, the
// second starts from the stored state a week later and has to wait for the scheduled time before
// it begins again at sector 0.
TEST(RefreshProcess, SerialTypeAOnFamilyDRefreshesFourSectorsThenTheNextPassAtThree) {
    Scenario board("D", "serial-a", {"\"HVIndex\"=dword:00000000"});
    std::vector<uint8_t> image = testsupport::ReadFileBytes(board.contentsFile());

    Outcome firstDay = board.RunUntil("2003-03-10 15:00:00.000");
    ASSERT_EQ(firstDay.exitCode, 0) << firstDay.err;
    std::vector<std::string> steps = LinesStartingWith(firstDay.err, "KTXVR: Refresh sector #");
    ASSERT_EQ(steps.size(), 4u) << firstDay.err;
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(StepIndex(steps[i]), static_cast<int>(i));
        if (i > 0) {
            // Each step is compared with the one before it, so a single pair written too close
            // together fails even when the pass as a whole is slow enough.
            EXPECT_GE(StepSeconds(steps[i]) - StepSeconds(steps[i - 1]), 60.0) << "one sector a minute";
        }
    }
    EXPECT_THAT(firstDay.err, HasSubstr("KTXVR: The next refresh is schedulled for the 03/17/2003 at 03:00:00.000"));
    // The index is the next sector to write: 4 is one past the last sector, 3, and marks the pass
    // as complete.
    EXPECT_THAT(board.store(), HasSubstr("\"HVIndex\"=dword:00000004"));
    EXPECT_THAT(board.store(), HasSubstr(NEXT_PASS_0317));
    // A refresh writes back the bytes that were there, so the part's contents must equal the image
    // taken before the run.
    EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), image);
    EXPECT_TRUE(testsupport::FileExists(board.state() + "/HVData.bin"));
    EXPECT_TRUE(testsupport::FileExists(board.state() + "/VRData.bin"));

    // Nothing is reset between the runs. This start finds index 4 in the store, reports that all
    // sectors are written and waits for the 17th.
    Outcome nextWeek = board.RunUntil("2003-03-17 03:30:00.000");
    ASSERT_EQ(nextWeek.exitCode, 0) << nextWeek.err;
    EXPECT_THAT(nextWeek.err, HasSubstr("KTXVR: All sectors have been written, wait for the next refresh all sectors."));
    EXPECT_THAT(nextWeek.err,
                HasSubstr("KTXVR: Vireon restart refresh all pages message received on 03/17/2003 at "));
    std::vector<std::string> second = LinesStartingWith(nextWeek.err, "KTXVR: Refresh sector #");
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(StepIndex(second[0]), 0);
    // The pattern leaves the last digit of the minute open, so a first step from 03:00 to 03:09
    // passes.
    EXPECT_THAT(second[0], HasSubstr(" - 03/17/2003 - 03:0"));
    EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), image);
}

// 32 KiB over 512 pages makes 64 bytes a page. The pages run from 0 to 511, and the stored index
// ends at 512, which the store writes as hexadecimal 200.
TEST(RefreshProcess, FamilyAWithA32KiBPartRefreshes512PagesThenWaits) {
    Scenario board("A0", "parallel-32k", {"\"HVIndex\"=dword:00000000"});
    std::vector<uint8_t> image = testsupport::ReadFileBytes(board.contentsFile());
    Outcome outcome = board.RunUntil("2003-03-10 15:00:00.000");
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    std::vector<std::string> steps = LinesStartingWith(outcome.err, "KTXVR: Refresh page #");
    ASSERT_EQ(steps.size(), 512u);
    EXPECT_EQ(StepIndex(steps.front()), 0);
    EXPECT_EQ(StepIndex(steps.back()), 511);
    EXPECT_GE(StepSeconds(steps[1]) - StepSeconds(steps[0]), 1.0) << "one page a second";
    EXPECT_THAT(outcome.err, HasSubstr("KTXVR: All pages have been written, wait for the next refresh all pages."));
    EXPECT_THAT(board.store(), HasSubstr("\"HVIndex\"=dword:00000200"));
    EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), image);
}

// The steps of both runs are joined and compared with 0 to 511 in order, which catches a page
// written twice as well as one left out at the seam.
TEST(RefreshProcess, AStoppedPassResumesAtTheStoredIndexWithoutWritingAUnitTwice) {
    Scenario board("A0", "parallel-32k", {"\"HVIndex\"=dword:00000000"});
    Process first(board.ServiceArguments(START, FAR_UNTIL));
    ASSERT_TRUE(first.WaitForError("KTXVR: Refresh page #100", seconds(60)));
    // The agent may log more pages between the match on #100 and the signal, so the seam is later
    // taken from the last step of the stopped run and not assumed to be 101.
    first.Signal(SIGTERM);
    Outcome stopped = first.Finish(seconds(30));
    ASSERT_EQ(stopped.exitCode, 0);
    EXPECT_THAT(Lines(stopped.err).back(), HasSubstr("KTXVR: Vireon closed on"));

    Outcome resumed = board.RunUntil("2003-03-10 16:00:00.000");
    ASSERT_EQ(resumed.exitCode, 0) << resumed.err;
    std::vector<int> indices;
    for (const std::string& step : LinesStartingWith(stopped.err, "KTXVR: Refresh page #")) indices.push_back(StepIndex(step));
    // Stays -1 if the second run logs no step; the comparison below then fails, since the expected
    // value is at least 101.
    int resumedAt = -1;
    for (const std::string& step : LinesStartingWith(resumed.err, "KTXVR: Refresh page #")) {
        if (resumedAt < 0) resumedAt = StepIndex(step);
        indices.push_back(StepIndex(step));
    }
    EXPECT_EQ(resumedAt, StepIndex(LinesStartingWith(stopped.err, "KTXVR: Refresh page #").back()) + 1);
    std::vector<int> expected(512);
    for (int i = 0; i < 512; ++i) expected[i] = i;
    EXPECT_EQ(indices, expected) << "every page once, in order";
}

TEST(RefreshProcess, ADamagedBiosIsRestoredFromTheBackupAndRefreshed) {
    Scenario board("D", "serial-a", {"\"HVIndex\"=dword:00000000"});
    std::vector<uint8_t> image = testsupport::ReadFileBytes(board.contentsFile());
    // The first run is there to make the backup. The damage comes after it, so the second start
    // has a good image to restore from.
    ASSERT_EQ(board.RunUntil("2003-03-10 15:00:00.000").exitCode, 0);
    ASSERT_EQ(board.BackupImage(), image);

    std::vector<uint8_t> damaged = image;
    // XOR with a value other than zero changes every one of the 64 bytes from 0x400 to 0x43F,
    // whatever they held.
    for (int i = 0; i < 64; ++i) damaged[0x400 + i] ^= 0x5A;
    // Built from iterators and not from a C string, so zero bytes in the image do not cut it
    // short.
    std::string text(damaged.begin(), damaged.end());
    testsupport::WriteFileText(board.contentsFile(), text);

    Outcome outcome = board.RunUntil("2003-03-10 15:00:00.000");
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr("KTXVR: Current BIOS is corrupted, try to flash it with the backup."));
    EXPECT_THAT(outcome.err, HasSubstr("KTXVR: A valid backup file have been found, use it to flash the BIOS."));
    EXPECT_THAT(outcome.err, HasSubstr("KTXVR: Full refresh succeeded.\nKTXVR: Start automatic refresh.\n"));
    EXPECT_THAT(outcome.err, HasSubstr("KTXVR: Refresh a page timer successfully set."));
    // Flash equal to backup would also hold if the damaged bytes had been saved as the backup; the
    // comparison with the first image on the next line rules that out.
    EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), board.BackupImage());
    EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), image);
}

TEST(RefreshProcess, TheProgrammingToolsMutexKeepsTheAgentOffTheFlash) {
    Scenario board("D", "serial-a", {"\"HVIndex\"=dword:00000000"});
    std::vector<uint8_t> image = testsupport::ReadFileBytes(board.contentsFile());
    // The tool holds its mutex in a process of its own.
    int ready[2];
    // The pipe is a handshake: the child writes its byte after flock has returned, and the parent
    // starts the agent after reading it. Without it the agent could look for the lock before the
    // tool holds it.
    ASSERT_EQ(pipe(ready), 0);
    pid_t tool = fork();
    if (tool == 0) {
        int lock = open((board.state() + "/CORVASH_MUTEX_NAME.lock").c_str(), O_RDWR | O_CREAT, 0600);
        flock(lock, LOCK_EX);
        (void)!write(ready[1], "x", 1);
        // The lock lasts as long as the process that holds it, so the child sleeps until the
        // parent kills it after the agent's run.
        pause();
        _exit(0);
    }
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    Outcome outcome = board.RunUntil("2003-03-10 15:00:00.000");
    kill(tool, SIGKILL);
    waitpid(tool, nullptr, 0);
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    // The whole log is compared, so any further line fails the test. Both stamps are the start
    // time: the agent closes without waiting for the tool.
    EXPECT_EQ(Lines(outcome.err), (std::vector<std::string>{
                                      "KTXVR: Vireon started on 03/10/2003 at 14:22:05.300",
                                      "KTXVR: Create Hidden Window.",
                                      "KTXVR: Corvash is running, Vireon will close",
                                      "KTXVR: Vireon closed on 03/10/2003 at 14:22:05.300",
                                  }));
    EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), image);
    // No backup file either: the agent leaves before it has saved an image.
    EXPECT_FALSE(testsupport::FileExists(board.state() + "/HVData.bin"));
}

TEST(RefreshProcess, NotificationsStopAndRestartTheSteps) {
    // The real clock and short steps, so that the notifications land mid-pass.
    Scenario board("A0", "parallel-32k", {"\"HVIndex\"=dword:00000000", "\"VireonPageTimer\"=dword:00000032"});
    Process service(board.ServiceArguments("", ""));
    ASSERT_TRUE(service.WaitForError("KTXVR: Refresh page #005", seconds(60)));
    ASSERT_EQ(RunVireon({"notify", "stop", "--state-dir", board.state()}).exitCode, 0);
    ASSERT_TRUE(service.WaitForError("KTXVR: Notify Msg: NOTIFY_VIREON_STOP.", seconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Outcome paused = RunVireon({"status", "--state-dir", board.state()});
    EXPECT_EQ(paused.exitCode, 1) << paused.out;
    EXPECT_THAT(paused.out, HasSubstr("  ! the refresh is paused since "));
    EXPECT_THAT(paused.out, HasSubstr(" by a stop notification: 'vireon notify start' resumes it\n"));
    EXPECT_THAT(paused.out, HasSubstr("  running:       yes, its refresh paused since "));
    Outcome pausedJson = RunVireon({"status", "--state-dir", board.state(), "--json"});
    EXPECT_THAT(pausedJson.out, testing::ContainsRegex("\"pausedSince\": \"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\",\n"));
    ASSERT_EQ(RunVireon({"notify", "start", "--state-dir", board.state()}).exitCode, 0);
    ASSERT_TRUE(service.WaitForError("KTXVR: Notify Msg: NOTIFY_VIREON_START.", seconds(20)));
    ASSERT_TRUE(service.WaitForError("KTXVR: Refresh page #", seconds(20), "KTXVR: Notify Msg: NOTIFY_VIREON_START."))
        << "a step after the restart";
    Outcome resumed = RunVireon({"status", "--state-dir", board.state(), "--json"});
    EXPECT_THAT(resumed.out, HasSubstr("\"pausedSince\": null,\n"));
    EXPECT_THAT(resumed.out, Not(HasSubstr("paused since")));
    // Another program's WM_CLOSE is ignored and counted; only the stop ends the agent.
    Outcome close = RunVireon({"notify", "close", "--state-dir", board.state()});
    EXPECT_EQ(close.exitCode, 1);
    EXPECT_THAT(close.err, HasSubstr("the agent closes only on its service's stop"));
    ASSERT_TRUE(service.WaitForError("KTXVR: Ignored a WM_CLOSE that the agent did not ask for", seconds(20)));
    ASSERT_TRUE(service.WaitForError("KTXVR: Refresh page #", seconds(20), "KTXVR: Ignored a WM_CLOSE"))
        << "the steps go on";
    Outcome status = RunVireon({"status", "--state-dir", board.state()});
    EXPECT_THAT(status.out, HasSubstr("  ignored:       1 message to its window that it did not ask for"));
    service.Signal(SIGTERM);
    Outcome outcome = service.Finish(seconds(20));
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_THAT(Lines(outcome.err).back(), HasSubstr("KTXVR: Vireon closed on"));

    std::vector<std::string> lines = Lines(outcome.err);
    auto stop = std::find(lines.begin(), lines.end(), "KTXVR: Notify Msg: NOTIFY_VIREON_STOP.");
    auto start = std::find(lines.begin(), lines.end(), "KTXVR: Notify Msg: NOTIFY_VIREON_START.");
    ASSERT_LT(stop, start);
    for (auto line = stop; line != start; ++line) EXPECT_THAT(*line, Not(HasSubstr("Refresh page #"))) << "halted";
    int lastBefore = StepIndex(*std::find_if(std::make_reverse_iterator(stop), lines.rend(), [](const std::string& l) {
        return l.rfind("KTXVR: Refresh page #", 0) == 0;
    }));
    int firstAfter = StepIndex(*std::find_if(start, lines.end(), [](const std::string& l) {
        return l.rfind("KTXVR: Refresh page #", 0) == 0;
    }));
    EXPECT_EQ(firstAfter, lastBefore + 1) << "the pass resumes at the stored index";
    EXPECT_THAT(outcome.err, HasSubstr("KTXVR: Hidden window has received a WM_CLOSE message, kill timers and quit."));
}

TEST(RefreshProcess, AFailedSectorIsAnsweredByTheWholeImage) {
    Scenario board("D", "serial-a", {"\"HVIndex\"=dword:00000000"});
    std::vector<uint8_t> image = testsupport::ReadFileBytes(board.contentsFile());
    // The first sector's 48 passes of 128 page programs go nowhere.
    board.SetBoardValue("drop-program", "1");
    // 48 times 128 is 6144, exactly the programs of the failing sector. The fault is then used up,
    // and the rewrite of the whole image meets a working part.
    board.SetBoardValue("drop-program-count", "6144");
    Outcome outcome = board.RunUntil("2003-03-10 15:00:00.000");
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr("KTXVR: Refresh sector #0 failed.\nKTXVR: Kill refresh a page timer.\n"
                                       "KTXVR: Full refresh succeeded.\nKTXVR: Start automatic refresh."));
    // After the whole image has been written the index is 0, not 4 as after a pass by sectors, and
    // the next pass is still set for the 17th.
    EXPECT_THAT(board.store(), HasSubstr("\"HVIndex\"=dword:00000000"));
    EXPECT_THAT(board.store(), HasSubstr(NEXT_PASS_0317));
    EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), image);
    EXPECT_THAT(Lines(outcome.err).back(), HasSubstr("KTXVR: Vireon closed on 03/10/2003 at 15:00:00"));
}

// Unlike a counted number of dropped programs, this fault does not wear off, so the sector and the
// whole image both fail. The agent then closes in order and still exits with 0: the failure shows
// in the log, not in the exit code.
TEST(RefreshProcess, AFailedSectorAndAFailedRewriteCloseTheAgent) {
    Scenario board("D", "serial-a", {"\"HVIndex\"=dword:00000000"});
    board.SetBoardValue("protection-stuck", "yes");
    Outcome outcome = board.RunUntil("2003-03-10 15:00:00.000");
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr("KTXVR: Refresh sector #0 failed."));
    EXPECT_THAT(outcome.err, HasSubstr("KTXVR: Full refresh failed.\n"
                                       "KTXVR: Hidden window has received a WM_CLOSE message, kill timers and quit.\n"
                                       "KTXVR: Vireon closed on"));
}

TEST(ServiceProcessOnABoard, ASecondProcessOnTheSameStateFolderCloses) {
    Scenario board("A0", "parallel-32k", {"\"HVIndex\"=dword:00000000", "\"VireonPageTimer\"=dword:00000032"});
    Process first(board.ServiceArguments("", ""));
    ASSERT_TRUE(first.WaitForError("KTXVR: Refresh page #", seconds(60)));
    Outcome second = RunVireon(board.ServiceArguments(START, "2003-03-10 14:30:00.000"));
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(Lines(second.err), (std::vector<std::string>{
                                     "vireon: the agent of " + board.state() +
                                         " already runs in another process; this one's agent closes, and the service "
                                         "stays up until it is stopped, as on Windows",
                                     "KTXVR: Vireon started on 03/10/2003 at 14:22:05.300",
                                     "KTXVR: Another instance already running.  Current instance will close",
                                     "KTXVR: Vireon closed on 03/10/2003 at 14:22:05.300",
                                 }));
    ASSERT_TRUE(first.WaitForError("KTXVR: Refresh page #", seconds(20), "KTXVR: Refresh page #")) << "the first runs on";
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Finish(seconds(20)).exitCode, 0);
}

// Temporary files of a replace that a kill cut short go at the next start,
// but only in the one instance: a second start must not take the files that
// the running agent is writing.
TEST(ServiceProcessOnABoard, TemporaryFilesLeftByAKillGoAtTheNextStartOfTheOneInstance) {
    Scenario board("A0", "parallel-32k", {"\"HVIndex\"=dword:00000000", "\"VireonPageTimer\"=dword:00000032"});
    const std::vector<std::string> leftovers = {"HVData.bin.tmp", "VRData.bin.tmp", "VRHead.bin.tmp",
                                                ".registry.reg.k1LL3d"};
    for (const std::string& name : leftovers) testsupport::WriteFileText(board.state() + "/" + name, "half");
    Process first(board.ServiceArguments("", ""));
    ASSERT_TRUE(first.WaitForError("KTXVR: Refresh page #", seconds(60)));
    for (const std::string& name : leftovers) EXPECT_FALSE(testsupport::FileExists(board.state() + "/" + name)) << name;

    testsupport::WriteFileText(board.state() + "/HVData.bin.tmp", "in flight");
    Outcome second = RunVireon(board.ServiceArguments(START, "2003-03-10 14:30:00.000"));
    EXPECT_THAT(second.err, HasSubstr("KTXVR: Another instance already running."));
    EXPECT_TRUE(testsupport::FileExists(board.state() + "/HVData.bin.tmp")) << "the running agent's";
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Finish(seconds(20)).exitCode, 0);
}

}  // namespace
}  // namespace e2e
