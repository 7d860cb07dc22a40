/*
 * Connects the numeric field and its spin buttons to the rules in NumField and NumSpin. Edits are
 * checked for characters the format takes, while range and evenness wait until the field loses the
 * focus. The field's text is the one store of the value: the spin reads it, steps it and writes it
 * back, keeping just a position of its own. ConfigureNumField sets up both controls together.
 */
#include "server/ui/num_edit.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMimeData>
#include <QToolButton>
#include <QVBoxLayout>
#include <QValidator>
#include <cmath>

namespace {

// Refuses text with a character the format does not take, whatever way it arrives (the
// context menu's paste among them).
class FormatValidator : public QValidator {
public:
    // Keeps a reference to the field's own rules, so a later SetFormat also changes what is
    // accepted here.
    FormatValidator(const NumField& rules, QObject* parent) : QValidator(parent), rules_(rules) {}
    State validate(QString& input, int&) const override {
        return rules_.AcceptsPaste(input.toStdU32String()) ? Acceptable : Invalid;
    }

private:
    const NumField& rules_;
};

}  // namespace

CNumEditCtrl::CNumEditCtrl(QWidget* parent) : QLineEdit(parent) {
    setValidator(new FormatValidator(rules_, this));
}

void CNumEditCtrl::SetRange(double minimum, double maximum) {
    rules_.Minimum = minimum;
    rules_.Maximum = maximum;
}

void CNumEditCtrl::SetFormat(int format) {
    // Read before Format changes, because Read takes the text in the current notation and the same
    // digits could mean another number in the new one.
    int64_t value = Value();
    rules_.Format = format;
    setText(QString::fromStdString(rules_.Write(value)));
}

int64_t CNumEditCtrl::Value() const {
    return rules_.Read(text().toStdString());
}

void CNumEditCtrl::SetValue(int64_t value) {
    QString written = QString::fromStdString(rules_.Write(value));
    // setText moves the cursor and clears the undo history, so an unchanged text is left alone.
    if (written != text())
        setText(written);
}

void CNumEditCtrl::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Paste)) {
        const QMimeData* data = QApplication::clipboard()->mimeData();
        if (!data || !data->hasText())
            return;
        if (!rules_.AcceptsPaste(data->text().toStdU32String())) {
            QApplication::beep();
            return;
        }
        paste();
        return;
    }
    QString typed = event->text();
    bool printable = !typed.isEmpty() && typed.at(0).isPrint();
    // Ctrl and Alt combinations go on to QLineEdit so that shortcuts keep working; keys without
    // printable text, such as Backspace, do too.
    if (printable && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
        const std::u32string chars = typed.toStdU32String();
        if (chars.empty() || !rules_.Accepts(chars.front())) {
            QApplication::beep();
            return;
        }
    }
    QLineEdit::keyPressEvent(event);
}

void CNumEditCtrl::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    // An empty text reads as 0, so without this test leaving a blank field would write a number
    // into it.
    if (!isEnabled() || text().isEmpty())
        return;
    SetValue(ClampedValue());
    selectAll();
}

CNumSpinCtrl::CNumSpinCtrl(CNumEditCtrl* buddy, QWidget* parent)
    : QWidget(parent), buddy_(buddy), up_(new QToolButton(this)), down_(new QToolButton(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (QToolButton* button : {up_, down_}) {
        button->setArrowType(button == up_ ? Qt::UpArrow : Qt::DownArrow);
        button->setAutoRepeat(true);
        button->setFocusPolicy(Qt::NoFocus);
        button->setFixedSize(18, 11);
        layout->addWidget(button);
    }
    connect(up_, &QToolButton::clicked, this, [this] { Click(+1); });
    connect(down_, &QToolButton::clicked, this, [this] { Click(-1); });
    buddy_->installEventFilter(this);
}

void CNumSpinCtrl::SetRange(double minimum, double maximum, double step) {
    rules_.SetRange(minimum, maximum, step);
    setEnabled(rules_.Enabled());
    buddy_->setEnabled(rules_.Enabled());
    position_ = rules_.PositionOf(static_cast<double>(buddy_->Value()));
}

void CNumSpinCtrl::SetValue(double value) {
    // Halves round away from zero: 2.5 is written as 3 and -2.5 as -3.
    buddy_->SetValue(static_cast<int64_t>(std::llround(value)));
    if (rules_.Enabled())
        position_ = rules_.PositionOf(value);
}

void CNumSpinCtrl::Click(int delta) {
    if (!rules_.Enabled())
        return;
    // Steps from the text shown, not from position_, so a number typed since the last click
    // counts.
    SetValue(rules_.Click(static_cast<double>(buddy_->Value()), delta));
}

bool CNumSpinCtrl::eventFilter(QObject* watched, QEvent* event) {
    if (watched == buddy_ && event->type() == QEvent::KeyPress) {
        int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Up || key == Qt::Key_Down) {
            Click(key == Qt::Key_Up ? +1 : -1);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ConfigureNumField(CNumSpinCtrl& spin, CNumEditCtrl& edit, double minimum, double maximum,
                       double step, double value, int format) {
    spin.SetRange(minimum, maximum, step);
    edit.SetRange(minimum, maximum);
    edit.SetFormat(format);
    spin.SetValue(value);
    // A step of 2 gives whole 2 and turns even-only on; 2.5 is cut to 2, which differs from the
    // step, so the flag stays off.
    auto whole = static_cast<long long>(step);
    edit.SetEvenOnly(whole == step && whole % 2 == 0);
}
