// Local date and time against the 100-nanosecond count since 1601.
#include "platform/common/calendar.h"

#include <gtest/gtest.h>

#include "tests/support/test_platform.h"
#include "tests/support/case_name.h"

namespace {


// The weekday stands apart from time because it is an output only: SystemTimeToFileTime ignores it
// and FileTimeToSystemTime computes it, with Monday as 1.
struct KnownDate {
    platform::SystemTime time;
    uint64_t fileTime;
    uint16_t dayOfWeek;
};

class KnownDates : public testing::TestWithParam<KnownDate> {};

TEST_P(KnownDates, ConvertBothWays) {
    const KnownDate& known = GetParam();
    uint64_t fileTime = 0;
    ASSERT_EQ(calendar::SystemTimeToFileTime(known.time, &fileTime), 1);
    EXPECT_EQ(fileTime, known.fileTime);

    platform::SystemTime back = {};
    // Starts from the listed count, not from the one just computed, so an error made alike in both
    // directions cannot cancel out.
    ASSERT_EQ(calendar::FileTimeToSystemTime(known.fileTime, &back), 1);
    EXPECT_EQ(back.wYear, known.time.wYear);
    EXPECT_EQ(back.wMonth, known.time.wMonth);
    EXPECT_EQ(back.wDay, known.time.wDay);
    EXPECT_EQ(back.wHour, known.time.wHour);
    EXPECT_EQ(back.wMinute, known.time.wMinute);
    EXPECT_EQ(back.wSecond, known.time.wSecond);
    EXPECT_EQ(back.wMilliseconds, known.time.wMilliseconds);
    EXPECT_EQ(back.wDayOfWeek, known.dayOfWeek);
}

// Counts are in units of 100 nanoseconds. The last half second of 2003 is 5000000 units below the
// count for 1 January 2004. The final row is the last whole millisecond below 2^63: adding its
// 10000 units would pass 9223372036854775808.
INSTANTIATE_TEST_SUITE_P(
    Calendar, KnownDates,
    testing::Values(KnownDate{testsupport::LocalTime(1601, 1, 1), 0, 1},                                      // a Monday
                    KnownDate{testsupport::LocalTime(2003, 3, 10, 14, 22, 5, 300), 126917797253000000ull, 1},  // a Monday
                    KnownDate{testsupport::LocalTime(2003, 12, 31, 23, 59, 59, 500), 127173887995000000ull, 3},
                    KnownDate{testsupport::LocalTime(2004, 1, 1), 127173888000000000ull, 4},
                    KnownDate{testsupport::LocalTime(2000, 2, 29, 12), 125962992000000000ull, 2},
                    KnownDate{testsupport::LocalTime(30828, 9, 14, 2, 48, 5, 477), 9223372036854770000ull, 4}),
    ([](const testing::TestParamInfo<KnownDate>& info) {
        const platform::SystemTime& t = info.param.time;
        // Test names may hold only letters, digits and underscores, so the fields are joined by
        // underscores. The longest one here, 30828_09_14_024805_477, takes 22 characters and fits
        // with room to spare.
        char name[40];
        std::snprintf(name, sizeof(name), "%04u_%02u_%02u_%02u%02u%02u_%03u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                      t.wSecond, t.wMilliseconds);
        return std::string(name);
    }));

TEST(Calendar, HalfASecondAfterTheLastOf2003IsNewYear) {
    uint64_t fileTime = 0;
    ASSERT_EQ(calendar::SystemTimeToFileTime(testsupport::LocalTime(2003, 12, 31, 23, 59, 59, 500), &fileTime), 1);
    platform::SystemTime later = {};
    // Adds 500 * 10000 = 5000000 units, which must carry from the milliseconds through every field
    // up to the year.
    ASSERT_EQ(calendar::FileTimeToSystemTime(fileTime + 500 * calendar::FILETIME_PER_MILLISECOND, &later), 1);
    EXPECT_EQ(later.wYear, 2004);
    EXPECT_EQ(later.wMonth, 1);
    EXPECT_EQ(later.wDay, 1);
    EXPECT_EQ(later.wHour, 0);
    EXPECT_EQ(later.wMinute, 0);
    EXPECT_EQ(later.wSecond, 0);
    EXPECT_EQ(later.wMilliseconds, 0);
}

TEST(Calendar, EveryDayOfFourCenturiesRoundTrips) {
    // Walks day by day across 1601-2001, so every leap rule (4, 100, 400) and
    // every month boundary is crossed.
    platform::SystemTime previous = {};
    // 400 years hold 400 * 365 + 97 = 146097 days, so day 146097 is 1 January 2001. The further
    // 365 days complete that common year, and the last index, 146461, is its 31 December.
    for (uint64_t day = 0; day < 146097 + 365; ++day) {
        // The 1.234 seconds past midnight make the time of day nonzero, so a conversion that
        // dropped the part below a day would fail the round trip.
        uint64_t fileTime = day * calendar::FILETIME_PER_DAY + 1234 * calendar::FILETIME_PER_MILLISECOND;
        platform::SystemTime time = {};
        ASSERT_EQ(calendar::FileTimeToSystemTime(fileTime, &time), 1);
        uint64_t back = 0;
        ASSERT_EQ(calendar::SystemTimeToFileTime(time, &back), 1) << "day " << day;
        ASSERT_EQ(back, fileTime) << "day " << day;
        if (day > 0) {
            // The round trip alone would accept a calendar that is wrong the same way in both
            // directions. Comparing with the day before catches that: the weekday moves on by one,
            // with 6 followed by 0, and the date goes to the next day, to the first of the next
            // month or to 1 January.
            ASSERT_EQ(time.wDayOfWeek, (previous.wDayOfWeek + 1) % 7);
            bool nextDay = time.wDay == previous.wDay + 1 && time.wMonth == previous.wMonth;
            bool nextMonth = time.wDay == 1 && (time.wMonth == previous.wMonth + 1 ||
                                                (time.wMonth == 1 && time.wYear == previous.wYear + 1));
            ASSERT_TRUE(nextDay || nextMonth) << time.wYear << "-" << time.wMonth << "-" << time.wDay;
        }
        previous = time;
    }
    // The steps above do not check how long a month is. Ending on exactly this date ties the total
    // number of days to the calendar.
    EXPECT_EQ(previous.wYear, 2001);
    EXPECT_EQ(previous.wMonth, 12);
    EXPECT_EQ(previous.wDay, 31);
}

struct Invalid {
    const char* what;
    platform::SystemTime time;
};

class InvalidFields : public testing::TestWithParam<Invalid> {};

TEST_P(InvalidFields, AreRefusedAndLeaveTheOutputAlone) {
    // A recognizable value that must still be there after the refusal, which shows that nothing is
    // stored on failure.
    uint64_t fileTime = 0x1122334455667788ull;
    EXPECT_EQ(calendar::SystemTimeToFileTime(GetParam().time, &fileTime), 0);
    EXPECT_EQ(fileTime, 0x1122334455667788ull);
}

// The rows sit just outside the valid ranges where they can: 31 December 1600 is the day before
// count 0, and pastTheLimit is one millisecond after the last row of KnownDates. The year 1900
// divides by 100 but not by 400, so it has no 29 February.
INSTANTIATE_TEST_SUITE_P(
    Calendar, InvalidFields,
    testing::Values(Invalid{"month0", testsupport::LocalTime(2003, 0, 1)}, Invalid{"month13", testsupport::LocalTime(2003, 13, 1)},
                    Invalid{"day0", testsupport::LocalTime(2003, 3, 0)}, Invalid{"april31", testsupport::LocalTime(2003, 4, 31)},
                    Invalid{"feb29common", testsupport::LocalTime(2003, 2, 29)}, Invalid{"feb29of1900", testsupport::LocalTime(1900, 2, 29)},
                    Invalid{"feb30leap", testsupport::LocalTime(2004, 2, 30)}, Invalid{"hour24", testsupport::LocalTime(2003, 3, 10, 24)},
                    Invalid{"minute60", testsupport::LocalTime(2003, 3, 10, 0, 60)}, Invalid{"second60", testsupport::LocalTime(2003, 3, 10, 0, 0, 60)},
                    Invalid{"ms1000", testsupport::LocalTime(2003, 3, 10, 0, 0, 0, 1000)}, Invalid{"year1600", testsupport::LocalTime(1600, 12, 31)},
                    Invalid{"pastTheLimit", testsupport::LocalTime(30828, 9, 14, 2, 48, 5, 478)}, Invalid{"year65535", testsupport::LocalTime(65535, 1, 1)}),
    [](const testing::TestParamInfo<Invalid>& info) { return std::string(info.param.what); });

TEST(Calendar, LeapDaysThatExist) {
    uint64_t fileTime = 0;
    // 2000 divides by 400 and so keeps its leap day, unlike 1900 in the refused dates. 1604 is the
    // first leap year after the count begins.
    EXPECT_EQ(calendar::SystemTimeToFileTime(testsupport::LocalTime(2000, 2, 29), &fileTime), 1);
    EXPECT_EQ(calendar::SystemTimeToFileTime(testsupport::LocalTime(2004, 2, 29), &fileTime), 1);
    EXPECT_EQ(calendar::SystemTimeToFileTime(testsupport::LocalTime(1604, 2, 29), &fileTime), 1);
}

TEST(Calendar, TheDayOfWeekIsIgnoredOnInputAndComputedOnOutput) {
    uint64_t withWrongDay = 0;
    uint64_t withRightDay = 0;
    // 10 March 2003 is a Monday, so 6 is wrong and 1 is right, yet both must give the same count.
    // Even 77, which is no weekday at all, is accepted further down.
    ASSERT_EQ(calendar::SystemTimeToFileTime(testsupport::LocalTime(2003, 3, 10, 14, 22, 5, 300, 6), &withWrongDay), 1);
    ASSERT_EQ(calendar::SystemTimeToFileTime(testsupport::LocalTime(2003, 3, 10, 14, 22, 5, 300, 1), &withRightDay), 1);
    EXPECT_EQ(withWrongDay, withRightDay);
    ASSERT_EQ(calendar::SystemTimeToFileTime(testsupport::LocalTime(2003, 3, 10, 0, 0, 0, 0, 77), &withWrongDay), 1);
}

TEST(Calendar, CountsFromTheLimitOnAreRefused) {
    // A date unlike any result expected here, so the year 1999 after the two refused calls shows
    // that the output was left alone.
    platform::SystemTime time = testsupport::LocalTime(1999, 9, 9);
    EXPECT_EQ(calendar::FileTimeToSystemTime(calendar::FILETIME_LIMIT, &time), 0);
    EXPECT_EQ(calendar::FileTimeToSystemTime(0xFFFFFFFFFFFFFFFFull, &time), 0);
    EXPECT_EQ(time.wYear, 1999);
    // The limit itself is refused and the count one below it is accepted, which pins the boundary
    // to a single unit.
    EXPECT_EQ(calendar::FileTimeToSystemTime(calendar::FILETIME_LIMIT - 1, &time), 1);
    EXPECT_EQ(time.wYear, 30828);
}

}  // namespace
