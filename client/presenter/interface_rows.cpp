// The rows of the interfaces pages.
#include "client/presenter/interface_rows.h"

#include "client/engine/strings.h"

namespace vistel {

// Builds the fixed tables behind the interfaces pages, one row per interface in display order. The
// supported flag is whether the object's pointer for that interface is set at the time of the
// call, so the rows are a snapshot and must be built again after a connection changes.
std::vector<InterfaceRow> ServerInterfaceRows(const CVServer& s) {
    return {
        {kTextIfOpcServer, true, static_cast<bool>(s.opcServer)},
        {kTextIfBrowseServerAddressSpace, false, static_cast<bool>(s.browse)},
        {kTextIfServerPublicGroups, false, static_cast<bool>(s.publicGroups)},
        {kTextIfPersistFile, false, static_cast<bool>(s.persistFile)},
        {kTextIfCommon, true, static_cast<bool>(s.common)},
        {kTextIfItemProperties, true, static_cast<bool>(s.itemProperties)},
        {kTextIfConnectionPointContainer, true, static_cast<bool>(s.cpc)},
    };
}

// The required flag is a constant of each row and does not follow the group's update mode: both
// asyncIO and asyncIO2 count as required.
std::vector<InterfaceRow> GroupInterfaceRows(const CVGroup& g) {
    return {
        {kTextIfGroupStateMgt, true, static_cast<bool>(g.stateMgt)},
        {kTextIfPublicGroupStateMgt, false, static_cast<bool>(g.publicStateMgt)},
        {kTextIfItemMgt, true, static_cast<bool>(g.itemMgt)},
        {kTextIfSyncIO, true, static_cast<bool>(g.syncIO)},
        {kTextIfAsyncIO, true, static_cast<bool>(g.asyncIO)},
        {kTextIfDataObject, true, static_cast<bool>(g.dataObject)},
        {kTextIfAsyncIO2, true, static_cast<bool>(g.asyncIO2)},
        {kTextIfConnectionPointContainer, true, static_cast<bool>(g.cpc)},
    };
}

}  // namespace vistel
