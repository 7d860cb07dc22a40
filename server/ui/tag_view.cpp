/*
 * Shows the tags of a document's Selection as table rows. Row n of the widget and rows_[n] stand
 * for the same tag, so code that adds, drops or sorts rows has to change both. Texts go from the
 * tag through TagRowOf into rows_ and through FillRow into the cells, while RefreshValues renews
 * the value text alone. Qt's signals and events are passed on through the std::function members,
 * which may be left unset. The view keeps plain pointers to the tags, so a tag's row has to go
 * before the tag does.
 */
#include "server/ui/tag_view.h"

#include <QContextMenuEvent>
#include <QDrag>
#include <QHeaderView>
#include <QMimeData>

#include "server/app/server_strings.h"
#include "server/app/string_ids.h"
#include "server/io/values.h"
#include "server/model/display.h"
#include "server/model/doc.h"
#include "server/model/model.h"
#include "server/presenter/value_text.h"
#include "server/ui/qt_prompt.h"
#include "server/ui/view_icons.h"

namespace {

QString Text(UINT id) {
    return QString::fromStdString(ServerStringUtf8(id));
}

// Climbs the Parent chain, so depth does not matter: a tag in group B, itself inside group A, is
// below both B and A.
bool IsBelow(const OTagGroup* group, const OTag* tag) {
    for (const OTagGroup* g = tag->Parent; g; g = g->Parent) {
        if (g == group)
            return true;
    }
    return false;
}

constexpr int kColumnWidth = 120;

}  // namespace

CTagView::CTagView(QWidget* parent) : QTableWidget(0, 6, parent) {
    setHorizontalHeaderLabels({Text(IDS_COLUMN_TAG_NAME), Text(IDS_COLUMN_REGISTER_TYPE),
                               Text(IDS_COLUMN_REGISTER_ADDRESS), Text(IDS_COLUMN_SCALING),
                               Text(IDS_COLUMN_VALUE), Text(IDS_COLUMN_DESCRIPTION)});
    for (int column = 0; column < 6; ++column) {
        setColumnWidth(column, kColumnWidth);
        // The header items exist only once the labels are set, so this loop has to follow
        // setHorizontalHeaderLabels.
        horizontalHeaderItem(column)->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    }
    horizontalHeader()->setSectionsClickable(true);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setStretchLastSection(true);
    verticalHeader()->hide();
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    setShowGrid(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setWordWrap(false);
    setDragEnabled(true);
    setDragDropMode(QAbstractItemView::DragOnly);
    setDefaultDropAction(Qt::MoveAction);
    connect(horizontalHeader(), &QHeaderView::sectionClicked, this,
            [this](int column) { SortByColumn(column); });
    // current_ is updated before the callback runs, so a listener that asks CurrentTag gets the
    // new tag. When the table has no current cell Qt passes row -1, and current_ stays as it was.
    connect(this, &QTableWidget::currentCellChanged, this, [this](int row, int, int, int) {
        if (row >= 0 && row < static_cast<int>(rows_.size()))
            current_ = rows_[row].Tag;
        if (selectionChanged)
            selectionChanged();
    });
    // The selection can change while the current cell stays, as clearSelection does, so it needs
    // its own signal. One click may therefore call selectionChanged twice.
    connect(this, &QTableWidget::itemSelectionChanged, this, [this] {
        if (selectionChanged)
            selectionChanged();
    });
}

void CTagView::Clear() {
    setRowCount(0);
    rows_.clear();
    // Emptying the table signals row -1 at most, which the handler ignores, so the pointer is
    // reset by hand.
    current_ = nullptr;
    sort_.Reset();
}

void CTagView::Rebuild(CDoc* doc) {
    setUpdatesEnabled(false);
    Clear();
    if (doc && doc->Selection) {
        for (OTag* tag : doc->Selection->Tags())
            rows_.push_back(TagRowOf(*tag));
    }
    // FillRow reads rows_, which must be complete by now. Without a document or a Selection it is
    // empty and the table stays so.
    setRowCount(static_cast<int>(rows_.size()));
    for (int row = 0; row < rowCount(); ++row)
        FillRow(row);
    setUpdatesEnabled(true);
}

void CTagView::FillRow(int row) {
    const TagRow& r = rows_[row];
    OTag& tag = *r.Tag;
    // Creates a cell on the first fill and reuses it afterwards. The flags leave out
    // ItemIsEditable, and text that is already shown is not set again, which spares Qt a change
    // signal.
    auto set = [&](int column, const QString& text) {
        QTableWidgetItem* cell = item(row, column);
        if (!cell) {
            cell = new QTableWidgetItem;
            cell->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled);
            setItem(row, column, cell);
        }
        if (cell->text() != text)
            cell->setText(text);
    };
    set(TagColumnName, QtPrompt::FromGbk(tag.Name()));
    item(row, TagColumnName)->setIcon(TagIcon(tag.TypeID == VT_BOOL));
    set(TagColumnRegister, QtPrompt::FromGbk(tag.RegName));
    set(TagColumnAddress, QtPrompt::FromGbk(TagAddressText(tag)));
    set(TagColumnScaling, tag.EnableProcessing ? QStringLiteral("Custom") : QString());
    set(TagColumnValue, QtPrompt::FromGbk(r.ValueText));
    set(TagColumnDescription, QtPrompt::FromGbk(tag.Description));
}

// Compares addresses without reading the tag, so null or a tag that is not listed simply gives -1.
int CTagView::RowOf(const OTag* tag) const {
    for (size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].Tag == tag)
            return static_cast<int>(i);
    }
    return -1;
}

void CTagView::RewriteRow(OTag* tag) {
    int row = RowOf(tag);
    if (row < 0)
        return;
    // A fresh row starts with an empty value text; without this copy the value cell would go blank
    // until its text is next refreshed.
    std::string value = rows_[row].ValueText;
    rows_[row] = TagRowOf(*tag);
    rows_[row].ValueText = value;
    FillRow(row);
}

void CTagView::RemoveRow(OTag* tag) {
    int row = RowOf(tag);
    if (row < 0)
        return;
    if (current_ == tag)
        current_ = nullptr;
    rows_.erase(rows_.begin() + row);
    removeRow(row);
}

void CTagView::RemoveRowsBelow(const OTagGroup* group) {
    // Runs backwards because RemoveRow moves later rows up: going forward, dropping row 2 would
    // bring row 3 into its place and skip it. IsBelow follows Parent pointers, so the groups must
    // still exist.
    for (int row = static_cast<int>(rows_.size()) - 1; row >= 0; --row) {
        if (IsBelow(group, rows_[row].Tag))
            RemoveRow(rows_[row].Tag);
    }
}

void CTagView::RefreshValues() {
    TagDisplay display;
    for (int row = 0; row < static_cast<int>(rows_.size()); ++row) {
        OTag& tag = *rows_[row].Tag;
        if (!SnapshotTagDisplay(tag, &display))
            continue;
        std::string text =
            TagValueText(display.Value, display.Quality, tag.EnableProcessing, tag.Unit);
        if (text == rows_[row].ValueText)
            continue;
        // The row's copy changes together with the cell, since a later sort or RewriteRow fills
        // the cell from it and would bring back the old value.
        rows_[row].ValueText = std::move(text);
        item(row, TagColumnValue)->setText(QtPrompt::FromGbk(rows_[row].ValueText));
    }
}

void CTagView::SortByColumn(int column) {
    // Taken before the sort, because Qt keeps the selection by row number. With A, B, C shown and
    // A selected, reversing the order puts A in row 2, where RowOf finds it again.
    std::vector<OTag*> selected = SelectedTags();
    bool ascending = sort_.Click(column);
    SortTagRows(rows_, column, ascending);
    setUpdatesEnabled(false);
    clearSelection();
    for (int row = 0; row < rowCount(); ++row)
        FillRow(row);
    // The same tags stay selected and current after the rows moved.
    for (OTag* tag : selected) {
        if (int row = RowOf(tag); row >= 0)
            selectionModel()->select(model()->index(row, 0),
                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    setUpdatesEnabled(true);
}

OTag* CTagView::CurrentTag() const {
    return RowOf(current_) >= 0 ? current_ : nullptr;
}

// The result follows the order of the rows shown, not the order in which they were clicked.
std::vector<OTag*> CTagView::SelectedTags() const {
    std::vector<OTag*> tags;
    for (int row = 0; row < static_cast<int>(rows_.size()); ++row) {
        if (selectionModel()->isRowSelected(row, QModelIndex()))
            tags.push_back(rows_[row].Tag);
    }
    return tags;
}

// When it returns null, the payload is left untouched. Otherwise the caller has to take over the
// returned object.
QMimeData* CTagView::CreateDragData(TagDragPayload* payload) const {
    std::vector<OTag*> tags = SelectedTags();
    if (tags.empty())
        return nullptr;
    *payload = MakeTagDrag(tags);
    std::vector<BYTE> bytes = EncodeTagDrag(*payload);
    auto* data = new QMimeData;
    data->setData(QString::fromLatin1(kTagDragFormat),
                  QByteArray(reinterpret_cast<const char*>(bytes.data()),
                             static_cast<qsizetype>(bytes.size())));
    return data;
}

void CTagView::FinishDrag(const TagDragPayload& payload, const std::vector<OTag*>& dragged,
                          DropAnswer answer) {
    std::vector<OTag*> removed = TagsRemovedAfterDrag(payload, dragged, answer);
    if (!removed.empty() && deleteTags)
        deleteTags(removed);
}

// Replaces Qt's own startDrag, which removes the selected rows itself after a move; here tags
// leave only through FinishDrag and deleteTags.
void CTagView::startDrag(Qt::DropActions) {
    if (canDrag && !canDrag())
        return;
    TagDragPayload payload;
    // Kept from before the drop: exec returns only when the drag has ended, and the selection may
    // be another by then.
    std::vector<OTag*> dragged = SelectedTags();
    QMimeData* data = CreateDragData(&payload);
    if (!data)
        return;
    auto* drag = new QDrag(this);
    // The drag object takes ownership of the data.
    drag->setMimeData(data);
    Qt::DropAction action = drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::MoveAction);
    // Any other action, a cancelled drag included, counts as None.
    DropAnswer answer = action == Qt::MoveAction   ? DropAnswer::Move
                        : action == Qt::CopyAction ? DropAnswer::Copy
                                                   : DropAnswer::None;
    FinishDrag(payload, dragged, answer);
}

void CTagView::contextMenuEvent(QContextMenuEvent* event) {
    // A click on a row that is not selected selects it alone.
    QModelIndex index = indexAt(viewport()->mapFromGlobal(event->globalPos()));
    // A click inside a larger selection keeps it, so the menu can apply to all of its rows. A
    // click on empty space leaves the selection alone and still asks for the menu.
    if (index.isValid() && !selectionModel()->isRowSelected(index.row(), QModelIndex())) {
        clearSelection();
        setCurrentCell(index.row(), 0);
        selectRow(index.row());
    }
    if (contextMenuAt)
        contextMenuAt(event->globalPos());
}

void CTagView::mouseDoubleClickEvent(QMouseEvent* event) {
    QTableWidget::mouseDoubleClickEvent(event);
    if (doubleClicked)
        doubleClicked();
}
