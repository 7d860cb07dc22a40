// Proxies and stubs of the OPC DA interfaces, following the pattern of the standard ones
// (platform/com/remoting/std_remoting.cpp): ordinals in declaration order, every in array
// carries exactly the count its method names (a stub refuses anything else, so a peer can never
// make a server read past an array), out arrays come back CoTaskMemAlloc'd for the caller.

#include "opc/remoting/opc_remoting.h"

#include <vector>

#include "opc/common.h"
#include "opc/da.h"
#include "platform/com/remoting/com_remoting.h"
#include "platform/com/remoting/remoting_helpers.h"
#include "platform/types/taskmem.h"

namespace tx::remoting {

namespace {

// ---- Elements ----

void PutVariants(Writer& w, const VARIANT* v, DWORD n) {
    w.Array(v, n, [&](const VARIANT& x) { w.Variant(x); });
}
// Sets *n to the number of variants that arrived. The caller has to compare it with the count of
// the call before indexing by that count.
VARIANT* GetVariants(Reader& r, DWORD* n) {
    return r.ArrayTask<VARIANT>(
        n, [&](VARIANT& x) { r.Variant(&x); }, 2);
}
// Clears each variant before freeing the array, since a variant may own a string, an array or an
// interface. For an array read from the wire, n must be the number that arrived and not the count
// the peer claimed. Null is accepted, so error paths can call this without a test.
void FreeVariants(VARIANT* v, DWORD n) {
    if (!v)
        return;
    for (DWORD i = 0; i < n; ++i)
        VariantClear(&v[i]);
    CoTaskMemFree(v);
}
// Serves VARTYPE arrays as well, VARTYPE being the same 16-bit type. Qualities, property types and
// requested data types all go through here.
void PutWords(Writer& w, const WORD* v, DWORD n) {
    w.Array(v, n, [&](WORD x) { w.U16(x); });
}
// The elements own nothing, so a plain CoTaskMemFree of the array is enough for whoever receives
// it.
WORD* GetWords(Reader& r, DWORD* n) {
    return r.ArrayTask<WORD>(
        n, [&](WORD& x) { x = r.U16(); }, 2);
}
void PutTimes(Writer& w, const FILETIME* v, DWORD n) {
    w.Array(v, n, [&](const FILETIME& x) { w.FileTime(x); });
}
FILETIME* GetTimes(Reader& r, DWORD* n) {
    return r.ArrayTask<FILETIME>(
        n, [&](FILETIME& x) { x = r.FileTime(); }, 8);
}
void PutStrings(Writer& w, LPWSTR const* v, DWORD n) {
    w.Array(v, n, [&](LPWSTR s) { w.Str(s); });
}
// Gives two levels of task memory: the array, and a separate block for each string. Freeing the
// array alone would leak the strings; FreeStrings undoes both levels.
LPWSTR* GetStrings(Reader& r, DWORD* n) {
    return r.ArrayTask<LPWSTR>(
        n, [&](LPWSTR& s) { s = r.StrTask(); }, 1);
}
// The strings go first because their pointers are lost once the array is freed. CoTaskMemFree
// ignores null, so entries that were left unset need no test.
void FreeStrings(LPWSTR* v, DWORD n) {
    if (!v)
        return;
    for (DWORD i = 0; i < n; ++i)
        CoTaskMemFree(v[i]);
    CoTaskMemFree(v);
}

// An in array of a stub: exactly `count` elements, or null (then the object sees null).
template <class T>
struct InArray {
    T* items = nullptr;
    DWORD count = 0;
    bool Matches(DWORD expected) const { return !items || count == expected; }
};

// A null pBlob is sent with size 0 whatever dwBlobSize says: a null pointer with a size of 16
// writes 0, so no bytes are read through it. The field order is the wire format and has to stay
// the same as in GetItemDefs.
void PutItemDefs(Writer& w, const OPCITEMDEF* d, DWORD n) {
    w.Array(d, n, [&](const OPCITEMDEF& x) {
        w.Str(x.szAccessPath);
        w.Str(x.szItemID);
        w.I32(x.bActive);
        w.U32(x.hClient);
        w.Bytes(x.pBlob, x.pBlob ? x.dwBlobSize : 0);
        w.U16(x.vtRequestedDataType);
        w.U16(x.wReserved);
    });
}
// The blob size is not a field of its own on the wire: BytesTask fills dwBlobSize together with
// the pointer. The stub owns the result and releases it with FreeItemDefs after the object has
// been called.
OPCITEMDEF* GetItemDefs(Reader& r, DWORD* n) {
    return r.ArrayTask<OPCITEMDEF>(
        n,
        [&](OPCITEMDEF& x) {
            x.szAccessPath = r.StrTask();
            x.szItemID = r.StrTask();
            x.bActive = r.I32();
            x.hClient = r.U32();
            x.pBlob = r.BytesTask(&x.dwBlobSize);
            x.vtRequestedDataType = r.U16();
            x.wReserved = r.U16();
        },
        8);
}
// Used by the stub on the definitions it read itself. Each element owns two strings and a blob,
// and n must be the number of elements actually read.
void FreeItemDefs(OPCITEMDEF* d, DWORD n) {
    if (!d)
        return;
    for (DWORD i = 0; i < n; ++i) {
        CoTaskMemFree(d[i].szAccessPath);
        CoTaskMemFree(d[i].szItemID);
        CoTaskMemFree(d[i].pBlob);
    }
    CoTaskMemFree(d);
}

// All n elements are written, whatever their error codes say, so that index i here still belongs
// to index i of the error array that follows in the reply. Null blobs are handled as in
// PutItemDefs.
void PutItemResults(Writer& w, const OPCITEMRESULT* v, DWORD n) {
    w.Array(v, n, [&](const OPCITEMRESULT& x) {
        w.U32(x.hServer);
        w.U16(x.vtCanonicalDataType);
        w.U16(x.wReserved);
        w.U32(x.dwAccessRights);
        w.Bytes(x.pBlob, x.pBlob ? x.dwBlobSize : 0);
    });
}
// In the proxy these results go on to the caller, who then has each element's pBlob to free in
// addition to the array.
OPCITEMRESULT* GetItemResults(Reader& r, DWORD* n) {
    return r.ArrayTask<OPCITEMRESULT>(
        n,
        [&](OPCITEMRESULT& x) {
            x.hServer = r.U32();
            x.vtCanonicalDataType = r.U16();
            x.wReserved = r.U16();
            x.dwAccessRights = r.U32();
            x.pBlob = r.BytesTask(&x.dwBlobSize);
        },
        12);
}
// Stub side: releases what the server object returned, once PutItemResults has put it into the
// reply. Calling it earlier would make the writer read freed blobs.
void FreeItemResults(OPCITEMRESULT* v, DWORD n) {
    if (!v)
        return;
    for (DWORD i = 0; i < n; ++i)
        CoTaskMemFree(v[i].pBlob);
    CoTaskMemFree(v);
}

// Writes the fields in the order GetItemStates reads them. The variant comes last in the element,
// after the fixed-size fields, and its length depends on the type it holds.
void PutItemStates(Writer& w, const OPCITEMSTATE* v, DWORD n) {
    w.Array(v, n, [&](const OPCITEMSTATE& x) {
        w.U32(x.hClient);
        w.FileTime(x.ftTimeStamp);
        w.U16(x.wQuality);
        w.U16(x.wReserved);
        w.Variant(x.vDataValue);
    });
}
// Each element may own memory through vDataValue, so a caller that drops the array has to clear
// the variants too.
OPCITEMSTATE* GetItemStates(Reader& r, DWORD* n) {
    return r.ArrayTask<OPCITEMSTATE>(
        n,
        [&](OPCITEMSTATE& x) {
            x.hClient = r.U32();
            x.ftTimeStamp = r.FileTime();
            x.wQuality = r.U16();
            x.wReserved = r.U16();
            r.Variant(&x.vDataValue);
        },
        18);
}
// Only vDataValue can own memory in an item state; the handle, time and quality are plain values.
// That is why one VariantClear per element is enough before the array goes.
void FreeItemStates(OPCITEMSTATE* v, DWORD n) {
    if (!v)
        return;
    for (DWORD i = 0; i < n; ++i)
        VariantClear(&v[i].vDataValue);
    CoTaskMemFree(v);
}

// Handles a single element, unlike the array functions above, because the two Next implementations
// supply the loop: the stub writes with this function and the proxy reads with GetAttributes. A
// field added here has to be added there at the same place.
void PutAttributes(Writer& w, const OPCITEMATTRIBUTES& x) {
    w.Str(x.szAccessPath);
    w.Str(x.szItemID);
    w.I32(x.bActive);
    w.U32(x.hClient);
    w.U32(x.hServer);
    w.U32(x.dwAccessRights);
    w.Bytes(x.pBlob, x.pBlob ? x.dwBlobSize : 0);
    w.U16(x.vtRequestedDataType);
    w.U16(x.vtCanonicalDataType);
    w.U32(x.dwEUType);
    w.Variant(x.vEUInfo);
}
// Fills an element whose strings, blob and vEUInfo are separately owned. The proxy passes them on
// to its caller, or gives them to FreeAttributes when it refuses the reply.
void GetAttributes(Reader& r, OPCITEMATTRIBUTES& x) {
    x.szAccessPath = r.StrTask();
    x.szItemID = r.StrTask();
    x.bActive = r.I32();
    x.hClient = r.U32();
    x.hServer = r.U32();
    x.dwAccessRights = r.U32();
    x.pBlob = r.BytesTask(&x.dwBlobSize);
    x.vtRequestedDataType = r.U16();
    x.vtCanonicalDataType = r.U16();
    x.dwEUType = static_cast<OPCEUTYPE>(r.U32());
    r.Variant(&x.vEUInfo);
}
// Used on both sides: by the stub after sending the object's array, and by the proxy for a reply
// it rejects. An element owns four things, two strings, the blob and the variant, and each has to
// go before the array.
void FreeAttributes(OPCITEMATTRIBUTES* v, ULONG n) {
    if (!v)
        return;
    for (ULONG i = 0; i < n; ++i) {
        CoTaskMemFree(v[i].szAccessPath);
        CoTaskMemFree(v[i].szItemID);
        CoTaskMemFree(v[i].pBlob);
        VariantClear(&v[i].vEUInfo);
    }
    CoTaskMemFree(v);
}

// Reads an out array that must hold `count` elements (the count of the call).
template <class T, class Get>
T* GetExact(Reader& r, DWORD count, Get get) {
    // A null array passes whatever the count is, since a call that failed may return none. A
    // non-null array of another length marks the reader as failed, which the caller finds through
    // the reader afterwards. With count 3, two elements fail, while three elements or null pass.
    DWORD n = 0;
    T* items = get(r, &n);
    if (items && n != count)
        r.Fail();
    return items;
}

// The lambda turns the member function HrArrayTask into the (reader, count) form that GetExact
// calls.
HRESULT* GetErrors(Reader& r, DWORD count) {
    return GetExact<HRESULT>(r, count, [](Reader& rr, DWORD* n) { return rr.HrArrayTask(n); });
}

// For pointer arguments where null has a meaning of its own: writes a byte 1 and the value, or
// just a byte 0. FLOAT has its own branch because a cast would turn 2.5 into 2. Other types travel
// as 32 bits, so a LONG of -60 goes out as FFFFFFC4 hex and comes back as -60. T must be the same
// type in the matching GetOpt.
template <class T>
void PutOpt(Writer& w, const T* p) {
    w.U8(p ? 1 : 0);
    if (!p)
        return;
    if constexpr (std::is_same_v<T, FLOAT>)
        w.F32(*p);
    else
        w.U32(static_cast<uint32_t>(*p));
}
// Leaves *value untouched when the flag byte is 0. The stubs therefore initialise their locals and
// use the returned flag to choose between the local's address and null, which keeps an absent
// value distinct from a zero.
template <class T>
bool GetOpt(Reader& r, T* value) {
    if (!r.U8())
        return false;
    if constexpr (std::is_same_v<T, FLOAT>)
        *value = r.F32();
    else
        *value = static_cast<T>(r.U32());
    return true;
}

// A proxy call with its reply: marshal into `w`, then Send(ordinal) and read from `r`.
struct CallFrame {
    // Members are initialised in declaration order, so args has to stand before the writer bound
    // to it, and reply before its reader. The reader is made while reply is still empty and is
    // used only after Call has filled it.
    OutMessage args;
    Writer w{args};
    InMessage reply;
    Reader r{reply};
};

// Makes the call and declares hr, r and reached in the enclosing scope, so it fits once per scope
// and needs a CallFrame named f with its arguments already written. hr is the outcome of the call;
// reached tells whether there is a reply to take results from. The void casts avoid
// unused-variable warnings in methods that return nothing else.
#define TX_SEND(ordinal)                          \
    HRESULT hr = Call(ordinal, f.args, &f.reply); \
    Reader& r = f.r;                              \
    const bool reached = Reached(f.reply);        \
    (void)r;                                      \
    (void)reached

// ---- IOPCServer ----

class OPCServerProxy final : public Proxy<IOPCServer> {
public:
    using Proxy::Proxy;
    // Clears the outputs before sending, so a call that does not reach the server leaves zeros and
    // null. bias and deadband may be null and travel as optional values. riid is used twice: the
    // server needs it to pick the interface, and the proxy needs it to rebuild the pointer from
    // the reply.
    HRESULT AddGroup(LPCWSTR name, BOOL active, DWORD rate, OPCHANDLE hClient, LONG* bias,
                     FLOAT* deadband, DWORD lcid, OPCHANDLE* hServer, DWORD* revised, REFIID riid,
                     LPUNKNOWN* ppUnk) override {
        if (!hServer || !revised || !ppUnk)
            return E_INVALIDARG;
        *hServer = 0;
        *revised = 0;
        *ppUnk = nullptr;
        CallFrame f;
        f.w.Str(name);
        f.w.I32(active);
        f.w.U32(rate);
        f.w.U32(hClient);
        PutOpt(f.w, bias);
        PutOpt(f.w, deadband);
        f.w.U32(lcid);
        f.w.Guid(riid);
        TX_SEND(0);
        // The order of these reads is fixed by the stub, which writes the handle, the revised rate
        // and then the interface. Swapping two of them would compile and hand the caller wrong
        // numbers.
        if (reached) {
            *hServer = r.U32();
            *revised = r.U32();
            *ppUnk = r.Itf(riid);
        }
        return Checked(r, hr);
    }
    HRESULT GetErrorString(HRESULT error, LCID locale, LPWSTR* text) override {
        if (!text)
            return E_INVALIDARG;
        *text = nullptr;
        CallFrame f;
        f.w.I32(error);
        f.w.U32(locale);
        TX_SEND(1);
        if (reached)
            *text = r.StrTask();
        return Checked(r, hr);
    }
    HRESULT GetGroupByName(LPCWSTR name, REFIID riid, LPUNKNOWN* ppUnk) override {
        if (!ppUnk)
            return E_INVALIDARG;
        *ppUnk = nullptr;
        CallFrame f;
        f.w.Str(name);
        f.w.Guid(riid);
        TX_SEND(2);
        if (reached)
            *ppUnk = r.Itf(riid);
        return Checked(r, hr);
    }
    // A leading byte tells whether a status block follows, because the server may return none. The
    // block is one task allocation and szVendorInfo a second one; the caller frees the string and
    // then the block.
    HRESULT GetStatus(OPCSERVERSTATUS** status) override {
        if (!status)
            return E_INVALIDARG;
        *status = nullptr;
        CallFrame f;
        TX_SEND(3);
        if (reached && r.U8()) {
            auto* s = static_cast<OPCSERVERSTATUS*>(Reader::TaskAllocZero(sizeof(OPCSERVERSTATUS)));
            if (!s)
                return E_OUTOFMEMORY;
            s->ftStartTime = r.FileTime();
            s->ftCurrentTime = r.FileTime();
            s->ftLastUpdateTime = r.FileTime();
            s->dwServerState = static_cast<OPCSERVERSTATE>(r.U32());
            s->dwGroupCount = r.U32();
            s->dwBandWidth = r.U32();
            s->wMajorVersion = r.U16();
            s->wMinorVersion = r.U16();
            s->wBuildNumber = r.U16();
            s->wReserved = r.U16();
            s->szVendorInfo = r.StrTask();
            *status = s;
        }
        return Checked(r, hr);
    }
    HRESULT RemoveGroup(OPCHANDLE h, BOOL force) override {
        CallFrame f;
        f.w.U32(h);
        f.w.I32(force);
        TX_SEND(4);
        // Nothing comes back besides the result code, so there is no reading to check and hr is
        // returned as it is. The other methods without outputs do the same.
        return hr;
    }
    HRESULT CreateGroupEnumerator(OPCENUMSCOPE scope, REFIID riid, LPUNKNOWN* ppUnk) override {
        if (!ppUnk)
            return E_INVALIDARG;
        *ppUnk = nullptr;
        CallFrame f;
        f.w.U32(scope);
        f.w.Guid(riid);
        TX_SEND(5);
        if (reached)
            *ppUnk = r.Itf(riid);
        return Checked(r, hr);
    }
};

// Counterpart of OPCServerProxy. method is the ordinal the proxy gave to TX_SEND, and each case
// reads arguments in the proxy's write order and writes results in its read order. itf must really
// be an IOPCServer pointer, as static_cast checks nothing. An ordinal outside 0 to 5 gives
// RPC_E_INVALID_METHOD.
HRESULT OPCServerStub(IUnknown* itf, uint16_t method, Reader& in, Writer& out) {
    auto* p = static_cast<IOPCServer*>(itf);
    switch (method) {
        case 0: {
            const OLECHAR* name = in.StrTemp();
            BOOL active = in.I32();
            DWORD rate = in.U32();
            OPCHANDLE hClient = in.U32();
            LONG bias = 0;
            FLOAT deadband = 0;
            // The two flags let the object see null exactly where the client passed null. If the
            // value alone were kept, a bias of 0 and no bias at all would look the same.
            bool hasBias = GetOpt(in, &bias);
            bool hasDeadband = GetOpt(in, &deadband);
            DWORD lcid = in.U32();
            IID riid = in.Guid();
            // Tested after the last read and before the call, so a truncated request cannot create
            // a group from leftover default values.
            if (!in.ok())
                return RPC_X_BAD_STUB_DATA;
            OPCHANDLE hServer = 0;
            DWORD revised = 0;
            IUnknown* unk = nullptr;
            HRESULT hr = p->AddGroup(name, active, rate, hClient, hasBias ? &bias : nullptr,
                                     hasDeadband ? &deadband : nullptr, lcid, &hServer, &revised,
                                     riid, &unk);
            // Written whatever hr says. The locals start as zero and null, so a failed call still
            // sends a reply of the expected shape. The reference in unk is left to PutItf; no
            // Release follows in this stub.
            out.U32(hServer);
            out.U32(revised);
            PutItf(out, unk, riid);
            return hr;
        }
        case 1: {
            HRESULT error = in.I32();
            LCID locale = in.U32();
            LPWSTR text = nullptr;
            HRESULT hr = p->GetErrorString(error, locale, &text);
            // The text is copied into the reply before the server's allocation is freed. The proxy
            // makes its own allocation for the caller, so the two sides do not share memory.
            out.Str(text);
            CoTaskMemFree(text);
            return hr;
        }
        case 2: {
            const OLECHAR* name = in.StrTemp();
            IID riid = in.Guid();
            if (!in.ok())
                return RPC_X_BAD_STUB_DATA;
            IUnknown* unk = nullptr;
            HRESULT hr = p->GetGroupByName(name, riid, &unk);
            PutItf(out, unk, riid);
            return hr;
        }
        case 3: {
            OPCSERVERSTATUS* s = nullptr;
            HRESULT hr = p->GetStatus(&s);
            // The flag depends on the pointer and not on hr, so what follows on the wire matches
            // what the object really returned. The block and its vendor string were allocated by
            // the object and are freed here once written.
            out.U8(s ? 1 : 0);
            if (s) {
                out.FileTime(s->ftStartTime);
                out.FileTime(s->ftCurrentTime);
                out.FileTime(s->ftLastUpdateTime);
                out.U32(s->dwServerState);
                out.U32(s->dwGroupCount);
                out.U32(s->dwBandWidth);
                out.U16(s->wMajorVersion);
                out.U16(s->wMinorVersion);
                out.U16(s->wBuildNumber);
                out.U16(s->wReserved);
                out.Str(s->szVendorInfo);
                CoTaskMemFree(s->szVendorInfo);
                CoTaskMemFree(s);
            }
            return hr;
        }
        case 4: {
            OPCHANDLE h = in.U32();
            BOOL force = in.I32();
            return p->RemoveGroup(h, force);
        }
        case 5: {
            auto scope = static_cast<OPCENUMSCOPE>(in.U32());
            IID riid = in.Guid();
            if (!in.ok())
                return RPC_X_BAD_STUB_DATA;
            IUnknown* unk = nullptr;
            HRESULT hr = p->CreateGroupEnumerator(scope, riid, &unk);
            PutItf(out, unk, riid);
            return hr;
        }
    }
    return RPC_E_INVALID_METHOD;
}

// ---- IOPCCommon ----

class OPCCommonProxy final : public Proxy<IOPCCommon> {
public:
    using Proxy::Proxy;
    HRESULT SetLocaleID(LCID lcid) override {
        CallFrame f;
        f.w.U32(lcid);
        TX_SEND(0);
        return hr;
    }
    HRESULT GetLocaleID(LCID* lcid) override {
        if (!lcid)
            return E_INVALIDARG;
        *lcid = 0;
        CallFrame f;
        TX_SEND(1);
        if (reached)
            *lcid = r.U32();
        return Checked(r, hr);
    }
    // U32ArrayTask sets *count from the array it reads, so the count and the array cannot disagree
    // and no separate count travels. That is why GetExact is not used here.
    HRESULT QueryAvailableLocaleIDs(DWORD* count, LCID** lcids) override {
        if (!count || !lcids)
            return E_INVALIDARG;
        *count = 0;
        *lcids = nullptr;
        CallFrame f;
        TX_SEND(2);
        if (reached)
            *lcids = r.U32ArrayTask(count);
        return Checked(r, hr);
    }
    HRESULT GetErrorString(HRESULT error, LPWSTR* text) override {
        if (!text)
            return E_INVALIDARG;
        *text = nullptr;
        CallFrame f;
        f.w.I32(error);
        TX_SEND(3);
        if (reached)
            *text = r.StrTask();
        return Checked(r, hr);
    }
    HRESULT SetClientName(LPCWSTR name) override {
        CallFrame f;
        f.w.Str(name);
        TX_SEND(4);
        return hr;
    }
};

HRESULT OPCCommonStub(IUnknown* itf, uint16_t method, Reader& in, Writer& out) {
    auto* p = static_cast<IOPCCommon*>(itf);
    switch (method) {
        case 0:
            return p->SetLocaleID(in.U32());
        case 1: {
            LCID lcid = 0;
            HRESULT hr = p->GetLocaleID(&lcid);
            out.U32(lcid);
            return hr;
        }
        case 2: {
            DWORD count = 0;
            LCID* lcids = nullptr;
            HRESULT hr = p->QueryAvailableLocaleIDs(&count, &lcids);
            // A null array goes out with length 0 whatever count says, so no element is read
            // through the null pointer.
            out.U32Array(lcids, lcids ? count : 0);
            CoTaskMemFree(lcids);
            return hr;
        }
        case 3: {
            HRESULT error = in.I32();
            LPWSTR text = nullptr;
            HRESULT hr = p->GetErrorString(error, &text);
            out.Str(text);
            CoTaskMemFree(text);
            return hr;
        }
        case 4: {
            // This string comes from StrTemp and is not freed here, unlike the task strings in the
            // other cases. An object that wants the name after the call has to copy it.
            const OLECHAR* name = in.StrTemp();
            if (!in.ok())
                return RPC_X_BAD_STUB_DATA;
            return p->SetClientName(name);
        }
    }
    return RPC_E_INVALID_METHOD;
}

// ---- IOPCShutdown ----

class OPCShutdownProxy final : public Proxy<IOPCShutdown> {
public:
    using Proxy::Proxy;
    HRESULT ShutdownRequest(LPCWSTR reason) override {
        CallFrame f;
        f.w.Str(reason);
        TX_SEND(0);
        return hr;
    }
};

// Runs in the client, since the server is the one that calls IOPCShutdown. The writer has no name
// because the call returns nothing but its result code.
HRESULT OPCShutdownStub(IUnknown* itf, uint16_t method, Reader& in, Writer&) {
    if (method != 0)
        return RPC_E_INVALID_METHOD;
    const OLECHAR* reason = in.StrTemp();
    if (!in.ok())
        return RPC_X_BAD_STUB_DATA;
    return static_cast<IOPCShutdown*>(itf)->ShutdownRequest(reason);
}

// ---- IOPCItemProperties ----

class OPCItemPropertiesProxy final : public Proxy<IOPCItemProperties> {
public:
    using Proxy::Proxy;
    // The server decides how many properties there are, so the count comes first in the reply and
    // the three arrays are then measured against it. Index i of ids, descs and vts describes one
    // property.
    HRESULT QueryAvailableProperties(LPWSTR item, DWORD* count, DWORD** ids, LPWSTR** descs,
                                     VARTYPE** vts) override {
        if (!count || !ids || !descs || !vts)
            return E_INVALIDARG;
        *count = 0;
        *ids = nullptr;
        *descs = nullptr;
        *vts = nullptr;
        CallFrame f;
        f.w.Str(item);
        TX_SEND(0);
        if (reached) {
            *count = r.U32();
            *ids =
                GetExact<DWORD>(r, *count, [](Reader& rr, DWORD* n) { return rr.U32ArrayTask(n); });
            *descs = GetExact<LPWSTR>(r, *count, GetStrings);
            *vts = GetExact<WORD>(r, *count, GetWords);
            if (!r.ok()) {
                CoTaskMemFree(*ids);
                FreeStrings(*descs, *count);
                CoTaskMemFree(*vts);
                *ids = nullptr;
                *descs = nullptr;
                *vts = nullptr;
                *count = 0;
            }
        }
        return Checked(r, hr);
    }
    // The caller's count fixes the size of both results, so unlike QueryAvailableProperties no
    // count is read back. count is sent besides the ID array, which has its own length; the stub
    // compares the two.
    HRESULT GetItemProperties(LPWSTR item, DWORD count, DWORD* ids, VARIANT** values,
                              HRESULT** errors) override {
        if (!values || !errors)
            return E_INVALIDARG;
        *values = nullptr;
        *errors = nullptr;
        CallFrame f;
        f.w.Str(item);
        f.w.U32(count);
        f.w.U32Array(ids, count);
        TX_SEND(1);
        if (reached) {
            *values = GetExact<VARIANT>(r, count, GetVariants);
            *errors = GetErrors(r, count);
        }
        return Checked(r, hr);
    }
    // Sends the same request layout as GetItemProperties, which lets the stub read both in one
    // case. The difference is the first result array, which holds strings in place of variants.
    HRESULT LookupItemIDs(LPWSTR item, DWORD count, DWORD* ids, LPWSTR** newIds,
                          HRESULT** errors) override {
        if (!newIds || !errors)
            return E_INVALIDARG;
        *newIds = nullptr;
        *errors = nullptr;
        CallFrame f;
        f.w.Str(item);
        f.w.U32(count);
        f.w.U32Array(ids, count);
        TX_SEND(2);
        if (reached) {
            *newIds = GetExact<LPWSTR>(r, count, GetStrings);
            *errors = GetErrors(r, count);
        }
        return Checked(r, hr);
    }
};

// The item ID is read before the switch because all three methods start with it. Whether it was
// well formed is not tested there; each case tests in.ok() after its own reads, which covers the
// item too.
HRESULT OPCItemPropertiesStub(IUnknown* itf, uint16_t method, Reader& in, Writer& out) {
    auto* p = static_cast<IOPCItemProperties*>(itf);
    const OLECHAR* item = in.StrTemp();
    switch (method) {
        case 0: {
            if (!in.ok())
                return RPC_X_BAD_STUB_DATA;
            DWORD count = 0;
            DWORD* ids = nullptr;
            LPWSTR* descs = nullptr;
            VARTYPE* vts = nullptr;
            HRESULT hr =
                p->QueryAvailableProperties(const_cast<LPWSTR>(item), &count, &ids, &descs, &vts);
            // With count at 0 the three arrays go out empty and their elements are not looked at,
            // while the reply keeps the layout the proxy reads: a count followed by three arrays.
            if (FAILED(hr))
                count = 0;
            out.U32(count);
            out.U32Array(ids, count);
            PutStrings(out, descs, count);
            PutWords(out, vts, count);
            CoTaskMemFree(ids);
            FreeStrings(descs, count);
            CoTaskMemFree(vts);
            return hr;
        }
        case 1:
        case 2: {
            DWORD count = in.U32();
            DWORD n = 0;
            DWORD* ids = in.U32ArrayTask(&n);
            // A null ID array is let through and the object gets to judge it. A non-null one must
            // have count elements, because the object indexes by count: with count 4 and three IDs
            // it would read past the end, so the call is refused after the IDs are freed.
            if (!in.ok() || (ids && n != count)) {
                CoTaskMemFree(ids);
                return RPC_X_BAD_STUB_DATA;
            }
            HRESULT* errors = nullptr;
            HRESULT hr;
            if (method == 1) {
                VARIANT* values = nullptr;
                hr = p->GetItemProperties(const_cast<LPWSTR>(item), count, ids, &values, &errors);
                // Written with the count of the call, as the object reports none of its own. An
                // object that returns an array must therefore make it count elements long, even if
                // single items failed.
                PutVariants(out, values, count);
                FreeVariants(values, count);
            } else {
                LPWSTR* newIds = nullptr;
                hr = p->LookupItemIDs(const_cast<LPWSTR>(item), count, ids, &newIds, &errors);
                PutStrings(out, newIds, count);
                FreeStrings(newIds, count);
            }
            out.HrArray(errors, count);
            CoTaskMemFree(errors);
            CoTaskMemFree(ids);
            return hr;
        }
    }
    return RPC_E_INVALID_METHOD;
}

// ---- IOPCBrowseServerAddressSpace ----

class OPCBrowseProxy final : public Proxy<IOPCBrowseServerAddressSpace> {
public:
    using Proxy::Proxy;
    // After the null check *type is set on both paths: to the server's answer, or to flat when no
    // reply came back.
    HRESULT QueryOrganization(OPCNAMESPACETYPE* type) override {
        if (!type)
            return E_INVALIDARG;
        CallFrame f;
        TX_SEND(0);
        *type = reached ? static_cast<OPCNAMESPACETYPE>(r.U32()) : OPC_NS_FLAT;
        return Checked(r, hr);
    }
    // The position that changes belongs to the object at the far end. The proxy keeps no copy, so
    // successive browse calls depend on the order in which they reach that object.
    HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION dir, LPCWSTR text) override {
        CallFrame f;
        f.w.U32(dir);
        f.w.Str(text);
        TX_SEND(1);
        return hr;
    }
    // The reply carries an enumerator and not the names themselves; the caller fetches those
    // through it. Its IID is not sent, because both sides use IID_IEnumString as a fixed choice
    // and have to agree on it.
    HRESULT BrowseOPCItemIDs(OPCBROWSETYPE type, LPCWSTR filter, VARTYPE vt, DWORD rights,
                             LPENUMSTRING* e) override {
        if (!e)
            return E_INVALIDARG;
        *e = nullptr;
        CallFrame f;
        f.w.U32(type);
        f.w.Str(filter);
        f.w.U16(vt);
        f.w.U32(rights);
        TX_SEND(2);
        if (reached)
            *e = r.ItfAs<IEnumString>(IID_IEnumString);
        return Checked(r, hr);
    }
    HRESULT GetItemID(LPWSTR dataId, LPWSTR* itemId) override {
        if (!itemId)
            return E_INVALIDARG;
        *itemId = nullptr;
        CallFrame f;
        f.w.Str(dataId);
        TX_SEND(3);
        if (reached)
            *itemId = r.StrTask();
        return Checked(r, hr);
    }
    HRESULT BrowseAccessPaths(LPCWSTR itemId, LPENUMSTRING* e) override {
        if (!e)
            return E_INVALIDARG;
        *e = nullptr;
        CallFrame f;
        f.w.Str(itemId);
        TX_SEND(4);
        if (reached)
            *e = r.ItfAs<IEnumString>(IID_IEnumString);
        return Checked(r, hr);
    }
};

HRESULT OPCBrowseStub(IUnknown* itf, uint16_t method, Reader& in, Writer& out) {
    auto* p = static_cast<IOPCBrowseServerAddressSpace*>(itf);
    switch (method) {
        case 0: {
            // Starts as flat, the same value the proxy falls back to, so an object that fails
            // without setting it still gives a defined answer.
            OPCNAMESPACETYPE type = OPC_NS_FLAT;
            HRESULT hr = p->QueryOrganization(&type);
            out.U32(type);
            return hr;
        }
        case 1: {
            auto dir = static_cast<OPCBROWSEDIRECTION>(in.U32());
            const OLECHAR* text = in.StrTemp();
            if (!in.ok())
                return RPC_X_BAD_STUB_DATA;
            return p->ChangeBrowsePosition(dir, text);
        }
        case 2: {
            auto type = static_cast<OPCBROWSETYPE>(in.U32());
            const OLECHAR* filter = in.StrTemp();
            VARTYPE vt = in.U16();
            DWORD rights = in.U32();
            if (!in.ok())
                return RPC_X_BAD_STUB_DATA;
            IEnumString* e = nullptr;
            HRESULT hr = p->BrowseOPCItemIDs(type, filter, vt, rights, &e);
            PutItf(out, e, IID_IEnumString);
            return hr;
        }
        case 3: {
            const OLECHAR* dataId = in.StrTemp();
            if (!in.ok())
                return RPC_X_BAD_STUB_DATA;
            LPWSTR itemId = nullptr;
            // The interface declares this input as a non-const LPWSTR, hence the cast. dataId
            // belongs to the reader, while itemId is the object's allocation and is freed after it
            // has been written.
            HRESULT hr = p->GetItemID(const_cast<LPWSTR>(dataId), &itemId);
            out.Str(itemId);
            CoTaskMemFree(itemId);
            return hr;
        }
        case 4: {
            const OLECHAR* itemId = in.StrTemp();
            if (!in.ok())
                return RPC_X_BAD_STUB_DATA;
            IEnumString* e = nullptr;
            HRESULT hr = p->BrowseAccessPaths(itemId, &e);
            PutItf(out, e, IID_IEnumString);
            return hr;
        }
    }
    return RPC_E_INVALID_METHOD;
}

// ---- IOPCServerPublicGroups ----

class OPCPublicGroupsProxy final : public Proxy<IOPCServerPublicGroups> {
public:
    using Proxy::Proxy;
    HRESULT GetPublicGroupByName(LPCWSTR name, REFIID riid, LPUNKNOWN* ppUnk) override {
        if (!ppUnk)
            return E_INVALIDARG;
        *ppUnk = nullptr;
        CallFrame f;
        f.w.Str(name);
        f.w.Guid(riid);
        TX_SEND(0);
        if (reached)
            *ppUnk = r.Itf(riid);
        return Checked(r, hr);
    }
    HRESULT RemovePublicGroup(OPCHANDLE h, BOOL force) override {
        CallFrame f;
        f.w.U32(h);
        f.w.I32(force);
        TX_SEND(1);
        return hr;
    }
};

// Ordinals are counted per interface, so 0 here is GetPublicGroupByName and has nothing to do with
// AddGroup. The IID given at registration decides which stub receives the number.
HRESULT OPCPublicGroupsStub(IUnknown* itf, uint16_t method, Reader& in, Writer& out) {
    auto* p = static_cast<IOPCServerPublicGroups*>(itf);
    switch (method) {
        case 0: {
            const OLECHAR* name = in.StrTemp();
            IID riid = in.Guid();
            if (!in.ok())
                return RPC_X_BAD_STUB_DATA;
            IUnknown* unk = nullptr;
            HRESULT hr = p->GetPublicGroupByName(name, riid, &unk);
            PutItf(out, unk, riid);
            return hr;
        }
        case 1: {
            OPCHANDLE h = in.U32();
            BOOL force = in.I32();
            return p->RemovePublicGroup(h, force);
        }
    }
    return RPC_E_INVALID_METHOD;
}

// ---- IOPCGroupStateMgt ----

class OPCGroupStateMgtProxy final : public Proxy<IOPCGroupStateMgt> {
public:
    using Proxy::Proxy;
    // All eight outputs are required, and one null pointer fails the call before anything is sent.
    HRESULT GetState(DWORD* rate, BOOL* active, LPWSTR* name, LONG* bias, FLOAT* deadband,
                     DWORD* lcid, OPCHANDLE* hClient, OPCHANDLE* hServer) override {
        if (!rate || !active || !name || !bias || !deadband || !lcid || !hClient || !hServer)
            return E_INVALIDARG;
        *name = nullptr;
        CallFrame f;
        TX_SEND(0);
        *rate = r.U32();
        *active = r.I32();
        *name = reached ? r.StrTask() : nullptr;
        *bias = r.I32();
        *deadband = r.F32();
        *lcid = r.U32();
        *hClient = r.U32();
        *hServer = r.U32();
        // Without a reply the scalar reads above had no results to work on, so the state of the
        // reader says nothing useful and the call's own hr is returned.
        return reached ? Checked(r, hr) : hr;
    }
    // Six of the pointers are optional inputs and travel with a presence byte. revised is an
    // output, so a bare byte says whether the caller wants it. With rate pointing to 500 and all
    // else null, the request is 1, 500, then 0 for revised and 0 for each of the other five.
    HRESULT SetState(DWORD* rate, DWORD* revised, BOOL* active, LONG* bias, FLOAT* deadband,
                     DWORD* lcid, OPCHANDLE* hClient) override {
        CallFrame f;
        PutOpt(f.w, rate);
        f.w.U8(revised ? 1 : 0);
        PutOpt(f.w, active);
        PutOpt(f.w, bias);
        PutOpt(f.w, deadband);
        PutOpt(f.w, lcid);
        PutOpt(f.w, hClient);
        TX_SEND(1);
        if (reached) {
            // The stub writes this value whether or not it was asked for, so it is read in both
            // cases and stored only if the caller gave a place for it.
            DWORD value = r.U32();
            if (revised)
                *revised = value;
        }
        return Checked(r, hr);
    }
    HRESULT SetName(LPCWSTR name) override {
        CallFrame f;
        f.w.Str(name);
        TX_SEND(2);
        return hr;
    }
    HRESULT CloneGroup(LPCWSTR name, REFIID riid, LPUNKNOWN* ppUnk) override {
        if (!ppUnk)
            return E_INVALIDARG;
        *ppUnk = nullptr;
        CallFrame f;
        f.w.Str(name);
        f.w.Guid(riid);
        TX_SEND(3);
        if (reached)
            *ppUnk = r.Itf(riid);
        return Checked(r, hr);
    }
};

HRESULT OPCGroupStateMgtStub(IUnknown* itf, uint16_t method, Reader& in, Writer& out) {
    auto* p = static_cast<IOPCGroupStateMgt*>(itf);
    switch (method) {
        case 0: {
            // These initial values are what the client receives for outputs the object leaves
            // unset, for example when GetState fails early.
            DWORD rate = 0, lcid = 0;
            BOOL active = FALSE;
            LPWSTR name = nullptr;
            LONG bias = 0;
            FLOAT deadband = 0;
            OPCHANDLE hClient = 0, hServer = 0;
            HRESULT hr =
                p->GetState(&rate, &active, &name, &bias, &deadband, &lcid, &hClient, &hServer);
            out.U32(rate);
            out.I32(active);
            out.Str(name);
            out.I32(bias);
            out.F32(deadband);
            out.U32(lcid);
            out.U32(hClient);
            out.U32(hServer);
            CoTaskMemFree(name);
            return hr;
        }
        case 1: {
            DWORD rate = 0, revised = 0, lcid = 0;
            BOOL active = FALSE;
            LONG bias = 0;
            FLOAT deadband = 0;
            OPCHANDLE hClient = 0;
            // The reads follow the proxy's order exactly, with the flag for revised between rate
            // and active. Reading that flag elsewhere would make each later value start at the
            // wrong byte.
            bool hasRate = GetOpt(in, &rate);
            bool wantRevised = in.U8() != 0;
            bool hasActive = GetOpt(in, &active);
            bool hasBias = GetOpt(in, &bias);
            bool hasDeadband = GetOpt(in, &deadband);
            bool hasLcid = GetOpt(in, &lcid);
            bool hasClient = GetOpt(in, &hClient);
            if (!in.ok())
                return RPC_X_BAD_STUB_DATA;
            // Rebuilds the client's pattern of null and non-null pointers. The object can
            // therefore tell a parameter that is absent from one set to 0 or FALSE.
            HRESULT hr = p->SetState(hasRate ? &rate : nullptr, wantRevised ? &revised : nullptr,
                                     hasActive ? &active : nullptr, hasBias ? &bias : nullptr,
                                     hasDeadband ? &deadband : nullptr, hasLcid ? &lcid : nullptr,
                                     hasClient ? &hClient : nullptr);
            // Sent even when the client did not ask for it; it is then still 0, because the object
            // was given null for it.
            out.U32(revised);
            return hr;
        }
        case 2: {
            const OLECHAR* name = in.StrTemp();
            if (!in.ok())
                return RPC_X_BAD_STUB_DATA;
            return p->SetName(name);
        }
        case 3: {
            const OLECHAR* name = in.StrTemp();
            IID riid = in.Guid();
            if (!in.ok())
                return RPC_X_BAD_STUB_DATA;
            IUnknown* unk = nullptr;
            HRESULT hr = p->CloneGroup(name, riid, &unk);
            PutItf(out, unk, riid);
            return hr;
        }
    }
    return RPC_E_INVALID_METHOD;
}

// ---- IOPCPublicGroupStateMgt ----

class OPCPublicGroupStateMgtProxy final : public Proxy<IOPCPublicGroupStateMgt> {
public:
    using Proxy::Proxy;
    HRESULT GetState(BOOL* isPublic) override {
        if (!isPublic)
            return E_INVALIDARG;
        CallFrame f;
        TX_SEND(0);
        *isPublic = reached ? r.I32() : FALSE;
        return Checked(r, hr);
    }
    HRESULT MoveToPublic() override {
        CallFrame f;
        TX_SEND(1);
        return hr;
    }
};

// The reader has no name because neither method takes arguments. *isPublic is FALSE unless the
// object sets it, which matches the proxy's fallback when no reply arrives.
HRESULT OPCPublicGroupStateMgtStub(IUnknown* itf, uint16_t method, Reader&, Writer& out) {
    auto* p = static_cast<IOPCPublicGroupStateMgt*>(itf);
    switch (method) {
        case 0: {
            BOOL isPublic = FALSE;
            HRESULT hr = p->GetState(&isPublic);
            out.I32(isPublic);
            return hr;
        }
        case 1:
            return p->MoveToPublic();
    }
    return RPC_E_INVALID_METHOD;
}

// ---- IOPCItemMgt ----

class OPCItemMgtProxy final : public Proxy<IOPCItemMgt> {
public:
    using Proxy::Proxy;
    // Shares its request layout with ValidateItems. The FALSE fills the blobUpdate field, which
    // the stub reads for both ordinals but passes on for ordinal 1 alone.
    HRESULT AddItems(DWORD count, OPCITEMDEF* items, OPCITEMRESULT** results,
                     HRESULT** errors) override {
        return AddOrValidate(0, count, items, FALSE, results, errors);
    }
    HRESULT ValidateItems(DWORD count, OPCITEMDEF* items, BOOL blobUpdate, OPCITEMRESULT** results,
                          HRESULT** errors) override {
        return AddOrValidate(1, count, items, blobUpdate, results, errors);
    }
    // This wrapper and the three after it give null or 0 for what their method does not use.
    // Handles picks the extra field by the ordinal, so the literal has to agree with the tests
    // there and with the stub.
    HRESULT RemoveItems(DWORD count, OPCHANDLE* h, HRESULT** errors) override {
        return Handles(2, count, h, nullptr, nullptr, 0, errors);
    }
    HRESULT SetActiveState(DWORD count, OPCHANDLE* h, BOOL active, HRESULT** errors) override {
        return Handles(3, count, h, nullptr, nullptr, active, errors);
    }
    HRESULT SetClientHandles(DWORD count, OPCHANDLE* h, OPCHANDLE* hc, HRESULT** errors) override {
        return Handles(4, count, h, hc, nullptr, 0, errors);
    }
    HRESULT SetDatatypes(DWORD count, OPCHANDLE* h, VARTYPE* vts, HRESULT** errors) override {
        return Handles(5, count, h, nullptr, vts, 0, errors);
    }
    HRESULT CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk) override {
        if (!ppUnk)
            return E_INVALIDARG;
        *ppUnk = nullptr;
        CallFrame f;
        f.w.Guid(riid);
        TX_SEND(6);
        if (reached)
            *ppUnk = r.Itf(riid);
        return Checked(r, hr);
    }

private:
    // The results and errors are parallel to items: index i of each belongs to items[i], and both
    // arrays are held to count. A caller should look at errors[i] before using results[i].
    HRESULT AddOrValidate(uint16_t method, DWORD count, OPCITEMDEF* items, BOOL blobUpdate,
                          OPCITEMRESULT** results, HRESULT** errors) {
        if (!results || !errors)
            return E_INVALIDARG;
        *results = nullptr;
        *errors = nullptr;
        CallFrame f;
        f.w.U32(count);
        PutItemDefs(f.w, items, count);
        f.w.I32(blobUpdate);
        TX_SEND(method);
        if (reached) {
            *results = GetExact<OPCITEMRESULT>(r, count, GetItemResults);
            *errors = GetErrors(r, count);
        }
        return Checked(r, hr);
    }
    // The request is the count and the server handles, followed by at most one extra: the active
    // flag for ordinal 3, client handles for 4, data types for 5. Ordinal 2 has none. A new method
    // here needs the same branch in the stub.
    HRESULT Handles(uint16_t method, DWORD count, OPCHANDLE* h, OPCHANDLE* hc, VARTYPE* vts,
                    BOOL active, HRESULT** errors) {
        if (!errors)
            return E_INVALIDARG;
        *errors = nullptr;
        CallFrame f;
        f.w.U32(count);
        f.w.U32Array(h, count);
        if (method == 3)
            f.w.I32(active);
        if (method == 4)
            f.w.U32Array(hc, count);
        if (method == 5)
            PutWords(f.w, vts, count);
        TX_SEND(method);
        if (reached)
            *errors = GetErrors(r, count);
        return Checked(r, hr);
    }
};

// Three request layouts meet here: ordinals 0 and 1 carry item definitions, 2 to 5 carry handles,
// and 6 carries just an IID. Ordinal 6 and unknown ones are dealt with first because the code
// after them begins by reading a count, which those requests do not have.
HRESULT OPCItemMgtStub(IUnknown* itf, uint16_t method, Reader& in, Writer& out) {
    auto* p = static_cast<IOPCItemMgt*>(itf);
    if (method == 6) {
        IID riid = in.Guid();
        if (!in.ok())
            return RPC_X_BAD_STUB_DATA;
        IUnknown* unk = nullptr;
        HRESULT hr = p->CreateEnumerator(riid, &unk);
        PutItf(out, unk, riid);
        return hr;
    }
    if (method > 6)
        return RPC_E_INVALID_METHOD;
    DWORD count = in.U32();
    HRESULT* errors = nullptr;
    HRESULT hr = E_FAIL;
    if (method <= 1) {
        DWORD n = 0;
        OPCITEMDEF* defs = GetItemDefs(in, &n);
        BOOL blobUpdate = in.I32();
        // Frees by n, the number of definitions that arrived, and not by count, which is only the
        // peer's claim. With count 5 and two definitions, freeing by count would read three
        // elements past the array.
        if (!in.ok() || (defs && n != count)) {
            FreeItemDefs(defs, n);
            return RPC_X_BAD_STUB_DATA;
        }
        OPCITEMRESULT* results = nullptr;
        hr = method == 0 ? p->AddItems(count, defs, &results, &errors)
                         : p->ValidateItems(count, defs, blobUpdate, &results, &errors);
        // The object is bound by the call's count, so a non-null results array must hold that many
        // elements. It is written before the shared error array at the end, the order in which the
        // proxy reads them.
        PutItemResults(out, results, count);
        FreeItemResults(results, results ? count : 0);
        FreeItemDefs(defs, n);
    } else {
        DWORD n = 0, m = 0;
        OPCHANDLE* h = in.U32ArrayTask(&n);
        // The extra field is read only for the ordinal that sends it. A read for an absent field
        // would consume bytes the request does not have and make it look malformed.
        BOOL active = method == 3 ? in.I32() : FALSE;
        OPCHANDLE* hc = method == 4 ? in.U32ArrayTask(&m) : nullptr;
        VARTYPE* vts = method == 5 ? GetWords(in, &m) : nullptr;
        // m matters only for ordinals 4 and 5 with a second array present. Take ordinal 4 with
        // count 3, three server handles and two client handles: n equals count, but m is 2, so the
        // call is refused before the object can read a third client handle.
        bool ok = in.ok() && (!h || n == count) && (method < 4 || !(hc || vts) || m == count);
        if (ok) {
            switch (method) {
                case 2:
                    hr = p->RemoveItems(count, h, &errors);
                    break;
                case 3:
                    hr = p->SetActiveState(count, h, active, &errors);
                    break;
                case 4:
                    hr = p->SetClientHandles(count, h, hc, &errors);
                    break;
                case 5:
                    hr = p->SetDatatypes(count, h, vts, &errors);
                    break;
            }
        }
        // Both the accepted and the refused path pass through this cleanup before the malformed
        // case returns. Pointers that do not apply to the ordinal are null, which CoTaskMemFree
        // ignores.
        CoTaskMemFree(h);
        CoTaskMemFree(hc);
        CoTaskMemFree(vts);
        if (!ok)
            return RPC_X_BAD_STUB_DATA;
    }
    // Reached by both branches. After AddItems and ValidateItems it follows the results in the
    // reply; after the handle methods it is the whole reply.
    out.HrArray(errors, count);
    CoTaskMemFree(errors);
    return hr;
}

// ---- IEnumOPCItemAttributes ----

class EnumItemAttributesProxy final : public Proxy<IEnumOPCItemAttributes> {
public:
    using Proxy::Proxy;
    // celt is an upper limit and not an exact count, so GetExact does not fit here: a reply of 0
    // to celt elements is accepted, and fewer than asked for is normal near the end of an
    // enumeration. *fetched is taken from the length of the array that arrived.
    HRESULT Next(ULONG celt, OPCITEMATTRIBUTES** items, ULONG* fetched) override {
        if (!items || !fetched)
            return E_INVALIDARG;
        *items = nullptr;
        *fetched = 0;
        CallFrame f;
        f.w.U32(celt);
        TX_SEND(0);
        if (reached) {
            DWORD n = 0;
            OPCITEMATTRIBUTES* a = r.ArrayTask<OPCITEMATTRIBUTES>(
                &n, [&](OPCITEMATTRIBUTES& x) { GetAttributes(r, x); }, 30);
            // More elements than requested break the contract of Next. If 10 were asked for and 12
            // arrive, all 12 are freed and the outputs keep the null and 0 set at the start.
            if (n > celt || !r.ok()) {
                FreeAttributes(a, n);
                return RPC_X_BAD_STUB_DATA;
            }
            *items = a;
            *fetched = n;
        }
        return Checked(r, hr);
    }
    HRESULT Skip(ULONG celt) override {
        CallFrame f;
        f.w.U32(celt);
        TX_SEND(1);
        return hr;
    }
    HRESULT Reset() override {
        CallFrame f;
        TX_SEND(2);
        return hr;
    }
    HRESULT Clone(IEnumOPCItemAttributes** e) override {
        if (!e)
            return E_INVALIDARG;
        *e = nullptr;
        CallFrame f;
        TX_SEND(3);
        if (reached)
            *e = r.ItfAs<IEnumOPCItemAttributes>(IID_IEnumOPCItemAttributes);
        return Checked(r, hr);
    }
};

HRESULT EnumItemAttributesStub(IUnknown* itf, uint16_t method, Reader& in, Writer& out) {
    auto* p = static_cast<IEnumOPCItemAttributes*>(itf);
    switch (method) {
        case 0: {
            ULONG celt = in.U32();
            if (!in.ok())
                return RPC_X_BAD_STUB_DATA;
            OPCITEMATTRIBUTES* items = nullptr;
            ULONG fetched = 0;
            HRESULT hr = p->Next(celt, &items, &fetched);
            // A null array, or a claim above the request, counts as nothing: with celt 5 and
            // fetched 7 an empty array is sent. The writing loop relies on fetched, so it must not
            // exceed what the array was requested to hold.
            if (!items || fetched > celt)
                fetched = 0;
            out.Array(items, fetched, [&](const OPCITEMATTRIBUTES& x) { PutAttributes(out, x); });
            FreeAttributes(items, fetched);
            return hr;
        }
        case 1:
            return p->Skip(in.U32());
        case 2:
            return p->Reset();
        case 3: {
            IEnumOPCItemAttributes* e = nullptr;
            HRESULT hr = p->Clone(&e);
            PutItf(out, e, IID_IEnumOPCItemAttributes);
            return hr;
        }
    }
    return RPC_E_INVALID_METHOD;
}

// ---- IOPCSyncIO ----

class OPCSyncIOProxy final : public Proxy<IOPCSyncIO> {
public:
    using Proxy::Proxy;
    // The values come back in this same reply, parallel to h. hr speaks for the call as a whole,
    // while errors[i] tells whether values[i] can be used.
    HRESULT Read(OPCDATASOURCE source, DWORD count, OPCHANDLE* h, OPCITEMSTATE** values,
                 HRESULT** errors) override {
        if (!values || !errors)
            return E_INVALIDARG;
        *values = nullptr;
        *errors = nullptr;
        CallFrame f;
        f.w.U32(source);
        f.w.U32(count);
        f.w.U32Array(h, count);
        TX_SEND(0);
        if (reached) {
            *values = GetExact<OPCITEMSTATE>(r, count, GetItemStates);
            *errors = GetErrors(r, count);
        }
        return Checked(r, hr);
    }
    // handles and values are paired by index, and both must have count elements. Only the error
    // array comes back, since a write has no values to return.
    HRESULT Write(DWORD count, OPCHANDLE* h, VARIANT* values, HRESULT** errors) override {
        if (!errors)
            return E_INVALIDARG;
        *errors = nullptr;
        CallFrame f;
        f.w.U32(count);
        f.w.U32Array(h, count);
        PutVariants(f.w, values, count);
        TX_SEND(1);
        if (reached)
            *errors = GetErrors(r, count);
        return Checked(r, hr);
    }
};

// Reads the handle array (and optionally values) of an I/O call; false when malformed.
bool ReadHandles(Reader& in, DWORD count, OPCHANDLE** h) {
    // *h is set even when the result is false, so the caller has to free it on either path. A null
    // array passes and is left for the object to judge.
    DWORD n = 0;
    *h = in.U32ArrayTask(&n);
    return in.ok() && (!*h || n == count);
}
// Besides the verdict it gives back the number of variants that arrived. The caller needs it for
// FreeVariants, because the claimed count may be larger than the array.
bool ReadValues(Reader& in, DWORD count, VARIANT** v, DWORD* n) {
    *v = GetVariants(in, n);
    return in.ok() && (!*v || *n == count);
}

HRESULT OPCSyncIOStub(IUnknown* itf, uint16_t method, Reader& in, Writer& out) {
    auto* p = static_cast<IOPCSyncIO*>(itf);
    switch (method) {
        case 0: {
            auto source = static_cast<OPCDATASOURCE>(in.U32());
            DWORD count = in.U32();
            OPCHANDLE* h = nullptr;
            if (!ReadHandles(in, count, &h)) {
                CoTaskMemFree(h);
                return RPC_X_BAD_STUB_DATA;
            }
            OPCITEMSTATE* values = nullptr;
            HRESULT* errors = nullptr;
            HRESULT hr = p->Read(source, count, h, &values, &errors);
            // Both arrays are copied into the reply before they are freed, and their length is the
            // count from the request. The proxy expects values first and errors second.
            PutItemStates(out, values, count);
            out.HrArray(errors, count);
            FreeItemStates(values, values ? count : 0);
            CoTaskMemFree(errors);
            CoTaskMemFree(h);
            return hr;
        }
        case 1: {
            DWORD count = in.U32();
            OPCHANDLE* h = nullptr;
            VARIANT* values = nullptr;
            DWORD n = 0;
            // If the handles are bad, the && skips the values, leaving that pointer null and n at
            // 0. The cleanup below accepts this state, so one path serves both outcomes.
            bool ok = ReadHandles(in, count, &h) && ReadValues(in, count, &values, &n);
            HRESULT* errors = nullptr;
            HRESULT hr = ok ? p->Write(count, h, values, &errors) : RPC_X_BAD_STUB_DATA;
            // Errors are written only when the object was called. A refused request has just its
            // result code to report.
            if (ok)
                out.HrArray(errors, count);
            CoTaskMemFree(errors);
            CoTaskMemFree(h);
            FreeVariants(values, n);
            return hr;
        }
    }
    return RPC_E_INVALID_METHOD;
}

// ---- IOPCAsyncIO ----

class OPCAsyncIOProxy final : public Proxy<IOPCAsyncIO> {
public:
    using Proxy::Proxy;
    // The reply holds a transaction number and an error per item, but no item values. The number
    // comes from the server, and Cancel takes it to name the operation.
    HRESULT Read(DWORD conn, OPCDATASOURCE source, DWORD count, OPCHANDLE* h, DWORD* trans,
                 HRESULT** errors) override {
        if (!trans || !errors)
            return E_INVALIDARG;
        *trans = 0;
        *errors = nullptr;
        CallFrame f;
        f.w.U32(conn);
        f.w.U32(source);
        f.w.U32(count);
        f.w.U32Array(h, count);
        TX_SEND(0);
        if (reached) {
            *trans = r.U32();
            *errors = GetErrors(r, count);
        }
        return Checked(r, hr);
    }
    // Unlike Read, the request has no data source between the connection and the count. The stub
    // tells the two layouts apart by the ordinal.
    HRESULT Write(DWORD conn, DWORD count, OPCHANDLE* h, VARIANT* values, DWORD* trans,
                  HRESULT** errors) override {
        if (!trans || !errors)
            return E_INVALIDARG;
        *trans = 0;
        *errors = nullptr;
        CallFrame f;
        f.w.U32(conn);
        f.w.U32(count);
        f.w.U32Array(h, count);
        PutVariants(f.w, values, count);
        TX_SEND(1);
        if (reached) {
            *trans = r.U32();
            *errors = GetErrors(r, count);
        }
        return Checked(r, hr);
    }
    // Sends no handles and receives no error array, so the transaction number is the whole result.
    // It is set to 0 when no reply arrives.
    HRESULT Refresh(DWORD conn, OPCDATASOURCE source, DWORD* trans) override {
        if (!trans)
            return E_INVALIDARG;
        CallFrame f;
        f.w.U32(conn);
        f.w.U32(source);
        TX_SEND(2);
        *trans = reached ? r.U32() : 0;
        return Checked(r, hr);
    }
    HRESULT Cancel(DWORD trans) override {
        CallFrame f;
        f.w.U32(trans);
        TX_SEND(3);
        return hr;
    }
};

HRESULT OPCAsyncIOStub(IUnknown* itf, uint16_t method, Reader& in, Writer& out) {
    auto* p = static_cast<IOPCAsyncIO*>(itf);
    switch (method) {
        case 0:
        case 1: {
            DWORD conn = in.U32();
            // Only Read sends a source. Reading one for Write would take the count as the source
            // and shift each later field. The cache constant just fills the variable, as Write
            // does not use it.
            auto source = method == 0 ? static_cast<OPCDATASOURCE>(in.U32()) : OPC_DS_CACHE;
            DWORD count = in.U32();
            OPCHANDLE* h = nullptr;
            VARIANT* values = nullptr;
            DWORD n = 0;
            // For Read the second half is satisfied without reading, so values stays null and n
            // stays 0. FreeVariants accepts that pair in the common cleanup.
            bool ok =
                ReadHandles(in, count, &h) && (method == 0 || ReadValues(in, count, &values, &n));
            DWORD trans = 0;
            HRESULT* errors = nullptr;
            HRESULT hr = RPC_X_BAD_STUB_DATA;
            if (ok) {
                hr = method == 0 ? p->Read(conn, source, count, h, &trans, &errors)
                                 : p->Write(conn, count, h, values, &trans, &errors);
                out.U32(trans);
                out.HrArray(errors, count);
            }
            CoTaskMemFree(errors);
            CoTaskMemFree(h);
            FreeVariants(values, n);
            return hr;
        }
        case 2: {
            DWORD conn = in.U32();
            auto source = static_cast<OPCDATASOURCE>(in.U32());
            DWORD trans = 0;
            HRESULT hr = p->Refresh(conn, source, &trans);
            out.U32(trans);
            return hr;
        }
        case 3:
            return p->Cancel(in.U32());
    }
    return RPC_E_INVALID_METHOD;
}

// ---- IOPCAsyncIO2 ----

class OPCAsyncIO2Proxy final : public Proxy<IOPCAsyncIO2> {
public:
    using Proxy::Proxy;
    // In this interface the caller supplies trans and the server returns cancel, whereas
    // IOPCAsyncIO returns trans from the server. Cancel2 takes the cancel number and not trans.
    HRESULT Read(DWORD count, OPCHANDLE* h, DWORD trans, DWORD* cancel, HRESULT** errors) override {
        return ReadWrite(0, count, h, nullptr, trans, cancel, errors);
    }
    HRESULT Write(DWORD count, OPCHANDLE* h, VARIANT* values, DWORD trans, DWORD* cancel,
                  HRESULT** errors) override {
        return ReadWrite(1, count, h, values, trans, cancel, errors);
    }
    HRESULT Refresh2(OPCDATASOURCE source, DWORD trans, DWORD* cancel) override {
        if (!cancel)
            return E_INVALIDARG;
        CallFrame f;
        f.w.U32(source);
        f.w.U32(trans);
        TX_SEND(2);
        *cancel = reached ? r.U32() : 0;
        return Checked(r, hr);
    }
    HRESULT Cancel2(DWORD cancel) override {
        CallFrame f;
        f.w.U32(cancel);
        TX_SEND(3);
        return hr;
    }
    HRESULT SetEnable(BOOL enable) override {
        CallFrame f;
        f.w.I32(enable);
        TX_SEND(4);
        return hr;
    }
    HRESULT GetEnable(BOOL* enable) override {
        if (!enable)
            return E_INVALIDARG;
        CallFrame f;
        TX_SEND(5);
        *enable = reached ? r.I32() : FALSE;
        return Checked(r, hr);
    }

private:
    // trans goes out after the arrays, so its position depends on their length and the stub must
    // read them first. The values are sent for ordinal 1 only; for ordinal 0 the parameter is null
    // and unused.
    HRESULT ReadWrite(uint16_t method, DWORD count, OPCHANDLE* h, VARIANT* values, DWORD trans,
                      DWORD* cancel, HRESULT** errors) {
        if (!cancel || !errors)
            return E_INVALIDARG;
        *cancel = 0;
        *errors = nullptr;
        CallFrame f;
        f.w.U32(count);
        f.w.U32Array(h, count);
        if (method == 1)
            PutVariants(f.w, values, count);
        f.w.U32(trans);
        TX_SEND(method);
        if (reached) {
            *cancel = r.U32();
            *errors = GetErrors(r, count);
        }
        return Checked(r, hr);
    }
};

HRESULT OPCAsyncIO2Stub(IUnknown* itf, uint16_t method, Reader& in, Writer& out) {
    auto* p = static_cast<IOPCAsyncIO2*>(itf);
    switch (method) {
        case 0:
        case 1: {
            DWORD count = in.U32();
            OPCHANDLE* h = nullptr;
            VARIANT* values = nullptr;
            DWORD n = 0;
            bool ok =
                ReadHandles(in, count, &h) && (method == 0 || ReadValues(in, count, &values, &n));
            // trans lies behind the arrays, so the reader is tested once more after it: the two
            // helpers could speak only for what came before. If ok was already false, the number
            // read here is not used.
            DWORD trans = in.U32();
            ok = ok && in.ok();
            DWORD cancel = 0;
            HRESULT* errors = nullptr;
            HRESULT hr = RPC_X_BAD_STUB_DATA;
            if (ok) {
                hr = method == 0 ? p->Read(count, h, trans, &cancel, &errors)
                                 : p->Write(count, h, values, trans, &cancel, &errors);
                out.U32(cancel);
                out.HrArray(errors, count);
            }
            CoTaskMemFree(errors);
            CoTaskMemFree(h);
            FreeVariants(values, n);
            return hr;
        }
        case 2: {
            auto source = static_cast<OPCDATASOURCE>(in.U32());
            DWORD trans = in.U32();
            DWORD cancel = 0;
            HRESULT hr = p->Refresh2(source, trans, &cancel);
            out.U32(cancel);
            return hr;
        }
        case 3:
            return p->Cancel2(in.U32());
        case 4:
            return p->SetEnable(in.I32());
        case 5: {
            BOOL enable = FALSE;
            HRESULT hr = p->GetEnable(&enable);
            out.I32(enable);
            return hr;
        }
    }
    return RPC_E_INVALID_METHOD;
}

// ---- IOPCDataCallback ----

class OPCDataCallbackProxy final : public Proxy<IOPCDataCallback> {
public:
    using Proxy::Proxy;
    // OnReadComplete has the same arguments, so both go through Values, and the ordinal alone
    // tells the receiving stub which method to call.
    HRESULT OnDataChange(DWORD trans, OPCHANDLE group, HRESULT quality, HRESULT error, DWORD count,
                         OPCHANDLE* items, VARIANT* values, WORD* qualities, FILETIME* times,
                         HRESULT* errors) override {
        return Values(0, trans, group, quality, error, count, items, values, qualities, times,
                      errors);
    }
    HRESULT OnReadComplete(DWORD trans, OPCHANDLE group, HRESULT quality, HRESULT error,
                           DWORD count, OPCHANDLE* items, VARIANT* values, WORD* qualities,
                           FILETIME* times, HRESULT* errors) override {
        return Values(1, trans, group, quality, error, count, items, values, qualities, times,
                      errors);
    }
    // Has no group quality and no item values, so it writes its own request in place of using
    // Values. Both arrays are inputs and stay with the caller.
    HRESULT OnWriteComplete(DWORD trans, OPCHANDLE group, HRESULT error, DWORD count,
                            OPCHANDLE* items, HRESULT* errors) override {
        CallFrame f;
        f.w.U32(trans);
        f.w.U32(group);
        f.w.I32(error);
        f.w.U32(count);
        f.w.U32Array(items, count);
        f.w.HrArray(errors, count);
        TX_SEND(2);
        return hr;
    }
    HRESULT OnCancelComplete(DWORD trans, OPCHANDLE group) override {
        CallFrame f;
        f.w.U32(trans);
        f.w.U32(group);
        TX_SEND(3);
        return hr;
    }

private:
    // Runs in the server, which is the calling side of this interface. The five arrays are
    // parallel: with count 2 there go out two handles, two values, two qualities, two times and
    // two errors, in that order. All are inputs, so nothing is freed here.
    HRESULT Values(uint16_t method, DWORD trans, OPCHANDLE group, HRESULT quality, HRESULT error,
                   DWORD count, OPCHANDLE* items, VARIANT* values, WORD* qualities, FILETIME* times,
                   HRESULT* errors) {
        CallFrame f;
        f.w.U32(trans);
        f.w.U32(group);
        f.w.I32(quality);
        f.w.I32(error);
        f.w.U32(count);
        f.w.U32Array(items, count);
        PutVariants(f.w, values, count);
        PutWords(f.w, qualities, count);
        PutTimes(f.w, times, count);
        f.w.HrArray(errors, count);
        TX_SEND(method);
        return hr;
    }
};

// Runs in the client and delivers the server's notification to the client's own object. No method
// here has outputs, so the writer is unnamed and only the result code goes back.
HRESULT OPCDataCallbackStub(IUnknown* itf, uint16_t method, Reader& in, Writer&) {
    auto* p = static_cast<IOPCDataCallback*>(itf);
    switch (method) {
        case 0:
        case 1: {
            DWORD trans = in.U32();
            OPCHANDLE group = in.U32();
            HRESULT quality = in.I32();
            HRESULT error = in.I32();
            DWORD count = in.U32();
            // One counter per array, because each array arrives with its own length. nv is needed
            // a second time by FreeVariants, which must clear exactly the variants that were read.
            DWORD nh = 0, nv = 0, nq = 0, nt = 0, ne = 0;
            OPCHANDLE* items = in.U32ArrayTask(&nh);
            VARIANT* values = GetVariants(in, &nv);
            WORD* qualities = GetWords(in, &nq);
            FILETIME* times = GetTimes(in, &nt);
            HRESULT* errors = in.HrArrayTask(&ne);
            // Each array has to be null or count long, because the receiver indexes all five with
            // one loop variable. With count 3 and two qualities, the notification is refused
            // before the client's object sees it.
            bool ok = in.ok() && (!items || nh == count) && (!values || nv == count) &&
                      (!qualities || nq == count) && (!times || nt == count) &&
                      (!errors || ne == count);
            HRESULT hr = RPC_X_BAD_STUB_DATA;
            if (ok)
                hr = method == 0 ? p->OnDataChange(trans, group, quality, error, count, items,
                                                   values, qualities, times, errors)
                                 : p->OnReadComplete(trans, group, quality, error, count, items,
                                                     values, qualities, times, errors);
            // The arrays belong to the stub and are gone after the call, so the receiver has to
            // copy any value it wants to keep. The cleanup is the same whether the notification
            // was delivered or refused.
            CoTaskMemFree(items);
            FreeVariants(values, nv);
            CoTaskMemFree(qualities);
            CoTaskMemFree(times);
            CoTaskMemFree(errors);
            return hr;
        }
        case 2: {
            DWORD trans = in.U32();
            OPCHANDLE group = in.U32();
            HRESULT error = in.I32();
            DWORD count = in.U32();
            DWORD nh = 0, ne = 0;
            OPCHANDLE* items = in.U32ArrayTask(&nh);
            HRESULT* errors = in.HrArrayTask(&ne);
            // The same length rule as for the value notifications, applied to the two arrays this
            // call has.
            bool ok = in.ok() && (!items || nh == count) && (!errors || ne == count);
            HRESULT hr = ok ? p->OnWriteComplete(trans, group, error, count, items, errors)
                            : RPC_X_BAD_STUB_DATA;
            CoTaskMemFree(items);
            CoTaskMemFree(errors);
            return hr;
        }
        case 3: {
            DWORD trans = in.U32();
            OPCHANDLE group = in.U32();
            return p->OnCancelComplete(trans, group);
        }
    }
    return RPC_E_INVALID_METHOD;
}

// ---- IOPCServerList ----

class OPCServerListProxy final : public Proxy<IOPCServerList> {
public:
    using Proxy::Proxy;
    HRESULT EnumClassesOfCategories(ULONG cImpl, CATID impl[], ULONG cReq, CATID req[],
                                    IEnumGUID** e) override {
        if (!e)
            return E_INVALIDARG;
        *e = nullptr;
        CallFrame f;
        f.w.Array(impl, cImpl, [&](const CATID& c) { f.w.Guid(c); });
        f.w.Array(req, cReq, [&](const CATID& c) { f.w.Guid(c); });
        // The counts are sent besides the arrays, so a null list can reach the object together
        // with the count the caller gave for it. Inferring the count from the array would lose
        // that. They stand behind both arrays, and the stub reads them there.
        f.w.U32(cImpl);
        f.w.U32(cReq);
        TX_SEND(0);
        if (reached)
            *e = r.ItfAs<IEnumGUID>(IID_IEnumGUID);
        return Checked(r, hr);
    }
    HRESULT GetClassDetails(REFCLSID clsid, LPOLESTR* progId, LPOLESTR* userType) override {
        if (!progId || !userType)
            return E_INVALIDARG;
        *progId = nullptr;
        *userType = nullptr;
        CallFrame f;
        f.w.Guid(clsid);
        TX_SEND(1);
        if (reached) {
            *progId = r.StrTask();
            *userType = r.StrTask();
        }
        return Checked(r, hr);
    }
    // *clsid is GUID_NULL unless a reply supplies another value, so a caller that ignores the
    // result does not work with leftover bytes.
    HRESULT CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid) override {
        if (!clsid)
            return E_INVALIDARG;
        *clsid = GUID_NULL;
        CallFrame f;
        f.w.Str(progId);
        TX_SEND(2);
        if (reached)
            *clsid = r.Guid();
        return Checked(r, hr);
    }
};

HRESULT OPCServerListStub(IUnknown* itf, uint16_t method, Reader& in, Writer& out) {
    auto* p = static_cast<IOPCServerList*>(itf);
    switch (method) {
        case 0: {
            DWORD ni = 0, nr = 0;
            CATID* impl = in.ArrayTask<CATID>(
                &ni, [&](CATID& c) { c = in.Guid(); }, 16);
            CATID* req = in.ArrayTask<CATID>(
                &nr, [&](CATID& c) { c = in.Guid(); }, 16);
            ULONG cImpl = in.U32();
            ULONG cReq = in.U32();
            HRESULT hr = RPC_X_BAD_STUB_DATA;
            // The counts are known only now, after both arrays have been read. Each list must be
            // null or have exactly its own count; on a mismatch hr keeps the bad-data code and
            // just the two lists are freed.
            if (in.ok() && (!impl || ni == cImpl) && (!req || nr == cReq)) {
                IEnumGUID* e = nullptr;
                hr = p->EnumClassesOfCategories(cImpl, impl, cReq, req, &e);
                PutItf(out, e, IID_IEnumGUID);
            }
            CoTaskMemFree(impl);
            CoTaskMemFree(req);
            return hr;
        }
        case 1: {
            CLSID clsid = in.Guid();
            if (!in.ok())
                return RPC_X_BAD_STUB_DATA;
            LPOLESTR progId = nullptr, userType = nullptr;
            HRESULT hr = p->GetClassDetails(clsid, &progId, &userType);
            // Both strings are written even when the call failed, as null if the object left them
            // so, because the proxy reads two strings from the reply. They are the object's
            // allocations and are freed after the copy.
            out.Str(progId);
            out.Str(userType);
            CoTaskMemFree(progId);
            CoTaskMemFree(userType);
            return hr;
        }
        case 2: {
            const OLECHAR* progId = in.StrTemp();
            if (!in.ok())
                return RPC_X_BAD_STUB_DATA;
            // Starting from GUID_NULL means an object that fails without setting the output does
            // not make the reply carry uninitialised bytes.
            CLSID clsid = GUID_NULL;
            HRESULT hr = p->CLSIDFromProgID(progId, &clsid);
            out.Guid(clsid);
            return hr;
        }
    }
    return RPC_E_INVALID_METHOD;
}

// Gives each proxy class a plain function with one common signature, which is what the
// registration entries hold. The object is created with new and returned raw, so its lifetime is
// up to the receiver.
template <class P>
ProxyFacet* Make(ProxyManager* m) {
    return new P(m);
}

}  // namespace

// call_once makes repeated and concurrent calls register a single time. The initialiser at the end
// of the file and opcenum's main both call this, and a thread that comes second waits until the
// first has finished.
void RegisterOpcInterfaces() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Runs before the OPC entries are added. The stubs here also return IEnumString and
        // IEnumGUID enumerators, and those two interfaces have no entry in the list below.
        InstallComRemoting();
        // An entry ties an IID to its proxy factory and its stub. The stubs all have the same
        // signature, so pairing a proxy with the stub of another interface would compile and then
        // misread requests; a new interface needs both halves and the right IID.
        RegisterInterface({IID_IOPCServer, "IOPCServer", Make<OPCServerProxy>, OPCServerStub});
        RegisterInterface({IID_IOPCCommon, "IOPCCommon", Make<OPCCommonProxy>, OPCCommonStub});
        RegisterInterface(
            {IID_IOPCShutdown, "IOPCShutdown", Make<OPCShutdownProxy>, OPCShutdownStub});
        RegisterInterface({IID_IOPCItemProperties, "IOPCItemProperties",
                           Make<OPCItemPropertiesProxy>, OPCItemPropertiesStub});
        RegisterInterface({IID_IOPCBrowseServerAddressSpace, "IOPCBrowseServerAddressSpace",
                           Make<OPCBrowseProxy>, OPCBrowseStub});
        RegisterInterface({IID_IOPCServerPublicGroups, "IOPCServerPublicGroups",
                           Make<OPCPublicGroupsProxy>, OPCPublicGroupsStub});
        RegisterInterface({IID_IOPCGroupStateMgt, "IOPCGroupStateMgt", Make<OPCGroupStateMgtProxy>,
                           OPCGroupStateMgtStub});
        RegisterInterface({IID_IOPCPublicGroupStateMgt, "IOPCPublicGroupStateMgt",
                           Make<OPCPublicGroupStateMgtProxy>, OPCPublicGroupStateMgtStub});
        RegisterInterface({IID_IOPCItemMgt, "IOPCItemMgt", Make<OPCItemMgtProxy>, OPCItemMgtStub});
        RegisterInterface({IID_IEnumOPCItemAttributes, "IEnumOPCItemAttributes",
                           Make<EnumItemAttributesProxy>, EnumItemAttributesStub});
        RegisterInterface({IID_IOPCSyncIO, "IOPCSyncIO", Make<OPCSyncIOProxy>, OPCSyncIOStub});
        RegisterInterface({IID_IOPCAsyncIO, "IOPCAsyncIO", Make<OPCAsyncIOProxy>, OPCAsyncIOStub});
        RegisterInterface(
            {IID_IOPCAsyncIO2, "IOPCAsyncIO2", Make<OPCAsyncIO2Proxy>, OPCAsyncIO2Stub});
        RegisterInterface({IID_IOPCDataCallback, "IOPCDataCallback", Make<OPCDataCallbackProxy>,
                           OPCDataCallbackStub});
        RegisterInterface(
            {IID_IOPCServerList, "IOPCServerList", Make<OPCServerListProxy>, OPCServerListStub});
    });
}

namespace {
// The comma operator runs the registration during static initialisation and yields true; the
// variable exists only for that effect. A later explicit call, as in opcenum's main, finds the
// work done and returns.
const bool kRegisteredAtLoad = (RegisterOpcInterfaces(), true);
}  // namespace

}  // namespace tx::remoting
