#include "platform/posix/windows.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/posix/resources.h"
#include "platform/posix/threads.h"
#include "platform/text.h"

namespace posix {

namespace {

constexpr uint32_t WM_DESTROY = 0x0002;
// The only messages another program may deliver: the agent's notification
// and the request to close.
constexpr uint32_t AGENT_NOTIFY_MESSAGE = 0x1634;
constexpr uint32_t USER_TIMER_MINIMUM_MS = 10;
constexpr uint32_t USER_TIMER_MAXIMUM_MS = 0x7FFFFFFF;
constexpr uint16_t FIRST_CLASS_ATOM = 0xC000;
// Handles count up from here in steps of 4 and are not reused, so the handle of a destroyed window
// finds nothing.
constexpr uintptr_t FIRST_WINDOW_HANDLE = 0x10010;
constexpr int SOCKET_WAIT_MS = 5000;
// Connections served at once; a newer one pushes out the oldest.
constexpr size_t CONNECTION_LIMIT = 8;

// What goes over a window socket: the request, then one reply word.
struct SocketRequest {
    // Both ends copy this struct as raw bytes, so its layout is the protocol: 4 + 4 + 8 = 16
    // bytes. A change here has to reach sender and listener together.
    uint32_t message;
    // Sent as 0 and not looked at on arrival; it fills the place where padding before the 64-bit
    // field would otherwise be.
    uint32_t reserved;
    int64_t lParam;
};
// The values start at 1, so the 0 that a sender's reply variable starts with matches none of them.
enum SocketReply : uint32_t { REPLY_POSTED = 1, REPLY_REFUSED = 2, REPLY_NOT_ALLOWED = 3, REPLY_GONE = 4 };

bool SameText(const std::string& a, const char* b) { return CompareTextNoCase(a.c_str(), b) == 0; }

// Reads or writes all of length bytes, waiting at most SOCKET_WAIT_MS for each part.
bool Transfer(int fd, void* buffer, size_t length, bool reading) {
    // A stream socket may move fewer bytes than asked for, so done keeps the place: a 16-byte
    // request may go as 10 bytes and then 6.
    size_t done = 0;
    while (done < length) {
        pollfd ready = {fd, static_cast<short>(reading ? POLLIN : POLLOUT), 0};
        int polled = poll(&ready, 1, SOCKET_WAIT_MS);
        if (polled < 0 && errno == EINTR) continue;
        // A result of 0 is the timeout and fails like an error does; bytes already moved are not
        // reported to the caller.
        if (polled <= 0) return false;
        ssize_t moved = reading ? recv(fd, static_cast<char*>(buffer) + done, length - done, 0)
                                : send(fd, static_cast<const char*>(buffer) + done, length - done, MSG_NOSIGNAL);
        if (moved < 0 && errno == EINTR) continue;
        // A recv of 0 means that the other side closed before everything had arrived.
        if (moved <= 0) return false;
        done += static_cast<size_t>(moved);
    }
    return true;
}

bool FillAddress(const std::string& path, sockaddr_un* address) {
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    // The closing zero needs a byte too, hence the refusal at equal length; the copy below
    // includes that zero.
    if (path.size() >= sizeof(address->sun_path)) return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// One window's socket and the thread that answers on it. The thread never
// waits on a client: every connection is non-blocking and served as its
// bytes arrive, so a client that stalls holds up neither the others nor the
// window's end, and is dropped after SOCKET_WAIT_MS.
class Listener {
public:
    using Deliver = std::function<SocketReply(uint32_t message, intptr_t lParam)>;

    // Null (with a note on standard error) when the socket cannot be had;
    // the window works on without it.
    static std::unique_ptr<Listener> Start(std::shared_ptr<const Folder> folder, const std::string& name,
                                           Deliver deliver) {
        // Bound and reached through the held folder, whatever its name now.
        std::string path = folder->PathOf(name);
        sockaddr_un address;
        if (!FillAddress("/proc/self/fd/" + std::to_string(folder->fd()) + "/" + name, &address)) {
            std::fprintf(stderr, "vireon: the window socket path %s is too long; no outside messages\n", path.c_str());
            return nullptr;
        }
        // A link, another user's socket or anything else but a socket of
        // this user's is not the agent's: it goes, never connected to or
        // written through.
        struct stat found = {};
        if (fstatat(folder->fd(), name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 &&
            (!S_ISSOCK(found.st_mode) || found.st_uid != geteuid())) {
            unlinkat(folder->fd(), name.c_str(), 0);
        }
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool inUse = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        if (probe >= 0) close(probe);
        if (inUse) {
            std::fprintf(stderr, "vireon: %s is in use by another program; no outside messages\n", path.c_str());
            return nullptr;
        }
        unlinkat(folder->fd(), name.c_str(), 0);  // left by a process that ended
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            fchmodat(folder->fd(), name.c_str(), 0600, 0) != 0 || listen(fd, 8) != 0) {
            if (!NoteResourceFailure(errno, "cannot listen at " + path)) {
                std::fprintf(stderr, "vireon: cannot listen at %s: %s; no outside messages\n", path.c_str(),
                             std::strerror(errno));
            }
            if (fd >= 0) close(fd);
            return nullptr;
        }
        int wake = eventfd(0, EFD_CLOEXEC);
        if (wake < 0) {
            NoteResourceFailure(errno, "cannot listen at " + path);
            close(fd);
            unlinkat(folder->fd(), name.c_str(), 0);
            return nullptr;
        }
        return std::unique_ptr<Listener>(new Listener(std::move(folder), name, fd, wake, std::move(deliver)));
    }

    ~Listener() {
        uint64_t one = 1;
        ssize_t written = write(wake_, &one, sizeof(one));
        static_cast<void>(written);
        thread_.join();
        for (const Connection& connection : connections_) close(connection.fd);
        close(fd_);
        close(wake_);
        unlinkat(folder_->fd(), name_.c_str(), 0);
    }

private:
    using Steady = std::chrono::steady_clock;

    // A client's request as far as it has arrived.
    struct Connection {
        int fd;
        // Set once when the client is accepted; arriving bytes do not extend it, so sending slowly
        // gains no time.
        Steady::time_point deadline;
        // Also the offset in request where the next bytes go.
        size_t received = 0;
        uint8_t request[sizeof(SocketRequest)] = {};
    };

    Listener(std::shared_ptr<const Folder> folder, std::string name, int fd, int wake, Deliver deliver)
        : folder_(std::move(folder)),
          name_(std::move(name)),
          fd_(fd),
          wake_(wake),
          deliver_(std::move(deliver)),
          thread_([this] { Run(); }) {}

    void Run() {
        for (;;) {
            std::vector<pollfd> ready = {{accepting_ ? fd_ : -1, POLLIN, 0}, {wake_, POLLIN, 0}};
            for (const Connection& connection : connections_) ready.push_back({connection.fd, POLLIN, 0});
            if (poll(ready.data(), ready.size(), WaitMs()) < 0 && errno != EINTR) return;
            if (ready[1].revents != 0) return;
            // Connections first, so that one accepted below is not looked at
            // with the poll result of another.
            Steady::time_point now = Steady::now();
            std::vector<Connection> open;
            for (size_t i = 0; i < connections_.size(); ++i) {
                Connection& connection = connections_[i];
                bool more = ready[2 + i].revents == 0 ? now < connection.deadline : Serve(&connection);
                if (more) {
                    open.push_back(connection);
                } else {
                    close(connection.fd);
                }
            }
            connections_ = std::move(open);
            if (ready[0].revents != 0) AcceptAll();
        }
    }

    // Milliseconds until the first connection's time is up; -1 with none.
    int WaitMs() const {
        if (connections_.empty()) return -1;
        Steady::time_point first = connections_.front().deadline;
        for (const Connection& connection : connections_) first = std::min(first, connection.deadline);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first - Steady::now()).count();
        // The cast cuts off fractions, so one is added to avoid waking just before the deadline:
        // 12.7 ms left becomes 12, and poll waits 13. A deadline already passed gives 0, never a
        // negative number, which poll would take as no limit.
        return left <= 0 ? 0 : static_cast<int>(left) + 1;
    }

    void AcceptAll() {
        for (;;) {
            int client = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            // Out of descriptors: said (the service stops on it), and no
            // more clients are taken, or the waiting one would wake the
            // poll at once, again and again.
            if (client < 0 && NoteResourceFailure(errno, "cannot take a client at " + folder_->PathOf(name_))) accepting_ = false;
            if (client < 0) return;
            if (connections_.size() >= CONNECTION_LIMIT) {
                close(connections_.front().fd);
                connections_.erase(connections_.begin());
            }
            connections_.push_back(Connection{client, Steady::now() + std::chrono::milliseconds(SOCKET_WAIT_MS)});
        }
    }

    // Takes what has arrived; answers once the request is whole. False when
    // the connection is done with (answered, closed or failed).
    bool Serve(Connection* connection) {
        ssize_t got = recv(connection->fd, connection->request + connection->received,
                           sizeof(connection->request) - connection->received, 0);
        // With nothing to read or an interrupted call, the connection stays open for the next
        // pass; other errors end it.
        if (got < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
        if (got == 0) return false;
        connection->received += static_cast<size_t>(got);
        // After 10 of the 16 bytes, the connection stays open, and the next recv writes at offset
        // 10 and asks for at most 6. Bytes beyond one request are not read.
        if (connection->received < sizeof(connection->request)) return true;
        Answer(connection->fd, connection->request);
        return false;
    }

    // The request is read in any case, so that the client's send never meets
    // a closed socket and it always gets the reason.
    void Answer(int client, const uint8_t* bytes) {
        SocketRequest request;
        // Copied, because a byte array need not have the alignment that the struct's fields want.
        std::memcpy(&request, bytes, sizeof(request));
        ucred peer = {};
        socklen_t length = sizeof(peer);
        // The refusal is the starting value, so a failed credential query is answered like a
        // foreign user.
        uint32_t reply = REPLY_NOT_ALLOWED;
        // The kernel recorded these credentials when the client connected; nothing the client
        // writes can change them.
        if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == geteuid()) {
            bool allowed = request.message == AGENT_NOTIFY_MESSAGE || request.message == platform::WM_CLOSE;
            // The callback only queues the message, so REPLY_POSTED says that the window will get
            // it, not that it has handled it.
            reply = allowed ? deliver_(request.message, static_cast<intptr_t>(request.lParam)) : REPLY_REFUSED;
        }
        // A fresh socket's buffer takes one word; a client that cannot is not waited for.
        ssize_t sent = send(client, &reply, sizeof(reply), MSG_NOSIGNAL | MSG_DONTWAIT);
        static_cast<void>(sent);
    }

    const std::shared_ptr<const Folder> folder_;
    const std::string name_;
    const int fd_;
    const int wake_;
    const Deliver deliver_;
    // Only the thread touches these, until it is joined.
    bool accepting_ = true;
    std::vector<Connection> connections_;
    // Declared last, because members are initialised in this order and the thread uses the others
    // as soon as it starts.
    std::thread thread_;
};

}  // namespace

struct Windows::Shared : std::enable_shared_from_this<Windows::Shared> {
    struct Window {
        std::string className;
        std::string title;
        platform::WindowProc procedure;
        // The thread that created the window; its queue gets the window's messages and timers.
        std::thread::id thread;
        // Null while the window is being created, and for good if its socket could not be had.
        std::unique_ptr<Listener> listener;
    };
    struct Timer {
        platform::WindowHandle window;
        uintptr_t id;
        uint64_t periodUs;
        uint64_t deadlineUs;
        uint64_t order;  // when it was set: breaks ties between deadlines
    };
    // One SendMessage call from another thread. The sender and the queue share it, so it stays
    // valid after either lets go.
    struct Sent {
        platform::Message message;
        intptr_t result = 0;
        bool done = false;
    };
    // What one thread has waiting. GetMessage serves sent, posted, quit and timers in that order.
    struct Queue {
        std::deque<platform::Message> posted;
        std::deque<std::shared_ptr<Sent>> sent;
        std::vector<Timer> timers;
        bool quit = false;
        int exitCode = 0;
        std::condition_variable wake;
    };

    Shared(Clock& clockIn, std::shared_ptr<const Folder> runtimeIn) : clock(clockIn), runtime(std::move(runtimeIn)) {}

    Clock& clock;
    const std::shared_ptr<const Folder> runtime;
    std::mutex mutex;
    // One condition for all waiting senders: each finished send wakes them all, and each checks
    // its own done flag.
    std::condition_variable sentDone;
    std::vector<std::pair<std::string, platform::WindowProc>> classes;
    std::unordered_map<platform::WindowHandle, Window> windows;
    std::unordered_map<std::thread::id, std::unique_ptr<Queue>> queues;
    uintptr_t nextHandle = FIRST_WINDOW_HANDLE;
    uint64_t nextTimerOrder = 0;

    Window* FindLocked(platform::WindowHandle window) {
        auto found = windows.find(window);
        return found == windows.end() ? nullptr : &found->second;
    }

    // The calling thread's queue, made on first use; it goes when the thread ends.
    Queue& OwnQueueLocked() {
        std::thread::id self = std::this_thread::get_id();
        std::unique_ptr<Queue>& queue = queues[self];
        if (!queue) {
            queue = std::make_unique<Queue>();
            // The hook may run after this object has gone. A strong pointer would keep the object
            // alive as long as the thread.
            std::weak_ptr<Shared> weak = shared_from_this();
            OnThreadEnd([weak, self] {
                if (std::shared_ptr<Shared> shared = weak.lock()) shared->EndThread(self);
            });
        }
        return *queue;
    }

    Queue* QueueOfLocked(std::thread::id thread) {
        auto found = queues.find(thread);
        return found == queues.end() ? nullptr : found->second.get();
    }

    void FinishSent(Sent& sent, intptr_t result) {
        sent.result = result;
        sent.done = true;
        sentDone.notify_all();
    }

    // Takes the window away with its timers, posted messages and pending
    // sends; its listener is handed back, to be stopped without the lock.
    std::unique_ptr<Listener> DestroyLocked(platform::WindowHandle window) {
        Window* found = FindLocked(window);
        if (found == nullptr) return nullptr;
        // Taken out before the erase, which would otherwise destroy the listener, and so join its
        // thread, with the mutex held.
        std::unique_ptr<Listener> listener = std::move(found->listener);
        if (Queue* queue = QueueOfLocked(found->thread)) {
            std::erase_if(queue->timers, [&](const Timer& timer) { return timer.window == window; });
            std::erase_if(queue->posted, [&](const platform::Message& message) { return message.window == window; });
            std::erase_if(queue->sent, [&](const std::shared_ptr<Sent>& sent) {
                if (sent->message.window != window) return false;
                // The sender sleeps until done is set; dropping the entry without this would leave
                // it waiting for ever. It gets 0 as its result.
                FinishSent(*sent, 0);
                return true;
            });
        }
        windows.erase(window);
        return listener;
    }

    void EndThread(std::thread::id thread) {
        // Declared outside the locked block, so the listeners are destroyed, and their threads
        // joined, after the mutex is free.
        std::vector<std::unique_ptr<Listener>> listeners;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The handles are collected first, because DestroyLocked erases from the map that this
            // loop walks.
            std::vector<platform::WindowHandle> own;
            for (const auto& entry : windows) {
                if (entry.second.thread == thread) own.push_back(entry.first);
            }
            for (platform::WindowHandle window : own) listeners.push_back(DestroyLocked(window));
            if (Queue* queue = QueueOfLocked(thread)) {
                // Once the queue is erased nobody could answer these sends, so their senders are
                // released now.
                for (const std::shared_ptr<Sent>& sent : queue->sent) FinishSent(*sent, 0);
            }
            queues.erase(thread);
        }
    }

    bool PostLocked(platform::WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
        // Fails for a window that is gone as well as for one whose thread has no queue any more;
        // the callers report either as not posted.
        Window* found = FindLocked(window);
        Queue* queue = found == nullptr ? nullptr : QueueOfLocked(found->thread);
        if (queue == nullptr) return false;
        queue->posted.push_back(platform::Message{window, message, wParam, lParam});
        queue->wake.notify_all();
        return true;
    }
};

Windows::Windows(Clock& clock, std::shared_ptr<const Folder> runtime)
    : shared_(std::make_shared<Shared>(clock, std::move(runtime))) {}

Windows::~Windows() {
    // As in EndThread, this list outlives the lock, so that a listener about to deliver can get
    // the mutex and finish before it is joined.
    std::vector<std::unique_ptr<Listener>> listeners;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        std::vector<platform::WindowHandle> all;
        for (const auto& entry : shared_->windows) all.push_back(entry.first);
        for (platform::WindowHandle window : all) listeners.push_back(shared_->DestroyLocked(window));
        // Senders still waiting in another thread return 0 instead of sleeping on.
        for (auto& entry : shared_->queues) {
            for (const auto& sent : entry.second->sent) shared_->FinishSent(*sent, 0);
        }
    }
}

std::string Windows::SocketPath(const std::string& runtimeDir, const std::string& className) {
    return runtimeDir + "/" + SocketName(className);
}

std::string Windows::SocketName(const std::string& className) { return className + ".sock"; }

uint16_t Windows::RegisterClass(const char* className, platform::WindowProc procedure, platform::ModuleInstance) {
    if (className == nullptr || *className == 0 || procedure == nullptr) return 0;
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // Names that differ only in case count as the same class, and the first registration stays.
    for (const auto& known : shared_->classes) {
        if (SameText(known.first, className)) return 0;
    }
    shared_->classes.emplace_back(className, procedure);
    // Classes are not removed, so the position stays unique: the first gets 0xC000, the second
    // 0xC001. The result is never 0 for the first classes, which callers can tell from a refusal.
    return static_cast<uint16_t>(FIRST_CLASS_ATOM + shared_->classes.size() - 1);
}

platform::WindowHandle Windows::CreateWindow(const char* className, const char* title, platform::ModuleInstance) {
    if (className == nullptr) return nullptr;
    platform::WindowHandle window = nullptr;
    platform::WindowProc procedure = nullptr;
    std::string registeredName;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        for (const auto& known : shared_->classes) {
            if (SameText(known.first, className)) {
                registeredName = known.first;
                procedure = known.second;
            }
        }
        if (procedure == nullptr) return nullptr;
        shared_->OwnQueueLocked();
        window = reinterpret_cast<platform::WindowHandle>(shared_->nextHandle);
        shared_->nextHandle += 4;
        shared_->windows.emplace(window, Shared::Window{registeredName, title == nullptr ? "" : title, procedure,
                                                        std::this_thread::get_id(), nullptr});
    }
    if (procedure(window, platform::WM_CREATE, 0, 0) == -1) {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->DestroyLocked(window);  // no listener yet
        return nullptr;
    }
    std::weak_ptr<Shared> weak = shared_;
    std::unique_ptr<Listener> listener =
        Listener::Start(shared_->runtime, SocketName(registeredName), [weak, window](uint32_t message, intptr_t lParam) {
            std::shared_ptr<Shared> shared = weak.lock();
            if (!shared) return REPLY_GONE;
            std::lock_guard<std::mutex> lock(shared->mutex);
            return shared->PostLocked(window, message, 0, lParam) ? REPLY_POSTED : REPLY_GONE;
        });
    std::lock_guard<std::mutex> lock(shared_->mutex);
    Shared::Window* created = shared_->FindLocked(window);
    if (created == nullptr) return nullptr;  // destroyed again during its creation
    created->listener = std::move(listener);
    return window;
}

int Windows::GetMessage(platform::Message* message) {
    if (message == nullptr) return -1;
    std::unique_lock<std::mutex> lock(shared_->mutex);
    // The reference stays good while the mutex is released below, because this queue is erased
    // only when this very thread ends.
    Shared::Queue& queue = shared_->OwnQueueLocked();
    for (;;) {
        // Sent messages never reach the caller: they run here, and the loop starts over, so that
        // all of them go before any posted one. A thread that stops calling GetMessage leaves its
        // senders waiting.
        if (!queue.sent.empty()) {
            std::shared_ptr<Shared::Sent> sent = queue.sent.front();
            queue.sent.pop_front();
            // If the window has gone, the send is still finished, with 0, so that its sender
            // wakes.
            Shared::Window* window = shared_->FindLocked(sent->message.window);
            platform::WindowProc procedure = window == nullptr ? nullptr : window->procedure;
            lock.unlock();
            intptr_t result = procedure == nullptr ? 0
                                                   : procedure(sent->message.window, sent->message.message,
                                                               sent->message.wParam, sent->message.lParam);
            lock.lock();
            shared_->FinishSent(*sent, result);
            continue;
        }
        if (!queue.posted.empty()) {
            *message = queue.posted.front();
            queue.posted.pop_front();
            return 1;
        }
        // Quit is seen only once the posted messages are used up. The flag is cleared, so one
        // request makes GetMessage return 0 once.
        if (queue.quit) {
            queue.quit = false;
            *message = platform::Message{nullptr, platform::WM_QUIT, static_cast<uintptr_t>(queue.exitCode), 0};
            return 0;
        }
        // The earliest deadline wins; at equal deadlines, the timer that was set first.
        Shared::Timer* next = nullptr;
        for (Shared::Timer& timer : queue.timers) {
            if (next == nullptr || timer.deadlineUs < next->deadlineUs ||
                (timer.deadlineUs == next->deadlineUs && timer.order < next->order)) {
                next = &timer;
            }
        }
        uint64_t now = shared_->clock.NowMicroseconds();
        // The next deadline stays on the timer's own grid. With a period of 10000, a deadline of
        // 50000 and now at 73000, it moves by 23000 / 10000 * 10000 + 10000 = 30000 to 80000; the
        // ticks at 60000 and 70000 are skipped. The minimum period in SetTimer keeps the divisor
        // above zero.
        if (next != nullptr && next->deadlineUs <= now) {
            *message = platform::Message{next->window, platform::WM_TIMER, next->id, 0};
            // Ticks missed while the thread was busy are not made up.
            next->deadlineUs += (now - next->deadlineUs) / next->periodUs * next->periodUs + next->periodUs;
            return 1;
        }
        // Stays empty without timers, and then only a new entry or a quit ends the wait. After the
        // wait the loop decides afresh what there is to return.
        std::optional<uint64_t> deadline;
        if (next != nullptr) deadline = next->deadlineUs;
        shared_->clock.AwaitDeadline(lock, queue.wake, deadline,
                                     [&] { return !queue.sent.empty() || !queue.posted.empty() || queue.quit; });
    }
}

int Windows::TranslateMessage(const platform::Message*) { return 0; }

intptr_t Windows::DispatchMessage(const platform::Message* message) {
    if (message == nullptr) return 0;
    platform::WindowProc procedure = nullptr;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        Shared::Window* window = shared_->FindLocked(message->window);
        // Covers a window destroyed after its message was taken, and the quit message, whose null
        // window matches no entry.
        if (window == nullptr) return 0;
        // The procedure is copied, because the entry may be erased as soon as the mutex is free.
        procedure = window->procedure;
    }
    return procedure(message->window, message->message, message->wParam, message->lParam);
}

intptr_t Windows::DefWindowProc(platform::WindowHandle window, uint32_t message, uintptr_t, intptr_t) {
    if (message != platform::WM_CLOSE) return 0;
    platform::WindowProc procedure = nullptr;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        Shared::Window* found = shared_->FindLocked(window);
        if (found == nullptr) return 0;
        procedure = found->procedure;
    }
    // WM_DESTROY runs while the window still exists, so the procedure can use its handle for the
    // last time. The removal follows even if the procedure has already closed the window itself;
    // it then finds nothing.
    procedure(window, WM_DESTROY, 0, 0);
    // Outlives the locked block below, so the listener is joined without the mutex.
    std::unique_ptr<Listener> listener;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        listener = shared_->DestroyLocked(window);
    }
    return 0;
}

uintptr_t Windows::SetTimer(platform::WindowHandle window, uintptr_t id, uint32_t periodMs) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    Shared::Window* found = shared_->FindLocked(window);
    // Only the window's own thread may set a timer. That thread cannot be asleep in GetMessage at
    // this moment, so no wake is needed for the new deadline.
    if (found == nullptr || found->thread != std::this_thread::get_id()) return 0;
    Shared::Queue& queue = shared_->OwnQueueLocked();
    // Setting the same id again replaces the timer and starts its period anew.
    std::erase_if(queue.timers, [&](const Shared::Timer& timer) { return timer.window == window && timer.id == id; });
    // The value is widened before the multiplication, since the maximum times 1000 does not fit 32
    // bits. A period of 0 becomes 10 ms, that is 10000 microseconds.
    uint64_t periodUs = static_cast<uint64_t>(std::clamp(periodMs, USER_TIMER_MINIMUM_MS, USER_TIMER_MAXIMUM_MS)) * 1000;
    queue.timers.push_back(
        Shared::Timer{window, id, periodUs, shared_->clock.NowMicroseconds() + periodUs, shared_->nextTimerOrder++});
    // A timer with id 0 returns 1, because 0 means failure; the timer itself keeps id 0 and is
    // killed by that.
    return id != 0 ? id : 1;
}

int Windows::KillTimer(platform::WindowHandle window, uintptr_t id) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    Shared::Window* found = shared_->FindLocked(window);
    Shared::Queue* queue = found == nullptr ? nullptr : shared_->QueueOfLocked(found->thread);
    if (queue == nullptr) return 0;
    // Ticks are made in GetMessage and not queued, so no WM_TIMER is left waiting after this.
    size_t removed =
        std::erase_if(queue->timers, [&](const Shared::Timer& timer) { return timer.window == window && timer.id == id; });
    return removed > 0 ? 1 : 0;
}

int Windows::PostMessage(platform::WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->PostLocked(window, message, wParam, lParam) ? 1 : 0;
}

intptr_t Windows::SendMessage(platform::WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    Shared::Window* found = shared_->FindLocked(window);
    if (found == nullptr) return 0;
    // On the window's own thread the procedure is called directly; queued, the message would wait
    // for a GetMessage that this same thread could not reach.
    if (found->thread == std::this_thread::get_id()) {
        platform::WindowProc procedure = found->procedure;
        lock.unlock();
        return procedure(window, message, wParam, lParam);
    }
    Shared::Queue* queue = shared_->QueueOfLocked(found->thread);
    if (queue == nullptr) return 0;
    auto sent = std::make_shared<Shared::Sent>();
    sent->message = platform::Message{window, message, wParam, lParam};
    queue->sent.push_back(sent);
    queue->wake.notify_all();
    // A thread held at the stop time may finish its work now: the stop has
    // reached its window.
    shared_->clock.ResumeAfterStop();
    // The wait gives up the mutex, which the receiver needs. It ends when the procedure has
    // returned, or with 0 when the window, its thread or the Windows object goes first.
    shared_->sentDone.wait(lock, [&] { return sent->done; });
    return sent->result;
}

void Windows::PostQuitMessage(int exitCode) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    Shared::Queue& queue = shared_->OwnQueueLocked();
    // This is the calling thread's own queue, and a running thread is not asleep in GetMessage, so
    // nobody has to be woken. A second call before the quit is taken replaces the exit code.
    queue.quit = true;
    queue.exitCode = exitCode;
}

platform::WindowHandle Windows::FindWindow(const char* className, const char* title) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    platform::WindowHandle first = nullptr;
    // The map has no useful order, so all entries are compared. A null class or title matches any
    // window.
    for (const auto& entry : shared_->windows) {
        bool classMatches = className == nullptr || SameText(entry.second.className, className);
        bool titleMatches = title == nullptr || SameText(entry.second.title, title);
        // The oldest window wins, as handles only grow.
        if (classMatches && titleMatches &&
            (first == nullptr || reinterpret_cast<uintptr_t>(entry.first) < reinterpret_cast<uintptr_t>(first))) {
            first = entry.first;
        }
    }
    return first;
}

int SendToWindow(const std::string& runtimeDir, const std::string& className, uint32_t message, intptr_t lParam,
                 std::string* error) {
    std::string path = Windows::SocketPath(runtimeDir, className);
    sockaddr_un address;
    if (!FillAddress(path, &address)) {
        *error = "the socket path " + path + " is too long";
        return 0;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("cannot make a socket: ") + std::strerror(errno);
        return 0;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        // Saved at once, because close may change errno.
        int reason = errno;
        close(fd);
        // ENOENT means that there is no socket file, ECONNREFUSED that one was left behind without
        // a listener; both are told as no running agent.
        if (reason == ENOENT || reason == ECONNREFUSED) {
            *error = "no agent is running with its state in " + runtimeDir + " (nothing listens at " + path + ")";
        } else {
            *error = "cannot reach the agent at " + path + ": " + std::strerror(reason);
        }
        return 0;
    }
    SocketRequest request = {message, 0, static_cast<int64_t>(lParam)};
    uint32_t reply = 0;
    // The reply is awaited only if the whole request went out. A listener that drops the
    // connection without a reply shows up as no answer.
    bool answered = Transfer(fd, &request, sizeof(request), false) && Transfer(fd, &reply, sizeof(reply), true);
    close(fd);
    // Success means that the message is in the window's queue, not that it has been handled; error
    // is left untouched.
    if (answered && reply == REPLY_POSTED) return 1;
    char number[16];
    std::snprintf(number, sizeof(number), "0x%x", message);
    *error = !answered                    ? "the agent at " + path + " did not answer"
             : reply == REPLY_REFUSED     ? std::string("the agent does not take message ") + number + " from outside"
             : reply == REPLY_NOT_ALLOWED ? "the agent at " + path + " belongs to another user"
                                          : "the agent's window is closing";
    return 0;
}

int SendToAgentWindow(const std::string& runtimeDir, uint32_t message, intptr_t lParam, std::string* error) {
    return SendToWindow(runtimeDir, AGENT_WINDOW_SOCKET_CLASS, message, lParam, error);
}

}  // namespace posix
