/*
 * Scripts and records what the agent meets at the platform seam, and builds the simulated board
 * and registry text its tests start from. The doubles either answer from fields the test sets
 * beforehand or note the call and pass it to a real inner facility. The two holding doubles share
 * one handshake under a mutex and condition variable: the agent's thread announces that it has
 * arrived and blocks, the test awaits that, inspects, then releases it.
 */
#include "tests/agent/agent_doubles.h"

#include <cstring>
#include <fstream>

#include "platform/text.h"
#include <gtest/gtest.h>

#include "sim/bios_image.h"
#include "sim/board_file.h"

namespace agent_test {

int ScriptedSystem::GetVersionEx(platform::OsVersionInfo* info) {
    info->dwPlatformId = platformId;
    info->dwMajorVersion = major;
    info->dwMinorVersion = minor;
    info->dwBuildNumber = 2600;
    return 1;
}

// Runs serviceMain to its end before returning, so a test reads the recorded reports afterwards
// without waiting. The name is kept even when the dispatcher is set to fail.
int RecordingService::StartServiceCtrlDispatcher(const char* serviceName, platform::ServiceMainFunction serviceMain) {
    dispatchedNames.push_back(serviceName);
    if (dispatcherFails) return 0;
    serviceMain(0, nullptr);
    return 1;
}

platform::StatusHandle RecordingService::RegisterServiceCtrlHandler(const char*,
                                                                    platform::ControlHandlerFunction handlerFunction) {
    if (registrationFails) return nullptr;
    handler = handlerFunction;
    // An arbitrary non-null value, so it differs from the null of a failed registration;
    // SetServiceStatus ignores it.
    return reinterpret_cast<platform::StatusHandle>(0x5e41);
}

int RecordingService::SetServiceStatus(platform::StatusHandle, const platform::ServiceStatus* status) {
    reports.push_back(*status);
    return 1;
}

// Storing reports.size() fixes the order between two separate lists: a value of 2 means the change
// came after the second status report and before the third. The change is recorded even when the
// answer is failure.
int RecordingService::ChangeServiceFailureActions(const char* serviceName, uint32_t resetPeriodS,
                                                  const platform::FailureAction* actions, uint32_t count) {
    failureActionsChanges.push_back(
        {serviceName, resetPeriodS, std::vector<platform::FailureAction>(actions, actions + count), reports.size()});
    return failureActionsAvailable ? 1 : 0;
}

// A creation made to fail is not counted, so created tells how many requests reached the inner
// threads.
platform::Handle CountingThreads::CreateThread(platform::ThreadStartFunction start, void* parameter) {
    if (failCreate) return nullptr;
    ++created;
    return inner_.CreateThread(start, parameter);
}

long RecordingRegistry::CreateKey(platform::RegKey root, const char* subKey, const char* keyClass, uint32_t options,
                                  uint32_t access, platform::RegKey* result) {
    // Recorded ahead of the scripted failure, so a test can still see which key was asked for.
    createdKeys.push_back(subKey);
    keyClasses.push_back(keyClass != nullptr ? keyClass : "");
    if (failCreate) {
        *result = nullptr;
        return platform::ERROR_ACCESS_DENIED;
    }
    return inner_.CreateKey(root, subKey, keyClass, options, access, result);
}

int ListedDisplays::EnumDisplayDevices(uint32_t index, platform::DisplayDevice* device) {
    if (index >= devices.size()) return 0;
    CopyTextBounded(device->DeviceName, devices[index].name.c_str(), sizeof(device->DeviceName));
    device->StateFlags = devices[index].flags;
    return 1;
}

// held_ stays set after the first hold, so later calls at the same spot run through. If Release
// came first, the wait's condition is already true and nothing blocks.
void StartUpHold::Pass(Spot spot) {
    if (spot != spot_) return;
    std::unique_lock<std::mutex> lock(mutex_);
    if (held_) return;  // once: the first call at the spot
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
}

void StartUpHold::AwaitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return held_; });
}

void StartUpHold::Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

// The duration is ignored: only Release ends the wait, and since released_ is never reset, later
// sleeps return at once.
void HeldSleepClock::Sleep(uint32_t) {
    std::unique_lock<std::mutex> lock(mutex_);
    sleeping_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
}

void HeldSleepClock::AwaitSleeper() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return sleeping_; });
}

void HeldSleepClock::Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

std::unique_ptr<sim::Board> MakeBoard(testsupport::TestPlatform& host, sim::TimeSource& time, uint32_t deviceId,
                                      uint8_t revision, sim::PartKind part,
                                      const std::function<void(sim::BoardDescription&)>& adjust) {
    sim::BoardDescription description;
    description.deviceId = deviceId;
    description.revision = revision;
    description.part = part;
    description.optionByte = sim::DefaultOptionByte(part);
    description.romSize = sim::PartSize(part);
    description.contents = "flash.bin";
    // Runs after the defaults are filled in, so its changes win. The BIOS image below is still
    // made from the deviceId and part arguments, not from the adjusted description.
    if (adjust) adjust(description);
    // A board made again in the same test keeps what its flash holds.
    if (!std::ifstream(host.StatePath("flash.bin")).good()) {
        std::vector<uint8_t> bios = sim::MakeSyntheticBios(deviceId, sim::PartSize(part), "SN-TEST-0001");
        std::ofstream(host.StatePath("flash.bin"), std::ios::binary)
            .write(reinterpret_cast<const char*>(bios.data()), static_cast<std::streamsize>(bios.size()));
    }
    std::string boardFile = host.StatePath("board.txt");
    testsupport::WriteFileText(boardFile, sim::FormatBoardFile(description));
    std::string error;
    std::unique_ptr<sim::Board> board = sim::Board::Load(boardFile, time, &error);
    // Marks the test failed without stopping it, so the caller still receives a null board.
    if (!board) ADD_FAILURE() << error;
    return board;
}

// Each value becomes a line of its own under the key: the path "Software\Test" gives the header
// "[HKEY_LOCAL_MACHINE\Software\Test]". With no values the key stands there empty.
std::string StoreFor(const std::string& keyPath, const std::vector<std::string>& values) {
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\" + keyPath + "]\r\n";
    for (const std::string& value : values) text += value + "\r\n";
    return text;
}

}  // namespace agent_test
