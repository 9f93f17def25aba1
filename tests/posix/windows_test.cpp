// The window loop: timers on the virtual clock, posted and sent messages,
// creation and destruction, and the window socket.
#include "platform/posix/windows.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/resources.h"
#include "tests/support/test_platform.h"

namespace {

// Drives real windows through the message loop and checks which messages reach the window
// procedure, in what order and at what virtual time. The procedure forwards to one global handler,
// so a test installs its handler before it creates a window. The usual path is Record, Create,
// timers or posts, RunLoop, and then a comparison of the recorded list with an expected one. Where
// the loop runs on a worker thread, the record is read after that thread is joined, because no
// lock guards it. The socket tests run the same loop on a worker and reach it as an outside client
// would.
constexpr const char* CLASS = "HALVA_VR_CLASS";
// The stuck clients' half request starts with the bytes 0x34, 0x16, which is this value in
// little-endian order, so change both together.
constexpr uint32_t NOTIFY = 0x1634;

using Handler = std::function<intptr_t(platform::WindowHandle, uint32_t, uintptr_t, intptr_t)>;
// No lock guards this: set it before the window's thread starts and leave it alone until that
// thread has been joined.
Handler gHandler;

intptr_t TestProc(platform::WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    // With no handler each message is answered 0. For WM_CREATE that accepts the window; for
    // WM_CLOSE it leaves the window standing, since DefWindowProc is not called.
    return gHandler ? gHandler(window, message, wParam, lParam) : 0;
}

// What the window saw: the message, its wParam and lParam, and the clock's
// microseconds when it arrived.
struct Seen {
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
    uint64_t atUs;
    // The time takes part in the comparison, so an expected list checks the clock as well as the
    // order.
    bool operator==(const Seen&) const = default;
};

// Lets a failed comparison print readable entries: Seen{NOTIFY, 7, 2, 0} comes out as {0x1634 7 2
// @0}. The stream is set back to decimal after the message number.
std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    return out << "{0x" << std::hex << seen.message << std::dec << " " << seen.wParam << " " << seen.lParam << " @"
               << seen.atUs << "}";
}

class WindowTest : public testing::Test {
protected:
    WindowTest() { gHandler = nullptr; }
    // Handlers capture the fixture or a test's locals. This body runs before host_ and seen_ are
    // destroyed, so a message delivered during teardown finds no handler instead of a dead one.
    ~WindowTest() override { gHandler = nullptr; }

    posix::Windows& windows() { return host_.host().windows(); }
    posix::Clock& clock() { return host_.clock(); }

    // The window belongs to the calling thread, so RunLoop and SetTimer for it must run on that
    // thread too.
    platform::WindowHandle Create(const char* title = "") {
        // A class name can be registered once per host, so a second Create in the same test would
        // fail here.
        EXPECT_NE(windows().RegisterClass(CLASS, TestProc, nullptr), 0);
        return windows().CreateWindow(CLASS, title, nullptr);
    }

    // The agent's loop: get, translate, dispatch until quit.
    void RunLoop() {
        platform::Message message = {};
        while (windows().GetMessage(&message) != 0) {
            windows().TranslateMessage(&message);
            windows().DispatchMessage(&message);
        }
    }

    // A handler that records every message but WM_CREATE, and calls more() after it.
    void Record(std::function<void(platform::WindowHandle, const Seen&)> more = nullptr) {
        // The callback is captured by value because the handler outlives this call.
        gHandler = [this, more](platform::WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
            // Left out of the record so that seen_.size() counts from the first real message.
            if (message == platform::WM_CREATE) return intptr_t{0};
            Seen seen{message, wParam, lParam, clock().NowMicroseconds()};
            // Stored before more() runs, so a size checked there includes the message being
            // handled: size 3 means this is the third.
            seen_.push_back(seen);
            // Ends RunLoop but does not destroy the window, which stays until its thread or the
            // host goes.
            if (message == platform::WM_CLOSE) windows().PostQuitMessage(0);
            if (more) more(window, seen);
            return intptr_t{0};
        };
    }

    testsupport::TestPlatform host_;
    std::vector<Seen> seen_;
};

// Takes milliseconds and stores microseconds: Tick(7, 4500) expects a time of 4500000.
Seen Tick(uintptr_t id, uint64_t atMs) { return Seen{platform::WM_TIMER, id, 0, atMs * 1000}; }

// A is due at 1000, 2000, 3000 and 4000, B at 1500 and 3000. At 3000 both are due and A goes first
// because it was set first.
TEST_F(WindowTest, TimersTickInDeadlineOrderAndTiesGoToTheFirstSet) {
    Record([this](platform::WindowHandle window, const Seen&) {
        // The test is for equality, so the close is posted once, at the sixth tick. It arrives
        // before the clock moves on, hence 4000000.
        if (seen_.size() == 6) windows().PostMessage(window, platform::WM_CLOSE, 0, 0);
    });
    platform::WindowHandle window = Create();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(windows().SetTimer(window, 0xA, 1000), 0xAu);
    EXPECT_EQ(windows().SetTimer(window, 0xB, 1500), 0xBu);
    RunLoop();
    EXPECT_EQ(seen_, (std::vector<Seen>{Tick(0xA, 1000), Tick(0xB, 1500), Tick(0xA, 2000), Tick(0xA, 3000),
                                        Tick(0xB, 3000), Tick(0xA, 4000), Seen{platform::WM_CLOSE, 0, 0, 4000000}}));
}

// A's first deadline moves from 0 + 1000 to 500 + 500, the same instant, so only its place after B
// shows the replacement there. The tick at 1500 then shows the new period.
TEST_F(WindowTest, SettingATimerAgainReplacesItAndRestartsItsPeriod) {
    Record([this](platform::WindowHandle window, const Seen&) {
        if (seen_.size() == 3) windows().PostMessage(window, platform::WM_CLOSE, 0, 0);
    });
    platform::WindowHandle window = Create();
    windows().SetTimer(window, 0xA, 1000);
    windows().SetTimer(window, 0xB, 1000);
    clock().Sleep(500);
    // Set again: the period starts anew, and it now counts as set after B.
    windows().SetTimer(window, 0xA, 500);
    RunLoop();
    EXPECT_EQ(seen_, (std::vector<Seen>{Tick(0xB, 1000), Tick(0xA, 1000), Tick(0xA, 1500),
                                        Seen{platform::WM_CLOSE, 0, 0, 1500000}}));
}

// Periods of 1 and 0 both become 10, so A and B tie at 10. A kills itself in that tick, and B goes
// on alone to 20 and 30.
TEST_F(WindowTest, AKilledTimerStopsAndShortPeriodsAreTenMilliseconds) {
    Record([this](platform::WindowHandle window, const Seen& seen) {
        if (seen.message != platform::WM_TIMER) return;
        if (seen.wParam == 0xA) {
            // A timer can be killed from inside its own tick; the second call returns 0 because
            // nothing is set any more.
            EXPECT_EQ(windows().KillTimer(window, 0xA), 1);
            EXPECT_EQ(windows().KillTimer(window, 0xA), 0) << "no longer set";
        }
        if (seen_.size() == 4) windows().PostMessage(window, platform::WM_CLOSE, 0, 0);
    });
    platform::WindowHandle window = Create();
    windows().SetTimer(window, 0xA, 1);
    windows().SetTimer(window, 0xB, 0);
    RunLoop();
    EXPECT_EQ(seen_, (std::vector<Seen>{Tick(0xA, 10), Tick(0xB, 10), Tick(0xB, 20), Tick(0xB, 30),
                                        Seen{platform::WM_CLOSE, 0, 0, 30000}}));
}

TEST_F(WindowTest, TicksMissedDuringALongHandlerAreNotMadeUp) {
    Record([this](platform::WindowHandle window, const Seen&) {
        // The sleep runs from 1000 to 4500, past the deadlines at 2000, 3000 and 4000. They give
        // one late tick at 4500, and the next comes at 5000, on the original grid, not at 5500.
        if (seen_.size() == 1) clock().Sleep(3500);
        if (seen_.size() == 3) windows().PostMessage(window, platform::WM_CLOSE, 0, 0);
    });
    platform::WindowHandle window = Create();
    windows().SetTimer(window, 7, 1000);
    RunLoop();
    EXPECT_EQ(seen_, (std::vector<Seen>{Tick(7, 1000), Tick(7, 4500), Tick(7, 5000),
                                        Seen{platform::WM_CLOSE, 0, 0, 5000000}}));
}

TEST_F(WindowTest, APassOfAWeekRunsAtOnceAndTheSameEachTime) {
    // Each run has a host of its own, so both start with a new clock and no leftover timers; the
    // fixture's host stays idle.
    auto run = [](const platform::SystemTime& start) {
        testsupport::TestPlatform host(start);
        posix::Windows& windows = host.host().windows();
        std::vector<uint64_t> ticks;
        gHandler = [&](platform::WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t) {
            if (message != platform::WM_TIMER) return intptr_t{0};
            ticks.push_back(host.clock().NowMicroseconds());
            if (wParam == 2) windows.PostQuitMessage(0);
            // At the 600th tick the one-second timer gives way to a single wait of 604800000 ms, a
            // week. The tick that ends it is number 601 and posts the quit.
            if (ticks.size() == 600) {
                windows.KillTimer(window, 1);
                windows.SetTimer(window, 2, 604800000);
            }
            return intptr_t{0};
        };
        windows.RegisterClass(CLASS, TestProc, nullptr);
        platform::WindowHandle window = windows.CreateWindow(CLASS, "", nullptr);
        windows.SetTimer(window, 1, 1000);
        platform::Message message = {};
        while (windows.GetMessage(&message) != 0) windows.DispatchMessage(&message);
        // The handler refers to this call's locals, which die at the return.
        gHandler = nullptr;
        return ticks;
    };
    std::vector<uint64_t> first = run(testsupport::TestPlatform::DefaultStart());
    ASSERT_EQ(first.size(), 601u);
    // 600 ticks of 1000 ms make 600000000 microseconds, and the week adds 604800000000.
    EXPECT_EQ(first.back(), 600000000ull + 604800000000ull);
    // Compares all 601 times, so a run that depended on real time would show up here.
    EXPECT_EQ(run(testsupport::TestPlatform::DefaultStart()), first);
}

TEST_F(WindowTest, PostedMessagesComeBeforeTimersAndQuitComesLast) {
    Record();
    platform::WindowHandle window = Create();
    windows().SetTimer(window, 1, 10);
    // Without this the timer would not be due yet and its coming last would prove nothing.
    clock().Sleep(50);  // the timer is due
    EXPECT_EQ(windows().PostMessage(window, NOTIFY, 7, 2), 1);
    windows().PostQuitMessage(3);
    // Posted after the quit and still delivered before it: the quit waits until the posted
    // messages are gone.
    EXPECT_EQ(windows().PostMessage(window, NOTIFY, 8, 1), 1);
    platform::Message message = {};
    ASSERT_EQ(windows().GetMessage(&message), 1);
    EXPECT_EQ(message.message, NOTIFY);
    EXPECT_EQ(message.wParam, 7u);
    EXPECT_EQ(message.lParam, 2);
    EXPECT_EQ(message.window, window);
    ASSERT_EQ(windows().GetMessage(&message), 1);
    EXPECT_EQ(message.wParam, 8u);
    // The return value 0 marks the quit, and the exit code given to PostQuitMessage arrives in
    // wParam.
    EXPECT_EQ(windows().GetMessage(&message), 0);
    EXPECT_EQ(message.message, platform::WM_QUIT);
    EXPECT_EQ(message.wParam, 3u);
    ASSERT_EQ(windows().GetMessage(&message), 1) << "after the quit the loop could go on";
    EXPECT_EQ(message.message, platform::WM_TIMER);
    // A loop that only tests for a result other than 0 does not end on this error value.
    EXPECT_EQ(windows().GetMessage(nullptr), -1);
    EXPECT_EQ(windows().PostMessage(reinterpret_cast<platform::WindowHandle>(0x99), NOTIFY, 0, 0), 0);
}

TEST_F(WindowTest, SendMessageFromAnotherThreadReturnsAfterTheHandlerRan) {
    std::atomic<bool> handled{false};
    // Written on the worker and read here after the join, so it needs no atomic.
    std::thread::id handlerThread;
    gHandler = [&](platform::WindowHandle, uint32_t message, uintptr_t wParam, intptr_t lParam) -> intptr_t {
        if (message == platform::WM_CLOSE) {
            handlerThread = std::this_thread::get_id();
            handled = true;
            windows().PostQuitMessage(0);
            return 42;
        }
        if (message == NOTIFY) return static_cast<intptr_t>(wParam) + lParam;
        return 0;
    };
    // The window has to be created on the worker to belong to it; the promise hands its handle
    // back to this thread.
    std::promise<platform::WindowHandle> created;
    std::thread worker([&] {
        windows().RegisterClass(CLASS, TestProc, nullptr);
        created.set_value(windows().CreateWindow(CLASS, "", nullptr));
        RunLoop();
    });
    platform::WindowHandle window = created.get_future().get();
    ASSERT_NE(window, nullptr);
    // The procedure's result crosses the threads: the handler adds 40 and 2.
    EXPECT_EQ(windows().SendMessage(window, NOTIFY, 40, 2), 42);
    intptr_t result = windows().SendMessage(window, platform::WM_CLOSE, 0, 0);
    EXPECT_TRUE(handled) << "the handler has run when SendMessage returns";
    EXPECT_EQ(result, 42);
    // Taken before the join, because a joined std::thread no longer reports the id of the thread
    // it ran.
    std::thread::id workerId = worker.get_id();
    worker.join();
    EXPECT_EQ(handlerThread, workerId) << "handled on the window's own thread";
}

// No loop runs here, so a send that was queued would never be answered. Getting 5 back shows the
// direct call.
TEST_F(WindowTest, SendMessageOnTheWindowsOwnThreadCallsTheProcedureDirectly) {
    std::vector<uint32_t> calls;
    gHandler = [&](platform::WindowHandle, uint32_t message, uintptr_t, intptr_t) -> intptr_t {
        calls.push_back(message);
        return message == NOTIFY ? 5 : 0;
    };
    platform::WindowHandle window = Create();
    EXPECT_EQ(windows().SendMessage(window, NOTIFY, 0, 0), 5);
    EXPECT_EQ(calls, (std::vector<uint32_t>{platform::WM_CREATE, NOTIFY}));
}

// The send may be waiting when the worker ends or may come after the window is gone. The test does
// not fix which, and the answer is 0 both ways.
TEST_F(WindowTest, AWindowGoesWithItsThreadAndReleasesItsSenders) {
    std::promise<platform::WindowHandle> created;
    std::promise<void> release;
    gHandler = nullptr;
    std::thread worker([&] {
        windows().RegisterClass(CLASS, TestProc, nullptr);
        created.set_value(windows().CreateWindow(CLASS, "", nullptr));
        release.get_future().wait();  // never pumps its queue
    });
    platform::WindowHandle window = created.get_future().get();
    EXPECT_EQ(windows().FindWindow(CLASS, ""), window);
    std::thread sender([&] { EXPECT_EQ(windows().SendMessage(window, platform::WM_CLOSE, 0, 0), 0); });
    release.set_value();
    worker.join();
    sender.join();
    EXPECT_EQ(windows().FindWindow(CLASS, ""), nullptr);
    EXPECT_EQ(windows().SendMessage(window, platform::WM_CLOSE, 0, 0), 0);
    EXPECT_EQ(windows().PostMessage(window, NOTIFY, 0, 0), 0);
}

TEST_F(WindowTest, CreationRunsWMCreateAndMinusOneRefusesTheWindow) {
    // Captured by reference, so the same handler first refuses the window and later, set to 0,
    // accepts it.
    intptr_t answer = -1;
    std::vector<uint32_t> calls;
    gHandler = [&](platform::WindowHandle window, uint32_t message, uintptr_t, intptr_t) -> intptr_t {
        calls.push_back(message);
        if (message == platform::WM_CREATE) {
            EXPECT_EQ(windows().FindWindow(CLASS, "title"), window) << "findable while it is being created";
            EXPECT_EQ(windows().SetTimer(window, 1, 1000), 1u);
            return answer;
        }
        return 0;
    };
    EXPECT_NE(windows().RegisterClass(CLASS, TestProc, nullptr), 0);
    EXPECT_EQ(windows().CreateWindow(CLASS, "title", nullptr), nullptr);
    // A refused window gets no further message, not even one for its destruction.
    EXPECT_EQ(calls, (std::vector<uint32_t>{platform::WM_CREATE}));
    EXPECT_EQ(windows().FindWindow(CLASS, nullptr), nullptr);
    // The refused window leaves no socket file behind that a client could take for a running
    // agent.
    EXPECT_FALSE(std::filesystem::exists(posix::Windows::SocketPath(host_.stateDir(), CLASS)));
    answer = 0;
    // Class names match regardless of case, and the refusal did not undo the registration.
    platform::WindowHandle window = windows().CreateWindow("halva_vr_class", "title", nullptr);
    EXPECT_NE(window, nullptr);
    EXPECT_EQ(windows().FindWindow("Halva_VR_Class", "TITLE"), window);
    // An empty title is compared like any other and does not match the window named "title".
    EXPECT_EQ(windows().FindWindow(CLASS, ""), nullptr);
    EXPECT_EQ(windows().FindWindow("OTHER", nullptr), nullptr);
    EXPECT_EQ(windows().CreateWindow("OTHER", "", nullptr), nullptr);
}

TEST_F(WindowTest, AClassIsRegisteredOnce) {
    EXPECT_NE(windows().RegisterClass(CLASS, TestProc, nullptr), 0);
    // The same name in another case counts as already registered; the empty name and the null
    // procedure below are refused as well.
    EXPECT_EQ(windows().RegisterClass("halva_vr_class", TestProc, nullptr), 0);
    EXPECT_EQ(windows().RegisterClass("", TestProc, nullptr), 0);
    EXPECT_EQ(windows().RegisterClass("X", nullptr, nullptr), 0);
}

TEST_F(WindowTest, DefWindowProcDestroysOnWMCloseOnly) {
    std::vector<uint32_t> calls;
    gHandler = [&](platform::WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) -> intptr_t {
        calls.push_back(message);
        // Everything but WM_CREATE goes to DefWindowProc. The close makes it destroy the window,
        // which calls this handler again with WM_DESTROY before the send returns.
        return message == platform::WM_CREATE ? 0 : windows().DefWindowProc(window, message, wParam, lParam);
    };
    platform::WindowHandle window = Create();
    windows().SetTimer(window, 1, 1000);
    EXPECT_EQ(windows().SendMessage(window, NOTIFY, 0, 0), 0);
    EXPECT_EQ(windows().FindWindow(CLASS, ""), window);
    EXPECT_EQ(windows().SendMessage(window, platform::WM_CLOSE, 0, 0), 0);
    EXPECT_EQ(calls, (std::vector<uint32_t>{platform::WM_CREATE, NOTIFY, platform::WM_CLOSE, 0x0002 /* WM_DESTROY */}));
    EXPECT_EQ(windows().FindWindow(CLASS, ""), nullptr);
    EXPECT_EQ(windows().KillTimer(window, 1), 0) << "its timers went with it";
}

TEST_F(WindowTest, TimersBelongToTheWindowsThread) {
    gHandler = nullptr;
    platform::WindowHandle window = Create();
    // Starts at 1 so that the 0 checked below can only come from the call.
    uintptr_t result = 1;
    std::thread([&] { result = windows().SetTimer(window, 1, 1000); }).join();
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(windows().SetTimer(nullptr, 1, 1000), 0u);
}

// The stop time meets the loop: the clock stops there, the stop callback
// answers with WM_CLOSE as the service does, and no later tick is delivered.
TEST_F(WindowTest, AtTheStopTimeTheLoopWaitsForTheStopInsteadOfTicking) {
    Record();
    platform::WindowHandle window = Create();
    std::thread stopper;
    platform::SystemTime until = testsupport::TestPlatform::DefaultStart();
    until.wSecond = 8;  // 3 s after the start, when the third tick is due: the stop wins
    ASSERT_TRUE(clock().SetStopTime(until, [&] {
        // SendMessage returns only after the window has handled the close, so a thread of its own
        // does the waiting and the callback can return at once.
        stopper = std::thread([&] { windows().SendMessage(windows().FindWindow(CLASS, ""), platform::WM_CLOSE, 0, 0); });
    }));
    windows().SetTimer(window, 1, 1000);
    RunLoop();
    // The loop ends only through the close this thread sends, so by now the thread has been
    // started and can be joined.
    stopper.join();
    EXPECT_EQ(seen_, (std::vector<Seen>{Tick(1, 1000), Tick(1, 2000), Seen{platform::WM_CLOSE, 0, 0, 3000000}}));
}

// The stop time falls inside a handler's Sleep: the handler is held at it
// until the stop has reached the window, then finishes before the close.
TEST_F(WindowTest, AHandlerThatSleepsAcrossTheStopTimeFinishesBeforeTheClose) {
    Record([this](platform::WindowHandle, const Seen& seen) {
        // The second tick comes at 2000 and sleeps to 5000, across the stop at 3000. The close is
        // therefore seen at 5000000, and no tick for 3000, 4000 or 5000 is delivered.
        if (seen.message == platform::WM_TIMER && seen_.size() == 2) clock().Sleep(3000);
    });
    platform::WindowHandle window = Create();
    std::thread stopper;
    platform::SystemTime until = testsupport::TestPlatform::DefaultStart();
    until.wSecond = 8;
    ASSERT_TRUE(clock().SetStopTime(until, [&] {
        stopper = std::thread([&] { windows().SendMessage(windows().FindWindow(CLASS, ""), platform::WM_CLOSE, 0, 0); });
    }));
    windows().SetTimer(window, 1, 1000);
    RunLoop();
    stopper.join();
    EXPECT_EQ(seen_, (std::vector<Seen>{Tick(1, 1000), Tick(1, 2000), Seen{platform::WM_CLOSE, 0, 0, 5000000}}));
}

TEST_F(WindowTest, WithNoTimerTheClockJumpsToTheStopTime) {
    Record();
    Create();
    std::thread stopper;
    platform::SystemTime until = testsupport::TestPlatform::DefaultStart();
    // Nine hours after the default start, since only the hour is changed: 9 * 3600 s is
    // 32400000000 microseconds.
    until.wHour = 23;
    ASSERT_TRUE(clock().SetStopTime(until, [&] {
        stopper = std::thread([&] { windows().SendMessage(windows().FindWindow(CLASS, ""), platform::WM_CLOSE, 0, 0); });
    }));
    RunLoop();
    stopper.join();
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].atUs, 9 * 3600 * 1000000ull);
}

// The window lives on a worker while the test thread plays the outside client. Read seen_ only
// once the worker is joined.
class WindowSocketTest : public WindowTest {
protected:
    std::string SocketPath() const { return posix::Windows::SocketPath(host_.stateDir(), CLASS); }

    // The window on a thread of its own, recording what reaches it.
    void StartWindow() {
        // The handler must be in place before the worker starts, because WM_CREATE already goes
        // through it.
        Record();
        std::promise<platform::WindowHandle> created;
        worker_ = std::thread([&] {
            // The result is not checked, since a test may call StartWindow twice and the name is
            // then registered again.
            windows().RegisterClass(CLASS, TestProc, nullptr);
            created.set_value(windows().CreateWindow(CLASS, "", nullptr));
            RunLoop();
        });
        // Once the handle arrives the socket is there too, so tests can connect right after
        // StartWindow.
        window_ = created.get_future().get();
        ASSERT_NE(window_, nullptr);
    }

    void StopWindow() {
        windows().SendMessage(window_, platform::WM_CLOSE, 0, 0);
        // The window and its socket go with the thread, which frees the path and lets StartWindow
        // be called again.
        worker_.join();
    }

    std::thread worker_;
    platform::WindowHandle window_ = nullptr;
};

TEST_F(WindowSocketTest, DeliversTheNotificationAndWMCloseFromOutside) {
    StartWindow();
    struct stat info = {};
    ASSERT_EQ(stat(SocketPath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    std::string error;
    ASSERT_EQ(posix::SendToAgentWindow(host_.stateDir(), NOTIFY, 2, &error), 1) << error;
    ASSERT_EQ(posix::SendToAgentWindow(host_.stateDir(), platform::WM_CLOSE, 0, &error), 1) << error;
    // The close came through the socket and has already ended the loop, so StopWindow is not
    // needed.
    worker_.join();
    ASSERT_EQ(seen_.size(), 2u);
    EXPECT_EQ(seen_[0].message, NOTIFY);
    EXPECT_EQ(seen_[0].lParam, 2);
    EXPECT_EQ(seen_[1].message, platform::WM_CLOSE);
    EXPECT_FALSE(std::filesystem::exists(SocketPath())) << "the socket goes with the window";
    EXPECT_EQ(posix::SendToAgentWindow(host_.stateDir(), NOTIFY, 1, &error), 0);
    EXPECT_NE(error.find("no agent is running"), std::string::npos) << error;
}

// A client that comes when the process has no descriptor left: the limit is
// said, and the window still closes as asked.
TEST_F(WindowSocketTest, AClientWithoutADescriptorToTakeItIsALimitSaid) {
    // The child starts the test program afresh instead of only forking, which suits code that uses
    // threads.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    auto child = [this] {
        // A child that hangs is killed by the signal, which is not exit code 40, so the test fails
        // instead of waiting forever.
        alarm(20);
        StartWindow();
        std::string error;
        // Once with descriptors to spare: the sanitizers check a call the
        // first time they meet it, with a pipe.
        if (posix::SendToAgentWindow(host_.stateDir(), NOTIFY, 1, &error) != 1) std::_Exit(2);
        // Made before the descriptors run out; connecting it later needs no new one, while
        // accepting it in the listener does.
        int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        std::vector<int> taken;
        // Duplicates descriptor 0 until the process limit stops it, leaving none for the listener.
        for (int fd = dup(0); fd >= 0; fd = dup(0)) taken.push_back(fd);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", SocketPath().c_str());
        if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) std::_Exit(3);
        // Waits in real time, at most 500 * 10 ms or 5 s, for the listener to meet the failure.
        for (int wait = 0; wait < 500 && posix::ResourceFailureStatus() == 0; ++wait) usleep(10000);
        for (int fd : taken) close(fd);
        close(client);
        int said = posix::ResourceFailureStatus();
        StopWindow();
        // _Exit runs no destructors, so the state folder has to be removed by hand.
        std::filesystem::remove_all(host_.stateDir());
        // 40 means the limit was reported with status 1. The other codes tell the failures apart:
        // 2 for the first notification, 3 for the connect, 1 for a wrong status.
        std::_Exit(said == 1 ? 40 : 1);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(40), "cannot take a client at .*HALVA_VR_CLASS.sock: Too many open files\n$");
}

TEST_F(WindowSocketTest, RefusesEveryOtherMessage) {
    StartWindow();
    // NOTIFY + 1 and 0 stand beside real window messages to show that the listener takes a fixed
    // few and not a range.
    for (uint32_t message : {platform::WM_TIMER, platform::WM_QUIT, platform::WM_CREATE, NOTIFY + 1, 0u}) {
        std::string error;
        EXPECT_EQ(posix::SendToAgentWindow(host_.stateDir(), message, 1, &error), 0) << message;
        EXPECT_NE(error.find("does not take message"), std::string::npos) << error;
    }
    StopWindow();
    ASSERT_EQ(seen_.size(), 1u) << "nothing but the close reached the window";
    EXPECT_EQ(seen_[0].message, platform::WM_CLOSE);
}

TEST_F(WindowSocketTest, ASocketLeftByAnEndedProcessIsTakenOver) {
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, SocketPath().c_str());
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    close(stale);  // bound, never listening: what a killed agent leaves
    std::string error;
    // A socket file nobody listens on gives the same answer as no file at all.
    EXPECT_EQ(posix::SendToAgentWindow(host_.stateDir(), NOTIFY, 1, &error), 0);
    EXPECT_NE(error.find("no agent is running"), std::string::npos) << error;
    StartWindow();
    EXPECT_EQ(posix::SendToAgentWindow(host_.stateDir(), NOTIFY, 1, &error), 1) << error;
    StopWindow();
}

// Another program's listening socket reached through a link at the window's
// path, or another user's socket there: neither silences the window, and the
// other program's socket is left as it is.
TEST_F(WindowSocketTest, ALinkOrAnotherUsersSocketAtThePathIsReplaced) {
    testsupport::TempFolder elsewhere;
    std::string theirs = elsewhere / "theirs.sock";
    int listening = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, theirs.c_str());
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listening, 4), 0);
    ASSERT_EQ(symlink(theirs.c_str(), SocketPath().c_str()), 0);
    // Replacing what is at the path must print nothing, so stderr is captured around the start.
    testing::internal::CaptureStderr();
    StartWindow();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    struct stat info = {};
    // lstat looks at the path itself; stat would follow a surviving link to the other socket and
    // pass wrongly.
    ASSERT_EQ(lstat(SocketPath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode)) << "the window's own socket in the link's place";
    std::string error;
    EXPECT_EQ(posix::SendToAgentWindow(host_.stateDir(), NOTIFY, 1, &error), 1) << error;
    StopWindow();
    EXPECT_TRUE(std::filesystem::exists(theirs));
    pollfd nobody = {listening, POLLIN, 0};
    // A waiting connection would make the listening socket readable, so 0 means that none was
    // made.
    EXPECT_EQ(poll(&nobody, 1, 0), 0) << "the agent never connected to the other program";

    if (geteuid() != 0) {
        // GTEST_SKIP returns from the test, so the descriptor is closed first.
        close(listening);
        GTEST_SKIP() << "needs root to make another user's socket";
    }
    std::strcpy(address.sun_path, SocketPath().c_str());
    int foreign = socket(AF_UNIX, SOCK_STREAM, 0);
    // The path is free because StopWindow took the window's socket away with it.
    ASSERT_EQ(bind(foreign, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(foreign, 4), 0);
    ASSERT_EQ(chown(SocketPath().c_str(), 65534, 65534), 0);
    testing::internal::CaptureStderr();
    StartWindow();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(posix::SendToAgentWindow(host_.stateDir(), NOTIFY, 1, &error), 1) << error;
    StopWindow();
    close(foreign);
    close(listening);
}

// Clients that connect and then send nothing, or half a request, hold up
// neither a notification nor the window's end: both happen while they are
// still connected, and then each finds its connection closed unanswered.
TEST_F(WindowSocketTest, StuckClientsHoldUpNeitherNotificationsNorTheStop) {
    StartWindow();
    std::vector<int> stuck;
    // More than the listener serves at once, so the oldest is pushed out too.
    for (int i = 0; i < 10; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, SocketPath().c_str());
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // Five clients stay silent and five send 8 bytes: the two for NOTIFY, then zeros.
        if (i % 2 == 1) {
            const uint8_t half[8] = {0x34, 0x16};
            // MSG_NOSIGNAL turns a connection the listener has already closed into an error here
            // instead of a SIGPIPE that ends the test program.
            ASSERT_EQ(send(fd, half, sizeof(half), MSG_NOSIGNAL), 8);
        }
        stuck.push_back(fd);
    }
    std::string error;
    EXPECT_EQ(posix::SendToAgentWindow(host_.stateDir(), NOTIFY, 7, &error), 1) << error;
    EXPECT_EQ(posix::SendToAgentWindow(host_.stateDir(), NOTIFY, 8, &error), 1) << error;
    StopWindow();
    // Both were posted before their replies; the close, a sent message, may
    // overtake them in the window, which takes posted messages up to its quit.
    std::vector<intptr_t> notified;
    size_t closes = 0;
    for (const Seen& seen : seen_) {
        if (seen.message == NOTIFY) notified.push_back(seen.lParam);
        if (seen.message == platform::WM_CLOSE) ++closes;
    }
    EXPECT_EQ(notified, (std::vector<intptr_t>{7, 8}));
    EXPECT_EQ(closes, 1u);
    EXPECT_EQ(seen_.size(), 3u);
    for (int fd : stuck) {
        // Closed by the listener: a read ends at once, with no reply word.
        pollfd ready = {fd, POLLIN, 0};
        EXPECT_EQ(poll(&ready, 1, 60000), 1);
        uint32_t reply = 0;
        ssize_t got = recv(fd, &reply, sizeof(reply), 0);
        // A plain close reads as 0; closing with the half request still unread can show as
        // ECONNRESET instead. Both mean that no reply was sent.
        EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << got;
        close(fd);
    }
}

TEST_F(WindowSocketTest, AnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    StartWindow();
    // Open the way to the socket, so that only the peer check stands.
    chmod(host_.stateDir().c_str(), 0755);
    // Another user needs search permission on the parent folder as well to reach the socket.
    chmod(std::filesystem::path(host_.stateDir()).parent_path().c_str(), 0755);
    chmod(SocketPath().c_str(), 0666);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        std::string error;
        int sent = posix::SendToAgentWindow(host_.stateDir(), NOTIFY, 1, &error);
        bool refused = sent == 0 && error.find("another user") != std::string::npos;
        if (!refused) std::fprintf(stderr, "child: sent %d, %s\n", sent, error.c_str());
        // _exit keeps the forked child from running the fixture's teardown and the rest of the
        // tests.
        _exit(refused ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    StopWindow();
    // Only the close was recorded, so the refused notification never reached the window.
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].message, platform::WM_CLOSE);
}

}  // namespace
