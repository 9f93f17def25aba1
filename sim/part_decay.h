// Weak cells of a simulated part: a fixed number of programmed bits (0) a
// week turn to 1, at cells a seed picks. The weeks are counted from the
// midnight before the part was first used with decay, and a week's bits all
// turn at the midnight that ends it. A cell programmed again holds its 0 as
// any other cell does, and may be picked again later. This is a fixed rate
// to exercise the refresh, not a physical law: cells do not age, and erased
// bits never move.
//
// What the decay has done is kept in a file beside the contents file, so
// that a restart, and the agent's own weeks on the virtual clock, go on from
// there.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim/board_folder.h"

namespace sim {

// The decay file: "key = value" lines.
struct DecayRecord {
    uint64_t start = 0;           // FILETIME of local time: the midnight the weeks count from
    uint32_t weeks = 0;           // weeks whose bits have turned
    uint64_t turned = 0;          // bits turned to 1 in all
    uint64_t mended = 0;          // of those, bits programmed to 0 again
    std::map<uint32_t, uint64_t> mendedInWeek;  // the same by the week of the write, the first week 0
    std::set<uint32_t> lost;      // bits turned and not mended: byte offset * 8 + bit number
};

constexpr uint64_t DECAY_WEEK = 7ull * 24 * 3600 * 10000000;

// A fixed scramble (splitmix64), so that a seed repeats what it picks: the
// decay's cells, a torn cut's extent.
uint64_t Scramble(uint64_t value);

// Where the decay file of a contents file lives.
std::string DecayFilePath(const std::string& contentsPath);
// false with *error for a file that is missing (errno ENOENT), unreadable,
// not the board's own (as OpenBeneath takes it) or not a decay file.
bool ReadDecayRecord(const BoardFolderPath& place, DecayRecord* record, std::string* error);

class PartDecay {
public:
    // Takes up the record at place (an empty one keeps it in memory only);
    // false with *error when the file is there and cannot be read.
    bool Open(const BoardFolderPath& place, uint32_t bitsPerWeek, uint32_t seed, std::string* error);
    bool Enabled() const { return bitsPerWeek_ != 0; }

    // Turns the bits of every week that has ended by now (a local FILETIME);
    // the offsets of the bytes changed go into changed. The first call
    // starts the count at the midnight before now.
    void Age(uint64_t now, std::vector<uint8_t>& bytes, std::vector<uint32_t>* changed);
    // After a change of the bytes base … base + length − 1: a lost bit that
    // reads 0 again is mended.
    void Written(uint32_t base, uint32_t length, const std::vector<uint8_t>& bytes);

private:
    void TurnWeek(std::vector<uint8_t>& bytes, std::vector<uint32_t>* changed);
    void Save();

    BoardFolderPath place_;
    uint32_t bitsPerWeek_ = 0;
    uint32_t seed_ = 0;
    bool started_ = false;
    DecayRecord record_;
};

}  // namespace sim
