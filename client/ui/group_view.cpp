// The group tree.
#include "client/ui/group_view.h"

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>

#include "client/ui/ui_text.h"
#include "client/ui/view_icons.h"

namespace vistel {

namespace {

// Keeps a two-level tree in step with the document: OnUpdate turns change hints into inserted,
// removed or redrawn nodes, and each node carries the raw address of its server or group with a
// flag telling which. In the other direction OnCurrentChanged stores the current node's object as
// the document's selection and announces it with SelectionHint. Decorate reads through the stored
// addresses, so a node has to go before its object is destroyed; the two AboutToBeRemoved methods
// serve that.
constexpr int kObjectRole = Qt::UserRole;
constexpr int kIsGroupRole = Qt::UserRole + 1;

void* ObjectOf(const QTreeWidgetItem* node) {
    return node ? reinterpret_cast<void*>(node->data(0, kObjectRole).value<quintptr>()) : nullptr;
}

// False for a null node as well, so OnCurrentChanged handles "nothing selected" in its server
// branch, where ObjectOf gives null.
bool IsGroup(const QTreeWidgetItem* node) {
    return node && node->data(0, kIsGroupRole).toBool();
}

}  // namespace

CVGroupView::CVGroupView(CVDocument* doc, QWidget* parent) : QTreeWidget(parent), doc_(doc) {
    setHeaderHidden(true);
    setColumnCount(1);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSortingEnabled(true);
    sortByColumn(0, Qt::AscendingOrder);
    connect(this, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* current) { OnCurrentChanged(current); });
}

// Compares addresses only and never reads the object, so any pointer may be passed. Null is
// answered at once, and servers and their groups are searched one by one.
QTreeWidgetItem* CVGroupView::NodeOf(const void* object) const {
    if (!object)
        return nullptr;
    for (int i = 0; i < topLevelItemCount(); ++i) {
        QTreeWidgetItem* server = topLevelItem(i);
        if (ObjectOf(server) == object)
            return server;
        for (int j = 0; j < server->childCount(); ++j)
            if (ObjectOf(server->child(j)) == object)
                return server->child(j);
    }
    return nullptr;
}

// An object without a node leaves the selection as it is.
void CVGroupView::Select(const void* object) {
    if (QTreeWidgetItem* node = NodeOf(object))
        setCurrentItem(node);
}

void CVGroupView::Decorate(QTreeWidgetItem* node) const {
    if (IsGroup(node)) {
        auto* group = static_cast<CVGroup*>(ObjectOf(node));
        node->setText(0, ToQString(group->name));
        // Validity comes first: a group that is active but not valid gets the NotValid icon.
        node->setIcon(0, GroupIcon(!group->valid   ? NodeState::NotValid
                                   : group->active ? NodeState::Active
                                                   : NodeState::Inactive));
    } else {
        auto* server = static_cast<CVServer*>(ObjectOf(node));
        node->setText(0, ToQString(server->progID));
        node->setIcon(0, ServerIcon(server->connected));
    }
}

// Safe to repeat: a server already in the tree gets its existing node back, without a duplicate.
QTreeWidgetItem* CVGroupView::InsertServer(CVServer* server) {
    if (QTreeWidgetItem* existing = NodeOf(server))
        return existing;
    auto* node = new QTreeWidgetItem;
    node->setData(0, kObjectRole, QVariant::fromValue(reinterpret_cast<quintptr>(server)));
    node->setData(0, kIsGroupRole, false);
    // Label and flag are set before the node joins the tree, which sorts it by that label.
    Decorate(node);
    addTopLevelItem(node);
    // Must follow addTopLevelItem, because InsertGroup looks for its parent node in the tree.
    for (CVGroup* group : server->groups())
        InsertGroup(group);
    node->setExpanded(true);
    return node;
}

QTreeWidgetItem* CVGroupView::InsertGroup(CVGroup* group) {
    if (QTreeWidgetItem* existing = NodeOf(group))
        return existing;
    QTreeWidgetItem* parent = NodeOf(group->server);
    // A group whose server is not in the tree gets no node; InsertServer adds it later along with
    // the server.
    if (!parent)
        return nullptr;
    auto* node = new QTreeWidgetItem;
    node->setData(0, kObjectRole, QVariant::fromValue(reinterpret_cast<quintptr>(group)));
    node->setData(0, kIsGroupRole, true);
    Decorate(node);
    parent->addChild(node);
    parent->setExpanded(true);
    return node;
}

// A server's node takes its group nodes with it. An unknown object gives a null node, whose
// deletion does nothing, so a second removal by a later hint is harmless.
void CVGroupView::Remove(const void* object) {
    // Deleting the node moves the current item; the document's selection follows.
    delete NodeOf(object);
}

void CVGroupView::Rebuild() {
    clear();
    for (CVServer* server : doc_->servers())
        InsertServer(server);
    // The first server by label, which need not be the document's first.
    if (topLevelItemCount() > 0)
        setCurrentItem(topLevelItem(0));
}

void CVGroupView::Repaint() {
    for (int i = 0; i < topLevelItemCount(); ++i) {
        QTreeWidgetItem* server = topLevelItem(i);
        Decorate(server);
        for (int j = 0; j < server->childCount(); ++j)
            Decorate(server->child(j));
    }
}

void CVGroupView::OnUpdate(UINT hint, void* object) {
    switch (hint) {
        case kHintServerAdded:
            InsertServer(static_cast<CVServer*>(object));
            break;
        case kHintServerAddedConnected:
            setCurrentItem(InsertServer(static_cast<CVServer*>(object)));
            Repaint();
            break;
        case kHintServerRemoved:
            Remove(object);
            break;
        case kHintGroupAdded:
            InsertGroup(static_cast<CVGroup*>(object));
            break;
        case kHintGroupRemoved:
            Remove(object);
            break;
        // Makes the group current. If it has no node, the first group under the same server takes
        // its place; if there is none either, the selection stays.
        case kHintItemsRemoved: {
            auto* group = static_cast<CVGroup*>(object);
            QTreeWidgetItem* node = NodeOf(group);
            if (!node && group && group->server)
                if (QTreeWidgetItem* server = NodeOf(group->server); server && server->childCount())
                    node = server->child(0);
            if (node) {
                setCurrentItem(node);
                // setCurrentItem signals only a change. When the node was already current, this
                // call is what makes the item list load the group again.
                OnCurrentChanged(node);
            }
            break;
        }
        case kHintProjectLoaded:
            Rebuild();
            break;
        case kHintProjectUnloaded:
            clear();
            break;
        case kHintStatesChanged:
            Repaint();
            break;
        default:
            break;
    }
}

void CVGroupView::ServerAboutToBeRemoved(CVServer* server) {
    Remove(server);
}

void CVGroupView::GroupAboutToBeRemoved(CVGroup* group) {
    Remove(group);
}

// Sets one of the document's two selection pointers and clears the other; a null node clears both.
// For a group the hint is kHintItemsRemoved, which CVItemView answers by showing that group's
// items.
void CVGroupView::OnCurrentChanged(QTreeWidgetItem* current) {
    if (IsGroup(current)) {
        auto* group = static_cast<CVGroup*>(ObjectOf(current));
        doc_->selectedServer = nullptr;
        doc_->selectedGroup = group;
        emit SelectionHint(kHintItemsRemoved, group);
        return;
    }
    doc_->selectedGroup = nullptr;
    doc_->selectedServer = static_cast<CVServer*>(ObjectOf(current));
    emit SelectionHint(kHintNoSelection, nullptr);
}

void CVGroupView::contextMenuEvent(QContextMenuEvent* event) {
    QTreeWidgetItem* node = itemAt(viewport()->mapFromGlobal(event->globalPos()));
    // A menu opened by the keyboard keeps the selection; a right click first selects the node
    // under the pointer.
    if (event->reason() == QContextMenuEvent::Mouse) {
        if (node)
            setCurrentItem(node);
        else {
            setCurrentItem(nullptr);
            // Called directly because no signal comes when there was no current node before.
            OnCurrentChanged(nullptr);
        }
    }
    emit ContextMenuAt(event->globalPos());
}

bool CVGroupView::event(QEvent* event) {
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Tab) {
        emit TabPressed();
        return true;
    }
    return QTreeWidget::event(event);
}

}  // namespace vistel
