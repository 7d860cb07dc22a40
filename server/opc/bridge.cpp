#include "server/opc/bridge.h"

#include <atomic>

#include "platform/thread/thread.h"
#include "platform/types/codepage.h"
#include "toolkit/tx_opcsvr.h"

namespace {
std::atomic<OpcBridge*> g_bridge{nullptr};

// A copy of the tag's value typed as the tag's type, without conversion. A copy whose content
// is a pointer (a string or an array), or that is to become one, keeps no content: the bits
// of one type are never taken as a pointer of another.
void TypedCopy(const VARIANT& value, VARTYPE type, VARIANT* out) {
    VariantInit(out);
    if (FAILED(VariantCopy(out, &value)))
        VariantInit(out);
    if (out->vt == type)
        return;
    auto holdsPointer = [](VARTYPE vt) {
        return vt == VT_BSTR || (vt & (VT_ARRAY | VT_BYREF)) != 0 || vt == VT_DISPATCH ||
               vt == VT_UNKNOWN || vt == VT_VARIANT;
    };
    if (holdsPointer(out->vt) || holdsPointer(type)) {
        VariantClear(out);
        out->llVal = 0;
    }
    out->vt = type;
}
}  // namespace

OpcBridge::OpcBridge(IoEngine& engine) : engine_(engine) {}

OpcBridge::~OpcBridge() {
    if (installed_) {
        if (&model_services::Publisher() == this)
            model_services::SetPublisher(nullptr);
        statistics::SetPublisher(nullptr);
        IoEngine::SetUpdateSink(nullptr);
        OpcBridge* self = this;
        g_bridge.compare_exchange_strong(self, nullptr);
    }
}

void OpcBridge::Install() {
    g_bridge.store(this);
    model_services::SetPublisher(this);
    statistics::SetPublisher(this);
    IoEngine::SetUpdateSink(&OpcBridge::ForwardUpdate);
    installed_ = true;
}

OpcBridge* OpcBridge::Current() {
    return g_bridge.load();
}

std::u16string OpcBridge::ItemIdOf(const OTag& tag) {
    return MultiByteToWide(tag.ItemId(), CP_ACP);
}

void OpcBridge::Publish(OTag& tag) {
    std::u16string name = ItemIdOf(tag);
    DWORD id;
    bool tookOver = false;
    {
        std::lock_guard guard(lock_);
        auto held = holding_ ? held_.find(name) : held_.end();
        if (held != held_.end() && !idOf_.count(&tag)) {
            // The tag comes back: it takes over the kept toolkit tag and its items.
            HeldTag kept = held->second;
            held_.erase(held);
            byId_[kept.id] = Entry{&tag, 0, name};
            idOf_[&tag] = kept.id;
            takenOver_.push_back(kept.id);
            tag.TagHandle = kept.handle;
            tookOver = true;
        }
    }
    if (tookOver) {
        // Toolkit calls are made without the bridge's lock: the toolkit calls back under its
        // own locks, and the callbacks take the bridge's.
        VARTYPE type = tag.TypeID;
        BOOL writable = tag.Writable;
        SetTagInfo(tag.TagHandle, &type, &writable, nullptr);
        return;
    }
    {
        std::lock_guard guard(lock_);
        auto found = idOf_.find(&tag);
        if (found != idOf_.end()) {
            id = found->second;
        } else {
            id = nextId_++;
            if (id == 0)
                id = nextId_++;
            byId_[id].tag = &tag;
            idOf_[&tag] = id;
        }
        byId_[id].itemId = name;
    }
    VARIANT copy;
    TypedCopy(tag.Value, tag.TypeID, &copy);
    DWORD handle = 0;
    CreateTag(name.c_str(), &copy, tag.Quality, tag.Writable, id, &handle);
    VariantClear(&copy);
    tag.TagHandle = handle;
}

void OpcBridge::Unpublish(OTag& tag) {
    const DWORD handle = tag.TagHandle;
    tag.TagHandle = 0;
    bool keep = false;
    {
        std::lock_guard guard(lock_);
        keep = holding_ && handle != 0 && idOf_.count(&tag);
    }
    keep = keep && IsTagInUse(handle);
    // Clients that use the tag are told inside RemoveTag, on this thread, while the tag can
    // still be found.
    if (handle != 0 && !keep)
        RemoveTag(handle, TRUE);
    std::unique_lock guard(lock_);
    auto found = idOf_.find(&tag);
    if (found == idOf_.end())
        return;
    DWORD id = found->second;
    idOf_.erase(found);
    // A callback that found the tag before it was removed ends before the tag goes.
    released_.wait(guard, [&] { return byId_[id].inUse == 0; });
    if (keep)
        held_[byId_[id].itemId] = HeldTag{handle, id};
    byId_.erase(id);
}

void OpcBridge::HoldTagsInUse() {
    std::lock_guard guard(lock_);
    holding_ = true;
}

void OpcBridge::ReleaseHeldTags() {
    std::vector<HeldTag> gone;
    std::vector<DWORD> takenOver;
    {
        std::lock_guard guard(lock_);
        holding_ = false;
        for (const auto& [itemId, kept] : held_)
            gone.push_back(kept);
        held_.clear();
        takenOver.swap(takenOver_);
    }
    for (const HeldTag& kept : gone)
        RemoveTag(kept.handle, TRUE);
    // The toolkit tells a tag's connection at its first item only, which the old tag received.
    for (DWORD id : takenOver) {
        Hold hold(this, id);
        OTag* tag = hold.tag();
        ODevice* device = tag ? tag->GetDevice() : nullptr;
        if (device && tag->TagHandle != 0 && IsTagInUse(tag->TagHandle) && !tag->ClientActive)
            device->ActivateByClient(*tag);
    }
}

void OpcBridge::Republish(OTag& tag) {
    if (tag.TagHandle == 0)
        return;
    std::u16string name = ItemIdOf(tag);
    RenameTag(tag.TagHandle, name.c_str());
    {
        std::lock_guard guard(lock_);
        auto found = idOf_.find(&tag);
        if (found != idOf_.end())
            byId_[found->second].itemId = name;
    }
    // The toolkit converts reads and writes by the canonical type it holds: a stale one would
    // show a real's value cut to an integer as good. An unchanged type or access is a no-op.
    VARTYPE type = tag.TypeID;
    BOOL writable = tag.Writable;
    SetTagInfo(tag.TagHandle, &type, &writable, nullptr);
}

DWORD OpcBridge::NumberOfClientConnections() {
    return ::NumberOfClientConnections();
}

DWORD OpcBridge::CreateStatisticsTag(const std::string& itemId, const VARIANT& value,
                                     WORD quality) {
    DWORD id;
    {
        std::lock_guard guard(lock_);
        id = nextId_++;
        if (id == 0)
            id = nextId_++;
    }
    std::u16string name = MultiByteToWide(itemId, CP_ACP);
    VARIANT copy;
    VariantInit(&copy);
    VariantCopy(&copy, &value);
    DWORD handle = 0;
    CreateTag(name.c_str(), &copy, quality, FALSE, id, &handle);
    VariantClear(&copy);
    if (handle != 0) {
        std::lock_guard guard(lock_);
        statisticsHandleOf_[id] = handle;
    }
    return handle;
}

void OpcBridge::RenameStatisticsTag(DWORD handle, const std::string& itemId) {
    std::u16string name = MultiByteToWide(itemId, CP_ACP);
    RenameTag(handle, name.c_str());
}

void OpcBridge::RemoveStatisticsTag(DWORD handle) {
    RemoveTag(handle, TRUE);
    std::lock_guard guard(lock_);
    for (auto it = statisticsHandleOf_.begin(); it != statisticsHandleOf_.end(); ++it) {
        if (it->second == handle) {
            statisticsHandleOf_.erase(it);
            break;
        }
    }
}

OpcBridge::Hold::Hold(OpcBridge* bridge, DWORD id) : bridge_(bridge), id_(id) {
    if (!bridge_)
        return;
    std::lock_guard guard(bridge_->lock_);
    auto found = bridge_->byId_.find(id);
    if (found == bridge_->byId_.end() || !found->second.tag)
        return;
    ++found->second.inUse;
    tag_ = found->second.tag;
}

OpcBridge::Hold::~Hold() {
    if (!tag_)
        return;
    std::lock_guard guard(bridge_->lock_);
    auto found = bridge_->byId_.find(id_);
    if (found != bridge_->byId_.end() && --found->second.inUse == 0)
        bridge_->released_.notify_all();
}

void OpcBridge::DeviceWrite(DWORD userData, VARIANT* value, HRESULT* result) {
    OpcBridge* bridge = Current();
    Hold hold(bridge, userData);
    OTag* tag = hold.tag();
    ODevice* device = tag ? tag->GetDevice() : nullptr;
    HRESULT hr = E_FAIL;
    if (device && value)
        hr = bridge->engine_.Write(*device, *tag, *value);
    if (result)
        *result = hr;
}

void OpcBridge::DeviceRead(DWORD userData, VARIANT* value, WORD* quality, FILETIME* timestamp,
                           HRESULT* result) {
    OpcBridge* bridge = Current();
    Hold hold(bridge, userData);
    OTag* tag = hold.tag();
    if (!tag || !tag->GetDevice()) {
        // A statistics tag has no device exchange of its own: its latest count is the answer.
        DWORD handle = 0;
        if (bridge) {
            std::lock_guard guard(bridge->lock_);
            auto found = bridge->statisticsHandleOf_.find(userData);
            handle = found != bridge->statisticsHandleOf_.end() ? found->second : 0;
        }
        HRESULT hr = E_FAIL;
        if (handle != 0 && value && quality && timestamp)
            hr = ReadTagWithTimeStamp(handle, value, quality, timestamp);
        if (result)
            *result = hr;
        return;
    }
    bridge->engine_.ReadOne(*tag, value, quality, timestamp);
    if (result)
        *result = S_OK;
}

void OpcBridge::TagConnection(DWORD userData, BOOL connected) {
    Hold hold(Current(), userData);
    OTag* tag = hold.tag();
    ODevice* device = tag ? tag->GetDevice() : nullptr;
    if (!device)
        return;
    if (connected)
        device->ActivateByClient(*tag);
    else
        device->DeactivateByClient(*tag);
}

void OpcBridge::ForwardUpdate(DWORD tagHandle, VARIANT* value, WORD quality, FILETIME* timestamp) {
    UpdateTagWithTimeStamp(tagHandle, value, quality, timestamp);
}

void OpcBridge::EnableCallbacks() {
    EnableDeviceWrite(&OpcBridge::DeviceWrite);
    EnableDeviceRead(&OpcBridge::DeviceRead);
    EnableTagConnNotify(&OpcBridge::TagConnection);
}

void OpcThread::Run() {
    SetServerRate(100);
    HRESULT hr = InitOPCSvr(&clsid_, TRUE, 0);
    initResult_.store(hr);
    if (FAILED(hr)) {
        if (started_)
            started_(hr);
        return;
    }
    SetVendorInfo(u"Tarvex", 1, 1, 1);
    OpcBridge::EnableCallbacks();
    if (started_)
        started_(hr);
    MSG msg;
    while (GetMessage(&msg, nullptr, 0, 0) > 0)
        DispatchMessage(&msg);
    RequestDisconnect(u"");
    UninitOPCSvr();
}
