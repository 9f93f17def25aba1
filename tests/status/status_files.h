// The agent's files as it writes them, for the status tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace statustest {

void PutLe32(std::vector<uint8_t>* bytes, size_t offset, uint32_t value);
// A backup as the agent writes it, for a serial part of 128 KiB in four sectors.
std::vector<uint8_t> Backup(uint32_t chipId);
// The raw copy of the same image.
std::vector<uint8_t> RawCopy(uint32_t chipId);

}  // namespace statustest
