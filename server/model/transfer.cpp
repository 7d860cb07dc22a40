/*
 * Turns tags, groups and devices into a flat run of bytes and builds new objects from such bytes.
 * Each Read function takes the fields in the order its Write counterpart, or the serializer, put
 * them. Nothing in the bytes names a field or tells a tag list from a group or a device, so the
 * caller must pick the matching Deserialize function. Errors gather in the Reader instead of being
 * checked at each field, and data that is malformed, cut short or followed by extra bytes yields
 * no objects.
 */
#include "server/model/transfer.h"

#include "platform/archive/archive.h"
#include "platform/types/codepage.h"
#include "server/model/doc.h"

namespace {

// Nested groups deeper than this are refused when reading.
constexpr int kMaxDepth = 64;
// The smallest encoding of a tag: five empty strings and the fixed fields.
constexpr size_t kMinTagBytes = 5 + 4 + 2 * 5 + 1 + 2 + 4 + 8 * 4 + 4;
// An empty name takes 1 byte and the counts of tags and child groups take 2 bytes each, so a group
// needs at least 5.
constexpr size_t kMinGroupBytes = 1 + 2 + 2;

// The archive with the field widths of the transfer format.
class Writer {
public:
    void U8(BYTE v) { a_.WriteByte(v); }
    void U16(WORD v) { a_.WriteWord(v); }
    void U32(DWORD v) { a_.WriteDword(v); }
    void F64(double v) { a_.WriteDouble(v); }
    void Str(const std::string& s) { a_.WriteStringA(s); }
    void Count(size_t n) { a_.WriteCount(n); }
    std::vector<BYTE> Take() { return a_.Take(); }

private:
    tx::ArchiveWriter a_;
};

// Reads fields; after the first failure every read gives zero and ok() stays false.
class Reader {
public:
    explicit Reader(std::span<const BYTE> data) : a_(data.data(), data.size()) {}
    bool ok() const { return a_.ok() && !failed_; }
    bool AtEnd() const { return a_.AtEnd(); }

    BYTE U8() {
        BYTE v = 0;
        return a_.ReadByte(&v) ? v : 0;
    }
    WORD U16() {
        WORD v = 0;
        return a_.ReadWord(&v) ? v : 0;
    }
    DWORD U32() {
        DWORD v = 0;
        return a_.ReadDword(&v) ? v : 0;
    }
    double F64() {
        double v = 0;
        return a_.ReadDouble(&v) ? v : 0.0;
    }
    // Either string form; a UTF-16 string is converted to the ANSI code page.
    std::string Str() {
        std::string s;
        return a_.ReadStringA(&s) ? s : std::string();
    }
    // A count that the remaining data cannot hold is malformed.
    size_t Count(size_t minObjectBytes) {
        DWORD n = 0;
        if (!a_.ReadCount(&n))
            return 0;
        // Dividing avoids the overflow a product could have where size_t is 32 bits. With 130
        // bytes left and 62 per tag, 130 / 62 = 2, so a count of 2 passes and 3 fails before any
        // tag is read.
        if (n > a_.remaining() / minObjectBytes) {
            failed_ = true;
            return 0;
        }
        return n;
    }
    void Fail() { failed_ = true; }

private:
    tx::ArchiveReader a_;
    // Set for errors the archive itself does not see: a count too large or nesting too deep.
    bool failed_ = false;
};

// The order and width of these fields are the format, so a change here needs the same change in
// ReadTag and in kMinTagBytes. The tag's current Value is not written.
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

// Reads every field without checking each one, since a failed read gives zero or an empty string,
// and decides once at the end: null if the Reader has failed.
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

// Fills g in place, so after a failure g may be half filled and the caller must discard it. The
// outermost group has depth 0: 64 levels below it are accepted and the 65th fails.
bool ReadGroupPart(Reader& r, OTagGroup& g, int depth) {
    if (depth > kMaxDepth) {
        r.Fail();
        return false;
    }
    g.SetName(r.Str());
    size_t tags = r.Count(kMinTagBytes);
    for (size_t i = 0; i < tags && r.ok(); ++i) {
        // Even a tag that is then dropped has had its bytes consumed, so the next one starts at
        // the right place.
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
    // Tags gather here first, so a failure midway leaves the caller's list as it was; on success
    // they are appended to what it already holds.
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
    // Binding waits until the whole device has been read, so rejected data never reaches a driver.
    // With no doc, or no driver of that name, the device is still returned, without a binding from
    // here.
    if (doc) {
        if (ODriver* driver = doc->FindDriver(d->DriverName)) {
            d->BindDriver(driver);
            d->Rebind();
        }
    }
    return d;
}
