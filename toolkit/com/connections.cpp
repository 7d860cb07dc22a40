// The toolkit's connection list, the scan tick and the exports that walk all connections.
#include <future>
#include <mutex>

#include "toolkit/com/opc_server.h"
#include "toolkit/com/scan.h"
#include "toolkit/toolkit_state.h"
#include "toolkit/tx_opcsvr.h"

namespace tx {

// Keeps the list of connections and runs work over all of them. The list changes under
// serverListLock, while the notification callback is called after the lock is released, with the
// count taken inside it. Most walks go through SnapshotConnections, which adds an internal
// reference to each connection that the walker must give back with ReleaseInternal. ScanTick works
// on the list itself, under the lock.
void Toolkit::AddConnection(COPCServer* server) {
    DWORD count;
    {
        std::lock_guard guard(serverListLock);
        connections.push_back(server);
        count = static_cast<DWORD>(connections.size());
    }
    if (auto proc = clientConnNotify.load()) {
        proc(count, TRUE);
    }
}

void Toolkit::RemoveConnection(COPCServer* server) {
    DWORD count;
    {
        std::lock_guard guard(serverListLock);
        auto it = std::find(connections.begin(), connections.end(), server);
        // A connection that is not listed, as on a second removal, changes nothing and sends no
        // notification.
        if (it == connections.end()) {
            return;
        }
        connections.erase(it);
        count = static_cast<DWORD>(connections.size());
    }
    if (auto proc = clientConnNotify.load()) {
        proc(count, FALSE);
    }
}

std::vector<COPCServer*> Toolkit::SnapshotConnections() {
    std::vector<COPCServer*> out;
    std::lock_guard guard(serverListLock);
    // Reserving first keeps push_back from allocating, so no exception can lose references already
    // taken. A connection that refuses TryAddRefInternal is left out.
    out.reserve(connections.size());
    for (COPCServer* s : connections) {
        if (s->TryAddRefInternal()) {
            out.push_back(s);
        }
    }
    return out;
}

void ScanTick() {
    auto& tk = TK();
    const DWORD now = GetTickCount();
    {
        // Scan runs with the list locked, so no connection can be removed during the walk.
        std::lock_guard guard(tk.serverListLock);
        for (COPCServer* s : tk.connections) {
            s->Scan(now);
        }
    }
    tk.lastScanTick.store(now);
}

void FlushConnections() {
    auto conns = TK().SnapshotConnections();
    for (COPCServer* s : conns) {
        std::promise<void> done;
        auto f = done.get_future();
        // The promise lives in this loop pass and is captured by reference, so the wait must
        // finish before the pass ends.
        s->AfterQueuedWork([&done] { done.set_value(); });
        f.wait();
        s->ReleaseInternal();
    }
}

void PumpDataChanges() {
    for (COPCServer* s : TK().SnapshotConnections()) {
        s->PumpDataChange();
        s->ReleaseInternal();
    }
}

void PumpTransactions() {
    for (COPCServer* s : TK().SnapshotConnections()) {
        s->PumpTransaction();
        s->ReleaseInternal();
    }
}

}  // namespace tx

using tx::TK;

extern "C" {

HRESULT CreateCustomOPCServer(REFIID riid, void** ppv) {
    return tx::COPCServer::Create(riid, ppv);
}

DWORD NumberOfClientConnections() {
    return TK().connectionCount();
}

HRESULT RefreshAllClients() {
    for (tx::COPCServer* s : TK().SnapshotConnections()) {
        s->RefreshAllGroups();
        s->ReleaseInternal();
    }
    return S_OK;
}

HRESULT RequestDisconnect(LPCWSTR reason) {
    if (!reason) {
        return E_INVALIDARG;
    }
    // The sinks are called outside the server-list lock, on a referenced snapshot, so that a
    // client releasing its connection from within ShutdownRequest does not wait for the lock.
    for (tx::COPCServer* s : TK().SnapshotConnections()) {
        s->RequestShutdown(reason);
        s->ReleaseInternal();
    }
    // Gives clients that are still connected one second to leave; the result is S_OK either way.
    if (TK().connectionCount() > 0) {
        Sleep(1000);
    }
    return S_OK;
}

}  // extern "C"
