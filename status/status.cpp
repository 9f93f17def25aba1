/*
 * Gathers what the agent leaves behind (its backup and raw copy in the system directory, its
 * registry values, its mutex and its service's state) into one AgentStatus, judges it, and turns
 * it into text, JSON or an exit code. ReadAgentStatusInto drives the reading: the backup comes
 * first because its chip helps to choose the settings key, then the key's values, then activity,
 * and last the judgement that fills the attention list. The formatters, ExitCode and WhyNoWindow
 * take the finished status and read nothing more from the machine. The readers use whatever
 * platform is installed at that moment, so the same code serves this machine and another one; a
 * non-empty host marks the second case and changes what can be asked and judged.
 */
#include "status/status.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "agent/refresh_engine.h"
#include "agent/service.h"
#include "agent/startup.h"
#include "image/backup.h"
#include "image/checks.h"
#include "image/kept_backups.h"
#include "platform/platform.h"
#include "platform/system_files.h"
#include "settings/administrator_settings.h"
#include "settings/flash_health.h"
#include "settings/outcomes.h"
#include "settings/settings.h"

namespace status {

namespace {

constexpr const char* RAW_COPY_FILE_NAME = "\\VRData.bin";
// For display alone: it is put before the paths shown to the user, while the opens pass
// HkeyLocalMachine() and the path without it.
constexpr const char* ROOT_NAME = "HKEY_LOCAL_MACHINE\\";
// Services run in session 0, whose local names are the global ones; a
// status program in a user's session finds the mutex under this prefix.
constexpr const char* GLOBAL_PREFIX = "Global\\";
// Five tries have four pauses between them, so a file that stays held costs at most 4 x 100 ms =
// 400 ms.
constexpr int FILE_OPEN_TRIES = 5;
constexpr uint32_t FILE_OPEN_PAUSE_MS = 100;

// Any sharing (read, write, delete): the probe below must forbid nobody.
constexpr uint32_t SHARE_ANY = 0x7;

// Whether a file is there at all: an open without data access takes no part
// in sharing, so only a missing file refuses it.
bool StateFileExists(const char* path) {
    // The desired access of 0 also passes the wrapper used for another machine's share, which
    // refuses an open that asks for more than GENERIC_READ.
    platform::FileApi& files = platform::Files();
    platform::Handle probe =
        files.CreateFile(path, 0, SHARE_ANY, platform::OPEN_EXISTING, platform::FILE_ATTRIBUTE_NORMAL);
    if (probe == platform::InvalidHandle()) return false;
    files.CloseHandle(probe);
    return true;
}

// A file of the system directory, read whole up to capacity bytes. The agent
// holds its files unshared for an instant, so an open is tried a few times;
// a missing file is not waited for.
std::vector<uint8_t> ReadStateFile(const char* name, uint32_t capacity, FileFacts* facts) {
    // Gives either the whole file or an empty vector, never a part; what is known about the file
    // goes to facts even when its bytes are not returned.
    char path[SYSTEM_FILE_PATH_SIZE];
    BuildSystemFilePath(path, name);
    platform::FileApi& files = platform::Files();
    platform::Handle file = platform::InvalidHandle();
    // The first try is made without a check. From the second on, the file must be seen to exist
    // before each pause, so an absent file ends the loop without any sleep.
    for (int attempt = 0; attempt < FILE_OPEN_TRIES && file == platform::InvalidHandle(); ++attempt) {
        if (attempt > 0) {
            if (!StateFileExists(path)) break;
            platform::Clock().Sleep(FILE_OPEN_PAUSE_MS);
        }
        // Sharing for reading only makes this open fail while another handle has write access, and
        // keeps writers out until the file is closed, so the bytes cannot change between the size
        // query and the read.
        file = files.CreateFile(path, platform::GENERIC_READ, platform::FILE_SHARE_READ, platform::OPEN_EXISTING,
                                platform::FILE_ATTRIBUTE_NORMAL);
    }
    std::vector<uint8_t> contents;
    // facts is left untouched here, so a file still held after the last try is reported in the
    // same way as one that is absent.
    if (file == platform::InvalidHandle()) return contents;
    facts->present = true;
    uint32_t size = files.GetFileSize(file);
    // INVALID_FILE_SIZE is the error value of the size query, not a length; it is shown as 0, and
    // the test on the raw size below then skips the read.
    facts->size = size == platform::INVALID_FILE_SIZE ? 0 : size;
    if (files.GetFileTime(file, &facts->time) == 0) facts->time = 0;
    // A file larger than capacity is not read, but it stays present with its real size. Callers
    // get no bytes and so cannot find it whole or valid.
    if (size != platform::INVALID_FILE_SIZE && size <= capacity) {
        contents.resize(size);
        uint32_t done = 0;
        // A read that fails or comes up short drops everything, as a partly filled buffer would
        // otherwise have the full size and pass the callers' length tests. An empty file needs no
        // read.
        if (size > 0 && (files.ReadFile(file, contents.data(), size, &done) == 0 || done != size)) contents.clear();
    }
    files.CloseHandle(file);
    return contents;
}

// The file is a header followed by the flash image. The board's facts come from the header alone,
// so a backup cut short in its image still tells which board it belongs to; without a readable
// header the board stays unknown.
void ReadBackup(AgentStatus* status) {
    std::vector<uint8_t> bytes = ReadStateFile(BACKUP_FILE_NAME, BACKUP_HEADER_SIZE + MAX_FLASH_SIZE, &status->backup);
    BackupHeaderFacts header = {};
    uint32_t size = static_cast<uint32_t>(bytes.size());
    if (ReadBackupHeader(bytes.data(), size, &header) == 0) return;
    status->boardKnown = true;
    status->chipId = header.chipId;
    status->serialNumber = header.serialNumber;
    status->geometry = header.geometry;
    uint32_t total = header.geometry.totalSize;
    // Decides whether the pass is counted and described in sectors or in pages in the output.
    status->bySectors = total == SECTOR_MODE_SIZE;
    // The length must match exactly: for a header that declares 65536 bytes, the file has to be
    // BACKUP_HEADER_SIZE + 65536 bytes long. This test comes before the check of the image, which
    // reads total bytes behind the header and would otherwise run past the end of the vector.
    status->backup.whole = header.geometryValid == 1 && total > 0 && size == BACKUP_HEADER_SIZE + total;
    status->backup.valid = status->backup.whole && CheckImageBytes(bytes.data() + BACKUP_HEADER_SIZE, total) == 1;
}

// The list in the registry decides what is reported, not the directory: each listed serial number
// gets an entry even when its file is absent, and a file that the list does not name is not seen.
void ReadKeptBackups(platform::RegKey key, AgentStatus* status) {
    KeptBackupList list = ReadKeptBackupList(key);
    for (uint32_t i = 0; i < list.count; ++i) {
        KeptBackup kept;
        kept.serialNumber = list.serialNumbers[i];
        char name[KEPT_BACKUP_NAME_SIZE];
        KeptBackupName(list.serialNumbers[i], name);
        // The file is opened by the name as built; the name shown to the user leaves out its first
        // character.
        kept.file = name + 1;
        std::vector<uint8_t> bytes = ReadStateFile(name, BACKUP_HEADER_SIZE + MAX_FLASH_SIZE, &kept.facts);
        BackupHeaderFacts header = {};
        uint32_t size = static_cast<uint32_t>(bytes.size());
        // The && order matters: header.geometry is looked at only after the header was read and
        // its geometry found valid. The full check then runs only on a file of exactly the
        // declared length.
        kept.facts.whole = ReadBackupHeader(bytes.data(), size, &header) == 1 && header.geometryValid == 1 &&
                           size == BACKUP_HEADER_SIZE + header.geometry.totalSize;
        kept.facts.valid = kept.facts.whole && ReadWholeValidBackup(bytes.data(), size, &header) == 1;
        status->keptBackups.push_back(kept);
    }
}

// The raw copy is an image without a header, so its expected length has to come from the image's
// own bytes.
void ReadRawCopy(AgentStatus* status) {
    std::vector<uint8_t> bytes = ReadStateFile(RAW_COPY_FILE_NAME, MAX_FLASH_SIZE, &status->rawCopy);
    // DeclaredImageLength gets a pointer and no size, so the minimum of three bytes has to be
    // ensured here. A missing or unread file gives an empty vector and also ends here, neither
    // whole nor valid.
    if (bytes.size() < 3) return;
    uint32_t size = static_cast<uint32_t>(bytes.size());
    // A copy longer than its image declares is as little whole as a shorter one; only equality
    // counts.
    status->rawCopy.whole = DeclaredImageLength(bytes.data()) == size;
    status->rawCopy.valid = status->rawCopy.whole && CheckImageBytes(bytes.data(), size) == 1;
}

// The key the agent chooses on this system for a chip (null: the board
// lookup failed).
std::string KeyPath(const uint32_t* chipId) {
    // The result is relative to the local machine root. The system's kind and major version are
    // asked again on each call, so for another machine they come from the system facility
    // installed for it.
    uint32_t minor = 0;
    uint32_t major = 0;
    OsKind kind = GetOsKind(&minor, &major);
    char path[260];
    FormatSettingsKeyPath(kind, major, chipId, path, sizeof(path));
    return path;
}

// The key of the agent's latest start among those it may choose here (on NT
// 5 one per chip family and the standard one); without a recorded start, the
// key of the backup's chip, else the standard key. Null when it does not exist.
platform::RegKey ChooseSettingsKey(AgentStatus* status) {
    // The backup must have been read before, since boardKnown and chipId give the fallback. The
    // returned key is open and belongs to the caller, who closes it when it is not null.
    platform::RegistryApi& registry = platform::Registry();
    std::vector<std::string> candidates = {KeyPath(nullptr)};
    // Where the chip makes no difference to the path, all four give the standard path again and
    // the list keeps one entry; where it does, each distinct path is tried once.
    for (uint32_t chip : {DEVID_A0, DEVID_B0, DEVID_C, DEVID_D}) {
        std::string path = KeyPath(&chip);
        if (std::find(candidates.begin(), candidates.end(), path) == candidates.end()) candidates.push_back(path);
    }
    // Stands unless one of the candidates records a start.
    std::string chosen = status->boardKnown ? KeyPath(&status->chipId) : KeyPath(nullptr);
    uint64_t latest = 0;
    for (const std::string& path : candidates) {
        platform::RegKey key = nullptr;
        if (registry.OpenKey(platform::HkeyLocalMachine(), path.c_str(), &key) != platform::ERROR_SUCCESS) continue;
        uint64_t started = ReadFileTimeValue(key, LAST_START_VALUE);
        registry.CloseKey(key);
        // latest begins at 0, so a key without a recorded start cannot displace the fallback, and
        // of two equal times the earlier candidate stays. With starts of 0, 200 and 150 in three
        // keys, the second is chosen.
        if (started > latest) {
            latest = started;
            chosen = path;
        }
    }
    // Set even when the key turns out not to exist, so that the output can name the key that was
    // looked for.
    status->settingsKey = (status->host.empty() ? std::string() : status->host + "\\") + ROOT_NAME + chosen;
    platform::RegKey key = nullptr;
    // Null is set again on failure, so keyExists and the result do not depend on what a failed
    // open left in the variable.
    if (registry.OpenKey(platform::HkeyLocalMachine(), chosen.c_str(), &key) != platform::ERROR_SUCCESS) key = nullptr;
    status->keyExists = key != nullptr;
    return key;
}

// Held means here that the mutex exists: opening a named mutex, unlike creating one, succeeds only
// while some process keeps a handle to it. Who owns it is not asked. The plain name is tried
// first, then the global one.
bool MutexHeld(const char* name) {
    platform::MutexApi& mutexes = platform::Mutexes();
    for (const std::string& candidate : {std::string(name), std::string(GLOBAL_PREFIX) + name}) {
        platform::Handle mutex = mutexes.OpenMutex(platform::SYNCHRONIZE, candidate.c_str());
        if (mutex != nullptr) {
            // Closed at once because an open handle keeps the mutex alive by itself: if it leaked,
            // the agent would still seem to run after its end.
            mutexes.CloseHandle(mutex);
            return true;
        }
    }
    return false;
}

// The switch and the lost-bits alarm status judges by, as the agent takes them.
void ReadSettings(platform::RegKey key, AgentStatus* status) {
    // Called with a null key too when the settings key does not exist, as the policy key and the
    // defaults can still give the settings.
    status->settings = ReadAdministratorSettings(key, &status->policyKeyExists);
    for (const SettingFacts& facts : status->settings) {
        // Only exactly 1 enables the agent; 0, 2 or any other number leaves it off. The number is
        // the one in force, so a policy of 0 wins over a 1 in the settings key.
        if (facts.name == "HVEnable") status->enabled = facts.number == 1;
        if (facts.name == LOST_BITS_ALARM_VALUE) status->lostBitsAlarm = facts.number;
    }
}

// Needs an open key. When there is none it is not called, and these fields keep the values a new
// AgentStatus has.
void ReadValues(platform::RegKey key, AgentStatus* status) {
    status->unitIndex = ReadDwordValue(key, "HVIndex", 0);
    status->unitCount = ReadDwordValue(key, UNIT_COUNT_VALUE, 0);
    status->nextPass = ReadFileTimeValue(key, "HVNextRefresh");
    status->lastPass = ReadFileTimeValue(key, LAST_PASS_VALUE);
    status->lastRestore = ReadFileTimeValue(key, LAST_RESTORE_VALUE);
    status->restoreResult = ReadDwordValue(key, RESTORE_RESULT_VALUE, RESTORE_NONE);
    status->lastStart = ReadFileTimeValue(key, LAST_START_VALUE);
    status->lastOutcome = ReadDwordValue(key, LAST_OUTCOME_VALUE, OUTCOME_NONE);
    status->lostBitsSince = ReadFileTimeValue(key, LOST_BITS_SINCE_VALUE);
    status->lostBits = ReadDwordValue(key, LOST_BITS_VALUE, 0);
    status->lostBitsUnit = ReadDwordValue(key, LOST_BITS_UNIT_VALUE, 0);
    status->lostBitsWorst = ReadDwordValue(key, LOST_BITS_WORST_VALUE, 0);
    status->lostBitsTotal = ReadDwordValue(key, LOST_BITS_TOTAL_VALUE, 0);
    // Any number but 0 counts as the mark of a write not yet finished.
    status->wholeWritePending = ReadDwordValue(key, WHOLE_WRITE_MARK, 0) != 0;
    status->forgedMessages = ReadDwordValue(key, FORGED_MESSAGES_VALUE, 0);
    // The raw time as recorded; whether the pause still counts is for Paused to say, once the
    // activity is known.
    status->pausedSince = ReadFileTimeValue(key, PAUSED_VALUE);
}

std::string Date(uint64_t fileTime) {
    char text[32];
    FormatFileTime(fileTime, text, sizeof(text));
    return text;
}

// A pause counts while the agent that took the stop notification runs.
bool Paused(const AgentStatus& status) {
    // Needs activity to be set first. A pause recorded by an agent that has since ended, or one
    // that still waits for its first pass, does not count.
    return status.pausedSince != 0 && status.activity == AgentActivity::Working;
}

// Needs the running, mutex, service and outcome fields filled. A running agent is either waiting
// for its first pass or working. If it is not running, Closed is told from NotRunning by the
// service that stayed up: service running, no mutex, some outcome recorded gives Closed, while the
// same with a stopped service gives NotRunning. When the service was not asked, Closed cannot be
// told and NotRunning is the answer.
AgentActivity Activity(const AgentStatus& status) {
    if (status.running) {
        return status.lastOutcome == OUTCOME_FIRST_RUN_WAIT ? AgentActivity::FirstRunWait : AgentActivity::Working;
    }
    bool serviceUp = status.serviceAsked && status.serviceInstalled && status.serviceState == platform::SERVICE_RUNNING;
    return serviceUp && !status.mutexHeld && status.lastOutcome != OUTCOME_NONE ? AgentActivity::Closed
                                                                                 : AgentActivity::NotRunning;
}

std::string Bits(uint32_t count) { return std::to_string(count) + (count == 1 ? " bit" : " bits"); }

// Of another machine, what its registry tells is only judged when it was read.
bool SettingsRead(const AgentStatus& status) { return status.host.empty() || status.registry.reached; }

// Each reason found is added in the order of the tests, and a single one is enough to make
// ExitCode return EXIT_ATTENTION. It runs last, as it reads activity through Paused.
void JudgeHealth(AgentStatus* status) {
    std::vector<std::string>& attention = status->attention;
    const OutcomeFacts& outcome = StartOutcomeFacts(status->lastOutcome);
    // With the registry unread, the settings fields hold only starting values. Judging them would
    // report a settings key that does not exist or a disabled agent, which nobody has seen; the
    // service was asked separately and can still be judged.
    if (!SettingsRead(*status)) {
        if (status->serviceAsked && !status->serviceInstalled) attention.push_back("the service KTXVREXE is not installed");
        return;
    }
    if (!status->keyExists) attention.push_back("the settings key does not exist: the agent never started");
    // A start already recorded as OUTCOME_DISABLED gives no reason here; whether it is one is left
    // to the kind of that outcome below.
    if (!status->enabled && status->lastOutcome != OUTCOME_DISABLED) {
        attention.push_back("HVEnable is not 1: the agent closes at start");
    }
    if (status->serviceAsked && !status->serviceInstalled) attention.push_back("the service KTXVREXE is not installed");
    if (status->serviceAsked && status->serviceInstalled && status->serviceState != platform::SERVICE_RUNNING) {
        attention.push_back("the service KTXVREXE is not running");
    }
    // Without a key, lastOutcome was not read from anywhere, and the missing key is already a
    // reason of its own.
    if (outcome.kind == OutcomeKind::Attention && status->keyExists) {
        attention.push_back(std::string("last start: ") + outcome.words);
    }
    // Of another machine the service's state stands in for the mutex, and is judged above.
    if (outcome.kind == OutcomeKind::Working && !status->running && status->host.empty()) {
        attention.push_back("the agent is not running (its mutex is not held)");
    }
    // If the share was not reached, the backup only looks missing. That failure is in the unread
    // list already and must not turn into a reason for attention.
    bool filesRead = status->host.empty() || status->share.reached;
    // An agent in its first wait has not read the flash yet, so the absence of a backup is normal
    // then. In the other working states all three of present, whole and valid are required.
    if (outcome.kind == OutcomeKind::Working && status->lastOutcome != OUTCOME_FIRST_RUN_WAIT && filesRead &&
        !(status->backup.present && status->backup.whole && status->backup.valid)) {
        attention.push_back("the backup HVData.bin is missing, short or not valid");
    }
    // Strictly more: with an alarm of 10, a pass that lost 10 bits raises nothing and one that
    // lost 11 does.
    if (status->lostBits > status->lostBitsAlarm) {
        attention.push_back("the last pass found " + Bits(status->lostBits) + " lost, more than VireonLostBitsAlarm (" +
                            std::to_string(status->lostBitsAlarm) + "): the flash is failing");
    }
    if (Paused(*status)) {
        attention.push_back("the refresh is paused since " + Date(status->pausedSince) +
                            " by a stop notification: 'vireon notify start' resumes it");
    }
    // The mark is also set during a write that is going on, so it is a reason only when no agent
    // runs that could finish it.
    if (status->wholeWritePending && !status->running) {
        attention.push_back("a flash write of the agent's own was cut short: its next start writes it again from the backup, on the same board");
    }
}

// Meant for a status whose service manager was asked; both formatters test serviceAsked before
// they call it. Installation is tested first because the state means nothing for a service that
// does not exist.
const char* ServiceStateName(const AgentStatus& status) {
    if (!status.serviceInstalled) return "not-installed";
    switch (status.serviceState) {
        case platform::SERVICE_STOPPED:
            return "stopped";
        case platform::SERVICE_START_PENDING:
            return "start-pending";
        case platform::SERVICE_STOP_PENDING:
            return "stop-pending";
        case platform::SERVICE_RUNNING:
            return "running";
        default:
            return "other";
    }
}

const char* FlashKindName(uint32_t flashKind) {
    if (flashKind == FLASH_KIND_PAGED) return "paged";
    if (flashKind == FLASH_KIND_SERIAL_A) return "serial-a";
    if (flashKind == FLASH_KIND_SERIAL_B) return "serial-b";
    return "unknown";
}

// Families A and B are told by a test of the id, C and D by a single id each; an id outside them
// gives "unknown" rather than an error.
const char* ChipFamily(uint32_t chipId) {
    if (IsFamilyA(chipId)) return "A";
    if (IsFamilyB(chipId)) return "B";
    if (chipId == DEVID_C) return "C";
    if (chipId == DEVID_D) return "D";
    return "unknown";
}

}  // namespace

// Returns the text with its quotes, ready to be put in as a JSON value. Quotes, backslashes and
// control characters are escaped, so the paths with their backslashes stay readable to a parser:
// A\B becomes "A\\B". Other bytes pass unchanged.
std::string JsonText(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // Where char is signed, a byte such as 0xE9 is negative (-23) and would fall under the
        // test for control characters; as unsigned it is 233 and is copied as it is.
        unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

namespace {

// A time of 0 stands for something that has not happened or was not recorded, and becomes null
// without quotes.
std::string JsonDate(uint64_t fileTime) { return fileTime == 0 ? "null" : JsonText(Date(fileTime)); }

const char* JsonBool(bool value) { return value ? "true" : "false"; }

const char* SettingOriginName(SettingOrigin origin) {
    if (origin == SettingOrigin::Policy) return "policy";
    return origin == SettingOrigin::SettingsKey ? "settings-key" : "default";
}

// The policy key of the machine asked.
std::string PolicyKeyName(const AgentStatus& status) {
    return (status.host.empty() ? std::string() : status.host + "\\") + ROOT_NAME + POLICY_KEY_PATH;
}

// The opening brace must stay the first character: the list of kept backups cuts it off to join
// these fields to its own.
std::string JsonFile(const FileFacts& facts) {
    return std::string("{\"present\": ") + JsonBool(facts.present) + ", \"whole\": " + JsonBool(facts.whole) +
           ", \"valid\": " + JsonBool(facts.valid) + ", \"size\": " + std::to_string(facts.size) +
           ", \"time\": " + JsonDate(facts.time) + "}";
}

// name is the whole label with its padding. An absent file gets just "missing", as its size and
// time would say nothing.
std::string FileLine(const char* name, const FileFacts& facts) {
    if (!facts.present) return std::string(name) + "missing";
    return std::string(name) + (facts.whole ? "whole" : "NOT whole") + ", " + (facts.valid ? "valid" : "NOT valid") +
           ", " + std::to_string(facts.size) + " bytes, written " + Date(facts.time);
}

constexpr const char* SERVICE_STAYS_UP = "its service stays up until it is stopped, as on Windows";

// An agent that refused its start closed by itself; one that started a
// refresh was closed later (its own close after a failed rewrite, or its
// window's end): no WM_CLOSE from another program closes it.
std::string ClosedWords(const AgentStatus& status) {
    if (StartOutcomeFacts(status.lastOutcome).kind == OutcomeKind::Working) {
        return "the agent has closed since its start of " + Date(status.lastStart);
    }
    // The date is that of the start: an agent that refused its start closed then, and no separate
    // closing time is kept. For one that had started its refresh, the words above claim only that
    // it closed at some time after.
    return "the agent closed by itself on " + Date(status.lastStart);
}

// Follows activity rather than the running field, so an agent that closed and left its service up
// is explained instead of answered with a bare no.
std::string RunningWords(const AgentStatus& status) {
    switch (status.activity) {
        case AgentActivity::FirstRunWait:
            return "yes, waiting for its first pass, due " + Date(status.nextPass);
        case AgentActivity::Closed:
            return "no, " + ClosedWords(status);
        case AgentActivity::Working:
            return Paused(status) ? "yes, its refresh paused since " + Date(status.pausedSince) + " (notify stop)"
                                  : std::string("yes");
        case AgentActivity::NotRunning:
            break;
    }
    return "no";
}

// The same mark has two meanings: with a running agent it is normal progress, without one it is a
// write left unfinished.
std::string WholeWriteWords(const AgentStatus& status) {
    if (!status.wholeWritePending) return "none pending";
    if (status.running) return "under way (VireonWholeWrite = 1 until the part is verified)";
    return "PENDING (VireonWholeWrite = 1): the agent's own write was cut short; its next start writes it again from the backup, on the same board";
}

const char* ActivityName(AgentActivity activity) {
    switch (activity) {
        case AgentActivity::Working:
            return "working";
        case AgentActivity::FirstRunWait:
            return "first-run-wait";
        case AgentActivity::Closed:
            return "closed";
        case AgentActivity::NotRunning:
            break;
    }
    return "not-running";
}

// unitIndex counts from 0 and names the next unit to be written. With 16 pages, index 4 gives
// "unit 5 of 16 pages next" and index 16 gives "complete, 16 of 16 pages written". A count of 0
// means that no refresh has recorded its units yet.
std::string PassLine(const AgentStatus& status) {
    const char* units = status.bySectors ? "sectors" : "pages";
    if (status.unitCount == 0) return "no refresh started yet (next unit #" + std::to_string(status.unitIndex) + ")";
    if (status.unitIndex >= status.unitCount) {
        return "complete, " + std::to_string(status.unitCount) + " of " + std::to_string(status.unitCount) + " " +
               units + " written";
    }
    return "unit " + std::to_string(status.unitIndex + 1) + " of " + std::to_string(status.unitCount) + " " + units +
           " next";
}

const char* UnitWord(const AgentStatus& status) { return status.bySectors ? "sector" : "page"; }

// lostBitsSince tells whether there are counts at all: 0 means that nothing was counted, which is
// not the same as no bits lost. With 3 bits lost, worst unit 12 with 2, and a total of 7, the line
// reads "3 bits lost in the last pass (worst: page 12, 2 bits); 7 since" and the start of the
// count.
std::string HealthLine(const AgentStatus& status) {
    if (status.lostBitsSince == 0) return "no pass counted yet";
    std::string line = status.lostBits == 0 ? std::string("no bits lost in the last pass")
                                            : Bits(status.lostBits) + " lost in the last pass (worst: " +
                                                  UnitWord(status) + " " + std::to_string(status.lostBitsUnit) +
                                                  ", " + Bits(status.lostBitsWorst) + ")";
    // Keeps just the first ten characters of the formatted time.
    return line + "; " + std::to_string(status.lostBitsTotal) + " since " + Date(status.lostBitsSince).substr(0, 10);
}

}  // namespace

// Looks for each setting in the policy key, then in the settings key, then takes the default, and
// records which of them gave it. The result has one entry per rule, in the order of
// ADMINISTRATOR_SETTINGS. The policy key is opened and closed here; key stays the caller's.
std::vector<SettingFacts> ReadAdministratorSettings(platform::RegKey key, bool* policyKeyExists) {
    platform::RegKey policy = nullptr;
    if (platform::Registry().OpenKey(platform::HkeyLocalMachine(), POLICY_KEY_PATH, &policy) !=
        platform::ERROR_SUCCESS) {
        policy = nullptr;
    }
    *policyKeyExists = policy != nullptr;
    std::vector<SettingFacts> settings;
    for (const SettingRule& setting : ADMINISTRATOR_SETTINGS) {
        SettingFacts facts;
        facts.name = setting.name;
        facts.text = setting.kind == SettingKind::TimeOfDay;
        if (facts.text) {
            // Zeroed and one byte longer than the size passed, so the text has an end even when
            // the value fills all START_TIME_SIZE characters.
            char policyText[START_TIME_SIZE + 1] = {};
            char keyText[START_TIME_SIZE + 1] = {};
            if (FindStringValue(policy, setting.name, policyText, START_TIME_SIZE) == 1) {
                facts.origin = SettingOrigin::Policy;
                facts.value = std::string(policyText, strnlen(policyText, START_TIME_SIZE));
            } else if (FindStringValue(key, setting.name, keyText, START_TIME_SIZE) == 1) {
                facts.origin = SettingOrigin::SettingsKey;
                facts.value = std::string(keyText, strnlen(keyText, START_TIME_SIZE));
            } else {
                // The origin is left at its starting value, which stands for the default.
                facts.value = setting.defaultText;
            }
        } else {
            // The default goes in first and a value found overwrites it. This relies on a lookup
            // that finds nothing leaving the number alone, through both tries.
            facts.number = setting.defaultNumber;
            if (FindDwordValue(policy, setting.name, &facts.number) == 1) {
                facts.origin = SettingOrigin::Policy;
            } else if (FindDwordValue(key, setting.name, &facts.number) == 1) {
                facts.origin = SettingOrigin::SettingsKey;
            }
            // The number is kept as text too, so both formatters can print value for either kind;
            // facts.text tells the JSON whether it needs quotes.
            facts.value = std::to_string(facts.number);
        }
        settings.push_back(facts);
    }
    if (policy != nullptr) platform::Registry().CloseKey(policy);
    return settings;
}

// For this machine: a new status has no host, so the local branch of the reader is taken.
AgentStatus ReadAgentStatus(bool askServiceManager) {
    AgentStatus status;
    ReadAgentStatusInto(&status, askServiceManager);
    return status;
}

// For another machine, the caller must have set host, the results of its contacts and the service
// fields, and must have installed that machine's platform, before this call; askServiceManager is
// then not looked at. For this machine an empty host is enough.
void ReadAgentStatusInto(AgentStatus* into, bool askServiceManager) {
    AgentStatus& status = *into;
    bool remote = !status.host.empty();
    // Must come before the choice of the key, which falls back on the chip named in the backup.
    ReadBackup(&status);
    ReadRawCopy(&status);
    platform::RegKey key = ChooseSettingsKey(&status);
    ReadSettings(key, &status);
    if (key != nullptr) {
        ReadValues(key, &status);
        // Inside the test for the key because the list of kept backups is stored there; without it
        // their files are not looked for.
        ReadKeptBackups(key, &status);
        platform::Registry().CloseKey(key);
    }
    if (remote) {
        // No mutex of another machine can be opened: its service's state
        // stands in, with the last start's outcome (an agent that closed at
        // start leaves its service up).
        status.running = status.serviceAsked && status.serviceInstalled &&
                         status.serviceState == platform::SERVICE_RUNNING &&
                         StartOutcomeFacts(status.lastOutcome).kind == OutcomeKind::Working;
    } else {
        status.mutexHeld = MutexHeld(INSTANCE_MUTEX_NAME);
        status.serviceAsked = askServiceManager;
        if (askServiceManager) {
            status.serviceInstalled = platform::Service().QueryServiceState(SERVICE_NAME, &status.serviceState) != 0;
        }
        // When the service is asked, a held mutex is not enough: the service must be running too.
        // When it is not asked, the mutex alone decides.
        status.running = status.mutexHeld && (!askServiceManager || status.serviceState == platform::SERVICE_RUNNING);
    }
    // Between the two steps it ties together: it needs running from above, and the judgement below
    // needs activity to tell whether a pause counts.
    status.activity = Activity(status);
    JudgeHealth(&status);
}

// Expects a status already read and judged. The verdict follows the same order as ExitCode, so the
// text and the exit code of one status agree.
std::string FormatText(const AgentStatus& status) {
    const OutcomeFacts& outcome = StartOutcomeFacts(status.lastOutcome);
    std::string text;
    const char* verdict = !status.attention.empty()               ? "ATTENTION NEEDED"
                          : ExitCode(status) == EXIT_NOT_APPLICABLE ? "not applicable"
                                                                    : "healthy";
    // Parts left unread make ExitCode return EXIT_NOT_READ, for which the choice above would say
    // "healthy"; here that is replaced, as nobody can vouch for what was not seen. Reasons for
    // attention still come first.
    if (status.attention.empty() && !status.unread.empty()) verdict = "NOT READ WHOLE";
    text += "Vireon status" + (status.host.empty() ? std::string() : " of " + status.host) + ": " + verdict + "\n";
    // "!" marks a reason for attention, "?" a part that could not be read.
    for (const std::string& reason : status.attention) text += "  ! " + reason + "\n";
    for (const std::string& reason : status.unread) text += "  ? " + reason + "\n";
    if (SettingsRead(status)) {
        text += "  enabled:       " + std::string(status.enabled ? "yes" : "no") + " (" + status.settingsKey +
                (status.keyExists ? "" : ", missing") + ")\n";
    } else {
        text += "  enabled:       unknown (its registry was not read)\n";
    }
    // Neither source is available in this case, so the answer is unknown and not the "no" that
    // activity would give.
    if (!status.host.empty() && !status.serviceAsked) {
        text += "  running:       unknown (instance mutex not asked: no other machine can; service manager not reached)\n";
    } else {
        text += "  running:       " + RunningWords(status) + " (instance mutex " +
                (!status.host.empty() ? "not asked: no other machine can" : status.mutexHeld ? "held" : "not held");
        if (status.serviceAsked) text += std::string(", service ") + ServiceStateName(status);
        text += ")\n";
    }
    if (status.activity == AgentActivity::Closed) text += std::string("                 ") + SERVICE_STAYS_UP + "\n";
    if (status.boardKnown) {
        char chip[16];
        std::snprintf(chip, sizeof(chip), "0x%04X", status.chipId);
        text += std::string("  board:         chip ") + chip + " (family " + ChipFamily(status.chipId) +
                "), serial number \"" + status.serialNumber + "\"\n";
        text += std::string("  part:          ") + FlashKindName(status.geometry.flashKind) + ", " +
                std::to_string(status.geometry.totalSize) + " bytes, " + std::to_string(status.geometry.pageSize) +
                "-byte pages\n";
    } else {
        text += "  board:         unknown (no readable backup header)\n";
    }
    // Only an absent backup is explained by the wait; one that is already there is described like
    // any other.
    if (status.activity == AgentActivity::FirstRunWait && !status.backup.present) {
        text += "  backup:        none yet: the agent reads the flash and keeps it when its wait ends\n";
    } else {
        text += FileLine("  backup:        ", status.backup) + "\n";
    }
    text += FileLine("  raw copy:      ", status.rawCopy) + "\n";
    if (status.keptBackups.empty()) text += "  kept backups:  none\n";
    // The label is a temporary string, which lives until the end of this statement; FileLine
    // returns a string of its own, so nothing points to the label afterwards.
    for (const KeptBackup& kept : status.keptBackups)
        text += FileLine(("  kept backup:   \"" + kept.serialNumber + "\" in " + kept.file + ": ").c_str(), kept.facts) +
                "\n";
    text += "  pass:          " + PassLine(status) + "\n";
    text += "  flash write:   " + WholeWriteWords(status) + "\n";
    text += "  next pass:     " + Date(status.nextPass) + "\n";
    text += "  last pass:     " + Date(status.lastPass) + "\n";
    text += "  flash health:  " + HealthLine(status) + "\n";
    text += "  last restore:  " + Date(status.lastRestore);
    // A result has a meaning only together with a restore's time, so without one the result is not
    // mentioned.
    if (status.lastRestore != 0) text += std::string(", ") + RestoreResultWords(status.restoreResult);
    text += "\n";
    text += "  last start:    " + Date(status.lastStart) + ", " + outcome.words + "\n";
    text += "  ignored:       " + std::to_string(status.forgedMessages) +
            (status.forgedMessages == 1 ? " message" : " messages") +
            " to its window that it did not ask for (timer ticks not due, closes)\n";
    text += std::string("  settings:      from the policy key ") + PolicyKeyName(status) +
            (status.policyKeyExists ? "" : " (none)") + ", the settings key, the defaults\n";
    for (const SettingFacts& setting : status.settings) {
        text += "    " + setting.name + " = " + setting.value + " (" + SettingOriginName(setting.origin) + ")\n";
    }
    return text;
}

// The object is put together by hand, so commas and quotes are kept right here: texts go through
// JsonText, numbers and booleans are written bare, and what is unknown or does not apply becomes
// null in most places.
std::string FormatJson(const AgentStatus& status) {
    const OutcomeFacts& outcome = StartOutcomeFacts(status.lastOutcome);
    std::string json = "{\n";
    json += "  \"format\": 1,\n";
    // Stricter than an empty attention list: a part left unread also makes it false. It can be
    // true while "applicable" is false, as the two answer different questions.
    json += std::string("  \"healthy\": ") + JsonBool(status.attention.empty() && status.unread.empty()) + ",\n";
    // ExitCode looks at the outcome's kind last, so this is false only when there is neither a
    // reason for attention nor an unread part.
    json += std::string("  \"applicable\": ") + JsonBool(ExitCode(status) != EXIT_NOT_APPLICABLE) + ",\n";
    json += "  \"attention\": [";
    for (size_t i = 0; i < status.attention.size(); ++i) {
        if (i > 0) json += ", ";
        json += JsonText(status.attention[i]);
    }
    json += "],\n";
    json += "  \"settingsKey\": {\"path\": " + JsonText(status.settingsKey) + ", \"exists\": " +
            JsonBool(status.keyExists) + "},\n";
    json += "  \"policyKey\": {\"path\": " + JsonText(PolicyKeyName(status)) + ", \"exists\": " +
            JsonBool(status.policyKeyExists) + "},\n";
    json += "  \"settings\": [";
    for (size_t i = 0; i < status.settings.size(); ++i) {
        const SettingFacts& setting = status.settings[i];
        // Numbers go in without quotes and times of day as JSON strings.
        json += std::string(i > 0 ? ", " : "") + "{\"name\": " + JsonText(setting.name) +
                ", \"value\": " + (setting.text ? JsonText(setting.value) : setting.value) +
                ", \"from\": " + JsonText(SettingOriginName(setting.origin)) + "}";
    }
    json += "],\n";
    json += std::string("  \"enabled\": ") + JsonBool(status.enabled) + ",\n";
    json += std::string("  \"running\": ") + JsonBool(status.running) + ",\n";
    json += std::string("  \"instanceMutex\": ") + JsonBool(status.mutexHeld) + ",\n";
    // null says that the service manager was not asked or not reached, which is different from
    // "not-installed".
    json += "  \"service\": " + (status.serviceAsked ? JsonText(ServiceStateName(status)) : std::string("null")) +
            ",\n";
    json += "  \"agent\": " + JsonText(ActivityName(status.activity)) + ",\n";
    if (status.boardKnown) {
        const FlashGeometry& g = status.geometry;
        json += "  \"board\": {\"chipId\": " + std::to_string(status.chipId) + ", \"family\": " +
                JsonText(ChipFamily(status.chipId)) + ", \"serialNumber\": " + JsonText(status.serialNumber) +
                ", \"part\": " + JsonText(FlashKindName(g.flashKind)) + ", \"size\": " +
                std::to_string(g.totalSize) + ", \"pageSize\": " + std::to_string(g.pageSize) +
                ", \"pages\": " + std::to_string(g.pageCount) + ", \"sectors\": " + std::to_string(g.sectorCount) +
                "},\n";
    } else {
        json += "  \"board\": null,\n";
    }
    json += "  \"backup\": " + JsonFile(status.backup) + ",\n";
    json += "  \"rawCopy\": " + JsonFile(status.rawCopy) + ",\n";
    // The index is given as stored, counting from 0, where the text adds 1. A count of 0 is not
    // complete, although the index is then not below it.
    json += "  \"pass\": {\"index\": " + std::to_string(status.unitIndex) + ", \"units\": " +
            std::to_string(status.unitCount) + ", \"unit\": " + JsonText(UnitWord(status)) +
            ", \"complete\": " + JsonBool(status.unitCount != 0 && status.unitIndex >= status.unitCount) + "},\n";
    json += std::string("  \"wholeWritePending\": ") + JsonBool(status.wholeWritePending) + ",\n";
    json += "  \"nextPass\": " + JsonDate(status.nextPass) + ",\n";
    json += "  \"lastPass\": " + JsonDate(status.lastPass) + ",\n";
    // Without a restore's time the result is given as that of RESTORE_NONE, whatever the registry
    // holds, so the two fields cannot contradict each other.
    json += "  \"lastRestore\": {\"time\": " + JsonDate(status.lastRestore) + ", \"result\": " +
            JsonText(RestoreResultName(status.lastRestore != 0 ? status.restoreResult : RESTORE_NONE)) + "},\n";
    json += "  \"lastStart\": {\"time\": " + JsonDate(status.lastStart) + ", \"outcome\": " + JsonText(outcome.name) +
            ", \"code\": " + std::to_string(outcome.code) + ", \"words\": " + JsonText(outcome.words) + "},\n";
    json += "  \"forgedMessages\": " + std::to_string(status.forgedMessages) + ",\n";
    bool counted = status.lostBitsSince != 0;
    // worstUnit is null unless a pass was counted and lost bits, because a 0 would name the first
    // unit as the worst. The counts themselves stay numbers.
    json += "  \"health\": {\"lostBits\": " + std::to_string(status.lostBits) + ", \"worstUnit\": " +
            (counted && status.lostBits != 0 ? std::to_string(status.lostBitsUnit) : std::string("null")) +
            ", \"worstBits\": " + std::to_string(status.lostBitsWorst) + ", \"unit\": " +
            JsonText(UnitWord(status)) + ", \"total\": " + std::to_string(status.lostBitsTotal) +
            ", \"since\": " + JsonDate(status.lostBitsSince) + ", \"alarm\": " +
            std::to_string(status.lostBitsAlarm) + ", \"failing\": " +
            JsonBool(status.lostBits > status.lostBitsAlarm) + "},\n";
    json += "  \"keptBackups\": [";
    for (size_t i = 0; i < status.keptBackups.size(); ++i) {
        const KeptBackup& kept = status.keptBackups[i];
        std::string facts = JsonFile(kept.facts);
        // substr(1) drops the opening brace of the file's object, so its fields follow the serial
        // number and file name in one object, closed by the brace it still has at its end.
        json += std::string(i > 0 ? ", " : "") + "{\"serialNumber\": " + JsonText(kept.serialNumber) +
                ", \"file\": " + JsonText(kept.file) + ", " + facts.substr(1);
    }
    json += "],\n";
    // A pause that no longer counts is given as null, even if its time is still in the registry.
    json += "  \"pausedSince\": " + JsonDate(Paused(status) ? status.pausedSince : 0) + ",\n";
    json += "  \"host\": " + (status.host.empty() ? std::string("null") : JsonText(status.host)) + ",\n";
    json += "  \"unread\": [";
    for (size_t i = 0; i < status.unread.size(); ++i) json += std::string(i > 0 ? ", " : "") + JsonText(status.unread[i]);
    json += "]\n";
    json += "}\n";
    return json;
}

// The order is the rank: a reason for attention outweighs unread parts, and both outweigh an
// outcome that makes the agent not applicable here. EXIT_HEALTHY is what remains.
int ExitCode(const AgentStatus& status) {
    if (!status.attention.empty()) return EXIT_ATTENTION;
    if (!status.unread.empty()) return EXIT_NOT_READ;
    return StartOutcomeFacts(status.lastOutcome).kind == OutcomeKind::NotApplicable ? EXIT_NOT_APPLICABLE
                                                                                     : EXIT_HEALTHY;
}

// Explains why a notification would find no window, for the two states in which the agent's
// absence has a known cause.
std::string WhyNoWindow(const AgentStatus& status) {
    if (status.activity == AgentActivity::FirstRunWait) {
        return "the agent is waiting for its first pass, due " + Date(status.nextPass) +
               ", and has no window before then: it takes notifications after that date";
    }
    if (status.activity == AgentActivity::Closed) {
        return ClosedWords(status) + " (" + StartOutcomeFacts(status.lastOutcome).words +
               "), so nothing takes notifications; " + SERVICE_STAYS_UP;
    }
    // Empty for an agent that works and also for one that is not running, so an empty answer does
    // not prove that a window exists.
    return {};
}

}  // namespace status
