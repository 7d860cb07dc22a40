// Marshaling of COM values into the byte form that calls carry: little-endian scalars, GUIDs,
// strings (null kept apart from empty), BSTRs, VARIANTs with arrays, memory blocks by content,
// clipboard formats by name, FORMATETC/STGMEDIUM, and interface pointers (as capabilities).
// The Reader checks every length against what arrived; a malformed message makes ok() false
// and the call fails with RPC_X_BAD_STUB_DATA instead of reading past the end.
#pragma once

#include <cstring>
#include <deque>
#include <string>

#include "platform/com/dataobject.h"
#include "platform/com/remoting/transport.h"
#include "platform/com/unknown.h"
#include "platform/types/bstr.h"
#include "platform/types/filetime.h"
#include "platform/types/variant.h"

namespace tx::remoting {

constexpr HRESULT RPC_X_BAD_STUB_DATA = static_cast<HRESULT>(0x800706F7);
constexpr HRESULT RPC_S_SERVER_UNAVAILABLE = static_cast<HRESULT>(0x800706BA);

class Writer {
public:
    explicit Writer(OutMessage& message) : m_(message) {}

    void U8(uint8_t v) { m_.data.push_back(v); }
    void U16(uint16_t v) { Raw(&v, 2); }
    void U32(uint32_t v) { Raw(&v, 4); }
    void I32(int32_t v) { Raw(&v, 4); }
    void U64(uint64_t v) { Raw(&v, 8); }
    void F32(float v) { Raw(&v, 4); }
    void F64(double v) { Raw(&v, 8); }
    void Guid(const GUID& g);
    void FileTime(const FILETIME& ft) {
        U32(ft.dwLowDateTime);
        U32(ft.dwHighDateTime);
    }
    // A NUL-terminated UTF-16 string; null travels as null.
    void Str(const OLECHAR* s);
    void Bstr(BSTR s);
    void Variant(const VARIANT& v);
    void Bytes(const void* data, size_t size);  // null with size 0 travels as null
    void Hglobal(HGLOBAL block);                // the block's content
    void Clipformat(CLIPFORMAT cf);             // registered formats by name
    void FormatEtc(const FORMATETC* f);         // null travels as null
    void Medium(const STGMEDIUM* m);            // TYMED_HGLOBAL and TYMED_NULL
    // An interface pointer of type iid (null allowed). A proxy goes back as its remote object.
    void Itf(IUnknown* p, REFIID iid);
    void Hr(HRESULT hr) { I32(hr); }

    template <class T, class F>
    void Array(const T* items, size_t count, F&& each) {
        U8(items ? 1 : 0);
        if (!items)
            return;
        U32(static_cast<uint32_t>(count));
        for (size_t i = 0; i < count; ++i)
            each(items[i]);
    }
    void U32Array(const DWORD* items, size_t count) {
        Array(items, count, [this](DWORD v) { U32(v); });
    }
    void HrArray(const HRESULT* items, size_t count) {
        Array(items, count, [this](HRESULT v) { I32(v); });
    }

private:
    void Raw(const void* p, size_t n) {
        if (n == 0)
            return;
        size_t at = m_.data.size();
        m_.data.resize(at + n);
        std::memcpy(m_.data.data() + at, p, n);
    }
    void VariantAt(const VARIANT& v, int depth);
    OutMessage& m_;
};

class Reader {
public:
    explicit Reader(InMessage& message) : m_(message) {}

    bool ok() const { return ok_; }
    void Fail() { ok_ = false; }
    size_t left() const { return m_.data.size() - pos_; }

    uint8_t U8() {
        uint8_t v = 0;
        Raw(&v, 1);
        return v;
    }
    uint16_t U16() {
        uint16_t v = 0;
        Raw(&v, 2);
        return v;
    }
    uint32_t U32() {
        uint32_t v = 0;
        Raw(&v, 4);
        return v;
    }
    int32_t I32() {
        int32_t v = 0;
        Raw(&v, 4);
        return v;
    }
    uint64_t U64() {
        uint64_t v = 0;
        Raw(&v, 8);
        return v;
    }
    float F32() {
        float v = 0;
        Raw(&v, 4);
        return v;
    }
    double F64() {
        double v = 0;
        Raw(&v, 8);
        return v;
    }
    HRESULT Hr() { return I32(); }
    GUID Guid();
    FILETIME FileTime() {
        FILETIME ft;
        ft.dwLowDateTime = U32();
        ft.dwHighDateTime = U32();
        return ft;
    }
    // A string owned by the reader, valid while it lives (for a stub's in arguments).
    const OLECHAR* StrTemp();
    // A CoTaskMemAlloc'd copy (for out arguments the caller frees).
    LPWSTR StrTask();
    BSTR Bstr();  // SysAllocString'd
    // Into an initialised or garbage VARIANT, which is overwritten (not cleared).
    void Variant(VARIANT* v);
    // A CoTaskMemAlloc'd copy; *size set; null for null.
    BYTE* BytesTask(DWORD* size);
    HGLOBAL Hglobal();
    CLIPFORMAT Clipformat();
    // Into *f (ptd is always null after travel); false when null travelled.
    bool FormatEtc(FORMATETC* f);
    void Medium(STGMEDIUM* m);
    // An interface pointer of type iid with a reference the caller releases (or null).
    IUnknown* Itf(REFIID iid);
    template <class T>
    T* ItfAs(REFIID iid) {
        return static_cast<T*>(Itf(iid));
    }

    // An array header: false for a null array; count checked against the bytes left, with
    // every element taking at least `minSize` bytes.
    bool ArrayHeader(uint32_t* count, size_t minSize = 1);
    // Reads a CoTaskMemAlloc'd array of count elements with `each(T&)`; null for null.
    template <class T, class F>
    T* ArrayTask(DWORD* count, F&& each, size_t minSize = 1) {
        uint32_t n = 0;
        if (count)
            *count = 0;
        if (!ArrayHeader(&n, minSize))
            return nullptr;
        T* items = static_cast<T*>(TaskAllocZero(sizeof(T) * (n ? n : 1)));
        if (!items) {
            Fail();
            return nullptr;
        }
        for (uint32_t i = 0; i < n; ++i)
            each(items[i]);
        if (count)
            *count = n;
        return items;
    }
    DWORD* U32ArrayTask(DWORD* count) {
        return ArrayTask<DWORD>(
            count, [this](DWORD& v) { v = U32(); }, 4);
    }
    HRESULT* HrArrayTask(DWORD* count = nullptr) {
        return ArrayTask<HRESULT>(
            count, [this](HRESULT& v) { v = I32(); }, 4);
    }
    static void* TaskAllocZero(size_t bytes);

private:
    void Raw(void* p, size_t n);
    void VariantAt(VARIANT* v, int depth);
    InMessage& m_;
    size_t pos_ = 0;
    bool ok_ = true;
    std::deque<std::u16string> temps_;
};

}  // namespace tx::remoting
