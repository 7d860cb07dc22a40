// The date and time texts of the event log in the user's regional formats: date order and
// separator, leading zeros of day and month, two- or four-digit years; 12- or 24-hour clock,
// leading zero of the hour, time separator and the morning and afternoon designators.
//
// This platform has no legacy regional settings: the formats come from the process locale's
// date and time patterns (LC_TIME), read again when the application is told the locale changed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vistel {

struct RegionalFormat {
    enum class DateOrder { MonthDayYear, DayMonthYear, YearMonthDay };
    DateOrder order = DateOrder::MonthDayYear;
    std::u16string dateSeparator = u"/";
    bool dayLeadingZero = true;
    bool monthLeadingZero = true;
    bool fourDigitYear = false;
    bool clock24 = true;
    bool hourLeadingZero = true;
    std::u16string timeSeparator = u":";
    std::u16string am = u"am";
    std::u16string pm = u"pm";
};

// From strftime patterns (%d %e %m %y %Y, %H %k %I %l %p and the composites %D %F %T %R %r).
// Empty designators keep the defaults.
RegionalFormat RegionalFormatFromPatterns(std::string_view datePattern,
                                          std::string_view timePattern, std::string_view am = {},
                                          std::string_view pm = {});
// The process locale's patterns.
RegionalFormat ProcessRegionalFormat();

struct LocalTime {
    int year = 1601, month = 1, day = 1;
    int hour = 0, minute = 0, second = 0, millisecond = 0;
};
LocalTime LocalTimeNow();

// The cell texts; a text longer than capacity - 1 characters shows as capacity - 1 "#".
constexpr size_t kCellCapacity = 32;
std::u16string FormatDate(const RegionalFormat& format, const LocalTime& time,
                          size_t capacity = kCellCapacity);
// Time of day with seconds; 500 ms or more round the seconds up, carrying into minutes and hours
// (23:59:59.5 shows as midnight).
std::u16string FormatTime(const RegionalFormat& format, const LocalTime& time,
                          size_t capacity = kCellCapacity);

}  // namespace vistel
