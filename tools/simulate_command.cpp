/*
 * Runs the agent's service in a child process against a simulated board and judges the result from
 * the files it leaves behind. The command line becomes a board description, which is checked
 * against the agent's own decisions before a state folder is made. RunService then starts this
 * same executable as the service and reads its log through a pipe, gathering everything the
 * summary needs into one RunReport. The order matters: the board is written and the agent enabled
 * before a run, damage and tracing are set up between runs, and StateFolder deletes a temporary
 * folder only after its files have been compared.
 */
#include "tools/simulate_command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/verification.h"
#include "device/board_context.h"
#include "flash/dispatch.h"
#include "image/backup.h"
#include "platform/common/calendar.h"
#include "platform/posix/registry.h"
#include "sim/board_file.h"
#include "sim/flash_part.h"
#include "sim/part_decay.h"
#include "sim/part_table.h"
#include "settings/flash_health.h"
#include "status/status.h"
#include "tools/board_command.h"
#include "tools/enable_command.h"
#include "tools/health_chart.h"
#include "tools/options.h"

namespace {

// Used twice: as text for the service's --virtual-time and, through ParseLocalTime, as the base
// for the end times. It must stay in a form that ParseLocalTime accepts, because the result is
// used without a check, and SUMMARY repeats the date in words.
constexpr const char* START_TIME = "2003-03-10 14:22:05.300";
// A FILETIME counts units of 100 nanoseconds, so a day is 86,400 seconds times 10,000,000.
constexpr uint64_t FILETIME_PER_DAY = 864000000000ull;
constexpr uint32_t OS_MAJOR = 5;
constexpr uint32_t OS_MINOR = 1;

constexpr const char* SUMMARY =
    "Runs the agent's service on a built-in simulated board, on a virtual clock\n"
    "from 2003-03-10 14:22:05.300, through N full refresh passes, with its log on\n"
    "the terminal, and reports what it did. A board the agent cannot refresh is\n"
    "refused, or, when the part was not chosen, given a part that works.\n"
    "Exit status: 0 the flash equals the image after a refresh, 1 it does not, the\n"
    "service did not end cleanly or a file cannot be written, 2 usage error or a\n"
    "board refused, 130 interrupted (man vireon).";

// Filled in by the option handlers of RunSimulateCommand, which keep pointers and references into
// it, so it must outlive the parsing. An empty stateDir means that a temporary folder is wanted;
// an empty trace, healthCsv or healthSvg means that no such file is.
struct SimulateOptions {
    std::string stateDir;
    sim::BoardSettings board;  // chip, revision and part, as given
    bool corrupt = false;
    bool keep = false;
    uint32_t passes = 2;
    std::string trace;
    std::string healthCsv;
    std::string healthSvg;
    bool quiet = false;  // the summary only: no log, no unit lines
    bool json = false;   // the summary as JSON on standard output; everything else on standard error
};

// Where the lines about the run go: standard output, or standard error when
// standard output carries the JSON summary.
FILE* gSay = stdout;

// Written by the signal handler and read by the normal flow, hence volatile sig_atomic_t, the type
// the language lets a handler store to.
volatile sig_atomic_t gInterrupted = 0;

// Only records the signal; printing and choosing the exit status are left to RunEnded, once
// RunService has returned.
void OnInterrupt(int) { gInterrupted = 1; }

// The exit status when a run of the service ends the command.
std::optional<int> RunEnded(bool clean) {
    // Tested before clean, because an interrupted service may end either way and the status must
    // be 130 in both cases.
    if (gInterrupted) {
        std::fprintf(stderr, "vireon: interrupted\n");
        return 130;
    }
    // No value means that the command goes on with its next step.
    if (clean) return std::nullopt;
    std::fprintf(stderr, "vireon: the service did not end cleanly\n");
    return 1;
}

// What the log has told so far. With --corrupt the same report serves both runs, so the counts and
// the completed passes add up over the two.
struct RunReport {
    bool refreshStarted = false;
    std::string lastAgentLine;
    // Counts the log lines that name a unit, whatever becomes of it. Both summaries subtract
    // unitsFailed: 256 such lines with 1 failure are shown as 255 written.
    uint32_t unitsWritten = 0;
    uint32_t unitsFailed = 0;
    uint32_t wholeImageRewrites = 0;
    uint32_t restores = 0;
    bool backupWritten = false;
    std::string nextPass;
    std::vector<tools::PassHealth> passes;  // completed, as the agent's log tells them
    tools::PassHealth current;               // the pass under way
    // Unit lines seen since the last completed pass. Zero marks the next unit line as the first of
    // its pass, the one that gives the pass its date.
    uint32_t unitsOfCurrent = 0;
};

// The agent's lines about the pass under way: its first unit's date, the
// bits it found lost, and its end.
void FollowPass(const std::string& line, RunReport* report) {
    // Each sscanf here counts its conversions, and a line belongs to the pattern only when all of
    // them succeed. The width in %15s leaves room for the terminating zero in kind[16].
    unsigned index = 0;
    unsigned month = 0, day = 0, year = 0;
    char kind[16] = {};
    if (std::sscanf(line.c_str(), "KTXVR: Refresh %15s #%u - %u/%u/%u", kind, &index, &month, &day, &year) == 5) {
        // A pass that runs past midnight keeps the date of its first unit. The log has the month
        // first, so 3/10/2003 becomes 2003-03-10.
        if (report->unitsOfCurrent++ == 0) {
            char date[16];
            std::snprintf(date, sizeof(date), "%04u-%02u-%02u", year, month, day);
            report->current.date = date;
        }
        return;
    }
    unsigned lost = 0, worst = 0, worstBits = 0;
    if (std::sscanf(line.c_str(), "KTXVR: Flash health: %u bits lost in this pass, the most in %15s #%u (%u bits).",
                    &lost, kind, &worst, &worstBits) == 4) {
        // Kept in current until the end line arrives. A pass without such a line keeps worstUnit
        // empty, which the summaries use to leave the worst unit out or write null.
        report->current.lostBits = lost;
        report->current.worstUnit = worst;
        report->current.worstKind = kind;
        report->current.worstBits = worstBits;
        return;
    }
    bool passEnd = line == "KTXVR: All pages have been written, wait for the next refresh all pages." ||
                   line == "KTXVR: All sectors have been written, wait for the next refresh all sectors.";
    // An end line with no unit before it closes nothing, so no empty pass enters the list. Numbers
    // start at 1: with two passes stored, the next one is pass 3.
    if (passEnd && report->unitsOfCurrent > 0) {
        report->current.pass = static_cast<uint32_t>(report->passes.size() + 1);
        report->passes.push_back(report->current);
        // A fresh PassHealth keeps the lost bits and the worst unit of this pass from showing up
        // in the next one.
        report->current = tools::PassHealth();
        report->unitsOfCurrent = 0;
    }
}

// Turns a FILETIME into the form of START_TIME, milliseconds included, as the service is given it
// after --until.
std::string FormatTime(uint64_t fileTime) {
    platform::SystemTime time = {};
    calendar::FileTimeToSystemTime(fileTime, &time);
    char text[64];
    std::snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u.%03u", time.wYear, time.wMonth, time.wDay,
                  time.wHour, time.wMinute, time.wSecond, time.wMilliseconds);
    return text;
}

// The log's "MM/DD/YYYY at hh:mm:ss.mmm" as status writes dates,
// "YYYY-MM-DD hh:mm:ss"; other text as it stands.
std::string IsoDate(const std::string& logged) {
    // All six numbers must be read, or the text is returned unchanged. "03/17/2003 at
    // 14:22:05.300" gives "2003-03-17 14:22:05"; the milliseconds are left unread.
    unsigned month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (std::sscanf(logged.c_str(), "%2u/%2u/%4u at %2u:%2u:%2u", &month, &day, &year, &hour, &minute, &second) != 6)
        return logged;
    char text[32];
    std::snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u", year, month, day, hour, minute, second);
    return text;
}

// The path of the running program, so that the service is started from the same executable as this
// command. On Linux, /proc/self/exe is a link to it.
std::string OwnExecutable() {
    std::vector<char> path(4096);
    ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length <= 0) return "vireon";
    // readlink adds no terminating zero, so the string is built from the length it returned.
    return std::string(path.data(), static_cast<size_t>(length));
}

// Replaces the old contents. An empty file succeeds with an empty vector, so callers check the
// size before they look at any offset.
bool ReadFile(const std::string& path, std::vector<uint8_t>* contents) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    contents->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Reads four bytes, lowest first: 00 00 02 00 gives 0x00020000, or 131072. The caller must make
// sure that offset + 3 lies inside the vector. The top byte is made unsigned before the shift,
// since 0x80 or more would not fit a signed int when moved up 24 bits.
uint32_t Le32(const std::vector<uint8_t>& bytes, size_t offset) {
    return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 | static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

// Names a trace file in the board file, which keeps its other keys. A board
// file names only files in its own folder: the trace is made there under the
// name of FILE, and moved to FILE after the run (MoveTrace). A board file
// with no window of its own gets one unit, the second (the first unit's burst
// holds the start-up's reads and write probe too): a whole pass of a serial
// part runs to a hundred megabytes. *window says which units.
bool SetBoardTrace(const std::string& boardFile, const std::string& trace, std::string* window, std::string* error) {
    sim::BoardSettings settings;
    if (!sim::ReadBoardSettings(boardFile, &settings, error)) return false;
    // Only the file name is stored. For --trace /data/run.vcd the board file says run.vcd, and
    // MoveTrace later derives the same name to find the file.
    settings["trace"] = {std::filesystem::path(trace).filename().string()};
    sim::BoardDescription board;
    if (!sim::DescribeBoard(settings, boardFile, &board, error)) return false;
    // First and count both zero are taken to mean that the board file chose no window; a value
    // other than zero in either one is respected.
    if (board.traceWindow.first == 0 && board.traceWindow.count == 0) {
        board.traceWindow.first = 1;
        board.traceWindow.count = 1;
        *window = "unit #1 of each pass only; the board file's trace-from and trace-units choose others "
                  "(trace-units = 0: to the end, about 100 MB a pass of a serial part)";
    } else {
        std::string units = board.traceWindow.count == 0 ? "every unit" : std::to_string(board.traceWindow.count) + " unit(s)";
        *window = units + " from #" + std::to_string(board.traceWindow.first) + ", as the board file says";
    }
    std::string text = sim::FormatBoardFile(board);
    std::FILE* out = std::fopen(boardFile.c_str(), "wb");
    bool written = out != nullptr && std::fwrite(text.data(), 1, text.size(), out) == text.size();
    // fclose stands first in the condition so that the file is closed even after a short write.
    // Its result counts too, because buffered bytes may reach the disk only then.
    if (out != nullptr) written = std::fclose(out) == 0 && written;
    if (!written) {
        *error = "cannot write " + boardFile + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// The trace the board made beside its file, moved to where --trace asked.
bool MoveTrace(const std::string& boardFile, const std::string& trace, std::string* error) {
    // Must yield the path that SetBoardTrace caused: the board file's folder plus the file name of
    // the trace.
    std::filesystem::path made =
        std::filesystem::path(boardFile).parent_path() / std::filesystem::path(trace).filename();
    std::error_code failed;
    // True when --trace already points into the board's folder: both paths are then one file and
    // there is nothing to move. An error here, as when the destination does not exist yet, is
    // overwritten by the rename.
    if (std::filesystem::equivalent(made, trace, failed)) return true;
    std::filesystem::rename(made, trace, failed);
    // A rename cannot cross file systems, which is common when the state folder is under /tmp. The
    // trace is then copied, and the first file is removed only once the copy has succeeded.
    if (failed == std::errc::cross_device_link) {
        std::filesystem::copy_file(made, trace, std::filesystem::copy_options::overwrite_existing, failed);
        if (!failed) std::filesystem::remove(made, failed);
    }
    if (failed) *error = "cannot move the trace " + made.string() + " to " + trace + ": " + failed.message();
    return !failed;
}

// Enables the agent under the key it will choose. A fresh state folder also
// gets HVIndex 0, so that the first pass starts at once instead of waiting
// for the first planned date as a first run of a family C or D board would.
bool EnableForRun(const SimulateOptions& options, const std::string& boardFile, std::string* error) {
    std::string store = options.stateDir + "/registry.reg";
    struct stat existing;
    // Has to be found out before EnableAgent, which may itself create the store. On a folder used
    // before, HVIndex is left alone, so the agent carries on from where it was.
    bool fresh = stat(store.c_str(), &existing) != 0;
    SettingsKeyChoice choice;
    if (!EnableAgent(options.stateDir, boardFile, OS_MAJOR, OS_MINOR, &choice, error)) return false;
    // choice.path was filled in by EnableAgent; the value must go under the key the agent will
    // use.
    return !fresh || posix::WriteStoreDword(store, choice.path, "HVIndex", 0, error);
}

// Runs the service as a process of its own, echoing its log and a progress
// line per unit, until the virtual clock reaches until.
bool RunService(const SimulateOptions& options, const std::string& boardFile, const std::string& until,
                RunReport* report) {
    // The pipe carries the child's standard error, where --log-to-stderr puts the log. A failed
    // pipe or fork returns false, which RunEnded reports like a service that ended badly.
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return false;
    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        dup2(pipeEnds[1], STDERR_FILENO);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        std::string executable = OwnExecutable();
        execl(executable.c_str(), executable.c_str(), "service", "--state-dir", options.stateDir.c_str(), "--board",
              boardFile.c_str(), "--virtual-time", START_TIME, "--until", until.c_str(), "--log-to-stderr",
              static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit leaves alone the output buffers copied from the
        // parent, which exit would print a second time; status 127 makes RunService return false.
        _exit(127);
    }
    // The parent has to give up its write end, or the pipe would never report end of file and the
    // loop below would wait forever after the service has ended.
    close(pipeEnds[1]);
    FILE* log = fdopen(pipeEnds[0], "r");
    char buffer[2048];
    uint32_t unitCount = 0;
    std::string unitName;
    while (std::fgets(buffer, sizeof(buffer), log) != nullptr) {
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        // The service's own lines (a refused state folder, a missing contents
        // file) are said even when the log is not shown.
        bool twinLine = line.rfind("vireon: ", 0) == 0;
        if (!options.quiet) std::fprintf(gSay, "  %s\n", line.c_str());
        else if (twinLine) std::fprintf(stderr, "%s\n", line.c_str());
        // The closing line is skipped so that lastAgentLine keeps what the agent said before it,
        // which helps to explain a run in which no refresh started.
        if (line.rfind("KTXVR: ", 0) == 0 && line.rfind("KTXVR: Vireon closed on ", 0) != 0) report->lastAgentLine = line;
        unsigned index = 0;
        char kind[16] = {};
        if (std::sscanf(line.c_str(), "KTXVR: Refresh %15s #%u -", kind, &index) == 2) {
            // The total comes from the header of the backup file in the state folder, read at the
            // first unit line. While the file cannot be read the count stays 0 and each further
            // unit line tries again.
            if (unitCount == 0) {
                std::vector<uint8_t> backup;
                if (ReadFile(options.stateDir + "/HVData.bin", &backup) && backup.size() >= BACKUP_HEADER_SIZE) {
                    // This header word selects the kind of unit: equal to MAX_FLASH_SIZE, the
                    // count is taken from the sector field at 72, otherwise from the page field at
                    // 68.
                    bool sectors = Le32(backup, 56) == MAX_FLASH_SIZE;
                    unitCount = sectors ? Le32(backup, 72) : Le32(backup, 68);
                    unitName = sectors ? "sector" : "page";
                }
            }
            // The log numbers units from 0 and the progress line from 1, so #0 of 256 is shown as
            // unit 1 of 256.
            if (!options.quiet) std::fprintf(gSay, "vireon: unit %u of %u (%s)\n", index + 1, unitCount, kind);
            ++report->unitsWritten;
        } else if (line.find("failed.") != std::string::npos && line.rfind("KTXVR: Refresh ", 0) == 0) {
            ++report->unitsFailed;
        } else if (line == "KTXVR: Start automatic refresh.") {
            report->refreshStarted = true;
        } else if (line == "KTXVR: Full refresh succeeded.") {
            ++report->wholeImageRewrites;
        } else if (line == "KTXVR: A valid backup file have been found, use it to flash the BIOS.") {
            ++report->restores;
        } else if (line == "KTXVR: Backup file successfully written") {
            report->backupWritten = true;
        } else if (line.rfind("KTXVR: The next refresh is schedulled for the ", 0) == 0) {
            // Each such line replaces the one before, so the summary shows the date planned last.
            report->nextPass = IsoDate(line.substr(std::strlen("KTXVR: The next refresh is schedulled for the ")));
        }
        FollowPass(line, report);
        // Output to a file or pipe is buffered in blocks; flushing after each line lets the
        // progress be followed while the service runs.
        std::fflush(gSay);
    }
    std::fclose(log);
    int status = 0;
    waitpid(child, &status, 0);
    // True only for a normal exit with status 0. A child ended by a signal has no exit status and
    // counts as not clean.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Damages the BIOS on the board so that its checksum fails; the contents file
// is reached as the board reaches it, beneath its folder.
bool CorruptBoard(const sim::BoardFolderPath& contents, std::string* error) {
    // O_RDWR changes the file in place without cutting it short. Sixteen bytes from offset 0x100
    // to 0x10F are replaced and the rest of the image stays as it was.
    std::FILE* file = sim::OpenBeneath(contents, O_RDWR, error);
    if (file == nullptr) return false;
    const char damage[16] = {0x13, 0x37, 0x13, 0x37, 0x13, 0x37, 0x13, 0x37, 0x13, 0x37, 0x13, 0x37, 0x13, 0x37, 0x13, 0x37};
    bool written = std::fseek(file, 0x100, SEEK_SET) == 0 && std::fwrite(damage, 1, sizeof(damage), file) == sizeof(damage);
    if (!written) *error = contents.Path() + ": " + std::strerror(errno);
    // Closing may be the moment when the bytes are really written, so its failure counts as well.
    // An earlier error keeps its own message.
    if (std::fclose(file) != 0 && written) {
        *error = contents.Path() + ": " + std::strerror(errno);
        written = false;
    }
    return written;
}

// Compares the image that follows the backup's header with the start of the board's contents file.
// Flash beyond the image's length is not looked at; a flash shorter than the image, or a file that
// cannot be read, gives false.
bool FlashEqualsImage(const std::string& stateDir, const std::string& contentsPath) {
    std::vector<uint8_t> backup;
    std::vector<uint8_t> flash;
    if (!ReadFile(stateDir + "/HVData.bin", &backup) || !ReadFile(contentsPath, &flash)) return false;
    if (backup.size() < BACKUP_HEADER_SIZE) return false;
    size_t imageSize = backup.size() - BACKUP_HEADER_SIZE;
    return flash.size() >= imageSize && std::memcmp(flash.data(), backup.data() + BACKUP_HEADER_SIZE, imageSize) == 0;
}

// The week of the board's decay that a pass fell in, from its date.
uint32_t DecayWeek(const sim::DecayRecord& decay, const std::string& date) {
    std::optional<platform::SystemTime> day = tools::ParseLocalTime(date + " 00:00:00");
    uint64_t fileTime = 0;
    // The date stands for its midnight, so a pass on the very day the decay began can lie before
    // decay.start. That gives week 0, as does a date that cannot be parsed, and the unsigned
    // subtraction below never wraps.
    if (!day || calendar::SystemTimeToFileTime(*day, &fileTime) == 0 || fileTime < decay.start) return 0;
    return static_cast<uint32_t>((fileTime - decay.start) / sim::DECAY_WEEK);
}

// The bits the writes mended on a decaying board in each pass's week, into
// the passes. False, with the reason, when the board's decay left no record.
bool AddMendedBits(const std::string& contentsPath, sim::DecayRecord* decay, std::vector<tools::PassHealth>* passes,
                   std::string* error) {
    if (!sim::ReadDecayRecord(sim::DecayFilePath(contentsPath), decay, error)) return false;
    for (tools::PassHealth& pass : *passes) {
        auto mended = decay->mendedInWeek.find(DecayWeek(*decay, pass.date));
        // A week without an entry gives 0, which differs from an empty mendedBits, the sign that
        // no record was read. Two passes in one week both get that week's whole figure.
        pass.mendedBits = mended == decay->mendedInWeek.end() ? 0 : mended->second;
    }
    return true;
}

// The bits the agent found lost in each completed pass and the bits its
// writes mended on the board in that pass's week, and what the board's
// decay did in all.
void PrintHealth(const RunReport& report, const sim::BoardDescription& board, const sim::DecayRecord* decay,
                 const std::string& decayError) {
    std::printf("  flash health per completed pass (bits the agent found lost; bits its writes mended):\n");
    for (const tools::PassHealth& pass : report.passes) {
        std::printf("    pass %2u  %s  %5u lost", pass.pass, pass.date.c_str(), pass.lostBits);
        if (pass.mendedBits) std::printf(", %5llu mended", static_cast<unsigned long long>(*pass.mendedBits));
        // Tests whether a worst unit is known, not its number, so unit 0 is printed as well.
        if (pass.worstUnit) std::printf("  (worst: %s %u, %u bits)", pass.worstKind.c_str(), *pass.worstUnit, pass.worstBits);
        std::printf("\n");
    }
    // A board that does not decay ends here. Past this point a null decay means that the record
    // could not be read, and decayError says why.
    if (board.partFaults.decayBitsPerWeek == 0) return;
    if (decay == nullptr) {
        std::printf("  board decay: none recorded (%s)\n", decayError.c_str());
        return;
    }
    std::printf("  board decay (%u bits a week): %llu bits turned in %u weeks, %llu mended by writes, %zu lost now\n",
                board.partFaults.decayBitsPerWeek, static_cast<unsigned long long>(decay->turned), decay->weeks,
                static_cast<unsigned long long>(decay->mended), decay->lost.size());
}

// The summary as one JSON document (the members are listed in the manual).
std::string SummaryJson(const RunReport& report, const sim::BoardDescription& board, const std::string& stateDir,
                        bool kept, bool flashEqual, bool ok) {
    // The document is put together by hand: texts go through JsonText for their quoting, and
    // values that are not known are written as a bare null.
    auto flag = [](bool value) { return value ? "true" : "false"; };
    std::string json = "{\n  \"format\": 1,\n";
    json += std::string("  \"ok\": ") + flag(ok) + ",\n";
    json += "  \"stateDir\": " + status::JsonText(stateDir) + ",\n";
    json += std::string("  \"kept\": ") + flag(kept) + ",\n";
    json += "  \"board\": {\"chip\": " + status::JsonText(sim::ChipName(board.deviceId)) +
            ", \"part\": " + status::JsonText(sim::PartKindName(board.part)) + "},\n";
    json += "  \"unitsWritten\": " + std::to_string(report.unitsWritten - report.unitsFailed) + ",\n";
    json += "  \"unitsFailed\": " + std::to_string(report.unitsFailed) + ",\n";
    json += "  \"wholeImageRewrites\": " + std::to_string(report.wholeImageRewrites) + ",\n";
    json += "  \"restores\": " + std::to_string(report.restores) + ",\n";
    json += std::string("  \"backupWritten\": ") + flag(report.backupWritten) + ",\n";
    json += "  \"nextPass\": " + (report.nextPass.empty() ? std::string("null") : status::JsonText(report.nextPass)) + ",\n";
    json += std::string("  \"flashEqualsImage\": ") + flag(flashEqual) + ",\n";
    json += std::string("  \"refreshStarted\": ") + flag(report.refreshStarted) + ",\n";
    json += "  \"lastAgentLine\": " + status::JsonText(report.lastAgentLine) + ",\n";
    json += "  \"passes\": [";
    for (size_t i = 0; i < report.passes.size(); ++i) {
        const tools::PassHealth& pass = report.passes[i];
        // The comma goes before each element but the first, so none trails after the last, which
        // JSON would not allow.
        json += std::string(i == 0 ? "\n" : ",\n") + "    {\"pass\": " + std::to_string(pass.pass) +
                ", \"date\": " + status::JsonText(pass.date) + ", \"lostBits\": " + std::to_string(pass.lostBits) +
                ", \"worstUnit\": " + (pass.worstUnit ? std::to_string(*pass.worstUnit) : "null") +
                ", \"worstKind\": " + (pass.worstUnit ? status::JsonText(pass.worstKind) : "null") +
                ", \"worstBits\": " + std::to_string(pass.worstBits) + ", \"mendedBits\": " +
                (pass.mendedBits ? std::to_string(*pass.mendedBits) : "null") + "}";
    }
    // Without passes the bracket closes on the same line, giving "passes": [].
    json += report.passes.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return json;
}

std::string ChipText(const sim::BoardDescription& board) {
    char revision[8];
    std::snprintf(revision, sizeof(revision), "0x%02X", board.revision);
    return std::string("chip ") + sim::ChipName(board.deviceId) + " of revision " + revision;
}

// Why the agent cannot refresh this board, or the empty text. The link and
// the admission are the agent's own decisions; which parts a chip carries is
// the simulated board's.
std::string Unworkable(const sim::BoardDescription& board) {
    // The checks run from the most basic to the most particular, and the first that fails supplies
    // the reason. The text goes into a usage error or a notice, so each reason is worded to be
    // followed by more text.
    const sim::PartFacts& part = sim::FactsOf(board.part);
    if (board.part == sim::PartKind::None) return ChipText(board) + " with no flash part leaves the agent nothing to refresh";
    BoardContext context = {};
    // The agent's own functions decide on a context that is zero apart from the chip, its revision
    // and the page size, so they must need nothing else from it here.
    context.deviceId = board.deviceId;
    context.revisionId = board.revision;
    context.geometry.pageSize = part.pageSize;
    bool serialLink = UsesSerialLink(&context);
    // Equal means a mismatch: a serial link with a parallel part (true, true) or a parallel link
    // with a serial part (false, false).
    if (serialLink == (part.family == sim::PartFamily::Parallel)) {
        return ChipText(board) + " reaches its flash over the " +
               (serialLink ? "serial link, which cannot drive a parallel part like "
                           : "display driver's parallel link, which cannot drive a serial part like ") +
               part.name;
    }
    // Applies when the chip's default part is of another family than serial flash; on a chip that
    // comes with serial flash the test is passed over.
    if (part.family == sim::PartFamily::SerialFlash &&
        sim::FactsOf(sim::DefaultPart(board.deviceId, board.revision)).family != sim::PartFamily::SerialFlash) {
        return "on " + ChipText(board) + " the agent sizes the part by its write probe, which serial flash like " +
               part.name + " does not pass";
    }
    if (!AdmittedToRefresh(context)) {
        return "the agent does not refresh " + ChipText(board) + " with " + part.name + " (pages of " +
               std::to_string(part.pageSize) + " bytes)";
    }
    return {};
}

// The parts the agent can refresh on the board's chip, in table order.
std::vector<sim::PartKind> WorkingParts(sim::BoardDescription board) {
    // The board is taken by value, so trying out parts leaves the caller's board as it was. The
    // order of the list matters, as ChooseBoard takes the first part that works.
    std::vector<sim::PartKind> parts;
    for (sim::PartKind kind : {sim::PartKind::SerialA, sim::PartKind::SerialB, sim::PartKind::Eeprom32K,
                               sim::PartKind::Eeprom64K, sim::PartKind::Parallel32K, sim::PartKind::Parallel64K}) {
        board.part = kind;
        if (Unworkable(board).empty()) parts.push_back(kind);
    }
    return parts;
}

std::string PartList(const std::vector<sim::PartKind>& parts) {
    std::vector<std::string> names;
    for (sim::PartKind kind : parts) names.push_back(sim::PartKindName(kind));
    return names.empty() ? "none" : tools::ListChoices(names);
}

// The board of the run: the state folder's own when it has one, else one
// made from the options. A board the agent cannot refresh is refused, unless
// its part was the chip's default: then the first part that works is taken.
std::optional<int> ChooseBoard(const SimulateOptions& options, const std::string& boardFile, bool* existing,
                               sim::BoardDescription* board) {
    std::string error;
    struct stat found;
    *existing = !options.stateDir.empty() && stat(boardFile.c_str(), &found) == 0;
    if (*existing) {
        if (!sim::ReadBoardFile(boardFile, board, &error)) {
            std::fprintf(stderr, "vireon: %s\n", error.c_str());
            return 1;
        }
        // True when something besides decay was given: chip and decay make 2 > 1, decay alone 1 >
        // 1 is false. The notice on --decay comes separately below.
        if (options.board.size() > options.board.count("decay")) {
            std::fprintf(gSay, "vireon: the state folder has a board already (%s); --chip, --revision and --part are not used\n",
                        boardFile.c_str());
        }
        if (options.board.count("decay") != 0) {
            std::fprintf(gSay, "vireon: the state folder has a board already (%s); --decay is not used (its decay key is)\n",
                        boardFile.c_str());
        }
    } else {
        sim::BoardSettings settings = options.board;
        if (settings.count("chip") == 0) settings["chip"] = {"D"};
        settings["contents"] = {"board.bin"};
        if (!sim::DescribeBoard(settings, "vireon simulate", board, &error)) return tools::UsageError(error);
    }
    std::string reason = Unworkable(*board);
    if (reason.empty()) return std::nullopt;
    std::vector<sim::PartKind> parts = WorkingParts(*board);
    // Another part is chosen only for a new board whose part the user left open. An existing board
    // is not altered, and a part asked for by name is refused rather than replaced.
    if (*existing || options.board.count("part") != 0 || parts.empty()) {
        return tools::UsageError(reason + "; parts that work on this chip: " + PartList(parts) +
                                 " (see 'vireon simulate --help')");
    }
    // Described anew from the options instead of changing board->part, so that whatever the
    // description derives from the part fits the new one.
    sim::BoardSettings settings = options.board;
    if (settings.count("chip") == 0) settings["chip"] = {"D"};
    settings["contents"] = {"board.bin"};
    settings["part"] = {sim::PartKindName(parts.front())};
    std::fprintf(gSay, "vireon: %s; taking --part %s instead\n", reason.c_str(), sim::PartKindName(parts.front()));
    if (!sim::DescribeBoard(settings, "vireon simulate", board, &error)) return tools::UsageError(error);
    return std::nullopt;
}

// Removes a temporary state folder at the end unless it is to be kept, and
// says where it was.
class StateFolder {
public:
    // Only a folder this command made itself may be deleted; one given with --state-dir stays,
    // with or without --keep.
    StateFolder(std::string path, bool temporary, bool keep) : path_(std::move(path)), remove_(temporary && !keep) {}
    ~StateFolder() {
        if (!remove_) {
            std::fprintf(gSay, "vireon: the state folder %s is kept\n", path_.c_str());
            return;
        }
        // The error_code form reports a failure instead of throwing, since an exception leaving a
        // destructor would end the program.
        std::error_code failed;
        std::filesystem::remove_all(path_, failed);
        if (failed) {
            std::fprintf(gSay, "vireon: cannot remove the state folder %s: %s\n", path_.c_str(), failed.message().c_str());
        } else {
            std::fprintf(gSay, "vireon: removed the state folder %s (--keep keeps it)\n", path_.c_str());
        }
    }
    // A copy would delete the same folder a second time, and earlier than intended.
    StateFolder(const StateFolder&) = delete;
    StateFolder& operator=(const StateFolder&) = delete;

private:
    std::string path_;
    bool remove_;
};

}  // namespace

int RunSimulateCommand(int argc, char** argv) {
    SimulateOptions options;
    const tools::Command command = {
        "simulate",
        "",
        SUMMARY,
        {
            {"--state-dir", "DIR", "state folder (default: a new temporary one, removed at the end unless --keep)",
             tools::TakePath(&options.stateDir)},
            {"--keep", nullptr, "keep the temporary state folder", tools::TakeSwitch(&options.keep)},
            {"--chip", "C", "the board's chip: " + ChipChoices() + " (default D)",
             BoardSetting(&options.board, "chip")},
            {"--revision", "N", "the chip's revision, 0 to 255 (default 0x80 for C and D, else 0)",
             BoardSetting(&options.board, "revision")},
            {"--part", "KIND",
             "the flash part: " + PartChoices(false) +
                 " (default: the chip's own; when the agent cannot refresh it, the first of these that it can)",
             [&options](const std::string& value, std::string* expected) {
                 // "none" is turned away before BoardSetting sees it. The list of choices is then
                 // set again, so that an error message names only the parts allowed here.
                 bool taken = value != "none" && BoardSetting(&options.board, "part")(value, expected);
                 *expected = PartChoices(false);
                 return taken;
             }},
            {"--corrupt", nullptr, "after a first run, damage the board's BIOS to show the restore from the backup",
             tools::TakeSwitch(&options.corrupt)},
            {"--trace", "FILE",
             "record what the board sees: a serial part's link as a Value Change Dump (FILE.vcd), a parallel "
             "part's driver escapes as text; with --corrupt, of the second run. Unit #1 of each pass only, unless "
             "the board file sets trace-from or trace-units",
             tools::TakeDestination(&options.trace)},
            {"--decay", "N",
             "a new board's flash loses N programmed bits a week (its decay key), to show what the refresh mends",
             [&options](const std::string& value, std::string* expected) {
                 *expected = "a number of bits, 0 for none";
                 std::optional<uint32_t> bits = tools::ParseUnsigned(value);
                 if (!bits) return false;
                 options.board["decay"] = {std::to_string(*bits)};
                 return true;
             }},
            {"--health-csv", "FILE",
             "write the bits lost (and, with --decay, mended) in each completed pass to FILE, as CSV",
             tools::TakeDestination(&options.healthCsv)},
            {"--health-svg", "FILE", "draw the same as a picture in FILE, as SVG (see 'vireon chart')",
             tools::TakeDestination(&options.healthSvg)},
            {"--quiet", nullptr, "print the summary only, not the agent's log and the unit lines",
             tools::TakeSwitch(&options.quiet)},
            {"--json", nullptr,
             "print the summary as one JSON document on standard output, the other lines on standard error; "
             "implies --quiet",
             tools::TakeSwitch(&options.json)},
            {"--passes", "N", "full passes to run, 1 to 100 (default 2)",
             [&options](const std::string& value, std::string* expected) {
                 *expected = "a number from 1 to 100";
                 std::optional<uint32_t> passes = tools::ParseUnsigned(value);
                 // Zero has to be refused because the end time is worked out from passes - 1,
                 // which would wrap around to 4294967295.
                 if (!passes || *passes == 0 || *passes > 100) return false;
                 options.passes = *passes;
                 return true;
             }},
        },
        {},
    };
    // A value means that the command is finished, with that exit status; without one, the options
    // are filled in and the run goes on.
    if (std::optional<int> status = tools::ParseCommandLine(command, argc, argv)) return *status;
    if (options.json) {
        // Done before anything is printed, so that standard output holds nothing but the JSON
        // document.
        options.quiet = true;
        gSay = stderr;
    }

    std::string boardFile = options.stateDir + "/board.txt";
    bool existingBoard = false;
    sim::BoardDescription board;
    // Comes before any folder is made, so a refused board leaves nothing on disk. With no
    // --state-dir the path is only "/board.txt" at this point; ChooseBoard does not look at it
    // then, and it is set again below.
    if (std::optional<int> status = ChooseBoard(options, boardFile, &existingBoard, &board)) return *status;

    // Has to be noted now, because stateDir is filled in below and would no longer tell a
    // temporary folder from a given one.
    bool temporary = options.stateDir.empty();
    if (temporary) {
        // An array and not a pointer to a literal, since mkdtemp writes the name it chose over the
        // X's.
        char pattern[] = "/tmp/vireon-simulate-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::perror("vireon: cannot make a temporary state folder");
            return 1;
        }
        options.stateDir = pattern;
        boardFile = options.stateDir + "/board.txt";
    } else if (mkdir(options.stateDir.c_str(), 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "vireon: cannot create the state folder %s: %s\n", options.stateDir.c_str(),
                     std::strerror(errno));
        return 1;
    }
    std::fprintf(gSay, "vireon: state folder %s\n", options.stateDir.c_str());
    // Created as soon as the folder exists, so each return from here on, failures included,
    // removes the folder or says that it is kept.
    StateFolder folder(options.stateDir, temporary, options.keep);

    std::string error;
    if (!existingBoard) {
        if (!WriteBoardFiles(boardFile, board, "", &error)) {
            std::fprintf(stderr, "vireon: %s\n", error.c_str());
            return 1;
        }
        std::fprintf(gSay, "vireon: board %s created (chip %s, part %s)\n", boardFile.c_str(), sim::ChipName(board.deviceId),
                    sim::PartKindName(board.part));
    }
    std::string contentsPath = sim::ResolveContentsPath(boardFile, board.contents);
    if (!EnableForRun(options, boardFile, &error)) {
        std::fprintf(stderr, "vireon: %s\n", error.c_str());
        return 1;
    }

    // ^C stops the service (its stop control); this process then tidies up.
    struct sigaction interrupt = {};
    // With the default action ^C would end this process at once and the destructor of folder would
    // not run.
    interrupt.sa_handler = OnInterrupt;
    sigaction(SIGINT, &interrupt, nullptr);

    uint64_t start = 0;
    calendar::SystemTimeToFileTime(*tools::ParseLocalTime(START_TIME), &start);
    RunReport report;
    if (options.corrupt) {
        std::fprintf(gSay, "vireon: first run, to make the backup\n");
        // One day is the same span that --passes 1 gets: until 2003-03-11 14:22:05.300.
        bool clean = RunService(options, boardFile, FormatTime(start + FILETIME_PER_DAY), &report);
        if (std::optional<int> status = RunEnded(clean)) return *status;
        if (!CorruptBoard(sim::PlaceInBoardFolder(boardFile, board.contents), &error)) {
            std::fprintf(stderr, "vireon: cannot damage the board's contents file %s\n", error.c_str());
            return 1;
        }
        std::fprintf(gSay, "vireon: the board's BIOS is now damaged; second run\n");
    }
    // Set only after the first run of --corrupt, so that the trace covers the restore and not the
    // making of the backup.
    if (!options.trace.empty()) {
        std::string window;
        if (!SetBoardTrace(boardFile, options.trace, &window, &error)) {
            std::fprintf(stderr, "vireon: %s\n", error.c_str());
            return 1;
        }
        std::fprintf(gSay, "vireon: trace %s: %s\n", options.trace.c_str(), window.c_str());
    }
    // One day for the first pass and seven more for each further one: 2 passes give 1 * 7 + 1 = 8
    // days, until 2003-03-18 14:22:05.300. The cast keeps the multiplication in 64 bits.
    uint64_t until = start + (static_cast<uint64_t>(options.passes - 1) * 7 + 1) * FILETIME_PER_DAY;
    bool clean = RunService(options, boardFile, FormatTime(until), &report);
    if (std::optional<int> status = RunEnded(clean)) return *status;
    // Must happen before the function returns, as the trace still lies in the state folder, which
    // may be deleted then.
    if (!options.trace.empty() && !MoveTrace(boardFile, options.trace, &error)) {
        std::fprintf(stderr, "vireon: %s\n", error.c_str());
        return 1;
    }

    bool flashEqual = FlashEqualsImage(options.stateDir, contentsPath);
    sim::DecayRecord decay;
    std::string decayError;
    // The record is read only for a board that decays. Otherwise mendedBits stays empty in each
    // pass and shows as null in the JSON.
    bool decayRead = board.partFaults.decayBitsPerWeek != 0 &&
                     AddMendedBits(contentsPath, &decay, &report.passes, &decayError);
    // Equal flash alone is not enough: a board whose refresh never started could match its backup
    // without having been written.
    bool ok = report.refreshStarted && flashEqual;
    if (options.json) {
        // The kept flag repeats StateFolder's rule, because the folder is removed only after this
        // document has been printed.
        std::fputs(SummaryJson(report, board, options.stateDir, !temporary || options.keep, flashEqual, ok).c_str(),
                   stdout);
    } else {
        std::printf("\nvireon: summary\n");
        std::printf("  units written and verified: %u (failed: %u)\n", report.unitsWritten - report.unitsFailed,
                    report.unitsFailed);
        std::printf("  whole-image rewrites: %u (restores from the backup: %u)\n", report.wholeImageRewrites,
                    report.restores);
        std::printf("  backup file: %s\n", report.backupWritten ? "written" : "unchanged");
        std::printf("  next planned pass: %s\n", report.nextPass.empty() ? "none" : report.nextPass.c_str());
        std::printf("  flash equals the image: %s\n", flashEqual ? "yes" : "no");
        PrintHealth(report, board, decayRead ? &decay : nullptr, decayError);
    }
    // The chart files come after the summary, so a file that cannot be written changes the exit
    // status to 1 but does not hold the summary back.
    if (!options.healthCsv.empty()) {
        std::string csv = tools::FormatHealthCsv(report.passes);
        if (!WriteWholeFile(options.healthCsv, csv.data(), csv.size(), &error)) {
            std::fprintf(stderr, "vireon: %s\n", error.c_str());
            return 1;
        }
        std::fprintf(gSay, "vireon: bits lost per pass written to %s\n", options.healthCsv.c_str());
    }
    if (!options.healthSvg.empty()) {
        std::string svg = tools::HealthSvg(report.passes, DEFAULT_LOST_BITS_ALARM);
        if (!WriteWholeFile(options.healthSvg, svg.data(), svg.size(), &error)) {
            std::fprintf(stderr, "vireon: %s\n", error.c_str());
            return 1;
        }
        std::fprintf(gSay, "vireon: bits lost per pass drawn in %s\n", options.healthSvg.c_str());
    }
    if (!report.refreshStarted) {
        std::fprintf(gSay, "vireon: the agent did not start a refresh; its last line: %s\n", report.lastAgentLine.c_str());
    }
    return ok ? 0 : 1;
}
