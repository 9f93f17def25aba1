// The twin's event log: the host's system log (syslog, facility daemon,
// ident "Vireon"), where journald and a Linux fleet's collectors find it.
// On the virtual clock (simulations and tests) the events would carry
// invented dates into the host's log, so they are kept only in memory there;
// the agent's outcome values hold the same facts either way.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace posix {

class EventLog : public platform::EventLogApi {
public:
    explicit EventLog(bool toSystemLog);
    ~EventLog() override;

    int ReportEvent(uint16_t type, uint32_t eventId, const char* text) override;

    struct Event {
        uint16_t type;
        uint32_t eventId;
        std::string text;
    };
    // Every event reported by this process, in order.
    std::vector<Event> Events() const;

private:
    const bool toSystemLog_;
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

}  // namespace posix
