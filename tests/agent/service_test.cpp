// Service entry and the worker thread: what is reported to the service
// manager, when a worker runs, and how a stop reaches it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "agent/refresh_engine.h"
#include "tests/agent/agent_fixture.h"

namespace agent_test {
namespace {

using namespace std::chrono_literals;

// Calls WinMain with a recording service manager and counted threads in place, then checks the
// reports made and how the worker ends. The worker is a thread of its own and can outlast WinMain,
// so the tests wait for its effects with Eventually before they read the log or the store. Stops
// are sent through the handler that the service entry registered with the recording service.
// Replacements must be installed before WinMain runs, and the fixture's destructor ends a worker
// that is still there, since workerThread and workerRunning are shared by the whole program.
constexpr uint32_t SERVICE_TYPE = 0x110;

// Waits (a bounded while) for something another thread does.
template <typename Condition>
bool Eventually(Condition condition) {
    // 2000 rounds of 5 ms give about 10 seconds before the wait is given up.
    for (int i = 0; i < 2000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One more look, for a change that came during the last sleep.
    return condition();
}

class ServiceEntry : public AgentFixture {
protected:
    // Built around the platform's own threads, which are taken here before the pointer below is
    // replaced; workers still run as real threads.
    ServiceEntry() : threads(*host.facilities().threads) {
        host.facilities().service = &service;
        host.facilities().threads = &threads;
        host.Install();
    }

    ~ServiceEntry() override {
        // Leave no worker behind for the next test: close its window if it
        // refreshes, then wait for the thread.
        if (threads.created == 0 || workerThread == nullptr) return;
        if (onBoard) {
            Eventually([] { return platform::Windows().FindWindow(AGENT_WINDOW_CLASS, "") != nullptr; });
            platform::WindowHandle window = platform::Windows().FindWindow(AGENT_WINDOW_CLASS, "");
            // As the stop sends it: the window takes no WM_CLOSE it did not ask for.
            platform::Threads().InterlockedExchange(&stopSent, 1);
            if (window != nullptr) platform::Windows().SendMessage(window, platform::WM_CLOSE, 0, 0);
        }
        platform::Threads().WaitForSingleObject(workerThread, platform::INFINITE);
        platform::Threads().CloseHandle(workerThread);
        workerThread = nullptr;
    }

    int RunWinMain() {
        // WinMain takes a pointer to writable characters, so a string literal can't be passed
        // directly.
        char commandLine[] = "";
        return WinMain(reinterpret_cast<platform::ModuleInstance>(0x400000), nullptr, commandLine, 0);
    }

    void EnableAgentOnBoard(uint32_t deviceId, sim::PartKind part, const std::vector<std::string>& extraValues) {
        // Set first, so that the destructor closes the window even when a later step of the test
        // fails.
        onBoard = true;
        board = MakeBoard(host, time, deviceId, 0x80, part);
        ASSERT_TRUE(board);
        PlugBoard(*board);
        // Set again once the board is in place, so that reports and thread counts still arrive in
        // this fixture's own objects.
        host.facilities().service = &service;
        host.facilities().threads = &threads;
        std::vector<std::string> values = {"\"HVEnable\"=dword:00000001"};
        values.insert(values.end(), extraValues.begin(), extraValues.end());
        host.WriteStore(StoreFor("SYSTEM\\CurrentControlSet\\Services\\Pellin\\Device0", values));
    }

    RecordingService service;
    CountingThreads threads;
    std::unique_ptr<sim::Board> board;
    bool onBoard = false;  // a worker may still be refreshing when the test ends
    // Outlives the test body: the worker goes on using it until the destructor has stopped it.
    std::unique_ptr<HeldSleepClock> heldClock;
};

// The check of the system comes before everything else, so there is no dispatcher call, no thread,
// no store and no log.
TEST_F(ServiceEntry, OnANonNtSystemNothingAtAllHappens) {
    system.platformId = platform::VER_PLATFORM_WIN32_WINDOWS;
    system.major = 4;
    system.minor = 10;
    EXPECT_EQ(RunWinMain(), 0);
    EXPECT_TRUE(service.dispatchedNames.empty());
    EXPECT_TRUE(service.reports.empty());
    EXPECT_EQ(threads.created, 0);
    EXPECT_EQ(host.ReadStore(), "");
    EXPECT_EQ(LogText(), "");
}

TEST_F(ServiceEntry, ADispatcherThatFailsEndsTheProgram) {
    service.dispatcherFails = true;
    EXPECT_EQ(RunWinMain(), 0);
    // The name is recorded even though the dispatcher fails, which shows that the call was made
    // and not skipped. WinMain's result is 0 here too, so it does not tell a failure from a normal
    // end.
    EXPECT_EQ(service.dispatchedNames, std::vector<std::string>{"KTXVREXE"});
    EXPECT_EQ(threads.created, 0);
}

TEST_F(ServiceEntry, NoHandlerMeansNoWorkerAndNoReport) {
    service.registrationFails = true;
    EXPECT_EQ(RunWinMain(), 0);
    EXPECT_EQ(threads.created, 0);
    EXPECT_TRUE(service.reports.empty());
    // With no handler there is nothing to report through, so the state is read from the status
    // record itself.
    EXPECT_EQ(serviceStatus.dwCurrentState, platform::SERVICE_STOPPED);
}

TEST_F(ServiceEntry, AThreadThatCannotBeCreatedIsReportedStopped) {
    threads.failCreate = true;
    RunWinMain();
    // The only report is the stopped one: running is not reported before the thread exists.
    ASSERT_EQ(service.reports.size(), 1u);
    EXPECT_EQ(service.reports[0].dwCurrentState, platform::SERVICE_STOPPED);
    EXPECT_EQ(service.reports[0].dwWaitHint, 0u);
}

TEST_F(ServiceEntry, AWindowClassThatCannotBeRegisteredEndsTheWorkerBeforeStartUp) {
    FailingClassWindows windows(*host.facilities().windows);
    RecordingRegistry registry(*host.facilities().registry);
    host.facilities().windows = &windows;
    host.facilities().registry = &registry;
    host.Install();
    RunWinMain();
    // The worker calls into the two local replacements above, so it has to be over before they go
    // out of scope, as well as before the results are read.
    ASSERT_TRUE(Eventually([] { return workerRunning == 0; }));
    // No key was created, so the worker ended before it reached the settings.
    EXPECT_TRUE(registry.createdKeys.empty());
    EXPECT_EQ(LogText(), "");
    ASSERT_EQ(service.reports.size(), 1u);
    // The end of the worker is not reported: the service stays running until a control stops it.
    EXPECT_EQ(service.reports[0].dwCurrentState, platform::SERVICE_RUNNING);
}

TEST_F(ServiceEntry, RunningIsReportedWithTheServiceRecord) {
    RunWinMain();
    ASSERT_EQ(service.reports.size(), 1u);
    const platform::ServiceStatus& running = service.reports[0];
    EXPECT_EQ(running.dwServiceType, SERVICE_TYPE);
    EXPECT_EQ(running.dwCurrentState, platform::SERVICE_RUNNING);
    EXPECT_EQ(running.dwControlsAccepted, platform::SERVICE_ACCEPT_STOP | platform::SERVICE_ACCEPT_SHUTDOWN);
    EXPECT_EQ(running.dwWin32ExitCode, 0u);
    EXPECT_EQ(running.dwCheckPoint, 0u);
    EXPECT_EQ(running.dwWaitHint, 0u);
    EXPECT_EQ(threads.created, 1);
}

// The failure actions are set on a start that leaves the service running,
// after it has been reported so; a system without them is not asked. The
// service's display name and description are set on every such start.
struct FailureActionsCase {
    const char* name;
    bool available;
    bool threadFails;
    // True just for the row where the system has failure actions and the worker's thread could be
    // created; either one missing means no change.
    bool expectChange;
};

class FailureActionsAtStart : public ServiceEntry, public testing::WithParamInterface<FailureActionsCase> {};

TEST_P(FailureActionsAtStart, AreSetOnlyWhereTheSystemKeepsThem) {
    service.failureActionsAvailable = GetParam().available;
    threads.failCreate = GetParam().threadFails;
    RunWinMain();
    ASSERT_EQ(service.reports.size(), 1u);
    EXPECT_EQ(service.reports[0].dwCurrentState,
              GetParam().threadFails ? platform::SERVICE_STOPPED : platform::SERVICE_RUNNING);
    // The display name and description go with them, on NT 4 too (where the
    // seam sets the name alone).
    if (GetParam().threadFails) {
        EXPECT_TRUE(service.identityChanges.empty());
    } else {
        EXPECT_EQ(service.identityChanges,
                  (std::vector<std::vector<std::string>>{{"KTXVREXE", "Vireon video BIOS care",
                                                          "Keeps the video BIOS of the graphics board alive: backs it "
                                                          "up, restores it when corrupted and refreshes the flash "
                                                          "slowly."}}));
    }
    if (!GetParam().expectChange) {
        EXPECT_TRUE(service.failureActionsChanges.empty());
        return;
    }
    ASSERT_EQ(service.failureActionsChanges.size(), 1u);
    const RecordingService::FailureActionsChange& change = service.failureActionsChanges[0];
    EXPECT_EQ(change.serviceName, "KTXVREXE");
    EXPECT_EQ(change.resetPeriodS, 86400u);
    ASSERT_EQ(change.actions.size(), 3u);
    EXPECT_EQ(change.actions[0].type, platform::SC_ACTION_RESTART);
    EXPECT_EQ(change.actions[0].delayMs, 60000u);
    EXPECT_EQ(change.actions[1].type, platform::SC_ACTION_RESTART);
    EXPECT_EQ(change.actions[1].delayMs, 60000u);
    EXPECT_EQ(change.actions[2].type, platform::SC_ACTION_NONE);
    EXPECT_EQ(change.reportsBefore, 1u) << "the running report is not held up by the change";
}

INSTANTIATE_TEST_SUITE_P(Systems, FailureActionsAtStart,
                         testing::Values(FailureActionsCase{"Windows2000AndLater", true, false, true},
                                         FailureActionsCase{"NT4WithoutChangeServiceConfig2", false, false, false},
                                         FailureActionsCase{"NoWorkerThread", true, true, false}),
                         [](const testing::TestParamInfo<FailureActionsCase>& info) { return info.param.name; });

// The shutdown control ends the agent exactly as the stop control does.
class StoppingControl : public ServiceEntry, public testing::WithParamInterface<uint32_t> {};

std::string ControlName(const testing::TestParamInfo<uint32_t>& info) {
    return info.param == platform::SERVICE_CONTROL_STOP ? "Stop" : "Shutdown";
}

TEST_P(StoppingControl, AfterTheAgentClosedByItselfIsReportedAtOnce) {
    RunWinMain();  // HVEnable is missing: the worker closes by itself
    // The log is written by the worker, so its lines are complete only once the worker is over.
    ASSERT_TRUE(Eventually([] { return workerRunning == 0; }));
    EXPECT_EQ(LogLines(), (std::vector<std::string>{
                              "KTXVR: Vireon started on 03/10/2003 at 14:22:05.300",
                              "KTXVR: HVEnable is set to 0, Vireon.exe will close",
                              "KTXVR: Vireon closed on 03/10/2003 at 14:22:05.300",
                          }));
    // Interrogate repeats the present state, which the worker's own end has not changed.
    service.handler(platform::SERVICE_CONTROL_INTERROGATE);
    ASSERT_EQ(service.reports.size(), 2u);
    EXPECT_EQ(service.reports[1].dwCurrentState, platform::SERVICE_RUNNING) << "running, with no worker left";
    // No worker is left to wait for, so the stopped report is there as soon as the handler
    // returns.
    service.handler(GetParam());
    ASSERT_EQ(service.reports.size(), 3u);
    EXPECT_EQ(service.reports[2].dwCurrentState, platform::SERVICE_STOPPED);
    EXPECT_EQ(service.reports[2].dwWin32ExitCode, 0u);
}

TEST_P(StoppingControl, WhileTheWindowLivesReturnsOnlyAfterTheClosingLineWithTheProgressStored) {
    // The stored index makes this a later run: on a first run the worker would sleep before it
    // creates its window.
    EnableAgentOnBoard(DEVID_D, sim::PartKind::SerialA, {"\"HVIndex\"=dword:00000000"});
    RunWinMain();
    ASSERT_TRUE(Eventually([] { return platform::Windows().FindWindow(AGENT_WINDOW_CLASS, "") != nullptr; }));
    // The window alone is not enough: the stop has to come after a unit was begun, so that there
    // is progress to store.
    ASSERT_TRUE(Eventually([this] { return LogText().find("KTXVR: Refresh sector #") != std::string::npos; }));
    service.handler(GetParam());
    // Read without a wait, because the handler may return only after the worker has written its
    // last line.
    std::vector<std::string> lines = LogLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "KTXVR: Hidden window has received a WM_CLOSE message, kill timers and quit.");
    // A search from position 0 that finds the text at 0 is a test of the line's start; the date
    // and time after it are left open.
    EXPECT_EQ(lines.back().rfind("KTXVR: Vireon closed on ", 0), 0u) << lines.back();
    EXPECT_EQ(workerRunning, 0u);
    EXPECT_EQ(service.reports.back().dwCurrentState, platform::SERVICE_STOPPED);
    EXPECT_EQ(service.reports.back().dwWin32ExitCode, 0u);
    // The unit under way was finished and counted before the window closed.
    uint32_t lastSector = 0;
    // A line of another form leaves lastSector as it was, so after the loop it holds the number of
    // the last refresh line.
    for (const std::string& line : lines) std::sscanf(line.c_str(), "KTXVR: Refresh sector #%u", &lastSector);
    char stored[40];
    // HVIndex names the next unit to do, in eight hex digits: after sector 9 the store holds
    // dword:0000000a.
    std::snprintf(stored, sizeof(stored), "\"HVIndex\"=dword:%08x", lastSector + 1);
    EXPECT_THAT(host.ReadStore(), testing::HasSubstr(stored));
}

INSTANTIATE_TEST_SUITE_P(Controls, StoppingControl,
                         testing::Values(platform::SERVICE_CONTROL_STOP, platform::SERVICE_CONTROL_SHUTDOWN),
                         ControlName);

// Asleep in the first-run wait the worker runs no agent code: the stop does
// not wait for it, and once awake it ends without another word or write.
TEST_P(StoppingControl, InTheFirstRunWaitDoesNotWaitForTheWorker) {
    EnableAgentOnBoard(DEVID_D, sim::PartKind::SerialA, {});  // a first run: the worker sleeps first
    heldClock = std::make_unique<HeldSleepClock>(*host.facilities().clock);
    host.facilities().clock = heldClock.get();
    host.Install();
    RunWinMain();
    heldClock->AwaitSleeper();
    service.handler(GetParam());
    EXPECT_EQ(service.reports.back().dwCurrentState, platform::SERVICE_STOPPED);
    std::string asleep = LogText();
    std::string store = host.ReadStore();
    EXPECT_EQ(asleep.find("KTXVR: Vireon closed on"), std::string::npos) << "the worker is still in its start-up";
    heldClock->Release();
    ASSERT_TRUE(Eventually([] { return workerRunning == 0; }));
    EXPECT_EQ(LogText(), asleep);
    EXPECT_EQ(host.ReadStore(), store);
    EXPECT_EQ(platform::Windows().FindWindow(AGENT_WINDOW_CLASS, ""), nullptr);
    onBoard = false;
}

// With no stop, the first-run wait ends at the planned pass and the start-up
// goes on: the window, and the pass at its date.
TEST_F(ServiceEntry, AFirstRunWakesAtItsPlannedPassAndRefreshes) {
    EnableAgentOnBoard(DEVID_D, sim::PartKind::SerialA, {});
    RunWinMain();
    ASSERT_TRUE(Eventually([this] { return LogText().find("KTXVR: Refresh sector #000 - ") != std::string::npos; }))
        << LogText();
    std::vector<std::string> lines = LogLines();
    auto wait = std::find(lines.begin(), lines.end(), "KTXVR: The next refresh is schedulled for the 03/17/2003 at 03:00:00.000");
    auto window = std::find(lines.begin(), lines.end(), "KTXVR: Create Hidden Window.");
    ASSERT_NE(wait, lines.end()) << LogText();
    EXPECT_LT(wait, window) << "the window after the wait";
    auto step = std::find_if(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.rfind("KTXVR: Refresh sector #000 - ", 0) == 0; });
    EXPECT_EQ(step->rfind("KTXVR: Refresh sector #000 - 03/17/2003 - 03:00:", 0), 0u) << *step;
    EXPECT_EQ(workerRunning, 1u);
}

// Anywhere else in its start-up the stop waits for the worker, which ends
// its start-up at the next step with the closing line, before a window or
// a flash write.
struct StartUpStopCase {
    const char* name;
    StartUpHold::Spot spot;
};

class StopDuringStartUp : public ServiceEntry, public testing::WithParamInterface<StartUpStopCase> {};

TEST_P(StopDuringStartUp, WaitsForTheWorkerToCloseBeforeItsWindow) {
    EnableAgentOnBoard(DEVID_D, sim::PartKind::SerialA, {"\"HVIndex\"=dword:00000003"});
    StartUpHold hold(GetParam().spot);
    HeldDisplay display(*host.facilities().display, hold);
    HeldMutexes mutexes(*host.facilities().mutexes, hold);
    host.facilities().display = &display;
    host.facilities().mutexes = &mutexes;
    host.Install();
    std::string store = host.ReadStore();
    RunWinMain();
    hold.AwaitHeld();
    std::future<void> stop =
        std::async(std::launch::async, [this] { service.handler(platform::SERVICE_CONTROL_STOP); });
    EXPECT_EQ(stop.wait_for(100ms), std::future_status::timeout) << "the stop must wait for the worker";
    hold.Release();
    stop.get();
    EXPECT_EQ(workerRunning, 0u);
    EXPECT_EQ(workerThread, nullptr);
    EXPECT_EQ(service.reports.back().dwCurrentState, platform::SERVICE_STOPPED);
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 3u) << LogText();
    EXPECT_EQ(lines[0].rfind("KTXVR: Vireon started on ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "KTXVR: The stop came during start-up, Vireon will close");
    EXPECT_EQ(lines[2].rfind("KTXVR: Vireon closed on ", 0), 0u) << lines[2];
    EXPECT_EQ(platform::Windows().FindWindow(AGENT_WINDOW_CLASS, ""), nullptr);
    EXPECT_EQ(board->Part()->FlashChanges(), 0u);
    EXPECT_EQ(host.ReadStore(), store) << "no progress or outcome written";
    onBoard = false;
}

INSTANTIATE_TEST_SUITE_P(
    Spots, StopDuringStartUp,
    testing::Values(StartUpStopCase{"InTheDisplayList", StartUpHold::Spot::DisplayList},
                    StartUpStopCase{"InTheBoardLookupOfTheSettingsKey", StartUpHold::Spot::KeyBoardLookup},
                    StartUpStopCase{"AtTheInstanceMutex", StartUpHold::Spot::InstanceMutex},
                    StartUpStopCase{"InGetBoardHandle", StartUpHold::Spot::BoardLookup}),
    [](const testing::TestParamInfo<StartUpStopCase>& info) { return info.param.name; });

}  // namespace
}  // namespace agent_test
