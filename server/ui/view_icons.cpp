/*
 * Supplies the icons, taking most from the application's style and painting the tag icons by hand.
 * Both ways need a running QApplication.
 */
#include "server/ui/view_icons.h"

#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QStyle>

namespace {

QIcon Standard(QStyle::StandardPixmap pixmap) {
    return QApplication::style()->standardIcon(pixmap);
}

}  // namespace

QIcon DeviceIcon() {
    return Standard(QStyle::SP_DriveHDIcon);
}

QIcon GroupIcon() {
    QIcon icon = Standard(QStyle::SP_DirClosedIcon);
    // Views ask for the Selected mode on a selected entry, which thus shows an open folder.
    icon.addPixmap(Standard(QStyle::SP_DirOpenIcon).pixmap(16), QIcon::Selected);
    return icon;
}

QIcon TagIcon(bool boolean) {
    // A boolean tag shows a small lamp, any other a small gauge bar.
    QPixmap pixmap(16, 16);
    // A new pixmap has undefined content until it is filled.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    if (boolean) {
        painter.setBrush(QColor(0x2E, 0xA0, 0x43));
        painter.setPen(QColor(0x1E, 0x60, 0x2A));
        painter.drawEllipse(QRectF(3, 3, 10, 10));
    } else {
        painter.setBrush(QColor(0x3A, 0x6E, 0xC8));
        painter.setPen(QColor(0x24, 0x44, 0x80));
        // Half coordinates centre the one-pixel outline on whole pixels, which keeps it sharp.
        painter.drawRect(QRectF(2.5, 5.5, 11, 6));
    }
    return QIcon(pixmap);
}

QIcon ProgramIcon() {
    return Standard(QStyle::SP_ComputerIcon);
}
