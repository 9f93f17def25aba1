// Runs the vireon program as a process of its own, as a user or a service
// manager would, and looks at what it leaves behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/test_files.h"

namespace e2e {

struct Outcome {
    int exitCode = -1;  // -1: killed by a signal or did not end
    int signal = 0;     // the signal that ended it, 0 when it exited
    std::string out;
    std::string err;  // carriage returns left out
};

// The vireon binary under test (VIREON_BINARY, set by the build).
std::string VireonBinary();

// Runs in the child just before the program starts: limits, another user.
using BeforeStart = std::function<void()>;

class Process {
public:
    explicit Process(const std::vector<std::string>& arguments, const BeforeStart& beforeStart = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    void Signal(int signalNumber);
    // Waits until standard error holds text (after the first occurrence of
    // after, when given); false after the timeout.
    bool WaitForError(const std::string& text, std::chrono::milliseconds timeout, const std::string& after = "");
    // Waits for the end (killing it after the timeout) and collects the output.
    Outcome Finish(std::chrono::milliseconds timeout);

private:
    void Drain(int timeoutMs);
    static void Append(std::string* to, const char* bytes, ssize_t count);

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
    int exitCode_ = -1;
    bool finished_ = false;
};

Outcome RunVireon(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout = std::chrono::seconds(60),
                  const BeforeStart& beforeStart = {});

using testsupport::TempFolder;

std::vector<std::string> Lines(const std::string& text);

}  // namespace e2e
