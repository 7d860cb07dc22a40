/*
 * Converts, copies and clears tagged VARIANT values and manages the SAFEARRAY blocks they can own.
 * A conversion resolves a by-reference source to a borrowed view, then takes a scalar path or an
 * array path that converts element by element through the same public entry. Numeric targets share
 * an intermediate form, while text is formatted straight from the source type. The result is built
 * apart from the destination, which is replaced only after success, so converting in place works.
 * Arrays carry their element type in a prefix before the header, and copying and freeing rely on
 * it or on the feature flags.
 */
#include "platform/types/variant.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <regex>
#include <string>

#include "platform/types/codepage.h"
#include "platform/types/filetime.h"

namespace {

// --- types ----------------------------------------------------------------------------------

bool IsScalar(VARTYPE t) {
    // Types that carry data by value, and so may also be array elements or by-reference targets.
    // VT_EMPTY, VT_NULL and VT_VARIANT are left to IsValidVariantType, which has its own rule for
    // them.
    switch (t) {
        case VT_I1:
        case VT_I2:
        case VT_I4:
        case VT_INT:
        case VT_I8:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
        case VT_UINT:
        case VT_UI8:
        case VT_R4:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
        case VT_BSTR:
        case VT_BOOL:
        case VT_ERROR:
            return true;
        default:
            return false;
    }
}

// Whether a VARIANT may carry type vt here.
bool IsValidVariantType(VARTYPE vt) {
    VARTYPE base = vt & VT_TYPEMASK;
    VARTYPE flags = vt & ~VT_TYPEMASK;
    if (flags & ~(VT_ARRAY | VT_BYREF))
        return false;
    // A bare VT_VARIANT is refused: it is valid only behind a pointer or as an element type.
    // VT_ARRAY | VT_VARIANT passes, VT_ARRAY | VT_EMPTY does not.
    if (flags == 0)
        return base == VT_EMPTY || base == VT_NULL || IsScalar(base);
    return IsScalar(base) || base == VT_VARIANT;
}

// --- SAFEARRAY blocks -------------------------------------------------------------------------

// 16 bytes before every SAFEARRAY hold its element type.
struct SafeArrayPrefix {
    VARTYPE vt;
    WORD reserved1;
    DWORD reserved2;
    uint64_t reserved3;
};
// PrefixOf steps back by this size and SafeArrayCreate steps forward by it. At 16 bytes the prefix
// also leaves the SAFEARRAY on a 16-byte boundary when the block starts on one.
static_assert(sizeof(SafeArrayPrefix) == 16);

// Gives the start of the allocation, which is the address free needs. It holds for arrays laid out
// by SafeArrayCreate.
SafeArrayPrefix* PrefixOf(SAFEARRAY* psa) {
    return reinterpret_cast<SafeArrayPrefix*>(reinterpret_cast<char*>(psa) -
                                              sizeof(SafeArrayPrefix));
}

void* ElementAt(SAFEARRAY* psa, size_t index) {
    return static_cast<char*>(psa->pvData) + index * psa->cbElements;
}

// Offset (in elements) of an index vector, or false when an index is out of bounds.
bool CellIndex(SAFEARRAY* psa, const LONG* rgIndices, size_t& index) {
    // The first index varies fastest. With bounds of 3 and 4 elements and lower bounds 0, indices
    // (2, 1) give 2 * 1 + 1 * 3 = 5.
    size_t offset = 0, stride = 1;
    for (USHORT d = 0; d < psa->cDims; ++d) {
        const SAFEARRAYBOUND& b = psa->rgsabound[d];
        // Widened to 64 bits so that subtracting the lower bound can't overflow. An index below
        // the bound comes out negative and is refused, such as index 0 with lower bound 1.
        int64_t i = static_cast<int64_t>(rgIndices[d]) - b.lLbound;
        if (i < 0 || i >= static_cast<int64_t>(b.cElements))
            return false;
        offset += static_cast<size_t>(i) * stride;
        stride *= b.cElements;
    }
    index = offset;
    return true;
}

// Prefers the exact type in the prefix. Without it the flags still identify strings and variants;
// VT_EMPTY means the type is unknown, which SafeArrayGetVartype reports as an error.
VARTYPE ElementType(SAFEARRAY* psa) {
    if (psa->fFeatures & FADF_HAVEVARTYPE)
        return PrefixOf(psa)->vt;
    if (psa->fFeatures & FADF_BSTR)
        return VT_BSTR;
    if (psa->fFeatures & FADF_VARIANT)
        return VT_VARIANT;
    return VT_EMPTY;
}

// Releases what the elements own and leaves the data block to SafeArrayDestroy. Plain types own
// nothing, so only strings and variants are walked.
void FreeElements(SAFEARRAY* psa) {
    if (!psa->pvData)
        return;
    size_t count = SafeArrayElementCount(psa);
    if (psa->fFeatures & FADF_BSTR) {
        for (size_t i = 0; i < count; ++i) {
            auto* b = static_cast<BSTR*>(ElementAt(psa, i));
            SysFreeString(*b);
            *b = nullptr;
        }
    } else if (psa->fFeatures & FADF_VARIANT) {
        for (size_t i = 0; i < count; ++i)
            VariantClear(static_cast<VARIANT*>(ElementAt(psa, i)));
    }
}

// Copies by byte length, not up to a terminator, so embedded zeros survive. Null stays null, so
// callers detect a failed allocation as a non-null source with a null copy.
BSTR CopyBstr(BSTR b) {
    return b ? SysAllocStringByteLen(reinterpret_cast<const char*>(b), SysStringByteLen(b))
             : nullptr;
}

// --- numbers and text -----------------------------------------------------------------------

// A source value reduced to what the numeric conversions need.
struct Value {
    // Selects which field below is meaningful, so readers switch on it first. Signed and Unsigned
    // are separate so that everything from INT64_MIN to UINT64_MAX is held exactly.
    enum Kind { Empty, Signed, Unsigned, Real, Currency, Bool } kind = Empty;
    int64_t s = 0;  // Signed, Currency (scaled by 10000), Bool (-1 / 0)
    uint64_t u = 0;
    double d = 0;
    bool outsideInt64 = false;  // Real read from integer text outside the 64-bit ranges
};

bool IsSpace(char16_t c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The trimmed text as ASCII, or false when it holds other characters.
bool ToAscii(std::u16string_view text, std::string& out) {
    // Only the ends are trimmed; inner blanks stay for the parsers to judge. Text of blanks alone
    // succeeds with an empty result, which ParseNumber and ParseDate then refuse.
    size_t b = 0, e = text.size();
    while (b < e && IsSpace(text[b]))
        ++b;
    while (e > b && IsSpace(text[e - 1]))
        --e;
    out.clear();
    for (size_t i = b; i < e; ++i) {
        if (text[i] >= 0x80)
            return false;
        out.push_back(static_cast<char>(text[i]));
    }
    return true;
}

// Decimal number in the English locale: [sign] digits [. digits] [e [sign] digits].
HRESULT ParseNumber(std::u16string_view text, Value& out) {
    // Checks the grammar by hand, then picks an exact integer path or the double path. The result
    // is Signed if it fits int64_t, Unsigned if it fits only uint64_t, else Real. A point or
    // exponent forces Real, so "5" gives Signed and "5.0" gives Real. On failure out is left
    // alone.
    std::string s;
    if (!ToAscii(text, s) || s.empty())
        return DISP_E_TYPEMISMATCH;
    size_t i = 0;
    bool negative = false;
    if (s[i] == '+' || s[i] == '-')
        negative = s[i++] == '-';
    size_t intStart = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
        ++i;
    size_t intDigits = i - intStart;
    size_t fracDigits = 0;
    bool real = false;
    if (i < s.size() && s[i] == '.') {
        real = true;
        ++i;
        size_t f = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            ++i;
        fracDigits = i - f;
    }
    // Digits may be missing on one side of the point but not on both: ".5" passes, "." and "+" do
    // not.
    if (intDigits + fracDigits == 0)
        return DISP_E_TYPEMISMATCH;
    bool negativeExponent = false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        real = true;
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            negativeExponent = s[i++] == '-';
        size_t e = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            ++i;
        if (i == e)
            return DISP_E_TYPEMISMATCH;
    }
    if (i != s.size())
        return DISP_E_TYPEMISMATCH;

    // Leading zeros carry no magnitude; counting them would send long integer texts through
    // the double path and lose their low digits.
    size_t firstDigit = intStart;
    // Stops before the last digit, so "000" still keeps one zero.
    while (firstDigit + 1 < intStart + intDigits && s[firstDigit] == '0')
        ++firstDigit;
    size_t significantDigits = intStart + intDigits - firstDigit;
    // UINT64_MAX has 20 digits, so longer integers can't fit, and any 20 digits stay well inside
    // 128 bits while the magnitude is built.
    if (!real && significantDigits <= 20) {
        unsigned __int128 magnitude = 0;
        for (size_t k = firstDigit; k < intStart + intDigits; ++k)
            magnitude = magnitude * 10 + static_cast<unsigned>(s[k] - '0');
        // A negative value may reach 2^63, one more than the positive limit, so
        // "-9223372036854775808" stays exact. The negation runs in 128 bits because 2^63 has no
        // int64_t form.
        if (negative && magnitude <= static_cast<unsigned __int128>(1) << 63) {
            out.kind = Value::Signed;
            out.s = static_cast<int64_t>(-static_cast<__int128>(magnitude));
            return S_OK;
        }
        // "9223372036854775808" is one above INT64_MAX and becomes Unsigned;
        // "18446744073709551616" fits neither type and falls through to the double path.
        if (!negative && magnitude <= std::numeric_limits<uint64_t>::max()) {
            if (magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                out.kind = Value::Signed;
                out.s = static_cast<int64_t>(magnitude);
            } else {
                out.kind = Value::Unsigned;
                out.u = static_cast<uint64_t>(magnitude);
            }
            return S_OK;
        }
    }
    // from_chars accepts a leading minus but no plus, so the plus is skipped.
    const char* begin = s.data() + (s[0] == '+' ? 1 : 0);
    double d = 0;
    auto [ptr, ec] = std::from_chars(begin, s.data() + s.size(), d);
    if (ec == std::errc::result_out_of_range) {
        // from_chars uses one error code for too large and too small. A text with a negative
        // exponent, such as 1e-400, goes on to become zero; 1e400 overflows.
        if (!negativeExponent)
            return DISP_E_OVERFLOW;
        d = negative ? -0.0 : 0.0;  // too small: underflows to zero
    } else if (ec != std::errc() || ptr != s.data() + s.size()) {
        return DISP_E_TYPEMISMATCH;
    }
    out.kind = Value::Real;
    out.d = d;
    // An integer text too large for 64 bits may round to a double that an integer target
    // would accept (-2^63 for "-9223372036854775809"): integer targets must overflow instead.
    out.outsideInt64 = !real;
    return S_OK;
}

// --- dates as text ----------------------------------------------------------------------------

// Parses "M/D/YYYY", "YYYY-MM-DD" (or with '/'), each with an optional time, or a time alone
// ("h:mm[:ss[.fff]] [AM|PM]"), into a DATE.
bool ParseDate(std::u16string_view text, DATE& date) {
    // No date text is longer than this; the bound also keeps the regex matcher, which recurses
    // per character, safe from long client-supplied strings.
    constexpr size_t kMaxDateText = 64;
    std::string s;
    if (text.size() > 4 * kMaxDateText || !ToAscii(text, s) || s.empty() || s.size() > kMaxDateText)
        return false;
    // Captures three numbers, the two separators between them, and whatever follows blanks or a T,
    // which kTime matches later. Both patterns are static so they are compiled once.
    static const std::regex kDate(R"(^(\d{1,4})([-/])(\d{1,2})([-/])(\d{1,4})(?:(?:\s+|T)(.*))?$)");
    static const std::regex kTime(
        R"(^(\d{1,2}):(\d{1,2})(?::(\d{1,2})(\.\d+)?)?\s*([AaPp][Mm])?$)");
    std::smatch m;
    // Day zero of the DATE scale. A time alone keeps this day, so the whole part of its DATE is 0.
    int year = 1899, month = 12, day = 30;
    std::string timeText;
    bool haveDate = false;
    if (std::regex_match(s, m, kDate)) {
        // The pattern matches each separator on its own, so a mix such as 2024-01/05 has to be
        // refused here.
        if (m[2].str() != m[4].str())
            return false;
        haveDate = true;
        // Four leading digits mean year first, with either separator. Otherwise the order is
        // month, day, year, and only slashes are accepted.
        if (m[1].length() == 4) {
            year = std::stoi(m[1]);
            month = std::stoi(m[3]);
            day = std::stoi(m[5]);
        } else {
            if (m[2].str() != "/")
                return false;
            month = std::stoi(m[1]);
            day = std::stoi(m[3]);
            year = std::stoi(m[5]);
            // Two-digit years split at 30: 29 becomes 2029 and 30 becomes 1930. Three-digit years
            // are taken as written.
            if (m[5].length() <= 2)
                year += year < 30 ? 2000 : 1900;
        }
        timeText = m[6].matched ? m[6].str() : std::string();
    } else {
        timeText = s;
    }
    int hour = 0, minute = 0, second = 0;
    double fractionSeconds = 0;
    if (!timeText.empty()) {
        std::smatch t;
        if (!std::regex_match(timeText, t, kTime))
            return false;
        hour = std::stoi(t[1]);
        minute = std::stoi(t[2]);
        second = t[3].matched ? std::stoi(t[3]) : 0;
        if (t[4].matched) {
            // from_chars, not strtod: the decimal point is "." whatever the C locale says.
            const std::string fraction = t[4].str();
            std::from_chars(fraction.data(), fraction.data() + fraction.size(), fractionSeconds);
        }
        if (t[5].matched) {
            bool pm = t[5].str()[0] == 'P' || t[5].str()[0] == 'p';
            if (hour < 1 || hour > 12)
                return false;
            // The remainder turns 12 into 0, so 12 AM is hour 0, 12 PM is 12 and 1 PM is 13.
            hour = hour % 12 + (pm ? 12 : 0);
        }
    } else if (!haveDate) {
        return false;
    }
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(year);
    st.wMonth = static_cast<WORD>(month);
    st.wDay = static_cast<WORD>(day);
    st.wHour = static_cast<WORD>(hour);
    st.wMinute = static_cast<WORD>(minute);
    st.wSecond = static_cast<WORD>(second);
    // The patterns limit the number of digits, not the values, so 13/40/2024 or 25:61 gets this
    // far and is refused here.
    if (year < 0 || year > 9999 || month > 12 || day > 31 || hour > 23 || minute > 59 ||
        second > 59 || !SystemTimeToVariantTime(&st, &date))
        return false;
    if (fractionSeconds > 0) {
        double extra = fractionSeconds / 86400.0;
        // The time part of a DATE is a magnitude even before day zero: -1.25 is 6 AM on
        // 1899-12-29. Moving later within such a day therefore means moving away from zero.
        date += date >= 0 ? extra : -extra;
    }
    return true;
}

// Maps each char to one UTF-16 unit, which holds for ASCII. The callers pass digits, punctuation
// and fixed English words.
std::u16string Widen(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// Prints month/day/year and a 12-hour time, dropping a part that says nothing: the date on day
// zero, the time at midnight. DATE 0 is both and still prints 12:00:00 AM. hr is set on success as
// well as on failure.
std::u16string FormatDate(DATE date, HRESULT& hr) {
    SYSTEMTIME st{};
    if (!VariantTimeToSystemTime(date, &st)) {
        hr = DISP_E_OVERFLOW;
        return {};
    }
    char buffer[64];
    std::string out;
    bool dayZero = st.wYear == 1899 && st.wMonth == 12 && st.wDay == 30;
    bool midnight = st.wHour == 0 && st.wMinute == 0 && st.wSecond == 0;
    if (!dayZero) {
        std::snprintf(buffer, sizeof buffer, "%u/%u/%u", st.wMonth, st.wDay, st.wYear);
        out = buffer;
    }
    if (dayZero || !midnight) {
        // Hours 0 and 12 both show as 12, and 13 shows as 1.
        unsigned h12 = st.wHour % 12 == 0 ? 12 : st.wHour % 12;
        std::snprintf(buffer, sizeof buffer, "%u:%02u:%02u %s", h12, st.wMinute, st.wSecond,
                      st.wHour < 12 ? "AM" : "PM");
        if (!out.empty())
            out.push_back(' ');
        out += buffer;
    }
    hr = S_OK;
    return Widen(out);
}

// A real with at most `digits` significant digits, as "%.<digits>G" prints it.
std::u16string FormatReal(double d, int digits) {
    if (d == 0)
        return u"0";  // also for -0
    if (std::isnan(d))
        return u"NaN";
    if (std::isinf(d))
        return d > 0 ? u"Infinity" : u"-Infinity";
    char buffer[64];
    auto [ptr, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::general, digits);
    std::string s(buffer, ptr);
    // Infinity and NaN returned earlier, so the one letter that can occur is the exponent mark:
    // 1e+20 becomes 1E+20.
    for (char& c : s)
        if (c == 'e')
            c = 'E';
    return Widen(s);
}

std::u16string FormatCurrency(int64_t c) {
    bool negative = c < 0;
    // Negated as unsigned because INT64_MIN has no positive int64_t counterpart.
    uint64_t a = negative ? 0 - static_cast<uint64_t>(c) : static_cast<uint64_t>(c);
    std::string s = (negative ? "-" : "") + std::to_string(a / 10000);
    unsigned frac = static_cast<unsigned>(a % 10000);
    if (frac) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, ".%04u", frac);
        std::string f = buffer;
        // frac is not zero, so the loop meets a non-zero digit before the point. For 12500 the
        // fraction .2500 shrinks to .25 and the text is 1.25.
        while (f.back() == '0')
            f.pop_back();
        s += f;
    }
    return Widen(s);
}

// Rounds a scaled currency value to whole units, half to even.
int64_t RoundCurrency(int64_t c) {
    // Division truncates toward zero, so r takes the sign of c. 25000 (2.5) gives q = 2, r = 5000
    // and stays 2; 35000 becomes 4; -35000 gives q = -3, r = -5000 and becomes -4.
    int64_t q = c / 10000, r = c % 10000;
    if (r > 5000 || (r == 5000 && (q & 1)))
        ++q;
    if (r < -5000 || (r == -5000 && (q & 1)))
        --q;
    return q;
}

// --- the conversion matrix ------------------------------------------------------------------

HRESULT ToValue(const VARIANT& src, Value& v);

HRESULT TextToValue(BSTR text, Value& v) {
    return ParseNumber(BstrView(text), v);
}

// Reduces a scalar source to a Value; VT_BSTR is parsed as a number.
HRESULT ToValue(const VARIANT& src, Value& v) {
    // Each successful case sets kind and, except for Empty, the field that kind selects. The
    // source must already be dereferenced: a type word with array or by-reference flags ends in
    // the default case.
    switch (src.vt) {
        case VT_EMPTY:
            v.kind = Value::Empty;
            return S_OK;
        case VT_I1:
            v.kind = Value::Signed;
            v.s = static_cast<signed char>(src.cVal);  // VT_I1 is signed whatever char is
            return S_OK;
        case VT_I2:
            v.kind = Value::Signed;
            v.s = src.iVal;
            return S_OK;
        case VT_I4:
            v.kind = Value::Signed;
            v.s = src.lVal;
            return S_OK;
        case VT_INT:
            v.kind = Value::Signed;
            v.s = src.intVal;
            return S_OK;
        case VT_I8:
            v.kind = Value::Signed;
            v.s = src.llVal;
            return S_OK;
        case VT_UI1:
            v.kind = Value::Unsigned;
            v.u = src.bVal;
            return S_OK;
        case VT_UI2:
            v.kind = Value::Unsigned;
            v.u = src.uiVal;
            return S_OK;
        case VT_UI4:
            v.kind = Value::Unsigned;
            v.u = src.ulVal;
            return S_OK;
        case VT_UINT:
            v.kind = Value::Unsigned;
            v.u = src.uintVal;
            return S_OK;
        case VT_UI8:
            v.kind = Value::Unsigned;
            v.u = src.ullVal;
            return S_OK;
        case VT_R4:
            v.kind = Value::Real;
            v.d = src.fltVal;
            return S_OK;
        case VT_R8:
            v.kind = Value::Real;
            v.d = src.dblVal;
            return S_OK;
        // A date takes part in numeric conversions as its day count, so DATE 1.5 converts to the
        // integer 2.
        case VT_DATE:
            v.kind = Value::Real;
            v.d = src.date;
            return S_OK;
        case VT_CY:
            v.kind = Value::Currency;
            v.s = src.cyVal.int64;
            return S_OK;
        case VT_BOOL:
            v.kind = Value::Bool;
            v.s = src.boolVal ? -1 : 0;
            return S_OK;
        case VT_BSTR:
            return TextToValue(src.bstrVal, v);
        default:
            return DISP_E_TYPEMISMATCH;  // VT_NULL, VT_ERROR
    }
}

// An integer in [min, max]; reals and currency round half to even.
HRESULT ToInteger(const Value& v, __int128 min, __int128 max, bool isUnsigned, __int128& out) {
    // All kinds meet in a 128-bit integer, so signed and unsigned sources are checked against one
    // range without wrapping: -1 for VT_UI8 is below min and overflows. out may already be written
    // when the result is DISP_E_OVERFLOW, so test the result first.
    switch (v.kind) {
        case Value::Empty:
            out = 0;
            return S_OK;
        case Value::Bool:
            // True is all bits set in the target's width, as OLE Automation casts it.
            out = v.s == 0 ? 0 : (isUnsigned ? max : -1);
            return S_OK;
        case Value::Signed:
            out = v.s;
            break;
        case Value::Unsigned:
            out = v.u;
            break;
        case Value::Currency:
            out = RoundCurrency(v.s);
            break;
        case Value::Real: {
            if (!std::isfinite(v.d) || v.outsideInt64)
                return DISP_E_OVERFLOW;
            double r = std::nearbyint(v.d);  // default rounding mode: half to even
            // A coarse limit that keeps the cast inside __int128; the exact check is the last
            // line. 2^64, about 1.845e19, passes here and fails there for VT_UI8.
            if (r < -1.9e19 || r > 1.9e19)
                return DISP_E_OVERFLOW;
            out = static_cast<__int128>(r);
            break;
        }
    }
    return out < min || out > max ? DISP_E_OVERFLOW : S_OK;
}

// Can't fail, but large 64-bit integers lose low digits: 2^53 + 1 becomes 2^53. Currency 12500
// becomes 1.25.
double ToDouble(const Value& v) {
    switch (v.kind) {
        case Value::Signed:
            return static_cast<double>(v.s);
        case Value::Unsigned:
            return static_cast<double>(v.u);
        case Value::Real:
            return v.d;
        case Value::Currency:
            return static_cast<double>(v.s) / 10000.0;
        case Value::Bool:
            return v.s ? -1.0 : 0.0;
        default:
            return 0.0;
    }
}

// Scales to ten-thousandths in 128 bits, where even UINT64_MAX * 10000 fits, and narrows after a
// single range check. out is written only on success.
HRESULT ToCurrency(const Value& v, int64_t& out) {
    constexpr __int128 kMin = std::numeric_limits<int64_t>::min();
    constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
    __int128 c = 0;
    switch (v.kind) {
        case Value::Empty:
            c = 0;
            break;
        case Value::Bool:
            c = v.s ? -10000 : 0;
            break;
        case Value::Signed:
            c = static_cast<__int128>(v.s) * 10000;
            break;
        case Value::Unsigned:
            c = static_cast<__int128>(v.u) * 10000;
            break;
        case Value::Currency:
            c = v.s;
            break;
        case Value::Real: {
            if (!std::isfinite(v.d))
                return DISP_E_OVERFLOW;
            // Digits past the fourth are rounded: 1.23456 becomes 12345.6 and then 12346, which is
            // 1.2346.
            double r = std::nearbyint(v.d * 10000.0);
            if (r < -9.3e18 || r > 9.3e18)
                return DISP_E_OVERFLOW;
            c = static_cast<__int128>(r);
            break;
        }
    }
    if (c < kMin || c > kMax)
        return DISP_E_OVERFLOW;
    out = static_cast<int64_t>(c);
    return S_OK;
}

// Works from the source type and not from a Value alone, because Value no longer tells a date from
// a real or a float from a double, and their texts differ. VT_NULL and VT_ERROR give a type
// mismatch.
HRESULT ToText(const VARIANT& src, std::u16string& out) {
    HRESULT hr = S_OK;
    switch (src.vt) {
        case VT_EMPTY:
            out.clear();
            return S_OK;
        case VT_I1:
        case VT_I2:
        case VT_I4:
        case VT_INT:
        case VT_I8: {
            Value v;
            // The result can be ignored, since ToValue doesn't fail for integer types; the signed
            // ones fill s and the unsigned ones below fill u.
            ToValue(src, v);
            out = Widen(std::to_string(v.s));
            return S_OK;
        }
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
        case VT_UINT:
        case VT_UI8: {
            Value v;
            ToValue(src, v);
            out = Widen(std::to_string(v.u));
            return S_OK;
        }
        // Seven digits for a float and 15 for a double hide the binary remainder, so 0.1f prints
        // as 0.1 and not 0.100000001.
        case VT_R4:
            out = FormatReal(src.fltVal, 7);
            return S_OK;
        case VT_R8:
            out = FormatReal(src.dblVal, 15);
            return S_OK;
        case VT_CY:
            out = FormatCurrency(src.cyVal.int64);
            return S_OK;
        case VT_DATE:
            out = FormatDate(src.date, hr);
            return hr;
        case VT_BOOL:
            out = src.boolVal ? u"True" : u"False";
            return S_OK;
        case VT_BSTR:
            out = std::u16string(BstrView(src.bstrVal));
            return S_OK;
        default:
            return DISP_E_TYPEMISMATCH;
    }
}

HRESULT ToBool(const VARIANT& src, VARIANT_BOOL& out) {
    // The two words are tried first, with outer blanks ignored. Other text falls through to the
    // number rules, so "2" is true, "0" is false and "yes" is a type mismatch.
    if (src.vt == VT_BSTR) {
        std::string s;
        if (ToAscii(BstrView(src.bstrVal), s)) {
            if (EqualNoCaseAscii(s, "true"))
                return out = VARIANT_TRUE, S_OK;
            if (EqualNoCaseAscii(s, "false"))
                return out = VARIANT_FALSE, S_OK;
        }
    }
    Value v;
    HRESULT hr = ToValue(src, v);
    if (FAILED(hr))
        return hr;
    bool value = false;
    switch (v.kind) {
        case Value::Empty:
            value = false;
            break;
        case Value::Signed:
        // Currency is tested in its scaled form, so even 0.0001 counts as true.
        case Value::Currency:
        case Value::Bool:
            value = v.s != 0;
            break;
        case Value::Unsigned:
            value = v.u != 0;
            break;
        case Value::Real:
            value = v.d != 0;
            break;  // NaN counts as true
    }
    out = value ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

// Limits of an integer target, in 128 bits so that one type holds both INT64_MIN and UINT64_MAX.
// isUnsigned lets ToInteger turn true into 255 for VT_UI1 but -1 for VT_I1.
struct IntRange {
    __int128 min, max;
    bool isUnsigned;
};

// Doubles as the test for an integer target: false leaves r alone and sends ConvertScalar on to
// its other cases.
bool IntegerRange(VARTYPE vt, IntRange& r) {
    switch (vt) {
        case VT_I1:
            r = {-128, 127, false};
            return true;
        case VT_I2:
            r = {-32768, 32767, false};
            return true;
        case VT_I4:
        case VT_INT:
            r = {INT32_MIN, INT32_MAX, false};
            return true;
        case VT_I8:
            r = {INT64_MIN, INT64_MAX, false};
            return true;
        case VT_UI1:
            r = {0, 255, true};
            return true;
        case VT_UI2:
            r = {0, 65535, true};
            return true;
        case VT_UI4:
        case VT_UINT:
            r = {0, UINT32_MAX, true};
            return true;
        case VT_UI8:
            r = {0, UINT64_MAX, true};
            return true;
        default:
            return false;
    }
}

// Expects a value that ToInteger has already checked against the range of vt, so the casts lose
// nothing.
void StoreInteger(VARIANT& out, VARTYPE vt, __int128 value) {
    out.vt = vt;
    switch (vt) {
        case VT_I1:
            out.cVal = static_cast<CHAR>(value);
            break;
        case VT_I2:
            out.iVal = static_cast<SHORT>(value);
            break;
        case VT_I4:
            out.lVal = static_cast<LONG>(value);
            break;
        case VT_INT:
            out.intVal = static_cast<INT>(value);
            break;
        case VT_I8:
            out.llVal = static_cast<LONGLONG>(value);
            break;
        case VT_UI1:
            out.bVal = static_cast<BYTE>(value);
            break;
        case VT_UI2:
            out.uiVal = static_cast<USHORT>(value);
            break;
        case VT_UI4:
            out.ulVal = static_cast<ULONG>(value);
            break;
        case VT_UINT:
            out.uintVal = static_cast<UINT>(value);
            break;
        case VT_UI8:
            out.ullVal = static_cast<ULONGLONG>(value);
            break;
        default:
            break;
    }
}

// Converts a scalar (non-array, non-reference) source into `out` (fresh, VT_EMPTY).
HRESULT ConvertScalar(const VARIANT& src, VARTYPE vt, VARIANT& out) {
    if (vt == VT_EMPTY)
        return S_OK;
    // The same type needs a copy, not a parse: a string gets its own allocation, and VT_NULL and
    // VT_ERROR can pass to themselves although the lines below refuse them.
    if (src.vt == vt)
        return VariantCopy(&out, &src);
    if (vt == VT_NULL) {
        if (src.vt != VT_EMPTY)
            return DISP_E_TYPEMISMATCH;
        out.vt = VT_NULL;
        return S_OK;
    }
    if (src.vt == VT_NULL || src.vt == VT_ERROR || vt == VT_ERROR)
        return DISP_E_TYPEMISMATCH;

    IntRange range;
    if (IntegerRange(vt, range)) {
        Value v;
        HRESULT hr = ToValue(src, v);
        if (FAILED(hr))
            return hr;
        __int128 value = 0;
        hr = ToInteger(v, range.min, range.max, range.isUnsigned, value);
        if (FAILED(hr))
            return hr;
        StoreInteger(out, vt, value);
        return S_OK;
    }
    switch (vt) {
        case VT_R4:
        case VT_R8: {
            Value v;
            HRESULT hr = ToValue(src, v);
            if (FAILED(hr))
                return hr;
            double d = ToDouble(v);
            if (vt == VT_R4) {
                // Checked before narrowing, because casting an out-of-range double to float is
                // undefined. Infinity overflows here, while NaN fails both comparisons and passes.
                // VT_R8 takes both unchanged.
                if (d < -FLT_MAX || d > FLT_MAX)
                    return DISP_E_OVERFLOW;
                out.fltVal = static_cast<float>(d);
            } else {
                out.dblVal = d;
            }
            out.vt = vt;
            return S_OK;
        }
        case VT_DATE: {
            double d = 0;
            // Text is tried as a date first and as a plain number second, so "1/2/2024" and
            // "45000.5" both work. If neither fits, the error comes from the number rules.
            if (src.vt != VT_BSTR || !ParseDate(BstrView(src.bstrVal), d)) {
                Value v;
                HRESULT hr = ToValue(src, v);
                if (FAILED(hr))
                    return hr;
                d = ToDouble(v);
            }
            // Written as a negated range so that NaN, for which both comparisons are false, is
            // refused too.
            if (!(d > kMinDate - 1.0 && d < 2958466.0))
                return DISP_E_OVERFLOW;
            out.vt = VT_DATE;
            out.date = d;
            return S_OK;
        }
        case VT_CY: {
            Value v;
            HRESULT hr = ToValue(src, v);
            if (FAILED(hr))
                return hr;
            int64_t c = 0;
            hr = ToCurrency(v, c);
            if (FAILED(hr))
                return hr;
            out.vt = VT_CY;
            out.cyVal.int64 = c;
            return S_OK;
        }
        case VT_BOOL: {
            VARIANT_BOOL b = VARIANT_FALSE;
            HRESULT hr = ToBool(src, b);
            if (FAILED(hr))
                return hr;
            out.vt = VT_BOOL;
            out.boolVal = b;
            return S_OK;
        }
        case VT_BSTR: {
            std::u16string text;
            HRESULT hr = ToText(src, text);
            if (FAILED(hr))
                return hr;
            // out takes over this string. Its type is set after the allocation, so a failure
            // leaves out empty.
            BSTR b = SysAllocStringFrom(text);
            if (!b)
                return E_OUTOFMEMORY;
            out.vt = VT_BSTR;
            out.bstrVal = b;
            return S_OK;
        }
        default:
            return DISP_E_BADVARTYPE;
    }
}

// A non-owning VARIANT holding what a VT_BYREF variant points at.
HRESULT Dereference(const VARIANT& src, VARIANT& view) {
    // view only borrows: strings and arrays still belong to the source, so view must not be
    // cleared and must not outlive what src points at.
    VariantInit(&view);
    if (!(src.vt & VT_BYREF)) {
        view = src;
        return S_OK;
    }
    if (!src.byref)
        return E_INVALIDARG;
    VARTYPE base = src.vt & ~VT_BYREF;
    if (base & VT_ARRAY) {
        view.vt = base;
        view.parray = *src.pparray;
        return S_OK;
    }
    if (base == VT_VARIANT) {
        // Only one level is followed; a reference to a variant that is itself by-reference is
        // refused.
        if (src.pvarVal->vt & VT_BYREF)
            return DISP_E_TYPEMISMATCH;
        view = *src.pvarVal;
        return S_OK;
    }
    // VariantChangeType has checked the type, so base is a scalar with a non-zero size. The value
    // members share a union, so copying the bytes to llVal fills the member that base names, for
    // example 2 bytes for VT_I2.
    ULONG size = VarTypeSize(base);
    view.vt = base;
    std::memcpy(&view.llVal, src.byref, size);
    return S_OK;
}

// Element-by-element conversion of an array into a new array of element type `to`.
HRESULT ConvertArray(SAFEARRAY* src, VARTYPE to, SAFEARRAY** out) {
    *out = nullptr;
    if (!src)
        return S_OK;  // a null array stays null
    VARTYPE from = ElementType(src);
    if (from == to)
        return SafeArrayCopy(src, out);
    // Same dimensions and bounds, so one linear index reaches matching cells in both arrays. The
    // slots start zeroed, which allows a half-filled array to be destroyed on failure.
    SAFEARRAY* dst = SafeArrayCreate(to, src->cDims, src->rgsabound);
    if (!dst)
        return VarTypeSize(to) ? E_OUTOFMEMORY : DISP_E_BADVARTYPE;
    size_t count = SafeArrayElementCount(src);
    for (size_t i = 0; i < count; ++i) {
        VARIANT element;
        VariantInit(&element);
        void* p = ElementAt(src, i);
        if (from == VT_VARIANT) {
            element = *static_cast<VARIANT*>(p);  // borrowed
        } else {
            element.vt = from;
            std::memcpy(&element.llVal, p, src->cbElements);  // borrowed (BSTR not copied)
        }
        void* q = ElementAt(dst, i);
        HRESULT hr;
        if (to == VT_VARIANT) {
            hr = VariantCopy(static_cast<VARIANT*>(q), &element);
        } else {
            VARIANT converted;
            VariantInit(&converted);
            // Goes back through the public conversion, not ConvertScalar, so that variant elements
            // holding references or unsupported types are resolved or refused first.
            hr = VariantChangeType(&converted, &element, 0, to);
            if (SUCCEEDED(hr))
                std::memcpy(q, &converted.llVal, dst->cbElements);  // owned now
        }
        if (FAILED(hr)) {
            SafeArrayDestroy(dst);
            return hr;
        }
    }
    *out = dst;
    return S_OK;
}

}  // namespace

// --- public: types and VARIANT ---------------------------------------------------------------

ULONG VarTypeSize(VARTYPE vt) {
    // Zero marks a type that can't be an array element, which SafeArrayCreate uses as its test.
    // The sizes also serve as byte counts for copying to and from the VARIANT union, so they must
    // match its members.
    switch (vt) {
        case VT_I1:
        case VT_UI1:
            return 1;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            return 2;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_R4:
        case VT_ERROR:
            return 4;
        case VT_I8:
        case VT_UI8:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
            return 8;
        case VT_BSTR:
            return sizeof(BSTR);
        case VT_VARIANT:
            return sizeof(VARIANT);
        default:
            return 0;
    }
}

// Overwrites without releasing, so it is for raw storage or for content already freed or moved.
// Live values go to VariantClear.
void VariantInit(VARIANTARG* v) {
    if (!v)
        return;
    std::memset(v, 0, sizeof *v);
    v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANTARG* v) {
    if (!v)
        return E_INVALIDARG;
    // An array is freed whatever other flags its type word carries: the SAFEARRAY describes its
    // own elements, and a variant that cannot be cleared would leak it.
    bool ownsArray = (v->vt & VT_ARRAY) && !(v->vt & VT_BYREF);
    if (!ownsArray && !IsValidVariantType(v->vt))
        return DISP_E_BADVARTYPE;
    // A by-reference variant owns nothing, so its target is left alone and just the variant is
    // reset.
    if (!(v->vt & VT_BYREF)) {
        if (ownsArray) {
            // A lock means someone may still use the data pointer, so the variant stays intact and
            // the caller gets the error.
            if (v->parray && v->parray->cLocks)
                return DISP_E_ARRAYISLOCKED;
            SafeArrayDestroy(v->parray);
        } else if (v->vt == VT_BSTR) {
            SysFreeString(v->bstrVal);
        }
    }
    // Back to VT_EMPTY, so a second clear has nothing to free.
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* src) {
    if (!dest || !src)
        return E_INVALIDARG;
    if (dest == src)
        return S_OK;
    // Checked before dest is cleared, so a bad source type costs dest nothing. A later failure,
    // such as lack of memory, leaves dest empty.
    if (!IsValidVariantType(src->vt))
        return DISP_E_BADVARTYPE;
    HRESULT hr = VariantClear(dest);
    if (FAILED(hr))
        return hr;
    // Copies the pointer and not its target, so both variants then refer to the same storage.
    if (src->vt & VT_BYREF) {
        *dest = *src;
    } else if (src->vt & VT_ARRAY) {
        SAFEARRAY* copy = nullptr;
        if (src->parray) {
            hr = SafeArrayCopy(src->parray, &copy);
            if (FAILED(hr))
                return hr;
        }
        dest->vt = src->vt;
        dest->parray = copy;
    } else if (src->vt == VT_BSTR) {
        BSTR copy = CopyBstr(src->bstrVal);
        if (src->bstrVal && !copy)
            return E_OUTOFMEMORY;
        dest->vt = VT_BSTR;
        dest->bstrVal = copy;
    } else {
        *dest = *src;
    }
    return S_OK;
}

HRESULT VariantChangeType(VARIANTARG* dest, const VARIANTARG* src, USHORT flags, VARTYPE vt) {
    if (!dest || !src)
        return E_INVALIDARG;
    if (!IsValidVariantType(src->vt))
        return DISP_E_BADVARTYPE;
    // A by-reference target is refused because the result would need storage to point at.
    if ((vt & VT_BYREF) || !IsValidVariantType(vt))
        return DISP_E_BADVARTYPE;
    VARIANT view;
    HRESULT hr = Dereference(*src, view);
    if (FAILED(hr))
        return hr;

    // Built apart from dest, so dest keeps its value when the conversion fails.
    VARIANT result;
    VariantInit(&result);
    bool srcArray = (view.vt & VT_ARRAY) != 0, dstArray = (vt & VT_ARRAY) != 0;
    if (vt == VT_EMPTY) {
        hr = S_OK;
    } else if (srcArray != dstArray) {
        // A scalar is not wrapped into an array, nor an array reduced to a scalar.
        hr = DISP_E_TYPEMISMATCH;
    } else if (srcArray) {
        SAFEARRAY* converted = nullptr;
        hr = ConvertArray(view.parray, vt & VT_TYPEMASK, &converted);
        if (SUCCEEDED(hr)) {
            result.vt = vt;
            result.parray = converted;
        }
    } else {
        hr = ConvertScalar(view, vt, result);
    }
    if (FAILED(hr))
        return hr;
    // src (possibly == dest) was only read above; now dest's old content can go.
    hr = VariantClear(dest);
    // dest can refuse, for instance while it holds a locked array. The finished result has no
    // other owner then and must be released here.
    if (FAILED(hr)) {
        VariantClear(&result);
        return hr;
    }
    *dest = result;
    return S_OK;
}

HRESULT VariantChangeTypeEx(VARIANTARG* dest, const VARIANTARG* src, LCID, USHORT flags,
                            VARTYPE vt) {
    // The locale is ignored: numbers and dates follow the fixed English forms of the parsers and
    // formatters above.
    return VariantChangeType(dest, src, flags, vt);
}

// --- public: SAFEARRAY -------------------------------------------------------------------------

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* bounds) {
    ULONG elementSize = VarTypeSize(vt);
    if (!elementSize || cDims < 1 || cDims > 8 || !bounds)
        return nullptr;
    size_t count = 1;
    for (UINT d = 0; d < cDims; ++d) {
        // Dividing the limit avoids a product that could wrap before the test. A dimension without
        // elements skips the division and makes the count 0.
        if (bounds[d].cElements && count > (size_t{1} << 40) / bounds[d].cElements)
            return nullptr;
        count *= bounds[d].cElements;
    }
    // rgsabound is the trailing array of SAFEARRAY, so the header is sized up to its start and
    // then by the real number of dimensions.
    size_t header =
        sizeof(SafeArrayPrefix) + offsetof(SAFEARRAY, rgsabound) + cDims * sizeof(SAFEARRAYBOUND);
    auto* block = static_cast<char*>(std::calloc(1, header));
    if (!block)
        return nullptr;
    auto* prefix = reinterpret_cast<SafeArrayPrefix*>(block);
    prefix->vt = vt;
    auto* psa = reinterpret_cast<SAFEARRAY*>(block + sizeof(SafeArrayPrefix));
    psa->cDims = static_cast<USHORT>(cDims);
    // The string and variant flags decide how elements are copied and freed, so they must agree
    // with the type stored in the prefix.
    psa->fFeatures = FADF_HAVEVARTYPE;
    if (vt == VT_BSTR)
        psa->fFeatures |= FADF_BSTR;
    if (vt == VT_VARIANT)
        psa->fFeatures |= FADF_VARIANT;
    psa->cbElements = elementSize;
    for (UINT d = 0; d < cDims; ++d)
        psa->rgsabound[d] = bounds[d];
    // Room for at least one element keeps the pointer non-null for an empty array, so null can
    // only mean lack of memory.
    psa->pvData = std::calloc(count ? count : 1, elementSize);
    if (!psa->pvData) {
        std::free(block);
        return nullptr;
    }
    // calloc's zero bytes are VT_EMPTY variants and null BSTRs.
    return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements) {
    // The bound takes the count first and the lower bound second, the reverse of the parameters.
    SAFEARRAYBOUND bound{elements, lowerBound};
    return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
    if (!psa)
        return S_OK;
    // Nothing is freed while a lock is held, and the array stays usable; the count must return to
    // 0 first.
    if (psa->cLocks)
        return DISP_E_ARRAYISLOCKED;
    // Elements go first because they live in pvData. The header is freed through PrefixOf since
    // its allocation starts at the prefix, not at psa.
    FreeElements(psa);
    std::free(psa->pvData);
    std::free(PrefixOf(psa));
    return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** out) {
    if (!out)
        return E_INVALIDARG;
    *out = nullptr;
    if (!psa)
        return S_OK;
    VARTYPE vt = ElementType(psa);
    // The copy starts with a lock count of 0, whatever the source's count is.
    SAFEARRAY* copy = SafeArrayCreate(vt, psa->cDims, psa->rgsabound);
    if (!copy)
        return E_OUTOFMEMORY;
    size_t count = SafeArrayElementCount(psa);
    if (vt == VT_BSTR) {
        for (size_t i = 0; i < count; ++i) {
            BSTR b = *static_cast<BSTR*>(ElementAt(psa, i));
            BSTR c = CopyBstr(b);
            if (b && !c) {
                // Slots not yet filled are null, so destroying the partial copy frees just the
                // strings made so far.
                SafeArrayDestroy(copy);
                return E_OUTOFMEMORY;
            }
            *static_cast<BSTR*>(ElementAt(copy, i)) = c;
        }
    } else if (vt == VT_VARIANT) {
        for (size_t i = 0; i < count; ++i) {
            HRESULT hr = VariantCopy(static_cast<VARIANT*>(ElementAt(copy, i)),
                                     static_cast<VARIANT*>(ElementAt(psa, i)));
            if (FAILED(hr)) {
                SafeArrayDestroy(copy);
                return hr;
            }
        }
    } else if (count) {
        std::memcpy(copy->pvData, psa->pvData, count * psa->cbElements);
    }
    *out = copy;
    return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) {
    return psa ? psa->cDims : 0;
}
UINT SafeArrayGetElemsize(SAFEARRAY* psa) {
    return psa ? psa->cbElements : 0;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* lowerBound) {
    if (!psa || !lowerBound)
        return E_INVALIDARG;
    // Dimensions are numbered from 1, and dimension 1 is rgsabound[0], the index that varies
    // fastest.
    if (nDim < 1 || nDim > psa->cDims)
        return DISP_E_BADINDEX;
    *lowerBound = psa->rgsabound[nDim - 1].lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* upperBound) {
    if (!psa || !upperBound)
        return E_INVALIDARG;
    if (nDim < 1 || nDim > psa->cDims)
        return DISP_E_BADINDEX;
    // The upper bound is inclusive: lower bound 0 with 5 elements gives 4, and a dimension without
    // elements gives one less than its lower bound. The sum is made in 64 bits so that a negative
    // lower bound isn't converted to unsigned.
    const SAFEARRAYBOUND& b = psa->rgsabound[nDim - 1];
    *upperBound = static_cast<LONG>(static_cast<int64_t>(b.lLbound) + b.cElements - 1);
    return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt) {
    if (!psa || !vt)
        return E_INVALIDARG;
    VARTYPE t = ElementType(psa);
    if (t == VT_EMPTY)
        return E_INVALIDARG;
    *vt = t;
    return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* psa, const LONG* rgIndices, void* value) {
    if (!psa || !rgIndices || !value)
        return E_INVALIDARG;
    size_t index;
    if (!CellIndex(psa, rgIndices, index))
        return DISP_E_BADINDEX;
    void* p = ElementAt(psa, index);
    // Here value points at a BSTR to fill. The caller receives its own copy and must free it; what
    // was there before is overwritten, not freed.
    if (psa->fFeatures & FADF_BSTR) {
        BSTR b = *static_cast<BSTR*>(p);
        BSTR c = CopyBstr(b);
        if (b && !c)
            return E_OUTOFMEMORY;
        *static_cast<BSTR*>(value) = c;
    } else if (psa->fFeatures & FADF_VARIANT) {
        auto* v = static_cast<VARIANT*>(value);
        // Treats value as raw storage, so a caller that reuses a live VARIANT must clear it before
        // the call.
        VariantInit(v);
        return VariantCopy(v, static_cast<VARIANT*>(p));
    } else {
        std::memcpy(value, p, psa->cbElements);
    }
    return S_OK;
}

HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* rgIndices, const void* value) {
    if (!psa || !rgIndices)
        return E_INVALIDARG;
    size_t index;
    if (!CellIndex(psa, rgIndices, index))
        return DISP_E_BADINDEX;
    void* p = ElementAt(psa, index);
    if (psa->fFeatures & FADF_BSTR) {
        // For strings, value is the BSTR itself and not a pointer to one as in
        // SafeArrayGetElement. Null is allowed and stores a null string.
        auto b = static_cast<BSTR>(const_cast<void*>(value));
        BSTR c = CopyBstr(b);
        if (b && !c)
            return E_OUTOFMEMORY;
        // Freed after the copy is made, so a failed allocation keeps the old element and an
        // element can be stored over itself.
        SysFreeString(*static_cast<BSTR*>(p));
        *static_cast<BSTR*>(p) = c;
    } else if (psa->fFeatures & FADF_VARIANT) {
        if (!value)
            return E_INVALIDARG;
        return VariantCopy(static_cast<VARIANT*>(p), static_cast<const VARIANT*>(value));
    } else {
        if (!value)
            return E_INVALIDARG;
        std::memcpy(p, value, psa->cbElements);
    }
    return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
    if (!psa)
        return E_INVALIDARG;
    // A counter, not a mutex: it blocks no caller and only makes SafeArrayDestroy and VariantClear
    // refuse while it is above 0.
    ++psa->cLocks;
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
    if (!psa)
        return E_INVALIDARG;
    // An unlock without a lock is an error and leaves the count at 0 instead of wrapping.
    if (psa->cLocks == 0)
        return E_UNEXPECTED;
    --psa->cLocks;
    return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data) {
    if (!psa || !data)
        return E_INVALIDARG;
    // Can't fail, as psa is not null here. Each successful call needs one SafeArrayUnaccessData,
    // or the array can't be destroyed.
    SafeArrayLock(psa);
    *data = psa->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) {
    return SafeArrayUnlock(psa);
}

ULONG SafeArrayElementCount(SAFEARRAY* psa) {
    if (!psa)
        return 0;
    // One dimension without elements makes the whole count 0, so loops over the elements do
    // nothing. Bounds of 3 and 4 give 12.
    size_t count = 1;
    for (USHORT d = 0; d < psa->cDims; ++d)
        count *= psa->rgsabound[d].cElements;
    return static_cast<ULONG>(count);
}
