/*
 * Ages a simulated part by turning programmed bits back to 1, a set number for each whole week
 * passed, and keeps a text record of them. Open loads the record or leaves its start to the first
 * Age; Age catches up on the weeks due through TurnWeek; Written strikes off lost cells that were
 * programmed again. They share record_, which Save puts on disk after a change.
 */
#include "sim/part_decay.h"

#include <fcntl.h>

#include <cerrno>
#include <bit>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <system_error>

namespace sim {

namespace {

constexpr uint64_t FILETIME_PER_DAY = 24ull * 3600 * 10000000;
// Random picks of a cell before the programmed ones are counted out instead.
constexpr uint32_t PICKS_BEFORE_SCAN = 64;

// A cell is programmed when it reads 0. Bit 19 is bit 3 of byte 2, so 0xF7 there makes it
// programmed.
bool Programmed(const std::vector<uint8_t>& bytes, uint64_t bit) { return (bytes[bit / 8] >> (bit % 8) & 1) == 0; }

uint64_t ProgrammedBits(const std::vector<uint8_t>& bytes) {
    uint64_t count = 0;
    for (uint8_t byte : bytes) count += 8 - static_cast<uint64_t>(std::popcount(byte));
    return count;
}

// The programmed bit numbered index among the programmed bits, in address order.
uint64_t NthProgrammedBit(const std::vector<uint8_t>& bytes, uint64_t index) {
    for (uint64_t bit = 0; bit < bytes.size() * 8ull; ++bit) {
        if (Programmed(bytes, bit) && index-- == 0) return bit;
    }
    return 0;
}

}  // namespace

uint64_t Scramble(uint64_t value) {
    value += 0x9E3779B97F4A7C15ull;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
    return value ^ (value >> 31);
}

std::string DecayFilePath(const std::string& contentsPath) { return contentsPath + ".decay"; }

// The fields go into a local record that is copied out only at the end, so a bad line leaves
// *record as it was. A missing key keeps its default.
bool ReadDecayRecord(const BoardFolderPath& place, DecayRecord* record, std::string* error) {
    std::string problem;
    std::FILE* file = OpenBeneath(place, O_RDONLY, &problem);
    if (file == nullptr) {
        *error = "cannot open the decay file " + problem;
        return false;
    }
    std::string text;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof(buffer), file)) > 0;) text.append(buffer, got);
    std::fclose(file);
    const std::string path = place.Path();
    std::istringstream in(text);
    DecayRecord read;
    std::string line;
    for (uint32_t number = 1; std::getline(in, line); ++number) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string key;
        std::string equals;
        fields >> key >> equals;
        bool good = equals == "=";
        if (key == "start") good = good && static_cast<bool>(fields >> read.start);
        else if (key == "weeks") good = good && static_cast<bool>(fields >> read.weeks);
        else if (key == "turned") good = good && static_cast<bool>(fields >> read.turned);
        else if (key == "mended") good = good && static_cast<bool>(fields >> read.mended);
        else if (key == "mended-by-week") {
            uint32_t week = 0;
            char colon = 0;
            uint64_t count = 0;
            while (fields >> week >> colon >> count) {
                if (colon != ':') break;
                read.mendedInWeek[week] = count;
            }
            // A wrong separator in the last pair, as in 3;5, is read up to the end of the line, so
            // eof alone would pass it. A list without pairs leaves colon at 0.
            good = good && fields.eof() && (colon == 0 || colon == ':');
        }
        else if (key == "lost") {
            for (uint32_t bit = 0; fields >> bit;) read.lost.insert(bit);
            good = good && fields.eof();
        } else {
            good = false;
        }
        if (!good) {
            *error = path + ":" + std::to_string(number) + ": not a line of a decay file";
            // Open takes ENOENT to mean that there is no file yet, so a malformed one must give
            // another value.
            errno = EINVAL;
            return false;
        }
    }
    *record = read;
    return true;
}

bool PartDecay::Open(const BoardFolderPath& place, uint32_t bitsPerWeek, uint32_t seed, std::string* error) {
    place_ = place;
    bitsPerWeek_ = bitsPerWeek;
    seed_ = seed;
    record_ = DecayRecord();
    started_ = false;
    if (bitsPerWeek == 0 || place.empty()) return true;
    if (!ReadDecayRecord(place, &record_, error)) {
        // Only a missing file counts as a new part, whose start the first Age sets. Any other
        // failure is reported, so that an unreadable record is not replaced by a fresh one.
        if (errno != ENOENT) return false;
        error->clear();
        return true;
    }
    started_ = true;
    return true;
}

void PartDecay::Age(uint64_t now, std::vector<uint8_t>& bytes, std::vector<uint32_t>* changed) {
    if (!Enabled()) return;
    if (!started_) {
        started_ = true;
        // Cut down to a whole day: a first call at 15:00 counts from 00:00 of that day.
        record_.start = now - now % FILETIME_PER_DAY;
        Save();
    }
    // With a clock set back before the start, the unsigned subtraction below would wrap to a huge
    // number of weeks.
    if (now < record_.start) return;
    uint64_t due = (now - record_.start) / DECAY_WEEK;
    if (due <= record_.weeks) return;
    while (record_.weeks < due) {
        // Counted first because TurnWeek mixes record_.weeks into its key: with 3 weeks done and 5
        // due, it runs as week 4, then 5.
        ++record_.weeks;
        TurnWeek(bytes, changed);
    }
    Save();
}

void PartDecay::TurnWeek(std::vector<uint8_t>& bytes, std::vector<uint32_t>* changed) {
    uint64_t bits = bytes.size() * 8ull;
    uint64_t programmed = ProgrammedBits(bytes);
    for (uint32_t turn = 0; turn < bitsPerWeek_ && programmed > 0; ++turn) {
        // The same seed, week, turn and contents lead to the same cell in every run.
        uint64_t key = static_cast<uint64_t>(seed_) << 32 ^ static_cast<uint64_t>(record_.weeks) << 20 ^ turn;
        uint64_t bit = bits;
        for (uint32_t pick = 0; pick < PICKS_BEFORE_SCAN && bit == bits; ++pick) {
            uint64_t candidate = Scramble(Scramble(key) + pick) % bits;
            if (Programmed(bytes, candidate)) bit = candidate;
        }
        // On a nearly erased part the random picks can all miss, so the cell is chosen by rank.
        // The loop condition keeps programmed above 0, so the modulo is valid and the rank exists.
        if (bit == bits) bit = NthProgrammedBit(bytes, Scramble(~key) % programmed);
        bytes[bit / 8] = static_cast<uint8_t>(bytes[bit / 8] | 1u << (bit % 8));
        changed->push_back(static_cast<uint32_t>(bit / 8));
        record_.lost.insert(static_cast<uint32_t>(bit));
        ++record_.turned;
        --programmed;
    }
}

void PartDecay::Written(uint32_t base, uint32_t length, const std::vector<uint8_t>& bytes) {
    if (!Enabled() || length == 0) return;
    bool mended = false;
    auto bit = record_.lost.lower_bound(base * 8u);
    while (bit != record_.lost.end() && *bit < (static_cast<uint64_t>(base) + length) * 8) {
        // A cell still at 1 after an erase or write stays lost; only a 0 shows that it was
        // programmed again.
        if (!Programmed(bytes, *bit)) {
            ++bit;
            continue;
        }
        bit = record_.lost.erase(bit);
        ++record_.mended;
        ++record_.mendedInWeek[record_.weeks];
        mended = true;
    }
    if (mended) Save();
}

// Replaced whole, as the agent's state files are, so that a kill leaves the
// old record or the new one; the temporary is reached as the contents file is.
void PartDecay::Save() {
    if (place_.empty()) return;
    const BoardFolderPath temporary = {place_.folder, place_.beneath + ".tmp"};
    std::string problem;
    std::FILE* out = OpenBeneath(temporary, O_WRONLY | O_CREAT | O_TRUNC, &problem);
    if (out == nullptr) {
        std::fprintf(stderr, "vireon: cannot write the decay file %s\n", problem.c_str());
        return;
    }
    std::ostringstream text;
    text << "# Vireon simulated decay: what the board's decay key has done to its part\n";
    text << "start = " << record_.start << "\n";
    text << "weeks = " << record_.weeks << "\n";
    text << "turned = " << record_.turned << "\n";
    text << "mended = " << record_.mended << "\n";
    text << "mended-by-week =";
    for (const auto& [week, count] : record_.mendedInWeek) text << " " << week << ":" << count;
    text << "\n";
    text << "lost =";
    for (uint32_t bit : record_.lost) text << " " << bit;
    text << "\n";
    const std::string whole = text.str();
    bool written = std::fwrite(whole.data(), 1, whole.size(), out) == whole.size();
    // fclose stands first so that it runs even after a short write. Its result counts because
    // buffered bytes may fail only then, and the rename must not put a partial file in place.
    written = std::fclose(out) == 0 && written;
    std::error_code failed;
    if (written) std::filesystem::rename(temporary.Path(), place_.Path(), failed);
    if (!written || failed)
        std::fprintf(stderr, "vireon: cannot write the decay file %s: %s\n", place_.Path().c_str(),
                     written ? failed.message().c_str() : "the write failed");
}

}  // namespace sim
