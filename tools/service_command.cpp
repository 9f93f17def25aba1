#include "tools/service_command.h"

#include <cstdio>
#include <memory>
#include <string>

#include "agent/service.h"
#include "platform/posix/posix_platform.h"
#include "sim/board.h"
#include "tools/options.h"
#include "tools/twin.h"

namespace {

constexpr const char* USAGE =
    "usage: vireon service [--state-dir DIR] [--board FILE] [--virtual-time \"YYYY-MM-DD HH:MM:SS.mmm\"]\n"
    "                      [--until \"YYYY-MM-DD HH:MM:SS.mmm\"] [--os-version MAJOR.MINOR] [--log-to-stderr]\n"
    "\n"
    "Runs the agent's service in the foreground until SIGTERM (the stop control).\n"
    "  --state-dir DIR     state folder: value store, backup, copy, log (default /var/lib/vireon)\n"
    "  --board FILE        the simulated board to serve (none: no display device)\n"
    "  --virtual-time T    run on a virtual clock starting at local time T\n"
    "  --until T           with the virtual clock: deliver the stop control at T\n"
    "  --os-version M.m    the NT version the system reports (default 5.1)\n"
    "  --log-to-stderr     switch the log on, with standard error as its file\n";

bool ParseOsVersion(const std::string& text, posix::PosixOptions* options) {
    unsigned major = 0, minor = 0;
    char extra = 0;
    if (std::sscanf(text.c_str(), "%u.%u%c", &major, &minor, &extra) != 2) return false;
    options->osMajor = major;
    options->osMinor = minor;
    return true;
}

}  // namespace

int RunServiceCommand(int argc, char** argv) {
    TwinOptions twin;
    for (int i = 0; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (option == "--log-to-stderr") {
            twin.platform.logToStderr = true;
            continue;
        }
        if (i + 1 >= argc) return tools::UsageError("option " + option + " needs a value (see 'vireon service --help')");
        std::string value = argv[++i];
        if (option == "--state-dir") {
            twin.platform.stateDir = value;
        } else if (option == "--board") {
            twin.boardFile = value;
        } else if (option == "--virtual-time") {
            twin.platform.virtualStart = tools::ParseLocalTime(value);
            if (!twin.platform.virtualStart) return tools::UsageError("bad --virtual-time '" + value + "'");
        } else if (option == "--until") {
            twin.platform.until = tools::ParseLocalTime(value);
            if (!twin.platform.until) return tools::UsageError("bad --until '" + value + "'");
        } else if (option == "--os-version") {
            if (!ParseOsVersion(value, &twin.platform)) return tools::UsageError("bad --os-version '" + value + "'");
        } else {
            return tools::UsageError("unknown option " + option + " (see 'vireon service --help')");
        }
    }
    if (twin.platform.until && !twin.platform.virtualStart) return tools::UsageError("--until needs --virtual-time");
    return RunTwinService(twin);
}
