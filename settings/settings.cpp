#include "settings/settings.h"

#include <cstring>

#include "agent/agent_state.h"
#include "platform/platform.h"
#include "platform/byte_order.h"
#include "platform/text.h"

namespace {

// RegEnumValueA's name capacity for the lookup; a longer name ends the search.
constexpr uint32_t VALUE_NAME_CAPACITY = 255;

constexpr const char* WHOLE_WRITE_SCOPE = "VireonWholeWriteScope";

enum class ValueReader { Dword, Binary, String, Any };

struct FoundValue {
    uint32_t index;
    uint32_t type;
    uint32_t dataSize;  // asked only by the readers that look at it (Dword, Any)
};

bool TypeAccepted(ValueReader reader, uint32_t type, uint32_t dataSize) {
    switch (reader) {
        case ValueReader::Any:
            return true;
        case ValueReader::Dword:
            return type == platform::REG_DWORD || (type == platform::REG_BINARY && dataSize == 4);
        case ValueReader::Binary:
            return type == platform::REG_BINARY;
        case ValueReader::String:
            return type == platform::REG_SZ;
    }
    return false;
}

// Enumerates the key's values from index 0 until a call fails; a value with
// the name but a type the reader does not accept is passed over. 1 with the
// match, 0 when the value counts as missing.
uint32_t FindValue(platform::RegKey key, const char* name, ValueReader reader, FoundValue* found) {
    // One byte beyond the capacity stays zero, so the name is always terminated.
    char valueName[VALUE_NAME_CAPACITY + 1];
    for (uint32_t index = 0;; ++index) {
        std::memset(valueName, 0, sizeof(valueName));
        uint32_t nameLength = VALUE_NAME_CAPACITY;
        uint32_t type = platform::REG_NONE;
        uint32_t dataSize = 0;
        bool sized = reader == ValueReader::Dword || reader == ValueReader::Any;
        long result = platform::Registry().EnumValue(key, index, valueName, &nameLength, &type, nullptr,
                                                     sized ? &dataSize : nullptr);
        if (result != platform::ERROR_SUCCESS) return 0;
        if (CompareTextNoCase(valueName, name) == 0 && TypeAccepted(reader, type, dataSize)) {
            *found = FoundValue{index, type, dataSize};
            return 1;
        }
    }
}

// The second enumeration at the found index, now fetching the data into
// capacity bytes. 1 when the data arrived.
uint32_t FetchValueData(platform::RegKey key, uint32_t index, uint8_t* data, uint32_t capacity) {
    char valueName[VALUE_NAME_CAPACITY + 1] = {};
    uint32_t nameLength = VALUE_NAME_CAPACITY;
    // The capacity goes in with the call, so data larger than the buffer makes it fail and the
    // value counts as missing. Shorter data succeeds and leaves the rest of the buffer as the
    // caller prepared it.
    uint32_t dataLength = capacity;
    long result = platform::Registry().EnumValue(key, index, valueName, &nameLength, nullptr, data, &dataLength);
    return result == platform::ERROR_SUCCESS ? 1 : 0;
}

uint32_t ReadValueData(platform::RegKey key, const char* name, ValueReader reader, uint8_t* data,
                       uint32_t capacity) {
    FoundValue found = {};
    if (FindValue(key, name, reader, &found) == 0) return 0;
    return FetchValueData(key, found.index, data, capacity);
}

// Whole seconds of a stored date; a date the clock cannot convert counts as
// never planned.
uint64_t DropSubSeconds(uint64_t fileTime) {
    // The trip through date fields also drops everything finer than a millisecond. A date 7.3
    // seconds into a minute, 73,000,000 units of 100 ns, comes back at 70,000,000.
    platform::SystemTime fields = {};
    if (platform::Clock().FileTimeToSystemTime(fileTime, &fields) == 0) return 0;
    fields.wMilliseconds = 0;
    uint64_t whole = 0;
    if (platform::Clock().SystemTimeToFileTime(&fields, &whole) == 0) return 0;
    return whole;
}

}  // namespace

uint32_t ReadDwordValue(platform::RegKey key, const char* name, uint32_t defaultValue) {
    uint8_t data[4] = {};
    if (ReadValueData(key, name, ValueReader::Dword, data, sizeof(data)) == 0) return defaultValue;
    return LoadLittleEndian32(data);
}

uint32_t ReadBinaryValue(platform::RegKey key, const char* name, void* buffer, uint32_t size) {
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    if (ReadValueData(key, name, ValueReader::Binary, bytes, size) == 1) return 1;
    // Also reached when the value was found but its data could not be fetched, so a caller that
    // ignores the result, as ReadFileTimeValue does, reads zeros.
    std::memset(bytes, 0, size);
    return 0;
}

uint32_t ReadStringValue(platform::RegKey key, const char* name, char* buffer, uint32_t size,
                         const char* defaultText) {
    // A stored text that fills the buffer exactly may arrive without a terminator, so startTime
    // must be read through a longer, zeroed copy.
    if (ReadValueData(key, name, ValueReader::String, reinterpret_cast<uint8_t*>(buffer), size) == 1) return 1;
    CopyTextBounded(buffer, defaultText, size);
    return 0;
}

uint32_t WriteDwordValue(platform::RegKey key, const char* name, uint32_t value) {
    uint8_t data[4];
    StoreLittleEndian32(data, value);
    // Success becomes exactly 1 because the callers join several results with &.
    return platform::Registry().SetValue(key, name, platform::REG_DWORD, data, sizeof(data)) ==
                   platform::ERROR_SUCCESS
               ? 1
               : 0;
}

uint32_t WriteBinaryValue(platform::RegKey key, const char* name, const void* data, uint32_t size) {
    return platform::Registry().SetValue(key, name, platform::REG_BINARY, static_cast<const uint8_t*>(data),
                                         size) == platform::ERROR_SUCCESS
               ? 1
               : 0;
}

uint64_t ReadFileTimeValue(platform::RegKey key, const char* name) {
    uint8_t stored[8] = {};
    ReadBinaryValue(key, name, stored, sizeof(stored));
    // The high word is widened before the shift; shifting a 32-bit value by 32 is undefined.
    return static_cast<uint64_t>(LoadLittleEndian32(stored + 4)) << 32 | LoadLittleEndian32(stored);
}

uint32_t WriteFileTimeValue(platform::RegKey key, const char* name, uint64_t fileTime) {
    uint8_t stored[8];
    StoreLittleEndian32(stored, static_cast<uint32_t>(fileTime));
    StoreLittleEndian32(stored + 4, static_cast<uint32_t>(fileTime >> 32));
    return WriteBinaryValue(key, name, stored, sizeof(stored));
}

uint32_t FindBinaryValue(platform::RegKey key, const char* name, void* buffer, uint32_t size, uint32_t* length) {
    *length = 0;
    std::memset(buffer, 0, size);
    FoundValue found = {};
    if (FindValue(key, name, ValueReader::Any, &found) == 0) return 0;
    if (found.type != platform::REG_BINARY || found.dataSize > size) return 1;
    if (FetchValueData(key, found.index, static_cast<uint8_t*>(buffer), size) == 1) *length = found.dataSize;
    return 1;
}

void OpenPolicyKey() {
    gAgentState.policyKey = nullptr;
    platform::Registry().OpenKey(platform::HkeyLocalMachine(), POLICY_KEY_PATH, &gAgentState.policyKey);
}

uint32_t FindDwordValue(platform::RegKey key, const char* name, uint32_t* value) {
    uint8_t data[4] = {};
    if (key == nullptr || ReadValueData(key, name, ValueReader::Dword, data, sizeof(data)) == 0) return 0;
    *value = LoadLittleEndian32(data);
    return 1;
}

uint32_t FindStringValue(platform::RegKey key, const char* name, char* buffer, uint32_t size) {
    if (key == nullptr) return 0;
    return ReadValueData(key, name, ValueReader::String, reinterpret_cast<uint8_t*>(buffer), size);
}

uint32_t ReadSettingDword(const char* name, uint32_t defaultValue) {
    uint32_t value = defaultValue;
    if (FindDwordValue(gAgentState.policyKey, name, &value) == 1) return value;
    return ReadDwordValue(gAgentState.settingsKey, name, defaultValue);
}

uint32_t ReadSettingString(const char* name, char* buffer, uint32_t size, const char* defaultText) {
    if (FindStringValue(gAgentState.policyKey, name, buffer, size) == 1) return 1;
    return ReadStringValue(gAgentState.settingsKey, name, buffer, size, defaultText);
}

uint32_t LoadSettings() {
    AgentState& state = gAgentState;
    platform::RegKey key = state.settingsKey;
    state.refreshInterval = ReadSettingDword("VireonInterval", DEFAULT_REFRESH_INTERVAL);
    state.refreshIndex = ReadDwordValue(key, "HVIndex", 0);
    state.pageTimer = ReadSettingDword("VireonPageTimer", DEFAULT_PAGE_TIMER);
    state.sectorTimer = ReadSettingDword("VireonSectorTimer", DEFAULT_SECTOR_TIMER);
    state.waitOnFirstRun = ReadSettingDword("HVSettings", DEFAULT_HV_SETTINGS) & 1;

    uint64_t nextRefresh = ReadFileTimeValue(key, "HVNextRefresh");

    ReadSettingString("VireonStartTime", state.startTime, sizeof(state.startTime), DEFAULT_START_TIME);
    state.nextRefresh = DropSubSeconds(nextRefresh);
    return 1;
}

uint32_t GetRefreshIndex() { return gAgentState.refreshIndex; }

uint32_t SetRefreshIndex(uint32_t index) {
    // Memory is changed first and the result speaks for that change alone, so this run goes on
    // with the new index even if the registry write fails.
    gAgentState.refreshIndex = index;
    WriteDwordValue(gAgentState.settingsKey, "HVIndex", index);
    return 1;
}

uint64_t GetNextRefresh() { return gAgentState.nextRefresh; }

uint32_t SetNextRefresh(uint32_t low, uint32_t high) {
    // Joins the two halves of a FILETIME. A fraction of a second is kept here and dropped only
    // when LoadSettings reads the date again.
    gAgentState.nextRefresh = static_cast<uint64_t>(high) << 32 | low;
    WriteFileTimeValue(gAgentState.settingsKey, "HVNextRefresh", gAgentState.nextRefresh);
    return 1;
}

uint32_t GetPageTimer() { return gAgentState.pageTimer; }

uint32_t GetSectorTimer() { return gAgentState.sectorTimer; }

uint32_t GetRefreshInterval() { return gAgentState.refreshInterval; }

uint32_t GetStartTime(char* buffer, uint32_t size) {
    // startTime is terminated only when shorter than its 10 bytes: copy no
    // more than those, and zero the rest of the caller's buffer.
    uint32_t copied = size < sizeof(gAgentState.startTime) ? size : sizeof(gAgentState.startTime);
    // With a buffer of 11 bytes, 10 are copied and the last is zeroed as terminator. With 10 or
    // fewer nothing is left to zero, so the caller must supply the terminator, as ApplyStartTime
    // does.
    CopyTextBounded(buffer, gAgentState.startTime, copied);
    std::memset(buffer + copied, 0, size - copied);
    return 1;
}

uint32_t HasStartTime() {
    char text[sizeof(gAgentState.startTime) + 1];
    GetStartTime(text, sizeof(text));
    // "None" in any letter case turns the time of day off. Any other text counts as set, even one
    // that ApplyStartTime cannot parse and so passes over.
    return CompareTextNoCase(text, "None") != 0 ? 1 : 0;
}

uint32_t GetWholeWriteMark() { return ReadDwordValue(gAgentState.settingsKey, WHOLE_WRITE_MARK, 0); }

uint32_t SetWholeWriteMark(uint32_t value) { return WriteDwordValue(gAgentState.settingsKey, WHOLE_WRITE_MARK, value); }

uint32_t ClearWholeWriteMarkAndSetRefreshIndex(uint32_t index) {
    gAgentState.refreshIndex = index;
    uint8_t cleared[4];
    uint8_t next[4];
    StoreLittleEndian32(cleared, 0);
    StoreLittleEndian32(next, index);
    const platform::ValueWrite values[2] = {{WHOLE_WRITE_MARK, platform::REG_DWORD, cleared, sizeof(cleared)},
                                            {"HVIndex", platform::REG_DWORD, next, sizeof(next)}};
    return platform::Registry().SetValues(gAgentState.settingsKey, values, 2) == platform::ERROR_SUCCESS ? 1 : 0;
}

uint32_t GetWholeWriteScope(void* buffer, uint32_t size, uint32_t* length) {
    return FindBinaryValue(gAgentState.settingsKey, WHOLE_WRITE_SCOPE, buffer, size, length);
}

uint32_t SetWholeWriteScope(const void* data, uint32_t size) {
    return WriteBinaryValue(gAgentState.settingsKey, WHOLE_WRITE_SCOPE, data, size);
}
