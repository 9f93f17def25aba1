// vireon-sim.exe: the same service as vireon.exe, with the simulated board in
// place of the display driver and the hardware, for tests and demonstration.
//
//   vireon-sim.exe [--log] BOARD_FILE
//
// --log starts the agent with its log switched on ("Vireon.log" in the system
// directory).
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "sim/board.h"

#include "platform/win32/windows_seam.h"

#include "platform/win32/win32_platform.h"

namespace {

class PerformanceCounterTime final : public sim::TimeSource {
public:
    uint64_t NowMicroseconds() override { return win32::PerformanceCounterMicroseconds(); }
    uint64_t LocalFileTime() override {
        SYSTEMTIME now;
        ::GetLocalTime(&now);
        FILETIME fileTime;
        ::SystemTimeToFileTime(&now, &fileTime);
        return static_cast<uint64_t>(fileTime.dwHighDateTime) << 32 | fileTime.dwLowDateTime;
    }
};

struct SimOptions {
    uint32_t logSwitch = 0;
    const char* boardFile = nullptr;
};

bool ParseOptions(int argc, char** argv, SimOptions* options) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--log") == 0) {
            options->logSwitch = 1;
        } else if (argv[i][0] != '-' && options->boardFile == nullptr) {
            options->boardFile = argv[i];
        } else {
            return false;
        }
    }
    return options->boardFile != nullptr;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int showFlag) {
    SimOptions options;
    if (!ParseOptions(__argc, __argv, &options)) {
        std::fprintf(stderr, "usage: vireon-sim.exe [--log] BOARD_FILE\n");
        return 2;
    }
    PerformanceCounterTime time;
    std::string error;
    std::unique_ptr<sim::Board> board = sim::Board::Load(options.boardFile, time, &error);
    if (!board) {
        std::fprintf(stderr, "vireon-sim: %s\n", error.c_str());
        return 1;
    }
    win32::InstallWindowsPlatform({&board->Display(), &board->Memory(), &board->Ports()}, options.logSwitch);
    return win32::EnterAgent(instance, previous, commandLine, showFlag);
}
