/*
 * Keeps a mutex-guarded list of client sinks: Advise appends to it, Unadvise and UnadviseAll take
 * from it, and EnumConnections works on a copy. A sink's QueryInterface and the Release of a
 * removed sink run with the mutex free, so a sink that calls back in here does not deadlock.
 * References to the connection point itself are counted by the owner.
 */
#include "platform/com/connection_point.h"

#include <algorithm>

// Both pointers are stored without AddRef; a counted one to the owner would keep it alive forever.
ConnectionPoint::ConnectionPoint(IUnknown* owner, IConnectionPointContainer* container, REFIID iid,
                                 size_t maxSinks)
    : owner_(owner), container_(container), iid_(iid), maxSinks_(maxSinks) {}

ConnectionPoint::~ConnectionPoint() = default;

HRESULT ConnectionPoint::QueryInterface(REFIID riid, void** ppvObject) {
    if (!ppvObject)
        return E_POINTER;
    *ppvObject = nullptr;
    if (!IsEqualGUID(riid, IID_IUnknown) && !IsEqualGUID(riid, IID_IConnectionPoint))
        return E_NOINTERFACE;
    AddRef();
    *ppvObject = static_cast<IConnectionPoint*>(this);
    return S_OK;
}

ULONG ConnectionPoint::AddRef() {
    return owner_->AddRef();
}
ULONG ConnectionPoint::Release() {
    return owner_->Release();
}

HRESULT ConnectionPoint::GetConnectionInterface(IID* pIID) {
    if (!pIID)
        return E_POINTER;
    *pIID = iid_;
    return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) {
    if (!ppCPC)
        return E_POINTER;
    *ppCPC = container_;
    if (!container_)
        return E_FAIL;
    container_->AddRef();
    return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) {
    if (pdwCookie)
        *pdwCookie = 0;
    if (!pUnkSink || !pdwCookie)
        return E_POINTER;
    {
        std::lock_guard lock(mutex_);
        if (sinks_.size() >= maxSinks_)
            return CONNECT_E_ADVISELIMIT;
    }
    // Asked outside the lock: the sink may live in another process.
    ComPtr<IUnknown> sink;
    // The pointer stored is the one returned for iid_, not pUnkSink, because Sinks() casts it
    // straight to that interface.
    if (FAILED(pUnkSink->QueryInterface(iid_, sink.put_void())) || !sink)
        return CONNECT_E_CANNOTCONNECT;
    std::lock_guard lock(mutex_);
    // Checked again because the mutex was free meanwhile: with maxSinks_ 1, two threads can both
    // pass the first test, and the later one must stop here.
    if (sinks_.size() >= maxSinks_)
        return CONNECT_E_ADVISELIMIT;
    DWORD cookie = nextCookie_++;
    sinks_.push_back(Sink{cookie, std::move(sink)});
    *pdwCookie = cookie;
    return S_OK;
}

HRESULT ConnectionPoint::Unadvise(DWORD dwCookie) {
    ComPtr<IUnknown> released;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(sinks_.begin(), sinks_.end(),
                               [&](const Sink& s) { return s.cookie == dwCookie; });
        if (it == sinks_.end())
            return CONNECT_E_NOCONNECTION;
        // Moving the reference out first leaves erase nothing to release under the mutex.
        released = std::move(it->sink);
        sinks_.erase(it);
    }
    return S_OK;  // `released` goes outside the lock
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** ppEnum) {
    if (!ppEnum)
        return E_POINTER;
    *ppEnum = nullptr;
    std::vector<ConnectDataHolder> items;
    {
        std::lock_guard lock(mutex_);
        for (const auto& s : sinks_)
            items.push_back(ConnectDataHolder{s.sink, s.cookie});
    }
    return CEnumConnections::CreateInto(std::move(items), ppEnum);
}

size_t ConnectionPoint::SinkCount() const {
    std::lock_guard lock(mutex_);
    return sinks_.size();
}

void ConnectionPoint::UnadviseAll() {
    // Declared outside the locked block so the sinks are released after the mutex. nextCookie_ is
    // not reset, so old cookies then get CONNECT_E_NOCONNECTION.
    std::vector<Sink> released;
    {
        std::lock_guard lock(mutex_);
        released.swap(sinks_);
    }
}
