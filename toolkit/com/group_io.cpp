// Data access I/O of a group: synchronous reads and writes (IOPCSyncIO), asynchronous ones as
// transactions (IOPCAsyncIO2 with IOPCDataCallback completions, IOPCAsyncIO with IAdviseSink
// data streams), and the OPC 1.0 stream formats.
#include "toolkit/com/group_io.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "opc/streams.h"
#include "platform/clipboard/clipboard.h"
#include "platform/types/taskmem.h"
#include "toolkit/com/callback_block.h"
#include "toolkit/com/opc_group.h"
#include "toolkit/com/opc_server.h"
#include "toolkit/toolkit_state.h"

namespace tx {

// One accepted asynchronous call, pending in its group until the connection executes it.
struct Transaction {
    // The order matters: ExecuteTransaction treats kinds up to kRefresh2 as 2.0 calls, answered
    // through the group's data callback, and those after it as 1.0 calls, answered through advise
    // sinks. A new kind has to be placed on the right side of that boundary.
    enum Kind { kRead2 = 1, kWrite2, kRefresh2, kRead1, kWrite1, kRefresh1 };

    // Kind, ids, source, items and values are filled in before the transaction is queued and are
    // not changed while it executes, so the executing thread reads them without taking lock.
    Kind kind = kRead2;
    DWORD id = 0;        // the cancel id (2.0) or transaction id (1.0) handed to the client
    DWORD clientId = 0;  // the client's transaction id (2.0)
    // Looked at for kRefresh2 and kRead1 alone. The other kinds have a fixed origin: kRead2,
    // kWrite2 and kWrite1 go to the device, and kRefresh1 takes the items' last samples whatever
    // is set here.
    OPCDATASOURCE source = OPC_DS_CACHE;
    // Compared with the group's current advise connection at execution. If the client unadvised
    // and advised again meanwhile, the number differs and the result is dropped, not sent to the
    // new sink.
    DWORD connection = 0;  // the 1.0 advise connection it was issued on
    // Server handles of the items: an item removed meanwhile is simply not found any more.
    std::vector<OPCHANDLE> items;
    // Runs parallel to items: values[i] is written to items[i]. CollectItems keeps the two vectors
    // at equal length even when memory runs out halfway through an item.
    std::vector<VARIANT> values;  // writes: one copy per item

    // Taken while the group's transaction lock is already held, both in CancelTransaction and in
    // ExecuteTransaction. Keep that order in new code, as the reverse could deadlock.
    std::mutex lock;  // guards both flags: exactly one of cancellation and start wins
    bool cancelled = false;
    bool started = false;

    // The values are plain structs that own their strings and arrays, so the vector would free its
    // storage but not what the VARIANTs point to.
    ~Transaction() {
        for (VARIANT& v : values) {
            VariantClear(&v);
        }
    }
};

namespace {

// The limit is per group. TooManyPending tests it early, before memory is allocated and items are
// checked; Enqueue tests it again under the same lock as the insertion, and that second test is
// the binding one.
constexpr size_t kMaxPendingTransactions = 10000;

std::atomic<DWORD> g_nextTransactionId{1};
std::atomic<DWORD> g_nextAdviseConnection{1};

// Zero is skipped because it stands for "none": the out parameters are preset to it, Cancel2
// ignores it and DUnadvise refuses it. When the counter stands at 0xFFFFFFFF that value is
// returned; the next call draws 0, loops and returns 1.
DWORD NextId(std::atomic<DWORD>& counter) {
    DWORD id;
    do {
        id = counter.fetch_add(1);
    } while (id == 0);
    return id;
}

// Allocates with the COM task allocator because the arrays are handed to the client, who frees
// them. The zero fill has a meaning too: an HRESULT array starts out as all S_OK and a VARIANT
// member as VT_EMPTY. Returns null when memory runs out, and the caller must check.
template <class T>
T* TaskArray(DWORD n) {
    auto* p = static_cast<T*>(CoTaskMemAlloc(sizeof(T) * n));
    if (p) {
        std::memset(static_cast<void*>(p), 0, sizeof(T) * n);
    }
    return p;
}

// The registered clipboard formats of the three streams, in sink order.
CLIPFORMAT StreamFormat(int index) {
    // Registered once, on first use; registering the same name again yields the same number, so
    // client and server agree on it. The position in this array is also the slot in the group's
    // adviseSinks and adviseConnections, so it must match the kSink constants below. The index is
    // not checked and must be 0 to 2.
    static const CLIPFORMAT formats[3] = {
        static_cast<CLIPFORMAT>(RegisterClipboardFormat(kOPCSTMFORMATDATA)),
        static_cast<CLIPFORMAT>(RegisterClipboardFormat(kOPCSTMFORMATDATATIME)),
        static_cast<CLIPFORMAT>(RegisterClipboardFormat(kOPCSTMFORMATWRITECOMPLETE)),
    };
    return formats[index];
}
constexpr int kSinkData = 0;
constexpr int kSinkDataTime = 1;
constexpr int kSinkWrite = 2;

// Converts value to vt when vt is set and differs from the value's type. A failure leaves
// *out empty and returns the conversion error.
HRESULT ConvertForItem(VARIANT* out, VARIANT* value, VARTYPE vt) {
    // With no conversion needed the contents are moved, not copied: out takes over the string or
    // array and value is reset without being cleared. Clearing it would free what out now points
    // to; leaving it as it was would free it twice. In both branches value ends up empty.
    if (vt == VT_EMPTY || value->vt == vt) {
        *out = *value;
        VariantInit(value);
        return S_OK;
    }
    VariantInit(out);
    HRESULT hr = VariantChangeType(out, value, 0, vt);
    VariantClear(value);
    if (FAILED(hr)) {
        VariantInit(out);
    }
    return hr;
}

// Takes over block and frees it after the sink has returned, so the caller must not touch it
// afterwards. The medium names no object for release, which leaves the memory with this side, and
// each sink needs a block of its own.
void SendToSink(IAdviseSink* sink, CLIPFORMAT format, HGLOBAL block) {
    FORMATETC fe{format, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium{};
    medium.tymed = TYMED_HGLOBAL;
    medium.hGlobal = block;
    medium.pUnkForRelease = nullptr;
    sink->OnDataChange(&fe, &medium);
    GlobalFree(block);
}

// An item without a tag counts as not suspended. CollectItems therefore tests for the missing tag
// first, to report the unknown item id.
bool IsSuspended(OpcItem* item) {
    return item->tag && item->tag->suspended();
}

}  // namespace

// --- Device read and write ---------------------------------------------------------------
//
// A device call is made in three steps, so that no group or item lock is held while the host
// talks to its device (which may take seconds) and the scan, data changes and other calls go
// on meanwhile: Prepare, under the item's lock, checks the item's tag and pins it; Run calls
// the host with no toolkit lock held; Finish, under the item's lock again, turns the host's
// answer into the item's result, unless the item lost its tag meanwhile.

namespace {

// One item's device read or write.
struct DeviceCall {
    // Starts as S_OK, so a call that was never prepared is recognised by its missing pin and not
    // by its result.
    HRESULT result = S_OK;  // a failure found while preparing, or the host's result
    // RunRead and RunWrite dereference it while the pin is held. Once they reset the pin, the tag
    // may be gone and the pointer serves for comparison with item->tag alone.
    Tag* tag = nullptr;     // the tag the call was prepared for (compared only, after Run)
    std::optional<DeviceCallPin> pin;  // keeps the tag alive while the host is called
    DWORD userData = 0;
    VARIANT value;  // a read's answer
    WORD quality = OPC_QUALITY_BAD;
    FILETIME timestamp{};

    // The call owns its value from the read until FinishRead moves it out; whatever is left, for
    // example because the item lost its tag meanwhile, is freed by the destructor. That ownership
    // is also why copying is disabled.
    DeviceCall() { VariantInit(&value); }
    ~DeviceCall() { VariantClear(&value); }
    DeviceCall(const DeviceCall&) = delete;
    DeviceCall& operator=(const DeviceCall&) = delete;
    // Meaningful between Prepare and Run. Run drops the pin at its end, so a completed call is no
    // longer ready even if it succeeded.
    bool ready() const { return SUCCEEDED(result) && pin; }
};

// Uses the non-throwing new, so a shortage of memory shows as a null pointer that callers turn
// into an error code or a false return, and no exception crosses the COM boundary from here.
std::unique_ptr<DeviceCall[]> DeviceCalls(size_t n) {
    return std::unique_ptr<DeviceCall[]>(new (std::nothrow) DeviceCall[n]);
}

// Item's lock held.
void PrepareDeviceCall(OpcItem* item, DeviceCall& call) {
    Tag* tag = item->tag;
    if (!tag) {
        call.result = OPC_E_UNKNOWNITEMID;
        return;
    }
    if (tag->suspended()) {
        call.result = OPC_E_SUSPERR;
        return;
    }
    call.tag = tag;
    // The pin must be taken while the item's lock still guarantees that item->tag is valid. After
    // the lock is released the item may lose its tag, and the pin is then what keeps the tag alive
    // for Run.
    call.pin.emplace(tag);
    call.userData = tag->userData();
}

// No toolkit lock held. Without a read callback the tag's own cache is the answer.
void RunRead(DeviceCall& call) {
    if (!call.ready()) {
        return;
    }
    // The callback pointer is loaded once and the loaded copy is both tested and called, so a host
    // that changes the callback at the same moment cannot turn a passed test into a call through
    // null.
    if (auto proc = TK().deviceRead.load()) {
        HRESULT result = S_OK;
        proc(call.userData, &call.value, &call.quality, &call.timestamp, &result);
        if (FAILED(result)) {
            // The host may have filled the value before reporting the failure. It is discarded so
            // that a failed call carries no data; FinishRead then reports bad quality and an empty
            // value. A success code other than S_OK is not kept and the call counts as S_OK.
            VariantClear(&call.value);
            call.result = result;
        }
    } else {
        Tag* tag = call.tag;
        // The tag's lock is held for all three fields so that value, quality and timestamp belong
        // to the same update.
        std::lock_guard guard(tag->lock());
        call.quality = tag->quality();
        call.timestamp = tag->timestamp();
        VariantCopy(&call.value, &tag->value());
    }
    // Released as soon as the tag is no longer needed, not when the array of calls is destroyed.
    // In a request with many items a tag is thus not held while the devices of the later items are
    // asked.
    call.pin.reset();
}

// No toolkit lock held. Writes value converted to the tag's canonical type; without a write
// callback the tag's cache takes it.
void RunWrite(DeviceCall& call, const VARIANT& value) {
    if (!call.ready()) {
        return;
    }
    Tag* tag = call.tag;
    // The host gets the type the tag was defined with, whatever the client sent. For a VT_R8 tag,
    // a VT_BSTR "12.5" reaches the host as the double 12.5, while a string that is no number ends
    // as a conversion error in call.result and the host is not called.
    const VARTYPE canonical = tag->canonicalType();
    VARIANT converted;
    VariantInit(&converted);
    // Both branches produce a private copy and leave the client's value alone; the const_cast is
    // needed just because VariantChangeType takes a non-const source. The copy is cleared below on
    // success and on failure alike.
    HRESULT hr = value.vt == canonical
                     ? VariantCopy(&converted, &value)
                     : VariantChangeType(&converted, const_cast<VARIANT*>(&value), 0, canonical);
    if (FAILED(hr)) {
        call.result = hr;
    } else if (auto proc = TK().deviceWrite.load()) {
        proc(call.userData, &converted, &call.result);
    } else {
        FILETIME now;
        CoFileTimeNow(&now);
        call.result = tag->Update(&converted, OPC_QUALITY_GOOD, now);
    }
    VariantClear(&converted);
    call.pin.reset();
}

// The item's result of a device read (item's lock held): the answer converted to the item's
// requested type, or why there is none.
HRESULT FinishRead(OpcItem* item, DeviceCall& call, VARIANT* value, WORD* quality,
                   FILETIME* timestamp) {
    // The outputs are preset to empty, bad and zero so that each early return leaves a complete,
    // harmless-to-clear result. A failed conversion comes after the timestamp was set: the client
    // then sees an empty value with bad quality but the device's time.
    VariantInit(value);
    *quality = OPC_QUALITY_BAD;
    *timestamp = FILETIME{};
    if (FAILED(call.result)) {
        return call.result;
    }
    // Pointers are compared without looking into the tag. An item that lost its tag, or that now
    // has a different one, must not get an answer that belongs to the earlier tag.
    if (item->tag != call.tag) {
        return OPC_E_UNKNOWNITEMID;  // the tag was removed while the device was asked
    }
    *timestamp = call.timestamp;
    HRESULT hr = ConvertForItem(value, &call.value, item->requestedType);
    if (FAILED(hr)) {
        return hr;
    }
    *quality = call.quality;
    return S_OK;
}

}  // namespace

// --- Data streams ---------------------------------------------------------------------------

HGLOBAL BuildDataStream(bool withTime, OPCHANDLE hClientGroup, DWORD transactionId,
                        const CallbackBlock& block) {
    // The block is laid out as one group header, then count item headers, then the values one
    // after another. Each item header holds the offset of its value from the start of the block,
    // since string values make the value area irregular.
    const size_t header = withTime ? kOpcItemHeaderTimeSize : kOpcItemHeaderSize;
    // This first pass must add up exactly what the second pass writes. A string takes, besides the
    // variant, a 4-byte length, its bytes and a 2-byte terminator: "AB" adds 4 + 4 + 2 = 10 bytes.
    // A null string has length 0 and adds 6.
    size_t size = kOpcGroupHeaderSize + header * block.count;
    for (DWORD i = 0; i < block.count; ++i) {
        size += kOpcStreamVariantSize;
        if (block.values[i].vt == VT_BSTR) {
            size += 4 + SysStringByteLen(block.values[i].bstrVal) + 2;
        }
    }
    HGLOBAL h = GlobalAlloc(0, size);
    if (!h) {
        return nullptr;
    }
    auto* base = static_cast<BYTE*>(GlobalLock(h));
    // GlobalAlloc with flag 0 does not clear the memory. The zero fill supplies the string
    // terminators, which the loop below merely steps over.
    std::memset(base, 0, size);
    opc::Encode(
        OPCGROUPHEADER{static_cast<DWORD>(size), block.count, hClientGroup, transactionId, S_OK},
        base);
    // The values begin right behind the last item header. For an integer followed by a string, the
    // first offset is group header plus two item headers, and the second is that plus
    // kOpcStreamVariantSize.
    size_t valueAt = kOpcGroupHeaderSize + header * block.count;
    for (DWORD i = 0; i < block.count; ++i) {
        BYTE* hdr = base + kOpcGroupHeaderSize + header * i;
        if (withTime) {
            opc::Encode(OPCITEMHEADER1{block.handles[i], static_cast<DWORD>(valueAt),
                                       block.qualities[i], 0, block.times[i]},
                        hdr);
        } else {
            opc::Encode(OPCITEMHEADER2{block.handles[i], static_cast<DWORD>(valueAt),
                                       block.qualities[i], 0},
                        hdr);
        }
        const VARIANT& v = block.values[i];
        // Copies the bytes of the VARIANT structure itself. For a string that covers just the type
        // and pointer, so the text is appended behind it as length and characters.
        std::memcpy(base + valueAt, &v, kOpcStreamVariantSize);
        valueAt += kOpcStreamVariantSize;
        if (v.vt == VT_BSTR) {
            const UINT bytes = SysStringByteLen(v.bstrVal);
            opc::PutU32(base + valueAt, bytes);
            valueAt += 4;
            if (bytes) {
                std::memcpy(base + valueAt, v.bstrVal, bytes);
            }
            valueAt += bytes + 2;  // the terminating NUL is already zero
        }
    }
    GlobalUnlock(h);
    return h;
}

// The records have a fixed size, so record i starts at header plus i times the record size and no
// offsets are stored. handles and errors must both have count entries. Returns null when memory
// runs out; otherwise the caller owns the block and passes it on to SendToSink.
HGLOBAL BuildWriteCompleteStream(OPCHANDLE hClientGroup, DWORD transactionId, DWORD count,
                                 const OPCHANDLE* handles, const HRESULT* errors) {
    const size_t size = kOpcWriteHeaderSize + kOpcWriteRecordSize * count;
    HGLOBAL h = GlobalAlloc(0, size);
    if (!h) {
        return nullptr;
    }
    auto* base = static_cast<BYTE*>(GlobalLock(h));
    opc::Encode(OPCGROUPHEADERWRITE{count, hClientGroup, transactionId, S_OK}, base);
    for (DWORD i = 0; i < count; ++i) {
        opc::Encode(OPCITEMHEADERWRITE{handles[i], errors[i]},
                    base + kOpcWriteHeaderSize + kOpcWriteRecordSize * i);
    }
    GlobalUnlock(h);
    return h;
}

// Reads the group's sinks without locking. ExecuteTransaction calls it with the callback lock
// held, the same lock under which DAdvise and DUnadvise change them, so a sink cannot be released
// in the middle of a send. When both data formats are advised, each sink gets its own block, the
// one with timestamps first. If a block cannot be allocated, that sink is passed over.
void SendDataStreams(COPCGroup* group, DWORD transactionId, const CallbackBlock& block) {
    if (block.count == 0) {
        return;
    }
    if (IAdviseSink* sink = group->adviseSinks[kSinkDataTime]) {
        if (HGLOBAL h = BuildDataStream(true, group->clientGroupHandle(), transactionId, block)) {
            SendToSink(sink, StreamFormat(kSinkDataTime), h);
        }
    }
    if (IAdviseSink* sink = group->adviseSinks[kSinkData]) {
        if (HGLOBAL h = BuildDataStream(false, group->clientGroupHandle(), transactionId, block)) {
            SendToSink(sink, StreamFormat(kSinkData), h);
        }
    }
}

// --- Transactions ---------------------------------------------------------------------------

void DestroyTransactions(COPCGroup* group) {
    // The list is swapped out under the lock and freed outside it. Freeing clears VARIANTs, which
    // can release objects and run foreign code, and that must not happen while the transaction
    // lock is held.
    std::deque<Transaction*> gone;
    {
        std::lock_guard guard(group->transactionLock());
        gone.swap(group->transactions());
    }
    for (Transaction* t : gone) {
        delete t;
    }
}

void ForgetItemsInTransactions(COPCGroup*, const std::unordered_set<OpcItem*>&) {
    // Transactions name items by server handle, which is never reused: a removed item is not
    // found when the transaction executes.
}

namespace {

// Appends t to the group's pending list and the connection's queue and sets *id to its id;
// false (t not taken) when the group already holds the maximum or has no connection any more.
bool Enqueue(COPCGroup* group, std::unique_ptr<Transaction>& t, DWORD* id) {
    // The internal reference keeps the connection alive between the insertion and
    // QueueTransaction. Both ways out after it has been taken give it back, including the one for
    // a full list.
    COPCServer* conn = group->owner();
    if (!conn || !conn->TryAddRefInternal()) {
        return false;
    }
    {
        std::lock_guard guard(group->transactionLock());
        if (group->transactions().size() >= kMaxPendingTransactions) {
            conn->ReleaseInternal();
            return false;
        }
        // The id is assigned under the same lock that guards the list, so CancelTransaction cannot
        // meet a listed transaction without its final id.
        t->id = NextId(g_nextTransactionId);
        *id = t->id;  // read here: once queued, the transaction may run and be freed
        group->transactions().push_back(t.release());
    }
    // Called after the transaction lock is released and after the insertion. In the other order
    // the connection could call ExecuteTransaction while the list is still empty, and the new
    // entry would be left without a queue entry of its own.
    conn->QueueTransaction(group);
    conn->ReleaseInternal();
    return true;
}

bool TooManyPending(COPCGroup* group) {
    std::lock_guard guard(group->transactionLock());
    return group->transactions().size() >= kMaxPendingTransactions;
}

// Marks the pending transaction id of group cancelled: S_OK, or E_FAIL when it is not pending
// (unknown, finished or already started).
HRESULT CancelTransaction(COPCGroup* group, DWORD id) {
    // The list lock keeps t from being taken out and freed during the search. Cancelling just sets
    // the flag: the entry stays in the list and keeps counting towards the limit until
    // ExecuteTransaction takes it out and, for a 2.0 call, reports the cancellation.
    std::lock_guard guard(group->transactionLock());
    for (Transaction* t : group->transactions()) {
        if (t->id == id) {
            std::lock_guard tg(t->lock);
            if (t->started) {
                return E_FAIL;
            }
            t->cancelled = true;
            return S_OK;
        }
    }
    return E_FAIL;
}

enum class Check { Read, Write };

// The per-item checks of an asynchronous call (items lock held): each accepted item joins t.
// Returns S_OK when all items were accepted, S_FALSE otherwise, or a failure.
HRESULT CollectItems(COPCGroup* group, Check check, DWORD count, const OPCHANDLE* phServer,
                     const VARIANT* values, Transaction* t, HRESULT* errors) {
    // Rejected items get their error at their own position, while the accepted ones move together
    // in t. Writing to handles A, B and C with B not writeable gives errors {S_OK,
    // OPC_E_BADRIGHTS, S_OK}, items {A, C} and values {A's, C's}, and the result is S_FALSE.
    bool allOk = true;
    std::lock_guard guard(group->itemsLock());
    for (DWORD i = 0; i < count; ++i) {
        HRESULT hr = S_OK;
        OpcItem* item = group->FindItem(phServer[i]);
        if (!item) {
            hr = OPC_E_INVALIDHANDLE;
        } else {
            // The item's lock covers just the checks. The tag may be removed or suspended before
            // the transaction runs, which is why PrepareDeviceCall tests for both again.
            std::lock_guard itemGuard(item->lock);
            const DWORD right = check == Check::Read ? kAccessReadable : kAccessWriteable;
            if (!item->tag) {
                hr = OPC_E_UNKNOWNITEMID;
            } else if (IsSuspended(item)) {
                hr = OPC_E_SUSPERR;
            } else if (!(item->tag->accessRights() & right)) {
                hr = OPC_E_BADRIGHTS;
            } else if (check == Check::Write && values[i].vt == VT_EMPTY) {
                hr = OPC_E_BADTYPE;
            }
        }
        // The value is copied because the client's array is its own again once the call returns,
        // while the write happens later on another path.
        if (hr == S_OK && check == Check::Write) {
            VARIANT copy;
            VariantInit(&copy);
            if (FAILED(VariantCopy(&copy, &values[i]))) {
                hr = E_OUTOFMEMORY;
            } else {
                try {
                    // The plain struct is handed to the vector, which from here on holds the
                    // string or array it points to. The local copy must then not be cleared,
                    // except when push_back failed and nothing was handed over.
                    t->values.push_back(copy);
                } catch (const std::bad_alloc&) {
                    VariantClear(&copy);
                    hr = E_OUTOFMEMORY;
                }
            }
        }
        if (hr == S_OK) {
            try {
                t->items.push_back(phServer[i]);
            } catch (const std::bad_alloc&) {
                // The value was already added when the handle could not be. It has to be taken out
                // again, or the values of all later items would be paired with the wrong handles.
                if (check == Check::Write) {
                    VariantClear(&t->values.back());
                    t->values.pop_back();
                }
                hr = E_OUTOFMEMORY;
            }
        }
        errors[i] = hr;
        allOk = allOk && hr == S_OK;
    }
    return allOk ? S_OK : S_FALSE;
}

}  // namespace

namespace {

// Runs the device reads or writes of t and fills block with one entry per item (client handle,
// value, quality, timestamp, error); false when there is nothing to send.
bool RunDeviceTransaction(COPCGroup* g, const Transaction& t, CallbackBlock& block) {
    const bool write = t.kind == Transaction::kWrite2 || t.kind == Transaction::kWrite1;
    // Covers the 2.0 refresh alone, since ExecuteTransaction does not bring a 1.0 refresh here.
    const bool refresh = t.kind == Transaction::kRefresh2;
    std::vector<OPCHANDLE> handles;
    std::unique_ptr<DeviceCall[]> calls;
    {
        std::lock_guard guard(g->itemsLock());
        try {
            if (refresh) {
                // A refresh names no items, so they are chosen now, when it executes, and not when
                // the client asked. Items activated in between are included and items that became
                // inactive are left out.
                for (OpcItem* item : g->items()) {
                    std::lock_guard itemGuard(item->lock);
                    if (item->active && item->tag && !item->tag->suspended()) {
                        handles.push_back(item->handle());
                    }
                }
            } else {
                handles = t.items;
            }
        } catch (const std::bad_alloc&) {
            return false;
        }
        // With no handles there is nothing to report. This happens for a refresh whose last
        // suitable item was deactivated or suspended after Refresh2 had accepted the call.
        if (handles.empty() || !(calls = DeviceCalls(handles.size()))) {
            return false;
        }
        // From here on handles[i], calls[i] and, for writes, t.values[i] belong together. Items
        // are looked up again by handle in each phase, because an OpcItem pointer is not valid
        // beyond the items lock.
        for (size_t i = 0; i < handles.size(); ++i) {
            OpcItem* item = g->FindItem(handles[i]);
            if (!item) {
                calls[i].result = E_FAIL;  // it left the group before the transaction ran
                continue;
            }
            std::lock_guard itemGuard(item->lock);
            PrepareDeviceCall(item, calls[i]);
        }
    }
    // Runs with the items lock released; the device calls are made one after another in the order
    // of the handles.
    for (size_t i = 0; i < handles.size(); ++i) {
        if (write) {
            RunWrite(calls[i], t.values[i]);
        } else {
            RunRead(calls[i]);
        }
    }
    // Sized for all handles. Fewer entries may follow, since the loop below leaves out some items
    // that disappeared meanwhile.
    if (!block.Allocate(handles.size())) {
        return false;
    }
    std::lock_guard guard(g->itemsLock());
    VARIANT empty;
    VariantInit(&empty);
    for (size_t i = 0; i < handles.size(); ++i) {
        OpcItem* item = g->FindItem(handles[i]);
        if (write) {
            // An item removed meanwhile has no client handle any more; the result is still
            // what the device did with the value.
            OPCHANDLE hClient = 0;
            if (item) {
                std::lock_guard itemGuard(item->lock);
                hClient = item->hClient;
            }
            block.Push(hClient, empty, 0, FILETIME{}, calls[i].result);
            continue;
        }
        if (!item) {
            // A 2.0 read reports an error for each item, so a vanished item still gets an entry,
            // with client handle 0. A refresh simply leaves it out, and so does a 1.0 read, whose
            // stream headers have no field for an error.
            if (t.kind == Transaction::kRead2) {
                block.Push(0, empty, OPC_QUALITY_BAD, FILETIME{}, E_FAIL);
            }
            continue;
        }
        std::lock_guard itemGuard(item->lock);
        // An item that lost its tag during a refresh is dropped, because the client did not ask
        // for it by name. For the two reads, FinishRead turns the same situation into
        // OPC_E_UNKNOWNITEMID.
        if (refresh && !item->tag) {
            continue;
        }
        VARIANT v;
        WORD q;
        FILETIME ts;
        HRESULT hr = FinishRead(item, calls[i], &v, &q, &ts);
        block.Push(item->hClient, v, q, ts, hr);
        VariantClear(&v);
    }
    return true;
}

// Fills block with the items' last samples: a 2.0 cache refresh (active items), a 1.0 cache
// read (the transaction's items) or a 1.0 refresh (every item); false when out of memory.
bool CollectSamples(COPCGroup* g, const Transaction& t, CallbackBlock& block) {
    std::lock_guard guard(g->itemsLock());
    // Takes the samples stored in the items and asks neither the tag nor the device. Handles no
    // longer found are skipped, so the block can hold fewer entries than the client requested.
    if (t.kind == Transaction::kRead1) {
        if (!block.Allocate(t.items.size())) {
            return false;
        }
        for (OPCHANDLE h : t.items) {
            if (OpcItem* item = g->FindItem(h)) {
                std::lock_guard itemGuard(item->lock);
                block.Push(item->hClient, item->current, item->quality, item->timestamp, S_OK);
            }
        }
        return true;
    }
    if (!block.Allocate(g->items().size())) {
        return false;
    }
    for (OpcItem* item : g->items()) {
        std::lock_guard itemGuard(item->lock);
        // The 2.0 refresh applies the same three conditions as HasRefreshableItem, tested again
        // because they may have changed since. A 1.0 refresh passes over this test and includes
        // inactive items with whatever sample they hold.
        if (t.kind == Transaction::kRefresh2 &&
            (!item->active || !item->tag || item->tag->suspended())) {
            continue;
        }
        block.Push(item->hClient, item->current, item->quality, item->timestamp, S_OK);
    }
    return true;
}

}  // namespace

// Takes the oldest pending transaction of the group and executes it on this thread. The
// device is called without the group's locks; the client's sink is looked at before (so
// that nothing is read or written for a sink that is gone) and again when the result is
// delivered under the callback lock, since the client may unadvise meanwhile.
void COPCGroup::ExecuteTransaction() {
    if (removed()) {
        return;
    }
    std::unique_ptr<Transaction> t;
    bool cancelled = false;
    {
        std::lock_guard txGuard(txLock_);
        if (transactions_.empty()) {
            return;
        }
        // Ownership moves from the list to t, so the transaction is freed on each way out. As t
        // and block are declared before the final lock guard, they are destroyed after the
        // callback lock has been released.
        t.reset(transactions_.front());
        transactions_.pop_front();
        // Removal from the list and the decision between cancelled and started happen under the
        // list lock as one step. A Cancel that comes earlier takes effect; one that comes later
        // does not find the id and returns E_FAIL.
        std::lock_guard tg(t->lock);
        cancelled = t->cancelled;
        t->started = !cancelled;
    }
    // Relies on the order of the enumerators in Transaction::Kind.
    const bool v2 = t->kind <= Transaction::kRefresh2;
    // Callback lock held.
    auto sinkAdvised = [&] {
        // For a 2.0 call any callback that is connected now will do, while a 1.0 call insists on
        // the very connection it was issued on. A read or refresh accepts either data slot,
        // because the client may have named either of them.
        if (v2) {
            return dataCallback_ != nullptr;
        }
        if (t->kind == Transaction::kWrite1) {
            return adviseSinks[kSinkWrite] && adviseConnections[kSinkWrite] == t->connection;
        }
        return (adviseSinks[kSinkData] && adviseConnections[kSinkData] == t->connection) ||
               (adviseSinks[kSinkDataTime] && adviseConnections[kSinkDataTime] == t->connection);
    };
    {
        std::lock_guard cbGuard(cbLock_);
        // A cancelled 2.0 call is confirmed to the client with its own transaction id. A cancelled
        // 1.0 call ends without a message.
        if (cancelled) {
            if (v2 && dataCallback_) {
                dataCallback_->OnCancelComplete(t->clientId, hClientGroup_);
            }
            return;
        }
        if (!sinkAdvised()) {
            return;
        }
    }
    // A 1.0 refresh is missing from the list, so it is served from the items' samples even if the
    // client named the device as source.
    const bool fromDevice =
        t->kind == Transaction::kRead2 || t->kind == Transaction::kWrite2 ||
        t->kind == Transaction::kWrite1 ||
        ((t->kind == Transaction::kRefresh2 || t->kind == Transaction::kRead1) &&
         t->source == OPC_DS_DEVICE);
    CallbackBlock block;
    if (!(fromDevice ? RunDeviceTransaction(this, *t, block) : CollectSamples(this, *t, block))) {
        return;
    }
    // The callback lock stays held while the client is called, so the sink cannot be released
    // under the call. The price is that DAdvise and DUnadvise on this group wait until the client
    // returns.
    std::lock_guard cbGuard(cbLock_);
    if (!sinkAdvised()) {
        return;
    }
    switch (t->kind) {
        case Transaction::kRead2:
            dataCallback_->OnReadComplete(t->clientId, hClientGroup_, block.MasterQuality(),
                                          block.MasterError(), block.count, block.handles,
                                          block.values, block.qualities, block.times, block.errors);
            return;
        case Transaction::kWrite2:
            dataCallback_->OnWriteComplete(t->clientId, hClientGroup_, block.MasterError(),
                                           block.count, block.handles, block.errors);
            return;
        case Transaction::kWrite1:
            if (HGLOBAL h = BuildWriteCompleteStream(hClientGroup_, t->id, block.count,
                                                     block.handles, block.errors)) {
                SendToSink(adviseSinks[kSinkWrite], StreamFormat(kSinkWrite), h);
            }
            return;
        case Transaction::kRefresh2:
            // An empty refresh is kept from the client, whereas the read and write completions
            // above are sent for each block that was filled.
            if (block.count > 0) {
                dataCallback_->OnDataChange(t->clientId, hClientGroup_, block.MasterQuality(),
                                            block.MasterError(), block.count, block.handles,
                                            block.values, block.qualities, block.times,
                                            block.errors);
            }
            return;
        case Transaction::kRead1:
        case Transaction::kRefresh1:
            SendDataStreams(this, t->id, block);
            return;
    }
}

// --- Interface objects ----------------------------------------------------------------------

namespace {

// Carries out its calls on the client's thread and returns when all items are answered. Both
// methods preset their out pointers to null and assign them at the very end, so a failed call
// leaves the client nothing to free.
class SyncIOIface final : public InterfaceObject<IOPCSyncIO, COPCGroup> {
public:
    using InterfaceObject::InterfaceObject;

    HRESULT Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                 OPCITEMSTATE** ppItemValues, HRESULT** ppErrors) override {
        Trace(u"IOPCSyncIO::Read");
        if (ppItemValues) {
            *ppItemValues = nullptr;
        }
        if (ppErrors) {
            *ppErrors = nullptr;
        }
        if (dwCount == 0 || !phServer || !ppItemValues || !ppErrors) {
            return E_INVALIDARG;
        }
        COPCGroup* g = owner();
        if (g->removed()) {
            return E_FAIL;
        }
        auto* states = TaskArray<OPCITEMSTATE>(dwCount);
        auto* errors = TaskArray<HRESULT>(dwCount);
        if (!states || !errors) {
            CoTaskMemFree(states);
            CoTaskMemFree(errors);
            return E_OUTOFMEMORY;
        }
        for (DWORD i = 0; i < dwCount; ++i) {
            VariantInit(&states[i].vDataValue);
        }
        if (dwSource == OPC_DS_DEVICE) {
            // ReadDevice fails just before it has touched states or errors, so no VARIANT needs
            // clearing and freeing the two arrays is enough.
            if (!ReadDevice(g, dwCount, phServer, states, errors)) {
                CoTaskMemFree(states);
                CoTaskMemFree(errors);
                return E_OUTOFMEMORY;
            }
        } else {
            ReadCache(g, dwCount, phServer, states, errors);
        }
        bool allOk = true;
        for (DWORD i = 0; i < dwCount; ++i) {
            allOk = allOk && errors[i] == S_OK;
        }
        *ppItemValues = states;
        *ppErrors = errors;
        // S_FALSE still delivers both arrays: the client has to look at each error to see which
        // items have a value.
        return allOk ? S_OK : S_FALSE;
    }

    HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                  HRESULT** ppErrors) override {
        Trace(u"IOPCSyncIO::Write");
        if (ppErrors) {
            *ppErrors = nullptr;
        }
        if (dwCount == 0 || !phServer || !pItemValues || !ppErrors) {
            return E_INVALIDARG;
        }
        COPCGroup* g = owner();
        if (g->removed()) {
            return E_FAIL;
        }
        auto* errors = TaskArray<HRESULT>(dwCount);
        if (!errors) {
            return E_OUTOFMEMORY;
        }
        auto calls = DeviceCalls(dwCount);
        if (!calls) {
            CoTaskMemFree(errors);
            return E_OUTOFMEMORY;
        }
        {
            // All items are checked and prepared in one pass under the lock, before the first
            // write. A rejected item keeps its error in call.result and RunWrite passes over it,
            // while the remaining items are still written.
            std::lock_guard guard(g->itemsLock());
            for (DWORD i = 0; i < dwCount; ++i) {
                DeviceCall& call = calls[i];
                OpcItem* item = g->FindItem(phServer[i]);
                if (!item) {
                    call.result = OPC_E_INVALIDHANDLE;
                    continue;
                }
                std::lock_guard itemGuard(item->lock);
                if (!item->tag) {
                    call.result = OPC_E_UNKNOWNITEMID;
                } else if (!(item->tag->accessRights() & kAccessWriteable)) {
                    call.result = OPC_E_BADRIGHTS;
                } else if (pItemValues[i].vt == VT_EMPTY) {
                    // An empty VARIANT carries no value to write.
                    call.result = OPC_E_BADTYPE;
                } else {
                    PrepareDeviceCall(item, call);
                }
            }
        }
        bool allOk = true;
        for (DWORD i = 0; i < dwCount; ++i) {
            RunWrite(calls[i], pItemValues[i]);
            errors[i] = calls[i].result;
            // The comparison is with S_OK and not with success in general. If the host accepts a
            // value with a different success code, that code is passed on for the item and the
            // whole call returns S_FALSE.
            allOk = allOk && errors[i] == S_OK;
        }
        *ppErrors = errors;
        return allOk ? S_OK : S_FALSE;
    }

private:
    // The item's last sample; quality out of service when the item or the group is inactive.
    static void ReadCache(COPCGroup* g, DWORD n, const OPCHANDLE* phServer, OPCITEMSTATE* states,
                          HRESULT* errors) {
        std::lock_guard guard(g->itemsLock());
        // Read once, so that all items of one answer are judged by the same group state.
        const bool groupActive = g->active();
        for (DWORD i = 0; i < n; ++i) {
            OPCITEMSTATE& s = states[i];
            OpcItem* item = g->FindItem(phServer[i]);
            if (!item) {
                errors[i] = OPC_E_INVALIDHANDLE;
                continue;
            }
            std::lock_guard itemGuard(item->lock);
            // Set before the checks, so the client can match an entry to its item even when that
            // entry carries an error.
            s.hClient = item->hClient;
            if (!item->tag) {
                errors[i] = OPC_E_UNKNOWNITEMID;
            } else if (!(item->tag->accessRights() & kAccessReadable)) {
                errors[i] = OPC_E_BADRIGHTS;
            } else {
                // An inactive item or group does not fail the read. The client gets the last value
                // and its time with S_OK, and the quality tells it that the sample is not being
                // kept up to date.
                VariantCopy(&s.vDataValue, &item->current);
                s.ftTimeStamp = item->timestamp;
                s.wQuality =
                    item->active && groupActive ? item->quality : OPC_QUALITY_OUT_OF_SERVICE;
                errors[i] = S_OK;
            }
        }
    }

    // The host's answers, asked without the group's locks; an item removed meanwhile reports
    // its handle no longer valid. False when out of memory.
    static bool ReadDevice(COPCGroup* g, DWORD n, const OPCHANDLE* phServer, OPCITEMSTATE* states,
                           HRESULT* errors) {
        auto calls = DeviceCalls(n);
        if (!calls) {
            return false;
        }
        {
            std::lock_guard guard(g->itemsLock());
            for (DWORD i = 0; i < n; ++i) {
                OpcItem* item = g->FindItem(phServer[i]);
                if (!item) {
                    // The call stays without a pin, so RunRead skips it. Server handles are not
                    // reused, hence the last pass does not find the item either and reports the
                    // invalid handle.
                    continue;
                }
                std::lock_guard itemGuard(item->lock);
                // An item without a tag goes on to PrepareDeviceCall, which records
                // OPC_E_UNKNOWNITEMID; the access rights can be asked of an existing tag alone.
                if (item->tag && !(item->tag->accessRights() & kAccessReadable)) {
                    calls[i].result = OPC_E_BADRIGHTS;
                } else {
                    PrepareDeviceCall(item, calls[i]);
                }
            }
        }
        // Neither the items lock nor an item lock is held here, so other threads may change the
        // group. That is why the last pass looks the items up afresh.
        for (DWORD i = 0; i < n; ++i) {
            RunRead(calls[i]);
        }
        std::lock_guard guard(g->itemsLock());
        for (DWORD i = 0; i < n; ++i) {
            OPCITEMSTATE& s = states[i];
            OpcItem* item = g->FindItem(phServer[i]);
            if (!item) {
                errors[i] = OPC_E_INVALIDHANDLE;
                continue;
            }
            std::lock_guard itemGuard(item->lock);
            s.hClient = item->hClient;
            errors[i] = FinishRead(item, calls[i], &s.vDataValue, &s.wQuality, &s.ftTimeStamp);
        }
        return true;
    }
};

// Its calls check their arguments, queue a Transaction and return; the outcome arrives later
// through the group's data callback when the connection runs ExecuteTransaction. StartItems holds
// the steps common to item-based calls and is also used by the 1.0 interface.
class AsyncIO2Iface final : public InterfaceObject<IOPCAsyncIO2, COPCGroup> {
public:
    using InterfaceObject::InterfaceObject;

    HRESULT Read(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID, DWORD* pdwCancelID,
                 HRESULT** ppErrors) override {
        Trace(u"IOPCAsyncIO2::Read");
        return Start(Check::Read, Transaction::kRead2, dwCount, phServer, nullptr, dwTransactionID,
                     pdwCancelID, ppErrors);
    }
    HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, DWORD dwTransactionID,
                  DWORD* pdwCancelID, HRESULT** ppErrors) override {
        Trace(u"IOPCAsyncIO2::Write");
        // The values are tested here because Start is shared with Read, for which a null array is
        // normal. The outputs are cleared first, as Start would have done.
        if (!pItemValues) {
            if (pdwCancelID) {
                *pdwCancelID = 0;
            }
            if (ppErrors) {
                *ppErrors = nullptr;
            }
            return E_INVALIDARG;
        }
        return Start(Check::Write, Transaction::kWrite2, dwCount, phServer, pItemValues,
                     dwTransactionID, pdwCancelID, ppErrors);
    }
    HRESULT Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD* pdwCancelID) override {
        Trace(u"IOPCAsyncIO2::Refresh2");
        if (!pdwCancelID) {
            return E_INVALIDARG;
        }
        *pdwCancelID = 0;
        COPCGroup* g = owner();
        if (HRESULT hr = CommonChecks(); FAILED(hr)) {
            return hr;
        }
        // Tested up front so that the client gets an error at once, where the transaction would
        // otherwise end without a callback. The item states are tested again at execution.
        if (!g->active() || !HasRefreshableItem(g)) {
            return E_FAIL;
        }
        std::unique_ptr<Transaction> t(new (std::nothrow) Transaction());
        if (!t) {
            return E_OUTOFMEMORY;
        }
        t->kind = Transaction::kRefresh2;
        t->clientId = dwTransactionID;
        t->source = dwSource;
        DWORD id = 0;
        if (!Enqueue(g, t, &id)) {
            return E_FAIL;
        }
        *pdwCancelID = id;
        return S_OK;
    }
    HRESULT Cancel2(DWORD dwCancelID) override {
        Trace(u"IOPCAsyncIO2::Cancel2");
        // Zero is the id a call returns when none of its items was accepted and nothing was
        // queued, so there is nothing to cancel and that is no error.
        if (dwCancelID == 0) {
            return S_OK;
        }
        return CancelTransaction(owner(), dwCancelID);
    }
    HRESULT SetEnable(BOOL bEnable) override {
        Trace(u"IOPCAsyncIO2::SetEnable");
        if (!owner()->HasDataCallback()) {
            return CONNECT_E_NOCONNECTION;
        }
        // Sets the group's flag and nothing else; ExecuteTransaction does not consult it, so
        // completions of reads, writes and refreshes arrive while it is off.
        owner()->SetAsyncEnabled(bEnable != 0);
        return S_OK;
    }
    HRESULT GetEnable(BOOL* pbEnable) override {
        Trace(u"IOPCAsyncIO2::GetEnable");
        if (!pbEnable) {
            return E_INVALIDARG;
        }
        if (!owner()->HasDataCallback()) {
            return CONNECT_E_NOCONNECTION;
        }
        *pbEnable = owner()->asyncEnabled() ? TRUE : FALSE;
        return S_OK;
    }

private:
    // Runs before anything is allocated. A group without a callback is refused here since its
    // result could not be delivered, and ExecuteTransaction repeats that test because the client
    // may disconnect later.
    HRESULT CommonChecks() {
        COPCGroup* g = owner();
        if (g->removed()) {
            return E_FAIL;
        }
        if (!g->HasDataCallback()) {
            return CONNECT_E_NOCONNECTION;
        }
        if (TooManyPending(g)) {
            return E_FAIL;
        }
        return S_OK;
    }

    static bool HasRefreshableItem(COPCGroup* g) {
        std::lock_guard guard(g->itemsLock());
        for (OpcItem* item : g->items()) {
            std::lock_guard itemGuard(item->lock);
            if (item->active && item->tag && !item->tag->suspended()) {
                return true;
            }
        }
        return false;
    }

    HRESULT Start(Check check, Transaction::Kind kind, DWORD dwCount, OPCHANDLE* phServer,
                  VARIANT* values, DWORD clientId, DWORD* pdwCancelID, HRESULT** ppErrors) {
        if (pdwCancelID) {
            *pdwCancelID = 0;
        }
        if (ppErrors) {
            *ppErrors = nullptr;
        }
        if (dwCount == 0 || !phServer || !pdwCancelID || !ppErrors) {
            return E_INVALIDARG;
        }
        if (HRESULT hr = CommonChecks(); FAILED(hr)) {
            return hr;
        }
        // A 2.0 read goes to the device, hence the fixed source; the advise connection is 0
        // because the answer goes to the data callback and not to a sink.
        return StartItems(owner(), check, kind, dwCount, phServer, values, clientId, 0,
                          OPC_DS_DEVICE, pdwCancelID, ppErrors);
    }

public:
    // Expects checked arguments: a count above zero and non-null phServer, id and ppErrors. If no
    // item is accepted, nothing is queued, *id stays 0 and the client learns the reasons from the
    // error array with S_FALSE.
    static HRESULT StartItems(COPCGroup* g, Check check, Transaction::Kind kind, DWORD dwCount,
                              const OPCHANDLE* phServer, const VARIANT* values, DWORD clientId,
                              DWORD connection, OPCDATASOURCE source, DWORD* id,
                              HRESULT** ppErrors) {
        auto* errors = TaskArray<HRESULT>(dwCount);
        std::unique_ptr<Transaction> t(new (std::nothrow) Transaction());
        if (!errors || !t) {
            // Either allocation may have failed alone. CoTaskMemFree accepts null, and the
            // transaction is freed by its unique_ptr.
            CoTaskMemFree(errors);
            return E_OUTOFMEMORY;
        }
        t->kind = kind;
        t->clientId = clientId;
        t->connection = connection;
        t->source = source;
        HRESULT hr = CollectItems(g, check, dwCount, phServer, values, t.get(), errors);
        *id = 0;
        if (!t->items.empty()) {
            // If Enqueue refuses, t still belongs to this function and is freed with the values it
            // holds. The client gets E_FAIL and no error array.
            if (!Enqueue(g, t, id)) {
                CoTaskMemFree(errors);
                return E_FAIL;
            }
        }
        *ppErrors = errors;
        return hr;
    }
};

class DataObjectIface final : public InterfaceObject<IDataObject, COPCGroup> {
public:
    using InterfaceObject::InterfaceObject;

    HRESULT GetData(FORMATETC*, STGMEDIUM*) override {
        Trace(u"IDataObject::GetData");
        return E_NOTIMPL;
    }
    HRESULT GetDataHere(FORMATETC*, STGMEDIUM*) override {
        Trace(u"IDataObject::GetDataHere");
        return E_NOTIMPL;
    }
    HRESULT QueryGetData(FORMATETC*) override {
        Trace(u"IDataObject::QueryGetData");
        return E_NOTIMPL;
    }
    HRESULT GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
        Trace(u"IDataObject::GetCanonicalFormatEtc");
        (void)out;
        return E_NOTIMPL;
    }
    HRESULT SetData(FORMATETC*, STGMEDIUM*, BOOL) override {
        Trace(u"IDataObject::SetData");
        return E_NOTIMPL;
    }
    HRESULT EnumFormatEtc(DWORD, IEnumFORMATETC** pp) override {
        Trace(u"IDataObject::EnumFormatEtc");
        if (pp) {
            *pp = nullptr;
        }
        return E_NOTIMPL;
    }
    HRESULT DAdvise(FORMATETC* pFormatetc, DWORD, IAdviseSink* pAdvSink,
                    DWORD* pdwConnection) override {
        Trace(u"IDataObject::DAdvise");
        if (!pFormatetc || !pAdvSink || !pdwConnection) {
            return E_INVALIDARG;
        }
        *pdwConnection = 0;
        int index = -1;
        // Just the clipboard format decides the slot; the other members of the FORMATETC are not
        // looked at. The index found is the kSink constant of that stream.
        for (int i = 0; i < 3; ++i) {
            if (pFormatetc->cfFormat == StreamFormat(i)) {
                index = i;
            }
        }
        if (index < 0) {
            return DV_E_FORMATETC;
        }
        COPCGroup* g = owner();
        std::lock_guard guard(g->callbackLock());
        // Each format has one slot per group. A client that wants both data and write completions
        // calls once for each format and gets a separate connection number for each.
        if (g->adviseSinks[index]) {
            return CONNECT_E_ADVISELIMIT;
        }
        IAdviseSink* sink = nullptr;
        // The pointer obtained here carries its own reference, which stays in the slot until
        // DUnadvise takes it out and releases it. The client's pAdvSink itself is not kept.
        if (FAILED(pAdvSink->QueryInterface(IID_IAdviseSink, reinterpret_cast<void**>(&sink))) ||
            !sink) {
            return CONNECT_E_CANNOTCONNECT;
        }
        g->adviseSinks[index] = sink;
        g->adviseConnections[index] = NextId(g_nextAdviseConnection);
        *pdwConnection = g->adviseConnections[index];
        return S_OK;
    }
    HRESULT DUnadvise(DWORD dwConnection) override {
        Trace(u"IDataObject::DUnadvise");
        COPCGroup* g = owner();
        IAdviseSink* sink = nullptr;
        {
            std::lock_guard guard(g->callbackLock());
            // An empty slot has connection 0, so the loop is not entered for 0 and such a call
            // ends with E_INVALIDARG.
            for (int i = 0; i < 3 && dwConnection != 0; ++i) {
                if (g->adviseSinks[i] && g->adviseConnections[i] == dwConnection) {
                    sink = g->adviseSinks[i];
                    g->adviseSinks[i] = nullptr;
                    g->adviseConnections[i] = 0;
                    break;
                }
            }
        }
        if (!sink) {
            return E_INVALIDARG;
        }
        // Released after the callback lock is given up, because the release may run client code
        // that calls back into this group. Waiting for the lock above also means that no delivery
        // to this sink is still in progress in ExecuteTransaction.
        sink->Release();
        return S_OK;
    }
    HRESULT EnumDAdvise(IEnumSTATDATA** pp) override {
        Trace(u"IDataObject::EnumDAdvise");
        if (pp) {
            *pp = nullptr;
        }
        return E_NOTIMPL;
    }
};

// The 1.0 calls name the advise connection that is to receive the result. They share the
// transaction queue and StartItems with the 2.0 interface, but the id returned to the client is
// also the one sent in the stream, as there is no transaction id of the client's own.
class AsyncIOIface final : public InterfaceObject<IOPCAsyncIO, COPCGroup> {
public:
    using InterfaceObject::InterfaceObject;

    HRESULT Read(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                 DWORD* pTransactionID, HRESULT** ppErrors) override {
        Trace(u"IOPCAsyncIO::Read");
        if (HRESULT hr = ItemArgs(dwCount, phServer, pTransactionID, ppErrors); FAILED(hr)) {
            return hr;
        }
        if (HRESULT hr = Checks(dwConnection, false); FAILED(hr)) {
            return hr;
        }
        return AsyncIO2Iface::StartItems(owner(), Check::Read, Transaction::kRead1, dwCount,
                                         phServer, nullptr, 0, dwConnection, dwSource,
                                         pTransactionID, ppErrors);
    }
    HRESULT Write(DWORD dwConnection, DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                  DWORD* pTransactionID, HRESULT** ppErrors) override {
        Trace(u"IOPCAsyncIO::Write");
        // ItemArgs runs first even when pItemValues is null, so that the outputs are cleared in
        // that case as well.
        if (HRESULT hr = ItemArgs(dwCount, phServer, pTransactionID, ppErrors);
            FAILED(hr) || !pItemValues) {
            return E_INVALIDARG;
        }
        if (HRESULT hr = Checks(dwConnection, true); FAILED(hr)) {
            return hr;
        }
        return AsyncIO2Iface::StartItems(owner(), Check::Write, Transaction::kWrite1, dwCount,
                                         phServer, pItemValues, 0, dwConnection, OPC_DS_DEVICE,
                                         pTransactionID, ppErrors);
    }
    HRESULT Refresh(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD* pTransactionID) override {
        Trace(u"IOPCAsyncIO::Refresh");
        if (!pTransactionID) {
            return E_INVALIDARG;
        }
        *pTransactionID = 0;
        if (HRESULT hr = Checks(dwConnection, false); FAILED(hr)) {
            return hr;
        }
        std::unique_ptr<Transaction> t(new (std::nothrow) Transaction());
        if (!t) {
            return E_OUTOFMEMORY;
        }
        t->kind = Transaction::kRefresh1;
        t->source = dwSource;
        t->connection = dwConnection;
        // Unlike in Refresh2, the group's active state and its items are not tested first. If the
        // group turns out to have no items, SendDataStreams gets an empty block and sends nothing.
        if (!Enqueue(owner(), t, pTransactionID)) {
            return E_FAIL;
        }
        return S_OK;
    }
    HRESULT Cancel(DWORD dwTransactionID) override {
        Trace(u"IOPCAsyncIO::Cancel");
        // Zero gets no special treatment here, unlike in Cancel2: no transaction has that id, so
        // the answer is E_FAIL.
        return CancelTransaction(owner(), dwTransactionID);
    }

private:
    static HRESULT ItemArgs(DWORD dwCount, OPCHANDLE* phServer, DWORD* pTransactionID,
                            HRESULT** ppErrors) {
        if (pTransactionID) {
            *pTransactionID = 0;
        }
        if (ppErrors) {
            *ppErrors = nullptr;
        }
        return dwCount == 0 || !phServer || !pTransactionID || !ppErrors ? E_INVALIDARG : S_OK;
    }
    // The group and connection checks of a 1.0 call: the sink that dwConnection must name.
    HRESULT Checks(DWORD dwConnection, bool write) {
        COPCGroup* g = owner();
        if (g->removed()) {
            return E_FAIL;
        }
        {
            std::lock_guard guard(g->callbackLock());
            // The two kinds of failure are kept apart: no suitable sink at all gives
            // CONNECT_E_NOCONNECTION, a sink under a different number gives E_INVALIDARG. A write
            // needs the write-complete sink, and a data connection number is refused for it.
            if (write) {
                if (!g->adviseSinks[kSinkWrite]) {
                    return CONNECT_E_NOCONNECTION;
                }
                if (dwConnection == 0 || g->adviseConnections[kSinkWrite] != dwConnection) {
                    return E_INVALIDARG;
                }
            } else {
                if (!g->HasDataSinks10()) {
                    return CONNECT_E_NOCONNECTION;
                }
                const bool named =
                    dwConnection != 0 && ((g->adviseSinks[kSinkData] &&
                                           g->adviseConnections[kSinkData] == dwConnection) ||
                                          (g->adviseSinks[kSinkDataTime] &&
                                           g->adviseConnections[kSinkDataTime] == dwConnection));
                if (!named) {
                    return E_INVALIDARG;
                }
            }
        }
        // Called after the callback lock is released, so the callback lock and the transaction
        // lock are not nested here.
        return TooManyPending(g) ? E_FAIL : S_OK;
    }
};

}  // namespace

// Creates a new interface object on each call, bound to the group it is given. Null means that the
// interface is not one of these four, which the caller must handle.
InterfaceObjectBase* CreateGroupIoInterface(COPCGroup* group, REFIID riid) {
    if (IsEqualIID(riid, IID_IOPCSyncIO)) {
        return new SyncIOIface(group);
    }
    if (IsEqualIID(riid, IID_IOPCAsyncIO2)) {
        return new AsyncIO2Iface(group);
    }
    if (IsEqualIID(riid, IID_IDataObject)) {
        return new DataObjectIface(group);
    }
    if (IsEqualIID(riid, IID_IOPCAsyncIO)) {
        return new AsyncIOIface(group);
    }
    return nullptr;
}

}  // namespace tx
