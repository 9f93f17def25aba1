#include "tools/notify_command.h"

#include <cstdio>
#include <string>

#include "agent/refresh_engine.h"
#include "platform/posix/posix_platform.h"
#include "platform/posix/windows.h"
#include "platform/types.h"
#include "tools/options.h"

namespace {

constexpr const char* USAGE =
    "usage: vireon notify start|stop|close [--state-dir DIR]\n"
    "\n"
    "Delivers a notification (start or stop the refresh) or WM_CLOSE to the\n"
    "running agent's hidden window.\n"
    "  --state-dir DIR   the agent's state folder (default /var/lib/vireon)\n";

}  // namespace

int RunNotifyCommand(int argc, char** argv) {
    std::string what;
    posix::PosixOptions defaults;
    std::string stateDir = defaults.stateDir;
    for (int i = 0; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (argument == "--state-dir") {
            if (i + 1 >= argc) return tools::UsageError("option --state-dir needs a value");
            stateDir = argv[++i];
        } else if (what.empty() && (argument == "start" || argument == "stop" || argument == "close")) {
            what = argument;
        } else {
            return tools::UsageError("unexpected argument '" + argument + "' (see 'vireon notify --help')");
        }
    }
    if (what.empty()) return tools::UsageError("say start, stop or close (see 'vireon notify --help')");

    uint32_t message = AGENT_NOTIFY_MESSAGE;
    intptr_t code = 0;
    if (what == "start") code = NOTIFY_VIREON_START;
    if (what == "stop") code = NOTIFY_VIREON_STOP;
    if (what == "close") message = platform::WM_CLOSE;

    std::string error;
    if (!posix::SendToAgentWindow(stateDir, message, code, &error)) {
        std::fprintf(stderr, "vireon: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
