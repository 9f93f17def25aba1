// vireon.exe: the service on the board maker's display driver. The log stays
// switched off, as the service keeps it.
#include "platform/win32/windows_seam.h"

#include "platform/win32/win32_platform.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int showFlag) {
    win32::InstallWindowsPlatform(win32::DisplayDriverBoard(), 0);
    return win32::EnterAgent(instance, previous, commandLine, showFlag);
}
