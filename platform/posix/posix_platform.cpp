/*
 * Sets up the Linux platform from one options record and owns its facilities. Create blocks the
 * stop signals, holds the state and runtime folders, picks a real or virtual clock, loads the
 * value store and then makes the facilities that lean on earlier ones; a step that fails returns
 * null with a reason. Raw pointers to the facilities go into one record, which Install completes
 * with the board side and puts in force. The destructor takes that record out of force, unless
 * threads still run: then the parts are left alive for them.
 */
#include "platform/posix/posix_platform.h"

#include <vector>

#include "platform/posix/resources.h"

namespace posix {

namespace {

constexpr const char* STORE_FILE_NAME = "registry.reg";

// Stops at one character, so that "/" and "///" both end as "/". "/var/lib/vireon//" becomes
// "/var/lib/vireon", which lets PathOf add exactly one slash and lets HoldFolders compare the two
// folder names as text.
std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Both folders are held from here on; the runtime folder is the state folder
// unless named apart.
bool HoldFolders(const std::string& stateDir, const std::string& runtimeDir, FolderUse use,
                 std::shared_ptr<const Folder>* state, std::shared_ptr<const Folder>* runtime, std::string* error) {
    *state = Folder::Hold(stateDir, use, error);
    if (!*state) {
        *error = "state folder: " + *error;
        return false;
    }
    // Equal names share one handle, so the folder is resolved and checked once. The comparison is
    // of text: another spelling of the same folder is held a second time.
    if (runtimeDir == stateDir) {
        *runtime = *state;
        return true;
    }
    *runtime = Folder::Hold(runtimeDir, use, error);
    if (!*runtime) {
        *error = "runtime folder: " + *error;
        return false;
    }
    return true;
}

}  // namespace

// In the order of their making; they go in the reverse order.
struct PosixPlatform::Parts {
    std::string stateDir;
    std::string runtimeDir;
    std::shared_ptr<const Folder> stateFolder;
    std::shared_ptr<const Folder> runtimeFolder;
    // Threads, Windows and Service are built on a reference to the clock, and Service also on the
    // threads and mutexes. Those must stay declared above their users, or they would be destroyed
    // first.
    std::unique_ptr<Clock> clock;
    std::unique_ptr<Files> files;
    std::unique_ptr<Registry> registry;
    std::unique_ptr<Threads> threads;
    std::unique_ptr<Mutexes> mutexes;
    std::unique_ptr<System> system;
    std::unique_ptr<Windows> windows;
    std::unique_ptr<Service> service;
    std::unique_ptr<EventLog> eventLog;
    // Holds plain pointers into the parts above and owns nothing.
    platform::Platform record;
};

PosixPlatform::PosixPlatform(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

std::unique_ptr<PosixPlatform> PosixPlatform::Create(const PosixOptions& options, std::string* error, bool* stopped) {
    BlockStopSignals();
    GuardProcessLimits();
    if (stopped != nullptr) *stopped = false;
    auto parts = std::make_unique<Parts>();
    parts->stateDir = WithoutTrailingSlashes(options.stateDir);
    // An empty runtimeDir takes the state path after trimming, so that HoldFolders sees two equal
    // strings.
    parts->runtimeDir = options.runtimeDir.empty() ? parts->stateDir : WithoutTrailingSlashes(options.runtimeDir);
    if (!HoldFolders(parts->stateDir, parts->runtimeDir, options.readOnly ? FolderUse::ReadOnly : FolderUse::Own,
                     &parts->stateFolder, &parts->runtimeFolder, error))
        return nullptr;
    if (!options.readOnly) parts->stateFolder->RemoveStaleTemporaryFiles();
    if (options.until && !options.virtualStart) {
        *error = "a stop time needs the virtual clock";
        return nullptr;
    }
    parts->clock = options.virtualStart ? Clock::MakeVirtual(*options.virtualStart) : Clock::MakeReal();
    if (!parts->clock) {
        *error = "the virtual start is not a valid local date and time";
        return nullptr;
    }

    parts->files = std::make_unique<Files>(parts->stateFolder, options.logToStderr);
    // The store reaches its file through the held folder; the path serves for messages and for the
    // file's name. StopSignalPending has to be asked during the load, because the signals are
    // blocked and cannot interrupt it.
    parts->registry = std::make_unique<Registry>(
        parts->stateFolder->PathOf(STORE_FILE_NAME),
        Registry::Options{options.readOnly, options.logToStderr, StopSignalPending, parts->stateFolder});
    // A damaged or unreadable store does not end up here: the registry then goes on with an empty
    // one. Of the load's outcomes, a stop alone makes Create fail.
    if (parts->registry->LoadStopped()) {
        *error = "the stop control came while the value store was loading";
        if (stopped != nullptr) *stopped = true;
        return nullptr;
    }
    parts->threads = std::make_unique<Threads>(*parts->clock);
    parts->mutexes = std::make_unique<Mutexes>(parts->runtimeFolder);
    parts->system = std::make_unique<System>(options.platformId, options.osMajor, options.osMinor, options.logToStderr);
    parts->windows = std::make_unique<Windows>(*parts->clock, parts->runtimeFolder);
    parts->service = std::make_unique<Service>(*parts->threads, *parts->clock, *parts->mutexes);
    parts->eventLog = std::make_unique<EventLog>(!parts->clock->IsVirtual());

    // Captured as a raw pointer because parts is moved from below; the Service itself keeps its
    // address.
    Service* service = parts->service.get();
    if (options.until && !parts->clock->SetStopTime(*options.until, [service] { service->RequestStop(); })) {
        *error = "the stop time is not a valid local date and time after the start";
        return nullptr;
    }

    platform::Platform& record = parts->record;
    record.service = parts->service.get();
    record.threads = parts->threads.get();
    record.mutexes = parts->mutexes.get();
    record.registry = parts->registry.get();
    record.windows = parts->windows.get();
    record.files = parts->files.get();
    record.clock = parts->clock.get();
    record.system = parts->system.get();
    record.eventLog = parts->eventLog.get();
    // Comes after the last failing return, so that no callback is left pointing at a service that
    // a failed Create destroyed.
    StopOnLimit([service] { service->RequestStop(); });
    return std::unique_ptr<PosixPlatform>(new PosixPlatform(std::move(parts)));
}

PosixPlatform::~PosixPlatform() {
    if (parts_->threads->LiveThreads() > 0) {
        // Kept for the threads still running. The list itself is never
        // destroyed, so the parts stay reachable until the process ends.
        static auto* outlived = new std::vector<Parts*>;
        // release gives up ownership without destroying, so the record in force and the callback
        // given to StopOnLimit keep pointing at live objects.
        outlived->push_back(parts_.release());
        return;
    }
    // The record in force is known by its clock. One that another platform installed in the
    // meantime is left in place.
    if (platform::CurrentPlatform().clock == parts_->clock.get()) platform::InstallPlatform(platform::Platform{});
    // Drops the callback that captured the service, before the service is destroyed with the
    // parts.
    StopOnLimit({});
}

void PosixPlatform::Install(platform::DisplayApi* display, platform::DeviceMemoryApi* deviceMemory,
                            platform::PortApi* ports) {
    parts_->record.display = display;
    parts_->record.deviceMemory = deviceMemory;
    parts_->record.ports = ports;
    platform::InstallPlatform(parts_->record);
}

platform::Platform& PosixPlatform::facilities() { return parts_->record; }
Clock& PosixPlatform::clock() { return *parts_->clock; }
Files& PosixPlatform::files() { return *parts_->files; }
Registry& PosixPlatform::registry() { return *parts_->registry; }
Threads& PosixPlatform::threads() { return *parts_->threads; }
Mutexes& PosixPlatform::mutexes() { return *parts_->mutexes; }
System& PosixPlatform::system() { return *parts_->system; }
Windows& PosixPlatform::windows() { return *parts_->windows; }
Service& PosixPlatform::service() { return *parts_->service; }
EventLog& PosixPlatform::eventLog() { return *parts_->eventLog; }
const std::string& PosixPlatform::stateDir() const { return parts_->stateDir; }
const std::string& PosixPlatform::runtimeDir() const { return parts_->runtimeDir; }
const std::shared_ptr<const Folder>& PosixPlatform::stateFolder() const { return parts_->stateFolder; }
const std::shared_ptr<const Folder>& PosixPlatform::runtimeFolder() const { return parts_->runtimeFolder; }

}  // namespace posix
