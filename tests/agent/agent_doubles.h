// Test doubles for the agent's own tests: each wraps or replaces one facility
// of the seam, to script what the system reports or to make one call fail.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sim/board.h"
#include "sim/board_file.h"
#include "tests/support/test_platform.h"

namespace agent_test {

// The system version and the log switch the agent sees.
class ScriptedSystem : public platform::SystemApi {
public:
    uint32_t platformId = platform::VER_PLATFORM_WIN32_NT;
    uint32_t major = 5;
    uint32_t minor = 1;
    uint32_t logSwitch = 1;
    int GetVersionEx(platform::OsVersionInfo* info) override;
    uint32_t InitialLogSwitch() override { return logSwitch; }
};

// A service manager that runs ServiceMain on the caller's thread and keeps
// every status report and every change of the failure actions.
class RecordingService : public platform::ServiceApi {
public:
    struct FailureActionsChange {
        std::string serviceName;
        uint32_t resetPeriodS;
        std::vector<platform::FailureAction> actions;
        size_t reportsBefore;  // status reports made before the change
    };

    bool dispatcherFails = false;
    bool registrationFails = false;
    bool failureActionsAvailable = true;  // false: a system without them (NT 4)
    std::vector<std::string> dispatchedNames;
    std::vector<platform::ServiceStatus> reports;
    std::vector<FailureActionsChange> failureActionsChanges;
    platform::ControlHandlerFunction handler = nullptr;

    int StartServiceCtrlDispatcher(const char* serviceName, platform::ServiceMainFunction serviceMain) override;
    platform::StatusHandle RegisterServiceCtrlHandler(const char* serviceName,
                                                      platform::ControlHandlerFunction handler) override;
    int SetServiceStatus(platform::StatusHandle handle, const platform::ServiceStatus* status) override;
    int QueryServiceState(const char*, uint32_t*) override { return 0; }
    bool FailureActionsAvailable() override { return failureActionsAvailable; }
    int ChangeServiceFailureActions(const char* serviceName, uint32_t resetPeriodS,
                                    const platform::FailureAction* actions, uint32_t count) override;
    // Each identity change asked: name, display name, description.
    std::vector<std::vector<std::string>> identityChanges;
    int ChangeServiceIdentity(const char* serviceName, const char* displayName, const char* description) override {
        identityChanges.push_back({serviceName, displayName, description});
        return 1;
    }
};

// Real threads, counted; creation can be made to fail.
class CountingThreads : public platform::ThreadApi {
public:
    explicit CountingThreads(platform::ThreadApi& inner) : inner_(inner) {}
    bool failCreate = false;
    std::atomic<int> created{0};
    platform::Handle CreateThread(platform::ThreadStartFunction start, void* parameter) override;
    uint32_t WaitForSingleObject(platform::Handle thread, uint32_t timeoutMs) override {
        return inner_.WaitForSingleObject(thread, timeoutMs);
    }
    int CloseHandle(platform::Handle thread) override { return inner_.CloseHandle(thread); }
    uint32_t InterlockedExchange(volatile uint32_t* target, uint32_t value) override {
        return inner_.InterlockedExchange(target, value);
    }

private:
    platform::ThreadApi& inner_;
};

// Real window manager; class registration can be made to fail.
class FailingClassWindows : public platform::WindowApi {
public:
    explicit FailingClassWindows(platform::WindowApi& inner) : inner_(inner) {}
    uint16_t RegisterClass(const char*, platform::WindowProc, platform::ModuleInstance) override { return 0; }
    platform::WindowHandle CreateWindow(const char* c, const char* t, platform::ModuleInstance i) override {
        return inner_.CreateWindow(c, t, i);
    }
    int GetMessage(platform::Message* m) override { return inner_.GetMessage(m); }
    int TranslateMessage(const platform::Message* m) override { return inner_.TranslateMessage(m); }
    intptr_t DispatchMessage(const platform::Message* m) override { return inner_.DispatchMessage(m); }
    intptr_t DefWindowProc(platform::WindowHandle w, uint32_t m, uintptr_t wp, intptr_t lp) override {
        return inner_.DefWindowProc(w, m, wp, lp);
    }
    uintptr_t SetTimer(platform::WindowHandle w, uintptr_t id, uint32_t p) override { return inner_.SetTimer(w, id, p); }
    int KillTimer(platform::WindowHandle w, uintptr_t id) override { return inner_.KillTimer(w, id); }
    int PostMessage(platform::WindowHandle w, uint32_t m, uintptr_t wp, intptr_t lp) override {
        return inner_.PostMessage(w, m, wp, lp);
    }
    intptr_t SendMessage(platform::WindowHandle w, uint32_t m, uintptr_t wp, intptr_t lp) override {
        return inner_.SendMessage(w, m, wp, lp);
    }
    void PostQuitMessage(int code) override { inner_.PostQuitMessage(code); }
    platform::WindowHandle FindWindow(const char* c, const char* t) override { return inner_.FindWindow(c, t); }

private:
    platform::WindowApi& inner_;
};

// Real registry, recording the keys the agent creates.
class RecordingRegistry : public platform::RegistryApi {
public:
    explicit RecordingRegistry(platform::RegistryApi& inner) : inner_(inner) {}
    bool failCreate = false;
    std::vector<std::string> createdKeys;
    std::vector<std::string> keyClasses;
    long CreateKey(platform::RegKey root, const char* subKey, const char* keyClass, uint32_t options,
                   uint32_t access, platform::RegKey* result) override;
    long OpenKey(platform::RegKey root, const char* subKey, platform::RegKey* result) override {
        return inner_.OpenKey(root, subKey, result);
    }
    long EnumValue(platform::RegKey key, uint32_t index, char* name, uint32_t* nameLength, uint32_t* type,
                   uint8_t* data, uint32_t* dataLength) override {
        return inner_.EnumValue(key, index, name, nameLength, type, data, dataLength);
    }
    long SetValue(platform::RegKey key, const char* name, uint32_t type, const uint8_t* data, uint32_t size) override {
        setNames.push_back(name);
        return inner_.SetValue(key, name, type, data, size);
    }
    // Passed on whole, so that the inner store makes its one save.
    long SetValues(platform::RegKey key, const platform::ValueWrite* values, uint32_t count) override {
        std::vector<std::string>& names = setBatches.emplace_back();
        for (uint32_t i = 0; i < count; ++i) {
            setNames.push_back(values[i].name);
            names.push_back(values[i].name);
        }
        return inner_.SetValues(key, values, count);
    }
    long CloseKey(platform::RegKey key) override { return inner_.CloseKey(key); }
    // The values written, one entry a write, in order.
    std::vector<std::string> setNames;
    // The names of each SetValues call, in order.
    std::vector<std::vector<std::string>> setBatches;

private:
    platform::RegistryApi& inner_;
};

// A display device list of the test's own, for the name lookup.
class ListedDisplays : public platform::DisplayApi {
public:
    bool available = true;
    struct Entry {
        std::string name;
        uint32_t flags;
    };
    std::vector<Entry> devices;
    bool EnumDisplayDevicesAvailable() override { return available; }
    int EnumDisplayDevices(uint32_t index, platform::DisplayDevice* device) override;
    platform::DeviceContext CreateDC(const char*, const char*) override { return nullptr; }
    int ExtEscape(platform::DeviceContext, int, int, const void*, int, void*) override { return 0; }
    int DeleteDC(platform::DeviceContext) override { return 1; }
};

// Holds the worker inside one call of its start-up until the test lets it
// go: the display list (the first thing AgentInit asks), the board lookup of
// AgentInit's key choice, the instance mutex, or AgentRun's board lookup.
class StartUpHold {
public:
    enum class Spot { DisplayList, KeyBoardLookup, InstanceMutex, BoardLookup };
    explicit StartUpHold(Spot spot) : spot_(spot) {}
    // Called by the doubles at each spot they pass; blocks at the chosen one.
    void Pass(Spot spot);
    void AwaitHeld();
    void Release();
    bool MutexCreated() const { return mutexCreated_; }
    void NoteMutexCreated() { mutexCreated_ = true; }

private:
    const Spot spot_;
    std::atomic<bool> mutexCreated_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
};

class HeldDisplay : public platform::DisplayApi {
public:
    HeldDisplay(platform::DisplayApi& inner, StartUpHold& hold) : inner_(inner), hold_(hold) {}
    bool EnumDisplayDevicesAvailable() override { return inner_.EnumDisplayDevicesAvailable(); }
    int EnumDisplayDevices(uint32_t index, platform::DisplayDevice* device) override {
        hold_.Pass(StartUpHold::Spot::DisplayList);
        return inner_.EnumDisplayDevices(index, device);
    }
    platform::DeviceContext CreateDC(const char* driver, const char* device) override {
        hold_.Pass(hold_.MutexCreated() ? StartUpHold::Spot::BoardLookup : StartUpHold::Spot::KeyBoardLookup);
        return inner_.CreateDC(driver, device);
    }
    int ExtEscape(platform::DeviceContext dc, int escape, int inputSize, const void* input, int outputSize,
                  void* output) override {
        return inner_.ExtEscape(dc, escape, inputSize, input, outputSize, output);
    }
    int DeleteDC(platform::DeviceContext dc) override { return inner_.DeleteDC(dc); }

private:
    platform::DisplayApi& inner_;
    StartUpHold& hold_;
};

class HeldMutexes : public platform::MutexApi {
public:
    HeldMutexes(platform::MutexApi& inner, StartUpHold& hold) : inner_(inner), hold_(hold) {}
    platform::Handle CreateMutex(const char* name, uint32_t* lastError) override {
        hold_.Pass(StartUpHold::Spot::InstanceMutex);
        platform::Handle mutex = inner_.CreateMutex(name, lastError);
        hold_.NoteMutexCreated();
        return mutex;
    }
    platform::Handle OpenMutex(uint32_t access, const char* name) override { return inner_.OpenMutex(access, name); }
    int CloseHandle(platform::Handle mutex) override { return inner_.CloseHandle(mutex); }

private:
    platform::MutexApi& inner_;
    StartUpHold& hold_;
};

// A Sleep that blocks the calling thread until the test releases it; every
// other call goes to the virtual clock.
class HeldSleepClock : public platform::ClockApi {
public:
    explicit HeldSleepClock(platform::ClockApi& inner) : inner_(inner) {}
    void GetLocalTime(platform::SystemTime* time) override { inner_.GetLocalTime(time); }
    int SystemTimeToFileTime(const platform::SystemTime* time, uint64_t* fileTime) override {
        return inner_.SystemTimeToFileTime(time, fileTime);
    }
    int FileTimeToSystemTime(uint64_t fileTime, platform::SystemTime* time) override {
        return inner_.FileTimeToSystemTime(fileTime, time);
    }
    void Sleep(uint32_t ms) override;
    int QueryPerformanceFrequency(uint64_t* frequency) override { return inner_.QueryPerformanceFrequency(frequency); }
    int QueryPerformanceCounter(uint64_t* counter) override { return inner_.QueryPerformanceCounter(counter); }
    // Waits until a Sleep has begun.
    void AwaitSleeper();
    void Release();

private:
    platform::ClockApi& inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool sleeping_ = false;
    bool released_ = false;
};

using testsupport::ClockTime;

// A simulated board in the test's state folder, its flash holding a valid
// synthetic BIOS for its chip (or what an earlier board of the test left).
// adjust may change the description (faults, sizes) before the board is made.
std::unique_ptr<sim::Board> MakeBoard(testsupport::TestPlatform& host, sim::TimeSource& time, uint32_t deviceId,
                                      uint8_t revision, sim::PartKind part,
                                      const std::function<void(sim::BoardDescription&)>& adjust = {});

// The settings key of an NT 5 agent for the chip, with the given values
// (registry export lines such as "\"HVEnable\"=dword:00000001").
std::string StoreFor(const std::string& keyPath, const std::vector<std::string>& values);

}  // namespace agent_test
