// A small OPC DA 2.0 client over COM for the end-to-end tests, the chain benchmark and the
// demo's fallback watcher: connects by ProgID through local-server activation, adds one group
// with items, receives OnDataChange through IOPCDataCallback, and reads and writes
// synchronously.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "opc/da.h"
#include "opc/errors.h"
#include "platform/com/activation.h"
#include "platform/com/comptr.h"
#include "platform/com/connection.h"
#include "platform/com/object.h"
#include "platform/types/bstr.h"
#include "platform/types/filetime.h"
#include "platform/types/taskmem.h"
#include "platform/types/variant.h"

namespace e2e {

// One value as a client saw it.
struct Sample {
    // Owned by the sample: the constructors initialise it, copying duplicates its contents and the
    // destructor clears it, so a Sample can outlive the callback that filled it.
    VARIANT value;
    WORD quality = 0;
    FILETIME timestamp{};
    HRESULT error = S_OK;
    std::chrono::steady_clock::time_point received;
    Sample() { VariantInit(&value); }
    Sample(const Sample& o)
        : quality(o.quality), timestamp(o.timestamp), error(o.error), received(o.received) {
        // VariantCopy clears its destination first, so the destination must be a valid empty
        // VARIANT before the copy.
        VariantInit(&value);
        VariantCopy(&value, &o.value);
    }
    Sample& operator=(const Sample& o) {
        if (this != &o) {
            VariantCopy(&value, &o.value);
            quality = o.quality;
            timestamp = o.timestamp;
            error = o.error;
            received = o.received;
        }
        return *this;
    }
    ~Sample() { VariantClear(&value); }
    // Converts into a separate VARIANT, leaving the stored value and its type alone. A value that
    // cannot become a double gives -1e300, a marker that fails ordinary range checks. The VT_R8
    // result holds no memory, so it needs no VariantClear.
    double AsDouble() const {
        VARIANT d;
        VariantInit(&d);
        if (FAILED(VariantChangeType(&d, &value, 0, VT_R8)))
            return -1e300;
        return d.dblVal;
    }
};

// Receives data changes; by default keeps the last sample and a count per client handle.
// A hook, when set, sees every change on the delivering thread (the benchmark counts there).
class DataSink final : public ComObject<IOPCDataCallback> {
public:
    using Hook = std::function<void(OPCHANDLE item, const VARIANT& value, WORD quality,
                                    const FILETIME& timestamp)>;
    void SetHook(Hook hook) { hook_ = std::move(hook); }

    HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD count, OPCHANDLE* items,
                         VARIANT* values, WORD* qualities, FILETIME* stamps,
                         HRESULT* errors) override {
        // With a hook set, nothing below runs: no sample is stored, no count grows and no waiter
        // wakes, so WaitFor, Count and Last do not see these changes. The hook is called without
        // lock_ held.
        if (hook_) {
            for (DWORD i = 0; i < count; ++i)
                hook_(items[i], values[i], qualities[i], stamps[i]);
            return S_OK;
        }
        auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> hold(lock_);
        // A handle may occur more than once in a batch. Handles 1, 1, 2 raise the count of 1 by
        // two and that of 2 by one, and the later value of 1 is the one kept.
        for (DWORD i = 0; i < count; ++i) {
            Sample& s = last_[items[i]];
            VariantCopy(&s.value, &values[i]);
            s.quality = qualities[i];
            s.timestamp = stamps[i];
            s.error = errors ? errors[i] : S_OK;
            s.received = now;
            ++counts_[items[i]];
        }
        changed_.notify_all();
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

    // Waits until `pred` holds for the sample of `item` (a change must arrive after the call
    // when `fresh`); false after `bound`.
    bool WaitFor(OPCHANDLE item, const std::function<bool(const Sample&)>& pred,
                 std::chrono::milliseconds bound, Sample* out = nullptr) {
        std::unique_lock<std::mutex> hold(lock_);
        // The predicate is tested before the first sleep, so a sample stored earlier can end the
        // wait at once; a caller that needs a newer one must check that in pred, for instance
        // through received. pred runs with lock_ held and must not call Count or Last, which take
        // the same mutex.
        bool ok = changed_.wait_for(hold, bound, [&] {
            auto it = last_.find(item);
            return it != last_.end() && pred(it->second);
        });
        if (ok && out)
            *out = last_[item];
        return ok;
    }
    // Counts deliveries since the sink was created; a handle not seen yet gives 0.
    size_t Count(OPCHANDLE item) {
        std::lock_guard<std::mutex> hold(lock_);
        return counts_[item];
    }
    // Leaves *out untouched and returns false when no change has been stored for the item.
    bool Last(OPCHANDLE item, Sample* out) {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = last_.find(item);
        if (it == last_.end())
            return false;
        *out = it->second;
        return true;
    }

private:
    // Not covered by lock_, so it has to be set while no change can arrive: after Client::AddGroup
    // has made the sink and before AddItems gives the group something to report.
    Hook hook_;
    // Guards last_ and counts_, which the delivering thread writes and the waiting threads read.
    std::mutex lock_;
    std::condition_variable changed_;
    std::map<OPCHANDLE, Sample> last_;
    std::map<OPCHANDLE, size_t> counts_;
};

// Holds one server connection with one group. The order is Connect, AddGroup, AddItems, then Read
// and Write; AddGroup and AddItems use the pointers of the step before without a check, so go on
// only after success.
class Client {
public:
    ~Client() { Disconnect(); }

    // Local-server activation of the server of that ProgID.
    HRESULT Connect(const std::u16string& progId) {
        CLSID clsid;
        HRESULT hr = CLSIDFromProgID(progId.c_str(), &clsid);
        if (FAILED(hr))
            return hr;
        MULTI_QI qi{&IID_IOPCServer, nullptr, S_OK};
        hr = CoCreateInstanceEx(clsid, nullptr, CLSCTX_LOCAL_SERVER, nullptr, 1, &qi);
        if (FAILED(hr))
            return hr;
        // The activation result and the result for the requested interface are separate, and
        // qi.pItf is usable only when both succeeded.
        if (FAILED(qi.hr))
            return qi.hr;
        server_.Attach(static_cast<IOPCServer*>(qi.pItf));
        return S_OK;
    }

    // One active group at `rate` ms with a data callback.
    HRESULT AddGroup(const std::u16string& name, DWORD rate) {
        OPCHANDLE serverGroup = 0;
        // The server may choose another update rate than the one asked for; the revised rate is
        // not passed on to the caller.
        DWORD revised = 0;
        ComPtr<IUnknown> unknown;
        HRESULT hr = server_->AddGroup(name.c_str(), TRUE, rate, 1, nullptr, nullptr, 0,
                                       &serverGroup, &revised, IID_IOPCItemMgt, unknown.put());
        step_ = "AddGroup";
        if (FAILED(hr))
            return hr;
        // Stored before the remaining steps, so that Disconnect removes the group from the server
        // even if one of them fails.
        groupHandle_ = serverGroup;
        step_ = "IOPCItemMgt";
        hr = unknown->QueryInterface(IID_IOPCItemMgt, items_.put_void());
        if (FAILED(hr))
            return hr;
        // Synchronous I/O is optional here: Read and Write answer E_NOINTERFACE without it.
        if (FAILED(unknown->QueryInterface(IID_IOPCSyncIO, sync_.put_void())))
            sync_.Reset();
        ComPtr<IConnectionPointContainer> container;
        step_ = "IConnectionPointContainer";
        hr = unknown->QueryInterface(IID_IConnectionPointContainer, container.put_void());
        if (FAILED(hr))
            return hr;
        step_ = "FindConnectionPoint";
        hr = container->FindConnectionPoint(IID_IOPCDataCallback, point_.put());
        if (FAILED(hr))
            return hr;
        sink_ = MakeComObject<DataSink>();
        step_ = "Advise";
        return point_->Advise(sink_->GetUnknown(), &cookie_);
    }

    // Adds the items (client handle = index + 1); the server handles and per-item errors.
    HRESULT AddItems(const std::vector<std::u16string>& ids, std::vector<OPCHANDLE>* handles,
                     std::vector<HRESULT>* errors, DWORD firstClientHandle = 1) {
        std::vector<OPCITEMDEF> defs(ids.size());
        for (size_t i = 0; i < ids.size(); ++i) {
            defs[i] = OPCITEMDEF{};
            defs[i].szItemID = const_cast<LPWSTR>(ids[i].c_str());
            defs[i].bActive = TRUE;
            // This handle comes back in OnDataChange and is the sink's key, so it must be unique
            // in the group. After a first call with three items (handles 1, 2, 3), a second call
            // should pass 4 as firstClientHandle.
            defs[i].hClient = firstClientHandle + static_cast<DWORD>(i);
            // VT_EMPTY asks the server for the item's own data type.
            defs[i].vtRequestedDataType = VT_EMPTY;
        }
        OPCITEMRESULT* results = nullptr;
        HRESULT* errs = nullptr;
        HRESULT hr =
            items_->AddItems(static_cast<DWORD>(defs.size()), defs.data(), &results, &errs);
        // S_FALSE passes this check: some items may have been refused while others were added, and
        // only the per-item errors tell which.
        if (FAILED(hr))
            return hr;
        // Refused items get entries too, so vectors that were empty at the call stay parallel to
        // ids. A server handle is meaningful only where its error is a success code.
        for (size_t i = 0; i < ids.size(); ++i) {
            if (handles)
                handles->push_back(results[i].hServer);
            if (errors)
                errors->push_back(errs[i]);
            if (results[i].pBlob)
                CoTaskMemFree(results[i].pBlob);
        }
        CoTaskMemFree(results);
        CoTaskMemFree(errs);
        return hr;
    }

    // Synchronous read of one item; the call's result, the item's error in *itemError.
    HRESULT Read(OPCHANDLE item, OPCDATASOURCE source, Sample* out, HRESULT* itemError) {
        *itemError = E_NOINTERFACE;
        if (!sync_)
            return E_NOINTERFACE;
        OPCITEMSTATE* states = nullptr;
        HRESULT* errs = nullptr;
        HRESULT hr = sync_->Read(source, 1, &item, &states, &errs);
        // A failed call that still returned an error array goes on, so that the item's error is
        // reported and the array freed.
        if (FAILED(hr) && !errs)
            return hr;
        *itemError = errs ? errs[0] : hr;
        if (states) {
            // The copy is independent of the server's VARIANT, which is cleared before its array
            // is freed. The error and received members of *out are not set here.
            VariantCopy(&out->value, &states[0].vDataValue);
            out->quality = states[0].wQuality;
            out->timestamp = states[0].ftTimeStamp;
            VariantClear(&states[0].vDataValue);
            CoTaskMemFree(states);
        }
        CoTaskMemFree(errs);
        return hr;
    }

    HRESULT Write(OPCHANDLE item, const VARIANT& value, HRESULT* itemError) {
        *itemError = E_NOINTERFACE;
        if (!sync_)
            return E_NOINTERFACE;
        // IOPCSyncIO::Write takes a non-const VARIANT, so it is given a private copy and the
        // caller's value stays untouched.
        VARIANT v;
        VariantInit(&v);
        VariantCopy(&v, &value);
        HRESULT* errs = nullptr;
        HRESULT hr = sync_->Write(1, &item, &v, &errs);
        VariantClear(&v);
        *itemError = errs ? errs[0] : hr;
        CoTaskMemFree(errs);
        return hr;
    }

    // Unadvise goes first to end the callbacks, then the group's interfaces are released, then the
    // group is removed by force while the server pointer is still valid. Cleared members make a
    // second call harmless, which matters because the destructor calls this again.
    void Disconnect() {
        if (point_ && cookie_)
            point_->Unadvise(cookie_);
        cookie_ = 0;
        point_.Reset();
        sync_.Reset();
        items_.Reset();
        if (server_ && groupHandle_)
            server_->RemoveGroup(groupHandle_, TRUE);
        groupHandle_ = 0;
        server_.Reset();
        sink_.Reset();
    }

    // The step of AddGroup that ran last (for messages).
    const char* lastStep() const { return step_; }
    bool HasSyncIO() const { return static_cast<bool>(sync_); }
    // This and sink() lend a pointer without adding a reference; it is null before Connect or
    // AddGroup has set it and must not be used after Disconnect.
    IOPCServer* server() const { return server_.Get(); }
    DataSink* sink() const { return sink_.Get(); }

private:
    ComPtr<IOPCServer> server_;
    ComPtr<IOPCItemMgt> items_;
    ComPtr<IOPCSyncIO> sync_;
    ComPtr<IConnectionPoint> point_;
    ComPtr<DataSink> sink_;
    // Zero means there is no connection to end in Disconnect.
    DWORD cookie_ = 0;
    OPCHANDLE groupHandle_ = 0;
    const char* step_ = "";
};

// The quality word as text.
inline const char* QualityText(WORD q) {
    // The mask drops the high byte and the two limit bits, so 0xC0 and 0xC3 both read as Good.
    switch (q & 0xFC) {
        case 0xC0:
            return "Good";
        case 0x40:
            return "Uncertain";
        case 0x18:
            return "Bad (Communications Failed)";
        case 0x1C:
            return "Bad (Out of Service)";
        default:
            return "Bad";
    }
}

}  // namespace e2e
