// Proxies and stubs of the standard interfaces. Method ordinals follow the declaration order
// of each interface, starting at 0 after the IUnknown methods. A stub initialises every out
// argument, calls the object, marshals the outs whatever the result (callees may fill some on
// failure), and frees what the callee allocated; the proxy unmarshals them when the call
// reached the object and leaves them null or zero otherwise.

#include "platform/com/classfactory.h"
#include "platform/com/connection.h"
#include "platform/com/dataobject.h"
#include "platform/com/enumerators.h"
#include "platform/com/remoting/com_remoting.h"
#include "platform/com/remoting/remoting_helpers.h"
#include "platform/types/taskmem.h"

namespace tx::remoting {

namespace {

// ---- IClassFactory ----

class ClassFactoryProxy final : public Proxy<IClassFactory> {
public:
    using Proxy::Proxy;
    // Sends the requested IID and takes the new object's pointer out of the reply as that same
    // interface. The out pointer is cleared first, so a refused or undelivered call leaves null
    // behind.
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;  // aggregation does not cross processes
        OutMessage args;
        Writer w(args);
        w.Guid(riid);
        InMessage reply;
        HRESULT hr = Call(0, args, &reply);
        Reader r(reply);
        // The pointer is read even when hr is a failure, because ClassFactoryStub puts one into
        // the reply whatever CreateInstance returned. Checked comes after the read, as it is
        // handed the reader together with hr.
        if (Reached(reply))
            *ppv = r.Itf(riid);
        return Checked(r, hr);
    }
    // There is no out argument, so the result of the call is the whole answer and no reader is
    // needed.
    HRESULT LockServer(BOOL lock) override {
        OutMessage args;
        Writer(args).I32(lock);
        InMessage reply;
        return Call(1, args, &reply);
    }
};

// Counterpart of ClassFactoryProxy: the case numbers are the ordinals the proxy passes to Call,
// and arguments are read in the order the proxy wrote them. A change on one side needs the same
// change on the other.
HRESULT ClassFactoryStub(IUnknown* itf, uint16_t method, Reader& in, Writer& out) {
    auto* p = static_cast<IClassFactory*>(itf);
    switch (method) {
        case 0: {
            IID riid = in.Guid();
            if (!in.ok())
                return RPC_X_BAD_STUB_DATA;
            void* obj = nullptr;
            // The outer object is a fixed null: the proxy refuses aggregation before it sends
            // anything, so the request carries no such pointer.
            HRESULT hr = p->CreateInstance(nullptr, riid, &obj);
            PutItf(out, obj, riid);
            return hr;
        }
        case 1:
            return p->LockServer(in.I32());
    }
    // An ordinal without a case is answered with an error and the object is not called.
    return RPC_E_INVALID_METHOD;
}

// ---- Enumerators: one template for every IEnumXxx, parameterised by the element ----

template <class I, class T, class Traits>
class EnumProxy final : public Proxy<I> {
public:
    using Proxy<I>::Proxy;
    // Fetches up to celt elements in one round trip. As COM prescribes, fetched may be null only
    // for a single element. If celt is 10 and the object returns three elements with S_FALSE, the
    // reply holds the count 3 and three elements; rgelt[0] to rgelt[2] are filled, fetched becomes
    // 3 and S_FALSE is passed on.
    HRESULT Next(ULONG celt, T* rgelt, ULONG* fetched) override {
        if (fetched)
            *fetched = 0;
        if (!rgelt || (!fetched && celt != 1))
            return E_POINTER;
        OutMessage args;
        Writer(args).U32(celt);
        InMessage reply;
        // The base class depends on a template parameter, so Call has to be reached through this;
        // an unqualified name would not be looked up in Proxy<I>.
        HRESULT hr = this->Call(0, args, &reply);
        Reader r(reply);
        if (!Reached(reply))
            return hr;
        uint32_t n = r.U32();
        // The count comes from the other process, while rgelt has room for celt elements. With
        // celt 2 and a count of 5 the reader is marked as failed, so the loop writes nothing and
        // the call ends in RPC_X_BAD_STUB_DATA.
        if (n > celt)
            r.Fail();
        for (uint32_t i = 0; i < n && r.ok(); ++i)
            Traits::Read(r, rgelt[i]);
        if (!r.ok())
            return RPC_X_BAD_STUB_DATA;
        // Set last, once the elements are read: on a broken reply the count stays at the 0 given
        // at the top.
        if (fetched)
            *fetched = n;
        return hr;
    }
    // The position of the enumeration lives in the remote object and the proxy keeps none, so
    // Next, Skip and Reset each need a call and act on the same position.
    HRESULT Skip(ULONG celt) override {
        OutMessage args;
        Writer(args).U32(celt);
        InMessage reply;
        return this->Call(1, args, &reply);
    }
    HRESULT Reset() override {
        OutMessage args;
        InMessage reply;
        return this->Call(2, args, &reply);
    }
    // The remote object makes the copy, which comes back as an interface pointer of its own and is
    // called independently of this enumerator.
    HRESULT Clone(I** ppenum) override {
        if (!ppenum)
            return E_POINTER;
        *ppenum = nullptr;
        OutMessage args;
        InMessage reply;
        HRESULT hr = this->Call(3, args, &reply);
        Reader r(reply);
        if (Reached(reply))
            *ppenum = r.template ItfAs<I>(IidOf<I>());
        return Checked(r, hr);
    }
};

// Serves what EnumProxy sends. Both must be instantiated with the same Traits, whose Write and
// Read agree on the layout of an element; Free gives back what the object allocated for it.
template <class I, class T, class Traits>
HRESULT EnumStub(IUnknown* itf, uint16_t method, Reader& in, Writer& out) {
    auto* p = static_cast<I*>(itf);
    switch (method) {
        case 0: {
            uint32_t celt = in.U32();
            // The count decides how much is allocated below, so it is bounded first: 1u << 20 is
            // 1,048,576, which still passes, while 1,048,577 is refused.
            if (!in.ok() || celt > 1u << 20)
                return RPC_X_BAD_STUB_DATA;
            // At least one slot is allocated, so that the object gets a real array pointer even
            // for celt 0. T{} makes the slots null or zero before the object fills them.
            std::vector<T> items(celt ? celt : 1, T{});
            ULONG fetched = 0;
            HRESULT hr = p->Next(celt, items.data(), &fetched);
            // A failed call or a count beyond the array is reported as no elements. The loop below
            // then neither marshals nor frees anything, and it cannot run past the end of items.
            if (FAILED(hr) || fetched > celt)
                fetched = 0;
            out.U32(fetched);
            for (ULONG i = 0; i < fetched; ++i) {
                // Write must come before Free, since it still reads the string or interface
                // pointer that Free gives up.
                Traits::Write(out, items[i]);
                Traits::Free(items[i]);
            }
            return hr;
        }
        case 1:
            return p->Skip(in.U32());
        case 2:
            return p->Reset();
        case 3: {
            I* clone = nullptr;
            HRESULT hr = p->Clone(&clone);
            PutItf(out, clone, IidOf<I>());
            return hr;
        }
    }
    return RPC_E_INVALID_METHOD;
}

// Strings returned by IEnumString::Next are task memory owned by the caller. In the stub that
// caller is EnumStub, which frees them after marshalling; a null string is fine for CoTaskMemFree.
struct StringElement {
    static void Write(Writer& w, LPOLESTR s) { w.Str(s); }
    static void Read(Reader& r, LPOLESTR& s) { s = r.StrTask(); }
    static void Free(LPOLESTR& s) { CoTaskMemFree(s); }
};
// Element that is a counted interface pointer. Write runs while the stub still has the reference
// that Next returned, and Free then gives that reference up; null elements are skipped.
template <class I>
struct ItfElement {
    static void Write(Writer& w, I* p) { w.Itf(p, IidOf<I>()); }
    static void Read(Reader& r, I*& p) { p = r.ItfAs<I>(IidOf<I>()); }
    static void Free(I*& p) {
        if (p)
            p->Release();
    }
};
// A GUID owns nothing, yet Free has to exist because EnumStub calls it for each element it has
// written.
struct GuidElement {
    static void Write(Writer& w, const GUID& g) { w.Guid(g); }
    static void Read(Reader& r, GUID& g) { g = r.Guid(); }
    static void Free(GUID&) {}
};
// Pairs a sink with its cookie. Read must take the two in the order Write put them: first the
// pointer, then the cookie.
struct ConnectDataElement {
    static void Write(Writer& w, const CONNECTDATA& c) {
        w.Itf(c.pUnk, IID_IUnknown);
        w.U32(c.dwCookie);
    }
    static void Read(Reader& r, CONNECTDATA& c) {
        c.pUnk = r.Itf(IID_IUnknown);
        c.dwCookie = r.U32();
    }
    static void Free(CONNECTDATA& c) {
        if (c.pUnk)
            c.pUnk->Release();
    }
};

// ---- IConnectionPointContainer / IConnectionPoint ----

class ConnectionPointContainerProxy final : public Proxy<IConnectionPointContainer> {
public:
    using Proxy::Proxy;
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override {
        return GetItf(0, ppEnum);
    }
    // The IID names the outgoing interface being looked for and travels as an argument. What comes
    // back is an IConnectionPoint whatever that IID is, hence the fixed interface in the read.
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override {
        if (!ppCP)
            return E_POINTER;
        *ppCP = nullptr;
        OutMessage args;
        Writer(args).Guid(riid);
        InMessage reply;
        HRESULT hr = Call(1, args, &reply);
        Reader r(reply);
        if (Reached(reply))
            *ppCP = r.ItfAs<IConnectionPoint>(IID_IConnectionPoint);
        return Checked(r, hr);
    }

private:
    // Serves methods that take nothing and return one interface pointer; the IID to unmarshal
    // follows from the type of the out parameter.
    template <class T>
    HRESULT GetItf(uint16_t method, T** pp) {
        if (!pp)
            return E_POINTER;
        *pp = nullptr;
        OutMessage args;
        InMessage reply;
        HRESULT hr = Call(method, args, &reply);
        Reader r(reply);
        if (Reached(reply))
            *pp = r.ItfAs<T>(IidOf<T>());
        return Checked(r, hr);
    }
};

HRESULT ConnectionPointContainerStub(IUnknown* itf, uint16_t method, Reader& in, Writer& out) {
    auto* p = static_cast<IConnectionPointContainer*>(itf);
    switch (method) {
        case 0: {
            IEnumConnectionPoints* e = nullptr;
            HRESULT hr = p->EnumConnectionPoints(&e);
            PutItf(out, e, IID_IEnumConnectionPoints);
            return hr;
        }
        case 1: {
            IID riid = in.Guid();
            // Tested before the object is called, so that a truncated request does not become a
            // lookup with an IID nobody sent.
            if (!in.ok())
                return RPC_X_BAD_STUB_DATA;
            IConnectionPoint* cp = nullptr;
            HRESULT hr = p->FindConnectionPoint(riid, &cp);
            PutItf(out, cp, IID_IConnectionPoint);
            return hr;
        }
    }
    return RPC_E_INVALID_METHOD;
}

class ConnectionPointProxy final : public Proxy<IConnectionPoint> {
public:
    using Proxy::Proxy;
    // The caller's IID is written on both paths after the null check: from the reply if the object
    // was reached, otherwise as GUID_NULL.
    HRESULT GetConnectionInterface(IID* pIID) override {
        if (!pIID)
            return E_POINTER;
        OutMessage args;
        InMessage reply;
        HRESULT hr = Call(0, args, &reply);
        Reader r(reply);
        *pIID = Reached(reply) ? r.Guid() : GUID_NULL;
        return Checked(r, hr);
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** pp) override {
        if (!pp)
            return E_POINTER;
        *pp = nullptr;
        OutMessage args;
        InMessage reply;
        HRESULT hr = Call(1, args, &reply);
        Reader r(reply);
        if (Reached(reply))
            *pp = r.ItfAs<IConnectionPointContainer>(IID_IConnectionPointContainer);
        return Checked(r, hr);
    }
    // The sink is marshalled as a plain IUnknown. The cookie is the one the remote connection
    // point handed out, and Unadvise sends it back unchanged; it stays 0 when the object was not
    // reached.
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
        if (!cookie)
            return E_POINTER;
        *cookie = 0;
        OutMessage args;
        Writer(args).Itf(sink, IID_IUnknown);
        InMessage reply;
        HRESULT hr = Call(2, args, &reply);
        Reader r(reply);
        if (Reached(reply))
            *cookie = r.U32();
        return Checked(r, hr);
    }
    HRESULT Unadvise(DWORD cookie) override {
        OutMessage args;
        Writer(args).U32(cookie);
        InMessage reply;
        return Call(3, args, &reply);
    }
    HRESULT EnumConnections(IEnumConnections** pp) override {
        if (!pp)
            return E_POINTER;
        *pp = nullptr;
        OutMessage args;
        InMessage reply;
        HRESULT hr = Call(4, args, &reply);
        Reader r(reply);
        if (Reached(reply))
            *pp = r.ItfAs<IEnumConnections>(IID_IEnumConnections);
        return Checked(r, hr);
    }
};

HRESULT ConnectionPointStub(IUnknown* itf, uint16_t method, Reader& in, Writer& out) {
    auto* p = static_cast<IConnectionPoint*>(itf);
    switch (method) {
        case 0: {
            IID iid = GUID_NULL;
            HRESULT hr = p->GetConnectionInterface(&iid);
            out.Guid(iid);
            return hr;
        }
        case 1: {
            IConnectionPointContainer* c = nullptr;
            HRESULT hr = p->GetConnectionPointContainer(&c);
            PutItf(out, c, IID_IConnectionPointContainer);
            return hr;
        }
        case 2: {
            // Adopt takes over the reference that unmarshalling produced, so the sink is released
            // on every way out, including the early return. By the COM rules a connection point
            // that keeps the sink adds a reference of its own.
            ComPtr<IUnknown> sink = ComPtr<IUnknown>::Adopt(in.Itf(IID_IUnknown));
            if (!in.ok())
                return RPC_X_BAD_STUB_DATA;
            DWORD cookie = 0;
            HRESULT hr = p->Advise(sink.Get(), &cookie);
            out.U32(cookie);
            return hr;
        }
        case 3:
            return p->Unadvise(in.U32());
        case 4: {
            IEnumConnections* e = nullptr;
            HRESULT hr = p->EnumConnections(&e);
            PutItf(out, e, IID_IEnumConnections);
            return hr;
        }
    }
    return RPC_E_INVALID_METHOD;
}

// ---- IDataObject / IAdviseSink ----

class DataObjectProxy final : public Proxy<IDataObject> {
public:
    using Proxy::Proxy;
    // The medium is reset before the call, so the caller can release it whatever happens. When the
    // reply arrives, the medium is filled from it and belongs to the caller.
    HRESULT GetData(FORMATETC* f, STGMEDIUM* m) override {
        if (!f || !m)
            return E_INVALIDARG;
        *m = STGMEDIUM{};
        OutMessage args;
        Writer(args).FormatEtc(f);
        InMessage reply;
        HRESULT hr = Call(0, args, &reply);
        Reader r(reply);
        if (Reached(reply))
            r.Medium(m);
        return Checked(r, hr);
    }
    // Emulates writing into the caller's medium: the block's content travels to the object, the
    // object fills the copy, and the result is copied back into the caller's own block.
    HRESULT GetDataHere(FORMATETC* f, STGMEDIUM* m) override {
        if (!f || !m)
            return E_INVALIDARG;
        // Copying back works on a global memory block, so other kinds of medium are refused before
        // anything is sent.
        if (m->tymed != TYMED_HGLOBAL)
            return DV_E_TYMED;
        OutMessage args;
        Writer w(args);
        w.FormatEtc(f);
        w.Medium(m);
        InMessage reply;
        HRESULT hr = Call(1, args, &reply);
        Reader r(reply);
        if (Reached(reply)) {
            // The caller's block receives the content in place.
            STGMEDIUM back;
            r.Medium(&back);
            if (back.tymed == TYMED_HGLOBAL && back.hGlobal) {
                SIZE_T n = GlobalSize(back.hGlobal);
                if (GlobalSize(m->hGlobal) < n)
                    GlobalReAlloc(m->hGlobal, n, GMEM_MOVEABLE);
                void* dst = GlobalLock(m->hGlobal);
                void* src = GlobalLock(back.hGlobal);
                // The amount is limited by the present size of the caller's block. With 300 bytes
                // returned and a block that still holds 200, only 200 are copied.
                if (dst && src)
                    std::memcpy(dst, src, std::min(n, GlobalSize(m->hGlobal)));
                GlobalUnlock(back.hGlobal);
                GlobalUnlock(m->hGlobal);
                // The returned block is a private copy made by unmarshalling; its content is now
                // in the caller's block.
                GlobalFree(back.hGlobal);
            }
        }
        return Checked(r, hr);
    }
    HRESULT QueryGetData(FORMATETC* f) override {
        OutMessage args;
        Writer(args).FormatEtc(f);
        InMessage reply;
        return Call(2, args, &reply);
    }
    // The input is marshalled before outFormat is reset, so a caller may pass the same structure
    // for both.
    HRESULT GetCanonicalFormatEtc(FORMATETC* in, FORMATETC* outFormat) override {
        if (!outFormat)
            return E_INVALIDARG;
        OutMessage args;
        Writer(args).FormatEtc(in);
        InMessage reply;
        HRESULT hr = Call(3, args, &reply);
        Reader r(reply);
        *outFormat = FORMATETC{};
        if (Reached(reply))
            r.FormatEtc(outFormat);
        return Checked(r, hr);
    }
    // Ownership moves only on success: if the call fails, the medium stays with the caller even
    // when release is set.
    HRESULT SetData(FORMATETC* f, STGMEDIUM* m, BOOL release) override {
        OutMessage args;
        Writer w(args);
        w.FormatEtc(f);
        w.Medium(m);
        InMessage reply;
        HRESULT hr = Call(4, args, &reply);
        // The content was copied; with fRelease the callee owns the medium, which is ours here.
        if (release && SUCCEEDED(hr) && m)
            ReleaseStgMedium(m);
        return hr;
    }
    HRESULT EnumFormatEtc(DWORD, IEnumFORMATETC** pp) override {
        if (pp)
            *pp = nullptr;
        return E_NOTIMPL;  // no caller of the suite enumerates formats across processes
    }
    HRESULT DAdvise(FORMATETC* f, DWORD advf, IAdviseSink* sink, DWORD* conn) override {
        if (!conn)
            return E_POINTER;
        *conn = 0;
        OutMessage args;
        Writer w(args);
        w.FormatEtc(f);
        w.U32(advf);
        w.Itf(sink, IID_IAdviseSink);
        InMessage reply;
        HRESULT hr = Call(7, args, &reply);
        Reader r(reply);
        if (Reached(reply))
            *conn = r.U32();
        return Checked(r, hr);
    }
    HRESULT DUnadvise(DWORD conn) override {
        OutMessage args;
        Writer(args).U32(conn);
        InMessage reply;
        return Call(8, args, &reply);
    }
    // Answered here without a call, as EnumFormatEtc is; DataObjectStub passes neither of them to
    // an object.
    HRESULT EnumDAdvise(IEnumSTATDATA** pp) override {
        if (pp)
            *pp = nullptr;
        return OLE_E_ADVISENOTSUPPORTED;
    }
};

HRESULT DataObjectStub(IUnknown* itf, uint16_t method, Reader& in, Writer& out) {
    auto* p = static_cast<IDataObject*>(itf);
    FORMATETC f{};
    bool hasFormat = false;
    switch (method) {
        case 0: {
            // The returned flag tells whether a format was sent. Without one the object gets a
            // null pointer, as in a local call, and decides itself what that means.
            hasFormat = in.FormatEtc(&f);
            if (!in.ok())
                return RPC_X_BAD_STUB_DATA;
            STGMEDIUM m{};
            HRESULT hr = p->GetData(hasFormat ? &f : nullptr, &m);
            // After a failure the content of m is not relied on: a null medium is written instead,
            // which keeps the reply in the shape the proxy reads.
            out.Medium(SUCCEEDED(hr) ? &m : nullptr);
            if (SUCCEEDED(hr))
                ReleaseStgMedium(&m);
            return hr;
        }
        case 1: {
            hasFormat = in.FormatEtc(&f);
            STGMEDIUM m{};
            in.Medium(&m);
            // The medium may have been unmarshalled before a later error was noticed, so it is
            // released here too. An untouched m is TYMED_NULL, for which the release does nothing.
            if (!in.ok()) {
                ReleaseStgMedium(&m);
                return RPC_X_BAD_STUB_DATA;
            }
            HRESULT hr = p->GetDataHere(hasFormat ? &f : nullptr, &m);
            // The medium is this stub's copy of the caller's block. It goes back whatever hr is,
            // and is released once it has been marshalled.
            out.Medium(&m);
            ReleaseStgMedium(&m);
            return hr;
        }
        case 2:
            hasFormat = in.FormatEtc(&f);
            if (!in.ok())
                return RPC_X_BAD_STUB_DATA;
            return p->QueryGetData(hasFormat ? &f : nullptr);
        case 3: {
            hasFormat = in.FormatEtc(&f);
            if (!in.ok())
                return RPC_X_BAD_STUB_DATA;
            FORMATETC o{};
            HRESULT hr = p->GetCanonicalFormatEtc(hasFormat ? &f : nullptr, &o);
            out.FormatEtc(&o);
            // A target device returned by the object is task memory that now belongs to the
            // caller, here the stub.
            if (o.ptd)
                CoTaskMemFree(o.ptd);
            return hr;
        }
        case 4: {
            hasFormat = in.FormatEtc(&f);
            STGMEDIUM m{};
            in.Medium(&m);
            if (!in.ok()) {
                ReleaseStgMedium(&m);
                return RPC_X_BAD_STUB_DATA;
            }
            // TRUE hands the unmarshalled copy to the object. The object owns it only if it
            // accepts the call, so after a failure the stub releases it. The proxy deals with the
            // caller's original by itself.
            HRESULT hr = p->SetData(hasFormat ? &f : nullptr, &m, TRUE);
            if (FAILED(hr))
                ReleaseStgMedium(&m);
            return hr;
        }
        case 7: {
            hasFormat = in.FormatEtc(&f);
            DWORD advf = in.U32();
            // As in ConnectionPointStub, the reference is adopted before the check, so a bad
            // request releases the sink as well.
            ComPtr<IAdviseSink> sink =
                ComPtr<IAdviseSink>::Adopt(in.ItfAs<IAdviseSink>(IID_IAdviseSink));
            if (!in.ok())
                return RPC_X_BAD_STUB_DATA;
            DWORD conn = 0;
            HRESULT hr = p->DAdvise(hasFormat ? &f : nullptr, advf, sink.Get(), &conn);
            out.U32(conn);
            return hr;
        }
        case 8:
            return p->DUnadvise(in.U32());
    }
    return RPC_E_INVALID_METHOD;
}

// The methods of this interface return void, so the result of Post has nowhere to go and is
// dropped.
class AdviseSinkProxy final : public Proxy<IAdviseSink> {
public:
    using Proxy::Proxy;
    // Notifications, one-way: the sender does not wait for or look at any outcome.
    void OnDataChange(FORMATETC* f, STGMEDIUM* m) override {
        OutMessage args;
        Writer w(args);
        w.FormatEtc(f);
        w.Medium(m);
        Post(0, args);
    }
    void OnViewChange(DWORD aspect, LONG index) override {
        OutMessage args;
        Writer w(args);
        w.U32(aspect);
        w.I32(index);
        Post(1, args);
    }
    // The moniker is not marshalled: the message is empty, and AdviseSinkStub passes null to the
    // sink.
    void OnRename(IMoniker*) override {
        OutMessage args;
        Post(2, args);
    }
    void OnSave() override {
        OutMessage args;
        Post(3, args);
    }
    void OnClose() override {
        OutMessage args;
        Post(4, args);
    }
};

HRESULT AdviseSinkStub(IUnknown* itf, uint16_t method, Reader& in, Writer& out) {
    auto* p = static_cast<IAdviseSink*>(itf);
    switch (method) {
        case 0: {
            FORMATETC f{};
            bool hasFormat = in.FormatEtc(&f);
            STGMEDIUM m{};
            in.Medium(&m);
            // The sink is told only if both arguments could be read; half a notification is
            // dropped and answered as bad data.
            if (in.ok())
                p->OnDataChange(hasFormat ? &f : nullptr, &m);
            ReleaseStgMedium(&m);  // the sink does not own the medium
            return in.ok() ? S_OK : RPC_X_BAD_STUB_DATA;
        }
        case 1: {
            DWORD aspect = in.U32();
            LONG index = in.I32();
            p->OnViewChange(aspect, index);
            return S_OK;
        }
        case 2:
            p->OnRename(nullptr);
            return S_OK;
        case 3:
            p->OnSave();
            return S_OK;
        case 4:
            p->OnClose();
            return S_OK;
    }
    return RPC_E_INVALID_METHOD;
}

// Gives each proxy class a plain function with one common signature, which the registration table
// can store. The caller takes over the new proxy.
template <class P>
ProxyFacet* Make(ProxyManager* m) {
    return new P(m);
}

}  // namespace

// Ties each IID to the function that creates its proxy and to its stub. Has to run before these
// interfaces can be looked up by IID.
void RegisterStandardInterfaces() {
    // IUnknown has neither proxy nor stub: ordinals start after its methods, so there is nothing
    // here to dispatch.
    RegisterInterface({IID_IUnknown, "IUnknown", nullptr, nullptr});
    RegisterInterface(
        {IID_IClassFactory, "IClassFactory", Make<ClassFactoryProxy>, ClassFactoryStub});
    RegisterInterface({IID_IConnectionPointContainer, "IConnectionPointContainer",
                       Make<ConnectionPointContainerProxy>, ConnectionPointContainerStub});
    RegisterInterface({IID_IConnectionPoint, "IConnectionPoint", Make<ConnectionPointProxy>,
                       ConnectionPointStub});
    using EnumCP = ItfElement<IConnectionPoint>;
    RegisterInterface({IID_IEnumConnectionPoints, "IEnumConnectionPoints",
                       Make<EnumProxy<IEnumConnectionPoints, IConnectionPoint*, EnumCP>>,
                       EnumStub<IEnumConnectionPoints, IConnectionPoint*, EnumCP>});
    // Proxy and stub name the same element type and traits. If they differed, the code would still
    // compile, but the two processes would read elements in different layouts.
    RegisterInterface({IID_IEnumConnections, "IEnumConnections",
                       Make<EnumProxy<IEnumConnections, CONNECTDATA, ConnectDataElement>>,
                       EnumStub<IEnumConnections, CONNECTDATA, ConnectDataElement>});
    RegisterInterface({IID_IEnumString, "IEnumString",
                       Make<EnumProxy<IEnumString, LPOLESTR, StringElement>>,
                       EnumStub<IEnumString, LPOLESTR, StringElement>});
    using EnumUnk = ItfElement<IUnknown>;
    RegisterInterface({IID_IEnumUnknown, "IEnumUnknown",
                       Make<EnumProxy<IEnumUnknown, IUnknown*, EnumUnk>>,
                       EnumStub<IEnumUnknown, IUnknown*, EnumUnk>});
    RegisterInterface({IID_IEnumGUID, "IEnumGUID", Make<EnumProxy<IEnumGUID, GUID, GuidElement>>,
                       EnumStub<IEnumGUID, GUID, GuidElement>});
    RegisterInterface({IID_IDataObject, "IDataObject", Make<DataObjectProxy>, DataObjectStub});
    RegisterInterface({IID_IAdviseSink, "IAdviseSink", Make<AdviseSinkProxy>, AdviseSinkStub});
}

}  // namespace tx::remoting
