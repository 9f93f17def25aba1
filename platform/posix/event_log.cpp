/*
 * Keeps reported events in memory under a lock and, when so constructed, also passes them to
 * syslog with a priority mapped from the event type.
 */
#include "platform/posix/event_log.h"

#include <syslog.h>

namespace posix {

namespace {

int Priority(uint16_t type) {
    if (type == platform::EVENTLOG_ERROR_TYPE) return LOG_ERR;
    if (type == platform::EVENTLOG_WARNING_TYPE) return LOG_WARNING;
    return LOG_INFO;
}

}  // namespace

EventLog::EventLog(bool toSystemLog) : toSystemLog_(toSystemLog) {
    if (toSystemLog_) openlog(platform::EVENT_SOURCE_NAME, LOG_PID, LOG_DAEMON);
}

EventLog::~EventLog() {
    if (toSystemLog_) closelog();
}

int EventLog::ReportEvent(uint16_t type, uint32_t eventId, const char* text) {
    if (text == nullptr) return 0;
    // The lock spans both steps, so memory and the system log receive events in the same order.
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(Event{type, eventId, text});
    if (toSystemLog_) syslog(Priority(type), "event %u: %s", eventId, text);
    return 1;
}

std::vector<EventLog::Event> EventLog::Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

}  // namespace posix
