// The board side of vireon.exe: the board maker's display driver through
// GDI, the memory windows it maps into this process, and the processor's port
// instructions for the Windows 9x path.
#include "platform/win32/windows_seam.h"

#include <cstring>

#include "platform/win32/win32_platform.h"

namespace win32 {
namespace {

using EnumDisplayDevicesFunction = BOOL(WINAPI*)(LPCSTR, DWORD, PDISPLAY_DEVICEA, DWORD);

// Looked up at run time: systems before Windows 98 and 2000 lack it.
EnumDisplayDevicesFunction FindEnumDisplayDevices() {
    HMODULE user32 = ::GetModuleHandleA("USER32");
    if (user32 == nullptr) return nullptr;
    FARPROC found = ::GetProcAddress(user32, "EnumDisplayDevicesA");
    // Through the generic function type, which converts to any other.
    return reinterpret_cast<EnumDisplayDevicesFunction>(reinterpret_cast<void (*)()>(found));
}

class DisplayDriver final : public platform::DisplayApi {
public:
    bool EnumDisplayDevicesAvailable() override { return enumDisplayDevices_ != nullptr; }

    int EnumDisplayDevices(uint32_t index, platform::DisplayDevice* device) override {
        if (enumDisplayDevices_ == nullptr) return 0;
        DISPLAY_DEVICEA record{};
        record.cb = sizeof(record);
        if (!enumDisplayDevices_(nullptr, index, &record, 0)) return 0;
        static_assert(sizeof(device->DeviceName) == sizeof(record.DeviceName));
        static_assert(sizeof(device->DeviceString) == sizeof(record.DeviceString));
        static_assert(sizeof(device->DeviceID) == sizeof(record.DeviceID));
        static_assert(sizeof(device->DeviceKey) == sizeof(record.DeviceKey));
        std::memcpy(device->DeviceName, record.DeviceName, sizeof(record.DeviceName));
        std::memcpy(device->DeviceString, record.DeviceString, sizeof(record.DeviceString));
        device->StateFlags = record.StateFlags;
        std::memcpy(device->DeviceID, record.DeviceID, sizeof(record.DeviceID));
        std::memcpy(device->DeviceKey, record.DeviceKey, sizeof(record.DeviceKey));
        return 1;
    }

    platform::DeviceContext CreateDC(const char* driver, const char* device) override {
        return ::CreateDCA(driver, device, nullptr, nullptr);
    }

    int ExtEscape(platform::DeviceContext dc, int escape, int inputSize, const void* input, int outputSize,
                  void* output) override {
        return ::ExtEscape(static_cast<HDC>(dc), escape, inputSize, static_cast<LPCSTR>(input), outputSize,
                           static_cast<LPSTR>(output));
    }

    int DeleteDC(platform::DeviceContext dc) override { return ::DeleteDC(static_cast<HDC>(dc)) ? 1 : 0; }

private:
    EnumDisplayDevicesFunction enumDisplayDevices_ = FindEnumDisplayDevices();
};

// The windows the driver maps are plain addresses in this 32-bit process.
// The first 64 KiB of a Windows process are never mapped, so an access there
// comes from a window whose mapping failed (address 0 plus an offset): it is
// refused, reading as 0xFF like an absent device, instead of faulting.
class MappedMemory final : public platform::DeviceMemoryApi {
public:
    static_assert(sizeof(void*) == sizeof(uint32_t), "the driver's windows are 32-bit addresses");

    uint8_t ReadByte(uint32_t address) override {
        if (address < kFirstMappableAddress) return 0xFF;
        return *reinterpret_cast<volatile const uint8_t*>(static_cast<uintptr_t>(address));
    }

    void WriteByte(uint32_t address, uint8_t value) override {
        if (address < kFirstMappableAddress) return;
        *reinterpret_cast<volatile uint8_t*>(static_cast<uintptr_t>(address)) = value;
    }

    uint32_t BufferAddress(const void* buffer, uint32_t) override {
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer));
    }

private:
    static constexpr uint32_t kFirstMappableAddress = 0x10000;
};

// Windows 95, 98 and Me let a process use the configuration ports and mask
// interrupts; the agent takes this path only there.
class ProcessorPorts final : public platform::PortApi {
public:
    void DisableInterrupts() override { asm volatile("cli" ::: "memory"); }
    void EnableInterrupts() override { asm volatile("sti" ::: "memory"); }

    void OutDword(uint16_t port, uint32_t value) override {
        asm volatile("outl %0, %w1" : : "a"(value), "Nd"(port) : "memory");
    }

    uint32_t InDword(uint16_t port) override {
        uint32_t value;
        asm volatile("inl %w1, %0" : "=a"(value) : "Nd"(port) : "memory");
        return value;
    }

    void OutByte(uint16_t port, uint8_t value) override {
        asm volatile("outb %b0, %w1" : : "a"(value), "Nd"(port) : "memory");
    }

    uint8_t InByte(uint16_t port) override {
        uint8_t value;
        asm volatile("inb %w1, %b0" : "=a"(value) : "Nd"(port) : "memory");
        return value;
    }
};

}  // namespace

BoardSide DisplayDriverBoard() {
    static DisplayDriver display;
    static MappedMemory memory;
    static ProcessorPorts ports;
    return {&display, &memory, &ports};
}

}  // namespace win32
