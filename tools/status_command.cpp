#include "tools/status_command.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/posix/posix_platform.h"
#include "status/status.h"
#include "tools/options.h"

namespace {

constexpr const char* USAGE =
    "usage: vireon status [--state-dir DIR] [--json]\n"
    "\n"
    "Tells whether the agent of a state folder is enabled and running, its\n"
    "board, backup and raw copy, how far the pass is, the next and last pass,\n"
    "the last restore and the outcome of the last start. Only reads.\n"
    "  --state-dir DIR   the agent's state folder (default /var/lib/vireon)\n"
    "  --json            one JSON object, for monitoring\n"
    "\n"
    "Exit status: 0 healthy, 1 attention needed, 2 usage error.\n";

}  // namespace

int RunStatusCommand(int argc, char** argv) {
    posix::PosixOptions options;
    bool json = false;
    for (int i = 0; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (argument == "--json") {
            json = true;
        } else if (argument == "--state-dir") {
            if (i + 1 >= argc) return tools::UsageError("option --state-dir needs a value");
            options.stateDir = argv[++i];
        } else {
            return tools::UsageError("unexpected argument '" + argument + "' (see 'vireon status --help')");
        }
    }
    // The platform would create a missing folder; a status only reads.
    struct stat folder;
    if (stat(options.stateDir.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
        return tools::UsageError("no state folder " + options.stateDir);
    }
    std::string error;
    std::unique_ptr<posix::PosixPlatform> host = posix::PosixPlatform::Create(options, &error);
    if (!host) {
        std::fprintf(stderr, "vireon: %s\n", error.c_str());
        return 1;
    }
    host->Install(nullptr, nullptr, nullptr);
    status::AgentStatus found = status::ReadAgentStatus(false);
    std::fputs((json ? status::FormatJson(found) : status::FormatText(found)).c_str(), stdout);
    return status::ExitCode(found);
}
