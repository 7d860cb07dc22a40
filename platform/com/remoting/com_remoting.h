// COM over the remoting transport: proxies (one proxy manager per remote identity, one facet per
// interface) and stubs (a servant per exported identity), the table of remotable interfaces, and
// the out-of-process activation that CoCreateInstanceEx and CoRegisterClassObject reach.
//
// Making an interface remotable takes an entry in the table: its IID, a proxy class deriving
// from Proxy<I> whose methods marshal their in arguments, Call the method ordinal and unmarshal
// the out arguments, and a stub function that does the reverse for each ordinal (see
// std_remoting.cpp for the pattern).
#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/com/activation.h"
#include "platform/com/remoting/transport.h"
#include "platform/com/remoting/wire.h"
#include "platform/com/unknown.h"

namespace tx::remoting {

class ProxyManager;

// One interface of a remote object. Its IUnknown methods are the identity's.
class ProxyFacet {
public:
    ProxyFacet(ProxyManager* manager, REFIID iid) : manager_(manager), iid_(iid) {}
    virtual ~ProxyFacet() = default;
    virtual IUnknown* Itf() = 0;

protected:
    // Sends method `method` with the marshaled arguments; on return `reply` holds the results
    // (empty when the call did not reach the object, in which case the HRESULT says why).
    HRESULT Call(uint16_t method, OutMessage& args, InMessage* reply);
    // A one-way call (no reply awaited; for methods without results).
    HRESULT Post(uint16_t method, OutMessage& args);
    ProxyManager* manager_;
    IID iid_;
};

template <class I>
class Proxy : public I, public ProxyFacet {
public:
    Proxy(ProxyManager* manager) : ProxyFacet(manager, IidOf<I>()) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    IUnknown* Itf() override { return static_cast<I*>(this); }
};

// How an interface is remoted.
using ProxyFactory = ProxyFacet* (*)(ProxyManager* manager);
using StubFunction = HRESULT (*)(IUnknown* itf, uint16_t method, Reader& in, Writer& out);
struct InterfaceRemoting {
    IID iid;
    const char* name;
    ProxyFactory makeProxy;
    StubFunction stub;
};
void RegisterInterface(const InterfaceRemoting& entry);
const InterfaceRemoting* FindInterface(REFIID iid);

// The identity of a remote object on this side.
class ProxyManager final : public IUnknown {
public:
    explicit ProxyManager(std::shared_ptr<RemoteObject> remote);
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override { return refs_.fetch_add(1) + 1; }
    ULONG Release() override;
    bool TryAddRef();
    // The facet for iid without asking the remote object (the sender vouched for it).
    HRESULT Known(REFIID riid, void** ppv);
    const std::shared_ptr<RemoteObject>& remote() const { return remote_; }

private:
    ~ProxyManager() override;
    HRESULT Facet(REFIID riid, bool ask, void** ppv);
    std::atomic<ULONG> refs_{1};
    std::shared_ptr<RemoteObject> remote_;
    std::mutex mutex_;
    std::unordered_map<IID, std::unique_ptr<ProxyFacet>> facets_;
    std::unordered_map<IID, HRESULT> refused_;
};

template <class I>
HRESULT Proxy<I>::QueryInterface(REFIID riid, void** ppv) {
    return manager_->QueryInterface(riid, ppv);
}
template <class I>
ULONG Proxy<I>::AddRef() {
    return manager_->AddRef();
}
template <class I>
ULONG Proxy<I>::Release() {
    return manager_->Release();
}

// Interface pointers in transit (used by Writer::Itf and Reader::Itf).
OutCap MarshalInterface(IUnknown* p);
IUnknown* UnmarshalInterface(const InCap& cap, REFIID iid);

// Registered clipboard formats travel by name.
std::u16string ClipboardFormatName(UINT format);
UINT RegisterClipboardFormatName(const char16_t* name);

// Installs the out-of-process activator and the class-object observer into COM, and registers
// the standard interfaces. Idempotent; called by every library that adds interfaces.
void InstallComRemoting();

// The folder of the local-server sockets: TX_COM_RUNTIME_DIR, else $XDG_RUNTIME_DIR/tx-com,
// else /tmp/tx-com-<uid>; created with mode 0700. Empty when that folder is not this user's
// (then no local server is reached or offered).
std::string RuntimeFolder();
std::string LocalServerSocket(REFCLSID clsid);

// How long activation waits for a started server to register its class object:
// TX_COM_ACTIVATION_TIMEOUT_MS, default 30000.
uint32_t ActivationTimeoutMs();

// Hook for the machine service and remote activation (installed by the OPC remoting library):
// activates clsid on `host` for the interfaces of results.
using RemoteActivator = std::function<HRESULT(const std::u16string& host, REFCLSID clsid,
                                              DWORD count, MULTI_QI* results)>;
void SetRemoteActivator(RemoteActivator activator);

// Starts the class's LocalServer32 (registry) with "-Embedding"; REGDB_E_CLASSNOTREG when the
// class has none, CO_E_APPNOTFOUND when it cannot be started.
HRESULT StartLocalServer(REFCLSID clsid);

// Fills MULTI_QI results from an activation reply (shared by local and remote activation).
HRESULT CreateOnConnection(Connection& connection, REFCLSID clsid, DWORD count, MULTI_QI* results);

// An activation handler that serves the class objects registered in this process.
std::shared_ptr<ActivationHandler> ClassTableHandler();

// Converts between GUID and the transport's 16-byte form.
inline Uuid ToUuid(const GUID& g) {
    Uuid u;
    std::memcpy(u.data(), &g, 16);
    return u;
}
inline GUID FromUuid(const Uuid& u) {
    GUID g;
    std::memcpy(&g, u.data(), 16);
    return g;
}

}  // namespace tx::remoting
