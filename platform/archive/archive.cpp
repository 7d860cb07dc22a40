/*
 * Writes and reads the little-endian archive one field at a time. The writer appends bytes to a
 * growing vector; the reader moves a position through memory it does not own, and its reads pass
 * through Take or check remaining() themselves before touching the data. The first failure clears
 * ok_ for good, so a caller may read a run of fields and test ok() once at the end. Fields carry
 * no type or name, so they must be read in the order and widths in which they were written.
 */
#include "platform/archive/archive.h"

#include <bit>
#include <cstring>

namespace tx {

void ArchiveWriter::WriteByte(BYTE v) {
    data_.push_back(v);
}

void ArchiveWriter::WriteWord(WORD v) {
    data_.push_back(static_cast<BYTE>(v));
    data_.push_back(static_cast<BYTE>(v >> 8));
}

void ArchiveWriter::WriteDword(DWORD v) {
    for (int i = 0; i < 4; ++i)
        data_.push_back(static_cast<BYTE>(v >> (8 * i)));
}

void ArchiveWriter::WriteUInt64(ULONGLONG v) {
    for (int i = 0; i < 8; ++i)
        data_.push_back(static_cast<BYTE>(v >> (8 * i)));
}

// The bit pattern is stored rather than a converted number, so NaN payloads and negative zero
// survive the round trip.
void ArchiveWriter::WriteFloat(float v) {
    WriteDword(std::bit_cast<uint32_t>(v));
}
void ArchiveWriter::WriteDouble(double v) {
    WriteUInt64(std::bit_cast<uint64_t>(v));
}

void ArchiveWriter::WriteBytes(const void* data, size_t size) {
    auto* p = static_cast<const BYTE*>(data);
    data_.insert(data_.end(), p, p + size);
}

// Examples: 254 gives FE, 300 gives FF 2C 01, and 65534 gives FF FF FF FE FF 00 00. The word form
// stops short of 0xFFFE because that word after 0xFF is the UTF-16 marker, which ReadLength would
// take it for.
void ArchiveWriter::WriteLength(size_t n) {
    if (n < 0xFF) {
        WriteByte(static_cast<BYTE>(n));
        return;
    }
    WriteByte(0xFF);
    if (n < 0xFFFE) {
        WriteWord(static_cast<WORD>(n));
        return;
    }
    WriteWord(0xFFFF);
    WriteDword(static_cast<DWORD>(n));
}

// The length counts UTF-16 units, not bytes: "AB" becomes FF FE FF 02 41 00 42 00.
void ArchiveWriter::WriteString(std::u16string_view s) {
    WriteByte(0xFF);
    WriteWord(0xFFFE);
    WriteLength(s.size());
    for (char16_t c : s)
        WriteWord(static_cast<WORD>(c));
}

void ArchiveWriter::WriteStringA(std::string_view s) {
    WriteLength(s.size());
    WriteBytes(s.data(), s.size());
}

// Unlike a string length, a count has no marker to avoid, so 0xFFFE still fits the word form;
// 0xFFFF itself takes the long form.
void ArchiveWriter::WriteCount(size_t n) {
    if (n < 0xFFFF) {
        WriteWord(static_cast<WORD>(n));
        return;
    }
    WriteWord(0xFFFF);
    WriteDword(static_cast<DWORD>(n));
}

// Null data counts as empty whatever size says, so the first read of a byte or more fails instead
// of dereferencing it.
ArchiveReader::ArchiveReader(const void* data, size_t size, UINT ansiCodePage)
    : data_(static_cast<const BYTE*>(data)), size_(data ? size : 0), codePage_(ansiCodePage) {}

bool ArchiveReader::Fail() {
    ok_ = false;
    return false;
}

// Takes all n bytes or none. pos_ never exceeds size_, so the subtraction cannot wrap, whereas a
// test of pos_ + n against size_ could overflow for a huge n.
bool ArchiveReader::Take(void* out, size_t n) {
    if (!ok_ || n > size_ - pos_)
        return Fail();
    // An empty archive may have a null data_, which memcpy must not be given even for zero bytes.
    if (n)
        std::memcpy(out, data_ + pos_, n);
    pos_ += n;
    return true;
}

bool ArchiveReader::ReadByte(BYTE* v) {
    return Take(v, 1);
}

bool ArchiveReader::ReadChar(char* v) {
    return Take(v, 1);
}

bool ArchiveReader::ReadWord(WORD* v) {
    BYTE b[2];
    if (!Take(b, 2))
        return false;
    *v = static_cast<WORD>(b[0] | (b[1] << 8));
    return true;
}

bool ArchiveReader::ReadShort(SHORT* v) {
    WORD w;
    if (!ReadWord(&w))
        return false;
    *v = static_cast<SHORT>(w);
    return true;
}

bool ArchiveReader::ReadDword(DWORD* v) {
    BYTE b[4];
    if (!Take(b, 4))
        return false;
    *v = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<DWORD>(b[3]) << 24);
    return true;
}

bool ArchiveReader::ReadLong(LONG* v) {
    DWORD d;
    if (!ReadDword(&d))
        return false;
    *v = static_cast<LONG>(d);
    return true;
}

bool ArchiveReader::ReadUInt64(ULONGLONG* v) {
    BYTE b[8];
    if (!Take(b, 8))
        return false;
    ULONGLONG r = 0;
    // Goes from the last byte down, since the highest byte is stored last and has to be shifted
    // furthest.
    for (int i = 7; i >= 0; --i)
        r = (r << 8) | b[i];
    *v = r;
    return true;
}

bool ArchiveReader::ReadInt64(LONGLONG* v) {
    ULONGLONG u;
    if (!ReadUInt64(&u))
        return false;
    *v = static_cast<LONGLONG>(u);
    return true;
}

bool ArchiveReader::ReadFloat(float* v) {
    DWORD d;
    if (!ReadDword(&d))
        return false;
    *v = std::bit_cast<float>(d);
    return true;
}

bool ArchiveReader::ReadDouble(double* v) {
    ULONGLONG u;
    if (!ReadUInt64(&u))
        return false;
    *v = std::bit_cast<double>(u);
    return true;
}

bool ArchiveReader::ReadBytes(void* out, size_t size) {
    return Take(out, size);
}

// Undoes WriteLength, with or without the marker. FF 2C 01 gives 300 narrow characters; FF FE FF
// 02 gives 2 wide ones, because the length starts afresh after the marker.
bool ArchiveReader::ReadLength(size_t* chars, bool* wide) {
    *wide = false;
    BYTE b;
    if (!ReadByte(&b))
        return false;
    if (b < 0xFF) {
        *chars = b;
        return true;
    }
    WORD w;
    if (!ReadWord(&w))
        return false;
    if (w == 0xFFFE) {
        *wide = true;
        if (!ReadByte(&b))
            return false;
        if (b < 0xFF) {
            *chars = b;
            return true;
        }
        if (!ReadWord(&w))
            return false;
    }
    if (w < 0xFFFF) {
        *chars = w;
        return true;
    }
    DWORD d;
    if (!ReadDword(&d))
        return false;
    if (d == 0xFFFFFFFF)
        return Fail();  // a 64-bit length: never within a real archive here
    *chars = d;
    return true;
}

bool ArchiveReader::ReadString(std::u16string* s) {
    size_t start = pos_;
    size_t n;
    bool wide;
    if (!ReadLength(&n, &wide))
        return false;
    // The division in the check below catches a doubled length that wrapped where size_t has 32
    // bits. Testing against remaining() before allocating keeps a bad length from requesting a
    // huge string.
    size_t bytes = wide ? n * 2 : n;
    if (bytes / (wide ? 2 : 1) != n || bytes > remaining()) {
        // The position goes back to the string's header, so position() tells where the bad string
        // starts; ok_ still blocks further reads.
        pos_ = start;
        return Fail();
    }
    if (wide) {
        std::u16string out(n, u'\0');
        for (size_t i = 0; i < n; ++i)
            out[i] = static_cast<char16_t>(data_[pos_ + 2 * i] | (data_[pos_ + 2 * i + 1] << 8));
        pos_ += bytes;
        *s = std::move(out);
    } else {
        std::string_view raw(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += bytes;
        *s = MultiByteToWide(raw, codePage_);
    }
    return true;
}

bool ArchiveReader::ReadStringA(std::string* s) {
    size_t start = pos_;
    size_t n;
    bool wide;
    if (!ReadLength(&n, &wide))
        return false;
    if (!wide) {
        if (n > remaining()) {
            pos_ = start;
            return Fail();
        }
        s->assign(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return true;
    }
    // Rewinds to the header so that ReadString can parse the marker and length again and do the
    // bounds check for the wide form.
    pos_ = start;
    std::u16string w;
    if (!ReadString(&w))
        return false;
    *s = WideToMultiByte(w, codePage_);
    return true;
}

bool ArchiveReader::ReadCount(DWORD* n) {
    WORD w;
    if (!ReadWord(&w))
        return false;
    if (w < 0xFFFF) {
        *n = w;
        return true;
    }
    return ReadDword(n);
}

}  // namespace tx
