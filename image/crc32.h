// CRC-32 (IEEE 802.3, reflected, polynomial 0xEDB88320), table-driven: the
// one CRC of the tree, header-only so that the tests and the tools that read
// the agent's records compute the same.
#pragma once

#include <array>
#include <cstdint>

namespace crc32_detail {

constexpr std::array<uint32_t, 256> TABLE = [] {
    std::array<uint32_t, 256> table = {};
    for (uint32_t byte = 0; byte < 256; ++byte) {
        uint32_t crc = byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
        table[byte] = crc;
    }
    return table;
}();

}  // namespace crc32_detail

// CRC-32 of length bytes: the mark's digest of an image, of a prior chunk and
// of its own record.
inline uint32_t ImageDigest(const uint8_t* bytes, uint32_t length) {
    uint32_t crc = 0xFFFFFFFF;
    for (uint32_t i = 0; i < length; ++i) crc = crc32_detail::TABLE[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}
