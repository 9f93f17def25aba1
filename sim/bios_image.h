// A video BIOS image for a simulated board: ROM signature, length byte,
// checksum, a PCI data structure, and a board information block carrying the
// serial number and the bits that ask for a refresh.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Where the image keeps its board information block.
constexpr uint32_t SYNTHETIC_BLOCK_OFFSET = 0x7E00;

// size bytes (at least 32768, at most 16 MiB; otherwise an empty vector).
// The length byte covers the size up to 255 x 512 bytes; bytes past the
// image are erased (0xFF). The serial number is cut or padded with spaces
// to its 16 characters. Chips of families C and D also keep the bytes
// 0x7FF8-0x7FFB at size - 8 ... size - 5, as serial-flash boards do.
std::vector<uint8_t> MakeSyntheticBios(uint32_t deviceId, uint32_t size, const std::string& serial);

}  // namespace sim
