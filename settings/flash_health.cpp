/*
 * Tallies the bits lost while a pass runs and turns the tally into lasting figures when the pass
 * ends. RecordUnitLostBits reads, updates and rewrites the tally in the registry, so the running
 * sum lives there and not in memory. RecordPassHealth then folds it into the last pass's values,
 * the total and the history, and reports a pass that lost bits. RecordPassHealth works in static
 * buffers, so its calls must not overlap.
 */
#include "settings/flash_health.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "agent/agent_state.h"
#include "agent/refresh_engine.h"
#include "log/log.h"
#include "platform/byte_order.h"
#include "platform/platform.h"
#include "settings/outcomes.h"
#include "settings/settings.h"

namespace {

// Stored as three words in this order. worstUnit means something only while worstBits is not 0.
struct PassLostBits {
    uint32_t bits;
    uint32_t worstUnit;
    uint32_t worstBits;
};

PassLostBits ReadPassUnderWay(platform::RegKey key) {
    uint32_t words[3] = {};
    ReadBinaryValue(key, LOST_BITS_PASS_VALUE, words, sizeof(words));
    return PassLostBits{words[0], words[1], words[2]};
}

uint32_t WritePassUnderWay(platform::RegKey key, const PassLostBits& pass) {
    const uint32_t words[3] = {pass.bits, pass.worstUnit, pass.worstBits};
    return WriteBinaryValue(key, LOST_BITS_PASS_VALUE, words, sizeof(words));
}

// Tests the room left before adding, since the sum itself would wrap: with a at 0xFFFFFFF0 the
// room is 0xF, so a b of 0x20 gives 0xFFFFFFFF, while a b of 5 gives 0xFFFFFFF5.
uint32_t SaturatingAdd(uint32_t a, uint32_t b) {
    return b > std::numeric_limits<uint32_t>::max() - a ? std::numeric_limits<uint32_t>::max() : a + b;
}

const char* UnitWord() { return gAgentState.board.geometry.totalSize == SECTOR_MODE_SIZE ? "sector" : "page"; }

}  // namespace

uint32_t RecordUnitLostBits(uint32_t unit, uint32_t bits) {
    if (bits == 0) return 1;
    platform::RegKey key = gAgentState.settingsKey;
    PassLostBits pass = ReadPassUnderWay(key);
    pass.bits = SaturatingAdd(pass.bits, bits);
    // Strictly more, so on a tie the earlier unit stays: unit 3 with 5 bits, unit 7 with 5 and
    // unit 9 with 2 leave 12 bits, worst unit 3.
    if (bits > pass.worstBits) {
        pass.worstUnit = unit;
        pass.worstBits = bits;
    }
    return WritePassUnderWay(key, pass);
}

uint32_t ReadLostBitsHistory(platform::RegKey key, LostBitsHistory* history) {
    uint8_t bytes[LOST_BITS_HISTORY_PASSES * LOST_BITS_RECORD_SIZE];
    std::memset(history, 0, sizeof(*history));
    uint32_t size = 0;
    if (FindBinaryValue(key, LOST_BITS_HISTORY_VALUE, bytes, sizeof(bytes), &size) == 0) return HISTORY_MISSING;
    // A value that is there but gives no bytes is damaged, not missing. 60 bytes make 3 records;
    // 45 leave a remainder of 5 and are refused whole.
    if (size == 0 || size % LOST_BITS_RECORD_SIZE != 0) return HISTORY_DAMAGED;
    uint32_t count = size / LOST_BITS_RECORD_SIZE;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* record = bytes + i * LOST_BITS_RECORD_SIZE;
        PassLostBitsRecord& pass = history->passes[i];
        pass.passTime = static_cast<uint64_t>(LoadLittleEndian32(record + 4)) << 32 | LoadLittleEndian32(record);
        pass.bits = LoadLittleEndian32(record + 8);
        pass.worstUnit = LoadLittleEndian32(record + 12);
        pass.worstBits = LoadLittleEndian32(record + 16);
        // One zero date condemns the whole value: the records already copied are wiped, so the
        // caller gets an empty history and not half of one.
        if (pass.passTime == 0) {
            std::memset(history, 0, sizeof(*history));
            return HISTORY_DAMAGED;
        }
    }
    history->count = count;
    return HISTORY_READ;
}

void AppendLostBitsPass(LostBitsHistory* history, const PassLostBitsRecord& pass) {
    // In a full history 51 records move down over the oldest; the ranges overlap, hence memmove.
    // count drops to 51 and the append brings it back to 52.
    if (history->count == LOST_BITS_HISTORY_PASSES) {
        std::memmove(history->passes, history->passes + 1, (LOST_BITS_HISTORY_PASSES - 1) * sizeof(pass));
        --history->count;
    }
    history->passes[history->count++] = pass;
}

// Goes field by field because the struct may be padded beyond the 20 bytes of a stored record.
// Three passes give 60 bytes; the rest of the array is left untouched.
uint32_t EncodeLostBitsHistory(const LostBitsHistory& history,
                               uint8_t (&bytes)[LOST_BITS_HISTORY_PASSES * LOST_BITS_RECORD_SIZE]) {
    for (uint32_t i = 0; i < history.count; ++i) {
        uint8_t* record = bytes + i * LOST_BITS_RECORD_SIZE;
        const PassLostBitsRecord& pass = history.passes[i];
        StoreLittleEndian32(record, static_cast<uint32_t>(pass.passTime));
        StoreLittleEndian32(record + 4, static_cast<uint32_t>(pass.passTime >> 32));
        StoreLittleEndian32(record + 8, pass.bits);
        StoreLittleEndian32(record + 12, pass.worstUnit);
        StoreLittleEndian32(record + 16, pass.worstBits);
    }
    return history.count * LOST_BITS_RECORD_SIZE;
}

uint32_t RecordPassHealth(uint64_t passTime) {
    platform::RegKey key = gAgentState.settingsKey;
    PassLostBits pass = ReadPassUnderWay(key);
    uint32_t total = SaturatingAdd(ReadDwordValue(key, LOST_BITS_TOTAL_VALUE, 0), pass.bits);
    uint64_t since = ReadFileTimeValue(key, LOST_BITS_SINCE_VALUE);
    // No earlier date makes this the first pass counted; later passes write the same date back.
    if (since == 0) since = passTime;

    // Static: the agent's stack stays small.
    static LostBitsHistory history;
    if (ReadLostBitsHistory(key, &history) == HISTORY_DAMAGED)
        LogFormatted("KTXVR: Flash health history %s is damaged; it starts afresh.", LOST_BITS_HISTORY_VALUE);
    AppendLostBitsPass(&history, PassLostBitsRecord{passTime, pass.bits, pass.worstUnit, pass.worstBits});
    static uint8_t historyBytes[LOST_BITS_HISTORY_PASSES * LOST_BITS_RECORD_SIZE];
    uint32_t historySize = EncodeLostBitsHistory(history, historyBytes);

    uint8_t sinceBytes[8];
    StoreLittleEndian32(sinceBytes, static_cast<uint32_t>(since));
    StoreLittleEndian32(sinceBytes + 4, static_cast<uint32_t>(since >> 32));
    uint8_t dwords[4][4];
    const uint32_t figures[4] = {pass.bits, pass.worstUnit, pass.worstBits, total};
    for (uint32_t i = 0; i < 4; ++i) StoreLittleEndian32(dwords[i], figures[i]);
    const uint8_t cleared[12] = {};
    // The entries point into the buffers above, which must outlive SetValues. The tally's entry
    // must stay last, because a count of 6 leaves it out.
    platform::ValueWrite values[7] = {
        {LOST_BITS_SINCE_VALUE, platform::REG_BINARY, sinceBytes, sizeof(sinceBytes)},
        {LOST_BITS_VALUE, platform::REG_DWORD, dwords[0], 4},
        {LOST_BITS_UNIT_VALUE, platform::REG_DWORD, dwords[1], 4},
        {LOST_BITS_WORST_VALUE, platform::REG_DWORD, dwords[2], 4},
        {LOST_BITS_TOTAL_VALUE, platform::REG_DWORD, dwords[3], 4},
        {LOST_BITS_HISTORY_VALUE, platform::REG_BINARY, historyBytes, historySize},
        {LOST_BITS_PASS_VALUE, platform::REG_BINARY, cleared, sizeof(cleared)},
    };
    // The pass under way is cleared only when it holds something.
    uint32_t count = pass.bits == 0 ? 6 : 7;
    // The tally is cleared in the same call that stores the new total: left behind, its bits would
    // be counted again by the next pass.
    uint32_t stored = platform::Registry().SetValues(key, values, count) == platform::ERROR_SUCCESS ? 1 : 0;
    if (pass.bits == 0) return stored;

    LogFormatted("KTXVR: Flash health: %u bits lost in this pass, the most in %s #%u (%u bits).", pass.bits,
                 UnitWord(), pass.worstUnit, pass.worstBits);
    char passDate[32];
    char sinceDate[32];
    FormatFileTime(passTime, passDate, sizeof(passDate));
    FormatFileTime(since, sinceDate, sizeof(sinceDate));
    char text[320];
    int length = std::snprintf(text, sizeof(text),
                               "Vireon flash health: %u bits lost in the pass of %s (worst: %s %u, %u bits); %u "
                               "since %.10s.",
                               pass.bits, passDate, UnitWord(), pass.worstUnit, pass.worstBits, total, sinceDate);
    uint32_t alarm = ReadSettingDword(LOST_BITS_ALARM_VALUE, DEFAULT_LOST_BITS_ALARM);
    // A pass of exactly 64 bits at an alarm of 64 adds nothing; 65 adds the warning. The length
    // test keeps the append inside text, since snprintf returns the full length even when it cut
    // the string.
    if (pass.bits > alarm && length > 0 && static_cast<size_t>(length) < sizeof(text)) {
        std::snprintf(text + length, sizeof(text) - length,
                      " More than VireonLostBitsAlarm (%u): the flash is failing; replace the board or shorten "
                      "VireonInterval.",
                      alarm);
    }
    ReportAgentEvent(platform::EVENTLOG_WARNING_TYPE, EVENT_LOST_BITS, text);
    return stored;
}
