// The status of the agent on another machine: the facilities in force are
// wrapped so that the local root stands for the machine's registry, the
// system directory for its administrative share and the system's version
// for the one its registry records; the status then reads as it does here.
#include <cstdlib>
#include <cstring>

#include "agent/service.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "status/status.h"

namespace status {

namespace {

constexpr const char* SHARE_FOLDER = "\\ADMIN$\\System32";
constexpr const char* VERSION_KEY = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
// The version when the machine's registry does not tell: NT 5's keys are a
// superset of the others (one per chip family beside the standard one).
constexpr uint32_t UNKNOWN_MAJOR_VERSION = 5;
constexpr uint32_t VERSION_TEXT_SIZE = 16;
// What Windows gives for a share name that is not a disk share (and Wine for
// any share it does not have).
constexpr long ERROR_BAD_DEV_TYPE = 66;

// The machine's registry in place of the local one; its root is null when
// it was not reached, and nothing is ever written.
class RemoteRegistry final : public platform::RegistryApi {
public:
    RemoteRegistry(platform::RegistryApi& local, platform::RegKey root) : local_(local), root_(root) {}

    long CreateKey(platform::RegKey, const char*, const char*, uint32_t, uint32_t, platform::RegKey* result) override {
        *result = nullptr;
        return platform::ERROR_ACCESS_DENIED;
    }

    long OpenKey(platform::RegKey root, const char* subKey, platform::RegKey* result) override {
        if (root == platform::HkeyLocalMachine()) {
            if (root_ == nullptr) {
                *result = nullptr;
                return platform::ERROR_FILE_NOT_FOUND;
            }
            root = root_;
        }
        return local_.OpenKey(root, subKey, result);
    }

    long EnumValue(platform::RegKey key, uint32_t index, char* name, uint32_t* nameLength, uint32_t* type,
                   uint8_t* data, uint32_t* dataLength) override {
        return local_.EnumValue(key, index, name, nameLength, type, data, dataLength);
    }

    long SetValue(platform::RegKey, const char*, uint32_t, const uint8_t*, uint32_t) override {
        return platform::ERROR_ACCESS_DENIED;
    }

    long CloseKey(platform::RegKey key) override { return local_.CloseKey(key); }

private:
    platform::RegistryApi& local_;
    platform::RegKey root_;
};

// The machine's system directory through its administrative share (empty
// when the share was not reached: nothing is opened then).
class RemoteFiles final : public platform::FileApi {
public:
    RemoteFiles(platform::FileApi& local, std::string folder) : local_(local), folder_(std::move(folder)) {}

    uint32_t GetSystemDirectory(char* buffer, uint32_t size) override {
        if (folder_.empty() || folder_.size() >= size) return 0;
        std::memcpy(buffer, folder_.c_str(), folder_.size() + 1);
        return static_cast<uint32_t>(folder_.size());
    }

    platform::Handle CreateFile(const char* path, uint32_t desiredAccess, uint32_t shareMode,
                                uint32_t creationDisposition, uint32_t flagsAndAttributes) override {
        // Nothing but the share's files, and those only read: no path of
        // this machine is ever opened in place of the other's.
        bool onShare = !folder_.empty() && std::strncmp(path, folder_.c_str(), folder_.size()) == 0 &&
                       path[folder_.size()] == '\\';
        if (!onShare || (desiredAccess & ~platform::GENERIC_READ) != 0 ||
            creationDisposition != platform::OPEN_EXISTING) {
            return platform::InvalidHandle();
        }
        return local_.CreateFile(path, desiredAccess, shareMode, creationDisposition, flagsAndAttributes);
    }

    uint32_t GetFileSize(platform::Handle file) override { return local_.GetFileSize(file); }
    int GetFileTime(platform::Handle file, uint64_t* lastWrite) override { return local_.GetFileTime(file, lastWrite); }
    int ReadFile(platform::Handle file, void* buffer, uint32_t count, uint32_t* countRead) override {
        return local_.ReadFile(file, buffer, count, countRead);
    }
    int WriteFile(platform::Handle, const void*, uint32_t, uint32_t*) override { return 0; }
    int FlushFileBuffers(platform::Handle) override { return 0; }
    int MoveFileReplace(const char*, const char*) override { return 0; }
    int DeleteFile(const char*) override { return 0; }
    int CloseHandle(platform::Handle file) override { return local_.CloseHandle(file); }

private:
    platform::FileApi& local_;
    std::string folder_;
};

// The machine's version of NT, as its registry records it ("5.1"); the
// settings key the agent chooses there depends on it.
class RemoteSystem final : public platform::SystemApi {
public:
    explicit RemoteSystem(platform::SystemApi& local) : local_(local) {}

    int GetVersionEx(platform::OsVersionInfo* info) override {
        info->dwPlatformId = platform::VER_PLATFORM_WIN32_NT;
        info->dwMajorVersion = UNKNOWN_MAJOR_VERSION;
        info->dwMinorVersion = 0;
        platform::RegKey key = nullptr;
        if (platform::Registry().OpenKey(platform::HkeyLocalMachine(), VERSION_KEY, &key) != platform::ERROR_SUCCESS) {
            return 1;
        }
        char text[VERSION_TEXT_SIZE + 1] = {};
        if (FindStringValue(key, "CurrentVersion", text, VERSION_TEXT_SIZE) == 1) {
            char* end = nullptr;
            unsigned long major = std::strtoul(text, &end, 10);
            if (end != text && major > 0) {
                info->dwMajorVersion = static_cast<uint32_t>(major);
                info->dwMinorVersion = *end == '.' ? static_cast<uint32_t>(std::strtoul(end + 1, nullptr, 10)) : 0;
            }
        }
        platform::Registry().CloseKey(key);
        return 1;
    }

    uint32_t InitialLogSwitch() override { return local_.InitialLogSwitch(); }

private:
    platform::SystemApi& local_;
};

std::string PartLine(const std::string& part, long error) { return part + ": " + RemoteErrorWords(error); }

// No answer, or no such machine: the other parts would only say the same.
bool MachineUnreachable(long error) {
    return error == platform::ERROR_TIMEOUT || error == platform::ERROR_BAD_NETPATH ||
           error == platform::RPC_S_SERVER_UNAVAILABLE;
}

}  // namespace

std::string RemoteErrorWords(long error) {
    switch (error) {
        case platform::ERROR_ACCESS_DENIED:
            return "access denied (an administrator of that machine can read it)";
        case platform::ERROR_LOGON_FAILURE:
            return "the machine refused this account";
        case platform::ERROR_BAD_NETPATH:
            return "no such machine on the network, or it does not answer";
        case platform::ERROR_BAD_NET_NAME:
        case ERROR_BAD_DEV_TYPE:
            return "the machine has no such share";
        case platform::RPC_S_SERVER_UNAVAILABLE:
            return "the machine does not answer (off, or a firewall)";
        case platform::ERROR_TIMEOUT:
            return "no answer within " + std::to_string(platform::REMOTE_CONTACT_TIMEOUT_MS / 1000) + " seconds";
        case platform::ERROR_FILE_NOT_FOUND:
            return "not found";
        default:
            return "Windows error " + std::to_string(error);
    }
}

bool IsHostName(const std::string& text) {
    if (text.size() < 3 || text.compare(0, 2, "\\\\") != 0) return false;
    for (size_t i = 2; i < text.size(); ++i) {
        char c = text[i];
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.';
        if (!allowed) return false;
    }
    return true;
}

AgentStatus ReadRemoteAgentStatus(const std::string& host) {
    const platform::Platform local = platform::CurrentPlatform();
    platform::RemoteApi& remote = *local.remote;
    AgentStatus status;
    status.host = host;

    platform::RegKey root = nullptr;
    status.registry.error = remote.ConnectRegistry(host.c_str(), &root);
    status.registry.reached = status.registry.error == platform::ERROR_SUCCESS && root != nullptr;
    if (!status.registry.reached) {
        root = nullptr;
        status.unread.push_back(PartLine("its registry", status.registry.error));
    }
    bool unreachable = !status.registry.reached && MachineUnreachable(status.registry.error);

    std::string folder = host + SHARE_FOLDER;
    if (unreachable) {
        status.share.error = status.registry.error;
        status.serviceManager.error = status.registry.error;
        status.unread.push_back("its files in " + folder + " and its service manager: not tried, as the machine did not answer for its registry");
    } else {
        status.share.error = remote.ProbeFolder(folder.c_str());
        if (status.share.error != platform::ERROR_SUCCESS) {
            status.unread.push_back(PartLine("its files in " + folder, status.share.error));
        }
        status.serviceManager.error = remote.QueryServiceState(host.c_str(), SERVICE_NAME, &status.serviceState);
        if (status.serviceManager.error != platform::ERROR_SUCCESS &&
            status.serviceManager.error != platform::ERROR_SERVICE_DOES_NOT_EXIST) {
            status.unread.push_back(PartLine("its service manager", status.serviceManager.error));
        }
    }
    status.share.reached = status.share.error == platform::ERROR_SUCCESS;
    status.serviceManager.reached = status.serviceManager.error == platform::ERROR_SUCCESS ||
                                    status.serviceManager.error == platform::ERROR_SERVICE_DOES_NOT_EXIST;
    status.serviceAsked = status.serviceManager.reached;
    status.serviceInstalled = status.serviceManager.error == platform::ERROR_SUCCESS;

    RemoteRegistry registry(*local.registry, root);
    RemoteFiles files(*local.files, status.share.reached ? folder : std::string());
    RemoteSystem system(*local.system);
    platform::Platform view = local;
    view.registry = &registry;
    view.files = &files;
    view.system = &system;
    platform::InstallPlatform(view);
    ReadAgentStatusInto(&status, true);
    platform::InstallPlatform(local);
    if (root != nullptr) local.registry->CloseKey(root);
    return status;
}

int FleetExitCode(const std::vector<int>& codes) {
    for (int wanted : {EXIT_ATTENTION, EXIT_NOT_READ, EXIT_NOT_APPLICABLE}) {
        for (int code : codes) {
            if (code == wanted) return wanted;
        }
    }
    return EXIT_HEALTHY;
}

}  // namespace status
