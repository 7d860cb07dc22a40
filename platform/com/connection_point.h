// A ready-made connection point for objects that call back their clients' sinks, and the
// enumerators of connection points and connections.
//
// The connection point lives inside its owner (usually as a member) and shares the owner's
// reference count: AddRef/Release go to the owner, so a client holding the connection point
// keeps the owner alive, and the owner's destruction ends the connection point. It answers
// QueryInterface for IUnknown and IConnectionPoint only (its own identity, as COM requires).
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/com/connection.h"
#include "platform/com/enumerator_impl.h"

class ConnectionPoint final : public IConnectionPoint {
public:
    // owner: the object whose count this one shares; container: what
    // GetConnectionPointContainer returns (normally the owner's container interface);
    // iid: the outgoing interface; maxSinks: further Advises get CONNECT_E_ADVISELIMIT.
    ConnectionPoint(IUnknown* owner, IConnectionPointContainer* container, REFIID iid,
                    size_t maxSinks = static_cast<size_t>(-1));
    ~ConnectionPoint() override;
    ConnectionPoint(const ConnectionPoint&) = delete;
    ConnectionPoint& operator=(const ConnectionPoint&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT GetConnectionInterface(IID* pIID) override;
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
    // Cookies count up from 1 and are never reused by this connection point.
    HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
    HRESULT Unadvise(DWORD dwCookie) override;
    HRESULT EnumConnections(IEnumConnections** ppEnum) override;

    // The advised sinks, each as the outgoing interface I (the IID given above), for calling
    // them outside any lock.
    template <class I>
    std::vector<ComPtr<I>> Sinks() const {
        std::vector<ComPtr<I>> result;
        std::lock_guard lock(mutex_);
        result.reserve(sinks_.size());
        for (const auto& s : sinks_)
            result.emplace_back(static_cast<I*>(s.sink.Get()));
        return result;
    }
    size_t SinkCount() const;
    // Releases every sink (for example when the owner shuts down).
    void UnadviseAll();

private:
    struct Sink {
        DWORD cookie;
        ComPtr<IUnknown> sink;  // the sink's outgoing interface, as QueryInterface returned it
    };

    IUnknown* owner_;
    IConnectionPointContainer* container_;
    IID iid_;
    size_t maxSinks_;
    mutable std::mutex mutex_;
    std::vector<Sink> sinks_;
    DWORD nextCookie_ = 1;
};

struct CopyConnectData {
    static HRESULT Copy(CONNECTDATA* out, const CONNECTDATA& in) {
        *out = in;
        if (out->pUnk)
            out->pUnk->AddRef();
        return S_OK;
    }
    static void Destroy(CONNECTDATA* out) {
        if (out->pUnk)
            out->pUnk->Release();
        out->pUnk = nullptr;
    }
};

// Holds a reference on each sink for the life of the enumerator.
struct ConnectDataHolder {
    ComPtr<IUnknown> sink;
    DWORD cookie;
};
struct CopyConnectDataHolder {
    static HRESULT Copy(CONNECTDATA* out, const ConnectDataHolder& in) {
        out->pUnk = in.sink.Get();
        out->dwCookie = in.cookie;
        if (out->pUnk)
            out->pUnk->AddRef();
        return S_OK;
    }
    static void Destroy(CONNECTDATA* out) { CopyConnectData::Destroy(out); }
};

using CEnumConnections =
    ComEnumerator<IEnumConnections, CONNECTDATA, ConnectDataHolder, CopyConnectDataHolder>;
using CEnumConnectionPoints =
    ComEnumerator<IEnumConnectionPoints, IConnectionPoint*, ComPtr<IConnectionPoint>,
                  CopyInterface<IConnectionPoint>>;
