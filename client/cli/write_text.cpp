#include "client/cli/write_text.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace vistel::cli {

namespace {

struct IntegerRange {
    long long lo, hi;
    const char* text;
};

// The range of an integer type, or null for other types.
const IntegerRange* RangeOf(VARTYPE vt) {
    static const IntegerRange kI1{-128, 127, "-128 to 127"};
    static const IntegerRange kUI1{0, 255, "0 to 255"};
    static const IntegerRange kI2{-32768, 32767, "-32768 to 32767"};
    static const IntegerRange kUI2{0, 65535, "0 to 65535"};
    static const IntegerRange kI4{INT32_MIN, INT32_MAX, "-2147483648 to 2147483647"};
    static const IntegerRange kUI4{0, UINT32_MAX, "0 to 4294967295"};
    switch (vt) {
        case VT_I1:
            return &kI1;
        case VT_UI1:
            return &kUI1;
        case VT_I2:
            return &kI2;
        case VT_UI2:
            return &kUI2;
        case VT_I4:
            return &kI4;
        case VT_UI4:
            return &kUI4;
        default:
            return nullptr;
    }
}

bool IsReal(VARTYPE vt) {
    return vt == VT_R4 || vt == VT_R8;
}

// The blanks the engine skips before a number.
bool IsBlank(char16_t c) {
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

// The text without blanks at either end, as ASCII; false when it holds anything else.
bool TrimmedAscii(std::u16string_view text, std::string* out) {
    size_t a = 0, b = text.size();
    while (a < b && IsBlank(text[a]))
        ++a;
    while (b > a && IsBlank(text[b - 1]))
        --b;
    out->clear();
    for (size_t i = a; i < b; ++i) {
        if (text[i] > 0x7F)
            return false;
        out->push_back(static_cast<char>(text[i]));
    }
    return true;
}

std::u16string Ascii(std::string_view s) {
    return std::u16string(s.begin(), s.end());
}

bool CheckInteger(std::u16string_view text, const IntegerRange& range, std::u16string* out,
                  std::string* why) {
    std::string s;
    if (!TrimmedAscii(text, &s) || s.empty()) {
        *why = "is not a whole number";
        return false;
    }
    size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    if (i == s.size() || s.find_first_not_of("0123456789", i) != std::string::npos) {
        *why = "is not a whole number";
        return false;
    }
    bool negative = s[0] == '-';
    long long value = 0;
    for (; i < s.size(); ++i) {
        value = value * 10 + (s[i] - '0');
        if (value > 0x1FFFFFFFFLL) {  // beyond every range; stop before it could overflow
            break;
        }
    }
    if (negative)
        value = -value;
    if (value < range.lo || value > range.hi) {
        *why = std::string("is out of range (") + range.text + ")";
        return false;
    }
    // The engine reads integers as 32-bit signed numbers and keeps the low bits: a DWord above
    // 2147483647 reaches it as the negative number with the same bits.
    if (value > INT32_MAX)
        value -= 0x100000000LL;
    *out = Ascii(std::to_string(value));
    return true;
}

bool CheckBoolean(std::u16string_view text, std::u16string* out, std::string* why) {
    std::string s;
    if (TrimmedAscii(text, &s)) {
        for (char& c : s)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (s == "0" || s == "false") {
            *out = u"0";
            return true;
        }
        if (s == "1" || s == "-1" || s == "true") {
            *out = u"1";
            return true;
        }
    }
    *why = "is not a Boolean (0, 1, false or true)";
    return false;
}

bool CheckReal(std::u16string_view text, VARTYPE vt, std::u16string* out, std::string* why) {
    std::string s;
    if (!TrimmedAscii(text, &s) || s.empty()) {
        *why = "is not a number";
        return false;
    }
    // Decimal notation only: from_chars takes no "+", no hexadecimal and no thousands marks.
    std::string_view digits = s;
    if (digits[0] == '+') {
        digits.remove_prefix(1);
        if (digits.empty() || digits[0] == '-') {
            *why = "is not a number";
            return false;
        }
    }
    double value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    bool whole = end == digits.data() + digits.size();
    if (!whole || (ec != std::errc() && ec != std::errc::result_out_of_range) ||
        std::isnan(value)) {
        *why = "is not a number";
        return false;
    }
    if (ec == std::errc::result_out_of_range || !std::isfinite(value) ||
        (vt == VT_R4 && std::fabs(value) > FLT_MAX)) {
        *why = vt == VT_R4 ? "is out of range for a Float" : "is out of range for a Double";
        return false;
    }
    char buffer[64];
    auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    *out = Ascii(std::string_view(buffer, written.ptr - buffer));
    return true;
}

bool CheckScalar(std::u16string_view text, VARTYPE vt, std::u16string* out, std::string* why) {
    if (const IntegerRange* range = RangeOf(vt))
        return CheckInteger(text, *range, out, why);
    if (IsReal(vt))
        return CheckReal(text, vt, out, why);
    if (vt == VT_BOOL)
        return CheckBoolean(text, out, why);
    *out = std::u16string(text);
    return true;
}

// An array text: "[" opens a row, "]" ends one, "," separates elements; each element checked
// and rewritten, the structure kept as it is, so that the engine places every value where the
// user put it.
bool CheckArray(const std::u16string& text, VARTYPE base, std::u16string* out, std::string* why) {
    if (!RangeOf(base) && !IsReal(base)) {
        *out = text;  // elements the engine leaves unchanged
        return true;
    }
    out->clear();
    std::u16string token;
    int element = 1;
    auto flush = [&]() {
        bool blank = true;
        for (char16_t c : token)
            blank = blank && IsBlank(c);
        if (!blank) {
            std::u16string value;
            if (!CheckScalar(token, base, &value, why)) {
                *why = "element " + std::to_string(element) + " " + *why;
                return false;
            }
            *out += value;
        }
        token.clear();
        return true;
    };
    for (char16_t c : text) {
        if (c == u'[') {
            // The engine skips a "[" even inside an element, joining its two halves.
            for (char16_t t : token)
                if (!IsBlank(t)) {
                    *why = "element " + std::to_string(element) + " holds a '['";
                    return false;
                }
            *out += c;
            continue;
        }
        if (c == u',' || c == u']') {
            if (!flush())
                return false;
            ++element;
            *out += c;
            continue;
        }
        token += c;
    }
    return flush();
}

}  // namespace

bool CheckWriteText(const std::u16string& text, VARTYPE target, std::u16string* forEngine,
                    std::string* why) {
    if (target & VT_ARRAY)
        return CheckArray(text, static_cast<VARTYPE>(target & ~VT_ARRAY), forEngine, why);
    return CheckScalar(text, target, forEngine, why);
}

}  // namespace vistel::cli
