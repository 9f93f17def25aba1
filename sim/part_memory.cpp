/*
 * Holds a part's bytes in memory as the working copy and mirrors changes into an open file when
 * there is one. Open fills both, and SetPowerCut and SetDecay then arm the faults. A change runs
 * as BeginChange, edits through Range, then EndChange; the first applies due decay and says how
 * much may take effect, the second writes the range out. The operation count shared by the pair
 * decides when the power fails, after which further changes and decay stop.
 */
#include "sim/part_memory.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace sim {

namespace {

constexpr uint8_t ERASED = 0xFF;

}  // namespace

bool PartMemory::Open(const BoardFolderPath& place, uint32_t size, std::string* error) {
    bytes_.assign(size, ERASED);
    file_.reset();
    if (place.empty()) return true;

    std::string problem;
    file_.reset(OpenBeneath(place, O_RDWR, &problem));
    if (!file_ && errno == ENOENT) {
        // O_EXCL makes creation fail if a file has appeared since the first attempt, so its
        // contents are not overwritten with erased bytes.
        file_.reset(OpenBeneath(place, O_RDWR | O_CREAT | O_EXCL, &problem));
        if (!file_ || std::fwrite(bytes_.data(), 1, bytes_.size(), file_.get()) != bytes_.size() ||
            std::fflush(file_.get()) != 0) {
            if (file_) problem = place.Path() + ": " + std::strerror(errno);
            file_.reset();
            *error = "cannot create contents file " + problem;
            return false;
        }
        return true;
    }
    if (!file_) {
        *error = "cannot open contents file " + problem;
        return false;
    }
    const std::string path = place.Path();
    // One byte more than the part holds tells a longer file from a fitting one.
    std::vector<uint8_t> found(static_cast<size_t>(size) + 1);
    size_t count = std::fread(found.data(), 1, found.size(), file_.get());
    if (count != size) {
        file_.reset();
        std::string foundSize = count > size ? "more than " + std::to_string(size) : std::to_string(count);
        *error = "contents file " + path + " holds " + foundSize + " bytes; the part holds " + std::to_string(size);
        return false;
    }
    bytes_.assign(found.begin(), found.begin() + size);
    return true;
}

void PartMemory::SetPowerCut(const PartFaults& faults, PartHost* host) {
    cutAt_ = faults.powerCutAfter;
    tear_ = faults.powerCutTear;
    seed_ = faults.powerCutSeed;
    host_ = host;
}

bool PartMemory::SetDecay(const PartFaults& faults, PartHost* host, const BoardFolderPath& decayFile,
                          std::string* error) {
    // Only the address is kept, so the host's time source must outlive this memory.
    decayTime_ = &host->Time();
    return decay_.Open(decayFile, faults.decayBitsPerWeek, faults.decaySeed, error);
}

void PartMemory::Age() {
    if (!decay_.Enabled() || dead_) return;
    uint64_t microseconds = decayTime_->NowMicroseconds();
    if (!anchored_) {
        anchored_ = true;
        anchorFileTime_ = decayTime_->LocalFileTime();
        anchorMicroseconds_ = microseconds;
    }
    std::vector<uint32_t> changed;
    // FILETIME counts 100 ns units, hence the factor 10: 3,000,000 microseconds after the anchor
    // add 30,000,000.
    decay_.Age(anchorFileTime_ + (microseconds - anchorMicroseconds_) * 10, bytes_, &changed);
    for (uint32_t offset : changed) WriteThrough(offset, 1);
}

void PartMemory::WriteThrough(uint32_t base, uint32_t length) {
    if (!file_ || length == 0) return;
    std::fseek(file_.get(), static_cast<long>(base), SEEK_SET);
    std::fwrite(bytes_.data() + base, 1, length, file_.get());
    std::fflush(file_.get());
}

ChangeExtent PartMemory::BeginChange(uint32_t changes) {
    Age();
    if (dead_) return {0, false, 0};
    // The count starts at 1, so a cut at 0 could match only after the counter wraps; the second
    // test rules that out.
    if (++operations_ != cutAt_ || cutAt_ == 0) return {changes, false, 0};
    cutting_ = true;
    cutDescription_ = "power cut at flash-changing operation #" + std::to_string(operations_);
    if (!tear_ || changes == 0) return {changes, false, 0};
    // The seed and the operation number, so that a torn cut is repeatable.
    uint64_t mixed = Scramble(static_cast<uint64_t>(seed_) << 32 | operations_);
    // The remainder stays below changes, so one change is always left to be partial: with 256
    // changes and a remainder of 10, ten are whole and the eleventh is torn.
    uint32_t whole = static_cast<uint32_t>(mixed % changes);
    uint8_t bits = static_cast<uint8_t>(mixed >> 56);
    cutDescription_ += ", torn after " + std::to_string(whole) + " of its " + std::to_string(changes) + " byte changes";
    return {whole, true, bits};
}

void PartMemory::EndChange(uint32_t base, uint32_t length) {
    if (dead_) return;
    WriteThrough(base, length);
    decay_.Written(base, length, bytes_);
    if (!cutting_) return;
    // Set only after the write-through, so that what the cut operation did achieve still reaches
    // the file.
    dead_ = true;
    if (host_ != nullptr) host_->PowerLost(cutDescription_);
}

}  // namespace sim
