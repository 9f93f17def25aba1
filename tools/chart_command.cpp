#include "tools/chart_command.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "settings/flash_health.h"
#include "tools/board_command.h"
#include "tools/health_chart.h"
#include "tools/options.h"

int RunChartCommand(int argc, char** argv) {
    std::string csvPath;
    std::string svgPath;
    uint32_t alarm = DEFAULT_LOST_BITS_ALARM;
    const tools::Command command = {
        "chart",
        "HEALTH.CSV",
        "Draws the flash health that 'vireon simulate --health-csv' wrote: the bits\n"
        "the agent found lost in each pass, the bits its writes mended on the board,\n"
        "and the alarm level. With --svg a picture for any browser; without it a\n"
        "small chart in text, for a terminal.\n"
        "Exit status: 0 drawn, 1 the CSV cannot be read or the picture written, 2 usage\n"
        "error (man vireon).",
        {
            {"--svg", "FILE", "write the chart to FILE as SVG (rsvg-convert FILE -o FILE.png makes a PNG)",
             tools::TakeDestination(&svgPath)},
            {"--alarm", "N", "the alarm level to draw, bits in a pass (default 64, as VireonLostBitsAlarm)",
             [&alarm](const std::string& value, std::string* expected) {
                 *expected = "a number of bits";
                 std::optional<uint32_t> bits = tools::ParseUnsigned(value);
                 if (bits) alarm = *bits;
                 return bits.has_value();
             }},
        },
        tools::TakeOneFile(&csvPath),
    };
    if (std::optional<int> status = tools::ParseCommandLine(command, argc, argv)) return *status;
    if (csvPath.empty()) return tools::UsageError("chart needs a HEALTH.CSV (see 'vireon chart --help')");
    std::ifstream in(csvPath, std::ios::binary);
    if (!in) {
        std::perror(("vireon: cannot open " + csvPath).c_str());
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::vector<tools::PassHealth> passes;
    std::string error;
    if (!tools::ParseHealthCsv(text.str(), &passes, &error)) {
        std::fprintf(stderr, "vireon: %s: %s\n", csvPath.c_str(), error.c_str());
        return 1;
    }
    if (svgPath.empty()) {
        std::fputs(tools::HealthTextChart(passes, alarm).c_str(), stdout);
        return 0;
    }
    std::string svg = tools::HealthSvg(passes, alarm);
    if (!WriteWholeFile(svgPath, svg.data(), svg.size(), &error)) {
        std::fprintf(stderr, "vireon: %s\n", error.c_str());
        return 1;
    }
    std::printf("vireon: %zu passes drawn in %s\n", passes.size(), svgPath.c_str());
    return 0;
}
