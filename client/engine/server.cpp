// CVServer: connecting to a local or remote server, its interfaces and shutdown sink, groups on
// the server, group names, clone.
#include <algorithm>
#include <string>

#include "client/engine/engine.h"
#include "platform/types/taskmem.h"

namespace vistel {

// Manages one server connection and the groups that live on it. Connect resolves the ProgID to a
// CLSID, asks for all interfaces in one activation call and hooks up the shutdown sink; ReleaseAll
// undoes this and also runs before each new attempt. Groups are owned by the list here, while
// their counterparts on the server come and go, so a disconnect can keep the objects and
// ConnectWithGroups can create them again. Removing groups needs the server interface, so it comes
// before Disconnect.
void CVShutdownSinkDetach(CVShutdownSink* sink);

namespace {

// Folds ASCII letters only: 'G' becomes 'g', while accented and non-Latin letters stay as they are
// and compare exactly.
char16_t Fold(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

bool SameName(const std::u16string& a, const std::u16string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char16_t x, char16_t y) { return Fold(x) == Fold(y); });
}

// Widening character by character is enough because decimal digits are plain ASCII.
std::u16string Decimal(unsigned long long n) {
    std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

constexpr size_t kMaxGroupName = 32;

}  // namespace

CVServer::CVServer() = default;

// Each pass must shorten the list, which relies on every group in it having its server field set
// to this object; RemoveGroup ignores a group of another server and the loop would not end.
// Disconnect comes last because RemoveGroup still calls through opcServer.
CVServer::~CVServer() {
    // The groups go with the server: its own "about to be removed" call covered them.
    dying_ = true;
    while (!groups_.empty())
        RemoveGroup(groups_.front().get(), true);
    Disconnect();
}

// Returns a snapshot of plain pointers that stay owned by the list. A pointer is good only until
// its group is deleted.
std::vector<CVGroup*> CVServer::groups() const {
    std::vector<CVGroup*> out;
    out.reserve(groups_.size());
    for (const auto& group : groups_)
        out.push_back(group.get());
    return out;
}

HRESULT GetServerList(const std::u16string& host, ComPtr<IOPCServerList>* list) {
    // COSERVERINFO takes a writable string pointer, so the name is copied into a local that
    // outlives both activation calls.
    std::u16string name = host.empty() ? std::u16string(u"localhost") : host;
    COSERVERINFO info{0, name.data(), nullptr, 0};
    MULTI_QI qi{&IID_IOPCServerList, nullptr, S_OK};
    HRESULT hr = CoCreateInstanceEx(
        CLSID_OPCServerList, nullptr,
        CLSCTX_LOCAL_SERVER | CLSCTX_INPROC_SERVER | CLSCTX_REMOTE_SERVER, &info, 1, &qi);
    // A host name that names this machine makes the local contexts win, and the server list
    // is no local server here: ask the machine service itself then.
    if (hr == REGDB_E_CLASSNOTREG) {
        // The entry is reset because the first call may have written its result fields.
        qi = {&IID_IOPCServerList, nullptr, S_OK};
        hr = CoCreateInstanceEx(CLSID_OPCServerList, nullptr, CLSCTX_REMOTE_SERVER, &info, 1, &qi);
    }
    // Both codes count: the call itself can succeed while the requested interface is refused. The
    // caller's pointer is written only on full success.
    if (FAILED(hr) || FAILED(qi.hr) || !qi.pItf) {
        if (qi.pItf)
            qi.pItf->Release();
        return FAILED(hr) ? hr : (FAILED(qi.hr) ? qi.hr : E_FAIL);
    }
    *list = ComPtr<IOPCServerList>::Adopt(static_cast<IOPCServerList*>(qi.pItf));
    return S_OK;
}

// A local ProgID is looked up in this machine's registry. A remote one is resolved by the server
// list on that machine, since the class need not be registered here.
HRESULT CVServer::FindClsid(CLSID* clsid) {
    if (remoteMachine.empty())
        return CLSIDFromProgID(progID.c_str(), clsid);
    ComPtr<IOPCServerList> list;
    HRESULT hr = GetServerList(remoteMachine, &list);
    if (FAILED(hr))
        return hr;
    return list->CLSIDFromProgID(progID.c_str(), clsid);
}

// Works on a partly filled or already empty object, which lets Connect use it both to start afresh
// and to back out.
void CVServer::ReleaseAll() {
    connected = false;
    opcServer.Reset();
    common.Reset();
    // Unadvise needs the connection point container and the cookie, so this precedes the reset of
    // cpc.
    if (shutdownCookie && cpc) {
        ComPtr<IConnectionPoint> cp;
        if (SUCCEEDED(cpc->FindConnectionPoint(IID_IOPCShutdown, cp.put())) && cp)
            cp->Unadvise(shutdownCookie);
    }
    shutdownCookie = 0;
    if (shutdownSink) {
        // The sink was built with a pointer to this object, and the server may still hold its own
        // reference to it, so dropping ours alone might not end its life.
        CVShutdownSinkDetach(shutdownSink.Get());
        shutdownSink.Reset();
    }
    cpc.Reset();
    itemProperties.Reset();
    browse.Reset();
    publicGroups.Reset();
    persistFile.Reset();
}

bool CVServer::Connect() {
    flags &= ~1u;
    ReleaseAll();
    CLSID clsid{};
    if (FAILED(FindClsid(&clsid))) {
        LogEvent(16001, progID.c_str());
        return false;
    }
    // The order here fixes the indexes used by the take calls below; a new interface must be added
    // in both places and in the count of 7.
    const IID* iids[7] = {&IID_IOPCServer,
                          &IID_IOPCCommon,
                          &IID_IConnectionPointContainer,
                          &IID_IOPCItemProperties,
                          &IID_IOPCBrowseServerAddressSpace,
                          &IID_IOPCServerPublicGroups,
                          &IID_IPersistFile};
    MULTI_QI qi[7];
    for (int i = 0; i < 7; ++i)
        qi[i] = {iids[i], nullptr, S_OK};
    COSERVERINFO info{0, remoteMachine.data(), nullptr, 0};
    HRESULT hr;
    if (remoteMachine.empty())
        hr = CoCreateInstanceEx(clsid, nullptr,
                                CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                nullptr, 7, qi);
    else
        hr = CoCreateInstanceEx(clsid, nullptr, CLSCTX_REMOTE_SERVER, &info, 7, qi);
    if (FAILED(hr)) {
        for (auto& q : qi)
            if (q.pItf)
                q.pItf->Release();
        LogEvent(16000, progID.c_str(), static_cast<unsigned>(hr));
        return false;
    }
    // The activation call can succeed with only some interfaces granted, so each entry is judged
    // by its own code. Adopt takes over the reference already counted for us; an interface that
    // was refused leaves its member null.
    auto take = [&](int i, auto& target) {
        using T = typename std::remove_reference_t<decltype(target)>::InterfaceType;
        if (SUCCEEDED(qi[i].hr) && qi[i].pItf)
            target = ComPtr<T>::Adopt(static_cast<T*>(qi[i].pItf));
        else if (qi[i].pItf)
            qi[i].pItf->Release();
    };
    take(0, opcServer);
    take(1, common);
    take(2, cpc);
    take(3, itemProperties);
    take(4, browse);
    take(5, publicGroups);
    take(6, persistFile);
    if (cpc) {
        ComPtr<IConnectionPoint> cp;
        if (SUCCEEDED(cpc->FindConnectionPoint(IID_IOPCShutdown, cp.put())) && cp) {
            auto sink = MakeComObject<CVShutdownSink>(this);
            DWORD cookie = 0;
            if (sink && SUCCEEDED(cp->Advise(sink->GetUnknown(), &cookie))) {
                // Sink and cookie are stored together and only after Advise succeeds, so
                // ReleaseAll never tries to revoke a connection that was not made.
                shutdownSink = sink;
                shutdownCookie = cookie;
            } else if (sink) {
                CVShutdownSinkDetach(sink.Get());
            }
        }
    }
    // Only the main server interface is required. The other six are optional, so their users have
    // to check for null.
    if (opcServer) {
        connected = true;
        LogEvent(15000, progID.c_str());
        return true;
    }
    LogEvent(16002, progID.c_str(), static_cast<unsigned>(qi[0].hr));
    ReleaseAll();
    return false;
}

void CVServer::Disconnect() {
    if (connected)
        LogEvent(15002, progID.c_str());
    ReleaseAll();
}

// The result tells only whether the server connected. A group that fails to be created is skipped
// with its items, and the rest still go on.
bool CVServer::ConnectWithGroups() {
    if (!Connect())
        return false;
    for (CVGroup* group : groups()) {
        if (group->Create()) {
            std::vector<CVItem*> all = group->items();
            if (!all.empty())
                group->AddItems(all);
        }
    }
    return true;
}

// Passing false keeps the group objects and their items in the list, ready for ConnectWithGroups.
void CVServer::DisconnectWithGroups() {
    for (CVGroup* group : groups())
        RemoveGroup(group, false);
    Disconnect();
}

bool CVServer::IsAlive() {
    ServerStatus status;
    return SUCCEEDED(GetStatus(&status));
}

HRESULT CVServer::GetStatus(ServerStatus* out) {
    // The local reference keeps the interface alive through the call, even if ReleaseAll resets
    // the member meanwhile.
    ComPtr<IOPCServer> server = opcServer;
    if (!server)
        return E_NOINTERFACE;
    OPCSERVERSTATUS* status = nullptr;
    HRESULT hr = server->GetStatus(&status);
    if (SUCCEEDED(hr) && !status)
        hr = E_FAIL;
    if (SUCCEEDED(hr) && out) {
        out->startTime = status->ftStartTime;
        out->currentTime = status->ftCurrentTime;
        out->lastUpdateTime = status->ftLastUpdateTime;
        out->state = status->dwServerState;
        out->groupCount = status->dwGroupCount;
        out->bandWidth = status->dwBandWidth;
        out->majorVersion = status->wMajorVersion;
        out->minorVersion = status->wMinorVersion;
        out->buildNumber = status->wBuildNumber;
        out->vendorInfo = status->szVendorInfo ? status->szVendorInfo : u"";
    }
    // The status block and its vendor string are separate allocations that the caller must free,
    // the string first because its pointer lies inside the block. The text has been copied by
    // then.
    if (status) {
        CoTaskMemFree(status->szVendorInfo);
        CoTaskMemFree(status);
    }
    return hr;
}

HRESULT CVServer::GetErrorString(HRESULT code, std::u16string* text) {
    ComPtr<IOPCServer> server = opcServer;
    if (!server)
        return E_NOINTERFACE;
    LPWSTR s = nullptr;
    HRESULT hr = server->GetErrorString(code, 0, &s);
    if (SUCCEEDED(hr) && !s)
        hr = E_FAIL;
    if (SUCCEEDED(hr) && text)
        *text = s;
    CoTaskMemFree(s);
    return hr;
}

CVGroup* CVServer::PutFront(std::unique_ptr<CVGroup> group) {
    CVGroup* added = group.get();
    added->server = this;
    groups_.push_front(std::move(group));
    if (CVHost* host = Host())
        host->GroupAdded(added);
    return added;
}

// The group joins the list before creation on the server is tried, and it stays there and is
// returned even when that fails, for example while disconnected.
CVGroup* CVServer::AddGroup(std::unique_ptr<CVGroup> group) {
    if (!group)
        return nullptr;
    CVGroup* added = PutFront(std::move(group));
    CreateGroup(added);
    return added;
}

bool CVServer::CreateGroup(CVGroup* group) {
    if (!group || group->server != this)
        return false;
    if (!connected) {
        LogEvent(16008, group->name.c_str(), progID.c_str());
        return false;
    }
    return group->Create();
}

// With deleteGroup false, only the server side goes and the object survives. With true, the object
// is destroyed here and the caller's pointer dangles afterwards.
void CVServer::RemoveGroup(CVGroup* group, bool deleteGroup) {
    if (!group || group->server != this)
        return;
    // Null silences both notifications: for a group that is kept, and while the whole server is
    // being destroyed.
    CVHost* host = deleteGroup && !dying_ ? Host() : nullptr;
    if (host)
        host->GroupAboutToBeRemoved(group);
    // Its items go with the group.
    group->dying_ = deleteGroup;
    group->ReleaseInterfaces(deleteGroup);
    // The flag says the group exists on the server, so one that was never created is not removed
    // there. Without a server interface the removal is logged as failed with RPC_E_DISCONNECTED.
    if (group->valid) {
        HRESULT hr = opcServer ? opcServer->RemoveGroup(group->serverHandle,
                                                        (group->removalFlags & 1) ? TRUE : FALSE)
                               : RPC_E_DISCONNECTED;
        if (SUCCEEDED(hr))
            LogEvent(15003, group->name.c_str(), progID.c_str());
        else
            LogEvent(16004, group->name.c_str(), progID.c_str(), static_cast<unsigned>(hr));
    }
    group->valid = false;
    if (deleteGroup) {
        // Destroys the group, so its name has to be logged before this and the host gets the
        // server afterwards.
        groups_.remove_if([group](const std::unique_ptr<CVGroup>& g) { return g.get() == group; });
        if (host)
            host->GroupRemoved(this);
    }
}

// A free name comes back unchanged, whatever its length. Otherwise trailing digits are counted up:
// if "Group9" is taken, the base is "Group" and "Group10" is tried next; "Pump" without digits
// continues with "Pump1". The except group is ignored, so a group can keep its own name.
std::u16string CVServer::UniqueGroupName(const std::u16string& name, const CVGroup* except) {
    auto taken = [&](const std::u16string& candidate) {
        for (const auto& g : groups_)
            if (g.get() != except && SameName(g->name, candidate))
                return true;
        return false;
    };
    if (!taken(name))
        return name;
    std::u16string base = name.substr(0, kMaxGroupName);
    size_t digits = base.size();
    while (digits > 0 && base[digits - 1] >= u'0' && base[digits - 1] <= u'9')
        --digits;
    unsigned long long counter = 1;
    if (digits < base.size()) {
        unsigned long long n = 0;
        // The cap keeps a long run of digits from overflowing: ten times 2^60 plus 9 still fits in
        // 64 bits.
        for (size_t i = digits; i < base.size(); ++i)
            n = std::min<unsigned long long>(n * 10 + (base[i] - u'0'), 1ULL << 60);
        counter = n + 1;
        base.resize(digits);
    }
    for (;; ++counter) {
        std::u16string number = Decimal(counter);
        // The base gives way to the number: with a 32-character base and counter 10, its first 30
        // characters are kept.
        std::u16string candidate =
            base.substr(0, kMaxGroupName - std::min(number.size(), kMaxGroupName)) + number;
        if (!taken(candidate))
            return candidate;
    }
}

std::u16string CVServer::NameForNewGroup(const std::u16string& name) {
    if (!name.empty())
        return UniqueGroupName(name);
    if (IsAlive())
        return std::u16string();
    return UniqueGroupName(u"Group0");
}

CVGroup* CVServer::FindGroup(OPCHANDLE handle) const {
    for (const auto& g : groups_)
        if (g->handle() == handle)
            return g.get();
    return nullptr;
}

// Copies a group on the server first and then builds matching local objects from what the server
// reports. Returns null if the source has no state interface or the server yields no group.
CVGroup* CVServer::CloneGroup(CVGroup* source) {
    if (!source || !source->stateMgt)
        return nullptr;
    auto group = std::make_unique<CVGroup>(this);
    ComPtr<IUnknown> unknown;
    HRESULT hr = source->stateMgt->CloneGroup(u"", IID_IUnknown, unknown.put());
    if (FAILED(hr)) {
        LogEvent(16026, source->name.c_str(), progID.c_str(), static_cast<unsigned>(hr));
        return nullptr;
    }
    if (!unknown) {
        LogEvent(16027, source->name.c_str(), progID.c_str());
        return nullptr;
    }
    group->valid = true;
    group->ConnectInterfaces(unknown.Get());
    unknown.Reset();
    group->RefreshState();

    int count = 0;
    ComPtr<IUnknown> enumUnknown;
    if (group->itemMgt &&
        SUCCEEDED(
            group->itemMgt->CreateEnumerator(IID_IEnumOPCItemAttributes, enumUnknown.put())) &&
        enumUnknown) {
        auto items = enumUnknown.Query<IEnumOPCItemAttributes>();
        for (;;) {
            OPCITEMATTRIBUTES* attrs = nullptr;
            ULONG fetched = 0;
            // Items are fetched one at a time; any result other than exactly one item ends the
            // loop, including the normal end of the enumeration.
            if (!items || items->Next(1, &attrs, &fetched) != S_OK || fetched != 1 || !attrs) {
                CoTaskMemFree(attrs);
                break;
            }
            auto item = std::make_unique<CVItem>(group.get());
            if (attrs->szItemID)
                item->itemID = attrs->szItemID;
            if (attrs->szAccessPath)
                item->accessPath = attrs->szAccessPath;
            item->active = attrs->bActive != FALSE;
            item->serverHandle = attrs->hServer;
            item->accessRights = attrs->dwAccessRights;
            item->dataType = attrs->vtCanonicalDataType;
            item->valid = true;
            // Cloned items start with the client handles of the source items, so each is given the
            // handle of its new CVItem; otherwise data for the clone would be matched to the
            // source's items.
            OPCHANDLE server = attrs->hServer, client = item->handle();
            HRESULT* errors = nullptr;
            group->itemMgt->SetClientHandles(1, &server, &client, &errors);
            CoTaskMemFree(errors);
            // The strings, the blob and the variant's contents are separate allocations, so they
            // are freed before the structure that points to them.
            CoTaskMemFree(attrs->szItemID);
            CoTaskMemFree(attrs->szAccessPath);
            CoTaskMemFree(attrs->pBlob);
            VariantClear(&attrs->vEUInfo);
            CoTaskMemFree(attrs);
            group->items_.push_front(std::move(item));
            ++count;
        }
    }
    LogEvent(15025, group->name.c_str(), source->name.c_str(), count, progID.c_str());
    // PutFront is used instead of AddGroup because the group already exists on the server and must
    // not be created again. The host hears of it only now, with its items in place.
    return PutFront(std::move(group));
}

}  // namespace vistel
