// Process entry: the service "KTXVREXE", its control handler and the one
// worker thread on which all agent work runs.
#pragma once

#include <cstdint>

#include "platform/types.h"

constexpr const char* SERVICE_NAME = "KTXVREXE";
// What the service manager shows of it; the package writes the same.
constexpr const char* SERVICE_DISPLAY_NAME = "Vireon video BIOS care";
constexpr const char* SERVICE_DESCRIPTION =
    "Keeps the video BIOS of the graphics board alive: backs it up, restores it when corrupted and refreshes the "
    "flash slowly.";

extern platform::ModuleInstance moduleInstance;
extern platform::ServiceStatus serviceStatus;
extern platform::StatusHandle statusHandle;
extern platform::Handle workerThread;
extern volatile uint32_t workerRunning;
// 1 from the stop's WM_CLOSE being sent until the window has taken it; read
// and written only with InterlockedExchange.
extern volatile uint32_t stopSent;

int WinMain(platform::ModuleInstance instance, platform::ModuleInstance previous, char* commandLine, int showFlag);
void ServiceMain(uint32_t argc, char** argv);
void ServiceCtrlHandler(uint32_t control);
uint32_t StartWorker(platform::ModuleInstance instance);
uint32_t StopWorker();
uint32_t WorkerThread(void* instance);
