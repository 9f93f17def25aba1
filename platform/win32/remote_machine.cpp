// Another machine, as its administrators reach it: its registry, its service
// manager and its folders. A machine that does not answer can keep a call
// waiting for the network's own timeouts (a minute and more); each call runs
// on a thread of its own and is given up after REMOTE_CONTACT_TIMEOUT_MS,
// leaving that thread to end with the process.
#include "platform/win32/windows_seam.h"

#include <string>

#include "platform/win32/win32_parts.h"

namespace win32 {
namespace {

// A call on its own thread: freed by the caller once it has ended, else
// left to the thread.
struct BoundedCall {
    long (*call)(void* context);
    void* context;
    long result;
};

DWORD WINAPI RunBoundedCall(LPVOID parameter) {
    BoundedCall* bounded = static_cast<BoundedCall*>(parameter);
    bounded->result = bounded->call(bounded->context);
    return 0;
}

// What a contact is given and gives back; it outlives a call given up.
struct Contact {
    std::string machine;
    std::string name;
    HKEY key = nullptr;
    DWORD state = 0;
};

long ConnectRegistryCall(void* context) {
    Contact* contact = static_cast<Contact*>(context);
    return ::RegConnectRegistryA(contact->machine.c_str(), HKEY_LOCAL_MACHINE, &contact->key);
}

long QueryServiceCall(void* context) {
    Contact* contact = static_cast<Contact*>(context);
    SC_HANDLE manager = ::OpenSCManagerA(contact->machine.c_str(), nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return static_cast<long>(::GetLastError());
    long result = platform::ERROR_SUCCESS;
    SC_HANDLE found = ::OpenServiceA(manager, contact->name.c_str(), SERVICE_QUERY_STATUS);
    SERVICE_STATUS record{};
    if (found == nullptr || !::QueryServiceStatus(found, &record)) {
        result = static_cast<long>(::GetLastError());
    } else {
        contact->state = record.dwCurrentState;
    }
    if (found != nullptr) ::CloseServiceHandle(found);
    ::CloseServiceHandle(manager);
    return result;
}

long ProbeFolderCall(void* context) {
    Contact* contact = static_cast<Contact*>(context);
    DWORD attributes = ::GetFileAttributesA(contact->name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return static_cast<long>(::GetLastError());
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? platform::ERROR_SUCCESS : ERROR_DIRECTORY;
}

class Remote final : public platform::RemoteApi {
public:
    long ConnectRegistry(const char* machine, platform::RegKey* result) override {
        *result = nullptr;
        Contact* contact = new Contact{machine, ""};
        long status = CallWithin(ConnectRegistryCall, contact, platform::REMOTE_CONTACT_TIMEOUT_MS);
        if (status == platform::ERROR_TIMEOUT) return status;
        if (status == platform::ERROR_SUCCESS) *result = contact->key;
        delete contact;
        return status;
    }

    long QueryServiceState(const char* machine, const char* serviceName, uint32_t* state) override {
        Contact* contact = new Contact{machine, serviceName};
        long status = CallWithin(QueryServiceCall, contact, platform::REMOTE_CONTACT_TIMEOUT_MS);
        if (status == platform::ERROR_TIMEOUT) return status;
        if (status == platform::ERROR_SUCCESS) *state = contact->state;
        delete contact;
        return status;
    }

    long ProbeFolder(const char* path) override {
        Contact* contact = new Contact{"", path};
        long status = CallWithin(ProbeFolderCall, contact, platform::REMOTE_CONTACT_TIMEOUT_MS);
        if (status != platform::ERROR_TIMEOUT) delete contact;
        return status;
    }
};

}  // namespace

long CallWithin(long (*call)(void* context), void* context, uint32_t timeoutMs) {
    BoundedCall* bounded = new BoundedCall{call, context, platform::ERROR_TIMEOUT};
    HANDLE thread = ::CreateThread(nullptr, 0, RunBoundedCall, bounded, 0, nullptr);
    if (thread == nullptr) {
        delete bounded;
        return static_cast<long>(::GetLastError());
    }
    bool ended = ::WaitForSingleObject(thread, timeoutMs) == platform::WAIT_OBJECT_0;
    ::CloseHandle(thread);
    if (!ended) return platform::ERROR_TIMEOUT;
    long result = bounded->result;
    delete bounded;
    return result;
}

platform::RemoteApi& RemoteFacility() {
    static Remote remote;
    return remote;
}

}  // namespace win32
