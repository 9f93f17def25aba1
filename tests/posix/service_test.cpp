// The dispatcher: ServiceMain on a thread of its own, stop controls on the
// calling thread from signals, requests and the clock's stop time, status
// reports and the systemd notifications.
#include "platform/posix/service.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/mutexes.h"
#include "tests/support/test_platform.h"

namespace {

// Runs a scripted service under the dispatcher of posix::Service and checks which controls reach
// its handler, on which thread, and which states get reported. The fixture points gScenario at its
// own Scenario, where a test sets flags and hooks before it calls StartServiceCtrlDispatcher. That
// call holds the test's thread while ServiceMain, on another thread, registers Handler, runs the
// hooks and reports Running. Handler records each control and normally answers a stop with
// Stopped, after which the dispatcher returns and the test reads what was recorded.
constexpr const char* NAME = "KTXVREXE";

// What the service under test does, reachable from its plain functions.
struct Scenario {
    posix::Service* service = nullptr;
    // Stays null when registration is refused; ServiceMain then returns before running a hook or
    // reporting a state.
    platform::StatusHandle handle = nullptr;
    const char* registerAs = NAME;
    // False makes Handler ignore a single stop, not the whole run, because Handler sets it back to
    // true.
    bool reportStoppedOnStop = true;
    std::thread::id serviceMainThread;
    std::vector<uint32_t> controls;
    std::vector<std::thread::id> controlThreads;
    // False makes ServiceMain return right after beforeRunning, so afterRunning is not called
    // either.
    bool reportRunning = true;
    // Both hooks run on ServiceMain's thread, on either side of the Running report: a stop asked
    // for in beforeRunning comes before the service has accepted one, in afterRunning once it has.
    std::function<void()> beforeRunning;
    std::function<void()> afterRunning;
};
Scenario* gScenario = nullptr;

// Accepts the stop control whatever the state, so a test that wants a report refusing stops has to
// clear dwControlsAccepted itself.
platform::ServiceStatus Status(uint32_t state) {
    platform::ServiceStatus status = {};
    status.dwServiceType = 0x110;
    status.dwCurrentState = state;
    status.dwControlsAccepted = platform::SERVICE_ACCEPT_STOP;
    return status;
}

// Runs on the thread that called the dispatcher, the same one that reads these vectors once the
// dispatcher has returned.
void Handler(uint32_t control) {
    gScenario->controls.push_back(control);
    gScenario->controlThreads.push_back(std::this_thread::get_id());
    if (control == platform::SERVICE_CONTROL_STOP && gScenario->reportStoppedOnStop) {
        platform::ServiceStatus stopped = Status(platform::SERVICE_STOPPED);
        gScenario->service->SetServiceStatus(gScenario->handle, &stopped);
    }
    gScenario->reportStoppedOnStop = true;  // the next stop is obeyed
}

void ServiceMain(uint32_t argc, char** argv) {
    gScenario->serviceMainThread = std::this_thread::get_id();
    EXPECT_EQ(argc, 1u);
    EXPECT_STREQ(argv[0], NAME);
    // The handle has to be stored before Running is reported below: that report lets a waiting
    // stop through, and Handler then uses the handle to report Stopped.
    gScenario->handle = gScenario->service->RegisterServiceCtrlHandler(gScenario->registerAs, Handler);
    if (gScenario->handle == nullptr) return;
    if (gScenario->beforeRunning) gScenario->beforeRunning();
    if (!gScenario->reportRunning) return;
    platform::ServiceStatus running = Status(platform::SERVICE_RUNNING);
    gScenario->service->SetServiceStatus(gScenario->handle, &running);
    if (gScenario->afterRunning) gScenario->afterRunning();
}

class ServiceTest : public testing::Test {
protected:
    // host_ is declared before scenario_ and so is already built when service() is called here.
    // The default argument lets plain tests construct the fixture, while a derived one passes its
    // own options.
    explicit ServiceTest(posix::PosixOptions options = {}) : host_(options) {
        scenario_.service = &service();
        gScenario = &scenario_;
    }
    ~ServiceTest() override { gScenario = nullptr; }

    posix::Service& service() { return host_.host().service(); }
    std::vector<uint32_t> ReportedStates() {
        std::vector<uint32_t> states;
        for (const platform::ServiceStatus& status : service().Reports()) states.push_back(status.dwCurrentState);
        return states;
    }

    testsupport::TestPlatform host_;
    Scenario scenario_;
};

TEST_F(ServiceTest, AStopRequestReachesTheHandlerOnTheDispatchersThread) {
    scenario_.afterRunning = [this] { service().RequestStop(); };
    EXPECT_EQ(service().StartServiceCtrlDispatcher(NAME, ServiceMain), 1);
    EXPECT_NE(scenario_.serviceMainThread, std::this_thread::get_id()) << "ServiceMain runs on a thread of its own";
    EXPECT_EQ(scenario_.controls, std::vector<uint32_t>{platform::SERVICE_CONTROL_STOP});
    EXPECT_EQ(scenario_.controlThreads, std::vector<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(ReportedStates(), (std::vector<uint32_t>{platform::SERVICE_RUNNING, platform::SERVICE_STOPPED}));
}

TEST_F(ServiceTest, SigtermAndSigintAreTheStopControl) {
    for (int signalNumber : {SIGTERM, SIGINT}) {
        // The list grows across dispatcher runs; without this the SIGINT round would find two
        // stops instead of one.
        scenario_.controls.clear();
        // Taken here because the hook runs on ServiceMain's thread, where pthread_self() would
        // name the wrong one. The signal must go to the thread that runs the dispatcher.
        pthread_t control = pthread_self();
        scenario_.afterRunning = [control, signalNumber] { pthread_kill(control, signalNumber); };
        EXPECT_EQ(service().StartServiceCtrlDispatcher(NAME, ServiceMain), 1) << signalNumber;
        EXPECT_EQ(scenario_.controls, std::vector<uint32_t>{platform::SERVICE_CONTROL_STOP}) << signalNumber;
    }
}

TEST_F(ServiceTest, AStopAskedForEarlyWaitsForTheHandler) {
    // No dispatcher or handler exists yet, so the request has to be kept. It is delivered once,
    // after Running, as the order of the reported states shows.
    service().RequestStop();
    EXPECT_EQ(service().StartServiceCtrlDispatcher(NAME, ServiceMain), 1);
    EXPECT_EQ(scenario_.controls, std::vector<uint32_t>{platform::SERVICE_CONTROL_STOP});
    EXPECT_EQ(ReportedStates(), (std::vector<uint32_t>{platform::SERVICE_RUNNING, platform::SERVICE_STOPPED}));
}

TEST_F(ServiceTest, AStopWaitsUntilAReportAcceptsIt) {
    scenario_.beforeRunning = [this] {
        platform::ServiceStatus starting = Status(platform::SERVICE_START_PENDING);
        // This report takes no controls, so the stop requested next stays pending until
        // ServiceMain reports Running with SERVICE_ACCEPT_STOP. Delivered too early, it would put
        // Stopped before Running in the list below.
        starting.dwControlsAccepted = 0;
        service().SetServiceStatus(scenario_.handle, &starting);
        service().RequestStop();
    };
    EXPECT_EQ(service().StartServiceCtrlDispatcher(NAME, ServiceMain), 1);
    EXPECT_EQ(scenario_.controls, std::vector<uint32_t>{platform::SERVICE_CONTROL_STOP});
    EXPECT_EQ(ReportedStates(), (std::vector<uint32_t>{platform::SERVICE_START_PENDING, platform::SERVICE_RUNNING,
                                                      platform::SERVICE_STOPPED}));
}

TEST_F(ServiceTest, AStopNothingWillTakeEndsTheDispatcher) {
    // ServiceMain registers, asks for the stop and returns without a report, so nothing ever
    // accepts it. The dispatcher must still return 1, with the handler never called, instead of
    // waiting for a Stopped that cannot come.
    scenario_.reportRunning = false;
    scenario_.afterRunning = nullptr;
    scenario_.beforeRunning = [this] { service().RequestStop(); };
    EXPECT_EQ(service().StartServiceCtrlDispatcher(NAME, ServiceMain), 1);
    EXPECT_TRUE(scenario_.controls.empty());
}

TEST_F(ServiceTest, TheDispatcherRunsOnUntilStoppedIsReported) {
    scenario_.reportStoppedOnStop = false;
    // Two requests in a row must arrive as two controls. Handler ignores the first and resets its
    // flag, then answers the second with Stopped; merged into one, they would leave Stopped
    // unreported.
    scenario_.afterRunning = [this] {
        service().RequestStop();
        service().RequestStop();
    };
    EXPECT_EQ(service().StartServiceCtrlDispatcher(NAME, ServiceMain), 1);
    EXPECT_EQ(scenario_.controls, (std::vector<uint32_t>{platform::SERVICE_CONTROL_STOP, platform::SERVICE_CONTROL_STOP}));
}

TEST_F(ServiceTest, AServiceThatCannotRegisterEndsTheDispatcher) {
    // The name differs from the dispatched one, so registration gives null and ServiceMain returns
    // at once. The dispatcher still returns 1: it did run, unlike the refused calls that return 0
    // in the next test.
    scenario_.registerAs = "OTHER";
    EXPECT_EQ(service().StartServiceCtrlDispatcher(NAME, ServiceMain), 1);
    EXPECT_EQ(scenario_.handle, nullptr);
    EXPECT_TRUE(service().Reports().empty());
}

TEST_F(ServiceTest, ReportsNeedTheHandleAndRegistrationNeedsTheDispatcher) {
    platform::ServiceStatus running = Status(platform::SERVICE_RUNNING);
    EXPECT_EQ(service().RegisterServiceCtrlHandler(NAME, Handler), nullptr) << "no dispatcher runs";
    EXPECT_EQ(service().SetServiceStatus(nullptr, &running), 0);
    EXPECT_EQ(service().StartServiceCtrlDispatcher(nullptr, ServiceMain), 0);
    EXPECT_EQ(service().StartServiceCtrlDispatcher(NAME, nullptr), 0);
    EXPECT_TRUE(service().Reports().empty());
}

TEST_F(ServiceTest, StatusReportsGoToSystemdWhenItAsks) {
    std::string path = host_.StatePath("notify.sock");
    // A datagram socket keeps message boundaries and queues what is sent, so it can be bound first
    // and read after the dispatcher has returned, with no reader thread.
    int listener = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    scenario_.afterRunning = [this] { service().RequestStop(); };
    EXPECT_EQ(service().StartServiceCtrlDispatcher(NAME, ServiceMain), 1);
    // The environment belongs to the process, so a value left here would reach later tests, whose
    // services would look for a socket that is gone.
    unsetenv("NOTIFY_SOCKET");

    std::vector<std::string> received;
    char buffer[256];
    ssize_t got;
    while ((got = recv(listener, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) received.emplace_back(buffer, got);
    close(listener);
    // The scenario reports just Running and Stopped; the middle message therefore comes from the
    // service's own handling of the stop, not from a status report.
    EXPECT_EQ(received, (std::vector<std::string>{"READY=1\nSTATUS=Running", "STOPPING=1\nSTATUS=Stopping",
                                                  "STATUS=Stopped"}));
}

// Another process on the same runtime folder asks as it would ask the manager.
TEST_F(ServiceTest, ReadsAsRunningElsewhereWhileItsDispatcherRuns) {
    // This second Service has its own Mutexes on the same state folder and is given no reference
    // to the one under test, which is how it stands in for another process.
    posix::Mutexes elsewhereMutexes(host_.host().stateFolder());
    posix::Service elsewhere(host_.host().threads(), host_.clock(), elsewhereMutexes);
    uint32_t before = 0, during = 0, after = 0, other = 0;
    EXPECT_EQ(elsewhere.QueryServiceState(NAME, &before), 1);
    scenario_.afterRunning = [&] {
        // The queries must come before RequestStop: after it the dispatcher may finish, and the
        // name would read as stopped again.
        elsewhere.QueryServiceState(NAME, &during);
        elsewhere.QueryServiceState("OTHER", &other);
        service().RequestStop();
    };
    EXPECT_EQ(service().StartServiceCtrlDispatcher(NAME, ServiceMain), 1);
    EXPECT_EQ(elsewhere.QueryServiceState(NAME, &after), 1);
    EXPECT_EQ(before, platform::SERVICE_STOPPED);
    EXPECT_EQ(during, platform::SERVICE_RUNNING);
    EXPECT_EQ(other, platform::SERVICE_STOPPED) << "only the dispatched service";
    EXPECT_EQ(after, platform::SERVICE_STOPPED);
}

class ServiceWithStopTime : public ServiceTest {
protected:
    // Static because it is called to build the base class's argument, before the fixture exists.
    // Only the day differs from the default start, so the stop time keeps that start's time of
    // day.
    static posix::PosixOptions Options() {
        posix::PosixOptions options;
        platform::SystemTime until = testsupport::TestPlatform::DefaultStart();
        until.wDay = 17;
        options.until = until;
        return options;
    }
    ServiceWithStopTime() : ServiceTest(Options()) {}
};

TEST_F(ServiceWithStopTime, TheStopTimeDeliversTheStopWhenNoThreadIsLeft) {
    // No hook is set, so ServiceMain reports Running and returns without a stop being requested or
    // signalled. What remains to end the run is the stop time, and the host's clock must then read
    // the 17th, the day set in Options.
    EXPECT_EQ(service().StartServiceCtrlDispatcher(NAME, ServiceMain), 1);
    EXPECT_EQ(scenario_.controls, std::vector<uint32_t>{platform::SERVICE_CONTROL_STOP});
    platform::SystemTime now = {};
    host_.clock().GetLocalTime(&now);
    EXPECT_EQ(now.wDay, 17);
    EXPECT_EQ(now.wHour, 14);
    EXPECT_EQ(now.wMilliseconds, 300);
}

}  // namespace
