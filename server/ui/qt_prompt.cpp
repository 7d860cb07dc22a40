#include "server/ui/qt_prompt.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QThread>

#include "platform/types/codepage.h"
#include "server/app/server_strings.h"
#include "server/app/string_ids.h"

namespace {

constexpr UINT kYesNoCancel = 0x03;  // the message-box value of Yes, No and Cancel

QMessageBox::Icon IconOf(UINT flags) {
    switch (flags & 0xF0) {
        case MB_ICONSTOP:
            return QMessageBox::Critical;
        case MB_ICONQUESTION:
            return QMessageBox::Question;
        case MB_ICONWARNING:
            return QMessageBox::Warning;
        case MB_ICONINFORMATION:
            return QMessageBox::Information;
        default:
            return QMessageBox::NoIcon;
    }
}

}  // namespace

QString QtPrompt::FromGbk(const std::string& text) {
    return QString::fromStdU16String(MultiByteToWide(text, CP_GBK));
}

int QtPrompt::Show(UINT id, const std::string& text, UINT flags) {
    return Ask(QString::fromStdString(ServerStringUtf8(IDS_APP_TITLE)), FromGbk(text), flags);
}

int QtPrompt::ShowCaption(const std::string& caption, const std::string& text, UINT flags) {
    return Ask(FromGbk(caption), FromGbk(text), flags);
}

int QtPrompt::Ask(const QString& caption, const QString& text, UINT flags) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() != app->thread()) {
        if ((flags & 0x0F) == MB_OK) {
            // Nothing to wait for; the box has no owner, as this prompt may be gone by then.
            QMetaObject::invokeMethod(
                app, [caption, text, flags] { AskHere(nullptr, caption, text, flags); },
                Qt::QueuedConnection);
            return IDOK;
        }
        int answer = IDCANCEL;
        QMetaObject::invokeMethod(
            app, [&] { answer = AskHere(Owner(), caption, text, flags); },
            Qt::BlockingQueuedConnection);
        return answer;
    }
    return AskHere(Owner(), caption, text, flags);
}

QWidget* QtPrompt::Owner() const {
    QWidget* owner = owner_ ? owner_() : nullptr;
    return owner && owner->isVisible() ? owner : nullptr;
}

int QtPrompt::AskHere(QWidget* owner, const QString& caption, const QString& text, UINT flags) {
    QMessageBox box(IconOf(flags), caption, text, QMessageBox::NoButton, owner);
    // A box that is closed without an answer (Escape, the close box, the program ending)
    // answers with the button that goes on least: Cancel, else No, else OK.
    switch (flags & 0x0F) {
        case MB_OKCANCEL:
            box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
            box.setEscapeButton(QMessageBox::Cancel);
            break;
        case kYesNoCancel:
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
            box.setEscapeButton(QMessageBox::Cancel);
            break;
        case MB_YESNO:
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            box.setEscapeButton(QMessageBox::No);
            break;
        default:
            box.setStandardButtons(QMessageBox::Ok);
            box.setEscapeButton(QMessageBox::Ok);
            break;
    }
    box.exec();
    QAbstractButton* clicked = box.clickedButton();
    switch (clicked ? box.standardButton(clicked) : QMessageBox::NoButton) {
        case QMessageBox::Ok:
            return IDOK;
        case QMessageBox::Yes:
            return IDYES;
        case QMessageBox::No:
            return IDNO;
        case QMessageBox::Cancel:
            return IDCANCEL;
        default:
            break;
    }
    switch (flags & 0x0F) {
        case MB_OKCANCEL:
        case kYesNoCancel:
            return IDCANCEL;
        case MB_YESNO:
            return IDNO;
        default:
            return IDOK;
    }
}
