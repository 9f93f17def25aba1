// The service manager's side of the twin. StartServiceCtrlDispatcher runs
// ServiceMain on a thread of its own, as the manager does, while the calling
// thread becomes the control thread: SIGTERM and SIGINT (blocked in every
// thread, taken with a signalfd) and stop requests (the virtual clock's stop
// time) reach the control handler there as SERVICE_CONTROL_STOP; a system
// shutdown comes from systemd as SIGTERM too, so the shutdown control needs
// no path of its own. The
// stop control waits until the service has reported that it accepts it. The
// dispatcher returns once SERVICE_STOPPED has been reported. Status reports
// are recorded, and passed on to systemd when NOTIFY_SOCKET is set.
//
// While the dispatcher runs, the process holds the named mutex of the
// service's name (its lock file in the runtime folder), so that another
// process can ask whether the service is up, as it would ask the manager.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/clock.h"
#include "platform/posix/mutexes.h"
#include "platform/posix/threads.h"

namespace posix {

// Blocks SIGTERM and SIGINT in the calling thread and so in every thread it
// starts afterwards. Called before any thread exists.
void BlockStopSignals();

// Whether SIGTERM or SIGINT waits, blocked, for the control thread to take it.
bool StopSignalPending();

class Service : public platform::ServiceApi {
public:
    Service(Threads& threads, Clock& clock, Mutexes& mutexes);
    ~Service() override;

    // 0 when a dispatcher already runs or the arguments are missing.
    int StartServiceCtrlDispatcher(const char* serviceName, platform::ServiceMainFunction serviceMain) override;
    // Null unless called for the dispatched service while it runs.
    platform::StatusHandle RegisterServiceCtrlHandler(const char* serviceName,
                                                      platform::ControlHandlerFunction handler) override;
    int SetServiceStatus(platform::StatusHandle handle, const platform::ServiceStatus* status) override;
    // The twin installs nothing (systemd keeps its own units), so a service
    // always counts as installed: SERVICE_RUNNING while a process on this
    // runtime folder dispatches it, else SERVICE_STOPPED.
    int QueryServiceState(const char* serviceName, uint32_t* state) override;
    // The restarts after a crash are systemd's, from the unit file
    // (vireon.service: Restart=on-failure, a minute apart, three starts a
    // day): the twin keeps no failure actions of its own, as NT 4.
    bool FailureActionsAvailable() override { return false; }
    int ChangeServiceIdentity(const char*, const char*, const char*) override { return 0; }
    int ChangeServiceFailureActions(const char*, uint32_t, const platform::FailureAction*, uint32_t) override {
        return 0;
    }

    // Asks for the stop control, as the manager would send it; it is
    // delivered on the dispatcher's thread once a handler is registered.
    // Does not block.
    void RequestStop();
    // Every status reported, in order.
    std::vector<platform::ServiceStatus> Reports() const;
    // Why the dispatcher could not start, empty when it could or when the
    // reason was a limit of the process, which is said where it is met.
    std::string StartFailure() const;

private:
    static uint32_t RunServiceMain(void* service);
    void Wake();
    void NoteStartFailure(const char* call);

    Threads& threads_;
    Clock& clock_;
    Mutexes& mutexes_;
    const int wakeFd_;  // eventfd: a stop request or a report for the dispatcher
    mutable std::mutex mutex_;
    bool dispatching_ = false;
    std::string serviceName_;
    platform::ServiceMainFunction serviceMain_ = nullptr;
    platform::ControlHandlerFunction handler_ = nullptr;
    bool serviceMainReturned_ = false;
    bool stopped_ = false;
    bool acceptsStop_ = false;  // the last report accepted the stop control
    uint32_t pendingStops_ = 0;
    std::vector<platform::ServiceStatus> reports_;
    std::string startFailure_;
    int statusToken_ = 0;  // its address is the status handle
};

}  // namespace posix
