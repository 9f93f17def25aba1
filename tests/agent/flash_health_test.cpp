// The bits the flash lost, as the refresh's look at each unit counts them:
// per pass, the worst unit, the total, the event and its log line.
#include "settings/flash_health.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "image/backup.h"
#include "settings/outcomes.h"
#include "tests/agent/engine_fixture.h"

bool operator==(const PassLostBitsRecord& a, const PassLostBitsRecord& b) {
    return std::tie(a.passTime, a.bits, a.worstUnit, a.worstBits) ==
           std::tie(b.passTime, b.bits, b.worstUnit, b.worstBits);
}

void PrintTo(const PassLostBitsRecord& pass, std::ostream* out) {
    *out << "{" << pass.passTime << ", " << pass.bits << " bits, unit " << pass.worstUnit << " " << pass.worstBits
         << "}";
}

namespace agent_test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

constexpr uint32_t PAGE_SIZE = 64;
constexpr uint32_t PAGES = 512;
constexpr uint32_t FIRST_PAGE = 504;

class FlashHealth : public EngineFixture {
protected:
    // A parallel 32 KiB part refreshed by 64-byte pages, the pass at its last
    // eight pages.
    void Start(const std::vector<std::string>& values, const std::function<void(sim::BoardDescription&)>& adjust = {}) {
        std::vector<std::string> all = {"\"HVEnable\"=dword:00000001", "\"HVIndex\"=dword:000001f8"};
        all.insert(all.end(), values.begin(), values.end());
        StartOn(DEVID_A0, 0, sim::PartKind::Parallel32K, all, adjust);
        gAgentState.board.geometry = FlashGeometry{PAGE_SIZE, 32768, FLASH_KIND_PAGED, 10000, PAGES, 0, 0, 0};
        windows.timers[STEP_TIMER_ID] = 1000;
        // The backup that every write of the flash needs on disk, as the start leaves it.
        ASSERT_EQ(WriteBackupFile(&gAgentState.board, gAgentState.ImageBuffer), 1u);
    }

    // Sets bits of the page that the image has clear, as weak cells lose
    // them; the flash's bytes are written as the part takes them.
    void LoseBits(uint32_t page, uint32_t bits) {
        std::vector<uint8_t> flash = Flash();
        uint32_t lost = 0;
        for (uint32_t i = page * PAGE_SIZE; i < (page + 1) * PAGE_SIZE && lost < bits; ++i) {
            for (uint8_t bit = 1; bit != 0 && lost < bits; bit = static_cast<uint8_t>(bit << 1)) {
                if ((flash[i] & bit) != 0) continue;
                flash[i] |= bit;
                ++lost;
            }
        }
        ASSERT_EQ(lost, bits);
        ASSERT_EQ(WriteFlash(&gAgentState.board, flash.data(), page * PAGE_SIZE, PAGE_SIZE), 1u);
    }

    void RunToTheEndOfThePass() {
        for (uint32_t tick = 0; tick < PAGES && GetRefreshIndex() < PAGES && windows.Stepping(); ++tick)
            OnTimer(window, STEP_TIMER_ID);
    }

    uint32_t Dword(const char* name) { return ReadDwordValue(gAgentState.settingsKey, name, 0xDEAD); }
    std::vector<uint32_t> PassUnderWay() {
        uint32_t words[3] = {};
        ReadBinaryValue(gAgentState.settingsKey, LOST_BITS_PASS_VALUE, words, sizeof(words));
        return std::vector<uint32_t>(words, words + 3);
    }
    std::vector<posix::EventLog::Event> HealthEvents() {
        std::vector<posix::EventLog::Event> found;
        for (const posix::EventLog::Event& event : host.host().eventLog().Events()) {
            if (event.eventId == EVENT_LOST_BITS) found.push_back(event);
        }
        return found;
    }
    std::vector<PassLostBitsRecord> History() {
        LostBitsHistory history;
        EXPECT_NE(ReadLostBitsHistory(gAgentState.settingsKey, &history), HISTORY_DAMAGED);
        return std::vector<PassLostBitsRecord>(history.passes, history.passes + history.count);
    }
    uint64_t LastPass() { return ReadFileTimeValue(gAgentState.settingsKey, LAST_PASS_VALUE); }
    std::vector<uint8_t> Image() const {
        return std::vector<uint8_t>(gAgentState.ImageBuffer, gAgentState.ImageBuffer + 32768);
    }
};

TEST_F(FlashHealth, APassKeepsItsLostBitsItsWorstPageAndTheTotal) {
    Start({});
    LoseBits(505, 2);
    LoseBits(507, 5);
    LoseBits(511, 1);
    // The pass under way is in the store from its first lost bits on, for a
    // start that resumes it.
    OnTimer(window, STEP_TIMER_ID);
    OnTimer(window, STEP_TIMER_ID);
    EXPECT_EQ(PassUnderWay(), (std::vector<uint32_t>{2, 505, 2}));
    OnTimer(window, STEP_TIMER_ID);
    OnTimer(window, STEP_TIMER_ID);
    EXPECT_EQ(PassUnderWay(), (std::vector<uint32_t>{7, 507, 5}));
    EXPECT_EQ(Dword(LOST_BITS_VALUE), 0xDEADu) << "the last pass's values come at its end";
    EXPECT_TRUE(History().empty());
    RunToTheEndOfThePass();
    const PassLostBitsRecord first = {LastPass(), 8, 507, 5};
    EXPECT_THAT(History(), ElementsAre(first));
    EXPECT_EQ(PassUnderWay(), (std::vector<uint32_t>{0, 0, 0}));
    ASSERT_EQ(GetRefreshIndex(), PAGES);
    EXPECT_EQ(Flash(), Image());
    EXPECT_EQ(Dword(LOST_BITS_VALUE), 8u);
    EXPECT_EQ(Dword(LOST_BITS_UNIT_VALUE), 507u);
    EXPECT_EQ(Dword(LOST_BITS_WORST_VALUE), 5u);
    EXPECT_EQ(Dword(LOST_BITS_TOTAL_VALUE), 8u);
    uint64_t since = ReadFileTimeValue(gAgentState.settingsKey, LOST_BITS_SINCE_VALUE);
    EXPECT_EQ(since, ReadFileTimeValue(gAgentState.settingsKey, LAST_PASS_VALUE));
    EXPECT_THAT(LogText(), HasSubstr("KTXVR: Flash health: 8 bits lost in this pass, the most in page #507 (5 bits).\r\n"));
    char date[32];
    FormatFileTime(since, date, sizeof(date));
    std::vector<posix::EventLog::Event> events = HealthEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, platform::EVENTLOG_WARNING_TYPE);
    EXPECT_EQ(events[0].text, std::string("Vireon flash health: 8 bits lost in the pass of ") + date +
                                  " (worst: page 507, 5 bits); 8 since " + std::string(date, 10) + ".");
    EXPECT_EQ(host.host().eventLog().Events().back().eventId, EVENT_LOST_BITS) << "after the pass's own event";

    // The next pass finds the flash whole: nothing lost, the total stands,
    // no event and no line.
    std::string logBefore = LogText();
    SetRefreshIndex(FIRST_PAGE);
    windows.timers[STEP_TIMER_ID] = 1000;
    LoseBits(509, 3);
    RunToTheEndOfThePass();
    EXPECT_EQ(Dword(LOST_BITS_VALUE), 3u);
    EXPECT_EQ(Dword(LOST_BITS_UNIT_VALUE), 509u);
    EXPECT_EQ(Dword(LOST_BITS_TOTAL_VALUE), 11u);
    EXPECT_EQ(ReadFileTimeValue(gAgentState.settingsKey, LOST_BITS_SINCE_VALUE), since) << "the first pass counted";
    const PassLostBitsRecord second = {LastPass(), 3, 509, 3};
    EXPECT_THAT(History(), ElementsAre(first, second));

    SetRefreshIndex(FIRST_PAGE);
    windows.timers[STEP_TIMER_ID] = 1000;
    logBefore = LogText();
    RunToTheEndOfThePass();
    EXPECT_EQ(Dword(LOST_BITS_VALUE), 0u);
    EXPECT_EQ(Dword(LOST_BITS_WORST_VALUE), 0u);
    EXPECT_EQ(Dword(LOST_BITS_TOTAL_VALUE), 11u);
    EXPECT_EQ(HealthEvents().size(), 2u);
    EXPECT_THAT(LogText().substr(logBefore.size()), Not(HasSubstr("Flash health")));
    EXPECT_THAT(History(), ElementsAre(first, second, PassLostBitsRecord{LastPass(), 0, 0, 0}))
        << "a pass that lost nothing is kept too";
}

TEST_F(FlashHealth, AFullHistoryDropsItsOldestPass) {
    Start({});
    LostBitsHistory full = {};
    for (uint32_t i = 0; i < LOST_BITS_HISTORY_PASSES; ++i) full.passes[i] = {1000 + i, i, 500 + i, i};
    full.count = LOST_BITS_HISTORY_PASSES;
    uint8_t bytes[LOST_BITS_HISTORY_PASSES * LOST_BITS_RECORD_SIZE];
    ASSERT_EQ(EncodeLostBitsHistory(full, bytes), sizeof(bytes));
    ASSERT_EQ(WriteBinaryValue(gAgentState.settingsKey, LOST_BITS_HISTORY_VALUE, bytes, sizeof(bytes)), 1u);
    LoseBits(506, 3);
    RunToTheEndOfThePass();
    std::vector<PassLostBitsRecord> history = History();
    ASSERT_EQ(history.size(), LOST_BITS_HISTORY_PASSES);
    EXPECT_EQ(history.front(), full.passes[1]);
    EXPECT_EQ(history[LOST_BITS_HISTORY_PASSES - 2], full.passes[LOST_BITS_HISTORY_PASSES - 1]);
    EXPECT_EQ(history.back(), (PassLostBitsRecord{LastPass(), 3, 506, 3}));
    // The stored form, byte for byte: the newest record last, low words first.
    uint8_t stored[sizeof(bytes)] = {};
    uint32_t length = 0;
    ASSERT_EQ(FindBinaryValue(gAgentState.settingsKey, LOST_BITS_HISTORY_VALUE, stored, sizeof(stored), &length), 1u);
    ASSERT_EQ(length, sizeof(stored));
    const uint8_t* newest = stored + (LOST_BITS_HISTORY_PASSES - 1) * LOST_BITS_RECORD_SIZE;
    uint64_t time = LastPass();
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(newest[i], static_cast<uint8_t>(time >> (8 * i))) << "byte " << i;
    const uint8_t figures[12] = {3, 0, 0, 0, 0xFA, 1, 0, 0, 3, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(newest + 8, newest + 20), std::vector<uint8_t>(figures, figures + 12));
}

TEST_F(FlashHealth, ThePassEndStoresItsFiguresAndItsHistoryInOneSave) {
    Start({});
    RecordingRegistry registry(*host.facilities().registry);
    host.facilities().registry = &registry;
    host.Install();
    LoseBits(505, 2);
    LoseBits(507, 5);
    RunToTheEndOfThePass();
    ASSERT_EQ(GetRefreshIndex(), PAGES);
    EXPECT_EQ(std::count(registry.setNames.begin(), registry.setNames.end(), LOST_BITS_HISTORY_VALUE), 1)
        << "no write of the history per unit";
    std::vector<std::vector<std::string>> health;
    for (const std::vector<std::string>& batch : registry.setBatches) {
        if (std::find(batch.begin(), batch.end(), LOST_BITS_HISTORY_VALUE) != batch.end()) health.push_back(batch);
    }
    EXPECT_THAT(health, ElementsAre(ElementsAre(LOST_BITS_SINCE_VALUE, LOST_BITS_VALUE, LOST_BITS_UNIT_VALUE,
                                                LOST_BITS_WORST_VALUE, LOST_BITS_TOTAL_VALUE,
                                                LOST_BITS_HISTORY_VALUE, LOST_BITS_PASS_VALUE)));
    EXPECT_THAT(History(), ElementsAre(PassLostBitsRecord{LastPass(), 7, 507, 5}));
}

struct DamagedCase {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> data;
};

class DamagedHistory : public FlashHealth, public testing::WithParamInterface<DamagedCase> {};

// A history the agent cannot have written is said once in the log and
// replaced by one of the pass just ended.
TEST_P(DamagedHistory, IsStartedAfreshWithALine) {
    Start({});
    const DamagedCase& damaged = GetParam();
    ASSERT_EQ(platform::Registry().SetValue(gAgentState.settingsKey, LOST_BITS_HISTORY_VALUE, damaged.type,
                                            damaged.data.data(), static_cast<uint32_t>(damaged.data.size())),
              platform::ERROR_SUCCESS);
    LostBitsHistory read;
    EXPECT_EQ(ReadLostBitsHistory(gAgentState.settingsKey, &read), HISTORY_DAMAGED);
    EXPECT_EQ(read.count, 0u);
    LoseBits(508, 4);
    RunToTheEndOfThePass();
    EXPECT_THAT(History(), ElementsAre(PassLostBitsRecord{LastPass(), 4, 508, 4}));
    EXPECT_THAT(LogText(), HasSubstr("KTXVR: Flash health history VireonLostBitsHistory is damaged; it starts "
                                     "afresh.\r\n"));
    EXPECT_EQ(Dword(LOST_BITS_TOTAL_VALUE), 4u) << "the other figures are kept as ever";
}

std::vector<uint8_t> Records(uint32_t count, uint32_t undatedAt = UINT32_MAX) {
    std::vector<uint8_t> bytes(count * LOST_BITS_RECORD_SIZE, 0x11);
    if (undatedAt < count) std::fill_n(bytes.begin() + undatedAt * LOST_BITS_RECORD_SIZE, 8, 0);
    return bytes;
}

std::vector<uint8_t> Trimmed(std::vector<uint8_t> bytes, size_t size) {
    bytes.resize(size, 0x11);
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    FlashHealth, DamagedHistory,
    testing::Values(DamagedCase{"OneByteShortOfARecord", platform::REG_BINARY, Trimmed(Records(2), 39)},
                    DamagedCase{"OneByteOver", platform::REG_BINARY, Trimmed(Records(2), 41)},
                    DamagedCase{"Empty", platform::REG_BINARY, {}},
                    DamagedCase{"MorePassesThanKept", platform::REG_BINARY, Records(LOST_BITS_HISTORY_PASSES + 1)},
                    DamagedCase{"ADword", platform::REG_DWORD, {8, 0, 0, 0}},
                    DamagedCase{"Text", platform::REG_SZ, {'8', 0}},
                    DamagedCase{"APassWithoutDate", platform::REG_BINARY, Records(3, 1)}),
    [](const testing::TestParamInfo<DamagedCase>& info) { return std::string(info.param.name); });

TEST_F(FlashHealth, APageWhoseWriteFailsCountsOnceAndTheRewriteAddsNothing) {
    // Page 507's program and all its retries are dropped; the whole image then goes through.
    Start({}, [](sim::BoardDescription& d) {
        d.partFaults.dropProgramNumber = 3 + 4;  // after the three of LoseBits
        d.partFaults.dropProgramCount = 48;
    });
    LoseBits(505, 2);
    LoseBits(507, 4);
    LoseBits(510, 1);
    RunToTheEndOfThePass();
    EXPECT_EQ(GetRefreshIndex(), 507u) << "the index still names the failed page";
    ASSERT_THAT(LogText(), HasSubstr("KTXVR: Refresh page #507 failed.\r\n"));
    ASSERT_THAT(LogText(), HasSubstr("KTXVR: Full refresh succeeded.\r\n"));
    EXPECT_EQ(Flash(), Image()) << "page 510's bit is mended by the whole image";
    // Pages 505 and 507 were looked at; 510 was rewritten with the whole image unseen.
    EXPECT_EQ(Dword(LOST_BITS_VALUE), 6u);
    EXPECT_EQ(Dword(LOST_BITS_UNIT_VALUE), 507u);
    EXPECT_EQ(Dword(LOST_BITS_WORST_VALUE), 4u);
    EXPECT_EQ(Dword(LOST_BITS_TOTAL_VALUE), 6u);
    EXPECT_EQ(HealthEvents().size(), 1u);

    // The pass resumes at the failed page (a notification in the waiting
    // state): it holds the image now, and the pass's end counts nothing more.
    OnNotify(window, NOTIFY_VIREON_START);
    RunToTheEndOfThePass();
    EXPECT_EQ(GetRefreshIndex(), PAGES);
    EXPECT_EQ(Dword(LOST_BITS_VALUE), 0u);
    EXPECT_EQ(Dword(LOST_BITS_TOTAL_VALUE), 6u);
}

TEST_F(FlashHealth, APassAboveTheAlarmSaysWhatToDo) {
    Start({"\"VireonLostBitsAlarm\"=dword:00000002"});
    LoseBits(506, 3);
    RunToTheEndOfThePass();
    std::vector<posix::EventLog::Event> events = HealthEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_THAT(events[0].text, HasSubstr("(worst: page 506, 3 bits); 3 since "));
    EXPECT_THAT(events[0].text, HasSubstr(". More than VireonLostBitsAlarm (2): the flash is failing; replace the "
                                          "board or shorten VireonInterval."));
}

TEST_F(FlashHealth, APageThatDiffersOtherwiseCountsNoLostBits) {
    Start({});
    // A byte of page 506 with a bit cleared that the image has set, and one
    // set that it has clear: not what weak cells do. The BIOS's checksum
    // fails, so the page is written again, but nothing is counted.
    std::vector<uint8_t> flash = Flash();
    uint32_t at = 506 * PAGE_SIZE;
    while (flash[at] == 0x00 || flash[at] == 0xFF) ++at;
    uint8_t set = static_cast<uint8_t>(flash[at] & -flash[at]);
    uint8_t clear = static_cast<uint8_t>(~flash[at] & (flash[at] + 1));
    flash[at] = static_cast<uint8_t>((flash[at] & ~set) | clear);
    ASSERT_EQ(WriteFlash(&gAgentState.board, flash.data(), 506 * PAGE_SIZE, PAGE_SIZE), 1u);
    RunToTheEndOfThePass();
    EXPECT_EQ(GetRefreshIndex(), PAGES);
    EXPECT_EQ(Flash(), Image());
    EXPECT_EQ(Dword(LOST_BITS_VALUE), 0u);
    EXPECT_EQ(Dword(LOST_BITS_TOTAL_VALUE), 0u);
    EXPECT_TRUE(HealthEvents().empty());
}

// A unit that the refresh leaves unwritten, for want of its backup on disk,
// is counted by the start that writes it, not twice.
TEST_F(FlashHealth, AUnitLeftUnwrittenForWantOfTheBackupCountsNothing) {
    Start({});
    LoseBits(504, 3);
    ASSERT_EQ(std::remove(host.StatePath("HVData.bin").c_str()), 0);
    OnTimer(window, STEP_TIMER_ID);
    EXPECT_EQ(GetRefreshIndex(), FIRST_PAGE);
    EXPECT_EQ(PassUnderWay(), (std::vector<uint32_t>{0, 0, 0}));
    EXPECT_NE(Flash(), Image()) << "the unit stays as it was";
}

}  // namespace
}  // namespace agent_test
