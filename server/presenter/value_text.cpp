/*
 * Turns a tag's variant value and quality word into one display string. TagValueText first has
 * PlainValueText format the value by its variant type, through the small number and time helpers,
 * and then lets two bits of the quality keep, extend or replace that text. The functions share no
 * state, so the result depends on the arguments and, for dates and strings, on the process's time
 * zone and code page.
 */
#include "server/presenter/value_text.h"

#include <charconv>
#include <cstdio>

#include "platform/types/bstr.h"
#include "platform/types/codepage.h"
#include "platform/types/filetime.h"

namespace {

constexpr WORD kQualityMask = 0xC0;
constexpr WORD kQualityUncertain = 0x40;
constexpr WORD kQualityBad = 0x00;

// "%g" as the C locale prints it: to_chars never follows the locale a window may set.
std::string RealText(double value) {
    // The 6 is the count of significant digits, so 1234567.0 gives "1.23457e+06". Text that short
    // always fits in 64 bytes, which is why only result.ptr is read; to_chars writes no
    // terminating zero, so the end pointer sets the length.
    char buffer[64];
    auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
    return std::string(buffer, result.ptr);
}

std::string SignedText(long value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%ld", value);
    return buffer;
}

std::string UnsignedText(unsigned long value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%lu", value);
    return buffer;
}

// The time of day of a UTC date in local time; "???" when a step of the conversion fails.
std::string LocalTimeOfDayText(DATE utcDate) {
    SYSTEMTIME utc{}, local{};
    FILETIME utcTime{}, localTime{};
    if (!VariantTimeToSystemTime(utcDate, &utc) || !SystemTimeToFileTime(&utc, &utcTime) ||
        !FileTimeToLocalFileTime(&utcTime, &localTime) || !FileTimeToSystemTime(&localTime, &local))
        return "???";
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", local.wHour, local.wMinute,
                  local.wSecond);
    return buffer;
}

std::string PlainValueText(const VARIANT& value, BOOL enableProcessing, const std::string& unit) {
    switch (V_VT(&value)) {
        case VT_I1:
            return SignedText(static_cast<signed char>(V_I1(&value)));
        case VT_I2:
            return SignedText(V_I2(&value));
        case VT_I4:
            return SignedText(V_I4(&value));
        case VT_UI1:
            return UnsignedText(V_UI1(&value));
        case VT_UI2:
            return UnsignedText(V_UI2(&value));
        case VT_UI4:
            return UnsignedText(V_UI4(&value));
        case VT_R4:
            return RealText(V_R4(&value));
        case VT_R8:
            return enableProcessing ? RealText(V_R8(&value)) + unit : RealText(V_R8(&value));
        case VT_BOOL:
            return V_BOOL(&value) ? "On" : "Off";
        case VT_BSTR:
            return WideToMultiByte(BstrView(V_BSTR(&value)), CP_ACP);
        case VT_DATE:
            return LocalTimeOfDayText(V_DATE(&value));
        default:
            return "?";
    }
}

}  // namespace

std::string TagValueText(const VARIANT& value, WORD quality, BOOL enableProcessing,
                         const std::string& unit) {
    std::string text = PlainValueText(value, enableProcessing, unit);
    // The mask drops the low six bits and the high byte, so 0x44 counts as uncertain (0x40). Both
    // 0x80 and 0xC0 reach the default and leave the text alone.
    switch (quality & kQualityMask) {
        case kQualityUncertain:
            return text + " (Uncertain)";
        case kQualityBad:
            return "Bad";
        default:
            return text;
    }
}
