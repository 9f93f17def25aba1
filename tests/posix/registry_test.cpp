// The value store file: parsing, writing, enumeration, atomic replacement
// and damaged files.
#include "platform/posix/registry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/case_name.h"
#include "tests/support/test_platform.h"

namespace {

using testsupport::ReadFileText;
using testsupport::ReadStoreText;
using testsupport::WriteFileText;
using Bytes = std::vector<uint8_t>;

// Runs the file-backed registry through its handle calls and through the free functions that
// parse, format and edit a store file, then compares both the values read back and the text on
// disk. Many tests write with one Registry, or by hand, and load with another, so that a value
// living only in memory cannot pass. StoreTest supplies the path and the helpers, and the classes
// derived from it run tables of cases. Standard error is captured before a Registry is
// constructed, because loading and its reports happen in the constructor.
const std::string HEADER = "Windows Registry Editor Version 5.00\r\n\r\n";
const std::string KEY = "SYSTEM\\CurrentControlSet\\Services\\Pellin\\Device0";
const std::string SECTION = "[HKEY_LOCAL_MACHINE\\" + KEY + "]\r\n";

// While it lives, no file of this process grows past bytes: a write beyond
// fails with EFBIG, as on a full disk, and the store's folder stays as it is.
class FileSizeLimit {
public:
    // SIGXFSZ ends the process by default, so it is ignored before the limit goes down; only then
    // does a write beyond the limit come back as an error that the store can handle.
    explicit FileSizeLimit(rlim_t bytes) : ignored_(signal(SIGXFSZ, SIG_IGN)) {
        getrlimit(RLIMIT_FSIZE, &old_);
        // Only the soft limit is lowered. The hard limit stays, since a process without privileges
        // could not raise it again in the destructor.
        rlimit limit = {bytes, old_.rlim_max};
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    // Undone in the reverse order: the limit goes up first, so there is no moment when a write can
    // still pass the low limit while the old signal handling is back.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, ignored_);
    }

private:
    sighandler_t ignored_;
    rlimit old_ = {};
};

// One value as the enumeration gives it, used also as the description of a value to store. In that
// second use result has no meaning, and the tables fill it with 0.
struct Found {
    long result = -1;
    std::string name;
    uint32_t type = 0;
    Bytes data;
};

// String data include their terminator in the registry, so the byte is added here: Text("default")
// is 8 bytes long, and the empty text is the single byte 0.
Bytes Text(const std::string& text) {
    Bytes bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

// The fixture of the store tests. Its helpers take the store as an argument, since a test often
// has two of them on the same file, and a key handle is used with the store that gave it.
class StoreTest : public testing::Test {
protected:
    std::string StorePath() const { return host_.StatePath("registry.reg"); }

    // Opens the key, or creates and saves it when it is missing. The check inside does not end the
    // test, as a fatal one cannot be used in a function that returns a value; after a failure the
    // caller gets whatever the store left in key, which starts as null.
    platform::RegKey Open(posix::Registry& store, const std::string& subKey = KEY) {
        platform::RegKey key = nullptr;
        EXPECT_EQ(store.CreateKey(platform::HkeyLocalMachine(), subKey.c_str(), "HALVA_VR_REG_KEY_CLASS",
                                  platform::REG_OPTION_NON_VOLATILE, platform::KEY_ALL_ACCESS, &key),
                  platform::ERROR_SUCCESS);
        return key;
    }

    // Reads one value by its index. Both lengths go in as capacities and come out as sizes, which
    // is why they are set anew for each call: a length left from a short value would make the
    // next, longer one fail.
    static Found At(posix::Registry& store, platform::RegKey key, uint32_t index) {
        Found found;
        char name[512];
        uint32_t nameLength = sizeof(name);
        uint8_t data[4096];
        uint32_t dataLength = sizeof(data);
        found.result = store.EnumValue(key, index, name, &nameLength, &found.type, data, &dataLength);
        if (found.result == platform::ERROR_SUCCESS) {
            // On success the name's length leaves out the terminator, though the capacity passed
            // in counted it. The data length is the full size, with the terminator of a string
            // included.
            found.name.assign(name, nameLength);
            found.data.assign(data, data + dataLength);
        }
        return found;
    }

    // Collects values from index 0 up to the first result that is not a success, and checks that
    // this was the regular end. A value with more than the 4096 bytes At has room for ends the
    // list early and fails that check, so tests with larger data read them by other means.
    static std::vector<Found> All(posix::Registry& store, platform::RegKey key) {
        std::vector<Found> values;
        for (uint32_t index = 0;; ++index) {
            Found found = At(store, key, index);
            if (found.result != platform::ERROR_SUCCESS) {
                EXPECT_EQ(found.result, platform::ERROR_NO_MORE_ITEMS);
                return values;
            }
            values.push_back(found);
        }
    }

    // Passes the data with their exact size and hands the result back unchecked, since many tests
    // expect a refusal. ERROR_SUCCESS is 0, which is what the plain comparisons with 0 rely on.
    static long Set(posix::Registry& store, platform::RegKey key, const std::string& name, uint32_t type,
                    const Bytes& data) {
        return store.SetValue(key, name.c_str(), type, data.data(), static_cast<uint32_t>(data.size()));
    }

    // Sets the values in a store of its own, closed before it returns.
    void StoreValues(const std::vector<Found>& values) {
        posix::Registry store(StorePath());
        platform::RegKey key = Open(store);
        // A fatal check is allowed here because the helper returns nothing; it leaves the helper
        // at the first value refused.
        for (const Found& value : values) ASSERT_EQ(Set(store, key, value.name, value.type, value.data), 0) << value.name;
    }

    // The file, loaded afresh, holds these values in this order.
    void ExpectStored(const std::vector<Found>& values) {
        posix::Registry reloaded(StorePath());
        // Open creates a missing key, so a file that lacks the key shows up below as a wrong
        // number of values and not as a failed open.
        std::vector<Found> read = All(reloaded, Open(reloaded));
        // Fatal, because the loop uses the same index in both lists.
        ASSERT_EQ(read.size(), values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            EXPECT_EQ(read[i].name, values[i].name);
            EXPECT_EQ(read[i].type, values[i].type) << values[i].name;
            EXPECT_EQ(read[i].data, values[i].data) << values[i].name;
        }
    }

    // Lists every entry of the state folder, the store itself included, so that a forgotten
    // temporary file or an unexpected .damaged copy makes the comparison fail. A directory is read
    // in no particular order, hence the sort.
    std::vector<std::string> FilesBesideTheStore() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(host_.stateDir())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    testsupport::TestPlatform host_;
};

// A text for the part below the section line and the one value it must give. The text may span
// several lines, hold comments or repeat a name, but the result is a single value in each case.
struct ParseCase {
    // Becomes part of the test's name, so it must be unique in the table and made of letters,
    // digits and underscores.
    const char* what;
    std::string lines;  // below the section line
    std::string name;
    uint32_t type;
    Bytes data;
};

// Takes the parameter through WithParamInterface, because StoreTest already brings in
// testing::Test and TestWithParam would add a second copy of that base.
class StoreParsing : public StoreTest, public testing::WithParamInterface<ParseCase> {};

TEST_P(StoreParsing, ReadsTheValueAsWritten) {
    const ParseCase& c = GetParam();
    WriteFileText(StorePath(), HEADER + SECTION + c.lines);
    posix::Registry store(StorePath());
    // The key is opened by the same path the section line spells, so it is found in the loaded
    // file and its values are those of the case.
    std::vector<Found> values = All(store, Open(store));
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].name, c.name);
    EXPECT_EQ(values[0].type, c.type);
    EXPECT_EQ(values[0].data, c.data);
}

// In this form hex(1), hex(2) and hex(7) hold UTF-16LE, which the store gives out as UTF-8:
// 3d,d8,00,de is the surrogate pair D83D DE00, U+1F600, and arrives as F0 9F 98 80 with a
// terminator. Data without a terminator or with an odd number of bytes stay raw, so 41,00 remains
// the two bytes 41 00. A dword is a number of up to eight digits kept low byte first: A1B gives 1b
// 0a 00 00.
INSTANTIATE_TEST_SUITE_P(
    Registry, StoreParsing,
    testing::Values(
        ParseCase{"dword", "\"HVIndex\"=dword:0000000a\r\n", "HVIndex", platform::REG_DWORD, {0x0a, 0, 0, 0}},
        ParseCase{"shortUpperDword", "\"X\"=DWORD:A1B\r\n", "X", platform::REG_DWORD, {0x1b, 0x0a, 0, 0}},
        ParseCase{"binary", "\"HVNextRefresh\"=hex:00,5c,2B,94,0f,ec,c2,01\r\n", "HVNextRefresh",
                  platform::REG_BINARY, {0x00, 0x5c, 0x2b, 0x94, 0x0f, 0xec, 0xc2, 0x01}},
        ParseCase{"emptyBinary", "\"E\"=hex:\r\n", "E", platform::REG_BINARY, {}},
        ParseCase{"trailingComma", "\"E\"=hex:01,02,\r\n", "E", platform::REG_BINARY, {1, 2}},
        ParseCase{"expandString", "\"P\"=hex(2):25,00,41,00,e9,00,00,00\r\n", "P", platform::REG_EXPAND_SZ,
                  Text("%A\xC3\xA9")},
        ParseCase{"multiString", "\"M\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n", "M", platform::REG_MULTI_SZ,
                  {'a', 0, 'b', 0, 0}},
        ParseCase{"stringInHex", "\"S\"=hex(1):3d,d8,00,de,00,00\r\n", "S", platform::REG_SZ,
                  Text("\xF0\x9F\x98\x80")},
        ParseCase{"unterminatedWideDataAsTheyStand", "\"U\"=hex(2):41,00\r\n", "U", platform::REG_EXPAND_SZ,
                  {0x41, 0}},
        ParseCase{"oddWideDataAsTheyStand", "\"O\"=hex(7):61,00,00\r\n", "O", platform::REG_MULTI_SZ,
                  {0x61, 0, 0}},
        ParseCase{"qword", "\"Q\"=hex(b):01,00,00,00,00,00,00,80\r\n", "Q", platform::REG_QWORD,
                  {1, 0, 0, 0, 0, 0, 0, 0x80}},
        ParseCase{"none", "\"N\"=hex(0):\r\n", "N", platform::REG_NONE, {}},
        ParseCase{"string", "\"VireonStartTime\"=\"03:00:00\"\r\n", "VireonStartTime", platform::REG_SZ,
                  Text("03:00:00")},
        ParseCase{"escapes", "\"a\\\"b\\\\c\"=\"C:\\\\dir\\\\\\\"q\\\"\"\r\n", "a\"b\\c", platform::REG_SZ,
                  Text("C:\\dir\\\"q\"")},
        ParseCase{"emptyString", "\"S\"=\"\"\r\n", "S", platform::REG_SZ, {0}},
        ParseCase{"defaultValue", "@=\"default\"\r\n", "", platform::REG_SZ, Text("default")},
        ParseCase{"spacesAndTabs", "  \"Spaced\" =\tdword:00000001  \r\n", "Spaced", platform::REG_DWORD, {1, 0, 0, 0}},
        ParseCase{"continuation", "\"C\"=hex:01,02,\\\r\n  03,04,\\\r\n\t05\r\n", "C", platform::REG_BINARY,
                  {1, 2, 3, 4, 5}},
        ParseCase{"blanksAroundBytes", "\"B\"=hex: 01 , 2 ,\tfF ,  \r\n", "B", platform::REG_BINARY, {1, 2, 0xff}},
        ParseCase{"continuedByBlankAndBackslashLines", "\"C\"=hex:01,  \\\r\n\\\r\n   \t\r\n", "C",
                  platform::REG_BINARY, {1}},
        ParseCase{"utf8Text", "\"T\"=\"caf\xC3\xA9\"\r\n", "T", platform::REG_SZ, Text("caf\xC3\xA9")},
        ParseCase{"lineFeedsOnly", "\"L\"=dword:00000002\n", "L", platform::REG_DWORD, {2, 0, 0, 0}},
        ParseCase{"commentsAndBlankLines", "; a note\r\n\r\n\"A\"=dword:00000003\r\n\r\n; end\r\n", "A",
                  platform::REG_DWORD, {3, 0, 0, 0}},
        ParseCase{"laterDuplicateWins", "\"D\"=dword:00000001\r\n\"d\"=dword:00000002\r\n", "D",
                  platform::REG_DWORD, {2, 0, 0, 0}}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.what); });

TEST_F(StoreTest, WritesWhatReadsBackTheSame) {
    // 300 bytes need about 900 characters as hex, far more than one line takes, so this value has
    // to be wrapped and joined again. The factor 7 makes neighbouring bytes differ, which shows up
    // a byte lost at a line break.
    Bytes longBinary(300);
    for (size_t i = 0; i < longBinary.size(); ++i) longBinary[i] = static_cast<uint8_t>(i * 7);
    // Beside ordinary values the list has ones that the quoted or dword form cannot carry
    // unchanged: a string without its terminator, one with a line break, one that is not UTF-8, a
    // dword of two bytes and a type number without a name. Their type and bytes must survive all
    // the same.
    const std::vector<Found> written = {
        {0, "HVIndex", platform::REG_DWORD, {0x0a, 0, 0, 0}},
        {0, "HVNextRefresh", platform::REG_BINARY, {0x00, 0x5c, 0x2b, 0x94, 0x0f, 0xec, 0xc2, 0x01}},
        {0, "Long", platform::REG_BINARY, longBinary},
        {0, "Empty", platform::REG_BINARY, {}},
        {0, "VireonStartTime", platform::REG_SZ, Text("03:00:00")},
        {0, "quote\"and\\backslash", platform::REG_SZ, Text("C:\\x\\\"y\"")},
        {0, "", platform::REG_SZ, Text("default")},
        {0, "Unterminated", platform::REG_SZ, {'a', 'b'}},
        {0, "TwoLines", platform::REG_SZ, Text("a\r\nb")},
        {0, "NotUtf8", platform::REG_SZ, Text("\xFF\xFE")},
        {0, "ShortDword", platform::REG_DWORD, {1, 2}},
        {0, "Qword", platform::REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
        {0, "Multi", platform::REG_MULTI_SZ, {'a', 0, 'b', 0, 0}},
        {0, "Odd", 0x12345, {9}},
    };
    StoreValues(written);
    std::string text = ReadStoreText(StorePath());
    // rfind with position 0 can match only at the start, so this asks whether the text begins with
    // the header and the section.
    EXPECT_EQ(text.rfind(HEADER + SECTION, 0), 0u) << text;
    // The line ends on both sides tie the match to one whole line, so neither a longer name nor
    // extra data can pass.
    EXPECT_NE(text.find("\r\n\"HVIndex\"=dword:0000000a\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\n\"HVNextRefresh\"=hex:00,5c,2b,94,0f,ec,c2,01\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\n\"VireonStartTime\"=\"03:00:00\"\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\n@=\"default\"\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\n\"Qword\"=hex(b):01,02,03,04,05,06,07,08\r\n"), std::string::npos) << text;
    // Walks from line end to line end. The length measured leaves out CR and LF, and end + 2 steps
    // over both to the start of the next line.
    for (size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        EXPECT_LE(end - start, 80u) << "long data go on in continuation lines";
    }

    ExpectStored(written);
    // ExpectStored has just loaded the file and opened the key through CreateKey, so this also
    // shows that creating a key that exists saves nothing.
    EXPECT_EQ(ReadStoreText(StorePath()), text) << "loading does not rewrite";
}

// Gives the bytes of a UTF-16LE file: the mark FF FE, then each unit with its low byte first, so
// U+20AC becomes AC 20. A character beyond U+FFFF is already two units in the u16string and needs
// no special case.
std::string Utf16WithMark(const std::u16string& text) {
    std::string bytes = "\xFF\xFE";
    for (char16_t unit : text) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
}

TEST_F(StoreTest, ReadsUtf16WithAByteOrderMarkAndWritesItBackSo) {
    WriteFileText(StorePath(), Utf16WithMark(u"Windows Registry Editor Version 5.00\r\n\r\n"
                                             u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Test]\r\n"
                                             u"\"HVEnable\"=dword:00000001\r\n"
                                             u"\"Caf\u00e9\"=\"\u20ac \U0001F600\"\r\n"));
    posix::Registry store(StorePath());
    platform::RegKey key = Open(store, "SOFTWARE\\Test");
    std::vector<Found> values = All(store, key);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].name, "HVEnable");
    EXPECT_EQ(values[0].data, (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(values[1].name, "Caf\xC3\xA9");
    // The euro sign is three bytes in UTF-8 and U+1F600 is four; in the file they took one unit
    // and two units.
    EXPECT_EQ(values[1].data, Text("\xE2\x82\xAC \xF0\x9F\x98\x80"));

    ASSERT_EQ(Set(store, key, "HVIndex", platform::REG_DWORD, {5, 0, 0, 0}), 0);
    // One changed value rewrites the whole file, so the lines that were there must come out just
    // as they went in. The new value follows the last one, and a blank line closes the section.
    EXPECT_EQ(ReadFileText(StorePath()), Utf16WithMark(u"Windows Registry Editor Version 5.00\r\n\r\n"
                                                       u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Test]\r\n"
                                                       u"\"HVEnable\"=dword:00000001\r\n"
                                                       u"\"Caf\u00e9\"=\"\u20ac \U0001F600\"\r\n"
                                                       u"\"HVIndex\"=dword:00000005\r\n\r\n"));
}

// What a Windows reg import reads right: UTF-16LE with its mark and CRLF,
// the data of hex(2) and hex(7) in UTF-16LE as the registry holds them.
TEST_F(StoreTest, WritesEveryStringTypeInUtf16AsRegeditDoes) {
    // One value of each string type, each with its terminators. Only REG_SZ has a quoted form in
    // the file; the other two must be turned from UTF-8 into UTF-16LE and written as hex.
    const std::vector<Found> written = {
        {0, "Caf\xC3\xA9", platform::REG_SZ, Text("caf\xC3\xA9")},
        {0, "Expand", platform::REG_EXPAND_SZ, Text("%SystemRoot%\\caf\xC3\xA9")},
        {0, "Multi", platform::REG_MULTI_SZ, {'u', 'n', 0, 'd', 'e', 'u', 'x', 0, 0}},
    };
    StoreValues(written);
    std::string bytes = ReadFileText(StorePath());
    // The length 4 is given because the expected bytes end in a zero, at which a string built from
    // the bare literal would stop. The third and fourth byte are the W of the header as one UTF-16
    // unit.
    ASSERT_EQ(bytes.substr(0, 4), std::string("\xFF\xFEW\0", 4)) << "UTF-16LE with its byte order mark";
    std::string text = ReadStoreText(StorePath());
    for (size_t i = 0; i < text.size(); ++i) {
        // A line feed needs a return before it and a return needs a line feed after it. The tests
        // for the first and the last position keep both looks inside the text.
        bool bareLineFeed = text[i] == '\n' && (i == 0 || text[i - 1] != '\r');
        bool bareReturn = text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n');
        EXPECT_FALSE(bareLineFeed || bareReturn) << "a line that does not end in CR LF, at " << i;
    }
    // The data of Multi are nine characters, u n 0 d e u x 0 0, and so 18 bytes in UTF-16LE. In
    // Expand the accented letter is one unit, e9,00, although the value passed in held it as two
    // bytes of UTF-8.
    EXPECT_EQ(text, HEADER + SECTION + "\"Caf\xC3\xA9\"=\"caf\xC3\xA9\"\r\n" +
                        "\"Expand\"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,\\\r\n"
                        "  74,00,25,00,5c,00,63,00,61,00,66,00,e9,00,00,00\r\n"
                        "\"Multi\"=hex(7):75,00,6e,00,00,00,64,00,65,00,75,00,78,00,00,00,00,00\r\n\r\n");

    ExpectStored(written);
}

// An 8-bit file in the old form stays one: its strings are bytes of its own
// code page, written back as they were read.
TEST_F(StoreTest, ARegedit4FileIsKeptInItsForm) {
    // In the old form hex(2) holds 8-bit text: 25,41,25,00 is %A% with its terminator and comes
    // back as the same four bytes. In a Version 5.00 file hex(2) data are read as UTF-16LE
    // instead.
    const std::string values = "\"T\"=\"caf\xE9\"\r\n\"P\"=hex(2):25,41,25,00\r\n";
    WriteFileText(StorePath(), "REGEDIT4\r\n\r\n" + SECTION + values);
    posix::Registry store(StorePath());
    platform::RegKey key = Open(store);
    std::vector<Found> read = All(store, key);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].data, Text("caf\xE9"));
    EXPECT_EQ(read[1].type, platform::REG_EXPAND_SZ);
    EXPECT_EQ(read[1].data, (Bytes{0x25, 0x41, 0x25, 0}));

    ASSERT_EQ(Set(store, key, "HVIndex", platform::REG_DWORD, {5, 0, 0, 0}), 0);
    ASSERT_EQ(Set(store, key, "Caf\xE9", platform::REG_SZ, Text("\xE9t\xE9")), 0) << "a name in the file's code page";
    // The two lines that were read return byte for byte, with E9 still a single byte, and the new
    // values follow in the order in which they were set.
    EXPECT_EQ(ReadFileText(StorePath()), "REGEDIT4\r\n\r\n" + SECTION + values +
                                             "\"HVIndex\"=dword:00000005\r\n\"Caf\xE9\"=\"\xE9t\xE9\"\r\n\r\n");
}

TEST_F(StoreTest, AUnicodeStoreRefusesNamesThatAreNotUtf8) {
    posix::Registry store(StorePath());
    platform::RegKey key = Open(store);
    // In UTF-8 the byte E9 opens a sequence of three, and here the name ends after it, so the name
    // has no spelling in a Unicode file.
    EXPECT_EQ(Set(store, key, "Caf\xE9", platform::REG_DWORD, {1, 0, 0, 0}), platform::ERROR_INVALID_PARAMETER);
    platform::RegKey other = nullptr;
    EXPECT_EQ(store.CreateKey(platform::HkeyLocalMachine(), "SOFTWARE\\Caf\xE9", nullptr, 0, 0, &other),
              platform::ERROR_INVALID_PARAMETER);
    std::string error;
    EXPECT_FALSE(posix::WriteStoreDword(StorePath(), KEY, "Caf\xE9", 1, &error));
    // Counted through the store that refused the value, so a name kept in memory in spite of the
    // error would be seen.
    EXPECT_EQ(All(store, key).size(), 0u);
}

// String data that are not text but read as UTF-16 (here U+00FF and the
// terminator) would come back from a Unicode file as other bytes; the old
// form keeps them as they are.
TEST_F(StoreTest, AUnicodeStoreRefusesStringDataItWouldReadBackChanged) {
    // Written out as hex(2) as they stand, these four bytes would be read as U+00FF and a
    // terminator and come back as C3 BF 00, three bytes in place of four.
    const Bytes notText = {0xFF, 0x00, 0x00, 0x00};
    {
        // The block ends this store before another one loads the file, so what is compared later
        // comes from disk alone.
        posix::Registry store(StorePath());
        platform::RegKey key = Open(store);
        for (uint32_t type : {platform::REG_SZ, platform::REG_EXPAND_SZ, platform::REG_MULTI_SZ}) {
            EXPECT_EQ(Set(store, key, "Data", type, notText), platform::ERROR_INVALID_PARAMETER) << type;
        }
        // The same bytes under a binary type are not converted on loading, so here the store can
        // keep them.
        ASSERT_EQ(Set(store, key, "Data", platform::REG_BINARY, notText), 0);
        std::string error;
        // The free function that edits the file without an open store keeps to the same rule, and
        // gives its reason in words, not as an error number.
        EXPECT_FALSE(posix::WriteStoreValue(StorePath(), KEY, "Other", platform::REG_MULTI_SZ, notText, &error));
        EXPECT_NE(error.find("not text"), std::string::npos) << error;
    }
    posix::Registry reloaded(StorePath());
    std::vector<Found> read = All(reloaded, Open(reloaded));
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].type, platform::REG_BINARY);
    EXPECT_EQ(read[0].data, notText);

    // The file is replaced by an empty one in the old form. Its string data are 8-bit and need no
    // conversion, so the type and bytes refused above are now accepted.
    WriteFileText(StorePath(), "REGEDIT4\r\n\r\n" + SECTION);
    {
        posix::Registry old(StorePath());
        ASSERT_EQ(Set(old, Open(old), "Data", platform::REG_MULTI_SZ, notText), 0);
    }
    posix::Registry oldReloaded(StorePath());
    read = All(oldReloaded, Open(oldReloaded));
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].data, notText);
}

// Whatever parses is written in its form so that it parses the same.
// Long hex data wrap as regedit wraps them, the continuation lines indented
// by two spaces, so that reg import reads the file as it was exported.
TEST(StoreFile, LongHexDataWrapAsRegeditWrapsThem) {
    // Formats keys built in memory, with no file involved, so the exact text can be compared. A
    // key's path starts with the full name of its root, as it stands between the brackets.
    std::vector<posix::Registry::Key> keys(1);
    keys[0].path = "HKEY_LOCAL_MACHINE\\SOFTWARE\\T";
    Bytes data;
    for (uint8_t i = 0; i < 40; ++i) data.push_back(i);
    keys[0].values.push_back({"HVData", platform::REG_BINARY, data});
    keys[0].values.push_back({"Empty", platform::REG_BINARY, {}});
    // The first line has 13 characters for the name and hex:, then 21 bytes of three characters
    // each and the backslash, 77 in all; one more byte would make it 80. The other 19 bytes follow
    // after two spaces, and a value without data ends right after hex:.
    EXPECT_EQ(posix::FormatStore(keys, posix::StoreForm::Ansi),
              "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\r\n"
              "\"HVData\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,\\\r\n"
              "  15,16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27\r\n"
              "\"Empty\"=hex:\r\n\r\n");
}

TEST(StoreFile, EveryParsedStoreIsWrittenBackTheSame) {
    const std::string section = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\r\n";
    const std::string regedit4 = "REGEDIT4\r\n\r\n" + section;
    const std::string unicode = "Windows Registry Editor Version 5.00\r\n\r\n" + section;
    // The texts are chosen for data that are easily changed on the way: strings without a
    // terminator, an odd number of bytes, the lone surrogate 00,d8 that has no UTF-8 form, and
    // empty data. The last one puts the old header into a UTF-16 file, a form of its own that must
    // be kept too.
    const std::string files[] = {
        regedit4 + "\"A\"=\"caf\xE9\"\r\n\"B\"=hex(7):61,00,62,00,00\r\n\"C\"=hex(1):ff,fe,00,00\r\n",
        unicode + "\"A\"=\"caf\xC3\xA9\"\r\n\"B\"=hex(2):41,00\r\n\"C\"=hex(1):ff,fe\r\n\"D\"=hex(7):00,d8,00,00\r\n",
        unicode + "\"E\"=hex(2):\r\n\"F\"=hex(1):00,00\r\n\"G\"=hex(7):61,00,0a,00,00,00\r\n@=hex(1):41,00,00,00\r\n",
        Utf16WithMark(u"REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\r\n\"A\"=\"caf\u00e9\"\r\n"),
    };
    // Compares the keys of two parses, not the two texts: the written text may spell a value in
    // another way, as long as it reads as the same type and bytes.
    for (const std::string& file : files) {
        std::vector<posix::Registry::Key> keys;
        std::vector<posix::Registry::Key> again;
        posix::ParseFailure failure;
        posix::StoreForm form;
        posix::StoreForm formAgain;
        ASSERT_TRUE(posix::ParseStore(file, &keys, &failure, &form)) << failure.line << ": " << failure.what;
        // The form found by the first parse goes back into the formatter. It settles encoding and
        // header, and with them how the string data have to be written.
        std::string written = posix::FormatStore(keys, form);
        ASSERT_TRUE(posix::ParseStore(written, &again, &failure, &formAgain)) << failure.what << "\n" << written;
        EXPECT_EQ(formAgain, form);
        ASSERT_EQ(again.size(), keys.size());
        for (size_t k = 0; k < keys.size(); ++k) {
            EXPECT_EQ(again[k].path, keys[k].path);
            ASSERT_EQ(again[k].values.size(), keys[k].values.size());
            for (size_t v = 0; v < keys[k].values.size(); ++v) {
                EXPECT_EQ(again[k].values[v].name, keys[k].values[v].name);
                EXPECT_EQ(again[k].values[v].type, keys[k].values[v].type);
                EXPECT_EQ(again[k].values[v].data, keys[k].values[v].data) << keys[k].values[v].name << "\n" << written;
            }
        }
    }
}

TEST_F(StoreTest, AcceptsAUtf8ByteOrderMark) {
    WriteFileText(StorePath(), "\xEF\xBB\xBF" + HEADER + SECTION + "\"A\"=dword:00000007\r\n");
    posix::Registry store(StorePath());
    std::vector<Found> values = All(store, Open(store));
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].data, (Bytes{7, 0, 0, 0}));
}

TEST_F(StoreTest, FileOrderIsEnumerationOrderAndNamesMatchWithoutCase) {
    WriteFileText(StorePath(), HEADER + SECTION + "\"Zeta\"=dword:00000001\r\n\"HVIndex\"=dword:00000002\r\n" +
                                   "\"Alpha\"=dword:00000003\r\n");
    posix::Registry store(StorePath());
    // The path differs from the section line in letter case only. A search that heeded case would
    // create a second, empty key, and the count of four values below would fail.
    platform::RegKey key = Open(store, "system\\currentcontrolset\\SERVICES\\pellin\\device0");
    ASSERT_EQ(Set(store, key, "hvindex", platform::REG_DWORD, {9, 0, 0, 0}), 0);
    ASSERT_EQ(Set(store, key, "New", platform::REG_DWORD, {4, 0, 0, 0}), 0);
    std::vector<Found> values = All(store, key);
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(values[0].name, "Zeta");
    EXPECT_EQ(values[1].name, "HVIndex") << "a replaced value keeps its place and its name";
    EXPECT_EQ(values[1].data, (Bytes{9, 0, 0, 0}));
    EXPECT_EQ(values[2].name, "Alpha");
    EXPECT_EQ(values[3].name, "New");
    // The search in the text does heed case, so it would find a section written with the spelling
    // used to open the key.
    EXPECT_EQ(ReadStoreText(StorePath()).find("[HKEY_LOCAL_MACHINE\\system"), std::string::npos)
        << "the key was found, not made anew";
}

// The status program's reads: an existing key opens with its values, any
// letter case; a missing one does not, and nothing is ever written.
TEST_F(StoreTest, OpeningForReadingNeverCreatesOrWrites) {
    const std::string text = HEADER + SECTION + "\"HVIndex\"=dword:00000002\r\n";
    WriteFileText(StorePath(), text);
    posix::Registry store(StorePath());
    platform::RegKey key = nullptr;
    ASSERT_EQ(store.OpenKey(platform::HkeyLocalMachine(), "system\\currentcontrolset\\services\\PELLIN\\device0", &key),
              platform::ERROR_SUCCESS);
    std::vector<Found> values = All(store, key);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].name, "HVIndex");
    // A value that is not null to begin with, so the check for null below proves that a failed
    // OpenKey clears the handle.
    platform::RegKey missing = reinterpret_cast<platform::RegKey>(1);
    EXPECT_EQ(store.OpenKey(platform::HkeyLocalMachine(), "SYSTEM\\Absent", &missing), platform::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(missing, nullptr);
    // Two backslashes in a row make an empty part. Such a path is malformed, which is a different
    // answer from a well-formed path that is absent.
    EXPECT_EQ(store.OpenKey(platform::HkeyLocalMachine(), "SYSTEM\\\\Empty", &missing), platform::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(store.CloseKey(key), platform::ERROR_SUCCESS);
    EXPECT_EQ(ReadFileText(StorePath()), text);

    // With no file at all the store still loads, as an empty one; asking it for a key must not
    // bring the file into being.
    posix::Registry none(host_.StatePath("absent.reg"));
    EXPECT_EQ(none.OpenKey(platform::HkeyLocalMachine(), KEY.c_str(), &missing), platform::ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(testsupport::FileExists(host_.StatePath("absent.reg")));
}

TEST_F(StoreTest, KeysAreSeparateAndANewKeyIsStoredAtOnce) {
    posix::Registry store(StorePath());
    platform::RegKey first = Open(store, "SOFTWARE\\One");
    platform::RegKey second = Open(store, "SOFTWARE\\Two");
    // Looked for before any value is set, so the section can only have been written by CreateKey
    // itself.
    EXPECT_NE(ReadStoreText(StorePath()).find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Two]\r\n"), std::string::npos);
    ASSERT_EQ(Set(store, first, "V", platform::REG_DWORD, {1, 0, 0, 0}), 0);
    EXPECT_EQ(All(store, second).size(), 0u);
    // A second handle to the key behind first. Closing it must end this handle alone, which is why
    // first is read once more at the end.
    platform::RegKey again = Open(store, "SOFTWARE\\ONE");
    EXPECT_EQ(All(store, again).size(), 1u);
    EXPECT_EQ(store.CloseKey(again), platform::ERROR_SUCCESS);
    EXPECT_NE(store.CloseKey(again), platform::ERROR_SUCCESS) << "a closed handle is no longer valid";
    EXPECT_EQ(All(store, first).size(), 1u);
}

TEST_F(StoreTest, RefusesBadKeysAndHandles) {
    posix::Registry store(StorePath());
    platform::RegKey key = reinterpret_cast<platform::RegKey>(1);
    // The paths refused are one with an empty part in the middle, one whose last part is empty
    // because of the final backslash, and one with a line feed, which would split the section line
    // in the file. The handle is cleared on refusal, although it started as a made-up value.
    EXPECT_NE(store.CreateKey(platform::HkeyLocalMachine(), "A\\\\B", nullptr, 0, 0, &key), platform::ERROR_SUCCESS);
    EXPECT_EQ(key, nullptr);
    EXPECT_NE(store.CreateKey(platform::HkeyLocalMachine(), "A\\", nullptr, 0, 0, &key), platform::ERROR_SUCCESS);
    EXPECT_NE(store.CreateKey(platform::HkeyLocalMachine(), "A\nB", nullptr, 0, 0, &key), platform::ERROR_SUCCESS);
    EXPECT_NE(store.CreateKey(reinterpret_cast<platform::RegKey>(0x1234), "A", nullptr, 0, 0, &key),
              platform::ERROR_SUCCESS);
    uint8_t data[4] = {};
    // Neither no key nor a bare root can hold values here; they belong to a key that was opened
    // below a root.
    EXPECT_NE(store.SetValue(nullptr, "X", platform::REG_DWORD, data, 4), platform::ERROR_SUCCESS);
    EXPECT_NE(store.SetValue(platform::HkeyLocalMachine(), "X", platform::REG_DWORD, data, 4), platform::ERROR_SUCCESS);
    platform::RegKey good = Open(store, "A");
    // A length of 4 with no data behind it is refused before anything is read, and a name with a
    // line feed is refused as it would break the value's line.
    EXPECT_EQ(store.SetValue(good, "X", platform::REG_DWORD, nullptr, 4), platform::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(store.SetValue(good, "X\nY", platform::REG_DWORD, data, 4), platform::ERROR_INVALID_PARAMETER);
    EXPECT_NE(store.CloseKey(nullptr), platform::ERROR_SUCCESS);
    EXPECT_EQ(store.CloseKey(good), platform::ERROR_SUCCESS);
}

TEST_F(StoreTest, AnOpenKeyServesAsARoot) {
    posix::Registry store(StorePath());
    platform::RegKey parent = Open(store, "SOFTWARE");
    platform::RegKey child = nullptr;
    // The new path is the parent's path with the child's name behind it. The section line checked
    // below must therefore carry all three parts and have the value directly beneath it.
    ASSERT_EQ(store.CreateKey(parent, "Child", nullptr, 0, 0, &child), platform::ERROR_SUCCESS);
    ASSERT_EQ(Set(store, child, "V", platform::REG_DWORD, {1, 0, 0, 0}), 0);
    EXPECT_NE(ReadStoreText(StorePath()).find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Child]\r\n\"V\"=dword:00000001\r\n"),
              std::string::npos);
}

// RegEnumValueA: the name buffer's capacity counts the terminator.
struct EnumCase {
    // Names the test, as in the other tables. Each row gives sizes and pointers to pass in, then
    // the result and the lengths that must come back.
    const char* what;
    size_t nameSize;          // of the stored name
    uint32_t nameCapacity;
    bool passData;
    uint32_t dataCapacity;    // only when passData
    bool passDataLength;
    long result;
    uint32_t reportedNameLength;  // when successful
    // 0 means that the row does not check the length.
    uint32_t reportedDataLength;  // when reported
};

class EnumValueEdges : public StoreTest, public testing::WithParamInterface<EnumCase> {};

TEST_P(EnumValueEdges, FollowTheWindowsRules) {
    const EnumCase& c = GetParam();
    posix::Registry store(StorePath());
    platform::RegKey key = Open(store);
    std::string name(c.nameSize, 'n');
    ASSERT_EQ(Set(store, key, name, platform::REG_BINARY, {1, 2, 3, 4, 5, 6}), 0);

    // The buffer has 16 bytes more than the store is told of, all filled with a marker, so a write
    // beyond the stated capacity stays inside the test's memory and can be seen.
    std::vector<char> nameBuffer(c.nameCapacity + 16, '#');
    uint32_t nameLength = c.nameCapacity;
    uint32_t type = 0;
    uint8_t data[16] = {};
    // Goes in as the room available and comes out as the size of the value, which is six bytes in
    // each case.
    uint32_t dataLength = c.dataCapacity;
    long result = store.EnumValue(key, 0, nameBuffer.data(), &nameLength, &type, c.passData ? data : nullptr,
                                  c.passDataLength ? &dataLength : nullptr);
    EXPECT_EQ(result, c.result);
    if (result == platform::ERROR_SUCCESS) {
        EXPECT_EQ(nameLength, c.reportedNameLength);
        EXPECT_EQ(std::string(nameBuffer.data()), name);
        // In the row with 7 characters and a capacity of 8 the terminator is at index 7 and this
        // looks at index 8, the first byte that does not belong to the caller's stated buffer.
        EXPECT_EQ(nameBuffer[name.size() + 1], '#') << "nothing written past the terminator";
        EXPECT_EQ(type, platform::REG_BINARY);
    }
    // The size is reported also when the data do not fit: 5 goes in, ERROR_MORE_DATA comes back
    // and the length says 6, so a caller knows how much room to bring.
    if (c.passDataLength && result != platform::ERROR_INVALID_PARAMETER && c.reportedDataLength != 0) {
        EXPECT_EQ(dataLength, c.reportedDataLength);
    }
    if (result == platform::ERROR_SUCCESS && c.passData) {
        EXPECT_EQ(Bytes(data, data + 6), (Bytes{1, 2, 3, 4, 5, 6}));
    }
}

// A name of 254 characters needs 255 with its terminator and just fits a capacity of 255, while
// 255 characters need 256. A length without a data buffer only asks for the size; a data buffer
// without a length is invalid, as nothing then says how large it is.
INSTANTIATE_TEST_SUITE_P(
    Registry, EnumValueEdges,
    testing::Values(EnumCase{"name255InBuffer255", 255, 255, false, 0, false, platform::ERROR_MORE_DATA, 0, 0},
                    EnumCase{"name254InBuffer255", 254, 255, false, 0, false, platform::ERROR_SUCCESS, 254, 0},
                    EnumCase{"nameFillsBufferExactly", 7, 8, false, 0, false, platform::ERROR_SUCCESS, 7, 0},
                    EnumCase{"nameOneTooLong", 8, 8, false, 0, false, platform::ERROR_MORE_DATA, 0, 0},
                    EnumCase{"sizeOnly", 4, 255, false, 0, true, platform::ERROR_SUCCESS, 4, 6},
                    EnumCase{"dataFits", 4, 255, true, 6, true, platform::ERROR_SUCCESS, 4, 6},
                    EnumCase{"dataTooSmall", 4, 255, true, 5, true, platform::ERROR_MORE_DATA, 0, 6},
                    EnumCase{"dataWithoutLength", 4, 255, true, 0, false, platform::ERROR_INVALID_PARAMETER, 0, 0}),
    [](const testing::TestParamInfo<EnumCase>& info) { return std::string(info.param.what); });

TEST_F(StoreTest, EnumerationEndsWithNoMoreItems) {
    posix::Registry store(StorePath());
    platform::RegKey key = Open(store);
    EXPECT_EQ(At(store, key, 0).result, platform::ERROR_NO_MORE_ITEMS);
    ASSERT_EQ(Set(store, key, "A", platform::REG_DWORD, {1, 0, 0, 0}), 0);
    EXPECT_EQ(At(store, key, 0).result, platform::ERROR_SUCCESS);
    EXPECT_EQ(At(store, key, 1).result, platform::ERROR_NO_MORE_ITEMS);
    // The largest index there is must end the enumeration like any other past the last value,
    // without wrapping round to a value that exists.
    EXPECT_EQ(At(store, key, 0xFFFFFFFF).result, platform::ERROR_NO_MORE_ITEMS);
    char name[8];
    uint32_t nameLength = sizeof(name);
    EXPECT_NE(store.EnumValue(nullptr, 0, name, &nameLength, nullptr, nullptr, nullptr), platform::ERROR_SUCCESS);
    EXPECT_EQ(store.EnumValue(key, 0, nullptr, &nameLength, nullptr, nullptr, nullptr), platform::ERROR_INVALID_PARAMETER);
}

TEST_F(StoreTest, EveryChangeReplacesTheFileBeforeItReturns) {
    posix::Registry store(StorePath());
    platform::RegKey key = Open(store);
    ASSERT_EQ(Set(store, key, "HVIndex", platform::REG_DWORD, {1, 0, 0, 0}), 0);
    std::string before = ReadFileText(StorePath());
    // Keeps the old file open across the change. When a new file takes the name, this descriptor
    // still leads to the old one; a rewrite in place would show through it.
    int old = open(StorePath().c_str(), O_RDONLY);
    ASSERT_GE(old, 0);

    ASSERT_EQ(Set(store, key, "HVIndex", platform::REG_DWORD, {2, 0, 0, 0}), 0);
    EXPECT_NE(ReadStoreText(StorePath()).find("\"HVIndex\"=dword:00000002"), std::string::npos);
    // The old file is replaced whole, not rewritten in place: a reader that
    // had it open still sees the complete old contents.
    std::string seenByOldReader(before.size() + 64, '\0');
    ssize_t got = pread(old, seenByOldReader.data(), seenByOldReader.size(), 0);
    close(old);
    ASSERT_GE(got, 0);
    // Cut to what was read. The buffer had 64 bytes to spare, so a file that had grown would show
    // in the comparison and not be cut off at the old length.
    seenByOldReader.resize(static_cast<size_t>(got));
    EXPECT_EQ(seenByOldReader, before);
    EXPECT_EQ(FilesBesideTheStore(), std::vector<std::string>{"registry.reg"}) << "no temporary file is left";
}

TEST_F(StoreTest, AFailedWriteLeavesTheValueAsItWas) {
    posix::Registry store(StorePath());
    platform::RegKey key = Open(store);
    ASSERT_EQ(Set(store, key, "HVIndex", platform::REG_DWORD, {1, 0, 0, 0}), 0);
    platform::RegKey notMade = nullptr;
    {
        // Every write of the store's file fails, as on a full disk.
        FileSizeLimit full(16);
        // 16 bytes are fewer than the header alone takes, so no save can succeed. The three calls
        // try the three kinds of change: replacing a value, adding one and creating a key.
        EXPECT_NE(Set(store, key, "HVIndex", platform::REG_DWORD, {2, 0, 0, 0}), platform::ERROR_SUCCESS);
        EXPECT_NE(Set(store, key, "Other", platform::REG_DWORD, {2, 0, 0, 0}), platform::ERROR_SUCCESS);
        EXPECT_NE(store.CreateKey(platform::HkeyLocalMachine(), "SOFTWARE\\New", nullptr, 0, 0, &notMade),
                  platform::ERROR_SUCCESS);
    }
    // Asked of the same store, not of a reloaded one: the values in memory must have gone back as
    // well, or they would be saved along with the next change that succeeds.
    std::vector<Found> values = All(store, key);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].data, (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(ReadStoreText(StorePath()).find("New"), std::string::npos);

    // Nothing of the refused changes stays behind in the store's index.
    ASSERT_EQ(Set(store, key, "OTHER", platform::REG_DWORD, {3, 0, 0, 0}), 0);
    // Were the refused key still known in memory, this call would find it and save nothing, and
    // its section would be missing from the file.
    ASSERT_EQ(store.CreateKey(platform::HkeyLocalMachine(), "SOFTWARE\\New", nullptr, 0, 0, &notMade),
              platform::ERROR_SUCCESS);
    values = All(store, key);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[1].name, "OTHER") << "added anew, not found as the refused one";
    EXPECT_NE(ReadStoreText(StorePath()).find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\New]"), std::string::npos);
}

// Values set together (the mark cleared with the next index) are saved all
// or none: a value the store refuses, or a save that fails, leaves every one
// of them as it was, in the file and in the store alike.
TEST_F(StoreTest, ValuesSetTogetherAreStoredAllOrNone) {
    const Bytes zero = {0, 0, 0, 0};
    const Bytes next = {8, 0, 0, 0};
    // What goes wrong, if anything, with a set of three values. The bad name comes second and the
    // oversized value third, so at least one good value has gone before when the trouble is met.
    struct Case {
        const char* what;
        const char* secondName;
        bool saveRefused;  // the third value would take the store past its cap
        bool stored;
    };
    // Six bytes of the UTF-16 file for each byte of hex data.
    const Bytes huge(posix::STORE_SIZE_LIMIT / 6 + 1000, 0xAB);
    // At six bytes of file for each byte of data, huge takes 6000 bytes more than the cap even
    // without the rest of the file, so that save must be refused. Each of its values would be
    // valid if the size were no matter.
    const Case cases[] = {
        {"all fit and are saved", "HVIndex", false, true},
        {"the second name does not fit the file", "Caf\xE9", false, false},
        {"the save is refused", "HVIndex", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a new file with the same two values, so the outcome of one cannot
        // carry over into the next.
        std::filesystem::remove(StorePath());
        StoreValues({{0, "VireonWholeWrite", platform::REG_DWORD, {1, 0, 0, 0}},
                     {0, "HVIndex", platform::REG_DWORD, {7, 0, 0, 0}}});
        std::string before = ReadFileText(StorePath());
        posix::Registry store(StorePath());
        platform::RegKey key = Open(store);
        const Bytes& third = c.saveRefused ? huge : next;
        // The entries hold pointers to the byte vectors above, which live until the call has
        // returned.
        const platform::ValueWrite values[] = {
            {"VireonWholeWrite", platform::REG_DWORD, zero.data(), 4},
            {c.secondName, platform::REG_DWORD, next.data(), 4},
            {"Added", c.saveRefused ? platform::REG_BINARY : platform::REG_DWORD, third.data(),
             static_cast<uint32_t>(third.size())}};
        // A refused save is reported on standard error; it is caught here to keep the test's
        // output clean and is not compared.
        testing::internal::CaptureStderr();
        long result = store.SetValues(key, values, 3);
        testing::internal::GetCapturedStderr();

        std::vector<Found> seen = All(store, key);
        if (c.stored) {
            EXPECT_EQ(result, platform::ERROR_SUCCESS);
            // The two existing names are replaced in their places and the third is added behind
            // them, so the expected order is that of the file before with one value more.
            const std::vector<Found> stored = {{0, "VireonWholeWrite", platform::REG_DWORD, zero},
                                               {0, "HVIndex", platform::REG_DWORD, next},
                                               {0, "Added", platform::REG_DWORD, next}};
            ExpectStored(stored);
            ASSERT_EQ(seen.size(), 3u);
            EXPECT_EQ(seen[0].data, zero);
            EXPECT_EQ(seen[2].name, "Added");
            continue;
        }
        EXPECT_NE(result, platform::ERROR_SUCCESS);
        EXPECT_EQ(ReadFileText(StorePath()), before) << "the file is as it was";
        ASSERT_EQ(seen.size(), 2u) << "nothing added";
        // The first value was acceptable by itself. Finding its old data shows that nothing was
        // applied ahead of the others, or that it was taken back.
        EXPECT_EQ(seen[0].data, (Bytes{1, 0, 0, 0})) << "the first value is as it was";
        EXPECT_EQ(seen[1].data, (Bytes{7, 0, 0, 0}));
    }
}

// Many values and keys, names repeated in other letter case further down:
// each is found, a repeat replaces the value in its first place, and the
// file's order stays the enumeration order.
TEST_F(StoreTest, AStoreOfManyValuesKeepsItsOrderAndFindsEveryName) {
    // Large enough that looking through the whole list for each name would make loading and this
    // test noticeably slow.
    constexpr int COUNT = 20000;
    std::string text = HEADER + SECTION;
    for (int i = 0; i < COUNT; ++i) text += "\"Value" + std::to_string(i) + "\"=dword:00000001\r\n";
    // Another key has a value of the same name, which must neither replace Value7 of the first key
    // nor be replaced by it.
    text += "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\r\n\"Value7\"=dword:00000005\r\n";
    // The first section comes back in other letter case. It continues the key it names: VALUE7
    // replaces Value7 where that stands, and Last goes behind Value19999, which makes 20001
    // values.
    text += "\r\n[hkey_local_machine\\" + KEY + "]\r\n\"VALUE7\"=dword:00000002\r\n\"Last\"=dword:00000003\r\n";
    WriteFileText(StorePath(), text);
    posix::Registry store(StorePath());
    platform::RegKey key = Open(store, "SYSTEM\\currentcontrolset\\services\\pellin\\DEVICE0");
    std::vector<Found> values = All(store, key);
    ASSERT_EQ(values.size(), static_cast<size_t>(COUNT + 1));
    EXPECT_EQ(values[0].name, "Value0");
    EXPECT_EQ(values[7].name, "Value7") << "the first spelling stays";
    EXPECT_EQ(values[7].data, (Bytes{2, 0, 0, 0}));
    EXPECT_EQ(values[COUNT - 1].name, "Value" + std::to_string(COUNT - 1));
    EXPECT_EQ(values[COUNT].name, "Last");

    // This is the name at index 19999, so it must be replaced there, before Last, while Fresh goes
    // to the very end at index 20001.
    ASSERT_EQ(Set(store, key, "value19999", platform::REG_DWORD, {9, 0, 0, 0}), 0);
    ASSERT_EQ(Set(store, key, "Fresh", platform::REG_DWORD, {4, 0, 0, 0}), 0);
    values = All(store, key);
    ASSERT_EQ(values.size(), static_cast<size_t>(COUNT + 2));
    EXPECT_EQ(values[COUNT - 1].data, (Bytes{9, 0, 0, 0}));
    EXPECT_EQ(values[COUNT + 1].name, "Fresh");
    platform::RegKey other = Open(store, "software\\other");
    values = All(store, other);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].data, (Bytes{5, 0, 0, 0}));
    // What the store shows in memory is taken as the expectation for a fresh load, so the order
    // and all 20002 values must be the same in the file.
    ExpectStored(All(store, key));
}

// The cap on the file's size: a larger file is neither read nor touched,
// and a change that would pass the cap is refused; each said once.
TEST_F(StoreTest, AFileLargerThanTheCapIsLeftAloneAndTheStoreSavesNothing) {
    std::string text = HEADER + SECTION + "\"HVEnable\"=dword:00000001\r\n";
    // Fills up to one byte over the cap. The semicolons start after a line end and so form one
    // long comment, which means that size is the only thing that keeps this file from being used.
    text.resize(posix::STORE_SIZE_LIMIT + 1, ';');
    WriteFileText(StorePath(), text);
    testing::internal::CaptureStderr();
    posix::Registry store(StorePath());
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
    EXPECT_NE(report.find(StorePath() + ": " + std::to_string(text.size()) + " bytes, more than the 16 MiB"),
              std::string::npos)
        << report;
    platform::RegKey key = nullptr;
    // The key does exist in the file, yet the store has not read it and must not save. Success
    // here would let the caller go on with values that can never be stored.
    EXPECT_NE(store.CreateKey(platform::HkeyLocalMachine(), KEY.c_str(), nullptr, 0, 0, &key), platform::ERROR_SUCCESS);
    std::string error;
    EXPECT_FALSE(posix::WriteStoreDword(StorePath(), KEY, "HVEnable", 1, &error));
    EXPECT_NE(error.find("more than the 16 MiB"), std::string::npos) << error;
    EXPECT_EQ(std::filesystem::file_size(StorePath()), text.size());
    // Unlike a file that does not parse, one that is too large is not moved aside; it stays under
    // its own name.
    EXPECT_EQ(FilesBesideTheStore(), std::vector<std::string>{"registry.reg"});
}

TEST_F(StoreTest, ALinkAtTheStoreIsNeitherReadNorWrittenThrough) {
    testsupport::TempFolder elsewhere;
    const std::string theirs = HEADER + SECTION + "\"HVEnable\"=dword:00000001\r\n";
    WriteFileText(elsewhere / "theirs.reg", theirs);
    ASSERT_EQ(symlink((elsewhere / "theirs.reg").c_str(), StorePath().c_str()), 0);
    testing::internal::CaptureStderr();
    posix::Registry store(StorePath());
    std::string report = testing::internal::GetCapturedStderr();
    // This is the system's text for ELOOP, the error of an open that is told not to follow a link
    // and finds one in the last part of the path.
    EXPECT_NE(report.find("cannot read the value store " + StorePath() + ": Too many levels of symbolic links"),
              std::string::npos)
        << report;
    platform::RegKey key = nullptr;
    EXPECT_NE(store.CreateKey(platform::HkeyLocalMachine(), KEY.c_str(), nullptr, 0, 0, &key), platform::ERROR_SUCCESS);
    // Read at the link's target, which would have changed had a save gone through the link.
    EXPECT_EQ(ReadFileText(elsewhere / "theirs.reg"), theirs);
}

TEST_F(StoreTest, AChangeThatWouldPassTheCapIsRefused) {
    posix::Registry store(StorePath());
    platform::RegKey key = Open(store);
    ASSERT_EQ(Set(store, key, "HVIndex", platform::REG_DWORD, {1, 0, 0, 0}), 0);
    const std::string before = ReadFileText(StorePath());
    // Six bytes of the UTF-16 file for each byte of hex data.
    const Bytes huge(posix::STORE_SIZE_LIMIT / 6 + 1000, 0xAB);
    testing::internal::CaptureStderr();
    // The first call adds a value and the second replaces one, so both ways to grow are tried.
    // Both are refused, but the report is a single line: the second refusal adds nothing to it.
    EXPECT_NE(Set(store, key, "Huge", platform::REG_BINARY, huge), platform::ERROR_SUCCESS);
    EXPECT_NE(Set(store, key, "HVIndex", platform::REG_BINARY, huge), platform::ERROR_SUCCESS);
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
    EXPECT_NE(report.find("past 16 MiB"), std::string::npos) << report;
    EXPECT_EQ(ReadFileText(StorePath()), before);
    std::vector<Found> values = All(store, key);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].type, platform::REG_DWORD);
    EXPECT_EQ(values[0].data, (Bytes{1, 0, 0, 0}));
    // A refusal for size does not lock the store; the next change that fits under the cap is saved
    // as usual.
    ASSERT_EQ(Set(store, key, "HVIndex", platform::REG_DWORD, {2, 0, 0, 0}), 0) << "a small change is still saved";

    std::string error;
    EXPECT_FALSE(posix::WriteStoreValue(StorePath(), KEY, "Huge", platform::REG_BINARY, huge, &error));
    EXPECT_NE(error.find("grow past the 16 MiB"), std::string::npos) << error;
}

// The stop control while a store loads: the probe is asked as the lines go
// by, and a stop leaves an empty store that writes nothing.
TEST_F(StoreTest, AStopWhileLoadingAbandonsTheLoadAndWritesNothing) {
    std::string text = HEADER + SECTION;
    for (int i = 0; i < 10000; ++i) text += "\"Value" + std::to_string(i) + "\"=dword:00000001\r\n";
    WriteFileText(StorePath(), text);
    int asked = 0;
    posix::Registry::Options going;
    // Says stop from the 101st question on. The load of 10000 values must finish before that, so
    // the probe may be asked at most 100 times, which rules out a question for each line.
    going.stopRequested = [&asked] { return ++asked > 100; };
    posix::Registry loaded(StorePath(), going);
    EXPECT_FALSE(loaded.LoadStopped());
    EXPECT_GT(asked, 0) << "asked while loading";
    EXPECT_EQ(All(loaded, Open(loaded)).size(), 10000u);

    posix::Registry::Options stopping;
    stopping.stopRequested = [] { return true; };
    testing::internal::CaptureStderr();
    posix::Registry stopped(StorePath(), stopping);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // A stop is told through LoadStopped and not as an error, so nothing is printed.
    EXPECT_TRUE(stopped.LoadStopped());
    platform::RegKey key = nullptr;
    // The stopped store is empty. If it accepted a change, its save would put a nearly empty file
    // in the place of all the values that it did not get to read.
    EXPECT_NE(stopped.CreateKey(platform::HkeyLocalMachine(), "SOFTWARE\\New", nullptr, 0, 0, &key),
              platform::ERROR_SUCCESS);
    EXPECT_EQ(ReadFileText(StorePath()), text);
    EXPECT_EQ(FilesBesideTheStore(), std::vector<std::string>{"registry.reg"});
}

// One value continued over many lines is asked about as often as many
// values are: the stop is obeyed inside it.
TEST_F(StoreTest, AStopIsObeyedInsideOneLongContinuedValue) {
    std::string text = HEADER + SECTION + "\"Large\"=hex:00,\\\r\n";
    // Each line continues the same value with 24 bytes, 01 to 18 in hex. A load that asked only
    // between values would come to a single value here and hardly ask at all.
    for (int i = 0; i < 20000; ++i) text += "  01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,17,18,\\\r\n";
    text += "  ff\r\n";
    WriteFileText(StorePath(), text);
    int asked = 0;
    posix::Registry::Options stopping;
    // Lets the first question pass and stops at the second, so the load has to come back and ask
    // again while it is inside the value.
    stopping.stopRequested = [&asked] { return ++asked >= 2; };
    posix::Registry stopped(StorePath(), stopping);
    EXPECT_TRUE(stopped.LoadStopped());
    // Exactly 2: once the answer is to stop, the load ends and does not ask again.
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(ReadFileText(StorePath()), text);

    posix::Registry loaded(StorePath());
    char name[16];
    uint32_t nameLength = sizeof(name);
    uint32_t type = 0;
    // One byte from the first line, 20000 times 24 from the continued lines and one from the last,
    // 480002 in all. At cannot be used for this, as its buffer ends at 4096 bytes.
    Bytes data(1 + 20000 * 24 + 1);
    uint32_t dataLength = static_cast<uint32_t>(data.size());
    ASSERT_EQ(loaded.EnumValue(Open(loaded), 0, name, &nameLength, &type, data.data(), &dataLength),
              platform::ERROR_SUCCESS);
    EXPECT_EQ(dataLength, data.size());
    // Index 0 is the 00 of the first line, so the first continued line fills 1 to 24 and the next
    // one starts again with 01 at 25. A byte lost or doubled at a join would shift these.
    EXPECT_EQ(data[1], 0x01);
    EXPECT_EQ(data[24], 0x18);
    EXPECT_EQ(data[25], 0x01);
    EXPECT_EQ(data.back(), 0xff);
}

// The twin's UTF-16 file of one value of 300,000 bytes on a single line: the
// questions come while the text is decoded (line 1) and inside the value
// (line 4), not only between lines, of which there are four.
TEST(StoreLoad, AStopIsObeyedWhileDecodingAndInsideOneLongLine) {
    std::string ascii = HEADER + SECTION + "\"Large\"=hex:";
    for (int i = 0; i < 300000; ++i) ascii += i == 0 ? "ab" : ",ab";
    ascii += "\r\n";
    std::string wide = "\xFF\xFE";
    // An ASCII character in UTF-16LE is its own byte followed by a zero, so the text doubles in
    // size.
    for (char c : ascii) wide += std::string{c, '\0'};

    int asks = 0;
    std::vector<posix::Registry::Key> keys;
    posix::ParseFailure failure{};
    posix::StoreForm form = posix::StoreForm::Ansi;
    // The condition is never true, so this run finishes and only counts the questions. The count
    // is used below to stop a second run at its very last question.
    ASSERT_TRUE(posix::ParseStore(wide, &keys, &failure, &form, [&asks] { return ++asks < 0; }));
    ASSERT_EQ(keys.size(), 1u);
    ASSERT_EQ(keys[0].values.size(), 1u);
    EXPECT_EQ(keys[0].values[0].data, Bytes(300000, 0xab));

    // Which question to answer with a stop, and the line that the parse must then name as the one
    // it had reached.
    struct StopAt {
        int ask;
        size_t line;
    };
    for (StopAt stop : {StopAt{1, 1}, StopAt{asks, 4}}) {
        int asked = 0;
        EXPECT_FALSE(posix::ParseStore(wide, &keys, &failure, &form, [&] { return ++asked == stop.ask; }))
            << "stop at ask " << stop.ask << " of " << asks;
        EXPECT_TRUE(failure.stopped) << stop.ask;
        EXPECT_EQ(failure.line, stop.line) << stop.ask;
        EXPECT_EQ(asked, stop.ask);
        // keys still held the result of the complete parse when the loop began, so a stopped parse
        // must clear the list and not just leave it alone.
        EXPECT_TRUE(keys.empty());
    }
}

// A status program's store: a damaged file is told to the caller, never
// kept aside, and nothing is written.
TEST_F(StoreTest, AReadOnlyStoreTellsWhatItCouldNotUseAndWritesNothing) {
    const std::string damaged = HEADER + SECTION + "\"A\"=nonsense\r\n";
    WriteFileText(StorePath(), damaged);
    posix::Registry::Options readOnly;
    readOnly.readOnly = true;
    testing::internal::CaptureStderr();
    posix::Registry store(StorePath(), readOnly);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Loading prints nothing in this mode; the damage is kept in LoadProblem for the caller to
    // show. A store that is not read-only prints the report and moves the file aside.
    EXPECT_NE(store.LoadProblem().find(StorePath() + " line 4"), std::string::npos) << store.LoadProblem();
    platform::RegKey key = nullptr;
    EXPECT_NE(store.CreateKey(platform::HkeyLocalMachine(), KEY.c_str(), nullptr, 0, 0, &key), platform::ERROR_SUCCESS);
    EXPECT_EQ(ReadFileText(StorePath()), damaged);
    // One entry means that no .damaged copy was made and no temporary file left.
    EXPECT_EQ(FilesBesideTheStore(), std::vector<std::string>{"registry.reg"});

    WriteFileText(StorePath(), HEADER + SECTION + "\"A\"=dword:00000001\r\n");
    posix::Registry sound(StorePath(), readOnly);
    EXPECT_EQ(sound.LoadProblem(), "");
    // Uses OpenKey as a reader does. The helper Open goes through CreateKey, which this mode
    // refused above.
    ASSERT_EQ(sound.OpenKey(platform::HkeyLocalMachine(), KEY.c_str(), &key), platform::ERROR_SUCCESS);
    EXPECT_EQ(All(sound, key).size(), 1u);
    // The handle is valid and the value well formed, so the refusal comes from the mode alone.
    EXPECT_NE(Set(sound, key, "B", platform::REG_DWORD, {1, 0, 0, 0}), platform::ERROR_SUCCESS);
}

TEST_F(StoreTest, AnEmptyFileIsAnEmptyStore) {
    WriteFileText(StorePath(), "");
    testing::internal::CaptureStderr();
    posix::Registry store(StorePath());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Open creates a key and so saves, which shows that an empty file can be built upon; a damaged
    // one would have left a .damaged copy beside it.
    EXPECT_EQ(All(store, Open(store)).size(), 0u);
    EXPECT_EQ(FilesBesideTheStore(), std::vector<std::string>{"registry.reg"});
}

struct DamageCase {
    const char* what;
    std::string text;
    // The line the report must name, counted from 1.
    size_t line;
};

class DamagedStore : public StoreTest, public testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedStore, IsReportedOnceKeptAsideAndTheStoreStartsEmpty) {
    const DamageCase& c = GetParam();
    WriteFileText(StorePath(), c.text);
    testing::internal::CaptureStderr();
    posix::Registry store(StorePath());
    std::string report = testing::internal::GetCapturedStderr();

    // One line feed means one line of report, however much of the file could not be used.
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
    EXPECT_NE(report.find(StorePath() + " line " + std::to_string(c.line) + ":"), std::string::npos) << report;
    // The copy must equal the original byte for byte, so that somebody can repair it by hand. It
    // is the only place where the old values are left once the store saves.
    EXPECT_EQ(ReadFileText(StorePath() + ".damaged"), c.text);
    platform::RegKey key = Open(store);
    EXPECT_EQ(All(store, key).size(), 0u);
    ASSERT_EQ(Set(store, key, "HVIndex", platform::REG_DWORD, {1, 0, 0, 0}), 0);
    // Two of the cases had 8-bit text in the old or an unknown form; the new file does not take
    // that over but starts as UTF-16LE with its mark.
    EXPECT_EQ(ReadFileText(StorePath()).substr(0, 2), "\xFF\xFE") << "the new store is written as a new one is";
}

INSTANTIATE_TEST_SUITE_P(
    Registry, DamagedStore,
    testing::Values(DamageCase{"noHeader", "Windows Registry Editor Version 4.00\r\n\r\n" + SECTION, 1},
                    DamageCase{"regedit4WithABadLine", "REGEDIT4\r\n\r\n" + SECTION + "\"A\"=dword:x\r\n", 4},
                    DamageCase{"notUtf8", HEADER + SECTION + "\"A\"=dword:00000001\r\n\"B\"=\"caf\xE9\"\r\n", 5},
                    DamageCase{"badForm", HEADER + "[HKEY_LOCAL_MACHINE\\X]\r\n\"HVEnable\"=dwrd:1\r\n", 4},
                    DamageCase{"dwordTooLong", HEADER + SECTION + "\"A\"=dword:000000001\r\n", 4},
                    DamageCase{"dwordNotHex", HEADER + SECTION + "\"A\"=dword:0000000g\r\n", 4},
                    DamageCase{"unterminatedName", HEADER + SECTION + "\"A=dword:00000001\r\n", 4},
                    DamageCase{"unterminatedText", HEADER + SECTION + "\"A\"=\"abc\r\n", 4},
                    DamageCase{"textThenGarbage", HEADER + SECTION + "\"A\"=\"abc\" x\r\n", 4},
                    DamageCase{"singleBackslash", HEADER + SECTION + "\"A\"=\"C:\\dir\"\r\n", 4},
                    DamageCase{"valueBeforeKey", HEADER + "\"A\"=dword:00000001\r\n", 3},
                    DamageCase{"unknownRoot", HEADER + "[HKEY_NOWHERE\\X]\r\n", 3},
                    DamageCase{"emptyKeyPart", HEADER + "[HKEY_LOCAL_MACHINE\\\\X]\r\n", 3},
                    DamageCase{"unclosedKey", HEADER + "[HKEY_LOCAL_MACHINE\\X\r\n", 3},
                    DamageCase{"deletion", HEADER + "[-HKEY_LOCAL_MACHINE\\X]\r\n", 3},
                    DamageCase{"valueDeletion", HEADER + SECTION + "\"A\"=-\r\n", 4},
                    DamageCase{"wideHexByte", HEADER + SECTION + "\"A\"=hex:01,234\r\n", 4},
                    DamageCase{"emptyHexByte", HEADER + SECTION + "\"A\"=hex:01,,02\r\n", 4},
                    DamageCase{"twoTrailingCommas", HEADER + SECTION + "\"A\"=hex:01,,\r\n", 4},
                    DamageCase{"onlyAComma", HEADER + SECTION + "\"A\"=hex:,\r\n", 4},
                    DamageCase{"blankInsideAByte", HEADER + SECTION + "\"A\"=hex:0 1\r\n", 4},
                    DamageCase{"badByteInAContinuedLine", HEADER + SECTION + "\"A\"=hex:01,\\\r\n  0x\r\n", 4},
                    DamageCase{"continuedAtTheEnd", HEADER + SECTION + "\"A\"=hex:01,\\\r\n", 4},
                    DamageCase{"noEquals", HEADER + SECTION + "\"A\" dword:00000001\r\n", 4},
                    DamageCase{"laterLine", HEADER + SECTION + "\"A\"=dword:1\r\n\r\n\"B\"=hex(zz):00\r\n", 6},
                    DamageCase{"oddUtf16", "\xFF\xFEW\x00i\x00n", 1}),
    [](const testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.what); });

TEST_F(StoreTest, ADamagedFileNeverReplacesOneKeptBefore) {
    const std::string earlier = "kept from an earlier start";
    // An earlier copy is already there, so the name .damaged is taken and the store has to look
    // for the next free one, .damaged.2.
    WriteFileText(StorePath() + ".damaged", earlier);
    const std::string damaged = HEADER + SECTION + "\"A\"=nonsense\r\n";
    WriteFileText(StorePath(), damaged);
    testing::internal::CaptureStderr();
    {
        posix::Registry store(StorePath());
        std::string report = testing::internal::GetCapturedStderr();
        EXPECT_NE(report.find(StorePath() + ".damaged.2"), std::string::npos) << report;
        // Saves once after the damage, so the checks below see the new store and both copies side
        // by side.
        ASSERT_EQ(Set(store, Open(store), "HVIndex", platform::REG_DWORD, {1, 0, 0, 0}), 0);
    }
    EXPECT_EQ(ReadFileText(StorePath() + ".damaged"), earlier);
    EXPECT_EQ(ReadFileText(StorePath() + ".damaged.2"), damaged);
    EXPECT_NE(ReadStoreText(StorePath()).find("\"HVIndex\"=dword:00000001"), std::string::npos);
}

TEST_F(StoreTest, WriteStoreDwordAddsToTheFileAndLeavesADamagedOneAlone) {
    std::string error;
    ASSERT_TRUE(posix::WriteStoreDword(StorePath(), KEY, "HVEnable", 1, &error)) << error;
    ASSERT_TRUE(posix::WriteStoreDword(StorePath(), KEY, "VireonPageTimer", 0x3e8, &error)) << error;
    // Other letter case, same value: its data become 0 in its first place, with the first spelling
    // kept. The value in between, 0x3e8, is written with all eight digits as 000003e8.
    ASSERT_TRUE(posix::WriteStoreDword(StorePath(), KEY, "hvenable", 0, &error)) << error;
    EXPECT_EQ(ReadStoreText(StorePath()),
              HEADER + SECTION + "\"HVEnable\"=dword:00000000\r\n\"VireonPageTimer\"=dword:000003e8\r\n\r\n");

    const std::string damaged = HEADER + SECTION + "\"A\"=nonsense\r\n";
    WriteFileText(StorePath(), damaged);
    // This function reports the damage to its caller and changes nothing. An open store instead
    // moves such a file aside and starts anew.
    EXPECT_FALSE(posix::WriteStoreDword(StorePath(), KEY, "HVEnable", 1, &error));
    EXPECT_NE(error.find("line 4"), std::string::npos) << error;
    EXPECT_EQ(ReadFileText(StorePath()), damaged);
}

// A store in use (the service's) and another process changing the file
// meanwhile (vireon set or unset, an editor): the store's next change keeps
// what the other saved, and reads it from then on.
struct OtherChange {
    // Free text with blanks and commas is allowed here, because CaseName makes the test's name out
    // of it.
    const char* what;
    std::function<void(const std::string& storePath)> change;
    // Whole lines in the order of the file. The test takes the names from them as well, to compare
    // them with the open store.
    std::vector<std::string> expected;  // the value lines after the store's own change of HVIndex
    bool keptAside;                     // the other's file did not parse
};

class StoreChangedMeanwhile : public StoreTest, public testing::WithParamInterface<OtherChange> {};

TEST_P(StoreChangedMeanwhile, TheNextChangeKeepsWhatTheOtherSaved) {
    const OtherChange& c = GetParam();
    // The four bytes 00 5c 26 05, low byte first, are the number that the expected lines spell as
    // dword:05265c00.
    StoreValues({{0, "HVEnable", platform::REG_DWORD, {1, 0, 0, 0}}, {0, "VireonInterval", platform::REG_DWORD, {0, 0x5c, 0x26, 0x05}}});
    posix::Registry store(StorePath());
    platform::RegKey key = Open(store);
    // Brings file and store to the same state with a save by the store itself, so that whatever
    // differs afterwards is the other's doing.
    ASSERT_EQ(Set(store, key, "HVIndex", platform::REG_DWORD, {1, 0, 0, 0}), 0);
    c.change(StorePath());
    testing::internal::CaptureStderr();
    ASSERT_EQ(Set(store, key, "HVIndex", platform::REG_DWORD, {2, 0, 0, 0}), 0);
    std::string said = testing::internal::GetCapturedStderr();

    std::string lines;
    for (const std::string& line : c.expected) lines += line + "\r\n";
    // Compares the complete text, so a value brought back against the other's wish fails the test
    // just as a lost one does.
    EXPECT_EQ(ReadStoreText(StorePath()), HEADER + SECTION + lines + "\r\n");
    std::vector<std::string> names;
    for (const Found& value : All(store, key)) names.push_back(value.name);
    std::vector<std::string> expectedNames;
    // Takes the name from between the first two quotes: for HVEnable the second quote is at index
    // 9, and 9 - 1 leaves the 8 characters from index 1.
    for (const std::string& line : c.expected) expectedNames.push_back(line.substr(1, line.find('"', 1) - 1));
    // The store must also show the merged values in memory, or its next save would undo the
    // other's change.
    EXPECT_EQ(names, expectedNames);
    EXPECT_EQ(said.find(".damaged") != std::string::npos, c.keptAside) << said;
    EXPECT_EQ(std::filesystem::exists(StorePath() + ".damaged"), c.keptAside);
}

// A file that parses is the truth for the next save: values set, unset or edited there stay so,
// and only HVIndex is changed by the store. When the file is damaged or gone there is nothing to
// merge, so the store writes the values it holds in memory; the damaged one is kept aside first.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoreChangedMeanwhile,
    testing::Values(
        OtherChange{"set",
                    [](const std::string& path) {
                        std::string error;
                        ASSERT_TRUE(posix::WriteStoreDword(path, KEY, "VireonLostBitsAlarm", 8, &error)) << error;
                    },
                    {"\"HVEnable\"=dword:00000001", "\"VireonInterval\"=dword:05265c00", "\"HVIndex\"=dword:00000002",
                     "\"VireonLostBitsAlarm\"=dword:00000008"},
                    false},
        OtherChange{"unset",
                    [](const std::string& path) {
                        std::string error;
                        bool removed = false;
                        // Asked for in small letters, while the file spells the name with
                        // capitals.
                        ASSERT_TRUE(posix::RemoveStoreValue(path, KEY, "vireoninterval", &removed, &error)) << error;
                        ASSERT_TRUE(removed);
                    },
                    {"\"HVEnable\"=dword:00000001", "\"HVIndex\"=dword:00000002"},
                    false},
        OtherChange{"edited by hand, in UTF-8 and in place",
                    [](const std::string& path) {
                        // This text lacks VireonInterval and turns HVEnable to 0. The store still
                        // has the old values in memory and must drop the one and take over the
                        // other.
                        WriteFileText(path, HEADER + SECTION + "\"HVEnable\"=dword:00000000\r\n\"HVIndex\"=dword:00000001\r\n");
                    },
                    {"\"HVEnable\"=dword:00000000", "\"HVIndex\"=dword:00000002"},
                    false},
        OtherChange{"damaged by hand",
                    [](const std::string& path) { WriteFileText(path, HEADER + SECTION + "\"A\"=nonsense\r\n"); },
                    {"\"HVEnable\"=dword:00000001", "\"VireonInterval\"=dword:05265c00", "\"HVIndex\"=dword:00000002"},
                    true},
        OtherChange{"removed",
                    [](const std::string& path) { std::filesystem::remove(path); },
                    {"\"HVEnable\"=dword:00000001", "\"VireonInterval\"=dword:05265c00", "\"HVIndex\"=dword:00000002"},
                    false}),
    [](const testing::TestParamInfo<OtherChange>& info) { return testsupport::CaseName({info.param.what}); });

// The service's saves and a tool's changes from two threads at once, each
// adding a value of its own per round: with the folder held for each read
// and replace, neither loses one of the other's.
TEST_F(StoreTest, ConcurrentChangesOfTheServiceAndAToolLoseNothing) {
    constexpr uint32_t ROUNDS = 60;
    // Built and opened before the thread starts, so both sides work on a file that already exists
    // with its key.
    posix::Registry store(StorePath());
    platform::RegKey key = Open(store);
    // The tool works on the path alone and never touches the store object, so the two threads
    // share nothing but the file.
    std::thread tool([&] {
        std::string error;
        for (uint32_t i = 0; i < ROUNDS; ++i) {
            ASSERT_TRUE(posix::WriteStoreDword(StorePath(), KEY, "Tool" + std::to_string(i), i, &error)) << error;
        }
    });
    for (uint32_t i = 0; i < ROUNDS; ++i) {
        // The number fits one byte, as there are only 60 rounds; each round adds a name of its
        // own, so no change may replace another.
        ASSERT_EQ(Set(store, key, "Agent" + std::to_string(i), platform::REG_DWORD, {static_cast<uint8_t>(i), 0, 0, 0}), 0);
    }
    // All changes must be in the file before it is loaded again, and the thread uses locals of
    // this test by reference.
    tool.join();
    // Loaded afresh from disk: each side had an answer of success for each change, so all 120
    // values must be there, in whatever order they arrived.
    posix::Registry reloaded(StorePath());
    std::vector<std::string> missing;
    std::vector<Found> values = All(reloaded, Open(reloaded));
    for (const char* who : {"Agent", "Tool"}) {
        for (uint32_t i = 0; i < ROUNDS; ++i) {
            std::string name = who + std::to_string(i);
            bool found = std::any_of(values.begin(), values.end(), [&](const Found& v) { return v.name == name; });
            if (!found) missing.push_back(name);
        }
    }
    // Comparing with an empty list makes a failure print the names that were lost, which shows
    // whose changes they were.
    EXPECT_EQ(missing, std::vector<std::string>{});
}

TEST_F(StoreTest, RemoveStoreValueRemovesOneValueAndWritesNothingWhenThereIsNone) {
    std::string error;
    ASSERT_TRUE(posix::WriteStoreDword(StorePath(), KEY, "HVEnable", 1, &error)) << error;
    ASSERT_TRUE(posix::WriteStoreDword(StorePath(), KEY, "VireonPageTimer", 0x3e8, &error)) << error;
    ASSERT_TRUE(posix::WriteStoreDword(StorePath(), KEY, "HVIndex", 3, &error)) << error;
    bool removed = false;
    // The value removed stands between two others, so the one behind it moves up by one place; the
    // removal below tests that it is then still found by its name.
    ASSERT_TRUE(posix::RemoveStoreValue(StorePath(), KEY, "VIREONPAGETIMER", &removed, &error)) << error;
    EXPECT_TRUE(removed);
    const std::string after = HEADER + SECTION + "\"HVEnable\"=dword:00000001\r\n\"HVIndex\"=dword:00000003\r\n\r\n";
    EXPECT_EQ(ReadStoreText(StorePath()), after);
    // Still findable by name after the removal shifted the one behind it.
    ASSERT_TRUE(posix::RemoveStoreValue(StorePath(), KEY, "HVIndex", &removed, &error)) << error;
    EXPECT_TRUE(removed);
    ASSERT_TRUE(posix::WriteStoreDword(StorePath(), KEY, "HVIndex", 4, &error)) << error;

    // The two ways in which there is nothing to remove: the key exists but the value does not, or
    // the key itself is missing though a value of that name exists elsewhere.
    struct Missing {
        std::string key, name;
    };
    for (const Missing& m : {Missing{KEY, "VireonPageTimer"}, Missing{"SYSTEM\\Elsewhere", "HVEnable"}}) {
        // The text alone would not tell a file left alone from one written again with the same
        // content; the time of the last write does.
        auto before = std::filesystem::last_write_time(StorePath());
        std::string text = ReadStoreText(StorePath());
        // Finding nothing is a success with removed set to false. As removed was true after the
        // last removal, this also shows that the function sets it each time.
        ASSERT_TRUE(posix::RemoveStoreValue(StorePath(), m.key, m.name, &removed, &error)) << error;
        EXPECT_FALSE(removed) << m.key << " " << m.name;
        EXPECT_EQ(ReadStoreText(StorePath()), text);
        EXPECT_EQ(std::filesystem::last_write_time(StorePath()), before);
    }
    const std::string damaged = HEADER + SECTION + "\"A\"=nonsense\r\n";
    WriteFileText(StorePath(), damaged);
    // Only here does the function fail: in a file that cannot be parsed it cannot tell whether the
    // value is there, so it names the line and leaves the file as it is.
    EXPECT_FALSE(posix::RemoveStoreValue(StorePath(), KEY, "HVEnable", &removed, &error));
    EXPECT_NE(error.find("line 4"), std::string::npos) << error;
    EXPECT_EQ(ReadFileText(StorePath()), damaged);
}

}  // namespace
