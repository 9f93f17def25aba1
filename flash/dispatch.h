// The flash operations the rest of the agent uses, whatever the part.
#pragma once

#include <cstdint>

#include "device/board_context.h"

constexpr uint32_t SECTOR_SIZE = 32768;

// Serial link: DEVID_C with a non-zero revision, and DEVID_D.
bool UsesSerialLink(const BoardContext* board);

uint32_t EepromPresent(BoardContext* board);
uint32_t ReadFlash(BoardContext* board, uint8_t* destination, uint32_t offset, uint32_t length);
uint32_t WriteFlash(BoardContext* board, const uint8_t* image, uint32_t offset, uint32_t length);
uint32_t WriteFlashPage(BoardContext* board, const uint8_t* image, uint32_t index, uint32_t count);
uint32_t WriteFlashSector(BoardContext* board, const uint8_t* image, uint32_t index);
// A whole part of MAX_FLASH_SIZE is a serial flash, erased whole before its
// pages are programmed; any other part is written in place, page by page.
bool WholeWriteErasesFirst(const BoardContext* board);
uint32_t WriteFlashImage(BoardContext* board, const uint8_t* image);
