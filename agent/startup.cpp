#include "agent/startup.h"

#include <cstdio>
#include <cstring>

#include "agent/agent_state.h"
#include "agent/refresh_engine.h"
#include "agent/worker_stop.h"
#include "device/discovery.h"
#include "image/atomic_file.h"
#include "image/backup.h"
#include "image/kept_backups.h"
#include "image/probe_head.h"
#include "image/raw_copy.h"
#include "log/log.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "settings/outcomes.h"
#include "settings/schedule.h"
#include "settings/settings.h"

// Filled by AgentInit and read again by AgentRun for its board lookup; it lies outside
// gAgentState, so clearing that record leaves it alone.
char primaryDisplayName[50] = {};

namespace {

constexpr uint32_t KEY_PATH_SIZE = 260;

// A stop asked during start-up ends it at the next step; the stop waits for
// that. Left asleep, the worker says nothing more.
uint32_t StartUpStopped() {
    uint32_t seen = WorkerStopSeen();
    if (seen == WORKER_STOP_ASKED) LogMessage("KTXVR: The stop came during start-up, Vireon will close");
    return seen != WORKER_BUSY ? 1 : 0;
}

}  // namespace

// The chip matters on major version 5 alone. DEVID_C there gives
// SYSTEM\CurrentControlSet\Services\Ostrav\Device0, while NT 4 gets the ktx64 path whatever the
// chip.
uint32_t FormatSettingsKeyPath(OsKind hostOsKind, uint32_t major, const uint32_t* deviceId, char* path,
                               uint32_t size) {
    const char* service = nullptr;
    if (hostOsKind == OS_WIN9X) {
        CopyTextBounded(path, "Software\\Quillane\\Halvora\\Version6\\CurrentSettings", size);
        return 1;
    }
    if (major == 5 && deviceId != nullptr) {
        if (IsFamilyA(*deviceId)) service = "KTXU";
        if (IsFamilyB(*deviceId)) service = "Nerel";
        if (*deviceId == DEVID_C) service = "Ostrav";
        if (*deviceId == DEVID_D) service = "Pellin";
    }
    // A located chip of no known family (its id read failed) keeps the standard path.
    std::snprintf(path, size, "SYSTEM\\CurrentControlSet\\Services\\%s\\Device0", service ? service : "ktx64");
    return 1;
}

OsKind GetOsKind(uint32_t* minor, uint32_t* major) {
    platform::OsVersionInfo version = {};
    version.dwOSVersionInfoSize = sizeof(platform::OsVersionInfo);
    platform::System().GetVersionEx(&version);
    OsKind kind = OS_OTHER;
    if (version.dwPlatformId == platform::VER_PLATFORM_WIN32_WINDOWS) {
        kind = OS_WIN9X;
    } else if (version.dwPlatformId == platform::VER_PLATFORM_WIN32_NT) {
        // NT 3.51 reports major 3, fails this test and counts as OS_OTHER; 4 and above are OS_NT.
        kind = version.dwMajorVersion > 3 ? OS_NT : OS_OTHER;
    }
    if (minor != nullptr) *minor = version.dwMinorVersion;
    if (major != nullptr) *major = version.dwMajorVersion;
    return kind;
}

// Returns 0 with the buffer untouched when the list ends before a primary device turns up.
uint32_t GetDisplayDeviceName(char* buffer, uint32_t size) {
    platform::DisplayApi& display = platform::Display();
    if (!display.EnumDisplayDevicesAvailable()) {
        CopyTextBounded(buffer, FALLBACK_DISPLAY_NAME, size);
        return 1;
    }
    for (uint32_t index = 0;; ++index) {
        platform::DisplayDevice device = {};
        device.cb = sizeof(platform::DisplayDevice);
        if (display.EnumDisplayDevices(index, &device) == 0) return 0;
        if ((device.StateFlags & platform::DISPLAY_DEVICE_PRIMARY_DEVICE) != 0) {
            // The name field holds at most 31 characters; never trust the terminator.
            device.DeviceName[sizeof(device.DeviceName) - 1] = 0;
            CopyTextBounded(buffer, device.DeviceName, size);
            return 1;
        }
    }
}

uint32_t ChooseSettingsKeyPath(OsKind hostOsKind, uint32_t major, const char* displayName, char* path, uint32_t size,
                               BoardContext* scratch) {
    uint32_t boardLocated = 0;
    if (hostOsKind == OS_WIN9X) {
        LogMessage("KTXVR: Windows 95/98/Me detected.");
    } else {
        LogMessage("KTXVR: Windows NT/2000 detected.");
        if (major == 5) {
            boardLocated = GetBoardHandle(scratch, hostOsKind, displayName);
            if (boardLocated == 0) LogMessage("KTXVR: Unable to get the board ID, use the Win NT standard reg path");
        }
    }
    // The id is handed on only after a successful lookup, so an unfilled scratch cannot pick a
    // service name.
    FormatSettingsKeyPath(hostOsKind, major, boardLocated != 0 ? &scratch->deviceId : nullptr, path, size);
    return boardLocated;
}

uint32_t AgentInit() {
    AgentState& state = gAgentState;
    std::memset(&state, 0, sizeof(state));
    BoardContext scratch = {};

    uint32_t minor = 0;
    uint32_t major = 0;
    state.hostOsKind = GetOsKind(&minor, &major);
    GetDisplayDeviceName(primaryDisplayName, sizeof(primaryDisplayName));
    LogMessage(primaryDisplayName);

    char keyPath[KEY_PATH_SIZE] = {};
    ChooseSettingsKeyPath(state.hostOsKind, major, primaryDisplayName, keyPath, sizeof(keyPath), &scratch);

    platform::Registry().CreateKey(platform::HkeyLocalMachine(), keyPath, SETTINGS_KEY_CLASS,
                                   platform::REG_OPTION_NON_VOLATILE, platform::KEY_ALL_ACCESS, &state.settingsKey);

    OpenPolicyKey();

    state.logEnabled = 0;
    uint32_t logSetting = ReadSettingDword(LOG_SETTING_VALUE, 0) != 0 ? 1 : 0;
    OpenLog(platform::System().InitialLogSwitch() | logSetting);

    return LogDatedLine("KTXVR: Vireon started on");
}

uint32_t AgentRun() {
    AgentState& state = gAgentState;
    if (StartUpStopped()) return 0;
    uint32_t lastError = 0;
    state.instanceMutex = platform::Mutexes().CreateMutex(INSTANCE_MUTEX_NAME, &lastError);
    if (lastError == platform::ERROR_ALREADY_EXISTS) {
        LogMessage("KTXVR: Another instance already running.  Current instance will close");
        RecordStartOutcome(OUTCOME_ANOTHER_INSTANCE);
        return 0;
    }
    // The one instance: what a crash inside a file replace left is no one's.
    const char* const replacedFiles[] = {BACKUP_FILE_NAME, RAW_COPY_FILE_NAME, PROBE_HEAD_FILE_NAME};
    for (const char* name : replacedFiles) {
        char path[SYSTEM_FILE_PATH_SIZE];
        BuildSystemFilePath(path, name);
        RemoveReplaceLeftover(path);
    }
    RemoveKeptBackupLeftovers();
    if (ReadSettingDword("HVEnable", 0) == 0) {
        LogMessage("KTXVR: HVEnable is set to 0, Vireon.exe will close");
        RecordStartOutcome(OUTCOME_DISABLED);
        return 0;
    }
    LoadSettings();
    if (StartUpStopped()) return 0;
    if (GetBoardHandle(&state.board, state.hostOsKind, primaryDisplayName) == 0) {
        LogMessage("KTXVR: GetBoardHandle failed.");
        RecordStartOutcome(OUTCOME_NO_BOARD);
        return 0;
    }
    if (StartUpStopped()) return 0;
    WaitForFirstRefresh(&state);
    if (StartUpStopped()) return 0;
    LogMessage("KTXVR: Create Hidden Window.");
    RunAgentWindow(state.windowInstance);
    return 1;
}

uint32_t AgentClose() {
    AgentState& state = gAgentState;
    platform::Registry().CloseKey(state.settingsKey);
    if (state.policyKey != nullptr) platform::Registry().CloseKey(state.policyKey);
    LogDatedLine("KTXVR: Vireon closed on");
    if (state.instanceMutex != nullptr) platform::Mutexes().CloseHandle(state.instanceMutex);
    return CloseLog(state.logEnabled);
}

uint32_t RegisterAgentWindowClass(platform::ModuleInstance instance) {
    return platform::Windows().RegisterClass(AGENT_WINDOW_CLASS, AgentWndProc, instance) != 0 ? 1 : 0;
}

uint32_t RunAgentWindow(platform::ModuleInstance instance) {
    platform::WindowApi& windows = platform::Windows();
    // WM_CREATE is handled inside this call, so OnCreate's checks are over when it returns; its -1
    // makes the result null.
    platform::WindowHandle window = windows.CreateWindow(AGENT_WINDOW_CLASS, AGENT_WINDOW_TITLE, instance);
    if (window == nullptr) return 0;
    platform::Message message = {};
    // -1 counts as a message: only WM_QUIT ends the loop.
    while (windows.GetMessage(&message) != 0) {
        windows.TranslateMessage(&message);
        // Timer ticks reach AgentWndProc from here one at a time, so one flash step returns before
        // the next tick is taken.
        windows.DispatchMessage(&message);
    }
    return 1;
}
