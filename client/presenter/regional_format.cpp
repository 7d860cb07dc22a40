// Regional date and time texts.
#include "client/presenter/regional_format.h"

#include <langinfo.h>

#include <chrono>
#include <ctime>

#include "platform/types/codepage.h"

namespace vistel {

namespace {

// Expands the composite conversions into the simple ones.
std::string Expand(std::string_view pattern) {
    // A single pass: "%T" becomes "%H:%M:%S", while other conversions pass through unchanged, as
    // does a lone '%' at the end. In "%-d" the pair "%-" is copied first and the 'd' follows as
    // plain text, so the flag survives for the parser.
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%' || i + 1 >= pattern.size()) {
            out += pattern[i];
            continue;
        }
        char c = pattern[++i];
        switch (c) {
            case 'D':
                out += "%m/%d/%y";
                break;
            case 'F':
                out += "%Y-%m-%d";
                break;
            case 'T':
                out += "%H:%M:%S";
                break;
            case 'R':
                out += "%H:%M";
                break;
            case 'r':
                out += "%I:%M:%S %p";
                break;
            default:
                out += '%';
                out += c;
        }
    }
    return out;
}

std::u16string Wide(std::string_view s) {
    return Utf8ToWide(s);
}

// The width counts only with leadingZero: 7 gives "07" or "7". Numbers longer than the width are
// not cut.
std::u16string Number(int n, bool leadingZero, int width = 2) {
    std::string digits = std::to_string(n);
    if (leadingZero)
        while (static_cast<int>(digits.size()) < width)
            digits.insert(digits.begin(), '0');
    return Wide(digits);
}

// The capacity includes room for a terminator, so a text of 10 characters needs 11; with 10 it is
// replaced by nine '#'. Zero is handled first because capacity - 1 would wrap around.
std::u16string Fit(std::u16string text, size_t capacity) {
    if (capacity == 0)
        return {};
    if (text.size() > capacity - 1)
        return std::u16string(capacity - 1, u'#');
    return text;
}

}  // namespace

RegionalFormat RegionalFormatFromPatterns(std::string_view datePattern,
                                          std::string_view timePattern, std::string_view am,
                                          std::string_view pm) {
    // Whatever the patterns do not determine keeps the value RegionalFormat starts with.
    RegionalFormat f;
    // Date: the order in which day, month and year appear, and the text between the first two.
    std::string date = Expand(datePattern);
    // For "%d.%m.%Y" the loop collects the order "dmy" and the separator ".".
    std::string order, separator;
    for (size_t i = 0; i < date.size(); ++i) {
        if (date[i] == '%' && i + 1 < date.size()) {
            char c = date[++i];
            bool unpadded = false;
            if (c == '-' && i + 1 < date.size()) {
                unpadded = true;
                c = date[++i];
            }
            if (c == 'd' || c == 'e') {
                order += 'd';
                // 'e' is the space-padded day of strftime, so it counts as having no leading zero,
                // just like "%-d".
                f.dayLeadingZero = c == 'd' && !unpadded;
            } else if (c == 'm') {
                order += 'm';
                f.monthLeadingZero = !unpadded;
            } else if (c == 'y' || c == 'Y') {
                order += 'y';
                f.fourDigitYear = c == 'Y';
            }
            continue;
        }
        // True only between the first and second date field. In "%a %d/%m/%Y" the weekday adds
        // nothing to the order, so the space after it is ignored and the separator is "/".
        if (order.size() == 1)
            separator += date[i];
    }
    // Only the start of the order matters: "dm" means day first, "y" year first, and anything
    // else, an empty order included, falls to month first.
    if (order.rfind("dm", 0) == 0)
        f.order = RegionalFormat::DateOrder::DayMonthYear;
    else if (order.rfind("y", 0) == 0)
        f.order = RegionalFormat::DateOrder::YearMonthDay;
    else
        f.order = RegionalFormat::DateOrder::MonthDayYear;
    if (!separator.empty())
        f.dateSeparator = Wide(separator);

    // Time: the hour's conversion, and the text after the hour.
    std::string time = Expand(timePattern);
    std::string timeSeparator;
    bool afterHour = false, done = false;
    for (size_t i = 0; i < time.size() && !done; ++i) {
        if (time[i] == '%' && i + 1 < time.size()) {
            char c = time[++i];
            bool unpadded = false;
            if (c == '-' && i + 1 < time.size()) {
                unpadded = true;
                c = time[++i];
            }
            switch (c) {
                case 'H':
                case 'k':
                case 'I':
                case 'l':
                    f.clock24 = c == 'H' || c == 'k';
                    f.hourLeadingZero = (c == 'H' || c == 'I') && !unpadded;
                    afterHour = true;
                    break;
                default:
                    // The first other conversion after the hour ends the scan, so "%H:%M:%S"
                    // yields ":". Before the hour it changes nothing, which lets a pattern begin
                    // with "%p".
                    done = afterHour;
            }
            continue;
        }
        if (afterHour)
            timeSeparator += time[i];
    }
    if (!timeSeparator.empty())
        f.timeSeparator = Wide(timeSeparator);
    if (!am.empty())
        f.am = Wide(am);
    if (!pm.empty())
        f.pm = Wide(pm);
    return f;
}

RegionalFormat ProcessRegionalFormat() {
    // nl_langinfo reads the current C locale, so the result depends on setlocale having been
    // called; without it the patterns are those of the "C" locale.
    return RegionalFormatFromPatterns(nl_langinfo(D_FMT), nl_langinfo(T_FMT), nl_langinfo(AM_STR),
                                      nl_langinfo(PM_STR));
}

LocalTime LocalTimeNow() {
    // Seconds and milliseconds both come from this one reading, so they cannot fall on different
    // sides of a second boundary.
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    // The reentrant form writes into the caller's own buffer, which matters because
    // EventLogStore::Log stamps entries on any thread.
    localtime_r(&seconds, &local);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    LocalTime t;
    // tm counts years from 1900 and months from 0.
    t.year = local.tm_year + 1900;
    t.month = local.tm_mon + 1;
    t.day = local.tm_mday;
    t.hour = local.tm_hour;
    t.minute = local.tm_min;
    t.second = local.tm_sec;
    t.millisecond = static_cast<int>(ms.count());
    return t;
}

std::u16string FormatDate(const RegionalFormat& f, const LocalTime& t, size_t capacity) {
    std::u16string day = Number(t.day, f.dayLeadingZero);
    std::u16string month = Number(t.month, f.monthLeadingZero);
    // The two-digit form is always padded: 2005 % 100 is 5, shown as "05".
    std::u16string year = f.fourDigitYear ? Number(t.year, true, 4) : Number(t.year % 100, true);
    const std::u16string& s = f.dateSeparator;
    std::u16string text;
    switch (f.order) {
        case RegionalFormat::DateOrder::MonthDayYear:
            text = month + s + day + s + year;
            break;
        case RegionalFormat::DateOrder::DayMonthYear:
            text = day + s + month + s + year;
            break;
        case RegionalFormat::DateOrder::YearMonthDay:
            text = year + s + month + s + day;
            break;
    }
    return Fit(text, capacity);
}

std::u16string FormatTime(const RegionalFormat& f, const LocalTime& t, size_t capacity) {
    int second = t.second, minute = t.minute, hour = t.hour;
    // Rounds to the nearest second and carries upwards: 23:59:59.500 becomes 00:00:00. The carry
    // works on local copies, so the caller's time stays unchanged.
    if (t.millisecond >= 500 && ++second == 60) {
        second = 0;
        if (++minute == 60) {
            minute = 0;
            hour = (hour + 1) % 24;
        }
    }
    int shown = hour;
    if (!f.clock24) {
        // On the 12-hour clock 13 becomes 1, while 0 and 12 both become 12.
        shown = hour % 12;
        if (shown == 0)
            shown = 12;
    }
    const std::u16string& s = f.timeSeparator;
    std::u16string text =
        Number(shown, f.hourLeadingZero) + s + Number(minute, true) + s + Number(second, true);
    // Uses the hour after rounding, not the one shown: 11:59:59.700 becomes 12:00:00 and takes the
    // pm text.
    if (!f.clock24)
        text += u" " + (hour < 12 ? f.am : f.pm);
    return Fit(text, capacity);
}

}  // namespace vistel
