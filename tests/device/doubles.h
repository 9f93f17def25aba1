// Recording stand-ins for the seam facilities the device layer uses, and a
// fixture that installs them with the log switched on into memory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace device_test {

// Little-endian words, as the packets carry them.
uint32_t Word(const uint8_t* bytes);
uint32_t Word(const std::vector<uint8_t>& bytes, size_t offset);
void PutWord(std::vector<uint8_t>& bytes, size_t offset, uint32_t value);

struct SentEscape {
    platform::DeviceContext dc;
    int escape;
    int inputSize;
    int outputSize;
    std::vector<uint8_t> packet;
};

// Device contexts and escapes: records every call and answers with a
// scripted reply.
class RecordingDisplay : public platform::DisplayApi {
public:
    static platform::DeviceContext NamedDc() { return reinterpret_cast<platform::DeviceContext>(0x10); }
    static platform::DeviceContext FallbackDc() { return reinterpret_cast<platform::DeviceContext>(0x20); }

    bool namedOpens = true;     // CreateDC(null, name) gives NamedDc()
    bool fallbackOpens = true;  // CreateDC("DISPLAY", null) gives FallbackDc()
    int escapeResult = 1;
    std::vector<uint8_t> reply;  // copied to the output buffer, as far as it goes
    // When set, gives the reply for each packet instead.
    std::function<std::vector<uint8_t>(const std::vector<uint8_t>& packet)> answer;

    std::vector<std::string> created;  // "driver|device", "-" for null
    std::vector<SentEscape> sent;
    std::vector<platform::DeviceContext> deleted;

    bool EnumDisplayDevicesAvailable() override { return true; }
    int EnumDisplayDevices(uint32_t, platform::DisplayDevice*) override { return 0; }
    platform::DeviceContext CreateDC(const char* driver, const char* device) override;
    int ExtEscape(platform::DeviceContext dc, int escape, int inputSize, const void* input, int outputSize,
                  void* output) override;
    int DeleteDC(platform::DeviceContext dc) override;

    // Reply words at the given byte offsets, the rest zero.
    void Reply(size_t size, const std::vector<std::pair<size_t, uint32_t>>& words);
};

// Port instructions as text events: "cli", "sti", "out32 cf8 80010843",
// "in8 cff", ...; reads give the scripted values.
class RecordingPorts : public platform::PortApi {
public:
    uint32_t dwordValue = 0;
    uint8_t byteValue = 0;
    std::vector<std::string> events;

    void DisableInterrupts() override { events.push_back("cli"); }
    void EnableInterrupts() override { events.push_back("sti"); }
    void OutDword(uint16_t port, uint32_t value) override;
    uint32_t InDword(uint16_t port) override;
    void OutByte(uint16_t port, uint8_t value) override;
    uint8_t InByte(uint16_t port) override;
};

// Device memory as text events: "r 20001e4e", "w 20001e4e 0a".
class RecordingMemory : public platform::DeviceMemoryApi {
public:
    uint8_t readValue = 0;
    uint32_t bufferAddress = 0xC0001000;
    std::vector<std::string> events;
    std::vector<std::pair<const void*, uint32_t>> sharedBuffers;

    uint8_t ReadByte(uint32_t address) override;
    void WriteByte(uint32_t address, uint8_t value) override;
    uint32_t BufferAddress(const void* buffer, uint32_t length) override;
};

// A performance counter that moves by step on every read.
class SteppingClock : public platform::ClockApi {
public:
    uint64_t frequency = 10000000;
    uint64_t counter = 1000;
    uint64_t step = 1;
    uint64_t counterReads = 0;

    void GetLocalTime(platform::SystemTime* time) override { *time = {2003, 3, 1, 10, 14, 22, 5, 300}; }
    int SystemTimeToFileTime(const platform::SystemTime*, uint64_t*) override { return 0; }
    int FileTimeToSystemTime(uint64_t, platform::SystemTime*) override { return 0; }
    void Sleep(uint32_t) override {}
    int QueryPerformanceFrequency(uint64_t* value) override {
        *value = frequency;
        return frequency != 0;
    }
    int QueryPerformanceCounter(uint64_t* value) override {
        ++counterReads;
        counter += step;
        *value = counter;
        return 1;
    }
};

// The log file: collects what is written to it.
class LogCapture : public platform::FileApi {
public:
    std::string text;

    uint32_t GetSystemDirectory(char* buffer, uint32_t size) override;
    platform::Handle CreateFile(const char*, uint32_t, uint32_t, uint32_t, uint32_t) override;
    uint32_t GetFileSize(platform::Handle) override { return 0; }
    int GetFileTime(platform::Handle, uint64_t*) override { return 0; }
    int ReadFile(platform::Handle, void*, uint32_t, uint32_t*) override { return 0; }
    int WriteFile(platform::Handle, const void* buffer, uint32_t count, uint32_t* written) override;
    int FlushFileBuffers(platform::Handle) override { return 1; }
    int MoveFileReplace(const char*, const char*) override { return 0; }
    int DeleteFile(const char*) override { return 0; }
    int CloseHandle(platform::Handle) override { return 1; }

    // How many log lines equal line.
    int Count(const std::string& line) const;
};

// Installs the doubles above (display, memory and ports may be replaced by a
// test before Install) with the agent's log switched on into the capture.
class DeviceFixture : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Puts the current facility pointers in force.
    void Install();

    RecordingDisplay display;
    RecordingPorts ports;
    RecordingMemory memory;
    SteppingClock clock;
    LogCapture log;
    platform::Platform facilities;
};

}  // namespace device_test

namespace device_test {

// Passes every display call on to another DisplayApi (a simulated board) and
// keeps, for each escape, the function, the first three payload words and
// the first two reply payload words. rewrite may change a reply after the
// driver has answered.
class EscapeLog : public platform::DisplayApi {
public:
    struct Entry {
        uint32_t function;
        uint32_t words[3];
        uint32_t replyWords[2];
        int result;
    };

    explicit EscapeLog(platform::DisplayApi& inner) : inner_(inner) {}

    std::vector<Entry> entries;
    std::function<void(const Entry& entry, uint8_t* reply)> rewrite;

    bool EnumDisplayDevicesAvailable() override { return inner_.EnumDisplayDevicesAvailable(); }
    int EnumDisplayDevices(uint32_t index, platform::DisplayDevice* device) override {
        return inner_.EnumDisplayDevices(index, device);
    }
    platform::DeviceContext CreateDC(const char* driver, const char* device) override {
        return inner_.CreateDC(driver, device);
    }
    int ExtEscape(platform::DeviceContext dc, int escape, int inputSize, const void* input, int outputSize,
                  void* output) override;
    int DeleteDC(platform::DeviceContext dc) override { return inner_.DeleteDC(dc); }

private:
    platform::DisplayApi& inner_;
};

}  // namespace device_test
