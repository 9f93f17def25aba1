/*
 * Reads and writes the board's configuration space and maps its two windows by one of two routes,
 * picked from osKind on each call: driver escapes on NT, port I/O and 9x driver packets otherwise.
 * The status in the board context gates both: once a failure is merged in, reads, writes, mappings
 * and delays return it at once and leave their outputs untouched. Byte access does nothing until
 * its window has been mapped, and delays last no time until the timer is initialised.
 */
#include "device/access.h"

#include "device/escape.h"
#include "log/log.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t SEVERITY_SHIFT = 30;
constexpr uint32_t CONFIG_ADDRESS_ENABLE = 0x80000000;
constexpr uint64_t MICROSECONDS_PER_SECOND = 1000000;

// Counter ticks per second, read once before the first delay.
uint64_t gCounterFrequency = 0;

// The unsigned shift leaves 0 to 3: STATUS_CONFIG_BYTE_WRITE_FAILED, 0x90009000, gives 2, a
// failure.
uint32_t Severity(DeviceStatus status) { return status >> SEVERITY_SHIFT; }

// Sets the memory-space enable bit of the command register. Both accesses
// carry their own status test, path choice and log line.
void EnableMemoryDecoding(BoardContext* board) {
    uint8_t command = 0;
    ReadConfigByte(board, PCI_COMMAND_REGISTER, &command);
    WriteConfigByte(board, PCI_COMMAND_REGISTER, static_cast<uint8_t>(command | PCI_COMMAND_MEMORY_ENABLE));
}

// Whether a byte access may go to the window at aperture. An unmapped window
// (address 0) is refused: the access would land on whatever lives at the
// bottom of the address space.
bool WindowMapped(uint32_t aperture) { return aperture != 0; }

}  // namespace

bool IsSuccess(DeviceStatus status) { return Severity(status) <= 1; }

// A severity 0 status gives way to whatever comes next, a severity 1 status yields only to a
// failure, and a failure is final. Starting from 0, merging 0x40000001, then 0, then 0x90009000
// gives 0x40000001, 0x40000001 and 0x90009000; later values change nothing.
DeviceStatus MergeStatus(DeviceStatus current, DeviceStatus next) {
    switch (Severity(current)) {
    case 0:
        return next;
    case 1:
        return IsSuccess(next) ? current : next;
    default:
        return current;
    }
}

void SetStatus(BoardContext* board, DeviceStatus next) { board->status = MergeStatus(board->status, next); }

void OutPortDword(uint16_t port, uint32_t value) { platform::Ports().OutDword(port, value); }

uint32_t InPortDword(uint16_t port) { return platform::Ports().InDword(port); }

void OutPortByte(uint16_t port, uint8_t value) { platform::Ports().OutByte(port, value); }

uint8_t InPortByte(uint16_t port) { return platform::Ports().InByte(port); }

void SelectConfigRegister(const BoardContext* board, uint32_t reg) {
    // Bus in bits 23-16, device byte in 15-8, register in 7-0: bus 1, device byte 0x08 and
    // register 0x04 give 0x80010804.
    uint32_t address = CONFIG_ADDRESS_ENABLE | static_cast<uint32_t>(board->pciBus) << 16 |
                       static_cast<uint32_t>(board->pciDevice) << 8 | (reg & 0xFF);
    OutPortDword(PCI_CONFIG_ADDRESS_PORT, address);
}

uint8_t PortReadConfigByte(const BoardContext* board, uint32_t reg) {
    // The address and data ports work as a pair, so an interrupt handler selecting another
    // register between the two steps would redirect the access.
    platform::Ports().DisableInterrupts();
    SelectConfigRegister(board, reg);
    // The low two register bits pick the byte within the dword: register 0x43 is read at port
    // 0xCFF.
    uint8_t value = InPortByte(static_cast<uint16_t>(PCI_CONFIG_DATA_PORT + (reg & 3)));
    platform::Ports().EnableInterrupts();
    return value;
}

uint32_t PortReadConfigDword(const BoardContext* board, uint32_t reg) {
    platform::Ports().DisableInterrupts();
    SelectConfigRegister(board, reg);
    uint32_t value = InPortDword(PCI_CONFIG_DATA_PORT);
    platform::Ports().EnableInterrupts();
    return value;
}

void PortWriteConfigByte(const BoardContext* board, uint32_t reg, uint8_t value) {
    platform::Ports().DisableInterrupts();
    SelectConfigRegister(board, reg);
    OutPortByte(static_cast<uint16_t>(PCI_CONFIG_DATA_PORT + (reg & 3)), value);
    platform::Ports().EnableInterrupts();
}

void PortWriteConfigDword(const BoardContext* board, uint32_t reg, uint32_t value) {
    platform::Ports().DisableInterrupts();
    SelectConfigRegister(board, reg);
    OutPortDword(PCI_CONFIG_DATA_PORT, value);
    platform::Ports().EnableInterrupts();
}

DeviceStatus ReadConfigByte(BoardContext* board, uint32_t reg, uint8_t* value) {
    if (!IsSuccess(board->status)) return board->status;
    if (board->osKind == OS_NT) {
        *value = ReadConfigByteNt(board, reg);
    } else {
        LogMessage(WIN9X_CLIENT_LINE);
        *value = PortReadConfigByte(board, reg);
    }
    return board->status;
}

DeviceStatus ReadConfigDword(BoardContext* board, uint32_t reg, uint32_t* value) {
    if (!IsSuccess(board->status)) return board->status;
    if (board->osKind == OS_NT) {
        *value = ReadConfigDwordNt(board, reg);
    } else {
        LogMessage(WIN9X_CLIENT_LINE);
        *value = PortReadConfigDword(board, reg);
    }
    return board->status;
}

DeviceStatus WriteConfigByte(BoardContext* board, uint32_t reg, uint8_t value) {
    if (!IsSuccess(board->status)) return board->status;
    if (board->osKind == OS_NT) {
        // A refused NT write is latched in the status, which stops later accesses; the port route
        // has no result to test.
        if (WriteConfigByteNt(board, reg, value) == 0) SetStatus(board, STATUS_CONFIG_BYTE_WRITE_FAILED);
    } else {
        LogMessage(WIN9X_CLIENT_LINE);
        PortWriteConfigByte(board, reg, value);
    }
    return board->status;
}

DeviceStatus WriteConfigDword(BoardContext* board, uint32_t reg, uint32_t value) {
    if (!IsSuccess(board->status)) return board->status;
    if (board->osKind == OS_NT) {
        if (WriteConfigDwordNt(board, reg, value) == 0) SetStatus(board, STATUS_CONFIG_DWORD_WRITE_FAILED);
    } else {
        LogMessage(WIN9X_CLIENT_LINE);
        PortWriteConfigDword(board, reg, value);
    }
    return board->status;
}

DeviceStatus MapRegisterAperture(BoardContext* board, uint32_t physicalBase, uint32_t length) {
    if (!IsSuccess(board->status)) return board->status;
    if (board->osKind != OS_NT) LogMessage(WIN9X_CLIENT_LINE);
    // Decoding is switched on first, since a PCI device answers memory cycles at its windows only
    // while this bit is set.
    EnableMemoryDecoding(board);
    // A failed mapping yields 0 and leaves the status alone, so later byte accesses skip the
    // window without reporting an error.
    board->registerAperture = board->osKind == OS_NT ? MapPhysicalNt(board, physicalBase, length)
                                                     : MapPhysical9x(board, physicalBase, length);
    return board->status;
}

DeviceStatus MapRomAperture(BoardContext* board, uint32_t physicalBase, uint32_t length) {
    if (!IsSuccess(board->status)) return board->status;
    if (board->osKind == OS_NT) {
        // The 9x branch leaves the command register as it is; during discovery MapRegisterAperture
        // has already run and set the bit.
        EnableMemoryDecoding(board);
        board->romAperture = MapPhysicalNt(board, physicalBase, length);
    } else {
        LogMessage(WIN9X_CLIENT_LINE);
        board->romAperture = MapPhysical9x(board, physicalBase, length);
    }
    board->romSize = length;
    return board->status;
}

DeviceStatus ReadRegisterByte(BoardContext* board, uint32_t offset, uint8_t* value) {
    if (!IsSuccess(board->status)) return board->status;
    if (WindowMapped(board->registerAperture))
        *value = platform::DeviceMemory().ReadByte(board->registerAperture + offset);
    return board->status;
}

DeviceStatus WriteRegisterByte(BoardContext* board, uint32_t offset, uint8_t value) {
    if (!IsSuccess(board->status)) return board->status;
    if (WindowMapped(board->registerAperture))
        platform::DeviceMemory().WriteByte(board->registerAperture + offset, value);
    return board->status;
}

DeviceStatus ReadRomByte(BoardContext* board, uint32_t offset, uint8_t* value) {
    if (!IsSuccess(board->status)) return board->status;
    if (WindowMapped(board->romAperture)) *value = platform::DeviceMemory().ReadByte(board->romAperture + offset);
    return board->status;
}

void InitDelayTimer() {
    // Cleared first, so a query that stores nothing leaves 0, and each delay then ends after one
    // pass of its loop.
    gCounterFrequency = 0;
    platform::Clock().QueryPerformanceFrequency(&gCounterFrequency);
}

DeviceStatus DelayMicroseconds(BoardContext* board, uint32_t microseconds) {
    if (!IsSuccess(board->status)) return board->status;
    // Multiplying before dividing keeps the fraction of a tick per microsecond: 10000 us at
    // 3579545 ticks per second is 35795450000 / 1000000 = 35795 ticks. That product needs more
    // than 32 bits.
    uint64_t ticks = static_cast<uint64_t>(microseconds) * gCounterFrequency / MICROSECONDS_PER_SECOND;
    uint64_t start = 0;
    platform::Clock().QueryPerformanceCounter(&start);
    uint64_t now = start;
    // Busy-waits without yielding the processor. Unsigned subtraction keeps the elapsed count
    // right even if the counter wraps past zero.
    do {
        platform::Clock().QueryPerformanceCounter(&now);
    } while (now - start < ticks);
    return board->status;
}
