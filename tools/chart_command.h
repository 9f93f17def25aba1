#pragma once

int RunChartCommand(int argc, char** argv);
