// The agent's service on the Linux twin: the posix platform with the
// simulated board as its display device and driver.
#pragma once

#include <string>

#include "platform/posix/posix_platform.h"

struct TwinOptions {
    posix::PosixOptions platform;
    std::string boardFile;  // empty: no display device
};

// The settings key the agent will read on this system, chosen by the agent's
// own start-up code: on NT 5 by the chip of the board it locates on the
// board file's display device. Only the board's PCI side is looked at; its
// flash part and trace are left alone.
struct SettingsKeyChoice {
    std::string path;    // below HKEY_LOCAL_MACHINE
    bool lookedUp = false;  // NT 5: the key depends on the board
    bool located = false;
    uint32_t deviceId = 0;  // when located
};
// False with a one-line reason when the board file cannot be used; an empty
// boardFile is no display device.
bool ChooseTwinSettingsKey(const std::string& boardFile, uint32_t osMajor, uint32_t osMinor, SettingsKeyChoice* choice,
                           std::string* error);

// Runs the service until it stops; the process's exit status (1 with one
// line on standard error when the platform or the board cannot be set up or
// the service cannot start a thread; 0 with one line when the stop control
// comes while the value store loads).
int RunTwinService(const TwinOptions& options);
