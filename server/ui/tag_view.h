// CTagView: the tag list of the main window. It shows the tags of the tree's Selection in six
// columns, rewrites their values while monitoring, sorts by a clicked column and starts drags
// of the selected tags. What a click or a key means is decided by the frame and the rules of
// server/presenter.
#pragma once

#include <QTableWidget>
#include <functional>
#include <vector>

#include "server/presenter/tag_drag.h"
#include "server/presenter/tag_sort.h"

class CDoc;
class OTag;
class OTagGroup;

class CTagView : public QTableWidget {
    Q_OBJECT

public:
    explicit CTagView(QWidget* parent = nullptr);

    // Rows for the tags of doc's Selection, in list order, with empty values; forgets the sort.
    void Rebuild(CDoc* doc);
    void Clear();
    // Rewrites the row of `tag` (columns 0 to 3 and 5).
    void RewriteRow(OTag* tag);
    // Drops the row of a tag that is about to be destroyed.
    void RemoveRow(OTag* tag);
    // Drops every row whose tag lies below `group` (the group is about to be destroyed).
    void RemoveRowsBelow(const OTagGroup* group);
    // Rewrites the value column from the tags' display copies (never under ModelLock); a tag
    // whose device is busy keeps the text it shows.
    void RefreshValues();
    // Sorts by a column as a header click does.
    void SortByColumn(int column);

    // The tag of the row that became current last; null when none.
    OTag* CurrentTag() const;
    std::vector<OTag*> SelectedTags() const;
    const std::vector<TagRow>& Rows() const { return rows_; }

    // The drag data of the selected tags: the "Tarvex" format; null when nothing is selected.
    QMimeData* CreateDragData(TagDragPayload* payload) const;
    // Ends a drag that the target answered with `answer`: removes the tags it took from a move.
    void FinishDrag(const TagDragPayload& payload, const std::vector<OTag*>& dragged,
                    DropAnswer answer);

    // The frame's answers: whether a drag may start, the context menu at a global position,
    // a double-click, and the deletion of dragged tags (through the document).
    std::function<bool()> canDrag;
    std::function<void(const QPoint&)> contextMenuAt;
    std::function<void()> doubleClicked;
    std::function<void(const std::vector<OTag*>&)> deleteTags;
    // The selected rows or the current tag changed.
    std::function<void()> selectionChanged;

protected:
    void startDrag(Qt::DropActions supportedActions) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void FillRow(int row);
    int RowOf(const OTag* tag) const;

    std::vector<TagRow> rows_;  // in the order shown
    TagSortState sort_;
    OTag* current_ = nullptr;
};
