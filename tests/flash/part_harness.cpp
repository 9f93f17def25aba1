/*
 * Plays the controller's side of the serial lines one edge at a time. Each change of select, clock
 * or data goes through Drive, which passes all three levels to the part together, so the part sees
 * the edges in the order made here.
 */
#include "tests/flash/part_harness.h"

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
        // Bit 7 goes first: 0xA0 with a count of 3 sends 1, 0, 1. The count must not exceed 8.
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

}  // namespace flash_test
