#include "tools/simulate_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/startup.h"
#include "device/board_context.h"
#include "image/backup.h"
#include "platform/common/calendar.h"
#include "platform/posix/registry.h"
#include "sim/board_file.h"
#include "sim/flash_part.h"
#include "tools/board_command.h"
#include "tools/options.h"

namespace {

constexpr const char* USAGE =
    "usage: vireon simulate [--state-dir DIR] [--chip A0|A1|B0|B1|C|D] [--revision N] [--part KIND]\n"
    "                       [--corrupt] [--passes N] [--trace FILE]\n"
    "\n"
    "Runs the agent's service on a built-in simulated board, on a virtual clock\n"
    "from 2003-03-10 14:22:05.300, through N full refresh passes (default 2),\n"
    "with its log on the terminal, and reports what it did.\n"
    "  --state-dir DIR   state folder (default: a new temporary one)\n"
    "  --chip C          the board's chip (default D)\n"
    "  --revision N      the chip's revision\n"
    "  --part KIND       serial-a, serial-b, eeprom-32k, eeprom-64k, parallel-32k, parallel-64k\n"
    "  --corrupt         after a first run, damage the board's BIOS to show the restore from the backup\n"
    "  --passes N        full passes to run (default 2)\n"
    "  --trace FILE      record what the board sees: a serial part's link as a\n"
    "                    Value Change Dump (FILE.vcd), a parallel part's driver\n"
    "                    escapes as text; with --corrupt, of the second run\n";

constexpr const char* START_TIME = "2003-03-10 14:22:05.300";
constexpr uint64_t FILETIME_PER_DAY = 864000000000ull;
constexpr uint32_t OS_MAJOR = 5;

struct SimulateOptions {
    std::string stateDir;
    std::string chip = "D";
    std::string revision;
    std::string part;
    bool corrupt = false;
    uint32_t passes = 2;
    std::string trace;
};

struct RunReport {
    uint32_t unitsWritten = 0;
    uint32_t unitsFailed = 0;
    uint32_t wholeImageRewrites = 0;
    uint32_t restores = 0;
    bool backupWritten = false;
    std::string nextPass;
};

std::string FormatTime(uint64_t fileTime) {
    platform::SystemTime time = {};
    calendar::FileTimeToSystemTime(fileTime, &time);
    char text[64];
    std::snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u.%03u", time.wYear, time.wMonth, time.wDay,
                  time.wHour, time.wMinute, time.wSecond, time.wMilliseconds);
    return text;
}

std::string OwnExecutable() {
    std::vector<char> path(4096);
    ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length <= 0) return "vireon";
    return std::string(path.data(), static_cast<size_t>(length));
}

bool ReadFile(const std::string& path, std::vector<uint8_t>* contents) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    contents->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

uint32_t Le32(const std::vector<uint8_t>& bytes, size_t offset) {
    return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 | static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

// The contents file the board file names.
std::string ContentsPath(const std::string& boardFile) {
    sim::BoardDescription board;
    std::string error;
    if (!sim::ReadBoardFile(boardFile, &board, &error)) return {};
    return sim::ResolveContentsPath(boardFile, board.contents);
}

// Names the trace file in the board file, which keeps its other keys.
bool SetBoardTrace(const std::string& boardFile, const std::string& trace, std::string* error) {
    sim::BoardSettings settings;
    if (!sim::ReadBoardSettings(boardFile, &settings, error)) return false;
    std::error_code failed;
    std::filesystem::path absolute = std::filesystem::absolute(trace, failed);
    if (failed) {
        *error = "cannot resolve the trace file " + trace;
        return false;
    }
    settings["trace"] = {absolute.string()};
    sim::BoardDescription board;
    if (!sim::DescribeBoard(settings, boardFile, &board, error)) return false;
    std::string text = sim::FormatBoardFile(board);
    std::ofstream out(boardFile, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        *error = "cannot write " + boardFile;
        return false;
    }
    return true;
}

// Enables the agent under the key it will choose. A fresh state folder also
// gets HVIndex 0, so that the first pass starts at once instead of waiting
// for the first planned date as a first run of a family C or D board would.
bool EnableAgent(const SimulateOptions& options, std::string* error) {
    uint32_t deviceId = 0;
    sim::ParseChipName(options.chip, &deviceId);
    char keyPath[260];
    FormatSettingsKeyPath(OS_NT, OS_MAJOR, &deviceId, keyPath, sizeof(keyPath));
    std::string store = options.stateDir + "/registry.reg";
    struct stat existing;
    bool fresh = stat(store.c_str(), &existing) != 0;
    if (!posix::WriteStoreDword(store, keyPath, "HVEnable", 1, error)) return false;
    return !fresh || posix::WriteStoreDword(store, keyPath, "HVIndex", 0, error);
}

// Runs the service as a process of its own, echoing its log and a progress
// line per unit, until the virtual clock reaches until.
bool RunService(const SimulateOptions& options, const std::string& boardFile, const std::string& until,
                RunReport* report) {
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
        _exit(127);
    }
    close(pipeEnds[1]);
    FILE* log = fdopen(pipeEnds[0], "r");
    char buffer[2048];
    uint32_t unitCount = 0;
    std::string unitName;
    while (std::fgets(buffer, sizeof(buffer), log) != nullptr) {
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        std::printf("  %s\n", line.c_str());
        unsigned index = 0;
        char kind[16] = {};
        if (std::sscanf(line.c_str(), "KTXVR: Refresh %15s #%u -", kind, &index) == 2) {
            if (unitCount == 0) {
                std::vector<uint8_t> backup;
                if (ReadFile(options.stateDir + "/HVData.bin", &backup) && backup.size() >= BACKUP_HEADER_SIZE) {
                    bool sectors = Le32(backup, 56) == MAX_FLASH_SIZE;
                    unitCount = sectors ? Le32(backup, 72) : Le32(backup, 68);
                    unitName = sectors ? "sector" : "page";
                }
            }
            std::printf("vireon: unit %u of %u (%s)\n", index + 1, unitCount, kind);
            ++report->unitsWritten;
        } else if (line.find("failed.") != std::string::npos && line.rfind("KTXVR: Refresh ", 0) == 0) {
            ++report->unitsFailed;
        } else if (line == "KTXVR: Full refresh succeeded.") {
            ++report->wholeImageRewrites;
        } else if (line == "KTXVR: A valid backup file have been found, use it to flash the BIOS.") {
            ++report->restores;
        } else if (line == "KTXVR: Backup file successfully written") {
            report->backupWritten = true;
        } else if (line.rfind("KTXVR: The next refresh is schedulled for the ", 0) == 0) {
            report->nextPass = line.substr(std::strlen("KTXVR: The next refresh is schedulled for the "));
        }
        std::fflush(stdout);
    }
    std::fclose(log);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Damages the BIOS on the board so that its checksum fails.
bool CorruptBoard(const std::string& contentsPath) {
    std::fstream contents(contentsPath, std::ios::in | std::ios::out | std::ios::binary);
    if (!contents) return false;
    contents.seekp(0x100);
    const char damage[16] = {0x13, 0x37, 0x13, 0x37, 0x13, 0x37, 0x13, 0x37, 0x13, 0x37, 0x13, 0x37, 0x13, 0x37, 0x13, 0x37};
    contents.write(damage, sizeof(damage));
    return static_cast<bool>(contents);
}

bool FlashEqualsImage(const std::string& stateDir, const std::string& contentsPath) {
    std::vector<uint8_t> backup;
    std::vector<uint8_t> flash;
    if (!ReadFile(stateDir + "/HVData.bin", &backup) || !ReadFile(contentsPath, &flash)) return false;
    if (backup.size() < BACKUP_HEADER_SIZE) return false;
    size_t imageSize = backup.size() - BACKUP_HEADER_SIZE;
    return flash.size() >= imageSize && std::memcmp(flash.data(), backup.data() + BACKUP_HEADER_SIZE, imageSize) == 0;
}

}  // namespace

int RunSimulateCommand(int argc, char** argv) {
    SimulateOptions options;
    for (int i = 0; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (option == "--corrupt") {
            options.corrupt = true;
            continue;
        }
        if (i + 1 >= argc) return tools::UsageError("option " + option + " needs a value (see 'vireon simulate --help')");
        std::string value = argv[++i];
        if (option == "--state-dir") {
            options.stateDir = value;
        } else if (option == "--chip") {
            uint32_t deviceId = 0;
            if (!sim::ParseChipName(value, &deviceId)) {
                return tools::UsageError("bad --chip '" + value + "' (A0, A1, B0, B1, C or D)");
            }
            options.chip = value;
        } else if (option == "--revision") {
            if (!tools::ParseUnsigned(value)) return tools::UsageError("bad --revision '" + value + "'");
            options.revision = value;
        } else if (option == "--part") {
            sim::PartKind kind;
            if (!sim::ParsePartKind(value, &kind)) return tools::UsageError("bad --part '" + value + "'");
            options.part = value;
        } else if (option == "--trace") {
            if (value.empty()) return tools::UsageError("--trace needs a file name");
            options.trace = value;
        } else if (option == "--passes") {
            std::optional<uint32_t> passes = tools::ParseUnsigned(value);
            if (!passes || *passes == 0 || *passes > 100) return tools::UsageError("bad --passes '" + value + "' (1 to 100)");
            options.passes = *passes;
        } else {
            return tools::UsageError("unknown option " + option + " (see 'vireon simulate --help')");
        }
    }

    if (options.stateDir.empty()) {
        char pattern[] = "/tmp/vireon-simulate-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::perror("vireon: cannot make a temporary state folder");
            return 1;
        }
        options.stateDir = pattern;
    } else if (mkdir(options.stateDir.c_str(), 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "vireon: cannot create the state folder %s: %s\n", options.stateDir.c_str(),
                     std::strerror(errno));
        return 1;
    }
    std::printf("vireon: state folder %s\n", options.stateDir.c_str());

    std::string boardFile = options.stateDir + "/board.txt";
    struct stat existing;
    if (stat(boardFile.c_str(), &existing) != 0) {
        std::vector<std::string> arguments = {"create", boardFile, "--chip", options.chip};
        if (!options.revision.empty()) arguments.insert(arguments.end(), {"--revision", options.revision});
        if (!options.part.empty()) arguments.insert(arguments.end(), {"--part", options.part});
        std::vector<char*> argvCreate;
        for (std::string& argument : arguments) argvCreate.push_back(argument.data());
        argvCreate.push_back(nullptr);
        if (RunBoardCommand(static_cast<int>(arguments.size()), argvCreate.data()) != 0) return 1;
    }
    std::string contentsPath = ContentsPath(boardFile);

    std::string error;
    if (!EnableAgent(options, &error)) {
        std::fprintf(stderr, "vireon: %s\n", error.c_str());
        return 1;
    }

    uint64_t start = 0;
    calendar::SystemTimeToFileTime(*tools::ParseLocalTime(START_TIME), &start);
    RunReport report;
    if (options.corrupt) {
        std::printf("vireon: first run, to make the backup\n");
        if (!RunService(options, boardFile, FormatTime(start + FILETIME_PER_DAY), &report)) {
            std::fprintf(stderr, "vireon: the service did not end cleanly\n");
            return 1;
        }
        if (!CorruptBoard(contentsPath)) {
            std::fprintf(stderr, "vireon: cannot damage the board's contents file %s\n", contentsPath.c_str());
            return 1;
        }
        std::printf("vireon: the board's BIOS is now damaged; second run\n");
    }
    if (!options.trace.empty()) {
        if (!SetBoardTrace(boardFile, options.trace, &error)) {
            std::fprintf(stderr, "vireon: %s\n", error.c_str());
            return 1;
        }
        std::printf("vireon: trace %s\n", options.trace.c_str());
    }
    uint64_t until = start + (static_cast<uint64_t>(options.passes - 1) * 7 + 1) * FILETIME_PER_DAY;
    if (!RunService(options, boardFile, FormatTime(until), &report)) {
        std::fprintf(stderr, "vireon: the service did not end cleanly\n");
        return 1;
    }

    bool flashEqual = FlashEqualsImage(options.stateDir, contentsPath);
    std::printf("\nvireon: summary\n");
    std::printf("  units written and verified: %u (failed: %u)\n", report.unitsWritten - report.unitsFailed,
                report.unitsFailed);
    std::printf("  whole-image rewrites: %u (restores from the backup: %u)\n", report.wholeImageRewrites,
                report.restores);
    std::printf("  backup file: %s\n", report.backupWritten ? "written" : "unchanged");
    std::printf("  next planned pass: %s\n", report.nextPass.empty() ? "none" : report.nextPass.c_str());
    std::printf("  flash equals the image: %s\n", flashEqual ? "yes" : "no");
    return flashEqual ? 0 : 1;
}
