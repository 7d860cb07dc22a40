/*
 * Converts between three time forms by way of one common scale, signed days since 1970-01-01, with
 * the two civil-date helpers doing the calendar arithmetic for them all. Conversions from calendar
 * fields validate first, then count days from their own epoch; conversions to fields go through
 * FillSystemTime. DATE values are taken apart and rebuilt by SplitDate and JoinDate, since their
 * fraction has no sign of its own. Local time comes from the C library's zone data, and the clock
 * functions build on the same conversions.
 */
#include "platform/types/filetime.h"

#include <cmath>
#include <ctime>

#include <time.h>

namespace {

constexpr int64_t kTicksPerMs = 10000;
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerDay = 864000000000LL;
constexpr int64_t kMsPerDay = 86400000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years run from March here, so the leap day falls last and January and February count to the
    // year before. For 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 +
    // 135080 - 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

constexpr void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    // Subtracting 146096 first makes the division round down for negative day numbers, which keeps
    // doe within 0..146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take out the leap days counted in doe, so dividing by 365 cannot spill into
    // the next year on the last day of a leap year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

constexpr int64_t kDays1601 = DaysFromCivil(1601, 1, 1);    // -134774
constexpr int64_t kDays1899 = DaysFromCivil(1899, 12, 30);  // -25569

bool IsLeap(unsigned y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned DaysInMonth(unsigned y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

bool ValidFields(const SYSTEMTIME& st, unsigned minYear, unsigned maxYear) {
    // The month test has to come before DaysInMonth, which indexes its table with m - 1.
    return st.wYear >= minYear && st.wYear <= maxYear && st.wMonth >= 1 && st.wMonth <= 12 &&
           st.wDay >= 1 && st.wDay <= DaysInMonth(st.wYear, st.wMonth) && st.wHour < 24 &&
           st.wMinute < 60 && st.wSecond < 60 && st.wMilliseconds < 1000;
}

// Fills a SYSTEMTIME from a day number (days since 1970) and milliseconds into the day.
void FillSystemTime(int64_t days, int64_t msOfDay, SYSTEMTIME* st) {
    // msOfDay must be within 0..86399999; a full day would give hour 24 instead of moving the date
    // on.
    int64_t y;
    unsigned m, d;
    CivilFromDays(days, y, m, d);
    st->wYear = static_cast<WORD>(y);
    st->wMonth = static_cast<WORD>(m);
    st->wDay = static_cast<WORD>(d);
    // % keeps the sign of a negative day number, so 7 is added before the final reduction.
    // 1601-01-01 is day -134774: the remainder is -3, and (-3 + 7 + 4) % 7 = 1, a Monday.
    st->wDayOfWeek = static_cast<WORD>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
    st->wHour = static_cast<WORD>(msOfDay / 3600000);
    st->wMinute = static_cast<WORD>(msOfDay / 60000 % 60);
    st->wSecond = static_cast<WORD>(msOfDay / 1000 % 60);
    st->wMilliseconds = static_cast<WORD>(msOfDay % 1000);
}

// A DATE's calendar day (relative to 1899-12-30) and milliseconds into it. The fraction of a
// negative DATE counts forward from midnight too: -1.25 is 1899-12-29 06:00.
void SplitDate(DATE date, int64_t& day, double& fraction) {
    double whole = std::trunc(date);
    day = static_cast<int64_t>(whole);
    fraction = std::fabs(date - whole);
}

DATE JoinDate(int64_t day, double fraction) {
    // For negative days the fraction is subtracted, as SplitDate expects: day -1 at 06:00 becomes
    // -1.25, where adding would give -0.75 and read back as 18:00 on day 0.
    return day >= 0 ? static_cast<double>(day) + fraction : static_cast<double>(day) - fraction;
}

// The offset of local time from UTC, in seconds, in force at `utcSeconds`.
bool LocalOffset(int64_t utcSeconds, long& offset) {
    time_t t = static_cast<time_t>(utcSeconds);
    tm local{};
    // localtime_r fills the caller's own tm, so threads do not share a buffer; it returns null
    // when the year does not fit.
    if (!localtime_r(&t, &local))
        return false;
    offset = local.tm_gmtoff;
    return true;
}

}  // namespace

HRESULT CoFileTimeNow(FILETIME* now) {
    if (!now)
        return E_INVALIDARG;
    GetSystemTimeAsFileTime(now);
    return S_OK;
}

void GetSystemTimeAsFileTime(FILETIME* now) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // One tick is 100 ns, so the nanoseconds are divided by 100 and any remainder is dropped.
    uint64_t ticks = kFileTimeUnixEpoch + static_cast<uint64_t>(ts.tv_sec) * kTicksPerSecond +
                     static_cast<uint64_t>(ts.tv_nsec) / 100;
    *now = FileTimeFromUInt64(ticks);
}

void GetSystemTime(SYSTEMTIME* now) {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    FileTimeToSystemTime(&ft, now);
}

void GetLocalTime(SYSTEMTIME* now) {
    FILETIME ft, local;
    GetSystemTimeAsFileTime(&ft);
    // If the zone offset cannot be found, the UTC reading is used so that *now is still filled.
    if (!FileTimeToLocalFileTime(&ft, &local))
        local = ft;
    FileTimeToSystemTime(&local, now);
}

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
    if (!ft || !st)
        return FALSE;
    uint64_t ticks = FileTimeToUInt64(*ft);
    if (ticks > 0x7FFFFFFFFFFFFFFFULL)
        return FALSE;
    auto days = static_cast<int64_t>(ticks / kTicksPerDay);
    // Ticks below a millisecond are cut off, not rounded, so the result never runs past the end of
    // the day.
    auto ms = static_cast<int64_t>(ticks % kTicksPerDay) / kTicksPerMs;
    FillSystemTime(days + kDays1601, ms, st);
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
    // wDayOfWeek is not checked. The year limit keeps the tick count within the signed 64-bit
    // range.
    if (!st || !ft || !ValidFields(*st, 1601, 30827))
        return FALSE;
    int64_t days = DaysFromCivil(st->wYear, st->wMonth, st->wDay) - kDays1601;
    int64_t ms = ((st->wHour * 60 + st->wMinute) * 60 + st->wSecond) * 1000LL + st->wMilliseconds;
    *ft = FileTimeFromUInt64(static_cast<uint64_t>(days * kTicksPerDay + ms * kTicksPerMs));
    return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local) {
    if (!utc || !local)
        return FALSE;
    auto ticks = static_cast<int64_t>(FileTimeToUInt64(*utc));
    // A value above 0x7FFFFFFFFFFFFFFF turns negative in the cast and is refused here.
    if (ticks < 0)
        return FALSE;
    long offset = 0;
    if (!LocalOffset((ticks - static_cast<int64_t>(kFileTimeUnixEpoch)) / kTicksPerSecond, offset))
        return FALSE;
    int64_t result = ticks + static_cast<int64_t>(offset) * kTicksPerSecond;
    if (result < 0)
        return FALSE;
    *local = FileTimeFromUInt64(static_cast<uint64_t>(result));
    return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc) {
    if (!local || !utc)
        return FALSE;
    auto ticks = static_cast<int64_t>(FileTimeToUInt64(*local));
    if (ticks < 0)
        return FALSE;
    int64_t localSeconds = (ticks - static_cast<int64_t>(kFileTimeUnixEpoch)) / kTicksPerSecond;
    // First guess with the offset at the local reading taken as UTC, then correct it with the
    // offset in force at the guessed instant (differs only near a daylight-saving change).
    long offset = 0;
    if (!LocalOffset(localSeconds, offset))
        return FALSE;
    long second = offset;
    // Suppose the offset goes from -5 h to -4 h at 07:00 UTC. Local 03:30 first gets -5 h, which
    // guesses 08:30 UTC; the offset there is -4 h, so the answer is 07:30 UTC.
    if (!LocalOffset(localSeconds - offset, second))
        return FALSE;
    int64_t result = ticks - static_cast<int64_t>(second) * kTicksPerSecond;
    if (result < 0)
        return FALSE;
    *utc = FileTimeFromUInt64(static_cast<uint64_t>(result));
    return TRUE;
}

INT SystemTimeToVariantTime(const SYSTEMTIME* st, DATE* date) {
    // Milliseconds play no part in the result, yet a value above 999 still fails the check.
    if (!st || !date || !ValidFields(*st, 100, 9999))
        return FALSE;
    int64_t day = DaysFromCivil(st->wYear, st->wMonth, st->wDay) - kDays1899;
    double fraction = ((st->wHour * 60.0 + st->wMinute) * 60.0 + st->wSecond) / 86400.0;
    *date = JoinDate(day, fraction);
    return TRUE;
}

INT VariantTimeToSystemTime(DATE date, SYSTEMTIME* st) {
    // Written as a negated range test so that NaN, for which every comparison is false, is refused
    // too.
    if (!st || !(date > kMinDate - 1.0 && date < kMaxDate + 1.0 - 1e-9))
        return FALSE;
    int64_t day;
    double fraction;
    SplitDate(date, day, fraction);
    auto seconds = static_cast<int64_t>(std::nearbyint(fraction * 86400.0));
    // The fraction counts forward even for negative dates, so the carry is ++day on both sides of
    // zero: -1.9999999 rounds to day 0 at 00:00.
    if (seconds >= 86400) {  // rounded up to the next calendar day
        seconds -= 86400;
        ++day;
    }
    int64_t days = day + kDays1899;
    int64_t y;
    unsigned m, d;
    CivilFromDays(days, y, m, d);
    // The range test above lets through values that land in year 10000, so the year is checked
    // again once rounding is done.
    if (y < 100 || y > 9999)
        return FALSE;
    FillSystemTime(days, seconds * 1000, st);
    return TRUE;
}

DATE FileTimeToDate(const FILETIME& ft) {
    auto ms = static_cast<int64_t>(FileTimeToUInt64(ft) / kTicksPerMs);
    // Adding kDays1601 - kDays1899 (-109205) moves the day count to the DATE epoch, so a zero
    // FILETIME gives -109205.0.
    int64_t day = ms / kMsPerDay + kDays1601 - kDays1899;
    double fraction = static_cast<double>(ms % kMsPerDay) / kMsPerDay;
    return JoinDate(day, fraction);
}

BOOL DateToFileTime(DATE date, FILETIME* ft) {
    if (!ft || !(date > kMinDate - 1.0 && date < kMaxDate + 1.0))
        return FALSE;
    int64_t day;
    double fraction;
    SplitDate(date, day, fraction);
    auto ms = static_cast<int64_t>(std::nearbyint(fraction * kMsPerDay));
    int64_t days = day + kDays1899 - kDays1601;
    // If rounding brings ms to a full 86400000, this sum carries it into the next day without a
    // special case.
    int64_t total = days * kMsPerDay + ms;
    if (total < 0)
        return FALSE;
    *ft = FileTimeFromUInt64(static_cast<uint64_t>(total) * kTicksPerMs);
    return TRUE;
}
