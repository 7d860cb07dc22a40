/*
 * Filters, parses, formats and limits the numbers of an edit field, and moves them with a wrapping
 * spin button. Format steers typing, reading and writing alike, while range and evenness are
 * applied only in FocusOut. NumSpin keeps a range of its own, so SetRange must be called with the
 * field's limits for both to agree.
 */
#include "server/presenter/num_field.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

int DigitValue(char ch) {
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

int BaseOf(int format) {
    switch (format) {
        case NumOctal:
            return 8;
        case NumHex:
            return 16;
        default:
            return 10;
    }
}

}  // namespace

bool NumField::Accepts(char32_t ch) const {
    switch (Format) {
        case NumOctal:
            return ch >= U'0' && ch <= U'7';
        case NumHex:
            return (ch >= U'0' && ch <= U'9') || (ch >= U'a' && ch <= U'f') ||
                   (ch >= U'A' && ch <= U'F');
        case NumSigned:
            return (ch >= U'0' && ch <= U'9') || ch == U'-';
        default:
            return ch >= U'0' && ch <= U'9';
    }
}

bool NumField::AcceptsPaste(std::u32string_view text) const {
    return std::all_of(text.begin(), text.end(), [this](char32_t ch) { return Accepts(ch); });
}

int64_t NumField::Read(std::string_view text) const {
    const int base = BaseOf(Format);
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    // Hexadecimal takes no sign, so there a leading minus ends the reading at 0.
    if (base != 16 && i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    // Saturates rather than overflowing on an absurdly long text.
    constexpr int64_t kLimit = INT64_MAX / 16;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        int digit = DigitValue(text[i]);
        // In octal, "19" reads as 1 because 9 is outside the base.
        if (digit < 0 || digit >= base)
            break;
        // Below kLimit even value * 16 + 15 fits. From there on the value sticks at INT64_MAX,
        // whose negation also fits.
        value = value < kLimit ? value * base + digit : INT64_MAX;
    }
    return negative ? -value : value;
}

std::string NumField::Write(int64_t value) const {
    char text[32];
    switch (Format) {
        case NumOctal:
            // Only the low 32 bits are written, so -1 appears as 37777777777 here and as FFFFFFFF
            // in hexadecimal.
            std::snprintf(text, sizeof text, "%o", static_cast<uint32_t>(value));
            break;
        case NumHex:
            std::snprintf(text, sizeof text, "%X", static_cast<uint32_t>(value));
            break;
        case NumSigned:
            std::snprintf(text, sizeof text, "%d", static_cast<int32_t>(value));
            break;
        default:
            std::snprintf(text, sizeof text, "%u", static_cast<uint32_t>(value));
            break;
    }
    return text;
}

int64_t NumField::FocusOut(int64_t value) const {
    if (EvenOnly && (value % 2) != 0)
        value -= 1;
    auto compared = static_cast<int32_t>(value);
    if (compared > Maximum)
        return static_cast<int64_t>(Maximum);
    if (compared < Minimum)
        return static_cast<int64_t>(Minimum);
    return value;
}

void NumSpin::SetRange(double minimum, double maximum, double step) {
    minimum_ = minimum;
    maximum_ = maximum;
    // Replacing a zero or negative step by 1 also keeps the division below valid.
    step_ = step > 0 ? step : 1;
    double positions = std::fabs(maximum - minimum) / step_;
    positions_ = static_cast<int>(std::min(positions, 32767.0));
}

int NumSpin::PositionOf(double value) const {
    // Avoids dividing zero by zero below.
    if (minimum_ == maximum_)
        return 0;
    if (value < minimum_)
        return 0;
    if (value > maximum_)
        return positions_;
    // Truncates: with 0 to 100 and 10 positions, 37 gives 3.
    return static_cast<int>((value - minimum_) / (maximum_ - minimum_) * positions_);
}

double NumSpin::Click(double value, int delta) const {
    double next = value + step_ * delta;
    // Fractional steps gather rounding errors: 0.2 + 0.1 lands just above 0.3 and would wrap at a
    // maximum of 0.3. The fixed floor covers limits near zero, where a relative tolerance
    // vanishes.
    auto tolerance = [](double a, double b) {
        return std::max(1e-9 * std::max(std::fabs(a), std::fabs(b)), 1e-9);
    };
    if (next > maximum_ + tolerance(next, maximum_))
        return minimum_;
    if (next < minimum_ - tolerance(next, minimum_))
        return maximum_;
    return next;
}
