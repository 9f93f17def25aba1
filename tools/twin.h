// The agent's service on the Linux twin: the posix platform with the
// simulated board as its display device and driver.
#pragma once

#include <string>

#include "platform/posix/posix_platform.h"

struct TwinOptions {
    posix::PosixOptions platform;
    std::string boardFile;  // empty: no display device
};

// Runs the service until it stops; the process's exit status (1 with one
// line on standard error when the platform or the board cannot be set up or
// the service cannot start a thread; 0 with one line when the stop control
// comes while the value store loads).
int RunTwinService(const TwinOptions& options);
