// The board being served and the facts that identify it.
#pragma once

#include <cstdint>

// Kind of the running system; also chooses a board's access path.
enum OsKind : uint32_t {
    OS_OTHER = 0,
    OS_WIN9X = 1,
    OS_NT = 2,
};

// Bits 31-30 give a severity; 0 and 1 count as success. The first failure sticks.
using DeviceStatus = uint32_t;

// The board maker's PCI vendor id and its chips, by family.
constexpr uint32_t VENDOR_ID = 0x1D7B;
constexpr uint32_t DEVID_A0 = 0x0A10;  // family A
constexpr uint32_t DEVID_A1 = 0x0A11;  // family A
constexpr uint32_t DEVID_B0 = 0x0B20;  // family B
constexpr uint32_t DEVID_B1 = 0x0B21;  // family B
constexpr uint32_t DEVID_C = 0x0C30;   // family C
constexpr uint32_t DEVID_D = 0x0D40;   // family D

constexpr bool IsFamilyA(uint32_t deviceId) { return deviceId == DEVID_A0 || deviceId == DEVID_A1; }
constexpr bool IsFamilyB(uint32_t deviceId) { return deviceId == DEVID_B0 || deviceId == DEVID_B1; }
constexpr bool IsKnownChip(uint32_t deviceId) {
    return IsFamilyA(deviceId) || IsFamilyB(deviceId) || deviceId == DEVID_C || deviceId == DEVID_D;
}

// Kinds of flash part.
constexpr uint32_t FLASH_KIND_PAGED = 1;     // page-write part sized by the write probe
constexpr uint32_t FLASH_KIND_SERIAL_A = 2;  // serial part answering 0x1F to its id command
constexpr uint32_t FLASH_KIND_SERIAL_B = 3;  // serial part answering 0x10 to its signature command

// The largest flash part; also the size of every image buffer.
constexpr uint32_t MAX_FLASH_SIZE = 131072;

struct FlashGeometry {
    uint32_t pageSize;
    uint32_t totalSize;
    uint32_t flashKind;
    uint32_t writeDelayUs;
    uint32_t pageCount;
    uint32_t sectorCount;
    uint32_t sectorSize;
    uint32_t pagesPerSector;
};

struct BoardContext {
    DeviceStatus status;
    uint32_t romBase;           // physical base of the ROM window
    uint32_t romAperture;       // mapped address of the ROM window, 0 while unmapped
    uint32_t romSize;           // expansion ROM size, also the mapped length of the ROM window
    uint32_t registerAperture;  // mapped address of the register window, 0 while unmapped
    uint8_t pciBus;
    uint8_t pciDevice;          // device number in bits 7-3, function in bits 2-0
    uint32_t deviceId;
    uint32_t revisionId;
    FlashGeometry geometry;
    char displayDeviceName[50];
    OsKind osKind;
};
