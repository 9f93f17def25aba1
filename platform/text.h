// The standard text routines the agent relies on, one implementation for
// every platform.
#pragma once

#include <cstddef>

// Case-insensitive comparison that never folds bytes of multibyte
// characters (0x80 and above): 0 when equal, else the sign of the difference.
int CompareTextNoCase(const char* a, const char* b);

// At most count bytes, stopping after the first zero byte; case-sensitive.
int CompareTextBounded(const char* a, const char* b, size_t count);

// Copies at most count bytes of source, stopping at its zero byte, and fills
// the rest of the count bytes of destination with zero bytes (strncpy). The
// result is terminated only when source is shorter than count.
void CopyTextBounded(char* destination, const char* source, size_t count);
