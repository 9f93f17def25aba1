#pragma once

// vireon service [options]: the agent's service in the foreground.
int RunServiceCommand(int argc, char** argv);
