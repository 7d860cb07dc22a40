// Time stamps: FILETIME (100-ns units since 1601-01-01 UTC), SYSTEMTIME (calendar fields) and
// the OLE Automation DATE (days since 1899-12-30, time of day as the fraction).
#pragma once

#include <cstdint>

#include "platform/types/hresult.h"
#include "platform/types/wintypes.h"

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
static_assert(sizeof(FILETIME) == 8, "FILETIME is 8 bytes");

struct SYSTEMTIME {
    WORD wYear;       // 1601..30827
    WORD wMonth;      // 1..12
    WORD wDayOfWeek;  // 0 = Sunday; ignored on input
    WORD wDay;        // 1..31
    WORD wHour;       // 0..23
    WORD wMinute;     // 0..59
    WORD wSecond;     // 0..59
    WORD wMilliseconds;
};

constexpr uint64_t FileTimeToUInt64(const FILETIME& ft) {
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
constexpr FILETIME FileTimeFromUInt64(uint64_t value) {
    return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

// The current UTC time as a FILETIME. Always S_OK.
HRESULT CoFileTimeNow(FILETIME* now);
void GetSystemTimeAsFileTime(FILETIME* now);
void GetSystemTime(SYSTEMTIME* now);  // UTC
void GetLocalTime(SYSTEMTIME* now);   // local time of the process's time zone (TZ)

// Calendar fields of a FILETIME (wDayOfWeek filled in). FALSE when the value is above
// 0x7FFFFFFFFFFFFFFF.
BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st);
// FALSE when a field is out of range (month, day of that month, hour, minute, second,
// milliseconds > 999, year outside 1601..30827).
BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft);

// UTC <-> local time of the process's time zone, with the offset (and daylight saving) in
// force at that instant. FALSE when the result would be out of range.
BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local);
BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc);

// SYSTEMTIME -> DATE; as OLE Automation does, milliseconds are ignored. Returns FALSE (0) for
// invalid fields. Years 100..9999 are accepted.
INT SystemTimeToVariantTime(const SYSTEMTIME* st, DATE* date);
// DATE -> SYSTEMTIME rounded to the nearest second (wMilliseconds 0). FALSE outside
// -657434 (year 100) .. 2958465.99999 (year 9999).
INT VariantTimeToSystemTime(DATE date, SYSTEMTIME* st);

// FILETIME <-> DATE to the millisecond (no rounding to seconds). DateToFileTime returns FALSE
// for dates before 1601 or outside the DATE range.
DATE FileTimeToDate(const FILETIME& ft);
BOOL DateToFileTime(DATE date, FILETIME* ft);

constexpr DATE kMinDate = -657434.0;         // 0100-01-01
constexpr DATE kMaxDate = 2958465.99999999;  // 9999-12-31 23:59:59.999
