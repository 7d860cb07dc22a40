/*
 * Turns COM values into the bytes and interface list of a message, and back. Writer and Reader
 * methods work in pairs that must agree on field order and width, since the stream names no
 * fields: a change on one side needs the same change on the other. Nullable values start with a
 * presence byte, and interface pointers travel as an index into the message's caps. Writers only
 * append; the Reader moves one position forward and keeps one failure flag that stays set, so a
 * stub can decode all its arguments and test ok() once at the end.
 */
#include "platform/com/remoting/wire.h"

#include <cstring>

#include "platform/com/remoting/com_remoting.h"
#include "platform/types/taskmem.h"

namespace tx::remoting {

namespace {

// The outermost value has depth 0, so depth 8 still travels; the Writer sends a value at depth 9
// as VT_EMPTY, which the Reader accepts.
constexpr int kMaxDepth = 8;  // VARIANT arrays of VARIANTs nest at most this deep

// Size of one element of a scalar type on the wire and in memory; 0 for types not carried as
// raw bytes (strings and variants travel element by element).
size_t ScalarSize(VARTYPE vt) {
    // In memory these two hold pointers, which would mean nothing in the peer process.
    return vt == VT_BSTR || vt == VT_VARIANT ? 0 : VarTypeSize(vt);
}

}  // namespace

void* Reader::TaskAllocZero(size_t bytes) {
    void* p = CoTaskMemAlloc(bytes);
    if (p)
        std::memset(p, 0, bytes);
    return p;
}

void Writer::Guid(const GUID& g) {
    U32(g.Data1);
    U16(g.Data2);
    U16(g.Data3);
    Raw(g.Data4, 8);
}

GUID Reader::Guid() {
    GUID g{};
    g.Data1 = U32();
    g.Data2 = U16();
    g.Data3 = U16();
    Raw(g.Data4, 8);
    return g;
}

// The count leaves out the terminator: null takes 1 byte, an empty string 5 (presence and count),
// and "AB" 1 + 4 + 4 = 9.
void Writer::Str(const OLECHAR* s) {
    if (!s) {
        U8(0);
        return;
    }
    size_t n = std::char_traits<char16_t>::length(s);
    U8(1);
    U32(static_cast<uint32_t>(n));
    Raw(s, n * 2);
}

void Writer::Bstr(BSTR s) {
    if (!s) {
        U8(0);
        return;
    }
    // The stored length is used instead of a search for NUL, so a BSTR with embedded NULs arrives
    // whole.
    UINT n = SysStringLen(s);
    U8(1);
    U32(n);
    Raw(s, n * 2);
}

void Reader::Raw(void* p, size_t n) {
    // After one failure, later reads fail too, even if enough bytes are left. The target is
    // zeroed, so callers never see uninitialised memory, and a zero presence byte makes later
    // nullable values read as null.
    if (!ok_ || left() < n) {
        ok_ = false;
        std::memset(p, 0, n);
        return;
    }
    std::memcpy(p, m_.data.data() + pos_, n);
    pos_ += n;
}

const OLECHAR* Reader::StrTemp() {
    uint32_t n = 0;
    if (!ArrayHeader(&n, 2))  // a string travels as an array of UTF-16 units
        return nullptr;
    // A deque keeps earlier strings in place when it grows, so pointers already handed out stay
    // valid.
    std::u16string& s = temps_.emplace_back(n, u'\0');
    Raw(s.data(), n * 2);
    return s.c_str();
}

LPWSTR Reader::StrTask() {
    uint32_t n = 0;
    if (!ArrayHeader(&n, 2))  // a string travels as an array of UTF-16 units
        return nullptr;
    auto* s = static_cast<LPWSTR>(CoTaskMemAlloc((n + 1) * 2));
    if (!s) {
        ok_ = false;
        return nullptr;
    }
    Raw(s, n * 2);
    s[n] = 0;
    return s;
}

BSTR Reader::Bstr() {
    uint32_t n = 0;
    if (!ArrayHeader(&n, 2))  // a string travels as an array of UTF-16 units
        return nullptr;
    BSTR s = SysAllocStringLen(nullptr, n);
    if (!s) {
        ok_ = false;
        return nullptr;
    }
    Raw(s, n * 2);
    return s;
}

void Writer::Variant(const VARIANT& v) {
    VariantAt(v, 0);
}

void Writer::VariantAt(const VARIANT& v, int depth) {
    VARTYPE vt = v.vt;
    if ((vt & VT_BYREF) || depth > kMaxDepth) {
        U16(VT_EMPTY);  // references do not travel; the receiver sees an empty value
        return;
    }
    if (vt & VT_ARRAY) {
        SAFEARRAY* psa = v.parray;
        VARTYPE base = vt & VT_TYPEMASK;
        size_t size = ScalarSize(base);
        // Decided before the type is written, because nothing appended can be taken back.
        if (!psa || (size == 0 && base != VT_BSTR && base != VT_VARIANT)) {
            U16(VT_EMPTY);
            return;
        }
        U16(vt);
        U16(psa->cDims);
        size_t total = 1;
        for (USHORT d = 0; d < psa->cDims; ++d) {
            I32(psa->rgsabound[d].lLbound);
            U32(psa->rgsabound[d].cElements);
            // The elements follow as one flat run in memory order: bounds of 2 and 3 give 6
            // elements.
            total *= psa->rgsabound[d].cElements;
        }
        void* data = nullptr;
        SafeArrayAccessData(psa, &data);
        if (base == VT_BSTR) {
            for (size_t i = 0; i < total; ++i)
                Bstr(static_cast<BSTR*>(data)[i]);
        } else if (base == VT_VARIANT) {
            for (size_t i = 0; i < total; ++i)
                VariantAt(static_cast<VARIANT*>(data)[i], depth + 1);
        } else {
            Raw(data, total * size);
        }
        SafeArrayUnaccessData(psa);
        return;
    }
    switch (vt) {
        case VT_EMPTY:
        case VT_NULL:
            U16(vt);
            return;
        case VT_BSTR:
            U16(vt);
            Bstr(v.bstrVal);
            return;
        default:
            break;
    }
    size_t size = ScalarSize(vt);
    if (size == 0) {
        U16(VT_EMPTY);
        return;
    }
    U16(vt);
    // The scalar members of the union share one address, so this copies whichever is in use; a
    // VT_I2 sends just 2 bytes.
    Raw(&v.llVal, size);
}

void Reader::Variant(VARIANT* v) {
    VariantAt(v, 0);
}

void Reader::VariantAt(VARIANT* v, int depth) {
    // Comes first so that the early returns below leave a VT_EMPTY value the caller can clear.
    VariantInit(v);
    VARTYPE vt = U16();
    if (!ok_)
        return;
    // Only plain values and arrays of them travel: any other flag (VT_VECTOR, VT_BYREF, the
    // reserved bits) names a layout this side would not free, so the message is refused.
    if (vt & ~(VT_ARRAY | VT_TYPEMASK)) {
        ok_ = false;
        return;
    }
    if (vt & VT_ARRAY) {
        VARTYPE base = vt & VT_TYPEMASK;
        size_t size = ScalarSize(base);
        USHORT dims = U16();
        if (depth > kMaxDepth || dims == 0 || dims > 8 ||
            (size == 0 && base != VT_BSTR && base != VT_VARIANT)) {
            ok_ = false;
            return;
        }
        SAFEARRAYBOUND bounds[8];
        // Checking after each factor keeps the product small enough not to overflow 64 bits, and
        // refuses false bounds before anything is allocated: with 100 bytes left, bounds of 10 and
        // 20 make 200 and fail.
        uint64_t total = 1;
        for (USHORT d = 0; d < dims; ++d) {
            bounds[d].lLbound = I32();
            bounds[d].cElements = U32();
            total *= bounds[d].cElements;
            if (total > left()) {  // every element takes at least one byte
                ok_ = false;
                return;
            }
        }
        if (!ok_)
            return;
        SAFEARRAY* psa = SafeArrayCreate(base, dims, bounds);
        if (!psa) {
            ok_ = false;
            return;
        }
        void* data = nullptr;
        SafeArrayAccessData(psa, &data);
        if (base == VT_BSTR) {
            for (uint64_t i = 0; i < total && ok_; ++i)
                static_cast<BSTR*>(data)[i] = Bstr();
        } else if (base == VT_VARIANT) {
            for (uint64_t i = 0; i < total && ok_; ++i)
                VariantAt(&static_cast<VARIANT*>(data)[i], depth + 1);
        } else {
            // The bounds loop assumed one byte per element; the full size is checked here, so 100
            // doubles with 100 bytes left fail and leave zeros.
            Raw(data, total * size);
        }
        SafeArrayUnaccessData(psa);
        // Set even if an element failed, so that clearing the VARIANT frees the array and the
        // elements already read.
        v->vt = vt;
        v->parray = psa;
        return;
    }
    switch (vt) {
        case VT_EMPTY:
        case VT_NULL:
            v->vt = vt;
            return;
        case VT_BSTR:
            v->bstrVal = Bstr();
            v->vt = VT_BSTR;
            return;
        default:
            break;
    }
    size_t size = ScalarSize(vt);
    if (size == 0) {
        // Without a known size the next field could not be found, so reading cannot go on.
        ok_ = false;
        return;
    }
    Raw(&v->llVal, size);
    v->vt = vt;
}

void Writer::Bytes(const void* data, size_t size) {
    if (!data) {
        U8(0);
        return;
    }
    U8(1);
    U32(static_cast<uint32_t>(size));
    Raw(data, size);
}

BYTE* Reader::BytesTask(DWORD* size) {
    *size = 0;
    uint32_t n = 0;
    if (!ArrayHeader(&n, 1))
        return nullptr;
    // An empty block still gets a non-null pointer, which keeps it apart from null.
    auto* p = static_cast<BYTE*>(CoTaskMemAlloc(n ? n : 1));
    if (!p) {
        ok_ = false;
        return nullptr;
    }
    Raw(p, n);
    *size = n;
    return p;
}

void Writer::Hglobal(HGLOBAL block) {
    void* data = block ? GlobalLock(block) : nullptr;
    if (!data) {
        U8(0);
        return;
    }
    Bytes(data, GlobalSize(block));
    GlobalUnlock(block);
}

HGLOBAL Reader::Hglobal() {
    if (!U8())
        return nullptr;
    uint32_t n = U32();
    // Checked before allocating, so an announced size cannot claim more memory than the bytes that
    // arrived.
    if (!ok_ || left() < n) {
        ok_ = false;
        return nullptr;
    }
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, n);
    void* data = block ? GlobalLock(block) : nullptr;
    if (!data) {
        if (block)
            GlobalFree(block);
        ok_ = false;
        return nullptr;
    }
    Raw(data, n);
    GlobalUnlock(block);
    return block;
}

void Writer::Clipformat(CLIPFORMAT cf) {
    std::u16string name;
    // Numbers from 0xC000 up are assigned at run time and may differ in the peer, so the name
    // travels and is registered again there. Predefined formats, and those without a name, go by
    // number.
    if (cf >= 0xC000)
        name = ClipboardFormatName(cf);
    if (name.empty()) {
        U8(0);
        U16(cf);
        return;
    }
    U8(1);
    Str(name.c_str());
}

CLIPFORMAT Reader::Clipformat() {
    if (!U8())
        return U16();
    const OLECHAR* name = StrTemp();
    if (!name) {
        ok_ = false;
        return 0;
    }
    return static_cast<CLIPFORMAT>(RegisterClipboardFormatName(name));
}

void Writer::FormatEtc(const FORMATETC* f) {
    U8(f ? 1 : 0);
    if (!f)
        return;
    Clipformat(f->cfFormat);
    U32(f->dwAspect);
    I32(f->lindex);
    U32(f->tymed);
}

// False means either null or a malformed message; ok() tells them apart.
bool Reader::FormatEtc(FORMATETC* f) {
    *f = FORMATETC{};
    if (!U8())
        return false;
    f->cfFormat = Clipformat();
    f->ptd = nullptr;
    f->dwAspect = U32();
    f->lindex = I32();
    f->tymed = U32();
    return ok_;
}

void Writer::Medium(const STGMEDIUM* m) {
    if (!m || m->tymed != TYMED_HGLOBAL) {
        U32(TYMED_NULL);
        return;
    }
    U32(TYMED_HGLOBAL);
    Hglobal(m->hGlobal);
}

// The other fields stay zero, so there is no pUnkForRelease and the receiver owns the new block.
void Reader::Medium(STGMEDIUM* m) {
    *m = STGMEDIUM{};
    DWORD tymed = U32();
    if (tymed == TYMED_HGLOBAL) {
        m->tymed = TYMED_HGLOBAL;
        m->hGlobal = Hglobal();
    } else if (tymed != TYMED_NULL) {
        ok_ = false;
    }
}

void Writer::Itf(IUnknown* p, REFIID iid) {
    // The index is the position the push below will fill: the third non-null pointer of a message
    // gets 2.
    I32(p ? static_cast<int32_t>(m_.caps.size()) : -1);
    if (!p)
        return;
    Guid(iid);
    m_.caps.push_back(MarshalInterface(p));
}

IUnknown* Reader::Itf(REFIID iid) {
    int32_t index = I32();
    if (index < 0)
        return nullptr;
    GUID declared = Guid();
    if (!ok_ || static_cast<size_t>(index) >= m_.caps.size()) {
        ok_ = false;
        return nullptr;
    }
    // A caller that passes GUID_NULL leaves the choice to the sender and gets the interface type
    // declared in the message. A null result here does not clear ok_.
    IUnknown* p = UnmarshalInterface(m_.caps[index], IsEqualGUID(iid, GUID_NULL) ? declared : iid);
    return p;
}

bool Reader::ArrayHeader(uint32_t* count, size_t minSize) {
    *count = 0;
    if (!U8())
        return false;
    uint32_t n = U32();
    // Dividing avoids the overflow that multiplying n could cause: with 9 bytes left and 2 per
    // element, 9 / 2 = 4, so a count of 5 is refused. A minSize of 0 skips the check.
    if (!ok_ || (minSize && left() / minSize < n)) {
        ok_ = false;
        return false;
    }
    *count = n;
    return true;
}

}  // namespace tx::remoting
