// COPCServer: one client connection. It owns the connection's groups, the shutdown connection
// point and, in free-threaded mode, the worker threads that deliver the connection's callbacks:
// one for data changes and refreshes, one for asynchronous transactions, whose device calls
// may take long and must not hold up the data changes.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "opc/common.h"
#include "opc/da.h"
#include "platform/com/connection.h"
#include "platform/types/sync.h"
#include "toolkit/com/interface_object.h"
#include "toolkit/com/worker.h"

namespace tx {

class COPCGroup;

// Messages of the connection's worker thread.
constexpr UINT kMsgDataChange = 1025;   // WM_USER + 1: send one pending data change
constexpr UINT kMsgTransaction = 1026;  // WM_USER + 2: execute one pending transaction
constexpr UINT kMsgRefresh = 1027;      // WM_USER + 3: perform one pending group refresh

// Creates the interface objects of the address-space interfaces (browsing and item
// properties); null when they are not available.
InterfaceObjectBase* CreateBrowseInterface(class COPCServer* server);
InterfaceObjectBase* CreateItemPropertiesInterface(class COPCServer* server);

class COPCServer final : public IUnknown {
public:
    // Creates a connection and hands out riid (the creation steps of a client activation).
    static HRESULT Create(REFIID riid, void** ppv);

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    // References the toolkit itself holds (snapshots, worker, enumerators); not traced.
    void AddRefInternal();
    void ReleaseInternal();
    // Adds an internal reference unless the connection is already being destroyed.
    bool TryAddRefInternal();

    // IOPCServer.
    HRESULT AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                     OPCHANDLE hClientGroup, LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD dwLCID,
                     OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate, REFIID riid,
                     LPUNKNOWN* ppUnk);
    HRESULT GetErrorString(HRESULT dwError, LPWSTR* ppString);
    HRESULT GetGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk);
    HRESULT GetStatus(OPCSERVERSTATUS** ppServerStatus);
    HRESULT RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce);
    HRESULT CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, LPUNKNOWN* ppUnk);

    // IOPCCommon.
    HRESULT SetClientName(LPCWSTR szName);

    // Shutdown connection point.
    HRESULT AdviseShutdown(IUnknown* sink, DWORD* cookie);
    HRESULT UnadviseShutdown(DWORD cookie);
    IConnectionPoint* shutdownPoint();
    IConnectionPointContainer* container();
    // Calls the advised shutdown sink once with the reason and marks the connection.
    void RequestShutdown(LPCWSTR reason);

    // For groups.
    CriticalSection& lock() { return lock_; }
    // Is name borne by a group of this connection that is not removed (exact comparison)?
    bool IsGroupNameInUse(std::u16string_view name, const COPCGroup* except = nullptr);
    // "ServerGroup%d" with the next counter value not in use.
    std::u16string GenerateGroupName();
    // Appends a new group to the group list (taking a reference for the list).
    void AppendGroup(COPCGroup* group);
    // A removed group lost its last client reference: take it off the list and the queues.
    void OnGroupUnreferenced(COPCGroup* group);
    // Drops a data change of group that is due and not yet sent, and sets its hold flag.
    void HoldGroup(COPCGroup* group);
    // Queues a refresh of group for the worker (free-threaded) or runs it now (apartment).
    void StartRefresh(COPCGroup* group);
    void SetLastUpdateTime(const FILETIME& ft);
    FILETIME lastUpdateTime();
    bool freeThreaded() const { return worker_.running(); }

    // Scan tick (connection part): due test of every group, queueing the due ones.
    void Scan(DWORD now);
    // Group refresh of every group, on the calling thread.
    void RefreshAllGroups();
    // Sends one pending data change / performs one pending refresh (worker or timer pump).
    void PumpDataChange();
    void PumpRefresh();
    // Executes one pending transaction queue entry (data access I/O).
    void PumpTransaction();
    // Appends group to the transaction queue and wakes the worker.
    void QueueTransaction(COPCGroup* group);
    // Runs fn on the worker after the work queued so far on both workers (at once without).
    void AfterQueuedWork(std::function<void()> fn);
    // Takes the connection off the list, stops its worker and lets go of its groups and sinks
    // (library unload; the object itself lives on until its last reference goes). Returns how
    // the worker stopped.
    ConnectionWorker::StopResult Teardown();

private:
    COPCServer();
    ~COPCServer();
    void Destroy();
    void HandleMessage(UINT message);
    void TakeOffQueues(COPCGroup* group);
    COPCGroup* FindGroup(OPCHANDLE handle);

    std::atomic<ULONG> refs_{0};
    CriticalSection lock_;       // group list and the three queues
    CriticalSection ifaceLock_;  // interface objects
    std::vector<std::unique_ptr<InterfaceObjectBase>> ifaces_;
    void* serverIface_ = nullptr;
    void* commonIface_ = nullptr;
    void* containerIface_ = nullptr;
    void* propertiesIface_ = nullptr;
    void* browseIface_ = nullptr;
    std::unique_ptr<InterfaceObjectBase> shutdownPoint_;

    CriticalSection sinkLock_;
    IOPCShutdown* shutdownSink_ = nullptr;
    std::atomic<bool> shuttingDown_{false};
    std::u16string clientName_;
    DWORD groupNameCounter_ = 0;
    FILETIME lastUpdate_{};
    std::atomic<DWORD> lastScanTick_{0};

    std::vector<COPCGroup*> groups_;
    std::deque<COPCGroup*> dueQueue_;
    std::deque<COPCGroup*> txQueue_;
    std::deque<COPCGroup*> refreshQueue_;

    ConnectionWorker worker_;    // data changes and refreshes
    ConnectionWorker ioWorker_;  // transactions
};

}  // namespace tx
