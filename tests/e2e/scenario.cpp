/*
 * Sets up a simulated board with its value store, runs the vireon service on them as a process,
 * and reads back the log, the store and the backup it leaves. A Scenario owns one temporary
 * folder, which serves as the state folder and holds the board files; the free functions reach the
 * same files by path or through a Scenario. The helpers that edit the store read the whole text,
 * change it and write it back, so they belong between runs of the service and not during one.
 */
#include "scenario.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/posix/registry.h"

namespace e2e {

namespace {

constexpr uint32_t BACKUP_HEADER = 84;
constexpr uint32_t BACKUP_MAGIC = 0x1A1A49F8;
constexpr uint32_t BACKUP_TOTAL_SIZE_OFFSET = 56;

// Needs four readable bytes. The cast on the top byte keeps a value of 0x80 or more from being
// shifted into the sign of an int; F8 49 1A 1A reads as 0x1A1A49F8.
uint32_t Le32(const uint8_t* bytes) {
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

Scenario::Scenario(const std::string& chip, const std::string& part, const std::vector<std::string>& values) {
    Outcome created = RunVireon({"board", "create", boardFile(), "--chip", chip, "--part", part});
    // EXPECT and not ASSERT: a fatal assertion returns from its function in a way gtest does not
    // allow in a constructor. A failed create is reported and the store is written all the same.
    EXPECT_EQ(created.exitCode, 0) << created.err;
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\" + SettingsKeyFor(chip) +
                       "]\r\n\"HVEnable\"=dword:00000001\r\n";
    // The values follow HVEnable under the same key, but an entry may also be an empty line or a
    // [key] header, which opens a further key for the entries after it.
    for (const std::string& value : values) text += value + "\r\n";
    testsupport::WriteFileText(folder_ / "registry.reg", text);
}

void Scenario::SetBoardValue(const std::string& key, const std::string& value) {
    SetBoardFileValue(boardFile(), key, value);
}

std::vector<std::string> Scenario::ServiceArguments(const std::string& virtualTime, const std::string& until) const {
    return ServiceArgumentsFor(state(), boardFile(), virtualTime, until);
}

Outcome Scenario::RunUntil(const std::string& until) const {
    return RunVireon(ServiceArguments(START, until), std::chrono::seconds(240));
}

std::string SettingsKeyFor(const std::string& chip) {
    // Families A and B go by the first letter, so A0 and A1 share a key; C must match whole, and
    // any other text gets Pellin, which is the case for D.
    std::string driver = chip[0] == 'A' ? "KTXU" : chip[0] == 'B' ? "Nerel" : chip == "C" ? "Ostrav" : "Pellin";
    return "SYSTEM\\CurrentControlSet\\Services\\" + driver + "\\Device0";
}

void SetBoardFileValue(const std::string& boardFile, const std::string& key, const std::string& value) {
    std::string text;
    bool found = false;
    for (const std::string& line : Lines(testsupport::ReadFileText(boardFile))) {
        // The character after the key must be a space or an equals sign, so a longer key that
        // begins with this one is left alone. Every matching line is rewritten, duplicates too.
        if (line.rfind(key + " ", 0) == 0 || line.rfind(key + "=", 0) == 0) {
            text += key + " = " + value + "\n";
            found = true;
        } else {
            text += line + "\n";
        }
    }
    if (!found) text += key + " = " + value + "\n";
    testsupport::WriteFileText(boardFile, text);
}

std::vector<std::string> ServiceArgumentsFor(const std::string& state, const std::string& boardFile,
                                             const std::string& virtualTime, const std::string& until) {
    std::vector<std::string> arguments = {"service", "--state-dir", state, "--board", boardFile, "--log-to-stderr"};
    // An empty time leaves its option out altogether, not passed as an empty argument.
    if (!virtualTime.empty()) arguments.insert(arguments.end(), {"--virtual-time", virtualTime});
    if (!until.empty()) arguments.insert(arguments.end(), {"--until", until});
    return arguments;
}

std::vector<uint8_t> Scenario::BackupImage() const {
    std::vector<uint8_t> backup = testsupport::ReadFileBytes(folder_ / "HVData.bin");
    if (backup.size() < BACKUP_HEADER) return {};
    return std::vector<uint8_t>(backup.begin() + BACKUP_HEADER, backup.end());
}

std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : Lines(text)) {
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
}

int StepIndex(const std::string& line) {
    size_t hash = line.find('#');
    return hash == std::string::npos ? -1 : std::stoi(line.substr(hash + 1));
}

double StepSeconds(const std::string& line) {
    unsigned month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0, ms = 0;
    size_t dash = line.find(" - ");
    if (dash == std::string::npos ||
        std::sscanf(line.c_str() + dash, " - %u/%u/%u - %u:%u:%u.%u", &month, &day, &year, &hour, &minute, &second,
                    &ms) != 7) {
        return -1;
    }
    // Month and year are read but not counted, so results compare only within one month:
    // 03/10/2003 - 14:22:05.300 gives 864000 + 50400 + 1320 + 5 + 0.3 = 915725.3, the same as
    // START_SECONDS. The fraction needs its three digits, as it is taken as whole milliseconds.
    return day * 86400.0 + hour * 3600.0 + minute * 60.0 + second + ms / 1000.0;
}

std::string TimeAt(double seconds) {
    // Rounded, as a binary fraction may lie just below its millisecond and would be cut to the one
    // before. 915725.3 becomes 915725300 ms, then day 10, 14:22:05.300. The day is not carried
    // over into April.
    long long ms = std::llround(seconds * 1000);
    char text[40];
    std::snprintf(text, sizeof(text), "2003-03-%02lld %02lld:%02lld:%02lld.%03lld", ms / 86400000, ms / 3600000 % 24,
                  ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
    return text;
}

std::vector<std::string> Steps(const std::string& log) {
    std::vector<std::string> steps;
    for (const std::string& line : LinesStartingWith(log, "KTXVR: Refresh ")) {
        if (line.find(" - ") != std::string::npos) steps.push_back(line);
    }
    return steps;
}

bool PassCompleted(const std::string& log) {
    return log.find("KTXVR: The next refresh is schedulled for the") != std::string::npos ||
           log.find("have been written, wait for the next refresh") != std::string::npos;
}

void CopyState(const std::string& from, const std::string& to) {
    namespace fs = std::filesystem;
    // Emptied first: copy_file fails on a file that already exists, and files missing from the
    // source would stay behind. The two folders must differ, or this deletes the source.
    for (const fs::directory_entry& entry : fs::directory_iterator(to)) fs::remove_all(entry.path());
    for (const fs::directory_entry& entry : fs::directory_iterator(from)) {
        if (entry.is_regular_file() && entry.path().extension() != ".lock")
            fs::copy_file(entry.path(), fs::path(to) / entry.path().filename());
    }
}

std::vector<std::string> StrayFiles(const std::string& state) {
    std::vector<std::string> stray;
    for (const auto& entry : std::filesystem::directory_iterator(state)) {
        std::string name = entry.path().filename().string();
        if (name[0] == '.' || name.ends_with(".tmp") || name.find(".power-cut") != std::string::npos ||
            name.find(".damaged") != std::string::npos)
            stray.push_back(name);
    }
    return stray;
}

std::map<std::string, uint32_t> StoreDwords(const std::string& state, const std::string& chip) {
    std::map<std::string, uint32_t> values;
    posix::Registry store(state + "/registry.reg");
    platform::RegKey key = nullptr;
    if (store.CreateKey(platform::HkeyLocalMachine(), SettingsKeyFor(chip).c_str(), nullptr, 0,
                        platform::KEY_ALL_ACCESS, &key) != platform::ERROR_SUCCESS)
        return values;
    for (uint32_t index = 0;; ++index) {
        char name[256];
        uint32_t nameLength = sizeof(name);
        uint32_t type = 0;
        uint8_t data[256];
        uint32_t dataLength = sizeof(data);
        long read = store.EnumValue(key, index, name, &nameLength, &type, data, &dataLength);
        // A value too long for the buffer (the record of a whole write, say)
        // is no DWORD: the values after it are read all the same.
        if (read == platform::ERROR_MORE_DATA) continue;
        if (read != platform::ERROR_SUCCESS) break;
        if (type == platform::REG_DWORD && dataLength == 4) values[name] = Le32(data);
    }
    store.CloseKey(key);
    return values;
}

bool BackupHolds(const std::string& state, const std::vector<uint8_t>& image) {
    std::vector<uint8_t> backup = testsupport::ReadFileBytes(state + "/HVData.bin");
    // Checked first, so that the header reads below stay inside the file; it also refuses a file
    // with bytes after the image.
    if (backup.size() != BACKUP_HEADER + image.size()) return false;
    if (Le32(backup.data()) != BACKUP_MAGIC || Le32(backup.data() + BACKUP_TOTAL_SIZE_OFFSET) != image.size())
        return false;
    return std::equal(image.begin(), image.end(), backup.begin() + BACKUP_HEADER);
}

void SetStoreValue(const Scenario& board, const std::string& value) {
    std::string text = board.store();
    std::string name = value.substr(0, value.find('=') + 1);
    size_t line = text.find("\r\n" + name);
    if (line != std::string::npos) {
        // A binary value goes on over the lines that end in a backslash.
        size_t end = text.find("\r\n", line + 2);
        while (end != std::string::npos && text[end - 1] == '\\') end = text.find("\r\n", end + 2);
        // line points at the break before the value, hence the 2; the break at end stays. A value
        // that closes the text without a break leaves end at npos, and replace then runs to the
        // end of the text.
        text.replace(line + 2, end - line - 2, value);
    } else {
        size_t header = text.find("\\Device0]\r\n");
        ASSERT_NE(header, std::string::npos) << text;
        // 11 is the length of \Device0] and its CRLF, so the value becomes the first one under the
        // first such key in the store.
        text.insert(header + 11, value + "\r\n");
    }
    testsupport::WriteFileText(board.state() + "/registry.reg", text);
}

void DamageBios(const Scenario& board, const std::vector<uint8_t>& image) {
    std::vector<uint8_t> damaged = image;
    // XOR with a number other than zero changes each of these bytes, whatever it held: FF becomes
    // A5. The image must be at least 0x440 bytes long.
    for (int i = 0; i < 64; ++i) damaged[0x400 + i] ^= 0x5A;
    testsupport::WriteFileBytes(board.contentsFile(), damaged);
}

void CutTheRestoreOfADamagedBios(Scenario& board, std::vector<uint8_t>* image) {
    *image = testsupport::ReadFileBytes(board.contentsFile());
    ASSERT_EQ(board.RunUntil(BEFORE_FIRST_STEP).exitCode, 0);
    ASSERT_EQ(board.BackupImage(), *image);
    DamageBios(board, *image);
    // Set only now, so that the first run above keeps its backup without a cut. This function
    // leaves the setting in the board file when it returns.
    board.SetBoardValue("power-cut-after", "1");
    Outcome cut = board.RunUntil(BEFORE_FIRST_STEP);
    // The two lines are matched as one text, so nothing may be logged between finding the backup
    // and the cut.
    ASSERT_NE(cut.err.find("KTXVR: A valid backup file have been found, use it to flash the BIOS.\n"
                           "vireon: power cut at flash-changing operation #1"),
              std::string::npos)
        << cut.err;
    ASSERT_NE(board.store().find(MARK_SET), std::string::npos);
}

uint8_t ByteSum(const std::vector<uint8_t>& bios, uint32_t length) {
    uint8_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + bios[i]);
    return sum;
}

void SetUnscopedMark(const Scenario& board, bool marked) {
    SetStoreValue(board, marked ? "\"VireonWholeWrite\"=dword:00000001" : "\"VireonWholeWrite\"=dword:00000000");
    std::string text = board.store();
    size_t line = text.find("\r\n\"VireonWholeWriteScope\"=");
    if (line == std::string::npos) return;
    // A binary value goes on over the lines that end in a backslash.
    size_t end = text.find("\r\n", line + 2);
    while (end != std::string::npos && text[end - 1] == '\\') end = text.find("\r\n", end + 2);
    // The break before the entry goes and the one after it stays, so its neighbours are left one
    // break apart.
    text.erase(line, end - line);
    testsupport::WriteFileText(board.state() + "/registry.reg", text);
}

}  // namespace e2e
