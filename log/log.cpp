/*
 * Writes trace lines to one file whose handle and on/off flag live in gAgentState. OpenLog sets
 * both, the formatting functions build a line and pass it to LogMessage, and CloseLog ends the
 * output.
 */
#include "log/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "agent/agent_state.h"
#include "platform/platform.h"
#include "platform/system_files.h"

namespace {
constexpr const char* LOG_FILE_NAME = "\\Vireon.log";
constexpr size_t FORMAT_LIMIT = 1024;  // wsprintfA's output limit
}  // namespace

uint32_t OpenLog(uint32_t enable) {
    AgentState& state = gAgentState;
    state.logFile = nullptr;
    if (enable == 0) return 0;

    char path[SYSTEM_FILE_PATH_SIZE];
    BuildSystemFilePath(path, LOG_FILE_NAME);

    state.logFile = platform::Files().CreateFile(
        path, platform::GENERIC_READ | platform::GENERIC_WRITE, platform::FILE_SHARE_READ, platform::CREATE_ALWAYS,
        platform::FILE_ATTRIBUTE_NORMAL | platform::FILE_FLAG_SEQUENTIAL_SCAN);
    // A failed create leaves the invalid handle in logFile, so it is this flag that keeps
    // LogMessage from writing to it.
    state.logEnabled = state.logFile != platform::InvalidHandle() ? 1 : 0;
    return state.logEnabled;
}

uint32_t LogMessage(const char* text) {
    AgentState& state = gAgentState;
    if (state.logEnabled == 0) return 1;
    // OpenLog(0) clears the handle but not logEnabled, so the handle is tested too.
    if (state.logFile == nullptr) return 1;
    uint32_t written = 0;
    platform::Files().WriteFile(state.logFile, text, static_cast<uint32_t>(std::strlen(text)), &written);
    // Reset so that the count from the text cannot pass for that of the line end.
    written = 0;
    platform::Files().WriteFile(state.logFile, "\r\n", 2, &written);
    return written != 0 ? 1 : 0;
}

uint32_t CloseLog(uint32_t flag) {
    AgentState& state = gAgentState;
    if (flag != 0) {
        platform::Files().CloseHandle(state.logFile);
        state.logFile = nullptr;
        state.logEnabled = 0;
    }
    return 1;
}

uint32_t LogFormatted(const char* format, ...) {
    char line[FORMAT_LIMIT];
    va_list arguments;
    va_start(arguments, format);
    // A longer line is cut to 1023 characters, as the last byte holds the terminator.
    std::vsnprintf(line, sizeof(line), format, arguments);
    va_end(arguments);
    return LogMessage(line);
}

uint32_t LogWithPath(const char* text, const char* path) {
    return LogFormatted("%s%s", text, path);
}

uint32_t LogDatedLine(const char* prefix) {
    platform::SystemTime now = {};
    platform::Clock().GetLocalTime(&now);
    // The precisions are minimum digits: month 3, day 7, year 2024 gives 03/07/2024, and 5
    // milliseconds gives .005.
    return LogFormatted("%s %.2d/%.2d/%.2d at %.2d:%.2d:%.2d.%.3d", prefix, now.wMonth, now.wDay, now.wYear,
                        now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
}
