// The window's message boxes: a QMessageBox for every question of the application and the
// model, with the icon and buttons of the message-box flags. Texts arrive in GBK.
// Boxes are shown on the thread of the QApplication only. A message from another thread (the
// CSV export worker reports its failures) is shown there: one with only OK is queued and
// answered IDOK at once; a question waits for its answer, so the main thread must not be
// waiting for the asking thread meanwhile.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <string>

#include "server/model/seams.h"

class QtPrompt : public Prompt {
public:
    // owner: the window the boxes belong to (null or hidden: a box of its own).
    explicit QtPrompt(std::function<QWidget*()> owner = {}) : owner_(std::move(owner)) {}

    int Show(UINT id, const std::string& text, UINT flags) override;
    int ShowCaption(const std::string& caption, const std::string& text, UINT flags) override;

    // GBK text of the model as a QString.
    static QString FromGbk(const std::string& text);

private:
    // On any thread: shows the box on the QApplication's thread.
    int Ask(const QString& caption, const QString& text, UINT flags);
    // The owner window when it is shown, else null.
    QWidget* Owner() const;
    static int AskHere(QWidget* owner, const QString& caption, const QString& text, UINT flags);
    std::function<QWidget*()> owner_;
};
