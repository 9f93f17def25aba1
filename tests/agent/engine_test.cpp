// The refresh engine on the step and restart timers: units, passes, failed
// units, notifications.
#include "tests/agent/engine_fixture.h"

#include "image/backup.h"
#include "image/checks.h"
#include "settings/schedule.h"
#include "tests/support/case_name.h"

namespace agent_test {
namespace {

using testing::HasSubstr;
using testing::Not;

// Runs the engine on 64-byte pages. The index counts pages, so page 5 covers bytes 320 to 383 of
// the flash and of the image buffer.
class PageEngine : public EngineFixture {
protected:
    // The order matters: StartOn fills the image buffer, which WriteBackupFile then needs. An
    // ASSERT that fails in here ends only this helper, not the test that called it.
    void Start(const std::vector<std::string>& values, const std::function<void(sim::BoardDescription&)>& adjust = {}) {
        StartOn(DEVID_A0, 0, sim::PartKind::Parallel32K, values, adjust);
        UsePagedGeometry(&gAgentState.board.geometry);
        // The backup that every write of the flash needs on disk, as the start leaves it.
        ASSERT_EQ(WriteBackupFile(&gAgentState.board, gAgentState.ImageBuffer), 1u);
    }
};

// 0x1fe is 510, the last page but one of 512. Three ticks are needed: two write pages 510 and 511,
// and the third finds the index equal to the count and swaps the step timer for the restart timer.
TEST_F(PageEngine, TheLastTwoPagesOfAPassThenItsEnd) {
    Start({"\"HVEnable\"=dword:00000001", "\"HVIndex\"=dword:000001fe"});
    // The timer is entered by hand instead of through StartRefreshTimer, which compares the image
    // with the backup and may set the index back to zero.
    windows.timers[STEP_TIMER_ID] = 1000;

    OnTimer(window, STEP_TIMER_ID);
    EXPECT_EQ(GetRefreshIndex(), 511u);
    EXPECT_GT(board->Counters().blockWrites, 0u) << "page 510 written";
    EXPECT_THAT(host.ReadStore(), Not(HasSubstr("HVNextRefresh"))) << "planned only after the last page";

    // The counters add up over the whole test, so each tick is judged against a value taken just
    // before it.
    uint32_t writesOf510 = board->Counters().blockWrites;
    OnTimer(window, STEP_TIMER_ID);
    EXPECT_GT(board->Counters().blockWrites, writesOf510) << "page 511 written";
    // 0x200 is 512, one past the last page. This stored index marks a completed pass, and the date
    // of the next one is planned in the same tick.
    EXPECT_THAT(host.ReadStore(), HasSubstr("\"HVIndex\"=dword:00000200"));
    EXPECT_THAT(host.ReadStore(), HasSubstr("\"HVNextRefresh\"=hex:"));
    // Writing the last page does not stop the step timer; the end of the pass is handled by the
    // tick that follows.
    EXPECT_TRUE(windows.Stepping());

    uint32_t writesBefore = board->Counters().blockWrites;
    OnTimer(window, STEP_TIMER_ID);
    EXPECT_EQ(board->Counters().blockWrites, writesBefore);
    EXPECT_FALSE(windows.Stepping());
    ASSERT_TRUE(windows.Waiting());
    EXPECT_EQ(GetRefreshIndex(), 512u);
    std::vector<std::string> lines = LogLines();
    EXPECT_THAT(LogText(), HasSubstr("KTXVR: Refresh page #510 - 03/10/2003 - "));
    EXPECT_THAT(LogText(), HasSubstr("KTXVR: Refresh page #511 - 03/10/2003 - "));
    // The planned date is seven days after the 03/10/2003 of the step lines.
    EXPECT_THAT(LogText(), HasSubstr("KTXVR: The next refresh is schedulled for the 03/17/2003 at 03:00:00.000"));
    EXPECT_THAT(LogText(), HasSubstr("KTXVR: All pages have been written, wait for the next refresh all pages."));
}

// 0x258 is 600, well past the 512 pages. Such an index ends the pass like a completed one, but as
// no last page was written, no new date is planned and the store stays as it was.
TEST_F(PageEngine, AnIndexBeyondTheCountEndsThePassWithoutWritingOrPlanning) {
    // 2003-03-11 00:00:00 as a FILETIME: the stored date stands.
    Start({"\"HVEnable\"=dword:00000001", "\"HVIndex\"=dword:00000258",
           "\"HVNextRefresh\"=hex:00,00,ac,28,61,e7,c2,01"});
    windows.timers[STEP_TIMER_ID] = 1000;
    std::string storeBefore = host.ReadStore();
    OnTimer(window, STEP_TIMER_ID);
    EXPECT_EQ(board->Counters().blockWrites, 0u);
    EXPECT_EQ(host.ReadStore(), storeBefore);
    // This has to be an ASSERT: reading timers[RESTART_TIMER_ID] below would insert a missing
    // entry with period 0.
    ASSERT_TRUE(windows.Waiting());
    uint32_t expectedDelay = 0;
    GetNextRefreshDelay(&expectedDelay);
    // The handler worked out its delay a little earlier than this call did, so the two may differ
    // slightly. The stored date lies after the clock's 03/10/2003, hence a delay above zero.
    EXPECT_NEAR(windows.timers[RESTART_TIMER_ID], expectedDelay, 1000u);
    EXPECT_GT(windows.timers[RESTART_TIMER_ID], 0u);
}

// With no pages, index 0 already equals the count, so a tick goes straight to the end of the pass
// and touches no flash.
TEST_F(PageEngine, ACountOfZeroEndsEveryTickAtOnce) {
    Start({"\"HVEnable\"=dword:00000001"});
    gAgentState.board.geometry.pageCount = 0;
    for (int tick = 0; tick < 3; ++tick) {
        // Each tick kills the step timer, so it is entered again for the next round. The restart
        // timer is not cleared between rounds.
        windows.timers[STEP_TIMER_ID] = 1000;
        OnTimer(window, STEP_TIMER_ID);
        EXPECT_FALSE(windows.Stepping());
        EXPECT_TRUE(windows.Waiting());
    }
    EXPECT_EQ(board->Counters().blockWrites, 0u);
}

// The step line pads the index to at least three digits, so 7 gives #007, while 1234 is printed in
// full.
TEST_F(PageEngine, StepLinesCarryTheIndexAndTheDate) {
    Start({"\"HVEnable\"=dword:00000001", "\"HVIndex\"=dword:00000007"});
    RefreshNextPage(window, 512);
    SetRefreshIndex(1234);
    // The count of 2000 lets index 1234 pass as a page still to do. 1234 * 64 = 78976 lies beyond
    // the 32768-byte part, so only the log line is checked here, not the result of the write.
    RefreshNextPage(window, 2000);
    EXPECT_THAT(LogText(), HasSubstr("KTXVR: Refresh page #007 - 03/10/2003 - 14:22:05.300\r\n"));
    EXPECT_THAT(LogText(), HasSubstr("KTXVR: Refresh page #1234 - 03/10/2003 - "));
}

// The fault covers 48 * 48 = 2304 block writes and then ends, which is why the page fails and the
// whole image written after it succeeds.
TEST_F(PageEngine, AFailedPageIsAnsweredByTheWholeImage) {
    // Every attempt of the page's 48 passes is refused; the whole image then goes through.
    Start({"\"HVEnable\"=dword:00000001", "\"HVIndex\"=dword:00000003"},
          [](sim::BoardDescription& d) { d.partFaults.failBlockWrites = 48 * 48; });
    windows.timers[STEP_TIMER_ID] = 1000;
    // The step returns 0 for the failed page even though the rewrite of the whole image succeeded.
    EXPECT_EQ(RefreshNextPage(window, 512), 0u);
    EXPECT_EQ(GetRefreshIndex(), 3u) << "the index still names the failed page";
    EXPECT_FALSE(windows.Stepping());
    EXPECT_TRUE(windows.Waiting());
    // The failure line prints the index without padding, #3, unlike the step line, which would
    // show #003.
    EXPECT_THAT(LogText(), HasSubstr("KTXVR: Refresh page #3 failed.\r\nKTXVR: Kill refresh a page timer.\r\n"));
    EXPECT_THAT(LogText(), HasSubstr("KTXVR: Full refresh succeeded.\r\nKTXVR: Start automatic refresh.\r\n"));
    EXPECT_THAT(host.ReadStore(), HasSubstr("\"HVNextRefresh\"=hex:"));
    // No WM_CLOSE is posted: after a successful full rewrite the agent stays and waits for the
    // next planned refresh.
    EXPECT_TRUE(windows.posted.empty());
}

// Runs the engine on a serial part, where the index counts sectors. Sector n starts at n * 32768,
// and writing one takes 32768 / 256 = 128 page programs.
class SectorEngine : public EngineFixture {
protected:
    void Start(const std::vector<std::string>& values, const std::function<void(sim::BoardDescription&)>& adjust = {}) {
        StartOn(DEVID_D, 0x80, sim::PartKind::SerialA, values, adjust);
        UseSectorGeometry(&gAgentState.board.geometry);
        ASSERT_EQ(WriteBackupFile(&gAgentState.board, gAgentState.ImageBuffer), 1u);
    }
};

TEST_F(SectorEngine, AFailedSectorRewritesTheImageAndTheNextPassStartsAtZero) {
    // The sector's 48 passes of 128 page programs are all dropped.
    Start({"\"HVEnable\"=dword:00000001", "\"HVIndex\"=dword:00000002"},
          [](sim::BoardDescription& d) {
              d.partFaults.dropProgramNumber = 1;
              d.partFaults.dropProgramCount = 48 * 128;
          });
    std::vector<uint8_t> image(gAgentState.ImageBuffer, gAgentState.ImageBuffer + 131072);
    windows.timers[STEP_TIMER_ID] = 60000;
    OnTimer(window, STEP_TIMER_ID);
    EXPECT_EQ(GetRefreshIndex(), 2u);
    EXPECT_THAT(LogText(), HasSubstr("KTXVR: Refresh sector #2 failed."));
    EXPECT_THAT(LogText(), HasSubstr("KTXVR: Full refresh succeeded."));
    EXPECT_EQ(Flash(), image);
    ASSERT_TRUE(windows.Waiting());
    EXPECT_FALSE(windows.Stepping());

    // The restart timer fires once its wait, to the next pass's date, is over.
    platform::Clock().Sleep(windows.timers[RESTART_TIMER_ID]);
    OnTimer(window, RESTART_TIMER_ID);
    EXPECT_EQ(GetRefreshIndex(), 0u);
    EXPECT_THAT(host.ReadStore(), HasSubstr("\"HVIndex\"=dword:00000000"));
    EXPECT_TRUE(windows.Stepping());
    EXPECT_FALSE(windows.Waiting());
    EXPECT_EQ(windows.timers[STEP_TIMER_ID], 60000u);
    EXPECT_THAT(LogText(),
                HasSubstr("KTXVR: Vireon restart refresh all pages message received on 03/1"));
}

// The stuck protection lasts, unlike the counted faults of the other tests, so both the sector and
// the full rewrite fail. With no way left to refresh, the agent sets no restart timer and asks its
// window to close.
TEST_F(SectorEngine, ARewriteThatFailsTooClosesTheAgent) {
    Start({"\"HVEnable\"=dword:00000001"}, [](sim::BoardDescription& d) { d.partFaults.protectionStuck = true; });
    windows.timers[STEP_TIMER_ID] = 60000;
    EXPECT_EQ(RefreshNextSector(window, 4), 0u);
    EXPECT_THAT(LogText(), HasSubstr("KTXVR: Full refresh failed."));
    EXPECT_EQ(windows.posted, std::vector<uint32_t>{platform::WM_CLOSE});
    EXPECT_FALSE(windows.Stepping());
    EXPECT_FALSE(windows.Waiting());
}

// Stopping kills the step timer but keeps the index. Starting again compares the image with the
// backup file, and as they agree, the pass goes on at sector 2.
TEST_F(SectorEngine, StopThenStartResumesAtTheStoredIndex) {
    Start({"\"HVEnable\"=dword:00000001", "\"HVIndex\"=dword:00000001"});
    ASSERT_EQ(StartRefreshTimer(window), 1u);  // the backup is current: the index stays
    OnTimer(window, STEP_TIMER_ID);
    EXPECT_EQ(GetRefreshIndex(), 2u);
    EXPECT_EQ(OnNotify(window, NOTIFY_VIREON_STOP), 1u);
    EXPECT_FALSE(windows.Stepping());
    EXPECT_EQ(OnNotify(window, NOTIFY_VIREON_START), 1u);
    EXPECT_TRUE(windows.Stepping());
    EXPECT_EQ(GetRefreshIndex(), 2u) << "the backup is current: the pass goes on";
    EXPECT_THAT(LogText(), HasSubstr("KTXVR: Notify Msg: NOTIFY_VIREON_STOP.\r\n"));
    EXPECT_THAT(LogText(), HasSubstr("KTXVR: Notify Msg: NOTIFY_VIREON_START.\r\n"));
}

TEST_F(SectorEngine, StartAfterTheImageChangedRewritesTheBackupAndBeginsAtZero) {
    Start({"\"HVEnable\"=dword:00000001", "\"HVIndex\"=dword:00000003"});
    ASSERT_EQ(StartRefreshTimer(window), 1u);
    // An index other than zero is needed here, or the reset below could not be seen.
    SetRefreshIndex(3);
    OnNotify(window, NOTIFY_VIREON_STOP);
    // One flipped bit is enough to make the image differ from the backup on disk. The start then
    // rewrites the backup and begins a new pass at zero.
    gAgentState.ImageBuffer[0x1000] ^= 0x01;
    OnNotify(window, NOTIFY_VIREON_START);
    EXPECT_EQ(GetRefreshIndex(), 0u);
    EXPECT_THAT(LogText(), HasSubstr("KTXVR: Backup file have been updated, force a full refresh."));
}

// Index 4 equals the sector count, so the pass is already complete. A start notification sets the
// step timer without killing the restart timer; the next step finds the pass complete, kills the
// step timer and sets the restart timer again.
TEST_F(SectorEngine, AStartWhileWaitingRunsBothTimersUntilTheNextStepEndsThePassAgain) {
    Start({"\"HVEnable\"=dword:00000001", "\"HVIndex\"=dword:00000004",
           "\"HVNextRefresh\"=hex:00,b8,73,4c,31,ec,c2,01"});  // 2003-03-17 03:00:00
    ASSERT_EQ(StartRefreshTimer(window), 1u);
    SetRefreshIndex(4);
    OnTimer(window, STEP_TIMER_ID);
    ASSERT_TRUE(windows.Waiting());
    ASSERT_FALSE(windows.Stepping());

    OnNotify(window, NOTIFY_VIREON_START);
    EXPECT_TRUE(windows.Waiting());
    EXPECT_TRUE(windows.Stepping()) << "both timers run";
    // A serial part is written through registers, so registerWrites would show a write here, where
    // the page tests look at blockWrites.
    uint32_t writesBefore = board->Counters().registerWrites;
    windows.timers[RESTART_TIMER_ID] = 1;  // so that the fresh delay shows
    OnTimer(window, STEP_TIMER_ID);
    EXPECT_FALSE(windows.Stepping());
    ASSERT_TRUE(windows.Waiting());
    EXPECT_GT(windows.timers[RESTART_TIMER_ID], 1u) << "the restart timer is set anew";
    EXPECT_EQ(board->Counters().registerWrites, writesBefore) << "a completed pass writes nothing";
}

// A notification that is neither start nor stop, and a timer id that is neither step nor restart,
// are taken with result 0 and have no effect. Any other message goes to DefWindowProc, whose
// double returns 0x0DEF.
TEST_F(SectorEngine, UnknownNotificationsAndTimersChangeNothing) {
    Start({"\"HVEnable\"=dword:00000001"});
    windows.timers[STEP_TIMER_ID] = 60000;
    EXPECT_EQ(AgentWndProc(window, AGENT_NOTIFY_MESSAGE, 0, 3), 0);
    EXPECT_EQ(AgentWndProc(window, platform::WM_TIMER, 0x31337, 0), 0);
    EXPECT_EQ(board->Counters().registerWrites, 0u);
    EXPECT_TRUE(windows.Stepping());
    EXPECT_EQ(AgentWndProc(window, 0x0400, 1, 2), 0x0DEF) << "other messages go to the default procedure";
}

TEST_F(SectorEngine, TheStopsCloseKillsBothTimersAndQuits) {
    Start({"\"HVEnable\"=dword:00000001"});
    windows.timers[STEP_TIMER_ID] = 60000;
    windows.timers[RESTART_TIMER_ID] = 5;
    stopSent = 1;  // as the service stop sends it
    EXPECT_EQ(AgentWndProc(window, platform::WM_CLOSE, 0, 0), 0);
    EXPECT_TRUE(windows.timers.empty());
    EXPECT_TRUE(windows.quitPosted);
    EXPECT_THAT(LogText(), HasSubstr("KTXVR: Hidden window has received a WM_CLOSE message, kill timers and quit."));
}

// The maker's programming tool, holding its mutex for as long as this lives.
class ProgrammingTool {
public:
    // The mutex exists as long as its handle is open, so the scope of this object decides how long
    // the tool seems to run. EXPECT is used because ASSERT cannot stand in a constructor.
    ProgrammingTool() {
        uint32_t lastError = 0;
        mutex_ = platform::Mutexes().CreateMutex("CORVASH_MUTEX_NAME", &lastError);
        EXPECT_NE(mutex_, nullptr);
    }
    ~ProgrammingTool() { platform::Mutexes().CloseHandle(mutex_); }

private:
    platform::Handle mutex_;
};

// Checks the state shared by all orderly closings: the reason is the last line of the log, exactly
// one message was posted and it is WM_CLOSE, and no timer is left. The size is asserted first
// because back() needs a line to return.
void ExpectClosedFor(const RecordingWindows& windows, const std::vector<std::string>& lines, const std::string& line) {
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), line);
    EXPECT_EQ(windows.posted, std::vector<uint32_t>{platform::WM_CLOSE});
    EXPECT_TRUE(windows.timers.empty()) << "both timers killed";
}

// The step writes its log line first and looks for the tool next, before it reads or writes the
// flash. That order gives the last two log lines, and the index stays on page 3 because nothing
// was refreshed.
TEST_F(PageEngine, AStepWhileTheToolRunsLeavesTheFlashAloneAndCloses) {
    Start({"\"HVEnable\"=dword:00000001", "\"HVIndex\"=dword:00000003"});
    windows.timers[STEP_TIMER_ID] = 1000;
    windows.timers[RESTART_TIMER_ID] = 5;
    // Created only after Start, so the start-up and its backup run without the tool.
    ProgrammingTool tool;
    EXPECT_EQ(RefreshNextPage(window, 512), 0u);
    EXPECT_EQ(board->Counters().blockWrites + board->Counters().blockReads, 0u);
    EXPECT_EQ(GetRefreshIndex(), 3u);
    EXPECT_THAT(LogLines()[LogLines().size() - 2], HasSubstr("KTXVR: Refresh page #003 - "));
    ExpectClosedFor(windows, LogLines(), "KTXVR: Corvash is running, Vireon will close");
}

TEST_F(SectorEngine, AStepWhileTheToolRunsLeavesTheFlashAloneAndCloses) {
    Start({"\"HVEnable\"=dword:00000001", "\"HVIndex\"=dword:00000001"});
    windows.timers[STEP_TIMER_ID] = 60000;
    ProgrammingTool tool;
    OnTimer(window, STEP_TIMER_ID);
    // Register reads count as well: on a serial part even a read drives the chip, which would
    // disturb a tool at work on it.
    EXPECT_EQ(board->Counters().registerWrites + board->Counters().registerReads, 0u);
    EXPECT_EQ(GetRefreshIndex(), 1u);
    ExpectClosedFor(windows, LogLines(), "KTXVR: Corvash is running, Vireon will close");
}

// Before a page is written, the flash is compared with the image read at the start. A difference
// that still forms a valid BIOS counts as another program's update: the engine leaves it in place
// and closes.
TEST_F(PageEngine, APageTheToolRewroteBetweenTwoTicksIsNotWrittenBack) {
    Start({"\"HVEnable\"=dword:00000001", "\"HVIndex\"=dword:00000003"});
    windows.timers[STEP_TIMER_ID] = 1000;
    // The tool came and went: page 5 holds its new BIOS bytes, whose sum is kept.
    std::vector<uint8_t> update(gAgentState.ImageBuffer, gAgentState.ImageBuffer + MAX_FLASH_SIZE);
    // Adding 0x3C to one byte and taking it from the next leaves the 8-bit sum unchanged, so the
    // flash still passes the BIOS checks.
    update[5 * 64] += 0x3C;
    update[5 * 64 + 1] -= 0x3C;
    // This writes the flash past the engine, so the image buffer keeps the old bytes of page 5.
    ASSERT_EQ(WriteFlash(&gAgentState.board, update.data(), 5 * 64, 64), 1u);

    OnTimer(window, STEP_TIMER_ID);
    OnTimer(window, STEP_TIMER_ID);
    EXPECT_EQ(GetRefreshIndex(), 5u) << "pages 3 and 4 still held the image and were refreshed";
    EXPECT_TRUE(windows.posted.empty());
    // The third tick reaches page 5, finds the foreign bytes and stops without moving the index.
    OnTimer(window, STEP_TIMER_ID);
    EXPECT_EQ(GetRefreshIndex(), 5u);
    std::vector<uint8_t> flash = Flash();
    EXPECT_EQ(std::vector<uint8_t>(flash.begin() + 5 * 64, flash.begin() + 6 * 64),
              std::vector<uint8_t>(update.begin() + 5 * 64, update.begin() + 6 * 64));
    ExpectClosedFor(windows, LogLines(), "KTXVR: The flash no longer holds the image read at start, Vireon will close");
}

TEST_F(PageEngine, APageThatLostBitsSinceTheStartIsWrittenAgain) {
    Start({"\"HVEnable\"=dword:00000001", "\"HVIndex\"=dword:00000005"});
    windows.timers[STEP_TIMER_ID] = 1000;
    // A weak cell of page 5 has dropped: the flash's BIOS no longer passes its checks.
    std::vector<uint8_t> decayed(gAgentState.ImageBuffer, gAgentState.ImageBuffer + MAX_FLASH_SIZE);
    // Flipping bit 4 moves the sum by 16 up or down, so the checksum fails. That tells decay from
    // an update, and the engine writes the page again from the image.
    decayed[5 * 64 + 7] ^= 0x10;
    ASSERT_EQ(WriteFlash(&gAgentState.board, decayed.data(), 5 * 64, 64), 1u);

    OnTimer(window, STEP_TIMER_ID);
    EXPECT_EQ(GetRefreshIndex(), 6u);
    EXPECT_TRUE(windows.posted.empty());
    EXPECT_TRUE(windows.Stepping());
    EXPECT_EQ(Flash()[5 * 64 + 7], gAgentState.ImageBuffer[5 * 64 + 7]);
    EXPECT_THAT(LogText(), HasSubstr("KTXVR: The flash has lost bits of the image read at start, write them again."));
}

TEST_F(PageEngine, APageThatLostBitsWhileItsChecksumStillHoldsIsWrittenAgain) {
    Start({"\"HVEnable\"=dword:00000001", "\"HVIndex\"=dword:00000005"});
    windows.timers[STEP_TIMER_ID] = 1000;
    // Bit 7 reads set in two bytes of page 5: the sum moves by 256, so the
    // 8-bit checksum holds, yet no other program's BIOS only sets bits.
    std::vector<uint8_t> decayed(gAgentState.ImageBuffer, gAgentState.ImageBuffer + MAX_FLASH_SIZE);
    uint32_t changed = 0;
    // The bytes are searched for because only one with bit 7 clear gains 128 when it is set. With
    // fewer than two such bytes the sum would not move by a full 256, so the count is asserted
    // before going on.
    for (uint32_t i = 5 * 64; i < 6 * 64 && changed < 2; ++i) {
        if ((decayed[i] & 0x80) == 0) {
            decayed[i] |= 0x80;
            ++changed;
        }
    }
    ASSERT_EQ(changed, 2u);
    ASSERT_EQ(WriteFlash(&gAgentState.board, decayed.data(), 5 * 64, 64), 1u);
    // Confirms that the checksum alone would take this damage for a valid BIOS, so the rewrite
    // below must rest on the fact that bits were only set.
    ASSERT_EQ(CheckImageBytes(Flash().data(), 32768), 1u) << "the damage passes the BIOS checks";

    OnTimer(window, STEP_TIMER_ID);
    EXPECT_EQ(GetRefreshIndex(), 6u);
    EXPECT_TRUE(windows.posted.empty());
    EXPECT_EQ(Flash(), std::vector<uint8_t>(gAgentState.ImageBuffer, gAgentState.ImageBuffer + 32768));
    EXPECT_THAT(LogText(), HasSubstr("KTXVR: The flash has lost bits of the image read at start, write them again."));
}

// A failed unit is normally answered by writing the whole image, which here would undo the update
// in sector 0. The flash is therefore compared with the image before the full rewrite, and the
// agent closes instead.
TEST_F(SectorEngine, AFailedSectorIsNotAnsweredByTheWholeImageOverTheToolsUpdate) {
    // The tool's sector write takes the first 128 programs; the refresh's
    // sector 2 then loses all of its own.
    Start({"\"HVEnable\"=dword:00000001", "\"HVIndex\"=dword:00000002"},
          [](sim::BoardDescription& d) {
              // The tool's write of sector 0 uses programs 1 to 128, so dropping from 129 on hits
              // only the refresh of sector 2.
              d.partFaults.dropProgramNumber = 129;
              d.partFaults.dropProgramCount = 48 * 128;
          });
    windows.timers[STEP_TIMER_ID] = 60000;
    std::vector<uint8_t> update(gAgentState.ImageBuffer, gAgentState.ImageBuffer + MAX_FLASH_SIZE);
    // 0x4000 lies in sector 0, outside the sector being refreshed, so the change is found only if
    // more than sector 2 is compared. Adding and taking 1 keeps the sum.
    update[0x4000] += 1;
    update[0x4001] -= 1;
    ASSERT_EQ(WriteFlashSector(&gAgentState.board, update.data(), 0), 1u);

    OnTimer(window, STEP_TIMER_ID);
    EXPECT_THAT(LogText(), HasSubstr("KTXVR: Refresh sector #2 failed.\r\nKTXVR: Kill refresh a page timer.\r\n"));
    // Matches both the succeeded and the failed line, so it shows that no full refresh was even
    // tried.
    EXPECT_THAT(LogText(), Not(HasSubstr("KTXVR: Full refresh")));
    EXPECT_EQ(Flash()[0x4000], update[0x4000]);
    ExpectClosedFor(windows, LogLines(), "KTXVR: The flash no longer holds the image read at start, Vireon will close");
    EXPECT_THAT(host.ReadStore(), HasSubstr("\"VireonWholeWrite\"=dword:00000000"))
        << "the next start must not write the backup over the tool's update";
}

// Sector 2, the unit of the tick, gains a set bit in each case: lost bits,
// or the first sign of another program's update whose sum still holds.
// Where that update mended its sum decides whether the areas that name the
// BIOS show it; where they do not, the whole part does.
constexpr uint32_t UNIT_SECTOR = 2;
constexpr uint32_t HEAD_BYTE = 0x10;
constexpr uint32_t BLOCK_BYTE = 0x7E00 + 40;

enum class Change { LostBit, LostBitAndOneInTheHead, UpdateMendingTheChecksumByte, UpdateMendingTheHead,
                    UpdateMendingTheBoardBlock };

struct SetBitCase {
    const char* name;
    Change change;
    bool anotherBios;
};

class SetBitsInTheUnit : public SectorEngine, public testing::WithParamInterface<SetBitCase> {};

TEST_P(SetBitsInTheUnit, TellLostBitsFromAnotherProgramsUpdate) {
    const SetBitCase& c = GetParam();
    Start({"\"HVEnable\"=dword:00000001", "\"HVIndex\"=dword:00000002"});
    windows.timers[STEP_TIMER_ID] = 60000;
    std::vector<uint8_t> image(gAgentState.ImageBuffer, gAgentState.ImageBuffer + MAX_FLASH_SIZE);
    bool update = c.change != Change::LostBit && c.change != Change::LostBitAndOneInTheHead;
    uint32_t other = c.change == Change::UpdateMendingTheChecksumByte ? DeclaredImageLength(image.data()) - 1
                     : c.change == Change::UpdateMendingTheBoardBlock ? BLOCK_BYTE
                     : c.change == Change::LostBit                    ? 0
                                                                      : HEAD_BYTE;
    // An update takes off there the lowest bit set, which clears just that
    // bit, as no write of the image and no weak cell can; a weak cell there
    // sets the lowest bit clear.
    uint8_t there = update ? image[other] : static_cast<uint8_t>(~image[other]);
    uint8_t value = c.change == Change::LostBit ? 0x01 : static_cast<uint8_t>(there & -there);
    ASSERT_NE(value, 0);
    std::vector<uint8_t> changed = image;
    uint32_t unitByte = UNIT_SECTOR * 32768;
    while ((image[unitByte] & value) != 0) ++unitByte;
    ASSERT_LT(unitByte, (UNIT_SECTOR + 1) * 32768u);
    changed[unitByte] = static_cast<uint8_t>(image[unitByte] | value);
    if (update) changed[other] = static_cast<uint8_t>(image[other] - value);
    if (c.change == Change::LostBitAndOneInTheHead) changed[other] = static_cast<uint8_t>(image[other] | value);
    if (update) {
        ASSERT_EQ(CheckImageBytes(changed.data(), MAX_FLASH_SIZE), 1u) << "an update keeps its sum";
    }
    for (uint32_t sector = 0; sector < 4; ++sector) {
        auto from = changed.begin() + sector * 32768;
        if (!std::equal(from, from + 32768, image.begin() + sector * 32768)) {
            ASSERT_EQ(WriteFlashSector(&gAgentState.board, changed.data(), sector), 1u);
        }
    }
    board->ResetCounters();

    OnTimer(window, STEP_TIMER_ID);
    if (c.anotherBios) {
        EXPECT_EQ(GetRefreshIndex(), UNIT_SECTOR);
        EXPECT_EQ(Flash(), changed) << "the update is kept";
        ExpectClosedFor(windows, LogLines(),
                        "KTXVR: The flash no longer holds the image read at start, Vireon will close");
        return;
    }
    EXPECT_EQ(GetRefreshIndex(), UNIT_SECTOR + 1);
    EXPECT_TRUE(windows.posted.empty());
    EXPECT_EQ(Flash()[unitByte], image[unitByte]) << "the lost bit is written again";
    EXPECT_THAT(LogText(), HasSubstr("KTXVR: The flash has lost bits of the image read at start, write them again."));
    if (c.change == Change::LostBit) {
        EXPECT_LT(board->Counters().registerReads, MAX_FLASH_SIZE * 8) << "lost bits alone: the part is not read whole";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetBitsInTheUnit,
    testing::Values(SetBitCase{"LostBit", Change::LostBit, false},
                    SetBitCase{"LostBitAndOneInTheHead", Change::LostBitAndOneInTheHead, false},
                    SetBitCase{"UpdateMendingTheChecksumByte", Change::UpdateMendingTheChecksumByte, true},
                    SetBitCase{"UpdateMendingTheHead", Change::UpdateMendingTheHead, true},
                    SetBitCase{"UpdateMendingTheBoardBlock", Change::UpdateMendingTheBoardBlock, true}),
    [](const testing::TestParamInfo<SetBitCase>& info) { return std::string(info.param.name); });

TEST_F(SectorEngine, TheCopyASerialBoardKeepsNearTheEndIsNoChangeOfTheFlash) {
    Start({"\"HVEnable\"=dword:00000001", "\"HVIndex\"=dword:00000003"});
    windows.timers[STEP_TIMER_ID] = 60000;
    // As the comparison with the backup leaves it: bytes 0x7FF8-0x7FFB repeated at the part's end - 8.
    for (uint32_t i = 0; i < 4; ++i) {
        // Inverting the flash's own bytes makes sure that all four differ. They sit at 131064 to
        // 131067, inside sector 3, the one the next tick refreshes.
        gAgentState.ImageBuffer[131072 - 8 + i] = static_cast<uint8_t>(~Flash()[131072 - 8 + i]);
    }
    // The image buffer has changed since Start wrote the backup, so the file is written again to
    // match it.
    ASSERT_EQ(WriteBackupFile(&gAgentState.board, gAgentState.ImageBuffer), 1u);
    OnTimer(window, STEP_TIMER_ID);
    EXPECT_EQ(GetRefreshIndex(), 4u);
    EXPECT_TRUE(windows.posted.empty());
    // The four bytes differ from the image but are not taken for an update, so the refresh of
    // sector 3 writes them from the image like the rest.
    EXPECT_EQ(Flash(), std::vector<uint8_t>(gAgentState.ImageBuffer, gAgentState.ImageBuffer + 131072));
}

// A flash kind and the step period that StartRefreshTimer must choose for it.
struct PeriodCase {
    uint32_t flashKind;
    uint32_t period;
};

class StepPeriods : public SectorEngine, public testing::WithParamInterface<PeriodCase> {};

// The stored periods are 0x64 = 100 for pages and 0xc8 = 200 for sectors, so the period shows
// which setting was used. A kind that is neither paged nor serial gets period 0, and the timer is
// still set and logged as a success.
TEST_P(StepPeriods, FollowTheFlashKind) {
    Start({"\"HVEnable\"=dword:00000001", "\"VireonPageTimer\"=dword:00000064", "\"VireonSectorTimer\"=dword:000000c8"});
    // The kind is replaced only after the start, so one serial board serves all the cases.
    gAgentState.board.geometry.flashKind = GetParam().flashKind;
    ASSERT_EQ(StartRefreshTimer(window), 1u);
    EXPECT_EQ(windows.timers[STEP_TIMER_ID], GetParam().period);
    EXPECT_THAT(LogText(), HasSubstr("KTXVR: Refresh a page timer successfully set."));
}

INSTANTIATE_TEST_SUITE_P(Kinds, StepPeriods,
                         testing::Values(PeriodCase{FLASH_KIND_PAGED, 100}, PeriodCase{FLASH_KIND_SERIAL_A, 200},
                                         PeriodCase{FLASH_KIND_SERIAL_B, 200}, PeriodCase{0, 0}, PeriodCase{4, 0}),
    ([](const testing::TestParamInfo<PeriodCase>& info) {
        // The names are looked up by the kind's number, and the check against 4 keeps kind 4 from
        // reading past the array. The parentheses round the lambda keep the commas of this list
        // from splitting the macro's arguments.
        const char* kinds[] = {"unknown_kind0", "paged", "serial_a", "serial_b"};
        return info.param.flashKind < 4 ? std::string(kinds[info.param.flashKind])
                                        : "unknown_kind" + std::to_string(info.param.flashKind);
    }));

// SetTimer returns 0 when it fails, and StartRefreshTimer passes the failure on as its own 0, so
// the caller can tell that no step will come.
TEST_F(SectorEngine, AStepTimerThatCannotBeSetIsLogged) {
    Start({"\"HVEnable\"=dword:00000001"});
    windows.failSetTimer = true;
    EXPECT_EQ(StartRefreshTimer(window), 0u);
    EXPECT_THAT(LogText(), HasSubstr("KTXVR: Refresh a page timer set failed, abort hidden window creation."));
}

}  // namespace
}  // namespace agent_test
