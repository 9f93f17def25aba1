#include "tools/status_command.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/startup.h"
#include "platform/posix/posix_platform.h"
#include "status/status.h"
#include "tools/options.h"

namespace {
constexpr int EXIT_NO_STATE_FOLDER = 3;

// What the status could not read, with the system's reason: the seam tells
// a file that cannot be opened from a missing one no more than Windows does.
std::vector<std::string> UnreadableFiles(posix::PosixPlatform& host) {
    const posix::Folder& state = *host.stateFolder();
    if (faccessat(state.fd(), ".", R_OK | X_OK, 0) != 0) {
        return {"cannot read in the state folder " + state.path() + ": " + std::strerror(errno)};
    }
    std::vector<std::string> unread;
    if (!host.registry().LoadProblem().empty()) unread.push_back(host.registry().LoadProblem());
    struct Place {
        const posix::Folder& folder;
        std::string name;
    };
    const Place files[] = {{state, "HVData.bin"},
                           {state, "VRData.bin"},
                           {*host.runtimeFolder(), std::string(INSTANCE_MUTEX_NAME) + ".lock"}};
    for (const Place& file : files) {
        std::string problem;
        int fd = file.folder.OpenFile(file.name, O_RDONLY, &problem);
        if (fd >= 0) {
            close(fd);
        } else if (errno != ENOENT) {
            unread.push_back("cannot read " + file.folder.PathOf(file.name) + ": " + problem);
        }
    }
    return unread;
}

}  // namespace

int RunStatusCommand(int argc, char** argv) {
    posix::PosixOptions options;
    bool json = false;
    const tools::Command command = {
        "status",
        "",
        "Tells whether the agent of a state folder is enabled and running, its\n"
        "board, backup and raw copy, how far the pass is, the next and last pass,\n"
        "the last restore, the outcome of the last start and where each setting came\n"
        "from (policy key, settings key, default). Only reads. The twin's service\n"
        "counts as running while a 'vireon service' process serves the folder.\n"
        "Exit status: 0 healthy, 1 attention needed, 2 usage error, 3 no state folder,\n"
        "4 not applicable (no board of the maker, or HVEnable not 1).\n"
        "'man vireon' describes every line and JSON member.",
        {
            {"--state-dir", "DIR", "the agent's state folder (default /var/lib/vireon)",
             tools::TakePath(&options.stateDir)},
            {"--json", nullptr, "one JSON object, for monitoring (see man vireon)", tools::TakeSwitch(&json)},
        },
        {},
    };
    if (std::optional<int> status = tools::ParseCommandLine(command, argc, argv)) return *status;
    struct stat folder;
    if (stat(options.stateDir.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
        std::fprintf(stderr, "vireon: no state folder %s: no agent has run with it (see 'vireon status --help')\n",
                     options.stateDir.c_str());
        return EXIT_NO_STATE_FOLDER;
    }
    options.readOnly = true;
    std::string error;
    std::unique_ptr<posix::PosixPlatform> host = posix::PosixPlatform::Create(options, &error);
    if (!host) {
        std::fprintf(stderr, "vireon: %s\n", error.c_str());
        return 1;
    }
    host->Install(nullptr, nullptr, nullptr);
    status::AgentStatus found = status::ReadAgentStatus(true);
    for (const std::string& unread : UnreadableFiles(*host)) found.attention.push_back(unread);
    std::fputs((json ? status::FormatJson(found) : status::FormatText(found)).c_str(), stdout);
    return status::ExitCode(found);
}
