// The standard text routines the agent relies on, one implementation for
// every platform.
#pragma once

#include <cstddef>
#include <string>

// Case-insensitive comparison that never folds bytes of multibyte
// characters (0x80 and above): 0 when equal, else the sign of the difference.
int CompareTextNoCase(const char* a, const char* b);

// The text with the letters CompareTextNoCase folds folded: two texts compare
// equal there exactly when these are the same, so that it can key an index.
std::string FoldTextCase(const std::string& text);

// At most count bytes, stopping after the first zero byte; case-sensitive.
int CompareTextBounded(const char* a, const char* b, size_t count);

// Copies at most count bytes of source, stopping at its zero byte, and fills
// the rest of the count bytes of destination with zero bytes (strncpy). The
// result is terminated only when source is shorter than count.
void CopyTextBounded(char* destination, const char* source, size_t count);
