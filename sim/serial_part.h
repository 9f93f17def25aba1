// Serial flash and serial EEPROM parts, decoded bit by bit from the lines the
// board drives (SPI mode 0).
#pragma once

#include <memory>

#include "sim/flash_part.h"
#include "sim/part_memory.h"
#include "sim/part_table.h"

namespace sim {

std::unique_ptr<FlashPart> MakeSerialPart(const PartFacts& facts, const PartFaults& faults, PartHost& host,
                                          PartMemory memory);

}  // namespace sim
