// The vireon command line: the agent's service on the Linux twin, messages
// to a running agent, simulated boards, and the demonstration run.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/board_command.h"
#include "tools/chart_command.h"
#include "tools/enable_command.h"
#include "tools/health_command.h"
#include "tools/notify_command.h"
#include "tools/options.h"
#include "tools/service_command.h"
#include "tools/settings_command.h"
#include "tools/simulate_command.h"
#include "tools/status_command.h"

namespace {

// Binds a command's name to its handler. The handler gets the arguments after the name, possibly
// none, and its return value becomes the exit status.
struct CommandEntry {
    const char* name;
    const char* summary;
    int (*run)(int argc, char** argv);
};

// One row per command; 'vireon --help' lists them in this order.
constexpr CommandEntry COMMANDS[] = {
    {"service", "run the agent's service in the foreground", RunServiceCommand},
    {"enable", "set HVEnable = 1 under the key the agent will read", RunEnableCommand},
    {"settings", "list every setting: its value, default, range and source", RunSettingsCommand},
    {"set", "check a setting's value and store it", RunSetCommand},
    {"unset", "remove a setting, so that the agent takes its default", RunUnsetCommand},
    {"notify", "send start, stop or close to a running agent", RunNotifyCommand},
    {"board", "create or show a simulated board", RunBoardCommand},
    {"simulate", "run the agent on a built-in simulated board and report", RunSimulateCommand},
    {"status", "tell whether the agent is working, how far its pass is, and more", RunStatusCommand},
    {"health", "draw the lost bits of the agent's last passes, as SVG or text", RunHealthCommand},
    {"chart", "draw the flash health per pass from simulate's CSV, as SVG or text", RunChartCommand},
};

std::string Usage() {
    std::string text = "usage: vireon <command> [options]\n\ncommands:\n";
    for (const CommandEntry& command : COMMANDS) {
        std::string name = command.name;
        name.resize(11, ' ');
        text += "  " + name + command.summary + "\n";
    }
    return text + "\n'vireon <command> --help' describes a command; 'vireon --version' shows\nthe version; 'man vireon' is the manual.\n";
}

// Built from the same table as the dispatch, so the error for an unknown command lists exactly the
// names that main accepts.
std::string CommandNames() {
    std::vector<std::string> names;
    for (const CommandEntry& command : COMMANDS) names.push_back(command.name);
    return tools::ListChoices(names);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        // With no command the usage text is an error, so it goes to standard error with
        // EXIT_USAGE; when asked for, it goes to standard output with status 0.
        std::fputs(Usage().c_str(), stderr);
        return tools::EXIT_USAGE;
    }
    std::string name = argv[1];
    char help[] = "--help";
    if (name == "help" && argc >= 3) {
        // "vireon help simulate" is "vireon simulate --help".
        name = argv[2];
        // For "help board" the name becomes "board" and its slot in argv becomes "--help", so the
        // handler sees that single argument. Setting argc to 3 drops whatever followed.
        argv[2] = help;
        argc = 3;
    }
    if (name == "--help" || name == "-h" || name == "help") {
        std::fputs(Usage().c_str(), stdout);
        return 0;
    }
    if (name == "--version") {
        std::printf("%s\n", tools::VersionLine());
        return 0;
    }
    for (const CommandEntry& command : COMMANDS) {
        // Skips the program's name and the command's name.
        if (name == command.name) return command.run(argc - 2, argv + 2);
    }
    return tools::UsageError("unknown command '" + name + "': expected " + CommandNames() + " (see 'vireon --help')");
}
