// The item list.
#include "client/ui/item_view.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMetaObject>
#include <QThread>
#include <QToolTip>
#include <algorithm>

#include "client/engine/strings.h"
#include "client/ui/ui_text.h"
#include "client/ui/view_icons.h"

namespace vistel {

namespace {

// Lists the items of one group. OnUpdate reacts to the document's hints, Show copies the group's
// item pointers in sorted order into the model, and the cells read their texts from the items
// whenever they are painted, so the refresh timer merely asks for a repaint. The model does not
// own the items: before they are destroyed, ItemsAboutToBeRemoved blanks their rows under lock_,
// possibly from another thread, and the empty rows are taken out afterwards in the view's thread.
constexpr int kToolTipLength = 79;

QString CellText(const CVItem& item, int column) {
    switch (column) {
        case kColumnItemId:
            return ToQString(item.itemID);
        case kColumnDataType:
            return ToQString(item.DataTypeText());
        case kColumnValue:
            return ToQString(item.ValueText());
        case kColumnTimestamp:
            return ToQString(item.TimestampText());
        case kColumnQuality:
            return ToQString(item.QualityText());
        case kColumnUpdateCount:
            return ToQString(item.UpdateCountText());
        default:
            return {};
    }
}

}  // namespace

// --- model -----------------------------------------------------------------------------------

int CVItemModel::rowCount(const QModelIndex& parent) const {
    // A table has no rows below a cell; only the invalid root index has any.
    if (parent.isValid())
        return 0;
    std::lock_guard lock(lock_);
    return static_cast<int>(rows_.size());
}

int CVItemModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kItemColumnCount;
}

// Null means either a row out of range, such as the -1 of an invalid index, or a row that Blank
// has emptied. Callers have to expect both.
CVItem* CVItemModel::ItemAt(int row) const {
    std::lock_guard lock(lock_);
    return row >= 0 && row < static_cast<int>(rows_.size()) ? rows_[static_cast<size_t>(row)]
                                                            : nullptr;
}

int CVItemModel::RowOf(const CVItem* item) const {
    std::lock_guard lock(lock_);
    auto it = std::find(rows_.begin(), rows_.end(), item);
    return it == rows_.end() ? -1 : static_cast<int>(it - rows_.begin());
}

QVariant CVItemModel::data(const QModelIndex& index, int role) const {
    // Held until the text is built, so that Blank, called from another thread, waits and the item
    // cannot vanish halfway.
    std::lock_guard lock(lock_);
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size()))
        return {};
    const CVItem* item = rows_[static_cast<size_t>(index.row())];
    // A blanked row not yet removed paints as empty cells.
    if (!item)
        return {};
    if (role == Qt::DisplayRole)
        return CellText(*item, index.column());
    if (role == Qt::DecorationRole && index.column() == kColumnItemId)
        return ItemIcon(!item->valid   ? NodeState::NotValid
                        : item->active ? NodeState::Active
                                       : NodeState::Inactive);
    return {};
}

QVariant CVItemModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    // Relies on the heading texts having consecutive ids in the order of the columns, starting
    // with the item ID.
    return UiText(kTextColumnItemId + static_cast<UINT>(section));
}

void CVItemModel::SetItems(CVGroup* group, std::vector<CVItem*> items) {
    beginResetModel();
    {
        // Covers just the exchange of the data. The reset calls stay outside, because they make
        // the attached view call rowCount() and data(), which take the lock themselves.
        std::lock_guard lock(lock_);
        group_ = group;
        rows_ = std::move(items);
    }
    endResetModel();
}

// Empties rows without changing their number, so no model signal is needed and the call may come
// from a thread other than the view's.
void CVItemModel::Blank(const std::vector<CVItem*>& items) {
    std::lock_guard lock(lock_);
    for (CVItem*& row : rows_)
        if (std::find(items.begin(), items.end(), row) != items.end())
            row = nullptr;
}

void CVItemModel::DropBlankRows() {
    // Runs from the bottom up so that an erased row does not shift those still to be checked: with
    // rows 1 and 3 blank, 3 goes first and 1 keeps its number.
    for (int row = rowCount() - 1; row >= 0; --row) {
        if (ItemAt(row))
            continue;
        // Removing rows singly, rather than resetting the model, lets the view keep its selection
        // and current row.
        beginRemoveRows(QModelIndex(), row, row);
        {
            std::lock_guard lock(lock_);
            rows_.erase(rows_.begin() + row);
        }
        endRemoveRows();
    }
}

// --- view ------------------------------------------------------------------------------------

CVItemView::CVItemView(CVDocument* doc, QWidget* parent) : QTableView(parent), doc_(doc) {
    setModel(&model_);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setShowGrid(false);
    setWordWrap(false);
    // Item IDs of one device share their start: a cut in the middle keeps them apart.
    setTextElideMode(Qt::ElideMiddle);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    verticalHeader()->hide();
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setSectionsClickable(true);
    horizontalHeader()->setSortIndicatorShown(true);
    horizontalHeader()->setStretchLastSection(true);
    horizontalHeader()->setSortIndicator(sort_.column, Qt::AscendingOrder);
    connect(horizontalHeader(), &QHeaderView::sectionClicked, this,
            [this](int column) { HeaderClicked(column); });
    timer_.setInterval(250);
    connect(&timer_, &QTimer::timeout, this, [this] { RefreshValues(); });
    timer_.start();
}

// Returns the selected items in display order; the selection model reports rows in no dependable
// order, hence the sort. Blanked rows are left out.
std::vector<CVItem*> CVItemView::SelectedItems() const {
    std::vector<int> rows;
    for (const QModelIndex& index : selectionModel()->selectedRows())
        rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    std::vector<CVItem*> items;
    for (int row : rows)
        if (CVItem* item = model_.ItemAt(row))
            items.push_back(item);
    return items;
}

std::vector<CVItem*> CVItemView::RowItems() const {
    std::vector<CVItem*> items;
    for (int row = 0; row < model_.rowCount(); ++row)
        if (CVItem* item = model_.ItemAt(row))
            items.push_back(item);
    return items;
}

void CVItemView::SelectItems(const std::vector<CVItem*>& items) {
    QItemSelection selection;
    for (CVItem* item : items) {
        int row = model_.RowOf(item);
        // Spans all columns, because selectedRows() counts a row only when it is selected over its
        // full width. Items not in the list are skipped.
        if (row >= 0)
            selection.select(model_.index(row, 0), model_.index(row, kItemColumnCount - 1));
    }
    selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

// Stores the state and moves the header's arrow; the rows stay where they are until Sort or Show
// runs.
void CVItemView::SetSort(const SortState& sort) {
    sort_ = sort;
    horizontalHeader()->setSortIndicator(sort_.column,
                                         sort_.order ? Qt::DescendingOrder : Qt::AscendingOrder);
}

void CVItemView::HeaderClicked(int column) {
    sort_.HeaderClicked(column);
    // Overrides the arrow that the header has set by itself on the click, so it matches sort_.
    SetSort(sort_);
    Sort();
}

void CVItemView::SetUpdateInterval(int ms) {
    // Restarts the running timer with the new period; 5 becomes 10 and 60000 becomes 30000.
    timer_.start(std::clamp(ms, 10, 30000));
}

void CVItemView::Sort() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // Selection and focus are remembered as items, since the reset in SetItems clears both and
    // sorting changes the row numbers.
    std::vector<CVItem*> selected = SelectedItems();
    CVItem* focused = model_.ItemAt(currentIndex().row());
    std::vector<CVItem*> rows = RowItems();
    SortItems(&rows, sort_, collator_);
    model_.SetItems(model_.group(), std::move(rows));
    SelectItems(selected);
    if (int row = model_.RowOf(focused); row >= 0) {
        QModelIndex index = model_.index(row, 0);
        // NoUpdate moves the focus alone; another flag could undo the selection just restored.
        selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
        scrollTo(index);
    }
    QApplication::restoreOverrideCursor();
}

// Takes a copy of the item list, so later additions to the group appear only after another call.
// Null empties the view, and the reset drops the selection.
void CVItemView::Show(CVGroup* group) {
    std::vector<CVItem*> items = group ? group->items() : std::vector<CVItem*>{};
    SortItems(&items, sort_, collator_);
    model_.SetItems(group, std::move(items));
}

void CVItemView::RefreshValues() {
    // The columns right of "Item ID" of the visible rows; values never re-sort the list.
    int left = columnViewportPosition(kColumnDataType);
    if (left >= 0)
        viewport()->update(QRect(left, 0, viewport()->width() - left, viewport()->height()));
}

void CVItemView::OnUpdate(UINT hint, void* object) {
    switch (hint) {
        case kHintNoSelection:
        case kHintProjectUnloaded:
            Show(nullptr);
            break;
        // Arrives after a removal and also when a group is selected in the tree; both need the
        // full list of that group.
        case kHintItemsRemoved:
            Show(static_cast<CVGroup*>(object));
            break;
        case kHintItemsAdded:
            // Additions to a group that is not on display are ignored. Otherwise the list is
            // rebuilt and the selection put back, without the new items.
            if (object == model_.group()) {
                std::vector<CVItem*> selected = SelectedItems();
                Show(model_.group());
                SelectItems(selected);
            }
            break;
        case kHintItemChanged:
        case kHintStatesChanged:
            // Repaints the item ID column too, whose icon shows the valid and active states;
            // RefreshValues leaves it out.
            viewport()->update();
            break;
        default:
            break;
    }
}

void CVItemView::ItemsAboutToBeRemoved(CVGroup* group, const std::vector<CVItem*>& items) {
    if (group != model_.group())
        return;
    // Done at once in the caller's thread, so that no cell reads these items after this call
    // returns.
    model_.Blank(items);
    // Rows may be removed only in the view's thread, since the model's signals reach the widget
    // directly. From elsewhere the removal is queued, and it is dropped if the view is destroyed
    // first.
    if (QThread::currentThread() == thread())
        model_.DropBlankRows();
    else
        QMetaObject::invokeMethod(
            this, [this] { model_.DropBlankRows(); }, Qt::QueuedConnection);
}

void CVItemView::GroupAboutToBeRemoved(CVGroup* group) {
    if (group == model_.group())
        Show(nullptr);
}

void CVItemView::ServerAboutToBeRemoved(CVServer* server) {
    // Reads the group on display, so it has to be called while that group still exists.
    if (model_.group() && model_.group()->server == server)
        Show(nullptr);
}

void CVItemView::contextMenuEvent(QContextMenuEvent* event) {
    // A right click on empty space clears the selection, one on an unselected row selects just
    // that row, and one inside the selection keeps it, so the menu applies to all selected items.
    // The keyboard changes nothing.
    if (event->reason() == QContextMenuEvent::Mouse) {
        QModelIndex index = indexAt(viewport()->mapFromGlobal(event->globalPos()));
        if (!index.isValid())
            clearSelection();
        else if (!selectionModel()->isRowSelected(index.row(), QModelIndex()))
            selectionModel()->setCurrentIndex(
                index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    emit ContextMenuAt(event->globalPos());
}

bool CVItemView::event(QEvent* event) {
    // Intercepted because the table would otherwise use Tab to step from cell to cell.
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Tab) {
        emit TabPressed();
        return true;
    }
    return QTableView::event(event);
}

bool CVItemView::viewportEvent(QEvent* event) {
    if (event->type() != QEvent::ToolTip)
        return QTableView::viewportEvent(event);
    // A cell shows its text as a tool tip only when the text does not fit.
    auto* help = static_cast<QHelpEvent*>(event);
    QModelIndex index = indexAt(help->pos());
    QString text = index.isValid() ? model_.data(index, Qt::DisplayRole).toString() : QString();
    // The width left for text: in a column 100 pixels wide that is 92, or 72 for the item ID,
    // which shares its cell with the icon.
    int room = columnWidth(index.column()) - 8 - (index.column() == kColumnItemId ? 20 : 0);
    if (text.isEmpty() || fontMetrics().horizontalAdvance(text) <= room) {
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    // Shows at most 79 characters; the cell's rectangle makes the tip vanish when the pointer
    // leaves the cell.
    QToolTip::showText(help->globalPos(), text.left(kToolTipLength), viewport(), visualRect(index));
    return true;
}

}  // namespace vistel
