// The server's main window, CMainFrame: menu bar, toolbar, the four status panes, the device
// tree and the tag list side by side, and the tray icon where the desktop has a notification
// area. It is the document's views: the document's hints reach the tree and the list here.
// Every command goes through OnCommand; when a command is available comes from the rules of
// server/presenter. Closing is the application's decision (it confirms while clients are
// connected).
#pragma once

#include <QMainWindow>
#include <QString>
#include <functional>
#include <map>
#include <memory>

#include "platform/profile/profile.h"
#include "server/model/seams.h"
#include "server/presenter/availability.h"
#include "server/presenter/frame_text.h"

class CDeviceView;
class CDoc;
class CTagView;
class CTagWriter;
class CTarvexApp;
class CsvExchange;
class QAction;
class QLabel;
class QMenu;
class QSplitter;
class QSystemTrayIcon;

class CMainFrame : public QMainWindow, public DocViews {
    Q_OBJECT

public:
    // onClose: the window's close command (close box, system menu, Exit, the tray's exit); the
    // application decides. app: the documents and recent files (null: a frame without them);
    // prompt: the window's message boxes.
    explicit CMainFrame(std::function<void()> onClose, CTarvexApp* app = nullptr,
                        Prompt* prompt = nullptr);
    ~CMainFrame() override;

    // The first "\n"-separated field of the document template string.
    static QString TitleFromTemplate();

    // The document exists (start-up, after it was opened): the tag list becomes its monitor
    // window, the CSV commands work on it and the title follows its file.
    void AttachDocument();
    // Asks whether a modified document is to be saved: true to go on (saved or not wanted),
    // false when the user cancelled or saving failed.
    bool SaveModified();
    // Runs a menu, toolbar, accelerator or context-menu command.
    void OnCommand(UINT command);
    // Enables and checks every command for the current state.
    void UpdateCommandStates();
    MainWindowState State() const;
    // Opens a file dropped on the window, as Open does.
    bool OpenDroppedFile(const QString& path);
    // Selects the first device and switches monitoring on, when it can be; true when it is on.
    bool StartMonitoring();
    // Rewrites the values of the tag list when it is visible (the monitor refresh).
    void RefreshMonitor(void* monitorWindow);

    CDeviceView* DeviceView() const { return tree_; }
    CTagView* TagView() const { return list_; }
    QAction* Action(UINT command) const;
    QSplitter* Splitter() const { return splitter_; }
    // The texts of the status panes 1 to 4.
    QString PaneText(int pane) const;
    bool HasTray() const { return tray_ != nullptr; }
    ActiveView CurrentView() const { return activeView_; }

    // DocViews.
    void Update(const ViewUpdate& update) override;
    void TitleChanged(const std::string& title) override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void BuildActions();
    void BuildMenus();
    void BuildToolBar();
    void BuildStatusBar();
    void BuildTray();
    QMenu* MenuOf(const std::vector<UINT>& commands, QWidget* parent);
    void RebuildRecentFiles();
    void UpdateTotalPane();
    void ShowContextMenu(const std::vector<UINT>& commands, const QPoint& at, ActiveView view);
    void OnTagDoubleClick();
    void OnTreeSelection(OTagGroup* object);
    bool Save(bool askForPath);
    bool OpenPath(const std::string& path);
    void NewDocument();
    void AfterDocumentChange();
    void RefreshDocumentTitle();
    void FocusNextPane();
    // The driver list, the device and group dialogs, and the tree's properties.
    void OpenDialog(UINT command, CDoc& doc);
    // The tag commands: add tag, the tag list's properties, multi-copy and write value.
    void OpenTagDialog(UINT command, CDoc& doc, Prompt& prompt, const tx::Profile& profile);

    std::function<void()> onClose_;
    CTarvexApp* app_;
    Prompt* prompt_;
    CDeviceView* tree_ = nullptr;
    CTagView* list_ = nullptr;
    QSplitter* splitter_ = nullptr;
    QMenu* fileMenu_ = nullptr;
    QAction* recentPlaceholder_ = nullptr;
    std::map<UINT, QAction*> actions_;
    QLabel* panes_[3] = {};  // panes 2 to 4
    TagTotalPane totalPane_;
    QSystemTrayIcon* tray_ = nullptr;
    ActiveView activeView_ = ActiveView::DeviceTree;
    std::unique_ptr<CsvExchange> csv_;
    // The tag list's write in progress; destroyed with the window after the write ended.
    CTagWriter* writer_ = nullptr;
    bool splitDone_ = false;
};
