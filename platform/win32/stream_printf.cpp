// The formatted output to a stream of every Windows program: mingw-w64's
// headers send printf, fprintf, vprintf and vfprintf here. The runtime's own
// version locks the stream with _lock_file, which mingw-w64 builds on
// msvcrt.dll's _lock and _unlock; whether NT 4.0's msvcrt.dll (4.20) exports
// those two is not known, so the programs define this one and import
// neither. It formats into memory with the runtime's C99 formatter (%zu,
// %lld as on Linux) and hands the text to a single fwrite, which holds
// msvcrt.dll's own lock of the stream for the whole text: one thread's line
// is never cut by another's output, whatever stdio call that one makes.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

extern "C" int __cdecl __mingw_vfprintf(FILE* __restrict__ stream, const char* __restrict__ format,
                                        va_list arguments) {
    char local[512];
    va_list again;
    va_copy(again, arguments);
    int length = __mingw_vsnprintf(local, sizeof local, format, arguments);
    char* text = local;
    if (length >= 0 && static_cast<size_t>(length) >= sizeof local) {
        text = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
        if (text != nullptr) __mingw_vsnprintf(text, static_cast<size_t>(length) + 1, format, again);
    }
    va_end(again);
    if (length < 0 || text == nullptr) return -1;
    size_t written = std::fwrite(text, 1, static_cast<size_t>(length), stream);
    if (text != local) std::free(text);
    return written == static_cast<size_t>(length) ? length : -1;
}
