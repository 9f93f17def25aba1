// Small helpers for the command line: option values and their errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/types.h"

namespace tools {

constexpr int EXIT_USAGE = 2;

// "YYYY-MM-DD HH:MM:SS.mmm" (the milliseconds optional), a valid local date and time.
std::optional<platform::SystemTime> ParseLocalTime(const std::string& text);
std::optional<uint32_t> ParseUnsigned(const std::string& text);

// Prints "vireon: <message>" on standard error and gives EXIT_USAGE.
int UsageError(const std::string& message);

}  // namespace tools
