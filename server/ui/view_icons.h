// The images of the device tree and the tag list, and the program's icon, drawn from the
// style's standard pixmaps.
#pragma once

#include <QIcon>

QIcon DeviceIcon();
QIcon GroupIcon();
QIcon TagIcon(bool boolean);
QIcon ProgramIcon();
