#include "tools/health_command.h"

#include <cstdio>
#include <string>
#include <vector>

#include "settings/flash_health.h"
#include "settings/outcomes.h"
#include "status/status.h"
#include "tools/board_command.h"
#include "tools/health_chart.h"
#include "tools/open_store.h"
#include "tools/options.h"

namespace {

std::string PassDate(uint64_t passTime) {
    char text[32];
    FormatFileTime(passTime, text, sizeof(text));
    return text;
}

std::vector<tools::PassHealth> ChartPasses(const LostBitsHistory& history, bool bySectors) {
    std::vector<tools::PassHealth> passes;
    for (uint32_t i = 0; i < history.count; ++i) {
        const PassLostBitsRecord& record = history.passes[i];
        tools::PassHealth pass;
        pass.pass = i + 1;
        pass.date = PassDate(record.passTime).substr(0, 10);
        pass.lostBits = record.bits;
        if (record.bits != 0) {
            pass.worstUnit = record.worstUnit;
            pass.worstKind = bySectors ? "sector" : "page";
            pass.worstBits = record.worstBits;
        }
        passes.push_back(pass);
    }
    return passes;
}

std::string Json(const tools::OpenStore& store, const LostBitsHistory& history, uint32_t alarm) {
    std::string out = "{\"store\": " + status::JsonText(store.storePath) + ", \"key\": " +
                      status::JsonText(tools::ROOT_NAME + store.keyPath) + ", \"alarm\": " + std::to_string(alarm) +
                      ", \"unitKind\": \"" + (store.bySectors ? "sector" : "page") + "\", \"passes\": [";
    const char* separator = "";
    for (uint32_t i = 0; i < history.count; ++i) {
        const PassLostBitsRecord& record = history.passes[i];
        out += std::string(separator) + "\n  {\"date\": " + status::JsonText(PassDate(record.passTime)) +
               ", \"lostBits\": " + std::to_string(record.bits) + ", \"worstUnit\": " +
               (record.bits != 0 ? std::to_string(record.worstUnit) : "null") +
               ", \"worstBits\": " + std::to_string(record.worstBits) + "}";
        separator = ",";
    }
    return out + "\n]}\n";
}

}  // namespace

int RunHealthCommand(int argc, char** argv) {
    tools::StoreOptions options;
    std::string svgPath;
    bool json = false;
    std::vector<tools::Option> rows = tools::StoreOptionRows(&options);
    rows.push_back({"--svg", "FILE", "write the chart to FILE as SVG (rsvg-convert FILE -o FILE.png makes a PNG)",
                    tools::TakeDestination(&svgPath)});
    rows.push_back({"--json", nullptr, "the passes as one JSON object instead of the text chart",
                    tools::TakeSwitch(&json)});
    const tools::Command command = {
        "health",
        "",
        "Draws the flash health that the agent of a state folder keeps: the bits it\n"
        "found lost in each of its last 52 passes (VireonLostBitsHistory), and the\n"
        "alarm level (VireonLostBitsAlarm as the agent takes it). With --svg a picture\n"
        "for any browser; without it a small chart in text, for a terminal. Only reads.\n"
        "Exit status: 0 drawn, 1 no history yet, or the store or history cannot be\n"
        "read, or the picture written, 2 usage error, 3 no state folder (man vireon).",
        rows,
        {},
    };
    if (std::optional<int> status = tools::ParseCommandLine(command, argc, argv)) return *status;
    tools::OpenStore store;
    if (int status = tools::OpenStoreOf(options, &store)) return status;
    std::string where = tools::ROOT_NAME + store.keyPath + " in " + store.storePath;
    static LostBitsHistory history;
    uint32_t found = store.key == nullptr ? HISTORY_MISSING : ReadLostBitsHistory(store.key, &history);
    if (found == HISTORY_MISSING) {
        std::fprintf(stderr,
                     "vireon: no flash health history yet in %s (%s): the agent keeps %s from the end of its "
                     "first pass on\n",
                     where.c_str(), store.why.c_str(), LOST_BITS_HISTORY_VALUE);
        return 1;
    }
    if (found == HISTORY_DAMAGED) {
        std::fprintf(stderr,
                     "vireon: %s in %s is damaged: not a REG_BINARY of 1 to %u records of %u bytes, each dated; "
                     "the agent starts it afresh at the end of its next pass\n",
                     LOST_BITS_HISTORY_VALUE, where.c_str(), LOST_BITS_HISTORY_PASSES, LOST_BITS_RECORD_SIZE);
        return 1;
    }
    uint32_t alarm = DEFAULT_LOST_BITS_ALARM;
    for (const status::SettingFacts& facts : store.settings) {
        if (facts.name == LOST_BITS_ALARM_VALUE) alarm = facts.number;
    }
    std::vector<tools::PassHealth> passes = ChartPasses(history, store.bySectors);
    if (!svgPath.empty()) {
        std::string svg = tools::HealthSvg(passes, alarm, "pass kept (number, date of its end)");
        std::string error;
        if (!WriteWholeFile(svgPath, svg.data(), svg.size(), &error)) {
            std::fprintf(stderr, "vireon: %s\n", error.c_str());
            return 1;
        }
    }
    if (json) {
        std::fputs(Json(store, history, alarm).c_str(), stdout);
    } else if (!svgPath.empty()) {
        std::printf("vireon: %zu passes of %s drawn in %s\n", passes.size(), where.c_str(), svgPath.c_str());
    } else {
        std::printf("flash health of the last %zu passes kept in %s\n", passes.size(), where.c_str());
        std::fputs(tools::HealthTextChart(passes, alarm).c_str(), stdout);
    }
    return 0;
}
