// Locating the board and making its context ready for use.
#pragma once

#include <cstdint>

#include "device/board_context.h"

// 1 when the board was located (whatever the set-up after it gave), 0 otherwise.
uint32_t GetBoardHandle(BoardContext* board, OsKind osKind, const char* displayName);
