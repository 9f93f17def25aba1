#include "tools/open_store.h"

#include <sys/stat.h>

#include <cstdio>

#include "platform/platform.h"
#include "platform/posix/registry.h"
#include "settings/settings.h"
#include "tools/twin.h"

namespace tools {

std::vector<Option> StoreOptionRows(StoreOptions* options) {
    return {
        {"--state-dir", "DIR", "the agent's state folder (default /var/lib/vireon)",
         tools::TakePath(&options->platform.stateDir)},
        {"--board", "FILE", "the key the agent reads with this board, as enable\n"
                            "chooses it (default: the key of its latest start)",
         tools::TakePath(&options->boardFile)},
        {"--os-version", "M.m", "with --board: the NT version the service reports\n(default 5.1)",
         tools::TakeOsVersion(&options->platform.osMajor, &options->platform.osMinor)},
    };
}

namespace {

// The one key of the store file, when it holds exactly one.
std::string OnlyKey(const std::string& storePath) {
    std::vector<posix::Registry::Key> keys;
    posix::StoreForm form = posix::StoreForm::Unicode;
    std::string error;
    if (!posix::ReadStoreFile(storePath, &keys, &form, &error) || keys.size() != 1) return {};
    const std::string& path = keys.front().path;
    std::string root = ROOT_NAME;
    return path.compare(0, root.size(), root) == 0 ? path.substr(root.size()) : std::string();
}

}  // namespace

int OpenStoreOf(const StoreOptions& options, OpenStore* store) {
    const std::string& stateDir = options.platform.stateDir;
    struct stat folder;
    if (stat(stateDir.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
        std::fprintf(stderr, "vireon: no state folder %s: 'vireon enable' makes one\n", stateDir.c_str());
        return EXIT_NO_STATE_FOLDER;
    }
    store->storePath = stateDir + "/registry.reg";
    std::string error;
    SettingsKeyChoice choice;
    if (!options.boardFile.empty()) {
        if (!ChooseTwinSettingsKey(options.boardFile, options.platform.osMajor, options.platform.osMinor, &choice,
                                   &error)) {
            std::fprintf(stderr, "vireon: %s\n", error.c_str());
            return 1;
        }
        store->keyPath = choice.path;
        store->why = "the key the agent reads with the board " + options.boardFile;
    }
    posix::PosixOptions readOnly = options.platform;
    readOnly.readOnly = true;
    store->host = posix::PosixPlatform::Create(readOnly, &error);
    if (!store->host) {
        std::fprintf(stderr, "vireon: %s\n", error.c_str());
        return 1;
    }
    if (!store->host->registry().LoadProblem().empty()) {
        std::fprintf(stderr, "vireon: %s\n", store->host->registry().LoadProblem().c_str());
        return 1;
    }
    store->host->Install(nullptr, nullptr, nullptr);
    status::AgentStatus found = status::ReadAgentStatus(true);
    store->running = found.running;
    store->bySectors = found.bySectors;
    if (store->keyPath.empty()) {
        std::string onlyKey = OnlyKey(store->storePath);
        if (found.keyExists) {
            store->keyPath = found.settingsKey.substr(std::string(ROOT_NAME).size());
            store->why = found.lastStart != 0 ? "the key of the agent's latest start" : "the key the agent reads here";
        } else if (!onlyKey.empty()) {
            store->keyPath = onlyKey;
            store->why = "the only key in the store";
        } else {
            store->keyPath = found.settingsKey.substr(std::string(ROOT_NAME).size());
            store->why = "the standard key: no start recorded; --board FILE chooses the key of a board's chip";
        }
    }
    if (platform::Registry().OpenKey(platform::HkeyLocalMachine(), store->keyPath.c_str(), &store->key) !=
        platform::ERROR_SUCCESS) {
        store->key = nullptr;
    }
    bool policyKeyExists = false;
    store->settings = status::ReadAdministratorSettings(store->key, &policyKeyExists);
    if (platform::Registry().OpenKey(platform::HkeyLocalMachine(), POLICY_KEY_PATH, &store->policy) !=
        platform::ERROR_SUCCESS) {
        store->policy = nullptr;
    }
    return 0;
}

}  // namespace tools
