#pragma once

int RunHealthCommand(int argc, char** argv);
