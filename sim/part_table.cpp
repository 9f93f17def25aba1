/*
 * Keeps the fixed properties of the simulated parts in one constant table and answers lookups from
 * it. Searches by kind go through FactsOf, which the size, name and option byte helpers share,
 * while ParsePartKind searches by name. ProgramDropped stands apart from the table and works on
 * the fault settings alone.
 */
#include "sim/part_table.h"

#include <array>

namespace sim {

namespace {

constexpr uint32_t KIB = 1024;
constexpr uint32_t MS = 1000;  // microseconds

// Option byte bits: 0x40 says a flash part is attached, 0x08 with it asks for
// three address bytes.
constexpr uint8_t OPTION_NONE = 0x00;
constexpr uint8_t OPTION_TWO_ADDRESS_BYTES = 0x40;
constexpr uint8_t OPTION_THREE_ADDRESS_BYTES = 0x48;

// Its opcode is NO_OPCODE, which the serial part refuses to match, so the answer length of 0 is
// never used as a divisor there.
constexpr IdentityCommand NO_IDENTITY = {};

// The none row must stay last, because FactsOf falls back to the final row. Values fill PartFacts
// by position, and a new row needs the array length raised.
constexpr std::array<PartFacts, 7> PART_TABLE = {{
    {PartKind::SerialA, "serial-a", PartFamily::SerialFlash, 128 * KIB, 256, OPTION_THREE_ADDRESS_BYTES, 0x52, 0x62,
     32 * KIB, {0x15, 0, 2, {0x1F, 0x60}}, 3 * MS, 450 * MS, 2500 * MS, 12 * MS},
    {PartKind::SerialB, "serial-b", PartFamily::SerialFlash, 128 * KIB, 128, OPTION_THREE_ADDRESS_BYTES, 0xD8, 0xC7,
     32 * KIB, {0xAB, 3, 1, {0x10}}, 2 * MS, 650 * MS, 3000 * MS, 10 * MS},
    {PartKind::Eeprom32K, "eeprom-32k", PartFamily::SerialEeprom, 32 * KIB, 64, OPTION_TWO_ADDRESS_BYTES, NO_OPCODE,
     NO_OPCODE, 0, NO_IDENTITY, 5 * MS, 0, 0, 5 * MS},
    {PartKind::Eeprom64K, "eeprom-64k", PartFamily::SerialEeprom, 64 * KIB, 128, OPTION_TWO_ADDRESS_BYTES, NO_OPCODE,
     NO_OPCODE, 0, NO_IDENTITY, 5 * MS, 0, 0, 5 * MS},
    {PartKind::Parallel32K, "parallel-32k", PartFamily::Parallel, 32 * KIB, 64, OPTION_TWO_ADDRESS_BYTES, NO_OPCODE,
     NO_OPCODE, 0, NO_IDENTITY, 0, 0, 0, 0},
    {PartKind::Parallel64K, "parallel-64k", PartFamily::Parallel, 64 * KIB, 128, OPTION_TWO_ADDRESS_BYTES, NO_OPCODE,
     NO_OPCODE, 0, NO_IDENTITY, 0, 0, 0, 0},
    {PartKind::None, "none", PartFamily::None, 0, 1, OPTION_NONE, NO_OPCODE, NO_OPCODE, 0,
     NO_IDENTITY, 0, 0, 0, 0},
}};

}  // namespace

const PartFacts& FactsOf(PartKind kind) {
    for (const PartFacts& facts : PART_TABLE)
        if (facts.kind == kind) return facts;
    return PART_TABLE.back();
}

bool ProgramDropped(const PartFaults& faults, uint32_t number) {
    if (faults.dropProgramNumber == 0 || number < faults.dropProgramNumber) return false;
    // With a first number of 3 and a count of 2, programs 3 and 4 are dropped: 5 - 3 is 2, not
    // below 2. The check above keeps the subtraction from going below zero, and no sum of the two
    // settings can overflow.
    return number - faults.dropProgramNumber < faults.dropProgramCount;
}

uint32_t PartSize(PartKind kind) { return FactsOf(kind).size; }

const char* PartKindName(PartKind kind) { return FactsOf(kind).name; }

// The match is exact and case-sensitive, "none" is accepted as a name, and kind is left untouched
// when false is returned.
bool ParsePartKind(const std::string& name, PartKind* kind) {
    for (const PartFacts& facts : PART_TABLE) {
        if (name == facts.name) {
            *kind = facts.kind;
            return true;
        }
    }
    return false;
}

uint8_t DefaultOptionByte(PartKind kind) { return FactsOf(kind).optionByte; }

}  // namespace sim
