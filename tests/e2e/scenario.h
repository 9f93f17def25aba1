// A simulated board and a state folder for the service as a process.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "process.h"

namespace e2e {

constexpr const char* START = "2003-03-10 14:22:05.300";
// A stop time for a run that a test ends itself, with SIGTERM.
constexpr const char* FAR_UNTIL = "2013-03-10 00:00:00";
constexpr double START_SECONDS = 10 * 86400 + 14 * 3600 + 22 * 60 + 5.3;  // START as seconds of March 2003
// Start-up done, before the first step.
constexpr const char* BEFORE_FIRST_STEP = "2003-03-10 14:22:10.000";
// The mark of the agent's own flash write, as the store holds it.
constexpr const char* MARK_SET = "\"VireonWholeWrite\"=dword:00000001";
constexpr const char* MARK_CLEAR = "\"VireonWholeWrite\"=dword:00000000";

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
// "2003-03-DD HH:MM:SS.mmm" at seconds of March 2003.
std::string TimeAt(double seconds);
// The "KTXVR: Refresh page|sector #N - date - time" lines of a log.
std::vector<std::string> Steps(const std::string& log);
// Whether a log shows a pass of the refresh completed.
bool PassCompleted(const std::string& log);

// Replaces the files of to with those of from (sockets and locks are left out).
void CopyState(const std::string& from, const std::string& to);
// Files a crash may leave behind in a state folder: atomic-replace temporaries and the like.
std::vector<std::string> StrayFiles(const std::string& state);
// The DWORD values of the chip's key, read as the agent reads them; empty
// when the store does not parse (it then starts empty).
std::map<std::string, uint32_t> StoreDwords(const std::string& state, const std::string& chip);
// Whether the state folder's HVData.bin is whole and valid and holds image.
bool BackupHolds(const std::string& state, const std::vector<uint8_t>& image);

// Sets a value line ("name"=...) under the agent's key of the board's store.
void SetStoreValue(const Scenario& board, const std::string& value);
// A mark of the form written before it named its scope: 1 alone (or 0),
// with no "VireonWholeWriteScope" beside it (the steps of an earlier run leave one).
void SetUnscopedMark(const Scenario& board, bool marked);
// The board's image with the 64 bytes at 0x400 damaged, onto its flash.
void DamageBios(const Scenario& board, const std::vector<uint8_t>& image);
// A start that keeps the backup, then the BIOS damaged and its restore cut by
// a power failure at its first flash change, the mark left set; *image is the
// board's image from before. Called under ASSERT_NO_FATAL_FAILURE.
void CutTheRestoreOfADamagedBios(Scenario& board, std::vector<uint8_t>* image);
// The 8-bit sum of the first length bytes, which a whole BIOS makes zero.
uint8_t ByteSum(const std::vector<uint8_t>& bios, uint32_t length);

}  // namespace e2e
