#include "tools/twin.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "agent/service.h"
#include "agent/startup.h"
#include "platform/posix/resources.h"
#include "sim/board.h"
#include "sim/board_file.h"

namespace {

// Lets the simulated board read the agent's clock, so both share one time line. It only borrows
// the clock, which must outlive it and any board built on it.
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
        // Cleared between reading and assembling, so the board is built without its flash part or
        // trace and the lookup cannot touch either.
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
    // From here the agent's calls reach the local clock, system and board through these raw
    // pointers, so no return may come between this and the reset below.
    platform::InstallPlatform(lookup);
    uint32_t minor = 0;
    uint32_t major = 0;
    OsKind kind = GetOsKind(&minor, &major);
    GetDisplayDeviceName(primaryDisplayName, sizeof(primaryDisplayName));
    BoardContext scratch = {};
    char path[260] = {};
    // NT 5.0 and 5.1 both give true, since only the major version counts; NT 4 gives false, as
    // does any Windows 9x.
    choice->lookedUp = kind != OS_WIN9X && major == 5;
    choice->located = ChooseSettingsKeyPath(kind, major, primaryDisplayName, path, sizeof(path), &scratch) != 0;
    choice->deviceId = scratch.deviceId;
    choice->path = path;
    // The installed pointers refer to locals that die on return, so an empty platform replaces
    // them first.
    platform::InstallPlatform(platform::Platform{});
    return true;
}

namespace {

// What a user would want to hear before the service goes quiet: the agent
// of this folder already runs elsewhere (the agent itself logs that only to
// its log, often switched off), or the board's flash contents file is
// missing (the part then starts erased, and the agent finds no EEPROM).
void WarnBeforeStart(posix::PosixPlatform& host, const std::string& boardFile, const sim::BoardDescription& board) {
    platform::Handle held = host.mutexes().OpenMutex(0, INSTANCE_MUTEX_NAME);
    if (held != nullptr) {
        host.mutexes().CloseHandle(held);
        std::fprintf(stderr,
                     "vireon: the agent of %s already runs in another process; this one's agent closes, and the "
                     "service stays up until it is stopped, as on Windows\n",
                     host.stateDir().c_str());
    }
    if (boardFile.empty() || board.part == sim::PartKind::None) return;
    std::string contents = sim::ResolveContentsPath(boardFile, board.contents);
    struct stat found;
    if (stat(contents.c_str(), &found) != 0 && errno == ENOENT) {
        std::fprintf(stderr,
                     "vireon: warning: the board's contents file %s does not exist; the part starts erased (the "
                     "contents key of %s names it)\n",
                     contents.c_str(), boardFile.c_str());
    }
}

}  // namespace

int RunTwinService(const TwinOptions& options) {
    std::string error;
    if (!posix::EnoughFileDescriptors(&error)) {
        std::fprintf(stderr, "vireon: %s\n", error.c_str());
        return 1;
    }
    // A board file that cannot be read is said before the state folder is made.
    sim::BoardDescription description;
    if (!options.boardFile.empty() && !sim::ReadBoardFile(options.boardFile, &description, &error)) {
        std::fprintf(stderr, "vireon: %s\n", error.c_str());
        return 1;
    }
    bool stopped = false;
    std::unique_ptr<posix::PosixPlatform> host = posix::PosixPlatform::Create(options.platform, &error, &stopped);
    if (!host) {
        std::fprintf(stderr, "vireon: %s\n", error.c_str());
        return stopped ? 0 : 1;
    }
    WarnBeforeStart(*host, options.boardFile, description);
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
