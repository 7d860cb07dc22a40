/*
 * Shows the devices and their nested groups as a tree and passes user actions on to callbacks set
 * by the owner. Each item carries a pointer to its object and items_ maps the object back to its
 * item, so the two must change together: AddItem fills both, Forget and Clear empty the map. Two
 * flags separate the program's own changes from the user's: suppressSelection_ silences selection
 * reports and settingText_ keeps text updates from counting as renames. Drops go through
 * DropEffectFor for the decision and Drop for the work.
 */
#include "server/ui/device_view.h"

#include <QContextMenuEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QMimeData>

#include "platform/types/codepage.h"
#include "server/model/doc.h"
#include "server/model/model.h"
#include "server/presenter/tag_drag.h"
#include "server/ui/qt_prompt.h"
#include "server/ui/view_icons.h"

namespace {

constexpr int kObjectRole = Qt::UserRole;

bool HasTagData(const QMimeData* data) {
    return data && data->hasFormat(QString::fromLatin1(kTagDragFormat));
}

}  // namespace

CDeviceView::CDeviceView(QWidget* parent) : QTreeWidget(parent) {
    setColumnCount(1);
    header()->hide();
    setRootIsDecorated(true);
    setItemsExpandable(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DropOnly);
    setDropIndicatorShown(true);
    setEditTriggers(QAbstractItemView::EditKeyPressed);
    connect(this, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        if (suppressSelection_ || !selectionChanged)
            return;
        selectionChanged(ObjectOf(item));
    });
    connect(this, &QTreeWidget::itemChanged, this,
            [this](QTreeWidgetItem* item) { OnItemChanged(item); });
}

OTagGroup* CDeviceView::ObjectOf(QTreeWidgetItem* item) const {
    return item ? static_cast<OTagGroup*>(item->data(0, kObjectRole).value<void*>()) : nullptr;
}

QTreeWidgetItem* CDeviceView::ItemOf(const OTagGroup* object) const {
    auto found = items_.find(object);
    return found == items_.end() ? nullptr : found->second;
}

QTreeWidgetItem* CDeviceView::AddItem(OTagGroup* object, QTreeWidgetItem* parent, int index) {
    auto* item = new QTreeWidgetItem;
    settingText_ = true;
    item->setText(0, QtPrompt::FromGbk(object->Name()));
    // A device may have a parent object of its own, so a group is recognised by having a
    // grandparent, not just a parent.
    item->setIcon(0, object->Parent && object->Parent->Parent ? GroupIcon() : DeviceIcon());
    item->setData(0, kObjectRole, QVariant::fromValue<void*>(object));
    item->setFlags(item->flags() | Qt::ItemIsEditable | Qt::ItemIsDropEnabled);
    if (parent)
        parent->insertChild(index, item);
    else
        insertTopLevelItem(index, item);
    settingText_ = false;
    items_[object] = item;
    // Subgroups are added only after this item is in place and settingText_ is cleared, as the
    // recursive call sets and clears that flag itself.
    int childIndex = 0;
    for (const auto& child : object->Groups())
        AddItem(child.get(), item, childIndex++);
    return item;
}

void CDeviceView::Clear() {
    suppressSelection_ = true;
    QTreeWidget::clear();
    items_.clear();
    suppressSelection_ = false;
}

void CDeviceView::Rebuild(CDoc* doc) {
    setUpdatesEnabled(false);
    Clear();
    // Clear() ends by resetting this flag, so it must be set again here; otherwise filling the
    // tree and restoring the selection would report changes to the frame.
    suppressSelection_ = true;
    if (doc) {
        int index = 0;
        for (const auto& device : doc->Devices())
            AddItem(device.get(), nullptr, index++);
        expandAll();
        if (QTreeWidgetItem* selected = ItemOf(doc->Selection)) {
            setCurrentItem(selected);
            scrollToItem(selected);
        }
    }
    suppressSelection_ = false;
    setUpdatesEnabled(true);
}

void CDeviceView::Insert(OTagGroup* object, OTagGroup* after) {
    if (!object)
        return;
    QTreeWidgetItem* parent = object->Parent ? ItemOf(object->Parent) : nullptr;
    QTreeWidgetItem* afterItem = ItemOf(after);
    int index = 0;
    // With the item of after at position 2 the new one goes to 3. An after without an item leaves
    // 0, and one under another parent is not found, which gives -1 + 1 = 0.
    if (afterItem)
        index = (parent ? parent->indexOfChild(afterItem) : indexOfTopLevelItem(afterItem)) + 1;
    QTreeWidgetItem* item = AddItem(object, parent, index);
    item->setExpanded(true);
    if (parent)
        parent->setExpanded(true);
    setCurrentItem(item);
    scrollToItem(item);
}

void CDeviceView::Rename(OTagGroup* object) {
    if (QTreeWidgetItem* item = ItemOf(object)) {
        settingText_ = true;
        item->setText(0, QtPrompt::FromGbk(object->Name()));
        settingText_ = false;
    }
}

// Removes the entries of an item and its whole subtree from items_. It must run while the items
// still exist, because the key is read from the item; the object itself is not touched.
void CDeviceView::Forget(QTreeWidgetItem* item) {
    for (int i = 0; i < item->childCount(); ++i)
        Forget(item->child(i));
    items_.erase(ObjectOf(item));
}

void CDeviceView::Remove(OTagGroup* object) {
    QTreeWidgetItem* item = ItemOf(object);
    if (!item)
        return;
    suppressSelection_ = true;
    Forget(item);
    delete item;
    suppressSelection_ = false;
}

void CDeviceView::OnItemChanged(QTreeWidgetItem* item) {
    if (settingText_)
        return;
    OTagGroup* object = ObjectOf(item);
    if (!object)
        return;
    // The signal also comes for changes other than text, and those end at the comparison below.
    // Names are compared as GBK bytes, the form in which the model holds them.
    std::string name = WideToMultiByte(item->text(0).toStdU16String(), CP_GBK);
    if (name == object->Name())
        return;
    // The document decides; a refused name puts the old one back.
    if (!renamed || !renamed(object, name))
        Rename(object);
}

DropEffect CDeviceView::DropEffectFor(const QMimeData* data, QTreeWidgetItem* item,
                                      Qt::KeyboardModifiers modifiers) const {
    MainWindowState state = windowState ? windowState() : MainWindowState{};
    return DecideTreeDrop(state, HasTagData(data), item != nullptr,
                          modifiers.testFlag(Qt::ControlModifier));
}

Qt::DropAction CDeviceView::Drop(const QMimeData* data, QTreeWidgetItem* item, DropEffect effect) {
    OTagGroup* target = ObjectOf(item);
    CDoc* doc = CDoc::Instance();
    if (effect == DropEffect::None || !target || !doc || !HasTagData(data))
        return Qt::IgnoreAction;
    QByteArray bytes = data->data(QString::fromLatin1(kTagDragFormat));
    // The span only views bytes, so bytes must outlive the DropTagPayload call.
    std::span<const BYTE> span(reinterpret_cast<const BYTE*>(bytes.constData()),
                               static_cast<size_t>(bytes.size()));
    TagDragPayload payload;
    bool move = effect == DropEffect::Move;
    TagDropResult result = DropTagPayload(*doc, span, *target, &payload);
    if (!result.Accepted)
        return Qt::IgnoreAction;
    // An accepted payload is recorded before the answer is worked out, and that answer can still
    // be IgnoreAction.
    RecordLocalDrop(payload, result, move);
    switch (AnswerTagDrop(result, move)) {
        case DropAnswer::Move:
            return Qt::MoveAction;
        case DropAnswer::Copy:
            return Qt::CopyAction;
        default:
            return Qt::IgnoreAction;
    }
}

void CDeviceView::dragEnterEvent(QDragEnterEvent* event) {
    if (!HasTagData(event->mimeData())) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
}

void CDeviceView::dragMoveEvent(QDragMoveEvent* event) {
    QTreeWidgetItem* item = itemAt(event->position().toPoint());
    DropEffect effect = DropEffectFor(event->mimeData(), item, event->modifiers());
    if (effect == DropEffect::None) {
        event->ignore();
        return;
    }
    // The item under the cursor is highlighted as the drop target.
    QTreeWidget::dragMoveEvent(event);
    // Set after the base class's handler, which may have put its own choice of action or
    // acceptance into the event.
    event->setDropAction(effect == DropEffect::Copy ? Qt::CopyAction : Qt::MoveAction);
    event->accept();
}

void CDeviceView::dropEvent(QDropEvent* event) {
    QTreeWidgetItem* item = itemAt(event->position().toPoint());
    // The effect is worked out afresh, as Ctrl or the window state may have changed since the last
    // move. The base handler is not called, so Qt does not add items for the dropped data itself.
    DropEffect effect = DropEffectFor(event->mimeData(), item, event->modifiers());
    Qt::DropAction action = Drop(event->mimeData(), item, effect);
    if (action == Qt::IgnoreAction) {
        event->ignore();
        return;
    }
    event->setDropAction(action);
    event->accept();
}

void CDeviceView::contextMenuEvent(QContextMenuEvent* event) {
    // itemAt expects viewport coordinates. The clicked item becomes current first, so
    // selectionChanged has run before the menu opens.
    QTreeWidgetItem* item = itemAt(viewport()->mapFromGlobal(event->globalPos()));
    if (item)
        setCurrentItem(item);
    if (contextMenuAt)
        contextMenuAt(event->globalPos(), item != nullptr);
}

void CDeviceView::mouseDoubleClickEvent(QMouseEvent* event) {
    // A double-click opens the properties, not the item's editor.
    if (doubleClicked && itemAt(event->position().toPoint()))
        doubleClicked();
    else
        QTreeWidget::mouseDoubleClickEvent(event);
}
