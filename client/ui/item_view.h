// CVItemView: the items of the selected group as a virtual report list with six columns, redrawn
// by its own timer from the items' current texts, sorted by a column with the selection kept.
#pragma once

#include <QAbstractTableModel>
#include <QTableView>
#include <QTimer>
#include <mutex>
#include <vector>

#include "client/engine/engine.h"
#include "client/presenter/item_sort.h"

namespace vistel {

// The rows: pointers to the shown group's items, guarded by the list's lock. An item about to be
// destroyed is blanked under the lock at once (from whatever thread announces it) and its row is
// dropped on the user interface thread.
class CVItemModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    CVGroup* group() const { return group_; }
    CVItem* ItemAt(int row) const;
    int RowOf(const CVItem* item) const;
    // Shows the items (sorted) of a group, or nothing.
    void SetItems(CVGroup* group, std::vector<CVItem*> items);
    void Blank(const std::vector<CVItem*>& items);
    void DropBlankRows();

private:
    mutable std::mutex lock_;
    CVGroup* group_ = nullptr;
    std::vector<CVItem*> rows_;
};

class CVItemView : public QTableView {
    Q_OBJECT
public:
    CVItemView(CVDocument* doc, QWidget* parent = nullptr);

    // Item list hints: 1002 and 1061 empty it, 1022 rebuilds it for the group, 1040 adds the
    // group's new items, 1042 repaints the visible rows.
    void OnUpdate(UINT hint, void* object);
    // Objects about to be destroyed (any thread).
    void ItemsAboutToBeRemoved(CVGroup* group, const std::vector<CVItem*>& items);
    void GroupAboutToBeRemoved(CVGroup* group);
    void ServerAboutToBeRemoved(CVServer* server);

    CVGroup* group() const { return model_.group(); }
    std::vector<CVItem*> SelectedItems() const;
    std::vector<CVItem*> RowItems() const;
    void SelectItems(const std::vector<CVItem*>& items);

    const SortState& sort() const { return sort_; }
    void SetSort(const SortState& sort);
    // A click on a column header.
    void HeaderClicked(int column);
    int updateInterval() const { return timer_.interval(); }
    // 10 to 30000 ms; restarts the timer.
    void SetUpdateInterval(int ms);

signals:
    void ContextMenuAt(const QPoint& globalPos);
    void TabPressed();

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool event(QEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    void Show(CVGroup* group);
    void Sort();
    void RefreshValues();

    CVDocument* doc_;
    CVItemModel model_;
    SortState sort_;
    Collator collator_;
    QTimer timer_;
};

}  // namespace vistel
