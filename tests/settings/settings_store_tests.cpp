/*
 * Runs the agent's settings code against stored values given as text and checks loading, the typed
 * readers and writers, and the accessors. The reading tests are table driven: a row supplies
 * stored lines, the fixture turns them into a store, and the test compares the results with the
 * row's expectations. State is shared through gAgentState, so each test builds an AgentFixture
 * before touching it. LoadStore leaves the settings loaded, whereas UseStore prepares a key that
 * is handed straight to a reader or writer. The later tests follow values the other way, from the
 * setters to the store file and back after a restart.
 */
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent_state.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "tests/settings/agent_fixture.h"

using settingstest::AgentFixture;
using settingstest::MARCH_17_0300;

namespace {

// 2003-03-10 10:20:30.000 as FILETIME.
constexpr uint64_t MARCH_10_102030 = 126917652300000000ull;

// Builds value names around the longest one the lookup can hold. A name of 254 characters is
// passed over and the search goes on; one of 255 ends the search, so values stored after it read
// as missing.
std::string LongName(size_t length) { return std::string(length, 'n'); }

// The initial values are the defaults expected from an empty store. A row changes just the fields
// its stored lines affect, so a stray effect on another setting fails the test too.
struct LoadedSettings {
    uint32_t refreshInterval = 604800000;
    uint32_t refreshIndex = 0;
    uint32_t pageTimer = 1000;
    uint32_t sectorTimer = 60000;
    uint32_t waitOnFirstRun = 1;
    // Zero is expected both when nothing usable is stored and when the stored number cannot be
    // turned into a date.
    uint64_t nextRefresh = 0;
    std::string startTime = "03:00:00";
    // Becomes 0 when the whole text is "none" in any letter case. "None " with a trailing blank is
    // still a time, so it stays 1.
    uint32_t hasStartTime = 1;
};

struct LoadCase {
    const char* name;
    std::string valueLines;
    // Left null in rows that expect pure defaults. Calling an empty std::function throws, so the
    // test checks it first.
    std::function<void(LoadedSettings&)> differences;  // from the defaults
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LoadCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const LoadCase& row, std::ostream* out) { *out << row.name; }

class LoadSettingsTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadSettingsTest, ReadsEachValueByItsLookupRules) {
    AgentFixture agent;
    agent.LoadStore(GetParam().valueLines);

    LoadedSettings expected;
    if (GetParam().differences) GetParam().differences(expected);
    EXPECT_EQ(GetRefreshInterval(), expected.refreshInterval);
    EXPECT_EQ(GetRefreshIndex(), expected.refreshIndex);
    EXPECT_EQ(GetPageTimer(), expected.pageTimer);
    EXPECT_EQ(GetSectorTimer(), expected.sectorTimer);
    EXPECT_EQ(gAgentState.waitOnFirstRun, expected.waitOnFirstRun);
    EXPECT_EQ(GetNextRefresh(), expected.nextRefresh);
    // The array may be filled to its last byte with no terminator, as "04:05:06AB" does, so the
    // length is bounded by the array size before the string is built.
    EXPECT_EQ(std::string(gAgentState.startTime, strnlen(gAgentState.startTime, sizeof(gAgentState.startTime))),
              expected.startTime);
    EXPECT_EQ(HasStartTime(), expected.hasStartTime);
}

// Rows sit on both sides of each lookup rule. A dword setting accepts a dword or exactly four
// binary bytes: hex:78,56,34,12 reads as 0x12345678, while two or eight bytes count as missing.
// HVSettings counts by its lowest bit alone, so 3 waits and 2 or 0xfffffffe does not. A start time
// has ten bytes including its terminator: nine characters fit, ten do not. The next refresh is cut
// to whole milliseconds, so a date 9,990,000 units of 100 ns past 10:20:30 loses all of them, as
// does one a single unit past it.
const LoadCase LOAD_CASES[] = {
    {"NothingStored", "", nullptr},
    {"EverySettingStored",
     "\"VireonInterval\"=dword:00000e10\n"
     "\"HVIndex\"=dword:00000005\n"
     "\"VireonPageTimer\"=dword:000001f4\n"
     "\"VireonSectorTimer\"=dword:00007530\n"
     "\"HVSettings\"=dword:00000000\n"
     "\"HVNextRefresh\"=hex:00,b8,73,4c,31,ec,c2,01\n"
     "\"VireonStartTime\"=\"04:30:00\"",
     [](LoadedSettings& e) {
         // The stored dwords are hexadecimal: 0xe10 is 3600, 0x1f4 is 500 and 0x7530 is 30000.
         e.refreshInterval = 3600;
         e.refreshIndex = 5;
         e.pageTimer = 500;
         e.sectorTimer = 30000;
         e.waitOnFirstRun = 0;
         // Read from the lowest byte up, the eight stored bytes give 0x01c2ec314c73b800.
         e.nextRefresh = MARCH_17_0300;
         e.startTime = "04:30:00";
     }},
    // Short names before the wanted one: each call gets the full name capacity.
    {"LowerCaseIndexAfterShortNames", "\"A\"=dword:00000001\n\"HV\"=dword:00000002\n\"hvindex\"=dword:0000002a",
     [](LoadedSettings& e) { e.refreshIndex = 42; }},
    {"UpperCasePageTimer", "\"VIREONPAGETIMER\"=dword:000000fa", [](LoadedSettings& e) { e.pageTimer = 250; }},
    {"IndexAsFourByteBinaryIsLittleEndian", "\"HVIndex\"=hex:78,56,34,12",
     [](LoadedSettings& e) { e.refreshIndex = 0x12345678; }},
    {"IndexAsEightByteBinaryIsMissing", "\"HVIndex\"=hex:01,00,00,00,00,00,00,00", nullptr},
    {"IndexAsTwoByteBinaryIsMissing", "\"HVIndex\"=hex:05,00", nullptr},
    {"IndexAsTextIsMissing", "\"HVIndex\"=\"7\"", nullptr},
    {"IndexAsFourByteQwordTypeIsMissing", "\"HVIndex\"=hex(b):07,00,00,00", nullptr},
    {"IntervalOfZeroIsKept", "\"VireonInterval\"=dword:00000000", [](LoadedSettings& e) { e.refreshInterval = 0; }},
    {"SettingsTwoDoesNotWait", "\"HVSettings\"=dword:00000002", [](LoadedSettings& e) { e.waitOnFirstRun = 0; }},
    {"SettingsThreeWaits", "\"HVSettings\"=dword:00000003", nullptr},
    {"SettingsHighBitsIgnored", "\"HVSettings\"=dword:fffffffe", [](LoadedSettings& e) { e.waitOnFirstRun = 0; }},
    {"NextRefreshOfTwelveBytesIsMissing", "\"HVNextRefresh\"=hex:00,b8,73,4c,31,ec,c2,01,00,00,00,00", nullptr},
    {"NextRefreshOfFourBytesFillsTheLowHalf", "\"HVNextRefresh\"=hex:00,ca,9a,3b",
     [](LoadedSettings& e) { e.nextRefresh = 1000000000; }},
    {"NextRefreshAsDwordIsMissing", "\"HVNextRefresh\"=dword:3b9aca00", nullptr},
    {"NextRefreshLosesItsMilliseconds", "\"HVNextRefresh\"=hex:70,da,a9,ad,ee,e6,c2,01",
     [](LoadedSettings& e) { e.nextRefresh = MARCH_10_102030; }},
    {"NextRefreshLosesUnitsBelowAMillisecond", "\"HVNextRefresh\"=hex:01,6b,11,ad,ee,e6,c2,01",
     [](LoadedSettings& e) { e.nextRefresh = MARCH_10_102030; }},
    {"NextRefreshThatIsNoDateIsNeverPlanned", "\"HVNextRefresh\"=hex:00,00,00,00,00,00,00,80", nullptr},
    {"NextRefreshOfAllOnesIsNeverPlanned", "\"HVNextRefresh\"=hex:ff,ff,ff,ff,ff,ff,ff,ff", nullptr},
    {"StartTimeOfTenCharactersIsMissing", "\"VireonStartTime\"=\"1234567890\"", nullptr},
    {"StartTimeOfNineCharactersFits", "\"VireonStartTime\"=\"12:34:567\"",
     [](LoadedSettings& e) { e.startTime = "12:34:567"; }},
    {"StartTimeAsExpandStringIsMissing", "\"VireonStartTime\"=hex(2):30,34,3a,30,30,3a,30,30,00", nullptr},
    {"StartTimeLowerCaseNoneSwitchesItOff", "\"VireonStartTime\"=\"none\"",
     [](LoadedSettings& e) {
         // The text keeps its stored spelling; letter case is ignored just in the comparison that
         // clears hasStartTime.
         e.startTime = "none";
         e.hasStartTime = 0;
     }},
    {"StartTimeUpperCaseNoneSwitchesItOff", "\"VireonStartTime\"=\"NONE\"",
     [](LoadedSettings& e) {
         e.startTime = "NONE";
         e.hasStartTime = 0;
     }},
    {"StartTimeNoneWithABlankIsATime", "\"VireonStartTime\"=\"None \"",
     [](LoadedSettings& e) { e.startTime = "None "; }},
    {"StartTimeOfTenBytesWithoutTerminator", "\"VireonStartTime\"=hex(1):30,34,3a,30,35,3a,30,36,41,42",
     [](LoadedSettings& e) { e.startTime = "04:05:06AB"; }},
    {"StartTimeNonePaddedWithZeros",
     "\"VireonStartTime\"=hex(1):4e,00,6f,00,6e,00,65,00,00,00,00,00,00,00,00,00,00,00,00,00",
     [](LoadedSettings& e) {
         e.startTime = "None";
         e.hasStartTime = 0;
     }},
    {"LongNameBeforeIndexHidesIt", "\"" + LongName(255) + "\"=dword:00000001\n\"HVIndex\"=dword:00000005", nullptr},
    {"LongNameHidesEveryLaterValue",
     "\"HVSettings\"=dword:00000000\n\"" + LongName(255) + "\"=dword:00000001\n\"VireonStartTime\"=\"None\"",
     [](LoadedSettings& e) { e.waitOnFirstRun = 0; }},
    {"NameOf254BytesBeforeIndexFits", "\"" + LongName(254) + "\"=dword:00000001\n\"HVIndex\"=dword:00000005",
     [](LoadedSettings& e) { e.refreshIndex = 5; }},
};

// The row name becomes part of the test name, so it must be unique in the table and use letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Store, LoadSettingsTest, ::testing::ValuesIn(LOAD_CASES),
                         [](const ::testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

// The key could not be opened: every setting reads as its default.
TEST(LoadSettingsWithoutKey, GivesTheDefaults) {
    AgentFixture agent;
    // The values are on disk, but no key is opened for them, so neither the 5 nor the 1 may show
    // up below.
    agent.host.WriteStore(settingstest::StoreText("\"HVIndex\"=dword:00000005\n\"HVEnable\"=dword:00000001"));
    EXPECT_EQ(ReadDwordValue(nullptr, "HVEnable", 0), 0u);
    // Loading reports success even without a key, because the defaults are a usable result.
    EXPECT_EQ(LoadSettings(), 1u);
    EXPECT_EQ(GetRefreshIndex(), 0u);
    EXPECT_EQ(GetRefreshInterval(), 604800000u);
    EXPECT_EQ(std::string(gAgentState.startTime), "03:00:00");
    // The setter also succeeds without a key: the new index lives in memory although it cannot be
    // stored.
    EXPECT_EQ(SetRefreshIndex(3), 1u);
    EXPECT_EQ(GetRefreshIndex(), 3u);
}

struct BinaryCase {
    const char* name;
    std::string valueLines;
    uint32_t size;
    uint32_t result;
    // Bytes still at 0xAA show where the reader did not write.
    std::vector<uint8_t> bufferAfter;  // the 8-byte buffer, filled with 0xAA before
};

void PrintTo(const BinaryCase& row, std::ostream* out) { *out << row.name; }

class ReadBinaryValueTest : public ::testing::TestWithParam<BinaryCase> {};

TEST_P(ReadBinaryValueTest, FillsOrClearsTheBuffer) {
    AgentFixture agent;
    agent.UseStore(GetParam().valueLines);
    // The buffer has eight bytes, so a row's size must not exceed 8.
    std::vector<uint8_t> buffer(8, 0xAA);
    EXPECT_EQ(ReadBinaryValue(gAgentState.settingsKey, "Blob", buffer.data(), GetParam().size), GetParam().result);
    EXPECT_EQ(buffer, GetParam().bufferAfter);
}

// A missing value, a wrong type or too much data clears exactly size bytes and returns 0. A
// shorter value returns 1 and leaves the rest alone: three bytes read into eight keep five of
// 0xAA. A caller that accepts short data must therefore clear its buffer beforehand.
const BinaryCase BINARY_CASES[] = {
    {"Missing", "", 8, 0, std::vector<uint8_t>(8, 0)},
    {"MissingClearsOnlySizeBytes", "", 6, 0, {0, 0, 0, 0, 0, 0, 0xAA, 0xAA}},
    {"Exact", "\"Blob\"=hex:01,02,03,04,05,06,07,08", 8, 1, {1, 2, 3, 4, 5, 6, 7, 8}},
    {"ShorterFillsOnlyItsBytes", "\"blob\"=hex:01,02,03", 8, 1, {1, 2, 3, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
    {"LargerThanTheBufferIsMissing", "\"Blob\"=hex:01,02,03,04,05", 4, 0, {0, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA}},
    {"DwordIsMissing", "\"Blob\"=dword:01020304", 8, 0, std::vector<uint8_t>(8, 0)},
    {"TextIsMissing", "\"Blob\"=\"abc\"", 8, 0, std::vector<uint8_t>(8, 0)},
};

INSTANTIATE_TEST_SUITE_P(Store, ReadBinaryValueTest, ::testing::ValuesIn(BINARY_CASES),
                         [](const ::testing::TestParamInfo<BinaryCase>& info) { return info.param.name; });

struct StringCase {
    const char* name;
    std::string valueLines;
    uint32_t size;
    uint32_t result;
    // Rows with embedded zeros pass an explicit length of 12, since a plain literal would end at
    // the first zero.
    std::string bufferAfter;  // the 12-byte buffer, filled with '#' before
};

void PrintTo(const StringCase& row, std::ostream* out) { *out << row.name; }

class ReadStringValueTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(ReadStringValueTest, ReadsTheTextOrCopiesTheDefault) {
    AgentFixture agent;
    agent.UseStore(GetParam().valueLines);
    std::string buffer(12, '#');
    EXPECT_EQ(ReadStringValue(gAgentState.settingsKey, "Text", buffer.data(), GetParam().size, "03:00:00"),
              GetParam().result);
    EXPECT_EQ(buffer, GetParam().bufferAfter);
}

// The default is copied up to size and zero filled: eight characters in a size of 10 are followed
// by two zeros. With size 4 it becomes "03:0" and has no terminator. A stored text writes just
// itself and its terminator, so "1:2:3" changes six bytes and six '#' remain. Eleven characters
// need twelve bytes, which is over 10, so the default is used.
const StringCase STRING_CASES[] = {
    {"MissingCopiesTheDefaultZeroFilled", "", 10, 0, std::string("03:00:00\0\0##", 12)},
    {"MissingDefaultIsBoundedBySize", "", 4, 0, "03:0########"},
    {"Present", "\"TEXT\"=\"1:2:3\"", 10, 1, std::string("1:2:3\0######", 12)},
    {"TooLongIsMissing", "\"Text\"=\"12:00:00:00\"", 10, 0, std::string("03:00:00\0\0##", 12)},
    {"MultiStringIsMissing", "\"Text\"=hex(7):41,00,00", 10, 0, std::string("03:00:00\0\0##", 12)},
};

INSTANTIATE_TEST_SUITE_P(Store, ReadStringValueTest, ::testing::ValuesIn(STRING_CASES),
                         [](const ::testing::TestParamInfo<StringCase>& info) { return info.param.name; });

// The progress values reach the disk before the setters return.
TEST(ProgressValues, AreOnDiskBeforeTheSetterReturns) {
    AgentFixture agent;
    agent.LoadStore("\"VireonPageTimer\"=dword:000000fa");

    EXPECT_EQ(SetRefreshIndex(42), 1u);
    EXPECT_EQ(agent.StoredLine("HVIndex"), "\"HVIndex\"=dword:0000002a");
    // The date is passed as two halves, low first: 0x4c73b800 and 0x01c2ec31.
    EXPECT_EQ(SetNextRefresh(static_cast<uint32_t>(MARCH_17_0300), static_cast<uint32_t>(MARCH_17_0300 >> 32)), 1u);
    EXPECT_EQ(agent.StoredLine("HVNextRefresh"), "\"HVNextRefresh\"=hex:00,b8,73,4c,31,ec,c2,01");
    EXPECT_EQ(GetNextRefresh(), MARCH_17_0300);
    // A second write must replace the stored value, not leave the earlier one to be found first.
    EXPECT_EQ(SetRefreshIndex(43), 1u);
    EXPECT_EQ(agent.StoredLine("HVIndex"), "\"HVIndex\"=dword:0000002b");

}

TEST(ProgressValues, RestartResumesFromTheFileTheSettersWrote) {
    AgentFixture agent;
    agent.LoadStore("");
    SetRefreshIndex(7);
    SetNextRefresh(0x4c73b800, 0x01c2ec31);

    agent.Restart();
    // The index in memory must be gone here; otherwise the 7 below could be left over from before
    // the restart instead of coming from the file.
    ASSERT_EQ(GetRefreshIndex(), 0u);
    LoadSettings();
    EXPECT_EQ(GetRefreshIndex(), 7u);
    EXPECT_EQ(GetNextRefresh(), MARCH_17_0300);
}

// A value store whose writes all fail.
class RefusingWrites : public platform::RegistryApi {
public:
    // The wrapped store is borrowed, not owned, and must outlive this object.
    explicit RefusingWrites(platform::RegistryApi* inner) : inner_(inner) {}
    long CreateKey(platform::RegKey root, const char* subKey, const char* keyClass, uint32_t options, uint32_t access,
                   platform::RegKey* result) override {
        return inner_->CreateKey(root, subKey, keyClass, options, access, result);
    }
    long OpenKey(platform::RegKey root, const char* subKey, platform::RegKey* result) override {
        return inner_->OpenKey(root, subKey, result);
    }
    long EnumValue(platform::RegKey key, uint32_t index, char* name, uint32_t* nameLength, uint32_t* type,
                   uint8_t* data, uint32_t* dataLength) override {
        return inner_->EnumValue(key, index, name, nameLength, type, data, dataLength);
    }
    // Never reaches the inner store, so its contents cannot change. The other calls are forwarded,
    // which keeps keys and reads working.
    long SetValue(platform::RegKey, const char*, uint32_t, const uint8_t*, uint32_t) override {
        ++refusedWrites;
        return platform::ERROR_ACCESS_DENIED;
    }
    long CloseKey(platform::RegKey key) override { return inner_->CloseKey(key); }

    int refusedWrites = 0;

private:
    platform::RegistryApi* inner_;
};

TEST(ProgressValues, AFailedWriteStillChangesTheValueInMemory) {
    AgentFixture agent;
    agent.LoadStore("\"HVIndex\"=dword:00000003");
    const std::string before = agent.host.ReadStore();
    // The wrapper must take the current registry before the pointer is replaced. In the opposite
    // order it would wrap itself and forward calls endlessly.
    RefusingWrites refusing(agent.host.facilities().registry);
    agent.host.facilities().registry = &refusing;
    agent.host.Install();

    EXPECT_EQ(WriteDwordValue(gAgentState.settingsKey, "HVIndex", 9), 0u);
    EXPECT_EQ(WriteBinaryValue(gAgentState.settingsKey, "HVNextRefresh", "12345678", 8), 0u);
    // The low-level writers above report the failure with 0, but the setters return 1 and keep the
    // new value in memory.
    EXPECT_EQ(SetRefreshIndex(9), 1u);
    EXPECT_EQ(GetRefreshIndex(), 9u);
    EXPECT_EQ(SetNextRefresh(5, 6), 1u);
    // The second argument is the high half: 6 shifted up by 32 bits, plus 5.
    EXPECT_EQ(GetNextRefresh(), 0x0000000600000005ull);
    // Two direct writes and two setters make one attempt each, so a retry would show as a higher
    // count.
    EXPECT_EQ(refusing.refusedWrites, 4);
    EXPECT_EQ(agent.host.ReadStore(), before);
}

TEST(ValueWriters, StoreTheTypesAndBytesGiven) {
    AgentFixture agent;
    agent.UseStore("");
    // The last byte is zero, so a writer that stopped at a terminator instead of using the size
    // would store too little.
    const uint8_t blob[3] = {0x01, 0xfe, 0x00};
    EXPECT_EQ(WriteDwordValue(gAgentState.settingsKey, "Count", 0xA1B2C3D4), 1u);
    EXPECT_EQ(WriteBinaryValue(gAgentState.settingsKey, "Blob", blob, sizeof(blob)), 1u);
    EXPECT_EQ(agent.StoredLine("Count"), "\"Count\"=dword:a1b2c3d4");
    EXPECT_EQ(agent.StoredLine("Blob"), "\"Blob\"=hex:01,fe,00");
    // The name is found although it was stored as "Count", and the top bit of the number survives
    // the round trip.
    EXPECT_EQ(ReadDwordValue(gAgentState.settingsKey, "count", 0), 0xA1B2C3D4u);
}

struct StartTimeCopyCase {
    const char* name;
    // Must hold at least ten bytes, because the test copies the full size of startTime from it.
    std::string stored;  // the 10 bytes of startTime
    uint32_t size;
    std::string bufferAfter;  // the 16-byte buffer, filled with '#' before
};

void PrintTo(const StartTimeCopyCase& row, std::ostream* out) { *out << row.name; }

class GetStartTimeTest : public ::testing::TestWithParam<StartTimeCopyCase> {};

// The record's bytes after startTime are not part of it: a start time of ten
// bytes with no terminator must not pull them in.
TEST_P(GetStartTimeTest, CopiesNoMoreThanTheStoredTenBytes) {
    AgentFixture agent;
    std::memcpy(gAgentState.startTime, GetParam().stored.data(), sizeof(gAgentState.startTime));
    // Nonzero bytes in the following field make a read past startTime visible in the result.
    std::memset(gAgentState.ImageBuffer, 'X', 16);
    std::string buffer(16, '#');
    EXPECT_EQ(GetStartTime(buffer.data(), GetParam().size), 1u);
    EXPECT_EQ(buffer, GetParam().bufferAfter);
}

// The copy ends at a terminator, after ten bytes or at size, whichever comes first, and zeros fill
// the remainder of size. Ten unterminated bytes in a size of 16 gain six zeros; a size of 4 yields
// "03:0" with no terminator; "None" in a size of 8 gains four zeros and leaves the other eight
// bytes untouched.
const StartTimeCopyCase START_TIME_COPY_CASES[] = {
    {"TerminatedIntoALargerBuffer", std::string("03:00:00\0\0", 10), 16, std::string("03:00:00\0\0\0\0\0\0\0\0", 16)},
    {"UnterminatedIntoALargerBuffer", "04:05:06AB", 16, std::string("04:05:06AB\0\0\0\0\0\0", 16)},
    {"BoundedBySize", std::string("03:00:00\0\0", 10), 4, "03:0############"},
    {"ShortTextZeroFillsTheSize", std::string("None\0\0\0\0\0\0", 10), 8, std::string("None\0\0\0\0########", 16)},
};

INSTANTIATE_TEST_SUITE_P(Accessors, GetStartTimeTest, ::testing::ValuesIn(START_TIME_COPY_CASES),
                         [](const ::testing::TestParamInfo<StartTimeCopyCase>& info) { return info.param.name; });

TEST(HasStartTime, ReadsOnlyTheTenBytesOfTheRecord) {
    AgentFixture agent;
    // All ten bytes are in use and merely begin with "None", so this is not the word that switches
    // the time off.
    std::memcpy(gAgentState.startTime, "NoneNoneNo", 10);
    std::memset(gAgentState.ImageBuffer, 0, 16);
    EXPECT_EQ(HasStartTime(), 1u);
    // Here the word ends inside the field, and the X bytes behind it must not affect the
    // comparison.
    std::memcpy(gAgentState.startTime, "nOnE\0\0\0\0\0\0", 10);
    std::memset(gAgentState.ImageBuffer, 'X', 16);
    EXPECT_EQ(HasStartTime(), 0u);
}

}  // namespace
