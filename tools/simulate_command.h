#pragma once

// vireon simulate [options]: the main job on the built-in simulated board.
int RunSimulateCommand(int argc, char** argv);
