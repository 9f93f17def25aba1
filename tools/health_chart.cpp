#include "tools/health_chart.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "tools/options.h"

namespace tools {

namespace {

std::vector<std::string> SplitFields(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        size_t comma = line.find(',', start);
        fields.push_back(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return fields;
        start = comma + 1;
    }
}

bool IsDate(const std::string& text) {
    return text.size() == 10 && ParseLocalTime(text + " 00:00").has_value();
}

// The earlier CSV's worst unit, "sector 2" or "page 17".
bool ParseWorstText(const std::string& text, PassHealth* pass) {
    size_t space = text.find(' ');
    if (space == std::string::npos) return false;
    std::optional<uint32_t> unit = ParseUnsigned(text.substr(space + 1));
    pass->worstKind = text.substr(0, space);
    pass->worstUnit = unit;
    return unit.has_value() && (pass->worstKind == "page" || pass->worstKind == "sector");
}

// A step of 1, 2 or 5 times a power of ten that cuts top into about five.
uint64_t TickStep(uint64_t top) {
    uint64_t step = 1;
    while (true) {
        for (uint64_t factor : {1u, 2u, 5u}) {
            if (top / (step * factor) <= 5) return step * factor;
        }
        step *= 10;
    }
}

uint64_t ChartTop(const std::vector<PassHealth>& passes, uint32_t alarm) {
    uint64_t top = alarm;
    for (const PassHealth& pass : passes) top = std::max<uint64_t>({top, pass.lostBits, pass.mendedBits.value_or(0)});
    top = std::max<uint64_t>(top, 1);
    uint64_t step = TickStep(top);
    return (top / step + 1) * step;
}

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f", value);
    return text;
}

std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '&') out += "&amp;";
        else out += c;
    }
    return out;
}

}  // namespace

std::string FormatHealthCsv(const std::vector<PassHealth>& passes) {
    std::string csv = std::string(HEALTH_CSV_HEADER) + "\n";
    for (const PassHealth& pass : passes) {
        csv += std::to_string(pass.pass) + "," + pass.date + "," + std::to_string(pass.lostBits) + ",";
        if (pass.worstUnit) csv += std::to_string(*pass.worstUnit) + "," + pass.worstKind + "," + std::to_string(pass.worstBits);
        else csv += ",,";
        csv += ",";
        if (pass.mendedBits) csv += std::to_string(*pass.mendedBits);
        csv += "\n";
    }
    return csv;
}

bool ParseHealthCsv(const std::string& text, std::vector<PassHealth>* passes, std::string* error) {
    std::istringstream in(text);
    std::string line;
    passes->clear();
    size_t number = 0;
    bool earlier = false;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string where = "line " + std::to_string(number) + ": ";
        if (number == 1) {
            earlier = line == "pass,date,lost_bits,worst_unit,worst_bits";
            if (!earlier && line != HEALTH_CSV_HEADER) {
                *error = where + "expected the header " + HEALTH_CSV_HEADER;
                return false;
            }
            continue;
        }
        if (line.empty()) continue;
        std::vector<std::string> fields = SplitFields(line);
        if (fields.size() != (earlier ? 5u : 7u)) {
            *error = where + "expected " + std::to_string(earlier ? 5 : 7) + " fields, found " + std::to_string(fields.size());
            return false;
        }
        PassHealth pass;
        std::optional<uint32_t> passNumber = ParseUnsigned(fields[0]);
        std::optional<uint32_t> lost = ParseUnsigned(fields[2]);
        if (!passNumber || !IsDate(fields[1]) || !lost) {
            *error = where + "expected a pass number, a date YYYY-MM-DD and a number of lost bits";
            return false;
        }
        pass.pass = *passNumber;
        pass.date = fields[1];
        pass.lostBits = *lost;
        const std::string& worstBits = fields[earlier ? 4 : 5];
        bool worstGiven = !fields[3].empty();
        if (worstGiven) {
            std::optional<uint32_t> bits = ParseUnsigned(worstBits);
            bool unitRead = false;
            if (earlier) {
                unitRead = ParseWorstText(fields[3], &pass);
            } else {
                pass.worstUnit = ParseUnsigned(fields[3]);
                pass.worstKind = fields[4];
                unitRead = pass.worstUnit.has_value() && (pass.worstKind == "page" || pass.worstKind == "sector");
            }
            if (!unitRead || !bits) {
                *error = where + "expected the worst unit as a number, its kind (page or sector) and its bits";
                return false;
            }
            pass.worstBits = *bits;
        }
        if (!earlier && !fields[6].empty()) {
            std::optional<uint32_t> mended = ParseUnsigned(fields[6]);
            if (!mended) {
                *error = where + "expected the mended bits as a number";
                return false;
            }
            pass.mendedBits = *mended;
        }
        passes->push_back(pass);
    }
    if (number == 0) {
        *error = "the file is empty; expected the header " + std::string(HEALTH_CSV_HEADER);
        return false;
    }
    return true;
}

std::string HealthSvg(const std::vector<PassHealth>& passes, uint32_t alarm, const std::string& passAxis) {
    constexpr double WIDTH = 800, HEIGHT = 420, LEFT = 70, RIGHT = 30, TOP = 50, BOTTOM = 80;
    const double plotWidth = WIDTH - LEFT - RIGHT, plotHeight = HEIGHT - TOP - BOTTOM;
    uint64_t top = ChartTop(passes, alarm);
    uint64_t step = TickStep(top);
    size_t count = passes.size();
    auto x = [&](size_t i) { return LEFT + (count <= 1 ? plotWidth / 2 : plotWidth * static_cast<double>(i) / (count - 1)); };
    auto y = [&](uint64_t bits) { return TOP + plotHeight * (1.0 - static_cast<double>(bits) / static_cast<double>(top)); };

    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Number(WIDTH) + "\" height=\"" + Number(HEIGHT) +
           "\" viewBox=\"0 0 " + Number(WIDTH) + " " + Number(HEIGHT) + "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    std::string title = "Flash health: bits lost per pass";
    if (count != 0) title += " (" + passes.front().date + " to " + passes.back().date + ")";
    svg += "<text x=\"" + Number(WIDTH / 2) + "\" y=\"24\" text-anchor=\"middle\" font-size=\"16\">" + Escaped(title) +
           "</text>\n";
    // The value axis: a grid line and a label at every step.
    for (uint64_t bits = 0; bits <= top; bits += step) {
        svg += "<line x1=\"" + Number(LEFT) + "\" y1=\"" + Number(y(bits)) + "\" x2=\"" + Number(WIDTH - RIGHT) +
               "\" y2=\"" + Number(y(bits)) + "\" stroke=\"#dddddd\"/>\n";
        svg += "<text x=\"" + Number(LEFT - 6) + "\" y=\"" + Number(y(bits) + 4) + "\" text-anchor=\"end\">" +
               std::to_string(bits) + "</text>\n";
    }
    svg += "<text transform=\"translate(18," + Number(TOP + plotHeight / 2) +
           ") rotate(-90)\" text-anchor=\"middle\">bits</text>\n";
    // The pass axis: about ten labels, each the pass's number and date.
    size_t labelEvery = std::max<size_t>(1, (count + 9) / 10);
    for (size_t i = 0; i < count; ++i) {
        // The last pass is always labelled; a regular label too close before it is left out.
        bool last = i + 1 == count;
        if (!last && (i % labelEvery != 0 || (count - 1 - i) * 5 < labelEvery * 3)) continue;
        svg += "<line x1=\"" + Number(x(i)) + "\" y1=\"" + Number(TOP + plotHeight) + "\" x2=\"" + Number(x(i)) +
               "\" y2=\"" + Number(TOP + plotHeight + 5) + "\" stroke=\"black\"/>\n";
        svg += "<text x=\"" + Number(x(i)) + "\" y=\"" + Number(TOP + plotHeight + 18) + "\" text-anchor=\"middle\">" +
               std::to_string(passes[i].pass) + "</text>\n";
        svg += "<text x=\"" + Number(x(i)) + "\" y=\"" + Number(TOP + plotHeight + 32) +
               "\" text-anchor=\"middle\" font-size=\"10\">" + Escaped(passes[i].date) + "</text>\n";
    }
    svg += "<text x=\"" + Number(LEFT + plotWidth / 2) + "\" y=\"" + Number(HEIGHT - 16) +
           "\" text-anchor=\"middle\">" + Escaped(passAxis) + "</text>\n";
    svg += "<rect x=\"" + Number(LEFT) + "\" y=\"" + Number(TOP) + "\" width=\"" + Number(plotWidth) + "\" height=\"" +
           Number(plotHeight) + "\" fill=\"none\" stroke=\"black\"/>\n";
    // The alarm level.
    svg += "<line class=\"alarm\" x1=\"" + Number(LEFT) + "\" y1=\"" + Number(y(alarm)) + "\" x2=\"" +
           Number(WIDTH - RIGHT) + "\" y2=\"" + Number(y(alarm)) +
           "\" stroke=\"#c00000\" stroke-width=\"1.5\" stroke-dasharray=\"8 4\"/>\n";
    svg += "<text x=\"" + Number(WIDTH - RIGHT - 4) + "\" y=\"" + Number(y(alarm) - 5) +
           "\" text-anchor=\"end\" fill=\"#c00000\">alarm: more than " + std::to_string(alarm) +
           " bits in a pass (VireonLostBitsAlarm)</text>\n";
    // The mended bits, where the board counted them, under the lost ones.
    bool anyMended = std::any_of(passes.begin(), passes.end(), [](const PassHealth& p) { return p.mendedBits.has_value(); });
    if (anyMended) {
        std::string points;
        for (size_t i = 0; i < count; ++i) {
            if (passes[i].mendedBits) points += Number(x(i)) + "," + Number(y(*passes[i].mendedBits)) + " ";
        }
        svg += "<polyline class=\"mended\" points=\"" + points +
               "\" fill=\"none\" stroke=\"#2a9d3a\" stroke-width=\"4\" stroke-opacity=\"0.5\"/>\n";
    }
    std::string points;
    for (size_t i = 0; i < count; ++i) points += Number(x(i)) + "," + Number(y(passes[i].lostBits)) + " ";
    svg += "<polyline class=\"lost\" points=\"" + points + "\" fill=\"none\" stroke=\"#1f4e9c\" stroke-width=\"1.5\"/>\n";
    for (size_t i = 0; i < count; ++i) {
        std::string tip = "pass " + std::to_string(passes[i].pass) + ", " + passes[i].date + ": " +
                          std::to_string(passes[i].lostBits) + " bits lost";
        if (passes[i].worstUnit) {
            tip += " (worst: " + passes[i].worstKind + " " + std::to_string(*passes[i].worstUnit) + ", " +
                   std::to_string(passes[i].worstBits) + " bits)";
        }
        if (passes[i].mendedBits) tip += ", " + std::to_string(*passes[i].mendedBits) + " mended";
        svg += "<circle class=\"lost-point\" cx=\"" + Number(x(i)) + "\" cy=\"" + Number(y(passes[i].lostBits)) +
               "\" r=\"3\" fill=\"#1f4e9c\"><title>" + Escaped(tip) + "</title></circle>\n";
    }
    // The key.
    double keyY = TOP - 14;
    svg += "<line x1=\"" + Number(LEFT) + "\" y1=\"" + Number(keyY) + "\" x2=\"" + Number(LEFT + 24) + "\" y2=\"" +
           Number(keyY) + "\" stroke=\"#1f4e9c\" stroke-width=\"1.5\"/>\n";
    svg += "<text x=\"" + Number(LEFT + 30) + "\" y=\"" + Number(keyY + 4) + "\">bits the agent found lost</text>\n";
    if (anyMended) {
        svg += "<line x1=\"" + Number(LEFT + 210) + "\" y1=\"" + Number(keyY) + "\" x2=\"" + Number(LEFT + 234) +
               "\" y2=\"" + Number(keyY) + "\" stroke=\"#2a9d3a\" stroke-width=\"4\" stroke-opacity=\"0.5\"/>\n";
        svg += "<text x=\"" + Number(LEFT + 240) + "\" y=\"" + Number(keyY + 4) +
               "\">bits its writes mended on the board</text>\n";
    }
    return svg + "</svg>\n";
}

std::string HealthTextChart(const std::vector<PassHealth>& passes, uint32_t alarm) {
    constexpr int ROWS = 10;
    uint64_t top = ChartTop(passes, alarm);
    std::string chart = "bits lost per pass ('*'; '=' the alarm level, " + std::to_string(alarm) + " bits)\n";
    // Each row covers (top / ROWS) bits; a pass's mark sits in the row its count falls in.
    auto rowOf = [&](uint64_t bits) { return static_cast<int>((bits * ROWS + top / 2) / top); };
    for (int row = ROWS; row >= 0; --row) {
        char label[32];
        std::snprintf(label, sizeof(label), "%7llu |", static_cast<unsigned long long>(top * row / ROWS));
        std::string line = label;
        for (const PassHealth& pass : passes) {
            if (rowOf(pass.lostBits) == row) line += '*';
            else if (rowOf(alarm) == row) line += '=';
            else line += ' ';
        }
        if (rowOf(alarm) == row && passes.empty()) line += '=';
        while (!line.empty() && line.back() == ' ') line.pop_back();
        chart += line + "\n";
    }
    chart += "        +" + std::string(passes.size(), '-') + "\n";
    if (!passes.empty()) {
        chart += "         pass " + std::to_string(passes.front().pass) + " (" + passes.front().date + ") to " +
                 std::to_string(passes.back().pass) + " (" + passes.back().date + ")\n";
    }
    return chart;
}

}  // namespace tools
