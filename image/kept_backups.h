// Backups kept beside "\HVData.bin" when it is replaced by another image (a
// board swapped in, the programming tool's update): one file per board
// identity, "\HVData.<serial number as hex>.bin", in the backup's own form,
// at most KEPT_BACKUP_LIMIT of them; the oldest goes first. The store lists
// their serial numbers, oldest first, in "VireonKeptBackups".
#pragma once

#include <cstdint>

#include "device/board_context.h"
#include "platform/types.h"

constexpr uint32_t KEPT_BACKUP_LIMIT = 4;
constexpr const char* KEPT_BACKUPS_VALUE = "VireonKeptBackups";
constexpr uint32_t KEPT_SERIAL_SIZE = 16;

struct KeptBackupList {
    uint32_t count;
    char serialNumbers[KEPT_BACKUP_LIMIT][KEPT_SERIAL_SIZE + 1];  // terminated
};

// The list under the key; an empty one when missing or damaged.
KeptBackupList ReadKeptBackupList(platform::RegKey key);
// "\HVData.<32 hex digits>.bin" for a 16-byte serial number field (name holds
// at least KEPT_BACKUP_NAME_SIZE bytes).
constexpr uint32_t KEPT_BACKUP_NAME_SIZE = 1 + 7 + 2 * KEPT_SERIAL_SIZE + 4 + 1;
void KeptBackupName(const char* serialNumber, char* name);

// Before the backup is replaced by newImage: a whole, valid backup on disk
// that holds another image is kept under its serial number first. 1 when
// there was nothing to keep or it is kept; 0, logged, when it could not be
// kept (the backup must then not be replaced).
uint32_t KeepReplacedBackup(const BoardContext* board, const uint8_t* newImage);

// A start that finds on the flash a board whose backup was kept (its serial
// number and subsystem id, the board's chip) while "\HVData.bin" is another
// board's or missing makes the kept one the backup again, the other kept in
// its turn. 1 when it did.
uint32_t ReturnKeptBackup(BoardContext* board, const uint8_t* image);

// Removes what a replace of a listed kept backup left when it was cut.
void RemoveKeptBackupLeftovers();
