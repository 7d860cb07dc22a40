/*
 * Carries out the main window's work: one QAction per command serves the menus, toolbar, tray and
 * shortcuts, and nearly all of them lead to OnCommand. That method refreshes the command states,
 * drops a disabled command, waits for a running tag write, then acts on the single CDoc or opens a
 * modal dialog. The document answers through Update with view hints, which are turned into changes
 * of the device tree and the tag list. The pane last used, activeView_, decides whether clone,
 * delete and properties apply to the tree or to the list. AttachDocument must run before CSV
 * commands work, since it creates the exchange object and registers the list for monitoring.
 */
#include "server/ui/main_frame.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QShortcut>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolBar>

#include "platform/types/codepage.h"
#include "server/app/app.h"
#include "server/app/server_strings.h"
#include "server/app/string_ids.h"
#include "server/files/csv/csv_file.h"
#include "server/model/doc.h"
#include "server/model/model.h"
#include "server/presenter/commands.h"
#include "server/presenter/tag_clone.h"
#include "server/ui/device_dialogs.h"
#include "server/ui/device_view.h"
#include "server/ui/driver_dialogs.h"
#include "server/ui/qt_prompt.h"
#include "server/ui/tag_dialogs.h"
#include "server/ui/tag_view.h"
#include "server/ui/view_icons.h"

namespace {

// Joined with an icon flag for the question in SaveModified, where any answer but IDYES and IDNO
// counts as cancel.
constexpr UINT kYesNoCancel = 0x03;
constexpr int kStateInterval = 250;  // ms between updates of the command states

// Takes the UTF-8 form of a string, for Qt. Texts handed to Prompt or the document title use
// ServerStringGbk instead, and the two must not be mixed.
QString Text(UINT id) {
    return QString::fromStdString(ServerStringUtf8(id));
}

// The status-bar prompt of a command (before the line break) and its tooltip (after it).
QString PromptOf(UINT command) {
    // A text without a line break is returned whole, so each command with a text has a prompt.
    return Text(command).section(QLatin1Char('\n'), 0, 0);
}
QString TooltipOf(UINT command) {
    // Empty when there is no line break, which tells BuildActions to use the prompt instead. For
    // "Opens a file\nOpen" the result is "Open".
    QString text = Text(command);
    return text.contains(QLatin1Char('\n')) ? text.section(QLatin1Char('\n'), 1) : QString();
}

// A plain text replacement, not printf: only the exact letters %d are filled in, and other format
// marks would stay visible.
QString FormatNumber(UINT id, long value) {
    return Text(id).replace(QStringLiteral("%d"), QString::number(value));
}

// BuildActions makes one QAction from each of these rows, so a command named in a menu, the
// toolbar or the tray needs a row. Only the recent-file commands get their actions separately.
struct MenuItem {
    UINT command;
    UINT text;
};

// The main menu's items; each command's text has an id of its own.
const MenuItem kItems[] = {
    {ID_FILE_NEW, IDS_MENU_FILE_NEW},
    {ID_FILE_OPEN, IDS_MENU_FILE_OPEN},
    {ID_FILE_SAVE, IDS_MENU_FILE_SAVE},
    {ID_FILE_SAVE_AS, IDS_MENU_FILE_SAVE_AS},
    {ID_FILE_IMPORT_CSV, IDS_MENU_FILE_IMPORT_CSV},
    {ID_FILE_REIMPORT_CSV, IDS_MENU_FILE_REIMPORT_CSV},
    {ID_FILE_EXPORT_CSV, IDS_MENU_FILE_EXPORT_CSV},
    {ID_FILE_REEXPORT_CSV, IDS_MENU_FILE_REEXPORT_CSV},
    {ID_APP_EXIT, IDS_MENU_FILE_EXIT},
    {ID_ADD_DRIVER, IDS_MENU_ADD_DRIVER},
    {ID_ADD_DEVICE, IDS_MENU_ADD_DEVICE},
    {ID_ADD_GROUP, IDS_MENU_ADD_GROUP},
    {ID_ADD_TAG, IDS_MENU_ADD_TAG},
    {ID_MULTI_COPY, IDS_MENU_ADD_MULTI_COPY},
    {ID_EDIT_CLONE, IDS_MENU_EDIT_CLONE},
    {ID_EDIT_DELETE, IDS_MENU_EDIT_DELETE},
    {ID_WRITE_VALUE, IDS_MENU_EDIT_WRITE_VALUE},
    {ID_PROPERTIES, IDS_MENU_EDIT_PROPERTIES},
    {ID_MONITOR, IDS_MENU_VIEW_MONITOR},
    {ID_LANGUAGE, IDS_MENU_VIEW_LANGUAGE},
    {ID_VIEW_STATUS_BAR, IDS_MENU_VIEW_STATUS_BAR},
    {ID_REGISTER_SERVER, IDS_MENU_TOOLS_REGISTER},
    {ID_UNREGISTER_SERVER, IDS_MENU_TOOLS_UNREGISTER},
    {ID_DCOM_CONFIG, IDS_MENU_TOOLS_DCOM_CONFIG},
    {ID_TEST_CLIENT, IDS_MENU_TOOLS_TEST_CLIENT},
    {ID_PING, IDS_MENU_TOOLS_PING},
    {ID_HELP_DOCUMENT, IDS_MENU_HELP_DOCUMENT},
    {ID_APP_ABOUT, IDS_MENU_HELP_ABOUT},
    {ID_COMPLIANCE_REPORT, IDS_MENU_HELP_COMPLIANCE_REPORT},
    {ID_TRAY_ABOUT, IDS_MENU_TRAY_ABOUT},
    {ID_TRAY_EXIT, IDS_MENU_TRAY_EXIT},
};

// BuildMenus looks each command up among the actions by its id and turns ID_SEPARATOR into a
// separator.
struct MenuDef {
    UINT title;
    std::vector<UINT> commands;  // ID_SEPARATOR between sections
};

// The file menu's recent files are inserted before its last separator.
const MenuDef kMenus[] = {
    {IDS_MENU_FILE,
     {ID_FILE_NEW, ID_FILE_OPEN, ID_FILE_SAVE, ID_FILE_SAVE_AS, ID_SEPARATOR, ID_FILE_IMPORT_CSV,
      ID_FILE_REIMPORT_CSV, ID_FILE_EXPORT_CSV, ID_FILE_REEXPORT_CSV, ID_SEPARATOR, ID_SEPARATOR,
      ID_APP_EXIT}},
    {IDS_MENU_ADD,
     {ID_ADD_DRIVER, ID_SEPARATOR, ID_ADD_DEVICE, ID_ADD_GROUP, ID_ADD_TAG, ID_SEPARATOR,
      ID_MULTI_COPY}},
    {IDS_MENU_EDIT,
     {ID_EDIT_CLONE, ID_EDIT_DELETE, ID_SEPARATOR, ID_WRITE_VALUE, ID_SEPARATOR, ID_PROPERTIES}},
    {IDS_MENU_VIEW, {ID_MONITOR, ID_SEPARATOR, ID_LANGUAGE, ID_SEPARATOR, ID_VIEW_STATUS_BAR}},
    {IDS_MENU_TOOLS,
     {ID_REGISTER_SERVER, ID_UNREGISTER_SERVER, ID_DCOM_CONFIG, ID_SEPARATOR, ID_TEST_CLIENT,
      ID_SEPARATOR, ID_PING}},
    {IDS_MENU_HELP, {ID_HELP_DOCUMENT, ID_APP_ABOUT, ID_SEPARATOR, ID_COMPLIANCE_REPORT}},
};

// The accelerator table. Ctrl+M and Ctrl+P, shown in the menu, have no entry.
const std::map<UINT, QList<QKeySequence>>& Accelerators() {
    // Built once, on the first call. Returning a reference to the same map matters to
    // BuildActions, which compares find() from one call with end() from another.
    static const std::map<UINT, QList<QKeySequence>> table = {
        {ID_FILE_NEW, {QKeySequence(Qt::CTRL | Qt::Key_N)}},
        {ID_FILE_OPEN, {QKeySequence(Qt::CTRL | Qt::Key_O)}},
        {ID_FILE_SAVE, {QKeySequence(Qt::CTRL | Qt::Key_S)}},
        {ID_ADD_DEVICE, {QKeySequence(Qt::CTRL | Qt::Key_D)}},
        {ID_ADD_GROUP, {QKeySequence(Qt::CTRL | Qt::Key_G)}},
        {ID_ADD_TAG, {QKeySequence(Qt::CTRL | Qt::Key_T)}},
        {ID_EDIT_CLONE,
         {QKeySequence(Qt::CTRL | Qt::Key_C), QKeySequence(Qt::CTRL | Qt::Key_Insert)}},
        {ID_EDIT_DELETE, {QKeySequence(Qt::Key_Delete)}},
    };
    return table;
}

// The commands this window carries out itself. The others open dialogs and tools that are
// not part of it yet, and are shown disabled.
bool Handled(UINT command, ActiveView view) {
    // First of two conditions for an enabled command; the other is GetCommandState. A new command
    // needs a case here as well as in OnCommand, or its action stays grey and OnCommand drops it.
    switch (command) {
        case ID_PROPERTIES:
        case ID_ADD_TAG:
        case ID_MULTI_COPY:
        case ID_WRITE_VALUE:
        case ID_ADD_DRIVER:
        case ID_ADD_DEVICE:
        case ID_ADD_GROUP:
        case ID_FILE_NEW:
        case ID_FILE_OPEN:
        case ID_FILE_SAVE:
        case ID_FILE_SAVE_AS:
        case ID_FILE_IMPORT_CSV:
        case ID_FILE_REIMPORT_CSV:
        case ID_FILE_EXPORT_CSV:
        case ID_FILE_REEXPORT_CSV:
        case ID_APP_EXIT:
        case ID_MONITOR:
        case ID_EDIT_CLONE:
        case ID_EDIT_DELETE:
        case ID_VIEW_STATUS_BAR:
        case ID_TRAY_EXIT:
            return true;
        default:
            // The recent files form a run of ids with the end excluded: ID_FILE_MRU_FILE1 +
            // ID_FILE_MRU_COUNT no longer belongs to it.
            return command >= ID_FILE_MRU_FILE1 && command < ID_FILE_MRU_FILE1 + ID_FILE_MRU_COUNT;
    }
}

// A command without a case gets an empty QIcon.
QIcon ToolIcon(UINT command) {
    QStyle* style = QApplication::style();
    switch (command) {
        case ID_FILE_NEW:
            return style->standardIcon(QStyle::SP_FileIcon);
        case ID_FILE_OPEN:
            return style->standardIcon(QStyle::SP_DialogOpenButton);
        case ID_FILE_SAVE:
            return style->standardIcon(QStyle::SP_DialogSaveButton);
        case ID_ADD_DRIVER:
            return style->standardIcon(QStyle::SP_DriveNetIcon);
        case ID_ADD_DEVICE:
            return style->standardIcon(QStyle::SP_DriveHDIcon);
        case ID_ADD_GROUP:
            return style->standardIcon(QStyle::SP_FileDialogNewFolder);
        case ID_ADD_TAG:
            return TagIcon(false);
        case ID_EDIT_CLONE:
            return style->standardIcon(QStyle::SP_FileDialogDetailedView);
        case ID_MULTI_COPY:
            return style->standardIcon(QStyle::SP_FileDialogListView);
        case ID_TEST_CLIENT:
            return style->standardIcon(QStyle::SP_ComputerIcon);
        case ID_MONITOR:
            return style->standardIcon(QStyle::SP_MediaPlay);
        case ID_APP_ABOUT:
            return style->standardIcon(QStyle::SP_MessageBoxInformation);
        default:
            return {};
    }
}

// The first field of a "\n"-separated template string.
std::string FirstField(const std::string& text) {
    // Without a line break, find gives npos and substr returns the whole text. Searching bytes
    // also works for GBK, because a line break is never the second byte of a character.
    return text.substr(0, text.find('\n'));
}

// The file filter of the document template ("Tarvex Files (*.scd)").
QString ProjectFilter() {
    // The filter is the fourth field of the template, index 3; the window title comes from index
    // 0.
    return Text(IDS_DOC_TEMPLATE).section(QLatin1Char('\n'), 3, 3);
}

}  // namespace

// Both app and prompt may be null, and the methods check for it. The Build calls have an order:
// actions come first because menus, toolbar and tray look them up, and the status panes must exist
// before the first UpdateTotalPane. writer_ and csv_ are created later, when first needed.
CMainFrame::CMainFrame(std::function<void()> onClose, CTarvexApp* app, Prompt* prompt)
    : onClose_(std::move(onClose)), app_(app), prompt_(prompt) {
    // The window class name by which a second start finds this instance.
    setObjectName(QString::fromLatin1(kMainWindowClass));
    setWindowTitle(TitleFromTemplate());
    setWindowIcon(ProgramIcon());
    setAcceptDrops(true);

    // The order of creation puts the tree on the left and the list on the right; the sizes set in
    // showEvent rely on it.
    splitter_ = new QSplitter(Qt::Horizontal, this);
    tree_ = new CDeviceView(splitter_);
    list_ = new CTagView(splitter_);
    // Neither pane can be dragged down to nothing.
    splitter_->setChildrenCollapsible(false);
    setCentralWidget(splitter_);

    BuildActions();
    BuildMenus();
    BuildToolBar();
    BuildStatusBar();
    BuildTray();

    // The views reach the document and the commands through these callbacks, so they need no
    // knowledge of the frame.
    tree_->windowState = [this] { return State(); };
    tree_->selectionChanged = [this](OTagGroup* object) { OnTreeSelection(object); };
    tree_->contextMenuAt = [this](const QPoint& at, bool onItem) {
        ShowContextMenu(DeviceTreeContextMenu(onItem), at, ActiveView::DeviceTree);
    };
    // The result tells the tree whether the document took the new name; without a document the
    // answer is false.
    tree_->renamed = [this](OTagGroup* object, const std::string& name) {
        CDoc* doc = CDoc::Instance();
        return doc && doc->Rename(*object, name);
    };
    // The active view is set first because OpenDialog uses it to choose between the properties of
    // a tree object and those of a tag.
    tree_->doubleClicked = [this] {
        activeView_ = ActiveView::DeviceTree;
        OnCommand(ID_PROPERTIES);
    };
    list_->canDrag = [this] { return CanDragTags(State()); };
    list_->contextMenuAt = [this](const QPoint& at) {
        ShowContextMenu(TagListContextMenu(!list_->SelectedTags().empty()), at,
                        ActiveView::TagList);
    };
    list_->doubleClicked = [this] { OnTagDoubleClick(); };
    // Accelerators act at once on what was just selected.
    list_->selectionChanged = [this] { UpdateCommandStates(); };
    // This path does not go through OnCommand, so it has to wait for a running write itself: the
    // write still uses its tag, which may be among those deleted.
    list_->deleteTags = [this](const std::vector<OTag*>& tags) {
        if (writer_)
            writer_->Wait();
        if (CDoc* doc = CDoc::Instance())
            doc->DeleteTags(tags);
    };

    // Focus on a child, such as an editor inside a view, counts as focus on that view. When it
    // goes elsewhere, or to no widget at all, activeView_ keeps its value, so a menu or toolbar
    // command still applies to the pane used last.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (now == tree_ || (now && tree_->isAncestorOf(now)))
            activeView_ = ActiveView::DeviceTree;
        else if (now == list_ || (now && list_->isAncestorOf(now)))
            activeView_ = ActiveView::TagList;
        UpdateCommandStates();
    });
    // With just two panes, forward and backward are the same switch, so F6 and Shift+F6 share one
    // method.
    auto* next = new QShortcut(QKeySequence(Qt::Key_F6), this);
    connect(next, &QShortcut::activated, this, [this] { FocusNextPane(); });
    auto* previous = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F6), this);
    connect(previous, &QShortcut::activated, this, [this] { FocusNextPane(); });

    // Commands are enabled as the state changes, as a framework's idle update would.
    auto* timer = new QTimer(this);
    // The states and the total are read anew each time, so changes that arrive without a view
    // update show up within about a quarter of a second.
    connect(timer, &QTimer::timeout, this, [this] {
        UpdateCommandStates();
        UpdateTotalPane();
    });
    timer->start(kStateInterval);
    UpdateCommandStates();
    UpdateTotalPane();
}

CMainFrame::~CMainFrame() {
    // The widgets' destruction moves the focus; the actions are gone by then.
    disconnect(qApp, nullptr, this, nullptr);
    // The document must not keep a pointer to a list that is being destroyed. It is cleared only
    // while it still names this list, so that another window's registration survives.
    if (CDoc* doc = CDoc::Instance()) {
        if (doc->MonitorWindow.load() == list_)
            doc->MonitorWindow = nullptr;
    }
    if (tray_)
        tray_->hide();
}

QString CMainFrame::TitleFromTemplate() {
    return Text(IDS_DOC_TEMPLATE).section(QLatin1Char('\n'), 0, 0);
}

// Creates every action that the menus, toolbar and tray later share. Sharing means that enabling,
// checking or changing an action once shows everywhere it appears.
void CMainFrame::BuildActions() {
    for (const MenuItem& item : kItems) {
        auto* action = new QAction(Text(item.text), this);
        action->setStatusTip(PromptOf(item.command));
        QString tip = TooltipOf(item.command);
        action->setToolTip(tip.isEmpty() ? PromptOf(item.command) : tip);
        auto accelerator = Accelerators().find(item.command);
        if (accelerator != Accelerators().end()) {
            action->setShortcuts(accelerator->second);
            // Together with addAction below, this lets the shortcut work anywhere in the window,
            // not only while a menu is open.
            action->setShortcutContext(Qt::WindowShortcut);
        }
        // Qt flips the mark of a checkable action before it reports the click.
        // UpdateCommandStates, the first step of OnCommand, sets the mark back to the real state,
        // and the call at the end shows the result.
        if (item.command == ID_MONITOR || item.command == ID_VIEW_STATUS_BAR)
            action->setCheckable(true);
        UINT command = item.command;
        connect(action, &QAction::triggered, this, [this, command] { OnCommand(command); });
        addAction(action);
        actions_[item.command] = action;
    }
    // These have no text yet; RebuildRecentFiles gives them a path when there is one to show.
    for (UINT i = 0; i < ID_FILE_MRU_COUNT; ++i) {
        UINT command = ID_FILE_MRU_FILE1 + i;
        auto* action = new QAction(this);
        action->setStatusTip(PromptOf(command));
        connect(action, &QAction::triggered, this, [this, command] { OnCommand(command); });
        actions_[command] = action;
    }
    // Kept out of actions_, so UpdateCommandStates does not touch it and it stays disabled.
    recentPlaceholder_ = new QAction(Text(IDS_MENU_FILE_RECENT), this);
    recentPlaceholder_->setEnabled(false);
}

// Null for an id that has no action, such as ID_SEPARATOR; OnCommand ignores such commands.
QAction* CMainFrame::Action(UINT command) const {
    auto found = actions_.find(command);
    return found == actions_.end() ? nullptr : found->second;
}

// The menu refers to the window's actions without owning them, so deleting a menu leaves them
// intact. Every id but ID_SEPARATOR must already be in actions_.
QMenu* CMainFrame::MenuOf(const std::vector<UINT>& commands, QWidget* parent) {
    auto* menu = new QMenu(parent);
    for (UINT command : commands) {
        if (command == ID_SEPARATOR)
            menu->addSeparator();
        else
            menu->addAction(Action(command));
    }
    return menu;
}

void CMainFrame::BuildMenus() {
    for (const MenuDef& def : kMenus) {
        QMenu* menu = MenuOf(def.commands, this);
        menu->setTitle(Text(def.title));
        menuBar()->addMenu(menu);
        // The timer's last update may be up to 250 ms old, so the states are refreshed just before
        // the menu is seen.
        connect(menu, &QMenu::aboutToShow, this, [this] { UpdateCommandStates(); });
        if (def.title == IDS_MENU_FILE) {
            fileMenu_ = menu;
            connect(menu, &QMenu::aboutToShow, this, [this] { RebuildRecentFiles(); });
        }
    }
    RebuildRecentFiles();
}

void CMainFrame::RebuildRecentFiles() {
    // The recent files stand between the file menu's last two separators.
    QList<QAction*> items = fileMenu_->actions();
    // Second from the end, the last item being the exit command. With no recent items the menu has
    // 12 entries and this is index 10. New entries go in before it, so the rule still holds at the
    // next rebuild.
    QAction* exitSeparator = items[items.size() - 2];
    // removeAction only takes an item out of the menu and does not delete it; items that are not
    // in the menu are ignored. Starting from a clean state prevents stale entries.
    fileMenu_->removeAction(recentPlaceholder_);
    for (UINT i = 0; i < ID_FILE_MRU_COUNT; ++i)
        fileMenu_->removeAction(Action(ID_FILE_MRU_FILE1 + i));
    // Shows at most four paths, even if the application keeps more; without an application there
    // are none and the placeholder appears.
    size_t count = app_ ? std::min<size_t>(app_->RecentFiles().entries().size(), 4) : 0;
    if (count == 0) {
        fileMenu_->insertAction(exitSeparator, recentPlaceholder_);
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        QAction* action = Action(ID_FILE_MRU_FILE1 + static_cast<UINT>(i));
        QString path = QString::fromStdU16String(app_->RecentFiles()[i]);
        // The ampersand makes the number the access key: the first entry reads "1 /home/a.scd" and
        // answers to 1. The path goes in last, so a percent sign inside it is not taken for a
        // place marker.
        action->setText(QStringLiteral("&%1 %2").arg(i + 1).arg(path));
        fileMenu_->insertAction(exitSeparator, action);
    }
}

void CMainFrame::BuildToolBar() {
    QToolBar* bar = addToolBar(QString());
    bar->setObjectName(QStringLiteral("toolbar104"));
    bar->setMovable(false);
    bar->setIconSize(QSize(16, 16));
    const UINT buttons[] = {
        ID_FILE_NEW,   ID_FILE_OPEN,   ID_FILE_SAVE, ID_SEPARATOR, ID_ADD_DRIVER, ID_SEPARATOR,
        ID_ADD_DEVICE, ID_ADD_GROUP,   ID_ADD_TAG,   ID_SEPARATOR, ID_EDIT_CLONE, ID_MULTI_COPY,
        ID_SEPARATOR,  ID_TEST_CLIENT, ID_SEPARATOR, ID_MONITOR,   ID_SEPARATOR,  ID_APP_ABOUT};
    for (UINT command : buttons) {
        if (command == ID_SEPARATOR) {
            bar->addSeparator();
            continue;
        }
        QAction* action = Action(command);
        // The action is the one the menus use, so the button's enabled and checked states follow
        // without further code.
        action->setIcon(ToolIcon(command));
        bar->addAction(action);
    }
}

void CMainFrame::BuildStatusBar() {
    QStatusBar* bar = statusBar();
    const QString idle = Text(IDS_IDLE_MESSAGE);
    bar->showMessage(idle);
    // Pane 1 shows the prompt of the command under the pointer, else "就绪".
    connect(bar, &QStatusBar::messageChanged, this, [bar, idle](const QString& message) {
        // An empty message means that a temporary prompt has ended. The idle text then set comes
        // back through this signal as a non-empty message, which ends the exchange.
        if (message.isEmpty())
            bar->showMessage(idle);
    });
    const UINT sizing[] = {IDS_PANE_WELCOME, IDS_PANE_LIMIT_WIDTH, IDS_PANE_TOTAL_WIDTH};
    for (int i = 0; i < 3; ++i) {
        auto* pane = new QLabel(this);
        pane->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        // Each pane is at least as wide as its sample text plus 12 pixels, so a changing number
        // does not make the status bar jump as long as it fits.
        pane->setMinimumWidth(pane->fontMetrics().horizontalAdvance(Text(sizing[i])) + 12);
        bar->addPermanentWidget(pane);
        panes_[i] = pane;
    }
    // Panes 2 and 3 are set once; pane 4 follows TagTotal.
    panes_[0]->setText(Text(IDS_PANE_WELCOME));
    panes_[1]->setText(FormatNumber(IDS_TAG_LIMIT, TagCounter::kLimit));
}

// Panes are counted from 1. Pane 1 is the message area and panes 2 to 4 are panes_[0] to
// panes_[2], so 3 gives the tag limit in panes_[1]. Other numbers give an empty text.
QString CMainFrame::PaneText(int pane) const {
    if (pane == 1)
        return statusBar()->currentMessage();
    return pane >= 2 && pane <= 4 ? panes_[pane - 2]->text() : QString();
}

void CMainFrame::UpdateTotalPane() {
    LONG total = TagTotal.Get();
    // Called from the timer and after commands, so the label is rewritten only when Update reports
    // that there is something new to show.
    if (totalPane_.Update(total))
        panes_[2]->setText(FormatNumber(IDS_TAG_TOTAL, total));
}

// If it returns early, tray_ stays null. changeEvent and the destructor test for that, and a
// minimised window then is not hidden.
void CMainFrame::BuildTray() {
    // Without a notification area the window minimises as usual.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    tray_ = new QSystemTrayIcon(ProgramIcon(), this);
    tray_->setToolTip(Text(IDS_TRAY_TOOLTIP));
    auto* menu = new QMenu(this);
    menu->addAction(Action(ID_TRAY_ABOUT));
    menu->addSeparator();
    menu->addAction(Action(ID_TRAY_EXIT));
    tray_->setContextMenu(menu);
    connect(tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // Refreshes the states before the tray menu is used, since its actions are the
                // shared ones.
                if (reason == QSystemTrayIcon::Context) {
                    raise();
                    UpdateCommandStates();
                    return;
                }
                if (reason != QSystemTrayIcon::DoubleClick)
                    return;
                // A double click switches between hidden and shown. A window that is minimised
                // counts as hidden and comes back maximised.
                if (isVisible() && !isMinimized()) {
                    hide();
                } else {
                    showMaximized();
                    raise();
                    activateWindow();
                }
            });
    tray_->show();
}

// Reads everything afresh on each call and stores nothing. The document may be null. csvPath tells
// whether a CSV file is remembered for repeating an import or export.
MainWindowState CMainFrame::State() const {
    bool csvPath = csv_ && !csv_->LastPath().empty();
    return ReadMainWindowState(CDoc::Instance(), list_->CurrentTag(), list_->SelectedTags(),
                               csvPath);
}

void CMainFrame::UpdateCommandStates() {
    MainWindowState state = State();
    for (auto& [command, action] : actions_) {
        CommandState s = GetCommandState(command, state, activeView_);
        // Both conditions must hold: the window can carry the command out, and the current state
        // and active pane allow it.
        action->setEnabled(Handled(command, activeView_) && s.Enabled);
        if (command == ID_MONITOR)
            action->setChecked(s.Checked);
    }
    // This mark follows the widget itself, because the status bar's visibility is not part of the
    // document's state.
    Action(ID_VIEW_STATUS_BAR)->setChecked(statusBar()->isVisible());
}

void CMainFrame::ShowContextMenu(const std::vector<UINT>& commands, const QPoint& at,
                                 ActiveView view) {
    // Must come before the update, since the states depend on the pane the menu was opened in.
    activeView_ = view;
    UpdateCommandStates();
    // Deleted as soon as exec returns; with the window as its only owner, each right click would
    // leave another menu behind until the window closes. The chosen action has already run through
    // OnCommand inside exec.
    std::unique_ptr<QMenu> menu(MenuOf(commands, this));
    menu->exec(at);
}

void CMainFrame::OnTreeSelection(OTagGroup* object) {
    CDoc* doc = CDoc::Instance();
    if (!doc)
        return;
    // Set before the rebuild, because the list is handed only the document. Later commands such as
    // adding a tag or a clone also use this selection.
    doc->Selection = object;
    list_->Rebuild(doc);
    // Fills in the values at once instead of leaving the new rows without them until the next
    // refresh.
    if (doc->Monitoring)
        list_->RefreshValues();
    UpdateCommandStates();
}

// Writing and properties go through OnCommand, so they are subject to the same enabled check and
// waiting as the menu items. The read-only message is skipped when there is no prompt.
void CMainFrame::OnTagDoubleClick() {
    MainWindowState state = State();
    switch (DecideTagDoubleClick(state)) {
        case TagDoubleClick::ReadOnlyMessage:
            if (prompt_)
                prompt_->Show(IDS_TAG_READ_ONLY, ServerStringGbk(IDS_TAG_READ_ONLY),
                              MB_OK | MB_ICONEXCLAMATION);
            break;
        case TagDoubleClick::WriteValue:
            activeView_ = ActiveView::TagList;
            OnCommand(ID_WRITE_VALUE);
            break;
        case TagDoubleClick::Properties:
            activeView_ = ActiveView::TagList;
            OnCommand(ID_PROPERTIES);
            break;
        case TagDoubleClick::Nothing:
            break;
    }
}

void CMainFrame::OpenDialog(UINT command, CDoc& doc) {
    // Stands in when prompt_ is null, so that the dialogs can hold a plain reference. It and the
    // profile live until this method ends, which is longer than any dialog below, as each runs to
    // its end inside exec.
    SilentPrompt silent;
    Prompt& prompt = prompt_ ? *prompt_ : silent;
    const tx::Profile profile(kRegistryKey, kAppTitle);
    switch (command) {
        case ID_ADD_DRIVER: {
            CDriverSettingsDlg dialog(doc, prompt, profile, this);
            dialog.exec();
            break;
        }
        // The pause is declared before the dialog, so it is released only after the dialog is
        // gone.
        case ID_ADD_DEVICE: {
            // The document inserts the device, selects it and tells the views.
            MonitorPause pause(doc);
            // A null device asks for a new one; ID_PROPERTIES passes the existing device to the
            // same dialog.
            CDevicePropertyDlg dialog(doc, nullptr, profile, this);
            dialog.exec();
            break;
        }
        case ID_ADD_GROUP:
            // AddGroup passes in a name and takes the edited one back through the reference.
            // Returning false on cancel leaves the name untouched.
            doc.AddGroup([this](std::string& name) {
                CGroupDlg dialog(name, true, {}, this);
                if (dialog.exec() != QDialog::Accepted)
                    return false;
                name = dialog.Name();
                return true;
            });
            break;
        case ID_ADD_TAG:
        case ID_MULTI_COPY:
        case ID_WRITE_VALUE:
            OpenTagDialog(command, doc, prompt, profile);
            break;
        case ID_PROPERTIES: {
            if (activeView_ == ActiveView::TagList) {
                OpenTagDialog(command, doc, prompt, profile);
                break;
            }
            OTagGroup* object = doc.Selection;
            if (!object)
                break;
            // A device returns itself from GetDevice; an object that returns something else is a
            // group below a device.
            if (object->GetDevice() == object) {
                CDevicePropertyDlg dialog(doc, object->GetDevice(), profile, this);
                dialog.exec();
            } else {
                // The second argument is true only while ActiveCount is zero or less, whereas a
                // new group always passes true. The rename goes through the document, and the
                // captured references stay valid because exec returns before they go out of scope.
                CGroupDlg dialog(
                    object->Name(), object->ActiveCount <= 0,
                    [&doc, object](const std::string& name) { return doc.Rename(*object, name); },
                    this);
                dialog.exec();
            }
            break;
        }
        default:
            break;
    }
}

void CMainFrame::OpenTagDialog(UINT command, CDoc& doc, Prompt& prompt,
                               const tx::Profile& profile) {
    OTag* current = list_->CurrentTag();
    switch (command) {
        case ID_ADD_TAG: {
            if (!doc.Selection)
                break;
            // Remembered before the pause begins, since Monitoring may read differently while it
            // lasts.
            bool monitoring = doc.Monitoring;
            {
                MonitorPause pause(doc);
                // The null tag asks for a new one, to be placed in the selected object. The inner
                // braces end the pause before the list is rebuilt.
                CTagPropertySheet sheet(doc, nullptr, *doc.Selection, profile, this);
                if (sheet.exec() == QDialog::Accepted)
                    doc.SetModifiedFlag(true);
            }
            if (!monitoring)
                list_->Rebuild(&doc);
            break;
        }
        // Uses the tag's own parent instead of the tree's selection. Unlike adding and multi-copy,
        // it does not pause monitoring.
        case ID_PROPERTIES: {
            if (!current || !current->Parent)
                break;
            // The edit operation republishes the tag, rewrites its row and marks the
            // document modified.
            CTagPropertySheet sheet(doc, current, *current->Parent, profile, this);
            sheet.exec();
            break;
        }
        case ID_MULTI_COPY: {
            if (!current || !doc.Selection)
                break;
            bool monitoring = doc.Monitoring;
            {
                MonitorPause pause(doc);
                CMultiCopyDlg dialog(MultiCopyForm::ForTag(*current), prompt, this);
                // This break leaves the whole switch: the pause ends with its block, and a
                // cancelled copy does not rebuild the list.
                if (dialog.exec() != QDialog::Accepted)
                    break;
                MultiCopy(doc, *doc.Selection, *current, dialog.Form());
            }
            if (!monitoring)
                list_->Rebuild(&doc);
            break;
        }
        case ID_WRITE_VALUE: {
            // A write needs a device to carry it out, so a missing tag and a tag without a device
            // both end here.
            ODevice* device = current ? current->GetDevice() : nullptr;
            if (!device)
                break;
            CWriteValueDlg dialog(*current, prompt, this);
            if (dialog.exec() != QDialog::Accepted)
                break;
            // Created at the first write, which is why other methods test writer_ for null before
            // waiting. The window owns it as its Qt parent.
            if (!writer_)
                writer_ = new CTagWriter(this);
            // The write may go on after this returns. TakeValue hands the value over before the
            // dialog is destroyed at the end of the case.
            writer_->Start(*device, *current, dialog.TakeValue());
            break;
        }
        default:
            break;
    }
}

void CMainFrame::FocusNextPane() {
    // Any focus other than on the tree itself leads to the tree, so the key also works when
    // neither pane has the focus.
    if (tree_->hasFocus())
        list_->setFocus(Qt::ShortcutFocusReason);
    else
        tree_->setFocus(Qt::ShortcutFocusReason);
}

void CMainFrame::OnCommand(UINT command) {
    // Callers such as StartMonitoring and the double-click handlers come here directly, so the
    // enabled flag has to be fresh before it is tested.
    UpdateCommandStates();
    QAction* action = Action(command);
    if (!action || !action->isEnabled())
        return;
    // A running write holds its tag and device: nothing else changes the project meanwhile.
    if (writer_ && command != ID_WRITE_VALUE)
        writer_->Wait();
    CDoc* doc = CDoc::Instance();
    switch (command) {
        case ID_FILE_NEW:
            if (SaveModified())
                NewDocument();
            break;
        case ID_FILE_OPEN: {
            // Asked before the file dialog; a false result means the user cancelled or the save
            // failed, and the current project stays open.
            if (!SaveModified())
                break;
            QString path =
                QFileDialog::getOpenFileName(this, QString(), QString(), ProjectFilter());
            if (!path.isEmpty())
                OpenPath(path.toStdString());
            break;
        }
        case ID_FILE_SAVE:
            Save(false);
            break;
        case ID_FILE_SAVE_AS:
            Save(true);
            break;
        case ID_FILE_IMPORT_CSV:
        case ID_FILE_REIMPORT_CSV:
        case ID_FILE_EXPORT_CSV:
        case ID_FILE_REEXPORT_CSV: {
            // Null until AttachDocument has run with a document.
            if (!csv_)
                break;
            bool import = command == ID_FILE_IMPORT_CSV || command == ID_FILE_REIMPORT_CSV;
            // The path serves both ways: it is the starting point of the dialog and receives the
            // choice. On cancel it is left as it was and the result is false.
            CsvExchange::FileDialog dialog = [this, import](std::string& path) {
                QString title = Text(import ? IDS_CSV_IMPORT_TITLE : IDS_CSV_EXPORT_TITLE);
                QString filter = QStringLiteral("CSV Files (*.csv)");
                QString chosen = import ? QFileDialog::getOpenFileName(
                                              this, title, QString::fromStdString(path), filter)
                                        : QFileDialog::getSaveFileName(
                                              this, title, QString::fromStdString(path), filter);
                if (chosen.isEmpty())
                    return false;
                // Only a new file's name is completed, and only when it has no suffix: "tags"
                // gains the default one, while "tags.txt" stays as typed. An import names a file
                // that already exists.
                if (!import && QFileInfo(chosen).suffix().isEmpty())
                    chosen += QStringLiteral(".") + QString::fromLatin1(kCsvDefaultExt);
                path = chosen.toStdString();
                return true;
            };
            if (command == ID_FILE_IMPORT_CSV)
                csv_->ImportCommand(dialog);
            else if (command == ID_FILE_REIMPORT_CSV)
                csv_->ReimportCommand(dialog);
            else if (command == ID_FILE_EXPORT_CSV)
                csv_->ExportCommand(dialog);
            else
                csv_->ReexportCommand(dialog);
            break;
        }
        case ID_APP_EXIT:
        case ID_TRAY_EXIT:
            // Only asks the application to close; the window is not closed here.
            if (onClose_)
                onClose_();
            break;
        case ID_MONITOR:
            if (doc) {
                // ToggleMonitoring runs in this thread, so the window cannot respond until it
                // returns.
                QApplication::setOverrideCursor(Qt::WaitCursor);
                doc->ToggleMonitoring();
                QApplication::restoreOverrideCursor();
                // True only if monitoring has just been switched on; the values then appear
                // without waiting for the next refresh.
                if (doc->Monitoring)
                    list_->RefreshValues();
            }
            break;
        case ID_EDIT_CLONE:
            if (!doc)
                break;
            // In the tree the selected object itself is cloned. In the list the selected tags are
            // cloned into the object selected in the tree, so without a selection nothing happens.
            if (activeView_ == ActiveView::DeviceTree) {
                doc->CloneSelection();
                tree_->Rebuild(doc);
            } else if (doc->Selection) {
                CloneTags(*doc, *doc->Selection, list_->SelectedTags());
                list_->Rebuild(doc);
            }
            break;
        case ID_EDIT_DELETE:
            if (!doc)
                break;
            if (activeView_ == ActiveView::DeviceTree) {
                // False means nothing was deleted, so both views can stay as they are.
                if (doc->DeleteSelection()) {
                    tree_->Rebuild(doc);
                    list_->Rebuild(doc);
                }
            } else {
                doc->DeleteTags(list_->SelectedTags());
            }
            break;
        case ID_VIEW_STATUS_BAR:
            statusBar()->setVisible(!statusBar()->isVisible());
            break;
        case ID_ADD_DRIVER:
        case ID_ADD_DEVICE:
        case ID_ADD_GROUP:
        case ID_ADD_TAG:
        case ID_MULTI_COPY:
        case ID_WRITE_VALUE:
        case ID_PROPERTIES:
            if (doc)
                OpenDialog(command, *doc);
            break;
        default:
            if (command >= ID_FILE_MRU_FILE1 && command < ID_FILE_MRU_FILE1 + ID_FILE_MRU_COUNT &&
                app_) {
                size_t index = command - ID_FILE_MRU_FILE1;
                // Read before SaveModified, because a save made there adds an entry to this same
                // list.
                std::string path = WideToUtf8(app_->RecentFiles()[index]);
                if (!SaveModified())
                    break;
                // An entry that no longer opens leaves the list, as the framework does.
                if (!OpenPath(path))
                    app_->RecentFiles().Remove(index);
            }
            break;
    }
    // The command may have changed what is allowed, so the states are brought up to date without
    // waiting for the timer.
    UpdateCommandStates();
    UpdateTotalPane();
}

// True means the current project may be replaced: it is unmodified, has been saved, or the user
// chose to drop the changes.
bool CMainFrame::SaveModified() {
    CDoc* doc = CDoc::Instance();
    if (!doc || !doc->IsModified())
        return true;
    // With nobody to ask, the changes are kept and the caller's action is refused.
    if (!prompt_)
        return false;
    std::string title = DocumentTitleOf(doc->PathName(), ServerStringGbk(IDS_UNTITLED));
    std::string text = ServerStringGbk(IDS_ASK_TO_SAVE);
    // The first "%1" in the text becomes the title. Both are GBK here, as the prompt expects.
    if (auto mark = text.find("%1"); mark != std::string::npos)
        text.replace(mark, 2, title);
    switch (prompt_->Show(IDS_ASK_TO_SAVE, text, kYesNoCancel | MB_ICONEXCLAMATION)) {
        case IDYES:
            // Passes on the result of the save, so cancelling the file dialog or a failed write
            // also stops the caller.
            return Save(false);
        case IDNO:
            return true;
        default:
            return false;
    }
}

bool CMainFrame::Save(bool askForPath) {
    CDoc* doc = CDoc::Instance();
    if (!doc)
        return false;
    std::string path = doc->PathName();
    // A project that has never been saved has an empty path, so an ordinary save asks for one too.
    if (askForPath || path.empty()) {
        QString chosen = QFileDialog::getSaveFileName(this, QString(), QString::fromStdString(path),
                                                      ProjectFilter());
        if (chosen.isEmpty())
            return false;
        // "plant" becomes "plant.scd", while "plant.v2" already has a suffix and stays.
        if (QFileInfo(chosen).suffix().isEmpty())
            chosen += QStringLiteral(".scd");
        path = chosen.toStdString();
    }
    // The project file reports its own failures.
    if (!doc->OnSaveDocument(path))
        return false;
    // Reached only after a successful save, so a failed one adds no entry.
    if (app_)
        app_->RecentFiles().Add(Utf8ToWide(path));
    RefreshDocumentTitle();
    return true;
}

bool CMainFrame::OpenPath(const std::string& path) {
    if (!app_)
        return false;
    bool ok = app_->OpenDocumentFile(path);
    // Runs even when opening failed, so that the views match whatever the document then holds.
    AfterDocumentChange();
    return ok;
}

bool CMainFrame::OpenDroppedFile(const QString& path) {
    // A dropped file does not come through OnCommand, so the open command's state is refreshed and
    // tested here. The test precedes SaveModified, so no question appears when opening is not
    // allowed.
    UpdateCommandStates();
    if (!Action(ID_FILE_OPEN)->isEnabled() || !SaveModified())
        return false;
    return OpenPath(path.toStdString());
}

// Does not ask about unsaved changes; the caller must have called SaveModified first.
void CMainFrame::NewDocument() {
    if (app_)
        app_->NewDocument();
    AfterDocumentChange();
}

void CMainFrame::AfterDocumentChange() {
    // Forgets the CSV file of the previous project, so that repeating an import or export cannot
    // reach it from the new one.
    if (csv_)
        csv_->SetLastPath(std::string());
    RefreshDocumentTitle();
    CDoc* doc = CDoc::Instance();
    tree_->Rebuild(doc);
    list_->Rebuild(doc);
}

void CMainFrame::RefreshDocumentTitle() {
    // A document without a path gets the untitled text as its title.
    if (CDoc* doc = CDoc::Instance())
        doc->SetTitle(DocumentTitleOf(doc->PathName(), ServerStringGbk(IDS_UNTITLED)));
}

void CMainFrame::AttachDocument() {
    CDoc* doc = CDoc::Instance();
    if (!doc)
        return;
    // RefreshMonitor later compares the handle it receives with this list.
    doc->MonitorWindow = list_;
    // A repeated call keeps the existing exchange, which stays bound to the document it was
    // created with.
    if (!csv_) {
        csv_ = std::make_unique<CsvExchange>(*doc, prompt_, this);
        // Lets the window repaint and react during a long import or export. Other events can
        // therefore run in the middle of it.
        csv_->SetMessagePump([] { QCoreApplication::processEvents(); });
    }
    RefreshDocumentTitle();
    tree_->Rebuild(doc);
    list_->Rebuild(doc);
    UpdateCommandStates();
}

bool CMainFrame::StartMonitoring() {
    CDoc* doc = CDoc::Instance();
    if (!doc)
        return false;
    // Selecting the first item in the tree sets the document's selection through OnTreeSelection,
    // so the list has something to show.
    if (!doc->Selection && tree_->topLevelItemCount() > 0)
        tree_->setCurrentItem(tree_->topLevelItem(0));
    // The command is a toggle, so it is sent only while monitoring is off; otherwise it would stop
    // it.
    if (!doc->Monitoring)
        OnCommand(ID_MONITOR);
    // Reports the actual state, because OnCommand may have dropped the command as disabled.
    return doc->Monitoring != FALSE;
}

void CMainFrame::RefreshMonitor(void* monitorWindow) {
    // Refreshes meant for another window are ignored, and a hidden list is not updated.
    if (monitorWindow == list_ && list_->isVisible())
        list_->RefreshValues();
}

// The document's changes reach the views here. Small hints touch a single row or item, while the
// rebuild hints fill the views again from the document.
void CMainFrame::Update(const ViewUpdate& update) {
    CDoc* doc = CDoc::Instance();
    switch (update.Hint) {
        case ViewHint::RebuildAll:
            tree_->Rebuild(doc);
            list_->Rebuild(doc);
            break;
        case ViewHint::TreeItemAdded:
            tree_->Insert(update.Group, update.After);
            break;
        case ViewHint::TreeItemRenamed:
            tree_->Rename(update.Group);
            break;
        case ViewHint::TagListRebuild:
            list_->Rebuild(doc);
            // Rebuilt rows get their values at once while monitoring runs.
            if (doc && doc->Monitoring)
                list_->RefreshValues();
            break;
        case ViewHint::TagRowChanged:
            list_->RewriteRow(update.Tag);
            break;
        case ViewHint::ClearAll:
            // Every device is about to go: a write still running must end first.
            if (writer_)
                writer_->Join();
            tree_->Clear();
            list_->Clear();
            break;
        case ViewHint::AboutToRemove:
            // The hint comes before the deletion, so the pointers can still be used to find the
            // rows. A tag takes precedence; for a group the rows go first and then its tree item.
            if (update.Tag) {
                list_->RemoveRow(update.Tag);
            } else if (update.Group) {
                list_->RemoveRowsBelow(update.Group);
                tree_->Remove(update.Group);
            }
            break;
        // Nothing in the two views changes; the command states and the total are still refreshed
        // below.
        case ViewHint::MonitoringChanged:
        case ViewHint::DriversChanged:
            break;
    }
    UpdateCommandStates();
    UpdateTotalPane();
}

void CMainFrame::TitleChanged(const std::string& title) {
    std::string program = FirstField(ServerStringGbk(IDS_DOC_TEMPLATE));
    // Title and program name are both GBK, so they are joined first and converted once.
    setWindowTitle(QtPrompt::FromGbk(FrameTitle(title, program)));
}

void CMainFrame::closeEvent(QCloseEvent* event) {
    // Closing is the application's decision, taken through its close message.
    event->ignore();
    if (onClose_)
        onClose_();
}

void CMainFrame::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // With a tray icon, a minimised window hides so that only the icon remains.
    if (event->type() == QEvent::WindowStateChange && tray_ && isMinimized())
        QTimer::singleShot(0, this, [this] { hide(); });
}

void CMainFrame::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Only the first showing sets the split, when the splitter has its real width. Later ones,
    // such as a return from the tray, keep the position the user chose.
    if (!splitDone_) {
        // The tree takes a third of the client width, the list the rest.
        int width = splitter_->width();
        // Two pixels are left out before dividing: a width of 902 gives the tree 300 and the list
        // 602.
        int tree = (width - 2) / 3;
        splitter_->setSizes({tree, width - tree});
        splitDone_ = true;
    }
}

void CMainFrame::dragEnterEvent(QDragEnterEvent* event) {
    const QMimeData* data = event->mimeData();
    // Only the first item is looked at, here and in dropEvent. It must be a local file, so web
    // links are refused.
    if (data->hasUrls() && !data->urls().isEmpty() && data->urls().first().isLocalFile())
        event->acceptProposedAction();
    else
        event->ignore();
}

void CMainFrame::dropEvent(QDropEvent* event) {
    const QMimeData* data = event->mimeData();
    if (!data->hasUrls() || data->urls().isEmpty() || !data->urls().first().isLocalFile())
        return;
    event->acceptProposedAction();
    QString path = data->urls().first().toLocalFile();
    // Opened after the drop has returned to its source.
    QTimer::singleShot(0, this, [this, path] { OpenDroppedFile(path); });
}
