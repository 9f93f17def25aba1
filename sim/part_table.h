// The facts of every simulated flash part, one row per kind: sizes, pages,
// opcodes, identity answers and busy times. A new part is a new row.
#pragma once

#include <cstdint>

#include "sim/flash_part.h"

namespace sim {

enum class PartFamily {
    None,
    SerialFlash,   // programming only clears bits; erase commands set them
    SerialEeprom,  // a page write replaces the bytes it writes
    Parallel,      // page writes through the driver's block functions
};

// No such command on this part.
constexpr uint8_t NO_OPCODE = 0x00;

// The part's identification command: after the opcode and its dummy bytes
// the part sends its answer bytes, over and over while the clock runs.
struct IdentityCommand {
    uint8_t opcode = NO_OPCODE;
    uint8_t dummyBytes = 0;
    uint8_t answerLength = 0;
    uint8_t answer[2] = {};
};

struct PartFacts {
    PartKind kind;
    const char* name;
    PartFamily family;
    uint32_t size;        // bytes, a power of two (0 for none)
    uint32_t pageSize;    // bytes, a power of two
    uint8_t optionByte;   // configuration byte 0x43 of a board carrying it
    uint8_t sectorEraseOpcode;
    uint8_t chipEraseOpcode;
    uint32_t sectorSize;
    IdentityCommand identity;
    // Busy times, microseconds. A parallel part shows none: the driver
    // answers a block write only once the write cycle is over.
    uint32_t programUs;
    uint32_t sectorEraseUs;
    uint32_t chipEraseUs;
    uint32_t statusWriteUs;
};

// The row of that kind (the none row for a value outside the enumeration).
const PartFacts& FactsOf(PartKind kind);

// Whether the program numbered number (counted from 1) falls among the
// programs that the faults drop.
bool ProgramDropped(const PartFaults& faults, uint32_t number);

}  // namespace sim
