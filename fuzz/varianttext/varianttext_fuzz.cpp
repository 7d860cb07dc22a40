// Fuzz target for the text conversions of VARIANTs and GUIDs. The input, read as UTF-8 and (when
// its length is even) as raw UTF-16LE, is converted from VT_BSTR to every scalar type, into a
// separate destination, in place, and through VariantChangeTypeEx. Checks:
// - a failure leaves source and destination as they were and gives a conversion error;
// - the integer types agree: each succeeds exactly when the one value of the text fits it;
// - the reals, currency, booleans and dates agree with each other where the text is a number;
// - every success converts back to text and again to the same value (reals and dates to the
//   precision their text keeps);
// - GuidFromString accepts only the braced form, which GuidToString gives back in upper case.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/types/bstr.h"
#include "platform/types/codepage.h"
#include "platform/types/filetime.h"
#include "platform/types/guid.h"
#include "platform/types/variant.h"

namespace {

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "variant text check failed: %s\n", what);
        std::abort();
    }
}

// A VARIANT that frees its content.
struct Var : VARIANT {
    Var() { VariantInit(this); }
    ~Var() { VariantClear(this); }
    Var(const Var&) = delete;
    Var& operator=(const Var&) = delete;
};

void SetText(VARIANT& v, std::u16string_view text) {
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocStringFrom(text);
}

std::u16string TextOf(const VARIANT& v) {
    return std::u16string(BstrView(v.bstrVal));
}

struct IntType {
    VARTYPE vt;
    __int128 min, max;
};
const IntType kIntTypes[] = {
    {VT_I1, -128, 127},
    {VT_I2, -32768, 32767},
    {VT_I4, INT32_MIN, INT32_MAX},
    {VT_INT, INT32_MIN, INT32_MAX},
    {VT_I8, INT64_MIN, INT64_MAX},
    {VT_UI1, 0, 255},
    {VT_UI2, 0, 65535},
    {VT_UI4, 0, UINT32_MAX},
    {VT_UINT, 0, UINT32_MAX},
    {VT_UI8, 0, UINT64_MAX},
};

__int128 IntegerOf(const VARIANT& v) {
    switch (v.vt) {
        case VT_I1:
            return static_cast<signed char>(v.cVal);
        case VT_I2:
            return v.iVal;
        case VT_I4:
            return v.lVal;
        case VT_INT:
            return v.intVal;
        case VT_I8:
            return v.llVal;
        case VT_UI1:
            return v.bVal;
        case VT_UI2:
            return v.uiVal;
        case VT_UI4:
            return v.ulVal;
        case VT_UINT:
            return v.uintVal;
        case VT_UI8:
            return v.ullVal;
        default:
            Check(false, "integer type");
            return 0;
    }
}

// The value fields of two results of one conversion are the same.
bool SameResult(const VARIANT& a, const VARIANT& b) {
    if (a.vt != b.vt)
        return false;
    if (a.vt == VT_BSTR)
        return BstrView(a.bstrVal) == BstrView(b.bstrVal);
    if (a.vt == VT_EMPTY || a.vt == VT_NULL)
        return true;
    return std::memcmp(&a.llVal, &b.llVal, VarTypeSize(a.vt)) == 0;
}

// The converted value as text, and that text converted back to the value's type.
void BackToText(const VARIANT& value, Var& text, Var& again) {
    Check(VariantChangeType(&text, &value, 0, VT_BSTR) == S_OK, "a converted value shows as text");
    Check(text.vt == VT_BSTR, "text is a BSTR");
    Check(VariantChangeType(&again, &text, 0, value.vt) == S_OK, "the value's text converts back");
}

bool SameSecond(DATE a, DATE b) {
    SYSTEMTIME x{}, y{};
    if (!VariantTimeToSystemTime(a, &x) || !VariantTimeToSystemTime(b, &y))
        return false;
    return x.wYear == y.wYear && x.wMonth == y.wMonth && x.wDay == y.wDay && x.wHour == y.wHour &&
           x.wMinute == y.wMinute && x.wSecond == y.wSecond;
}

// The exact value of a text that is a plain decimal integer (sign and up to 30 digits, with
// the spaces that conversions skip), or nothing.
std::optional<__int128> ExactInteger(std::u16string_view text) {
    auto space = [](char16_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t b = 0, e = text.size();
    while (b < e && space(text[b]))
        ++b;
    while (e > b && space(text[e - 1]))
        --e;
    bool negative = false;
    if (b < e && (text[b] == '+' || text[b] == '-'))
        negative = text[b++] == '-';
    if (b == e || e - b > 30)
        return std::nullopt;
    __int128 v = 0;
    for (size_t i = b; i < e; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        v = v * 10 + (text[i] - '0');
    }
    return negative ? -v : v;
}

constexpr LONG kSentinel = 0x5A5A5A5A;
const VARTYPE kOtherTypes[] = {VT_EMPTY, VT_NULL,  VT_R4,   VT_R8,      VT_CY,      VT_DATE,
                               VT_BSTR,  VT_ERROR, VT_BOOL, VT_DECIMAL, VT_VARIANT, VT_DISPATCH};

// Converts the text to vt three ways, checks that they agree and that a failure changed
// nothing; the result of the separate conversion is left in `out`.
HRESULT Convert(const Var& src, std::u16string_view text, VARTYPE vt, Var& out) {
    BSTR before = src.bstrVal;
    out.vt = VT_I4;
    out.lVal = kSentinel;
    HRESULT hr = VariantChangeType(&out, &src, 0, vt);
    Check(src.vt == VT_BSTR && src.bstrVal == before && BstrView(src.bstrVal) == text,
          "the source is left as it was");
    if (FAILED(hr)) {
        Check(out.vt == VT_I4 && out.lVal == kSentinel, "a failed conversion leaves dest");
        Check(hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW || hr == DISP_E_BADVARTYPE,
              "a failed conversion gives a conversion error");
    } else {
        Check(hr == S_OK, "success is S_OK");
        Check(out.vt == vt, "the result has the asked type");
        if (vt == VT_BSTR)
            Check(out.bstrVal != src.bstrVal, "text is copied, not shared");
    }

    Var inPlace;
    Check(VariantCopy(&inPlace, &src) == S_OK, "copy");
    HRESULT hrInPlace = VariantChangeType(&inPlace, &inPlace, 0, vt);
    Check(hrInPlace == hr, "in place: same result");
    if (SUCCEEDED(hr)) {
        Check(SameResult(inPlace, out), "in place: same value");
    } else {
        Check(inPlace.vt == VT_BSTR && TextOf(inPlace) == text, "in place: failure keeps the text");
    }

    Var ex;
    HRESULT hrEx = VariantChangeTypeEx(&ex, &src, 0x0804, 0, vt);
    Check(hrEx == hr && (FAILED(hr) || SameResult(ex, out)), "the locale changes nothing");
    return hr;
}

void CheckText(std::u16string_view text) {
    Var src;
    SetText(src, text);
    if (!src.bstrVal)
        return;

    // Integers: the one value of the text, and whether it fits each type.
    std::optional<__int128> value;
    HRESULT intResults[std::size(kIntTypes)];
    Var ints[std::size(kIntTypes)];
    for (size_t i = 0; i < std::size(kIntTypes); ++i) {
        intResults[i] = Convert(src, text, kIntTypes[i].vt, ints[i]);
        if (SUCCEEDED(intResults[i])) {
            __int128 v = IntegerOf(ints[i]);
            Check(v >= kIntTypes[i].min && v <= kIntTypes[i].max, "integer within its type");
            Check(!value || *value == v, "every integer type reads the same value");
            value = v;
            Var asText, again;
            BackToText(ints[i], asText, again);
            Check(IntegerOf(again) == v, "an integer converts to text and back unchanged");
        }
    }
    bool typeMismatch = false;
    for (size_t i = 0; i < std::size(kIntTypes); ++i) {
        bool fits = value && *value >= kIntTypes[i].min && *value <= kIntTypes[i].max;
        Check(SUCCEEDED(intResults[i]) == fits, "an integer type succeeds when the value fits");
        if (intResults[i] == DISP_E_TYPEMISMATCH)
            typeMismatch = true;
    }
    if (value)
        Check(!typeMismatch, "no integer type calls a number text a mismatch");
    // A plain integer text converts exactly, or overflows.
    if (std::optional<__int128> exact = ExactInteger(text)) {
        Check(!value || *value == *exact, "an integer text converts to its exact value");
        for (size_t i = 0; i < std::size(kIntTypes); ++i) {
            bool fits = *exact >= kIntTypes[i].min && *exact <= kIntTypes[i].max;
            Check(fits ? intResults[i] == S_OK : intResults[i] == DISP_E_OVERFLOW,
                  "an integer text fits its type, or overflows");
        }
    }

    Var r8, r4, cy, boolean, date, asText, empty;
    HRESULT hrR8 = Convert(src, text, VT_R8, r8);
    HRESULT hrR4 = Convert(src, text, VT_R4, r4);
    HRESULT hrCy = Convert(src, text, VT_CY, cy);
    HRESULT hrBool = Convert(src, text, VT_BOOL, boolean);
    HRESULT hrDate = Convert(src, text, VT_DATE, date);
    Check(Convert(src, text, VT_BSTR, asText) == S_OK && TextOf(asText) == text,
          "text to text keeps every character");
    Check(Convert(src, text, VT_EMPTY, empty) == S_OK, "anything converts to VT_EMPTY");
    for (VARTYPE vt : {VT_NULL, VT_ERROR, VT_DECIMAL, VT_VARIANT, VT_DISPATCH}) {
        Var none;
        Check(FAILED(Convert(src, text, vt, none)), "text converts to no null, error or object");
    }

    if (SUCCEEDED(hrR8)) {
        double d = r8.dblVal;
        Check(std::isfinite(d), "a real from text is finite");
        if (value) {
            double v = static_cast<double>(*value);
            Check(std::fabs(d - v) <= 0.5 + std::fabs(v) * 1e-15, "the integer rounds the real");
        }
        // Reals that 15 digits round beyond the largest double have no text that reads back.
        if (std::fabs(d) < 1.7976931348623e308) {
            Var t, again;
            BackToText(r8, t, again);
            Check(std::fabs(again.dblVal - d) <= std::fabs(d) * 1e-14 + DBL_MIN,
                  "a real converts to text and back within 15 digits");
        }
        // The real decides the others.
        Check(SUCCEEDED(hrR4) == (std::fabs(d) <= FLT_MAX), "VT_R4 takes the reals it can hold");
        if (SUCCEEDED(hrR4))
            Check(r4.fltVal == static_cast<float>(d), "VT_R4 is the real narrowed");
        Check(SUCCEEDED(hrBool) && boolean.boolVal == (d != 0 ? VARIANT_TRUE : VARIANT_FALSE),
              "a number is true when it is not zero");
        Check(SUCCEEDED(hrDate) == (d > kMinDate - 1.0 && d < 2958466.0),
              "a number is a date when it is a day count in range");
        if (SUCCEEDED(hrDate))
            Check(date.date == d, "a number is a date by its day count");
        if (std::fabs(d) < 9e14)
            Check(SUCCEEDED(hrCy), "currency takes the reals it can hold");
        if (SUCCEEDED(hrCy) && std::fabs(d) < 1e11)
            Check(std::fabs(static_cast<double>(cy.cyVal.int64) - d * 10000.0) <= 0.5 + 1e-6,
                  "currency is the real rounded to four decimals");
    } else {
        Check(!value, "an integer text is a real too");
        Check(FAILED(hrR4) && FAILED(hrCy), "no real, no VT_R4 or currency");
        Check(hrR4 == hrR8 && hrCy == hrR8, "the real's failure is the others' failure");
    }
    if (SUCCEEDED(hrR4)) {
        float f = r4.fltVal;
        Check(std::isfinite(f), "VT_R4 from text is finite");
        Var t, again;
        BackToText(r4, t, again);
        Check(std::fabs(again.fltVal - f) <= std::fabs(f) * 1e-6f + FLT_MIN,
              "VT_R4 converts to text and back within 7 digits");
    }
    if (SUCCEEDED(hrCy)) {
        Var t, again;
        BackToText(cy, t, again);
        Check(again.cyVal.int64 == cy.cyVal.int64, "currency converts to text and back exactly");
    }
    if (SUCCEEDED(hrBool)) {
        Check(boolean.boolVal == VARIANT_TRUE || boolean.boolVal == VARIANT_FALSE,
              "a boolean is -1 or 0");
        Var t, again;
        BackToText(boolean, t, again);
        Check(TextOf(t) == (boolean.boolVal ? u"True" : u"False"), "a boolean shows as True/False");
        Check(again.boolVal == boolean.boolVal, "a boolean converts to text and back");
    }
    if (SUCCEEDED(hrDate)) {
        DATE d = date.date;
        Check(std::isfinite(d) && d > kMinDate - 1.0 && d < 2958466.0, "a date is in range");
        // The last half second of 9999 rounds to a day that has no text.
        if (d < 2958465.99999) {
            Var t, again;
            BackToText(date, t, again);
            Check(SameSecond(d, again.date), "a date converts to text and back to the same second");
        }
    }

    // GUIDs.
    GUID g, fill;
    std::memset(&fill, 0xA5, sizeof fill);
    g = fill;
    bool parsed = GuidFromString(text, &g);
    if (parsed) {
        std::u16string upper(text);
        for (char16_t& c : upper)
            if (c >= u'a' && c <= u'z')
                c = static_cast<char16_t>(c - u'a' + u'A');
        Check(GuidToU16String(g) == upper, "a GUID reads back as its text in upper case");
        GUID again{};
        Check(GuidFromString(GuidToString(g), &again) && again == g, "GUID text round trip");
    } else {
        Check(std::memcmp(&g, &fill, sizeof g) == 0, "a failed GUID parse leaves the GUID");
    }
    std::string narrow = WideToUtf8(text);
    GUID h = fill;
    Check(GuidFromString(narrow, &h) == parsed, "narrow and UTF-16 GUID parsers agree");
    Check(std::memcmp(&h, parsed ? &g : &fill, sizeof h) == 0, "both parsers read one GUID");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    CheckText(Utf8ToWide(bytes));
    if (size % 2 == 0) {
        std::u16string units(size / 2, u'\0');
        for (size_t i = 0; i < units.size(); ++i)
            units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
        CheckText(units);
    }
    return 0;
}
