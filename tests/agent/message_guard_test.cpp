// The hidden window takes only what the agent asked for: ticks of its own
// timers when they are due, and a WM_CLOSE of its own stop or failure.
// Anything else another program posts is ignored and counted, once a burst.
#include "tests/agent/engine_fixture.h"

#include "agent/message_guard.h"
#include "image/backup.h"
#include "settings/outcomes.h"

namespace agent_test {
namespace {

using testing::HasSubstr;

template <typename Case>
std::string Named(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// Page mode, one page a second (VireonPageTimer 1000).
class GuardedEngine : public EngineFixture {
protected:
    void Start(std::vector<std::string> values = {}) {
        values.insert(values.begin(), {"\"HVEnable\"=dword:00000001", "\"VireonPageTimer\"=dword:000003e8"});
        StartOn(DEVID_A0, 0, sim::PartKind::Parallel32K, values);
        UsePagedGeometry(&gAgentState.board.geometry);
        ASSERT_EQ(WriteBackupFile(&gAgentState.board, gAgentState.ImageBuffer), 1u);
        registry = std::make_unique<RecordingRegistry>(*host.facilities().registry);
        host.facilities().registry = registry.get();
        host.Install();
    }

    // The step timer set now; TickAt counts from here.
    void SetStepTimer() {
        ASSERT_EQ(StartRefreshTimer(window), 1u);
        setAtUs = host.clock().NowMicroseconds();
    }

    // What the message loop hands the window procedure.
    void Tick(uintptr_t id) { EXPECT_EQ(AgentWndProc(window, platform::WM_TIMER, id, 0), 0); }
    void Wait(uint32_t ms) { platform::Clock().Sleep(ms); }
    // A tick msSinceSet after the step timer was set (at once, when that has passed).
    void TickAt(uint64_t msSinceSet) {
        uint64_t nowUs = host.clock().NowMicroseconds();
        uint64_t atUs = setAtUs + msSinceSet * 1000;
        if (atUs > nowUs) Wait(static_cast<uint32_t>((atUs - nowUs + 999) / 1000));
        Tick(STEP_TIMER_ID);
    }

    uint32_t StoredForged() { return ReadDwordValue(gAgentState.settingsKey, FORGED_MESSAGES_VALUE, 0); }
    size_t ForgedSaves() const {
        return std::count(registry->setNames.begin(), registry->setNames.end(), FORGED_MESSAGES_VALUE);
    }
    size_t IgnoredLines() const {
        std::vector<std::string> lines = LogLines();
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.rfind("KTXVR: Ignored ", 0) == 0; });
    }
    std::vector<posix::EventLog::Event> ForgedEvents() {
        std::vector<posix::EventLog::Event> found;
        for (const posix::EventLog::Event& event : host.host().eventLog().Events()) {
            if (event.eventId == EVENT_FORGED_MESSAGES) found.push_back(event);
        }
        return found;
    }

    std::unique_ptr<RecordingRegistry> registry;
    uint64_t setAtUs = 0;
};

// A step tick at a moment after the step timer was (or was not) set.
struct StepTickCase {
    const char* name;
    bool setTimer;      // StartRefreshTimer first
    bool stopFirst;     // then NOTIFY_VIREON_STOP, which kills it
    uint32_t afterMs;   // the tick comes this long after
    bool written;       // a genuine tick: page 0 written
};

class StepTicks : public GuardedEngine, public testing::WithParamInterface<StepTickCase> {};

TEST_P(StepTicks, AreTakenOnlyWhenTheTimerIsDue) {
    const StepTickCase& row = GetParam();
    Start({"\"HVIndex\"=dword:00000000"});
    if (row.setTimer) {
        ASSERT_EQ(StartRefreshTimer(window), 1u);
    }
    if (row.stopFirst) AgentWndProc(window, AGENT_NOTIFY_MESSAGE, 0, NOTIFY_VIREON_STOP);
    Wait(row.afterMs);
    Tick(STEP_TIMER_ID);
    EXPECT_EQ(GetRefreshIndex(), row.written ? 1u : 0u);
    EXPECT_EQ(board->Counters().blockWrites > 0, row.written);
    EXPECT_EQ(StoredForged(), row.written ? 0u : 1u);
    EXPECT_EQ(windows.Stepping(), row.setTimer && !row.stopFirst) << "a forged tick changes no timer";
}

INSTANTIATE_TEST_SUITE_P(
    Moments, StepTicks,
    testing::Values(StepTickCase{"NeverSet", false, false, 5000, false},
                    StepTickCase{"KilledByTheStopNotification", true, true, 5000, false},
                    StepTickCase{"AtOnce", true, false, 0, false},
                    StepTickCase{"HalfAPeriodOn", true, false, 500, false},
                    StepTickCase{"TenSystemTicksEarly", true, false, 844, false},
                    // The window manager counts on the system tick: one step early is its own.
                    StepTickCase{"OneSystemTickEarly", true, false, 985, true},
                    StepTickCase{"AtThePeriod", true, false, 1000, true},
                    StepTickCase{"Late", true, false, 4000, true}),
    Named<StepTickCase>);

// Ticks the system's own timer gives are all taken, however late; ticks in
// between are not.
struct TickSeriesCase {
    const char* name;
    std::vector<uint64_t> atMs;  // each tick's moment after the timer was set
    uint32_t written;            // pages written
};

class TickSeries : public GuardedEngine, public testing::WithParamInterface<TickSeriesCase> {};

TEST_P(TickSeries, TakeOneUnitForEachTickTheTimerCouldGive) {
    const TickSeriesCase& row = GetParam();
    Start({"\"HVIndex\"=dword:00000000"});
    SetStepTimer();
    for (uint64_t at : row.atMs) TickAt(at);
    EXPECT_EQ(GetRefreshIndex(), row.written);
    stopSent = 1;
    AgentWndProc(window, platform::WM_CLOSE, 0, 0);
    EXPECT_EQ(StoredForged(), row.atMs.size() - row.written) << "all counted once the window closes";
}

INSTANTIATE_TEST_SUITE_P(
    Series, TickSeries,
    testing::Values(
        TickSeriesCase{"OnThePeriod", {1000, 2000, 3000, 4000}, 4},
        // Each period a system tick late, as the window manager may count it.
        TickSeriesCase{"EachPeriodAStepLate", {1016, 2032, 3048, 4064}, 4},
        TickSeriesCase{"TheFirstAStepEarly", {985, 2000, 3000}, 3},
        // A write of 1.5 s: the tick that waited all along comes at its end,
        // the next on the timer's own beat soon after; one between is not the timer's.
        TickSeriesCase{"AfterAWriteLongerThanThePeriod", {1000, 2500, 2600, 3000, 4000}, 4},
        TickSeriesCase{"TwoInOnePeriod", {1000, 1100, 2000, 2100}, 2},
        TickSeriesCase{"ATwentyPageFlood", {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160,
                                            170, 180, 190, 200}, 0}),
    Named<TickSeriesCase>);

// The virtual clock, with its performance counter set back (a standby that
// the counter did not count) and its local time moved (a clock set back or
// on), or with no counter at all as far as the guard is told. The counter
// goes on running: the flash's delays, timed on it, still end.
class MovedClock : public platform::ClockApi {
public:
    explicit MovedClock(platform::ClockApi& inner) : inner_(inner) {}
    bool noCounter = false;
    uint32_t counterLagMs = 0;
    int64_t localShiftMs = 0;

    void GetLocalTime(platform::SystemTime* time) override {
        inner_.GetLocalTime(time);
        uint64_t fileTime = 0;
        inner_.SystemTimeToFileTime(time, &fileTime);
        inner_.FileTimeToSystemTime(fileTime + localShiftMs * 10000, time);
    }
    int SystemTimeToFileTime(const platform::SystemTime* time, uint64_t* fileTime) override {
        return inner_.SystemTimeToFileTime(time, fileTime);
    }
    int FileTimeToSystemTime(uint64_t fileTime, platform::SystemTime* time) override {
        return inner_.FileTimeToSystemTime(fileTime, time);
    }
    void Sleep(uint32_t ms) override { inner_.Sleep(ms); }
    // A system without a counter: frequency 0. The delays took theirs at the start.
    int QueryPerformanceFrequency(uint64_t* frequency) override {
        if (!noCounter) return inner_.QueryPerformanceFrequency(frequency);
        *frequency = 0;
        return 0;
    }
    int QueryPerformanceCounter(uint64_t* counter) override {
        uint64_t frequency = 0;
        inner_.QueryPerformanceFrequency(&frequency);
        inner_.QueryPerformanceCounter(counter);
        *counter -= counterLagMs * frequency / 1000;
        return 1;
    }

private:
    platform::ClockApi& inner_;
};

// A tick is due when either clock says its period has passed; with neither,
// it is not.
struct ClockCase {
    const char* name;
    bool noCounter;        // from the start
    uint32_t counterLagMs;  // the counter set back after the timer was set
    int64_t localShiftMs;  // the local time moved after the timer was set
    uint32_t afterMs;
    bool written;
};

class TwoClocks : public GuardedEngine, public testing::WithParamInterface<ClockCase> {};

TEST_P(TwoClocks, EitherSaysATickIsDue) {
    const ClockCase& row = GetParam();
    Start({"\"HVIndex\"=dword:00000000"});
    MovedClock clock(*host.facilities().clock);
    host.facilities().clock = &clock;
    host.Install();
    clock.noCounter = row.noCounter;
    SetStepTimer();
    clock.counterLagMs = row.counterLagMs;
    clock.localShiftMs = row.localShiftMs;
    Wait(row.afterMs);
    Tick(STEP_TIMER_ID);
    EXPECT_EQ(GetRefreshIndex(), row.written ? 1u : 0u);
    EXPECT_EQ(StoredForged(), row.written ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, TwoClocks,
    testing::Values(ClockCase{"ACounterThatMissedAStandby", false, 1000, 0, 1000, true},
                    ClockCase{"ALocalTimeSetBackAnHour", false, 0, -3600000, 1000, true},
                    ClockCase{"NeitherOnePeriodOn", false, 1000, -3600000, 1000, false},
                    ClockCase{"BothHalfAPeriodOn", false, 0, 0, 500, false},
                    ClockCase{"NoCounterAndTheLocalTimeDue", true, 0, 0, 1000, true},
                    ClockCase{"NoCounterAndTheLocalTimeEarly", true, 0, 0, 500, false}),
    Named<ClockCase>);

// The restart tick at a moment of the wait between two passes, the local
// time perhaps moved meanwhile. A tick the timer could not give is ignored;
// one it gave before the planned date (its period cut to the longest timer,
// the clock set back, the counter's drift) sets it again for the rest, as
// often as it takes; the pass begins at its date.
enum class RestartTick { Ignored, WaitsAgain, Restarts };

struct RestartTickCase {
    const char* name;
    const char* nextRefresh;  // HVNextRefresh
    int64_t localShiftMs;     // the local time moved after the timer was set
    uint32_t fromStartMs;     // the tick comes this long after the timer was set,
    uint32_t beforeEndMs;     // or (fromStartMs 0) this long before its period ends
    RestartTick outcome;
    uint32_t waitsAgain;      // WaitsAgain: how many ticks set it again before the pass
};

class RestartTicks : public GuardedEngine, public testing::WithParamInterface<RestartTickCase> {};

TEST_P(RestartTicks, StartAPassOnlyOnceItsDateHasCome) {
    const RestartTickCase& row = GetParam();
    Start({"\"HVIndex\"=dword:00000200", std::string("\"HVNextRefresh\"=") + row.nextRefresh});
    MovedClock clock(*host.facilities().clock);
    host.facilities().clock = &clock;
    host.Install();
    ASSERT_EQ(StartRefreshTimer(window), 1u);
    Wait(1000);
    Tick(STEP_TIMER_ID);  // the pass is over: the restart timer is set
    ASSERT_TRUE(windows.Waiting());
    uint32_t period = windows.timers[RESTART_TIMER_ID];
    clock.localShiftMs = row.localShiftMs;
    Wait(row.fromStartMs != 0 ? row.fromStartMs : period - row.beforeEndMs);
    Tick(RESTART_TIMER_ID);
    const char* restartLine = "KTXVR: Vireon restart refresh all pages message received on";
    const char* againLine = "KTXVR: The restart timer ended before the next refresh date, wait for the rest.";
    bool restarted = row.outcome == RestartTick::Restarts;
    EXPECT_EQ(GetRefreshIndex(), restarted ? 0u : 512u);
    EXPECT_EQ(windows.Stepping(), restarted);
    EXPECT_EQ(windows.Waiting(), !restarted);
    EXPECT_EQ(LogText().find(restartLine) != std::string::npos, restarted);
    EXPECT_EQ(LogText().find(againLine) != std::string::npos, row.outcome == RestartTick::WaitsAgain);
    EXPECT_EQ(StoredForged(), row.outcome == RestartTick::Ignored ? 1u : 0u);
    if (row.outcome != RestartTick::WaitsAgain) return;

    // Each tick of the timer set again comes at the end of its period.
    uint32_t ticks = 0;
    while (windows.Waiting() && ticks <= row.waitsAgain) {
        ASSERT_LE(windows.timers[RESTART_TIMER_ID], 0x7FFFFFFFu);
        Wait(windows.timers[RESTART_TIMER_ID]);
        Tick(RESTART_TIMER_ID);
        ++ticks;
    }
    EXPECT_EQ(ticks, row.waitsAgain);
    ASSERT_TRUE(windows.Stepping());
    EXPECT_EQ(GetRefreshIndex(), 0u);
    // By the local time, the pass began within the second before its date
    // (the delay is counted from the next whole second), not earlier.
    uint64_t date = GetNextRefresh();
    uint64_t now = NowFileTime();
    EXPECT_LE(now, date);
    EXPECT_LT(date - now, 10000000u);
    EXPECT_EQ(StoredForged(), 0u);
}

// 2003-03-17 03:00:00, six and a half days after the start; 2003-05-10,
// beyond two of the longest timers (0x7FFFFFFF ms, to which the wait is cut).
constexpr const char* MARCH_17 = "hex:00,b8,73,4c,31,ec,c2,01";
constexpr const char* MAY_10 = "hex:00,00,75,19,87,16,c3,01";
constexpr int64_t DAY_MS = 86400000;

INSTANTIATE_TEST_SUITE_P(
    Moments, RestartTicks,
    testing::Values(
        RestartTickCase{"AMinuteIntoTheWait", MARCH_17, 0, 60000, 0, RestartTick::Ignored, 0},
        RestartTickCase{"AnHourBeforeItsEnd", MARCH_17, 0, 0, 3600000, RestartTick::Ignored, 0},
        // Within the counter's drift over six days: taken, but the date is a minute on.
        RestartTickCase{"AMinuteBeforeItsEnd", MARCH_17, 0, 0, 60000, RestartTick::WaitsAgain, 1},
        RestartTickCase{"AtItsEnd", MARCH_17, 0, 0, 0, RestartTick::Restarts, 0},
        RestartTickCase{"ADayBeforeTheLongestTimerEnds", MAY_10, 0, 0, 86400000, RestartTick::Ignored, 0},
        RestartTickCase{"AtTheLongestTimersEnd", MAY_10, 0, 0, 0, RestartTick::WaitsAgain, 2},
        RestartTickCase{"AtItsEndAfterTheClockWentBackAWeek", MARCH_17, -7 * DAY_MS, 0, 0, RestartTick::WaitsAgain, 1},
        RestartTickCase{"AtItsEndAfterTheClockWentBackAMonth", MARCH_17, -30 * DAY_MS, 0, 0, RestartTick::WaitsAgain,
                        2},
        RestartTickCase{"AnHourBeforeItsEndAfterTheClockWentOnADay", MARCH_17, DAY_MS, 0, 3600000,
                        RestartTick::Restarts, 0}),
    Named<RestartTickCase>);

TEST_F(GuardedEngine, ARestartTickWhileSteppingStartsNoNewPass) {
    Start({"\"HVIndex\"=dword:00000005"});
    ASSERT_EQ(StartRefreshTimer(window), 1u);
    Wait(3600000);
    Tick(RESTART_TIMER_ID);
    EXPECT_EQ(GetRefreshIndex(), 5u);
    EXPECT_THAT(LogText(), HasSubstr("KTXVR: Ignored a WM_TIMER of the restart timer, which is not set"));
    Tick(STEP_TIMER_ID);
    EXPECT_EQ(GetRefreshIndex(), 6u) << "the step timer is untouched";
}

TEST_F(GuardedEngine, AFloodIsSaidAndStoredOncePerBurst) {
    Start({"\"HVIndex\"=dword:00000000"});
    SetStepTimer();
    for (int i = 0; i < 50; ++i) {
        Wait(15);
        Tick(i % 2 == 0 ? STEP_TIMER_ID : RESTART_TIMER_ID);
    }
    EXPECT_EQ(GetRefreshIndex(), 0u);
    EXPECT_EQ(StoredForged(), 1u) << "the burst's first, stored at once";
    EXPECT_EQ(ForgedSaves(), 1u);
    EXPECT_EQ(IgnoredLines(), 1u);
    ASSERT_EQ(ForgedEvents().size(), 1u);
    EXPECT_EQ(ForgedEvents()[0].type, platform::EVENTLOG_WARNING_TYPE);
    EXPECT_THAT(ForgedEvents()[0].text, HasSubstr("Vireon ignored a WM_TIMER of the step timer before it was due"));

    // Genuine ticks within the minute leave the burst open.
    TickAt(1000);
    EXPECT_EQ(GetRefreshIndex(), 1u);
    EXPECT_EQ(ForgedSaves(), 1u);
    // The first tick after a quiet minute stores the rest, once.
    for (uint64_t second = 2; second <= 62; ++second) TickAt(second * 1000);
    EXPECT_EQ(GetRefreshIndex(), 62u);
    EXPECT_EQ(StoredForged(), 50u);
    EXPECT_EQ(ForgedSaves(), 2u);
    EXPECT_EQ(IgnoredLines(), 1u);

    // A second burst is said again, and counts on from the stored value.
    Wait(100);
    Tick(STEP_TIMER_ID);
    Tick(STEP_TIMER_ID);
    EXPECT_EQ(StoredForged(), 51u);
    EXPECT_EQ(IgnoredLines(), 2u);
    EXPECT_EQ(ForgedEvents().size(), 2u);
    stopSent = 1;
    AgentWndProc(window, platform::WM_CLOSE, 0, 0);
    EXPECT_EQ(StoredForged(), 52u) << "the burst under way is stored when the window closes";
}

TEST_F(GuardedEngine, TheCountCarriesOnFromAnEarlierStart) {
    Start({"\"VireonForgedMessages\"=dword:00000007"});
    Tick(STEP_TIMER_ID);
    EXPECT_EQ(StoredForged(), 8u);
}

// A WM_CLOSE, asked for by the agent or not.
struct CloseCase {
    const char* name;
    void (*ask)(platform::WindowHandle window);
    bool closes;
};

class Closes : public GuardedEngine, public testing::WithParamInterface<CloseCase> {};

TEST_P(Closes, EndTheWindowOnlyWhenTheAgentAskedForThem) {
    const CloseCase& row = GetParam();
    Start();
    ASSERT_EQ(StartRefreshTimer(window), 1u);
    windows.posted.clear();
    row.ask(window);
    EXPECT_EQ(AgentWndProc(window, platform::WM_CLOSE, 0, 0), 0);
    EXPECT_EQ(windows.quitPosted, row.closes);
    EXPECT_EQ(windows.Stepping(), !row.closes);
    EXPECT_EQ(LogText().find("KTXVR: Hidden window has received a WM_CLOSE message") != std::string::npos, row.closes);
    EXPECT_EQ(StoredForged(), row.closes ? 0u : 1u);
    if (!row.closes) {
        EXPECT_THAT(LogText(), HasSubstr("KTXVR: Ignored a WM_CLOSE that the agent did not ask for"));
        // The page timer goes on.
        Wait(1000);
        Tick(STEP_TIMER_ID);
        EXPECT_EQ(GetRefreshIndex(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Askers, Closes,
    testing::Values(CloseCase{"TheServiceStop", [](platform::WindowHandle) { stopSent = 1; }, true},
                    CloseCase{"ItsOwnCloseAfterAFailure", [](platform::WindowHandle w) { CloseAgentWindow(w); }, true},
                    CloseCase{"NobodyOfTheAgents", [](platform::WindowHandle) {}, false}),
    Named<CloseCase>);

}  // namespace
}  // namespace agent_test
