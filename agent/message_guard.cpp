#include "agent/message_guard.h"

#include <cstdio>

#include "agent/agent_state.h"
#include "agent/refresh_engine.h"
#include "agent/service.h"
#include "log/log.h"
#include "platform/platform.h"
#include "settings/outcomes.h"
#include "settings/settings.h"

namespace {

// How early a tick of the system's own timer may come, by the agent's
// clocks. USER timers never fire before their period, but the window
// manager counts it on the tick count, which moves in steps of the system
// tick (10 to 15.6 ms) and may stand up to one step behind the moment
// SetTimer is called: a tick may seem up to one step early. Two steps cover
// that. Coalescing and a busy thread only make ticks later. Over a long
// period the crystals of the counter and of the tick count drift apart (some
// hundred parts per million at worst); 1/256 of the period covers that with
// room, 39 minutes of a 7-day wait, 4 ms of a 1-second step.
constexpr uint64_t TICK_STEPS_MS = 32;
constexpr uint32_t DRIFT_SHARE = 256;
// The longest period SetTimer keeps (USER_TIMER_MAXIMUM); a longer one is
// cut to it, so a tick may come that much sooner.
constexpr uint32_t LONGEST_TIMER_PERIOD_MS = 0x7FFFFFFF;
// Forged messages that come within a minute of each other are one burst:
// said once, and stored at its start and at its end.
constexpr uint64_t BURST_GAP_MS = 60000;
constexpr uint64_t UNITS_PER_MS = 10000;

// The agent's two clocks now, in milliseconds. The counter does not jump
// with the wall clock; the local time goes on across a standby, which the
// counter may not count. A tick is due when either says so.
struct Moment {
    bool counterKnown;
    uint64_t counterMs;
    uint64_t clockMs;
};

Moment Now() {
    Moment now = {};
    uint64_t frequency = 0;
    uint64_t counter = 0;
    if (platform::Clock().QueryPerformanceFrequency(&frequency) != 0 && frequency != 0 &&
        platform::Clock().QueryPerformanceCounter(&counter) != 0) {
        now.counterKnown = true;
        // In two parts, so that a fast counter's large values do not overflow.
        now.counterMs = counter / frequency * 1000 + counter % frequency * 1000 / frequency;
    }
    now.clockMs = NowFileTime() / UNITS_PER_MS;
    return now;
}

uint64_t BurstTime(const Moment& now) { return now.counterKnown ? now.counterMs : now.clockMs; }

AgentTimer* TimerOf(uintptr_t id) {
    if (id == STEP_TIMER_ID) return &gAgentState.stepTimer;
    if (id == RESTART_TIMER_ID) return &gAgentState.restartTimer;
    return nullptr;
}

uint32_t Allowance(uint32_t periodMs) { return static_cast<uint32_t>(TICK_STEPS_MS) + periodMs / DRIFT_SHARE; }

bool DueBy(uint64_t nowMs, uint64_t earliestMs, uint32_t periodMs) { return nowMs + Allowance(periodMs) >= earliestMs; }

void StoreForgedCount() {
    AgentState& state = gAgentState;
    if (state.forgedUnstored == 0) return;
    platform::RegKey key = state.settingsKey;
    uint32_t stored = ReadDwordValue(key, FORGED_MESSAGES_VALUE, 0);
    uint32_t total = stored + state.forgedUnstored < stored ? 0xFFFFFFFF : stored + state.forgedUnstored;
    WriteDwordValue(key, FORGED_MESSAGES_VALUE, total);
    state.forgedUnstored = 0;
}

// One message the agent did not ask for. The first of a burst is stored,
// logged and reported at once; the rest are only counted, so that a flood
// grows neither the log, nor the event log, nor the store's writes.
void IgnoreForged(const char* what) {
    AgentState& state = gAgentState;
    uint64_t now = BurstTime(Now());
    bool newBurst = state.forgedBurst == 0 || now - state.lastForgedMs >= BURST_GAP_MS;
    state.lastForgedMs = now;
    if (!newBurst) {
        ++state.forgedUnstored;
        return;
    }
    StoreForgedCount();  // what is left of the burst before
    state.forgedBurst = 1;
    state.forgedUnstored = 1;
    StoreForgedCount();
    LogFormatted("KTXVR: Ignored %s, not the agent's own; more within a minute of each other are only counted in %s.",
                 what, FORGED_MESSAGES_VALUE);
    char text[256];
    std::snprintf(text, sizeof(text),
                  "Vireon ignored %s, posted to its window by another program; more within a minute of each other "
                  "are counted in %s without another event.",
                  what, FORGED_MESSAGES_VALUE);
    ReportAgentEvent(platform::EVENTLOG_WARNING_TYPE, EVENT_FORGED_MESSAGES, text);
}

}  // namespace

uintptr_t SetAgentTimer(platform::WindowHandle window, uintptr_t id, uint32_t periodMs) {
    AgentTimer* timer = TimerOf(id);
    // Read before the timer is set, so that its period is never counted
    // from a moment later than the system's.
    Moment now = Now();
    uintptr_t result = platform::Windows().SetTimer(window, id, periodMs);
    if (timer == nullptr) return result;
    if (result == 0) {
        *timer = AgentTimer{};
        return 0;
    }
    uint32_t period = periodMs < LONGEST_TIMER_PERIOD_MS ? periodMs : LONGEST_TIMER_PERIOD_MS;
    *timer = AgentTimer{1, period, now.counterMs + period, now.clockMs + period};
    return result;
}

void KillAgentTimer(platform::WindowHandle window, uintptr_t id) {
    platform::Windows().KillTimer(window, id);
    if (AgentTimer* timer = TimerOf(id)) *timer = AgentTimer{};
}

bool TimerTickIsDue(uintptr_t id) {
    AgentTimer* timer = TimerOf(id);
    if (timer == nullptr) return false;
    const char* name = id == STEP_TIMER_ID ? "step" : "restart";
    char what[64];
    if (timer->set == 0) {
        std::snprintf(what, sizeof(what), "a WM_TIMER of the %s timer, which is not set", name);
        IgnoreForged(what);
        return false;
    }
    Moment now = Now();
    bool due = (now.counterKnown && DueBy(now.counterMs, timer->earliestCounterMs, timer->periodMs)) ||
               DueBy(now.clockMs, timer->earliestClockMs, timer->periodMs);
    if (!due) {
        std::snprintf(what, sizeof(what), "a WM_TIMER of the %s timer before it was due", name);
        IgnoreForged(what);
        return false;
    }
    // The next tick needs the system's next expiry: a period after this
    // one's, and after this tick was taken from the queue, since a tick left
    // waiting while the thread was busy is delivered only once.
    auto next = [&](uint64_t earliest, uint64_t nowMs) {
        return earliest + timer->periodMs > nowMs ? earliest + timer->periodMs : nowMs;
    };
    timer->earliestCounterMs = next(timer->earliestCounterMs, now.counterMs);
    timer->earliestClockMs = next(timer->earliestClockMs, now.clockMs);
    return true;
}

void CloseAgentWindow(platform::WindowHandle window) {
    gAgentState.closeAsked = 1;
    platform::Windows().PostMessage(window, platform::WM_CLOSE, 0, 0);
}

bool CloseWasAsked() {
    AgentState& state = gAgentState;
    // Once asked, the agent is closing: a later WM_CLOSE changes nothing.
    if (state.closeAsked == 0 && platform::Threads().InterlockedExchange(&stopSent, 0) != 0) state.closeAsked = 1;
    if (state.closeAsked != 0) return true;
    IgnoreForged("a WM_CLOSE that the agent did not ask for");
    return false;
}

void EndForgedBurst(bool closing) {
    AgentState& state = gAgentState;
    if (state.forgedUnstored == 0) return;
    if (!closing && BurstTime(Now()) - state.lastForgedMs < BURST_GAP_MS) return;
    StoreForgedCount();
}
