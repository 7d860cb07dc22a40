// Images of the group tree and the item list: servers connected or not, groups and items valid
// and active, valid and inactive, or not valid; and the program's icon.
#pragma once

#include <QIcon>

namespace vistel {

enum class NodeState { Active, Inactive, NotValid };

QIcon ServerIcon(bool connected);
QIcon GroupIcon(NodeState state);
QIcon ItemIcon(NodeState state);
QIcon EventIcon(bool error);
QIcon ProgramIcon();

}  // namespace vistel
