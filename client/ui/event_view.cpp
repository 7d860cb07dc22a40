// The event log.
#include "client/ui/event_view.h"

#include <QContextMenuEvent>
#include <QKeyEvent>

#include "client/engine/strings.h"
#include "client/ui/ui_text.h"
#include "client/ui/view_icons.h"

namespace vistel {

// Mirrors the store's log as rows. Every 100 ms MovePending takes the queued entries, deletes as
// many rows at the top as the store dropped, and appends the new ones. Row n has to stay entry n
// of the store, because ReloadRegionalFormat pairs them by index; ClearMessages therefore empties
// both. The store is not owned and must outlive the view.
CVEventView::CVEventView(EventLogStore* store, QWidget* parent)
    : QTreeWidget(parent), store_(store), format_(ProcessRegionalFormat()) {
    setColumnCount(3);
    setHeaderLabels({UiText(kTextColumnDate), UiText(kTextColumnTime), UiText(kTextColumnEvent)});
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    timer_.setInterval(100);
    connect(&timer_, &QTimer::timeout, this, [this] { MovePending(); });
    timer_.start();
}

void CVEventView::SetTexts(QTreeWidgetItem* row, const EventEntry& entry) const {
    row->setText(0, ToQString(FormatDate(format_, entry.time)));
    row->setText(1, ToQString(FormatTime(format_, entry.time)));
    row->setText(2, ToQString(entry.text));
    row->setIcon(0, EventIcon(entry.kind == EventKind::Error));
}

void CVEventView::MovePending() {
    EventLogStore::Moved moved = store_->TakePending();
    // Most ticks bring nothing and end here without a repaint.
    if (moved.removedFront == 0 && moved.appended.empty())
        return;
    setUpdatesEnabled(false);
    // Stops early when fewer rows exist: 5 removals with 3 rows delete 3. A taken item belongs to
    // the caller, hence the delete.
    for (size_t i = 0; i < moved.removedFront && topLevelItemCount() > 0; ++i)
        delete takeTopLevelItem(0);
    QTreeWidgetItem* last = nullptr;
    for (const EventEntry& entry : moved.appended) {
        last = new QTreeWidgetItem;
        SetTexts(last, entry);
        addTopLevelItem(last);
    }
    setUpdatesEnabled(true);
    if (last)
        scrollToItem(last);
}

void CVEventView::ClearMessages() {
    store_->Clear();
    clear();
}

void CVEventView::ReloadRegionalFormat() {
    format_ = ProcessRegionalFormat();
    const auto& entries = store_->entries();
    for (int i = 0; i < topLevelItemCount() && i < static_cast<int>(entries.size()); ++i)
        SetTexts(topLevelItem(i), entries[static_cast<size_t>(i)]);
}

void CVEventView::contextMenuEvent(QContextMenuEvent* event) {
    emit ContextMenuAt(event->globalPos());
}

bool CVEventView::event(QEvent* event) {
    // Caught here because QWidget::event would use Tab to move the focus before keyPressEvent sees
    // it.
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Tab) {
        emit TabPressed();
        return true;
    }
    return QTreeWidget::event(event);
}

}  // namespace vistel
