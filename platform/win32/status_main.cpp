// vireon-status.exe: the status of the agent on this machine, for an
// administrator or a fleet's monitoring; a console program of its own, since
// the service takes no command-line options.
//
//   vireon-status.exe [--json]
//
// Exit status: 0 healthy, 1 attention needed, 2 usage error, 4 not applicable
// (no board of the maker, or HVEnable not 1, and nothing else wrong).
#include <cstdio>
#include <cstring>

#include "platform/win32/win32_platform.h"
#include "status/status.h"

int main(int argc, char** argv) {
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) {
            json = true;
        } else if (std::strcmp(argv[i], "--help") == 0) {
            std::printf(
                "usage: vireon-status.exe [--json]\n"
                "Exit status: 0 healthy, 1 attention needed, 2 usage error, 4 not applicable.\n");
            return 0;
        } else {
            std::fprintf(stderr, "vireon-status: unexpected argument '%s'\nusage: vireon-status.exe [--json]\n",
                         argv[i]);
            return 2;
        }
    }
    // No board: the status reads the registry, the files and the service manager only.
    win32::InstallWindowsPlatform({nullptr, nullptr, nullptr}, 0);
    status::AgentStatus found = status::ReadAgentStatus(true);
    std::fputs((json ? status::FormatJson(found) : status::FormatText(found)).c_str(), stdout);
    return status::ExitCode(found);
}
