#include "platform/posix/posix_platform.h"

namespace posix {

namespace {

constexpr const char* STORE_FILE_NAME = "/registry.reg";

std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

std::unique_ptr<PosixPlatform> PosixPlatform::Create(const PosixOptions& options, std::string* error) {
    std::unique_ptr<PosixPlatform> host(new PosixPlatform());
    host->stateDir_ = WithoutTrailingSlashes(options.stateDir);
    host->runtimeDir_ = options.runtimeDir.empty() ? host->stateDir_ : WithoutTrailingSlashes(options.runtimeDir);
    if (!EnsureFolder(host->stateDir_, error) || !EnsureFolder(host->runtimeDir_, error)) return nullptr;

    if (options.virtualStart) {
        host->clock_ = Clock::MakeVirtual(*options.virtualStart);
        if (!host->clock_) {
            *error = "the virtual start is not a valid local date and time";
            return nullptr;
        }
    } else {
        host->clock_ = Clock::MakeReal();
    }
    if (options.until && !options.virtualStart) {
        *error = "a stop time needs the virtual clock";
        return nullptr;
    }

    host->files_ = std::make_unique<Files>(host->stateDir_, options.logToStderr);
    host->registry_ = std::make_unique<Registry>(host->stateDir_ + STORE_FILE_NAME);
    host->threads_ = std::make_unique<Threads>(*host->clock_);
    host->mutexes_ = std::make_unique<Mutexes>(host->runtimeDir_);
    host->system_ = std::make_unique<System>(options.platformId, options.osMajor, options.osMinor, options.logToStderr);
    host->windows_ = std::make_unique<Windows>(*host->clock_, host->runtimeDir_);

    platform::Platform& record = host->facilities_;
    record.clock = host->clock_.get();
    record.files = host->files_.get();
    record.registry = host->registry_.get();
    record.threads = host->threads_.get();
    record.mutexes = host->mutexes_.get();
    record.system = host->system_.get();
    record.windows = host->windows_.get();
    return host;
}

PosixPlatform::~PosixPlatform() {
    if (platform::CurrentPlatform().clock == clock_.get()) platform::InstallPlatform(platform::Platform{});
}

void PosixPlatform::Install(platform::DisplayApi* display, platform::DeviceMemoryApi* deviceMemory,
                            platform::PortApi* ports) {
    facilities_.display = display;
    facilities_.deviceMemory = deviceMemory;
    facilities_.ports = ports;
    platform::InstallPlatform(facilities_);
}

}  // namespace posix
