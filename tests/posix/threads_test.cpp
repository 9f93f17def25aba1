// Threads, the atomic exchange, and the clock's count of live threads.
#include "platform/posix/threads.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/test_platform.h"

namespace {

// Starts threads through posix::Threads and checks their handles, the live count, the end hooks
// and the effect of the last thread's end on the virtual clock. Gate holds a thread at a known
// point, so that a test can look at it while it surely runs and then let it go. The objects passed
// as thread parameters live on the test's stack, so each test waits for its threads before it
// returns. The waits also order the memory: results written by a thread are read after its end has
// been seen.
struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<int> runs{0};
};

uint32_t WaitAtGate(void* parameter) {
    auto* gate = static_cast<Gate*>(parameter);
    gate->opened.wait();
    ++gate->runs;
    return 0;
}

TEST(Threads, RunAtOnceWithTheirParameterAndCanBeWaitedFor) {
    testsupport::TestPlatform host;
    posix::Threads& threads = host.host().threads();
    Gate gate;
    platform::Handle thread = threads.CreateThread(WaitAtGate, &gate);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(threads.LiveThreads(), 1u);
    // A timeout of 0 only polls. The closed gate makes the answer certain, because the thread
    // cannot have ended yet.
    EXPECT_EQ(threads.WaitForSingleObject(thread, 0), posix::WAIT_TIMEOUT) << "still at the gate";
    gate.open.set_value();
    EXPECT_EQ(threads.WaitForSingleObject(thread, platform::INFINITE), posix::WAIT_OBJECT_0);
    EXPECT_EQ(gate.runs, 1);
    // Checked straight after the wait, so an ending thread has to leave the count before its
    // handle is signalled.
    EXPECT_EQ(threads.LiveThreads(), 0u);
    EXPECT_EQ(threads.WaitForSingleObject(thread, 0), posix::WAIT_OBJECT_0) << "an ended thread stays signalled";
    EXPECT_EQ(threads.CloseHandle(thread), 1);
    EXPECT_EQ(threads.WaitForSingleObject(thread, 0), posix::WAIT_FAILED);
    EXPECT_EQ(threads.CloseHandle(thread), 0);
    EXPECT_EQ(threads.CreateThread(nullptr, nullptr), nullptr);
}

TEST(Threads, AThreadWhoseHandleIsClosedRunsOn) {
    testsupport::TestPlatform host;
    posix::Threads& threads = host.host().threads();
    Gate gate;
    platform::Handle thread = threads.CreateThread(WaitAtGate, &gate);
    // With the handle gone there is nothing left to wait on, so the loop below watches the live
    // count instead. It also keeps gate alive until the thread has finished with it.
    ASSERT_EQ(threads.CloseHandle(thread), 1);
    gate.open.set_value();
    while (threads.LiveThreads() != 0) std::this_thread::yield();
    EXPECT_EQ(gate.runs, 1);
}

TEST(Threads, InterlockedExchangeYieldsThePreviousValueAtomically) {
    testsupport::TestPlatform host;
    posix::Threads& threads = host.host().threads();
    volatile uint32_t flag = 0;
    EXPECT_EQ(threads.InterlockedExchange(&flag, 1), 0u);
    EXPECT_EQ(threads.InterlockedExchange(&flag, 1), 1u);
    EXPECT_EQ(threads.InterlockedExchange(&flag, 0), 1u);
    EXPECT_EQ(flag, 0u);

    // A spin lock built on the exchange keeps a plain counter exact.
    volatile uint32_t lock = 0;
    // Deliberately not atomic: the total is exact only if the exchange both admits one thread at a
    // time and makes its writes visible to the next. Four workers adding 20000 each give 80000.
    uint64_t counter = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                // Whoever gets 0 back found the lock free and now holds it; a 1 means another
                // worker has it, and writing 1 again changes nothing.
                while (threads.InterlockedExchange(&lock, 1) != 0) {
                }
                ++counter;
                threads.InterlockedExchange(&lock, 0);
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(counter, 80000u);
}

// Registers the hook before recording the body, so the order "body", "hook" shows that the hook
// waited for the function's end. The vector has to outlive the thread, since the hook writes to it
// last.
uint32_t RegisterEndHook(void* parameter) {
    auto* order = static_cast<std::vector<std::string>*>(parameter);
    posix::OnThreadEnd([order] { order->push_back("hook"); });
    order->push_back("body");
    return 0;
}

TEST(Threads, EndHooksRunBeforeTheWaitReturns) {
    testsupport::TestPlatform host;
    posix::Threads& threads = host.host().threads();
    std::vector<std::string> order;
    platform::Handle thread = threads.CreateThread(RegisterEndHook, &order);
    ASSERT_EQ(threads.WaitForSingleObject(thread, platform::INFINITE), posix::WAIT_OBJECT_0);
    EXPECT_EQ(order, (std::vector<std::string>{"body", "hook"}));
    threads.CloseHandle(thread);

    std::vector<std::string> plain;
    std::thread([&] { RegisterEndHook(&plain); }).join();
    EXPECT_EQ(plain, (std::vector<std::string>{"body", "hook"})) << "other threads run them at their exit";
}

uint32_t SleepAMinute(void* parameter) {
    static_cast<posix::Clock*>(parameter)->Sleep(60000);
    return 0;
}

// The start is 14:22:05 and the stop 15:22:05. The thread's sleep accounts for one minute, to
// 14:23:05; the remaining 59 are skipped once no thread is live. Waiting for the callback before
// reading the clock makes sure that the stop has been reached.
TEST(Threads, WhenTheLastEndsTheVirtualClockJumpsToItsStopTime) {
    testsupport::TestPlatform host;
    posix::Threads& threads = host.host().threads();
    std::promise<void> stopped;
    platform::SystemTime until = testsupport::TestPlatform::DefaultStart();
    until.wHour = 15;
    ASSERT_TRUE(host.clock().SetStopTime(until, [&] { stopped.set_value(); }));
    platform::Handle thread = threads.CreateThread(SleepAMinute, &host.clock());
    ASSERT_EQ(threads.WaitForSingleObject(thread, platform::INFINITE), posix::WAIT_OBJECT_0);
    stopped.get_future().wait();
    platform::SystemTime now = {};
    host.clock().GetLocalTime(&now);
    EXPECT_EQ(now.wHour, 15);
    EXPECT_EQ(now.wMinute, 22);
    EXPECT_EQ(now.wSecond, 5);
    threads.CloseHandle(thread);
}

}  // namespace
