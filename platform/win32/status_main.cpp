// vireon-status.exe: the status of the agent on this machine, or on others
// of the network, for an administrator or a fleet's monitoring; a console
// program of its own, since the service takes no command-line options.
//
//   vireon-status.exe [--json] [\\HOST ...]
//
// Exit status: 0 healthy, 1 attention needed, 2 usage error, 4 not applicable
// (no board of the maker, or HVEnable not 1, and nothing else wrong), 5 a
// machine or a part of it not read; over several machines the first of 1,
// 5, 4 that one of them gives, else 0.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/win32_platform.h"
#include "status/status.h"

namespace {

constexpr const char* USAGE = "usage: vireon-status.exe [--json] [\\\\HOST ...]\n";

constexpr const char* HELP =
    "Tells the state of the agent on this machine, or on each HOST named (as\n"
    "\\\\pc042): the settings and outcomes from its registry, the backup and raw\n"
    "copy through \\\\HOST\\ADMIN$\\System32, the service from its service manager.\n"
    "Another machine's instance mutex cannot be asked: its service's state\n"
    "stands in. Asking another machine needs an administrator of it; each part\n"
    "not reached is named with its reason, and a machine that does not answer\n"
    "is given up after 20 seconds a part.\n"
    "  --json  one JSON object per machine, one after the other\n"
    "Exit status: 0 healthy, 1 attention needed, 2 usage error, 4 not applicable,\n"
    "5 a machine or a part of it not read (no answer, no such host, access\n"
    "denied); over several machines the first of 1, 5, 4 that one gives, else 0.\n";

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    std::vector<std::string> hosts;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) {
            json = true;
        } else if (std::strcmp(argv[i], "--help") == 0) {
            std::printf("%s%s", USAGE, HELP);
            return 0;
        } else if (status::IsHostName(argv[i])) {
            hosts.push_back(argv[i]);
        } else {
            std::fprintf(stderr, "vireon-status: unexpected argument '%s' (a machine is named \\\\HOST)\n%s", argv[i],
                         USAGE);
            return 2;
        }
    }
    // No board: the status reads the registry, the files and the service manager only.
    win32::InstallWindowsPlatform({nullptr, nullptr, nullptr}, 0);
    if (hosts.empty()) {
        status::AgentStatus found = status::ReadAgentStatus(true);
        std::fputs((json ? status::FormatJson(found) : status::FormatText(found)).c_str(), stdout);
        return status::ExitCode(found);
    }
    std::vector<int> codes;
    for (size_t i = 0; i < hosts.size(); ++i) {
        status::AgentStatus found = status::ReadRemoteAgentStatus(hosts[i]);
        if (i > 0 && !json) std::fputs("\n", stdout);
        std::fputs((json ? status::FormatJson(found) : status::FormatText(found)).c_str(), stdout);
        std::fflush(stdout);
        codes.push_back(status::ExitCode(found));
    }
    return status::FleetExitCode(codes);
}
