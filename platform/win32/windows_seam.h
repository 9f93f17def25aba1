// For the sources of platform/win32 only: the Windows headers together with
// the seam. The seam's operations and constants carry the Windows API's own
// names, which windows.h defines as macros (CreateFile -> CreateFileA,
// ERROR_SUCCESS -> 0L, ...); those macros are dropped here so that the seam's
// names stay what they are. The Windows calls are made by their A names.
#pragma once

#include <windows.h>

#undef CreateFile
#undef CreateMutex
#undef CreateWindow
#undef CreateDC
#undef DefWindowProc
#undef DeleteFile
#undef DispatchMessage
#undef EnumDisplayDevices
#undef FindWindow
#undef GetMessage
#undef GetSystemDirectory
#undef GetVersionEx
#undef InterlockedExchange
#undef OpenMutex
#undef PostMessage
#undef RegisterClass
#undef RegisterServiceCtrlHandler
#undef ReportEvent
#undef SendMessage
#undef StartServiceCtrlDispatcher

#undef ERROR_SUCCESS
#undef ERROR_FILE_NOT_FOUND
#undef ERROR_ACCESS_DENIED
#undef ERROR_INVALID_PARAMETER
#undef ERROR_ALREADY_EXISTS
#undef ERROR_MORE_DATA
#undef ERROR_NO_MORE_ITEMS
#undef ERROR_BAD_NETPATH
#undef ERROR_BAD_NET_NAME
#undef ERROR_LOGON_FAILURE
#undef ERROR_SERVICE_DOES_NOT_EXIST
#undef ERROR_TIMEOUT
#undef RPC_S_SERVER_UNAVAILABLE
#undef VER_PLATFORM_WIN32_WINDOWS
#undef VER_PLATFORM_WIN32_NT
#undef SERVICE_WIN32_OWN_PROCESS
#undef SERVICE_INTERACTIVE_PROCESS
#undef SERVICE_STOPPED
#undef SERVICE_START_PENDING
#undef SERVICE_STOP_PENDING
#undef SERVICE_RUNNING
#undef SERVICE_ACCEPT_STOP
#undef SERVICE_ACCEPT_SHUTDOWN
#undef SERVICE_CONTROL_STOP
#undef SERVICE_CONTROL_INTERROGATE
#undef SERVICE_CONTROL_SHUTDOWN
#undef INFINITE
#undef WAIT_OBJECT_0
#undef SYNCHRONIZE
#undef REG_NONE
#undef REG_SZ
#undef REG_EXPAND_SZ
#undef REG_BINARY
#undef REG_DWORD
#undef REG_MULTI_SZ
#undef REG_QWORD
#undef REG_OPTION_NON_VOLATILE
#undef REG_OPTION_VOLATILE
#undef KEY_ALL_ACCESS
#undef WM_CREATE
#undef WM_CLOSE
#undef WM_QUIT
#undef WM_TIMER
#undef GENERIC_READ
#undef GENERIC_WRITE
#undef FILE_SHARE_READ
#undef CREATE_ALWAYS
#undef OPEN_EXISTING
#undef FILE_ATTRIBUTE_NORMAL
#undef FILE_FLAG_SEQUENTIAL_SCAN
#undef INVALID_FILE_SIZE
#undef MAX_PATH
#undef DISPLAY_DEVICE_PRIMARY_DEVICE
#undef EVENTLOG_ERROR_TYPE
#undef EVENTLOG_WARNING_TYPE
#undef EVENTLOG_INFORMATION_TYPE

#include "platform/platform.h"
