#pragma once

// vireon notify start|stop|close [--state-dir DIR]
int RunNotifyCommand(int argc, char** argv);
