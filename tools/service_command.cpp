/*
 * Turns the arguments of the service command into a TwinOptions and hands it to RunTwinService,
 * whose result becomes the exit status. The option rows write straight into that struct through
 * pointers while ParseCommandLine runs. The checks after it cover what a single row cannot see:
 * the two ends of the virtual clock come together or not at all, and the end lies after the start.
 */
#include "tools/service_command.h"

#include <cstdio>
#include <string>

#include "platform/common/calendar.h"
#include "platform/posix/posix_platform.h"
#include "tools/options.h"
#include "tools/twin.h"

int RunServiceCommand(int argc, char** argv) {
    TwinOptions twin;
    const tools::Command command = {
        "service",
        "",
        "Runs the agent's service in the foreground until SIGTERM (the stop control).\n"
        "Times are local: \"2003-03-10 14:22:05.300\" or 2003-03-10T14:22, seconds and\n"
        "their fraction optional.\n"
        "Exit status: 0 stopped, 1 the state folder refused or the board or platform\n"
        "not set up, 2 usage error, 137 a power cut of the simulated board (man vireon).",
        {
            {"--state-dir", "DIR", "state folder: value store, backup, copy, log (default /var/lib/vireon)",
             tools::TakePath(&twin.platform.stateDir)},
            {"--board", "FILE", "the simulated board to serve (none: no display device)",
             tools::TakePath(&twin.boardFile)},
            {"--virtual-time", "T", "run on a virtual clock starting at local time T (needs --until)",
             tools::TakeTime(&twin.platform.virtualStart)},
            {"--until", "T", "with the virtual clock: deliver the stop control at T; the service ends then",
             tools::TakeTime(&twin.platform.until)},
            {"--os-version", "M.m", "the NT version the system reports (default 5.1)",
             tools::TakeOsVersion(&twin.platform.osMajor, &twin.platform.osMinor)},
            {"--log-to-stderr", nullptr, "switch the log on, with standard error as its file",
             tools::TakeSwitch(&twin.platform.logToStderr)},
        },
        {},
    };
    // An optional that holds 0 still tests as true, so --help and --version leave here with status
    // 0 instead of going on to run the service.
    if (std::optional<int> status = tools::ParseCommandLine(command, argc, argv)) return *status;
    if (twin.platform.until && !twin.platform.virtualStart) {
        return tools::UsageError("--until needs --virtual-time (see 'vireon service --help')");
    }
    // On the virtual clock a week of waiting takes milliseconds: without a
    // stop time the log would race through years.
    if (twin.platform.virtualStart && !twin.platform.until) {
        return tools::UsageError("--virtual-time needs --until, the virtual time to stop at, e.g. --until "
                                 "2003-03-17T04:00 (see 'vireon service --help')");
    }
    // As file times the two moments compare as plain integers. Equal times are refused too, since
    // stop <= start holds for them. The checks above leave both options set or both empty, so
    // testing virtualStart is enough before until is dereferenced.
    uint64_t start = 0, stop = 0;
    if (twin.platform.virtualStart && (calendar::SystemTimeToFileTime(*twin.platform.virtualStart, &start) == 0 ||
                                       calendar::SystemTimeToFileTime(*twin.platform.until, &stop) == 0 || stop <= start)) {
        return tools::UsageError("--until must come after --virtual-time, the start of the virtual clock (see "
                                 "'vireon service --help')");
    }
    return RunTwinService(twin);
}
