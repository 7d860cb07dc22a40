/*
 * Checks the byte format of the archive classes by writing values, comparing the bytes with
 * literal expectations, and reading them back. The writer appends to one growing buffer and the
 * reader walks the same bytes in order, so reads must follow the order of the writes. String
 * lengths use a ladder of escapes from one byte to a word to a dword, and the tests sit on the
 * edges of those steps. Damaged or cut input must fail without touching the output, and the
 * failure then sticks to the reader.
 */
#include "platform/archive/archive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tx::ArchiveReader;
using tx::ArchiveWriter;
using Bytes = std::vector<BYTE>;

// Clamps to the available size, so output that is too short shows up as a failed comparison and
// not as a read past the buffer.
Bytes Head(const Bytes& b, size_t n) {
    return Bytes(b.begin(), b.begin() + std::min(n, b.size()));
}

TEST(Archive, GroupNameAsTheProjectFileStoresIt) {
    ArchiveWriter w;
    w.WriteString(u"Group1");
    // FF FE FF marks UTF-16, 06 counts code units and not bytes, and each unit follows with its
    // low byte first. No terminator is stored.
    Bytes expected{0xFF, 0xFE, 0xFF, 0x06, 'G', 0, 'r', 0, 'o', 0, 'u', 0, 'p', 0, '1', 0};
    EXPECT_EQ(w.data(), expected);
    ArchiveReader r(w.data());
    std::u16string s;
    ASSERT_TRUE(r.ReadString(&s));
    EXPECT_EQ(s, u"Group1");
    EXPECT_TRUE(r.AtEnd());
}

// A length up to 254 fits one byte. FF there announces a word, and FFFF in the word announces a
// dword. The word form stops at FFFD because FFFE in that place belongs to the UTF-16 marker, so
// 65534 already needs the dword. 70000 is 0x11170, stored as 70 11 01 00.
TEST(Archive, StringLengthForms) {
    struct Case {
        size_t length;
        Bytes header;  // after the FF FE FF... marker for UTF-16
    } cases[] = {
        {0, {0xFF, 0xFE, 0xFF, 0x00}},
        {254, {0xFF, 0xFE, 0xFF, 0xFE}},
        {255, {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0x00}},
        {0xFFFD, {0xFF, 0xFE, 0xFF, 0xFF, 0xFD, 0xFF}},
        {0xFFFE, {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0x00}},
        {70000, {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0x70, 0x11, 0x01, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        std::u16string text(c.length, u'\u4E2D');
        ArchiveWriter w;
        w.WriteString(text);
        // A value behind the string shows that the reader consumed exactly the string's bytes; one
        // byte too many or too few would garble it.
        w.WriteDword(0xCAFEF00D);
        EXPECT_EQ(Head(w.data(), c.header.size()), c.header);
        // Characters take two bytes and the trailing dword four, so length 255 gives 6 + 510 + 4 =
        // 520 bytes.
        EXPECT_EQ(w.size(), c.header.size() + 2 * c.length + 4);
        ArchiveReader r(w.data());
        std::u16string back;
        DWORD after = 0;
        ASSERT_TRUE(r.ReadString(&back));
        ASSERT_TRUE(r.ReadDword(&after));
        EXPECT_EQ(back, text);
        EXPECT_EQ(after, 0xCAFEF00Du);

        // The 8-bit form has the same lengths without the marker.
        std::string narrow(c.length, 'a');
        ArchiveWriter wa;
        wa.WriteStringA(narrow);
        Bytes narrowHeader(c.header.begin() + 3, c.header.end());
        EXPECT_EQ(Head(wa.data(), narrowHeader.size()), narrowHeader);
        ArchiveReader ra(wa.data());
        std::string backA;
        ASSERT_TRUE(ra.ReadStringA(&backA));
        EXPECT_EQ(backA, narrow);
        EXPECT_TRUE(ra.AtEnd());
    }
}

TEST(Archive, EightBitStringsReadInTheAnsiCodePage) {
    // The length byte of an 8-bit string counts bytes: 04 covers two GBK characters of two bytes
    // each, which become two UTF-16 units.
    Bytes gbk{0x04, 0xD6, 0xD0, 0xCE, 0xC4, 0x02, 'o', 'k'};  // "中文", then "ok"
    ArchiveReader r(gbk, CP_GBK);
    std::u16string s;
    ASSERT_TRUE(r.ReadString(&s));
    EXPECT_EQ(s, u"中文");
    ASSERT_TRUE(r.ReadString(&s));
    EXPECT_EQ(s, u"ok");

    // A UTF-16 string read by a multibyte program comes in its code page.
    ArchiveWriter w;
    w.WriteString(u"温度");
    ArchiveReader r2(w.data(), CP_GBK);
    std::string mb;
    ASSERT_TRUE(r2.ReadStringA(&mb));
    EXPECT_EQ(mb, "\xCE\xC2\xB6\xC8");
}

TEST(Archive, ScalarsAreLittleEndianFixedWidth) {
    ArchiveWriter w;
    w.WriteByte(0xAB);
    w.WriteWord(0x1234);
    w.WriteDword(0x01020304);
    w.WriteLong(-2);
    w.WriteFloat(1.0f);
    w.WriteDouble(-0.5);
    w.WriteInt64(-3);
    w.WriteCount(3);
    w.WriteCount(0x12345);
    // The two counts at the end show both forms: 3 is the plain word 03 00, while 0x12345 exceeds
    // a word and is written as FF FF followed by the dword 45 23 01 00.
    Bytes expected{0xAB, 0x34, 0x12, 0x04, 0x03, 0x02, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0x00, 0x00,
                   0x80, 0x3F, 0,    0,    0,    0,    0,    0,    0xE0, 0xBF, 0xFD, 0xFF, 0xFF,
                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0xFF, 0xFF, 0x45, 0x23, 0x01, 0x00};
    EXPECT_EQ(w.data(), expected);

    ArchiveReader r(w.data());
    BYTE b;
    WORD wd;
    DWORD d;
    LONG l;
    float f;
    double x;
    LONGLONG ll;
    DWORD c1, c2;
    // The && chain keeps the reads in stream order and stops at the first failure, before the
    // uninitialised variables are compared.
    ASSERT_TRUE(r.ReadByte(&b) && r.ReadWord(&wd) && r.ReadDword(&d) && r.ReadLong(&l) &&
                r.ReadFloat(&f) && r.ReadDouble(&x) && r.ReadInt64(&ll) && r.ReadCount(&c1) &&
                r.ReadCount(&c2));
    EXPECT_EQ(b, 0xAB);
    EXPECT_EQ(wd, 0x1234);
    EXPECT_EQ(d, 0x01020304u);
    EXPECT_EQ(l, -2);
    EXPECT_EQ(f, 1.0f);
    EXPECT_EQ(x, -0.5);
    EXPECT_EQ(ll, -3);
    EXPECT_EQ(c1, 3u);
    EXPECT_EQ(c2, 0x12345u);
    EXPECT_TRUE(r.AtEnd());
    // Standing at the end is not an error by itself; it is the attempt to read further that clears
    // ok().
    EXPECT_FALSE(r.ReadByte(&b));
    EXPECT_FALSE(r.ok());
}

TEST(Archive, ReadingPastTheEndFails) {
    struct Case {
        const char* what;
        Bytes data;
    } cases[] = {
        {"short dword", {0x01, 0x02, 0x03}},
        {"utf-16 marker cut", {0xFF, 0xFE}},
        {"utf-16 characters cut", {0xFF, 0xFE, 0xFF, 0x03, 'a', 0, 'b'}},
        {"8-bit characters cut", {0x05, 'a', 'b'}},
        {"word length beyond the data", {0xFF, 0x00, 0x10, 'x'}},
        {"dword length beyond the data",
         {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0xFF, 0xFF, 0xFF}},
        {"64-bit length", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        {"empty", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ArchiveReader r(c.data);
        std::u16string s = u"unchanged";
        DWORD d = 7;
        // The first case, three bytes starting with 01, is recognised by its shape and read as a
        // dword; the others go through ReadString. Both outputs hold sentinel values, so a partial
        // write would be noticed.
        bool got = c.data.size() == 3 && c.data[0] == 1 ? r.ReadDword(&d) : r.ReadString(&s);
        EXPECT_FALSE(got);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(s, u"unchanged");
        EXPECT_EQ(d, 7u);
        // Once failed, the reader stays failed.
        BYTE b;
        EXPECT_FALSE(r.ReadByte(&b));
    }
    // A null buffer with a nonzero size must fail the read and not be dereferenced.
    ArchiveReader none(nullptr, 10);
    DWORD d;
    EXPECT_FALSE(none.ReadDword(&d));
}

}  // namespace
