// Drives a simulated part directly: a manual clock, a host with a chosen
// address width, and a mode-0 master on the part's lines.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/flash_part.h"

namespace flash_test {

class ManualTime : public sim::TimeSource {
public:
    uint64_t NowMicroseconds() override { return now; }
    uint64_t now = 0;
};

class TestHost : public sim::PartHost {
public:
    uint32_t AddressBytes() override { return addressBytes; }
    sim::TimeSource& Time() override { return time; }
    void PowerLost(const std::string& what) override {
        powerLosses.push_back(what);
        if (atPowerLoss) atPowerLoss();
    }
    uint32_t addressBytes = 3;
    ManualTime time;
    std::vector<std::string> powerLosses;
    std::function<void()> atPowerLoss;
};

// The master side of the serial lines, as a mode-0 controller drives them:
// data set while the clock is low, the clock then raised.
class SpiMaster {
public:
    explicit SpiMaster(sim::FlashPart& part) : part_(part) {}

    void Select();
    void Deselect();
    void Send(uint8_t value);
    uint8_t Receive();
    // Only the first bits of a byte, most significant first.
    void SendBits(uint8_t value, uint32_t count);

    // One whole command: select, the bytes, receive count bytes, deselect.
    std::vector<uint8_t> Command(const std::vector<uint8_t>& bytes, uint32_t receiveCount = 0);

private:
    void Drive() { part_.DriveLines(!selected_, clockHigh_, dataOut_); }

    sim::FlashPart& part_;
    bool selected_ = false;
    bool clockHigh_ = false;
    bool dataOut_ = false;
};

}  // namespace flash_test
