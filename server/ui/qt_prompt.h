// The window's message boxes: a QMessageBox for every question of the application and the
// model, with the icon and buttons of the message-box flags. Texts arrive in GBK.
// Boxes are shown on the QApplication's thread only. A message from another thread (the CSV
// export worker reports its failures) is handed to that thread: one with only OK is queued and
// answered IDOK at once; a question waits for its answer, so the main thread must not be
// waiting for the asking thread meanwhile.
#pragma once

#include <QObject>
#include <QString>
#include <QWidget>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "server/model/seams.h"

class QtPrompt : public Prompt {
public:
    // On the QApplication's thread. owner: the window the boxes belong to (null or hidden: a
    // box of its own).
    explicit QtPrompt(std::function<QWidget*()> owner = {});
    ~QtPrompt() override;

    int Show(UINT id, const std::string& text, UINT flags) override;
    int ShowCaption(const std::string& caption, const std::string& text, UINT flags) override;

    // GBK text of the model as a QString.
    static QString FromGbk(const std::string& text);

    // Shows the boxes handed over by other threads (on the QApplication's thread).
    void ShowPending();

private:
    struct Request {
        std::u16string caption, text;
        UINT flags = 0;
        int answer = IDCANCEL;
        bool done = false;
    };

    int Ask(std::u16string caption, std::u16string text, UINT flags);
    // The owner window when it is shown, else null.
    QWidget* Owner() const;
    static int AskHere(QWidget* owner, const QString& caption, const QString& text, UINT flags);

    std::function<QWidget*()> owner_;
    std::unique_ptr<QObject> relay_;  // receives the hand-overs on the QApplication's thread
    std::mutex lock_;
    std::condition_variable answered_;
    std::deque<std::shared_ptr<Request>> pending_;  // under lock_
};
