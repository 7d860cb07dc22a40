// Messages, data type names, quality, value and timestamp texts, the text-to-VARIANT conversion
// of writes, the host link and the table of client handles.
#include <locale.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "client/engine/engine.h"
#include "client/engine/strings.h"
#include "platform/clipboard/clipboard.h"
#include "platform/strings/string_table.h"
#include "platform/types/bstr.h"
#include "platform/types/codepage.h"

namespace vistel {

namespace {

// The pointer is not owned here. It is atomic so that one thread can set or clear the host while
// others log, and null means that no host is attached.
std::atomic<CVHost*> g_host{nullptr};

// Widens byte by byte without a code page, which suits the digits, signs and letters snprintf
// produces here; it is not meant for text outside ASCII.
std::u16string Ascii(const char* s) {
    return std::u16string(s, s + std::strlen(s));
}

// printf-style formatting of the message texts: %s (UTF-16 string), %d, %u, %X, %x with an
// optional '0' flag and width, and %%.
std::u16string Format(const std::u16string& pattern, va_list args) {
    // Works through the pattern by hand because the strings are UTF-16. Only the number
    // conversions go through snprintf, each with a small narrow format rebuilt from the flag and
    // width characters. For %08X the rebuilt format is "%08X", and the argument 0x80070005 gives
    // 80070005.
    std::u16string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        char16_t c = pattern[i];
        // A lone percent sign at the very end has no conversion to read and is kept as text.
        if (c != u'%' || i + 1 >= pattern.size()) {
            out += c;
            continue;
        }
        size_t j = i + 1;
        std::string conversion = "%";
        while (j < pattern.size() && (pattern[j] == u'0' || pattern[j] == u'-' ||
                                      (pattern[j] >= u'1' && pattern[j] <= u'9'))) {
            conversion += static_cast<char>(pattern[j]);
            ++j;
        }
        // The pattern ended inside a conversion, such as "%08"; that remainder is dropped and no
        // argument is read.
        if (j >= pattern.size())
            break;
        char16_t conv = pattern[j];
        char buf[64];
        switch (conv) {
            case u'%':
                out += u'%';
                break;
            case u's': {
                // A null string prints as nothing. Flags and width are accepted before %s but have
                // no effect.
                const char16_t* s = va_arg(args, const char16_t*);
                out += s ? s : u"";
                break;
            }
            case u'd':
                conversion += 'd';
                std::snprintf(buf, sizeof buf, conversion.c_str(), va_arg(args, int));
                out += Ascii(buf);
                break;
            case u'u':
            case u'X':
            case u'x':
                conversion += static_cast<char>(conv);
                std::snprintf(buf, sizeof buf, conversion.c_str(), va_arg(args, unsigned));
                out += Ascii(buf);
                break;
            default:
                // An unknown conversion is copied as it stands and takes no argument, so the
                // arguments after it stay in step. A marker as in '%1' passes through this way:
                // the 1 is read as a width and the closing quote as the conversion, and all three
                // characters are copied.
                out += pattern.substr(i, j - i + 1);
                break;
        }
        i = j;
    }
    // Finished messages are cut to 511 UTF-16 units, however long the names in them are.
    if (out.size() > 511)
        out.resize(511);
    return out;
}

std::u16string Text(UINT id) {
    std::u16string text;
    tx::strings::Lookup(tx::strings::LANG_EN_US, id, &text);
    return text;
}

struct TypeNameEntry {
    const char16_t* name;
    VARTYPE vt;
};
// TypeFromName searches all the rows, while TypeName looks at the scalar rows and appends " Array"
// itself. An array row must therefore be named exactly like its scalar row plus that suffix, or a
// name shown by one would not be read back by the other. The array rows cover the same element
// types as IsArrayElementType.
const TypeNameEntry kTypeNames[] = {
    {u"Native", VT_EMPTY},
    {u"Boolean", VT_BOOL},
    {u"Byte", VT_UI1},
    {u"Char", VT_I1},
    {u"Word", VT_UI2},
    {u"Short", VT_I2},
    {u"DWord", VT_UI4},
    {u"Long", VT_I4},
    {u"Float", VT_R4},
    {u"Double", VT_R8},
    {u"String", VT_BSTR},
    {u"Byte Array", VT_ARRAY | VT_UI1},
    {u"Char Array", VT_ARRAY | VT_I1},
    {u"Word Array", VT_ARRAY | VT_UI2},
    {u"Short Array", VT_ARRAY | VT_I2},
    {u"DWord Array", VT_ARRAY | VT_UI4},
    {u"Long Array", VT_ARRAY | VT_I4},
    {u"Float Array", VT_ARRAY | VT_R4},
    {u"Double Array", VT_ARRAY | VT_R8},
};

// Folds A to Z only, so comparing type names does not depend on the locale.
char16_t Fold(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Fold(a[i]) != Fold(b[i]))
            return false;
    return true;
}

// The element types an array value may have, in streams, texts and writes.
bool IsArrayElementType(VARTYPE base) {
    switch (base) {
        case VT_I2:
        case VT_I4:
        case VT_R4:
        case VT_R8:
        case VT_I1:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
            return true;
        default:
            return false;
    }
}

// Reals are printed and read with "." whatever C locale a window sets from the environment.
locale_t ClassicLocale() {
    // Created on first use and kept for the life of the program; the initialization of a
    // function-local static is thread-safe.
    static const locale_t classic = newlocale(LC_ALL_MASK, "C", nullptr);
    return classic;
}

// Prints up to six significant digits, so 0.1 gives 0.1 and 1234567.0 gives 1.23457E+06. uselocale
// changes the calling thread only, and the previous locale must be put back before returning or
// later formatting on that thread would change too.
std::u16string RealText(double d) {
    char buf[64];
    locale_t previous = uselocale(ClassicLocale());
    std::snprintf(buf, sizeof buf, "%G", d);
    uselocale(previous);
    return Ascii(buf);
}

// One element of an array (at data) as text.
std::u16string ElementText(VARTYPE base, const BYTE* p) {
    // Expects p to point at a whole element of the given type. The wider types are copied out with
    // memcpy, so the code assumes nothing about the alignment of p. Signed and unsigned types need
    // separate cases: the byte 0xFF is -1 as VT_I1 and 255 as VT_UI1.
    char buf[64];
    switch (base) {
        case VT_I1:
            std::snprintf(buf, sizeof buf, "%d",
                          static_cast<int>(*reinterpret_cast<const signed char*>(p)));
            return Ascii(buf);
        case VT_UI1:
            std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(*p));
            return Ascii(buf);
        case VT_I2: {
            SHORT v;
            std::memcpy(&v, p, 2);
            std::snprintf(buf, sizeof buf, "%d", v);
            return Ascii(buf);
        }
        case VT_UI2: {
            USHORT v;
            std::memcpy(&v, p, 2);
            std::snprintf(buf, sizeof buf, "%u", v);
            return Ascii(buf);
        }
        case VT_I4: {
            int32_t v;
            std::memcpy(&v, p, 4);
            std::snprintf(buf, sizeof buf, "%d", v);
            return Ascii(buf);
        }
        case VT_UI4: {
            uint32_t v;
            std::memcpy(&v, p, 4);
            std::snprintf(buf, sizeof buf, "%u", v);
            return Ascii(buf);
        }
        case VT_R4: {
            float v;
            std::memcpy(&v, p, 4);
            return RealText(v);
        }
        case VT_R8: {
            double v;
            std::memcpy(&v, p, 8);
            return RealText(v);
        }
        default:
            return u"";
    }
}

// The C library's conversion to a 32-bit long: leading white space and sign, then decimal digits
// up to the first other character; no digits give 0; out of range saturates.
long long ParseLong(const std::u16string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    long long v = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        // Once the value has passed the limit, further digits are skipped rather than added, so a
        // very long number cannot overflow the long long.
        if (!overflow) {
            v = v * 10 + (text[i] - u'0');
            // The bound is one above the largest positive value because -2147483648 is valid.
            // "2147483648" passes here and is cut to 2147483647 below, while "-2147483648" is kept
            // as it is.
            if (v > 0x80000000LL)
                overflow = true;
        }
    }
    if (negative) {
        v = -v;
        if (overflow || v < -0x80000000LL)
            v = -0x80000000LL;
    } else if (overflow || v > 0x7FFFFFFFLL) {
        v = 0x7FFFFFFFLL;
    }
    return v;
}

double ParseReal(const std::u16string& text) {
    // Reads at most the first 255 UTF-16 units. strtod_l stops at the first character that does
    // not fit, so "2.5 bar" gives 2.5 and text without a number gives 0.
    std::string ansi = WideToMultiByte(text.substr(0, 255));
    return strtod_l(ansi.c_str(), nullptr, ClassicLocale());
}

// Converts one scalar text into the bytes of an element or VARIANT field of type vt.
bool ScalarInto(const std::u16string& text, VARTYPE vt, VARIANT* v) {
    // Integers narrower than 32 bits keep the low bits of the parsed value: "300" as VT_UI1
    // becomes 300 - 256 = 44. Bad digits are not an error; the result is false only for a type
    // without a case, and then v is left untouched.
    switch (vt) {
        case VT_I2:
            v->iVal = static_cast<SHORT>(ParseLong(text));
            break;
        case VT_UI2:
            v->uiVal = static_cast<USHORT>(ParseLong(text));
            break;
        case VT_I4:
            v->lVal = static_cast<LONG>(ParseLong(text));
            break;
        case VT_UI4:
            v->ulVal = static_cast<ULONG>(ParseLong(text));
            break;
        case VT_I1:
            v->cVal = static_cast<CHAR>(ParseLong(text));
            break;
        case VT_UI1:
            v->bVal = static_cast<BYTE>(ParseLong(text));
            break;
        case VT_BOOL:
            // The text is read as a number, so "1" and "-1" give VARIANT_TRUE while "0" and a word
            // such as "true", which has no digits, give VARIANT_FALSE.
            v->boolVal = (ParseLong(text) & 0xFF) ? VARIANT_TRUE : VARIANT_FALSE;
            break;
        case VT_R4:
            v->fltVal = static_cast<float>(ParseReal(text));
            break;
        case VT_R8:
            v->dblVal = ParseReal(text);
            break;
        default:
            return false;
    }
    // The type is set after the value field, so v is not marked with a type that was not
    // converted.
    v->vt = vt;
    return true;
}

void PutElement(VARTYPE base, BYTE* p, const std::u16string& token) {
    // Uses a VARIANT as scratch space and copies out as many bytes as the element has. Types of
    // equal size share a case because the union members overlap: the bytes of a float can be taken
    // through ulVal. The scratch value holds plain numbers, so it needs no VariantClear.
    VARIANT v;
    VariantInit(&v);
    if (!ScalarInto(token, base, &v))
        return;
    switch (base) {
        case VT_I1:
        case VT_UI1:
            std::memcpy(p, &v.bVal, 1);
            break;
        case VT_I2:
        case VT_UI2:
            std::memcpy(p, &v.uiVal, 2);
            break;
        case VT_I4:
        case VT_UI4:
        case VT_R4:
            std::memcpy(p, &v.ulVal, 4);
            break;
        case VT_R8:
            std::memcpy(p, &v.dblVal, 8);
            break;
        default:
            break;
    }
}

bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

// The element count of one row of an array value: the second bound's count for two
// dimensions, else the whole array.
ULONG RowLength(SAFEARRAY* psa) {
    // With 6 elements and a second bound of 3, the row length is 3 and the array reads as two
    // rows. A one-dimensional array of 4 is a single row of 4.
    if (psa->cDims >= 2)
        return psa->rgsabound[1].cElements;
    return SafeArrayElementCount(psa);
}

// Guards both handle maps: registering and unregistering take it exclusively, and HandleScope
// takes it shared.
std::shared_mutex g_handleLock;
// The pointers are stored as void*, so a lookup must cast back to exactly the type that was
// registered, CVGroup* here and CVItem* in the map below.
std::unordered_map<OPCHANDLE, void*> g_groupHandles;
std::unordered_map<OPCHANDLE, void*> g_itemHandles;
// Groups and items draw from the same counter, so a live group and a live item do not share a
// number. Counting starts at 1, which leaves 0 unused until the counter wraps.
std::atomic<OPCHANDLE> g_nextHandle{1};

}  // namespace

// Passing null turns logging off. The call does not wait for a LogEvent already under way on
// another thread, so a host has to outlive such calls.
void SetHost(CVHost* host) {
    g_host.store(host);
}
CVHost* Host() {
    return g_host.load();
}

// Uses up args: the caller still has to call va_end and must not read further arguments from the
// list.
std::u16string FormatMessageV(UINT id, va_list args) {
    return Format(Text(id), args);
}

// The compiler does not check the arguments against the pattern. Pass strings as const char16_t*
// and not as std::u16string objects, and pass numbers as 32-bit values.
std::u16string FormatMessage(UINT id, ...) {
    va_list args;
    va_start(args, id);
    std::u16string s = FormatMessageV(id, args);
    va_end(args);
    return s;
}

void LogEvent(UINT id, ...) {
    // The host is read once, so the null test and the later call use the same pointer even if
    // SetHost runs in between. Without a host, the text is not even formatted.
    CVHost* host = Host();
    if (!host)
        return;
    va_list args;
    va_start(args, id);
    std::u16string s = FormatMessageV(id, args);
    va_end(args);
    // The number range decides the kind: 16006 is reported as an error, 15006 as information.
    host->LogEventId(id, id >= 16000 && id <= 16999 ? EventKind::Error : EventKind::Information, s);
}

// An unknown name gives VT_EMPTY, the same result as "Native", so a caller cannot tell the two
// apart.
VARTYPE TypeFromName(std::u16string_view name) {
    for (const auto& e : kTypeNames)
        if (EqualNoCase(name, e.name))
            return e.vt;
    return VT_EMPTY;
}

std::u16string TypeName(VARTYPE vt) {
    // The array bit is taken off for the search and put back as a suffix: VT_ARRAY | VT_R4 finds
    // "Float" and becomes "Float Array". A type without a scalar row keeps the name "Native".
    VARTYPE base = vt & ~VT_ARRAY;
    std::u16string name = u"Native";
    for (const auto& e : kTypeNames)
        if (e.vt == base && !(e.vt & VT_ARRAY))
            name = e.name;
    if (vt & VT_ARRAY)
        name += u" Array";
    return name;
}

std::u16string QualityText(WORD quality) {
    UINT id;
    // The mask drops the two lowest bits and the high byte, so 0xC3 is looked up as 0xC0 and reads
    // "Good". Codes without a case of their own, such as 0x20, read "No Value".
    switch (quality & 0xFC) {
        case 0x00:
            id = kTextQualityBad;
            break;
        case 0x04:
            id = kTextQualityConfigError;
            break;
        case 0x08:
            id = kTextQualityNotConnected;
            break;
        case 0x0C:
            id = kTextQualityDeviceFailure;
            break;
        case 0x10:
            id = kTextQualitySensorFailure;
            break;
        case 0x14:
            id = kTextQualityLastKnown;
            break;
        case 0x18:
            id = kTextQualityCommFailure;
            break;
        case 0x1C:
            id = kTextQualityOutOfService;
            break;
        case 0x40:
            id = kTextQualityUncertain;
            break;
        case 0x44:
            id = kTextQualityLastUsable;
            break;
        case 0x50:
            id = kTextQualitySensorCal;
            break;
        case 0x54:
            id = kTextQualityEguExceeded;
            break;
        case 0x58:
            id = kTextQualitySubNormal;
            break;
        case 0xC0:
            id = kTextQualityGood;
            break;
        case 0xD8:
            id = kTextQualityLocalOverride;
            break;
        default:
            id = kTextQualityNoValue;
            break;
    }
    // Loaded once: the texts do not change while the program runs.
    static std::unordered_map<UINT, std::u16string> cache = [] {
        std::unordered_map<UINT, std::u16string> m;
        // Relies on the quality numbers being consecutive from the first to the last; a text
        // numbered outside this run would not be loaded.
        for (UINT i = kTextQualityBad; i <= kTextQualityNoValue; ++i)
            m[i] = Text(i);
        return m;
    }();
    // Every id the switch can choose lies in the loaded run, so operator[] finds an entry and does
    // not insert one. That matters when several threads ask at once, as the map has no lock.
    return cache[id];
}

CLIPFORMAT FormatData() {
    // Registered once, on first use. Windows returns the same number for the same format name in
    // every process, and registered formats fit the 16 bits of CLIPFORMAT. The two functions below
    // work the same way.
    static const CLIPFORMAT cf =
        static_cast<CLIPFORMAT>(RegisterClipboardFormat(kOPCSTMFORMATDATA));
    return cf;
}
CLIPFORMAT FormatDataTime() {
    static const CLIPFORMAT cf =
        static_cast<CLIPFORMAT>(RegisterClipboardFormat(kOPCSTMFORMATDATATIME));
    return cf;
}
CLIPFORMAT FormatWriteComplete() {
    static const CLIPFORMAT cf =
        static_cast<CLIPFORMAT>(RegisterClipboardFormat(kOPCSTMFORMATWRITECOMPLETE));
    return cf;
}

std::u16string ValueText(const VARIANT& v, bool* invalidArray) {
    if (invalidArray)
        *invalidArray = false;
    char buf[64];
    if (v.vt & VT_ARRAY) {
        VARTYPE base = v.vt & ~VT_ARRAY;
        if (!IsArrayElementType(base))
            return u"Unknown";
        SAFEARRAY* psa = v.parray;
        void* data = nullptr;
        if (!psa || psa->cDims < 1 || FAILED(SafeArrayAccessData(psa, &data)) || !data) {
            if (invalidArray)
                *invalidArray = true;
            return u"???";
        }
        ULONG count = SafeArrayElementCount(psa);
        ULONG row = RowLength(psa);
        ULONG size = VarTypeSize(base);
        std::u16string s = u"[ ";
        for (ULONG i = 0; i < count; ++i) {
            // A multiple of the row length closes one row and opens the next. Six elements with a
            // row length of 3 read "[ 1, 2, 3 ] [ 4, 5, 6 ]", a form that TextToVariant reads
            // back.
            if (i > 0)
                s += (row && i % row == 0) ? u" ] [ " : u", ";
            s += ElementText(base, static_cast<const BYTE*>(data) + size_t(i) * size);
        }
        s += u" ]";
        // Releases the lock taken by SafeArrayAccessData; an array left locked could not be
        // destroyed later.
        SafeArrayUnaccessData(psa);
        return s;
    }
    switch (v.vt) {
        case VT_I2:
            std::snprintf(buf, sizeof buf, "%d", v.iVal);
            return Ascii(buf);
        case VT_I4:
            std::snprintf(buf, sizeof buf, "%d", static_cast<int>(v.lVal));
            return Ascii(buf);
        case VT_I1:
            // The cast through signed char keeps negative values right on platforms where plain
            // char is unsigned.
            std::snprintf(buf, sizeof buf, "%d",
                          static_cast<int>(static_cast<signed char>(v.cVal)));
            return Ascii(buf);
        case VT_UI1:
            std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(v.bVal));
            return Ascii(buf);
        case VT_UI2:
            std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(v.uiVal));
            return Ascii(buf);
        case VT_UI4:
            std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(v.ulVal));
            return Ascii(buf);
        case VT_BOOL:
            // Shown as 1 or 0, which ScalarInto reads back as the same boolean.
            return v.boolVal ? u"1" : u"0";
        case VT_R4:
            return RealText(v.fltVal);
        case VT_R8:
            return RealText(v.dblVal);
        case VT_BSTR:
            // The length comes from the BSTR itself, so embedded null characters are kept; a null
            // BSTR is an empty string.
            return v.bstrVal ? std::u16string(v.bstrVal, SysStringLen(v.bstrVal)) : u"";
        default:
            return u"Unknown";
    }
}

bool TextToVariant(const std::u16string& text, VARTYPE target, const VARIANT& current,
                   VARIANT* out) {
    // The old content of out is overwritten without being freed, so the caller clears it
    // beforehand. For arrays, out must not be the same VARIANT as current, since current is read
    // after this line. After a failure out is left empty; after success the caller owns what it
    // holds.
    VariantInit(out);
    if (!(target & VT_ARRAY)) {
        if (target == VT_BSTR) {
            out->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
            if (!out->bstrVal)
                return false;
            out->vt = VT_BSTR;
            return true;
        }
        return ScalarInto(text, target, out);
    }
    // Arrays: a copy of the current one or two-dimensional array, element by element.
    if (!(current.vt & VT_ARRAY) || !current.parray || current.parray->cDims < 1 ||
        current.parray->cDims > 2)
        return false;
    VARIANT copy;
    VariantInit(&copy);
    // Works on a full copy, so current stays unchanged and elements the text leaves out keep their
    // present values. The shape and element type come from this copy, not from the text or target.
    if (FAILED(VariantCopy(&copy, &current)))
        return false;
    VARTYPE base = copy.vt & ~VT_ARRAY;
    SAFEARRAY* psa = copy.parray;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(psa, &data))) {
        VariantClear(&copy);
        return false;
    }
    const ULONG count = SafeArrayElementCount(psa);
    // At least 1, so that each closing bracket moves on to a new row start.
    const ULONG row = std::max<ULONG>(RowLength(psa), 1);
    const ULONG size = VarTypeSize(base);
    const bool convertible = IsArrayElementType(base);
    ULONG index = 0, rowStart = 0;
    std::u16string token;
    bool inToken = false, rowEnded = false, ok = true;
    auto apply = [&] {
        // An empty token leaves its element as it was, and elements beyond the end of the array
        // are ignored. With [1, 2, 3] [4, 5, 6] as the current value, "[ 7, , 9 ] [ 10 ]" gives 7,
        // 2, 9, 10, 5, 6.
        if (!token.empty() && convertible && index < count)
            PutElement(base, static_cast<BYTE*>(data) + size_t(index) * size, token);
        token.clear();
        inToken = false;
    };
    // Runs one step past the last character so that a final token without a closing bracket, as in
    // "1, 2", is stored too.
    for (size_t i = 0; i <= text.size() && ok; ++i) {
        if (i == text.size()) {
            apply();
            break;
        }
        char16_t c = text[i];
        // Opening brackets carry no meaning of their own; rows are counted at the closing ones.
        if (c == u'[')
            continue;
        if (c == u',') {
            apply();
            // In "[1, 2, 3], [4, 5, 6]" the closing bracket has already set the index to 3, so the
            // comma after it must not advance it again.
            if (rowEnded)
                rowEnded = false;  // the separator between two rows
            else
                ++index;
            continue;
        }
        if (c == u']') {
            apply();
            // Goes to the start of the next row even if this one was short: with rows of 3, the
            // first bracket sets the index to 3 whether one or three values came before it.
            rowStart += row;
            index = rowStart;
            rowEnded = true;
            continue;
        }
        // Skips blanks before a token only. Blanks inside or after it are kept, and the number
        // conversions stop at them.
        if (!inToken && IsBlank(c))
            continue;
        inToken = true;
        rowEnded = false;
        token += c;
        // A token of 260 characters or more makes the whole conversion fail, and the partly
        // changed copy is thrown away.
        if (token.size() > 259)
            ok = false;
    }
    // Must come before VariantClear, because a locked array cannot be destroyed.
    SafeArrayUnaccessData(psa);
    if (!ok) {
        VariantClear(&copy);
        return false;
    }
    *out = copy;
    // The assignment above handed the array over to out, so copy must not be cleared here.
    return true;
}

// ---------------------------------------------------------------------------------------------
// Client handles.

namespace detail {

OPCHANDLE RegisterGroup(CVGroup* group) {
    // The counter is atomic, so the number can be taken before the lock, which then covers only
    // the change to the map.
    OPCHANDLE h = g_nextHandle.fetch_add(1);
    std::unique_lock lock(g_handleLock);
    g_groupHandles[h] = group;
    return h;
}
OPCHANDLE RegisterItem(CVItem* item) {
    OPCHANDLE h = g_nextHandle.fetch_add(1);
    std::unique_lock lock(g_handleLock);
    g_itemHandles[h] = item;
    return h;
}
void UnregisterGroup(OPCHANDLE h) {
    // Waits until every HandleScope on other threads has ended. A thread must not call this inside
    // its own scope, as it would wait for itself. An unknown handle is ignored.
    std::unique_lock lock(g_handleLock);
    g_groupHandles.erase(h);
}
void UnregisterItem(OPCHANDLE h) {
    std::unique_lock lock(g_handleLock);
    g_itemHandles.erase(h);
}
CVItem* LookupItem(OPCHANDLE h) {
    // Takes no lock itself: the caller holds a HandleScope during the lookup and for as long as it
    // uses the pointer. An unknown or already unregistered handle gives null.
    auto it = g_itemHandles.find(h);
    return it == g_itemHandles.end() ? nullptr : static_cast<CVItem*>(it->second);
}

}  // namespace detail

// Holds the shared lock for the life of the scope, so any number of threads can look up handles
// together while registering and unregistering wait. Scopes must not be nested on one thread,
// because std::shared_mutex does not allow a thread to lock it again. Keep them short, since a
// waiting writer is held up until they end.
HandleScope::HandleScope() {
    g_handleLock.lock_shared();
}
HandleScope::~HandleScope() {
    g_handleLock.unlock_shared();
}

// Needs a surrounding HandleScope just as LookupItem does. It searches the group map alone, so the
// handle of an item gives null.
CVGroup* LookupGroup(OPCHANDLE handle) {
    auto it = g_groupHandles.find(handle);
    return it == g_groupHandles.end() ? nullptr : static_cast<CVGroup*>(it->second);
}

}  // namespace vistel
