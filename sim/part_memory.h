// The memory of a simulated part, kept in its contents file: the raw bytes of
// the part, created erased when missing and written through on every change,
// so that the part holds its data across a restart.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class PartMemory {
public:
    // Opens the file at path, or creates it erased (0xFF); an empty path keeps
    // the memory without a file. false with *error for a file that cannot be
    // read, created or written, or that does not hold exactly size bytes.
    bool Open(const std::string& path, uint32_t size, std::string* error);

    uint32_t Size() const { return static_cast<uint32_t>(bytes_.size()); }
    const uint8_t* Bytes() const { return bytes_.data(); }

    // Parts decode only as many address lines as they have: offsets wrap.
    uint8_t Read(uint32_t offset) const { return bytes_[offset & (Size() - 1)]; }
    // The bytes base … base + length − 1, which must lie inside the part;
    // Commit writes them through after a change.
    uint8_t* Range(uint32_t base) { return bytes_.data() + base; }
    void Commit(uint32_t base, uint32_t length);

private:
    struct FileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };

    std::vector<uint8_t> bytes_;
    std::unique_ptr<std::FILE, FileCloser> file_;
};

}  // namespace sim
