// The state folder's value store opened as the agent would read it, and the
// settings key chosen as status chooses it (or as enable would with a board).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/posix/posix_platform.h"
#include "platform/types.h"
#include "status/status.h"
#include "tools/options.h"

namespace tools {

constexpr int EXIT_NO_STATE_FOLDER = 3;
constexpr const char* ROOT_NAME = "HKEY_LOCAL_MACHINE\\";

struct StoreOptions {
    posix::PosixOptions platform;
    std::string boardFile;
};

// --state-dir, --board and --os-version.
std::vector<Option> StoreOptionRows(StoreOptions* options);

// The state folder read as the agent would read it, with the key chosen.
struct OpenStore {
    std::unique_ptr<posix::PosixPlatform> host;
    std::string storePath;
    std::string keyPath;  // below HKEY_LOCAL_MACHINE
    std::string why;      // why this key
    bool running = false;
    bool bySectors = false;  // the backup's board is refreshed by sectors
    platform::RegKey key = nullptr;  // null: the key does not exist yet
    platform::RegKey policy = nullptr;  // null: no policy key
    std::vector<status::SettingFacts> settings;  // as the agent takes them with this key
};

// 0 when the store is open, read-only; else the exit status, its line said.
int OpenStoreOf(const StoreOptions& options, OpenStore* store);

}  // namespace tools
