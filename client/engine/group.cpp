// CVGroup: creation on the server, its interfaces and notifications, properties, and the item
// operations (add, validate, remove, activate, data types, reads, writes, refreshes).
#include <algorithm>

#include "client/engine/engine.h"
#include "platform/types/taskmem.h"

namespace vistel {

namespace detail {
OPCHANDLE RegisterGroup(CVGroup* group);
void UnregisterGroup(OPCHANDLE h);
CVItem* LookupItem(OPCHANDLE h);
}  // namespace detail

namespace {

// Returns an empty string for a group without a server, because Create logs through this before it
// knows that a server is set. The pointer refers to the server's own string, so use it at once and
// don't keep it.
const char16_t* ProgIdOf(const CVGroup* g) {
    return g->server ? g->server->progID.c_str() : u"";
}

// Keeps the order of the items, so that index i in the server's result and error arrays belongs to
// items[i]. The callers rely on this when they walk both side by side.
std::vector<OPCHANDLE> ServerHandles(const std::vector<CVItem*>& items) {
    std::vector<OPCHANDLE> handles;
    handles.reserve(items.size());
    for (CVItem* item : items)
        handles.push_back(item->serverHandle);
    return handles;
}

// The per-item result: the item's own error when the call returned an error array, else the
// call's HRESULT.
HRESULT ItemResult(HRESULT hr, const HRESULT* errors, size_t i) {
    // With S_FALSE and the errors {S_OK, E_FAIL}, item 0 succeeds and item 1 fails. A failed call
    // gives its HRESULT to every item, and the array is then not read. A success without an array
    // becomes E_FAIL, so nothing counts as accepted without the server's word on it.
    if (SUCCEEDED(hr) && errors)
        return errors[i];
    return SUCCEEDED(hr) ? E_FAIL : hr;
}

// Counts the items the server accepted, logs failMessage (item ID, group name, HRESULT) for
// each other one, and frees the server's error array.
int CountAccepted(HRESULT hr, HRESULT* errors, const std::vector<CVItem*>& items, UINT failMessage,
                  const char16_t* group) {
    int accepted = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        HRESULT itemHr = ItemResult(hr, errors, i);
        if (SUCCEEDED(itemHr))
            ++accepted;
        else
            LogEvent(failMessage, items[i]->itemID.c_str(), group, static_cast<unsigned>(itemHr));
    }
    // Null is allowed here, as after a failed call. The array is gone once this returns, so a
    // caller that also needs the single errors must read them first, as SyncWrite does.
    CoTaskMemFree(errors);
    return accepted;
}

// A completion of the group with one result per item, all with the call's result.
IoCompletion Completion(CVGroup* group, IoPath path, DWORD transaction, HRESULT hr) {
    // The item list starts empty; the caller appends one result for each item.
    IoCompletion c;
    c.group = group;
    c.path = path;
    c.transactionID = transaction;
    c.masterError = hr;
    return c;
}

ItemIoResult ResultOf(CVItem* item, HRESULT error) {
    ItemIoResult r;
    r.item = item;
    // The handle is stored beside the pointer because it can be looked up again later, while a
    // pointer to a deleted item cannot be checked.
    r.clientHandle = item->handle();
    r.error = error;
    return r;
}

// Completions that arrived before their request's kind was noted: a few at most, since each
// one waits only for the call that started it to return.
constexpr size_t kMaxEarlyCompletions = 64;

}  // namespace

CVGroup::CVGroup(CVServer* owner) : server(owner) {
    // This handle is the group's client handle: Create passes it to AddGroup and ApplyProperties
    // passes it to SetState.
    handle_ = detail::RegisterGroup(this);
}

CVGroup::~CVGroup() {
    detail::UnregisterGroup(handle_);
    // Destroys the items here, while the group's other members still exist, instead of leaving it
    // to the order of member destruction.
    items_.clear();
}

// The batch owns its VARIANTs. A vector of them would not release the strings or arrays they hold,
// so this covers both the early returns and the normal end of the write methods.
CVGroup::WriteBatch::~WriteBatch() {
    for (VARIANT& v : values)
        VariantClear(&v);
}

// A snapshot of plain pointers in list order; ownership stays with items_. It lets RemoveAllItems
// hand the items to DeleteItems, which changes the list. The pointers of deleted items are
// dangling afterwards.
std::vector<CVItem*> CVGroup::items() const {
    std::vector<CVItem*> out;
    out.reserve(items_.size());
    for (const auto& item : items_)
        out.push_back(item.get());
    return out;
}

// A linear search by client handle, not by serverHandle. Returns null when no item of this group
// has it.
CVItem* CVGroup::FindItem(OPCHANDLE handle) const {
    for (const auto& item : items_)
        if (item->handle() == handle)
            return item.get();
    return nullptr;
}

// Adds the group to the connected server with the current members as the requested settings, then
// takes over what the server returns. On failure it logs, returns false and leaves the members as
// they were.
bool CVGroup::Create() {
    if (!server || !server->connected || !server->opcServer) {
        LogEvent(16008, name.c_str(), ProgIdOf(this));
        return false;
    }
    OPCHANDLE hServer = 0;
    DWORD revised = 0;
    // AddGroup takes the bias and the deadband by pointer, so it gets copies and the members keep
    // their values.
    LONG bias = timeBias;
    FLOAT deadband = percentDeadband;
    ComPtr<IUnknown> unknown;
    // An empty name (not a null pointer) lets the server choose one: servers accept both
    // forms by the standard, and some refuse a null name.
    HRESULT hr =
        server->opcServer->AddGroup(name.c_str(), active, updateRate, handle_, &bias, &deadband,
                                    lcid, &hServer, &revised, IID_IUnknown, unknown.put());
    // A success without an object is a failure too, since there would be nothing to query for
    // interfaces. It is logged as E_NOINTERFACE.
    if (FAILED(hr) || !unknown) {
        LogEvent(16003, name.c_str(), ProgIdOf(this),
                 static_cast<unsigned>(FAILED(hr) ? hr : E_NOINTERFACE));
        return false;
    }
    valid = true;
    serverHandle = hServer;
    // The server may choose another rate: with 100 requested and 250 revised, updateRate becomes
    // 250. A revised rate of 0 is taken as no answer, and the requested 100 stays.
    if (revised != 0 && revised != updateRate)
        updateRate = revised;
    ConnectInterfaces(unknown.Get());
    // Logged once the interfaces are in, so that a name the server chose is shown.
    LogEvent(15001, name.c_str(), ProgIdOf(this));
    return true;
}

// Collects the group's interfaces and sets up its notifications. The results of the queries are
// not checked: an interface the server lacks leaves its pointer null, and the methods that use it
// test for that.
void CVGroup::ConnectInterfaces(IUnknown* unknown) {
    unknown->QueryInterface(IID_IOPCGroupStateMgt, stateMgt.put_void());
    // Only a group created without a name asks for one here; a name given by the client is kept.
    if (stateMgt && name.empty()) {
        DWORD rate = 0, lc = 0;
        BOOL act = FALSE;
        LPWSTR serverName = nullptr;
        LONG bias = 0;
        FLOAT deadband = 0;
        OPCHANDLE hClient = 0, hServer = 0;
        if (SUCCEEDED(stateMgt->GetState(&rate, &act, &serverName, &bias, &deadband, &lc, &hClient,
                                         &hServer)) &&
            serverName)
            name = serverName;
        // The string was allocated by the server for the caller, who has to free it. Null is fine
        // when the call failed.
        CoTaskMemFree(serverName);
    }
    unknown->QueryInterface(IID_IOPCPublicGroupStateMgt, publicStateMgt.put_void());
    unknown->QueryInterface(IID_IOPCItemMgt, itemMgt.put_void());
    unknown->QueryInterface(IID_IOPCSyncIO, syncIO.put_void());
    unknown->QueryInterface(IID_IOPCAsyncIO, asyncIO.put_void());
    unknown->QueryInterface(IID_IDataObject, dataObject.put_void());
    unknown->QueryInterface(IID_IOPCAsyncIO2, asyncIO2.put_void());
    unknown->QueryInterface(IID_IConnectionPointContainer, cpc.put_void());

    if (updateNotification == kUpdateOpc20) {
        // Stands when the group has no connection point container, so that this case also takes
        // the fallback below.
        HRESULT hr = E_FAIL;
        if (cpc) {
            ComPtr<IConnectionPoint> cp;
            hr = cpc->FindConnectionPoint(IID_IOPCDataCallback, cp.put());
            if (SUCCEEDED(hr) && cp) {
                auto callback = MakeComObject<CVDataCallback>();
                DWORD cookie = 0;
                hr = callback ? cp->Advise(callback->GetUnknown(), &cookie) : E_OUTOFMEMORY;
                if (SUCCEEDED(hr)) {
                    // Kept only after Advise succeeded. ReleaseInterfaces needs the cookie to end
                    // the connection, and a cookie of 0 means that there is none.
                    dataCallback = callback;
                    callbackCookie = cookie;
                }
            } else if (SUCCEEDED(hr)) {
                hr = E_FAIL;
            }
        }
        // The fallback changes updateNotification itself, so the test that follows sees the new
        // mode and sets up the OPC 1.0 connections in the same call.
        if (FAILED(hr)) {
            LogEvent(16013, name.c_str(), ProgIdOf(this), static_cast<unsigned>(hr));
            updateNotification = kUpdateOpc10Time;
        }
    }
    if (updateNotification != kUpdateOpc20 && dataObject) {
        auto sink = MakeComObject<CVAdviseSink>();
        if (sink) {
            // After a fallback the mode is kUpdateOpc10Time, which selects the format with
            // timestamps; only kUpdateOpc10NoTime selects the one without.
            FORMATETC format{
                updateNotification == kUpdateOpc10NoTime ? FormatData() : FormatDataTime(), nullptr,
                DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
            dataObject->DAdvise(&format, 0, sink.Get(), &dataConnection);
            // The same FORMATETC is reused with another clipboard format, which gives the one sink
            // two connections. Reads and refreshes later name dataConnection, and writes name
            // writeConnection.
            format.cfFormat = FormatWriteComplete();
            dataObject->DAdvise(&format, 0, sink.Get(), &writeConnection);
            adviseSink = sink;
        }
    }
}

// Takes the group off its notifications, then its items off the server, and drops the interfaces
// last. The first two steps make calls through those interfaces, so the resets have to stay at the
// end.
void CVGroup::ReleaseInterfaces(bool deleteItems) {
    if (dataObject) {
        if (dataConnection)
            dataObject->DUnadvise(dataConnection);
        if (writeConnection)
            dataObject->DUnadvise(writeConnection);
    }
    dataConnection = writeConnection = 0;
    adviseSink.Reset();
    // Runs after the OPC 1.0 connections are cut, so that requests still open don't leave entries
    // behind that a later connection could match by transaction ID.
    ForgetTransactions10();
    // The cookie belongs to the connection point, which has to be found again through cpc because
    // ConnectInterfaces did not keep it.
    if (callbackCookie && cpc) {
        ComPtr<IConnectionPoint> cp;
        if (SUCCEEDED(cpc->FindConnectionPoint(IID_IOPCDataCallback, cp.put())) && cp)
            cp->Unadvise(callbackCookie);
    }
    callbackCookie = 0;
    dataCallback.Reset();
    // Must come before itemMgt is reset, because the server's removal call goes through it.
    RemoveAllItems(deleteItems);
    stateMgt.Reset();
    publicStateMgt.Reset();
    itemMgt.Reset();
    syncIO.Reset();
    asyncIO.Reset();
    dataObject.Reset();
    asyncIO2.Reset();
    cpc.Reset();
}

// Reads into locals and copies them to the members only on success, so a failed call changes
// nothing. A null name from the server keeps the current one.
HRESULT CVGroup::RefreshState() {
    if (!stateMgt)
        return E_NOINTERFACE;
    DWORD rate = 0, lc = 0;
    BOOL act = FALSE;
    LPWSTR serverName = nullptr;
    LONG bias = 0;
    FLOAT deadband = 0;
    OPCHANDLE hClient = 0, hServer = 0;
    HRESULT hr =
        stateMgt->GetState(&rate, &act, &serverName, &bias, &deadband, &lc, &hClient, &hServer);
    if (SUCCEEDED(hr)) {
        updateRate = rate;
        active = act != FALSE;
        if (serverName)
            name = serverName;
        timeBias = bias;
        percentDeadband = deadband;
        lcid = lc;
        serverHandle = hServer;
    }
    CoTaskMemFree(serverName);
    return hr;
}

// Without a server-side group the values are just stored, and Create sends them later. With one,
// they go to the server first and the members change only through RefreshState, so they show what
// the server really uses.
HRESULT CVGroup::ApplyProperties(const std::u16string& newName, DWORD rate, bool newActive,
                                 LONG bias, float deadband, DWORD newLcid) {
    if (!stateMgt) {
        name = newName;
        updateRate = rate;
        active = newActive;
        timeBias = bias;
        percentDeadband = deadband;
        lcid = newLcid;
        return S_OK;
    }
    DWORD revised = 0;
    BOOL act = newActive ? TRUE : FALSE;
    OPCHANDLE client = handle_;
    // The revised rate is not read here, since RefreshState fetches the rate in force anyway.
    HRESULT hr = stateMgt->SetState(&rate, &revised, &act, &bias, &deadband, &newLcid, &client);
    if (FAILED(hr))
        return hr;
    // The name has its own call and is sent only when it differs.
    if (newName != name) {
        hr = stateMgt->SetName(newName.c_str());
        if (FAILED(hr))
            return hr;
    }
    return RefreshState();
}

// Takes ownership of the items and puts them at the front in the order given: inserting a and b
// before x and y gives a, b, x, y. The host hears once about the whole batch, after all of them
// are in the list.
std::vector<CVItem*> CVGroup::InsertItems(std::vector<std::unique_ptr<CVItem>> newItems) {
    std::vector<CVItem*> inserted;
    inserted.reserve(newItems.size());
    // Stays on the old first element during the loop, and each insertion goes directly before it.
    // This is what preserves the order of the new items.
    auto at = items_.begin();
    for (auto& item : newItems) {
        if (!item)
            continue;
        item->group = this;
        inserted.push_back(item.get());
        items_.insert(at, std::move(item));
    }
    if (!inserted.empty())
        if (CVHost* host = Host())
            host->ItemsAdded(this, inserted);
    return inserted;
}

// Destroys the given items that belong to this group; nulls, items of other groups and repeated
// entries are skipped. It makes no server call, so removal from the server is up to the caller.
// The pointers passed in are invalid afterwards.
void CVGroup::DeleteItems(const std::vector<CVItem*>& doomed, bool announce) {
    std::vector<CVItem*> mine;
    for (CVItem* item : doomed)
        if (item && item->group == this && std::find(mine.begin(), mine.end(), item) == mine.end())
            mine.push_back(item);
    if (mine.empty())
        return;
    CVHost* host = announce ? Host() : nullptr;
    // The host is told before the items are destroyed, while it can still read them. The second
    // notice names only the group, since the pointers are dead by then.
    if (host)
        host->ItemsAboutToBeRemoved(this, mine);
    items_.remove_if([&](const std::unique_ptr<CVItem>& item) {
        return std::find(mine.begin(), mine.end(), item.get()) != mine.end();
    });
    if (host)
        host->ItemsRemoved(this);
}

// Registers items with the server and returns how many it accepted. It does not put them into
// items_, which is the task of InsertItems.
int CVGroup::AddItems(const std::vector<CVItem*>& selection, std::vector<HRESULT>* itemErrors) {
    // Set before the early returns, so that a caller finds a failure for each item even when no
    // call was made.
    if (itemErrors)
        itemErrors->assign(selection.size(), E_FAIL);
    if (!server || !server->connected) {
        LogEvent(16007, name.c_str());
        return 0;
    }
    if (!itemMgt) {
        LogEvent(16010, name.c_str());
        return 0;
    }
    if (selection.empty())
        return 0;
    const DWORD n = static_cast<DWORD>(selection.size());
    std::vector<OPCITEMDEF> defs(n);
    for (DWORD i = 0; i < n; ++i) {
        CVItem* item = selection[i];
        // The definition points into the item's own strings, so these must not change until the
        // call returns. An empty access path is passed as null, and the item's handle becomes its
        // client handle.
        defs[i] = OPCITEMDEF{item->accessPath.empty() ? nullptr : item->accessPath.data(),
                             item->itemID.data(),
                             item->active ? TRUE : FALSE,
                             item->handle(),
                             0,
                             nullptr,
                             item->RequestedType(),
                             0};
    }
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    HRESULT hr = itemMgt->AddItems(n, defs.data(), &results, &errors);
    int added = 0;
    for (DWORD i = 0; i < n; ++i) {
        CVItem* item = selection[i];
        HRESULT itemHr = ItemResult(hr, errors, i);
        if (SUCCEEDED(hr) && !results && SUCCEEDED(itemHr))
            itemHr = E_FAIL;  // success without results: nothing to keep
        if (itemErrors)
            (*itemErrors)[i] = itemHr;
        // An accepted item takes its handle, canonical type and access rights from the server. A
        // rejected one loses its old server handle, so no later call can use it by mistake.
        if (SUCCEEDED(itemHr)) {
            item->valid = true;
            item->serverHandle = results[i].hServer;
            item->dataType = results[i].vtCanonicalDataType;
            item->accessRights = results[i].dwAccessRights;
            ++added;
        } else {
            LogEvent(16006, item->itemID.c_str(), name.c_str(), static_cast<unsigned>(itemHr));
            item->Invalidate();
            item->serverHandle = 0;
        }
        // Each result may carry a blob that the server allocated separately. It has to be freed
        // before the array that holds the pointer to it.
        if (results)
            CoTaskMemFree(results[i].pBlob);
    }
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    if (added > 0)
        LogEvent(15006, added, name.c_str());
    return added;
}

// Checks one item ID without adding it. With duplication set, a boolean item is also tested for
// being a bit of a larger value. Without IOPCItemMgt the default result is returned.
ValidateResult CVGroup::ValidateItem(const std::u16string& itemID, const std::u16string& accessPath,
                                     VARTYPE requested, bool duplication) {
    ValidateResult result;
    if (!itemMgt)
        return result;
    auto validate = [&](std::u16string id, VARTYPE vt, VARTYPE* canonical) {
        // OPCITEMDEF takes pointers to writable strings, hence the copies of the path and, by
        // value, of the ID.
        std::u16string path = accessPath;
        OPCITEMDEF def{path.empty() ? nullptr : path.data(), id.data(), TRUE, 0, 0, nullptr, vt, 0};
        OPCITEMRESULT* results = nullptr;
        HRESULT* errors = nullptr;
        HRESULT hr = itemMgt->ValidateItems(1, &def, FALSE, &results, &errors);
        // Only S_OK means that the single item is valid. S_FALSE says that it was refused, and its
        // own error then replaces the result of the call.
        if (hr == S_OK && results)
            *canonical = results[0].vtCanonicalDataType;
        else if (hr == S_OK)
            hr = E_FAIL;
        else if (SUCCEEDED(hr) && errors)
            hr = errors[0];
        if (results)
            CoTaskMemFree(results[0].pBlob);
        CoTaskMemFree(results);
        CoTaskMemFree(errors);
        return hr;
    };
    result.hr = validate(itemID, requested, &result.canonical);
    if (duplication && result.hr == S_OK && result.canonical == VT_BOOL) {
        // For "Line.Word.3" of type VT_BOOL, "Line.Word" is validated next with no type requested.
        // If that is a VT_I2, the item is a bit in a larger value; if it is refused, VT_EMPTY or
        // VT_BOOL, the flag stays unset. An ID without a dot needs no second call.
        size_t dot = itemID.rfind(u'.');
        if (dot != std::u16string::npos) {
            VARTYPE outer = VT_EMPTY;
            if (validate(itemID.substr(0, dot), VT_EMPTY, &outer) == S_OK && outer != VT_EMPTY &&
                outer != VT_BOOL)
                result.bitInLargerValue = true;
        }
    }
    return result;
}

// Takes the items off the server and then either deletes them or keeps them as invalid ones.
// Without a connection only the deletion is left to do.
void CVGroup::RemoveItems(const std::vector<CVItem*>& selection, bool deleteItems) {
    if (selection.empty())
        return;
    if (!server || !server->connected) {
        if (deleteItems)
            DeleteItems(selection, true);
        return;
    }
    std::vector<OPCHANDLE> handles = ServerHandles(selection);
    HRESULT* errors = nullptr;
    HRESULT hr =
        itemMgt ? itemMgt->RemoveItems(static_cast<DWORD>(handles.size()), handles.data(), &errors)
                : E_NOINTERFACE;
    int failed = 0;
    for (size_t i = 0; i < selection.size(); ++i) {
        CVItem* item = selection[i];
        // An item that was not valid had nothing on the server to remove, so its error is not
        // counted. The flag is read before Invalidate touches the item.
        if (FAILED(ItemResult(hr, errors, i)) && item->valid)
            ++failed;
        if (!deleteItems) {
            item->Invalidate();
            item->serverHandle = 0;
        }
    }
    CoTaskMemFree(errors);
    // Comes after the loop because the items in the selection are destroyed here.
    if (deleteItems)
        DeleteItems(selection, true);
    if (failed == 0)
        LogEvent(15005, static_cast<int>(selection.size()), name.c_str());
    else
        LogEvent(16005, failed, static_cast<int>(selection.size()), name.c_str());
}

// Sends only the handles of valid items and ignores the server's answer, since the items are
// marked invalid in any case. They stay in the list unless deleteItems is set.
void CVGroup::RemoveAllItems(bool deleteItems) {
    std::vector<OPCHANDLE> handles;
    for (const auto& item : items_) {
        if (item->valid) {
            handles.push_back(item->serverHandle);
            item->Invalidate();
            item->serverHandle = 0;
        }
    }
    if (!handles.empty() && itemMgt && server && server->connected) {
        HRESULT* errors = nullptr;
        itemMgt->RemoveItems(static_cast<DWORD>(handles.size()), handles.data(), &errors);
        CoTaskMemFree(errors);
    }
    // A group that is being destroyed does not announce the deletion to the host.
    if (deleteItems)
        DeleteItems(items(), !dying_);
}

// Returns true only if at least one item really changed. With three items, one already in the
// wanted state and one refused, the count is 1. The active flag follows the server's acceptance,
// item by item.
bool CVGroup::SetActiveState(const std::vector<CVItem*>& selection, bool state) {
    if (!server || !server->connected || !itemMgt || selection.empty())
        return false;
    std::vector<OPCHANDLE> handles = ServerHandles(selection);
    HRESULT* errors = nullptr;
    HRESULT hr = itemMgt->SetActiveState(static_cast<DWORD>(handles.size()), handles.data(),
                                         state ? TRUE : FALSE, &errors);
    int changed = 0;
    for (size_t i = 0; i < selection.size(); ++i) {
        HRESULT itemHr = ItemResult(hr, errors, i);
        if (SUCCEEDED(itemHr)) {
            if (selection[i]->active != state) {
                selection[i]->active = state;
                ++changed;
            }
        } else {
            LogEvent(16016, state ? 1 : 0, selection[i]->itemID.c_str(), name.c_str(),
                     static_cast<unsigned>(itemHr));
        }
    }
    CoTaskMemFree(errors);
    if (changed)
        LogEvent(15013, state ? 1 : 0, changed, name.c_str());
    return changed > 0;
}

bool CVGroup::SetDataType(CVItem* item, VARTYPE type) {
    if (!itemMgt)
        return false;
    if (type == item->RequestedType())
        return true;
    OPCHANDLE h = item->serverHandle;
    VARTYPE vt = type;
    HRESULT* errors = nullptr;
    HRESULT hr = itemMgt->SetDatatypes(1, &h, &vt, &errors);
    CoTaskMemFree(errors);
    // With a single item S_FALSE already means refusal, so only S_OK passes and the error array
    // can be freed unread.
    if (hr != S_OK) {
        if (CVHost* host = Host())
            host->MessageBox(FormatMessage(10071, TypeName(type).c_str()));
        return false;
    }
    item->dataType = type;
    return true;
}

// Reads on the calling thread, updates the items and reports one completion to the host, even when
// no item succeeded. If there is no connection, no IOPCSyncIO or no selection, it returns 0 and
// the host hears nothing.
int CVGroup::SyncRead(const std::vector<CVItem*>& selection, OPCDATASOURCE source, bool summary) {
    if (!server || !server->connected || !syncIO || selection.empty())
        return 0;
    const bool device = source == OPC_DS_DEVICE;
    std::vector<OPCHANDLE> handles = ServerHandles(selection);
    OPCITEMSTATE* states = nullptr;
    HRESULT* errors = nullptr;
    HRESULT hr =
        syncIO->Read(source, static_cast<DWORD>(handles.size()), handles.data(), &states, &errors);
    int ok = 0;
    IoCompletion completion = Completion(this, IoPath::Sync, 0, hr);
    for (size_t i = 0; i < selection.size(); ++i) {
        HRESULT itemHr = ItemResult(hr, errors, i);
        if (FAILED(itemHr))
            LogEvent(device ? 16017 : 16018, selection[i]->itemID.c_str(), name.c_str(),
                     static_cast<unsigned>(itemHr));
        else
            ++ok;
        ItemIoResult result = ResultOf(selection[i], itemHr);
        if (SUCCEEDED(hr) && states) {
            selection[i]->Update(states[i].vDataValue, states[i].wQuality, states[i].ftTimeStamp);
            result.hasState = true;
            result.value = VariantValue(states[i].vDataValue);
            result.quality = states[i].wQuality;
            result.hasTimestamp = true;
            result.timestamp = states[i].ftTimeStamp;
            // The server's VARIANT belongs to the caller and is cleared only after the item and
            // the result have taken its value. Freeing the array below would not release a string
            // inside it.
            VariantClear(&states[i].vDataValue);
        }
        completion.items.push_back(std::move(result));
    }
    CoTaskMemFree(states);
    CoTaskMemFree(errors);
    if (summary && ok > 0)
        LogEvent(device ? 15014 : 15015, ok, name.c_str());
    if (CVHost* host = Host())
        host->ReadCompleted(completion);
    return ok;
}

// Turns texts into values for a write. The three lists of the batch grow together, so one index
// serves them all. A text that cannot be converted is logged and left out, so positions in the
// batch can differ from those in the selection.
void CVGroup::Convert(const std::vector<CVItem*>& selection,
                      const std::vector<std::u16string>& texts, WriteBatch* batch) {
    for (size_t i = 0; i < selection.size() && i < texts.size(); ++i) {
        CVItem* item = selection[i];
        VARIANT current, converted;
        VariantInit(&current);
        item->GetValue(&current);
        // The type of the current value comes first, and the item's dataType serves only while
        // there is no value yet. An item that holds a VT_R4 thus gets its text converted to VT_R4.
        VARTYPE target = current.vt != VT_EMPTY ? current.vt : item->dataType.load();
        bool ok = TextToVariant(texts[i], target, current, &converted);
        VariantClear(&current);
        if (!ok) {
            LogEvent(16028, item->itemID.c_str());
            continue;
        }
        batch->items.push_back(item);
        batch->handles.push_back(item->serverHandle);
        // Ownership of the VARIANT's content passes to the batch, whose destructor clears it, so
        // it must not be cleared here.
        batch->values.push_back(converted);
    }
}

int CVGroup::SyncWrite(const std::vector<CVItem*>& selection,
                       const std::vector<std::u16string>& texts) {
    if (!server || !server->connected || !syncIO)
        return 0;
    WriteBatch batch;
    Convert(selection, texts, &batch);
    if (batch.items.empty())
        return 0;
    HRESULT* errors = nullptr;
    HRESULT hr = syncIO->Write(static_cast<DWORD>(batch.items.size()), batch.handles.data(),
                               batch.values.data(), &errors);
    IoCompletion completion = Completion(this, IoPath::Sync, 0, hr);
    // Reads the errors before CountAccepted frees the array. It walks batch.items rather than the
    // selection, because the server's answers follow the batch.
    for (size_t i = 0; i < batch.items.size(); ++i)
        completion.items.push_back(ResultOf(batch.items[i], ItemResult(hr, errors, i)));
    int ok = CountAccepted(hr, errors, batch.items, 16009, name.c_str());
    if (ok)
        LogEvent(15007, ok, name.c_str());
    if (CVHost* host = Host())
        host->WriteCompleted(completion);
    return ok;
}

// Starts a read whose values arrive later over dataConnection. The server chooses the transaction
// ID. The return value counts the accepted items, and transactionOut gets 0 if there were none.
int CVGroup::AsyncRead10(const std::vector<CVItem*>& selection, OPCDATASOURCE source,
                         DWORD* transactionOut) {
    if (!server || !server->connected || !asyncIO || selection.empty())
        return 0;
    const bool device = source == OPC_DS_DEVICE;
    std::vector<OPCHANDLE> handles = ServerHandles(selection);
    DWORD transaction = 0;
    HRESULT* errors = nullptr;
    HRESULT hr = asyncIO->Read(dataConnection, source, static_cast<DWORD>(handles.size()),
                               handles.data(), &transaction, &errors);
    int accepted = CountAccepted(hr, errors, selection, device ? 16019 : 16020, name.c_str());
    if (accepted) {
        LogEvent(device ? 15016 : 15017, transaction, accepted, name.c_str());
        // The ID is known only once Read has returned, and the completion may have arrived by
        // then. NoteTransaction10 handles both orders; false marks a read.
        NoteTransaction10(transaction, false);
    }
    if (transactionOut)
        *transactionOut = accepted ? transaction : 0;
    return accepted;
}

bool CVGroup::AsyncRefresh10(OPCDATASOURCE source, DWORD* transactionOut) {
    if (!server || !server->connected || !asyncIO)
        return false;
    const bool device = source == OPC_DS_DEVICE;
    DWORD transaction = 0;
    HRESULT hr = asyncIO->Refresh(dataConnection, source, &transaction);
    if (SUCCEEDED(hr)) {
        LogEvent(device ? 15019 : 15020, transaction, name.c_str());
        // Marked as a refresh, so that the completion goes to the host's RefreshCompleted instead
        // of ReadCompleted.
        NoteTransaction10(transaction, true);
    } else {
        LogEvent(device ? 16021 : 16022, name.c_str(), static_cast<unsigned>(hr));
    }
    if (transactionOut)
        *transactionOut = SUCCEEDED(hr) ? transaction : 0;
    return SUCCEEDED(hr);
}

// Completions of writes come over writeConnection. The transaction is not noted, because the
// pending entries tell only reads from refreshes.
int CVGroup::AsyncWrite10(const std::vector<CVItem*>& selection,
                          const std::vector<std::u16string>& texts, DWORD* transactionOut) {
    if (!server || !server->connected || !asyncIO)
        return 0;
    WriteBatch batch;
    Convert(selection, texts, &batch);
    if (batch.items.empty())
        return 0;
    DWORD transaction = 0;
    HRESULT* errors = nullptr;
    HRESULT hr = asyncIO->Write(writeConnection, static_cast<DWORD>(batch.items.size()),
                                batch.handles.data(), batch.values.data(), &transaction, &errors);
    int accepted = CountAccepted(hr, errors, batch.items, 16011, name.c_str());
    if (accepted)
        LogEvent(15008, transaction, accepted, name.c_str());
    if (transactionOut)
        *transactionOut = accepted ? transaction : 0;
    return accepted;
}

int CVGroup::AsyncRead20(const std::vector<CVItem*>& selection, DWORD* transactionOut) {
    if (!server || !server->connected || !asyncIO2 || selection.empty())
        return 0;
    std::vector<OPCHANDLE> handles = ServerHandles(selection);
    // In OPC 2.0 the client supplies the transaction ID, here the tick count in milliseconds. It
    // is known before the call, so no matching as in AsyncRead10 is done.
    DWORD transaction = GetTickCount();
    DWORD cancel = 0;
    HRESULT* errors = nullptr;
    HRESULT hr = asyncIO2->Read(static_cast<DWORD>(handles.size()), handles.data(), transaction,
                                &cancel, &errors);
    int accepted = CountAccepted(hr, errors, selection, 16025, name.c_str());
    if (accepted)
        LogEvent(15024, transaction, accepted, name.c_str());
    if (transactionOut)
        *transactionOut = accepted ? transaction : 0;
    return accepted;
}

// A refresh covers the group and has no per-item errors, so the HRESULT alone decides the result.
// On failure transactionOut gets 0.
bool CVGroup::AsyncRefresh20(OPCDATASOURCE source, DWORD* transactionOut) {
    if (!server || !server->connected || !asyncIO2)
        return false;
    const bool device = source == OPC_DS_DEVICE;
    DWORD transaction = GetTickCount();
    DWORD cancel = 0;
    HRESULT hr = asyncIO2->Refresh2(source, transaction, &cancel);
    if (SUCCEEDED(hr))
        LogEvent(device ? 15021 : 15022, transaction, name.c_str());
    else
        LogEvent(device ? 16023 : 16024, name.c_str(), static_cast<unsigned>(hr));
    if (transactionOut)
        *transactionOut = SUCCEEDED(hr) ? transaction : 0;
    return SUCCEEDED(hr);
}

int CVGroup::AsyncWrite20(const std::vector<CVItem*>& selection,
                          const std::vector<std::u16string>& texts, DWORD* transactionOut) {
    if (!server || !server->connected || !asyncIO2)
        return 0;
    WriteBatch batch;
    // Must run before the call, since only texts that convert are sent; if none does, no request
    // is made.
    Convert(selection, texts, &batch);
    if (batch.items.empty())
        return 0;
    DWORD transaction = GetTickCount();
    DWORD cancel = 0;
    HRESULT* errors = nullptr;
    HRESULT hr = asyncIO2->Write(static_cast<DWORD>(batch.items.size()), batch.handles.data(),
                                 batch.values.data(), transaction, &cancel, &errors);
    int accepted = CountAccepted(hr, errors, batch.items, 16014, name.c_str());
    if (accepted)
        LogEvent(15010, transaction, accepted, name.c_str());
    if (transactionOut)
        *transactionOut = accepted ? transaction : 0;
    return accepted;
}

// --- OPC 1.0 transactions --------------------------------------------------------------------

namespace {

// Without a host the completion is dropped.
void Report(IoCompletion&& completion, bool refresh) {
    if (CVHost* host = Host()) {
        if (refresh)
            host->RefreshCompleted(completion);
        else
            host->ReadCompleted(completion);
    }
}

}  // namespace

// Tells whether a transaction is a read or a refresh, which its completion does not say. If
// transaction 7 completes first, it waits in early10_ and is reported from here; otherwise
// pending10_[7] keeps the kind until CompleteTransaction10 asks for it.
void CVGroup::NoteTransaction10(DWORD transaction, bool refresh) {
    IoCompletion early;
    {
        // One lock covers the search in one map and the entry in the other. Without it, both sides
        // could miss each other and the completion would never be reported. The block ends before
        // Report, so the host runs without the lock.
        std::lock_guard lock(transactionLock_);
        auto it = early10_.find(transaction);
        if (it == early10_.end()) {
            pending10_[transaction] = refresh;
            return;
        }
        early = std::move(it->second);
        early10_.erase(it);
    }
    // The items are looked up again: one may have gone since the completion arrived.
    HandleScope scope;
    for (ItemIoResult& result : early.items) {
        CVItem* item = detail::LookupItem(result.clientHandle);
        // An item that is gone or belongs to another group becomes null, but its result stays in
        // the list, so the host has to expect null items.
        result.item = item && item->group == this ? item : nullptr;
    }
    Report(std::move(early), refresh);
}

// The counterpart of NoteTransaction10. A completion whose kind is known is reported at once; any
// other is stored until the starting call has returned.
void CVGroup::CompleteTransaction10(IoCompletion completion) {
    bool refresh = false;
    {
        std::lock_guard lock(transactionLock_);
        auto it = pending10_.find(completion.transactionID);
        if (it == pending10_.end()) {
            // Completions that nobody claims would otherwise pile up. At 64 entries, the one at
            // the front of the map makes room for the new one.
            if (early10_.size() >= kMaxEarlyCompletions)
                early10_.erase(early10_.begin());
            early10_[completion.transactionID] = std::move(completion);
            return;
        }
        refresh = it->second;
        // Removes the entry, so that an ID used again later starts afresh.
        pending10_.erase(it);
    }
    Report(std::move(completion), refresh);
}

void CVGroup::ForgetTransactions10() {
    std::lock_guard lock(transactionLock_);
    pending10_.clear();
    early10_.clear();
}

}  // namespace vistel
