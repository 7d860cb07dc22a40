// Helper server of the OPC remoting tests: one object implementing every OPC interface, which
// records each call's arguments as a line of text and answers with fixed, recognisable results.
// IOPCCommon::GetErrorString(kLastRecord) returns the last line. Advising an IOPCShutdown or
// IOPCDataCallback sink calls it back at once with fixed arguments.
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "opc/common.h"
#include "opc/da.h"
#include "opc/remoting/opc_remoting.h"
#include "platform/com/activation.h"
#include "platform/com/connection.h"
#include "platform/com/enumerator_impl.h"
#include "platform/com/object.h"
#include "platform/com/object_factory.h"
#include "platform/types/codepage.h"
#include "platform/types/taskmem.h"
#include "tests/opc/remoting/recorder.h"

using namespace tx::remoting::test;

namespace {

// Guards lastRecord. The process joins the multithreaded apartment, so calls may arrive on
// different threads.
std::mutex logMutex;
// Holds one line only. A test has to fetch it before its next recorded call, which overwrites it.
std::string lastRecord;

void Record(const std::string& line) {
    std::lock_guard lock(logMutex);
    lastRecord = line;
}

// Copies a string into task memory, which is what COM expects of returned strings: the caller
// releases them with CoTaskMemFree.
LPWSTR Dup(const std::u16string& s) {
    return CoTaskMemStrDup(s.c_str());
}

// Joins f(item) for n items, so 1 and 2 give "[1,2]". A null array gives "null" and an empty one
// "[]", which lets a test tell whether a null pointer arrived as null.
template <class T, class F>
std::string List(const T* items, DWORD n, F f) {
    if (!items)
        return "null";
    std::string s = "[";
    for (DWORD i = 0; i < n; ++i)
        s += (i ? "," : "") + f(items[i]);
    return s + "]";
}
// long long holds both signed and unsigned 32-bit arguments without loss: a DWORD of 0xFFFFFFFF
// prints as 4294967295, a failing HRESULT as a negative number.
std::string Num(long long v) {
    return std::to_string(v);
}
// The numbers are written in decimal.
std::string HexList(const DWORD* v, DWORD n) {
    return List(v, n, [](DWORD x) { return Num(x); });
}

class Recorder;

// Calls a sink back inside Advise, then keeps no reference.
class CallbackPoint final : public ComObject<IConnectionPoint> {
public:
    CallbackPoint(IConnectionPointContainer* owner, REFIID iid) : owner_(owner), iid_(iid) {}
    HRESULT GetConnectionInterface(IID* p) override {
        *p = iid_;
        return S_OK;
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** pp) override {
        // The returned pointer carries its own reference, which the caller releases.
        owner_->AddRef();
        *pp = owner_.Get();
        return S_OK;
    }
    // The sink's methods run before Advise returns, so the client must be able to serve incoming
    // calls while it waits. Which set of calls is made depends on the interface this point was
    // created for.
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
        if (!sink || !cookie)
            return E_POINTER;
        *cookie = 42;
        if (IsEqualGUID(iid_, IID_IOPCShutdown)) {
            ComPtr<IOPCShutdown> s;
            // A sink that lacks the interface is refused before any callback is made.
            if (FAILED(sink->QueryInterface(IID_IOPCShutdown, s.put_void())))
                return CONNECT_E_CANNOTCONNECT;
            // One call with a reason and one with null, so both forms of the string argument cross
            // to the client.
            s->ShutdownRequest(u"bye");
            s->ShutdownRequest(nullptr);
            return S_OK;
        }
        ComPtr<IOPCDataCallback> cb;
        if (FAILED(sink->QueryInterface(IID_IOPCDataCallback, cb.put_void())))
            return CONNECT_E_CANNOTCONNECT;
        // The arrays below run in parallel: item 5 is the number 7 with quality 0xC0 and S_OK,
        // item 6 the string "x" with quality 0x18 and E_FAIL.
        OPCHANDLE items[2] = {5, 6};
        VARIANT values[2];
        VariantInit(&values[0]);
        VariantInit(&values[1]);
        values[0].vt = VT_I2;
        values[0].iVal = 7;
        values[1].vt = VT_BSTR;
        values[1].bstrVal = SysAllocString(u"x");
        WORD qualities[2] = {0xC0, 0x18};
        FILETIME times[2] = {{1, 2}, {3, 4}};
        HRESULT errors[2] = {S_OK, E_FAIL};
        cb->OnDataChange(1, 2, S_OK, S_FALSE, 2, items, values, qualities, times, errors);
        // Passes the second element alone by moving every array pointer on by one: handle 6, the
        // string, quality 0x18, time {3, 4} and E_FAIL.
        cb->OnReadComplete(3, 2, S_FALSE, S_OK, 1, items + 1, values + 1, qualities + 1, times + 1,
                           errors + 1);
        cb->OnWriteComplete(4, 2, S_FALSE, 2, items, errors);
        cb->OnCancelComplete(5, 2);
        // The values are input arguments, so the string still belongs to this side after the
        // callbacks. The other value is a plain number and needs no release.
        VariantClear(&values[1]);
        return S_OK;
    }
    HRESULT Unadvise(DWORD cookie) override {
        Record("Unadvise " + Num(cookie));
        // 42 is the cookie Advise hands out every time. No sink was kept, so there is nothing to
        // release here.
        return cookie == 42 ? S_OK : CONNECT_E_NOCONNECTION;
    }
    HRESULT EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

private:
    ComPtr<IConnectionPointContainer> owner_;
    // A copy, because the REFIID passed to the constructor refers to memory of the
    // FindConnectionPoint call, which ends before the point is used.
    IID iid_;
};

// One object plays server, group, item enumerator and server list, so requests for a group return
// the object itself. Methods that share a name across interfaces differ in signature, and their
// records differ in wording, such as "SyncRead", "AsyncRead" and "Read2", so a call that lands on
// the wrong interface shows up. Beyond the shared record, the object's own state is the
// enumeration position and the enable flag.
class Recorder final
    : public ComObject<IOPCServer, IOPCCommon, IOPCItemProperties, IOPCBrowseServerAddressSpace,
                       IOPCServerPublicGroups, IOPCGroupStateMgt, IOPCPublicGroupStateMgt,
                       IOPCItemMgt, IEnumOPCItemAttributes, IOPCSyncIO, IOPCAsyncIO, IOPCAsyncIO2,
                       IOPCServerList, IConnectionPointContainer> {
public:
    // IOPCServer
    HRESULT AddGroup(LPCWSTR name, BOOL active, DWORD rate, OPCHANDLE hClient, LONG* bias,
                     FLOAT* deadband, DWORD lcid, OPCHANDLE* hServer, DWORD* revised, REFIID riid,
                     LPUNKNOWN* ppUnk) override {
        // Null optional arguments are written as "-", which keeps them apart from a zero. The
        // results derive from the input: a client handle of 7 and a rate of 500 return server
        // handle 1007 and revised rate 1000.
        Record("AddGroup " + Text(name) + " " + Num(active) + " " + Num(rate) + " " + Num(hClient) +
               " " + (bias ? Num(*bias) : "-") + " " +
               (deadband ? std::to_string(*deadband) : "-") + " " + Num(lcid) + " " +
               GuidToString(riid));
        *hServer = hClient + 1000;
        *revised = rate * 2;
        // QueryInterface adds the caller's reference, and an interface this object lacks makes the
        // whole call fail.
        return QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
    }
    HRESULT GetErrorString(HRESULT error, LCID locale, LPWSTR* text) override {
        // The query for the last record must not be recorded, or it would replace the very line it
        // is meant to return.
        if (error != kLastRecord)
            Record("GetErrorString " + Num(error) + " " + Num(locale));
        return CommonError(error, text);
    }
    HRESULT GetGroupByName(LPCWSTR name, REFIID riid, LPUNKNOWN* ppUnk) override {
        Record("GetGroupByName " + Text(name) + " " + GuidToString(riid));
        *ppUnk = nullptr;
        // The name "none" is the failing case and leaves a null pointer behind. Any other name,
        // null included, yields this object.
        if (name && Text(name) == "none")
            return E_INVALIDARG;
        return QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
    }
    HRESULT GetStatus(OPCSERVERSTATUS** status) override {
        Record("GetStatus");
        // The structure and its vendor string are separate task memory blocks, and the caller
        // frees both. The allocation is not cleared, so the structure is reset before single
        // fields are set.
        auto* s = static_cast<OPCSERVERSTATUS*>(CoTaskMemAlloc(sizeof(OPCSERVERSTATUS)));
        *s = OPCSERVERSTATUS{};
        // Each half of the three times has its own value, so a swapped half or a mixed-up field is
        // noticed.
        s->ftStartTime = {10, 11};
        s->ftCurrentTime = {12, 13};
        s->ftLastUpdateTime = {14, 15};
        s->dwServerState = OPC_STATUS_SUSPENDED;
        s->dwGroupCount = 3;
        // All bits set, which would come out as -1 if the field were treated as signed along the
        // way.
        s->dwBandWidth = 0xFFFFFFFF;
        s->wMajorVersion = 2;
        s->wMinorVersion = 5;
        s->wBuildNumber = 77;
        // Characters outside ASCII show whether the string keeps its full 16-bit units.
        s->szVendorInfo = Dup(u"Recorder \u6d4b\u8bd5");
        *status = s;
        return S_OK;
    }
    HRESULT RemoveGroup(OPCHANDLE h, BOOL force) override {
        Record("RemoveGroup " + Num(h) + " " + Num(force));
        // Handle 0 stands for an invalid group.
        return h == 0 ? E_INVALIDARG : S_OK;
    }
    HRESULT CreateGroupEnumerator(OPCENUMSCOPE scope, REFIID riid, LPUNKNOWN* ppUnk) override {
        Record("CreateGroupEnumerator " + Num(scope) + " " + GuidToString(riid));
        *ppUnk = nullptr;
        // The requested interface decides what is listed: two names for IEnumString, this object
        // as the only group for IEnumUnknown. For anything else the pointer stays null.
        if (IsEqualGUID(riid, IID_IEnumString)) {
            auto e = CEnumString::Create({u"G1", u"G2"});
            // The caller gets its own reference from QueryInterface; the one held by the local
            // variable ends with this block.
            return e->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
        }
        if (IsEqualGUID(riid, IID_IEnumUnknown)) {
            auto e = CEnumUnknown::Create({ComPtr<IUnknown>(GetUnknown())});
            return e->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
        }
        return E_NOINTERFACE;
    }

    // IOPCCommon
    HRESULT SetLocaleID(LCID lcid) override {
        Record("SetLocaleID " + Num(lcid));
        return lcid == 0 ? E_INVALIDARG : S_OK;
    }
    HRESULT GetLocaleID(LCID* lcid) override {
        Record("GetLocaleID");
        *lcid = 2052;
        return S_OK;
    }
    HRESULT QueryAvailableLocaleIDs(DWORD* count, LCID** lcids) override {
        Record("QueryAvailableLocaleIDs");
        *count = 2;
        *lcids = static_cast<LCID*>(CoTaskMemAlloc(2 * sizeof(LCID)));
        (*lcids)[0] = 1033;
        (*lcids)[1] = 2052;
        return S_OK;
    }
    HRESULT GetErrorString(HRESULT error, LPWSTR* text) override {
        // Same exception for the last record as in the IOPCServer overload. The "Common." prefix
        // shows which of the two interfaces received the call.
        if (error != kLastRecord)
            Record("Common.GetErrorString " + Num(error));
        return CommonError(error, text);
    }
    HRESULT SetClientName(LPCWSTR name) override {
        Record("SetClientName " + Text(name));
        return S_OK;
    }

    // IOPCItemProperties
    HRESULT QueryAvailableProperties(LPWSTR item, DWORD* count, DWORD** ids, LPWSTR** descs,
                                     VARTYPE** vts) override {
        // Returns three parallel arrays of two entries: 8 bytes for two 4-byte IDs and 4 bytes for
        // two 2-byte types. The second description is an empty string rather than null, and each
        // description is an allocation of its own that the caller frees.
        Record("QueryAvailableProperties " + Text(item));
        *count = 2;
        *ids = static_cast<DWORD*>(CoTaskMemAlloc(8));
        (*ids)[0] = 1;
        (*ids)[1] = 5000;
        *descs = static_cast<LPWSTR*>(CoTaskMemAlloc(2 * sizeof(LPWSTR)));
        (*descs)[0] = Dup(u"Item Canonical DataType");
        (*descs)[1] = Dup(u"");
        *vts = static_cast<VARTYPE*>(CoTaskMemAlloc(4));
        (*vts)[0] = VT_I2;
        (*vts)[1] = VT_BSTR;
        return S_OK;
    }
    HRESULT GetItemProperties(LPWSTR item, DWORD count, DWORD* ids, VARIANT** values,
                              HRESULT** errors) override {
        Record("GetItemProperties " + Text(item) + " " + Num(count) + " " + HexList(ids, count));
        *values = static_cast<VARIANT*>(CoTaskMemAlloc(count * sizeof(VARIANT)));
        *errors = static_cast<HRESULT*>(CoTaskMemAlloc(count * sizeof(HRESULT)));
        // The value is ten times the ID, so property 5 returns 50. ID 99 is the failing one: its
        // entry carries OPC_E_INVALID_PID, though a value is still filled in.
        for (DWORD i = 0; i < count; ++i) {
            // Task memory is not cleared, so each VARIANT has to be initialised before it is given
            // a type.
            VariantInit(&(*values)[i]);
            (*values)[i].vt = VT_I4;
            (*values)[i].lVal = static_cast<LONG>(ids[i] * 10);
            (*errors)[i] = ids[i] == 99 ? OPC_E_INVALID_PID : S_OK;
        }
        // S_FALSE even if each entry succeeded, so a test can check that this code reaches the
        // client without being turned into S_OK.
        return S_FALSE;
    }
    HRESULT LookupItemIDs(LPWSTR item, DWORD count, DWORD* ids, LPWSTR** newIds,
                          HRESULT** errors) override {
        Record("LookupItemIDs " + Text(item) + " " + HexList(ids, count));
        *newIds = static_cast<LPWSTR*>(CoTaskMemAlloc(count * sizeof(LPWSTR)));
        *errors = static_cast<HRESULT*>(CoTaskMemAlloc(count * sizeof(HRESULT)));
        // ID 7 gives "id.7". ID 99 gives a null string with OPC_E_INVALID_PID, so the returned
        // array mixes null and non-null pointers.
        for (DWORD i = 0; i < count; ++i) {
            (*newIds)[i] = ids[i] == 99 ? nullptr : Dup(u"id." + Utf8ToWide(Num(ids[i])));
            (*errors)[i] = ids[i] == 99 ? OPC_E_INVALID_PID : S_OK;
        }
        return S_FALSE;
    }

    // IOPCBrowseServerAddressSpace
    HRESULT QueryOrganization(OPCNAMESPACETYPE* type) override {
        Record("QueryOrganization");
        *type = OPC_NS_HIERARCHIAL;
        return S_OK;
    }
    HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION dir, LPCWSTR text) override {
        Record("ChangeBrowsePosition " + Num(dir) + " " + Text(text));
        // Moving up is the one direction that fails.
        return dir == OPC_BROWSE_UP ? E_FAIL : S_OK;
    }
    HRESULT BrowseOPCItemIDs(OPCBROWSETYPE type, LPCWSTR filter, VARTYPE vt, DWORD rights,
                             LPENUMSTRING* e) override {
        Record("BrowseOPCItemIDs " + Num(type) + " " + Text(filter) + " " + Num(vt) + " " +
               Num(rights));
        // The filter, type and rights are only recorded; the list is "A" and "B" whatever they
        // say.
        return CEnumString::CreateInto({u"A", u"B"}, e);
    }
    HRESULT GetItemID(LPWSTR dataId, LPWSTR* itemId) override {
        // The result is "full." plus the argument: "T1" becomes "full.T1", and null becomes
        // "full." alone.
        Record("GetItemID " + Text(dataId));
        *itemId = Dup(u"full." + std::u16string(dataId ? dataId : u""));
        return S_OK;
    }
    HRESULT BrowseAccessPaths(LPCWSTR itemId, LPENUMSTRING* e) override {
        Record("BrowseAccessPaths " + Text(itemId));
        *e = nullptr;
        return E_NOTIMPL;
    }

    // IOPCServerPublicGroups
    HRESULT GetPublicGroupByName(LPCWSTR name, REFIID riid, LPUNKNOWN* ppUnk) override {
        Record("GetPublicGroupByName " + Text(name) + " " + GuidToString(riid));
        *ppUnk = nullptr;
        return OPC_E_NOTFOUND;
    }
    HRESULT RemovePublicGroup(OPCHANDLE h, BOOL force) override {
        Record("RemovePublicGroup " + Num(h) + " " + Num(force));
        return E_FAIL;
    }

    // IOPCGroupStateMgt
    HRESULT GetState(DWORD* rate, BOOL* active, LPWSTR* name, LONG* bias, FLOAT* deadband,
                     DWORD* lcid, OPCHANDLE* hClient, OPCHANDLE* hServer) override {
        // The values test the edges of their types: a negative bias, a client handle with the top
        // bit set, and a deadband of 2.5, which a float holds exactly.
        Record("GetState");
        *rate = 500;
        *active = TRUE;
        *name = Dup(u"Grp");
        *bias = -480;
        *deadband = 2.5f;
        *lcid = 1033;
        *hClient = 0xDEADBEEF;
        *hServer = 9;
        return S_OK;
    }
    HRESULT SetState(DWORD* rate, DWORD* revised, BOOL* active, LONG* bias, FLOAT* deadband,
                     DWORD* lcid, OPCHANDLE* hClient) override {
        // Writes "-" for a null pointer, otherwise the number. Floats get the six decimals of
        // std::to_string, so 2.5 is recorded as "2.500000".
        auto opt = [](auto* p) { return p ? std::to_string(*p) : std::string("-"); };
        Record("SetState " + opt(rate) + " " + (revised ? "r" : "-") + " " + opt(active) + " " +
               opt(bias) + " " + opt(deadband) + " " + opt(lcid) + " " + opt(hClient));
        // The revised rate is an output, so the record shows only whether it was asked for. A rate
        // of 500 returns 501, and leaving the rate out returns 100.
        if (revised)
            *revised = rate ? *rate + 1 : 100;
        return S_OK;
    }
    HRESULT SetName(LPCWSTR name) override {
        Record("SetName " + Text(name));
        // Null and empty names are both refused.
        return name && *name ? S_OK : E_INVALIDARG;
    }
    HRESULT CloneGroup(LPCWSTR name, REFIID riid, LPUNKNOWN* ppUnk) override {
        Record("CloneGroup " + Text(name) + " " + GuidToString(riid));
        return QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
    }

    // IOPCPublicGroupStateMgt
    HRESULT GetState(BOOL* isPublic) override {
        Record("Public.GetState");
        *isPublic = TRUE;
        return S_OK;
    }
    HRESULT MoveToPublic() override {
        Record("MoveToPublic");
        return OPC_E_DUPLICATENAME;
    }

    // IOPCItemMgt
    HRESULT AddItems(DWORD count, OPCITEMDEF* items, OPCITEMRESULT** results,
                     HRESULT** errors) override {
        Record("AddItems " + Defs(count, items));
        return Results(count, items, results, errors);
    }
    HRESULT ValidateItems(DWORD count, OPCITEMDEF* items, BOOL blobUpdate, OPCITEMRESULT** results,
                          HRESULT** errors) override {
        Record("ValidateItems " + Defs(count, items) + " " + Num(blobUpdate));
        return Results(count, items, results, errors);
    }
    HRESULT RemoveItems(DWORD count, OPCHANDLE* h, HRESULT** errors) override {
        Record("RemoveItems " + HexList(h, count));
        return HandleErrors(count, h, errors);
    }
    HRESULT SetActiveState(DWORD count, OPCHANDLE* h, BOOL active, HRESULT** errors) override {
        Record("SetActiveState " + HexList(h, count) + " " + Num(active));
        return HandleErrors(count, h, errors);
    }
    HRESULT SetClientHandles(DWORD count, OPCHANDLE* h, OPCHANDLE* hc, HRESULT** errors) override {
        Record("SetClientHandles " + HexList(h, count) + " " + HexList(hc, count));
        return HandleErrors(count, h, errors);
    }
    HRESULT SetDatatypes(DWORD count, OPCHANDLE* h, VARTYPE* vts, HRESULT** errors) override {
        Record("SetDatatypes " + HexList(h, count) + " " +
               List(vts, count, [](VARTYPE v) { return Num(v); }));
        return HandleErrors(count, h, errors);
    }
    HRESULT CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk) override {
        Record("CreateEnumerator " + GuidToString(riid));
        // The object is its own enumerator, so a new one starts at the first item and also rewinds
        // any handed out earlier, since they share this position.
        enumerated_ = 0;
        return QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
    }

    // IEnumOPCItemAttributes: two items, then S_FALSE.
    HRESULT Next(ULONG celt, OPCITEMATTRIBUTES** items, ULONG* fetched) override {
        Record("Next " + Num(celt));
        // Asking for 3 items gives 2 with S_FALSE. Asking for 1 at a time gives S_OK twice, then
        // S_FALSE with none. The array has room for at least one entry, so a request for 0 still
        // gets a valid block.
        ULONG n = 0;
        *items = static_cast<OPCITEMATTRIBUTES*>(
            CoTaskMemAlloc(std::max<ULONG>(celt, 1) * sizeof(OPCITEMATTRIBUTES)));
        while (n < celt && enumerated_ < 2) {
            OPCITEMATTRIBUTES& a = (*items)[n++];
            a = OPCITEMATTRIBUTES{};
            // k is 0 for the first item and 1 for the second. The first has no access path and no
            // blob and is read-only; the second has all the optional parts, so both shapes cross
            // in one reply.
            int k = enumerated_++;
            a.szAccessPath = k == 0 ? nullptr : Dup(u"path");
            a.szItemID = Dup(k == 0 ? u"Dev.T1" : u"Dev.T2");
            a.bActive = k;
            a.hClient = 100 + k;
            a.hServer = 200 + k;
            a.dwAccessRights = OPC_READABLE | (k ? OPC_WRITEABLE : 0);
            a.dwBlobSize = k ? 3 : 0;
            // The blob is a separate allocation that passes to the caller together with the
            // strings.
            a.pBlob = k ? static_cast<BYTE*>(CoTaskMemAlloc(3)) : nullptr;
            if (a.pBlob)
                std::memcpy(a.pBlob, "\x01\x02\x03", 3);
            a.vtRequestedDataType = VT_EMPTY;
            a.vtCanonicalDataType = k ? VT_R4 : VT_BOOL;
            a.dwEUType = k ? OPC_ANALOG : OPC_NOENUM;
            VariantInit(&a.vEUInfo);
        }
        *fetched = n;
        // A request for 0 items also ends in S_OK, since n equals celt.
        return n == celt ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG celt) override {
        Record("Skip " + Num(celt));
        // The position does not move: Skip records its argument and reports S_FALSE.
        return S_FALSE;
    }
    HRESULT Reset() override {
        Record("Reset");
        enumerated_ = 0;
        return S_OK;
    }
    HRESULT Clone(IEnumOPCItemAttributes** e) override {
        Record("Clone");
        *e = nullptr;
        return E_NOTIMPL;
    }

    // IOPCSyncIO
    HRESULT Read(OPCDATASOURCE source, DWORD count, OPCHANDLE* h, OPCITEMSTATE** values,
                 HRESULT** errors) override {
        Record("SyncRead " + Num(source) + " " + HexList(h, count));
        *values = static_cast<OPCITEMSTATE*>(CoTaskMemAlloc(count * sizeof(OPCITEMSTATE)));
        *errors = static_cast<HRESULT*>(CoTaskMemAlloc(count * sizeof(HRESULT)));
        // The handle selects the kind of value: 0 an error with an empty value, 3 a string, 4 an
        // array, any other a double of 1.5 times the handle, so 2 reads as 3.0. Client handle and
        // timestamp are derived from the handle too, which ties each result to its request.
        for (DWORD i = 0; i < count; ++i) {
            OPCITEMSTATE& s = (*values)[i];
            s.hClient = h[i] + 1;
            s.ftTimeStamp = {h[i], 7};
            s.wQuality = h[i] == 0 ? 0 : 0xC0;
            s.wReserved = 0;
            // For handle 0 this is the final state: an empty VARIANT beside quality 0 and
            // OPC_E_INVALIDHANDLE.
            VariantInit(&s.vDataValue);
            if (h[i] == 3) {
                s.vDataValue.vt = VT_BSTR;
                s.vDataValue.bstrVal = SysAllocString(u"three");
            } else if (h[i] == 4) {
                s.vDataValue.vt = VT_ARRAY | VT_I2;
                s.vDataValue.parray = SafeArrayCreateVector(VT_I2, 0, 3);
                SHORT* d = nullptr;
                SafeArrayAccessData(s.vDataValue.parray, reinterpret_cast<void**>(&d));
                // A negative number, zero and the largest SHORT check the sign and both bytes of
                // each element.
                d[0] = -1;
                d[1] = 0;
                d[2] = 32767;
                // Ends the access begun above. An array that is still locked cannot be destroyed,
                // so the later clearing of the VARIANT depends on it.
                SafeArrayUnaccessData(s.vDataValue.parray);
            } else if (h[i] != 0) {
                s.vDataValue.vt = VT_R8;
                s.vDataValue.dblVal = h[i] * 1.5;
            }
            (*errors)[i] = h[i] == 0 ? OPC_E_INVALIDHANDLE : S_OK;
        }
        return S_FALSE;
    }
    HRESULT Write(DWORD count, OPCHANDLE* h, VARIANT* values, HRESULT** errors) override {
        Record("SyncWrite " + HexList(h, count) + " " + Values(count, values));
        return HandleErrors(count, h, errors);
    }

    // IOPCAsyncIO
    HRESULT Read(DWORD conn, OPCDATASOURCE source, DWORD count, OPCHANDLE* h, DWORD* trans,
                 HRESULT** errors) override {
        // The three asynchronous calls of this interface return the fixed transaction IDs 11, 12
        // and 13, so each answer can be traced to its method. No callback follows.
        Record("AsyncRead " + Num(conn) + " " + Num(source) + " " + HexList(h, count));
        *trans = 11;
        return HandleErrors(count, h, errors);
    }
    HRESULT Write(DWORD conn, DWORD count, OPCHANDLE* h, VARIANT* values, DWORD* trans,
                  HRESULT** errors) override {
        Record("AsyncWrite " + Num(conn) + " " + HexList(h, count) + " " + Values(count, values));
        *trans = 12;
        return HandleErrors(count, h, errors);
    }
    HRESULT Refresh(DWORD conn, OPCDATASOURCE source, DWORD* trans) override {
        Record("Refresh " + Num(conn) + " " + Num(source));
        *trans = 13;
        return S_OK;
    }
    HRESULT Cancel(DWORD trans) override {
        Record("Cancel " + Num(trans));
        return E_FAIL;
    }

    // IOPCAsyncIO2
    HRESULT Read(DWORD count, OPCHANDLE* h, DWORD trans, DWORD* cancel, HRESULT** errors) override {
        // The cancel ID is the caller's transaction ID plus 100 here, 200 in Write and 300 in
        // Refresh2. Transaction 5 gives 105, 205 and 305, which shows both that the input arrived
        // and which method answered.
        Record("Read2 " + HexList(h, count) + " " + Num(trans));
        *cancel = trans + 100;
        return HandleErrors(count, h, errors);
    }
    HRESULT Write(DWORD count, OPCHANDLE* h, VARIANT* values, DWORD trans, DWORD* cancel,
                  HRESULT** errors) override {
        Record("Write2 " + HexList(h, count) + " " + Values(count, values) + " " + Num(trans));
        *cancel = trans + 200;
        return HandleErrors(count, h, errors);
    }
    HRESULT Refresh2(OPCDATASOURCE source, DWORD trans, DWORD* cancel) override {
        Record("Refresh2 " + Num(source) + " " + Num(trans));
        *cancel = trans + 300;
        return S_OK;
    }
    HRESULT Cancel2(DWORD cancel) override {
        Record("Cancel2 " + Num(cancel));
        return S_OK;
    }
    HRESULT SetEnable(BOOL enable) override {
        Record("SetEnable " + Num(enable));
        // Kept so that GetEnable can return what was last set; it starts as TRUE.
        enable_ = enable;
        return S_OK;
    }
    HRESULT GetEnable(BOOL* enable) override {
        Record("GetEnable");
        *enable = enable_;
        return S_OK;
    }

    // IOPCServerList
    HRESULT EnumClassesOfCategories(ULONG cImpl, CATID impl[], ULONG cReq, CATID req[],
                                    IEnumGUID** e) override {
        auto g = [](const CATID& c) { return GuidToString(c); };
        // A null category list is recorded as "null" and an empty one as "[]". The answer is the
        // single class CLSID_Listed, whatever was asked for.
        Record("EnumClassesOfCategories " + List(impl, cImpl, g) + " " + List(req, cReq, g));
        return CEnumGUID::CreateInto({CLSID_Listed}, e);
    }
    HRESULT GetClassDetails(REFCLSID clsid, LPOLESTR* progId, LPOLESTR* userType) override {
        Record("GetClassDetails " + GuidToString(clsid));
        if (!IsEqualGUID(clsid, CLSID_Listed))
            return REGDB_E_CLASSNOTREG;
        *progId = Dup(u"Listed.Server.1");
        *userType = Dup(u"Listed server");
        return S_OK;
    }
    HRESULT CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid) override {
        Record("CLSIDFromProgID " + Text(progId));
        // The reverse of GetClassDetails: the same program ID leads back to CLSID_Listed, and any
        // other text is an unknown class string.
        if (Text(progId) != "Listed.Server.1")
            return CO_E_CLASSSTRING;
        *clsid = CLSID_Listed;
        return S_OK;
    }

    // IConnectionPointContainer
    HRESULT EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** pp) override {
        *pp = nullptr;
        if (!IsEqualGUID(riid, IID_IOPCShutdown) && !IsEqualGUID(riid, IID_IOPCDataCallback))
            return CONNECT_E_NOCONNECTION;
        // Each request creates a new point. That is enough because a point stores no sinks and its
        // cookie is constant, so Unadvise works on a different point than Advise did.
        auto cp = MakeComObject<CallbackPoint>(this, riid);
        return cp->QueryInterface(IID_IConnectionPoint, reinterpret_cast<void**>(pp));
    }

private:
    static std::string Text(LPCWSTR s) { return s ? WideToUtf8(s) : std::string("null"); }

    static HRESULT CommonError(HRESULT error, LPWSTR* text) {
        // Serves both GetErrorString overloads. kLastRecord acts as a private request code that
        // returns the recorded line in place of an error text.
        if (error == kLastRecord) {
            // The lock is held while the line is copied, so a call on another thread cannot change
            // the string midway.
            std::lock_guard lock(logMutex);
            *text = Dup(Utf8ToWide(lastRecord));
            return S_OK;
        }
        *text = nullptr;
        // E_FAIL is the code without a text and leaves the pointer null. For other codes the comma
        // expression sets the text first and then yields S_OK.
        return error == E_FAIL ? E_INVALIDARG : (*text = Dup(u"text"), S_OK);
    }

    static std::string Values(DWORD count, VARIANT* v) {
        return List(v, count, [](const VARIANT& x) { return VariantText(x); });
    }

    // Fields are joined with "|": a null path, item "Dev.T1", active, client handle 7, no blob and
    // type 0 give "null|Dev.T1|1|7|0|0". Of the blob only the size is written; its bytes are
    // checked through the reply that Results builds.
    static std::string Defs(DWORD count, OPCITEMDEF* d) {
        return List(d, count, [](const OPCITEMDEF& x) {
            return Text(x.szAccessPath) + "|" + Text(x.szItemID) + "|" + Num(x.bActive) + "|" +
                   Num(x.hClient) + "|" + Num(x.dwBlobSize) + "|" + Num(x.vtRequestedDataType);
        });
    }

    // Shared by AddItems and ValidateItems. Client handle 7 gets server handle 107. An item named
    // "bad" gets handle 0 and OPC_E_UNKNOWNITEMID, and one such item turns the overall result into
    // S_FALSE while the others still succeed.
    static HRESULT Results(DWORD count, OPCITEMDEF* d, OPCITEMRESULT** results, HRESULT** errors) {
        *results = static_cast<OPCITEMRESULT*>(CoTaskMemAlloc(count * sizeof(OPCITEMRESULT)));
        *errors = static_cast<HRESULT*>(CoTaskMemAlloc(count * sizeof(HRESULT)));
        HRESULT hr = S_OK;
        for (DWORD i = 0; i < count; ++i) {
            OPCITEMRESULT& r = (*results)[i];
            r = OPCITEMRESULT{};
            bool bad = Text(d[i].szItemID) == "bad";
            r.hServer = bad ? 0 : d[i].hClient + 100;
            // A requested type of 0 (VT_EMPTY) leaves the choice to the server, which answers
            // VT_R8; otherwise the requested type is returned.
            r.vtCanonicalDataType = d[i].vtRequestedDataType ? d[i].vtRequestedDataType : VT_R8;
            r.dwAccessRights = OPC_READABLE | OPC_WRITEABLE;
            // The blob goes back reversed, 1 2 3 as 3 2 1, so a test can tell that the bytes
            // travelled both ways and are not its own input buffer. Without a blob the cleared
            // fields stay null and zero.
            if (d[i].pBlob && d[i].dwBlobSize) {
                r.dwBlobSize = d[i].dwBlobSize;
                r.pBlob = static_cast<BYTE*>(CoTaskMemAlloc(r.dwBlobSize));
                for (DWORD k = 0; k < r.dwBlobSize; ++k)
                    r.pBlob[k] = d[i].pBlob[r.dwBlobSize - 1 - k];
            }
            (*errors)[i] = bad ? OPC_E_UNKNOWNITEMID : S_OK;
            if (bad)
                hr = S_FALSE;
        }
        return hr;
    }

    // The common answer for calls that take item handles: handles 5 and 0 give S_OK and
    // OPC_E_INVALIDHANDLE, with S_FALSE overall. Without a zero handle the result is S_OK.
    static HRESULT HandleErrors(DWORD count, OPCHANDLE* h, HRESULT** errors) {
        *errors = static_cast<HRESULT*>(CoTaskMemAlloc(count * sizeof(HRESULT)));
        HRESULT hr = S_OK;
        for (DWORD i = 0; i < count; ++i) {
            (*errors)[i] = h[i] == 0 ? OPC_E_INVALIDHANDLE : S_OK;
            if (h[i] == 0)
                hr = S_FALSE;
        }
        return hr;
    }

    // Position in the two-item list, from 0 to 2. It belongs to the object and not to a client, so
    // clients of the same object advance it together.
    int enumerated_ = 0;
    BOOL enable_ = TRUE;
};

}  // namespace

int main() {
    // In the multithreaded apartment incoming calls run on other threads, so the main thread needs
    // no message loop and can simply sleep below.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Comes before the class object is registered, because clients can connect from that moment on
    // and their calls need the OPC interfaces to be known for remoting.
    tx::remoting::RegisterOpcInterfaces();
    auto factory = MakeComObject<ObjectFactory<Recorder>>();
    DWORD cookie = 0;
    // With REGCLS_MULTIPLEUSE the one factory serves repeated activations, so later clients do not
    // need a new process.
    if (FAILED(CoRegisterClassObject(CLSID_Recorder, factory.Get(), CLSCTX_LOCAL_SERVER,
                                     REGCLS_MULTIPLEUSE, &cookie)))
        return 1;
    if (const char* pidFile = std::getenv("TX_TEST_PIDFILE")) {
        // Opened for appending, so several servers started in one test run each add their own
        // process ID. If the file cannot be opened the server runs on without it.
        if (FILE* f = std::fopen(pidFile, "a")) {
            std::fprintf(f, "%d\n", ::getpid());
            std::fclose(f);
        }
    }
    // The factory stays registered during the sleep, and calls are answered meanwhile. The limit
    // also ends the process if no test ever stops it.
    std::this_thread::sleep_for(std::chrono::minutes(2));  // the test kills it before
    return 0;
}
