#include "image/kept_backups.h"

#include <cstring>

#include "agent/agent_state.h"
#include "image/atomic_file.h"
#include "image/backup.h"
#include "image/checks.h"
#include "image/eeprom_info.h"
#include "log/log.h"
#include "platform/byte_order.h"
#include "platform/platform.h"
#include "settings/settings.h"

namespace {

// The count, then KEPT_BACKUP_LIMIT serial number fields.
constexpr uint32_t LIST_SIZE = 4 + KEPT_BACKUP_LIMIT * KEPT_SERIAL_SIZE;
constexpr uint32_t BACKUP_FILE_LIMIT = BACKUP_HEADER_SIZE + MAX_FLASH_SIZE;

bool SameSerial(const char* a, const char* b) { return std::strncmp(a, b, KEPT_SERIAL_SIZE) == 0; }

uint32_t WriteKeptBackupList(const KeptBackupList& list) {
    uint8_t stored[LIST_SIZE] = {};
    StoreLittleEndian32(stored, list.count);
    for (uint32_t i = 0; i < list.count; ++i)
        std::memcpy(stored + 4 + i * KEPT_SERIAL_SIZE, list.serialNumbers[i], KEPT_SERIAL_SIZE);
    return WriteBinaryValue(gAgentState.settingsKey, KEPT_BACKUPS_VALUE, stored, sizeof(stored));
}

void KeptBackupPath(const char* serialNumber, char* path) {
    char name[KEPT_BACKUP_NAME_SIZE];
    KeptBackupName(serialNumber, name);
    BuildSystemFilePath(path, name);
}

// 1 with the bytes, their size and the facts of a whole backup file at path
// whose image is a valid BIOS.
uint32_t ReadValidBackupFile(const char* path, uint8_t* contents, uint32_t* size, BackupHeaderFacts* facts) {
    platform::Handle file = OpenFileForReading(path);
    if (file == platform::InvalidHandle()) return 0;
    uint32_t read = ReadOpenFile(file, contents, BACKUP_FILE_LIMIT, size);
    platform::Files().CloseHandle(file);
    return read == 1 && ReadWholeValidBackup(contents, *size, facts) == 1 ? 1 : 0;
}

// Keeps a whole, valid backup under its serial number. The list is saved
// first, so that whatever a cut leaves behind is a listed name (its
// temporary file removed by the next start, a missing file shown as such by
// the status), never a file no one knows of; the oldest beyond the limit
// goes last, once the new one is there.
uint32_t KeepBackupContents(const uint8_t* contents, uint32_t size, const BackupHeaderFacts& facts) {
    KeptBackupList listed = ReadKeptBackupList(gAgentState.settingsKey);
    KeptBackupList kept = {};
    for (uint32_t i = 0; i < listed.count; ++i) {
        if (!SameSerial(listed.serialNumbers[i], facts.serialNumber))
            std::memcpy(kept.serialNumbers[kept.count++], listed.serialNumbers[i], KEPT_SERIAL_SIZE + 1);
    }
    char dropped[KEPT_SERIAL_SIZE + 1] = {};
    bool drop = kept.count == KEPT_BACKUP_LIMIT;
    if (drop) {
        std::memcpy(dropped, kept.serialNumbers[0], sizeof(dropped));
        std::memmove(kept.serialNumbers[0], kept.serialNumbers[1], (KEPT_BACKUP_LIMIT - 1) * sizeof(dropped));
        --kept.count;
    }
    std::memcpy(kept.serialNumbers[kept.count], facts.serialNumber, KEPT_SERIAL_SIZE);
    kept.serialNumbers[kept.count++][KEPT_SERIAL_SIZE] = '\0';

    char path[SYSTEM_FILE_PATH_SIZE];
    KeptBackupPath(facts.serialNumber, path);
    if (WriteKeptBackupList(kept) == 0 || ReplaceFileContents(path, contents, size) != REPLACE_WRITTEN) {
        LogWithPath("KTXVR: Could not keep the backup it replaces, the backup is not replaced: ", path);
        return 0;
    }
    LogWithPath("KTXVR: The backup it replaces is kept in a file named: ", path);
    if (drop) {
        char droppedPath[SYSTEM_FILE_PATH_SIZE];
        KeptBackupPath(dropped, droppedPath);
        platform::Files().DeleteFile(droppedPath);
    }
    return 1;
}

}  // namespace

KeptBackupList ReadKeptBackupList(platform::RegKey key) {
    uint8_t stored[LIST_SIZE] = {};
    KeptBackupList list = {};
    if (ReadBinaryValue(key, KEPT_BACKUPS_VALUE, stored, sizeof(stored)) == 0) return list;
    uint32_t count = LoadLittleEndian32(stored);
    list.count = count <= KEPT_BACKUP_LIMIT ? count : 0;
    for (uint32_t i = 0; i < list.count; ++i)
        std::memcpy(list.serialNumbers[i], stored + 4 + i * KEPT_SERIAL_SIZE, KEPT_SERIAL_SIZE);
    return list;
}

void KeptBackupName(const char* serialNumber, char* name) {
    constexpr char HEX[] = "0123456789abcdef";
    std::memcpy(name, "\\HVData.", 8);
    char* digit = name + 8;
    bool ended = false;
    // The field as the backup's header holds it: zeros after its end.
    for (uint32_t i = 0; i < KEPT_SERIAL_SIZE; ++i) {
        ended = ended || serialNumber[i] == '\0';
        uint8_t byte = ended ? 0 : static_cast<uint8_t>(serialNumber[i]);
        *digit++ = HEX[byte >> 4];
        *digit++ = HEX[byte & 0x0F];
    }
    std::memcpy(digit, ".bin", 5);
}

uint32_t KeepReplacedBackup(const BoardContext* board, const uint8_t* newImage) {
    char path[SYSTEM_FILE_PATH_SIZE];
    BuildSystemFilePath(path, BACKUP_FILE_NAME);
    uint8_t contents[BACKUP_FILE_LIMIT];
    uint32_t size = 0;
    BackupHeaderFacts facts = {};
    // A damaged backup is no undo of anything: nothing to keep.
    if (ReadValidBackupFile(path, contents, &size, &facts) == 0) return 1;
    uint32_t total = facts.geometry.totalSize;
    if (total == board->geometry.totalSize && std::memcmp(contents + BACKUP_HEADER_SIZE, newImage, total) == 0) return 1;
    return KeepBackupContents(contents, size, facts);
}

namespace {

// A BIOS whose board information block no longer shows its serial number may
// still be a backup's image with lost bits, or a cut write of it: then it
// has every bit set that the image has, and two boards' serial numbers differ
// in some bit that one has set and the other not.
bool MayBeCopyOfBackup(const BoardContext* board, const uint8_t* image, const uint8_t* contents,
                       const BackupHeaderFacts& facts) {
    uint32_t total = facts.geometry.totalSize;
    const uint8_t* backupImage = contents + BACKUP_HEADER_SIZE;
    return facts.chipId == board->deviceId && total <= board->romSize && MayHoldBoardBlockOf(image, backupImage) == 1 &&
           !ClearsBitsOfImage(board, image, backupImage, total);
}

// The serial number of the kept backup such a BIOS may be a copy of; false
// when none or more than one is.
bool KeptBackupOfUnshownBoard(const BoardContext* board, const uint8_t* image, char* serialNumber) {
    KeptBackupList list = ReadKeptBackupList(gAgentState.settingsKey);
    uint32_t found = 0;
    for (uint32_t i = 0; i < list.count; ++i) {
        char path[SYSTEM_FILE_PATH_SIZE];
        KeptBackupPath(list.serialNumbers[i], path);
        uint8_t kept[BACKUP_FILE_LIMIT];
        uint32_t size = 0;
        BackupHeaderFacts facts = {};
        if (ReadValidBackupFile(path, kept, &size, &facts) == 0 || !MayBeCopyOfBackup(board, image, kept, facts)) continue;
        std::memcpy(serialNumber, list.serialNumbers[i], KEPT_SERIAL_SIZE + 1);
        ++found;
    }
    return found == 1;
}

}  // namespace

uint32_t ReturnKeptBackup(BoardContext* board, const uint8_t* image) {
    BoardIdentity shown = {};
    GetBoardInfo(board, image, &shown.chipId, &shown.checksumByte, &shown.subsystemId, shown.serialNumber);
    bool serialShown = shown.serialNumber[0] != '\0';

    char backupPath[SYSTEM_FILE_PATH_SIZE];
    BuildSystemFilePath(backupPath, BACKUP_FILE_NAME);
    uint8_t current[BACKUP_FILE_LIMIT];
    uint32_t currentSize = 0;
    BackupHeaderFacts currentFacts = {};
    bool currentValid = ReadValidBackupFile(backupPath, current, &currentSize, &currentFacts) == 1;
    char serialNumber[KEPT_SERIAL_SIZE + 1] = {};
    if (serialShown) {
        if (currentValid && SameSerial(currentFacts.serialNumber, shown.serialNumber)) return 0;
        // A backup of an image whose board information block had lost bits
        // shows no serial number; where it still has every set bit of the
        // block the flash shows it is this board's, likely its newer BIOS.
        if (currentValid && currentFacts.serialNumber[0] == '\0' &&
            MayBeBoardOf(board, current + BACKUP_HEADER_SIZE, image) == 1)
            return 0;
        std::memcpy(serialNumber, shown.serialNumber, KEPT_SERIAL_SIZE);
    } else {
        if (!currentValid || MayBeCopyOfBackup(board, image, current, currentFacts)) return 0;
        if (!KeptBackupOfUnshownBoard(board, image, serialNumber)) return 0;
    }

    char keptPath[SYSTEM_FILE_PATH_SIZE];
    KeptBackupPath(serialNumber, keptPath);
    uint8_t kept[BACKUP_FILE_LIMIT];
    uint32_t keptSize = 0;
    BackupHeaderFacts keptFacts = {};
    if (ReadValidBackupFile(keptPath, kept, &keptSize, &keptFacts) == 0) return 0;
    // The kept image must show this very board: its chip, its serial number
    // and, where the board still shows it, its subsystem id.
    BoardIdentity keptIdentity = {};
    GetBoardInfo(board, kept + BACKUP_HEADER_SIZE, &keptIdentity.chipId, &keptIdentity.checksumByte,
                 &keptIdentity.subsystemId, keptIdentity.serialNumber);
    if (keptFacts.chipId != board->deviceId || !SameSerial(keptIdentity.serialNumber, serialNumber) ||
        (serialShown && keptIdentity.subsystemId != shown.subsystemId)) {
        LogWithPath("KTXVR: The backup kept for this serial number is of another board, it is not used: ", keptPath);
        return 0;
    }
    if (currentValid && KeepBackupContents(current, currentSize, currentFacts) == 0) return 0;
    if (ReplaceFileContents(backupPath, kept, keptSize) != REPLACE_WRITTEN) {
        LogMessage("KTXVR: Could write to the backup file");
        return 0;
    }
    LogWithPath("KTXVR: The board of a kept backup is back, its backup is the backup again: ", keptPath);
    return 1;
}

void RemoveKeptBackupLeftovers() {
    KeptBackupList list = ReadKeptBackupList(gAgentState.settingsKey);
    for (uint32_t i = 0; i < list.count; ++i) {
        char path[SYSTEM_FILE_PATH_SIZE];
        KeptBackupPath(list.serialNumbers[i], path);
        RemoveReplaceLeftover(path);
    }
}
