// The BIOS head kept in "\VRHead.bin" while the write probe has it
// overwritten, so that a start after a cut can put it back.
#pragma once

#include <cstdint>

constexpr const char* PROBE_HEAD_FILE_NAME = "\\VRHead.bin";

// Keeps the first PROBE_HEAD_LENGTH bytes of image; 1 when the file holds them.
uint32_t KeepProbeHead(const uint8_t* image);
// 1 when the file holds a whole head, copied into head (PROBE_HEAD_LENGTH bytes).
uint32_t ReadProbeHead(uint8_t* head);
void ForgetProbeHead();
