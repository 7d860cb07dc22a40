// The server's main window, CMainFrame: titled with the title field of the document template
// string; closing it asks the application (which confirms while clients are connected) instead
// of closing at once. The menus, toolbar, views and tray icon are still to come.
#pragma once

#include <QMainWindow>
#include <QString>
#include <functional>

class CMainFrame : public QMainWindow {
public:
    // onClose: the window's close command (close box, system menu); the application decides.
    explicit CMainFrame(std::function<void()> onClose);

    // The first "\n"-separated field of the document template string.
    static QString TitleFromTemplate();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::function<void()> onClose_;
};
