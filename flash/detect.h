// Finding the flash part's geometry on the hardware.
#pragma once

#include <cstdint>

#include "device/board_context.h"

// The geometries of the two serial parts, the only ones the serial link serves.
constexpr FlashGeometry SERIAL_A_GEOMETRY = {256, 131072, FLASH_KIND_SERIAL_A, 20000, 512, 4, 32768, 128};
constexpr FlashGeometry SERIAL_B_GEOMETRY = {128, 131072, FLASH_KIND_SERIAL_B, 5000, 1024, 4, 32768, 256};

// The bytes at the start of the part that the write probe may change and puts back.
constexpr uint32_t PROBE_HEAD_LENGTH = 256;

// The kind the serial part's identification gives (FLASH_KIND_SERIAL_A or
// _B), 0 when it answers as neither.
uint32_t IdentifySerialPart(BoardContext* board);
// Whether the part on the board is of flashKind: true for a kind that is not
// serial, which has no identification to ask.
bool SerialPartIsOfKind(BoardContext* board, uint32_t flashKind);
uint32_t DetectSerialFlash(BoardContext* board);
// reference is the start-up image; the head put back is read from the part
// and must agree with it.
uint32_t DetectParallelFlash(BoardContext* board, const uint8_t* reference);
// The write probe, putting back head (PROBE_HEAD_LENGTH bytes) and checking
// the part against reference: also on a part whose head the probe changed
// before.
uint32_t ProbeParallelFlash(BoardContext* board, const uint8_t* head, const uint8_t* reference);
