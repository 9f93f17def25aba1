// The Application event log, under the source "Vireon" that the installer
// registers (its messages are in vireon.exe's message table).
#include "platform/win32/windows_seam.h"

#include "platform/win32/win32_parts.h"

namespace win32 {
namespace {

class EventLog final : public platform::EventLogApi {
public:
    int ReportEvent(uint16_t type, uint32_t eventId, const char* text) override {
        HANDLE source = ::RegisterEventSourceA(nullptr, platform::EVENT_SOURCE_NAME);
        if (source == nullptr) return 0;
        const char* strings[] = {text};
        BOOL ok = ::ReportEventA(source, type, 0, eventId, nullptr, 1, 0, strings, nullptr);
        ::DeregisterEventSource(source);
        return ok ? 1 : 0;
    }
};

}  // namespace

platform::EventLogApi& EventLogFacility() {
    static EventLog eventLog;
    return eventLog;
}

}  // namespace win32
