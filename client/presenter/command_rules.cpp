// Enabling rules of the main window's commands.
#include "client/presenter/command_rules.h"

#include "client/engine/strings.h"

namespace vistel {

// Turns a command into its menu and prompt string IDs, and decides from a CommandContext snapshot
// whether it is enabled or checked. IsEnabled works in stages: first the commands that are always
// on, then the busy flag, then the item commands, which go to ItemCommandEnabled, and last a
// switch over the rest. Nothing is stored between calls, so the answers are only as fresh as the
// context passed in. The string IDs and the item range both rest on the numeric order of the
// Command enumerators, so a new command must go in at the matching place in the string table.
UINT MenuTextId(Command command) {
    return kTextMenuNew + static_cast<UINT>(command);
}

UINT PromptTextId(Command command) {
    return kTextPromptNew + static_cast<UINT>(command);
}

// A cycle: Groups, Items, Events, then Groups again, reached through the return after the switch.
Pane NextPane(Pane pane) {
    switch (pane) {
        case Pane::Groups:
            return Pane::Items;
        case Pane::Items:
            return Pane::Events;
        case Pane::Events:
            break;
    }
    return Pane::Groups;
}

// An inclusive range test on the enumerator order. A command inserted between the two ends becomes
// an item command and stays disabled until ItemCommandEnabled has a case for it.
bool IsItemCommand(Command command) {
    return command >= Command::SetActive && command <= Command::Async20Write;
}

namespace {

bool ConnectedServer(const CommandContext& c) {
    return c.server && c.server->connected;
}

// Also guarantees a non-null group, which ItemCommandEnabled relies on when it dereferences
// c.group.
bool ItemsSelected(const CommandContext& c) {
    return c.group && c.selectedItems > 0;
}

bool TreeSelection(const CommandContext& c) {
    return c.server || c.group;
}

bool PasteEnabled(const CommandContext& c) {
    // The item list takes only items. In the other panes the tree selection decides: a server
    // takes a server or a group, a group takes items, and with nothing selected only a server can
    // be pasted.
    if (c.pane == Pane::Items)
        return c.group && c.clipboard.items;
    if (c.server)
        return c.clipboard.server || c.clipboard.group;
    if (c.group)
        return c.clipboard.items;
    return c.clipboard.server;
}

bool ItemCommandEnabled(Command command, const CommandContext& c) {
    if (!ItemsSelected(c))
        return false;
    const CVGroup& g = *c.group;
    // The group's update mode picks one asynchronous family. A group that holds both asyncIO and
    // asyncIO2 in kUpdateOpc20 mode gets the Async20 commands and none of the Async10 ones.
    const bool opc20 = g.updateNotification == kUpdateOpc20;
    switch (command) {
        case Command::SetActive:
        case Command::SetInactive:
            return static_cast<bool>(g.itemMgt);
        case Command::SyncCacheRead:
        case Command::SyncDeviceRead:
        case Command::SyncWrite:
            return static_cast<bool>(g.syncIO);
        case Command::Async10CacheRead:
        case Command::Async10DeviceRead:
        case Command::Async10CacheRefresh:
        case Command::Async10DeviceRefresh:
        case Command::Async10Write:
            return g.asyncIO && !opc20;
        case Command::Async20Read:
        case Command::Async20CacheRefresh:
        case Command::Async20DeviceRefresh:
        case Command::Async20Write:
            return g.asyncIO2 && opc20;
        default:
            return false;
    }
}

}  // namespace

bool IsEnabled(Command command, const CommandContext& c) {
    switch (command) {
        case Command::UpdateInterval:
        case Command::LogErrorsOnly:
        case Command::LogToFile:
        case Command::About:
            return true;
        default:
            break;
    }
    // Comes after the first switch so that those four commands stay usable during a running
    // operation; everything else, Exit included, is off while busy.
    if (c.busy)
        return false;
    if (IsItemCommand(command))
        return ItemCommandEnabled(command, c);
    switch (command) {
        case Command::New:
        case Command::Open:
        case Command::RecentFile:
        case Command::Exit:
        case Command::NewServer:
            return true;
        case Command::Save:
            return c.modified;
        case Command::SaveAs:
            return c.serverCount > 0;
        case Command::NewGroup:
            return c.server != nullptr;
        case Command::NewItem:
            return c.group != nullptr;
        case Command::CloneGroup:
            return c.group && c.group->stateMgt;
        case Command::Copy:
        case Command::Cut:
        case Command::Delete:
        case Command::Properties:
            // The same commands act on the selected rows in the item list and on the selected
            // server or group in the other panes.
            return c.pane == Pane::Items ? ItemsSelected(c) : TreeSelection(c);
        case Command::Paste:
            return PasteEnabled(c);
        case Command::ClearMessages:
            return c.logEntries > 0;
        case Command::Connect:
            return c.server && !c.server->connected;
        case Command::Disconnect:
        case Command::Reconnect:
        case Command::GetErrorString:
        case Command::EnumerateGroups:
        case Command::GetGroupByName:
            return ConnectedServer(c);
        case Command::ExportCsv:
        case Command::ImportCsv:
            return c.group != nullptr;
        default:
            return false;
    }
}

bool IsChecked(Command command, const CommandContext& c) {
    return command == Command::LogErrorsOnly && c.logErrorsOnly;
}

}  // namespace vistel
