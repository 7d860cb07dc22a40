// The binary archive of the framework's object serialization: a little-endian stream of
// fixed-width fields, strings and counts, with no header.
//
// Strings: the length, then the characters without terminator. A UTF-16 string starts with the
// marker byte 0xFF and the word 0xFFFE. The length is one byte when below 255; otherwise 0xFF and a
// word when below 0xFFFE; otherwise 0xFF, the word 0xFFFF and a double word. The characters are
// UTF-16LE after the marker, else 8-bit characters in a multibyte code page (the process's ANSI
// code page unless told otherwise).
// Counts (of list elements): a word when below 0xFFFF, otherwise 0xFFFF and a double word.
//
// Reading checks every length against what is left: reading past the end, or a length that
// does not fit, fails, leaves the target unchanged and makes every later read fail too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types/codepage.h"
#include "platform/types/wintypes.h"

namespace tx {

class ArchiveWriter {
public:
    void WriteByte(BYTE v);
    void WriteChar(char v) { WriteByte(static_cast<BYTE>(v)); }
    void WriteWord(WORD v);
    void WriteShort(SHORT v) { WriteWord(static_cast<WORD>(v)); }
    void WriteDword(DWORD v);
    void WriteLong(LONG v) { WriteDword(static_cast<DWORD>(v)); }
    void WriteBool(BOOL v) { WriteLong(v); }  // BOOL is 32 bits in the archive
    void WriteUInt64(ULONGLONG v);
    void WriteInt64(LONGLONG v) { WriteUInt64(static_cast<ULONGLONG>(v)); }
    void WriteFloat(float v);
    void WriteDouble(double v);
    void WriteBytes(const void* data, size_t size);
    // A UTF-16 string, with the marker.
    void WriteString(std::u16string_view s);
    // An 8-bit string (bytes as they are, no marker), as a multibyte program stores its texts.
    void WriteStringA(std::string_view s);
    void WriteCount(size_t n);

    const std::vector<BYTE>& data() const { return data_; }
    std::vector<BYTE> Take() { return std::move(data_); }
    size_t size() const { return data_.size(); }

private:
    void WriteLength(size_t n);
    std::vector<BYTE> data_;
};

class ArchiveReader {
public:
    // The reader does not copy: data must outlive it.
    ArchiveReader(const void* data, size_t size, UINT ansiCodePage = CP_ACP);
    explicit ArchiveReader(const std::vector<BYTE>& data, UINT ansiCodePage = CP_ACP)
        : ArchiveReader(data.data(), data.size(), ansiCodePage) {}

    bool ReadByte(BYTE* v);
    bool ReadChar(char* v);
    bool ReadWord(WORD* v);
    bool ReadShort(SHORT* v);
    bool ReadDword(DWORD* v);
    bool ReadLong(LONG* v);
    bool ReadBool(BOOL* v) { return ReadLong(v); }
    bool ReadUInt64(ULONGLONG* v);
    bool ReadInt64(LONGLONG* v);
    bool ReadFloat(float* v);
    bool ReadDouble(double* v);
    bool ReadBytes(void* out, size_t size);
    // Either form; an 8-bit string is converted from the ANSI code page.
    bool ReadString(std::u16string* s);
    // Either form; a UTF-16 string is converted to the ANSI code page ("?" for what it lacks),
    // an 8-bit string comes as its bytes.
    bool ReadStringA(std::string* s);
    bool ReadCount(DWORD* n);

    bool ok() const { return ok_; }
    size_t position() const { return pos_; }
    size_t remaining() const { return size_ - pos_; }
    bool AtEnd() const { return pos_ == size_; }

private:
    // Reads a string's header: its length in characters and whether it is UTF-16.
    bool ReadLength(size_t* chars, bool* wide);
    bool Take(void* out, size_t n);
    bool Fail();
    const BYTE* data_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
    UINT codePage_;
};

}  // namespace tx
