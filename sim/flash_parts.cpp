/*
 * Builds a simulated part from its row of facts: opens the memory, arms power cuts and decay on
 * it, then moves it into a parallel or serial model.
 */
#include "sim/flash_part.h"
#include "sim/parallel_part.h"
#include "sim/part_memory.h"
#include "sim/part_table.h"
#include "sim/serial_part.h"

namespace sim {

std::unique_ptr<FlashPart> MakeFlashPart(PartKind kind, const PartFaults& faults, PartHost& host,
                                         const BoardFolderPath& contents, std::string* error) {
    const PartFacts& facts = FactsOf(kind);
    if (facts.family == PartFamily::None) return nullptr;
    PartMemory memory;
    if (!memory.Open(contents, facts.size, error)) return nullptr;
    memory.SetPowerCut(faults, &host);
    // An empty contents path must stay empty here, since DecayFilePath would turn it into a file
    // named .decay.
    if (!memory.SetDecay(faults, &host, contents.empty() ? BoardFolderPath() : BoardFolderPath(contents.folder, DecayFilePath(contents.beneath)), error)) return nullptr;
    if (facts.family == PartFamily::Parallel) return MakeParallelPart(facts, faults, std::move(memory));
    return MakeSerialPart(facts, faults, host, std::move(memory));
}

}  // namespace sim
