// COPCGroup: the unit of subscription. A client adds items (references to tags) to a group, and
// the group samples them at its update rate and reports what changed to the client's
// IOPCDataCallback (or its 1.0 data sinks).
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "opc/da.h"
#include "platform/com/connection.h"
#include "platform/com/dataobject.h"
#include "platform/types/sync.h"
#include "toolkit/com/interface_object.h"
#include "toolkit/tag_database.h"

namespace tx {

class COPCServer;
class COPCGroup;
struct CallbackBlock;
struct Transaction;

// One OPC item: a group's reference to a tag, with the item's last sample.
class OpcItem final : public TagLink {
public:
    OpcItem(COPCGroup* group, DWORD handle) : group_(group), handle_(handle) {
        VariantInit(&current);
        VariantInit(&previous);
    }
    ~OpcItem() override {
        VariantClear(&current);
        VariantClear(&previous);
    }
    void OnTagRemoved() override;

    COPCGroup* group() const { return group_; }
    DWORD handle() const { return handle_; }

    // The link lock and the value lock of an item are one lock: they are adjacent in the lock
    // order, and one lock per item keeps items small.
    CriticalSection lock;
    // Guarded by lock.
    Tag* tag = nullptr;
    VARTYPE requestedType = 0;  // VT_EMPTY: the canonical type
    bool active = true;
    bool changed = true;
    OPCHANDLE hClient = 0;
    VARIANT current;
    VARIANT previous;
    WORD quality = 0x40;  // uncertain until the first sample
    FILETIME timestamp{};
    HRESULT error = S_OK;

private:
    COPCGroup* group_;
    DWORD handle_;
};

// Does the cached value convert to type vt? (VariantChangeType succeeds or only overflows.)
bool ValueConvertsTo(const VARIANT& value, VARTYPE vt);
// The deadband test between two samples: true when c counts as a change from p.
bool DeadbandChanged(const VARIANT& p, const VARIANT& c, float percentDeadband);

class COPCGroup final : public IUnknown {
public:
    // A new group of server, unnamed and not yet in its list (reference count 0).
    static COPCGroup* Create(COPCServer* server);

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    // References the toolkit holds (lists, queues, enumerators); not traced.
    void AddRefInternal();
    void ReleaseInternal();
    ULONG clientRefs() const { return clientRefs_.load(); }

    // IOPCGroupStateMgt.
    HRESULT GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                     FLOAT* pPercentDeadband, LCID* pLCID, OPCHANDLE* phClientGroup,
                     OPCHANDLE* phServerGroup);
    HRESULT SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive,
                     LONG* pTimeBias, FLOAT* pPercentDeadband, LCID* pLCID,
                     OPCHANDLE* phClientGroup);
    HRESULT SetName(LPCWSTR szName);
    HRESULT CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk);

    // IOPCItemMgt.
    HRESULT AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                     HRESULT** ppErrors);
    HRESULT ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                          OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors);
    HRESULT RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors);
    HRESULT SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive, HRESULT** ppErrors);
    HRESULT SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient,
                             HRESULT** ppErrors);
    HRESULT SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes,
                         HRESULT** ppErrors);
    HRESULT CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk);

    // IOPCDataCallback connection point.
    HRESULT AdviseDataCallback(IUnknown* sink, DWORD* cookie);
    HRESULT UnadviseDataCallback(DWORD cookie);
    IConnectionPoint* dataCallbackPoint();
    IConnectionPointContainer* container();

    // Async-enable flag (IOPCAsyncIO2::GetEnable/SetEnable).
    bool asyncEnabled() const { return asyncEnable_.load(); }
    void SetAsyncEnabled(bool e) { asyncEnable_.store(e); }
    bool HasDataCallback();

    // Set up by AddGroup and CloneGroup before the group joins its connection's list.
    void Init(std::u16string name, bool active, DWORD revisedRate, DWORD ticks,
              OPCHANDLE hClientGroup, LONG timeBias, FLOAT deadband, LCID lcid);

    // The scan's due test; samples the items when due.
    bool DueTest(DWORD now);
    // Sends the changed items to the client (one queued data change).
    void SendDataChange();
    // Sends every active item to the client (activation, RefreshAllClients, refresh queue).
    void Refresh();
    // Executes the oldest pending asynchronous transaction (data access I/O).
    void ExecuteTransaction();

    // Marks the group removed and forgets its connection (the connection is going away).
    void Detach();
    void MarkRemoved() { removed_.store(true); }
    bool removed() const { return removed_.load(); }
    OPCHANDLE handle() const { return handle_; }
    std::u16string name() const;
    // The connection, or null once the group was detached from it.
    COPCServer* owner();
    // The advised IOPCDataCallback (callback lock held), or null.
    IOPCDataCallback* dataCallback();
    OPCHANDLE clientGroupHandle() const { return hClientGroup_; }
    size_t itemCount();

    // Locks of the lock order: transaction, callback, items.
    CriticalSection& transactionLock() { return txLock_; }
    CriticalSection& callbackLock() { return cbLock_; }
    CriticalSection& itemsLock() { return itemsLock_; }
    // The item of this group with that handle, or null (items lock).
    OpcItem* FindItem(OPCHANDLE h);

    // The 1.0 data sinks (data, data with time, write complete) and their connection numbers;
    // advised through IDataObject, guarded by the callback lock.
    IAdviseSink* adviseSinks[3] = {nullptr, nullptr, nullptr};
    DWORD adviseConnections[3] = {0, 0, 0};
    bool HasDataSinks10() const { return adviseSinks[0] || adviseSinks[1]; }

    bool active() const { return active_.load(); }
    // The items in order (items lock held).
    const std::vector<OpcItem*>& items() const { return items_; }
    // Pending asynchronous transactions, oldest first (transaction lock held).
    std::deque<Transaction*>& transactions() { return transactions_; }

private:
    explicit COPCGroup(COPCServer* server);
    ~COPCGroup();
    void DestroyItems();
    void SampleItem(OpcItem* item);
    // Resolves an item definition (tag-database lock held). S_OK with *tag set, or the error.
    HRESULT Resolve(const OPCITEMDEF& def, Tag** tag);
    // Sends collected values to the IOPCDataCallback when advised and enabled, else to the 1.0
    // sinks (callback lock held).
    void Deliver(CallbackBlock& block, bool refresh);

    std::atomic<ULONG> clientRefs_{0};
    std::atomic<ULONG> totalRefs_{0};
    std::atomic<bool> removed_{false};
    OPCHANDLE handle_;

    std::mutex ownerLock_;  // guards owner_ against the connection detaching the group
    COPCServer* owner_;

    CriticalSection ifaceLock_;
    std::vector<std::unique_ptr<InterfaceObjectBase>> ifaces_;
    std::unordered_map<int, void*> ifaceByKind_;
    std::unique_ptr<InterfaceObjectBase> dataPoint_;

    // State (GetState/SetState), guarded by the items lock where the scan reads it.
    mutable std::mutex nameLock_;
    std::u16string name_;
    std::atomic<bool> active_{true};
    DWORD revisedRate_ = 0;
    DWORD ticks_ = 1;
    DWORD countdown_ = 1;
    OPCHANDLE hClientGroup_ = 0;
    LONG timeBias_ = 0;
    FLOAT deadband_ = 0.0f;
    LCID lcid_ = 2048;
    std::atomic<bool> sendAll_{true};
    std::atomic<bool> hold_{false};
    bool justRefreshed_ = false;
    DWORD lastRefreshTick_ = 0;
    std::atomic<bool> asyncEnable_{true};

    IOPCDataCallback* dataCallback_ = nullptr;  // callback lock

    CriticalSection txLock_;
    std::deque<Transaction*> transactions_;
    CriticalSection cbLock_;
    CriticalSection itemsLock_;
    std::vector<OpcItem*> items_;
    std::unordered_map<DWORD, OpcItem*> itemsByHandle_;

    friend class COPCServer;
};

}  // namespace tx
