// CDeviceView: the device tree of the main window. Devices at the root, their groups below;
// a selection change makes the chosen object the document's Selection. It accepts tags of
// the "Tarvex" format dropped on an item, as the frame decides.
#pragma once

#include <QTreeWidget>
#include <functional>
#include <unordered_map>

#include "server/presenter/availability.h"

class CDoc;
class OTagGroup;

class CDeviceView : public QTreeWidget {
    Q_OBJECT

public:
    explicit CDeviceView(QWidget* parent = nullptr);

    // Items for every device and group of doc, then the Selection's item selected and shown.
    void Rebuild(CDoc* doc);
    void Clear();
    // Inserts `object` (a device or group, with its groups) after the item of `after` (null:
    // first under its parent) and selects it.
    void Insert(OTagGroup* object, OTagGroup* after);
    void Rename(OTagGroup* object);
    // Drops the items of an object that is about to be destroyed.
    void Remove(OTagGroup* object);

    OTagGroup* ObjectOf(QTreeWidgetItem* item) const;
    QTreeWidgetItem* ItemOf(const OTagGroup* object) const;

    // What a drop of `data` on `item` does now (none, copy or move).
    DropEffect DropEffectFor(const QMimeData* data, QTreeWidgetItem* item,
                             Qt::KeyboardModifiers modifiers) const;
    // Drops `data` on `item` as the effect says; returns the answer for the drag source.
    Qt::DropAction Drop(const QMimeData* data, QTreeWidgetItem* item, DropEffect effect);

    // The frame's answers: the window state for the drop rule, a selection change, the
    // context menu (onItem: the click was on an item), a double-click on an item, and a
    // rename typed into an item (true when the document took it).
    std::function<MainWindowState()> windowState;
    std::function<void(OTagGroup*)> selectionChanged;
    std::function<void(const QPoint&, bool onItem)> contextMenuAt;
    std::function<void()> doubleClicked;
    std::function<bool(OTagGroup*, const std::string& name)> renamed;

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    QTreeWidgetItem* AddItem(OTagGroup* object, QTreeWidgetItem* parent, int index);
    void Forget(QTreeWidgetItem* item);
    void OnItemChanged(QTreeWidgetItem* item);

    std::unordered_map<const OTagGroup*, QTreeWidgetItem*> items_;
    bool suppressSelection_ = false;
    bool settingText_ = false;
};
