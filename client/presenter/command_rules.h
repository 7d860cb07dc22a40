// The main window's commands and when each is enabled, from the state of the document, the
// selection, the active pane, the event log and the clipboard.
#pragma once

#include <cstddef>

#include "client/engine/engine.h"

namespace vistel {

// In the order of their menu texts (kTextMenuNew onwards) and prompts (100 higher).
enum class Command {
    New,
    Open,
    Save,
    SaveAs,
    RecentFile,
    Exit,
    NewServer,
    NewGroup,
    NewItem,
    Cut,
    Copy,
    Paste,
    Delete,
    Properties,
    UpdateInterval,
    ClearMessages,
    LogErrorsOnly,
    LogToFile,
    Connect,
    Disconnect,
    Reconnect,
    GetErrorString,
    EnumerateGroups,
    GetGroupByName,
    CloneGroup,
    ExportCsv,
    ImportCsv,
    SetActive,
    SetInactive,
    SyncCacheRead,
    SyncDeviceRead,
    SyncWrite,
    Async10CacheRead,
    Async10DeviceRead,
    Async10CacheRefresh,
    Async10DeviceRefresh,
    Async10Write,
    Async20Read,
    Async20CacheRefresh,
    Async20DeviceRefresh,
    Async20Write,
    About,
};
constexpr int kCommandCount = static_cast<int>(Command::About) + 1;

UINT MenuTextId(Command command);
UINT PromptTextId(Command command);

// The pane that has the focus; Tab moves it on in this order.
enum class Pane { Groups, Items, Events };
Pane NextPane(Pane pane);

// Which records the clipboard holds.
struct ClipboardContent {
    bool server = false;
    bool group = false;
    bool items = false;
};

struct CommandContext {
    bool busy = false;
    bool modified = false;
    size_t serverCount = 0;
    // The document's selection: at most one of the two is set.
    const CVServer* server = nullptr;
    const CVGroup* group = nullptr;
    Pane pane = Pane::Groups;
    size_t selectedItems = 0;  // rows selected in the item list
    size_t logEntries = 0;
    bool logErrorsOnly = false;
    ClipboardContent clipboard;
};

bool IsEnabled(Command command, const CommandContext& context);
// "Log Errors Only" shows a check mark while on; every other command has none.
bool IsChecked(Command command, const CommandContext& context);

// The item commands a valid group's interfaces allow, for the item list's context menu.
bool IsItemCommand(Command command);

}  // namespace vistel
