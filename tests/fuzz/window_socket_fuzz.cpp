// The agent window's socket reader: clients that send any bytes, in any
// parts, interleaved, closing early or not, get the notification and
// WM_CLOSE posted exactly when they sent one of those whole, every other
// whole request refused, and a part of a request nothing at all; the
// window goes on serving the next client.
//
// Input: up to 32 steps, each a client byte (% 4 picks one of four
// connections, made on first use) and a count byte (% 24): 0 closes that
// client's sending side, else that many bytes follow, which it sends.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "platform/posix/windows.h"
#include "tests/fuzz/fuzz_host.h"

namespace {

using fuzzhost::Require;

constexpr const char* CLASS = "HALVA_VR_CLASS";
constexpr uint32_t NOTIFY = 0x1634;
constexpr size_t REQUEST_SIZE = 16;
constexpr uint32_t REPLY_POSTED = 1;
constexpr uint32_t REPLY_REFUSED = 2;
constexpr int CLIENTS = 4;
constexpr int REPLY_WAIT_MS = 20000;  // generous: the listener drops a stalled connection after 5 s

intptr_t Procedure(platform::WindowHandle, uint32_t, uintptr_t, intptr_t) { return 0; }

struct Posted {
    uint32_t message;
    intptr_t lParam;
    bool operator<(const Posted& other) const {
        return message != other.message ? message < other.message : lParam < other.lParam;
    }
    bool operator==(const Posted&) const = default;
};

// The window, on a thread of its own that hands every posted message to the fuzz thread.
class Window {
public:
    Window() {
        std::promise<void> created;
        thread_ = std::thread([&] {
            posix::Windows& windows = fuzzhost::Host().host().windows();
            windows.RegisterClass(CLASS, Procedure, nullptr);
            window_ = windows.CreateWindow(CLASS, "", nullptr);
            created.set_value();
            platform::Message message = {};
            while (windows.GetMessage(&message) != 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                posted_.push_back(Posted{message.message, message.lParam});
            }
        });
        created.get_future().wait();
        Require(window_ != nullptr, "the window cannot be made");
    }

    std::string SocketPath() const {
        return posix::Windows::SocketPath(fuzzhost::Host().stateDir(), CLASS);
    }

    std::vector<Posted> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Posted> taken = std::move(posted_);
        posted_.clear();
        return taken;
    }

private:
    std::thread thread_;
    platform::WindowHandle window_ = nullptr;
    std::mutex mutex_;
    std::vector<Posted> posted_;
};

struct Client {
    int fd = -1;
    std::vector<uint8_t> sent;
    bool closed = false;
};

int Connect(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    Require(fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0,
            "cannot connect to the window");
    return fd;
}

// The reply word, or 0 when the connection ended without one.
uint32_t Reply(int fd) {
    uint32_t reply = 0;
    size_t got = 0;
    while (got < sizeof(reply)) {
        pollfd ready = {fd, POLLIN, 0};
        int polled = poll(&ready, 1, REPLY_WAIT_MS);
        if (polled < 0 && errno == EINTR) continue;  // libFuzzer's own timers
        Require(polled == 1, "the window neither answers nor closes the connection");
        ssize_t part = recv(fd, reinterpret_cast<uint8_t*>(&reply) + got, sizeof(reply) - got, 0);
        if (part <= 0) return 0;
        got += static_cast<size_t>(part);
    }
    return reply;
}

uint32_t RequestMessage(const std::vector<uint8_t>& bytes) {
    uint32_t message = 0;
    std::memcpy(&message, bytes.data(), sizeof(message));
    return message;
}

intptr_t RequestLParam(const std::vector<uint8_t>& bytes) {
    int64_t lParam = 0;
    std::memcpy(&lParam, bytes.data() + 8, sizeof(lParam));
    return static_cast<intptr_t>(lParam);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Window* window = new Window();  // lives to the end of the process
    fuzzhost::Input input(data, size);
    Client clients[CLIENTS];
    std::vector<Posted> expected;
    for (int step = 0; step < 32 && input.Left() >= 2; ++step) {
        Client& client = clients[input.Byte() % CLIENTS];
        uint8_t count = input.Byte() % 24;
        if (client.closed) continue;
        if (client.fd < 0) client.fd = Connect(window->SocketPath());
        if (count == 0) {
            shutdown(client.fd, SHUT_WR);
            client.closed = true;
            continue;
        }
        std::vector<uint8_t> bytes = input.Bytes(count);
        // Past a whole request the listener reads no more; the rest may meet a closed socket.
        if (send(client.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0) {
            client.sent.insert(client.sent.end(), bytes.begin(), bytes.end());
        }
    }
    for (Client& client : clients) {
        if (client.fd < 0) continue;
        if (!client.closed) shutdown(client.fd, SHUT_WR);
        uint32_t reply = Reply(client.fd);
        close(client.fd);
        if (client.sent.size() < REQUEST_SIZE) {
            Require(reply == 0, "a part of a request is answered");
            continue;
        }
        uint32_t message = RequestMessage(client.sent);
        bool allowed = message == NOTIFY || message == platform::WM_CLOSE;
        Require(reply == (allowed ? REPLY_POSTED : REPLY_REFUSED), "a whole request gets the wrong reply");
        if (allowed) expected.push_back(Posted{message, RequestLParam(client.sent)});
    }
    // Each reply was sent after its post: what the window got is complete.
    std::vector<Posted> posted;
    for (int wait = 0; wait < 2000; ++wait) {
        std::vector<Posted> more = window->Take();
        posted.insert(posted.end(), more.begin(), more.end());
        if (posted.size() >= expected.size()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::sort(expected.begin(), expected.end());
    std::sort(posted.begin(), posted.end());
    Require(posted == expected, "the window got other messages than the clients' accepted requests");
    return 0;
}
