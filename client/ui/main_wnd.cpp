// The test client's main window.
#include "client/ui/main_wnd.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QScreen>
#include <QSplitter>
#include <QStatusBar>
#include <QToolBar>
#include <algorithm>

#include "client/engine/clipboard_records.h"
#include "client/engine/settings.h"
#include "client/engine/strings.h"
#include "client/ui/dialogs.h"
#include "client/ui/event_view.h"
#include "client/ui/group_view.h"
#include "client/ui/item_view.h"
#include "client/ui/property_pages.h"
#include "client/ui/qt_host.h"
#include "client/ui/tool_dialogs.h"
#include "client/ui/ui_text.h"
#include "client/ui/view_icons.h"

namespace vistel {

namespace {

// The format names are zero-terminated UTF-16, which is what fromUtf16 needs when it is given no
// length.
QString Mime(const char16_t* format) {
    return QString::fromUtf16(format);
}

// Copies the bytes, so the result stays valid after the vector is gone. The length is passed
// explicitly because records may contain zero bytes.
QByteArray Bytes(const std::vector<BYTE>& data) {
    return QByteArray(reinterpret_cast<const char*>(data.data()),
                      static_cast<qsizetype>(data.size()));
}

// Gives a view into the array, not a copy: the pointer holds only while the QByteArray lives
// unchanged. Paste therefore keeps each array in a local variable during decoding.
const BYTE* Data(const QByteArray& bytes) {
    return reinterpret_cast<const BYTE*>(bytes.constData());
}

// Builds the modal dialogs behind prompts_. The window reaches its file, message and save
// questions through these three functions, so replacing them changes how it asks without touching
// the commands. The lambdas keep the parent pointer and must not outlive that widget.
CVPrompts DefaultPrompts(QWidget* parent) {
    CVPrompts p;
    p.fileName = [parent](const QString& title, const QString& filter, const QString& folder,
                          const QString& name, bool save) {
        // With a suggested name the dialog starts on that file, otherwise in the folder: folder
        // "C:/p" and name "a.otc" give "C:/p/a.otc", an empty name gives "C:/p".
        QString start = name.isEmpty() ? folder : folder + QLatin1Char('/') + name;
        return save ? QFileDialog::getSaveFileName(parent, title, start, filter)
                    : QFileDialog::getOpenFileName(parent, title, start, filter);
    };
    p.message = [parent](const QString& text) {
        QMessageBox::information(parent, UiText(kTextProductName), text);
    };
    // Hands back the pressed standard button as an int; SaveModified compares it with
    // QMessageBox::Yes and No and takes every other value as a cancel.
    p.saveChanges = [parent](const QString& text) {
        return static_cast<int>(
            QMessageBox::question(parent, UiText(kTextProductName), text,
                                  QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel));
    };
    return p;
}

// The file name with the default extension when it has none.
QString WithExtension(QString path, const QString& extension) {
    // "plant" becomes "plant.otc" when the extension is "otc", while "plant.txt" keeps its own
    // suffix. An empty path means a cancelled dialog and must stay empty, since callers test for
    // that.
    if (!path.isEmpty() && QFileInfo(path).suffix().isEmpty())
        path += QLatin1Char('.') + extension;
    return path;
}

}  // namespace

// Builds the window in dependency order: the host first, then the views, the actions, the menus
// that use those actions, the signal wiring, and last the stored settings, which are applied to
// widgets that must already exist.
CVMainWnd::CVMainWnd(QWidget* parent)
    : QMainWindow(parent), doc_(std::make_unique<CVDocument>()), prompts_(DefaultPrompts(this)) {
    // The host is registered before the views are created and stays registered until the
    // destructor has cleared the document.
    host_ = std::make_unique<CVQtHost>(this, &log_);
    SetHost(host_.get());
    setWindowIcon(ProgramIcon());

    groups_ = new CVGroupView(doc_.get());
    items_ = new CVItemView(doc_.get());
    events_ = new CVEventView(&log_);
    upper_ = new QSplitter(Qt::Horizontal);
    upper_->addWidget(groups_);
    upper_->addWidget(items_);
    // Only the item list has a stretch factor, so widening the window gives the extra width to it
    // and leaves the group tree as it is.
    upper_->setStretchFactor(1, 1);
    rows_ = new QSplitter(Qt::Vertical);
    rows_->addWidget(upper_);
    rows_->addWidget(events_);
    setCentralWidget(rows_);

    // CreateMenus puts the action objects into menus and the toolbar, so they have to be created
    // before it runs.
    CreateActions();
    CreateMenus();
    statusText_ = new QLabel;
    itemCount_ = new QLabel;
    statusBar()->addWidget(statusText_, 1);
    statusBar()->addPermanentWidget(itemCount_);
    statusText_->setText(UiText(kTextReady));

    // The tree drives the item list: its hint and group go straight to the list's OnUpdate. This
    // is how the list follows the selection for the hints that OnUpdate below does not forward to
    // it.
    connect(groups_, &CVGroupView::SelectionHint, this, [this](UINT hint, CVGroup* group) {
        items_->OnUpdate(hint, group);
        UpdateCommands();
    });
    // This is the selection model the view has at this moment. Giving the view another model or
    // selection model later would need a new connection.
    connect(items_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { UpdateCommands(); });
    connect(groups_, &CVGroupView::ContextMenuAt, this,
            [this](const QPoint& at) { ShowContextMenu(Pane::Groups, at); });
    connect(items_, &CVItemView::ContextMenuAt, this,
            [this](const QPoint& at) { ShowContextMenu(Pane::Items, at); });
    connect(events_, &CVEventView::ContextMenuAt, this,
            [this](const QPoint& at) { ShowContextMenu(Pane::Events, at); });
    // Tab moves in a ring: groups to items, items to events, events back to groups.
    connect(groups_, &CVGroupView::TabPressed, this, [this] { FocusPane(Pane::Items); });
    connect(items_, &CVItemView::TabPressed, this, [this] { FocusPane(Pane::Events); });
    connect(events_, &CVEventView::TabPressed, this, [this] { FocusPane(Pane::Groups); });
    // Remembers the last view that had the focus. Focus moving to any other widget, or to none,
    // leaves pane_ alone, so a menu or dialog does not change which pane the commands act on.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (now == groups_)
            pane_ = Pane::Groups;
        else if (now == items_)
            pane_ = Pane::Items;
        else if (now == events_)
            pane_ = Pane::Events;
        else
            return;
        UpdateCommands();
    });
    // Paste depends on what the clipboard holds, which other programs can change at any time.
    connect(QApplication::clipboard(), &QClipboard::dataChanged, this,
            [this] { UpdateCommands(); });

    // Runs after all widgets exist, because it moves splitters, sets column widths and shows or
    // hides the toolbar and status bar.
    LoadSettings();
    UpdateTitle();
    UpdateCommands();
    // The status text, item count and busy state are polled four times a second; UpdateStatusBar
    // also refreshes the commands on each tick.
    statusTimer_.setInterval(250);
    connect(&statusTimer_, &QTimer::timeout, this, [this] { UpdateStatusBar(); });
    statusTimer_.start();
}

// The order matters: signals off, settings read from the live widgets, document emptied while the
// host and views still answer, and only then the host unregistered.
CVMainWnd::~CVMainWnd() {
    // The application and the clipboard outlive the window. Without this, focus changes during the
    // teardown of the child widgets could still run the lambdas on a half-destroyed window.
    disconnect(qApp, &QApplication::focusChanged, this, nullptr);
    disconnect(QApplication::clipboard(), nullptr, this, nullptr);
    SaveSettings();
    // The servers go while the views can still drop what they show.
    doc_->Clear();
    // Must follow Clear, whose removals are announced through the host, and must come before host_
    // itself is destroyed with the other members.
    SetHost(nullptr);
    // Override cursors form a stack in Qt, so the one pushed by UpdateStatusBar has to be popped
    // here if the window goes while the document is busy.
    if (busyCursor_)
        QApplication::restoreOverrideCursor();
}

// --- commands and menus ----------------------------------------------------------------------

void CVMainWnd::CreateActions() {
    for (int i = 0; i < kCommandCount; ++i) {
        auto command = static_cast<Command>(i);
        auto* action = new QAction(UiText(MenuTextId(command)), this);
        // A prompt text has the form "status text\ntool tip". Without a line break the second part
        // is missing and the status text serves as the tool tip too.
        QStringList prompt = UiText(PromptTextId(command)).split(QLatin1Char('\n'));
        action->setStatusTip(prompt.value(0));
        action->setToolTip(prompt.value(1, prompt.value(0)));
        connect(action, &QAction::triggered, this, [this, command] { Execute(command); });
        actions_[static_cast<size_t>(i)] = action;
    }
    // Qt flips the check mark itself on a click. Execute then flips the log's flag and
    // UpdateCommands sets the mark from that flag, so the log decides what is shown. setChecked
    // does not emit triggered, so this cannot loop.
    action(Command::LogErrorsOnly)->setCheckable(true);
    action(Command::New)->setShortcut(QKeySequence::New);
    action(Command::Open)->setShortcut(QKeySequence::Open);
    action(Command::Save)->setShortcut(QKeySequence::Save);
    action(Command::Cut)->setShortcut(QKeySequence::Cut);
    action(Command::Copy)->setShortcut(QKeySequence::Copy);
    action(Command::Paste)->setShortcut(QKeySequence::Paste);
    action(Command::Delete)->setShortcut(QKeySequence::Delete);
    const QStyle* style = QApplication::style();
    action(Command::New)->setIcon(style->standardIcon(QStyle::SP_FileIcon));
    action(Command::Open)->setIcon(style->standardIcon(QStyle::SP_DialogOpenButton));
    action(Command::Save)->setIcon(style->standardIcon(QStyle::SP_DialogSaveButton));
    action(Command::NewServer)->setIcon(ServerIcon(true));
    action(Command::NewGroup)->setIcon(GroupIcon(NodeState::Active));
    action(Command::NewItem)->setIcon(ItemIcon(NodeState::Active));
    action(Command::Delete)->setIcon(style->standardIcon(QStyle::SP_TrashIcon));
    action(Command::Connect)->setIcon(style->standardIcon(QStyle::SP_MediaPlay));
    action(Command::Disconnect)->setIcon(style->standardIcon(QStyle::SP_MediaStop));
    action(Command::Properties)->setIcon(style->standardIcon(QStyle::SP_FileDialogDetailedView));
    action(Command::About)->setIcon(style->standardIcon(QStyle::SP_MessageBoxQuestion));
    // The recent file entries are not in actions_. They bypass Execute and call OpenRecent with
    // their position; their texts and visibility come later from UpdateRecentFiles.
    for (size_t i = 0; i < recent_.size(); ++i) {
        recent_[i] = new QAction(this);
        recent_[i]->setStatusTip(UiText(kTextPromptRecentFile));
        connect(recent_[i], &QAction::triggered, this,
                [this, i] { OpenRecent(static_cast<int>(i)); });
    }
}

// Places the shared actions in the menu bar and the toolbar. The same QAction sits in several
// places, so one setEnabled in UpdateCommands is seen in all of them.
void CVMainWnd::CreateMenus() {
    auto add = [this](QMenu* menu, std::initializer_list<Command> commands) {
        for (Command c : commands)
            menu->addAction(action(c));
    };
    QMenu* file = menuBar()->addMenu(UiText(kTextMenuFile));
    add(file, {Command::New, Command::Open, Command::Save, Command::SaveAs});
    // Kept as a member because UpdateRecentFiles hides it when the list is empty; otherwise two
    // separators would stand side by side above Exit.
    recentSeparator_ = file->addSeparator();
    for (QAction* a : recent_)
        file->addAction(a);
    file->addSeparator();
    add(file, {Command::Exit});

    QMenu* edit = menuBar()->addMenu(UiText(kTextMenuEdit));
    add(edit, {Command::NewServer, Command::NewGroup, Command::NewItem});
    edit->addSeparator();
    add(edit, {Command::Cut, Command::Copy, Command::Paste, Command::Delete});
    edit->addSeparator();
    add(edit, {Command::Properties});

    QMenu* view = menuBar()->addMenu(UiText(kTextMenuView));
    add(view, {Command::UpdateInterval});
    view->addSeparator();
    add(view, {Command::ClearMessages, Command::LogErrorsOnly});

    QMenu* tools = menuBar()->addMenu(UiText(kTextMenuTools));
    QMenu* server = tools->addMenu(UiText(kTextMenuToolsServer));
    add(server, {Command::Connect, Command::Disconnect, Command::Reconnect});
    server->addSeparator();
    add(server, {Command::GetErrorString, Command::EnumerateGroups, Command::GetGroupByName});
    QMenu* group = tools->addMenu(UiText(kTextMenuToolsGroup));
    add(group, {Command::CloneGroup});
    group->addSeparator();
    add(group, {Command::ExportCsv, Command::ImportCsv});
    QMenu* item = tools->addMenu(UiText(kTextMenuToolsItem));
    add(item, {Command::SetActive, Command::SetInactive});
    item->addSeparator();
    add(item, {Command::SyncCacheRead, Command::SyncDeviceRead, Command::SyncWrite});
    item->addSeparator();
    add(item, {Command::Async10CacheRead, Command::Async10DeviceRead, Command::Async10CacheRefresh,
               Command::Async10DeviceRefresh, Command::Async10Write});
    item->addSeparator();
    add(item, {Command::Async20Read, Command::Async20CacheRefresh, Command::Async20DeviceRefresh,
               Command::Async20Write});

    QMenu* help = menuBar()->addMenu(UiText(kTextMenuHelp));
    add(help, {Command::About});

    toolbar_ = addToolBar(UiText(kTextProductName));
    toolbar_->setObjectName(QStringLiteral("toolbar"));
    for (Command c : {Command::New, Command::Open, Command::Save}) {
        toolbar_->addAction(action(c));
    }
    toolbar_->addSeparator();
    for (Command c : {Command::NewServer, Command::NewGroup, Command::NewItem})
        toolbar_->addAction(action(c));
    toolbar_->addSeparator();
    for (Command c : {Command::Connect, Command::Disconnect, Command::Delete, Command::Properties})
        toolbar_->addAction(action(c));
    toolbar_->addSeparator();
    toolbar_->addAction(action(Command::About));
}

// Tells which view the pane-dependent commands, such as Copy, Paste and Delete, act on. When none
// of the three views has the focus, the last remembered pane counts.
Pane CVMainWnd::ActivePane() const {
    // The view with the focus, also while the window is not the active one.
    const QWidget* focused = focusWidget();
    if (focused == groups_)
        return Pane::Groups;
    if (focused == items_)
        return Pane::Items;
    if (focused == events_)
        return Pane::Events;
    return pane_;
}

// Takes a snapshot of everything IsEnabled and IsChecked look at, so the rules for commands need
// no access to the window. It goes stale with the next change; callers build a fresh one each
// time.
CommandContext CVMainWnd::Context() const {
    CommandContext c;
    c.busy = doc_->busy();
    c.modified = modified_;
    c.serverCount = doc_->serverCount();
    c.server = doc_->selectedServer;
    c.group = doc_->selectedGroup;
    c.pane = ActivePane();
    // Without a shown group the selection counts as zero and the list is not asked.
    c.selectedItems = items_->group() ? items_->SelectedItems().size() : 0;
    c.logEntries = log_.size();
    c.logErrorsOnly = log_.errorsOnly();
    c.clipboard = ClipboardHolds();
    return c;
}

// Checks only which formats are offered, without decoding the records. Paste can therefore be
// enabled and still fail on unreadable data.
ClipboardContent CVMainWnd::ClipboardHolds() const {
    ClipboardContent held;
    // mimeData can return null, in which case all three flags keep their defaults.
    if (const QMimeData* data = QApplication::clipboard()->mimeData()) {
        held.server = data->hasFormat(Mime(kClipboardServerFormat));
        held.group = data->hasFormat(Mime(kClipboardGroupFormat));
        held.items = data->hasFormat(Mime(kClipboardItemsFormat));
    }
    return held;
}

// Brings all actions in line with one snapshot. It is called after each change and on each timer
// tick, so it must stay cheap and free of side effects on the document.
void CVMainWnd::UpdateCommands() {
    CommandContext c = Context();
    for (int i = 0; i < kCommandCount; ++i) {
        auto command = static_cast<Command>(i);
        action(command)->setEnabled(IsEnabled(command, c));
        if (action(command)->isCheckable())
            action(command)->setChecked(IsChecked(command, c));
    }
    for (QAction* a : recent_)
        a->setEnabled(IsEnabled(Command::RecentFile, c));
    // The item properties dialog is not part of this window yet: its command stays off rather
    // than doing nothing.
    if (c.pane == Pane::Items)
        action(Command::Properties)->setEnabled(false);
}

// The single entry for commands. It refreshes the enabled states first, because the state may have
// changed since the last update, and returns false without acting when the command is off. The
// handlers rely on this check for their preconditions.
bool CVMainWnd::Execute(Command command) {
    UpdateCommands();
    if (!action(command)->isEnabled())
        return false;
    switch (command) {
        case Command::New:
            NewProject();
            break;
        case Command::Open:
            Open();
            break;
        case Command::Save:
            Save();
            break;
        case Command::SaveAs:
            SaveAs();
            break;
        case Command::RecentFile:
            OpenRecent(0);
            break;
        case Command::Exit:
            close();
            break;
        case Command::NewServer:
            NewServer();
            break;
        case Command::NewGroup:
            NewGroup();
            break;
        case Command::NewItem:
            NewItem();
            break;
        // Copy has to come first, since Delete destroys the objects the records are made from.
        case Command::Cut:
            Copy();
            Delete();
            break;
        case Command::Copy:
            Copy();
            break;
        case Command::Paste:
            Paste();
            break;
        case Command::Delete:
            Delete();
            break;
        case Command::Properties:
            Properties();
            break;
        case Command::UpdateInterval:
            UpdateInterval();
            break;
        case Command::ClearMessages:
            events_->ClearMessages();
            break;
        case Command::LogErrorsOnly:
            log_.SetErrorsOnly(!log_.errorsOnly());
            break;
        case Command::LogToFile:
            break;
        case Command::Connect:
            // The operation may finish after this call returns; the completion then repaints the
            // views through the event loop.
            doc_->ConnectServer(doc_->selectedServer, RepaintWhenDone());
            break;
        case Command::Disconnect:
            doc_->DisconnectServer(doc_->selectedServer, RepaintWhenDone());
            break;
        case Command::Reconnect:
            Reconnect();
            break;
        case Command::GetErrorString: {
            CVErrorStringDialog dialog(doc_->selectedServer, prompts_.message, this);
            dialog.exec();
            break;
        }
        case Command::EnumerateGroups: {
            CVEnumGroupsDialog dialog(doc_->selectedServer, this);
            dialog.exec();
            break;
        }
        case Command::GetGroupByName: {
            CVGroupByNameDialog dialog(doc_->selectedServer, this);
            dialog.exec();
            break;
        }
        case Command::CloneGroup:
            // The flag is set only when the document reports that it made a clone.
            if (doc_->CloneSelectedGroup())
                SetModified(true);
            break;
        case Command::ExportCsv:
            ExportCsv();
            break;
        case Command::ImportCsv:
            ImportCsv();
            break;
        case Command::About:
            ShowAboutBox(this);
            break;
        // Commands without a case of their own are treated as item commands; ItemCommand ignores
        // the ones it does not know.
        default:
            ItemCommand(command);
            break;
    }
    // The command may have changed selection, busy state or counts, so both are refreshed now
    // instead of at the next timer tick.
    UpdateCommands();
    UpdateStatusBar();
    return true;
}

// Runs a read, write, refresh or activation on the selected items. The selection is taken once at
// the start, so the dialog and the call that follows it work on the same items.
void CVMainWnd::ItemCommand(Command command) {
    CVGroup* group = doc_->selectedGroup;
    std::vector<CVItem*> selection = items_->SelectedItems();
    // The refresh commands pass no items on to the group, but they too stop here when nothing is
    // selected.
    if (!group || selection.empty())
        return;
    // Shared by the three write commands: asks for the values of the selected items and hands the
    // texts to the given call only when the dialog is accepted. Capturing by reference is fine
    // because everything happens before ItemCommand returns.
    auto write = [&](UINT caption, auto&& send) {
        CVWriteDialog dialog(caption, selection, this);
        if (dialog.exec() == QDialog::Accepted)
            send(dialog.Texts());
    };
    switch (command) {
        case Command::SetActive:
        case Command::SetInactive:
            // Marks the project as changed only when the group reports success.
            if (group->SetActiveState(selection, command == Command::SetActive))
                SetModified(true);
            break;
        case Command::SyncCacheRead:
            group->SyncRead(selection, OPC_DS_CACHE);
            break;
        case Command::SyncDeviceRead:
            group->SyncRead(selection, OPC_DS_DEVICE);
            break;
        case Command::SyncWrite:
            write(kTextSyncWriteCaption,
                  [&](const std::vector<std::u16string>& t) { group->SyncWrite(selection, t); });
            break;
        case Command::Async10CacheRead:
            group->AsyncRead10(selection, OPC_DS_CACHE);
            break;
        case Command::Async10DeviceRead:
            group->AsyncRead10(selection, OPC_DS_DEVICE);
            break;
        case Command::Async10CacheRefresh:
            group->AsyncRefresh10(OPC_DS_CACHE);
            break;
        case Command::Async10DeviceRefresh:
            group->AsyncRefresh10(OPC_DS_DEVICE);
            break;
        case Command::Async10Write:
            write(kTextAsync10WriteCaption,
                  [&](const std::vector<std::u16string>& t) { group->AsyncWrite10(selection, t); });
            break;
        case Command::Async20Read:
            group->AsyncRead20(selection);
            break;
        case Command::Async20CacheRefresh:
            group->AsyncRefresh20(OPC_DS_CACHE);
            break;
        case Command::Async20DeviceRefresh:
            group->AsyncRefresh20(OPC_DS_DEVICE);
            break;
        case Command::Async20Write:
            write(kTextAsync20WriteCaption,
                  [&](const std::vector<std::u16string>& t) { group->AsyncWrite20(selection, t); });
            break;
        default:
            break;
    }
    // Repaints the item list directly; the tree is not told and the modified flag is not touched,
    // as they would be through other hints in OnUpdate.
    items_->OnUpdate(kHintStatesChanged, nullptr);
}

// Returns a new menu, owned by the window as its parent, filled from the shared actions according
// to the pane and the selection.
QMenu* CVMainWnd::BuildContextMenu(Pane pane) {
    // The pane gets the focus before anything else, because both the enabled states and the
    // commands picked from this menu depend on the active pane.
    FocusPane(pane);
    UpdateCommands();
    CommandContext c = Context();
    auto* menu = new QMenu(this);
    auto add = [&](std::initializer_list<Command> commands) {
        for (Command command : commands)
            menu->addAction(action(command));
    };
    switch (pane) {
        case Pane::Groups:
            // Three cases: a server, a group, or neither. With neither, there is nothing to cut,
            // copy, delete or show properties of, so the menu returns early with New Server and,
            // if a server is on the clipboard, Paste.
            if (c.server) {
                add({Command::NewGroup});
                menu->addSeparator();
                add({Command::Connect, Command::Disconnect, Command::Reconnect});
                menu->addSeparator();
                add({Command::GetErrorString});
                menu->addSeparator();
                add({Command::EnumerateGroups, Command::GetGroupByName});
            } else if (c.group) {
                add({Command::NewItem, Command::CloneGroup});
                menu->addSeparator();
                add({Command::ExportCsv, Command::ImportCsv});
            } else {
                add({Command::NewServer});
                if (c.clipboard.server)
                    add({Command::Paste});
                return menu;
            }
            menu->addSeparator();
            add({Command::Cut, Command::Copy, Command::Paste, Command::Delete});
            menu->addSeparator();
            add({Command::Properties});
            break;
        case Pane::Items:
            add({Command::NewItem});
            // With no item selected only adding and pasting make sense; the item commands and the
            // edit block below need a selection.
            if (c.selectedItems == 0) {
                if (c.clipboard.items)
                    add({Command::Paste});
                return menu;
            }
            if (c.group && c.group->valid) {
                menu->addSeparator();
                // Takes the item commands in the order of the enumeration and leaves out disabled
                // ones, instead of showing them greyed as the fixed entries are. Reordering the
                // enumeration reorders this menu.
                for (int i = 0; i < kCommandCount; ++i) {
                    auto command = static_cast<Command>(i);
                    if (IsItemCommand(command) && IsEnabled(command, c))
                        menu->addAction(action(command));
                }
            }
            menu->addSeparator();
            add({Command::Cut, Command::Copy, Command::Paste, Command::Delete});
            menu->addSeparator();
            add({Command::Properties});
            break;
        case Pane::Events:
            if (c.logEntries > 0)
                add({Command::ClearMessages});
            add({Command::LogErrorsOnly});
            break;
    }
    return menu;
}

void CVMainWnd::ShowContextMenu(Pane pane, const QPoint& globalPos) {
    QMenu* menu = BuildContextMenu(pane);
    // popup returns at once while the menu stays open, so the menu cannot be a local object.
    // Deleting itself on close keeps used menus from piling up under the window until it is
    // destroyed.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(globalPos);
}

// Moves the focus to a view and records the pane as well.
void CVMainWnd::FocusPane(Pane pane) {
    QWidget* target = pane == Pane::Groups  ? static_cast<QWidget*>(groups_)
                      : pane == Pane::Items ? static_cast<QWidget*>(items_)
                                            : static_cast<QWidget*>(events_);
    target->setFocus(Qt::TabFocusReason);
    // Set here explicitly because focusChanged does not fire when the view already has the focus
    // or the window is not active.
    pane_ = pane;
    UpdateCommands();
}

// --- status, title, settings -----------------------------------------------------------------

void CVMainWnd::UpdateStatusBar() {
    std::u16string status = host_->statusText();
    statusText_->setText(status.empty() ? UiText(kTextReady) : ToQString(status));
    itemCount_->setText(ToQString(FormatMessage(kTextItemCount, host_->itemCount())));
    bool busy = doc_->busy();
    // Acts only when the state changes. Pushing a cursor on each tick would leave a stack of them
    // that a single restore could not undo.
    if (busy != busyCursor_) {
        if (busy)
            QApplication::setOverrideCursor(Qt::BusyCursor);
        else
            QApplication::restoreOverrideCursor();
        busyCursor_ = busy;
    }
    UpdateCommands();
}

// For a path ending in "line.otc" the title is "line.otc", the marker and the product name. Qt
// replaces "[*]" with its modified mark, or with nothing, according to setWindowModified, so the
// marker must stay in the title.
void CVMainWnd::UpdateTitle() {
    QString name = path_.isEmpty() ? UiText(kTextUntitled) : QFileInfo(path_).fileName();
    setWindowTitle(name + QStringLiteral("[*] - ") + UiText(kTextProductName));
    setWindowModified(modified_);
}

void CVMainWnd::SetModified(bool modified) {
    modified_ = modified;
    UpdateTitle();
}

// Applies the stored settings to the finished widgets. SaveSettings is its counterpart: a value
// added to one belongs in the other.
void CVMainWnd::LoadSettings() {
    // Without a primary screen a size of 1280 by 1024 is assumed. The size is handed to Load along
    // with the profile.
    QSize screen =
        QApplication::primaryScreen() ? QApplication::primaryScreen()->size() : QSize(1280, 1024);
    ClientSettings s;
    tx::Profile profile = ClientProfile();
    s.Load(profile, screen.width(), screen.height());
    move(s.x, s.y);
    // The window is never made smaller than 400 by 300, whatever was stored.
    resize(std::max(s.cx, 400), std::max(s.cy, 300));
    // The item list gets the rest of the width, but at least 100: a width of 1000 with 250 for the
    // groups leaves 750, a width of 300 would leave 50 and is raised to 100.
    upper_->setSizes({s.groupsWidth, std::max(s.cx - s.groupsWidth, 100)});
    // Despite its name, eventsHeight is the height of the first pane of this splitter, the one
    // with groups and items; the event list below gets the rest, at least 80. SaveSettings reads
    // the same first pane.
    rows_->setSizes({s.eventsHeight, std::max(s.cy - s.eventsHeight, 80)});
    toolbar_->setVisible(s.toolbar != 0);
    statusBar()->setVisible(s.statusBar != 0);
    for (int i = 0; i < 6; ++i)
        items_->setColumnWidth(i, s.itemColumns[i]);
    SortState sort;
    // The list has six columns, so a stored column outside 0 to 5 is pulled to the nearest valid
    // one; 9 becomes 5.
    sort.column = std::clamp(s.sortColumn, 0, 5);
    sort.order = s.sortOrder ? 1 : 0;
    items_->SetSort(sort);
    items_->SetUpdateInterval(s.updateInterval);
    for (int i = 0; i < 3; ++i)
        events_->setColumnWidth(i, s.eventColumns[i]);
    log_.SetErrorsOnly(s.logErrorsOnly != 0);
    openFolder_ = ToQString(s.openFile);
    recentFiles_.ReadList(profile);
    UpdateRecentFiles();
    // The position and size were set before this, so the window has a normal geometry to return to
    // when it is restored.
    if (s.state == 1)
        setWindowState(Qt::WindowMaximized);
    else if (s.state == -1)
        setWindowState(Qt::WindowMinimized);
}

// Reads the values back from the live widgets and writes them with the recent file list. The
// destructor calls it while the views still exist.
void CVMainWnd::SaveSettings() {
    ClientSettings s;
    // A maximized or minimized window is stored with its normal rectangle, so the next start does
    // not take the full screen size as the normal one.
    QRect normal = normalGeometry().isValid() ? normalGeometry() : geometry();
    s.x = normal.x();
    s.y = normal.y();
    s.cx = normal.width();
    s.cy = normal.height();
    s.state = isMaximized() ? 1 : isMinimized() ? -1 : 0;
    s.groupsWidth = upper_->sizes().value(0);
    s.eventsHeight = rows_->sizes().value(0);
    // isVisibleTo tells whether the bar would show if the window did. isVisible would be false for
    // a window already hidden by closing, and the bar would be stored as switched off.
    s.toolbar = toolbar_->isVisibleTo(this) ? 1 : 0;
    s.statusBar = statusBar()->isVisibleTo(this) ? 1 : 0;
    for (int i = 0; i < 6; ++i)
        s.itemColumns[i] = items_->columnWidth(i);
    s.sortColumn = items_->sort().column;
    s.sortOrder = items_->sort().order;
    s.updateInterval = items_->updateInterval();
    for (int i = 0; i < 3; ++i)
        s.eventColumns[i] = events_->columnWidth(i);
    s.logErrorsOnly = log_.errorsOnly() ? 1 : 0;
    s.openFile = ToU16(openFolder_);
    tx::Profile profile = ClientProfile();
    s.Save(profile);
    recentFiles_.WriteList(profile);
}

// Fills the fixed set of entries from the list and hides the ones left over. Called after each
// change of the list.
void CVMainWnd::UpdateRecentFiles() {
    const auto& files = recentFiles_.entries();
    for (size_t i = 0; i < recent_.size(); ++i) {
        bool used = i < files.size();
        recent_[i]->setVisible(used);
        // The first nine entries get their number as the access key: i = 0 gives "&1 " and the
        // path. The path goes in last, so a percent sign in it is not taken as a place marker.
        if (used)
            recent_[i]->setText(QStringLiteral("&%1 %2").arg(i + 1).arg(ToQString(files[i])));
    }
    recentSeparator_->setVisible(!files.empty());
}

// Closing is refused with a beep while the document is busy, and also when the user cancels the
// question about changes or the save does not succeed.
void CVMainWnd::closeEvent(QCloseEvent* event) {
    if (doc_->busy()) {
        QApplication::beep();
        event->ignore();
        return;
    }
    if (!SaveModified()) {
        event->ignore();
        return;
    }
    event->accept();
}

void CVMainWnd::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LocaleChange) {
        events_->ReloadRegionalFormat();
        update();
    }
    QMainWindow::changeEvent(event);
}

// --- host calls ------------------------------------------------------------------------------

bool CVMainWnd::HasServer(const CVServer* server) const {
    std::vector<CVServer*> all = doc_->servers();
    return std::find(all.begin(), all.end(), server) != all.end();
}

// Looks through the groups of all servers the document still has. Like HasServer it does not
// follow the given pointer.
bool CVMainWnd::HasGroup(const CVGroup* group) const {
    for (CVServer* server : doc_->servers()) {
        std::vector<CVGroup*> groups = server->groups();
        if (std::find(groups.begin(), groups.end(), group) != groups.end())
            return true;
    }
    return false;
}

// Passes a hint to the views, tree first, then sets the modified flag from its kind. Must run on
// the user interface thread, as it works on widgets.
void CVMainWnd::OnUpdate(UINT hint, void* object) {
    groups_->OnUpdate(hint, object);
    // The tree's selection decides what the item list shows for these.
    if (hint != kHintItemsRemoved && hint != kHintProjectLoaded)
        items_->OnUpdate(hint, object);
    switch (hint) {
        case kHintServerAdded:
        case kHintServerRemoved:
        case kHintGroupAdded:
        case kHintGroupRemoved:
        case kHintItemsRemoved:
        case kHintServerAddedConnected:
        case kHintItemsAdded:
            // Additions and removals change what would be saved, while loading or unloading a
            // project leaves nothing to save. Other hints, such as a change of states, leave the
            // flag alone.
            SetModified(true);
            break;
        case kHintProjectLoaded:
        case kHintProjectUnloaded:
            SetModified(false);
            break;
        default:
            break;
    }
    UpdateCommands();
}

// For hints that waited in the event queue: the server or group may have been removed in the
// meantime, and the views must not be given a dead pointer. Such a hint is dropped.
void CVMainWnd::OnQueuedUpdate(UINT hint, void* object) {
    if (hint == kHintServerAddedConnected && !HasServer(static_cast<CVServer*>(object)))
        return;
    if (hint == kHintItemsAdded && !HasGroup(static_cast<CVGroup*>(object)))
        return;
    OnUpdate(hint, object);
}

// Makes the callback for document operations that finish later. It only posts the repaint, so the
// views are touched on the window's own thread, from the event loop, whichever thread calls it.
CVDocument::Completion CVMainWnd::RepaintWhenDone() {
    return [this] {
        QMetaObject::invokeMethod(
            this, [this] { OnUpdate(kHintStatesChanged, nullptr); }, Qt::QueuedConnection);
    };
}

// Reacts to a server that announces its end by disconnecting it. It may run several times for one
// server, as each retry starts again from the top.
void CVMainWnd::OnServerShutdown(CVServer* server) {
    // A retry comes 100 ms later, and the server may have been removed by then; the check has to
    // stand before the first use of the pointer.
    if (!HasServer(server))
        return;
    // Already disconnected, perhaps between two tries: only the display is left to refresh.
    if (!server->connected) {
        OnUpdate(kHintStatesChanged, nullptr);
        return;
    }
    // A background operation of the moment keeps the server; try again shortly.
    if (!doc_->DisconnectServer(server, RepaintWhenDone()))
        QTimer::singleShot(100, this, [this, server] { OnServerShutdown(server); });
}

void CVMainWnd::ShowMessage(const QString& text) {
    prompts_.message(text);
}

// Only the tree is told. Unlike the same hint through OnUpdate, this does not mark the project as
// modified.
void CVMainWnd::ServerAdded(CVServer* server) {
    groups_->OnUpdate(kHintServerAdded, server);
}

// Called while the server still exists, so that both views can let go of its objects. The item
// list goes first, then the tree.
void CVMainWnd::ServerAboutToBeRemoved(CVServer* server) {
    items_->ServerAboutToBeRemoved(server);
    groups_->ServerAboutToBeRemoved(server);
}

void CVMainWnd::GroupAboutToBeRemoved(CVGroup* group) {
    items_->GroupAboutToBeRemoved(group);
    groups_->GroupAboutToBeRemoved(group);
}

// The tree shows no items, so only the item list is told. It can be called from any thread, since
// the list blanks its rows under its own lock.
void CVMainWnd::ItemsAboutToBeRemoved(CVGroup* group, const std::vector<CVItem*>& items) {
    items_->ItemsAboutToBeRemoved(group, items);
}

// --- document commands -----------------------------------------------------------------------

bool CVMainWnd::SaveModified() {
    if (!modified_)
        return true;
    QString name = path_.isEmpty() ? UiText(kTextUntitled) : QFileInfo(path_).fileName();
    switch (prompts_.saveChanges(UiText(kTextSaveChanges, name))) {
        case QMessageBox::Yes:
            // The result of the save decides: cancelling the file dialog or a failed write returns
            // false, and the caller keeps the project.
            return Save();
        case QMessageBox::No:
            return true;
        default:
            return false;
    }
}

void CVMainWnd::NewProject() {
    if (!SaveModified())
        return;
    // The path and the flag are reset only after the document has really closed; a refusal leaves
    // both as they were.
    if (doc_->Close()) {
        path_.clear();
        SetModified(false);
    }
}

void CVMainWnd::Open() {
    if (!SaveModified())
        return;
    // The menu text doubles as the dialog title, so the ampersand that marks its access key is
    // taken out.
    QString path = prompts_.fileName(UiText(MenuTextId(Command::Open)).remove(QLatin1Char('&')),
                                     FileFilter(kTextProjectFilter), openFolder_, QString(), false);
    if (!path.isEmpty())
        OpenProject(path);
}

void CVMainWnd::OpenRecent(int index) {
    // The path is copied before the question about changes. Answering it with a save puts the
    // current project on the list, and the index could then stand for another file.
    std::u16string path = recentFiles_[static_cast<size_t>(index)];
    if (path.empty() || !SaveModified())
        return;
    OpenProject(ToQString(path));
}

// Loads a project and takes over its path. It does not ask about unsaved changes: Open and
// OpenRecent do that first, and at program start there are none.
bool CVMainWnd::OpenProject(const QString& path) {
    std::u16string error;
    openFolder_ = QFileInfo(path).absolutePath();
    bool opened = doc_->Open(path.toStdString(), &error, RepaintWhenDone());
    if (!opened) {
        // A busy document has refused to open anything, so path and modified flag must keep
        // describing the present project.
        if (doc_->busy())
            return false;
        // A project that fails to load leaves an empty one.
        path_.clear();
        SetModified(false);
        prompts_.message(UiText(kTextOpenFailed, path, ToQString(error)));
        return false;
    }
    // The absolute path is stored, so a later Save does not depend on the current directory and
    // the recent list names the same file in the next session.
    path_ = QFileInfo(path).absoluteFilePath();
    recentFiles_.Add(ToU16(path_));
    recentFiles_.WriteList(ClientProfile());
    UpdateRecentFiles();
    // Hints handled while the project was loading may have set the flag; a freshly opened project
    // starts unmodified.
    SetModified(false);
    return true;
}

bool CVMainWnd::Save() {
    return path_.isEmpty() ? SaveAs() : SaveProject(path_);
}

// Suggests the present file name, or none for an untitled project. False means cancelled or not
// written, which SaveModified takes as a reason to stop.
bool CVMainWnd::SaveAs() {
    QString path =
        prompts_.fileName(UiText(MenuTextId(Command::SaveAs)).remove(QLatin1Char('&')),
                          FileFilter(kTextProjectFilter), openFolder_,
                          path_.isEmpty() ? QString() : QFileInfo(path_).fileName(), true);
    return !path.isEmpty() && SaveProject(WithExtension(path, QStringLiteral("otc")));
}

// Writes the file first. Path, recent list and modified flag change only after success, so a
// failed Save As leaves the project under its old name and still modified.
bool CVMainWnd::SaveProject(const QString& path) {
    if (!doc_->SaveFile(path.toStdString())) {
        prompts_.message(UiText(kTextSaveFailed, path));
        return false;
    }
    path_ = QFileInfo(path).absoluteFilePath();
    recentFiles_.Add(ToU16(path_));
    recentFiles_.WriteList(ClientProfile());
    UpdateRecentFiles();
    SetModified(false);
    return true;
}

// --- edit commands ---------------------------------------------------------------------------

void CVMainWnd::NewServer() {
    // A default-constructed server supplies the first values of the dialog. The server to be added
    // is a separate object, made only after the dialog is accepted.
    CVServer defaults;
    CVServerDialog dialog(defaults, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    auto server = std::make_unique<CVServer>();
    dialog.ApplyTo(server.get());
    if (doc_->AddServer(std::move(server), true, RepaintWhenDone()))
        SetModified(true);
}

void CVMainWnd::NewGroup() {
    CVGroup defaults;
    CVGroupDialog dialog(defaults, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    auto group = std::make_unique<CVGroup>();
    dialog.ApplyTo(group.get());
    // A null result means the group was not added, and the selection stays. The modified flag is
    // not set here; OnUpdate sets it on kHintGroupAdded.
    if (CVGroup* added = doc_->AddGroup(std::move(group)))
        groups_->Select(added);
}

void CVMainWnd::NewItem() {
    CVGroup* group = doc_->selectedGroup;
    CVNewItemDialog dialog(this);
    // The group is tested first, so the dialog does not appear when there is nowhere to put the
    // item.
    if (!group || dialog.exec() != QDialog::Accepted)
        return;
    std::vector<std::unique_ptr<CVItem>> items;
    items.push_back(dialog.TakeItem());
    doc_->AddItems(group, std::move(items));
}

// Copies the selected items when the item list is active; in the other panes it copies the
// selected group or, without one, the selected server.
void CVMainWnd::Copy() {
    auto data = std::make_unique<QMimeData>();
    if (ActivePane() == Pane::Items) {
        std::vector<CVItem*> selection = items_->SelectedItems();
        // Returning before the clipboard is touched keeps its present content when there is
        // nothing to copy.
        if (selection.empty())
            return;
        data->setData(Mime(kClipboardItemsFormat), Bytes(EncodeItemRecords(selection)));
    } else if (doc_->selectedGroup) {
        data->setData(Mime(kClipboardGroupFormat), Bytes(EncodeGroupRecord(*doc_->selectedGroup)));
    } else if (doc_->selectedServer) {
        data->setData(Mime(kClipboardServerFormat),
                      Bytes(EncodeServerRecord(*doc_->selectedServer)));
    } else {
        return;
    }
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->clear();
    // The clipboard takes ownership of the data, hence the release.
    clipboard->setMimeData(data.release());
}

// Inserts what the clipboard holds. The item list accepts only items; the other panes try server,
// group and items in this order, and items go into the selected group.
void CVMainWnd::Paste() {
    QClipboard* clipboard = QApplication::clipboard();
    // The data belongs to the clipboard and dies with its content, so clear may only come after
    // the last use of this pointer.
    const QMimeData* data = clipboard->mimeData();
    if (!data)
        return;
    auto pasteItems = [&](CVGroup* group) {
        QByteArray bytes = data->data(Mime(kClipboardItemsFormat));
        std::vector<std::unique_ptr<CVItem>> items;
        // The group is tested before decoding. Items already decoded are freed with the vector
        // when the decoding fails.
        if (!group || !DecodeItemRecords(Data(bytes), static_cast<size_t>(bytes.size()), &items))
            return false;
        return doc_->AddItems(group, std::move(items));
    };
    bool pasted = false;
    if (ActivePane() == Pane::Items) {
        pasted = data->hasFormat(Mime(kClipboardItemsFormat)) && pasteItems(doc_->selectedGroup);
    } else if (data->hasFormat(Mime(kClipboardServerFormat))) {
        QByteArray bytes = data->data(Mime(kClipboardServerFormat));
        auto server = DecodeServerRecord(Data(bytes), static_cast<size_t>(bytes.size()));
        pasted = server && doc_->AddServer(std::move(server), true, RepaintWhenDone());
    } else if (data->hasFormat(Mime(kClipboardGroupFormat))) {
        QByteArray bytes = data->data(Mime(kClipboardGroupFormat));
        auto group = DecodeGroupRecord(Data(bytes), static_cast<size_t>(bytes.size()));
        CVGroup* added = group ? doc_->PasteGroup(doc_->selectedServer, std::move(group)) : nullptr;
        if (added)
            groups_->Select(added);
        pasted = added != nullptr;
    } else if (data->hasFormat(Mime(kClipboardItemsFormat))) {
        pasted = pasteItems(doc_->selectedGroup);
    }
    if (!pasted) {
        // Records that cannot be read are dropped, so that they are not offered again.
        clipboard->clear();
        return;
    }
    SetModified(true);
}

// Removes the selected items in the item list, otherwise the selected group or server. Only the
// item branch sets the modified flag itself; for groups and servers OnUpdate does so on the
// removal hints.
void CVMainWnd::Delete() {
    if (ActivePane() == Pane::Items) {
        std::vector<CVItem*> selection = items_->SelectedItems();
        if (!selection.empty() && doc_->RemoveItems(doc_->selectedGroup, selection))
            SetModified(true);
    } else if (CVGroup* group = doc_->selectedGroup) {
        doc_->RemoveGroup(group);
    } else if (CVServer* server = doc_->selectedServer) {
        doc_->RemoveServer(server);
    }
}

// Edits the selected group or, without one, shows the property sheet of the selected server. For
// the server nothing is applied or marked as modified here.
void CVMainWnd::Properties() {
    if (CVGroup* group = doc_->selectedGroup) {
        // Refreshed before the dialog is built, because the dialog takes its first values from the
        // group.
        if (group->stateMgt)
            group->RefreshState();
        CVGroupDialog dialog(*group, this);
        if (dialog.exec() != QDialog::Accepted)
            return;
        // The input goes into a scratch group first, so that a live group is changed through
        // ApplyProperties and not by overwriting its fields.
        CVGroup edited;
        dialog.ApplyTo(&edited);
        // Not among the arguments of ApplyProperties, so it is set on the group directly.
        group->updateNotification = edited.updateNotification;
        if (group->valid && group->stateMgt) {
            group->ApplyProperties(edited.name, edited.updateRate, edited.active, edited.timeBias,
                                   edited.percentDeadband, edited.lcid);
        } else {
            dialog.ApplyTo(group);
            // Without a live group on the server the fields are written directly. The typed name
            // may already be used by another group of the same server, so it is made unique
            // afterwards.
            group->name = group->server->UniqueGroupName(group->name, group);
        }
        SetModified(true);
        OnUpdate(kHintStatesChanged, nullptr);
    } else if (CVServer* server = doc_->selectedServer) {
        CVServerPropertySheet sheet(*server, this);
        sheet.exec();
    }
}

void CVMainWnd::UpdateInterval() {
    CVUpdateIntervalDialog dialog(items_->updateInterval(), this);
    // An unchanged value is skipped because SetUpdateInterval restarts the timer.
    if (dialog.exec() == QDialog::Accepted && dialog.interval() != items_->updateInterval())
        items_->SetUpdateInterval(dialog.interval());
}

// Connects again only once the disconnect has finished, from its completion. That step is queued
// to the window's thread, and the server is looked up again because it may have been removed while
// the disconnect ran.
void CVMainWnd::Reconnect() {
    CVServer* server = doc_->selectedServer;
    doc_->DisconnectServer(server, [this, server] {
        QMetaObject::invokeMethod(
            this,
            [this, server] {
                if (HasServer(server))
                    doc_->ConnectServer(server, RepaintWhenDone());
            },
            Qt::QueuedConnection);
    });
}

// Needs a selected group; its name is the suggested file name, so a group "Tanks" is offered as
// "Tanks.csv".
void CVMainWnd::ExportCsv() {
    CVGroup* group = doc_->selectedGroup;
    QString path =
        prompts_.fileName(UiText(kTextExportCsvTitle), FileFilter(kTextCsvFilter), openFolder_,
                          ToQString(group->name) + QStringLiteral(".csv"), true);
    if (path.isEmpty())
        return;
    // The extended path is used for both the file and the error message, so the message names the
    // file that was really tried.
    path = WithExtension(path, QStringLiteral("csv"));
    if (!ExportCsvFile(*group, path.toStdString()))
        prompts_.message(UiText(kTextExportFailed, path));
}

void CVMainWnd::ImportCsv() {
    CVGroup* group = doc_->selectedGroup;
    QString path = prompts_.fileName(UiText(kTextImportCsvTitle), FileFilter(kTextCsvFilter),
                                     openFolder_, QString(), false);
    // The path is used exactly as chosen: an existing file is picked here, so no extension is
    // added. The import gets the completion so that the views are repainted when its work is done.
    if (!path.isEmpty())
        ImportCsvFile(doc_.get(), group, path.toStdString(), RepaintWhenDone());
}

}  // namespace vistel
