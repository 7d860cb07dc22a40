// The tag, setting and callback exports of the toolkit (the flat interface of tx_opcsvr.h).
#include <locale.h>
#include <wctype.h>
#include <clocale>
#include <cwctype>
#include <mutex>

#include "toolkit/toolkit_state.h"
#include "toolkit/tx_opcsvr.h"

using tx::TK;

namespace {

// {5C2A8E31-7F40-4B7D-9A6E-1D3C4B5A6F70}
constexpr GUID kToolkitId = {
    0x5C2A8E31, 0x7F40, 0x4B7D, {0x9A, 0x6E, 0x1D, 0x3C, 0x4B, 0x5A, 0x6F, 0x70}};

// Letters and digits of any script (as the Unicode tables class them), whatever the process's
// locale is.
bool IsAlnum(DWORD c) {
    // Created on the first call and kept for the life of the process, so later calls cost no
    // locale lookup. If the locale cannot be created, the test falls back to the process's current
    // one.
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return utf8 ? iswalnum_l(static_cast<wint_t>(c), utf8) != 0
                : std::iswalnum(static_cast<wint_t>(c)) != 0;
}

// Shared path of the two update exports that take a handle. With stampNow the timestamp pointer is
// ignored and may be null; without it a null timestamp is rejected before any tag is looked up.
HRESULT UpdateByHandle(DWORD hTag, VARIANT* value, WORD quality, const FILETIME* timestamp,
                       bool stampNow) {
    if (!value || (!stampNow && !timestamp)) {
        return E_INVALIDARG;
    }
    FILETIME ts;
    if (stampNow) {
        CoFileTimeNow(&ts);
    } else {
        ts = *timestamp;
    }
    // This result stands unless the lambda runs, so a handle for which WithTag calls nothing
    // reports an invalid argument.
    HRESULT hr = E_INVALIDARG;
    TK().db.WithTag(hTag, [&](tx::Tag* tag) { hr = tag->Update(value, quality, ts); });
    return hr;
}

// Same timestamp rules as UpdateByHandle, but the tag is found by name, and a null or empty name
// is refused first.
HRESULT UpdateByName(LPCWSTR name, VARIANT* value, WORD quality, const FILETIME* timestamp,
                     bool stampNow) {
    if (!name || !*name || !value || (!stampNow && !timestamp)) {
        return E_INVALIDARG;
    }
    FILETIME ts;
    if (stampNow) {
        CoFileTimeNow(&ts);
    } else {
        ts = *timestamp;
    }
    auto& db = TK().db;
    // Held from the lookup through the update, so that the tag pointer stays valid while it is
    // used. The time was taken before this, so a wait for the lock does not shift the stamp.
    std::lock_guard guard(db.lock());
    tx::Tag* tag = db.FindByName(name);
    if (!tag) {
        return E_INVALIDARG;
    }
    return tag->Update(value, quality, ts);
}

}  // namespace

extern "C" {

// The rate is in milliseconds and 10 is the lowest accepted: 9 fails and leaves the stored rate as
// it was.
HRESULT SetServerRate(DWORD milliseconds) {
    if (milliseconds < 10) {
        return E_INVALIDARG;
    }
    TK().serverRate.store(milliseconds);
    return S_OK;
}

// Letters and digits are refused because they could not be told apart from the text of a name. For
// example '.' (0x2E) is stored, while 'A' (0x41) and 0x10000 are rejected and the old delimiter
// stays.
HRESULT SetServerDelimiter(DWORD delimiter) {
    // A delimiter must be one UTF-16 unit; a wider value cannot be stored without truncation.
    if (delimiter > 0xFFFF || IsAlnum(delimiter)) {
        return E_INVALIDARG;
    }
    TK().delimiter.store(static_cast<char16_t>(delimiter));
    return S_OK;
}

// Any nonzero BOOL counts as true, not just TRUE.
void SetCaseSensitivity(BOOL caseSensitive) {
    TK().caseSensitive.store(caseSensitive != 0);
}

void SetServerState(DWORD state) {
    TK().serverState.store(state);
}

// A null vendorInfo keeps the earlier text, but the three version numbers are replaced on every
// call. To change only the text, pass the current numbers again.
HRESULT SetVendorInfo(LPCWSTR vendorInfo, WORD major, WORD minor, WORD build) {
    if (vendorInfo) {
        TK().SetVendorInfo(vendorInfo);
    }
    TK().majorVersion.store(major);
    TK().minorVersion.store(minor);
    TK().buildNumber.store(build);
    return S_OK;
}

// Each of these five setters fills its own single slot, so a later call replaces the earlier
// callback instead of adding a second one.
void EnableDeviceRead(TX_DEVICE_READ_PROC proc) {
    TK().deviceRead.store(proc);
}
void EnableDeviceWrite(TX_DEVICE_WRITE_PROC proc) {
    TK().deviceWrite.store(proc);
}
void EnableTagConnNotify(TX_TAG_CONN_PROC proc) {
    TK().tagConnNotify.store(proc);
}
void EnableClientConnNotify(TX_CLIENT_CONN_PROC proc) {
    TK().clientConnNotify.store(proc);
}
void EnableIfEventMsgNofity(TX_EVENT_MSG_PROC proc) {
    TK().eventMsg.store(proc);
}

// Passes no timestamp and true where CreateTagWithTimeStamp passes the caller's timestamp and
// false; otherwise both hand the same arguments to the database.
HRESULT CreateTag(LPCWSTR name, VARIANT* value, WORD quality, BOOL writable, DWORD userData,
                  DWORD* phTag) {
    return TK().db.CreateTag(name, value, quality, nullptr, true, writable, userData, phTag);
}

HRESULT CreateTagWithTimeStamp(LPCWSTR name, VARIANT* value, WORD quality,
                               const FILETIME* timestamp, BOOL writable, DWORD userData,
                               DWORD* phTag) {
    return TK().db.CreateTag(name, value, quality, timestamp, false, writable, userData, phTag);
}

HRESULT RemoveTag(DWORD hTag, BOOL force) {
    return TK().db.RemoveTag(hTag, force);
}

HRESULT RenameTag(DWORD hTag, LPCWSTR newName) {
    return TK().db.RenameTag(hTag, newName);
}

// Each null pointer means "leave this attribute alone", so a caller can change one without knowing
// the others. The database lock covers all the changes made by one call.
HRESULT SetTagInfo(DWORD hTag, const VARTYPE* type, const BOOL* writable, const DWORD* userData) {
    auto& db = TK().db;
    std::lock_guard guard(db.lock());
    tx::Tag* tag = db.FromHandle(hTag);
    if (!tag) {
        return E_INVALIDARG;
    }
    if (type) {
        tag->ChangeType(*type);
    }
    if (writable) {
        // Readable is set in both cases; the flag only adds or removes the write right.
        tag->SetAccessRights(*writable ? (tx::kAccessReadable | tx::kAccessWriteable)
                                       : tx::kAccessReadable);
    }
    if (userData) {
        tag->SetUserData(*userData);
    }
    return S_OK;
}

HRESULT SuspendTagUpdate(DWORD hTag, BOOL suspend) {
    auto& db = TK().db;
    std::lock_guard guard(db.lock());
    tx::Tag* tag = db.FromHandle(hTag);
    if (!tag) {
        return E_INVALIDARG;
    }
    tag->SetSuspended(suspend != 0);
    return S_OK;
}

// An unknown handle gives FALSE, the same answer as an existing tag with no references. The count
// is read under the database lock, but it may change as soon as the function returns.
BOOL IsTagInUse(DWORD hTag) {
    auto& db = TK().db;
    std::lock_guard guard(db.lock());
    tx::Tag* tag = db.FromHandle(hTag);
    return tag && tag->refCount() > 0 ? TRUE : FALSE;
}

HRESULT UpdateTag(DWORD hTag, VARIANT* value, WORD quality) {
    return UpdateByHandle(hTag, value, quality, nullptr, true);
}

HRESULT UpdateTagWithTimeStamp(DWORD hTag, VARIANT* value, WORD quality,
                               const FILETIME* timestamp) {
    return UpdateByHandle(hTag, value, quality, timestamp, false);
}

HRESULT UpdateTagByName(LPCWSTR name, VARIANT* value, WORD quality) {
    return UpdateByName(name, value, quality, nullptr, true);
}

HRESULT UpdateTagWithTimeStampByName(LPCWSTR name, VARIANT* value, WORD quality,
                                     const FILETIME* timestamp) {
    return UpdateByName(name, value, quality, timestamp, false);
}

// The result is copied into the caller's VARIANT. VariantCopy clears the destination first, so it
// must be initialized before the call, for example with VariantInit.
HRESULT ReadTag(DWORD hTag, VARIANT* value) {
    if (!value) {
        return E_INVALIDARG;
    }
    HRESULT hr = E_INVALIDARG;
    TK().db.WithTag(hTag, [&](tx::Tag* tag) {
        // The tag's own lock is held for the whole copy, since a string or array value is
        // duplicated from memory the tag owns.
        std::lock_guard tagGuard(tag->lock());
        hr = VariantCopy(value, &tag->value());
    });
    return hr;
}

// All three outputs are required. Value, quality and timestamp are read under one hold of the
// tag's lock so that they belong together; quality and timestamp are left untouched when copying
// the value fails.
HRESULT ReadTagWithTimeStamp(DWORD hTag, VARIANT* value, WORD* quality, FILETIME* timestamp) {
    if (!value || !quality || !timestamp) {
        return E_INVALIDARG;
    }
    HRESULT hr = E_INVALIDARG;
    TK().db.WithTag(hTag, [&](tx::Tag* tag) {
        std::lock_guard tagGuard(tag->lock());
        hr = VariantCopy(value, &tag->value());
        if (SUCCEEDED(hr)) {
            *quality = tag->quality();
            *timestamp = tag->timestamp();
        }
    });
    return hr;
}

// bufferChars counts UTF-16 units including the terminator. Text that does not fit is cut and the
// call still returns S_OK.
HRESULT GetErrorString(HRESULT code, LPWSTR buffer, DWORD bufferChars) {
    // A zero-sized buffer has no room even for the terminator.
    if (!buffer || bufferChars == 0) {
        return E_INVALIDARG;
    }
    std::u16string text = tx::ErrorText(code);
    // One unit is kept for the terminator: with bufferChars 8 and a text of 20 units, 7 are copied
    // and the zero goes to index 7; a text of 5 is copied whole.
    size_t n = std::min<size_t>(text.size(), bufferChars - 1);
    std::copy_n(text.data(), n, buffer);
    buffer[n] = 0;
    return S_OK;
}

// Goes through SYSTEMTIME, the form both conversion calls share. No time zone step is applied, so
// a UTC FILETIME gives a UTC date. A DATE counts days from 30 December 1899, so 1.5 is noon on the
// 31st.
HRESULT ConvertFileTimeToVBDate1(const FILETIME* ft, DATE* date) {
    if (!ft || !date) {
        return E_INVALIDARG;
    }
    SYSTEMTIME st;
    if (!FileTimeToSystemTime(ft, &st) || !SystemTimeToVariantTime(&st, date)) {
        return E_INVALIDARG;
    }
    return S_OK;
}

HRESULT ConvertVBDateToFileTime1(const DATE* date, FILETIME* ft) {
    if (!date || !ft) {
        return E_INVALIDARG;
    }
    SYSTEMTIME st;
    // The second conversion runs only if the first succeeded, so st is never read unfilled.
    if (!VariantTimeToSystemTime(*date, &st) || !SystemTimeToFileTime(&st, ft)) {
        return E_INVALIDARG;
    }
    return S_OK;
}

// The strings are literals with static lifetime: the caller may keep the pointers and must not
// free them.
void GetProductInfo(ProductInfo* info) {
    if (!info) {
        return;
    }
    info->fileName = u"TX_OPCSvr.dll";
    info->majorVersion = 2;
    info->minorVersion = 1;
    info->description = u"TX OPC DA2.0 Server Quick Development Toolkit";
    info->toolkitId = kToolkitId;
}

}  // extern "C"

// These checks pin the binary layout that callers of the flat interface rely on. With 8-byte
// pointers, the two WORDs end at 12 and padding moves description to 16; the 16-byte GUID at 24
// then ends at 40.
static_assert(offsetof(ProductInfo, fileName) == 0);
static_assert(offsetof(ProductInfo, majorVersion) == 8);
static_assert(offsetof(ProductInfo, minorVersion) == 10);
static_assert(offsetof(ProductInfo, description) == 16);
static_assert(offsetof(ProductInfo, toolkitId) == 24);
static_assert(sizeof(ProductInfo) == 40);
