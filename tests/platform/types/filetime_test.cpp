/*
 * Tests conversions between calendar fields, 64-bit FILETIME tick counts, DATE day numbers and
 * local time. Tables of worked values go through a conversion and in several tests back again, so
 * an error in either direction shows up. FILETIME counts 100-nanosecond ticks from 1601-01-01,
 * while DATE counts days from 1899-12-30 with the time of day as a fraction. The local time tests
 * depend on the process-wide TZ variable, which a scoped helper sets before the conversions and
 * puts back when the test ends.
 */
#include "platform/types/filetime.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

namespace {

// wDayOfWeek stays 0 whatever the date is, so a conversion that takes this value must not rely on
// the weekday.
SYSTEMTIME St(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(mo);
    st.wDay = static_cast<WORD>(d);
    st.wHour = static_cast<WORD>(h);
    st.wMinute = static_cast<WORD>(mi);
    st.wSecond = static_cast<WORD>(s);
    st.wMilliseconds = static_cast<WORD>(ms);
    return st;
}

// Leaves out wDayOfWeek, because St does not fill it while FileTimeToSystemTime does.
void ExpectSame(const SYSTEMTIME& a, const SYSTEMTIME& b) {
    EXPECT_EQ(a.wYear, b.wYear);
    EXPECT_EQ(a.wMonth, b.wMonth);
    EXPECT_EQ(a.wDay, b.wDay);
    EXPECT_EQ(a.wHour, b.wHour);
    EXPECT_EQ(a.wMinute, b.wMinute);
    EXPECT_EQ(a.wSecond, b.wSecond);
    EXPECT_EQ(a.wMilliseconds, b.wMilliseconds);
}

// Sets the process time zone for one test and restores it afterwards.
class TimeZone {
public:
    explicit TimeZone(const char* tz) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        // The text is copied because setenv may invalidate the pointer that getenv returned.
        if (had_)
            old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    // An unset TZ and an empty one can mean different zones, so the variable is removed if it was
    // not there before.
    ~TimeZone() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

}  // namespace

TEST(FileTime, CalendarFieldsBothWays) {
    struct Case {
        SYSTEMTIME st;
        uint64_t ticks;
        int dayOfWeek;
    } cases[] = {
        {St(1601, 1, 1), 0, 1},
        {St(1970, 1, 1), kFileTimeUnixEpoch, 4},
        {St(2026, 12, 18, 13, 2, 14, 123), 134420725341230000ULL, 5},
        {St(2000, 2, 29, 23, 59, 59, 999), 125963423999990000ULL, 2},
        {St(30827, 12, 31, 23, 59, 59, 999), 0, 0},  // the last representable day
    };
    for (const Case& c : cases) {
        FILETIME ft{};
        ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft)) << c.st.wYear;
        // The year 30827 row has no tick count or weekday to compare and checks just the round
        // trip.
        if (c.st.wYear != 30827) {
            EXPECT_EQ(FileTimeToUInt64(ft), c.ticks) << c.st.wYear;
        }
        SYSTEMTIME back{};
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        ExpectSame(back, c.st);
        if (c.st.wYear != 30827) {
            EXPECT_EQ(back.wDayOfWeek, c.dayOfWeek) << c.st.wYear;
        }
    }
}

TEST(FileTime, RejectsInvalidFields) {
    // 1900 has no 29 February, since a century year is a leap year only when 400 divides it;
    // 1600-12-31 is the day before tick 0.
    SYSTEMTIME bad[] = {
        St(1600, 12, 31),
        St(2023, 13, 1),
        St(2023, 0, 1),
        St(2023, 2, 29),
        St(1900, 2, 29),
        St(2023, 4, 31),
        St(2023, 1, 0),
        St(2023, 1, 1, 24),
        St(2023, 1, 1, 0, 60),
        St(2023, 1, 1, 0, 0, 60),
        St(2023, 1, 1, 0, 0, 0, 1000),
    };
    for (const SYSTEMTIME& st : bad) {
        FILETIME ft{};
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft))
            << st.wYear << "-" << st.wMonth << "-" << st.wDay;
    }
    // The smallest value with the top bit set, which would be negative as a signed 64-bit number.
    FILETIME huge = FileTimeFromUInt64(0x8000000000000000ULL);
    SYSTEMTIME st{};
    EXPECT_FALSE(FileTimeToSystemTime(&huge, &st));
}

TEST(FileTime, UInt64Helpers) {
    FILETIME ft = FileTimeFromUInt64(0x0123456789ABCDEFULL);
    EXPECT_EQ(ft.dwLowDateTime, 0x89ABCDEFu);
    EXPECT_EQ(ft.dwHighDateTime, 0x01234567u);
    EXPECT_EQ(FileTimeToUInt64(ft), 0x0123456789ABCDEFULL);
}

TEST(FileTime, NowIsTheUtcClock) {
    FILETIME ft{};
    ASSERT_EQ(CoFileTimeNow(&ft), S_OK);
    auto unixSeconds = static_cast<int64_t>((FileTimeToUInt64(ft) - kFileTimeUnixEpoch) / 10000000);
    // The two clocks are read one after the other, so a small difference is allowed.
    EXPECT_LE(std::llabs(unixSeconds - static_cast<int64_t>(std::time(nullptr))), 2);
    EXPECT_EQ(CoFileTimeNow(nullptr), E_INVALIDARG);
}

TEST(VariantTime, SystemTimeToDate) {
    // A negative DATE takes its fraction by magnitude: 6:00 on day -1 is -1.25, not -0.75.
    struct Case {
        SYSTEMTIME st;
        DATE date;
    } cases[] = {
        {St(1899, 12, 30), 0.0},
        {St(1900, 1, 1), 2.0},
        {St(2023, 3, 15, 12), 45000.5},
        {St(2023, 3, 15, 18, 0, 0, 900), 45000.75},  // milliseconds are ignored
        {St(1899, 12, 29, 6), -1.25},                // before day 0 the fraction still counts up
        {St(1899, 12, 30, 6), 0.25},
        {St(100, 1, 1), -657434.0},
        {St(9999, 12, 31), 2958465.0},
    };
    for (const Case& c : cases) {
        DATE d = 0;
        ASSERT_TRUE(SystemTimeToVariantTime(&c.st, &d)) << c.st.wYear;
        EXPECT_DOUBLE_EQ(d, c.date) << c.st.wYear;
    }
    SYSTEMTIME bad = St(2023, 2, 30);
    DATE d = 0;
    EXPECT_FALSE(SystemTimeToVariantTime(&bad, &d));
    bad = St(99, 1, 1);
    EXPECT_FALSE(SystemTimeToVariantTime(&bad, &d));
}

TEST(VariantTime, DateToSystemTimeRoundsToSeconds) {
    // The result is the nearest second: 0.4 s past midnight gives 0:00:00 and 0.6 s gives 0:00:01.
    // On day 0 the sign has no effect, so -0.5 is noon just as 0.5 is.
    struct Case {
        DATE date;
        SYSTEMTIME st;
    } cases[] = {
        {0.0, St(1899, 12, 30)},
        {-1.25, St(1899, 12, 29, 6)},
        {-0.5, St(1899, 12, 30, 12)},
        {45000.75, St(2023, 3, 15, 18)},
        {45000.0 + 0.4 / 86400, St(2023, 3, 15)},
        {45000.0 + 0.6 / 86400, St(2023, 3, 15, 0, 0, 1)},
        {45000.99999999, St(2023, 3, 16)},  // rounds up into the next day
        {2958465.5, St(9999, 12, 31, 12)},
    };
    for (const Case& c : cases) {
        SYSTEMTIME st{};
        ASSERT_TRUE(VariantTimeToSystemTime(c.date, &st)) << c.date;
        ExpectSame(st, c.st);
    }
    SYSTEMTIME st{};
    // One day past 9999-12-31 and one day before the first of January of year 100.
    EXPECT_FALSE(VariantTimeToSystemTime(2958466.5, &st));
    EXPECT_FALSE(VariantTimeToSystemTime(-657435.5, &st));
}

TEST(VariantTime, FileTimeAndDateKeepMilliseconds) {
    SYSTEMTIME st = St(2026, 12, 18, 13, 2, 14, 123);
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    DATE d = FileTimeToDate(ft);
    SYSTEMTIME whole{};
    ASSERT_TRUE(VariantTimeToSystemTime(d, &whole));
    ExpectSame(whole, St(2026, 12, 18, 13, 2, 14));
    FILETIME back{};
    ASSERT_TRUE(DateToFileTime(d, &back));
    // Doubles near 46374 are about 0.6 microseconds apart, or 6 ticks, so an exact match needs
    // DateToFileTime to round to a coarser step.
    EXPECT_EQ(FileTimeToUInt64(back), FileTimeToUInt64(ft));

    SYSTEMTIME early = St(1850, 6, 1, 6, 30, 0, 250);  // a negative DATE
    ASSERT_TRUE(SystemTimeToFileTime(&early, &ft));
    d = FileTimeToDate(ft);
    EXPECT_LT(d, 0);
    ASSERT_TRUE(DateToFileTime(d, &back));
    EXPECT_EQ(FileTimeToUInt64(back), FileTimeToUInt64(ft));
    EXPECT_FALSE(DateToFileTime(-200000.0, &back));  // before 1601
}

TEST(LocalTime, FixedOffsetZone) {
    TimeZone tz("CST-8");  // UTC+8, no daylight saving
    SYSTEMTIME st = St(2026, 12, 18, 20, 0);
    FILETIME utc{}, local{}, back{};
    ASSERT_TRUE(SystemTimeToFileTime(&st, &utc));
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    SYSTEMTIME shown{};
    FileTimeToSystemTime(&local, &shown);
    ExpectSame(shown, St(2026, 12, 19, 4, 0));
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
    EXPECT_EQ(FileTimeToUInt64(back), FileTimeToUInt64(utc));
}

TEST(LocalTime, DaylightSavingFollowsTheInstant) {
    // Daylight time runs from the second Sunday in March to the first Sunday in November. The
    // offset has to come from the date being converted; applying today's offset to both rows would
    // break one of them.
    TimeZone tz("EST5EDT,M3.2.0,M11.1.0");
    struct Case {
        SYSTEMTIME utc, local;
    } cases[] = {
        {St(2026, 1, 15, 12), St(2026, 1, 15, 7)},  // winter: UTC-5
        {St(2026, 7, 15, 12), St(2026, 7, 15, 8)},  // summer: UTC-4
    };
    for (const Case& c : cases) {
        FILETIME utc{}, local{}, back{};
        ASSERT_TRUE(SystemTimeToFileTime(&c.utc, &utc));
        ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
        SYSTEMTIME shown{};
        FileTimeToSystemTime(&local, &shown);
        ExpectSame(shown, c.local);
        ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
        EXPECT_EQ(FileTimeToUInt64(back), FileTimeToUInt64(utc));
    }
}
