#include "tools/options.h"

#include <cstdio>
#include <cstdlib>

#include "platform/common/calendar.h"

namespace tools {

std::optional<platform::SystemTime> ParseLocalTime(const std::string& text) {
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, milliseconds = 0;
    int consumed = 0;
    int fields = std::sscanf(text.c_str(), "%4u-%2u-%2u %2u:%2u:%2u%n", &year, &month, &day, &hour, &minute, &second,
                             &consumed);
    if (fields != 6) return std::nullopt;
    std::string rest = text.substr(static_cast<size_t>(consumed));
    if (!rest.empty()) {
        int fractionLength = 0;
        if (std::sscanf(rest.c_str(), ".%3u%n", &milliseconds, &fractionLength) != 1 ||
            static_cast<size_t>(fractionLength) != rest.size() || fractionLength != 4) {
            return std::nullopt;
        }
    }
    platform::SystemTime time = {};
    time.wYear = static_cast<uint16_t>(year);
    time.wMonth = static_cast<uint16_t>(month);
    time.wDay = static_cast<uint16_t>(day);
    time.wHour = static_cast<uint16_t>(hour);
    time.wMinute = static_cast<uint16_t>(minute);
    time.wSecond = static_cast<uint16_t>(second);
    time.wMilliseconds = static_cast<uint16_t>(milliseconds);
    uint64_t fileTime = 0;
    if (!calendar::SystemTimeToFileTime(time, &fileTime)) return std::nullopt;
    calendar::FileTimeToSystemTime(fileTime, &time);  // fills in the day of the week
    return time;
}

std::optional<uint32_t> ParseUnsigned(const std::string& text) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (*end != 0 || value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<uint32_t>(value);
}

int UsageError(const std::string& message) {
    std::fprintf(stderr, "vireon: %s\n", message.c_str());
    return EXIT_USAGE;
}

}  // namespace tools
