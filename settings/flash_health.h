// How well the flash keeps its charge: the bits that the refresh's look at
// each unit before its write finds lost against the image (set in the
// flash, clear in the image), kept per pass beside the outcomes and
// reported when a pass found any. The status program reads the same values.
#pragma once

#include <cstdint>

// Values under the settings key, written by the agent at the end of a pass.
constexpr const char* LOST_BITS_VALUE = "VireonLostBits";             // REG_DWORD: bits lost in the last pass
constexpr const char* LOST_BITS_UNIT_VALUE = "VireonLostBitsUnit";    // REG_DWORD: its unit that lost the most
constexpr const char* LOST_BITS_WORST_VALUE = "VireonLostBitsWorst";  // REG_DWORD: that unit's bits
constexpr const char* LOST_BITS_TOTAL_VALUE = "VireonLostBitsTotal";  // REG_DWORD: bits of every pass counted
constexpr const char* LOST_BITS_SINCE_VALUE = "VireonLostBitsSince";  // REG_BINARY FILETIME: the first pass counted
// REG_BINARY, three little-endian DWORDs: the pass under way so far (bits,
// worst unit, its bits), written when a unit lost bits, so that a pass
// resumed after a restart keeps what it found.
constexpr const char* LOST_BITS_PASS_VALUE = "VireonLostBitsPass";
// A setting the agent only reads: a pass that lost more bits needs attention.
constexpr const char* LOST_BITS_ALARM_VALUE = "VireonLostBitsAlarm";
constexpr uint32_t DEFAULT_LOST_BITS_ALARM = 64;

// Event id of the source "Vireon" (warning): a pass found lost bits.
constexpr uint32_t EVENT_LOST_BITS = 400;

// The bits one unit of the pass under way lost (0: nothing to keep).
uint32_t RecordUnitLostBits(uint32_t unit, uint32_t bits);
// At the end of a pass completed at passTime: its figures become the last
// pass's, its bits join the total, the pass under way starts from nothing,
// and a pass that lost bits is logged and reported.
uint32_t RecordPassHealth(uint64_t passTime);
