#include "tools/status_command.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/posix/posix_platform.h"
#include "status/status.h"
#include "tools/options.h"

namespace {
constexpr int EXIT_NO_STATE_FOLDER = 3;
}  // namespace

int RunStatusCommand(int argc, char** argv) {
    posix::PosixOptions options;
    bool json = false;
    const tools::Command command = {
        "status",
        "",
        "Tells whether the agent of a state folder is enabled and running, its\n"
        "board, backup and raw copy, how far the pass is, the next and last pass,\n"
        "the last restore and the outcome of the last start. Only reads. The twin's\n"
        "service counts as running while a 'vireon service' process serves the folder.\n"
        "Exit status: 0 healthy, 1 attention needed, 2 usage error, 3 no state folder.",
        {
            {"--state-dir", "DIR", "the agent's state folder (default /var/lib/vireon)",
             tools::TakePath(&options.stateDir)},
            {"--json", nullptr, "one JSON object, for monitoring (see README)", tools::TakeSwitch(&json)},
        },
        {},
    };
    if (std::optional<int> status = tools::ParseCommandLine(command, argc, argv)) return *status;
    // The platform would create a missing folder; a status only reads.
    struct stat folder;
    if (stat(options.stateDir.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
        std::fprintf(stderr, "vireon: no state folder %s: no agent has run with it (see 'vireon status --help')\n",
                     options.stateDir.c_str());
        return EXIT_NO_STATE_FOLDER;
    }
    std::string error;
    std::unique_ptr<posix::PosixPlatform> host = posix::PosixPlatform::Create(options, &error);
    if (!host) {
        std::fprintf(stderr, "vireon: %s\n", error.c_str());
        return 1;
    }
    host->Install(nullptr, nullptr, nullptr);
    status::AgentStatus found = status::ReadAgentStatus(true);
    std::fputs((json ? status::FormatJson(found) : status::FormatText(found)).c_str(), stdout);
    return status::ExitCode(found);
}
