// Reads and writes of the Modbus RTU master against an independent libmodbus slave on a
// pseudo-terminal pair: the exact request bytes, batching, decoding of what the slave holds,
// and the failures a line produces.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/types/bstr.h"
#include "plugins/modbusrtu/modbus_rtu.h"
#include "tests/plugins/modbusrtu/modbus_test_line.h"

using namespace modbusrtu;
using namespace modbustest;

namespace {

// One call of the update callback. vt is the type the value was delivered in, while value is that
// value converted to double so that tests can compare numbers of different types.
struct Update {
    DWORD handle;
    VARTYPE vt;
    double value;
    WORD quality;
};
// Global because the callback is a plain function without a context argument. Tests have to empty
// it before they count updates.
std::vector<Update> g_updates;

// Converts into a local variant, so the delivered value is left untouched. A value that has no
// numeric form is recorded as 0. The local needs no clearing, since a VT_R8 owns no memory.
void RecordUpdate(DWORD handle, VARIANT* value, WORD quality, FILETIME* timestamp) {
    VARIANT d;
    VariantInit(&d);
    double number = 0;
    if (SUCCEEDED(VariantChangeType(&d, value, 0, VT_R8))) {
        number = d.dblVal;
    }
    g_updates.push_back({handle, value->vt, number, quality});
}

// Builds the expected request as text in the form of the slave's request log. The CRC goes low
// byte first, as Modbus RTU sends it.
std::string WithCrcHex(std::vector<BYTE> bytes) {
    const WORD crc = Crc16(bytes.data(), bytes.size());
    bytes.push_back(static_cast<BYTE>(crc & 0xFF));
    bytes.push_back(static_cast<BYTE>(crc >> 8));
    return Hex(bytes);
}

// Takes the length from the BSTR instead of stopping at a zero, so padding left behind by the
// decoder would make a comparison fail. A variant of another type gives a text that no test
// expects.
std::u16string Text(const VARIANT& v) {
    return v.vt == VT_BSTR ? std::u16string(v.bstrVal, SysStringLen(v.bstrVal)) : u"<not a string>";
}

class ModbusLine : public ::testing::Test {
protected:
    void SetUp() override { g_updates.clear(); }

    // The slave is started first because the port opens its path. A test may call this again in a
    // loop: slave and port are then replaced, so script, registers and request log begin afresh.
    void Start(const std::vector<std::string>& slaveArgs, int station = 1) {
        line_ = std::make_unique<SlaveLine>(slaveArgs, station);
        ASSERT_TRUE(line_->ok()) << line_->slaveOutput();
        port_ = std::make_unique<FdPortIo>(line_->masterPath(), 300);
        ASSERT_TRUE(port_->ok());
    }

    // The result tells whether the last batch sent succeeded: 1 if it did, 0 if it failed or if
    // the list was empty. The state of the single tags has to be read from their qualities.
    int Read(TagSet& tags, const DeviceRecord& device) {
        return ReadTagList(*port_, device, tags.list(), &RecordUpdate);
    }
    HRESULT Write(const TagRecord& tag, const DeviceRecord& device) {
        return WriteTagValue(*port_, device, tag);
    }
    std::vector<std::string> Requests(size_t atLeast = 0) { return line_->Requests(atLeast); }

    std::unique_ptr<SlaveLine> line_;
    std::unique_ptr<FdPortIo> port_;
};

TEST_F(ModbusLine, BatchedReadSendsOneRequestAndDecodesEveryTag) {
    // Area 9 begins at wire address 0x100, which is 256. The register 65535 is there to show the
    // sign: read as VT_I2 it must become -1.
    Start({"--hold", "256=10,65535,30"});
    TagSet tags({MakeTagRecord(9, 0, VT_I2, 1, 0, 101), MakeTagRecord(9, 1, VT_I2, 1, 0, 102),
                 MakeTagRecord(9, 2, VT_UI2, 1, 0, 0)});
    EXPECT_EQ(Read(tags, MakeDevice(1, true)), 1);
    EXPECT_EQ(Requests(1), std::vector<std::string>{WithCrcHex({1, 3, 1, 0, 0, 3})});
    EXPECT_EQ(tags[0].Value.vt, VT_I2);
    EXPECT_EQ(tags[0].Value.iVal, 10);
    EXPECT_EQ(tags[1].Value.iVal, -1);
    EXPECT_EQ(tags[2].Value.vt, VT_UI2);
    EXPECT_EQ(tags[2].Value.uiVal, 30);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(tags[i].Quality, kQualityGood);
        EXPECT_NE(FileTimeToUInt64(tags[i].Timestamp), 0u);
    }
    // The tag without a handle is read but not reported.
    ASSERT_EQ(g_updates.size(), 2u);
    EXPECT_EQ(g_updates[0].handle, 101u);
    EXPECT_EQ(g_updates[0].quality, kQualityGood);
    EXPECT_EQ(g_updates[1].handle, 102u);
    EXPECT_EQ(g_updates[1].value, -1);
}

// The three registers are adjacent and would share a request if packeting were on. With it off,
// each tag is asked for on its own, at 0x100, 0x101 and 0x102, with a quantity of 1.
TEST_F(ModbusLine, WithoutPacketingEveryTagIsOneRequest) {
    Start({"--hold", "256=10,20,30"});
    TagSet tags(
        {MakeTagRecord(9, 0, VT_I2), MakeTagRecord(9, 1, VT_I2), MakeTagRecord(9, 2, VT_I2)});
    EXPECT_EQ(Read(tags, MakeDevice(1, false)), 1);
    EXPECT_EQ(Requests(3), (std::vector<std::string>{WithCrcHex({1, 3, 1, 0, 0, 1}),
                                                     WithCrcHex({1, 3, 1, 1, 0, 1}),
                                                     WithCrcHex({1, 3, 1, 2, 0, 1})}));
    EXPECT_EQ(tags[2].Value.iVal, 30);
}

// A tag joins the running batch if it is in the same area, does not step backwards, starts at most
// 24 past the tag before it and ends below 60 counted from the batch's start. A two-register tag
// at 57 ends at 59 and joins; at 58 it ends at 60 and opens a new request at 0x100 + 58 = 0x13A.
TEST_F(ModbusLine, BatchBoundaries) {
    struct Tag {
        WORD regId, addr;
        VARTYPE type;
        WORD length;
    };
    struct Case {
        const char* name;
        std::vector<Tag> tags;
        // Quantities are registers, or bits in bit areas. A string of 5 bytes takes 3 registers,
        // so one at address 4 ends the batch at 7. The end limit does not split a single tag: 140
        // bytes go out as 70 registers, and the tag at address 10 lies inside them and adds no
        // request.
        std::vector<std::pair<int, int>> requests;  // (address sent, quantity)
    } cases[] = {
        {"step of 24 shares", {{9, 0, VT_I2, 1}, {9, 24, VT_I2, 1}}, {{0x100, 25}}},
        {"step of 25 splits", {{9, 0, VT_I2, 1}, {9, 25, VT_I2, 1}}, {{0x100, 1}, {0x119, 1}}},
        {"end at 59 stays",
         {{9, 0, VT_I2, 1}, {9, 20, VT_I2, 1}, {9, 40, VT_I2, 1}, {9, 57, VT_I4, 2}},
         {{0x100, 59}}},
        {"end at 60 splits",
         {{9, 0, VT_I2, 1}, {9, 20, VT_I2, 1}, {9, 40, VT_I2, 1}, {9, 58, VT_I4, 2}},
         {{0x100, 41}, {0x13A, 2}}},
        {"other area between splits in three",
         {{9, 0, VT_I2, 1}, {10, 1, VT_I2, 1}, {9, 2, VT_I2, 1}},
         {{0x100, 1}, {0x201, 1}, {0x102, 1}}},
        {"same start, longer counts",
         {{9, 4, VT_I2, 1}, {9, 4, VT_R8, 4}, {9, 5, VT_I2, 1}},
         {{0x104, 4}}},
        {"broken order splits",
         {{9, 10, VT_I2, 1}, {9, 2, VT_I2, 1}, {9, 3, VT_I2, 1}},
         {{0x10A, 1}, {0x102, 2}}},
        {"bits count in bits",
         {{5, 0, VT_BOOL, 1}, {5, 9, VT_BOOL, 1}, {6, 3, VT_BOOL, 1}},
         {{0x4000, 10}, {0x4203, 1}}},
        {"strings count half their bytes",
         {{13, 0, VT_BSTR, 8}, {13, 4, VT_BSTR, 5}},
         {{0x4400, 7}}},
        {"a long first tag alone", {{12, 0, VT_BSTR, 140}, {12, 10, VT_I2, 1}}, {{0x4000, 70}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh slave per case, so the log holds this case's requests and nothing older.
        Start({});
        std::vector<TagRecord> records;
        for (const Tag& t : c.tags) {
            records.push_back(MakeTagRecord(t.regId, t.addr, t.type, t.length));
        }
        TagSet tags(std::move(records));
        // The result is ignored on purpose: this test looks at what was asked, not at what came
        // back.
        Read(tags, MakeDevice(1, true));
        const auto got = Requests(c.requests.size());
        // Compares the exact count, so a surplus request fails the case as well as a missing one.
        ASSERT_EQ(got.size(), c.requests.size());
        for (size_t i = 0; i < got.size(); ++i) {
            // Bytes 2..5 of the logged request: address and quantity.
            char want[16];
            // Each logged byte takes two digits and a space, so byte 2 begins at character 6 and
            // four bytes span 11 characters. Address 0x100 with quantity 25 gives "01 00 00 19",
            // high bytes first.
            std::snprintf(want, sizeof want, "%02X %02X %02X %02X", c.requests[i].first >> 8,
                          c.requests[i].first & 0xFF, c.requests[i].second >> 8,
                          c.requests[i].second & 0xFF);
            EXPECT_EQ(got[i].substr(6, 11), want) << got[i];
        }
    }
}

TEST_F(ModbusLine, WordOrderAndRoundTrips) {
    Start({"--hold", "0x3C00=1,2"});
    for (bool swap : {false, true}) {
        SCOPED_TRACE(swap ? "word swap" : "no word swap");
        const DeviceRecord device = MakeDevice(1, true, swap);
        TagSet tags({MakeTagRecord(11, 0, VT_I4, 2)});
        ASSERT_EQ(Read(tags, device), 1);
        // The fixed registers 1 and 2 pin down the word order. Without the swap the first register
        // is the low word, with it the high word. A round trip alone could not show this, as a
        // mistake made in both directions would cancel out.
        EXPECT_EQ(tags[0].Value.lVal, swap ? 0x00010002 : 0x00020001);

        TagRecord r8 = MakeTagRecord(11, 10, VT_R8, 4);
        r8.Value.vt = VT_R8;
        r8.Value.dblVal = 6.02214076e23;
        ASSERT_EQ(Write(r8, device), S_OK);
        TagRecord r4 = MakeTagRecord(11, 20, VT_R4, 2);
        r4.Value.vt = VT_R4;
        // This fraction has an exact binary form, so it can be compared for equality after the
        // trip through two registers.
        r4.Value.fltVal = -0.15625f;
        ASSERT_EQ(Write(r4, device), S_OK);
        // The slave keeps running across both passes, so on the second pass these registers held
        // the other word order until the writes above replaced it.
        TagSet back({MakeTagRecord(11, 10, VT_R8, 4), MakeTagRecord(11, 20, VT_R4, 2)});
        ASSERT_EQ(Read(back, device), 1);
        EXPECT_EQ(back[0].Value.dblVal, 6.02214076e23);
        EXPECT_EQ(back[1].Value.fltVal, -0.15625f);
    }
}

TEST_F(ModbusLine, StringsReadAndWrite) {
    // Registers "AB", "C\0", "XY" at area 10 address 0.
    Start({"--hold", "0x200=0x4142,0x4300,0x5859,0x5A00"});
    const DeviceRecord device = MakeDevice(1, true);
    // Eight bytes cover all four registers. The high byte of a register is the first character,
    // and the text ends at the zero in the second register, so "XYZ" behind it must not appear.
    TagSet tags({MakeTagRecord(10, 0, VT_BSTR, 8)});
    ASSERT_EQ(Read(tags, device), 1);
    EXPECT_EQ(Text(tags[0].Value), u"ABC");

    TagRecord tag = MakeTagRecord(10, 0, VT_BSTR, 10);
    tag.Value.vt = VT_BSTR;
    tag.Value.bstrVal = SysAllocString(u"abc");
    ASSERT_EQ(Write(tag, device), S_OK);
    // Entry 0 is the read, entry 1 this write. Although the tag is 10 bytes long, only the text is
    // sent: three characters and a zero make 4 bytes in 2 registers.
    EXPECT_EQ(Requests(2)[1], WithCrcHex({1, 0x10, 2, 0, 0, 2, 4, 0x61, 0x62, 0x63, 0}));
    // Frees the old string before the pointer is overwritten.
    VariantClear(&tag.Value);
    tag.Value.vt = VT_BSTR;
    tag.Value.bstrVal = SysAllocString(u"wxyz");
    ASSERT_EQ(Write(tag, device), S_OK);
    ASSERT_EQ(Read(tags, device), 1);
    // The text fills two registers exactly and "XYZ" stood behind it. Reading back just "wxyz"
    // shows that the write also puts a terminating zero into the third register.
    EXPECT_EQ(Text(tags[0].Value), u"wxyz");
    VariantClear(&tag.Value);
}

TEST_F(ModbusLine, BitsInBitAreasAndInRegisters) {
    // The coil digits start at 0x4000, so the fourth digit is address 3 of area 5. The register
    // value 0x8001 has bits 0 and 15 set and bit 1 clear.
    Start({"--coil", "0x4000=00010000", "--discrete", "7=1", "--hold", "0x104=0x8001"});
    const DeviceRecord device = MakeDevice(1, true);
    TagSet tags({MakeTagRecord(1, 7, VT_BOOL), MakeTagRecord(5, 2, VT_BOOL),
                 MakeTagRecord(5, 3, VT_BOOL), MakeTagRecord(9, 4, VT_BOOL, 1, 0),
                 MakeTagRecord(9, 4, VT_BOOL, 1, 1), MakeTagRecord(9, 4, VT_BOOL, 1, 15)});
    ASSERT_EQ(Read(tags, device), 1);
    EXPECT_EQ(tags[0].Value.boolVal, VARIANT_TRUE);
    EXPECT_EQ(tags[1].Value.boolVal, VARIANT_FALSE);
    EXPECT_EQ(tags[2].Value.boolVal, VARIANT_TRUE);
    EXPECT_EQ(tags[3].Value.boolVal, VARIANT_TRUE);
    EXPECT_EQ(tags[4].Value.boolVal, VARIANT_FALSE);
    EXPECT_EQ(tags[5].Value.boolVal, VARIANT_TRUE);

    // Coil in area 2 at address 5, and bit 1 of a register, changed alone.
    TagRecord coil = MakeTagRecord(2, 5, VT_BOOL);
    coil.Value.vt = VT_BOOL;
    coil.Value.boolVal = VARIANT_TRUE;
    ASSERT_EQ(Write(coil, device), S_OK);
    // The last argument is the bit number within the register, kept in SubAddr.
    TagRecord bit = MakeTagRecord(9, 4, VT_BOOL, 1, 1);
    bit.Value.vt = VT_BOOL;
    bit.Value.boolVal = VARIANT_TRUE;
    ASSERT_EQ(Write(bit, device), S_OK);
    const auto requests = Requests(5);
    ASSERT_EQ(requests.size(), 5u);
    // Requests: the three batches of the read above (area 1, area 5, area 9) then the writes.
    EXPECT_EQ(requests[3], WithCrcHex({1, 5, 6, 5, 0xFF, 0}));
    // Function 0x16 lets the device change one bit without a read beforehand. The AND mask 0xFFFD
    // keeps all bits but bit 1 and the OR mask 0x0002 sets it, turning 0x8001 into 0x8003.
    EXPECT_EQ(requests[4], WithCrcHex({1, 0x16, 1, 4, 0xFF, 0xFD, 0, 2}));
    TagSet back({MakeTagRecord(2, 5, VT_BOOL), MakeTagRecord(9, 4, VT_UI2)});
    ASSERT_EQ(Read(back, device), 1);
    EXPECT_EQ(back[0].Value.boolVal, VARIANT_TRUE);
    EXPECT_EQ(back[1].Value.uiVal, 0x8003);
    // Clearing bit 15 must leave the other bits alone: 0x8003 becomes 0x0003.
    bit.Value.boolVal = VARIANT_FALSE;
    bit.SubAddr = 15;
    ASSERT_EQ(Write(bit, device), S_OK);
    ASSERT_EQ(Read(back, device), 1);
    EXPECT_EQ(back[1].Value.uiVal, 0x0003);
}

TEST_F(ModbusLine, FailedExchangesMarkTheBatchBad) {
    // "station": the reply names another station; "short": one register fewer than asked
    // for, with a right byte count and checksum.
    // An exception keeps its meaning in the quality (illegal data address: configuration).
    const struct {
        const char* action;
        WORD quality;
    } cases[] = {{"exception:2", kQualityConfigError}, {"crc", kQualityCommFailure},
                 {"half", kQualityCommFailure},        {"silent", kQualityCommFailure},
                 {"station", kQualityCommFailure},     {"short", kQualityCommFailure}};
    for (const auto& [action, quality] : cases) {
        SCOPED_TRACE(action);
        g_updates.clear();
        // The script holds a single action, so it spoils the first exchange and the second one is
        // answered normally.
        Start({"--script", action, "--hold", "256=7,8"});
        TagSet tags({MakeTagRecord(9, 0, VT_I2, 1, 0, 5), MakeTagRecord(9, 1, VT_I2, 1, 0, 6)});
        // Starts from a good old value, so the test can tell that a failure replaces the quality
        // but not the value.
        tags[0].Value.vt = VT_I2;
        tags[0].Value.iVal = 99;
        tags[0].Quality = kQualityGood;
        EXPECT_EQ(Read(tags, MakeDevice(1, true)), 0);
        EXPECT_EQ(tags[0].Quality, quality);
        EXPECT_EQ(tags[1].Quality, quality);
        EXPECT_EQ(tags[0].Value.iVal, 99);  // the old value stays
        EXPECT_TRUE(g_updates.empty());
        // The next poll succeeds: nothing of the failed exchange is left on the line.
        EXPECT_EQ(Read(tags, MakeDevice(1, true)), 1);
        EXPECT_EQ(tags[0].Value.iVal, 7);
        EXPECT_EQ(tags[1].Quality, kQualityGood);
        // Both updates come from the second poll, as the failed one reported none.
        EXPECT_EQ(g_updates.size(), 2u);
    }
}

// The tags lie in different areas and so form two batches. The exception hits the first one, yet
// the result is 1 because the second succeeded.
TEST_F(ModbusLine, ResultIsTheLastBatchAndEarlierFailuresStay) {
    Start({"--script", "exception:2,ok", "--hold", "256=7", "--hold", "0x200=9"});
    TagSet tags({MakeTagRecord(9, 0, VT_I2), MakeTagRecord(10, 0, VT_I2)});
    EXPECT_EQ(Read(tags, MakeDevice(1, true)), 1);
    EXPECT_EQ(tags[0].Quality, kQualityConfigError);
    EXPECT_EQ(tags[1].Quality, kQualityGood);
    EXPECT_EQ(tags[1].Value.iVal, 9);

    // An unknown area is not sent and fails alone; a list entry without a tag is skipped.
    TagSet mixed({MakeTagRecord(0, 0, VT_I2), MakeTagRecord(9, 0, VT_I2),
                  MakeTagRecord(9, 1, VT_I2), MakeTagRecord(14, 0, VT_I2)});
    mixed.node(2).Tag = nullptr;
    // The last entry has an unknown area and fails without an exchange, so it does not turn the
    // result to 0. The result comes from the last batch that was sent.
    EXPECT_EQ(Read(mixed, MakeDevice(1, true)), 1);
    EXPECT_EQ(mixed[0].Quality, kQualityCommFailure);
    EXPECT_EQ(mixed[1].Quality, kQualityGood);
    EXPECT_EQ(mixed[3].Quality, kQualityCommFailure);
    // Two requests belong to the first read and one to the mixed list. That one asks for a single
    // register, so the entry without a tag did not widen the batch.
    EXPECT_EQ(Requests(3).size(), 3u);
    EXPECT_EQ(Requests(3)[2], WithCrcHex({1, 3, 1, 0, 0, 1}));

    TagSet empty({});
    EXPECT_EQ(Read(empty, MakeDevice(1, true)), 0);
}

TEST_F(ModbusLine, WritesToReadOnlyAreasSendNothing) {
    Start({"--hold", "256=1"});
    const DeviceRecord device = MakeDevice(1, true);
    // Areas 1 and 8 can be read but not written; 0 and 14 are not known areas at all. Both kinds
    // must be refused before anything goes out on the line.
    for (WORD area : {1, 8, 0, 14}) {
        TagRecord tag = MakeTagRecord(area, 0, area == 1 ? VT_BOOL : VT_I2);
        tag.Value.vt = VT_I2;
        tag.Value.iVal = 1;
        EXPECT_EQ(Write(tag, device), E_FAIL) << area;
    }
    TagSet tags({MakeTagRecord(9, 0, VT_I2)});
    ASSERT_EQ(Read(tags, device), 1);
    // The read is the first and only request the slave saw.
    EXPECT_EQ(Requests(1), std::vector<std::string>{WithCrcHex({1, 3, 1, 0, 0, 1})});
}

TEST_F(ModbusLine, WritesReportTheDevicesAnswer) {
    // One script step per write: confirmed, refused by the device, damaged on the line, and not
    // answered. The caller sees the same E_FAIL for the last three.
    Start({"--script", "ok,exception:3,crc,silent"});
    const DeviceRecord device = MakeDevice(1, true);
    TagRecord tag = MakeTagRecord(12, 7, VT_I2);
    tag.Value.vt = VT_I2;
    tag.Value.iVal = 0x0102;
    EXPECT_EQ(Write(tag, device), S_OK);
    EXPECT_EQ(Write(tag, device), E_FAIL);
    EXPECT_EQ(Write(tag, device), E_FAIL);
    EXPECT_EQ(Write(tag, device), E_FAIL);
    // A single register is written with function 6, here at 0x4000 + 7, and its value goes out
    // high byte first.
    EXPECT_EQ(Requests(1)[0], WithCrcHex({1, 6, 0x40, 7, 1, 2}));
    // A write leaves the record alone.
    EXPECT_EQ(tag.Quality, 0);
    EXPECT_EQ(tag.Value.iVal, 0x0102);
}

TEST_F(ModbusLine, ScalingBothWays) {
    Start({"--hold", "256=2000,4400"});
    const DeviceRecord device = MakeDevice(1, true);
    TagSet tags({MakeTagRecord(9, 0, VT_I2, 1, 0, 1), MakeTagRecord(9, 1, VT_I2, 1, 0, 2)});
    // Maps raw 0 to 4000 onto 0 to 100. The raw value 2000 gives 50, while 4400 would give 110 and
    // is held at the upper end, 100.
    for (size_t i = 0; i < 2; ++i) {
        tags[i].EnableProcessing = TRUE;
        tags[i].MaxRawRange = 4000;
        tags[i].MaxEngRange = 100;
    }
    ASSERT_EQ(Read(tags, device), 1);
    // Scaling changes the delivered type: the tag asks for VT_I2 but its value and its update
    // arrive as VT_R8.
    EXPECT_EQ(tags[0].Value.vt, VT_R8);
    EXPECT_EQ(tags[0].Value.dblVal, 50.0);
    EXPECT_EQ(tags[1].Value.dblVal, 100.0);
    ASSERT_EQ(g_updates.size(), 2u);
    EXPECT_EQ(g_updates[0].vt, VT_R8);

    // The copy carries the scaling settings along, so the write runs the same mapping backwards:
    // 25 of 100 becomes 1000 of 4000, which is 0x03E8.
    TagRecord tag = tags[0];
    VariantInit(&tag.Value);
    tag.Value.vt = VT_R8;
    tag.Value.dblVal = 25.0;
    ASSERT_EQ(Write(tag, device), S_OK);
    EXPECT_EQ(Requests(2)[1], WithCrcHex({1, 6, 1, 0, 0x03, 0xE8}));
}

TEST_F(ModbusLine, StationAddressIsTheLowByte) {
    Start({"--hold", "256=5"}, 0x11);
    TagSet tags({MakeTagRecord(9, 0, VT_I2)});
    // Only the low byte goes on the wire, so device address 0x1211 reaches the slave at station
    // 0x11.
    EXPECT_EQ(Read(tags, MakeDevice(0x1211, true)), 1);
    EXPECT_EQ(tags[0].Value.iVal, 5);
    // Another station does not answer; the read fails on the time-out.
    EXPECT_EQ(Read(tags, MakeDevice(0x12, true)), 0);
    EXPECT_EQ(tags[0].Quality, kQualityCommFailure);
}

}  // namespace

#if __has_include("platform/serial/serial.h")
namespace {

// The built plug-in, loaded by path, over a serial port opened by the platform layer.
TEST(ModbusPlugin, ExportsReadAndWriteOverTheSerialHandle) {
    // This test does not use the fixture, so it has to empty the updates itself.
    g_updates.clear();
    SlaveLine line({"--hold", "0x4400=0x1234,0x5678"});
    ASSERT_TRUE(line.ok()) << line.slaveOutput();
    PluginPort port(PluginPath(), line.masterPath(), 19200, 500);
    ASSERT_TRUE(port.ok()) << port.error();

    TagSet tags({MakeTagRecord(13, 0, VT_UI2, 1, 0, 1), MakeTagRecord(13, 1, VT_UI2, 1, 0, 2)});
    DeviceRecord device = MakeDevice(1, true);
    EXPECT_EQ(port.readTags(&port.block, &device, tags.list(), &RecordUpdate), 1);
    EXPECT_EQ(tags[0].Value.uiVal, 0x1234);
    EXPECT_EQ(tags[1].Value.uiVal, 0x5678);
    EXPECT_EQ(g_updates.size(), 2u);

    TagRecord tag = MakeTagRecord(13, 1, VT_UI2);
    tag.Value.vt = VT_UI2;
    tag.Value.uiVal = 0xBEEF;
    EXPECT_EQ(port.writeTag(&port.block, &device, &tag), S_OK);
    EXPECT_EQ(port.readTags(&port.block, &device, tags.list(), &RecordUpdate), 1);
    EXPECT_EQ(tags[1].Value.uiVal, 0xBEEF);
    // The log fixes the order as well as the bytes: both tags in one read of two registers, the
    // write of address 1 at 0x4401, then the same read again.
    EXPECT_EQ(line.Requests(3), (std::vector<std::string>{WithCrcHex({1, 3, 0x44, 0, 0, 2}),
                                                          WithCrcHex({1, 6, 0x44, 1, 0xBE, 0xEF}),
                                                          WithCrcHex({1, 3, 0x44, 0, 0, 2})}));
}

TEST(ModbusPlugin, ClosedPortTouchesNothing) {
    PluginPort port(PluginPath(), "/nonexistent-port", 9600, 100);
    // The plug-in's functions must be available even though the port could not be opened; the
    // calls below depend on them.
    ASSERT_NE(port.readTags, nullptr) << port.error();
    // A zeroed block serves as the closed port.
    SerialPortBlock closed{};
    TagSet tags({MakeTagRecord(9, 0, VT_I2, 1, 0, 1)});
    // A mark to watch for changes. With a closed or null port the call returns 0 before touching
    // the tags, unlike a failed exchange, which would overwrite the quality.
    tags[0].Quality = 0x40;
    DeviceRecord device = MakeDevice(1, true);
    g_updates.clear();
    EXPECT_EQ(port.readTags(&closed, &device, tags.list(), &RecordUpdate), 0);
    EXPECT_EQ(port.readTags(nullptr, &device, tags.list(), &RecordUpdate), 0);
    EXPECT_EQ(tags[0].Quality, 0x40);
    EXPECT_TRUE(g_updates.empty());
    EXPECT_EQ(port.writeTag(&closed, &device, &tags[0]), E_FAIL);
    EXPECT_EQ(port.writeTag(nullptr, &device, &tags[0]), E_FAIL);
}

}  // namespace
#endif
