// Parallel page-write parts behind the driver's block functions and the ROM
// window.
#pragma once

#include <memory>

#include "sim/flash_part.h"
#include "sim/part_memory.h"
#include "sim/part_table.h"

namespace sim {

std::unique_ptr<FlashPart> MakeParallelPart(const PartFacts& facts, const PartFaults& faults, PartMemory memory);

}  // namespace sim
