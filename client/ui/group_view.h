// CVGroupView: the group tree. One root node per server (its ProgID), one child per group (its
// name), siblings sorted by label. Selecting a node makes its server or group the document's
// selection.
#pragma once

#include <QTreeWidget>

#include "client/engine/engine.h"

namespace vistel {

class CVGroupView : public QTreeWidget {
    Q_OBJECT
public:
    CVGroupView(CVDocument* doc, QWidget* parent = nullptr);

    // The document change hints of the tree (1000, 1001, 1020, 1021, 1022, 1023, 1060, 1062).
    void OnUpdate(UINT hint, void* object);
    // Objects about to be destroyed lose their nodes at once.
    void ServerAboutToBeRemoved(CVServer* server);
    void GroupAboutToBeRemoved(CVGroup* group);

    QTreeWidgetItem* NodeOf(const void* object) const;
    void Select(const void* object);

signals:
    // 1002 (a server or nothing selected) or 1022 (a group selected).
    void SelectionHint(UINT hint, CVGroup* group);
    void ContextMenuAt(const QPoint& globalPos);
    void TabPressed();

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool event(QEvent* event) override;

private:
    void OnCurrentChanged(QTreeWidgetItem* current);
    QTreeWidgetItem* InsertServer(CVServer* server);
    QTreeWidgetItem* InsertGroup(CVGroup* group);
    void Remove(const void* object);
    void Rebuild();
    void Repaint();
    void Decorate(QTreeWidgetItem* node) const;

    CVDocument* doc_;
};

}  // namespace vistel
