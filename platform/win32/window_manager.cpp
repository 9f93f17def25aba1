// The window manager: the agent's one window class, its hidden window, the
// message loop and the timers. Windows calls the class's procedure with the
// CALLBACK convention; the trampoline forwards to the agent's plain one.
#include "platform/win32/windows_seam.h"

#include "platform/win32/win32_parts.h"

namespace win32 {
namespace {

// The agent registers a single window class, so one procedure serves.
platform::WindowProc agentWindowProc = nullptr;

// Reached for each message to a window of the class, whether dispatched from the loop or sent
// directly, so agentWindowProc must be set before a window exists.
LRESULT CALLBACK WindowProcTrampoline(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return agentWindowProc(window, message, wParam, lParam);
}

// Time and cursor position of a message are not part of the seam's record;
// nothing the agent dispatches looks at them.
MSG ToWindowsMessage(const platform::Message* message) {
    MSG record{};
    record.hwnd = static_cast<HWND>(message->window);
    record.message = message->message;
    record.wParam = message->wParam;
    record.lParam = message->lParam;
    return record;
}

class Windows final : public platform::WindowApi {
public:
    uint16_t RegisterClass(const char* className, platform::WindowProc procedure,
                           platform::ModuleInstance instance) override {
        // Stored before the class is registered: CreateWindow already sends messages such as
        // WM_CREATE through the trampoline before it returns.
        agentWindowProc = procedure;
        WNDCLASSA windowClass{};
        windowClass.style = 0;
        windowClass.lpfnWndProc = WindowProcTrampoline;
        windowClass.hInstance = static_cast<HINSTANCE>(instance);
        windowClass.lpszClassName = className;
        // The class atom, or 0 on failure, for example when this process has already registered
        // the name.
        return ::RegisterClassA(&windowClass);
    }

    // Without WS_VISIBLE and with no size the window never shows. It has no parent, so it is still
    // a top-level window, which FindWindow can find from another process.
    platform::WindowHandle CreateWindow(const char* className, const char* title,
                                        platform::ModuleInstance instance) override {
        return ::CreateWindowExA(0, className, title, 0, 0, 0, 0, 0, nullptr, nullptr,
                                 static_cast<HINSTANCE>(instance), nullptr);
    }

    // Waits for a message to any window of the calling thread. The result has three cases:
    // positive for a message, 0 for WM_QUIT and -1 for an error, so a loop that tests only for
    // non-zero would go on after an error.
    int GetMessage(platform::Message* message) override {
        MSG record{};
        BOOL result = ::GetMessageA(&record, nullptr, 0, 0);
        message->window = record.hwnd;
        message->message = record.message;
        message->wParam = record.wParam;
        message->lParam = record.lParam;
        return result;
    }

    int TranslateMessage(const platform::Message* message) override {
        MSG record = ToWindowsMessage(message);
        return ::TranslateMessage(&record);
    }

    // Calls the window's procedure through the trampoline and returns its result, on the thread
    // that runs the loop.
    intptr_t DispatchMessage(const platform::Message* message) override {
        MSG record = ToWindowsMessage(message);
        return ::DispatchMessageA(&record);
    }

    intptr_t DefWindowProc(platform::WindowHandle window, uint32_t message, uintptr_t wParam,
                           intptr_t lParam) override {
        return ::DefWindowProcA(static_cast<HWND>(window), message, wParam, lParam);
    }

    // With no callback given, each tick arrives as WM_TIMER with the id in wParam, and so needs
    // the message loop running. Setting the same window and id again replaces the timer.
    uintptr_t SetTimer(platform::WindowHandle window, uintptr_t id, uint32_t periodMs) override {
        return ::SetTimer(static_cast<HWND>(window), id, periodMs, nullptr);
    }

    // A WM_TIMER already in the queue is not removed, so one more tick can arrive after this.
    int KillTimer(platform::WindowHandle window, uintptr_t id) override {
        return ::KillTimer(static_cast<HWND>(window), id) ? 1 : 0;
    }

    // Queues the message and returns without waiting, so success does not mean that it was
    // handled.
    int PostMessage(platform::WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) override {
        return ::PostMessageA(static_cast<HWND>(window), message, wParam, lParam) ? 1 : 0;
    }

    // Returns only after the window's procedure has handled the message; a busy receiver on
    // another thread blocks the caller.
    intptr_t SendMessage(platform::WindowHandle window, uint32_t message, uintptr_t wParam,
                         intptr_t lParam) override {
        return ::SendMessageA(static_cast<HWND>(window), message, wParam, lParam);
    }

    // Makes a later GetMessage on this thread return 0, with exitCode in the message's wParam.
    void PostQuitMessage(int exitCode) override { ::PostQuitMessage(exitCode); }

    // A null title matches any title. Gives null if no window fits.
    platform::WindowHandle FindWindow(const char* className, const char* title) override {
        return ::FindWindowA(className, title);
    }
};

}  // namespace

platform::WindowApi& WindowManager() {
    static Windows windows;
    return windows;
}

}  // namespace win32
