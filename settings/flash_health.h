// How well the flash keeps its charge: the bits that the refresh's look at
// each unit before its write finds lost against the image (set in the
// flash, clear in the image), kept per pass beside the outcomes and
// reported when a pass found any. The status program reads the same values.
#pragma once

#include <cstdint>

#include "platform/types.h"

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
// REG_BINARY: the last LOST_BITS_HISTORY_PASSES passes, oldest first, each
// a record of LOST_BITS_RECORD_SIZE bytes, little-endian: the FILETIME of its
// end (8 bytes), its lost bits, its worst unit and that unit's bits (a DWORD
// each). Written with the last pass's values, in the same save.
constexpr const char* LOST_BITS_HISTORY_VALUE = "VireonLostBitsHistory";
constexpr uint32_t LOST_BITS_HISTORY_PASSES = 52;
constexpr uint32_t LOST_BITS_RECORD_SIZE = 20;
// A setting the agent only reads: a pass that lost more bits needs attention.
constexpr const char* LOST_BITS_ALARM_VALUE = "VireonLostBitsAlarm";
constexpr uint32_t DEFAULT_LOST_BITS_ALARM = 64;

// Event id of the source "Vireon" (warning): a pass found lost bits.
constexpr uint32_t EVENT_LOST_BITS = 400;

struct PassLostBitsRecord {
    uint64_t passTime;  // FILETIME of local time at the pass's end
    uint32_t bits;
    uint32_t worstUnit;
    uint32_t worstBits;
};

struct LostBitsHistory {
    uint32_t count;  // the passes kept, at most LOST_BITS_HISTORY_PASSES
    PassLostBitsRecord passes[LOST_BITS_HISTORY_PASSES];  // oldest first
};

// What ReadLostBitsHistory found.
constexpr uint32_t HISTORY_MISSING = 0;
constexpr uint32_t HISTORY_READ = 1;
// Of another type, of a size that is no whole number of records (or none, or
// more than the history holds), or with a pass without a date.
constexpr uint32_t HISTORY_DAMAGED = 2;

// The key's history; an empty one unless HISTORY_READ.
uint32_t ReadLostBitsHistory(platform::RegKey key, LostBitsHistory* history);
// Adds a pass as the newest, the oldest falling out of a full history.
void AppendLostBitsPass(LostBitsHistory* history, const PassLostBitsRecord& pass);
// The history as stored: count records; returns their size in bytes.
uint32_t EncodeLostBitsHistory(const LostBitsHistory& history,
                               uint8_t (&bytes)[LOST_BITS_HISTORY_PASSES * LOST_BITS_RECORD_SIZE]);

// The bits one unit of the pass under way lost (0: nothing to keep).
uint32_t RecordUnitLostBits(uint32_t unit, uint32_t bits);
// At the end of a pass completed at passTime: its figures become the last
// pass's and join the history, its bits join the total, the pass under way
// starts from nothing, all in one save where the store can make one; a pass
// that lost bits is logged and reported. A damaged history is logged and
// started afresh.
uint32_t RecordPassHealth(uint64_t passTime);
