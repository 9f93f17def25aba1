// The start-up decision whether this board may and should be refreshed.
#pragma once

#include <cstdint>

#include "device/board_context.h"
#include "platform/types.h"

// Whether the refresh runs on this board (its chip, revision and page size);
// the twin's simulate command asks it too, before it makes a board.
bool AdmittedToRefresh(const BoardContext& board);

// 0 accepts the window (the refresh has started), -1 refuses it.
intptr_t OnCreate(platform::WindowHandle window);
