#pragma once

#include <cstdint>
#include <string>

#include "tools/twin.h"

// vireon enable ...: sets HVEnable = 1 under the key the agent will read.
int RunEnableCommand(int argc, char** argv);

// Sets HVEnable = 1 in the state folder's value store (creating the folder
// with mode 0700 and the store as needed) under the key that the agent
// chooses on an NT system of that version with that board (empty: none).
// A store that does not parse is left alone. False with a one-line reason.
bool EnableAgent(const std::string& stateDir, const std::string& boardFile, uint32_t osMajor, uint32_t osMinor,
                 SettingsKeyChoice* choice, std::string* error);
