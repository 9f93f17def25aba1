#include "platform/posix/service.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/posix/resources.h"
#include "platform/text.h"

namespace posix {

namespace {

sigset_t StopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}

// One datagram to systemd's notification socket, when there is one.
void SendToServiceManager(const std::string& state) {
    const char* socketPath = std::getenv("NOTIFY_SOCKET");
    // An unset variable, or a value that is neither a path nor an abstract name, means there is
    // nobody to tell, and the state is dropped silently.
    if (socketPath == nullptr || (socketPath[0] != '/' && socketPath[0] != '@')) return;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    size_t length = std::strlen(socketPath);
    // A name as long as sun_path is refused too, so a path keeps its closing zero: with Linux's
    // 108 bytes, 107 is the longest that passes.
    if (length >= sizeof(address.sun_path)) return;
    std::memcpy(address.sun_path, socketPath, length);
    if (socketPath[0] == '@') address.sun_path[0] = '\0';  // an abstract name
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // The length covers the name's own bytes and not the whole structure, because in an abstract
    // name trailing zeros count and would name another socket. For "@abc" it is the offset of
    // sun_path plus 4.
    sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
    close(fd);
}

}  // namespace

// A signalfd only receives signals that are blocked; left unblocked, SIGTERM or SIGINT would by
// default end the process before the dispatcher read it.
void BlockStopSignals() {
    sigset_t signals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

bool StopSignalPending() {
    // This only looks: the signal stays pending for the signalfd to read. A failed sigpending
    // counts as no signal.
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && (sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1);
}

Service::Service(Threads& threads, Clock& clock, Mutexes& mutexes)
    : threads_(threads), clock_(clock), mutexes_(mutexes), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wakeFd_ < 0) NoteStartFailure("eventfd");
}

void Service::NoteStartFailure(const char* call) {
    std::string what = std::string("the service cannot start: ") + call;
    int error = errno;
    // Unlocked: a limit said asks for a stop, which takes the lock.
    if (NoteResourceFailure(error, what)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    startFailure_ = what + ": " + std::strerror(error);
}

std::string Service::StartFailure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return startFailure_;
}

int Service::QueryServiceState(const char* serviceName, uint32_t* state) {
    if (serviceName == nullptr || state == nullptr) return 0;
    // The marker's existence is the whole answer, so it is opened but not waited on. An open that
    // fails for whatever reason reads as SERVICE_STOPPED.
    platform::Handle marker = mutexes_.OpenMutex(platform::SYNCHRONIZE, serviceName);
    *state = marker != nullptr ? platform::SERVICE_RUNNING : platform::SERVICE_STOPPED;
    if (marker != nullptr) mutexes_.CloseHandle(marker);
    return 1;
}

Service::~Service() {
    if (wakeFd_ >= 0) close(wakeFd_);
}

void Service::Wake() {
    uint64_t one = 1;
    ssize_t written = write(wakeFd_, &one, sizeof(one));
    static_cast<void>(written);  // a full counter still wakes the dispatcher
}

void Service::RequestStop() {
    {
        // The count goes up before the wake, so that the woken dispatcher finds it. This locks
        // mutex_, so it must not be called with that mutex held.
        std::lock_guard<std::mutex> lock(mutex_);
        ++pendingStops_;
    }
    Wake();
}

std::vector<platform::ServiceStatus> Service::Reports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
}

uint32_t Service::RunServiceMain(void* parameter) {
    auto* service = static_cast<Service*>(parameter);
    std::string name;
    platform::ServiceMainFunction serviceMain = nullptr;
    {
        // Both are copied out because the service main then runs without the lock; it calls back
        // into methods that take mutex_ themselves.
        std::lock_guard<std::mutex> lock(service->mutex_);
        name = service->serviceName_;
        serviceMain = service->serviceMain_;
    }
    char* arguments[] = {name.data(), nullptr};
    serviceMain(1, arguments);
    {
        std::lock_guard<std::mutex> lock(service->mutex_);
        service->serviceMainReturned_ = true;
    }
    service->Wake();
    return 0;
}

int Service::StartServiceCtrlDispatcher(const char* serviceName, platform::ServiceMainFunction serviceMain) {
    if (serviceName == nullptr || serviceMain == nullptr || wakeFd_ < 0) return 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (dispatching_) return 0;
        dispatching_ = true;
        serviceName_ = serviceName;
        serviceMain_ = serviceMain;
        handler_ = nullptr;
        serviceMainReturned_ = false;
        stopped_ = false;
        acceptsStop_ = false;
    }
    BlockStopSignals();
    uint32_t lastError = 0;
    platform::Handle upMarker = mutexes_.CreateMutex(serviceName, &lastError);
    sigset_t signals = StopSignals();
    int signalFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0) NoteStartFailure("signalfd");
    platform::Handle mainThread = signalFd < 0 ? nullptr : threads_.CreateThread(RunServiceMain, this);
    if (mainThread == nullptr) {
        if (signalFd >= 0) close(signalFd);
        if (upMarker != nullptr) mutexes_.CloseHandle(upMarker);
        std::lock_guard<std::mutex> lock(mutex_);
        dispatching_ = false;
        return 0;
    }

    for (;;) {
        pollfd ready[2] = {{signalFd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (poll(ready, 2, -1) < 0 && errno != EINTR) break;
        signalfd_siginfo signal;
        while (read(signalFd, &signal, sizeof(signal)) == static_cast<ssize_t>(sizeof(signal))) RequestStop();
        uint64_t count = 0;
        ssize_t drained = read(wakeFd_, &count, sizeof(count));
        static_cast<void>(drained);

        std::unique_lock<std::mutex> lock(mutex_);
        // As with the manager, a stop waits until the service has reported
        // that it takes one: before that its handler may not even know the
        // status handle to report with.
        while (!stopped_ && handler_ != nullptr && acceptsStop_ && pendingStops_ > 0) {
            --pendingStops_;
            platform::ControlHandlerFunction handler = handler_;
            lock.unlock();
            SendToServiceManager("STOPPING=1\nSTATUS=Stopping");
            handler(platform::SERVICE_CONTROL_STOP);
            lock.lock();
        }
        // Stopped, ServiceMain gave up without a handler to stop it by, or
        // a stop came that nothing will ever take.
        if (stopped_ || (serviceMainReturned_ && handler_ == nullptr) ||
            (serviceMainReturned_ && !acceptsStop_ && pendingStops_ > 0)) {
            break;
        }
    }

    // Before the wait, which would let a thread held at the stop time go on:
    // one left asleep by the stop stays asleep.
    clock_.StopCompleted();
    threads_.WaitForSingleObject(mainThread, platform::INFINITE);
    threads_.CloseHandle(mainThread);
    close(signalFd);
    if (upMarker != nullptr) mutexes_.CloseHandle(upMarker);
    std::lock_guard<std::mutex> lock(mutex_);
    dispatching_ = false;
    handler_ = nullptr;
    pendingStops_ = 0;
    return 1;
}

platform::StatusHandle Service::RegisterServiceCtrlHandler(const char* serviceName,
                                                           platform::ControlHandlerFunction handler) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The name is compared without regard to case. A later registration in the same run
        // replaces the handler.
        if (!dispatching_ || serviceName == nullptr || handler == nullptr ||
            CompareTextNoCase(serviceName, serviceName_.c_str()) != 0) {
            return nullptr;
        }
        handler_ = handler;
    }
    Wake();  // a stop asked for before now can be delivered
    return &statusToken_;
}

int Service::SetServiceStatus(platform::StatusHandle handle, const platform::ServiceStatus* status) {
    if (handle != &statusToken_ || status == nullptr) return 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.push_back(*status);
        // Only the next dispatch clears stopped_, so a later report cannot take the stop back,
        // whereas acceptsStop_ follows the latest report each time.
        if (status->dwCurrentState == platform::SERVICE_STOPPED) stopped_ = true;
        acceptsStop_ = (status->dwControlsAccepted & platform::SERVICE_ACCEPT_STOP) != 0;
    }
    switch (status->dwCurrentState) {
        case platform::SERVICE_START_PENDING: SendToServiceManager("STATUS=Starting"); break;
        case platform::SERVICE_RUNNING: SendToServiceManager("READY=1\nSTATUS=Running"); break;
        case platform::SERVICE_STOP_PENDING: SendToServiceManager("STOPPING=1\nSTATUS=Stopping"); break;
        case platform::SERVICE_STOPPED: SendToServiceManager("STATUS=Stopped"); break;
        default: break;
    }
    // The dispatcher may now have a held-back stop to deliver, or a reason to leave its loop.
    Wake();
    return 1;
}

}  // namespace posix
