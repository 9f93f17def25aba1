// The memory of a simulated part, kept in its contents file: the raw bytes of
// the part, created erased when missing and written through on every change,
// so that the part holds its data across a restart.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/board_folder.h"
#include "sim/flash_part.h"
#include "sim/part_decay.h"

namespace sim {

// How much of a flash-changing operation takes effect: its first whole byte
// changes in full and, on a torn cut, the next one in part (partialBits: the
// bits of that change that got done, the rest as before).
struct ChangeExtent {
    uint32_t whole;
    bool partial;
    uint8_t partialBits;
};

class PartMemory {
public:
    // Opens the file at place (beneath its folder, never through a link), or
    // creates it erased (0xFF); an empty path keeps the memory without a
    // file. false with *error for a file that cannot be read, created or
    // written, or that does not hold exactly size bytes.
    bool Open(const BoardFolderPath& place, uint32_t size, std::string* error);

    uint32_t Size() const { return static_cast<uint32_t>(bytes_.size()); }
    const uint8_t* Bytes() const { return bytes_.data(); }

    // Parts decode only as many address lines as they have: offsets wrap.
    // The bytes as they stand: a part calls Age first, once for each read
    // command or block.
    uint8_t Read(uint32_t offset) const { return bytes_[offset & (Size() - 1)]; }
    // Turns the bits of the weeks that have ended by now, written through.
    void Age();
    // The bytes base … base + length − 1, which must lie inside the part.
    uint8_t* Range(uint32_t base) { return bytes_.data() + base; }

    // The power fails at the operation numbered after (counted from 1; 0:
    // never), inside it when tear is set; host hears of it.
    void SetPowerCut(const PartFaults& faults, PartHost* host);
    // The decay of the faults (none when its rate is 0), kept in decayFile
    // (empty: in memory only), on the time of host; false with *error when
    // the decay file cannot be read.
    bool SetDecay(const PartFaults& faults, PartHost* host, const BoardFolderPath& decayFile, std::string* error);

    // Every flash-changing operation of the part is one BeginChange, its
    // changes to Range() as the extent allows (changes counts them, in the
    // order the part makes them), and one EndChange over the bytes it may have
    // touched, which writes them through to the file before the operation
    // counts as done. After a cut the part is dead: nothing takes effect.
    // The decay due by now comes before the change.
    ChangeExtent BeginChange(uint32_t changes);
    void EndChange(uint32_t base, uint32_t length);
    uint32_t Operations() const { return operations_; }

private:
    struct FileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };

    void WriteThrough(uint32_t base, uint32_t length);

    std::vector<uint8_t> bytes_;
    std::unique_ptr<std::FILE, FileCloser> file_;

    PartDecay decay_;
    TimeSource* decayTime_ = nullptr;
    // The local time at one microsecond count of the time source, so that
    // each access reads the cheap counter only.
    bool anchored_ = false;
    uint64_t anchorFileTime_ = 0;
    uint64_t anchorMicroseconds_ = 0;

    uint32_t operations_ = 0;
    uint32_t cutAt_ = 0;
    bool tear_ = false;
    uint32_t seed_ = 0;
    PartHost* host_ = nullptr;
    bool cutting_ = false;  // the operation in progress is the one cut
    bool dead_ = false;
    std::string cutDescription_;
};

}  // namespace sim
