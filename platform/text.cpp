/*
 * Byte-wise comparison, folding and copying of zero-terminated text, independent of the locale:
 * the case-insensitive comparison and the folded key go through the same folding helper, so both
 * agree on which letters count as equal.
 */
#include "platform/text.h"

namespace {
// Adding 32 takes 'A' (65) to 'a' (97).
unsigned char FoldCase(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }
}  // namespace

int CompareTextNoCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        // Bytes are compared unsigned, so 0xE9 sorts after 'z' even where char is signed.
        unsigned char ca = FoldCase(static_cast<unsigned char>(*a));
        unsigned char cb = FoldCase(static_cast<unsigned char>(*b));
        if (ca != cb) return ca < cb ? -1 : 1;
        if (ca == 0) return 0;
    }
}

std::string FoldTextCase(const std::string& text) {
    std::string folded = text.substr(0, text.find('\0'));  // the comparison ends there
    for (char& c : folded) c = static_cast<char>(FoldCase(static_cast<unsigned char>(c)));
    return folded;
}

int CompareTextBounded(const char* a, const char* b, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        unsigned char ca = static_cast<unsigned char>(a[i]);
        unsigned char cb = static_cast<unsigned char>(b[i]);
        if (ca != cb) return ca < cb ? -1 : 1;
        if (ca == 0) return 0;
    }
    // Equal over all count bytes; a count of 0 also ends here.
    return 0;
}

void CopyTextBounded(char* destination, const char* source, size_t count) {
    size_t i = 0;
    for (; i < count && source[i] != 0; ++i) destination[i] = source[i];
    for (; i < count; ++i) destination[i] = 0;
}
