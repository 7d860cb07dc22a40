// Fuzz target for the binary archive reader. The input's first byte picks the code page of 8-bit
// strings (GBK, the process's ANSI code page set to GBK, or UTF-8); the rest is the archive,
// read as a tagged stream: a byte chooses the next field (integers, reals, byte blocks, counts,
// strings of either form) and the field follows. Every read is checked against an independent
// decoder of the format: the value, the position it leaves, and that a failed read leaves its
// target unchanged and makes every later read fail without moving.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/archive/archive.h"
#include "platform/types/codepage.h"

namespace {

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "archive check failed: %s\n", what);
        std::abort();
    }
}

// The format, decoded from the bytes as the archive's header describes it.
class Model {
public:
    Model(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool Fixed(size_t n, uint64_t* v) {
        if (!ok_ || n > size_ - pos_)
            return ok_ = false;
        uint64_t r = 0;
        for (size_t i = 0; i < n; ++i)
            r |= static_cast<uint64_t>(data_[pos_ + i]) << (8 * i);
        pos_ += n;
        *v = r;
        return true;
    }
    bool Bytes(size_t n, const uint8_t** p) {
        if (!ok_ || n > size_ - pos_)
            return ok_ = false;
        *p = data_ + pos_;
        pos_ += n;
        return true;
    }
    bool Count(uint64_t* n) {
        uint64_t w;
        if (!Fixed(2, &w))
            return false;
        if (w < 0xFFFF)
            return *n = w, true;
        return Fixed(4, n);
    }
    // A string's characters: 8-bit bytes, or UTF-16 code units.
    bool String(bool* wide, std::string* narrow, std::u16string* units) {
        uint64_t b, w, d;
        *wide = false;
        if (!Fixed(1, &b))
            return false;
        size_t n;
        if (b < 0xFF) {
            n = b;
        } else {
            if (!Fixed(2, &w))
                return false;
            if (w == 0xFFFE) {
                *wide = true;
                if (!Fixed(1, &b))
                    return false;
                if (b < 0xFF) {
                    n = b;
                    return Body(*wide, n, narrow, units);
                }
                if (!Fixed(2, &w))
                    return false;
            }
            if (w < 0xFFFF) {
                n = w;
            } else {
                if (!Fixed(4, &d) || d == 0xFFFFFFFF)
                    return ok_ = false;
                n = d;
            }
        }
        return Body(*wide, n, narrow, units);
    }
    bool ok() const { return ok_; }
    size_t pos() const { return pos_; }

private:
    bool Body(bool wide, size_t n, std::string* narrow, std::u16string* units) {
        const uint8_t* p;
        if (!Bytes(wide ? 2 * n : n, &p))
            return false;
        if (wide) {
            units->resize(n);
            for (size_t i = 0; i < n; ++i)
                (*units)[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
        } else {
            narrow->assign(reinterpret_cast<const char*>(p), n);
        }
        return true;
    }
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};

enum Field {
    kByte,
    kChar,
    kWord,
    kShort,
    kDword,
    kLong,
    kBool,
    kUInt64,
    kInt64,
    kFloat,
    kDouble,
    kBytes,
    kString,
    kStringA,
    kCount,
    kFields
};

const size_t kWidth[] = {1, 1, 2, 2, 4, 4, 4, 8, 8, 4, 8};

// Reads one fixed-width field through the reader into `out` (pre-filled by the caller).
bool ReadFixed(tx::ArchiveReader& r, int field, uint64_t* out) {
    switch (field) {
        case kByte:
            return r.ReadByte(reinterpret_cast<BYTE*>(out));
        case kChar:
            return r.ReadChar(reinterpret_cast<char*>(out));
        case kWord:
            return r.ReadWord(reinterpret_cast<WORD*>(out));
        case kShort:
            return r.ReadShort(reinterpret_cast<SHORT*>(out));
        case kDword:
            return r.ReadDword(reinterpret_cast<DWORD*>(out));
        case kLong:
            return r.ReadLong(reinterpret_cast<LONG*>(out));
        case kBool:
            return r.ReadBool(reinterpret_cast<BOOL*>(out));
        case kUInt64:
            return r.ReadUInt64(reinterpret_cast<ULONGLONG*>(out));
        case kInt64:
            return r.ReadInt64(reinterpret_cast<LONGLONG*>(out));
        case kFloat:
            return r.ReadFloat(reinterpret_cast<float*>(out));
        case kDouble:
            return r.ReadDouble(reinterpret_cast<double*>(out));
        default:
            return false;
    }
}

constexpr uint64_t kSentinel = 0xA5A5A5A5A5A5A5A5ull;
const std::u16string kWideSentinel = u"unchanged";
const std::string kNarrowSentinel = "unchanged";

// Reads `field` through the reader and the model and compares them. `arg` sizes a byte block.
// Returns whether the read succeeded.
bool Step(tx::ArchiveReader& r, Model& m, int field, size_t arg, UINT codePage) {
    bool before = r.ok();
    size_t pos = r.position();
    bool ok = false;
    if (field < kBytes) {
        uint64_t got = kSentinel, want = 0;
        ok = ReadFixed(r, field, &got);
        Check(ok == m.Fixed(kWidth[field], &want), "fixed field: result as decoded");
        if (ok) {
            uint64_t mask = kWidth[field] == 8 ? ~0ull : (1ull << (8 * kWidth[field])) - 1;
            Check((got & mask) == want, "fixed field: value as decoded");
            Check((got & ~mask) == (kSentinel & ~mask), "fixed field: no byte beyond its width");
        } else {
            Check(got == kSentinel, "failed fixed read leaves its target");
        }
    } else if (field == kBytes) {
        // The block is at most a little longer than what is left, so a read past the end is tried.
        size_t n = arg % (r.remaining() + 3);
        std::vector<uint8_t> got(n + 1, 0xA5);
        const uint8_t* want = nullptr;
        ok = r.ReadBytes(got.data(), n);
        Check(ok == m.Bytes(n, &want), "byte block: result as decoded");
        if (ok)
            Check(std::memcmp(got.data(), want, n) == 0, "byte block: content");
        for (size_t i = ok ? n : 0; i <= n; ++i)
            Check(got[i] == 0xA5, "byte block: nothing written beyond what was read");
    } else if (field == kCount) {
        DWORD got = 0xA5A5A5A5;
        uint64_t want = 0;
        ok = r.ReadCount(&got);
        Check(ok == m.Count(&want), "count: result as decoded");
        Check(ok ? got == want : got == 0xA5A5A5A5, "count: value, or target left as it was");
    } else {
        bool wide = false;
        std::string narrow;
        std::u16string units;
        bool decoded = m.String(&wide, &narrow, &units);
        if (field == kString) {
            std::u16string got = kWideSentinel;
            ok = r.ReadString(&got);
            Check(ok == decoded, "string: result as decoded");
            if (ok) {
                Check(got == (wide ? units : MultiByteToWide(narrow, codePage)), "string: text");
                // The writer's encoding of the text reads back as the same text.
                tx::ArchiveWriter w;
                w.WriteString(got);
                tx::ArchiveReader again(w.data(), codePage);
                std::u16string back;
                Check(again.ReadString(&back) && back == got && again.AtEnd(),
                      "string: written again, reads back");
            } else {
                Check(got == kWideSentinel, "failed string read leaves its target");
            }
        } else {
            std::string got = kNarrowSentinel;
            ok = r.ReadStringA(&got);
            Check(ok == decoded, "8-bit string: result as decoded");
            if (ok) {
                Check(got == (wide ? WideToMultiByte(units, codePage) : narrow),
                      "8-bit string: bytes");
                tx::ArchiveWriter w;
                w.WriteStringA(got);
                tx::ArchiveReader again(w.data(), codePage);
                std::string back;
                Check(again.ReadStringA(&back) && back == got && again.AtEnd(),
                      "8-bit string: written again, reads back");
            } else {
                Check(got == kNarrowSentinel, "failed 8-bit string read leaves its target");
            }
        }
    }
    Check(r.ok() == m.ok(), "ok() as decoded");
    if (!ok) {
        Check(!r.ok(), "a failed read clears ok()");
        if (!before)
            Check(r.position() == pos, "a read after a failure does not move");
    } else {
        Check(before, "no read succeeds after a failure");
        Check(r.position() == m.pos(), "position as decoded");
    }
    Check(r.AtEnd() == (r.remaining() == 0), "AtEnd() when nothing remains");
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    SetProcessAnsiCodePage(CP_GBK);
    static const UINT kCodePages[] = {CP_GBK, CP_ACP, CP_UTF8};
    UINT codePage = kCodePages[data[0] % 3];
    // An exact copy, so that a read one byte past the end is caught.
    std::vector<uint8_t> bytes(data + 1, data + size);
    const uint8_t* archive = bytes.empty() ? nullptr : bytes.data();
    tx::ArchiveReader r(archive, bytes.size(), codePage);
    Model m(archive, bytes.size());
    Check(r.position() == 0 && r.remaining() == bytes.size(), "a new reader is at the start");
    size_t total = bytes.size();
    while (r.ok()) {
        BYTE tag = 0;
        if (!Step(r, m, kByte, 0, codePage))
            break;
        // The tag byte was read by Step through both; take it from the copy.
        tag = bytes[r.position() - 1];
        Step(r, m, tag % kFields, tag / kFields * 7, codePage);
        Check(r.position() + r.remaining() == total, "position and remaining add up");
    }
    // Once failed, every kind of read fails and leaves its target alone.
    size_t pos = r.position();
    for (int field = 0; field < kFields; ++field)
        Check(!Step(r, m, field, 1, codePage), "every read fails after a failure");
    Check(r.position() == pos && !r.ok(), "the failure sticks");
    return 0;
}
