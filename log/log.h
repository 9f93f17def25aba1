// The trace file "\Vireon.log" in the system directory, and its on/off state.
#pragma once

#include <cstdint>

// 1 when logging is now on; 0 when enable was 0 or the file could not be created.
uint32_t OpenLog(uint32_t enable);
// Writes the text and CR LF while logging is on. 1 when off or when the line
// end was written; 0 when writing the line end failed.
uint32_t LogMessage(const char* text);
// Closes the file when flag is non-zero. Always 1.
uint32_t CloseLog(uint32_t flag);

// Formats a line as wsprintfA does (at most 1024 bytes) and logs it.
uint32_t LogFormatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Logs prefix followed by " MM/DD/YYYY at hh:mm:ss.mmm" of the local time now.
uint32_t LogDatedLine(const char* prefix);
// Logs text followed directly by path (the lines that name a file).
uint32_t LogWithPath(const char* text, const char* path);
