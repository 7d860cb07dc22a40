/*
 * Derives every menu, drag and drop answer from one MainWindowState, so the rules stay free of the
 * model and of widgets. ReadMainWindowState fills that snapshot from the document, the tag counter
 * and the connection count; the other functions work only on their arguments and change nothing.
 * GetCommandState asks Enabled, which holds one rule per command id and hands the rules that
 * depend on the focused view to helpers. A snapshot does not follow later changes, so take a new
 * one before asking again.
 */
#include "server/presenter/availability.h"

#include "server/model/doc.h"
#include "server/model/model.h"
#include "server/model/seams.h"
#include "server/presenter/commands.h"

namespace {

// The comparison is strict: a total equal to the limit already disables adding, cloning and
// multi-copy. It tells only that room for one more tag is left, not how many a command would add.
bool BelowTagLimit(const MainWindowState& s) {
    return s.TagTotal < TagCounter::kLimit;
}

// Replacing or merging into the project is kept from clients and from monitoring.
bool ProjectIsIdle(const MainWindowState& s) {
    return !s.ClientsConnected && !s.Monitoring;
}

// Without a document there is nothing to replace, so opening is allowed; otherwise clients and
// monitoring block it.
bool CanOpen(const MainWindowState& s) {
    return !s.DocumentExists || ProjectIsIdle(s);
}

// The range is half open: with four entries from 57616, ids 57616 to 57619 match and 57620 does
// not.
bool IsRecentFile(UINT command) {
    return command >= ID_FILE_MRU_FILE1 && command < ID_FILE_MRU_FILE1 + ID_FILE_MRU_COUNT;
}

// The tree clones its selected item, the tag list its selected rows. Whether the source is in use
// does not matter here, unlike for delete.
bool CloneEnabled(const MainWindowState& s, ActiveView view) {
    if (view == ActiveView::DeviceTree)
        return s.SelectionExists && BelowTagLimit(s);
    return s.SelectedRowCount > 0 && BelowTagLimit(s);
}

// In the tag list the current tag decides, not the number of selected rows. Monitoring as such
// blocks only the tree; there it disables delete even when the selection's active count is 0.
bool DeleteEnabled(const MainWindowState& s, ActiveView view) {
    if (view == ActiveView::DeviceTree)
        return s.SelectionExists && s.SelectionActiveCount == 0 && !s.Monitoring;
    return s.CurrentTagExists && s.CurrentTagActiveCount == 0;
}

// Monitoring weighs the other way round than in DeleteEnabled: with it on and active counts of 0,
// properties stay available in the tree but not in the tag list.
bool PropertiesEnabled(const MainWindowState& s, ActiveView view) {
    if (view == ActiveView::DeviceTree)
        return s.SelectionExists && s.SelectionActiveCount == 0;
    return s.CurrentTagExists && s.CurrentTagActiveCount == 0 && !s.Monitoring;
}

bool Enabled(UINT command, const MainWindowState& s, ActiveView view) {
    // The recent-file entries open a project as Open does, so they follow its rule.
    if (IsRecentFile(command))
        return CanOpen(s);
    switch (command) {
        case ID_FILE_NEW:
            return ProjectIsIdle(s);
        case ID_FILE_OPEN:
            return CanOpen(s);
        case ID_FILE_SAVE:
        case ID_FILE_SAVE_AS:
            return s.DocumentExists;
        case ID_FILE_IMPORT_CSV:
            return s.DocumentExists && ProjectIsIdle(s);
        case ID_FILE_REIMPORT_CSV:
            return s.DocumentExists && ProjectIsIdle(s) && s.LastCsvPathSet;
        case ID_FILE_EXPORT_CSV:
            return s.CurrentDriverExists;
        case ID_FILE_REEXPORT_CSV:
            return s.CurrentDriverExists && s.LastCsvPathSet;
        // Connected clients do not block a new driver, and the tag limit is not asked.
        case ID_ADD_DRIVER:
            return s.DocumentExists && !s.Monitoring;
        case ID_ADD_DEVICE:
            return s.CurrentDriverExists && BelowTagLimit(s);
        case ID_ADD_GROUP:
        case ID_ADD_TAG:
            return s.SelectionExists && BelowTagLimit(s);
        case ID_MONITOR:
            // Monitoring that is on can always be switched off, even when every tag has been
            // deleted meanwhile; otherwise New, Open and import would stay locked.
            return s.DocumentExists && (s.TagTotal > 0 || s.Monitoring);
        case ID_EDIT_CLONE:
            return CloneEnabled(s, view);
        case ID_EDIT_DELETE:
            return DeleteEnabled(s, view);
        case ID_PROPERTIES:
            return PropertiesEnabled(s, view);
        case ID_MULTI_COPY:
            return view == ActiveView::TagList && s.SelectedRowCount > 0 && BelowTagLimit(s);
        case ID_WRITE_VALUE:
            return view == ActiveView::TagList && s.CurrentTagExists && s.CurrentTagWritable &&
                   s.Monitoring;
        // These commands need no document, so they stay enabled with an empty snapshot.
        case ID_APP_EXIT:
        case ID_VIEW_STATUS_BAR:
        case ID_LANGUAGE:
        case ID_REGISTER_SERVER:
        case ID_UNREGISTER_SERVER:
        case ID_DCOM_CONFIG:
        case ID_TEST_CLIENT:
        case ID_PING:
        case ID_HELP_DOCUMENT:
        case ID_APP_ABOUT:
        case ID_COMPLIANCE_REPORT:
        case ID_TRAY_ABOUT:
        case ID_TRAY_EXIT:
            return true;
        default:
            return false;
    }
}

}  // namespace

MainWindowState ReadMainWindowState(CDoc* doc, OTag* currentTag,
                                    const std::vector<OTag*>& selectedTags, bool lastCsvPathSet) {
    MainWindowState state;
    state.TagTotal = TagTotal.Get();
    // Only the tag total is set without a document; the defaults of the other fields then disable
    // whatever needs a document, driver, selection or tag.
    if (!doc)
        return state;
    state.DocumentExists = true;
    state.ClientsConnected = model_services::Publisher().NumberOfClientConnections() > 0;
    state.Monitoring = doc->Monitoring != FALSE;
    state.CurrentDriverExists = doc->CurrentDriver != nullptr;
    state.LastCsvPathSet = lastCsvPathSet;
    state.SelectedRowCount = static_cast<int>(selectedTags.size());

    if (doc->Selection) {
        state.SelectionExists = true;
        state.SelectionActiveCount = doc->Selection->ActiveCount;
    }
    if (currentTag) {
        state.CurrentTagExists = true;
        state.CurrentTagActiveCount = currentTag->ActiveCount;
        state.CurrentTagWritable = currentTag->Writable != FALSE;
    }
    // One tag in use is enough to set the flag, which CanDragTags reads. The list must hold no
    // null pointers, as each entry is dereferenced.
    for (const OTag* tag : selectedTags) {
        if (tag->ActiveCount != 0)
            state.AnySelectedTagActive = true;
    }
    return state;
}

CommandState GetCommandState(UINT command, const MainWindowState& state, ActiveView view) {
    CommandState result;
    result.Enabled = Enabled(command, state, view);
    // Only the monitor command carries a check mark, and it follows the monitoring state rather
    // than the enabled state.
    result.Checked = command == ID_MONITOR && state.Monitoring;
    return result;
}

// The menu lists ids only; whether an entry is enabled is a separate question for GetCommandState.
std::vector<UINT> TagListContextMenu(bool rowsSelected) {
    if (!rowsSelected)
        return {ID_ADD_TAG, ID_SEPARATOR, ID_MONITOR};
    return {ID_ADD_TAG,    ID_SEPARATOR,   ID_MULTI_COPY, ID_SEPARATOR,
            ID_EDIT_CLONE, ID_EDIT_DELETE, ID_SEPARATOR,  ID_PROPERTIES,
            ID_SEPARATOR,  ID_WRITE_VALUE, ID_SEPARATOR,  ID_MONITOR};
}

std::vector<UINT> DeviceTreeContextMenu(bool onItem) {
    if (!onItem)
        return {ID_ADD_DRIVER};
    return {ID_ADD_GROUP,   ID_SEPARATOR, ID_ADD_TAG,    ID_SEPARATOR, ID_EDIT_CLONE,
            ID_EDIT_DELETE, ID_SEPARATOR, ID_PROPERTIES, ID_SEPARATOR, ID_MONITOR};
}

// Writability counts only while monitoring is on; with it off, a read-only tag opens its
// properties too.
TagDoubleClick DecideTagDoubleClick(const MainWindowState& state) {
    if (!state.CurrentTagExists)
        return TagDoubleClick::Nothing;
    if (!state.Monitoring)
        return TagDoubleClick::Properties;
    return state.CurrentTagWritable ? TagDoubleClick::WriteValue : TagDoubleClick::ReadOnlyMessage;
}

// Monitoring is not asked here; DecideTreeDrop tests it when the data is over the tree.
bool CanDragTags(const MainWindowState& state) {
    return state.SelectedRowCount > 0 && !state.AnySelectedTagActive;
}

DropEffect DecideTreeDrop(const MainWindowState& state, bool hasTagData, bool overItem,
                          bool ctrlHeld) {
    if (!state.DocumentExists || !hasTagData || !overItem || !ProjectIsIdle(state))
        return DropEffect::None;
    return ctrlHeld ? DropEffect::Copy : DropEffect::Move;
}
