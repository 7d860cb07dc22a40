// The numeric field, CNumEditCtrl, and its spin button, CNumSpinCtrl: an edit that takes only
// the digits of its number format and keeps its value inside a range when it loses the focus,
// and an up-down pair that steps the field's value and wraps at both ends. The rules are
// NumField and NumSpin (server/presenter/num_field.h).
#pragma once

#include <QLineEdit>
#include <QWidget>
#include <cstdint>

#include "server/presenter/num_field.h"

class QToolButton;

class CNumEditCtrl : public QLineEdit {
    Q_OBJECT

public:
    explicit CNumEditCtrl(QWidget* parent = nullptr);

    void SetRange(double minimum, double maximum);
    // Re-writes the value in the new notation.
    void SetFormat(int format);
    void SetEvenOnly(bool evenOnly) { rules_.EvenOnly = evenOnly; }
    int Format() const { return rules_.Format; }

    // The text read in the field's notation (an empty text reads as 0).
    int64_t Value() const;
    // Writes the value in the field's notation when it differs from the text shown.
    void SetValue(int64_t value);
    // The value made even (when asked) and clamped into the range, as losing the focus does.
    int64_t ClampedValue() const { return rules_.FocusOut(Value()); }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    NumField rules_;
};

class CNumSpinCtrl : public QWidget {
    Q_OBJECT

public:
    // The spin steps `buddy`, which also answers the up and down arrow keys through it.
    explicit CNumSpinCtrl(CNumEditCtrl* buddy, QWidget* parent = nullptr);

    // Sets range and step; with equal limits the spin and its buddy are disabled.
    void SetRange(double minimum, double maximum, double step);
    void SetValue(double value);
    // One click up (+1) or down (-1).
    void Click(int delta);
    int Position() const { return position_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    CNumEditCtrl* buddy_;
    NumSpin rules_;
    QToolButton* up_;
    QToolButton* down_;
    int position_ = 0;
};

// Sets the spin's range and step, its value (which sets the field's), the field's range and
// format, and the field's even-only flag when the step is even.
void ConfigureNumField(CNumSpinCtrl& spin, CNumEditCtrl& edit, double minimum, double maximum,
                       double step, double value, int format);
