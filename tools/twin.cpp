#include "tools/twin.h"

#include <cstdio>
#include <memory>

#include "agent/service.h"
#include "agent/startup.h"
#include "platform/posix/resources.h"
#include "sim/board.h"

namespace {

class ClockTime : public sim::TimeSource {
public:
    explicit ClockTime(posix::Clock& clock) : clock_(clock) {}
    uint64_t NowMicroseconds() override { return clock_.NowMicroseconds(); }
    // The agent's own local time, virtual or real, so that a decaying part
    // counts the same weeks as the agent, across restarts too.
    uint64_t LocalFileTime() override {
        platform::SystemTime now = {};
        clock_.GetLocalTime(&now);
        uint64_t fileTime = 0;
        clock_.SystemTimeToFileTime(&now, &fileTime);
        return fileTime;
    }

private:
    posix::Clock& clock_;
};

// Any start will do: the lookup's pauses pass at once on the virtual clock.
constexpr platform::SystemTime LOOKUP_START = {2003, 3, 6, 1, 10, 0, 0, 0};  // Saturday 1 March 2003

}  // namespace

bool ChooseTwinSettingsKey(const std::string& boardFile, uint32_t osMajor, uint32_t osMinor, SettingsKeyChoice* choice,
                           std::string* error) {
    std::unique_ptr<posix::Clock> clock = posix::Clock::MakeVirtual(LOOKUP_START);
    posix::System system(platform::VER_PLATFORM_WIN32_NT, osMajor, osMinor, false);
    ClockTime time(*clock);
    std::unique_ptr<sim::Board> board;
    if (boardFile.empty()) {
        board = sim::Board::Absent();
    } else {
        sim::BoardDescription description;
        if (!sim::ReadBoardFile(boardFile, &description, error)) return false;
        description.part = sim::PartKind::None;
        description.trace.clear();
        board = sim::Board::Assemble(description, time, nullptr, error);
        if (!board) {
            *error = boardFile + ": " + *error;
            return false;
        }
    }
    platform::Platform lookup = {};
    lookup.clock = clock.get();
    lookup.system = &system;
    lookup.display = &board->Display();
    lookup.deviceMemory = &board->Memory();
    lookup.ports = &board->Ports();
    platform::InstallPlatform(lookup);
    uint32_t minor = 0;
    uint32_t major = 0;
    OsKind kind = GetOsKind(&minor, &major);
    GetDisplayDeviceName(primaryDisplayName, sizeof(primaryDisplayName));
    BoardContext scratch = {};
    char path[260] = {};
    choice->lookedUp = kind != OS_WIN9X && major == 5;
    choice->located = ChooseSettingsKeyPath(kind, major, primaryDisplayName, path, sizeof(path), &scratch) != 0;
    choice->deviceId = scratch.deviceId;
    choice->path = path;
    platform::InstallPlatform(platform::Platform{});
    return true;
}

int RunTwinService(const TwinOptions& options) {
    std::string error;
    if (!posix::EnoughFileDescriptors(&error)) {
        std::fprintf(stderr, "vireon: %s\n", error.c_str());
        return 1;
    }
    bool stopped = false;
    std::unique_ptr<posix::PosixPlatform> host = posix::PosixPlatform::Create(options.platform, &error, &stopped);
    if (!host) {
        std::fprintf(stderr, "vireon: %s\n", error.c_str());
        return stopped ? 0 : 1;
    }
    ClockTime time(host->clock());
    std::unique_ptr<sim::Board> board =
        options.boardFile.empty() ? sim::Board::Absent() : sim::Board::Load(options.boardFile, time, &error);
    if (!board) {
        std::fprintf(stderr, "vireon: %s\n", error.c_str());
        return 1;
    }
    host->Install(&board->Display(), &board->Memory(), &board->Ports());
    char commandLine[] = "";
    int status = WinMain(nullptr, nullptr, commandLine, 0);
    // The service then ends at once without a word: the twin says why.
    std::string notStarted = host->threads().StartFailure();
    if (!notStarted.empty()) {
        std::fprintf(stderr, "vireon: the service could not start a thread: %s\n", notStarted.c_str());
        return 1;
    }
    std::string notDispatched = host->service().StartFailure();
    if (!notDispatched.empty()) {
        std::fprintf(stderr, "vireon: %s\n", notDispatched.c_str());
        return 1;
    }
    // Said where it was met; the service stopped on it.
    if (posix::ResourceFailureStatus() != 0) return 1;
    // A cut that never came: how far the run got, so that a sweep can size itself.
    const sim::FlashPart* part = board->Part();
    if (board->Description().partFaults.powerCutAfter != 0 && part != nullptr)
        std::fprintf(stderr, "vireon: no power cut: %u flash-changing operations\n", part->FlashChanges());
    return status;
}
