// Images drawn from the style's standard pixmaps and small state marks.
#include "client/ui/view_icons.h"

#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QStyle>

namespace vistel {

namespace {

// Paints small state icons from one colour mapping: green for active, grey for inactive, red for
// the rest. Servers and groups get a coloured mark over a style pixmap, items a plain dot, while
// event and program icons are the style's own. Pixmaps and the style need a running QApplication,
// so no icon can be made before it exists.
QColor StateColor(NodeState state) {
    switch (state) {
        case NodeState::Active:
            return QColor(0, 160, 60);
        case NodeState::Inactive:
            return QColor(150, 150, 150);
        case NodeState::NotValid:
            break;
    }
    return QColor(200, 30, 30);
}

// A standard pixmap with a state mark in its lower right corner.
QIcon Marked(QStyle::StandardPixmap base, QColor mark) {
    QPixmap pixmap = QApplication::style()->standardIcon(base).pixmap(16, 16);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::white);
    p.setBrush(mark);
    // The mark ends at 15.5, so the one-pixel pen around it just stays inside the 16-pixel image.
    p.drawEllipse(QRectF(8.5, 8.5, 7, 7));
    return QIcon(pixmap);
}

QIcon Dot(QColor color) {
    QPixmap pixmap(16, 16);
    // A new pixmap's content is undefined until it is filled.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(color.darker(140));
    p.setBrush(color);
    p.drawEllipse(QRectF(3.5, 3.5, 9, 9));
    return QIcon(pixmap);
}

}  // namespace

QIcon ServerIcon(bool connected) {
    return Marked(QStyle::SP_DriveNetIcon,
                  connected ? StateColor(NodeState::Active) : StateColor(NodeState::NotValid));
}

QIcon GroupIcon(NodeState state) {
    return Marked(QStyle::SP_DirIcon, StateColor(state));
}

QIcon ItemIcon(NodeState state) {
    return Dot(StateColor(state));
}

QIcon EventIcon(bool error) {
    return QApplication::style()->standardIcon(error ? QStyle::SP_MessageBoxCritical
                                                     : QStyle::SP_MessageBoxInformation);
}

QIcon ProgramIcon() {
    return QApplication::style()->standardIcon(QStyle::SP_ComputerIcon);
}

}  // namespace vistel
