// The flash's health per pass as vireon simulate counts it: the CSV it
// writes, and the charts drawn from that CSV (an SVG picture, and a small
// text chart for a terminal).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tools {

struct PassHealth {
    uint32_t pass = 0;  // from 1
    std::string date;   // YYYY-MM-DD of its first unit
    uint32_t lostBits = 0;
    std::optional<uint32_t> worstUnit;  // the page or sector that lost the most; none when nothing was lost
    std::string worstKind;              // "page" or "sector", with worstUnit
    uint32_t worstBits = 0;
    std::optional<uint64_t> mendedBits;  // bits the writes mended on a decaying simulated board
};

// pass,date,lost_bits,worst_unit,worst_kind,worst_bits,mended_bits: one
// header line, then a row per pass; empty fields where there is nothing.
constexpr const char* HEALTH_CSV_HEADER = "pass,date,lost_bits,worst_unit,worst_kind,worst_bits,mended_bits";
std::string FormatHealthCsv(const std::vector<PassHealth>& passes);
// Reads that form, and the earlier one of five columns whose worst_unit was
// text ("sector 2"). False with the line and what was wrong.
bool ParseHealthCsv(const std::string& text, std::vector<PassHealth>* passes, std::string* error);

// A standalone SVG picture: lost and mended bits per pass, the alarm level
// as a line, axes with units and the passes' dates. One point of class
// "lost-point" per pass. passAxis labels the pass axis: what each pass's
// number and date are.
constexpr const char* SIMULATED_PASS_AXIS = "pass (number, date of its first unit)";
std::string HealthSvg(const std::vector<PassHealth>& passes, uint32_t alarm,
                      const std::string& passAxis = SIMULATED_PASS_AXIS);
// The same in text, rows bits high, a column per pass.
std::string HealthTextChart(const std::vector<PassHealth>& passes, uint32_t alarm);

}  // namespace tools
