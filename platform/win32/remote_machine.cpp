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

// What a call on its own thread is given and gives back. Owned by the thread
// once the caller has given up waiting, else freed by the caller.
struct Contact {
    std::string machine;
    std::string name;
    HKEY key = nullptr;
    DWORD state = 0;
    LONG result = platform::ERROR_TIMEOUT;
    LONG (*call)(Contact* contact) = nullptr;
};

DWORD WINAPI RunContact(LPVOID parameter) {
    Contact* contact = static_cast<Contact*>(parameter);
    contact->result = contact->call(contact);
    return 0;
}

// Runs contact->call within the time allowed; ERROR_TIMEOUT when it did not
// end in time: the contact is then left to its thread, else the caller's.
LONG Bounded(Contact* contact) {
    HANDLE thread = ::CreateThread(nullptr, 0, RunContact, contact, 0, nullptr);
    if (thread == nullptr) return static_cast<LONG>(::GetLastError());
    bool ended = ::WaitForSingleObject(thread, platform::REMOTE_CONTACT_TIMEOUT_MS) == platform::WAIT_OBJECT_0;
    ::CloseHandle(thread);
    if (!ended) return platform::ERROR_TIMEOUT;
    return contact->result;
}

LONG ConnectRegistryCall(Contact* contact) {
    return ::RegConnectRegistryA(contact->machine.c_str(), HKEY_LOCAL_MACHINE, &contact->key);
}

LONG QueryServiceCall(Contact* contact) {
    SC_HANDLE manager = ::OpenSCManagerA(contact->machine.c_str(), nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return static_cast<LONG>(::GetLastError());
    LONG result = platform::ERROR_SUCCESS;
    SC_HANDLE found = ::OpenServiceA(manager, contact->name.c_str(), SERVICE_QUERY_STATUS);
    SERVICE_STATUS record{};
    if (found == nullptr || !::QueryServiceStatus(found, &record)) {
        result = static_cast<LONG>(::GetLastError());
    } else {
        contact->state = record.dwCurrentState;
    }
    if (found != nullptr) ::CloseServiceHandle(found);
    ::CloseServiceHandle(manager);
    return result;
}

LONG ProbeFolderCall(Contact* contact) {
    DWORD attributes = ::GetFileAttributesA(contact->name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return static_cast<LONG>(::GetLastError());
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? platform::ERROR_SUCCESS : ERROR_DIRECTORY;
}

class Remote final : public platform::RemoteApi {
public:
    long ConnectRegistry(const char* machine, platform::RegKey* result) override {
        *result = nullptr;
        Contact* contact = new Contact{machine, "", nullptr, 0, platform::ERROR_TIMEOUT, ConnectRegistryCall};
        LONG status = Bounded(contact);
        if (status == platform::ERROR_TIMEOUT) return status;
        if (status == platform::ERROR_SUCCESS) *result = contact->key;
        delete contact;
        return status;
    }

    long QueryServiceState(const char* machine, const char* serviceName, uint32_t* state) override {
        Contact* contact = new Contact{machine, serviceName, nullptr, 0, platform::ERROR_TIMEOUT, QueryServiceCall};
        LONG status = Bounded(contact);
        if (status == platform::ERROR_TIMEOUT) return status;
        if (status == platform::ERROR_SUCCESS) *state = contact->state;
        delete contact;
        return status;
    }

    long ProbeFolder(const char* path) override {
        Contact* contact = new Contact{"", path, nullptr, 0, platform::ERROR_TIMEOUT, ProbeFolderCall};
        LONG status = Bounded(contact);
        if (status != platform::ERROR_TIMEOUT) delete contact;
        return status;
    }
};

}  // namespace

platform::RemoteApi& RemoteFacility() {
    static Remote remote;
    return remote;
}

}  // namespace win32
