#include "server/model/transfer.h"

#include <cstring>

#include "platform/types/codepage.h"
#include "server/model/doc.h"

namespace {

// Nested groups deeper than this are refused when reading.
constexpr int kMaxDepth = 64;
// The smallest encoding of a tag: five empty strings and the fixed fields.
constexpr size_t kMinTagBytes = 5 + 4 + 2 * 5 + 1 + 2 + 4 + 8 * 4 + 4;
constexpr size_t kMinGroupBytes = 1 + 2 + 2;

class Writer {
public:
    void U8(BYTE v) { out_.push_back(v); }
    void U16(WORD v) {
        U8(static_cast<BYTE>(v));
        U8(static_cast<BYTE>(v >> 8));
    }
    void U32(DWORD v) {
        U16(static_cast<WORD>(v));
        U16(static_cast<WORD>(v >> 16));
    }
    void F64(double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        U32(static_cast<DWORD>(bits));
        U32(static_cast<DWORD>(bits >> 32));
    }
    // The framework's length prefix for a multibyte string.
    void Str(const std::string& s) {
        size_t n = s.size();
        if (n < 0xFF) {
            U8(static_cast<BYTE>(n));
        } else if (n < 0xFFFE) {
            U8(0xFF);
            U16(static_cast<WORD>(n));
        } else {
            U8(0xFF);
            U16(0xFFFF);
            U32(static_cast<DWORD>(n));
        }
        out_.insert(out_.end(), s.begin(), s.end());
    }
    void Count(size_t n) {
        if (n < 0xFFFF) {
            U16(static_cast<WORD>(n));
        } else {
            U16(0xFFFF);
            U32(static_cast<DWORD>(n));
        }
    }
    std::vector<BYTE> Take() { return std::move(out_); }

private:
    std::vector<BYTE> out_;
};

class Reader {
public:
    explicit Reader(std::span<const BYTE> data) : data_(data) {}
    bool ok() const { return ok_; }
    size_t left() const { return data_.size() - pos_; }
    bool AtEnd() const { return pos_ == data_.size(); }

    BYTE U8() {
        if (!Need(1))
            return 0;
        return data_[pos_++];
    }
    WORD U16() {
        WORD lo = U8();
        return static_cast<WORD>(lo | (U8() << 8));
    }
    DWORD U32() {
        DWORD lo = U16();
        return lo | (static_cast<DWORD>(U16()) << 16);
    }
    double F64() {
        uint64_t lo = U32();
        uint64_t bits = lo | (static_cast<uint64_t>(U32()) << 32);
        double v;
        std::memcpy(&v, &bits, 8);
        return v;
    }
    std::string Str() {
        bool wide = false;
        size_t n = Length();
        // A UTF-16 string carries the marker 0xFF 0xFFFE before its own length.
        if (ok_ && n == 0xFFFE) {
            wide = true;
            n = Length();
        }
        if (!ok_)
            return std::string();
        size_t bytes = wide ? n * 2 : n;
        if (!Need(bytes))
            return std::string();
        const BYTE* p = data_.data() + pos_;
        pos_ += bytes;
        if (!wide)
            return std::string(reinterpret_cast<const char*>(p), n);
        std::u16string text(n, u'\0');
        for (size_t i = 0; i < n; ++i) {
            text[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
        }
        return WideToMultiByte(text);
    }
    size_t Count(size_t minObjectBytes) {
        size_t n = U16();
        if (n == 0xFFFF)
            n = U32();
        // A count that the remaining data cannot hold is malformed.
        if (ok_ && n > left() / minObjectBytes)
            ok_ = false;
        return ok_ ? n : 0;
    }
    void Fail() { ok_ = false; }

private:
    // Length prefix; the marker 0xFFFE is returned as such.
    size_t Length() {
        size_t n = U8();
        if (n < 0xFF)
            return n;
        n = U16();
        if (n == 0xFFFE)
            return n;
        if (n < 0xFFFF)
            return n;
        return U32();
    }
    bool Need(size_t n) {
        if (!ok_ || n > left()) {
            ok_ = false;
            return false;
        }
        return true;
    }
    std::span<const BYTE> data_;
    size_t pos_ = 0;
    bool ok_ = true;
};

void WriteTag(Writer& w, const OTag& t) {
    w.Str(t.Name());
    w.Str(t.RegName);
    w.Str(t.DataType);
    w.U32(static_cast<DWORD>(t.Writable));
    w.Str(t.Description);
    w.Str(t.Unit);
    w.U16(t.RegID);
    w.U16(t.DataLength);
    w.U16(t.TypeID);
    w.U16(t.Addr);
    w.U16(t.SubAddr);
    w.U8(t.ShiftAddr);
    w.U16(t.Options);
    w.U32(static_cast<DWORD>(t.EnableProcessing));
    w.F64(t.MinRawRange);
    w.F64(t.MaxRawRange);
    w.F64(t.MinEngRange);
    w.F64(t.MaxEngRange);
    w.U32(t.SimType);
}

std::unique_ptr<OTag> ReadTag(Reader& r) {
    auto t = std::make_unique<OTag>();
    t->SetName(r.Str());
    t->RegName = r.Str();
    t->DataType = r.Str();
    t->Writable = static_cast<BOOL>(r.U32());
    t->Description = r.Str();
    t->Unit = r.Str();
    t->RegID = r.U16();
    t->DataLength = r.U16();
    t->TypeID = r.U16();
    t->Addr = r.U16();
    t->SubAddr = r.U16();
    t->ShiftAddr = r.U8();
    t->Options = r.U16();
    t->EnableProcessing = static_cast<BOOL>(r.U32());
    t->MinRawRange = r.F64();
    t->MaxRawRange = r.F64();
    t->MinEngRange = r.F64();
    t->MaxEngRange = r.F64();
    t->SimType = r.U32();
    // The value has the tag's type and no content until the tag is read; a type that holds
    // pointers other than a string is not taken from outside data.
    switch (t->TypeID) {
        case VT_I1:
        case VT_I2:
        case VT_I4:
        case VT_R4:
        case VT_R8:
        case VT_DATE:
        case VT_BSTR:
        case VT_BOOL:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
            t->Value.vt = t->TypeID;
            break;
        default:
            break;
    }
    return r.ok() ? std::move(t) : nullptr;
}

void WriteGroupPart(Writer& w, const OTagGroup& g) {
    w.Str(g.Name());
    w.Count(g.Tags().size());
    for (const OTag* t : g.Tags())
        WriteTag(w, *t);
    w.Count(g.Groups().size());
    for (const auto& child : g.Groups())
        WriteGroupPart(w, *child);
}

bool ReadGroupPart(Reader& r, OTagGroup& g, int depth) {
    if (depth > kMaxDepth) {
        r.Fail();
        return false;
    }
    g.SetName(r.Str());
    size_t tags = r.Count(kMinTagBytes);
    for (size_t i = 0; i < tags && r.ok(); ++i) {
        auto t = ReadTag(r);
        // A second tag of one name in a list is dropped.
        if (t)
            g.InsertTag(t);
    }
    size_t groups = r.Count(kMinGroupBytes);
    for (size_t i = 0; i < groups && r.ok(); ++i) {
        auto child = std::make_unique<OTagGroup>();
        OTagGroup* raw = child.get();
        g.AppendGroup(std::move(child));
        if (!ReadGroupPart(r, *raw, depth + 1))
            return false;
    }
    return r.ok();
}

void WriteDevicePart(Writer& w, const ODevice& d) {
    w.U32(d.Address);
    w.U32(d.TimeOut);
    w.U32(static_cast<DWORD>(d.WordSwap));
    w.U32(static_cast<DWORD>(d.IsPacket));
    w.Str(d.DriverName);
    w.U32(static_cast<DWORD>(d.IsSimulate));
    WriteGroupPart(w, d);
}

}  // namespace

std::vector<BYTE> SerializeTags(const std::vector<const OTag*>& tags) {
    Writer w;
    w.Count(tags.size());
    for (const OTag* t : tags)
        WriteTag(w, *t);
    return w.Take();
}

bool DeserializeTags(std::span<const BYTE> data, std::vector<std::unique_ptr<OTag>>& tags) {
    Reader r(data);
    std::vector<std::unique_ptr<OTag>> out;
    size_t n = r.Count(kMinTagBytes);
    for (size_t i = 0; i < n && r.ok(); ++i) {
        auto t = ReadTag(r);
        if (t)
            out.push_back(std::move(t));
    }
    if (!r.ok() || !r.AtEnd())
        return false;
    for (auto& t : out)
        tags.push_back(std::move(t));
    return true;
}

std::vector<BYTE> SerializeGroup(const OTagGroup& group) {
    Writer w;
    WriteGroupPart(w, group);
    return w.Take();
}

std::vector<BYTE> SerializeDevice(const ODevice& device) {
    Writer w;
    WriteDevicePart(w, device);
    return w.Take();
}

std::unique_ptr<OTagGroup> DeserializeGroup(std::span<const BYTE> data) {
    Reader r(data);
    auto g = std::make_unique<OTagGroup>();
    if (!ReadGroupPart(r, *g, 0) || !r.AtEnd())
        return nullptr;
    return g;
}

std::unique_ptr<ODevice> DeserializeDevice(std::span<const BYTE> data, CDoc* doc) {
    Reader r(data);
    auto d = std::make_unique<ODevice>();
    d->Address = r.U32();
    d->TimeOut = r.U32();
    d->WordSwap = static_cast<BOOL>(r.U32());
    d->IsPacket = static_cast<BOOL>(r.U32());
    d->DriverName = r.Str();
    d->IsSimulate = static_cast<BOOL>(r.U32());
    if (!r.ok() || !ReadGroupPart(r, *d, 0) || !r.AtEnd())
        return nullptr;
    if (doc) {
        if (ODriver* driver = doc->FindDriver(d->DriverName)) {
            d->BindDriver(driver);
            d->Rebind();
        }
    }
    return d;
}
