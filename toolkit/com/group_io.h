// The data access I/O side of a group: its IOPCSyncIO, IOPCAsyncIO2, IDataObject and IOPCAsyncIO
// interface objects, its pending asynchronous transactions and the OPC 1.0 data streams.
#pragma once

#include <unordered_set>

#include "platform/com/unknown.h"
#include "toolkit/com/interface_object.h"

namespace tx {

class COPCGroup;
class OpcItem;
struct CallbackBlock;

// The interface object of group for riid (one of the four I/O interfaces), or null.
InterfaceObjectBase* CreateGroupIoInterface(COPCGroup* group, REFIID riid);
// Sends the values of block to the group's 1.0 sinks (data with time, then data) as data
// streams with transactionId (callback lock held).
void SendDataStreams(COPCGroup* group, DWORD transactionId, const CallbackBlock& block);
// Discards every pending transaction of a group being destroyed.
void DestroyTransactions(COPCGroup* group);
// Items being removed from the group (items lock held): pending transactions forget them.
void ForgetItemsInTransactions(COPCGroup* group, const std::unordered_set<OpcItem*>& items);

}  // namespace tx
