// Tests of the Modbus RTU plug-in: the pure parts (checksum, completeness, decoding, scaling,
// write requests) on their own, and whole reads and writes against an independent libmodbus
// slave on a pseudo-terminal pair.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/types/bstr.h"
#include "plugins/modbusrtu/modbus_rtu.h"
#include "tests/plugins/modbusrtu/modbus_test_line.h"
#include "tests/support/test_support.h"

using namespace modbusrtu;
using modbustest::Hex;
using modbustest::MakeTagRecord;
using modbustest::SlaveLine;
using modbustest::TagSet;

namespace {

// Takes ints so that hex, decimal and character literals can be mixed in one list. The cast keeps
// the low eight bits, so a value above 255 would be cut silently instead of failing.
std::vector<BYTE> Bytes(std::initializer_list<int> values) {
    std::vector<BYTE> out;
    for (int v : values) {
        out.push_back(static_cast<BYTE>(v));
    }
    return out;
}

// Appends the checksum, low byte first.
std::vector<BYTE> WithCrc(std::vector<BYTE> bytes) {
    // Computed before either push, so it covers the payload alone. A checksum of 0x0A84 is then
    // appended as 84 0A.
    const WORD crc = Crc16(bytes.data(), bytes.size());
    bytes.push_back(static_cast<BYTE>(crc & 0xFF));
    bytes.push_back(static_cast<BYTE>(crc >> 8));
    return bytes;
}

// Dumps the first length bytes of the buffer, so leftovers behind the frame cannot influence a
// comparison.
std::string FrameHex(const Frame& frame) {
    return Hex(std::vector<BYTE>(frame.data, frame.data + frame.length));
}

// Switches processing on and sets both ranges, raw limits before engineering limits. Options is
// assigned rather than or-ed, so other option bits in the record are cleared.
void SetScaling(TagRecord& tag, bool squareRoot, double minRaw, double maxRaw, double minEng,
                double maxEng) {
    tag.EnableProcessing = TRUE;
    tag.Options = squareRoot ? kOptionSquareRoot : 0;
    tag.MinRawRange = minRaw;
    tag.MaxRawRange = maxRaw;
    tag.MinEngRange = minEng;
    tag.MaxEngRange = maxEng;
}

// ---------------------------------------------------------------------------------------------
// Checksum and frames

TEST(ModbusCrc, KnownRequestEndsInItsChecksum) {
    // Station 1, function 3, address 0, one register. The checksum is a fixed literal here, so a
    // mistake shared by Crc16 and the WithCrc helper would still show.
    const auto request = Bytes({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
    EXPECT_EQ(Crc16(request.data(), request.size()), 0x0A84);
    Frame frame;
    frame.Append(request.data(), static_cast<DWORD>(request.size()));
    // Appends the two checksum bytes and marks the frame Complete, which the next two expectations
    // verify.
    frame.FinishRequest();
    EXPECT_EQ(FrameHex(frame), "01 03 00 00 00 01 84 0A");
    EXPECT_EQ(frame.state, FrameState::Complete);
    // Incremental and one-shot computations agree.
    EXPECT_EQ(Crc16(request.data() + 3, 3, Crc16(request.data(), 3)), 0x0A84);

    // The fast computation equals the bitwise definition for every length and split.
    std::vector<BYTE> data(300);
    // 167 is odd, so the pattern runs through all 256 byte values before it repeats at index 256.
    // With 300 bytes, each possible input byte is met at least once.
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<BYTE>(i * 167 + 13);
    }
    // Reference version, one bit at a time: start at 0xFFFF, xor in a byte, then shift right eight
    // times and xor 0xA001 whenever a 1 falls out.
    auto bitwise = [](const BYTE* p, size_t n) {
        WORD crc = 0xFFFF;
        for (size_t i = 0; i < n; ++i) {
            crc ^= p[i];
            for (int bit = 0; bit < 8; ++bit) {
                crc = (crc & 1) ? static_cast<WORD>((crc >> 1) ^ 0xA001) : crc >> 1;
            }
        }
        return crc;
    };
    // Starts at 0, where the result must be the bare start value 0xFFFF. The split at n / 3 leaves
    // the first part empty for n below 3, so an empty run must hand back its seed unchanged; for n
    // = 10 the parts are 3 and 7 bytes, the second seeded with the result of the first.
    for (size_t n = 0; n <= data.size(); ++n) {
        ASSERT_EQ(Crc16(data.data(), n), bitwise(data.data(), n)) << n;
        ASSERT_EQ(Crc16(data.data() + n / 3, n - n / 3, Crc16(data.data(), n / 3)),
                  bitwise(data.data(), n))
            << n;
    }
}

TEST(ModbusFrame, CompletenessFollowsTheFunctionCode) {
    // needed is the number of bytes still to be read, not the total. With nothing received it is
    // 5, the length of an exception response. A read response with byte count 6 totals 3 + 6 + 2 =
    // 11 bytes, so 8 are missing after its three-byte header. Functions 0x05 and 0x10 total 8
    // bytes, 0x16 totals 10, and codes without a length rule here are read up to kMaxResponse.
    struct Case {
        std::vector<BYTE> bytes;
        DWORD needed;
    } cases[] = {
        {{}, 5},
        {Bytes({0x01}), 4},
        {Bytes({0x01, 0x83}), 3},
        {Bytes({0x01, 0x83, 0x02, 0x00, 0x00}), 0},
        {Bytes({0x01, 0x03}), 3},
        {Bytes({0x01, 0x03, 0x06}), 8},
        {Bytes({0x01, 0x03, 0x06, 1, 2, 3, 4, 5, 6, 7}), 1},
        {Bytes({0x01, 0x03, 0x06, 1, 2, 3, 4, 5, 6, 7, 8}), 0},
        {Bytes({0x01, 0x02, 0x00, 0, 0}), 0},
        {Bytes({0x01, 0x05, 0, 0}), 4},
        {Bytes({0x01, 0x10, 0, 0, 0, 0, 0, 0}), 0},
        {Bytes({0x01, 0x07, 0, 0, 0}), 0},
        {Bytes({0x01, 0x16, 0, 0, 0, 0, 0, 0}), 2},
        {Bytes({0x01, 0x16, 0, 0, 0, 0, 0, 0, 0, 0}), 0},
        {Bytes({0x01, 0x08, 0, 0, 0, 0, 0, 0}), kMaxResponse - 8},  // never complete
        {Bytes({0x01, 0x17, 0, 0, 0}), kMaxResponse - 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BytesStillNeeded(c.bytes.data(), static_cast<DWORD>(c.bytes.size())), c.needed)
            << Hex(c.bytes);
    }
}

TEST(ModbusFrame, CheckSortsResponses) {
    // An exception is recognised only once its checksum holds; the same three bytes followed by
    // zeros are Invalid. The last row is shorter than any complete response.
    struct Case {
        std::vector<BYTE> bytes;
        FrameState state;
    } cases[] = {
        {WithCrc(Bytes({0x01, 0x03, 0x02, 0x12, 0x34})), FrameState::Complete},
        {WithCrc(Bytes({0x01, 0x83, 0x02})), FrameState::Exception},
        {Bytes({0x01, 0x83, 0x02, 0x00, 0x00}), FrameState::Invalid},  // exception, bad checksum
        {Bytes({0x01, 0x03, 0x00}), FrameState::Invalid},
    };
    for (const Case& c : cases) {
        Frame frame;
        frame.Append(c.bytes.data(), static_cast<DWORD>(c.bytes.size()));
        CheckResponse(frame);
        EXPECT_EQ(frame.state, c.state) << Hex(c.bytes);
    }
    // Any single altered byte, checksum bytes included, makes the response invalid.
    const auto good = WithCrc(Bytes({0x01, 0x03, 0x02, 0x12, 0x34}));
    // Runs from the byte count at index 2 through the last checksum byte; station and function
    // code are left as they are here.
    for (size_t i = 2; i < good.size(); ++i) {
        auto bad = good;
        // Flips the lowest bit. At index 2 the byte count turns from 2 into 3, so the announced
        // length disagrees with the received one as well as the checksum.
        bad[i] ^= 0x01;
        Frame frame;
        frame.Append(bad.data(), static_cast<DWORD>(bad.size()));
        CheckResponse(frame);
        EXPECT_EQ(frame.state, FrameState::Invalid) << "byte " << i;
    }
    Frame frame;
    frame.Append(good.data(), static_cast<DWORD>(good.size()));
    CheckResponse(frame);
    // The data follows station, function and byte count, hence offset 3; two bytes are one
    // register.
    EXPECT_EQ(frame.dataStart, 3u);
    EXPECT_EQ(frame.byteCount, 2);
}

TEST(ModbusFrame, OnlyTheAnswerToTheRequestAnswersIt) {
    // Requests and responses are listed without checksum. A read is matched by station, function
    // and the byte count its quantity implies: 2 registers need 4 bytes, 9 bits need 2. Writes of
    // one coil, one register or a mask must be echoed in full, while function 16 returns only
    // address and quantity.
    struct Case {
        const char* name;
        std::vector<BYTE> request, response;
        bool answers;
    } cases[] = {
        {"read", Bytes({1, 3, 1, 0, 0, 2}), Bytes({1, 3, 4, 0, 1, 0, 2}), true},
        {"read, other station", Bytes({1, 3, 1, 0, 0, 2}), Bytes({2, 3, 4, 0, 1, 0, 2}), false},
        {"read, other function", Bytes({1, 3, 1, 0, 0, 2}), Bytes({1, 4, 4, 0, 1, 0, 2}), false},
        {"read, other count", Bytes({1, 3, 1, 0, 0, 2}), Bytes({1, 3, 2, 0, 1}), false},
        {"bits, count rounds up", Bytes({1, 1, 0x40, 0, 0, 9}), Bytes({1, 1, 2, 0xFF, 1}), true},
        {"bits, short count", Bytes({1, 1, 0x40, 0, 0, 9}), Bytes({1, 1, 1, 0xFF}), false},
        {"single register echo", Bytes({1, 6, 1, 4, 0, 7}), Bytes({1, 6, 1, 4, 0, 7}), true},
        {"echo, other value", Bytes({1, 6, 1, 4, 0, 7}), Bytes({1, 6, 1, 4, 0, 8}), false},
        {"echo, other address", Bytes({1, 6, 1, 4, 0, 7}), Bytes({1, 6, 1, 5, 0, 7}), false},
        {"coil echo, other value", Bytes({1, 5, 6, 5, 0xFF, 0}), Bytes({1, 5, 6, 5, 0, 0}), false},
        {"multiple registers", Bytes({1, 16, 1, 4, 0, 2, 4, 0, 1, 0, 2}),
         Bytes({1, 16, 1, 4, 0, 2}), true},
        {"multiple registers, other quantity", Bytes({1, 16, 1, 4, 0, 2, 4, 0, 1, 0, 2}),
         Bytes({1, 16, 1, 4, 0, 1}), false},
        {"mask write", Bytes({1, 22, 1, 4, 0xFF, 0xFD, 0, 2}),
         Bytes({1, 22, 1, 4, 0xFF, 0xFD, 0, 2}), true},
        {"mask write, other mask", Bytes({1, 22, 1, 4, 0xFF, 0xFD, 0, 2}),
         Bytes({1, 22, 1, 4, 0xFF, 0xFD, 0, 0}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frame request;
        request.Append(c.request.data(), static_cast<DWORD>(c.request.size()));
        request.FinishRequest();
        // Each response gets a valid checksum, so a refusal can come only from comparing it with
        // the request, not from a damaged frame.
        const auto bytes = WithCrc(c.response);
        Frame response;
        response.Append(bytes.data(), static_cast<DWORD>(bytes.size()));
        CheckResponse(response);
        EXPECT_EQ(AnswersRequest(RequestHead::Of(request), response), c.answers);
    }
}

// A character is one start bit plus data, parity and stop bits, and the time is rounded up: 3.5 *
// 10 / 2400 s is 14583.3, giving 14584 microseconds. Parity 0 means none; stop bit code 0 is one
// bit, 1 is one and a half, 2 is two. So 4800 baud with 5 data bits has 7.5 bits a character and
// 5469 microseconds. At 9600 baud the 3646 computed falls under the floor, and baud 0 must yield
// the floor instead of a division by zero.
TEST(ModbusFrame, SilenceIsThreeAndAHalfCharactersWithAFloor) {
    struct Case {
        DWORD baud;
        BYTE dataBits, parity, stopBits;
        DWORD micros;
    } cases[] = {
        {1200, 8, 0, 0, 29167},  // 10 bits a character
        {1200, 8, 2, 2, 35000},  // 12 bits
        {1200, 7, 1, 0, 29167},  // 10 bits
        {2400, 8, 0, 0, 14584},
        {4800, 5, 0, 1, 5469},  // 7.5 bits
        {9600, 8, 0, 0, kMinSilenceMicroseconds},
        {115200, 8, 2, 0, kMinSilenceMicroseconds},
        {0, 8, 0, 0, kMinSilenceMicroseconds},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SilenceMicroseconds(c.baud, c.dataBits, c.parity, c.stopBits), c.micros)
            << c.baud << " " << int(c.dataBits) << int(c.parity) << int(c.stopBits);
    }
}

TEST(ModbusLog, RepeatsAreHeldBackForTheQuietTime) {
    // The quiet time runs from the last admitted copy, and its end is inclusive: "a" admitted at 0
    // is held at 999 and passes at 1000. The refusal at 999 does not restart the time.
    RepeatFilter filter(1000);
    EXPECT_TRUE(filter.Admit("a", 0));
    EXPECT_FALSE(filter.Admit("a", 999));
    EXPECT_TRUE(filter.Admit("b", 999));
    EXPECT_TRUE(filter.Admit("a", 1000));
    EXPECT_FALSE(filter.Admit("a", 1500));
    // More distinct lines than it remembers: the oldest is forgotten and admitted again.
    for (int i = 0; i < 16; ++i) {
        EXPECT_TRUE(filter.Admit("line " + std::to_string(i), 1600 + i));
    }
    EXPECT_TRUE(filter.Admit("b", 1700));
    EXPECT_FALSE(filter.Admit("line 15", 1700));
}

// ---------------------------------------------------------------------------------------------
// Decoding and encoding of values

TEST(ModbusDecode, WordOrderOfMultiRegisterValues) {
    // Two registers, 0x0001 and 0x0002, each with its high byte first. Without swapping, the first
    // register is the low word, giving 0x00020001; with swapping it is the high word, giving
    // 0x00010002.
    const auto data = Bytes({0x00, 0x01, 0x00, 0x02});
    const Area& area = *FindArea(9);
    TagRecord tag = MakeTagRecord(9, 0, VT_I4, 2);
    ASSERT_TRUE(DecodeValue(data.data(), 4, 0, tag, area, false, &tag.Value));
    EXPECT_EQ(tag.Value.vt, VT_I4);
    EXPECT_EQ(tag.Value.lVal, 0x00020001);
    ASSERT_TRUE(DecodeValue(data.data(), 4, 0, tag, area, true, &tag.Value));
    EXPECT_EQ(tag.Value.lVal, 0x00010002);

    // A float and a double written and read back come out equal under either word order.
    for (bool swap : {false, true}) {
        for (VARTYPE type : {VT_R4, VT_R8}) {
            // The length counts registers for numbers: four for a double, two for a float.
            TagRecord t = MakeTagRecord(9, 0, type, type == VT_R8 ? 4 : 2);
            VARIANT v;
            VariantInit(&v);
            v.vt = type;
            if (type == VT_R8) {
                v.dblVal = -1234.5678e-3;
            } else {
                v.fltVal = 3.25f;
            }
            // A fresh frame for each combination, since the offsets used below count from the
            // start of its buffer.
            Frame frame;
            ASSERT_TRUE(BuildWriteRequest(1, t, v, swap, frame));
            // The registers of a function 16 request start at byte 7.
            ASSERT_TRUE(DecodeValue(frame.data + 7, frame.data[6], 0, t, area, swap, &t.Value));
            EXPECT_EQ(t.Value.vt, type);
            if (type == VT_R8) {
                // Exact equality is right here although the number has no exact binary form: the
                // bytes are only moved, never calculated with.
                EXPECT_EQ(t.Value.dblVal, v.dblVal);
            } else {
                EXPECT_EQ(t.Value.fltVal, v.fltVal);
            }
        }
    }
}

TEST(ModbusDecode, StringsBitsAndBounds) {
    const Area& registers = *FindArea(9);
    const Area& bits = *FindArea(5);

    // "AB", "C\0", ... reads "ABC".
    const auto text = Bytes({'A', 'B', 'C', 0, 'X', 'Y', 'Z', 'W'});
    // The length of a string tag counts bytes, so all eight are on offer and the zero at index 3
    // ends the text; "XYZW" behind it must not appear.
    TagRecord s = MakeTagRecord(9, 0, VT_BSTR, 8);
    ASSERT_TRUE(DecodeValue(text.data(), 8, 0, s, registers, false, &s.Value));
    ASSERT_EQ(s.Value.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(s.Value.bstrVal, SysStringLen(s.Value.bstrVal)), u"ABC");
    // The old string is released and a string never reads past the data received.
    const auto full = Bytes({'A', 'B', 'C', 'D'});
    // Asks for 20 bytes while 4 are passed in, so the received size has to be the limit.
    TagRecord longer = MakeTagRecord(9, 0, VT_BSTR, 20);
    ASSERT_TRUE(DecodeValue(full.data(), 4, 0, longer, registers, false, &longer.Value));
    ASSERT_TRUE(DecodeValue(full.data(), 4, 0, longer, registers, false, &longer.Value));
    EXPECT_EQ(std::u16string(longer.Value.bstrVal, SysStringLen(longer.Value.bstrVal)), u"ABCD");
    // A VARIANT has no destructor, so the strings that decoding allocated must be freed by hand.
    VariantClear(&s.Value);
    VariantClear(&longer.Value);

    // Bit 3 of a bit-area response, and bit 3 of a register.
    const auto bitData = Bytes({0x08, 0x00});
    TagRecord b = MakeTagRecord(5, 3, VT_BOOL);
    ASSERT_TRUE(DecodeValue(bitData.data(), 1, 3, b, bits, false, &b.Value));
    EXPECT_EQ(b.Value.boolVal, VARIANT_TRUE);
    // The tag still has address 3, but index 2 is passed: the index argument selects the bit, not
    // the address in the record.
    ASSERT_TRUE(DecodeValue(bitData.data(), 1, 2, b, bits, false, &b.Value));
    EXPECT_EQ(b.Value.boolVal, VARIANT_FALSE);
    // The high byte comes first, so the register is 0x8008 with bits 3 and 15 set. The last
    // argument of MakeTagRecord selects the bit, from 0 to 15.
    const auto reg = Bytes({0x80, 0x08});
    TagRecord r3 = MakeTagRecord(9, 0, VT_BOOL, 1, 3);
    TagRecord r15 = MakeTagRecord(9, 0, VT_BOOL, 1, 15);
    TagRecord r4 = MakeTagRecord(9, 0, VT_BOOL, 1, 4);
    ASSERT_TRUE(DecodeValue(reg.data(), 2, 0, r3, registers, false, &r3.Value));
    ASSERT_TRUE(DecodeValue(reg.data(), 2, 0, r15, registers, false, &r15.Value));
    ASSERT_TRUE(DecodeValue(reg.data(), 2, 0, r4, registers, false, &r4.Value));
    EXPECT_EQ(r3.Value.boolVal, VARIANT_TRUE);
    EXPECT_EQ(r15.Value.boolVal, VARIANT_TRUE);
    EXPECT_EQ(r4.Value.boolVal, VARIANT_FALSE);

    // Values beyond the data and types that cannot hold a register image are refused, and the
    // old value stays.
    TagRecord i4 = MakeTagRecord(9, 0, VT_I4, 2);
    // A recognisable old value of another type: a decoder that set the type before checking the
    // size would be noticed. VT_I4 needs four bytes and only two are supplied.
    i4.Value.vt = VT_I2;
    i4.Value.iVal = 7;
    EXPECT_FALSE(DecodeValue(reg.data(), 2, 0, i4, registers, false, &i4.Value));
    EXPECT_EQ(i4.Value.vt, VT_I2);
    EXPECT_EQ(i4.Value.iVal, 7);
    TagRecord array = MakeTagRecord(9, 0, VT_ARRAY | VT_I2);
    EXPECT_FALSE(DecodeValue(reg.data(), 2, 0, array, registers, false, &array.Value));
    // Bit 16 is the first one outside a 16-bit register.
    TagRecord bad = MakeTagRecord(9, 0, VT_BOOL, 1, 16);
    EXPECT_FALSE(DecodeValue(reg.data(), 2, 0, bad, registers, false, &bad.Value));
}

TEST(ModbusScaling, ReadConversion) {
    // The position of raw within the raw range is clamped to 0..1, replaced by its square root if
    // asked, and then spread over the engineering range. Raw 100 of 0..400 is 0.25, its root 0.5,
    // so the result is 50. With raw limits 4000..0, raw 1000 lies at (1000 - 4000) / -4000 = 0.75,
    // giving 75.
    struct Case {
        bool squareRoot;
        double minRaw, maxRaw, minEng, maxEng;
        double raw;
        double expected;
    } cases[] = {
        {false, 0, 4000, 0, 100, 2000, 50.0},
        {false, 0, 4000, 0, 100, 4400, 100.0},
        {false, 0, 4000, 0, 100, -10, 0.0},
        {true, 0, 400, 0, 100, 100, 50.0},
        {true, 100, 400, 5, 100, 50, 5.0},  // below the raw minimum: NaN becomes MinEngRange
        {false, 10, 10, 3, 100, 10, 3.0},   // equal raw limits: MinEngRange
        {true, 10, 10, 3, 100, 50, 3.0},
        {false, 0, 100, 100, 0, 25, 75.0},     // a reversed engineering range is honoured
        {false, 4000, 0, 0, 100, 1000, 75.0},  // and a reversed raw range
    };
    for (const Case& c : cases) {
        TagRecord tag = MakeTagRecord(9, 0, VT_I2);
        SetScaling(tag, c.squareRoot, c.minRaw, c.maxRaw, c.minEng, c.maxEng);
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_I2;
        // The raw values in the table are whole and fit a SHORT, so nothing is lost. The result is
        // a double even though the tag type is VT_I2.
        v.iVal = static_cast<SHORT>(c.raw);
        ScaleToEngineering(tag, &v);
        EXPECT_EQ(v.vt, VT_R8);
        EXPECT_DOUBLE_EQ(v.dblVal, c.expected) << c.raw;
    }
}

TEST(ModbusScaling, WriteConversion) {
    // The reverse of the read conversion, squaring where that takes the root: 50 of 0..100 is 0.5,
    // squared 0.25, and of 0..400 that is 100. Clamping has to come before squaring. For -50 the
    // position is -0.5, whose square 0.25 would give a plausible 175 instead of the raw minimum
    // 100.
    struct Case {
        bool squareRoot;
        double minRaw, maxRaw, minEng, maxEng;
        double value;
        VARTYPE type;
        double expected;
    } cases[] = {
        {false, 0, 4000, 0, 100, 25.0, VT_I2, 1000},
        {false, 0, 4000, 0, 100, 150.0, VT_I2, 4000},
        {false, 0, 4000, 0, 100, -5.0, VT_I2, 0},
        {true, 0, 400, 0, 100, 50.0, VT_I2, 100},
        {true, 100, 400, 0, 100, -50.0, VT_I2, 100},  // below the range: the raw minimum
        {false, 7, 400, 5, 5, 50.0, VT_I2, 7},        // equal engineering limits: MinRawRange
        {false, 0, 1000, 0, 10, 2.5, VT_R4, 250},
        {false, 0, 100, 100, 0, 75.0, VT_I2, 25},  // reversed ranges are honoured
        {false, 0, 100, 100, 0, 150.0, VT_I2, 0},  // and clamped
        {false, 4000, 0, 0, 100, 25.0, VT_I2, 3000},
    };
    for (const Case& c : cases) {
        TagRecord tag = MakeTagRecord(9, 0, c.type);
        SetScaling(tag, c.squareRoot, c.minRaw, c.maxRaw, c.minEng, c.maxEng);
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_R8;
        v.dblVal = c.value;
        ASSERT_EQ(ScaleToRaw(tag, &v), S_OK) << c.value;
        // ScaleToRaw must also convert to the type of the tag, because the write request is built
        // from that type.
        ASSERT_EQ(v.vt, c.type);
        // Converted back to double so that integer and float results share one comparison.
        VARIANT d;
        VariantInit(&d);
        ASSERT_EQ(VariantChangeType(&d, &v, 0, VT_R8), S_OK);
        EXPECT_DOUBLE_EQ(d.dblVal, c.expected) << c.value;
    }
    // Read and write are inverse to each other.
    for (bool squareRoot : {false, true}) {
        // VT_R8 keeps the fraction of the raw value. An integer tag would round it, and the way
        // back would miss 33 by more than the tolerance.
        TagRecord tag = MakeTagRecord(9, 0, VT_R8);
        SetScaling(tag, squareRoot, 100, 4000, -20, 80);
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_R8;
        v.dblVal = 33.0;
        ASSERT_EQ(ScaleToRaw(tag, &v), S_OK);
        ScaleToEngineering(tag, &v);
        EXPECT_NEAR(v.dblVal, 33.0, 1e-9);
    }
    // A value that is not a number is refused rather than sent.
    TagRecord tag = MakeTagRecord(9, 0, VT_I2);
    SetScaling(tag, false, 0, 4000, 0, 100);
    // NaN compares false with both limits, so clamping by comparison alone would let it through.
    VARIANT nan;
    VariantInit(&nan);
    nan.vt = VT_R8;
    nan.dblVal = std::nan("");
    EXPECT_TRUE(FAILED(ScaleToRaw(tag, &nan)));
}

TEST(ModbusWriteRequest, BytesOfEachKind) {
    // Turns a refusal into the text "refused", so accepted and refused cases are compared in the
    // same way.
    auto request = [](const TagRecord& tag, const VARIANT& v, bool swap) {
        Frame frame;
        if (!BuildWriteRequest(1, tag, v, swap, frame)) {
            return std::string("refused");
        }
        return FrameHex(frame);
    };
    // Stores a bit pattern through the widest integer of the union; on a little-endian machine
    // narrower members see its low bytes. 0xFFFF thus reads as VARIANT_TRUE, and for VT_R8 the
    // argument is the raw image of the double, not its numeric value.
    auto value = [](VARTYPE vt, int64_t bits) {
        VARIANT v;
        VariantInit(&v);
        v.vt = vt;
        v.llVal = bits;
        return v;
    };
    const std::string crcOf = "";
    // The address sent is the start of the area plus the tag address: area 9 starts at 0x0100, so
    // address 3 goes out as 01 03. A mask write carries an AND mask and an OR mask: setting bit 3
    // sends FFF7 and 0008, clearing bit 15 sends 7FFF and 0000, and the device keeps the other
    // bits. The double shows the register order best: without swapping, its lowest word 0708 goes
    // first.
    struct Case {
        TagRecord tag;
        VARIANT value;
        bool swap;
        std::vector<BYTE> expected;  // without checksum; empty: refused
    } cases[] = {
        // Coil in area 2 at address 5.
        {MakeTagRecord(2, 5, VT_BOOL), value(VT_BOOL, 0xFFFF), false,
         Bytes({0x01, 0x05, 0x06, 0x05, 0xFF, 0x00})},
        {MakeTagRecord(7, 1, VT_BOOL), value(VT_BOOL, 0), false,
         Bytes({0x01, 0x05, 0x70, 0x01, 0, 0})},
        // Register values.
        {MakeTagRecord(9, 3, VT_I2), value(VT_I2, 0x1234), false,
         Bytes({0x01, 0x06, 0x01, 0x03, 0x12, 0x34})},
        {MakeTagRecord(13, 0, VT_UI2), value(VT_UI2, 0xFFFE), false,
         Bytes({0x01, 0x06, 0x44, 0x00, 0xFF, 0xFE})},
        {MakeTagRecord(11, 0, VT_I4, 2), value(VT_I4, 0x00020001), false,
         Bytes({0x01, 0x10, 0x3C, 0x00, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00, 0x02})},
        {MakeTagRecord(11, 0, VT_I4, 2), value(VT_I4, 0x00020001), true,
         Bytes({0x01, 0x10, 0x3C, 0x00, 0x00, 0x02, 0x04, 0x00, 0x02, 0x00, 0x01})},
        {MakeTagRecord(12, 2, VT_R8, 4), value(VT_R8, 0x0102030405060708), false,
         Bytes({0x01, 0x10, 0x40, 0x02, 0x00, 0x04, 0x08, 0x07, 0x08, 0x05, 0x06, 0x03, 0x04, 0x01,
                0x02})},
        // A bit inside a register: mask write of bit SubAddr only.
        {MakeTagRecord(10, 4, VT_BOOL, 1, 3), value(VT_BOOL, 0xFFFF), false,
         Bytes({0x01, 0x16, 0x02, 0x04, 0xFF, 0xF7, 0x00, 0x08})},
        {MakeTagRecord(10, 4, VT_BOOL, 1, 15), value(VT_BOOL, 0), false,
         Bytes({0x01, 0x16, 0x02, 0x04, 0x7F, 0xFF, 0x00, 0x00})},
        {MakeTagRecord(10, 4, VT_BOOL, 1, 16), value(VT_BOOL, 0xFFFF), false, {}},
        // Read-only and unknown areas.
        {MakeTagRecord(1, 0, VT_BOOL), value(VT_BOOL, 0xFFFF), false, {}},
        {MakeTagRecord(8, 0, VT_I2), value(VT_I2, 1), false, {}},
        {MakeTagRecord(14, 0, VT_I2), value(VT_I2, 1), false, {}},
        {MakeTagRecord(0, 0, VT_I2), value(VT_I2, 1), false, {}},
    };
    for (Case& c : cases) {
        const std::string expected = c.expected.empty() ? "refused" : Hex(WithCrc(c.expected));
        EXPECT_EQ(request(c.tag, c.value, c.swap), expected)
            << "area " << c.tag.RegID << " type " << c.tag.TypeID;
    }
}

TEST(ModbusWriteRequest, Strings) {
    // A terminating zero is sent when DataLength has room for it, and the bytes are then filled up
    // to whole registers. "abc" plus zero makes 2 registers; "abcd" needs a third for its zero;
    // ten characters at length 10 fill 5 registers with no terminator. An empty string still
    // writes one zero register, which clears the text in the device.
    struct Case {
        std::u16string text;
        WORD dataLength;
        std::string expected;  // registers and bytes after the address
    } cases[] = {
        {u"abc", 10, "00 02 04 61 62 63 00"},
        {u"abcd", 10, "00 03 06 61 62 63 64 00 00"},  // ends with a zero register
        {u"abcdefghij", 10, "00 05 0A 61 62 63 64 65 66 67 68 69 6A"},
        {u"abcdefghijkl", 10, "00 05 0A 61 62 63 64 65 66 67 68 69 6A"},  // cut to DataLength
        {u"abcdefg", 7, "00 04 08 61 62 63 64 65 66 67 00"},              // odd length: zero pad
        {u"", 4, "00 01 02 00 00"},
    };
    for (const Case& c : cases) {
        TagRecord tag = MakeTagRecord(10, 0, VT_BSTR, c.dataLength);
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocStringLen(c.text.data(), static_cast<UINT>(c.text.size()));
        Frame frame;
        ASSERT_TRUE(BuildWriteRequest(1, tag, v, false, frame));
        const std::string hex = FrameHex(frame);
        // Each byte takes three characters in the dump, so the first 12 are station, function and
        // address. The last 6 are the two checksum bytes with the blanks before them, which the
        // next line cuts off.
        EXPECT_EQ(hex.substr(0, 12), "01 10 02 00 ");
        EXPECT_EQ(hex.substr(12, hex.size() - 12 - 6), c.expected);
        VariantClear(&v);
    }
    // A string longer than function 16 can carry is cut to 123 registers.
    std::u16string longText(400, u'x');
    TagRecord tag = MakeTagRecord(10, 0, VT_BSTR, 400);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocStringLen(longText.data(), static_cast<UINT>(longText.size()));
    Frame frame;
    ASSERT_TRUE(BuildWriteRequest(1, tag, v, false, frame));
    // Bytes 4 and 5 hold the register count, high byte first, and byte 6 the byte count, 2 * 123 =
    // 246. The length adds 7 header bytes and 2 checksum bytes, 255 in all.
    EXPECT_EQ(frame.data[4], 0);
    EXPECT_EQ(frame.data[5], 123);
    EXPECT_EQ(frame.data[6], 246);
    EXPECT_EQ(frame.length, 9u + 246u);
    VariantClear(&v);
}

}  // namespace

namespace {

// The shipped protocol definition offers the thirteen areas of the plug-in, writable exactly
// where the plug-in has a write function.
TEST(ModbusProtocolFile, AreasMatchThePlugIn) {
    std::ifstream in(modbustest::HelperDir() + "/../bin/Protocol/ModbusRTU.xml");
    // A missing file fails the test rather than skipping it.
    ASSERT_TRUE(in.good());
    std::stringstream text;
    text << in.rdbuf();
    const std::string xml = text.str();
    // These are plain text searches, not XML parsing, so spacing, quoting and attribute order in
    // the file have to match exactly.
    EXPECT_NE(xml.find("Name=\"Modbus RTU\""), std::string::npos);
    EXPECT_NE(xml.find("PlugIn=\"TX_ModbusRTU_Ostrel\""), std::string::npos);
    EXPECT_NE(xml.find("DriverType=\"SerialPort\""), std::string::npos);
    EXPECT_NE(xml.find("MinValue=\"1\" MaxValue=\"247\""), std::string::npos);
    int seen = 0;
    // The blank after "<Reg" keeps longer element names that begin the same way from matching.
    for (size_t at = xml.find("<Reg "); at != std::string::npos; at = xml.find("<Reg ", at + 1)) {
        const std::string element = xml.substr(at, xml.find('>', at) - at);
        const size_t id = element.find("RegID=\"");
        ASSERT_NE(id, std::string::npos) << element;
        // 7 is the length of the text RegID=" and std::stoi stops at the closing quote.
        const WORD regId = static_cast<WORD>(std::stoi(element.substr(id + 7)));
        const Area* area = FindArea(regId);
        ASSERT_NE(area, nullptr) << element;
        const bool writable = element.find("Writable=\"TRUE\"") != std::string::npos;
        // Compared both ways: a writable area without a write function fails, and so does a
        // read-only entry for an area that has one.
        EXPECT_EQ(writable, area->writeFunction != 0) << element;
        ++seen;
    }
    // Without this count a file with no register elements would pass, as the loop would never run.
    EXPECT_EQ(seen, 13);
}

}  // namespace

namespace {

// A port whose writes take at most `perCall` bytes and whose reads return scripted bytes; for
// the short writes and floods a pseudo-terminal does not produce.
class ScriptedPort final : public PortIo {
public:
    // perCall limits what one Write accepts, and input is the whole sequence of bytes that later
    // reads hand out.
    ScriptedPort(DWORD perCall, std::vector<BYTE> input, bool writeFails = false)
        : perCall_(perCall), input_(std::move(input)), writeFails_(writeFails) {}
    // A short write still returns true, so the caller has to look at written to notice the
    // remainder. With writeFails set, nothing is recorded in sent, but the call is counted.
    bool Write(const BYTE* data, DWORD size, DWORD* written) override {
        ++writeCalls;
        if (writeFails_) {
            *written = 0;
            return false;
        }
        *written = std::min(size, perCall_);
        sent.insert(sent.end(), data, data + *written);
        return true;
    }
    // Once the script is used up it returns true with zero bytes, as a read that timed out would.
    // pos_ never passes the end of input_, so the subtraction cannot wrap around.
    bool Read(BYTE* data, DWORD size, DWORD* read) override {
        ++readCalls;
        *read = static_cast<DWORD>(std::min<size_t>(size, input_.size() - pos_));
        std::memcpy(data, input_.data() + pos_, *read);
        pos_ += *read;
        return true;
    }
    // Only counts. The scripted input stays, so a purge before the first request does not throw
    // away the reply prepared for it.
    void PurgeInput() override { ++purges; }
    // The scripted bytes arrive as they are read: none is ever waiting.
    DWORD InputWaiting() override { return 0; }

    int writeCalls = 0, readCalls = 0, purges = 0;
    std::vector<BYTE> sent;

private:
    DWORD perCall_;
    std::vector<BYTE> input_;
    size_t pos_ = 0;
    bool writeFails_;
};

TEST(ModbusExchange, ShortWritesAreRetriedTwice) {
    const auto reply = WithCrc(Bytes({0x01, 0x03, 0x02, 0x00, 0x2A}));
    const DeviceRecord device = modbustest::MakeDevice(1, true);
    {
        // 8 bytes at 3 per call: three calls, then the answer is read.
        ScriptedPort port(3, reply);
        modbustest::TagSet tags({MakeTagRecord(9, 0, VT_I2)});
        EXPECT_EQ(ReadTagList(port, device, tags.list(), nullptr), 1);
        EXPECT_EQ(port.writeCalls, 3);
        // The pieces put together must be the request exactly once, so each retry has to continue
        // where the last one stopped.
        EXPECT_EQ(Hex(port.sent), Hex(WithCrc(Bytes({1, 3, 1, 0, 0, 1}))));
        EXPECT_EQ(tags[0].Value.iVal, 42);
    }
    {
        // 8 bytes at 2 per call: a remainder after the third call fails without reading.
        ScriptedPort port(2, reply);
        modbustest::TagSet tags({MakeTagRecord(9, 0, VT_I2)});
        EXPECT_EQ(ReadTagList(port, device, tags.list(), nullptr), 0);
        // Three calls of 2 bytes send 6 of the 8, and no fourth attempt is made.
        EXPECT_EQ(port.writeCalls, 3);
        EXPECT_EQ(port.readCalls, 0);
        EXPECT_EQ(tags[0].Quality, kQualityCommFailure);
    }
    {
        ScriptedPort port(100, reply, true);
        TagRecord tag = MakeTagRecord(9, 0, VT_I2);
        tag.Value.vt = VT_I2;
        EXPECT_EQ(WriteTagValue(port, device, tag), E_FAIL);
        // An outright failure ends the exchange at once; only short writes are continued.
        EXPECT_EQ(port.writeCalls, 1);
        EXPECT_EQ(port.readCalls, 0);
    }
}

TEST(ModbusExchange, ResponsesAreBoundedAndStaleInputIsDropped) {
    const DeviceRecord device = modbustest::MakeDevice(1, true);
    // A function code whose response is never complete: reading stops at 512 bytes.
    std::vector<BYTE> flood(2000, 0x55);
    flood[0] = 0x01;
    flood[1] = 0x08;
    ScriptedPort port(100, flood);
    // The two tags lie in areas too far apart for one request, so a good run takes two exchanges.
    // Two purges, one at the start and one after a failure, therefore mean that the list is given
    // up at the first failed exchange.
    modbustest::TagSet tags({MakeTagRecord(9, 0, VT_I2), MakeTagRecord(10, 0, VT_I2)});
    EXPECT_EQ(ReadTagList(port, device, tags.list(), nullptr), 0);
    EXPECT_EQ(tags[0].Quality, kQualityCommFailure);
    // Input is dropped before the first request and after each failed exchange only.
    EXPECT_EQ(port.purges, 2);

    const auto reply = WithCrc(Bytes({0x01, 0x03, 0x02, 0x00, 0x01}));
    // Both replies lie back to back, so a read that took more than its own response would swallow
    // the start of the second. Each is 7 bytes: 5 are read first, the byte count then shows 2
    // missing, and that makes four reads in all.
    std::vector<BYTE> two = reply;
    two.insert(two.end(), reply.begin(), reply.end());
    ScriptedPort good(100, two);
    EXPECT_EQ(ReadTagList(good, device, tags.list(), nullptr), 1);
    // No purge between successful exchanges: the single one precedes the first request.
    EXPECT_EQ(good.purges, 1);
    EXPECT_EQ(good.readCalls, 4);  // header, then exactly the rest, for each response
}

}  // namespace
