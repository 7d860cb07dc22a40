// The window's message boxes: a QMessageBox for every question of the application and the
// model, with the icon and buttons of the message-box flags. Texts arrive in GBK.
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
    int Ask(const QString& caption, const QString& text, UINT flags);
    std::function<QWidget*()> owner_;
};
