/*
 * Stands in for the platform facilities with objects that record each display, port and memory
 * call and answer from fields the test has set. Calls end up as structs or text events in vectors,
 * which a test compares with what it expected, and replies start from a byte image built by Reply
 * or answer. DeviceFixture puts the doubles in force before it opens the log, so that log output
 * lands in LogCapture, and takes them out again after closing it. EscapeLog works differently: it
 * sits in front of another DisplayApi and notes the traffic passing through.
 */
#include "doubles.h"

#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "agent/agent_state.h"
#include "log/log.h"

namespace device_test {

// Widening each byte before shifting matters: a plain byte promotes to int, and a top byte of 0x80
// or more shifted by 24 would reach the sign bit. Bytes 43 08 01 80 give 0x80010843.
uint32_t Word(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

uint32_t Word(const std::vector<uint8_t>& bytes, size_t offset) {
    // The last valid offset is size minus 4: with 8 bytes, offset 4 is read and offset 5 throws.
    if (offset + 4 > bytes.size()) throw std::out_of_range("word beyond the bytes");
    return Word(bytes.data() + offset);
}

void PutWord(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
    // Lowest byte first, the inverse of Word. at() throws past the end, after the bytes that fit
    // have been stored.
    for (size_t i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}

namespace {

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "%x", value);
    return text;
}

std::string HexByte(uint8_t value) {
    char text[8];
    // Two digits at least, so 0x0a becomes "0a"; ports and addresses go through Hex and carry no
    // leading zeros.
    std::snprintf(text, sizeof(text), "%02x", value);
    return text;
}

}  // namespace

platform::DeviceContext RecordingDisplay::CreateDC(const char* driver, const char* device) {
    // Null is swapped for "-" first, because a std::string must not be built from a null pointer.
    created.push_back(std::string(driver != nullptr ? driver : "-") + "|" + (device != nullptr ? device : "-"));
    // A null driver alone marks an open by name; the name itself is recorded but does not affect
    // the answer.
    if (driver == nullptr) return namedOpens ? NamedDc() : nullptr;
    return fallbackOpens ? FallbackDc() : nullptr;
}

int RecordingDisplay::ExtEscape(platform::DeviceContext dc, int escape, int inputSize, const void* input,
                                int outputSize, void* output) {
    const uint8_t* bytes = static_cast<const uint8_t*>(input);
    // The packet is copied, so a test can inspect it after the caller's buffer has gone.
    sent.push_back({dc, escape, inputSize, outputSize, std::vector<uint8_t>(bytes, bytes + inputSize)});
    if (answer) reply = answer(sent.back().packet);
    // Copies the shorter of reply and output; output bytes past the reply keep their old values.
    // This happens whatever escapeResult is, so a failing call can still carry a plausible reply.
    size_t count = reply.size() < static_cast<size_t>(outputSize) ? reply.size() : static_cast<size_t>(outputSize);
    if (count > 0) std::memcpy(output, reply.data(), count);
    return escapeResult;
}

int RecordingDisplay::DeleteDC(platform::DeviceContext dc) {
    deleted.push_back(dc);
    return 1;
}

void RecordingDisplay::Reply(size_t size, const std::vector<std::pair<size_t, uint32_t>>& words) {
    // Clears the previous reply first, so no word of an earlier script survives.
    reply.assign(size, 0);
    for (const auto& [offset, value] : words) PutWord(reply, offset, value);
}

void RecordingPorts::OutDword(uint16_t port, uint32_t value) { events.push_back("out32 " + Hex(port) + " " + Hex(value)); }

uint32_t RecordingPorts::InDword(uint16_t port) {
    events.push_back("in32 " + Hex(port));
    return dwordValue;
}

void RecordingPorts::OutByte(uint16_t port, uint8_t value) { events.push_back("out8 " + Hex(port) + " " + HexByte(value)); }

uint8_t RecordingPorts::InByte(uint16_t port) {
    events.push_back("in8 " + Hex(port));
    return byteValue;
}

uint8_t RecordingMemory::ReadByte(uint32_t address) {
    events.push_back("r " + Hex(address));
    return readValue;
}

void RecordingMemory::WriteByte(uint32_t address, uint8_t value) { events.push_back("w " + Hex(address) + " " + HexByte(value)); }

uint32_t RecordingMemory::BufferAddress(const void* buffer, uint32_t length) {
    sharedBuffers.push_back({buffer, length});
    return bufferAddress;
}

uint32_t LogCapture::GetSystemDirectory(char* buffer, uint32_t size) {
    std::snprintf(buffer, size, "C:\\WINDOWS\\system32");
    // Measured after snprintf, so the length is that of the text really stored, without its
    // terminator.
    return static_cast<uint32_t>(std::strlen(buffer));
}

platform::Handle LogCapture::CreateFile(const char*, uint32_t, uint32_t, uint32_t, uint32_t) {
    return reinterpret_cast<platform::Handle>(0x77);
}

int LogCapture::WriteFile(platform::Handle, const void* buffer, uint32_t count, uint32_t* written) {
    text.append(static_cast<const char*>(buffer), count);
    *written = count;
    return 1;
}

int LogCapture::Count(const std::string& line) const {
    int count = 0;
    std::istringstream lines(text);
    std::string each;
    while (std::getline(lines, each)) {
        // getline removes the "\n" but leaves the "\r" of a CRLF ending, which would defeat the
        // comparison.
        if (!each.empty() && each.back() == '\r') each.pop_back();
        if (each == line) ++count;
    }
    return count;
}

void DeviceFixture::SetUp() {
    facilities.display = &display;
    facilities.deviceMemory = &memory;
    facilities.ports = &ports;
    facilities.clock = &clock;
    facilities.files = &log;
    Install();
    // Agent state is global, so it is zeroed to keep one test's settings out of the next.
    std::memset(&gAgentState, 0, sizeof(gAgentState));
    ASSERT_EQ(OpenLog(1), 1u);
}

void DeviceFixture::TearDown() {
    // Closed while the capture is still installed; the default Platform then replaces pointers to
    // members that die with the fixture.
    CloseLog(1);
    platform::InstallPlatform(platform::Platform());
}

void DeviceFixture::Install() { platform::InstallPlatform(facilities); }

}  // namespace device_test

namespace device_test {

int EscapeLog::ExtEscape(platform::DeviceContext dc, int escape, int inputSize, const void* input, int outputSize,
                         void* output) {
    // The inner call comes first because the entry needs its reply. Packets must hold at least 28
    // bytes and replies 12, as the words below are read without a size check.
    int result = inner_.ExtEscape(dc, escape, inputSize, input, outputSize, output);
    const uint8_t* packet = static_cast<const uint8_t*>(input);
    uint8_t* reply = static_cast<uint8_t*>(output);
    Entry entry = {Word(packet + 12), {Word(packet + 16), Word(packet + 20), Word(packet + 24)},
                   {Word(reply + 4), Word(reply + 8)}, result};
    // The reply words are read again so the entry shows what the caller receives; result stays the
    // inner driver's. The entry is stored afterwards, so rewrite finds just the earlier calls in
    // entries.
    if (rewrite) {
        rewrite(entry, reply);
        entry.replyWords[0] = Word(reply + 4);
        entry.replyWords[1] = Word(reply + 8);
    }
    entries.push_back(entry);
    return result;
}

}  // namespace device_test
