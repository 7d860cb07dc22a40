// The notification objects: the shutdown sink, the OPC 1.0 advise sink with the parser of the
// three stream formats, and the OPC 2.0 data callback.
#include <cstring>
#include <mutex>

#include "client/engine/engine.h"
#include "platform/types/bstr.h"

namespace vistel {

namespace detail {
CVItem* LookupItem(OPCHANDLE h);
}  // namespace detail

namespace {

// Held by ShutdownRequest for its whole run and by CVShutdownSinkDetach, so once a detach returns,
// no request is still using the server pointer. The mutex is not recursive: nothing called under
// it may detach a sink on the same thread.
std::mutex g_shutdownLock;

// The item a notification names, when it is a current item of group.
CVItem* ItemOf(CVGroup* group, OPCHANDLE handle) {
    // The handle comes from the server, so it may be unknown or belong to an item of another
    // group; both give null, and callers must test for it.
    CVItem* item = detail::LookupItem(handle);
    return item && item->group == group ? item : nullptr;
}

// Scalar types whose value lies wholly in the 8 bytes of the VARIANT (no pointers).
bool IsPlainScalar(VARTYPE vt) {
    // ReadValue copies the 8 value bytes of these types straight from the stream. A type that
    // holds a pointer must not be added: VariantClear would then try to release an address taken
    // from the stream.
    switch (vt) {
        case VT_EMPTY:
        case VT_NULL:
        case VT_I2:
        case VT_I4:
        case VT_R4:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
        case VT_ERROR:
        case VT_BOOL:
        case VT_I1:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
        case VT_I8:
        case VT_UI8:
        case VT_INT:
        case VT_UINT:
            return true;
        default:
            return false;
    }
}

// The first range covers I2, I4, R4 and R8, the second I1, UI1, UI2 and UI4. Their elements hold
// no pointers, so ReadValue can fill the array with one memcpy. Arrays of strings, dates, currency
// or Booleans fall outside.
bool IsStreamArrayType(VARTYPE vt) {
    return (vt >= (VT_ARRAY | VT_I2) && vt <= (VT_ARRAY | VT_R8)) ||
           (vt >= (VT_ARRAY | VT_I1) && vt <= (VT_ARRAY | VT_UI4));
}

// Invalid leaves the output VARIANT as it was on entry, so the caller can still clear it.
enum class ValueRead { Ok, Invalid };

// Reads the value at offset into *out (VT_EMPTY on entry). Every length is checked against size.
ValueRead ReadValue(const BYTE* data, size_t size, size_t offset, VARIANT* out) {
    using tx::opc::GetU16;
    using tx::opc::GetU32;
    // The first test must come before the subtraction, which would wrap for an offset past the
    // end. From here on pos starts no higher than size, which the later uses of size - pos depend
    // on.
    if (offset > size || size - offset < kOpcStreamVariantSize)
        return ValueRead::Invalid;
    const BYTE* v = data + offset;
    VARTYPE vt = GetU16(v);
    size_t pos = offset + kOpcStreamVariantSize;
    if (vt == VT_BSTR) {
        if (size - pos < 4)
            return ValueRead::Invalid;
        // The server writes the string's byte length here.
        size_t bytes = GetU32(data + pos);
        pos += 4;
        // The length counts bytes, so 10 bytes give 5 characters, and an odd last byte is dropped.
        // Comparing in characters against half of what is left avoids multiplying a length that
        // came from the stream.
        size_t chars = bytes / 2;
        if (chars > (size - pos) / 2)
            return ValueRead::Invalid;
        out->vt = VT_BSTR;
        out->bstrVal = nullptr;
        // An empty string stays a null BSTR, which by convention means the same as a string of
        // length 0.
        if (chars > 0) {
            // The text may start at an odd address in the stream, so it is copied bytewise into an
            // aligned string before being read as char16_t.
            std::u16string s(chars, u'\0');
            std::memcpy(s.data(), data + pos, chars * 2);
            out->bstrVal = SysAllocStringLen(s.data(), static_cast<UINT>(chars));
        }
        return ValueRead::Ok;
    }
    if (vt & VT_ARRAY) {
        if (!IsStreamArrayType(vt)) {
            // Only the VARIANT itself: its pointer bits mean nothing here.
            out->vt = vt;
            out->parray = nullptr;
            return ValueRead::Ok;
        }
        OPCSTREAMARRAYDESC desc;
        if (!tx::opc::Decode(data + pos, size - pos, &desc))
            return ValueRead::Invalid;
        pos += kOpcStreamArrayDescSize;
        VARTYPE base = vt & ~VT_ARRAY;
        // The element size must match the type because SafeArrayCreate sizes its storage from
        // base, while the copy below takes its byte count from desc.cbElements.
        if (desc.cDims < 1 || desc.cDims > 2 || desc.cbElements != VarTypeSize(base))
            return ValueRead::Invalid;
        // For one dimension the second bound stays at 1 element, which leaves the product below
        // unchanged; SafeArrayCreate reads only as many bounds as cDims says.
        SAFEARRAYBOUND bounds[2] = {{desc.cElements, desc.lLbound}, {1, 0}};
        if (desc.cDims == 2) {
            OPCSTREAMARRAYBOUND b;
            if (!tx::opc::Decode(data + pos, size - pos, &b))
                return ValueRead::Invalid;
            pos += kOpcStreamArrayBoundSize;
            bounds[1] = {b.cElements, b.lLbound};
        }
        uint64_t count = uint64_t(bounds[0].cElements) * bounds[1].cElements;
        uint64_t bytes = count * desc.cbElements;
        if (bytes > size - pos)
            return ValueRead::Invalid;
        SAFEARRAY* psa = SafeArrayCreate(base, desc.cDims, bounds);
        if (!psa)
            return ValueRead::Invalid;
        void* target = nullptr;
        if (bytes > 0 && SUCCEEDED(SafeArrayAccessData(psa, &target))) {
            std::memcpy(target, data + pos, static_cast<size_t>(bytes));
            SafeArrayUnaccessData(psa);
        }
        out->vt = vt;
        // The VARIANT now owns the array, and the caller's VariantClear destroys it.
        out->parray = psa;
        return ValueRead::Ok;
    }
    if (!IsPlainScalar(vt))
        return ValueRead::Invalid;
    out->vt = vt;
    // In a VARIANT the type and reserved words fill the first 8 bytes and the value follows, so
    // copying all 8 bytes through llVal serves each plain scalar, whatever its width.
    std::memcpy(&out->llVal, v + 8, 8);
    return ValueRead::Ok;
}

// Reads both data formats, which differ in the item header: only one carries a timestamp. Headers
// lie one after another behind the group header, and each gives the offset of its value from the
// start of the stream. Each item read is updated; a stream with a transaction id also collects the
// results for CompleteTransaction10.
void ParseData(bool withTime, const BYTE* data, size_t size) {
    OPCGROUPHEADER header;
    if (!tx::opc::Decode(data, size, &header))
        return;
    CVGroup* group = LookupGroup(header.hClientGroup);
    if (!group)
        return;
    if (header.dwTransactionID != 0)
        LogEvent(15018, header.dwTransactionID, static_cast<int>(header.dwItemCount),
                 group->name.c_str(), static_cast<unsigned>(header.hrStatus));
    const size_t headerSize = withTime ? kOpcItemHeaderTimeSize : kOpcItemHeaderSize;
    // A stream with a transaction id answers a read or a refresh.
    const bool answer = header.dwTransactionID != 0;
    IoCompletion completion;
    completion.group = group;
    completion.path = IoPath::Async10;
    completion.transactionID = header.dwTransactionID;
    completion.masterError = header.hrStatus;
    for (DWORD i = 0; i < header.dwItemCount; ++i) {
        size_t at = kOpcGroupHeaderSize + size_t(i) * headerSize;
        // dwItemCount comes from the stream and may promise more headers than fit. The items
        // before the cut are kept, and an answer is still completed with them.
        if (at > size || size - at < headerSize)
            break;  // the rest of the headers lie past the end
        OPCHANDLE client;
        DWORD offset;
        WORD quality;
        FILETIME ts{};
        if (withTime) {
            OPCITEMHEADER1 h;
            tx::opc::Decode(data + at, size - at, &h);
            client = h.hClient;
            offset = h.dwValueOffset;
            quality = h.wQuality;
            ts = h.ftTimeStampItem;
        } else {
            OPCITEMHEADER2 h;
            tx::opc::Decode(data + at, size - at, &h);
            client = h.hClient;
            offset = h.dwValueOffset;
            quality = h.wQuality;
        }
        CVItem* item = ItemOf(group, client);
        // An item that is no longer in the group is left out of the answer too, unlike in the OPC
        // 2.0 path, where Values reports it with a null item.
        if (!item)
            continue;
        VARIANT value;
        VariantInit(&value);
        // One unreadable value costs only its own item: the next header has its own offset, so
        // reading can go on.
        if (ReadValue(data, size, offset, &value) != ValueRead::Ok) {
            VariantClear(&value);
            LogEvent(16032, item->itemID.c_str());
            continue;
        }
        // Without a time in the stream ts is still zero, so it must not be passed on as a
        // timestamp; hasTimestamp below tells the receiver the same.
        if (withTime)
            item->Update(value, quality, ts);
        else
            item->Update(value, quality);
        if (answer) {
            ItemIoResult result;
            result.item = item;
            result.clientHandle = client;
            result.hasState = true;
            result.value = VariantValue(value);
            result.quality = quality;
            result.hasTimestamp = withTime;
            result.timestamp = ts;
            completion.items.push_back(std::move(result));
        }
        // Releases the string or array that ReadValue allocated, so this must stay after Update
        // and VariantValue have read the value.
        VariantClear(&value);
    }
    // Runs even when no item could be read, so the group still hears that the transaction was
    // answered.
    if (answer)
        group->CompleteTransaction10(std::move(completion));
}

// Write answers carry no values, only a handle and an error per item, in records of fixed size
// behind the header. They go straight to the host rather than through the group as in ParseData.
void ParseWriteComplete(const BYTE* data, size_t size) {
    OPCGROUPHEADERWRITE header;
    if (!tx::opc::Decode(data, size, &header))
        return;
    if (header.hClientGroup == 0)
        return;
    CVGroup* group = LookupGroup(header.hClientGroup);
    if (!group)
        return;
    LogEvent(15009, header.dwTransactionID, static_cast<int>(header.dwItemCount),
             group->name.c_str(), static_cast<unsigned>(header.hrStatus));
    IoCompletion completion;
    completion.group = group;
    completion.path = IoPath::Async10;
    completion.transactionID = header.dwTransactionID;
    completion.masterError = header.hrStatus;
    for (DWORD i = 0; i < header.dwItemCount; ++i) {
        size_t at = kOpcWriteHeaderSize + size_t(i) * kOpcWriteRecordSize;
        OPCITEMHEADERWRITE r;
        if (at > size || !tx::opc::Decode(data + at, size - at, &r))
            break;
        CVItem* item = ItemOf(group, r.hClient);
        if (FAILED(r.dwError) && item)
            LogEvent(16012, item->itemID.c_str(), header.dwTransactionID,
                     static_cast<unsigned>(r.dwError));
        // Recorded even when the item is unknown: item is then null, and clientHandle is what
        // still identifies the record.
        ItemIoResult result;
        result.item = item;
        result.clientHandle = r.hClient;
        result.error = r.dwError;
        completion.items.push_back(std::move(result));
    }
    if (CVHost* host = Host())
        host->WriteCompleted(completion);
}

}  // namespace

// Picks the parser by clipboard format; a stream in some other format is ignored. The HandleScope
// opens before the parsers look up handles and lasts until they return, so it spans their whole
// use of the group and item pointers.
void ParseOpcStream(CLIPFORMAT format, const BYTE* data, size_t size) {
    if (!data)
        return;
    HandleScope scope;
    if (format == FormatData())
        ParseData(false, data, size);
    else if (format == FormatDataTime())
        ParseData(true, data, size);
    else if (format == FormatWriteComplete())
        ParseWriteComplete(data, size);
}

// Reads the server pointer under the lock, so a detach on another thread waits until the host has
// been told. Without a server the request is accepted and ignored; without a reason it is passed
// on but not logged.
HRESULT CVShutdownSink::ShutdownRequest(LPCWSTR reason) {
    std::lock_guard lock(g_shutdownLock);
    CVServer* server = server_.load();
    if (!server)
        return S_OK;
    if (reason)
        LogEvent(15012, server->progID.c_str(), reason);
    if (CVHost* host = Host())
        host->PostServerShutdown(server);
    return S_OK;
}

// Goes through this function rather than calling Detach directly, because the lock is what makes
// it wait for a running ShutdownRequest.
void CVShutdownSinkDetach(CVShutdownSink* sink) {
    std::lock_guard lock(g_shutdownLock);
    sink->Detach();
}

void CVAdviseSink::OnDataChange(FORMATETC* format, STGMEDIUM* medium) {
    // The medium must carry a global memory block: only then is hGlobal the member in use.
    if (!format || !medium || medium->tymed != TYMED_HGLOBAL)
        return;
    HGLOBAL block = medium->hGlobal;
    const BYTE* data = static_cast<const BYTE*>(GlobalLock(block));
    if (!data)
        return;
    // GlobalSize may exceed the size asked for at allocation, so it bounds the reads but does not
    // tell where the stream ends. The block stays locked until parsing is done, as data points
    // into it.
    ParseOpcStream(format->cfFormat, data, GlobalSize(block));
    GlobalUnlock(block);
}

// Common part of OnDataChange and OnReadComplete, which must have checked the arrays, since they
// are indexed here without a test. Every known item is updated; results are collected only for an
// answer. With read false, transid 0 just updates items, while transid 7 also ends in
// RefreshCompleted.
HRESULT CVDataCallback::Values(bool read, DWORD transid, OPCHANDLE hGroup, HRESULT masterError,
                               DWORD count, OPCHANDLE* items, VARIANT* values, WORD* qualities,
                               FILETIME* timestamps, HRESULT* errors) {
    HandleScope scope;
    CVGroup* group = LookupGroup(hGroup);
    // A notification for a group that is already gone is no error to the server, so it gets S_OK.
    if (!group)
        return S_OK;
    // A read's answer, or a data change with a transaction id: the answer to a refresh.
    const bool answer = read || transid != 0;
    if (answer)
        LogEvent(15023, transid, static_cast<int>(count), group->name.c_str(),
                 static_cast<unsigned>(masterError));
    IoCompletion completion;
    completion.group = group;
    completion.path = IoPath::Async20;
    completion.transactionID = transid;
    completion.masterError = masterError;
    for (DWORD i = 0; i < count; ++i) {
        CVItem* item = ItemOf(group, items[i]);
        if (item)
            item->Update(values[i], qualities[i], timestamps[i]);
        if (!answer)
            continue;
        // An unknown item still gets a result, with a null item and the server's client handle, so
        // the answer has one entry for each of the count items.
        ItemIoResult result;
        result.item = item;
        result.clientHandle = items[i];
        result.error = errors[i];
        result.hasState = true;
        // The values belong to the caller, as in parameters do in COM, so they are not cleared
        // here, unlike the ones ParseData builds itself.
        result.value = VariantValue(values[i]);
        result.quality = qualities[i];
        result.hasTimestamp = true;
        result.timestamp = timestamps[i];
        completion.items.push_back(std::move(result));
    }
    if (CVHost* host = answer ? Host() : nullptr) {
        if (read)
            host->ReadCompleted(completion);
        else
            host->RefreshCompleted(completion);
    }
    return S_OK;
}

HRESULT CVDataCallback::OnDataChange(DWORD transid, OPCHANDLE group, HRESULT, HRESULT masterError,
                                     DWORD count, OPCHANDLE* items, VARIANT* values,
                                     WORD* qualities, FILETIME* timestamps, HRESULT* errors) {
    // A zero group handle, an empty notification or a missing array is refused before Values can
    // index it.
    if (!group || !count || !items || !values || !qualities || !timestamps || !errors)
        return E_INVALIDARG;
    return Values(false, transid, group, masterError, count, items, values, qualities, timestamps,
                  errors);
}

HRESULT CVDataCallback::OnReadComplete(DWORD transid, OPCHANDLE group, HRESULT, HRESULT masterError,
                                       DWORD count, OPCHANDLE* items, VARIANT* values,
                                       WORD* qualities, FILETIME* timestamps, HRESULT* errors) {
    if (!group || !count || !items || !values || !qualities || !timestamps || !errors)
        return E_INVALIDARG;
    // Passing true makes this an answer even when transid is 0, so the host is always given the
    // result if there is one.
    return Values(true, transid, group, masterError, count, items, values, qualities, timestamps,
                  errors);
}

// Has no values, qualities or timestamps to hand to Values, so it builds its own completion and
// updates no item. The masterError covers the whole write, while errors holds one code per item.
HRESULT CVDataCallback::OnWriteComplete(DWORD transid, OPCHANDLE hGroup, HRESULT masterError,
                                        DWORD count, OPCHANDLE* items, HRESULT* errors) {
    if (!hGroup || !count || !items || !errors)
        return E_INVALIDARG;
    HandleScope scope;
    CVGroup* group = LookupGroup(hGroup);
    if (!group)
        return S_OK;
    LogEvent(15011, transid, static_cast<int>(count), group->name.c_str(),
             static_cast<unsigned>(masterError));
    IoCompletion completion;
    completion.group = group;
    completion.path = IoPath::Async20;
    completion.transactionID = transid;
    completion.masterError = masterError;
    for (DWORD i = 0; i < count; ++i) {
        CVItem* item = ItemOf(group, items[i]);
        // The log entry needs the item's ID, so a failure of an unknown item shows only in the
        // completion.
        if (FAILED(errors[i]) && item)
            LogEvent(16015, item->itemID.c_str(), transid, static_cast<unsigned>(errors[i]));
        ItemIoResult result;
        result.item = item;
        result.clientHandle = items[i];
        result.error = errors[i];
        completion.items.push_back(std::move(result));
    }
    if (CVHost* host = Host())
        host->WriteCompleted(completion);
    return S_OK;
}

}  // namespace vistel
