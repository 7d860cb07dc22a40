// Remoting of the OPC DA interfaces (IOPCServer, IOPCCommon, IOPCShutdown, IOPCItemProperties,
// IOPCBrowseServerAddressSpace, IOPCServerPublicGroups, IOPCGroupStateMgt,
// IOPCPublicGroupStateMgt, IOPCItemMgt, IEnumOPCItemAttributes, IOPCSyncIO, IOPCAsyncIO,
// IOPCAsyncIO2, IOPCDataCallback, IOPCServerList) between processes.
#pragma once

namespace tx::remoting {

// Registers the OPC interfaces with COM remoting (and installs remoting itself). Done when the
// library loads; programs that must not depend on load order call it once at start.
void RegisterOpcInterfaces();

}  // namespace tx::remoting
