#include "scenario.h"

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

namespace e2e {

Scenario::Scenario(const std::string& chip, const std::string& part, const std::vector<std::string>& values) {
    Outcome created = RunVireon({"board", "create", boardFile(), "--chip", chip, "--part", part});
    EXPECT_EQ(created.exitCode, 0) << created.err;
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\" + SettingsKeyFor(chip) +
                       "]\r\n\"HVEnable\"=dword:00000001\r\n";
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
    std::string driver = chip[0] == 'A' ? "KTXU" : chip[0] == 'B' ? "Nerel" : chip == "C" ? "Ostrav" : "Pellin";
    return "SYSTEM\\CurrentControlSet\\Services\\" + driver + "\\Device0";
}

void SetBoardFileValue(const std::string& boardFile, const std::string& key, const std::string& value) {
    std::string text;
    bool found = false;
    for (const std::string& line : Lines(testsupport::ReadFileText(boardFile))) {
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
    if (!virtualTime.empty()) arguments.insert(arguments.end(), {"--virtual-time", virtualTime});
    if (!until.empty()) arguments.insert(arguments.end(), {"--until", until});
    return arguments;
}

std::vector<uint8_t> Scenario::BackupImage() const {
    std::vector<uint8_t> backup = testsupport::ReadFileBytes(folder_ / "HVData.bin");
    if (backup.size() < 84) return {};
    return std::vector<uint8_t>(backup.begin() + 84, backup.end());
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
    return day * 86400.0 + hour * 3600.0 + minute * 60.0 + second + ms / 1000.0;
}

}  // namespace e2e
