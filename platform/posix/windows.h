// The window manager on the twin: each thread that creates a window gets a
// single-threaded event loop with identified periodic timers, a queue of
// posted messages, messages sent from other threads, and quit.
//
// GetMessage hands out, in this order: messages sent from other threads
// (handled inside it, as Windows does), posted messages, the quit, then the
// timer whose deadline came first (ties: the one set first). With nothing to
// hand out it waits: on the virtual clock it jumps the clock to the next
// deadline at once.
//
// Each created window also listens on a local socket named after its class
// in the runtime folder ("<runtime>/HALVA_VR_CLASS.sock", mode 0600), so that
// another program of the same user can deliver the agent's notification
// message (0x1634, lParam = code) or WM_CLOSE to it, and nothing else.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "platform/posix/clock.h"
#include "platform/posix/folder.h"

namespace posix {

// The class whose socket SendToAgentWindow reaches: the agent's window.
constexpr const char* AGENT_WINDOW_SOCKET_CLASS = "HALVA_VR_CLASS";

class Windows : public platform::WindowApi {
public:
    // Window sockets are made in the held runtime folder.
    Windows(Clock& clock, std::shared_ptr<const Folder> runtime);
    ~Windows() override;

    uint16_t RegisterClass(const char* className, platform::WindowProc procedure,
                           platform::ModuleInstance instance) override;
    platform::WindowHandle CreateWindow(const char* className, const char* title,
                                        platform::ModuleInstance instance) override;
    int GetMessage(platform::Message* message) override;
    int TranslateMessage(const platform::Message* message) override;
    intptr_t DispatchMessage(const platform::Message* message) override;
    // WM_CLOSE destroys the window (after WM_DESTROY); everything else gives 0.
    intptr_t DefWindowProc(platform::WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) override;
    // Only on a window of the calling thread. Periods below 10 ms are 10 ms.
    uintptr_t SetTimer(platform::WindowHandle window, uintptr_t id, uint32_t periodMs) override;
    int KillTimer(platform::WindowHandle window, uintptr_t id) override;
    int PostMessage(platform::WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) override;
    intptr_t SendMessage(platform::WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) override;
    void PostQuitMessage(int exitCode) override;
    // Class and title match without regard to letter case; null matches any.
    platform::WindowHandle FindWindow(const char* className, const char* title) override;

    // The socket path of a window class in a runtime folder.
    static std::string SocketPath(const std::string& runtimeDir, const std::string& className);
    static std::string SocketName(const std::string& className);

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// Delivers message and lParam to the window of className listening in
// runtimeDir. 1 when it was posted; 0 with a one-line reason otherwise (no
// such window running, the message refused, another user).
int SendToWindow(const std::string& runtimeDir, const std::string& className, uint32_t message, intptr_t lParam,
                 std::string* error);
// The same for the agent's window, as the command line uses it.
int SendToAgentWindow(const std::string& runtimeDir, uint32_t message, intptr_t lParam, std::string* error);

}  // namespace posix
