// A simulated flash part, one object behind a small interface, so that another
// model can be plugged into the board. Part facts live in a data table in the
// part's own source; a new part is a new row.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/board_folder.h"

namespace sim {

// Microseconds on the platform clock, read without moving it. Busy times of
// the parts run on it, so on the virtual clock they cost no wall time.
class TimeSource {
public:
    virtual ~TimeSource() = default;
    virtual uint64_t NowMicroseconds() = 0;
    // The local wall-clock time now as a FILETIME, which a part's decay
    // counts its weeks by. A source without a calendar of its own counts from
    // its start.
    virtual uint64_t LocalFileTime() { return NowMicroseconds() * 10; }
};

// What the part learns from the board it sits on.
class PartHost {
public:
    virtual ~PartHost() = default;
    // Address bytes of read and program commands (3, 2 or 0), from the board's
    // option byte (configuration byte 0x43 AND 0x48).
    virtual uint32_t AddressBytes() = 0;
    virtual TimeSource& Time() = 0;
    // An erase or program command has its flash address (0 for a chip
    // erase), whether or not the part then carries it out.
    virtual void WriteAddressed(uint32_t) {}
    // The power fails at a flash-changing operation (what says which and how);
    // the part's memory already holds the state at that instant. A board ends
    // the process here; a host that returns leaves the part dead.
    virtual void PowerLost(const std::string& what) = 0;
};

enum class PartKind { SerialA, SerialB, Eeprom32K, Eeprom64K, Parallel32K, Parallel64K, None };

// Fault settings of a part, read from the board file.
struct PartFaults {
    bool protectionStuck = false;      // status-register protection bits never change
    bool busyNeverClears = false;      // the busy bit stays set after the first busy operation
    uint32_t failBlockReads = 0;       // the first N driver block reads fail
    uint32_t failBlockWrites = 0;      // the first N driver block writes fail
    uint32_t dropProgramNumber = 0;    // the Nth program (page program or block write) is silently dropped; 0: none
    uint32_t dropProgramCount = 1;     // how many programs from the Nth on are dropped
    bool noIdentification = false;     // answers neither identification command
    // The board loses power at the Nth flash-changing operation of the process
    // (erase, program, status write); 0: never. With tear the cut falls inside
    // it, at a point the seed picks.
    uint32_t powerCutAfter = 0;
    bool powerCutTear = false;
    uint32_t powerCutSeed = 0;
    // Weak cells: this many programmed bits a week turn to 1, at cells the
    // seed picks (part_decay.h); 0: none.
    uint32_t decayBitsPerWeek = 0;
    uint32_t decaySeed = 0;
};

class FlashPart {
public:
    virtual ~FlashPart() = default;
    virtual uint32_t Size() const = 0;
    // The part's memory as it stands now (Size() bytes).
    virtual const uint8_t* Contents() const = 0;

    // Serial parts: every control-register write drives the three lines in;
    // DataIn is the line out. Parallel parts ignore them (DataIn reads 1).
    virtual void DriveLines(bool chipSelectHigh, bool clockHigh, bool dataOut) = 0;
    virtual bool DataIn() const = 0;

    // Parallel parts, through the driver's block functions and the ROM window.
    // Serial parts refuse the blocks and read 0xFF.
    virtual bool ReadBlock(uint32_t offset, uint32_t length, uint8_t* destination) = 0;
    virtual bool WriteBlock(uint32_t offset, uint32_t length, const uint8_t* source) = 0;
    virtual uint8_t ReadByte(uint32_t offset) = 0;

    // Flash-changing operations carried out since the part was made.
    virtual uint32_t FlashChanges() const = 0;
};

// Size of a part of that kind, in bytes (0 for None).
uint32_t PartSize(PartKind kind);
// Name used by board files and the command line: serial-a, serial-b,
// eeprom-32k, eeprom-64k, parallel-32k, parallel-64k, none.
const char* PartKindName(PartKind kind);
bool ParsePartKind(const std::string& name, PartKind* kind);
// The configuration byte 0x43 that a board with this part needs by default.
uint8_t DefaultOptionByte(PartKind kind);

// A part whose memory is the contents file at contents (created erased when
// missing, reached beneath its folder), written through as the part is
// written; an empty path gives
// a part whose memory lives only as long as it does. A decaying part keeps
// its decay file beside the contents file. Null for None (*error untouched)
// or when a file cannot be used (*error says why: unreadable, not creatable,
// or not of the part's size).
std::unique_ptr<FlashPart> MakeFlashPart(PartKind kind, const PartFaults& faults, PartHost& host,
                                         const BoardFolderPath& contents, std::string* error);

}  // namespace sim
