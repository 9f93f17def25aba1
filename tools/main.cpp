// The vireon command line: the agent's service on the Linux twin, messages
// to a running agent, simulated boards, and the demonstration run.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/board_command.h"
#include "tools/notify_command.h"
#include "tools/service_command.h"
#include "tools/simulate_command.h"
#include "tools/status_command.h"

namespace {

constexpr const char* USAGE =
    "usage: vireon <command> [options]\n"
    "\n"
    "commands:\n"
    "  service    run the agent's service in the foreground\n"
    "  notify     send start, stop or close to a running agent\n"
    "  board      create or show a simulated board\n"
    "  simulate   run the agent on a built-in simulated board and report\n"
    "  status     tell whether the agent is working, how far its pass is, and more\n"
    "\n"
    "'vireon <command> --help' describes a command.\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (command == "service") return RunServiceCommand(argc - 2, argv + 2);
    if (command == "notify") return RunNotifyCommand(argc - 2, argv + 2);
    if (command == "board") return RunBoardCommand(argc - 2, argv + 2);
    if (command == "simulate") return RunSimulateCommand(argc - 2, argv + 2);
    if (command == "status") return RunStatusCommand(argc - 2, argv + 2);
    std::fprintf(stderr, "vireon: unknown command '%s' (see 'vireon --help')\n", command.c_str());
    return 2;
}
