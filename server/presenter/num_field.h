// The rules of the numeric field and its spin button: which characters a number format
// accepts, how a value is written and read, the clamping on focus-out and the spin's positions
// and wrapping. The widgets (server/ui/num_edit.h) only forward to these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Number formats: the DataFormat codes of the protocol definitions.
enum NumFormat : int { NumOctal = 0, NumDecimal = 1, NumHex = 2, NumSigned = 3 };

class NumField {
public:
    double Minimum = 0;
    double Maximum = 65535;
    int Format = NumDecimal;
    bool EvenOnly = false;

    // Whether a printable character may be typed in this format.
    bool Accepts(char32_t ch) const;
    // Whether a pasted text may go in whole: every character accepted.
    bool AcceptsPaste(std::u32string_view text) const;
    // The text read with the format's conversion; an empty text reads as 0. Reading stops at
    // the first character that does not belong to the number.
    int64_t Read(std::string_view text) const;
    // The value in the format's notation.
    std::string Write(int64_t value) const;
    // The value after the field lost the focus: made even when asked, then clamped into the
    // range (compared as a signed 32-bit value).
    int64_t FocusOut(int64_t value) const;
};

class NumSpin {
public:
    // Sets the range and step and the number of positions (|max - min| / step, at most 32767).
    void SetRange(double minimum, double maximum, double step);
    // False when minimum equals maximum: the spin and its field are disabled then.
    bool Enabled() const { return minimum_ != maximum_; }
    int Positions() const { return positions_; }
    // The spin position of a value: 0 below the range, Positions() above it.
    int PositionOf(double value) const;
    // The field's value after a click of `delta` steps (+1 up, -1 down): beyond the maximum it
    // wraps to the minimum, below the minimum to the maximum.
    double Click(double value, int delta) const;

    double Minimum() const { return minimum_; }
    double Maximum() const { return maximum_; }
    double Step() const { return step_; }

private:
    double minimum_ = 0;
    double maximum_ = 65535;
    double step_ = 1;
    int positions_ = 65535;
};
