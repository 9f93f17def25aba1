// A simulated board and a state folder for the service as a process.
#pragma once

#include <string>
#include <vector>

#include "process.h"

namespace e2e {

constexpr const char* START = "2003-03-10 14:22:05.300";

class Scenario {
public:
    // chip: A0 ... D; part: a board part kind. The agent is enabled under the
    // key an NT 5.1 system uses for the chip, with the extra values given.
    Scenario(const std::string& chip, const std::string& part, const std::vector<std::string>& values);

    std::string state() const { return folder_.path(); }
    std::string boardFile() const { return folder_ / "board.txt"; }
    std::string contentsFile() const { return folder_ / "board.bin"; }
    std::string store() const { return testsupport::ReadStoreText(folder_ / "registry.reg"); }
    // Sets one "key = value" line (a fault, say) of the board file.
    void SetBoardValue(const std::string& key, const std::string& value);

    // vireon service on this board and state folder, log on standard error.
    std::vector<std::string> ServiceArguments(const std::string& virtualTime, const std::string& until) const;
    Outcome RunUntil(const std::string& until) const;

    // The image the backup holds (empty when there is none).
    std::vector<uint8_t> BackupImage() const;

private:
    TempFolder folder_;
};

// The settings key under HKEY_LOCAL_MACHINE that an NT 5.1 system gives the chip.
std::string SettingsKeyFor(const std::string& chip);
// Sets one "key = value" line of a board file, adding it when missing.
void SetBoardFileValue(const std::string& boardFile, const std::string& key, const std::string& value);
// vireon service on a board file and state folder, log on standard error.
std::vector<std::string> ServiceArgumentsFor(const std::string& state, const std::string& boardFile,
                                             const std::string& virtualTime, const std::string& until);

// Log lines that start with prefix.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix);
// The step index of a "KTXVR: Refresh page|sector #N - ..." line.
int StepIndex(const std::string& line);
// Seconds since the start of the day of a step line's "hh:mm:ss.mmm", with its date's day.
double StepSeconds(const std::string& line);

}  // namespace e2e
