#pragma once

// vireon board create|show ...: writes or prints a simulated board file.
// argv[0] is "create", "show" or "--help".
int RunBoardCommand(int argc, char** argv);
