#include "platform/posix/resources.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace posix {

namespace {

// Free descriptors the service needs beside those open when it starts: a
// pass on a board without a trace ran with 7 and failed with 6 (signal and
// wake descriptors, two lock files, the board and its contents, the
// window's socket, a file being written), then the window's 8 clients, and
// room for a trace and a temporary beside a file.
constexpr rlim_t FREE_DESCRIPTORS_NEEDED = 24;
// Above this limit the descriptors are not counted: there is room enough.
constexpr rlim_t COUNTED_LIMIT = 4096;
constexpr int LIMIT_KINDS[] = {EMFILE, ENFILE, EFBIG, ENOMEM};
constexpr size_t LIMIT_KIND_COUNT = sizeof(LIMIT_KINDS) / sizeof(LIMIT_KINDS[0]);

std::mutex guardMutex;
std::function<void()> stopService;
bool said[LIMIT_KIND_COUNT] = {};
std::atomic<int> failureStatus{0};

// Allocates nothing: memory is what ran out. A temporary a replace leaves
// is removed at the next start.
void SayOutOfMemory() {
    static const char LINE[] = "vireon: out of memory (ulimit -v or the system's own): Cannot allocate memory\n";
    ssize_t written = write(STDERR_FILENO, LINE, sizeof(LINE) - 1);
    static_cast<void>(written);
    _exit(1);
}

size_t LimitKind(int error) {
    size_t kind = 0;
    while (kind < LIMIT_KIND_COUNT && LIMIT_KINDS[kind] != error) ++kind;
    return kind;
}

}  // namespace

void GuardProcessLimits() {
    signal(SIGXFSZ, SIG_IGN);
    std::set_new_handler(SayOutOfMemory);
}

void StopOnLimit(std::function<void()> stop) {
    std::lock_guard<std::mutex> lock(guardMutex);
    stopService = std::move(stop);
}

bool IsLimitError(int error) { return LimitKind(error) < LIMIT_KIND_COUNT; }

bool NoteResourceFailure(int error, const std::string& what) {
    size_t kind = LimitKind(error);
    if (kind == LIMIT_KIND_COUNT) return false;
    std::function<void()> stop;
    {
        std::lock_guard<std::mutex> lock(guardMutex);
        if (said[kind]) return true;
        said[kind] = true;
        std::fprintf(stderr, "vireon: %s: %s\n", what.c_str(), std::strerror(error));
        if (failureStatus.exchange(1) == 0) stop = stopService;
    }
    if (stop) stop();
    return true;
}

int ResourceFailureStatus() { return failureStatus.load(); }

bool EnoughFileDescriptors(std::string* error) {
    rlimit limit = {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > COUNTED_LIMIT) {
        return true;
    }
    rlim_t open = 0;
    for (rlim_t fd = 0; fd < limit.rlim_cur; ++fd) {
        if (fcntl(static_cast<int>(fd), F_GETFD) != -1) ++open;
    }
    if (limit.rlim_cur - open >= FREE_DESCRIPTORS_NEEDED) return true;
    *error = "the service needs " + std::to_string(FREE_DESCRIPTORS_NEEDED) +
             " file descriptors free; this process may open " + std::to_string(limit.rlim_cur) + " (ulimit -n) and has " +
             std::to_string(open) + " open: " + std::strerror(EMFILE);
    return false;
}

}  // namespace posix
