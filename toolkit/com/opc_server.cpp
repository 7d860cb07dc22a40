/*
 * Implements one client's connection to the OPC server. Small adapter objects expose the COM
 * interfaces and forward to COPCServer, which keeps the client's groups in a list and passes their
 * work through three queues. Scan, StartRefresh and QueueTransaction queue a group and post a
 * message; HandleMessage then takes one entry off the matching queue and lets the group do the
 * work. Every list or queue entry owns one reference to its group, and lock_ guards them all. When
 * the connection's last reference goes, the workers are stopped and the groups detached before the
 * memory is freed.
 */
#include "toolkit/com/opc_server.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <new>

#include "platform/types/taskmem.h"
#include "toolkit/com/enumerators.h"
#include "toolkit/com/opc_group.h"
#include "toolkit/toolkit_state.h"

namespace tx {

namespace {

// Takes a reference only while the count is above zero. A plain increment could raise the count
// from 0 to 1 on an object whose destruction has already begun, and the matching release would
// then destroy it a second time.
bool TryAddRef(std::atomic<ULONG>& refs) {
    ULONG n = refs.load();
    while (n != 0) {
        // A failed exchange reloads n with the current count, so the loop tests for zero again
        // before each new attempt.
        if (refs.compare_exchange_weak(n, n + 1)) {
            return true;
        }
    }
    return false;
}

// Minutes west of UTC, as the C runtime's time zone reports it.
LONG LocalTimeBias() {
    // The C runtime's timezone is in seconds and leaves daylight saving time out. One hour east of
    // UTC gives -3600 / 60 = -60 minutes; five hours west gives 18000 / 60 = 300.
    tzset();
    return static_cast<LONG>(timezone / 60);
}

// Forwards to the connection without adding logic, so argument checks and locking belong in the
// COPCServer methods. GetErrorString drops its locale argument, as the text does not depend on it
// here.
class ServerIface final : public InterfaceObject<IOPCServer, COPCServer> {
public:
    using InterfaceObject::InterfaceObject;
    HRESULT AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                     OPCHANDLE hClientGroup, LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD dwLCID,
                     OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate, REFIID riid,
                     LPUNKNOWN* ppUnk) override {
        Trace(u"IOPCServer::AddGroup");
        return owner()->AddGroup(szName, bActive, dwRequestedUpdateRate, hClientGroup, pTimeBias,
                                 pPercentDeadband, dwLCID, phServerGroup, pRevisedUpdateRate, riid,
                                 ppUnk);
    }
    HRESULT GetErrorString(HRESULT dwError, LCID, LPWSTR* ppString) override {
        Trace(u"IOPCServer::GetErrorString");
        return owner()->GetErrorString(dwError, ppString);
    }
    HRESULT GetGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override {
        Trace(u"IOPCServer::GetGroupByName");
        return owner()->GetGroupByName(szName, riid, ppUnk);
    }
    HRESULT GetStatus(OPCSERVERSTATUS** ppServerStatus) override {
        Trace(u"IOPCServer::GetStatus");
        return owner()->GetStatus(ppServerStatus);
    }
    HRESULT RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) override {
        Trace(u"IOPCServer::RemoveGroup");
        return owner()->RemoveGroup(hServerGroup, bForce);
    }
    HRESULT CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, LPUNKNOWN* ppUnk) override {
        Trace(u"IOPCServer::CreateGroupEnumerator");
        return owner()->CreateGroupEnumerator(dwScope, riid, ppUnk);
    }
};

// The connection supports a single locale, LOCALE_SYSTEM_DEFAULT. Setting it succeeds without
// storing anything, and any other value is refused, so GetLocaleID can return a constant.
class CommonIface final : public InterfaceObject<IOPCCommon, COPCServer> {
public:
    using InterfaceObject::InterfaceObject;
    HRESULT SetLocaleID(LCID dwLcid) override {
        Trace(u"IOPCCommon::SetLocaleID");
        return dwLcid == LOCALE_SYSTEM_DEFAULT ? S_OK : E_INVALIDARG;
    }
    HRESULT GetLocaleID(LCID* pdwLcid) override {
        Trace(u"IOPCCommon::GetLocaleID");
        if (!pdwLcid) {
            return E_INVALIDARG;
        }
        *pdwLcid = LOCALE_SYSTEM_DEFAULT;
        return S_OK;
    }
    HRESULT QueryAvailableLocaleIDs(DWORD* pdwCount, LCID** pdwLcid) override {
        Trace(u"IOPCCommon::QueryAvailableLocaleIDs");
        if (pdwLcid) {
            *pdwLcid = nullptr;
        }
        if (!pdwCount || !pdwLcid) {
            return E_INVALIDARG;
        }
        // The array comes from the COM task allocator because the client frees it with
        // CoTaskMemFree. On failure the count is set to 0 to agree with the null array.
        auto* ids = static_cast<LCID*>(CoTaskMemAlloc(sizeof(LCID)));
        if (!ids) {
            *pdwCount = 0;
            return E_OUTOFMEMORY;
        }
        ids[0] = LOCALE_SYSTEM_DEFAULT;
        *pdwCount = 1;
        *pdwLcid = ids;
        return S_OK;
    }
    HRESULT GetErrorString(HRESULT dwError, LPWSTR* ppString) override {
        Trace(u"IOPCCommon::GetErrorString");
        return owner()->GetErrorString(dwError, ppString);
    }
    HRESULT SetClientName(LPCWSTR szName) override {
        Trace(u"IOPCCommon::SetClientName");
        return owner()->SetClientName(szName);
    }
};

// A connection offers one connection point, the one for IOPCShutdown. Data callbacks are advised
// on the groups, which have a container of their own.
class ServerContainer final : public InterfaceObject<IConnectionPointContainer, COPCServer> {
public:
    using InterfaceObject::InterfaceObject;
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override {
        Trace(u"COPCServer::IConnectionPointContainer::EnumConnectionPoints");
        if (!ppEnum) {
            return E_INVALIDARG;
        }
        *ppEnum = nullptr;
        auto* e = new (std::nothrow) ConnectionPointEnumerator(owner()->shutdownPoint());
        if (!e) {
            return E_OUTOFMEMORY;
        }
        e->AddRef();
        *ppEnum = e;
        return S_OK;
    }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override {
        Trace(u"COPCServer::IConnectionPointContainer::FindConnectionPoint");
        if (!ppCP) {
            return E_INVALIDARG;
        }
        *ppCP = nullptr;
        if (!IsEqualIID(riid, IID_IOPCShutdown)) {
            return CONNECT_E_NOCONNECTION;
        }
        IConnectionPoint* cp = owner()->shutdownPoint();
        // shutdownPoint() returns a borrowed pointer, so the reference that the client will
        // release is added here.
        cp->AddRef();
        *ppCP = cp;
        return S_OK;
    }
};

// The shutdown connection point: its own small object whose references are the connection's.
class ShutdownPoint final : public IConnectionPoint, public InterfaceObjectBase {
public:
    explicit ShutdownPoint(COPCServer* owner) : owner_(owner) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) {
            return E_INVALIDARG;
        }
        *ppv = nullptr;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IConnectionPoint)) {
            AddRef();
            *ppv = static_cast<IConnectionPoint*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    // The point is a member of the connection and shares its count. A client holding only this
    // interface therefore keeps the whole connection alive, and owner_ needs no reference of its
    // own, which would be a cycle.
    ULONG AddRef() override { return owner_->AddRef(); }
    ULONG Release() override { return owner_->Release(); }
    // The class has two bases, so the cast picks the IConnectionPoint part before the address
    // becomes a void pointer and loses its type.
    void* InterfacePointer() override { return static_cast<IConnectionPoint*>(this); }

    HRESULT GetConnectionInterface(IID* pIID) override {
        Trace(u"COPCServer::IConnectionPoint::GetConnectionInterface");
        if (!pIID) {
            return E_INVALIDARG;
        }
        *pIID = IID_IOPCShutdown;
        return S_OK;
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override {
        if (!ppCPC) {
            return E_INVALIDARG;
        }
        *ppCPC = owner_->container();
        if (!*ppCPC) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override {
        Trace(u"COPCServer::IConnectionPoint::Advise");
        return owner_->AdviseShutdown(pUnkSink, pdwCookie);
    }
    HRESULT Unadvise(DWORD dwCookie) override {
        Trace(u"COPCServer::IConnectionPoint::Unadvise");
        return owner_->UnadviseShutdown(dwCookie);
    }
    HRESULT EnumConnections(IEnumConnections** ppEnum) override {
        Trace(u"COPCServer::IConnectionPoint::EnumConnections");
        if (ppEnum) {
            *ppEnum = nullptr;
        }
        return E_NOTIMPL;
    }

private:
    COPCServer* owner_;
};

}  // namespace

// Creates the connection and gives the client its first reference through QueryInterface. The
// toolkit learns of it only at the end, once the interface exists and, in free-threaded mode, both
// workers run.
HRESULT COPCServer::Create(REFIID riid, void** ppv) {
    if (!ppv) {
        return E_INVALIDARG;
    }
    *ppv = nullptr;
    auto* server = new (std::nothrow) COPCServer();
    if (!server) {
        return E_OUTOFMEMORY;
    }
    HRESULT hr = server->QueryInterface(riid, ppv);
    if (FAILED(hr)) {
        // QueryInterface adds a reference only on success, so nobody holds the object here and it
        // can be deleted directly, without Teardown.
        delete server;
        return hr;
    }
    if (TK().threading.load() == ThreadingMode::FreeThreaded) {
        // Both workers get the same handler; which one runs a message depends on where it was
        // posted. The raw pointer adds no reference, so HandleMessage takes one for itself.
        auto handler = [server](UINT msg) { server->HandleMessage(msg); };
        if (!server->worker_.Start(handler) || !server->ioWorker_.Start(handler)) {
            // Releasing the client's only reference goes through Destroy, which also stops the
            // first worker if only the second failed to start.
            static_cast<IUnknown*>(*ppv)->Release();
            *ppv = nullptr;
            return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
        }
    }
    TK().AddConnection(server);
    return S_OK;
}

COPCServer::COPCServer() {
    CoFileTimeNow(&lastUpdate_);
    shutdownPoint_ = std::make_unique<ShutdownPoint>(this);
}

COPCServer::~COPCServer() = default;

// Finds or creates the object for the interface and adds one reference to the connection. Later
// requests for the same interface get the same pointer. On any failure *ppv stays null and the
// count is unchanged, which Create relies on.
HRESULT COPCServer::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) {
        return E_INVALIDARG;
    }
    *ppv = nullptr;
    void* found = nullptr;
    // Interface objects are created at the first request and kept until the connection dies.
    auto get = [&](void*& slot, auto make) -> HRESULT {
        // The lock covers both the test and the creation, so two threads asking for the same
        // interface at once cannot create two objects for one slot.
        std::lock_guard guard(ifaceLock_);
        if (!slot) {
            InterfaceObjectBase* obj = nullptr;
            try {
                obj = make();
            } catch (const std::bad_alloc&) {
                return E_OUTOFMEMORY;
            }
            if (!obj) {
                return E_NOINTERFACE;
            }
            // ifaces_ owns the object, while the slot only remembers its interface pointer. These
            // pointers stay valid as long as the connection exists, whatever the client releases
            // in between.
            ifaces_.emplace_back(obj);
            slot = obj->InterfacePointer();
        }
        found = slot;
        return S_OK;
    };
    HRESULT hr = S_OK;
    if (IsEqualIID(riid, IID_IUnknown)) {
        Trace(u"COPCServer::QueryInterface(IID_IUnknown)");
        found = static_cast<IUnknown*>(this);
    } else if (IsEqualIID(riid, IID_IOPCCommon)) {
        Trace(u"COPCServer::QueryInterface(IID_IOPCCommon)");
        hr = get(commonIface_, [this] { return new CommonIface(this); });
    } else if (IsEqualIID(riid, IID_IOPCServer)) {
        Trace(u"COPCServer::QueryInterface(IID_IOPCServer)");
        hr = get(serverIface_, [this] { return new ServerIface(this); });
    } else if (IsEqualIID(riid, IID_IConnectionPointContainer)) {
        Trace(u"COPCServer::QueryInterface(IID_IConnectionPointContainer)");
        hr = get(containerIface_, [this] { return new ServerContainer(this); });
    } else if (IsEqualIID(riid, IID_IOPCItemProperties)) {
        Trace(u"COPCServer::QueryInterface(IID_IOPCItemProperties)");
        hr = get(propertiesIface_, [this] { return CreateItemPropertiesInterface(this); });
    } else if (IsEqualIID(riid, IID_IOPCBrowseServerAddressSpace)) {
        Trace(u"COPCServer::QueryInterface(IID_IOPCBrowseServerAddressSpace)");
        hr = get(browseIface_, [this] { return CreateBrowseInterface(this); });
    } else {
        TraceUnknownIid(u"COPCServer::QueryInterface", riid);
        return E_NOINTERFACE;
    }
    if (FAILED(hr)) {
        return hr;
    }
    AddRef();
    *ppv = found;
    return S_OK;
}

ULONG COPCServer::AddRef() {
    Trace(u"COPCServer::AddRef");
    return refs_.fetch_add(1) + 1;
}

ULONG COPCServer::Release() {
    Trace(u"COPCServer::Release");
    // The result is kept in a local because Destroy may delete this object; no member may be read
    // after that call.
    ULONG left = refs_.fetch_sub(1) - 1;
    if (left == 0) {
        Destroy();
    }
    return left;
}

void COPCServer::AddRefInternal() {
    refs_.fetch_add(1);
}

// Works like Release but without the trace line. Both act on the same count, so an internal
// reference keeps the connection alive just as a client's does.
void COPCServer::ReleaseInternal() {
    if (refs_.fetch_sub(1) == 1) {
        Destroy();
    }
}

// Frees the connection unless a worker failed to stop in time. In that case the memory is
// deliberately left allocated, since the worker may still use it.
void COPCServer::Destroy() {
    if (Teardown() != ConnectionWorker::StopResult::TimedOut) {
        delete this;
    }
}

// Stops the workers, then empties the list and the queues, and finally lets go of the shutdown
// sink. The result tells Destroy whether the object may be deleted.
ConnectionWorker::StopResult COPCServer::Teardown() {
    TK().RemoveConnection(this);
    // A worker that is stuck in a client callback (or a transaction's device call) keeps
    // running on its own; the connection's memory must then stay valid for it, so it is not
    // freed.
    const ConnectionWorker::StopResult stoppedData = worker_.Stop(3000);
    const ConnectionWorker::StopResult stoppedIo = ioWorker_.Stop(3000);
    // The two results are merged with TimedOut ranking above OnWorker. If the data worker reports
    // OnWorker and the I/O worker TimedOut, the result is TimedOut, and the connection is not
    // freed.
    ConnectionWorker::StopResult stopped = stoppedData;
    for (auto result :
         {ConnectionWorker::StopResult::TimedOut, ConnectionWorker::StopResult::OnWorker}) {
        if (stoppedData == result || stoppedIo == result) {
            stopped = result;
            break;
        }
    }

    // Collects one pointer per reference, so a group that is listed and also queued twice appears
    // three times and is released three times.
    std::vector<COPCGroup*> refs;
    {
        std::lock_guard guard(lock_);
        refs.insert(refs.end(), groups_.begin(), groups_.end());
        refs.insert(refs.end(), dueQueue_.begin(), dueQueue_.end());
        refs.insert(refs.end(), txQueue_.begin(), txQueue_.end());
        refs.insert(refs.end(), refreshQueue_.begin(), refreshQueue_.end());
        // A client may still hold a group after its connection is gone. Detaching makes the group
        // forget the connection, so it does not keep a pointer to freed memory.
        for (COPCGroup* g : groups_) {
            g->Detach();
        }
        groups_.clear();
        dueQueue_.clear();
        txQueue_.clear();
        refreshQueue_.clear();
    }
    // The references are dropped after lock_ is released, because the last one may destroy a
    // group, and that should not happen while the list lock is held.
    for (COPCGroup* g : refs) {
        g->ReleaseInternal();
    }
    IOPCShutdown* sink = nullptr;
    {
        std::lock_guard guard(sinkLock_);
        std::swap(sink, shutdownSink_);
    }
    if (sink) {
        sink->Release();
    }
    return stopped;
}

// The caller must hold lock_, and the pointer is borrowed from the list. Groups marked removed are
// found too, so a group still in use can be removed again later with force.
COPCGroup* COPCServer::FindGroup(OPCHANDLE handle) {
    for (COPCGroup* g : groups_) {
        if (g->handle() == handle) {
            return g;
        }
    }
    return nullptr;
}

// A group marked removed no longer blocks its name, even while it stays listed for a client that
// holds it. The except argument leaves one group out of the comparison, so a group does not
// collide with itself.
bool COPCServer::IsGroupNameInUse(std::u16string_view name, const COPCGroup* except) {
    std::lock_guard guard(lock_);
    for (COPCGroup* g : groups_) {
        if (g != except && !g->removed() && g->name() == name) {
            return true;
        }
    }
    return false;
}

// Counts upwards until a name is free: if ServerGroup4 is taken, ServerGroup5 is tried next. The
// counter is not set back, so numbers are not handed out again when groups go. The name is
// reserved only as long as the caller itself holds lock_, as AddGroup does.
std::u16string COPCServer::GenerateGroupName() {
    std::lock_guard guard(lock_);
    for (;;) {
        ++groupNameCounter_;
        char buf[32];
        std::snprintf(buf, sizeof buf, "ServerGroup%d", static_cast<int>(groupNameCounter_));
        std::u16string name(buf, buf + std::char_traits<char>::length(buf));
        // This call locks lock_ a second time on the same thread, so the lock has to be
        // re-entrant.
        if (!IsGroupNameInUse(name)) {
            return name;
        }
    }
}

void COPCServer::AppendGroup(COPCGroup* group) {
    std::lock_guard guard(lock_);
    group->AddRefInternal();
    groups_.push_back(group);
}

// Removes every entry for the group from the three queues and drops one reference per entry. The
// caller must hold lock_ and a reference of its own, or the group could be destroyed in the middle
// of the loop.
void COPCServer::TakeOffQueues(COPCGroup* group) {
    for (auto* q : {&dueQueue_, &txQueue_, &refreshQueue_}) {
        for (auto it = q->begin(); it != q->end();) {
            if (*it == group) {
                it = q->erase(it);
                group->ReleaseInternal();
            } else {
                ++it;
            }
        }
    }
}

// Drops the group's pending data changes and marks it held in one step under lock_. Scan takes the
// same lock, so it cannot queue the group between the two. The caller needs its own reference,
// since the group is written to after the queue's references are gone.
void COPCServer::HoldGroup(COPCGroup* group) {
    std::lock_guard guard(lock_);
    for (auto it = dueQueue_.begin(); it != dueQueue_.end();) {
        if (*it == group) {
            it = dueQueue_.erase(it);
            group->ReleaseInternal();
        } else {
            ++it;
        }
    }
    group->hold_.store(true);
}

// Takes a removed group off the list once no client refers to it.
void COPCServer::OnGroupUnreferenced(COPCGroup* group) {
    bool taken = false;
    {
        std::lock_guard guard(lock_);
        auto it = std::find(groups_.begin(), groups_.end(), group);
        // All conditions are tested again under lock_, because RemoveGroup may have taken the
        // group off first. The list test comes first so that the group is not touched when it is
        // no longer listed. Whoever erases the entry is the one who drops the list's reference.
        if (it != groups_.end() && group->removed() && group->clientRefs() == 0) {
            groups_.erase(it);
            TakeOffQueues(group);
            taken = true;
        }
    }
    if (taken) {
        group->Detach();
        group->ReleaseInternal();
    }
}

// Creates a group, hands the client its interface and adds it to the list. A null name is refused,
// while an empty one asks for a generated name.
HRESULT COPCServer::AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                             OPCHANDLE hClientGroup, LONG* pTimeBias, FLOAT* pPercentDeadband,
                             DWORD dwLCID, OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate,
                             REFIID riid, LPUNKNOWN* ppUnk) {
    if (!szName || !phServerGroup || !pRevisedUpdateRate || !ppUnk) {
        if (ppUnk) {
            *ppUnk = nullptr;
        }
        return E_INVALIDARG;
    }
    *ppUnk = nullptr;
    // Held from the name test to the append, so two calls with the same name cannot both pass the
    // test.
    std::lock_guard guard(lock_);
    std::u16string name;
    if (!*szName) {
        name = GenerateGroupName();
    } else {
        name = szName;
        if (IsGroupNameInUse(name)) {
            return OPC_E_DUPLICATENAME;
        }
    }
    COPCGroup* group = COPCGroup::Create(this);
    if (!group) {
        return E_OUTOFMEMORY;
    }
    group->AddRefInternal();  // keeps it while it is set up
    // The interface is requested before the group is set up and listed, so an unsupported one only
    // needs the set-up reference dropped, which destroys the group.
    HRESULT hr = group->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
    if (FAILED(hr)) {
        group->ReleaseInternal();
        return hr;
    }
    const DWORD rate = TK().serverRate.load();
    // Rounds the requested rate down to a whole multiple of the server rate, but to no less than
    // one tick. With a server rate of 100, a request for 250 gives 250 / 100 = 2 ticks and a
    // revised rate of 200; a request for 0 gives 1 tick and 100. The server rate must not be zero.
    const DWORD ticks = std::max(dwRequestedUpdateRate, rate) / rate;
    const DWORD revised = ticks * rate;
    group->Init(std::move(name), bActive != 0, revised, ticks, hClientGroup,
                pTimeBias ? *pTimeBias : LocalTimeBias(),
                pPercentDeadband ? *pPercentDeadband : 0.0f, dwLCID);
    // Init comes before this step because a listed group can be scanned. From here the list holds
    // its own reference, so the set-up reference can go.
    AppendGroup(group);
    group->ReleaseInternal();
    *phServerGroup = group->handle();
    *pRevisedUpdateRate = revised;
    // A changed rate is still a success: the group exists, and the client reads the rate it got
    // from *pRevisedUpdateRate.
    return revised != dwRequestedUpdateRate ? OPC_S_UNSUPPORTEDRATE : S_OK;
}

HRESULT COPCServer::GetErrorString(HRESULT dwError, LPWSTR* ppString) {
    if (!ppString) {
        return E_INVALIDARG;
    }
    *ppString = nullptr;
    // The copy belongs to the client, which frees it with CoTaskMemFree.
    LPWSTR s = TaskStrDup(ErrorText(dwError));
    if (!s) {
        return E_OUTOFMEMORY;
    }
    *ppString = s;
    return S_OK;
}

HRESULT COPCServer::GetGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) {
    if (ppUnk) {
        *ppUnk = nullptr;
    }
    if (!szName || !*szName || !ppUnk) {
        return E_INVALIDARG;
    }
    std::lock_guard guard(lock_);
    for (COPCGroup* g : groups_) {
        if (!g->removed() && g->name() == szName) {
            // The client's reference is taken while lock_ is held, so the group cannot be taken
            // off the list and destroyed between being found and being returned.
            return g->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
        }
    }
    return E_INVALIDARG;
}

// Fills a task-allocated structure with a task-allocated vendor string; the client frees both.
// *ppServerStatus is set only when everything is complete, so a failure returns null and leaves
// nothing to free.
HRESULT COPCServer::GetStatus(OPCSERVERSTATUS** ppServerStatus) {
    if (!ppServerStatus) {
        return E_INVALIDARG;
    }
    *ppServerStatus = nullptr;
    auto* st = static_cast<OPCSERVERSTATUS*>(CoTaskMemAlloc(sizeof(OPCSERVERSTATUS)));
    if (!st) {
        return E_OUTOFMEMORY;
    }
    st->szVendorInfo = TaskStrDup(TK().VendorInfo());
    if (!st->szVendorInfo) {
        CoTaskMemFree(st);
        return E_OUTOFMEMORY;
    }
    st->ftStartTime = TK().startTime;
    CoFileTimeNow(&st->ftCurrentTime);
    st->ftLastUpdateTime = lastUpdateTime();
    st->dwServerState = static_cast<OPCSERVERSTATE>(TK().serverState.load());
    {
        std::lock_guard guard(lock_);
        st->dwGroupCount = static_cast<DWORD>(groups_.size());
    }
    st->dwBandWidth = 0xFFFFFFFF;
    st->wMajorVersion = TK().majorVersion.load();
    st->wMinorVersion = TK().minorVersion.load();
    st->wBuildNumber = TK().buildNumber.load();
    st->wReserved = 0;
    *ppServerStatus = st;
    return S_OK;
}

// Marks the group removed and, if no client holds it or bForce is set, takes it off the list at
// once. A forced group that clients still hold lives on, detached, until they release it.
HRESULT COPCServer::RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) {
    COPCGroup* group = nullptr;
    bool inUse = false;
    bool taken = false;
    {
        std::lock_guard guard(lock_);
        group = FindGroup(hServerGroup);
        if (!group) {
            return E_INVALIDARG;
        }
        inUse = group->clientRefs() > 0 && !bForce;
        // The mark is set before the count is read again below. If the last client reference goes
        // in between, either that test or OnGroupUnreferenced notices, and lock_ lets only one of
        // them erase the entry.
        group->MarkRemoved();
        // A group still held stays listed until its last reference goes (its Release takes it
        // off); one released meanwhile is taken off here.
        if (!inUse || group->clientRefs() == 0) {
            groups_.erase(std::find(groups_.begin(), groups_.end(), group));
            TakeOffQueues(group);
            taken = true;
        }
    }
    // The group may be used outside the lock only when this call took it off the list, since it
    // then owns the list's reference.
    if (taken) {
        group->Detach();
        group->ReleaseInternal();  // the list's reference
    }
    return inUse ? OPC_S_INUSE : S_OK;
}

// Enumerates a snapshot of the groups, as names or as objects, so later additions and removals do
// not disturb it. The two public scopes give an empty enumerator. An empty result returns S_FALSE
// but still sets *ppUnk, which the client must release.
HRESULT COPCServer::CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, LPUNKNOWN* ppUnk) {
    if (!ppUnk) {
        return E_INVALIDARG;
    }
    *ppUnk = nullptr;
    const bool none = dwScope == OPC_ENUM_PUBLIC_CONNECTIONS || dwScope == OPC_ENUM_PUBLIC;
    AddRefInternal();
    // Carries the reference just added into the enumerator, so the connection outlives an
    // enumerator the client keeps.
    KeepAlive keep(this, [](void* p) { static_cast<COPCServer*>(p)->ReleaseInternal(); });
    size_t count = 0;
    try {
        if (IsEqualIID(riid, IID_IEnumString)) {
            auto names = std::make_shared<std::vector<std::u16string>>();
            if (!none) {
                std::lock_guard guard(lock_);
                for (COPCGroup* g : groups_) {
                    names->push_back(g->name());
                }
            }
            count = names->size();
            auto* e = new StringEnumerator(std::move(names), std::move(keep));
            e->AddRef();
            *ppUnk = e;
        } else if (IsEqualIID(riid, IID_IEnumUnknown)) {
            auto* raw = new std::vector<IUnknown*>();
            // The deleter drops the group references together with the vector. This covers both
            // the enumerator's normal end and an allocation failure on the way to creating it.
            std::shared_ptr<const std::vector<IUnknown*>> groups(
                raw, [](const std::vector<IUnknown*>* v) {
                    for (IUnknown* u : *v) {
                        static_cast<COPCGroup*>(u)->ReleaseInternal();
                    }
                    delete v;
                });
            if (!none) {
                std::lock_guard guard(lock_);
                // With the space reserved, push_back cannot throw, so no reference is taken that
                // the vector, and with it the deleter, does not know about.
                raw->reserve(groups_.size());
                for (COPCGroup* g : groups_) {
                    g->AddRefInternal();
                    raw->push_back(g);
                }
            }
            count = raw->size();
            auto* e = new UnknownEnumerator(std::move(groups), std::move(keep));
            e->AddRef();
            *ppUnk = e;
        } else {
            return E_NOINTERFACE;
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return count == 0 ? S_FALSE : S_OK;
}

HRESULT COPCServer::SetClientName(LPCWSTR szName) {
    if (!szName || !*szName) {
        return E_INVALIDARG;
    }
    std::lock_guard guard(sinkLock_);
    clientName_ = szName;
    return S_OK;
}

// Accepts one sink at a time; a second call gets CONNECT_E_ADVISELIMIT until the first is
// unadvised. The reference from QueryInterface is kept in shutdownSink_. With a single sink the
// cookie can be the constant 1, which UnadviseShutdown checks.
HRESULT COPCServer::AdviseShutdown(IUnknown* sink, DWORD* cookie) {
    if (!sink || !cookie) {
        return E_INVALIDARG;
    }
    std::lock_guard guard(sinkLock_);
    if (shutdownSink_) {
        return CONNECT_E_ADVISELIMIT;
    }
    IOPCShutdown* s = nullptr;
    if (FAILED(sink->QueryInterface(IID_IOPCShutdown, reinterpret_cast<void**>(&s))) || !s) {
        return CONNECT_E_CANNOTCONNECT;
    }
    shutdownSink_ = s;
    *cookie = 1;
    return S_OK;
}

HRESULT COPCServer::UnadviseShutdown(DWORD cookie) {
    if (cookie != 1) {
        return E_INVALIDARG;
    }
    IOPCShutdown* sink = nullptr;
    {
        std::lock_guard guard(sinkLock_);
        if (!shutdownSink_) {
            return CONNECT_E_NOCONNECTION;
        }
        std::swap(sink, shutdownSink_);
    }
    // Released outside sinkLock_, because Release runs client code that may call back into the
    // connection.
    sink->Release();
    return S_OK;
}

IConnectionPoint* COPCServer::shutdownPoint() {
    return static_cast<ShutdownPoint*>(shutdownPoint_.get());
}

// Returns an interface with a reference already added, which the caller must release or pass on,
// as GetConnectionPointContainer does.
IConnectionPointContainer* COPCServer::container() {
    void* p = nullptr;
    if (FAILED(QueryInterface(IID_IConnectionPointContainer, &p))) {
        return nullptr;
    }
    return static_cast<IConnectionPointContainer*>(p);
}

void COPCServer::RequestShutdown(LPCWSTR reason) {
    shuttingDown_.store(true);
    IOPCShutdown* sink = nullptr;
    {
        std::lock_guard guard(sinkLock_);
        sink = shutdownSink_;
        if (sink) {
            // The extra reference keeps the sink alive during the call, even if the client
            // unadvises it meanwhile. The call itself runs without the lock, so the client may
            // unadvise from inside it.
            sink->AddRef();
        }
    }
    if (sink) {
        sink->ShutdownRequest(reason);
        sink->Release();
    }
}

// The lock keeps a reader from seeing half of a new time, since a FILETIME consists of two
// separate 32-bit values.
void COPCServer::SetLastUpdateTime(const FILETIME& ft) {
    std::lock_guard guard(sinkLock_);
    lastUpdate_ = ft;
}

FILETIME COPCServer::lastUpdateTime() {
    std::lock_guard guard(sinkLock_);
    return lastUpdate_;
}

// Tests every group once and queues those that are due. The samples are taken in DueTest under
// lock_; sending is left to the message handler.
void COPCServer::Scan(DWORD now) {
    std::lock_guard guard(lock_);
    for (COPCGroup* g : groups_) {
        if (g->DueTest(now)) {
            g->AddRefInternal();
            dueQueue_.push_back(g);
            // One message is posted per entry. If an entry is taken off the queue before its turn,
            // its message remains: with groups A and B queued and A removed, the first message
            // sends B and the second finds the queue empty.
            worker_.Post(kMsgDataChange);
        }
    }
    lastScanTick_.store(now);
}

// Copies the list with references first and refreshes afterwards, so the client is not called
// under lock_ and the loop is unaffected by groups that come or go.
void COPCServer::RefreshAllGroups() {
    std::vector<COPCGroup*> groups;
    {
        std::lock_guard guard(lock_);
        for (COPCGroup* g : groups_) {
            g->AddRefInternal();
            groups.push_back(g);
        }
    }
    for (COPCGroup* g : groups) {
        g->Refresh();
        g->ReleaseInternal();
    }
}

// Outside free-threaded mode the refresh runs at once on the calling thread. Otherwise it is
// queued for the data worker, and the queue entry holds a reference until PumpRefresh is done.
void COPCServer::StartRefresh(COPCGroup* group) {
    if (!freeThreaded()) {
        group->Refresh();
        return;
    }
    std::lock_guard guard(lock_);
    group->AddRefInternal();
    refreshQueue_.push_back(group);
    worker_.Post(kMsgRefresh);
}

// Transactions go to the I/O worker, so a slow device call does not hold up the data changes and
// refreshes on the other one. The group keeps the transactions themselves; the queue only records
// whose turn it is.
void COPCServer::QueueTransaction(COPCGroup* group) {
    std::lock_guard guard(lock_);
    group->AddRefInternal();
    txQueue_.push_back(group);
    ioWorker_.Post(kMsgTransaction);
}

namespace {
// Passes the queue's reference to the caller, who must drop it with ReleaseInternal. The lock is
// free again on return, so the group's work can call the client without holding it. Null means the
// entry was taken off earlier.
COPCGroup* PopFront(CriticalSection& lock, std::deque<COPCGroup*>& q) {
    std::lock_guard guard(lock);
    if (q.empty()) {
        return nullptr;
    }
    COPCGroup* g = q.front();
    q.pop_front();
    return g;
}
}  // namespace

void COPCServer::PumpDataChange() {
    if (COPCGroup* g = PopFront(lock_, dueQueue_)) {
        g->SendDataChange();
        g->ReleaseInternal();
    }
}

void COPCServer::PumpRefresh() {
    if (COPCGroup* g = PopFront(lock_, refreshQueue_)) {
        g->Refresh();
        g->ReleaseInternal();
    }
}

// Executes one transaction per message, so a group with three pending transactions needs three
// queue entries.
void COPCServer::PumpTransaction() {
    if (COPCGroup* g = PopFront(lock_, txQueue_)) {
        g->ExecuteTransaction();
        g->ReleaseInternal();
    }
}

void COPCServer::HandleMessage(UINT message) {
    // The handler holds the connection while it works, since a client callback may release the
    // client's last reference; a connection already being destroyed is left alone.
    if (!TryAddRef(refs_)) {
        return;
    }
    switch (message) {
        case kMsgDataChange:
            PumpDataChange();
            break;
        case kMsgTransaction:
            PumpTransaction();
            break;
        case kMsgRefresh:
            PumpRefresh();
            break;
        default:
            break;
    }
    // This may be the last reference and delete the connection, so nothing after it may touch a
    // member.
    ReleaseInternal();
}

// Sends fn through the I/O worker first and then the data worker. As long as each worker handles
// its queue in order, fn runs after everything that was waiting on either of them at the time of
// the call.
void COPCServer::AfterQueuedWork(std::function<void()> fn) {
    // The caller holds a reference to the connection until fn has run.
    ioWorker_.PostCall([this, fn = std::move(fn)]() mutable { worker_.PostCall(std::move(fn)); });
}

// For callers that have a pointer but no reference: false means destruction has begun and the
// connection must not be used. On true the caller owes a ReleaseInternal.
bool COPCServer::TryAddRefInternal() {
    return TryAddRef(refs_);
}

}  // namespace tx
