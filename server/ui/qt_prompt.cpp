/*
 * Shows message boxes for callers on any thread and returns the answers as message-box ids. Show
 * and ShowCaption convert their strings to UTF-16 and pass them to Ask, which shows the box at
 * once when it runs on the relay's thread. From another thread the request goes into pending_, and
 * a queued call makes ShowPending work through the queue on the relay's thread. The prompt must
 * therefore be created on the GUI thread, whose event loop has to run for those requests to be
 * shown.
 */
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
    // The icon values are numbers, not single bits: a warning is 0x30, which contains both 0x10
    // (stop) and 0x20 (question), so the whole digit is compared.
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

// Runs QtPrompt::ShowPending on its own thread when invoked by name from another thread. The
// requests themselves pass through the prompt's own lock, not through Qt's event.
class PromptRelay : public QObject {
    Q_OBJECT

public:
    explicit PromptRelay(QtPrompt& prompt) : prompt_(prompt) {}
    Q_INVOKABLE void ShowPending() { prompt_.ShowPending(); }

private:
    QtPrompt& prompt_;
};

}  // namespace

QtPrompt::QtPrompt(std::function<QWidget*()> owner)
    : owner_(std::move(owner)), relay_(std::make_unique<PromptRelay>(*this)) {}

QtPrompt::~QtPrompt() = default;

QString QtPrompt::FromGbk(const std::string& text) {
    return QString::fromStdU16String(MultiByteToWide(text, CP_GBK));
}

int QtPrompt::Show(UINT id, const std::string& text, UINT flags) {
    return Ask(Utf8ToWide(ServerStringUtf8(IDS_APP_TITLE)), MultiByteToWide(text, CP_GBK), flags);
}

int QtPrompt::ShowCaption(const std::string& caption, const std::string& text, UINT flags) {
    return Ask(MultiByteToWide(caption, CP_GBK), MultiByteToWide(text, CP_GBK), flags);
}

int QtPrompt::Ask(std::u16string caption, std::u16string text, UINT flags) {
    // Queuing and waiting on this thread would block the very event loop that has to show the box,
    // so it is shown directly.
    if (QThread::currentThread() == relay_->thread()) {
        return AskHere(Owner(), QString::fromStdU16String(caption), QString::fromStdU16String(text),
                       flags);
    }
    // Shared because the caller of an OK-only box returns before the box is shown; the queue then
    // keeps the request alive.
    auto request = std::make_shared<Request>();
    request->caption = std::move(caption);
    request->text = std::move(text);
    request->flags = flags;
    {
        std::lock_guard guard(lock_);
        pending_.push_back(request);
    }
    QMetaObject::invokeMethod(relay_.get(), "ShowPending", Qt::QueuedConnection);
    if ((flags & 0x0F) == MB_OK)
        return IDOK;
    std::unique_lock guard(lock_);
    // The predicate is tested under lock_, so an answer given before the wait starts is not
    // missed, and a wake-up meant for another request is ignored.
    answered_.wait(guard, [&] { return request->done; });
    return request->answer;
}

void QtPrompt::ShowPending() {
    for (;;) {
        std::shared_ptr<Request> request;
        {
            std::lock_guard guard(lock_);
            if (pending_.empty())
                return;
            request = pending_.front();
            pending_.pop_front();
        }
        // lock_ is free while the box is open: exec runs a nested event loop, in which another
        // queued ShowPending may run on this thread and need the lock.
        int answer = AskHere(Owner(), QString::fromStdU16String(request->caption),
                             QString::fromStdU16String(request->text), request->flags);
        {
            std::lock_guard guard(lock_);
            request->answer = answer;
            request->done = true;
        }
        answered_.notify_all();
    }
}

QWidget* QtPrompt::Owner() const {
    // Asked for anew for each box; a hidden window is not used as the parent, so the box then
    // stands on its own.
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
    // No button was recorded, so the answer repeats the escape choice set above: IDNO for Yes and
    // No, for example.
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

#include "qt_prompt.moc"
