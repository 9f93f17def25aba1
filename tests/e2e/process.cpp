#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace e2e {

std::string VireonBinary() {
    const char* binary = std::getenv("VIREON_BINARY");
    return binary != nullptr ? binary : "vireon";
}

Process::Process(const std::vector<std::string>& arguments, const BeforeStart& beforeStart) {
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, STDIN_FILENO);
        close(out[0]);
        close(out[1]);
        close(err[0]);
        close(err[1]);
        std::string binary = VireonBinary();
        if (beforeStart) beforeStart();
        std::vector<char*> argv;
        argv.push_back(binary.data());
        // argv points into these strings, and execv wants mutable char pointers, so the copies
        // have to live until the call replaces the process.
        std::vector<std::string> copies = arguments;
        for (std::string& argument : copies) argv.push_back(argument.data());
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        // Reached when execv fails. _exit leaves out the exit handlers and stream buffers
        // inherited from the test process, and 127 is the shell's code for a command that could
        // not be run.
        _exit(127);
    }
    // The parent gives up its write ends, otherwise read would never report the end of the pipes
    // after the child has gone and Finish would keep looping.
    close(out[1]);
    close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
}

Process::~Process() {
    if (!finished_) {
        kill(pid_, SIGKILL);
        Finish(std::chrono::seconds(5));
    }
}

// The agent's log lines end in CR LF; the tests read them as lines.
void Process::Append(std::string* to, const char* bytes, ssize_t count) {
    for (ssize_t i = 0; i < count; ++i) {
        if (bytes[i] != '\r') to->push_back(bytes[i]);
    }
}

void Process::Signal(int signalNumber) { kill(pid_, signalNumber); }

// One poll and at most one read per pipe, so callers loop. A descriptor of -1 is skipped by poll,
// and POLLHUP counts as readable because a pipe without writers may report nothing else before
// read returns 0.
void Process::Drain(int timeoutMs) {
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (poll(fds, 2, timeoutMs) <= 0) return;
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
        ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
        if (n > 0) Append(i == 0 ? &out_ : &err_, buffer, n);
        if (n == 0) {
            close(fds[i].fd);
            (i == 0 ? outFd_ : errFd_) = -1;
        }
    }
}

// Searches all the output gathered so far, so a text logged before the call matches at once; after
// moves the search past such older lines.
bool Process::WaitForError(const std::string& text, std::chrono::milliseconds timeout, const std::string& after) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto found = [&] {
        size_t from = after.empty() ? 0 : err_.find(after);
        return from != std::string::npos && err_.find(text, from) != std::string::npos;
    };
    while (!found()) {
        // Tested after found(), so a text in the very last output still counts; with both pipes
        // closed there is no point in waiting for the timeout.
        if (std::chrono::steady_clock::now() >= deadline || (outFd_ < 0 && errFd_ < 0)) return false;
        Drain(20);
    }
    return true;
}

Outcome Process::Finish(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (outFd_ >= 0 || errFd_ >= 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        }
        if (outFd_ < 0 || errFd_ < 0) {
            // poll on a closed descriptor reports nothing; keep the other one going.
            pollfd fd = {outFd_ >= 0 ? outFd_ : errFd_, POLLIN, 0};
            if (poll(&fd, 1, 20) > 0) {
                char buffer[65536];
                ssize_t n = read(fd.fd, buffer, sizeof(buffer));
                if (n > 0) Append(fd.fd == outFd_ ? &out_ : &err_, buffer, n);
                if (n <= 0) {
                    close(fd.fd);
                    (fd.fd == outFd_ ? outFd_ : errFd_) = -1;
                }
            }
        } else {
            Drain(20);
        }
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    finished_ = true;
    return Outcome{exitCode_, WIFSIGNALED(status) ? WTERMSIG(status) : 0, out_, err_};
}

Outcome RunVireon(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout,
                  const BeforeStart& beforeStart) {
    Process process(arguments, beforeStart);
    return process.Finish(timeout);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

}  // namespace e2e
