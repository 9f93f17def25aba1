// The plain copy of the image, "\VRData.bin".
#pragma once

#include <cstdint>

#include "device/board_context.h"

constexpr const char* RAW_COPY_FILE_NAME = "\\VRData.bin";
constexpr uint32_t RAW_COPY_BUFFER_SIZE = 131072;

// buffer holds RAW_COPY_BUFFER_SIZE bytes.
uint32_t ReadWholeFile(const char* path, uint8_t* buffer, uint32_t* size);
uint32_t WriteRawImageCopy(BoardContext* board, const uint8_t* image);
