#include "sim/part_memory.h"

#include <filesystem>
#include <system_error>

namespace sim {

namespace {

constexpr uint8_t ERASED = 0xFF;

}  // namespace

bool PartMemory::Open(const std::string& path, uint32_t size, std::string* error) {
    bytes_.assign(size, ERASED);
    file_.reset();
    if (path.empty()) return true;

    std::error_code code;
    bool exists = std::filesystem::exists(path, code);
    if (code) {
        *error = "contents file " + path + ": " + code.message();
        return false;
    }
    if (!exists) {
        file_.reset(std::fopen(path.c_str(), "w+b"));
        if (!file_ || std::fwrite(bytes_.data(), 1, bytes_.size(), file_.get()) != bytes_.size() ||
            std::fflush(file_.get()) != 0) {
            file_.reset();
            *error = "cannot create contents file " + path;
            return false;
        }
        return true;
    }

    file_.reset(std::fopen(path.c_str(), "r+b"));
    if (!file_) {
        *error = "cannot open contents file " + path + " for reading and writing";
        return false;
    }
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

void PartMemory::Commit(uint32_t base, uint32_t length) {
    if (!file_) return;
    std::fseek(file_.get(), static_cast<long>(base), SEEK_SET);
    std::fwrite(bytes_.data() + base, 1, length, file_.get());
    std::fflush(file_.get());
}

}  // namespace sim
