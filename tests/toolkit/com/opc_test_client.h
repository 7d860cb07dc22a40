// An in-process OPC client for the toolkit's tests and benchmark: a sink that records what the
// server sends, helpers that create connections, groups, items and tags, and a fixture that
// resets the toolkit's settings between tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "opc/da.h"
#include "platform/com/connection.h"
#include "platform/com/object.h"
#include "platform/types/bstr.h"
#include "platform/types/hresult_text.h"
#include "platform/types/taskmem.h"
#include "toolkit/com/scan.h"
#include "toolkit/toolkit_state.h"
#include "toolkit/tx_opcsvr.h"

namespace txtest {

// An owned VARIANT that clears itself.
struct Var {
    VARIANT v;
    Var() { VariantInit(&v); }
    // VariantCopy first releases whatever the target holds, so v has to be a valid empty VARIANT
    // before the copy. Without VariantInit it would act on an uninitialised type tag.
    Var(const VARIANT& o) {
        VariantInit(&v);
        VariantCopy(&v, &o);
    }
    Var(const Var& o) : Var(o.v) {}
    // Needs no VariantClear of its own, because VariantCopy frees the old contents, such as a
    // BSTR, before it copies.
    Var& operator=(const Var& o) {
        VariantCopy(&v, &o.v);
        return *this;
    }
    ~Var() { VariantClear(&v); }
    // The pointer stays owned by this Var: it may be handed to toolkit calls but is valid only as
    // long as the Var lives.
    VARIANT* get() { return &v; }
    VARTYPE vt() const { return v.vt; }
};

// Like its siblings below, sets the type tag and the matching union member together. VariantCopy
// and VariantClear act on the tag alone, so a mismatch would make them treat the bits as another
// type.
inline Var I4(LONG x) {
    Var r;
    r.v.vt = VT_I4;
    r.v.lVal = x;
    return r;
}
inline Var R8(double x) {
    Var r;
    r.v.vt = VT_R8;
    r.v.dblVal = x;
    return r;
}
inline Var Date(double x) {
    Var r;
    r.v.vt = VT_DATE;
    r.v.date = x;
    return r;
}
inline Var Str(const char16_t* s) {
    Var r;
    r.v.vt = VT_BSTR;
    // The Var owns the allocated BSTR, and its destructor's VariantClear frees it.
    r.v.bstrVal = SysAllocString(s);
    return r;
}

// One item of one OnDataChange.
struct ItemValue {
    // The handle the client chose in Group::Add, which is how a test tells the items of one
    // callback apart.
    OPCHANDLE hClient;
    Var value;
    WORD quality;
    FILETIME timestamp;
    HRESULT error;
};

// The arguments of one OnDataChange call, copied so that they outlive it.
struct DataChange {
    DWORD transactionId;
    OPCHANDLE hGroup;
    HRESULT masterQuality;
    HRESULT masterError;
    std::vector<ItemValue> items;
};

// Records every OnDataChange and ShutdownRequest.
class TestSink final : public ComObject<IOPCDataCallback, IOPCShutdown> {
public:
    // Copies the arrays first and takes the lock afterwards, so that deep copies do not hold up a
    // test thread reading the counters. The arrays are in-parameters owned by the caller, so
    // nothing may point into them after the return.
    HRESULT OnDataChange(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                         HRESULT hrMastererror, DWORD dwCount, OPCHANDLE* phClientItems,
                         VARIANT* pvValues, WORD* pwQualities, FILETIME* pftTimeStamps,
                         HRESULT* pErrors) override {
        DataChange dc{dwTransid, hGroup, hrMasterquality, hrMastererror, {}};
        if (recordValues) {
            dc.items.reserve(dwCount);
            for (DWORD i = 0; i < dwCount; ++i) {
                dc.items.push_back({phClientItems[i], Var(pvValues[i]), pwQualities[i],
                                    pftTimeStamps[i], pErrors[i]});
            }
        }
        std::lock_guard guard(mutex_);
        // Counted even with recordValues off, so a run can measure throughput without the cost of
        // storing values.
        itemsReceived_ += dwCount;
        if (recordValues) {
            changes_.push_back(std::move(dc));
        }
        ++calls_;
        // calls_ changes under the same mutex that WaitForCalls holds while testing it, so a
        // wakeup cannot be missed.
        cv_.notify_all();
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
    HRESULT ShutdownRequest(LPCWSTR szReason) override {
        std::lock_guard guard(mutex_);
        shutdowns_.push_back(szReason ? szReason : u"");
        return S_OK;
    }

    // Returns a copy, so the caller can walk it without the lock while further callbacks arrive.
    std::vector<DataChange> Changes() {
        std::lock_guard guard(mutex_);
        return changes_;
    }
    std::vector<std::u16string> Shutdowns() {
        std::lock_guard guard(mutex_);
        return shutdowns_;
    }
    size_t calls() {
        std::lock_guard guard(mutex_);
        return calls_;
    }
    uint64_t itemsReceived() {
        std::lock_guard guard(mutex_);
        return itemsReceived_;
    }
    // Restarts the call count along with the list, so a following WaitForCalls(1) waits for a new
    // call. The recorded shutdowns and itemsReceived_ are kept.
    void Clear() {
        std::lock_guard guard(mutex_);
        changes_.clear();
        calls_ = 0;
    }
    // n is the total since construction or Clear, not a number of further calls: with one call
    // already recorded, WaitForCalls(2) waits for one more and WaitForCalls(1) returns at once.
    // Returns false when ms runs out first.
    bool WaitForCalls(size_t n, int ms = 5000) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return calls_ >= n; });
    }

    // OnDataChange reads this outside the lock, so set it before the sink is advised.
    bool recordValues = true;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<DataChange> changes_;
    std::vector<std::u16string> shutdowns_;
    size_t calls_ = 0;
    uint64_t itemsReceived_ = 0;
};

inline ComPtr<TestSink> MakeSink() {
    auto* s = new TestSink();
    return ComPtr<TestSink>(s);
}

inline ComPtr<IOPCServer> MakeServer() {
    ComPtr<IOPCServer> server;
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and do not
    // compile in a function that returns one.
    EXPECT_EQ(S_OK, CreateCustomOPCServer(IID_IOPCServer, server.put_void()));
    return server;
}

// A client's hold on one group. items is the reference kept by this struct, so setting it to null
// is how a test lets go of the group; that alone does not remove the group from its server.
struct Group {
    ComPtr<IOPCItemMgt> items;
    OPCHANDLE handle = 0;
    DWORD revisedRate = 0;
    HRESULT hr = E_FAIL;
    // Filled by Advise; the connection point wants it back in Unadvise.
    DWORD cookie = 0;

    ComPtr<IOPCGroupStateMgt> state() const { return items.Query<IOPCGroupStateMgt>(); }

    // Adds one item; returns its server handle (0 on failure, with *err set when given).
    OPCHANDLE Add(const char16_t* itemId, OPCHANDLE hClient, VARTYPE vt = VT_EMPTY,
                  HRESULT* err = nullptr, BOOL active = TRUE) const {
        // szItemID is a pointer to non-const text, so the ID is copied into a buffer that lives
        // until AddItems has returned.
        std::u16string id(itemId);
        OPCITEMDEF def{};
        def.szItemID = id.data();
        def.bActive = active;
        def.hClient = hClient;
        def.vtRequestedDataType = vt;
        OPCITEMRESULT* results = nullptr;
        HRESULT* errors = nullptr;
        HRESULT hr = items->AddItems(1, &def, &results, &errors);
        OPCHANDLE h = 0;
        // Success of the call does not mean the item was added: errors[0] has the item's own
        // result. Both arrays belong to the caller here and are freed whatever that result is.
        if (SUCCEEDED(hr)) {
            if (err) {
                *err = errors[0];
            }
            h = errors[0] == S_OK ? results[0].hServer : 0;
            CoTaskMemFree(results);
            CoTaskMemFree(errors);
        } else if (err) {
            *err = hr;
        }
        return h;
    }

    // Advises sink as the group's IOPCDataCallback.
    HRESULT Advise(TestSink* sink) {
        auto cpc = items.Query<IConnectionPointContainer>();
        ComPtr<IConnectionPoint> cp;
        HRESULT hr = cpc->FindConnectionPoint(IID_IOPCDataCallback, cp.put());
        if (FAILED(hr)) {
            return hr;
        }
        // The cast picks one base: the sink implements two COM interfaces, so a direct conversion
        // to IUnknown would be ambiguous.
        return cp->Advise(static_cast<IOPCDataCallback*>(sink), &cookie);
    }
};

// Reports failure through hr instead of a test failure, so tests can expect codes such as
// OPC_E_DUPLICATENAME.
inline Group AddGroup(IOPCServer* server, const char16_t* name, BOOL active = TRUE,
                      DWORD rate = 100, OPCHANDLE hClient = 7, FLOAT* deadband = nullptr) {
    Group g;
    g.hr = server->AddGroup(name, active, rate, hClient, nullptr, deadband, 2048, &g.handle,
                            &g.revisedRate, IID_IOPCItemMgt,
                            reinterpret_cast<LPUNKNOWN*>(g.items.put()));
    return g;
}

// The canonical type and access rights of the group's first item, from its attributes (and its
// item ID into *id when given); {VT_EMPTY, 0} when the group has no item.
inline std::pair<VARTYPE, DWORD> ItemTypeAndRights(const Group& group,
                                                   std::u16string* id = nullptr) {
    ComPtr<IEnumOPCItemAttributes> e;
    EXPECT_EQ(group.items->CreateEnumerator(IID_IEnumOPCItemAttributes,
                                            reinterpret_cast<LPUNKNOWN*>(e.put())),
              S_OK);
    OPCITEMATTRIBUTES* attrs = nullptr;
    ULONG n = 0;
    if (!e || e->Next(1, &attrs, &n) != S_OK || n != 1)
        return {VT_EMPTY, 0};
    std::pair<VARTYPE, DWORD> result{attrs[0].vtCanonicalDataType, attrs[0].dwAccessRights};
    if (id)
        *id = attrs[0].szItemID;
    // The string is an allocation of its own, and its pointer lies inside attrs, so it has to be
    // freed before the array.
    CoTaskMemFree(attrs[0].szItemID);
    CoTaskMemFree(attrs);
    return result;
}

// One scan tick, then waits until every connection delivered what the tick queued.
inline void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
        // The flush belongs inside the loop: each tick's callbacks arrive before the next scan
        // starts.
        tx::ScanTick();
        tx::FlushConnections();
    }
}

// Resets the toolkit's settings and callbacks, and removes the tags a test created.
class ToolkitTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    // Runs after the test body's locals are destroyed, so groups and servers held there have
    // already been let go when the tags are removed.
    void TearDown() override {
        for (DWORD h : tags_) {
            RemoveTag(h, TRUE);
        }
        Reset();
    }
    // These settings are global to the process, so a callback or a state left by one test would
    // reach the next. The rate of 100 is also what the tests' expected revised rates build on.
    static void Reset() {
        SetServerRate(100);
        SetServerDelimiter(u'.');
        SetCaseSensitivity(TRUE);
        SetServerState(OPC_STATUS_RUNNING);
        EnableDeviceRead(nullptr);
        EnableDeviceWrite(nullptr);
        EnableTagConnNotify(nullptr);
        EnableClientConnNotify(nullptr);
        EnableIfEventMsgNofity(nullptr);
    }
    DWORD MakeTag(const char16_t* name, Var value, BOOL writable = TRUE, DWORD userData = 0,
                  WORD quality = OPC_QUALITY_GOOD) {
        DWORD h = 0;
        EXPECT_EQ(S_OK, CreateTag(name, value.get(), quality, writable, userData, &h));
        // A failed CreateTag leaves h at 0, which must not end up in the list that TearDown
        // removes.
        if (h) {
            tags_.push_back(h);
        }
        return h;
    }
    std::vector<DWORD> tags_;
};

}  // namespace txtest
