// The periodic scan and the walks over all connections. The scan thread (free-threaded mode)
// or the apartment timer calls ScanTick every server-rate milliseconds; tests call it directly.
#pragma once

#include "platform/types/wintypes.h"

namespace tx {

// One scan tick: the due test of every group of every connection, queueing data changes.
void ScanTick();
// Waits until every connection's worker has handled what was queued before this call.
void FlushConnections();
// Apartment-mode pumps: one pending data change / transaction per connection.
void PumpDataChanges();
void PumpTransactions();

}  // namespace tx
