// Engine tests that need no server: texts, conversions, group names, the OPC 1.0 stream parser,
// the 2.0 data callback, the ".otc" project file, CSV files and settings.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "client/engine/engine.h"
#include "client/engine/server_data.h"
#include "client/engine/settings.h"
#include "platform/types/bstr.h"
#include "platform/types/codepage.h"
#include "tests/client/engine/recording_host.h"
#include "tests/support/test_support.h"

using namespace vistel;
using vistel::test::RecordingHost;

namespace {

// Narrow text lets expectations be plain literals and keeps failure output readable.
std::string U8(const std::u16string& s) {
    return WideToUtf8(s);
}

// Makes an array of two rows with three elements each, both lower bounds 0. The caller owns the
// array and has to release it with VariantClear.
VARIANT I2Array2x3() {
    SAFEARRAYBOUND b[2] = {{2, 0}, {3, 0}};
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_I2;
    v.parray = SafeArrayCreate(VT_I2, 2, b);
    return v;
}

// Copies the elements in memory order, which lists one row of three after the other. The data
// pointer is valid only between the access and unaccess calls, hence the copy. The variant must
// hold an array of 16-bit elements.
std::vector<SHORT> Elements(const VARIANT& v) {
    void* data = nullptr;
    SafeArrayAccessData(v.parray, &data);
    std::vector<SHORT> out(static_cast<SHORT*>(data),
                           static_cast<SHORT*>(data) + SafeArrayElementCount(v.parray));
    SafeArrayUnaccessData(v.parray);
    return out;
}

// Little-endian byte builder for OPC 1.0 streams.
struct Bytes {
    // Each append method returns the builder itself, so a record can be written as one chain in
    // the order of its fields.
    std::vector<BYTE> b;
    Bytes& U16(uint16_t v) {
        b.push_back(v & 0xFF);
        b.push_back(v >> 8);
        return *this;
    }
    Bytes& U32(uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b.push_back((v >> (8 * i)) & 0xFF);
        return *this;
    }
    Bytes& U64(uint64_t v) {
        // The low half goes first, which makes all eight bytes little-endian.
        U32(static_cast<uint32_t>(v));
        return U32(static_cast<uint32_t>(v >> 32));
    }
    // A 16-byte VARIANT with vt and 8 value bytes.
    Bytes& Var(VARTYPE vt, uint64_t value) {
        // The type and three reserved words take 8 bytes, the value another 8. For strings and
        // arrays the value stays 0 and the real data is appended behind the VARIANT.
        U16(vt).U16(0).U16(0).U16(0);
        return U64(value);
    }
    size_t size() const { return b.size(); }
    void Put32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = (v >> (8 * i)) & 0xFF;
    }
};

}  // namespace

// --- texts ---------------------------------------------------------------------------------

TEST(ClientTexts, QualityTexts) {
    // The two lowest quality bits are limit bits and do not change the text: 0x00C3 reads like
    // 0x00C0, and 0x0016 reads like 0x0014. 0x00E0 has the two top bits of a good quality but
    // still gets a text of its own.
    struct Case {
        WORD q;
        const char* text;
    } cases[] = {
        {0x00C0, "Good"},
        {0x00C3, "Good"},
        {0x0016, "Bad (Last Known Value)"},
        {0x00E0, "No Value"},
        {0x001C, "Bad (Out of Service)"},
        {0x0018, "Bad (Communications Failed)"},
        {0x0040, "Uncertain"},
        {0x0044, "Uncertain (Last Useable Value)"},
        {0x0058, "Uncertain (Sub-Normal)"},
        {0x00D8, "Good (Local Override)"},
        {0x0000, "Bad"},
        {0x0004, "Bad (Configuration Error)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(U8(QualityText(c.q)), c.text) << std::hex << c.q;
}

TEST(ClientTexts, ValueTexts) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R4;
    v.fltVal = 0.1f;
    // The text has few enough digits to hide the float's rounding error; 0.1f is really about
    // 0.100000001.
    EXPECT_EQ(U8(ValueText(v)), "0.1");
    v.vt = VT_R8;
    v.dblVal = 1234567.0;
    // Six significant digits are kept, so 1234567 is rounded to 1.23457 and printed with an
    // exponent.
    EXPECT_EQ(U8(ValueText(v)), "1.23457E+06");
    v.vt = VT_BOOL;
    v.boolVal = VARIANT_TRUE;
    // VARIANT_TRUE is stored as -1, yet the text is "1", which is also what the text conversion
    // accepts for true.
    EXPECT_EQ(U8(ValueText(v)), "1");
    v.vt = VT_I1;
    v.cVal = -5;
    EXPECT_EQ(U8(ValueText(v)), "-5");
    v.vt = VT_UI1;
    v.bVal = 250;
    // 250 and the -5 above check that the one-byte types print as numbers, not characters, each
    // with its own sign rule.
    EXPECT_EQ(U8(ValueText(v)), "250");
    v.vt = VT_UI4;
    v.ulVal = 4000000000u;
    EXPECT_EQ(U8(ValueText(v)), "4000000000");
    v.vt = VT_DATE;
    EXPECT_EQ(U8(ValueText(v)), "Unknown");

    VARIANT a = I2Array2x3();
    void* data = nullptr;
    SafeArrayAccessData(a.parray, &data);
    // Numbers the elements in memory order, so the expected text also shows that a row is three
    // neighbouring elements.
    for (SHORT i = 0; i < 6; ++i)
        static_cast<SHORT*>(data)[i] = i + 1;
    SafeArrayUnaccessData(a.parray);
    EXPECT_EQ(U8(ValueText(a)), "[ 1, 2, 3 ] [ 4, 5, 6 ]");
    VariantClear(&a);

    VARIANT empty;
    VariantInit(&empty);
    empty.vt = VT_ARRAY | VT_I4;
    empty.parray = nullptr;
    bool invalid = false;
    EXPECT_EQ(U8(ValueText(empty, &invalid)), "???");
    EXPECT_TRUE(invalid);
    empty.vt = VT_ARRAY | VT_BSTR;
    EXPECT_EQ(U8(ValueText(empty)), "Unknown");
}

TEST(ClientTexts, ItemTextsAndUpdates) {
    RecordingHost host;
    CVItem item;
    EXPECT_EQ(U8(item.ValueText()), "Unknown");  // not valid
    EXPECT_EQ(U8(item.QualityText()), "No Value");
    EXPECT_EQ(U8(item.TimestampText()), "N/A");
    // The stored quality already means out of service, but an item that is not valid shows "No
    // Value" instead of the text for 0x001C.
    EXPECT_EQ(item.quality(), 0x001C);
    EXPECT_EQ(item.accessRights, 1u);
    EXPECT_EQ(U8(item.DataTypeText()), "Native");
    // The texts show the value, quality and type only once the item is valid, so the flag is set
    // by hand in place of a server's answer.
    item.valid = true;
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = -7;
    item.Update(v, 0xC0);
    EXPECT_EQ(U8(item.ValueText()), "-7");
    EXPECT_EQ(U8(item.TimestampText()), "N/A");
    // The item was given no type of its own, so the text now follows the type of the value it
    // received; before the first update it was "Native".
    EXPECT_EQ(U8(item.DataTypeText()), "Long");
    // The large constant is 1 January 1970 in 100 ns units, and 10000 units make a millisecond.
    // The added 3600000 + 23456 ms are 1 hour and 23.456 seconds, hence 01:00:23:456.
    FILETIME ft = FileTimeFromUInt64(116444736000000000ULL + 10000ULL * (3600000 + 23456));
    // The timestamp text is in local time, so the zone is fixed to UTC to make the expected hour
    // the same on every machine.
    setenv("TZ", "UTC", 1);
    item.Update(v, 0xC0, ft);
    EXPECT_EQ(U8(item.TimestampText()), "01:00:23:456");
    EXPECT_EQ(U8(item.UpdateCountText()), "2");
    // Clears the value and restarts the update count, which had reached 2.
    item.Invalidate();
    EXPECT_EQ(item.updateCount(), 0u);
    EXPECT_EQ(item.ValueType(), VT_EMPTY);

    // An array variant without array data shows ??? and logs 16031.
    VARIANT bad;
    VariantInit(&bad);
    bad.vt = VT_ARRAY | VT_R4;
    // Without this the text would be "Unknown" and the missing array data would not be looked at.
    item.valid = true;
    item.itemID = u"Dev.Arr";
    item.Update(bad, 0xC0);
    EXPECT_EQ(U8(item.ValueText()), "???");
    EXPECT_EQ(host.Count("Invalid array data for item 'Dev.Arr'."), 1);
}

TEST(ClientTexts, DataTypeNames) {
    // An array type is the element type plus VT_ARRAY (0x2000): Byte is 17, or 0x11, so Byte Array
    // is 0x2011.
    struct Case {
        const char16_t* name;
        VARTYPE vt;
    } cases[] = {{u"Boolean", 11},
                 {u"Byte", 17},
                 {u"Char", 16},
                 {u"Word", 18},
                 {u"Short", 2},
                 {u"DWord", 19},
                 {u"Long", 3},
                 {u"Float", 4},
                 {u"Double", 5},
                 {u"String", 8},
                 {u"Native", 0},
                 {u"Byte Array", 0x2011},
                 {u"Char Array", 0x2010},
                 {u"Word Array", 0x2012},
                 {u"Short Array", 0x2002},
                 {u"DWord Array", 0x2013},
                 {u"Long Array", 0x2003},
                 {u"Float Array", 0x2004},
                 {u"Double Array", 0x2005}};
    for (const auto& c : cases) {
        // Each pair is checked in both directions, so a name that is shown can also be read back,
        // as CSV export and import need.
        EXPECT_EQ(TypeFromName(c.name), c.vt) << U8(c.name);
        EXPECT_EQ(U8(TypeName(c.vt)), U8(c.name));
    }
    EXPECT_EQ(TypeFromName(u"fLoAt ArRaY"), 0x2004);
    // An unknown name gives 0, the same result as "Native"; the return value alone does not tell
    // the two apart.
    EXPECT_EQ(TypeFromName(u"Quad"), 0);
    EXPECT_EQ(U8(TypeName(VT_DATE)), "Native");
    // An unsupported type falls back to "Native" but keeps its array part.
    EXPECT_EQ(U8(TypeName(VT_ARRAY | VT_DATE)), "Native Array");
}

TEST(ClientTexts, MessagesAndKinds) {
    RecordingHost host;
    // The message number selects both the text and the kind: 16000 is logged as an error (E),
    // 15000 as information (I). The HRESULT is printed as eight hexadecimal digits.
    LogEvent(16000, u"Ostrel.DA.1", 0x80040154u);
    LogEvent(15000, u"Ostrel.DA.1");
    auto lines = host.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "E Failed to connect to server 'Ostrel.DA.1' (HR = 80040154).");
    EXPECT_EQ(lines[1], "I Connected to server 'Ostrel.DA.1'.");
    // At most 512 characters.
    std::u16string longName(2000, u'x');
    EXPECT_LE(FormatMessage(15000, longName.c_str()).size(), 512u);
}

// --- conversions ---------------------------------------------------------------------------

TEST(ClientConversions, ScalarTexts) {
    VARIANT none;
    // Stands for "no current value". Scalar conversions succeed without one; array conversions do
    // not.
    VariantInit(&none);
    // Integers outside the 16-bit and 8-bit types wrap: 70000 - 65536 = 4464, 300 - 256 = 44 and
    // -129 + 256 = 127. A number beyond 32 bits stops at the largest Long instead. "256" is false
    // because its low byte is 0. Text after the digits is ignored, and text without digits gives
    // 0.
    struct Case {
        const char16_t* text;
        VARTYPE vt;
        int64_t expect;  // the integer read back from the variant
    } cases[] = {
        {u"abc", VT_I2, 0},
        {u"256", VT_BOOL, VARIANT_FALSE},
        {u"1", VT_BOOL, VARIANT_TRUE},
        {u"-1", VT_UI2, 65535},
        {u"70000", VT_I2, 4464},
        {u"  -12xyz", VT_I4, -12},
        {u"300", VT_UI1, 44},
        {u"-1", VT_UI4, 4294967295LL},
        {u"99999999999", VT_I4, 2147483647},
        {u"-129", VT_I1, 127},
        {u"+5", VT_I4, 5},
    };
    for (const auto& c : cases) {
        VARIANT out;
        ASSERT_TRUE(TextToVariant(c.text, c.vt, none, &out)) << U8(c.text);
        EXPECT_EQ(out.vt, c.vt);
        int64_t got = 0;
        // Each type is read through its own union member, as the other bytes of the value need not
        // be meaningful.
        switch (c.vt) {
            case VT_I2:
                got = out.iVal;
                break;
            case VT_UI2:
                got = out.uiVal;
                break;
            case VT_I4:
                got = out.lVal;
                break;
            case VT_UI4:
                got = out.ulVal;
                break;
            case VT_UI1:
                got = out.bVal;
                break;
            case VT_I1:
                // Plain char may be unsigned, so the cast is needed for a negative value to
                // compare as negative.
                got = static_cast<signed char>(out.cVal);
                break;
            case VT_BOOL:
                got = out.boolVal;
                break;
        }
        EXPECT_EQ(got, c.expect) << U8(c.text);
    }
    VARIANT out;
    ASSERT_TRUE(TextToVariant(u"2.5e1", VT_R8, none, &out));
    EXPECT_DOUBLE_EQ(out.dblVal, 25.0);
    // Text that is no number still converts, to 0, for reals as for integers.
    ASSERT_TRUE(TextToVariant(u"x", VT_R4, none, &out));
    EXPECT_EQ(out.fltVal, 0.0f);
    ASSERT_TRUE(TextToVariant(u"hello", VT_BSTR, none, &out));
    EXPECT_EQ(U8(std::u16string(BstrView(out.bstrVal))), "hello");
    // The string was allocated by the conversion and belongs to the caller.
    VariantClear(&out);
    // Types without a conversion are refused outright: date, empty and currency.
    EXPECT_FALSE(TextToVariant(u"1", VT_DATE, none, &out));
    EXPECT_FALSE(TextToVariant(u"1", VT_EMPTY, none, &out));
    EXPECT_FALSE(TextToVariant(u"1", VT_CY, none, &out));
}

// A window takes the C locale from the environment, where the decimal point may be ",":
// reals still print and read with ".".
TEST(ClientConversions, RealsUseThePointUnderACommaLocale) {
    // The locale stays in force while this object lives, so both conversions have to happen inside
    // its scope.
    tx::test::CommaLocale comma;
    if (comma.name() == nullptr)
        GTEST_SKIP() << "no locale with a decimal comma is installed or can be built";
    VARIANT none;
    VariantInit(&none);
    VARIANT out;
    ASSERT_TRUE(TextToVariant(u"2.5", VT_R8, none, &out));
    // 2.5 has an exact binary form, so plain equality is enough. A parser that expected "," would
    // stop at the point and return 2.
    EXPECT_EQ(out.dblVal, 2.5) << comma.name();
    EXPECT_EQ(ValueText(out), u"2.5") << comma.name();
}

TEST(ClientConversions, ArrayTexts) {
    // The current value supplies the shape and the elements that the text leaves out. The result
    // goes into an array of its own, and each array has to be cleared separately.
    VARIANT cur = I2Array2x3();
    VARIANT out;
    ASSERT_TRUE(TextToVariant(u"[1, 2, 3] [4, 5, 6]", VT_ARRAY | VT_I2, cur, &out));
    EXPECT_EQ(Elements(out), (std::vector<SHORT>{1, 2, 3, 4, 5, 6}));
    VariantClear(&cur);
    // Hands the new array over to cur. The next conversion then overwrites out without clearing
    // it, which is right because cur is now the owner.
    cur = out;
    ASSERT_TRUE(TextToVariant(u"7", VT_ARRAY | VT_I2, cur, &out));
    // A text with fewer tokens than elements changes just the leading ones; the other five come
    // from cur.
    EXPECT_EQ(Elements(out), (std::vector<SHORT>{7, 2, 3, 4, 5, 6}));
    VariantClear(&out);
    // An empty token leaves its element; "]" moves to the next row.
    ASSERT_TRUE(TextToVariant(u"[ , 9 ] [ 8 ]", VT_ARRAY | VT_I2, cur, &out));
    EXPECT_EQ(Elements(out), (std::vector<SHORT>{1, 9, 3, 8, 5, 6}));
    VariantClear(&out);
    // Rows separated by a comma as well.
    ASSERT_TRUE(TextToVariant(u"[0,0,0],[1,1,1]", VT_ARRAY | VT_I2, cur, &out));
    EXPECT_EQ(Elements(out), (std::vector<SHORT>{0, 0, 0, 1, 1, 1}));
    VariantClear(&out);
    // The round trip through the value text.
    ASSERT_TRUE(TextToVariant(ValueText(cur), VT_ARRAY | VT_I2, cur, &out));
    EXPECT_EQ(Elements(out), Elements(cur));
    VariantClear(&out);
    // Too long a token, or no current array: not convertible.
    EXPECT_FALSE(TextToVariant(std::u16string(260, u'1'), VT_ARRAY | VT_I2, cur, &out));
    VARIANT none;
    VariantInit(&none);
    EXPECT_FALSE(TextToVariant(u"1", VT_ARRAY | VT_I2, none, &out));
    VariantClear(&cur);
}

// --- group names -----------------------------------------------------------------------------

TEST(ClientGroupNames, UniqueNames) {
    // A name that is taken gets the next free number at its end. Names are compared without regard
    // to case, and the result must stay within 32 characters.
    CVServer server;  // not connected: the groups are only listed
    for (const char16_t* n : {u"Group", u"Group1", u"Group2"}) {
        auto g = std::make_unique<CVGroup>();
        g->name = n;
        server.AddGroup(std::move(g));
    }
    EXPECT_EQ(U8(server.UniqueGroupName(u"Group")), "Group3");
    // "group1" collides with "Group1" despite the different case. Its number is counted up past 2,
    // and the spelling asked for is kept.
    EXPECT_EQ(U8(server.UniqueGroupName(u"group1")), "group3");
    EXPECT_EQ(U8(server.UniqueGroupName(u"Other")), "Other");
    // Makes a name of exactly 32 characters that ends in 9, so that counting up needs one more
    // digit than there is room for.
    std::u16string long32(31, u'A');
    long32 += u'9';
    auto g = std::make_unique<CVGroup>();
    g->name = long32;
    server.AddGroup(std::move(g));
    std::u16string unique = server.UniqueGroupName(long32);
    EXPECT_LE(unique.size(), 32u);
    // The next number is 10, so the stem loses one letter: 30 letters and 2 digits are 32
    // characters again.
    EXPECT_EQ(U8(unique), std::string(30, 'A') + "10");
    // Disconnected server: a new group's empty name becomes Group0 made unique.
    EXPECT_EQ(U8(server.NameForNewGroup(u"")), "Group0");
}

// --- OPC 1.0 streams -------------------------------------------------------------------------

class ClientStreams : public ::testing::Test {
protected:
    // Lists three items named Dev.Tag1 to Dev.Tag3 in one group. The group owns them; the fixture
    // keeps the plain pointers that InsertItems returns, in the order given.
    ClientStreams() {
        group.name = u"G1";
        std::vector<std::unique_ptr<CVItem>> made;
        for (int i = 0; i < 3; ++i) {
            auto item = std::make_unique<CVItem>();
            item->itemID = u"Dev.Tag" + std::u16string(1, u'1' + i);
            // An item that is not valid would show "Unknown" whatever the stream delivers.
            item->valid = true;
            made.push_back(std::move(item));
        }
        items = group.InsertItems(std::move(made));
    }
    // A data stream header for n items.
    Bytes Header(uint32_t n, uint32_t transaction, uint32_t status = 0) {
        // Five 32-bit fields make 20 bytes, the starting point for every offset below. The first
        // field is left 0, and the tests still see their values arrive.
        Bytes b;
        b.U32(0).U32(n).U32(group.handle()).U32(transaction).U32(status);
        return b;
    }
    // Declared before the group so that it is built first and destroyed last; messages logged
    // while the group goes away still find their host.
    RecordingHost host;
    CVGroup group;
    std::vector<CVItem*> items;
};

TEST_F(ClientStreams, DataWithoutTimestamp) {
    Bytes b = Header(2, 0);
    // Offsets count from the start of the block. Without timestamps an item header has 12 bytes,
    // so two of them put the first value at 20 + 24 = 44. The second value lies one 16-byte
    // VARIANT later, at 60.
    b.U32(items[0]->handle()).U32(20 + 24).U16(0xC0).U16(0);
    b.U32(items[1]->handle()).U32(20 + 24 + 16).U16(0x40).U16(0);
    b.Var(VT_I4, 1234);
    b.Var(VT_BSTR, 0).U32(0).U16(0);  // an empty string
    ParseOpcStream(FormatData(), b.b.data(), b.size());
    EXPECT_TRUE(host.lines().empty());  // transaction 0 logs nothing
    EXPECT_EQ(U8(items[0]->ValueText()), "1234");
    EXPECT_EQ(items[0]->quality(), 0xC0);
    EXPECT_EQ(U8(items[0]->TimestampText()), "N/A");
    VARIANT v;
    VariantInit(&v);
    items[1]->GetValue(&v);
    EXPECT_EQ(v.vt, VT_BSTR);
    // An empty string arrives as a null BSTR, which is the usual equivalent of a zero-length one.
    // Nothing has to be freed here.
    EXPECT_EQ(v.bstrVal, nullptr);
    EXPECT_EQ(U8(items[1]->ValueText()), "");
    EXPECT_EQ(items[0]->updateCount(), 1u);
    // The third item is not named in the stream and must stay untouched.
    EXPECT_EQ(items[2]->updateCount(), 0u);
}

TEST_F(ClientStreams, DataWithTimestampAndTransaction) {
    Bytes b = Header(1, 0x1234, 0x80004005);
    // The timestamp adds 8 bytes to the item header, so with one item the value starts at 20 + 20
    // = 40.
    b.U32(items[0]->handle()).U32(20 + 20).U16(0xC0).U16(0).U64(116444736000000000ULL);
    // A string of byte length 6: three characters.
    b.Var(VT_BSTR, 0).U32(6).U16('a').U16('b').U16('c').U16(0);
    ParseOpcStream(FormatDataTime(), b.b.data(), b.size());
    // The transaction number and the status come from the stream header, and a transaction other
    // than 0 is what causes the log line.
    EXPECT_EQ(host.Count("Asynchronous 1.0 transaction 00001234 completed for 1 items on group "
                         "'G1' (HR = 80004005)."),
              1);
    EXPECT_EQ(U8(items[0]->ValueText()), "abc");
    EXPECT_TRUE(items[0]->hasTimestamp());
}

TEST_F(ClientStreams, ValuesPastTheEndAreDropped) {
    // A string whose length runs past the block, and a value offset past the end.
    Bytes b = Header(2, 0);
    b.U32(items[0]->handle()).U32(20 + 24).U16(0xC0).U16(0);
    // The offset is chosen near the 32-bit limit: adding the 16 bytes of a VARIANT gives 0 in
    // 32-bit arithmetic, so a careless end check would accept it.
    b.U32(items[1]->handle()).U32(0xFFFFFFF0).U16(0xC0).U16(0);
    b.Var(VT_BSTR, 0).U32(0x7FFFFFFF).U16('a');
    ParseOpcStream(FormatData(), b.b.data(), b.size());
    EXPECT_EQ(items[0]->updateCount(), 0u);
    EXPECT_EQ(items[1]->updateCount(), 0u);
    // One message for each of the two items. Their update counts stay 0, so a damaged value does
    // not replace what the item had.
    EXPECT_EQ(host.Count("Invalid value data for item"), 2);
    // An item count far beyond the headers present reads only what is there.
    Bytes c = Header(0xFFFFFFFF, 0);
    // One real 12-byte header puts the value at 32 and the end of the block at 48, however many
    // items the count claims.
    c.U32(items[2]->handle()).U32(20 + 12).U16(0xC0).U16(0).Var(VT_I2, 5);
    ParseOpcStream(FormatData(), c.b.data(), c.size());
    EXPECT_EQ(U8(items[2]->ValueText()), "5");
    // Short blocks are dropped without a message.
    host.Clear();
    // Tries each shorter length, from 0 to 47 bytes, so the data is cut inside every field once.
    for (size_t n = 0; n < c.size(); ++n)
        ParseOpcStream(FormatData(), c.b.data(), n);
    EXPECT_EQ(host.Count("completed"), 0);
}

TEST_F(ClientStreams, ArraysAndUnknownHandles) {
    Bytes b = Header(2, 0);
    b.U32(items[0]->handle()).U32(20 + 24).U16(0xC0).U16(0);
    // Both headers point to the same value. The unknown handle must be passed over without
    // disturbing the item before it.
    b.U32(0xDEADBEEF).U32(20 + 24).U16(0xC0).U16(0);  // no such item: ignored
    b.Var(VT_ARRAY | VT_I2, 0);
    // The VARIANT is followed by a 16-byte array descriptor, then 8 bytes for each bound, then the
    // elements. The bounds are 2 and 3, matching the six numbers written below.
    b.U16(2).U16(0).U32(2).U32(0).U32(0).U32(2).U32(0);  // 2 dimensions, element size 2
    b.U32(3).U32(0);                                     // second bound
    for (int i = 1; i <= 6; ++i)
        b.U16(i);
    ParseOpcStream(FormatData(), b.b.data(), b.size());
    EXPECT_EQ(U8(items[0]->ValueText()), "[ 1, 2, 3 ] [ 4, 5, 6 ]");
    // A descriptor whose element size does not match the type is refused.
    Bytes c = Header(1, 0);
    c.U32(items[1]->handle()).U32(20 + 12).U16(0xC0).U16(0);
    // Claims one byte per element where VT_R8 needs eight, and 100 elements with no data behind
    // them.
    c.Var(VT_ARRAY | VT_R8, 0).U16(1).U16(0).U32(1).U32(0).U32(0).U32(100).U32(0);
    ParseOpcStream(FormatData(), c.b.data(), c.size());
    EXPECT_EQ(items[1]->updateCount(), 0u);
    // A group handle that names no group: nothing happens.
    Bytes d;
    // The transaction is 7, not 0, so a completion line would be logged if the handle were matched
    // to a group.
    d.U32(0).U32(1).U32(0xFFFFFF00).U32(7).U32(0);
    ParseOpcStream(FormatData(), d.b.data(), d.size());
    EXPECT_EQ(host.Count("completed"), 0);
}

TEST_F(ClientStreams, WriteComplete) {
    Bytes b;
    // The header of a write answer starts directly with the item count and has four fields, one
    // fewer than a data stream. Pairs of item handle and result follow.
    b.U32(3).U32(group.handle()).U32(0xAB).U32(0x00000001);
    b.U32(items[0]->handle()).U32(0);
    b.U32(items[1]->handle()).U32(0xC0040007);
    b.U32(items[2]->handle()).U32(0);
    ParseOpcStream(FormatWriteComplete(), b.b.data(), b.size());
    auto lines = host.lines();
    // One line for the transaction and one for the item that failed; the two items with result 0
    // add nothing.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "I Asynchronous 1.0 write transaction 000000AB completed for 3 items on group 'G1' "
              "(HR = 00000001).");
    EXPECT_EQ(lines[1],
              "E Failed on item 'Dev.Tag2'  for asynchronous 1.0 write transaction 000000AB (HR = "
              "C0040007).");
}

TEST_F(ClientStreams, AdviseSinkReadsTheGlobalBlock) {
    Bytes b = Header(1, 0);
    // With a single 12-byte item header the VARIANT begins at offset 32.
    b.U32(items[0]->handle()).U32(20 + 12).U16(0xC0).U16(0).Var(VT_R4, 0);
    float f = 2.5f;
    // The value bytes start 8 bytes into the VARIANT, at offset 40. The float's bits are copied
    // there because the builder writes integers.
    std::memcpy(&b.b[20 + 12 + 8], &f, 4);
    // A movable block has a handle, not an address, so it has to be locked to be filled, and the
    // sink has to lock it again to read it.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, b.size());
    std::memcpy(GlobalLock(block), b.b.data(), b.size());
    GlobalUnlock(block);
    auto sink = MakeComObject<CVAdviseSink>();
    FORMATETC format{FormatData(), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium{};
    medium.tymed = TYMED_HGLOBAL;
    medium.hGlobal = block;
    sink->OnDataChange(&format, &medium);
    EXPECT_EQ(U8(items[0]->ValueText()), "2.5");
    // The block stays the sender's.
    EXPECT_EQ(GlobalFree(block), nullptr);
    // A null output pointer is refused with an error code instead of being written through.
    EXPECT_EQ(sink->QueryInterface(IID_IAdviseSink, nullptr), E_INVALIDARG);
}

TEST_F(ClientStreams, DataCallback) {
    auto cb = MakeComObject<CVDataCallback>();
    OPCHANDLE handles[2] = {items[0]->handle(), items[1]->handle()};
    VARIANT values[2];
    VariantInit(&values[0]);
    VariantInit(&values[1]);
    values[0].vt = VT_I2;
    values[0].iVal = 3;
    values[1].vt = VT_BOOL;
    values[1].boolVal = VARIANT_FALSE;
    WORD q[2] = {0xC0, 0x18};
    FILETIME ts[2] = {};
    HRESULT errors[2] = {S_OK, S_OK};
    // The three refused calls have, in turn, no items, a group handle of 0 and no value array.
    // Each must return before any item is touched, which the update count of 0 confirms
    // afterwards.
    EXPECT_EQ(cb->OnDataChange(0, group.handle(), S_OK, S_OK, 0, handles, values, q, ts, errors),
              E_INVALIDARG);
    EXPECT_EQ(cb->OnDataChange(0, 0, S_OK, S_OK, 2, handles, values, q, ts, errors), E_INVALIDARG);
    EXPECT_EQ(cb->OnDataChange(0, group.handle(), S_OK, S_OK, 2, handles, nullptr, q, ts, errors),
              E_INVALIDARG);
    EXPECT_EQ(items[0]->updateCount(), 0u);
    // Transaction 0 marks a subscription update: the values are taken over but nothing is logged.
    EXPECT_EQ(cb->OnDataChange(0, group.handle(), S_OK, S_OK, 2, handles, values, q, ts, errors),
              S_OK);
    EXPECT_TRUE(host.lines().empty());
    EXPECT_EQ(U8(items[0]->ValueText()), "3");
    EXPECT_EQ(U8(items[1]->QualityText()), "Bad (Communications Failed)");
    // The same data with a transaction number is the answer to a request, and now a completion
    // line is written.
    EXPECT_EQ(cb->OnDataChange(5, group.handle(), S_OK, S_OK, 2, handles, values, q, ts, errors),
              S_OK);
    EXPECT_EQ(cb->OnReadComplete(6, group.handle(), S_OK, S_OK, 1, handles, values, q, ts, errors),
              S_OK);
    EXPECT_EQ(host.Count("Asynchronous 2.0 transaction 00000005 completed for 2 items"), 1);
    EXPECT_EQ(host.Count("Asynchronous 2.0 transaction 00000006 completed for 1 items"), 1);
    // Two data changes and one completed read reached this item; the refused calls do not count.
    EXPECT_EQ(items[0]->updateCount(), 3u);
    HRESULT werr[2] = {S_OK, E_FAIL};
    // The overall result S_FALSE and the failed second item are matters for the log. The callback
    // itself still succeeds.
    EXPECT_EQ(cb->OnWriteComplete(7, group.handle(), S_FALSE, 2, handles, werr), S_OK);
    EXPECT_EQ(host.Count("Asynchronous 2.0 write transaction 00000007 completed for 2 items on "
                         "group 'G1' (HR = 00000001)."),
              1);
    EXPECT_EQ(host.Count("Failed on item 'Dev.Tag2' for asynchronous 2.0 write transaction "
                         "00000007 (HR = 80004005)."),
              1);
    EXPECT_EQ(cb->OnWriteComplete(7, group.handle(), S_OK, 0, handles, werr), E_INVALIDARG);
}

// --- project file ----------------------------------------------------------------------------

TEST(ClientProjectFile, Bytes) {
    CVDocument doc;
    // An empty project is nothing but a four-byte server count of 0.
    EXPECT_EQ(doc.Save(), (std::vector<BYTE>{0, 0, 0, 0}));
    CVServer* server = doc.AddServer(std::make_unique<CVServer>(), false);
    auto group = std::make_unique<CVGroup>();
    group->name = u"Group1";
    server->AddGroup(std::move(group));
    std::vector<BYTE> bytes = doc.Save();
    // A string is stored as the marker FF FE FF, a length byte counting characters, and then two
    // bytes per character, low byte first.
    const BYTE expect[] = {0xFF, 0xFE, 0xFF, 0x06, 'G', 0, 'r', 0, 'o', 0, 'u', 0, 'p', 0, '1', 0};
    // Searching for the name avoids tying the test to the size of everything stored before it.
    auto it = std::search(bytes.begin(), bytes.end(), std::begin(expect), std::end(expect));
    ASSERT_NE(it, bytes.end());
    // Followed by update rate 100 and LCID 1033.
    size_t at = (it - bytes.begin()) + sizeof expect;
    EXPECT_EQ(bytes[at], 100);
    // Puts the two low bytes of the LCID together: 0x09 and 0x04 give 0x0409, which is 1033.
    EXPECT_EQ(bytes[at + 4] | (bytes[at + 5] << 8), 1033);
    // Header: count 1, schema 1, ProgID "Ostrel.DA.1".
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[4], 1);
    // The ProgID begins at offset 8 with the three-byte marker, so its length is at 11 and happens
    // to be 11 as well.
    EXPECT_EQ(bytes[8], 0xFF);
    EXPECT_EQ(bytes[11], 11);
}

// New entries go to the front of their list, and loading adds records in the order they were
// saved. One save and load therefore turns every list round, and a second one restores it.
TEST(ClientProjectFile, RoundTripReversesEveryList) {
    CVDocument doc;
    for (const char16_t* progId : {u"S.A", u"S.B"}) {
        CVServer* server = doc.AddServer(std::make_unique<CVServer>(), false);
        server->progID = progId;
        server->remoteMachine = u"host1";
        server->flags = 0x80000001;
        for (const char16_t* name : {u"A", u"B"}) {
            CVGroup* g = server->AddGroup(std::make_unique<CVGroup>());  // B listed first
            g->name = name;
            g->updateRate = 250;
            g->timeBias = -60;
            g->percentDeadband = 1.5f;
            g->active = false;
            g->updateNotification = 1;
            // Bits far above the lowest one are set, so the check after loading shows that the
            // whole 32-bit value is stored.
            g->removalFlags = 0xFFFF0001;
            for (const char16_t* id : {u"T1", u"T2"}) {
                auto item = std::make_unique<CVItem>();
                item->itemID = id;
                item->accessPath = u"p";
                item->active = true;
                item->dataType = VT_ARRAY | VT_R4;
                item->accessRights = 3;
                item->reserved = 0xCAFEBABE;
                // Items go in one at a time on purpose. A batch keeps its own order at the front
                // of the list, so inserting both together would leave T1 first.
                std::vector<std::unique_ptr<CVItem>> one;
                one.push_back(std::move(item));
                g->InsertItems(std::move(one));  // T2 listed first
            }
        }
    }
    std::vector<BYTE> bytes = doc.Save();
    CVDocument loaded;
    std::u16string error;
    ASSERT_TRUE(loaded.Load(bytes.data(), bytes.size(), &error));
    ASSERT_EQ(loaded.serverCount(), 2u);
    // S.A was added first and so was listed last before saving; after loading it leads the list.
    CVServer* first = loaded.servers()[0];
    EXPECT_EQ(U8(first->progID), "S.A");
    EXPECT_EQ(U8(first->remoteMachine), "host1");
    EXPECT_EQ(first->flags, 0x80000001u);
    ASSERT_EQ(first->groupCount(), 2u);
    CVGroup* g = first->groups()[0];
    EXPECT_EQ(U8(g->name), "A");
    EXPECT_EQ(g->updateRate, 250u);
    EXPECT_EQ(g->timeBias, -60);
    EXPECT_EQ(g->percentDeadband, 1.5f);
    EXPECT_FALSE(g->active);
    EXPECT_EQ(g->updateNotification, 1u);
    EXPECT_EQ(g->removalFlags, 0xFFFF0001u);
    // Pointers to the owner are not in the file and have to be set up again by the load.
    EXPECT_EQ(g->server, first);
    CVItem* item = g->items()[0];
    EXPECT_EQ(U8(item->itemID), "T1");
    EXPECT_EQ(item->group, g);
    EXPECT_EQ(item->dataType, VT_ARRAY | VT_R4);
    EXPECT_EQ(item->reserved, 0xCAFEBABEu);
    EXPECT_TRUE(item->active);
    // Saving the loaded project and loading again gives the first order back.
    std::vector<BYTE> again = loaded.Save();
    CVDocument twice;
    ASSERT_TRUE(twice.Load(again.data(), again.size(), &error));
    // Equal bytes mean that the order and each saved field survived both loads.
    EXPECT_EQ(twice.Save(), bytes);
}

TEST(ClientProjectFile, BadFilesLeaveAnEmptyProject) {
    CVDocument doc;
    CVServer* server = doc.AddServer(std::make_unique<CVServer>(), false);
    CVGroup* g = server->AddGroup(std::make_unique<CVGroup>());
    std::vector<std::unique_ptr<CVItem>> one;
    one.push_back(std::make_unique<CVItem>());
    g->InsertItems(std::move(one));
    std::vector<BYTE> good = doc.Save();

    std::vector<BYTE> schema2 = good;
    // Offset 4 is the low byte of the first server's schema number, right after the server count.
    schema2[4] = 2;
    CVDocument loaded;
    std::u16string error;
    EXPECT_FALSE(loaded.Load(schema2.data(), schema2.size(), &error));
    EXPECT_EQ(loaded.serverCount(), 0u);
    EXPECT_EQ(U8(error), "Unexpected file format.");
    // Every truncation fails cleanly.
    for (size_t n = 0; n < good.size(); ++n) {
        EXPECT_FALSE(loaded.Load(good.data(), n, &error)) << n;
        EXPECT_EQ(loaded.serverCount(), 0u);
    }
    // Leaves one server in the document. The failed load that follows must therefore really empty
    // it to reach a count of 0.
    ASSERT_TRUE(loaded.Load(good.data(), good.size(), &error));
    // A huge count with nothing behind it.
    std::vector<BYTE> huge = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_FALSE(loaded.Load(huge.data(), huge.size(), &error));
    EXPECT_EQ(loaded.serverCount(), 0u);
}

TEST(ClientProjectFile, EightBitStringsAreRead) {
    // A server record whose ProgID is stored without the UTF-16 marker.
    std::vector<BYTE> b = {1, 0, 0, 0, 1, 0, 0, 0, 3, 'A', '.', 'B',
                           0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   0};
    CVDocument doc;
    std::u16string error;
    ASSERT_TRUE(doc.Load(b.data(), b.size(), &error));
    EXPECT_EQ(U8(doc.servers()[0]->progID), "A.B");
}

TEST(ClientProjectFile, Files) {
    tx::test::TempDir dir;
    CVDocument doc;
    doc.AddServer(std::make_unique<CVServer>(), false);
    ASSERT_TRUE(doc.SaveFile(dir.file("p.otc")));
    CVDocument loaded;
    std::u16string error;
    ASSERT_TRUE(loaded.LoadFile(dir.file("p.otc"), &error));
    EXPECT_EQ(loaded.serverCount(), 1u);
    // A missing file is reported by the return value, as is the missing folder below: saving does
    // not create directories.
    EXPECT_FALSE(loaded.LoadFile(dir.file("missing.otc"), &error));
    EXPECT_FALSE(doc.SaveFile(dir.file("no/such/folder/p.otc")));
}

TEST(ClientProjectFile, FailedSaveKeepsTheOldFile) {
    tx::test::TempDir dir;
    std::string path = dir.file("p.otc");
    CVDocument small;
    small.AddServer(std::make_unique<CVServer>(), false);
    ASSERT_TRUE(small.SaveFile(path));
    // Reads the whole file as binary, so the comparison before and after covers every byte.
    auto read = [&] {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::string before = read();

    CVDocument large;
    // Each ProgID has 32 characters and takes 64 bytes, so 50 servers need over 3200 bytes and are
    // certain to exceed the limit set below.
    for (int i = 0; i < 50; ++i) {
        CVServer* server = large.AddServer(std::make_unique<CVServer>(), false);
        server->progID = u"Some.Server.With.A.Long.ProgID.1";
    }
    // A file size limit just above the old file makes the new content fail half-way, as a
    // full disk would.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Going over the size limit raises SIGXFSZ, which ends the process by default. Once ignored,
    // the write returns an error that SaveFile can report.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old;
    // Lowers just the soft limit. The hard limit stays as it was, so the old value can be restored
    // without special rights.
    limit.rlim_cur = before.size() + 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    bool saved = large.SaveFile(path);
    // The limit holds for the whole process, so it is lifted before any check runs or writes
    // output.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(saved);
    EXPECT_EQ(read(), before);
    // Nothing is left beside it.
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
        ++files;
    // The one file is the old project; a partly written temporary file would raise the count to 2.
    EXPECT_EQ(files, 1u);
}

TEST(ClientProjectFile, OpenConnectsInTheBackground) {
    // Gives the test a registry of its own in which the ProgID is not registered, so the lookup
    // fails the same way on every machine.
    tx::test::TempRegistry registry;
    RecordingHost host;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    tx::test::TempDir dir;
    {
        // This document just writes the file; the block ends its life before the project is opened
        // again.
        CVDocument doc;
        doc.AddServer(std::make_unique<CVServer>(), false)->progID = u"Not.Registered.1";
        ASSERT_TRUE(doc.SaveFile(dir.file("p.otc")));
    }
    CVDocument doc;
    std::u16string error;
    ASSERT_TRUE(doc.Open(dir.file("p.otc"), &error));
    // Open returns before the connection attempts are finished. Reading the log, the status texts
    // or the connected flag without this wait would race with the background work.
    doc.WaitIdle();
    ASSERT_EQ(doc.serverCount(), 1u);
    // A server that cannot be reached stays in the project; it is merely not connected.
    EXPECT_FALSE(doc.servers()[0]->connected);
    EXPECT_EQ(host.Count("Failed to obtain a valid CLSID for server 'Not.Registered.1'."), 1);
    // The old project is unloaded first even when it is empty, so there are two pairs of status
    // texts.
    EXPECT_EQ(host.status(),
              (std::vector<std::string>{"Unloading Project", "Ready", "Loading Project", "Ready"}));
    EXPECT_FALSE(doc.busy());
    EXPECT_FALSE(doc.Open(dir.file("missing.otc"), &error));
    // The current project is given up before the new file proves readable, so a failed Open leaves
    // an empty document.
    EXPECT_EQ(doc.serverCount(), 0u);
    CoUninitialize();
}

// --- CSV -------------------------------------------------------------------------------------

TEST(ClientCsv, ImportExamples) {
    std::vector<std::unique_ptr<CVItem>> items;
    std::u16string error;
    ASSERT_TRUE(ImportCsv("Access Path,Item ID\r\np1,Tag1\r\n,Tag2\r\n", &items, &error));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(U8(items[0]->itemID), "Tag1");
    EXPECT_EQ(U8(items[0]->accessPath), "p1");
    // Columns that the file does not have leave their defaults: no requested type, and not active.
    EXPECT_EQ(items[0]->dataType, VT_EMPTY);
    EXPECT_FALSE(items[0]->active);
    EXPECT_EQ(U8(items[1]->accessPath), "");

    ASSERT_TRUE(ImportCsv("Item ID,Access Path,Data Type,Active\r\nTag1,\"a,b\",Float,true\r\n",
                          &items, &error));
    // The list held two items from the import before, so a size of 1 shows that the result is
    // replaced and not extended.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(U8(items[0]->itemID), "Tag1");
    EXPECT_EQ(U8(items[0]->accessPath), "a,b");
    EXPECT_EQ(items[0]->dataType, VT_R4);
    EXPECT_TRUE(items[0]->active);

    // Comments and blanks before the identification record; the data ends at an empty line;
    // records without an item ID are skipped; extra fields are ignored.
    ASSERT_TRUE(
        ImportCsv("\r\n  ; comment\r\n  item id, DATA TYPE\r\nA,Long Array,x,y\r\n,Word\r\n"
                  "B\r\n\r\nC\r\n",
                  &items, &error));
    // ",Word" has no item ID and is dropped, and C comes after the empty line, so A and B remain.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(U8(items[0]->itemID), "A");
    EXPECT_EQ(items[0]->dataType, VT_ARRAY | VT_I4);
    EXPECT_EQ(U8(items[1]->itemID), "B");

    // A file without an identification record is no error as long as it holds nothing but comments
    // and blanks.
    ASSERT_TRUE(ImportCsv("\r\n; only comments\r\n   \r\n", &items, &error));
    EXPECT_TRUE(items.empty());
    EXPECT_TRUE(error.empty());
}

TEST(ClientCsv, ImportErrors) {
    // The identification record refuses a field of 64 characters, item records refuse one of 512.
    // Item records are numbered from 1 after the identification record, so the long field behind A
    // and B is in record 3.
    struct Case {
        std::string text;
        const char* message;
    } cases[] = {
        {"Item ID,Value\r\nA,1\r\n",
         "Error importing CSV item data.\n\nUnrecognized field name: 'Value'"},
        {"Item ID,item id\r\n",
         "Error importing CSV item data.\n\nDuplicate field name: 'item id'"},
        {",,\r\n", "Error importing CSV item data.\n\nMissing item field identification record."},
        {std::string(64, 'x') + "\r\n",
         "Error importing CSV item data.\n\nField buffer overflow reading identification record."},
        {"Item ID\r\nA\r\nB\r\n" + std::string(512, 'x') + "\r\n",
         "Error importing CSV item record 3\n\nField buffer overflow."},
    };
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<CVItem>> items;
        std::u16string error;
        EXPECT_FALSE(ImportCsv(c.text, &items, &error));
        EXPECT_EQ(U8(error), c.message);
        // A and B were read before the error in the last case, yet the caller gets no part of a
        // failed import.
        EXPECT_TRUE(items.empty());
    }
    // A field of 511 characters is accepted; a longer line is cut at 2047 characters.
    std::vector<std::unique_ptr<CVItem>> items;
    std::u16string error;
    // 511 characters is the longest field allowed, one below the 512 that failed above.
    EXPECT_TRUE(ImportCsv("Item ID\r\n" + std::string(511, 'y') + "\r\n", &items, &error));
    EXPECT_TRUE(
        ImportCsv("Item ID,Access Path\r\nA," + std::string(5000, ',') + "\r\n", &items, &error));
}

TEST(ClientCsv, ExportAndReimport) {
    CVGroup group;
    group.name = u"G";
    auto a = std::make_unique<CVItem>();
    a->itemID = u"Dev.A";
    a->accessPath = u"x,y";
    a->dataType = VT_R8;
    a->active = true;
    auto b = std::make_unique<CVItem>();
    b->itemID = u"Dev.B";
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UI2;
    // This item has no requested type, so the export takes VT_UI2 from its value and writes
    // "Word".
    b->Update(v, 0xC0);  // the value's type is exported
    std::vector<std::unique_ptr<CVItem>> both;
    both.push_back(std::move(a));
    both.push_back(std::move(b));
    group.InsertItems(std::move(both));
    std::string text = ExportCsv(group);
    // The path with a comma is quoted to keep it in one field. An empty path is written as a pair
    // of quotes.
    EXPECT_EQ(text,
              "Item ID,Access Path,Data Type,Active\r\nDev.A,\"x,y\",Double,TRUE\r\n"
              "Dev.B,\"\",Word,FALSE\r\n");
    std::vector<std::unique_ptr<CVItem>> items;
    std::u16string error;
    ASSERT_TRUE(ImportCsv(text, &items, &error));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(U8(items[0]->accessPath), "x,y");
    // After the import the exported value type has become the item's requested type.
    EXPECT_EQ(items[1]->dataType, VT_UI2);

    tx::test::TempDir dir;
    EXPECT_TRUE(ExportCsvFile(group, dir.file("g.csv")));
    EXPECT_FALSE(ExportCsvFile(group, dir.file("no/dir/g.csv")));
    RecordingHost host;
    CVGroup target;
    target.name = u"T";
    // Importing succeeds as soon as the file is read and the items are listed, even though the
    // target has no server to add them to.
    EXPECT_TRUE(ImportCsvFile(nullptr, &target, dir.file("g.csv")));
    ASSERT_EQ(target.itemCount(), 2u);
    EXPECT_EQ(U8(target.items()[0]->itemID), "Dev.A");  // file order at the front
    // The group has no server: the add fails with 16007, the items stay, not valid.
    EXPECT_EQ(host.Count("Failed to add items to group 'T' (No Connection)."), 1);
    dir.write("bad.csv", "Item ID,Nope\r\n");
    EXPECT_FALSE(ImportCsvFile(nullptr, &target, dir.file("bad.csv")));
    // The unknown field name is reported in one message box, and the two items imported earlier
    // stay as they were.
    ASSERT_EQ(host.boxes().size(), 1u);
    EXPECT_EQ(target.itemCount(), 2u);
}

// --- settings --------------------------------------------------------------------------------

TEST(ClientSettingsKeys, DefaultsAndRoundTrip) {
    // An empty registry of the test's own makes the first Load fall back to the defaults, and
    // keeps the saved values away from the user's settings.
    tx::test::TempRegistry registry;
    ClientSettings s;
    // The window defaults go with the 1600 x 1000 passed in: 800 and 500 are the halves, 266 is a
    // third of 800 without its fraction, and 250 is half of 500.
    s.Load(ClientProfile(), 1600, 1000);
    EXPECT_EQ(s.x, 10);
    EXPECT_EQ(s.cx, 800);
    EXPECT_EQ(s.cy, 500);
    EXPECT_EQ(s.groupsWidth, 266);
    EXPECT_EQ(s.eventsHeight, 250);
    EXPECT_EQ(s.updateInterval, 250);
    EXPECT_EQ(s.itemColumns[5], 120);
    s.updateInterval = 1000;
    s.openFile = u"/tmp/projects";
    s.logErrorsOnly = 1;
    ASSERT_TRUE(s.Save(ClientProfile()));
    // Reads the value by section and key instead of through ClientSettings, which fixes the names
    // under which it is stored.
    EXPECT_EQ(ClientProfile().GetInt(u"Item View", u"Update Interval", 0), 1000);
    EXPECT_EQ(U8(ClientProfile().GetString(u"Paths", u"Open File")), "/tmp/projects");
    ClientSettings t;
    t.Load(ClientProfile(), 100, 100);
    EXPECT_EQ(t.logErrorsOnly, 1);
    // The saved width wins over the size passed in; half of 100 would have been 50.
    EXPECT_EQ(t.cx, 800);
}

// --- notification fall-back ------------------------------------------------------------------
// A server whose groups offer neither IOPCAsyncIO2 nor connection points cannot be run here (the
// toolkit has both), so a minimal in-process server stands in for it: its group is an
// IDataObject that records the advises, and an IOPCAsyncIO that answers every read and refresh
// before the call returns.

namespace {

// An OPC 1.0 data stream with timestamps: one VT_I2 value for one item.
std::vector<BYTE> Stream10(OPCHANDLE group, DWORD transaction, OPCHANDLE item, SHORT value) {
    // The block has 56 bytes: a 20-byte header, a 20-byte item header with timestamp, and the
    // VARIANT at offset 40 with its value at 48. The fields not set below, among them status and
    // timestamp, stay 0.
    std::vector<BYTE> s(20 + 20 + 16, 0);
    tx::opc::PutU32(&s[4], 1);
    tx::opc::PutU32(&s[8], group);
    tx::opc::PutU32(&s[12], transaction);
    tx::opc::PutU32(&s[20], item);
    tx::opc::PutU32(&s[24], 40);
    tx::opc::PutU16(&s[28], 0xC0);
    tx::opc::PutU16(&s[40], VT_I2);
    tx::opc::PutU16(&s[48], static_cast<WORD>(value));
    return s;
}

// Sends the bytes the way a 1.0 server does, in a global memory block. The block is freed as soon
// as the call returns, so the sink has to copy whatever it wants to keep.
void Deliver(IAdviseSink* sink, CLIPFORMAT format, const std::vector<BYTE>& bytes) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    std::memcpy(GlobalLock(block), bytes.data(), bytes.size());
    GlobalUnlock(block);
    FORMATETC f{format, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium{};
    medium.tymed = TYMED_HGLOBAL;
    medium.hGlobal = block;
    sink->OnDataChange(&f, &medium);
    GlobalFree(block);
}

class OldGroup final : public ComObject<IDataObject, IOPCAsyncIO> {
public:
    HRESULT GetData(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    HRESULT GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    HRESULT QueryGetData(FORMATETC*) override { return E_NOTIMPL; }
    HRESULT GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
    HRESULT SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    HRESULT EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
    HRESULT DAdvise(FORMATETC* f, DWORD advf, IAdviseSink* sink, DWORD* connection) override {
        // Records each advise for the test to inspect. The connection number is the count so far,
        // so the first two advises get 1 and 2 and no number is 0.
        formats.push_back(*f);
        flags.push_back(advf);
        // Both advises store into the same member, so the last sink passed is the one that
        // receives the answers. The ComPtr holds a reference to it.
        this->sink = sink;
        *connection = static_cast<DWORD>(formats.size());
        return S_OK;
    }
    HRESULT DUnadvise(DWORD connection) override {
        unadvised.push_back(connection);
        return S_OK;
    }
    HRESULT EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }

    // The answer reaches the client's sink while the request is still under way.
    HRESULT Read(DWORD, OPCDATASOURCE, DWORD count, OPCHANDLE*, DWORD* transaction,
                 HRESULT** errors) override {
        *transaction = 0x66;
        *errors = static_cast<HRESULT*>(CoTaskMemAlloc(count * sizeof(HRESULT)));
        // The result array comes from CoTaskMemAlloc, as COM requires for memory that the caller
        // frees.
        for (DWORD i = 0; i < count; ++i)
            (*errors)[i] = S_OK;
        // The transaction number 0x66 appears in the stream before the caller of Read has had a
        // chance to see it returned. The client must still match the two.
        Deliver(sink.Get(), FormatDataTime(), Stream10(clientGroup, 0x66, clientItem, 5));
        return S_OK;
    }
    HRESULT Write(DWORD, DWORD, OPCHANDLE*, VARIANT*, DWORD*, HRESULT**) override {
        return E_NOTIMPL;
    }
    HRESULT Refresh(DWORD, OPCDATASOURCE, DWORD* transaction) override {
        *transaction = 0x55;
        // Refresh uses another number and value, 0x55 and 6, so its answer cannot be mistaken for
        // that of the read.
        Deliver(sink.Get(), FormatDataTime(), Stream10(clientGroup, 0x55, clientItem, 6));
        return S_OK;
    }
    HRESULT Cancel(DWORD) override { return E_NOTIMPL; }

    // The test sets both handles before it starts a read or refresh; with 0 the streams would not
    // name its group and item.
    OPCHANDLE clientGroup = 0, clientItem = 0;
    std::vector<FORMATETC> formats;
    std::vector<DWORD> flags, unadvised;
    ComPtr<IAdviseSink> sink;
};

class OldServer final : public ComObject<IOPCServer> {
public:
    HRESULT AddGroup(LPCWSTR, BOOL, DWORD rate, OPCHANDLE client, LONG*, FLOAT*, DWORD,
                     OPCHANDLE* server, DWORD* revised, REFIID riid, LPUNKNOWN* unk) override {
        // Keeps the handle the client chose, so the test can compare it with the handle of its own
        // group.
        clientHandle = client;
        *server = 77;
        *revised = rate * 2;  // the server revises the rate
        // QueryInterface adds the reference that the caller receives along with the pointer.
        return group->QueryInterface(riid, reinterpret_cast<void**>(unk));
    }
    HRESULT GetErrorString(HRESULT, LCID, LPWSTR*) override { return E_NOTIMPL; }
    HRESULT GetGroupByName(LPCWSTR, REFIID, LPUNKNOWN*) override { return E_NOTIMPL; }
    HRESULT GetStatus(OPCSERVERSTATUS**) override { return E_NOTIMPL; }
    HRESULT RemoveGroup(OPCHANDLE h, BOOL force) override {
        // Notes the handle together with the force flag, as the test checks both after removing
        // the group.
        removed.push_back({h, force});
        return S_OK;
    }
    HRESULT CreateGroupEnumerator(OPCENUMSCOPE, REFIID, LPUNKNOWN*) override { return E_NOTIMPL; }

    ComPtr<OldGroup> group = MakeComObject<OldGroup>();
    OPCHANDLE clientHandle = 0;
    std::vector<std::pair<OPCHANDLE, BOOL>> removed;
};

}  // namespace

TEST(ClientNotifications, FallsBackTo10WithTimestamps) {
    RecordingHost host;
    auto fake = MakeComObject<OldServer>();
    CVServer server;
    server.progID = u"Old.Server.1";
    server.opcServer = fake;
    server.connected = true;
    auto made = std::make_unique<CVGroup>();
    made->name = u"G";
    made->removalFlags = 1;
    // As the server counts as connected, adding the group also creates it on the server and sets
    // up its notifications. All of that is done when the call returns.
    CVGroup* group = server.AddGroup(std::move(made));
    ASSERT_TRUE(group->valid);
    EXPECT_EQ(group->updateRate, 200u);  // the revised rate is kept
    EXPECT_EQ(group->serverHandle, 77u);
    EXPECT_EQ(fake->clientHandle, group->handle());
    // The group keeps the mode that really works, so later code knows that its data comes through
    // the 1.0 stream with timestamps.
    EXPECT_EQ(group->updateNotification, kUpdateOpc10Time);
    EXPECT_EQ(host.Count("E Failed to connect to 2.0 data access interface for group 'G' on "
                         "server 'Old.Server.1' (HR = 80004005).  Falling back to 1.0 interface."),
              1);
    // Two advises: the data format with timestamps and the write-complete format.
    ASSERT_EQ(fake->group->formats.size(), 2u);
    EXPECT_EQ(fake->group->formats[0].cfFormat, FormatDataTime());
    EXPECT_EQ(fake->group->formats[1].cfFormat, FormatWriteComplete());
    for (const FORMATETC& f : fake->group->formats) {
        EXPECT_EQ(f.dwAspect, DVASPECT_CONTENT);
        EXPECT_EQ(f.lindex, -1);
        EXPECT_EQ(f.tymed, TYMED_HGLOBAL);
    }
    EXPECT_EQ(fake->group->flags, (std::vector<DWORD>{0, 0}));
    // The two numbers are needed again to end the advises, the first for data and the second for
    // completed writes.
    EXPECT_EQ(group->dataConnection, 1u);
    EXPECT_EQ(group->writeConnection, 2u);

    // Data still arrives, through the advise sink.
    std::vector<std::unique_ptr<CVItem>> one;
    one.push_back(std::make_unique<CVItem>());
    // The item is listed without being added on the server, so the ID and the valid flag are set
    // by hand.
    CVItem* item = group->InsertItems(std::move(one))[0];
    item->itemID = u"X";
    item->valid = true;
    // Transaction 0 makes this stream a subscription update and not an answer.
    Deliver(fake->group->sink.Get(), fake->group->formats[0].cfFormat,
            Stream10(group->handle(), 0, item->handle(), 321));
    EXPECT_EQ(U8(item->ValueText()), "321");
    EXPECT_TRUE(item->hasTimestamp());
    EXPECT_TRUE(host.completions().empty());  // a subscription update answers no request

    // 1.0 answers that arrive before their call returns are still told apart.
    fake->group->clientGroup = group->handle();
    fake->group->clientItem = item->handle();
    DWORD refresh = 0, read = 0;
    // The answer arrives during the call, so the group cannot rely on having the returned number
    // when the data comes in.
    ASSERT_TRUE(group->AsyncRefresh10(OPC_DS_CACHE, &refresh));
    ASSERT_EQ(group->AsyncRead10({item}, OPC_DS_DEVICE, &read), 1);
    // A stream naming a transaction nobody started completes nothing.
    Deliver(fake->group->sink.Get(), FormatDataTime(),
            Stream10(group->handle(), 0x77, item->handle(), 7));
    auto completions = host.completions();
    // Three streams arrived since the last check but just two belong to requests, in the order in
    // which they were made.
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[0].kind, "refresh");
    EXPECT_EQ(completions[0].data.transactionID, 0x55u);
    EXPECT_EQ(completions[1].kind, "read");
    EXPECT_EQ(completions[1].data.transactionID, 0x66u);
    for (const auto& c : completions) {
        EXPECT_EQ(c.data.path, IoPath::Async10);
        EXPECT_EQ(c.itemIDs, (std::vector<std::string>{"X"}));
        EXPECT_TRUE(c.data.items[0].hasTimestamp);
    }
    // The completion kept the value that the read delivered, 5. The item itself shows 7, because
    // the stream with the unknown transaction still updates it while completing nothing.
    EXPECT_EQ(completions[1].data.items[0].value.get().iVal, 5);
    EXPECT_EQ(U8(item->ValueText()), "7");

    // Removal unadvises both connections and passes the force flag.
    server.RemoveGroup(group, true);
    EXPECT_EQ(fake->group->unadvised, (std::vector<DWORD>{1, 2}));
    ASSERT_EQ(fake->removed.size(), 1u);
    EXPECT_EQ(fake->removed[0].first, 77u);
    EXPECT_EQ(fake->removed[0].second, TRUE);
    EXPECT_EQ(host.Count("Removed group 'G' from 'Old.Server.1'."), 1);
    // Undoes the connection that was made by hand, so that the server object ends its life as not
    // connected.
    server.opcServer.Reset();
    server.connected = false;
}
TEST(ClientTools, ErrorCodeTexts) {
    struct Case {
        const char16_t* text;
        bool valid;
        DWORD code;
    };
    // Digits alone are read as decimal, a text with an "x" as hexadecimal. 4294967295 is the
    // largest 32-bit value; the next one is refused in both notations, as are signs, stray letters
    // and a second "x".
    const Case cases[] = {
        {u"12", true, 12},
        {u"0x80004005", true, 0x80004005},
        {u"0XC0040007", true, 0xC0040007},
        {u"12x5", true, 0x12},  // read as hexadecimal from the start, up to the "x"
        {u"4294967295", true, 0xFFFFFFFF},
        {u"12G", false, 0},
        {u"x1g", false, 0},
        {u"1a x2", false, 0},
        {u"0x1x2", false, 0},
        {u"-5", false, 0},
        {u"4294967296", false, 0},
        {u"0x100000000", false, 0},
        {u"x", false, 0},
    };
    for (const Case& c : cases) {
        DWORD code = 0;
        EXPECT_EQ(ParseErrorCode(c.text, &code), c.valid) << WideToUtf8(c.text);
        // The code has a meaning only when the text was accepted, so refused texts are checked by
        // the return value alone.
        if (c.valid) {
            EXPECT_EQ(code, c.code) << WideToUtf8(c.text);
        }
    }
    // The output has eight digits with leading zeros and capital letters, so decimal 12 comes back
    // as 0x0000000C.
    EXPECT_EQ(WideToUtf8(ErrorCodeText(12)), "0x0000000C");
}
