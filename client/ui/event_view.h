// CVEventView: the event log as a report list ("Date", "Time", "Event"), filled every 100 ms from
// the store's pending queue.
#pragma once

#include <QTimer>
#include <QTreeWidget>

#include "client/presenter/event_log.h"
#include "client/presenter/regional_format.h"

namespace vistel {

class CVEventView : public QTreeWidget {
    Q_OBJECT
public:
    CVEventView(EventLogStore* store, QWidget* parent = nullptr);

    void ClearMessages();
    // Reads the regional formats again and redraws the dates and times.
    void ReloadRegionalFormat();
    // Moves the pending entries in at once (the timer does it every 100 ms).
    void MovePending();

signals:
    void ContextMenuAt(const QPoint& globalPos);
    void TabPressed();

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool event(QEvent* event) override;

private:
    void SetTexts(QTreeWidgetItem* row, const EventEntry& entry) const;

    EventLogStore* store_;
    RegionalFormat format_;
    QTimer timer_;
};

}  // namespace vistel
