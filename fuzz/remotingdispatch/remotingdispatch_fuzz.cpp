// Fuzz target for the remoting stubs as a peer reaches them: a call's interface, method number
// and argument bytes arrive from the peer and go through the interface's stub into the toolkit's
// real server and group objects, as the servant of a connection dispatches them. Input: byte 0
// picks the interface, byte 1 the method (numbers beyond an interface's last method included),
// the rest is the argument message. The message carries two capabilities, a client sink (for
// Advise, DAdvise and the like) and a null one, so that interface arguments resolve. Counts
// against arrays, caps on sizes and interface arguments must be checked before the object sees
// them; a fresh server per input keeps one input's groups away from the next.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "opc/common.h"
#include "opc/da.h"
#include "opc/remoting/opc_remoting.h"
#include "platform/com/comptr.h"
#include "platform/com/connection.h"
#include "platform/com/dataobject.h"
#include "platform/com/object.h"
#include "platform/com/remoting/com_remoting.h"
#include "platform/types/bstr.h"
#include "platform/types/taskmem.h"
#include "platform/types/variant.h"
#include "toolkit/tx_opcsvr.h"

using namespace tx::remoting;

namespace {

// A client's callbacks that accept everything.
class Sink final : public ComObject<IOPCDataCallback, IOPCShutdown, IAdviseSink> {
public:
    HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*,
                         FILETIME*, HRESULT*) override {
        return S_OK;
    }
    HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*,
                           FILETIME*, HRESULT*) override {
        return S_OK;
    }
    HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override {
        return S_OK;
    }
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }
    HRESULT ShutdownRequest(LPCWSTR) override { return S_OK; }
    void OnDataChange(FORMATETC*, STGMEDIUM*) override {}
    void OnViewChange(DWORD, LONG) override {}
    void OnRename(IMoniker*) override {}
    void OnSave() override {}
    void OnClose() override {}
};

// The tags every server of the target publishes.
void PublishTags() {
    VARIANT v;
    VariantInit(&v);
    DWORD handle = 0;
    v.vt = VT_I4;
    v.lVal = 7;
    CreateTag(u"Dev.Count", &v, 0xC0, TRUE, 1, &handle);
    v.vt = VT_R8;
    v.dblVal = 2.5;
    CreateTag(u"Dev.Sub.Temp", &v, 0xC0, TRUE, 2, &handle);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"text");
    CreateTag(u"Dev.Name", &v, 0xC0, FALSE, 3, &handle);
    VariantClear(&v);
    SAFEARRAYBOUND bound{4, 0};
    v.vt = VT_ARRAY | VT_I2;
    v.parray = SafeArrayCreate(VT_I2, 1, &bound);
    CreateTag(u"Dev.Arr", &v, 0xC0, TRUE, 4, &handle);
    VariantClear(&v);
}

const bool g_ready = [] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    RegisterOpcInterfaces();
    PublishTags();
    return true;
}();

// One connection's objects: the server, a group with two items, and what they hand out.
struct Objects {
    ComPtr<IOPCServer> server;
    ComPtr<IUnknown> group;
    ComPtr<IEnumString> names;
    ComPtr<IEnumOPCItemAttributes> items;
    ComPtr<IConnectionPoint> callbacks;

    Objects() {
        if (FAILED(CreateCustomOPCServer(IID_IOPCServer, server.put_void())) || !server)
            std::abort();
        OPCHANDLE handle = 0;
        DWORD rate = 0;
        server->AddGroup(u"g", TRUE, 100, 1, nullptr, nullptr, 0, &handle, &rate, IID_IUnknown,
                         group.put());
        if (!group)
            std::abort();
        if (auto mgt = group.Query<IOPCItemMgt>()) {
            OPCITEMDEF defs[2] = {};
            defs[0].szItemID = const_cast<LPWSTR>(u"Dev.Count");
            defs[0].bActive = TRUE;
            defs[1].szItemID = const_cast<LPWSTR>(u"Dev.Arr");
            defs[1].bActive = TRUE;
            OPCITEMRESULT* results = nullptr;
            HRESULT* errors = nullptr;
            if (SUCCEEDED(mgt->AddItems(2, defs, &results, &errors))) {
                for (int i = 0; i < 2; ++i)
                    CoTaskMemFree(results[i].pBlob);
                CoTaskMemFree(results);
                CoTaskMemFree(errors);
            }
            mgt->CreateEnumerator(IID_IEnumOPCItemAttributes,
                                  reinterpret_cast<IUnknown**>(items.put()));
        }
        if (auto browse = server.Query<IOPCBrowseServerAddressSpace>())
            browse->BrowseOPCItemIDs(OPC_FLAT, u"", VT_EMPTY, 0, names.put());
        if (auto cpc = group.Query<IConnectionPointContainer>())
            cpc->FindConnectionPoint(IID_IOPCDataCallback, callbacks.put());
    }

    // The object that answers iid (the interface's pointer, not yet added to).
    IUnknown* For(const IID& iid) {
        if (IsEqualGUID(iid, IID_IEnumString))
            return names.Get();
        if (IsEqualGUID(iid, IID_IEnumOPCItemAttributes))
            return items.Get();
        if (IsEqualGUID(iid, IID_IConnectionPoint))
            return callbacks.Get();
        return nullptr;
    }
};

struct Target {
    const IID* iid;
    bool onGroup;
};
const Target kTargets[] = {
    {&IID_IOPCServer, false},
    {&IID_IOPCCommon, false},
    {&IID_IOPCItemProperties, false},
    {&IID_IOPCBrowseServerAddressSpace, false},
    {&IID_IOPCServerPublicGroups, false},
    {&IID_IConnectionPointContainer, false},
    {&IID_IOPCGroupStateMgt, true},
    {&IID_IOPCPublicGroupStateMgt, true},
    {&IID_IOPCItemMgt, true},
    {&IID_IOPCSyncIO, true},
    {&IID_IOPCAsyncIO, true},
    {&IID_IOPCAsyncIO2, true},
    {&IID_IDataObject, true},
    {&IID_IConnectionPointContainer, true},
    {&IID_IEnumString, false},
    {&IID_IEnumOPCItemAttributes, false},
    {&IID_IConnectionPoint, false},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || !g_ready)
        return 0;
    const Target& target = kTargets[data[0] % (sizeof(kTargets) / sizeof(kTargets[0]))];
    const InterfaceRemoting* entry = FindInterface(*target.iid);
    if (!entry || !entry->stub)
        return 0;
    Objects objects;
    ComPtr<IUnknown> itf;
    if (IUnknown* derived = objects.For(*target.iid)) {
        derived->QueryInterface(*target.iid, itf.put_void());
    } else {
        IUnknown* owner = target.onGroup ? objects.group.Get() : objects.server.Get();
        owner->QueryInterface(*target.iid, itf.put_void());
    }
    if (!itf)
        return 0;
    ComPtr<Sink> sink(new Sink());
    InMessage in;
    in.data.assign(data + 2, data + size);
    OutCap cap = MarshalInterface(static_cast<IOPCDataCallback*>(sink.Get()));
    in.caps.push_back({cap.local, cap.remote});
    in.caps.push_back({});
    OutMessage out;
    Reader reader(in);
    Writer writer(out);
    entry->stub(itf.Get(), data[1], reader, writer);
    return 0;
}
