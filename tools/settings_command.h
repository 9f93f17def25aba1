#pragma once

// vireon settings ...: every setting with its value, default, range and source.
int RunSettingsCommand(int argc, char** argv);
// vireon set NAME VALUE ...: checks the value and stores it.
int RunSetCommand(int argc, char** argv);
// vireon unset NAME ...: removes a value, so that the agent takes its default.
int RunUnsetCommand(int argc, char** argv);
