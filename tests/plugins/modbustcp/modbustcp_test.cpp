// Tests of the Modbus TCP plug-ins and of the standard address model of the shared codec: the
// codec's batching and MBAP framing in process, then the built plug-ins against libmodbus's TCP
// server and an independent Python server (MBAP and RTU over TCP) on loopback.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/types/bstr.h"
#include "plugins/modbustcp/modbus_tcp.h"
#include "tests/plugins/modbusrtu/modbus_test_line.h"
#include "tests/plugins/modbustcp/modbus_tcp_peer.h"

namespace {

using modbustest::MakeDevice;
using modbustest::MakeTagRecord;
using modbustest::TagSet;
using namespace modbustcptest;

constexpr WORD kCoils = modbus::kRegCoils;
constexpr WORD kInputs = modbus::kRegDiscreteInputs;
constexpr WORD kInputRegs = modbus::kRegInputRegisters;
constexpr WORD kHolding = modbus::kRegHoldingRegisters;

// A device whose station field carries the unit id, requests in flight and the gap.
DeviceRecord Device(BYTE unit, bool wordSwap = false, DWORD inFlight = 1, DWORD gap = 0) {
    // MakeDevice fills the record, then Address is replaced by the packed form: unit in bits 0 to
    // 7, requests in flight from bit 8, gap from bit 16. Unit 1 with 4 in flight and gap 2 gives
    // 0x00020401. A count above 255 would run into the gap bits.
    DeviceRecord device = MakeDevice(unit, true, wordSwap);
    device.Address = unit | (inFlight << 8) | (gap << 16);
    return device;
}

// A tag as the server hands it over; ShiftAddr has a tag's default, 1.
TagRecord Tag(WORD regId, WORD addr, VARTYPE type, WORD length = 1, WORD sub = 0,
              BYTE shift = modbus::kShiftHighByteFirst) {
    TagRecord tag = MakeTagRecord(regId, addr, type, length, sub);
    tag.ShiftAddr = shift;
    return tag;
}

// The quantities of the requests a tag list becomes.
std::vector<DWORD> Quantities(TagSet& tags, const DeviceRecord& device) {
    // Walks the list batch by batch: NextBatch starts at the given node, and batch.end is the node
    // where the following batch begins, or null at the end of the list. A batch that is not
    // readable still yields an entry, so the position of a refused one shows in the result.
    std::vector<DWORD> out;
    for (TagListNode* node = tags.list()->Head; node != nullptr;) {
        const modbus::Batch batch = modbus::NextBatch(device, node);
        out.push_back(modbus::BatchReadable(batch) ? batch.quantity : 0);
        node = batch.end;
    }
    return out;
}

TEST(ModbusStandardModel, BatchesFollowTheGapAndTheProtocolLimits) {
    struct Case {
        const char* name;
        std::vector<TagRecord> tags;
        DWORD gap;
        std::vector<DWORD> quantities;  // 0: a batch that is not sent
    };
    // The gap counts the unused registers between two tags. Tags at 0 and 3 leave registers 1 and
    // 2 unused, so a gap of 2 joins them into one read of 4; tags at 0 and 4 leave three and
    // split. A VT_R8 at 121 ends at register 124, which makes 125, the most one read may hold; at
    // 122 it would make 126. The width of a number follows its type: the VT_I4 with length 1 still
    // counts two registers.
    const std::vector<Case> cases = {
        {"touching registers share", {Tag(kHolding, 0, VT_I2), Tag(kHolding, 1, VT_I4)}, 0, {3}},
        {"a hole larger than the gap splits",
         {Tag(kHolding, 0, VT_I2), Tag(kHolding, 4, VT_I2)},
         2,
         {1, 1}},
        {"a hole as large as the gap joins",
         {Tag(kHolding, 0, VT_I2), Tag(kHolding, 3, VT_I2)},
         2,
         {4}},
        {"125 registers in one read",
         {Tag(kHolding, 0, VT_I2), Tag(kHolding, 121, VT_R8)},
         200,
         {125}},
        {"126 registers split", {Tag(kHolding, 0, VT_I2), Tag(kHolding, 122, VT_R8)}, 200, {1, 4}},
        {"bits further apart than the gap split",
         {Tag(kCoils, 0, VT_BOOL), Tag(kCoils, 1999, VT_BOOL)},
         255,
         {1, 1}},
        {"2000 coils with a gap that covers them",
         {Tag(kCoils, 0, VT_BOOL), Tag(kCoils, 200, VT_BOOL), Tag(kCoils, 400, VT_BOOL),
          Tag(kCoils, 600, VT_BOOL), Tag(kCoils, 800, VT_BOOL), Tag(kCoils, 1000, VT_BOOL),
          Tag(kCoils, 1200, VT_BOOL), Tag(kCoils, 1400, VT_BOOL), Tag(kCoils, 1600, VT_BOOL),
          Tag(kCoils, 1800, VT_BOOL), Tag(kCoils, 1999, VT_BOOL), Tag(kCoils, 2000, VT_BOOL)},
         255,
         {2000, 1}},
        {"another table splits",
         {Tag(kHolding, 0, VT_I2), Tag(kInputRegs, 1, VT_I2), Tag(kHolding, 2, VT_I2)},
         10,
         {1, 1, 1}},
        {"64-bit integers take four registers",
         {Tag(kHolding, 0, VT_I8, 4), Tag(kHolding, 4, VT_UI8, 4)},
         0,
         {8}},
        {"the table ends at 65535", {Tag(kHolding, 65535, VT_I4, 2)}, 0, {0}},
        {"the last two registers", {Tag(kHolding, 65534, VT_I4, 2)}, 0, {2}},
        {"a string beyond one read is not sent", {Tag(kHolding, 0, VT_BSTR, 252)}, 0, {0}},
    };
    for (const Case& c : cases) {
        TagSet tags(c.tags);
        EXPECT_EQ(Quantities(tags, Device(1, false, 1, c.gap)), c.quantities) << c.name;
    }
    // The thirteen areas keep their own rule: addresses 24 apart share, 25 apart do not.
    TagSet old({Tag(9, 0, VT_I2), Tag(9, 24, VT_I2), Tag(9, 49, VT_I2)});
    // The gap of 255 would join all three tags into one read of 50 registers if it applied here.
    // The expected 25 covers addresses 0 to 24, and address 49 is read alone.
    EXPECT_EQ(Quantities(old, Device(1, false, 1, 255)), (std::vector<DWORD>{25, 1}));
}

TEST(ModbusStandardModel, ByteAndWordOrdersOfA32BitValue) {
    // The value 0x11223344 in each of the four orders, as two registers on the wire.
    struct Case {
        bool wordSwap;
        BYTE shift;
        std::vector<BYTE> wire;
    };
    // Without the word swap the low word 0x3344 travels first, with it the high word 0x1122. Low
    // byte first then turns the two bytes inside each register, so 33 44 11 22 becomes 44 33 22
    // 11. A shift of 0 gives the same bytes as high byte first.
    const std::vector<Case> cases = {
        {false, modbus::kShiftHighByteFirst, {0x33, 0x44, 0x11, 0x22}},
        {true, modbus::kShiftHighByteFirst, {0x11, 0x22, 0x33, 0x44}},
        {true, 0, {0x11, 0x22, 0x33, 0x44}},
        {false, modbus::kShiftLowByteFirst, {0x44, 0x33, 0x22, 0x11}},
        {true, modbus::kShiftLowByteFirst, {0x22, 0x11, 0x44, 0x33}},
    };
    for (const Case& c : cases) {
        TagRecord tag = Tag(kHolding, 0, VT_UI4, 2, 0, c.shift);
        VARIANT value{};
        // The 4 is the number of data bytes, and the 0 says that the tag starts at the beginning
        // of them.
        ASSERT_TRUE(modbus::DecodeValue(c.wire.data(), 4, 0, tag, *modbus::FindArea(kHolding),
                                        c.wordSwap, &value));
        EXPECT_EQ(value.ulVal, 0x11223344u) << c.wordSwap << int(c.shift);
        modbus::Frame frame;
        ASSERT_TRUE(modbus::BuildWriteRequest(1, tag, value, c.wordSwap, frame));
        // The frame begins with the unit id and has no TCP header yet. Unit, function, address,
        // quantity and byte count take 7 bytes, so the two registers lie at 7 to 10. Decoding and
        // encoding have to agree on the same wire bytes.
        EXPECT_EQ(std::vector<BYTE>(frame.data + 7, frame.data + 11), c.wire);
    }
}

TEST(ModbusStandardModel, SixteenCoilsAsOneValue) {
    TagRecord tag = Tag(kCoils, 3, VT_UI2, 16);
    // The response starts at coil 0 and the tag at coil 3, so its 16 coils reach into a third
    // byte. 0xA8 has bits 3, 5 and 7 set, which become value bits 0, 2 and 4; 0x0A sets response
    // bits 9 and 11, which become 6 and 8. Together that is 0x0155.
    const BYTE bits[] = {0xA8, 0x0A, 0x00};  // bit n of the response: bit n-3 of the value
    VARIANT value{};
    ASSERT_TRUE(modbus::DecodeValue(bits, 3, 3, tag, *modbus::FindArea(kCoils), false, &value));
    EXPECT_EQ(value.uiVal, 0x0155);
    modbus::Frame frame;
    ASSERT_TRUE(modbus::BuildWriteRequest(1, tag, value, false, frame));
    // Unit 1, function 15 (write multiple coils), address 3, 16 coils, 2 data bytes. Coil data
    // goes out low byte first, so 0x0155 is sent as 55 01, unlike a register.
    const std::vector<BYTE> expected{1, 15, 0, 3, 0, 16, 2, 0x55, 0x01};
    EXPECT_EQ(std::vector<BYTE>(frame.data, frame.data + 9), expected);
}

TEST(ModbusTcpFraming, AduHeaderIsCheckedBeforeItIsTrusted) {
    struct Case {
        std::vector<BYTE> bytes;
        modbustcp::AduParse result;
        DWORD length;
    };
    // The length field at bytes 4 and 5 counts from the unit id on, so a whole message has 6 bytes
    // more: a field of 3 gives 9. A field of 1 has no room for a function code. 0xFE (254) gives
    // 260 bytes, the largest message allowed, and 0xFF is refused without waiting for more data. A
    // protocol id other than 0 is refused as soon as its bytes are there.
    const std::vector<Case> cases = {
        {{0x00, 0x07, 0x00}, modbustcp::AduParse::NeedMore, 0},
        {{0x00, 0x07, 0x00, 0x00, 0x00, 0x05, 0x01, 0x03}, modbustcp::AduParse::NeedMore, 0},
        {{0x00, 0x07, 0x00, 0x00, 0x00, 0x03, 0x01, 0x83, 0x02}, modbustcp::AduParse::Whole, 9},
        {{0x00, 0x07, 0x00, 0x01}, modbustcp::AduParse::Corrupt, 0},
        {{0x00, 0x07, 0x00, 0x00, 0x00, 0x01, 0x01}, modbustcp::AduParse::Corrupt, 0},
        {{0x00, 0x07, 0x00, 0x00, 0x00, 0xFF, 0x01}, modbustcp::AduParse::Corrupt, 0},
        {{0x00, 0x07, 0x00, 0x00, 0x00, 0xFE, 0x01}, modbustcp::AduParse::NeedMore, 0},
    };
    for (const Case& c : cases) {
        WORD transaction = 0;
        DWORD length = 0;
        EXPECT_EQ(modbustcp::ParseAdu(c.bytes.data(), static_cast<DWORD>(c.bytes.size()),
                                      &transaction, &length),
                  c.result);
        // Transaction and length are compared only for a whole message; the other results leave
        // nothing to check in them.
        if (c.result == modbustcp::AduParse::Whole) {
            EXPECT_EQ(transaction, 7);
            EXPECT_EQ(length, c.length);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The plug-ins against real servers

constexpr int kTimeoutMs = 500;

// Every number passes through a double, so a 64-bit integer is exact only as far as a double holds
// it. 9007199254740993.0 is already 9007199254740992 as a literal; the round trip still compares
// exactly because the same VARIANT is written and later expected.
VARIANT Number(VARTYPE type, double v) {
    VARIANT out{};
    VARIANT in{};
    in.vt = VT_R8;
    in.dblVal = v;
    EXPECT_EQ(VariantChangeType(&out, &in, 0, type), S_OK);
    return out;
}

// The caller owns the string and has to release it with VariantClear.
VARIANT Text(const char16_t* text) {
    VARIANT v{};
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text);
    return v;
}

// Tags of every table and type, the values written to them, and what reads back.
struct Item {
    TagRecord tag;
    VARIANT value;
};

// No two items overlap, so a later write cannot destroy an earlier value before the common read.
// The coils are 5 and 20 to 35. The holding registers run from 0 to 25 without a hole: the
// string's 10 bytes fill registers 20 to 24, and the last item is bit 9 of register 25. Each call
// allocates a new string.
std::vector<Item> EveryType() {
    VARIANT on{};
    on.vt = VT_BOOL;
    on.boolVal = VARIANT_TRUE;
    return {
        {Tag(kCoils, 5, VT_BOOL), on},
        {Tag(kCoils, 20, VT_UI2, 16), Number(VT_UI2, 0xA55A)},
        {Tag(kHolding, 0, VT_I2), Number(VT_I2, -1234)},
        {Tag(kHolding, 1, VT_UI2, 1, 0, modbus::kShiftLowByteFirst), Number(VT_UI2, 0xBEEF)},
        {Tag(kHolding, 2, VT_I4, 2), Number(VT_I4, -123456789)},
        {Tag(kHolding, 4, VT_UI4, 2, 0, modbus::kShiftLowByteFirst), Number(VT_UI4, 0x89ABCDEF)},
        {Tag(kHolding, 6, VT_R4, 2), Number(VT_R4, 3.25)},
        {Tag(kHolding, 8, VT_I8, 4), Number(VT_I8, -1234567890123.0)},
        {Tag(kHolding, 12, VT_UI8, 4, 0, modbus::kShiftLowByteFirst),
         Number(VT_UI8, 9007199254740993.0)},
        {Tag(kHolding, 16, VT_R8, 4), Number(VT_R8, -2.718281828459045)},
        {Tag(kHolding, 20, VT_BSTR, 10), Text(u"Pump 7")},
        {Tag(kHolding, 25, VT_BOOL, 1, 9), on},
    };
}

// The value's bits in the width of its type, so that two values compare exactly.
uint64_t ValueBits(const VARIANT& v) {
    // The members of a VARIANT share their storage, so a VT_R4 is read as the 32 bits of ulVal and
    // a VT_R8 as the 64 bits of ullVal. No rounding tolerance enters the comparison. A string
    // would yield its pointer here, which is why ExpectSameValue handles it separately.
    switch (v.vt) {
        case VT_BOOL:
        case VT_I2:
        case VT_UI2:
            return v.uiVal;
        case VT_I4:
        case VT_UI4:
        case VT_R4:
            return v.ulVal;
        default:
            return v.ullVal;
    }
}

void ExpectSameValue(const VARIANT& read, const VARIANT& written, const std::string& what) {
    EXPECT_EQ(read.vt, written.vt) << what;
    // Strings are compared by content, since the one read and the one written are separate
    // allocations.
    if (read.vt == VT_BSTR && written.vt == VT_BSTR) {
        EXPECT_EQ(std::u16string(read.bstrVal), std::u16string(written.bstrVal)) << what;
    } else {
        EXPECT_EQ(ValueBits(read), ValueBits(written)) << what;
    }
}

// Writes every item, then reads them all back in one poll, for both word orders and for one
// and several requests in flight.
void WriteAndReadBack(const Plugin& plugin, NetPortBlock& block) {
    for (const bool wordSwap : {false, true}) {
        for (const DWORD inFlight : {1u, 4u}) {
            DeviceRecord device = Device(1, wordSwap, inFlight, 0);
            std::vector<Item> items = EveryType();
            std::vector<TagRecord> records;
            for (Item& item : items) {
                // writeTag takes the value from the tag record itself. The record is cleared again
                // before it is copied into the list for reading, so a value found there afterwards
                // can only come from readTags.
                VariantCopy(&item.tag.Value, &item.value);
                EXPECT_EQ(plugin.writeTag(&block, &device, &item.tag), S_OK)
                    << "write " << item.tag.RegID << ":" << item.tag.Addr;
                VariantClear(&item.tag.Value);
                records.push_back(item.tag);
            }
            TagSet tags(records);
            EXPECT_EQ(plugin.readTags(&block, &device, tags.list(), nullptr), 1);
            for (size_t i = 0; i < items.size(); ++i) {
                const std::string what = "tag " + std::to_string(i) + (wordSwap ? " swapped" : "") +
                                         " in flight " + std::to_string(inFlight);
                EXPECT_EQ(tags[i].Quality, modbus::kQualityGood) << what;
                ExpectSameValue(tags[i].Value, items[i].value, what);
                // Releases this round's values; the next round gets new ones from EveryType.
                VariantClear(&items[i].value);
            }
        }
    }
}

// Runs one libmodbus server and one connection per test. Members are destroyed in reverse order:
// the connection closes first, then the server goes, and the plug-in is unloaded last.
class LibmodbusServer : public ::testing::Test {
protected:
    void Start(std::vector<std::string> options = {}) {
        // A second Start keeps the port, so a restarted server comes back at the address the first
        // one had.
        port_ = port_ != 0 ? port_ : tx::test::FreeTcpPort();
        peer_ = LibmodbusPeer(port_, std::move(options));
        ASSERT_TRUE(peer_->ready()) << peer_->output();
        // Connects only after the server reported ready, because Connection tries just once and
        // does not wait for a listener.
        link_ = std::make_unique<Connection>(port_, kTimeoutMs);
        ASSERT_NE(link_->block.Open, nullptr);
    }
    Plugin plugin_{"TX_ModbusTCP_Ostrel"};
    int port_ = 0;
    std::unique_ptr<Peer> peer_;
    std::unique_ptr<Connection> link_;
};

TEST_F(LibmodbusServer, EveryTableAndTypeWrittenAndReadBack) {
    ASSERT_TRUE(plugin_.ok());
    Start();
    WriteAndReadBack(plugin_, link_->block);
}

TEST_F(LibmodbusServer, WordOrderOfPresetRegistersAndInputTables) {
    ASSERT_TRUE(plugin_.ok());
    // The server copies --hold values into the holding and the input registers alike, so one
    // preset serves both tables.
    Start({"--hold", "100=1,2"});
    for (const bool wordSwap : {false, true}) {
        DeviceRecord device = Device(1, wordSwap);
        TagSet tags({Tag(kHolding, 100, VT_UI4, 2), Tag(kInputRegs, 100, VT_UI4, 2),
                     Tag(kInputs, 7, VT_BOOL)});
        ASSERT_EQ(plugin_.readTags(&link_->block, &device, tags.list(), nullptr), 1);
        // Register 100 holds 1 and register 101 holds 2. With the word swap the first register is
        // the high word, giving 0x00010002; without it the first is the low word, giving
        // 0x00020001.
        const ULONG expected = wordSwap ? 0x00010002u : 0x00020001u;
        EXPECT_EQ(tags[0].Value.ulVal, expected);
        EXPECT_EQ(tags[1].Value.ulVal, expected);
        EXPECT_EQ(tags[2].Quality, modbus::kQualityGood);
        EXPECT_EQ(tags[2].Value.boolVal, VARIANT_FALSE);
    }
    // Input tables are read only: nothing goes out for a write.
    DeviceRecord device = Device(1);
    TagRecord input = Tag(kInputRegs, 100, VT_I2);
    input.Value = Number(VT_I2, 5);
    EXPECT_EQ(plugin_.writeTag(&link_->block, &device, &input), E_FAIL);
}

TEST_F(LibmodbusServer, ExceptionFailsOnlyItsBatch) {
    ASSERT_TRUE(plugin_.ok());
    // With 100 registers, address 500 does not exist and the server answers it with an exception,
    // while register 0 and coil 1 are answered normally.
    Start({"--size", "100", "--hold", "0=42"});
    for (const DWORD inFlight : {1u, 3u}) {
        DeviceRecord device = Device(1, false, inFlight);
        // Three tags make three requests: the gap is 0 and the coil is in another table. With 3 in
        // flight, the exception has to be assigned to the middle request and not to its
        // neighbours.
        TagSet tags({Tag(kHolding, 0, VT_I2), Tag(kHolding, 500, VT_I2), Tag(kCoils, 1, VT_BOOL)});
        EXPECT_EQ(plugin_.readTags(&link_->block, &device, tags.list(), nullptr), 1);
        EXPECT_EQ(tags[0].Quality, modbus::kQualityGood);
        EXPECT_EQ(tags[0].Value.iVal, 42);
        EXPECT_EQ(tags[1].Quality, modbus::kQualityConfigError);  // exception 2
        EXPECT_EQ(tags[2].Quality, modbus::kQualityGood);
        TagRecord far = Tag(kHolding, 500, VT_I2);
        far.Value = Number(VT_I2, 1);
        EXPECT_EQ(plugin_.writeTag(&link_->block, &device, &far), E_FAIL);
    }
}

TEST_F(LibmodbusServer, AnswerWithAnotherTransactionIdIsNeverTaken) {
    ASSERT_TRUE(plugin_.ok());
    // The server changes the transaction id of its first answer only, so the second poll shows
    // that the same connection is still usable without a reconnect.
    Start({"--wrong-id-first", "--hold", "0=7"});
    DeviceRecord device = Device(1);
    TagSet tags({Tag(kHolding, 0, VT_I2)});
    // The answer under a foreign transaction id is not taken: the read fails alone, no value.
    EXPECT_EQ(plugin_.readTags(&link_->block, &device, tags.list(), nullptr), 0);
    EXPECT_EQ(tags[0].Quality, modbus::kQualityCommFailure);
    EXPECT_EQ(tags[0].Value.vt, VT_EMPTY);
    EXPECT_EQ(plugin_.readTags(&link_->block, &device, tags.list(), nullptr), 1);
    EXPECT_EQ(tags[0].Value.iVal, 7);
}

TEST_F(LibmodbusServer, LateAnswerIsDroppedAndTheNextRequestGetsItsOwn) {
    ASSERT_TRUE(plugin_.ok());
    // The delay of 1000 ms is longer than the connection's receive time-out of 500 ms, so the
    // first poll ends without its answer, which still reaches the same socket later.
    Start({"--delay-first", "1000", "--hold", "0=11,22"});
    DeviceRecord device = Device(1);
    TagSet first({Tag(kHolding, 0, VT_I2)});
    EXPECT_EQ(plugin_.readTags(&link_->block, &device, first.list(), nullptr), 0);
    EXPECT_EQ(first[0].Quality, modbus::kQualityCommFailure);
    // The late answer (one register) arrives while the next request (two registers) waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    // Both answers begin with 11, so the first tag alone could not tell them apart. Only the
    // answer to this request has a second register, and the 22 proves that it was the one used.
    TagSet next({Tag(kHolding, 0, VT_I2), Tag(kHolding, 1, VT_I2)});
    EXPECT_EQ(plugin_.readTags(&link_->block, &device, next.list(), nullptr), 1);
    EXPECT_EQ(next[0].Value.iVal, 11);
    EXPECT_EQ(next[1].Value.iVal, 22);
}

TEST_F(LibmodbusServer, ServerThatClosesAndComesBack) {
    ASSERT_TRUE(plugin_.ok());
    Start({"--hold", "3=99"});
    DeviceRecord device = Device(1);
    // Registers 3 and 300 are too far apart for gap 0 and need two requests. After the server has
    // gone, both tags have to turn bad, not only the one whose request met the error.
    TagSet tags({Tag(kHolding, 3, VT_I2), Tag(kHolding, 300, VT_I2)});
    ASSERT_EQ(plugin_.readTags(&link_->block, &device, tags.list(), nullptr), 1);
    peer_->Stop();
    // The peer is gone: the plug-in asks for a new connection and the tags go bad.
    EXPECT_EQ(plugin_.readTags(&link_->block, &device, tags.list(), nullptr), 2);
    EXPECT_EQ(tags[0].Quality, modbus::kQualityCommFailure);
    EXPECT_EQ(tags[1].Quality, modbus::kQualityCommFailure);
    // Nothing listens on the port now, so connecting fails and leaves the block closed. The Start
    // below replaces the connection with a new one.
    EXPECT_FALSE(link_->Connect());
    Start({"--hold", "3=100"});
    EXPECT_EQ(plugin_.readTags(&link_->block, &device, tags.list(), nullptr), 1);
    EXPECT_EQ(tags[0].Value.iVal, 100);
    EXPECT_EQ(tags[0].Quality, modbus::kQualityGood);
}

TEST_F(LibmodbusServer, ManyRequestsInFlightKeepTheirValues) {
    ASSERT_TRUE(plugin_.ok());
    std::string hold = "0=";
    // Register i holds 3 * i, a different value at every address. An answer assigned to the wrong
    // request would therefore show up as a wrong number: address 380 must read 1140.
    for (int i = 0; i < 400; ++i) {
        hold += std::to_string(i * 3) + (i + 1 < 400 ? "," : "");
    }
    Start({"--hold", hold});
    std::vector<TagRecord> records;
    for (WORD a = 0; a < 400; a += 20) {
        records.push_back(Tag(kHolding, a, VT_I2));  // 20 requests with gap 0
    }
    // There are 20 requests, so even with 16 in flight the last four can only follow once earlier
    // ones are finished.
    for (const DWORD inFlight : {1u, 2u, 8u, 16u}) {
        DeviceRecord device = Device(1, false, inFlight, 0);
        // Each round starts from fresh copies of the records, so values from the previous round
        // cannot hide a missing answer.
        TagSet tags(records);
        EXPECT_EQ(plugin_.readTags(&link_->block, &device, tags.list(), nullptr), 1);
        for (size_t i = 0; i < tags.size(); ++i) {
            EXPECT_EQ(tags[i].Quality, modbus::kQualityGood) << i;
            EXPECT_EQ(tags[i].Value.iVal, static_cast<SHORT>(tags[i].Addr * 3)) << i;
        }
    }
}

TEST(ModbusTcpPlugins, ClosedPortOrEmptyListDoNothing) {
    for (const char* name : {"TX_ModbusTCP_Ostrel", "TX_ModbusRTUoverTCP_Ostrel"}) {
        Plugin plugin(name);
        ASSERT_TRUE(plugin.ok()) << name;
        // The same state that Connection::Close leaves behind: Open is null and there is no
        // socket. With it, or with no block at all, a read returns 0 and a write fails, and the
        // tag's quality stays untouched.
        NetPortBlock closed{nullptr, FALSE, -1, {}};
        DeviceRecord device = Device(1);
        TagSet tags({Tag(kHolding, 0, VT_I2)});
        EXPECT_EQ(plugin.readTags(&closed, &device, tags.list(), nullptr), 0);
        EXPECT_EQ(plugin.readTags(nullptr, &device, tags.list(), nullptr), 0);
        EXPECT_EQ(plugin.writeTag(&closed, &device, &tags[0]), E_FAIL);
        EXPECT_EQ(tags[0].Quality, 0);
    }
}

// ---------------------------------------------------------------------------------------------
// The independent Python server

TEST(PythonModbusServer, ModbusTcpWrittenAndReadBack) {
    Plugin plugin("TX_ModbusTCP_Ostrel");
    ASSERT_TRUE(plugin.ok());
    const int port = tx::test::FreeTcpPort();
    auto peer = PythonPeer(port, "tcp");
    ASSERT_TRUE(peer->ready()) << peer->output();
    Connection link(port, 1000);
    WriteAndReadBack(plugin, link.block);
}

TEST(PythonModbusServer, RtuOverTcpWrittenAndReadBackWithExceptions) {
    Plugin plugin("TX_ModbusRTUoverTCP_Ostrel");
    ASSERT_TRUE(plugin.ok());
    const int port = tx::test::FreeTcpPort();
    // RTU frames carry no transaction id, unlike those of Modbus TCP. The presets are 4660 =
    // 0x1234 in register 30 and 22136 = 0x5678 in register 31, clear of registers 0 to 25 that
    // WriteAndReadBack overwrites.
    auto peer = PythonPeer(port, "rtu", "30=4660,22136");
    ASSERT_TRUE(peer->ready()) << peer->output();
    Connection link(port, 1000);
    WriteAndReadBack(plugin, link.block);
    // The thirteen areas reach the same server: area 8 is input registers from address 0.
    DeviceRecord device = Device(1);
    // Without the word swap, register 30 is the low word, so the first tag reads 0x56781234. The
    // second needs registers 999 and 1000, and the latter is one too many for the server.
    TagSet tags({Tag(8, 30, VT_UI4, 2), Tag(kHolding, 999, VT_I4, 2)});
    // This read is expected to return 0 although the first tag is good, so the qualities have to
    // be checked tag by tag.
    EXPECT_EQ(plugin.readTags(&link.block, &device, tags.list(), nullptr), 0);
    EXPECT_EQ(tags[0].Quality, modbus::kQualityGood);
    EXPECT_EQ(tags[0].Value.ulVal, 0x56781234u);
    EXPECT_EQ(tags[1].Quality, modbus::kQualityConfigError);  // past the server's 1000
    // After an exception the line is clean: the next poll is answered at once.
    TagSet again({Tag(kHolding, 30, VT_UI2)});
    EXPECT_EQ(plugin.readTags(&link.block, &device, again.list(), nullptr), 1);
    EXPECT_EQ(again[0].Value.uiVal, 4660);
}

}  // namespace
