// The connection's address-space interfaces (browsing and item properties). Not provided yet:
// QueryInterface for them answers E_NOINTERFACE.
#include "toolkit/com/opc_server.h"

namespace tx {

InterfaceObjectBase* CreateBrowseInterface(COPCServer*) {
    return nullptr;
}
InterfaceObjectBase* CreateItemPropertiesInterface(COPCServer*) {
    return nullptr;
}

}  // namespace tx
