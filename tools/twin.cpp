#include "tools/twin.h"

#include <cstdio>
#include <memory>

#include "agent/service.h"
#include "sim/board.h"

namespace {

class ClockTime : public sim::TimeSource {
public:
    explicit ClockTime(posix::Clock& clock) : clock_(clock) {}
    uint64_t NowMicroseconds() override { return clock_.NowMicroseconds(); }

private:
    posix::Clock& clock_;
};

}  // namespace

int RunTwinService(const TwinOptions& options) {
    std::string error;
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
    // A cut that never came: how far the run got, so that a sweep can size itself.
    const sim::FlashPart* part = board->Part();
    if (board->Description().partFaults.powerCutAfter != 0 && part != nullptr)
        std::fprintf(stderr, "vireon: no power cut: %u flash-changing operations\n", part->FlashChanges());
    return status;
}
