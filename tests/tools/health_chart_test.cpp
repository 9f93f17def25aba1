// The health CSV and the charts drawn from it: the CSV reads back as it was
// written, the earlier form still reads, bad rows are refused with their
// line, and the picture holds a point per pass at the height of its bits.
#include <regex>

#include <gtest/gtest.h>

#include "tools/health_chart.h"

namespace {

// One pass for each shape a row can take: nothing lost and so no worst unit, every field filled,
// and a pass whose mended bits are unknown. The CSV text and the chart rows expected below are
// worked out from these numbers, so a change here changes them too.
std::vector<tools::PassHealth> ThreePasses() {
    std::vector<tools::PassHealth> passes(3);
    passes[0] = {1, "2003-03-10", 0, std::nullopt, "", 0, 0};
    passes[1] = {2, "2003-03-17", 16, 2, "sector", 7, 16};
    passes[2] = {3, "2003-03-24", 90, 130, "page", 3, std::nullopt};
    return passes;
}

TEST(HealthCsv, ReadsBackWhatItWrote) {
    std::string csv = tools::FormatHealthCsv(ThreePasses());
    // With no worst unit, the unit, kind and worst bits are all written empty, even though
    // worstBits holds 0. Mended bits keep the difference: 0 is written as 0 in pass 1, while an
    // absent value leaves pass 3 ending in a comma.
    EXPECT_EQ(csv,
              "pass,date,lost_bits,worst_unit,worst_kind,worst_bits,mended_bits\n"
              "1,2003-03-10,0,,,,0\n"
              "2,2003-03-17,16,2,sector,7,16\n"
              "3,2003-03-24,90,130,page,3,\n");
    std::vector<tools::PassHealth> read;
    std::string error;
    ASSERT_TRUE(tools::ParseHealthCsv(csv, &read, &error)) << error;
    EXPECT_EQ(tools::FormatHealthCsv(read), csv);
    EXPECT_EQ(read[1].worstUnit, 2u);
    EXPECT_FALSE(read[0].worstUnit.has_value());
    EXPECT_FALSE(read[2].mendedBits.has_value());
}

// The five-column header has no kind column, so "sector 3" must be split into the kind "sector"
// and the unit 3. The lines also end in \r\n, which must not stick to the last field.
TEST(HealthCsv, ReadsTheEarlierFormWithTheUnitAsText) {
    std::vector<tools::PassHealth> read;
    std::string error;
    ASSERT_TRUE(tools::ParseHealthCsv("pass,date,lost_bits,worst_unit,worst_bits\r\n1,2003-03-10,0,,\r\n"
                                      "2,2003-03-17,8,sector 3,5\r\n",
                                      &read, &error))
        << error;
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[1].worstUnit, 3u);
    EXPECT_EQ(read[1].worstKind, "sector");
    EXPECT_EQ(read[1].worstBits, 5u);
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. The text in said need only occur somewhere in the error.
struct BadCsv {
    const char* name;
    std::string text;
    std::string said;
};

class HealthCsvRefuses : public testing::TestWithParam<BadCsv> {};

TEST_P(HealthCsvRefuses, ARowItCannotReadNamingItsLine) {
    std::vector<tools::PassHealth> read;
    std::string error;
    EXPECT_FALSE(tools::ParseHealthCsv(GetParam().text, &read, &error));
    EXPECT_NE(error.find(GetParam().said), std::string::npos) << error;
}

constexpr const char* HEADER = "pass,date,lost_bits,worst_unit,worst_kind,worst_bits,mended_bits\n";

INSTANTIATE_TEST_SUITE_P(
    Rows, HealthCsvRefuses,
    testing::Values(BadCsv{"empty", "", "the file is empty"},
                    BadCsv{"other_header", "a,b,c\n", "line 1: expected the header"},
                    BadCsv{"short_row", std::string(HEADER) + "1,2003-03-10,0\n", "line 2: expected 7 fields, found 3"},
                    BadCsv{"bad_date", std::string(HEADER) + "1,2003-02-30,0,,,,\n", "line 2: expected a pass number, a date"},
                    BadCsv{"negative_bits", std::string(HEADER) + "1,2003-03-10,-4,,,,\n", "line 2"},
                    BadCsv{"unknown_kind", std::string(HEADER) + "1,2003-03-10,4,1,block,4,\n", "its kind (page or sector)"},
                    BadCsv{"unit_as_text", std::string(HEADER) + "1,2003-03-10,4,sector 1,sector,4,\n", "the worst unit"},
                    BadCsv{"mended_not_a_number", std::string(HEADER) + "1,2003-03-10,4,1,page,4,many\n", "mended bits"}),
    [](const testing::TestParamInfo<BadCsv>& info) { return info.param.name; });

// The y of every point of a class, in order.
std::vector<double> PointHeights(const std::string& svg) {
    std::vector<double> heights;
    // The attributes must stand in exactly this order. Coordinates match only as digits and dots,
    // so a point at a negative or nan position drops out of the count. The iterator keeps a
    // pointer to the regex, which is why it is a named variable.
    std::regex point("<circle class=\"lost-point\" cx=\"[0-9.]+\" cy=\"([0-9.]+)\"");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), point); it != std::sregex_iterator(); ++it)
        heights.push_back(std::stod((*it)[1]));
    return heights;
}

TEST(HealthSvg, HasAPointPerPassAtItsHeightAndTheAlarmAboveTheLowerOnes) {
    std::string svg = tools::HealthSvg(ThreePasses(), 64);
    std::vector<double> heights = PointHeights(svg);
    ASSERT_EQ(heights.size(), 3u) << svg;
    // Screen y grows downward: no bits at the bottom, 90 bits highest.
    EXPECT_GT(heights[0], heights[1]);
    EXPECT_GT(heights[1], heights[2]);
    std::smatch alarm;
    // The match points into svg, so svg has to outlive it.
    ASSERT_TRUE(std::regex_search(svg, alarm, std::regex("<line class=\"alarm\" x1=\"[0-9.]+\" y1=\"([0-9.]+)\"")));
    double alarmY = std::stod(alarm[1]);
    EXPECT_LT(alarmY, heights[1]) << "64 bits stand above 16";
    EXPECT_GT(alarmY, heights[2]) << "and below 90";
    for (const char* text : {"2003-03-10", "2003-03-24", ">bits<", "alarm: more than 64 bits", "mended"})
        EXPECT_NE(svg.find(text), std::string::npos) << text;
}

TEST(HealthSvg, DrawsNoPassesAndOneWithoutDividingByZero) {
    EXPECT_TRUE(PointHeights(tools::HealthSvg({}, 64)).empty());
    std::vector<tools::PassHealth> one = {ThreePasses()[1]};
    std::string svg = tools::HealthSvg(one, 64);
    ASSERT_EQ(PointHeights(svg).size(), 1u);
    // This is a plain substring search, so a label containing "nan" or "inf", such as "info",
    // would fail it as well.
    EXPECT_EQ(svg.find("nan"), std::string::npos) << svg;
    EXPECT_EQ(svg.find("inf"), std::string::npos) << svg;
}

TEST(HealthTextChart, PutsEachPassInTheRowOfItsBits) {
    std::string chart = tools::HealthTextChart(ThreePasses(), 64);
    // A row per tenth of the top (100 bits for 90 lost): 0 bits in the 0 row,
    // 16 in the 20 row, 90 in the 90 row; the alarm's row carries '='.
    EXPECT_NE(chart.find("\n      0 |*\n"), std::string::npos) << chart;
    // Rows go to the nearest ten: 16 moves up to 20, while the alarm's 64 moves down to 60. The
    // star is in the second column because this is the second pass.
    EXPECT_NE(chart.find("\n     20 | *\n"), std::string::npos) << chart;
    EXPECT_NE(chart.find("\n     90 |  *\n"), std::string::npos) << chart;
    // One '=' for each of the three passes, unbroken because no pass has its point in this row.
    EXPECT_NE(chart.find("\n     60 |===\n"), std::string::npos) << chart;
    EXPECT_NE(chart.find("pass 1 (2003-03-10) to 3 (2003-03-24)"), std::string::npos) << chart;
}

}  // namespace
