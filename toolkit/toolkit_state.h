// The process-wide toolkit state: settings, host callbacks, the tag database and the list of
// client connections. One instance exists from library load to unload.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/types/filetime.h"
#include "platform/types/guid.h"
#include "platform/types/sync.h"
#include "toolkit/tag_database.h"
#include "toolkit/tx_opcsvr.h"

namespace tx {

class COPCServer;

enum class ThreadingMode { FreeThreaded, Apartment };

class Toolkit {
public:
    Toolkit();
    ~Toolkit();
    Toolkit(const Toolkit&) = delete;
    Toolkit& operator=(const Toolkit&) = delete;

    // Settings.
    std::atomic<DWORD> serverRate{1000};
    std::atomic<char16_t> delimiter{u'.'};
    std::atomic<bool> caseSensitive{true};
    std::atomic<DWORD> serverState{1};  // OPC_STATUS_RUNNING
    std::atomic<WORD> majorVersion{0}, minorVersion{0}, buildNumber{0};
    FILETIME startTime{};
    std::u16string VendorInfo() const;
    void SetVendorInfo(std::u16string v);

    // Host callbacks.
    std::atomic<TX_DEVICE_READ_PROC> deviceRead{nullptr};
    std::atomic<TX_DEVICE_WRITE_PROC> deviceWrite{nullptr};
    std::atomic<TX_TAG_CONN_PROC> tagConnNotify{nullptr};
    std::atomic<TX_CLIENT_CONN_PROC> clientConnNotify{nullptr};
    std::atomic<TX_EVENT_MSG_PROC> eventMsg{nullptr};

    // Hosting state (InitOPCSvr/UninitOPCSvr).
    std::atomic<bool> started{false};
    std::atomic<ThreadingMode> threading{ThreadingMode::FreeThreaded};
    // Tick count of the last scan tick.
    std::atomic<DWORD> lastScanTick{0};

    TagDatabase db;

    // Connections, guarded by serverListLock.
    CriticalSection serverListLock;
    std::vector<COPCServer*> connections;
    DWORD connectionCount() const;

    // Called by a connection once it is fully created / as the first step of its destruction.
    void AddConnection(COPCServer* server);
    void RemoveConnection(COPCServer* server);
    // Referenced snapshot of the connections (each carries a reference; release them after use).
    std::vector<COPCServer*> SnapshotConnections();

private:
    mutable std::mutex vendorLock_;
    std::u16string vendorInfo_ = u"Tarvex";
};

Toolkit& TK();

// Reports the fixed name of a COM method to the host's trace callback, when one is set.
inline void Trace(const char16_t* text) {
    if (auto proc = TK().eventMsg.load(std::memory_order_relaxed)) {
        proc(text);
    }
}
// "<prefix>(<IID in registry form>)" for an interface that QueryInterface does not know.
void TraceUnknownIid(const char16_t* prefix, const GUID& iid);

// Text of an HRESULT: the OPC table, then the system's table, then
// "<unknown error: 0x%08X %d>"; at most 127 characters.
std::u16string ErrorText(HRESULT code);

}  // namespace tx
