#include "tools/notify_command.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

#include "agent/refresh_engine.h"
#include "platform/posix/posix_platform.h"
#include "platform/posix/windows.h"
#include "platform/types.h"
#include "status/status.h"
#include "tools/options.h"

namespace {

// What the state folder's status says about an agent that has no window to
// reach: waiting for its first pass, or closed while its service stays up.
std::string WhyNoWindow(const std::string& stateDir) {
    // An empty result means there is no better explanation, and the caller falls back to its own
    // error. A missing folder ends here, before a platform is created on it.
    struct stat folder;
    if (stat(stateDir.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) return {};
    posix::PosixOptions options;
    options.stateDir = stateDir;
    std::string error;
    std::unique_ptr<posix::PosixPlatform> host = posix::PosixPlatform::Create(options, &error);
    if (!host) return {};
    // ReadAgentStatus is given no platform, so the one for this state folder is installed before
    // the call.
    host->Install(nullptr, nullptr, nullptr);
    return status::WhyNoWindow(status::ReadAgentStatus(true));
}

}  // namespace

int RunNotifyCommand(int argc, char** argv) {
    std::string what;
    std::string stateDir = posix::PosixOptions{}.stateDir;
    const tools::Command command = {
        "notify",
        "start|stop|close",
        "Delivers a notification (start or stop the refresh) or WM_CLOSE to the\n"
        "running agent's hidden window. The agent closes only on its own stop, so\n"
        "it ignores the WM_CLOSE and counts it in VireonForgedMessages, as it does\n"
        "any message it did not ask for; stop the service to end it.\n"
        "Exit status: 0 delivered, 1 nothing took it (the line says why), 2 usage error.",
        {
            {"--state-dir", "DIR", "the agent's state folder (default /var/lib/vireon)",
             tools::TakePath(&stateDir)},
        },
        [&](const std::string& value, std::string* expected) {
            *expected = what.empty() ? "start, stop or close" : "one of start, stop or close, given once";
            if (!what.empty() || (value != "start" && value != "stop" && value != "close")) return false;
            what = value;
            return true;
        },
    };
    if (std::optional<int> status = tools::ParseCommandLine(command, argc, argv)) return *status;
    if (what.empty()) return tools::UsageError("notify needs start, stop or close (see 'vireon notify --help')");

    uint32_t message = AGENT_NOTIFY_MESSAGE;
    intptr_t code = 0;
    if (what == "start") code = NOTIFY_VIREON_START;
    if (what == "stop") code = NOTIFY_VIREON_STOP;
    if (what == "close") message = platform::WM_CLOSE;

    std::string error;
    if (posix::SendToAgentWindow(stateDir, message, code, &error)) {
        if (message != platform::WM_CLOSE) return 0;
        std::fprintf(stderr,
                     "vireon: delivered, but the agent closes only on its service's stop: it ignores this WM_CLOSE "
                     "and counts it in VireonForgedMessages; stop the service instead (SIGTERM, or systemctl stop "
                     "vireon)\n");
        return 1;
    }
    std::string why = WhyNoWindow(stateDir);
    std::fprintf(stderr, "vireon: %s\n", (why.empty() ? error : why).c_str());
    return 1;
}
