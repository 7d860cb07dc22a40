// CVMainWnd: the test client's main window. Toolbar, a status bar with the message and the item
// count (updated every 250 ms), the group tree and item list above the event log; the menus and
// context menus of every command, with their enabling rules; the document commands, the recent
// projects, CSV files and the clipboard records of servers, groups and items.
#pragma once

#include <QMainWindow>
#include <QTimer>
#include <array>
#include <functional>
#include <memory>

#include "client/engine/engine.h"
#include "client/presenter/command_rules.h"
#include "client/presenter/event_log.h"
#include "platform/profile/profile.h"

class QLabel;
class QSplitter;
class QMenu;

namespace vistel {

class CVGroupView;
class CVItemView;
class CVEventView;
class CVQtHost;

// The questions and file choices the window asks of its user; a test answers them.
struct CVPrompts {
    // An existing file to open (save == false) or a file to write; empty when cancelled.
    std::function<QString(const QString& title, const QString& filter, const QString& folder,
                          const QString& name, bool save)>
        fileName;
    std::function<void(const QString& text)> message;
    // Yes, No or Cancel (QMessageBox::StandardButton) to the question whether to save changes.
    std::function<int(const QString& text)> saveChanges;
};

class CVMainWnd : public QMainWindow {
    Q_OBJECT
public:
    explicit CVMainWnd(QWidget* parent = nullptr);
    ~CVMainWnd() override;

    CVDocument& document() { return *doc_; }
    CVGroupView* groupView() const { return groups_; }
    CVItemView* itemView() const { return items_; }
    CVEventView* eventView() const { return events_; }
    EventLogStore& eventLog() { return log_; }
    QAction* action(Command command) const { return actions_[static_cast<size_t>(command)]; }
    QAction* recentFileAction(int index) const { return recent_[static_cast<size_t>(index)]; }
    QLabel* statusPane(int index) const { return index == 0 ? statusText_ : itemCount_; }
    CVPrompts& prompts() { return prompts_; }

    bool modified() const { return modified_; }
    const QString& projectPath() const { return path_; }
    CommandContext Context() const;
    // The pane the commands act on: the view with the focus, else the one that had it last.
    Pane ActivePane() const;
    // Runs a command when its rule allows it; false otherwise.
    bool Execute(Command command);
    bool OpenProject(const QString& path);
    bool SaveProject(const QString& path);
    // Refreshes the enabled and checked states of every command.
    void UpdateCommands();
    // The entries of the context menu of the pane (at its current selection).
    QMenu* BuildContextMenu(Pane pane);

    // Calls of the engine's host, on this window's thread.
    void OnUpdate(UINT hint, void* object);
    void OnQueuedUpdate(UINT hint, void* object);
    void OnServerShutdown(CVServer* server);
    void ShowMessage(const QString& text);
    void ServerAdded(CVServer* server);
    void ServerAboutToBeRemoved(CVServer* server);
    void GroupAboutToBeRemoved(CVGroup* group);
    void ItemsAboutToBeRemoved(CVGroup* group, const std::vector<CVItem*>& items);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void CreateActions();
    void CreateMenus();
    void LoadSettings();
    void SaveSettings();
    void UpdateStatusBar();
    void UpdateTitle();
    void SetModified(bool modified);
    void FocusPane(Pane pane);
    void ShowContextMenu(Pane pane, const QPoint& globalPos);
    void UpdateRecentFiles();
    bool HasServer(const CVServer* server) const;
    bool HasGroup(const CVGroup* group) const;
    // After a background operation: the views repaint on this thread.
    CVDocument::Completion RepaintWhenDone();

    // Commands.
    bool SaveModified();
    void NewProject();
    void Open();
    bool Save();
    bool SaveAs();
    void OpenRecent(int index);
    void NewServer();
    void NewGroup();
    void NewItem();
    void Copy();
    void Paste();
    void Delete();
    void Properties();
    void UpdateInterval();
    void Reconnect();
    void ExportCsv();
    void ImportCsv();
    void ItemCommand(Command command);
    ClipboardContent ClipboardHolds() const;

    std::unique_ptr<CVDocument> doc_;
    EventLogStore log_;
    std::unique_ptr<CVQtHost> host_;
    CVGroupView* groups_ = nullptr;
    CVItemView* items_ = nullptr;
    CVEventView* events_ = nullptr;
    QSplitter* rows_ = nullptr;
    QSplitter* upper_ = nullptr;
    QLabel* statusText_ = nullptr;
    QLabel* itemCount_ = nullptr;
    QToolBar* toolbar_ = nullptr;
    std::array<QAction*, kCommandCount> actions_{};
    std::array<QAction*, 4> recent_{};
    QAction* recentSeparator_ = nullptr;
    tx::RecentFileList recentFiles_{4};
    QTimer statusTimer_;
    Pane pane_ = Pane::Groups;
    bool modified_ = false;
    bool busyCursor_ = false;
    QString path_;
    QString openFolder_;
    CVPrompts prompts_;
};

}  // namespace vistel
