// What the status program tells an administrator about the agent on this
// machine, read through the platform seam in force: the settings key and its
// values, the single-instance mutex, the service's state where a service
// manager can be asked, and the backup and raw copy in the system directory.
// It only reads: no key is created, no file or value written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/board_context.h"
#include "platform/types.h"

namespace status {

struct FileFacts {
    bool present = false;
    bool whole = false;  // as long as its own header (backup) or image (copy) says
    bool valid = false;  // signature, version and the image's checksum
    uint32_t size = 0;
    uint64_t time = 0;   // last write, FILETIME of local time; 0 when unknown
};

// A backup kept beside HVData.bin when another image replaced it.
struct KeptBackup {
    std::string serialNumber;
    std::string file;  // its name in the system directory
    FileFacts facts;
};

// What the agent of this machine is doing, as far as the mutex, the
// service's state and the last outcome tell.
enum class AgentActivity {
    Working,       // its mutex is held
    FirstRunWait,  // its mutex is held and it sleeps until its first pass: no window yet
    Closed,        // the service is up, its agent has closed
    NotRunning,    // neither the agent nor (where it can be asked) its service
};

// A part of another machine that the status reads (its registry, its
// administrative share, its service manager), and what reaching it gave.
struct RemotePart {
    bool reached = false;
    long error = 0;  // the Win32 error when not reached
};

// Where an administrator's setting came from.
enum class SettingOrigin { Policy, SettingsKey, Default };

struct SettingFacts {
    std::string name;
    std::string value;  // the number in decimal, or the text
    bool text = false;
    uint32_t number = 0;  // the value of a numeric setting
    SettingOrigin origin = SettingOrigin::Default;
};

struct AgentStatus {
    std::string host;  // "\\pc042" when another machine was asked; empty for this one
    RemotePart registry;
    RemotePart share;
    RemotePart serviceManager;
    std::vector<std::string> unread;  // the parts of another machine not read, each with its reason
    std::string settingsKey;  // "HKEY_LOCAL_MACHINE\..."
    bool keyExists = false;
    bool policyKeyExists = false;  // HKEY_LOCAL_MACHINE\Software\Policies\Vireon
    std::vector<SettingFacts> settings;  // each setting an administrator sets, as the agent takes it
    bool enabled = false;
    bool mutexHeld = false;
    bool serviceAsked = false;  // a service manager was asked (Windows)
    bool serviceInstalled = false;
    uint32_t serviceState = 0;  // SERVICE_STOPPED, SERVICE_RUNNING, ...
    bool running = false;
    bool boardKnown = false;    // from the backup's header
    uint32_t chipId = 0;
    FlashGeometry geometry = {};
    std::string serialNumber;
    FileFacts backup;
    FileFacts rawCopy;
    std::vector<KeptBackup> keptBackups;  // oldest first
    uint32_t unitIndex = 0;     // HVIndex: the next unit to refresh
    uint32_t unitCount = 0;     // 0 when no refresh has started yet
    bool bySectors = false;
    uint64_t nextPass = 0;
    uint64_t lastPass = 0;
    uint64_t lastRestore = 0;
    uint32_t restoreResult = 0;
    uint64_t lastStart = 0;
    uint32_t lastOutcome = 0;
    uint64_t lostBitsSince = 0;  // 0: no pass counted yet
    uint32_t lostBits = 0;       // of the last pass
    uint32_t lostBitsUnit = 0;   // the last pass's unit that lost the most, and its bits
    uint32_t lostBitsWorst = 0;
    uint32_t lostBitsTotal = 0;
    uint32_t lostBitsAlarm = 0;  // VireonLostBitsAlarm: more in a pass needs attention
    bool wholeWritePending = false;  // VireonWholeWrite: the agent's own flash write is not yet verified
    uint32_t forgedMessages = 0;     // VireonForgedMessages: ticks and closes it ignored
    uint64_t pausedSince = 0;        // VireonPausedAt: a stop notification paused the refresh; 0: none
    AgentActivity activity = AgentActivity::NotRunning;
    std::vector<std::string> attention;  // empty when healthy
};

constexpr int EXIT_HEALTHY = 0;
constexpr int EXIT_ATTENTION = 1;
// Nothing to do here: the last start found no board of the maker, or HVEnable
// not 1, and nothing else needs attention. (3 is the twin's "no state folder".)
constexpr int EXIT_NOT_APPLICABLE = 4;
// Another machine, or a part of it, could not be read (no answer, no such
// host, access denied), and what was read needs no attention.
constexpr int EXIT_NOT_READ = 5;

// askServiceManager: whether the service's state counts (Windows); the twin
// has no service manager to ask.
AgentStatus ReadAgentStatus(bool askServiceManager);
// Each setting an administrator sets, as the agent takes it with this
// settings key (null: none yet): the policy key's value of the setting's
// type, else the settings key's, else the default.
std::vector<SettingFacts> ReadAdministratorSettings(platform::RegKey key, bool* policyKeyExists);
// The same into a status of another machine when its host is set: the
// service's facts (serviceAsked, serviceInstalled, serviceState) and what
// was reached are the caller's, and no mutex is asked.
void ReadAgentStatusInto(AgentStatus* status, bool askServiceManager);
// The agent of another machine (host: "\\pc042"), as an administrator of it
// reads it from afar through platform::Remote(): the settings and outcomes
// from its registry, the files through \\host\ADMIN$\System32, the
// service's state from its service manager. No instance mutex can be asked
// from another machine: the service's state stands in for it. Each part not
// reached is named in unread with its reason. The platform in force is the
// same before and after.
AgentStatus ReadRemoteAgentStatus(const std::string& host);
// Whether text names another machine the way the status takes it: two
// backslashes and a name of letters, digits, '-', '_' and '.'.
bool IsHostName(const std::string& text);
// The exit status over several machines: 1 when one needs attention, else 5
// when one was not read whole, else 4 when one is not applicable, else 0.
int FleetExitCode(const std::vector<int>& codes);
// A Win32 error of reaching another machine, in words.
std::string RemoteErrorWords(long error);
std::string FormatText(const AgentStatus& status);
// One JSON object, its members always present and in this order (see README).
std::string FormatJson(const AgentStatus& status);
int ExitCode(const AgentStatus& status);
// A JSON string of text: quoted, with quotes, backslashes and control characters escaped.
std::string JsonText(const std::string& text);
// Why no window takes notifications, in words, when the status tells: the
// first-run wait, or an agent that has closed while its service stays up.
// Empty otherwise.
std::string WhyNoWindow(const AgentStatus& status);

}  // namespace status
