// The rows of the interfaces pages of a server and of a group: the interface's name, whether
// the client requires it, and whether the object holds it.
#pragma once

#include <vector>

#include "client/engine/engine.h"

namespace vistel {

struct InterfaceRow {
    UINT nameId;  // the interface's text in the string table
    bool required;
    bool supported;
};

std::vector<InterfaceRow> ServerInterfaceRows(const CVServer& server);
std::vector<InterfaceRow> GroupInterfaceRows(const CVGroup& group);

}  // namespace vistel
