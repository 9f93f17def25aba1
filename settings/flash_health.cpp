#include "settings/flash_health.h"

#include <cstdio>
#include <limits>

#include "agent/agent_state.h"
#include "agent/refresh_engine.h"
#include "log/log.h"
#include "platform/platform.h"
#include "settings/outcomes.h"
#include "settings/settings.h"

namespace {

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
    if (bits > pass.worstBits) {
        pass.worstUnit = unit;
        pass.worstBits = bits;
    }
    return WritePassUnderWay(key, pass);
}

uint32_t RecordPassHealth(uint64_t passTime) {
    platform::RegKey key = gAgentState.settingsKey;
    PassLostBits pass = ReadPassUnderWay(key);
    uint32_t total = SaturatingAdd(ReadDwordValue(key, LOST_BITS_TOTAL_VALUE, 0), pass.bits);
    uint64_t since = ReadFileTimeValue(key, LOST_BITS_SINCE_VALUE);
    uint32_t stored = 1;
    if (since == 0) {
        since = passTime;
        stored &= WriteFileTimeValue(key, LOST_BITS_SINCE_VALUE, since);
    }
    stored &= WriteDwordValue(key, LOST_BITS_VALUE, pass.bits);
    stored &= WriteDwordValue(key, LOST_BITS_UNIT_VALUE, pass.worstUnit);
    stored &= WriteDwordValue(key, LOST_BITS_WORST_VALUE, pass.worstBits);
    stored &= WriteDwordValue(key, LOST_BITS_TOTAL_VALUE, total);
    if (pass.bits == 0) return stored;
    stored &= WritePassUnderWay(key, PassLostBits{0, 0, 0});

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
    if (pass.bits > alarm && length > 0 && static_cast<size_t>(length) < sizeof(text)) {
        std::snprintf(text + length, sizeof(text) - length,
                      " More than VireonLostBitsAlarm (%u): the flash is failing; replace the board or shorten "
                      "VireonInterval.",
                      alarm);
    }
    ReportAgentEvent(platform::EVENTLOG_WARNING_TYPE, EVENT_LOST_BITS, text);
    return stored;
}
