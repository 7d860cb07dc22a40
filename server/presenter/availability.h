// When the main window's commands are available, what its two views' context menus hold and
// how the tag list and the device tree answer a double-click, a drag and a drop. Everything is
// decided from a plain snapshot of the document and the views, so no widget is needed.
#pragma once

#include <vector>

#include "platform/types/wintypes.h"

class CDoc;
class OTag;

// What the rules look at, taken at one moment.
struct MainWindowState {
    bool DocumentExists = false;
    bool ClientsConnected = false;  // the OPC server has at least one client connection
    bool Monitoring = false;
    bool CurrentDriverExists = false;
    bool LastCsvPathSet = false;
    LONG TagTotal = 0;
    bool SelectionExists = false;  // the device or group selected in the tree
    LONG SelectionActiveCount = 0;
    bool CurrentTagExists = false;  // the tag of the tag-list item whose state changed last
    LONG CurrentTagActiveCount = 0;
    bool CurrentTagWritable = false;
    int SelectedRowCount = 0;  // selected rows of the tag list
    bool AnySelectedTagActive = false;
};

// The snapshot for the document `doc` (null: no document yet) and the tag list's current tag
// and selected tags (both may be empty). Runs on the user-interface thread, which alone changes
// the model's structure, so it reads without ModelLock: the activation counts that other threads
// change are atomic, and a driver worker holds ModelLock through a whole poll step, which would
// stall every menu update.
MainWindowState ReadMainWindowState(CDoc* doc, OTag* currentTag,
                                    const std::vector<OTag*>& selectedTags, bool lastCsvPathSet);

// The view that last had the focus; clone, delete and properties go to it, and multi-copy and
// write value exist only in the tag list.
enum class ActiveView { DeviceTree, TagList };

struct CommandState {
    bool Enabled = false;
    bool Checked = false;
    bool operator==(const CommandState&) const = default;
};

// The menu and toolbar state of a command id of commands.h. Ids without a handler (paste, cut,
// undo and any unknown id) are disabled.
CommandState GetCommandState(UINT command, const MainWindowState& state, ActiveView view);

// Context menus as command ids, ID_SEPARATOR between the sections.
std::vector<UINT> TagListContextMenu(bool rowsSelected);
std::vector<UINT> DeviceTreeContextMenu(bool onItem);

// What a double-click on the tag list does.
enum class TagDoubleClick {
    Nothing,          // no current tag
    WriteValue,       // monitoring on, the tag is writable: the write-value dialog
    ReadOnlyMessage,  // monitoring on, the tag is read-only: message 63043, exclamation icon
    Properties,       // monitoring off: the tag's properties
};
TagDoubleClick DecideTagDoubleClick(const MainWindowState& state);

// Dragging the selected tag-list rows is refused while any of their tags is in use.
bool CanDragTags(const MainWindowState& state);

// The answer of the device tree to data dragged over it.
enum class DropEffect { None, Copy, Move };
// Data of the "Tarvex" format is accepted over an item of the tree while no client is connected
// and monitoring is off: a copy with Ctrl held, else a move.
DropEffect DecideTreeDrop(const MainWindowState& state, bool hasTagData, bool overItem,
                          bool ctrlHeld);
