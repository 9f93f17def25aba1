#pragma once

// vireon status [--state-dir DIR] [--json]
int RunStatusCommand(int argc, char** argv);
