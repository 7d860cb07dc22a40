/*
 * Implements an OPC Data Access group as a COM object that owns a list of items, each bound to a
 * tag in the shared tag database. Client calls enter through small interface objects that forward
 * to COPCGroup. The scan side calls DueTest, which samples the items once the group's countdown
 * runs out, then SendDataChange, which packs the changed ones into a block for Deliver. Refresh
 * samples and sends the active items at once, whether or not they changed. Where locks nest, the
 * order is callback lock, itemsLock_, tag database, item, tag; code added here must keep that
 * order to stay clear of deadlock.
 */
#include "toolkit/com/opc_group.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <unordered_set>

#include "platform/types/taskmem.h"
#include "toolkit/com/callback_block.h"
#include "toolkit/com/enumerators.h"
#include "toolkit/com/group_io.h"
#include "toolkit/com/opc_server.h"
#include "toolkit/toolkit_state.h"

namespace tx {

namespace {

// Both counters are shared by every group in the process, so a handle issued for one group's item
// does not turn up in another group until the 32-bit counter has wrapped.
std::atomic<DWORD> g_nextGroupHandle{1};
std::atomic<DWORD> g_nextItemHandle{1};

// Steps over zero, so zero is never issued as a handle. When the counter wraps, 0xFFFFFFFF is
// followed by a fetch that returns 0, the loop runs once more, and the caller gets 1.
DWORD NextHandle(std::atomic<DWORD>& counter) {
    DWORD h;
    do {
        h = counter.fetch_add(1);
    } while (h == 0);
    return h;
}

// Holds an internal reference on the group's connection for the length of a call.
class OwnerRef {
public:
    // TryAddRefInternal may refuse, and a null pointer is accepted; either way the object ends up
    // empty and the destructor releases nothing. Test it before using the arrow operator, as the
    // callers below do with an E_FAIL return.
    explicit OwnerRef(COPCServer* s) : s_(s && s->TryAddRefInternal() ? s : nullptr) {}
    ~OwnerRef() {
        if (s_) {
            s_->ReleaseInternal();
        }
    }
    // Not copyable, because a second copy would release the same reference again.
    OwnerRef(const OwnerRef&) = delete;
    OwnerRef& operator=(const OwnerRef&) = delete;
    COPCServer* get() const { return s_; }
    explicit operator bool() const { return s_ != nullptr; }
    COPCServer* operator->() const { return s_; }

private:
    COPCServer* s_;
};

// This list has to match the cases in NumericValue. DeadbandChanged ignores NumericValue's result
// for the previous value once this test has passed, so a type added here alone would leave that
// double unset.
bool IsNumericType(VARTYPE vt) {
    switch (vt) {
        case VT_I1:
        case VT_UI1:
        case VT_I2:
        case VT_UI2:
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_R4:
        case VT_R8:
            return true;
        default:
            return false;
    }
}

// Allocates a zeroed CoTaskMem array.
template <class T>
T* TaskArray(DWORD n) {
    // The array is handed to the COM client, which frees it with CoTaskMemFree. Zeroing matters
    // because the item methods fill a result entry only when its item succeeds; the rest reach the
    // client as zeros.
    auto* p = static_cast<T*>(CoTaskMemAlloc(sizeof(T) * n));
    if (p) {
        std::memset(static_cast<void*>(p), 0, sizeof(T) * n);
    }
    return p;
}

// The IEnumOPCItemAttributes enumerator: a snapshot of the group's items when it was created.
struct ItemAttributesSnapshot {
    std::u16string itemId;
    BOOL active;
    OPCHANDLE hClient;
    OPCHANDLE hServer;
    DWORD accessRights;
    VARTYPE requested;
    VARTYPE canonical;
};

// Walks a fixed snapshot, so adding or removing items in the group while a client enumerates
// changes neither the list nor the position. The lock guards the position alone, since the list is
// const.
class ItemAttributesEnumerator final : public ComObject<IEnumOPCItemAttributes> {
public:
    explicit ItemAttributesEnumerator(
        std::shared_ptr<const std::vector<ItemAttributesSnapshot>> items)
        : items_(std::move(items)) {}

    HRESULT Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray, ULONG* pceltFetched) override {
        if (pceltFetched) {
            *pceltFetched = 0;
        }
        // The fetched count may be omitted only when one element is asked for, because otherwise
        // the client could not tell how many array entries are valid.
        if (!ppItemArray || (!pceltFetched && celt != 1)) {
            return E_INVALIDARG;
        }
        *ppItemArray = nullptr;
        if (celt == 0) {
            return S_OK;
        }
        std::lock_guard guard(lock_);
        // With five items and the position at 3, a request for 4 gives min(4, 2) = 2 entries and
        // S_FALSE. The position never passes the size, so the unsigned subtraction cannot wrap.
        const size_t n = std::min<size_t>(celt, items_->size() - pos_);
        if (n == 0) {
            return S_FALSE;
        }
        auto* out = TaskArray<OPCITEMATTRIBUTES>(static_cast<DWORD>(n));
        if (!out) {
            return E_OUTOFMEMORY;
        }
        for (size_t i = 0; i < n; ++i) {
            const auto& s = (*items_)[pos_ + i];
            auto& a = out[i];
            a.szAccessPath = nullptr;
            a.szItemID = TaskStrDup(s.itemId);
            if (!a.szItemID) {
                // Entry i has no string yet, so only the strings before it are freed. The other
                // fields filled so far own no memory, and the position has not moved, so the
                // client can repeat the call.
                for (size_t j = 0; j < i; ++j) {
                    CoTaskMemFree(out[j].szItemID);
                }
                CoTaskMemFree(out);
                return E_OUTOFMEMORY;
            }
            a.bActive = s.active;
            a.hClient = s.hClient;
            a.hServer = s.hServer;
            a.dwAccessRights = s.accessRights;
            a.dwBlobSize = 0;
            a.pBlob = nullptr;
            a.vtRequestedDataType = s.requested;
            a.vtCanonicalDataType = s.canonical;
            a.dwEUType = OPC_NOENUM;
            VariantInit(&a.vEUInfo);
        }
        // Moved only after every string has been copied, so a failed call loses no elements.
        pos_ += n;
        *ppItemArray = out;
        if (pceltFetched) {
            *pceltFetched = static_cast<ULONG>(n);
        }
        return n == celt ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG celt) override {
        std::lock_guard guard(lock_);
        size_t left = items_->size() - pos_;
        // A skip past the end stops at the end and returns S_FALSE: with five items and the
        // position at 3, Skip(4) leaves it at 5.
        pos_ += std::min<size_t>(celt, left);
        return celt <= left ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        std::lock_guard guard(lock_);
        pos_ = 0;
        return S_OK;
    }
    HRESULT Clone(IEnumOPCItemAttributes** ppEnum) override {
        if (!ppEnum) {
            return E_INVALIDARG;
        }
        *ppEnum = nullptr;
        auto* e = new (std::nothrow) ItemAttributesEnumerator(items_);
        if (!e) {
            return E_OUTOFMEMORY;
        }
        // Called before the pointer is handed out, so the client receives one reference of its
        // own.
        e->AddRef();
        *ppEnum = e;
        return S_OK;
    }

private:
    // Shared with clones rather than copied. The list stays alive until the last enumerator using
    // it is gone.
    std::shared_ptr<const std::vector<ItemAttributesSnapshot>> items_;
    std::mutex lock_;
    size_t pos_ = 0;
};

// The interface objects are thin adapters: each call is traced and passed to the group with its
// arguments unchanged. Argument checks and locking belong in the COPCGroup methods.
class GroupStateIface final : public InterfaceObject<IOPCGroupStateMgt, COPCGroup> {
public:
    using InterfaceObject::InterfaceObject;
    HRESULT GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                     FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup,
                     OPCHANDLE* phServerGroup) override {
        Trace(u"IOPCGroupStateMgt::GetState");
        return owner()->GetState(pUpdateRate, pActive, ppName, pTimeBias, pPercentDeadband, pLCID,
                                 phClientGroup, phServerGroup);
    }
    HRESULT SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive,
                     LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD* pLCID,
                     OPCHANDLE* phClientGroup) override {
        Trace(u"IOPCGroupStateMgt::SetState");
        return owner()->SetState(pRequestedUpdateRate, pRevisedUpdateRate, pActive, pTimeBias,
                                 pPercentDeadband, pLCID, phClientGroup);
    }
    HRESULT SetName(LPCWSTR szName) override {
        Trace(u"IOPCGroupStateMgt::SetName");
        return owner()->SetName(szName);
    }
    HRESULT CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override {
        Trace(u"IOPCGroupStateMgt::CloneGroup");
        return owner()->CloneGroup(szName, riid, ppUnk);
    }
};

class ItemMgtIface final : public InterfaceObject<IOPCItemMgt, COPCGroup> {
public:
    using InterfaceObject::InterfaceObject;
    HRESULT AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                     HRESULT** ppErrors) override {
        Trace(u"IOPCItemMgt::AddItems");
        return owner()->AddItems(dwCount, pItemArray, ppAddResults, ppErrors);
    }
    HRESULT ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                          OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) override {
        Trace(u"IOPCItemMgt::ValidateItems");
        return owner()->ValidateItems(dwCount, pItemArray, bBlobUpdate, ppValidationResults,
                                      ppErrors);
    }
    HRESULT RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) override {
        Trace(u"IOPCItemMgt::RemoveItems");
        return owner()->RemoveItems(dwCount, phServer, ppErrors);
    }
    HRESULT SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive,
                           HRESULT** ppErrors) override {
        Trace(u"IOPCItemMgt::SetActiveState");
        return owner()->SetActiveState(dwCount, phServer, bActive, ppErrors);
    }
    HRESULT SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient,
                             HRESULT** ppErrors) override {
        Trace(u"IOPCItemMgt::SetClientHandles");
        return owner()->SetClientHandles(dwCount, phServer, phClient, ppErrors);
    }
    HRESULT SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes,
                         HRESULT** ppErrors) override {
        Trace(u"IOPCItemMgt::SetDatatypes");
        return owner()->SetDatatypes(dwCount, phServer, pRequestedDatatypes, ppErrors);
    }
    HRESULT CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk) override {
        Trace(u"IOPCItemMgt::CreateEnumerator");
        return owner()->CreateEnumerator(riid, ppUnk);
    }
};

class GroupContainer final : public InterfaceObject<IConnectionPointContainer, COPCGroup> {
public:
    using InterfaceObject::InterfaceObject;
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override {
        Trace(u"COPCGroup::IConnectionPointContainer::EnumConnectionPoints");
        if (!ppEnum) {
            return E_INVALIDARG;
        }
        *ppEnum = nullptr;
        // A client can still hold this interface after the group has been removed, so the state is
        // tested on each call, not just when the interface is obtained.
        if (owner()->removed()) {
            return E_FAIL;
        }
        auto* e = new (std::nothrow) ConnectionPointEnumerator(owner()->dataCallbackPoint());
        if (!e) {
            return E_OUTOFMEMORY;
        }
        e->AddRef();
        *ppEnum = e;
        return S_OK;
    }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override {
        Trace(u"COPCGroup::IConnectionPointContainer::FindConnectionPoint");
        if (!ppCP) {
            return E_INVALIDARG;
        }
        *ppCP = nullptr;
        if (owner()->removed()) {
            return E_FAIL;
        }
        // The data callback is the one connection point offered here. The older IDataObject route
        // has its own interface, obtained from the group's QueryInterface.
        if (!IsEqualIID(riid, IID_IOPCDataCallback)) {
            return CONNECT_E_NOCONNECTION;
        }
        IConnectionPoint* cp = owner()->dataCallbackPoint();
        // This counts on the group, because the connection point forwards its reference counting
        // there.
        cp->AddRef();
        *ppCP = cp;
        return S_OK;
    }
};

// The connection point has no lifetime of its own. The group owns it, and each reference a client
// takes on it is a reference on the group, which keeps both alive together.
class DataCallbackPoint final : public IConnectionPoint, public InterfaceObjectBase {
public:
    explicit DataCallbackPoint(COPCGroup* owner) : owner_(owner) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) {
            return E_INVALIDARG;
        }
        *ppv = nullptr;
        // Answers for its own two interfaces only and does not forward other requests to the
        // group. A client gets from here to the group through GetConnectionPointContainer.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IConnectionPoint)) {
            AddRef();
            *ppv = static_cast<IConnectionPoint*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return owner_->AddRef(); }
    ULONG Release() override { return owner_->Release(); }
    // The cast picks the IConnectionPoint base. The class has two bases, so a void pointer made
    // from the bare object pointer could address the wrong one.
    void* InterfacePointer() override { return static_cast<IConnectionPoint*>(this); }

    HRESULT GetConnectionInterface(IID* pIID) override {
        Trace(u"COPCGroup::IConnectionPoint::GetConnectionInterface");
        if (!pIID) {
            return E_INVALIDARG;
        }
        *pIID = IID_IOPCDataCallback;
        return S_OK;
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override {
        Trace(u"COPCGroup::IConnectionPoint::GetConnectionPointContainer");
        if (!ppCPC) {
            return E_INVALIDARG;
        }
        *ppCPC = owner_->container();
        // The pointer already carries the reference that QueryInterface took inside container(),
        // so no further AddRef is needed here.
        return *ppCPC ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override {
        Trace(u"COPCGroup::IConnectionPoint::Advise");
        return owner_->AdviseDataCallback(pUnkSink, pdwCookie);
    }
    HRESULT Unadvise(DWORD dwCookie) override {
        Trace(u"COPCGroup::IConnectionPoint::Unadvise");
        return owner_->UnadviseDataCallback(dwCookie);
    }
    HRESULT EnumConnections(IEnumConnections** ppEnum) override {
        Trace(u"COPCGroup::IConnectionPoint::EnumConnections");
        if (ppEnum) {
            *ppEnum = nullptr;
        }
        return E_NOTIMPL;
    }

private:
    // A plain pointer, not a counted one: the group owns this object, and a counted reference back
    // would keep the group alive for good.
    COPCGroup* owner_;
};

// The per-item argument rules shared by the item methods: outputs cleared first, E_INVALIDARG
// for a zero count, a null input array or a null output.
template <class... Outs>
bool ItemArgsInvalid(DWORD count, const void* input, Outs**... outs) {
    ((outs ? (*outs = nullptr, 0) : 0), ...);
    return count == 0 || !input || ((outs == nullptr) || ...);
}

}  // namespace

// --- Items and change detection -------------------------------------------------------------

void OpcItem::OnTagRemoved() {
    // The item stays in its group with a null tag, and its handle remains valid. Code that uses an
    // item's tag therefore has to test it for null while holding the item's lock.
    std::lock_guard guard(lock);
    tag = nullptr;
    error = OPC_E_UNKNOWNITEMID;
}

// Tells whether a type can be requested for a tag, by trying the conversion on its present value.
bool ValueConvertsTo(const VARIANT& value, VARTYPE vt) {
    VARIANT scratch;
    VariantInit(&scratch);
    HRESULT hr = VariantChangeType(&scratch, &value, 0, vt);
    VariantClear(&scratch);
    // Overflow counts as convertible, since it is a matter of the present value and not of the
    // type. A tag holding 70000 does not fit VT_I2 now, but a later value of 5 would.
    return SUCCEEDED(hr) || hr == DISP_E_OVERFLOW;
}

// A numeric VARIANT as a double, as VariantChangeType to VT_R8 gives it exactly for these
// types; false for any other type.
bool NumericValue(const VARIANT& v, double* out) {
    switch (v.vt) {
        case VT_I1:
            *out = v.cVal;
            return true;
        case VT_UI1:
            *out = v.bVal;
            return true;
        case VT_I2:
            *out = v.iVal;
            return true;
        case VT_UI2:
            *out = v.uiVal;
            return true;
        case VT_I4:
            *out = v.lVal;
            return true;
        case VT_UI4:
            *out = v.ulVal;
            return true;
        case VT_INT:
            *out = v.intVal;
            return true;
        case VT_UINT:
            *out = v.uintVal;
            return true;
        case VT_R4:
            *out = v.fltVal;
            return true;
        case VT_R8:
            *out = v.dblVal;
            return true;
        default:
            return false;
    }
}

// Decides whether the current value c differs enough from the previous value p to be reported. The
// type of p selects the rule: a relative test for numbers, plain comparison for strings and
// booleans.
bool DeadbandChanged(const VARIANT& p, const VARIANT& c, float percentDeadband) {
    if (IsNumericType(p.vt)) {
        double pv, cv;
        // The result needs no check, because IsNumericType has already accepted this type.
        NumericValue(p, &pv);
        if (!NumericValue(c, &cv)) {
            VARIANT cr;
            VariantInit(&cr);
            // A current value of another type is compared as a double if it converts. If it does
            // not, the change of type itself counts as a change.
            if (FAILED(VariantChangeType(&cr, &c, 0, VT_R8))) {
                return true;
            }
            cv = cr.dblVal;
        }
        // The relative test cannot measure NaN or a step from infinity (its ratio is NaN and
        // compares false): there any difference counts, so such a value is never held back.
        if (std::isnan(pv) || std::isnan(cv) || std::isinf(pv)) {
            return !(pv == cv || (std::isnan(pv) && std::isnan(cv)));
        }
        if (pv != 0.0) {
            // The deadband is a percentage of the previous value, not of a fixed range. From 50 to
            // 51 gives 2 percent, which is reported with a deadband of 1 but not with a deadband
            // of 2, since the test is strictly greater. The absolute value makes it work alike for
            // negative numbers.
            return std::fabs((cv - pv) / pv * 100.0) > percentDeadband;
        }
        // No ratio can be taken from zero, so any step away from it counts as a change, whatever
        // the deadband.
        return cv != 0.0;
    }
    if (p.vt == VT_BSTR) {
        if (c.vt != VT_BSTR) {
            return true;
        }
        // A null BSTR stands for an empty string by COM convention, so null and empty compare
        // equal here.
        std::u16string_view a = p.bstrVal ? std::u16string_view(p.bstrVal) : std::u16string_view();
        std::u16string_view b = c.bstrVal ? std::u16string_view(c.bstrVal) : std::u16string_view();
        return a != b;
    }
    if (p.vt == VT_BOOL) {
        // Compared as truth values: 1 and VARIANT_TRUE (-1) are the same state, although the
        // stored numbers differ.
        return c.vt != VT_BOOL || (p.boolVal != 0) != (c.boolVal != 0);
    }
    // Other types have no comparison rule here and are reported on each sample.
    return true;
}

// --- Group object ---------------------------------------------------------------------------

COPCGroup* COPCGroup::Create(COPCServer* server) {
    // The new group starts without any reference. The caller must take one before passing it on,
    // as CloneGroup does with AddRefInternal.
    return new (std::nothrow) COPCGroup(server);
}

COPCGroup::COPCGroup(COPCServer* server) : handle_(NextHandle(g_nextGroupHandle)), owner_(server) {
    dataPoint_ = std::make_unique<DataCallbackPoint>(this);
}

COPCGroup::~COPCGroup() {
    // Transactions go first because they can refer to the items deleted in the next step.
    DestroyTransactions(this);
    DestroyItems();
    IOPCDataCallback* cb = nullptr;
    {
        std::lock_guard guard(cbLock_);
        // The pointer is taken out under the lock but released after it. Release runs client code,
        // which should not be called with the lock held.
        std::swap(cb, dataCallback_);
    }
    if (cb) {
        cb->Release();
    }
    for (auto*& sink : adviseSinks) {
        if (sink) {
            sink->Release();
            sink = nullptr;
        }
    }
}

void COPCGroup::DestroyItems() {
    std::lock_guard guard(itemsLock_);
    auto& db = TK().db;
    for (OpcItem* item : items_) {
        // The item has to leave its tag's links before it is deleted, or the database would keep a
        // pointer to freed memory.
        db.Unlink(item);
        delete item;
    }
    items_.clear();
    itemsByHandle_.clear();
}

void COPCGroup::Init(std::u16string name, bool active, DWORD revisedRate, DWORD ticks,
                     OPCHANDLE hClientGroup, LONG timeBias, FLOAT deadband, LCID lcid) {
    std::lock_guard guard(itemsLock_);
    {
        std::lock_guard nameGuard(nameLock_);
        name_ = std::move(name);
    }
    active_.store(active);
    revisedRate_ = revisedRate;
    // At least one tick, because DueTest decrements the countdown before testing it for zero.
    // Starting from 0, the unsigned value would wrap to 0xFFFFFFFF and the group would not come
    // due for billions of calls.
    ticks_ = std::max<DWORD>(ticks, 1);
    countdown_ = ticks_;
    hClientGroup_ = hClientGroup;
    timeBias_ = timeBias;
    deadband_ = deadband;
    lcid_ = lcid;
}

std::u16string COPCGroup::name() const {
    // The name has a small lock of its own, so it can be read without waiting for itemsLock_,
    // which is held while all items are sampled.
    std::lock_guard guard(nameLock_);
    return name_;
}

HRESULT COPCGroup::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) {
        return E_INVALIDARG;
    }
    *ppv = nullptr;
    enum Kind { kState, kItems, kContainer, kSync, kAsync2, kData, kAsync };
    Kind kind;
    if (IsEqualIID(riid, IID_IUnknown)) {
        Trace(u"COPCGroup::QueryInterface(IID_IUnknown)");
        // IUnknown is answered with the group itself, so each request on the group for it yields
        // the same pointer, as COM's identity rule demands.
        AddRef();
        *ppv = static_cast<IUnknown*>(this);
        return S_OK;
    } else if (IsEqualIID(riid, IID_IOPCGroupStateMgt)) {
        Trace(u"COPCGroup::QueryInterface(IID_IOPCGroupStateMgt)");
        kind = kState;
    } else if (IsEqualIID(riid, IID_IOPCItemMgt)) {
        Trace(u"COPCGroup::QueryInterface(IID_IOPCItemMgt)");
        kind = kItems;
    } else if (IsEqualIID(riid, IID_IConnectionPointContainer)) {
        Trace(u"COPCGroup::QueryInterface(IID_IConnectionPointContainer)");
        kind = kContainer;
    } else if (IsEqualIID(riid, IID_IOPCSyncIO)) {
        Trace(u"COPCGroup::QueryInterface(IID_IOPCSyncIO)");
        kind = kSync;
    } else if (IsEqualIID(riid, IID_IOPCAsyncIO2)) {
        Trace(u"COPCGroup::QueryInterface(IID_IOPCAsyncIO2)");
        kind = kAsync2;
    } else if (IsEqualIID(riid, IID_IDataObject)) {
        Trace(u"COPCGroup::QueryInterface(IID_IDataObject)");
        kind = kData;
    } else if (IsEqualIID(riid, IID_IOPCAsyncIO)) {
        Trace(u"COPCGroup::QueryInterface(IID_IOPCAsyncIO)");
        kind = kAsync;
    } else {
        TraceUnknownIid(u"COPCGroup::QueryInterface", riid);
        return E_NOINTERFACE;
    }
    void* found = nullptr;
    {
        // Interface objects are created on first request and then kept for the life of the group.
        // The lock makes two threads asking for the same interface share one object.
        std::lock_guard guard(ifaceLock_);
        auto it = ifaceByKind_.find(kind);
        if (it != ifaceByKind_.end()) {
            found = it->second;
        } else {
            InterfaceObjectBase* obj = nullptr;
            try {
                switch (kind) {
                    case kState:
                        obj = new GroupStateIface(this);
                        break;
                    case kItems:
                        obj = new ItemMgtIface(this);
                        break;
                    case kContainer:
                        obj = new GroupContainer(this);
                        break;
                    default:
                        // The synchronous, asynchronous and data object interfaces are made
                        // elsewhere; a null result is reported to the client as an unsupported
                        // interface.
                        obj = CreateGroupIoInterface(this, riid);
                        break;
                }
                if (!obj) {
                    return E_NOINTERFACE;
                }
                ifaces_.emplace_back(obj);
                // The interface pointer is stored separately because it need not equal the
                // object's own address when the class has several bases.
                found = obj->InterfacePointer();
                ifaceByKind_.emplace(kind, found);
            } catch (const std::bad_alloc&) {
                return E_OUTOFMEMORY;
            }
        }
    }
    // The group is counted, not the interface object, so all its interfaces share one lifetime.
    AddRef();
    *ppv = found;
    return S_OK;
}

ULONG COPCGroup::AddRef() {
    Trace(u"COPCGroup::AddRef");
    // Each client reference is counted twice, in the client count and in the total. The client
    // count tells when the last client has let go; the total, which also includes internal
    // references, decides when the object is deleted.
    totalRefs_.fetch_add(1);
    return clientRefs_.fetch_add(1) + 1;
}

ULONG COPCGroup::Release() {
    Trace(u"COPCGroup::Release");
    ULONG left = clientRefs_.fetch_sub(1) - 1;
    // Losing the last client reference matters to the connection only after the group was removed.
    // Otherwise the group lives on for as long as internal references hold it.
    if (left == 0 && removed_.load()) {
        COPCServer* s;
        {
            std::lock_guard guard(ownerLock_);
            s = owner_;
        }
        // The connection may be going away; it then detaches the group itself.
        OwnerRef conn(s);
        if (conn) {
            conn->OnGroupUnreferenced(this);
        }
    }
    // Comes last because it can delete the group. Until then this call's share of the total keeps
    // the object valid while the connection is told. The return value is a local, so reading it
    // afterwards touches no member.
    ReleaseInternal();
    return left;
}

void COPCGroup::AddRefInternal() {
    totalRefs_.fetch_add(1);
}

void COPCGroup::ReleaseInternal() {
    if (totalRefs_.fetch_sub(1) == 1) {
        delete this;
    }
}

void COPCGroup::Detach() {
    // Both changes are made under one lock. Afterwards owner() gives null and removed() is true,
    // so calls that need the connection return E_FAIL even though clients may still hold the
    // group.
    std::lock_guard guard(ownerLock_);
    owner_ = nullptr;
    removed_.store(true);
}

COPCServer* COPCGroup::owner() {
    std::lock_guard guard(ownerLock_);
    return owner_;
}

size_t COPCGroup::itemCount() {
    std::lock_guard guard(itemsLock_);
    return items_.size();
}

// Takes no lock. The caller must hold itemsLock_, both for the lookup and for as long as it uses
// the returned item, because RemoveItems deletes items under that lock.
OpcItem* COPCGroup::FindItem(OPCHANDLE h) {
    auto it = itemsByHandle_.find(h);
    return it == itemsByHandle_.end() ? nullptr : it->second;
}

IConnectionPoint* COPCGroup::dataCallbackPoint() {
    return static_cast<DataCallbackPoint*>(dataPoint_.get());
}

IConnectionPointContainer* COPCGroup::container() {
    void* p = nullptr;
    // The interface object is created here if no client has asked for it yet. On success the
    // caller owns one reference.
    if (FAILED(QueryInterface(IID_IConnectionPointContainer, &p))) {
        return nullptr;
    }
    return static_cast<IConnectionPointContainer*>(p);
}

// --- IOPCGroupStateMgt ----------------------------------------------------------------------

HRESULT COPCGroup::GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                            FLOAT* pPercentDeadband, LCID* pLCID, OPCHANDLE* phClientGroup,
                            OPCHANDLE* phServerGroup) {
    if (ppName) {
        *ppName = nullptr;
    }
    if (!pUpdateRate || !pActive || !ppName || !pTimeBias || !pPercentDeadband || !pLCID ||
        !phClientGroup || !phServerGroup) {
        return E_INVALIDARG;
    }
    if (removed()) {
        return E_FAIL;
    }
    // The copy is made before itemsLock_ is taken, and before any other output is written, so
    // running out of memory leaves those outputs untouched. The client frees the string.
    LPWSTR name = TaskStrDup(this->name());
    if (!name) {
        return E_OUTOFMEMORY;
    }
    std::lock_guard guard(itemsLock_);
    *pUpdateRate = revisedRate_;
    *pActive = active_.load() ? TRUE : FALSE;
    *ppName = name;
    *pTimeBias = timeBias_;
    *pPercentDeadband = deadband_;
    *pLCID = lcid_;
    *phClientGroup = hClientGroup_;
    *phServerGroup = handle_;
    return S_OK;
}

HRESULT COPCGroup::SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive,
                            LONG* pTimeBias, FLOAT* pPercentDeadband, LCID*,
                            OPCHANDLE* phClientGroup) {
    if (!pRevisedUpdateRate) {
        return E_INVALIDARG;
    }
    if (removed()) {
        return E_FAIL;
    }
    OwnerRef conn(owner());
    if (!conn) {
        return E_FAIL;
    }
    // The group stays on hold until the end of this method, and DueTest returns false meanwhile,
    // so the scan does not sample with half of the new settings.
    conn->HoldGroup(this);  // drops a due data change and sets the hold flag
    HRESULT hr = S_OK;
    bool startRefresh = false;
    {
        std::lock_guard guard(itemsLock_);
        // A null input pointer means that the setting is left as it is.
        if (pTimeBias) {
            timeBias_ = *pTimeBias;
        }
        if (pPercentDeadband) {
            deadband_ = *pPercentDeadband;
        }
        if (phClientGroup) {
            hClientGroup_ = *phClientGroup;
        }
        if (pRequestedUpdateRate) {
            const DWORD rate = TK().serverRate.load();
            // The rate is rounded down to a multiple of the server rate, with one tick as the
            // minimum. With a server rate of 100, a request for 250 gives 2 ticks and a revised
            // rate of 200, and a request for 30 gives 1 tick and 100; both return
            // OPC_S_UNSUPPORTEDRATE, which is still a success code. The server rate must not be
            // zero.
            ticks_ = std::max(*pRequestedUpdateRate, rate) / rate;
            revisedRate_ = ticks_ * rate;
            if (revisedRate_ != *pRequestedUpdateRate) {
                hr = OPC_S_UNSUPPORTEDRATE;
            }
        }
        // Only the step from inactive to active starts a refresh. Setting an already active group
        // active again does not.
        startRefresh = pActive && *pActive && !active_.load();
    }
    if (startRefresh) {
        // Called with itemsLock_ released, because a refresh needs that lock itself. That is why
        // the settings are applied in two locked sections.
        conn->StartRefresh(this);
    }
    std::lock_guard guard(itemsLock_);
    if (pActive) {
        active_.store(*pActive != 0);
    }
    // The countdown starts afresh with the new tick count before the hold is lifted, so the next
    // scan sample comes one full period from here.
    countdown_ = ticks_;
    hold_.store(false);
    *pRevisedUpdateRate = revisedRate_;
    return hr;
}

HRESULT COPCGroup::SetName(LPCWSTR szName) {
    if (!szName || !*szName) {
        return E_INVALIDARG;
    }
    if (removed()) {
        return E_FAIL;
    }
    OwnerRef conn(owner());
    if (!conn) {
        return E_FAIL;
    }
    // Held from the name check to the assignment, so two groups of one connection cannot both pass
    // the check and take the same name.
    std::lock_guard guard(conn->lock());
    if (name() == szName) {
        return S_OK;
    }
    if (conn->IsGroupNameInUse(szName, this)) {
        return OPC_E_DUPLICATENAME;
    }
    // Needed as well as the connection lock, because name() reads the string under nameLock_
    // alone.
    std::lock_guard nameGuard(nameLock_);
    name_ = szName;
    return S_OK;
}

HRESULT COPCGroup::CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) {
    if (ppUnk) {
        *ppUnk = nullptr;
    }
    if (!szName || !ppUnk) {
        return E_INVALIDARG;
    }
    if (removed()) {
        return E_FAIL;
    }
    OwnerRef conn(owner());
    if (!conn) {
        return E_FAIL;
    }
    // Stays locked until the clone has joined the group list, so the name chosen or checked here
    // cannot be taken by another group in the meantime.
    std::lock_guard connGuard(conn->lock());
    std::u16string name;
    if (!*szName) {
        name = conn->GenerateGroupName();
    } else {
        name = szName;
        if (conn->IsGroupNameInUse(name)) {
            return OPC_E_DUPLICATENAME;
        }
    }
    COPCGroup* clone = Create(conn.get());
    if (!clone) {
        return E_OUTOFMEMORY;
    }
    clone->AddRefInternal();  // keeps it while it is set up
    // The requested interface is settled before anything is copied, so an unsupported one costs no
    // more than an empty group. On success the client's reference is already in place.
    HRESULT hr = clone->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
    if (FAILED(hr)) {
        clone->ReleaseInternal();
        return hr;
    }
    DWORD rate, ticks;
    OPCHANDLE hClientGroup;
    LONG bias;
    FLOAT deadband;
    LCID lcid;
    {
        std::lock_guard guard(itemsLock_);
        rate = revisedRate_;
        ticks = ticks_;
        hClientGroup = hClientGroup_;
        bias = timeBias_;
        deadband = deadband_;
        lcid = lcid_;
    }
    // The clone takes over the settings but always starts inactive, whatever the state of this
    // group.
    clone->Init(std::move(name), false, rate, ticks, hClientGroup, bias, deadband, lcid);
    // The clone is reachable by nobody else until it joins the group list below, so its own
    // locks are not taken while it is filled.
    {
        std::lock_guard guard(itemsLock_);
        auto& db = TK().db;
        std::lock_guard dbGuard(db.lock());
        try {
            // With the space reserved, adding a pointer to the list below does not allocate. An
            // item whose handle entry then fails is already in the list, so the clone's destructor
            // finds it.
            clone->items_.reserve(items_.size());
            for (OpcItem* src : items_) {
                // Copied items get new server handles, because the handles identify items within
                // their own group. The client handles are carried over unchanged.
                auto* item = new OpcItem(clone, NextHandle(g_nextItemHandle));
                std::lock_guard srcGuard(src->lock);
                item->active = src->active;
                item->changed = src->changed;
                item->hClient = src->hClient;
                item->requestedType = src->requestedType;
                // VariantCopy duplicates strings and arrays, so each group frees its own values.
                VariantCopy(&item->current, &src->current);
                VariantCopy(&item->previous, &src->previous);
                item->quality = src->quality;
                item->timestamp = src->timestamp;
                item->error = src->error;
                clone->items_.push_back(item);
                clone->itemsByHandle_.emplace(item->handle(), item);
                if (src->tag) {
                    item->tag = src->tag;
                    db.Link(src->tag, item);
                }
            }
        } catch (const std::bad_alloc&) {
            static_cast<IUnknown*>(*ppUnk)->Release();
            *ppUnk = nullptr;
            // The client's reference was released just before this flag is set, so that release
            // did not report the group to a connection whose list it never joined. The internal
            // reference released next is the last and deletes the clone.
            clone->MarkRemoved();
            clone->ReleaseInternal();
            return E_OUTOFMEMORY;
        }
    }
    conn->AppendGroup(clone);
    // The setup reference is dropped only after the group has been appended; the client's
    // reference from QueryInterface remains.
    clone->ReleaseInternal();
    return S_OK;
}

// --- IOPCItemMgt ----------------------------------------------------------------------------

HRESULT COPCGroup::Resolve(const OPCITEMDEF& def, Tag** tag) {
    *tag = nullptr;
    // Both callers hold the database lock around this call and around their use of the tag it
    // returns, so the tag cannot be removed in between. A new caller must do the same.
    auto& db = TK().db;
    if (!def.szItemID || !*def.szItemID || !db.IsValidName(def.szItemID)) {
        return OPC_E_INVALIDITEMID;
    }
    Tag* t = db.FindByName(def.szItemID);
    if (!t) {
        return OPC_E_UNKNOWNITEMID;
    }
    if (t->suspended()) {
        return OPC_E_SUSPERR;
    }
    const VARTYPE req = def.vtRequestedDataType;
    // VT_EMPTY asks for the tag's own type, so no conversion test is needed, and neither is one
    // for a request that names that type outright.
    if (req != VT_EMPTY && req != t->canonicalType()) {
        std::lock_guard guard(t->lock());
        if (!ValueConvertsTo(t->value(), req)) {
            return OPC_E_BADTYPE;
        }
    }
    *tag = t;
    return S_OK;
}

HRESULT COPCGroup::AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                            HRESULT** ppErrors) {
    if (ItemArgsInvalid(dwCount, pItemArray, ppAddResults, ppErrors)) {
        return E_INVALIDARG;
    }
    if (removed()) {
        return E_FAIL;
    }
    auto* results = TaskArray<OPCITEMRESULT>(dwCount);
    auto* errors = TaskArray<HRESULT>(dwCount);
    if (!results || !errors) {
        CoTaskMemFree(results);
        CoTaskMemFree(errors);
        return E_OUTOFMEMORY;
    }
    bool allOk = true;
    {
        std::lock_guard guard(itemsLock_);
        auto& db = TK().db;
        std::lock_guard dbGuard(db.lock());
        // Items are handled one by one: a bad definition gets its error code and the others are
        // still added. The call then returns S_FALSE, and the client must look at the error array.
        for (DWORD i = 0; i < dwCount; ++i) {
            const OPCITEMDEF& def = pItemArray[i];
            Tag* tag = nullptr;
            HRESULT hr = Resolve(def, &tag);
            if (SUCCEEDED(hr)) {
                OpcItem* item = nullptr;
                try {
                    item = new OpcItem(this, NextHandle(g_nextItemHandle));
                    items_.push_back(item);
                    try {
                        itemsByHandle_.emplace(item->handle(), item);
                    } catch (...) {
                        // Undoes the list entry when the handle map runs out of memory. The list
                        // and the map must hold the same items, and the item is deleted in the
                        // outer handler.
                        items_.pop_back();
                        throw;
                    }
                } catch (const std::bad_alloc&) {
                    delete item;
                    item = nullptr;
                    hr = E_OUTOFMEMORY;
                }
                if (item) {
                    item->active = def.bActive != 0;
                    item->hClient = def.hClient;
                    item->requestedType = def.vtRequestedDataType;
                    item->tag = tag;
                    // Linking comes after the item has its tag and settings. From here on the
                    // database knows of the item, so it must be unlinked before it is deleted.
                    db.Link(tag, item);
                    results[i].hServer = item->handle();
                    results[i].vtCanonicalDataType = tag->canonicalType();
                    results[i].dwAccessRights = tag->accessRights();
                }
            }
            errors[i] = hr;
            if (hr != S_OK) {
                allOk = false;
            }
        }
    }
    *ppAddResults = results;
    *ppErrors = errors;
    return allOk ? S_OK : S_FALSE;
}

HRESULT COPCGroup::ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL,
                                 OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) {
    if (ItemArgsInvalid(dwCount, pItemArray, ppValidationResults, ppErrors)) {
        return E_INVALIDARG;
    }
    auto* results = TaskArray<OPCITEMRESULT>(dwCount);
    auto* errors = TaskArray<HRESULT>(dwCount);
    if (!results || !errors) {
        CoTaskMemFree(results);
        CoTaskMemFree(errors);
        return E_OUTOFMEMORY;
    }
    // Applies the same checks as AddItems through Resolve but creates no items, so the server
    // handle in each result stays zero. The group's own lock is not needed, as only the tag
    // database is read.
    bool allOk = true;
    auto& db = TK().db;
    std::lock_guard dbGuard(db.lock());
    for (DWORD i = 0; i < dwCount; ++i) {
        Tag* tag = nullptr;
        errors[i] = Resolve(pItemArray[i], &tag);
        if (tag) {
            results[i].vtCanonicalDataType = tag->canonicalType();
            results[i].dwAccessRights = tag->accessRights();
        }
        allOk = allOk && errors[i] == S_OK;
    }
    *ppValidationResults = results;
    *ppErrors = errors;
    return allOk ? S_OK : S_FALSE;
}

HRESULT COPCGroup::RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) {
    if (ItemArgsInvalid(dwCount, phServer, ppErrors)) {
        return E_INVALIDARG;
    }
    if (removed()) {
        return E_FAIL;
    }
    auto* errors = TaskArray<HRESULT>(dwCount);
    if (!errors) {
        return E_OUTOFMEMORY;
    }
    bool allOk = true;
    {
        std::lock_guard guard(itemsLock_);
        std::vector<OpcItem*> gone;
        for (DWORD i = 0; i < dwCount; ++i) {
            auto it = itemsByHandle_.find(phServer[i]);
            if (it == itemsByHandle_.end()) {
                errors[i] = OPC_E_INVALIDHANDLE;
                allOk = false;
                continue;
            }
            gone.push_back(it->second);
            // Erasing the handle at once makes a repeated handle fail: if the same handle is
            // passed twice, the first entry gets S_OK and the second OPC_E_INVALIDHANDLE. It also
            // keeps an item from being deleted twice.
            itemsByHandle_.erase(it);
            errors[i] = S_OK;
        }
        if (!gone.empty()) {
            // The set lets the list be cleaned in one pass, instead of searching the whole list
            // for each removed item.
            std::unordered_set<OpcItem*> goneSet(gone.begin(), gone.end());
            items_.erase(std::remove_if(items_.begin(), items_.end(),
                                        [&](OpcItem* it) { return goneSet.count(it) != 0; }),
                         items_.end());
            // Pending transactions must drop their pointers to these items before the items are
            // deleted below.
            ForgetItemsInTransactions(this, goneSet);
            auto& db = TK().db;
            for (OpcItem* item : gone) {
                db.Unlink(item);
                delete item;
            }
        }
    }
    *ppErrors = errors;
    return allOk ? S_OK : S_FALSE;
}

// Shared loop of the methods that change one property per item. The function runs with itemsLock_
// and the item's lock held, and its result becomes that item's error entry; an unknown handle does
// not stop the others. The result is S_FALSE if any entry differs from S_OK.
template <class Fn>
static HRESULT ForEachItem(COPCGroup* g, DWORD dwCount, const OPCHANDLE* phServer,
                           HRESULT** ppErrors, Fn fn) {
    auto* errors = TaskArray<HRESULT>(dwCount);
    if (!errors) {
        return E_OUTOFMEMORY;
    }
    bool allOk = true;
    {
        std::lock_guard guard(g->itemsLock());
        for (DWORD i = 0; i < dwCount; ++i) {
            OpcItem* item = g->FindItem(phServer[i]);
            if (!item) {
                errors[i] = OPC_E_INVALIDHANDLE;
            } else {
                // Excludes SampleItem and OnTagRemoved while the property is changed, as both take
                // this lock.
                std::lock_guard itemGuard(item->lock);
                errors[i] = fn(item, i);
            }
            allOk = allOk && errors[i] == S_OK;
        }
    }
    *ppErrors = errors;
    return allOk ? S_OK : S_FALSE;
}

HRESULT COPCGroup::SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive,
                                  HRESULT** ppErrors) {
    if (ItemArgsInvalid(dwCount, phServer, ppErrors)) {
        return E_INVALIDARG;
    }
    if (removed()) {
        return E_FAIL;
    }
    return ForEachItem(this, dwCount, phServer, ppErrors, [&](OpcItem* item, DWORD) {
        item->active = bActive != 0;
        return S_OK;
    });
}

HRESULT COPCGroup::SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient,
                                    HRESULT** ppErrors) {
    if (ItemArgsInvalid(dwCount, phServer, ppErrors) || !phClient) {
        return E_INVALIDARG;
    }
    return ForEachItem(this, dwCount, phServer, ppErrors, [&](OpcItem* item, DWORD i) {
        item->hClient = phClient[i];
        return S_OK;
    });
}

HRESULT COPCGroup::SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes,
                                HRESULT** ppErrors) {
    if (ItemArgsInvalid(dwCount, phServer, ppErrors) || !pRequestedDatatypes) {
        return E_INVALIDARG;
    }
    return ForEachItem(this, dwCount, phServer, ppErrors, [&](OpcItem* item, DWORD i) {
        const VARTYPE vt = pRequestedDatatypes[i];
        Tag* tag = item->tag;
        // Without a tag there is no value to try the conversion on, so no type can be accepted.
        if (!tag) {
            return OPC_E_BADTYPE;
        }
        if (vt != VT_EMPTY && vt != tag->canonicalType()) {
            std::lock_guard tagGuard(tag->lock());
            if (!ValueConvertsTo(tag->value(), vt)) {
                return OPC_E_BADTYPE;
            }
        }
        // Reached only when the type has been accepted, so a refused request leaves the previous
        // type in force. The next sample of the item uses the new one.
        item->requestedType = vt;
        return S_OK;
    });
}

HRESULT COPCGroup::CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk) {
    if (!ppUnk) {
        return E_INVALIDARG;
    }
    *ppUnk = nullptr;
    if (removed()) {
        return E_FAIL;
    }
    ItemAttributesEnumerator* e = nullptr;
    try {
        auto snap = std::make_shared<std::vector<ItemAttributesSnapshot>>();
        std::lock_guard guard(itemsLock_);
        auto& db = TK().db;
        // The database lock covers the name lookups, and with itemsLock_ the whole snapshot shows
        // one moment: no item joins or leaves while it is built.
        std::lock_guard dbGuard(db.lock());
        snap->reserve(items_.size());
        for (OpcItem* item : items_) {
            std::lock_guard itemGuard(item->lock);
            ItemAttributesSnapshot s{};
            // An item whose tag is gone is still listed, with its handles, but without an item ID,
            // access rights or canonical type.
            if (item->tag) {
                s.itemId = db.FullName(item->tag);
                s.accessRights = item->tag->accessRights();
                s.canonical = item->tag->canonicalType();
            }
            s.active = item->active ? TRUE : FALSE;
            s.hClient = item->hClient;
            s.hServer = item->handle();
            s.requested = item->requestedType;
            snap->push_back(std::move(s));
        }
        e = new ItemAttributesEnumerator(std::move(snap));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // This temporary reference keeps the enumerator alive across QueryInterface. The release below
    // leaves the client's reference on success, and deletes the enumerator if the interface was
    // refused.
    e->AddRef();
    HRESULT hr = IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IEnumOPCItemAttributes)
                     ? e->QueryInterface(riid, reinterpret_cast<void**>(ppUnk))
                     : E_NOINTERFACE;
    e->Release();
    return hr;
}

// --- IOPCDataCallback connection point ------------------------------------------------------

HRESULT COPCGroup::AdviseDataCallback(IUnknown* sink, DWORD* cookie) {
    if (!sink || !cookie) {
        return E_INVALIDARG;
    }
    if (removed()) {
        return E_FAIL;
    }
    std::lock_guard guard(cbLock_);
    // One callback at a time is allowed for each group, which is why a fixed cookie of 1 is enough
    // to identify it.
    if (dataCallback_) {
        return CONNECT_E_ADVISELIMIT;
    }
    IOPCDataCallback* cb = nullptr;
    if (FAILED(sink->QueryInterface(IID_IOPCDataCallback, reinterpret_cast<void**>(&cb))) || !cb) {
        return CONNECT_E_CANNOTCONNECT;
    }
    // The reference obtained from QueryInterface is kept here and given back by
    // UnadviseDataCallback or by the destructor.
    dataCallback_ = cb;
    *cookie = 1;
    return S_OK;
}

HRESULT COPCGroup::UnadviseDataCallback(DWORD cookie) {
    if (cookie != 1) {
        return E_INVALIDARG;
    }
    // Under the callback lock, so that it never overlaps a callback in progress.
    std::lock_guard guard(cbLock_);
    if (!dataCallback_) {
        return CONNECT_E_NOCONNECTION;
    }
    dataCallback_->Release();
    dataCallback_ = nullptr;
    return S_OK;
}

bool COPCGroup::HasDataCallback() {
    std::lock_guard guard(cbLock_);
    return dataCallback_ != nullptr;
}

IOPCDataCallback* COPCGroup::dataCallback() {
    // Returns the pointer without locking or counting it. The caller must hold the callback lock
    // for as long as it uses the result, or an Unadvise could release the sink.
    return dataCallback_;
}

// --- Scan, data change, refresh -------------------------------------------------------------

void COPCGroup::SampleItem(OpcItem* item) {
    // Reads the tag's value into the item and works out whether there is something to report. It
    // does not clear the changed flag; the senders do that once they pick the item up.
    std::lock_guard guard(item->lock);
    Tag* tag = item->tag;
    if (!tag) {
        item->error = OPC_E_UNKNOWNITEMID;
        return;
    }
    if (tag->suspended()) {
        item->error = OPC_E_SUSPERR;
        return;
    }
    if (!item->active) {
        return;
    }
    item->error = S_OK;
    VARIANT sample;
    VariantInit(&sample);
    WORD quality;
    {
        // Value, quality and timestamp are read under one lock, so they belong to the same update
        // of the tag.
        std::lock_guard tagGuard(tag->lock());
        quality = tag->quality();
        item->timestamp = tag->timestamp();
        const VARTYPE req = item->requestedType;
        if (req != VT_EMPTY && req != tag->canonicalType()) {
            if (FAILED(VariantChangeType(&sample, &tag->value(), 0, req))) {
                VariantInit(&sample);
            }
        } else {
            VariantCopy(&sample, &tag->value());
        }
    }
    // An earlier change has not been sent yet. The flag stays set and the newer value replaces the
    // older one, so a change awaiting delivery is not lost if the value moves back, and the client
    // gets the latest value.
    if (item->changed) {
        item->quality = quality;
        VariantCopy(&item->previous, &sample);
        VariantClear(&item->current);
        // A plain assignment hands over what the sample owns, such as a string, without copying
        // it. The old value was cleared just before, and the sample must not be cleared
        // afterwards.
        item->current = sample;
    } else if (quality != item->quality) {
        // A change of quality is reported whatever the value does; the deadband does not apply to
        // it.
        item->quality = quality;
        VariantCopy(&item->previous, &sample);
        VariantClear(&item->current);
        item->current = sample;
        item->changed = true;
    } else {
        VariantClear(&item->previous);
        // The old current value moves to previous, so current must not be cleared before the
        // sample overwrites it: previous now owns its string or array. The deadband test thus
        // compares this sample with the one before it.
        item->previous = item->current;
        item->current = sample;
        item->changed = DeadbandChanged(item->previous, item->current, deadband_);
    }
}

// Counts down by one per call and samples the items when the count is used up, so a group with 5
// ticks is due on every fifth call. True means the items have been sampled and a data change
// should be sent.
bool COPCGroup::DueTest(DWORD now) {
    if (removed() || hold_.load() || !active_.load()) {
        return false;
    }
    std::lock_guard guard(itemsLock_);
    if (justRefreshed_) {
        justRefreshed_ = false;
        // Unsigned subtraction gives the right interval even when the tick count has wrapped
        // between the two readings.
        const DWORD sinceRefresh = now - lastRefreshTick_;
        const DWORD rate = TK().serverRate.load();
        // Passes over one scan that follows a refresh too closely, so the client does not get two
        // updates in quick succession. With a server rate of 100 and a group rate of 500, 30 ms
        // after the refresh gives 50 < 70 and the scan is skipped; after 60 ms, 50 < 40 is false
        // and it counts. A skipped scan leaves the countdown as it was.
        if (sinceRefresh < rate && 0.1 * revisedRate_ < static_cast<double>(rate - sinceRefresh)) {
            return false;
        }
    }
    if (--countdown_ != 0) {
        return false;
    }
    countdown_ = ticks_;
    for (OpcItem* item : items_) {
        SampleItem(item);
    }
    return true;
}

// Both callers hold the callback lock, which keeps the sink from being released during
// OnDataChange. Without a callback, or with callbacks disabled, the block goes to the data stream
// sinks instead.
void COPCGroup::Deliver(CallbackBlock& block, bool refresh) {
    if (dataCallback_ && asyncEnable_.load()) {
        // The leading zero is the transaction ID, which marks an update that the client did not
        // ask for in a call of its own.
        dataCallback_->OnDataChange(0, hClientGroup_, block.MasterQuality(), block.MasterError(),
                                    block.count, block.handles, block.values, block.qualities,
                                    block.times, block.errors);
        FILETIME now;
        CoFileTimeNow(&now);
        if (OwnerRef conn(owner()); conn) {
            conn->SetLastUpdateTime(now);
        }
    } else {
        SendDataStreams(this, 0, block);
    }
    if (refresh) {
        // Recorded after delivery, so DueTest measures the gap from the time the client actually
        // received the data.
        std::lock_guard guard(itemsLock_);
        justRefreshed_ = true;
        lastRefreshTick_ = GetTickCount();
    }
}

void COPCGroup::SendDataChange() {
    // Held through the callback itself, so an Unadvise on another thread returns only after the
    // client's sink is no longer in use.
    std::lock_guard cbGuard(cbLock_);
    if (removed() || !active_.load()) {
        return;
    }
    const bool toCallback = dataCallback_ && asyncEnable_.load();
    // With nobody listening, the method leaves before touching the changed flags, so the changes
    // are still pending when a client connects later.
    if (!toCallback && !HasDataSinks10()) {
        return;
    }
    CallbackBlock block;
    {
        std::lock_guard guard(itemsLock_);
        // A request to send everything is used up by this one pass. It lifts the changed test but
        // not the others: inactive items and those with a missing or suspended tag are still left
        // out.
        const bool all = sendAll_.exchange(false);
        const bool allocated = block.Allocate(items_.size());
        for (OpcItem* item : items_) {
            std::lock_guard itemGuard(item->lock);
            if (!item->tag || item->tag->suspended() || !item->active || !(item->changed || all)) {
                continue;
            }
            item->changed = false;
            if (allocated) {
                // The block is filled under the locks but delivered after itemsLock_ is released,
                // so other calls on the group's items need not wait for the client.
                block.Push(item->hClient, item->current, item->quality, item->timestamp, S_OK);
            }
        }
        if (!allocated) {
            return;
        }
    }
    if (block.count == 0) {
        return;
    }
    Deliver(block, false);
}

// Unlike SendDataChange, this does not test the group's active flag, since SetState asks for a
// refresh before it stores that flag.
void COPCGroup::Refresh() {
    std::lock_guard cbGuard(cbLock_);
    if (removed()) {
        return;
    }
    const bool toCallback = dataCallback_ && asyncEnable_.load();
    if (!toCallback && !HasDataSinks10()) {
        return;
    }
    CallbackBlock block;
    DWORD revised;
    {
        std::lock_guard guard(itemsLock_);
        revised = revisedRate_;
        if (!block.Allocate(items_.size())) {
            return;
        }
        for (OpcItem* item : items_) {
            {
                // Released before SampleItem is called, because SampleItem takes the same lock
                // itself.
                std::lock_guard itemGuard(item->lock);
                if (!item->tag || item->tag->suspended() || !item->active) {
                    continue;
                }
            }
            SampleItem(item);
            std::lock_guard itemGuard(item->lock);
            // After a callback the item has nothing left to report. For data stream sinks the flag
            // is kept, so the next data change includes the item again.
            if (toCallback) {
                item->changed = false;
            }
            block.Push(item->hClient, item->current, item->quality, item->timestamp, S_OK);
        }
    }
    if (block.count == 0) {
        return;
    }
    // Let the callback fall on the scan's rhythm.
    const DWORD rate = TK().serverRate.load();
    // Milliseconds into the current scan period. With a server rate of 100 and a group rate of 500
    // the limit is 25: at 20 the data goes out at once, at 40 the thread sleeps 60 ms to reach the
    // next scan.
    const DWORD e = (GetTickCount() - TK().lastScanTick.load()) % rate;
    if (e > 0.05 * revised) {
        // The wait is capped at two seconds for slow server rates. The callback lock is held
        // meanwhile, so Advise, Unadvise and data changes for this group wait too.
        Sleep(std::min<DWORD>(rate - e, 2000));
    }
    Deliver(block, true);
}

}  // namespace tx
