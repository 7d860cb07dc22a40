// Small helpers shared by the proxies and stubs of every remoted interface.
#pragma once

#include "platform/com/comptr.h"
#include "platform/com/remoting/com_remoting.h"

namespace tx::remoting {

constexpr HRESULT RPC_E_INVALID_METHOD = static_cast<HRESULT>(0x80010104);  // unknown ordinal

// Whether a reply came back from the object (a stub writes its outs whenever it ran).
inline bool Reached(const InMessage& reply) {
    return !reply.data.empty();
}

// The call's HRESULT, or RPC_X_BAD_STUB_DATA when its outs were malformed.
inline HRESULT Checked(const Reader& r, HRESULT hr) {
    return r.ok() ? hr : RPC_X_BAD_STUB_DATA;
}

// Marshals an out interface pointer and drops the reference the callee gave the stub.
inline void PutItf(Writer& out, void* p, REFIID iid) {
    out.Itf(static_cast<IUnknown*>(p), iid);
    if (p)
        static_cast<IUnknown*>(p)->Release();
}

}  // namespace tx::remoting
