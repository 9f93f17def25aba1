#include "tests/flash/part_harness.h"

#include <fstream>
#include <iterator>
#include <random>

namespace flash_test {

void SpiMaster::Select() {
    selected_ = true;
    Drive();
}

void SpiMaster::Deselect() {
    selected_ = false;
    Drive();
}

void SpiMaster::SendBits(uint8_t value, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        clockHigh_ = false;
        Drive();
        dataOut_ = (value >> (7 - i) & 1) != 0;
        Drive();
        clockHigh_ = true;
        Drive();
    }
}

void SpiMaster::Send(uint8_t value) { SendBits(value, 8); }

uint8_t SpiMaster::Receive() {
    uint8_t value = 0;
    for (int bit = 7; bit >= 0; --bit) {
        clockHigh_ = false;
        Drive();
        clockHigh_ = true;
        Drive();
        if (part_.DataIn()) value = static_cast<uint8_t>(value | 1 << bit);
    }
    return value;
}

std::vector<uint8_t> SpiMaster::Command(const std::vector<uint8_t>& bytes, uint32_t receiveCount) {
    Select();
    for (uint8_t value : bytes) Send(value);
    std::vector<uint8_t> received;
    for (uint32_t i = 0; i < receiveCount; ++i) received.push_back(Receive());
    Deselect();
    return received;
}

TempFolder::TempFolder() {
    std::random_device seed;
    path_ = std::filesystem::temp_directory_path() / ("vireon-flash-" + std::to_string(seed()));
    std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace flash_test
