#include "tools/enable_command.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/posix/posix_platform.h"
#include "platform/posix/registry.h"
#include "sim/board_file.h"
#include "tools/options.h"

namespace {

// Serves the printed message alone; the path handed to the store does not carry this prefix.
constexpr const char* ROOT_NAME = "HKEY_LOCAL_MACHINE\\";

// Why the agent reads this key, for the administrator who asked.
std::string Reason(const SettingsKeyChoice& choice, const std::string& boardFile, uint32_t osMajor,
                   uint32_t osMinor) {
    std::string system = "NT " + std::to_string(osMajor) + "." + std::to_string(osMinor);
    // The order of the tests matters: without a lookup the other fields have no bearing on the
    // answer. After that, a located device decides, and the two remaining cases, both without a
    // device, differ in whether a board file was named.
    if (!choice.lookedUp) return "on " + system + " the agent always reads the standard key";
    if (choice.located) {
        // ChipName may give null, which cannot be appended to a string, so the message below puts
        // a phrase in its place.
        const char* chip = sim::ChipName(choice.deviceId);
        return "on " + system + " the agent reads the key of the display driver of the board's chip, " +
               (chip != nullptr ? chip : "of no known family (the standard key)") + ", found on the display device of " +
               boardFile;
    }
    if (boardFile.empty()) {
        return "on " + system + " the agent chooses the key by the board's chip; without --board there is no board, so "
               "it reads the standard key (and closes with \"KTXVR: GetBoardHandle failed.\")";
    }
    return "on " + system + " the agent chooses the key by the board's chip, but it finds no board on the display "
           "device of " + boardFile + ", so it reads the standard key";
}

}  // namespace

bool EnableAgent(const std::string& stateDir, const std::string& boardFile, uint32_t osMajor, uint32_t osMinor,
                 SettingsKeyChoice* choice, std::string* error) {
    // The key is chosen first, so a failure here returns before this function makes the folder or
    // writes to the store.
    if (!ChooseTwinSettingsKey(boardFile, osMajor, osMinor, choice, error)) return false;
    // A folder that already exists is fine and keeps its mode. mkdir makes one level only, so a
    // missing parent folder is an error.
    if (mkdir(stateDir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot create the state folder " + stateDir + ": " + std::strerror(errno);
        return false;
    }
    return posix::WriteStoreDword(stateDir + "/registry.reg", choice->path, "HVEnable", 1, error);
}

int RunEnableCommand(int argc, char** argv) {
    posix::PosixOptions options;
    std::string boardFile;
    const tools::Command command = {
        "enable",
        "",
        "Sets HVEnable = 1 in the state folder's value store, under the key the\n"
        "agent will read: on NT 5 the display driver's key of the board's chip, as\n"
        "the agent finds it on the board file's display device; otherwise the\n"
        "standard key. Says which key and why. Other values are kept.\n"
        "Exit status: 0 done, 1 the store or board file cannot be used, 2 usage error.",
        {
            {"--state-dir", "DIR", "the agent's state folder (default /var/lib/vireon; made when missing)",
             tools::TakePath(&options.stateDir)},
            {"--os-version", "M.m", "the NT version the service will report (default 5.1)",
             tools::TakeOsVersion(&options.osMajor, &options.osMinor)},
            {"--board", "FILE", "the simulated board the service will serve (none: no display device)",
             tools::TakePath(&boardFile)},
        },
        {},
    };
    if (std::optional<int> status = tools::ParseCommandLine(command, argc, argv)) return *status;
    SettingsKeyChoice choice;
    std::string error;
    if (!EnableAgent(options.stateDir, boardFile, options.osMajor, options.osMinor, &choice, &error)) {
        std::fprintf(stderr, "vireon: %s\n", error.c_str());
        return 1;
    }
    std::printf("vireon: HVEnable = 1 under %s%s in %s/registry.reg\n", ROOT_NAME, choice.path.c_str(),
                options.stateDir.c_str());
    std::printf("vireon: %s\n", Reason(choice, boardFile, options.osMajor, options.osMinor).c_str());
    return 0;
}
