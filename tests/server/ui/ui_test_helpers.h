// Helpers of the window tests that drive the real application in process: texts, files, the
// modal dialogs and message boxes that the commands open, and screenshots into the build tree
// (TX_SCREENSHOT_DIR of the test target).
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QTimer>
#include <QtTest>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "server/app/server_strings.h"

namespace uitest {

inline QString Utf8(const char* text) {
    return QString::fromUtf8(text);
}

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Closes whatever modal widget shows during the next few seconds (after a failure, so that
// boxes that a closing dialog still asks do not wait for an answer).
inline void CloseModals(int triesLeft = 200) {
    // Armed first: closing a dialog may open a box that waits here.
    if (triesLeft > 0)
        QTimer::singleShot(20, [triesLeft] { CloseModals(triesLeft - 1); });
    if (QWidget* modal = QApplication::activeModalWidget())
        modal->close();
}

// Runs `act` on the modal widget of type W as soon as it is the active one. When none shows
// within ten seconds the test fails and every modal widget is closed, so that it never hangs.
template <typename W>
inline void When(std::function<void(W*)> act, int triesLeft = 1000) {
    QTimer::singleShot(10, [act, triesLeft] {
        auto* widget = qobject_cast<W*>(QApplication::activeModalWidget());
        if (widget && widget->isVisible()) {
            act(widget);
            // A failed check leaves the dialog open; closing it lets the test go on.
            if (QTest::currentTestFailed())
                CloseModals();
            return;
        }
        if (triesLeft > 0) {
            When<W>(act, triesLeft - 1);
            return;
        }
        CloseModals();
        QFAIL(qPrintable(QString("no %1 showed").arg(W::staticMetaObject.className())));
    });
}

// Answers the next message box with OK, keeping its text in *text.
inline void AnswerBox(QString* text) {
    When<QMessageBox>([text](QMessageBox* box) {
        *text = box->text();
        box->button(QMessageBox::Ok)->click();
    });
}

template <typename T>
T* Child(QWidget* dialog, const char* name) {
    T* child = dialog->findChild<T*>(QString::fromLatin1(name));
    if (!child)
        qFatal("no control %s", name);
    return child;
}

inline void Screenshot(QWidget* widget, const QString& name) {
    QVERIFY(QDir().mkpath(TX_SCREENSHOT_DIR));
    QString path = QString(TX_SCREENSHOT_DIR) + "/" + name;
    QVERIFY(widget->grab().save(path));
    qInfo("screenshot: %s", qPrintable(path));
}

// Clicks the dialog's button whose text is the string `id`.
inline void ClickButton(QWidget* dialog, UINT id) {
    QString text = QString::fromStdString(ServerStringUtf8(id));
    for (QAbstractButton* button : dialog->findChildren<QAbstractButton*>()) {
        if (button->text() == text) {
            button->click();
            return;
        }
    }
    qFatal("no button %s", qPrintable(text));
}

}  // namespace uitest
