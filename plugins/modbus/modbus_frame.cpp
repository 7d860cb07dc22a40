// Checksum, area table, exchange frame and response completeness.
#include <algorithm>
#include <array>

#include "plugins/modbus/modbus_codec.h"

namespace modbus {
namespace {

// Eight tables for slicing by eight bytes: table 0 is the classic byte table, table k advances
// a byte k further through the register.
using CrcTables = std::array<std::array<WORD, 256>, 8>;

// Builds the lookup tables for Crc16. Entry i of table k is the checksum, started from zero, of
// byte i followed by k zero bytes, which lets the eight bytes of one step be looked up
// independently and combined with XOR.
constexpr CrcTables MakeCrcTables() {
    CrcTables tables{};
    for (unsigned i = 0; i < 256; ++i) {
        WORD crc = static_cast<WORD>(i);
        for (int bit = 0; bit < 8; ++bit) {
            // One division step, low bit first. For i = 1 the eight steps start with 0xA001 and
            // 0xF001 and end at 0xC0C1, which becomes entry 1 of table 0.
            crc = (crc & 1) ? static_cast<WORD>((crc >> 1) ^ 0xA001) : static_cast<WORD>(crc >> 1);
        }
        tables[0][i] = crc;
    }
    // Each table is derived from the one before by feeding one more zero byte through table 0, so
    // table 0 must be filled first.
    for (unsigned k = 1; k < 8; ++k) {
        for (unsigned i = 0; i < 256; ++i) {
            const WORD previous = tables[k - 1][i];
            tables[k][i] = static_cast<WORD>((previous >> 8) ^ tables[0][previous & 0xFF]);
        }
    }
    return tables;
}

constexpr CrcTables kCrcTables = MakeCrcTables();
// Names table 0 for the byte-at-a-time loops; it refers to the same storage.
constexpr const std::array<WORD, 256>& kCrcTable = kCrcTables[0];

// Indexed by RegID - 1 in FindArea, so the order of the rows is the numbering of the areas and a
// row must not be moved or inserted in the middle.
constexpr Area kAreas[13] = {
    {2, 0, 0x0000, true},   // 1: discrete inputs, read only
    {1, 5, 0x0600, true},   // 2
    {1, 5, 0x0C00, true},   // 3
    {1, 5, 0x3C00, true},   // 4
    {1, 5, 0x4000, true},   // 5
    {1, 5, 0x4200, true},   // 6
    {1, 5, 0x7000, true},   // 7
    {4, 0, 0x0000, false},  // 8: input registers, read only
    {3, 6, 0x0100, false},  // 9
    {3, 6, 0x0200, false},  // 10
    {3, 6, 0x3C00, false},  // 11
    {3, 6, 0x4000, false},  // 12
    {3, 6, 0x4400, false},  // 13
};

// The standard address model: the whole 0-65535 range of each table.
constexpr Area kCoils{1, 5, 0, true, true};
constexpr Area kDiscreteInputs{2, 0, 0, true, true};
constexpr Area kInputRegisters{4, 0, 0, false, true};
constexpr Area kHoldingRegisters{3, 6, 0, false, true};

}  // namespace

// The result for one piece of data can be passed as `crc` for the next, which gives the checksum
// of both together. A size of 0 returns `crc` unchanged.
WORD Crc16(const BYTE* data, size_t size, WORD crc) {
    const auto& t = kCrcTables;
    while (size >= 8) {
        // The 16-bit register affects only the first two bytes of the block: its low byte is mixed
        // into data[0] and its high byte into data[1]. The other six index their tables directly.
        // data[0] has seven bytes behind it in the block and therefore uses table 7, while data[7]
        // uses table 0.
        const unsigned x0 = (crc ^ data[0]) & 0xFF;
        const unsigned x1 = ((crc >> 8) ^ data[1]) & 0xFF;
        crc = static_cast<WORD>(t[7][x0] ^ t[6][x1] ^ t[5][data[2]] ^ t[4][data[3]] ^
                                t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]]);
        data += 8;
        size -= 8;
    }
    // Handles the up to seven bytes left over, or the whole input when it is shorter than eight.
    for (size_t i = 0; i < size; ++i) {
        crc = static_cast<WORD>((crc >> 8) ^ kCrcTable[(crc ^ data[i]) & 0xFF]);
    }
    return crc;
}

const Area* FindArea(WORD regId) {
    switch (regId) {
        case kRegCoils:
            return &kCoils;
        case kRegDiscreteInputs:
            return &kDiscreteInputs;
        case kRegInputRegisters:
            return &kInputRegisters;
        case kRegHoldingRegisters:
            return &kHoldingRegisters;
        default:
            // The lower bound matters because code 0 would otherwise index in front of the table.
            // RegID 9, for example, yields row 8 with base 0x0100.
            return regId >= 1 && regId <= 13 ? &kAreas[regId - 1] : nullptr;
    }
}

void Frame::Reset() {
    length = 0;
    state = FrameState::Empty;
    crc = 0xFFFF;
    dataStart = 0;
    byteCount = 0;
}

// Keeps `crc` in step with the stored bytes, so the request never has to be summed again. A byte
// that no longer fits is dropped and left out of the checksum too.
void Frame::Append(BYTE b) {
    if (length < kFrameCapacity) {
        data[length++] = b;
        crc = static_cast<WORD>((crc >> 8) ^ kCrcTable[(crc ^ b) & 0xFF]);
    }
}

void Frame::Append(const BYTE* bytes, DWORD count) {
    for (DWORD i = 0; i < count; ++i) {
        Append(bytes[i]);
    }
}

void Frame::FinishRequest() {
    // The checksum has to be copied first, because appending its low byte already changes `crc`.
    const WORD sum = crc;
    Append(static_cast<BYTE>(sum & 0xFF));
    Append(static_cast<BYTE>(sum >> 8));
    state = FrameState::Complete;
}

DWORD BytesStillNeeded(const BYTE* data, DWORD length) {
    // Every complete response has at least 5 bytes; the first three tell its full length.
    if (length < 2) {
        // Asks for no more than the shortest response, 5 bytes, so that a reader does not wait for
        // bytes that an exception reply never sends.
        return 5 - length;
    }
    const BYTE function = data[1];
    DWORD total = 0;
    if (function & 0x80) {
        // An exception reply is station, function, exception code and two checksum bytes, whatever
        // the function was.
        total = 5;
    } else {
        switch (function) {
            case 1:
            case 2:
            case 3:
            case 4:
            case 12:
            case 17:
            case 20:
            case 21:
                // The byte count in data[2] has not arrived yet. With two bytes received this asks
                // for three, which still fits the shortest response.
                if (length < 3) {
                    return 5 - length;
                }
                // The 5 covers station, function, byte count and checksum. A reply with ten
                // registers has byte count 20 and total 25, so after the first 5 bytes the
                // function returns 20.
                total = static_cast<DWORD>(data[2]) + 5;
                break;
            case 5:
            case 6:
            case 11:
            case 15:
            case 16:
                total = 8;
                break;
            case 7:
                total = 5;
                break;
            case 22:
                total = 10;
                break;
            default:
                // Never complete: take what the frame may hold; the port's time-out or the
                // size limit ends the exchange.
                return length < kMaxResponse ? kMaxResponse - length : 1;
        }
    }
    if (length >= total && length >= 4) {
        return 0;
    }
    return total > length ? total - length : 1;
}

void CheckResponse(Frame& frame) {
    // The checksum takes the last two bytes and the function code is read from data[1]; this test
    // also keeps `length - 2` from wrapping below zero.
    if (frame.length < 4) {
        frame.state = FrameState::Invalid;
        return;
    }
    const WORD expected = Crc16(frame.data, frame.length - 2);
    const WORD received =
        static_cast<WORD>(frame.data[frame.length - 2] | (frame.data[frame.length - 1] << 8));
    if (expected != received) {
        frame.state = FrameState::Invalid;
        return;
    }
    // Looked at only after the checksum has matched, so that a damaged function byte is not taken
    // for an exception. dataStart and byteCount keep their earlier values on this path.
    if (frame.data[1] & 0x80) {
        frame.state = FrameState::Exception;
        return;
    }
    frame.state = FrameState::Complete;
    frame.dataStart = 3;
    // Means a byte count only for functions that send one. In the echo of a write, this byte is
    // the high half of the address.
    frame.byteCount = frame.data[2];
}

RequestHead RequestHead::Of(const Frame& request) {
    RequestHead head;
    // Eight bytes reach to the end of the OR mask of function 22, the longest echo that
    // AnswersRequest compares. The copy must be taken before the frame is reused for the response.
    head.length = request.length < sizeof head.bytes ? request.length : sizeof head.bytes;
    for (DWORD i = 0; i < head.length; ++i) {
        head.bytes[i] = request.data[i];
    }
    return head;
}

bool AnswersRequest(const RequestHead& request, const Frame& response) {
    // Bytes 4 and 5 of the request are read below, hence the minimum of 6. An exception reply is
    // not Complete and so never counts as an answer.
    if (response.state != FrameState::Complete || request.length < 6 ||
        response.data[0] != request.station() || response.data[1] != request.function()) {
        return false;
    }
    const BYTE* r = response.data;
    const BYTE* q = request.bytes;
    // Kept in 32 bits so that the expected byte count cannot wrap: 128 registers give 256, which
    // no one-byte count can equal.
    const DWORD quantity = static_cast<DWORD>(q[4] << 8 | q[5]);
    DWORD byteCount = 0;
    switch (request.function()) {
        case 1:
        case 2:
            // Bits are packed eight to a byte and rounded up: 10 bits need (10 + 7) / 8 = 2 data
            // bytes, a response of 7 bytes.
            byteCount = (quantity + 7) / 8;
            return response.byteCount == byteCount && response.length == byteCount + 5;
        case 3:
        case 4:
            byteCount = 2 * quantity;
            return response.byteCount == byteCount && response.length == byteCount + 5;
        case 5:
        case 6:
        case 15:
        case 16:
            // 5 and 6 echo address and value, 15 and 16 echo address and quantity.
            return response.length == 8 && r[2] == q[2] && r[3] == q[3] && r[4] == q[4] &&
                   r[5] == q[5];
        case 22:
            // Address, AND mask and OR mask come back as sent.
            return response.length == 10 && request.length == 8 && std::equal(q + 2, q + 8, r + 2);
        default:
            return false;
    }
}

WORD ExceptionQuality(BYTE code) {
    switch (code) {
        case 1:
        case 2:
        case 3:
            return kQualityConfigError;
        case 4:
            return kQualityDeviceFailure;
        case 5:
        case 6:
            return kQualityLastUsable;
        // Takes in codes 8, 10 and 11 as well, although ExceptionName has names for them.
        default:
            return kQualityCommFailure;
    }
}

const char* ExceptionName(BYTE code) {
    switch (code) {
        case 1:
            return "illegal function";
        case 2:
            return "illegal data address";
        case 3:
            return "illegal data value";
        case 4:
            return "server device failure";
        case 5:
            return "acknowledge";
        case 6:
            return "server device busy";
        case 8:
            return "memory parity error";
        case 10:
            return "gateway path unavailable";
        case 11:
            return "gateway target device failed to respond";
        default:
            return "unknown exception";
    }
}

// Overwrites whatever the frame held. The quantity goes out unchecked, so the caller must have
// limited it to what the function can carry.
void BuildReadRequest(BYTE station, const Area& area, WORD firstAddr, WORD quantity, Frame& frame) {
    frame.Reset();
    frame.Append(station);
    frame.Append(area.readFunction);
    // The sum wraps at 16 bits. Address 5 in area 12, whose base is 0x4000, is sent as 0x4005.
    frame.AppendWord(static_cast<WORD>(area.base + firstAddr));
    frame.AppendWord(quantity);
    frame.FinishRequest();
}

}  // namespace modbus
