// The start-up decision whether this board may and should be refreshed.
#pragma once

#include <cstdint>

#include "platform/types.h"

// 0 accepts the window (the refresh has started), -1 refuses it.
intptr_t OnCreate(platform::WindowHandle window);
