// Batching of tag lists, decoding of read responses into tag values, scaling both ways, and
// write requests.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/types/bstr.h"
#include "platform/types/codepage.h"
#include "platform/types/filetime.h"
#include "plugins/modbus/modbus_codec.h"

namespace modbus {
namespace {

// Registers arrive high byte first: bytes 0x12 0x34 give 0x1234. The index counts registers, not
// bytes, and is not checked here, so callers must compare it with the response size first.
WORD RegisterAt(const BYTE* data, DWORD index) {
    return static_cast<WORD>((data[2 * index] << 8) | data[2 * index + 1]);
}

// Assembles 2 or 4 registers into a value: without word swap the first register is the least
// significant word.
uint64_t Words(const BYTE* data, DWORD offset, DWORD count, bool wordSwap) {
    // Registers 0x0001, 0x0002 give 0x00020001 without word swap and 0x00010002 with it.
    // BuildWriteRequest uses the same position rule, so a written value reads back unchanged.
    uint64_t value = 0;
    for (DWORD i = 0; i < count; ++i) {
        const uint64_t word = RegisterAt(data, offset + i);
        const DWORD position = wordSwap ? count - 1 - i : i;
        value |= word << (16 * position);
    }
    return value;
}

// Types whose value is a plain 16-bit register image. Types that own memory or carry array or
// reference flags are refused, so that no register bits ever become a pointer.
bool IsPlainScalar(VARTYPE vt) {
    // The whole type word is compared, so VT_ARRAY or VT_BYREF combined with a listed type falls
    // to the default. VT_I2 and VT_UI2 are not listed; callers test them beside this call.
    switch (vt) {
        case VT_EMPTY:
        case VT_NULL:
        case VT_CY:
        case VT_DATE:
        case VT_ERROR:
        case VT_I1:
        case VT_UI1:
        case VT_I8:
        case VT_UI8:
        case VT_INT:
        case VT_UINT:
            return true;
        default:
            return false;
    }
}

// Types that DecodeValue may overwrite without calling VariantClear. A type that owns memory must
// not be added, or its old content would leak on each read.
bool IsNumberType(VARTYPE vt) {
    switch (vt) {
        case VT_EMPTY:
        case VT_I2:
        case VT_I4:
        case VT_R4:
        case VT_R8:
        case VT_BOOL:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
            return true;
        default:
            return false;
    }
}

// Limits of a range whatever the order in which it was entered.
void Bounds(double a, double b, double* low, double* high) {
    *low = std::min(a, b);
    *high = std::max(a, b);
}

// Longest prefix of at most `capacity` bytes that does not split a double-byte character.
size_t CutLength(const std::string& bytes, size_t capacity) {
    // The walk starts at the front because a trail byte cannot be told from a single byte by
    // itself. With capacity 5 and two-byte characters it stops at 4. The capacity must not exceed
    // the text's size.
    size_t i = 0;
    while (i < capacity) {
        const size_t step = IsDBCSLeadByte(static_cast<BYTE>(bytes[i])) ? 2 : 1;
        if (i + step > capacity) {
            break;
        }
        i += step;
    }
    return i;
}

// Registers of a number type; 0 for types that are not numbers of several registers. The 64-bit
// integers take four registers in the standard areas only: the thirteen areas have always read
// them as one plain register.
DWORD NumberRegisters(VARTYPE type, const Area& area) {
    // Zero does not mean refusal: TagUnits counts it as one unit, DecodeValue falls back to one
    // register for plain types, and BuildWriteRequest goes on to its later branches.
    switch (type) {
        case VT_I4:
        case VT_UI4:
        case VT_R4:
            return 2;
        case VT_R8:
            return 4;
        case VT_I8:
        case VT_UI8:
            return area.standard ? 4 : 0;
        default:
            return 0;
    }
}

// A tag of a standard bit area that packs several bits into one integer value.
bool IsBitGroup(const TagRecord& tag, const Area& area) {
    // This is true for non-integer types as well; the type switch in DecodeValue and IntegerBits
    // turn those away later.
    return area.standard && area.bits && tag.TypeID != VT_BOOL;
}

// Bits [offset, offset + count) of a bit response, least significant first.
uint64_t BitsAt(const BYTE* data, DWORD offset, DWORD count) {
    // The count may be at most 64, which callers check, as a larger shift is undefined. Byte 0xB4
    // with offset 2 and count 3 has bits 1, 0, 1 and gives 5.
    uint64_t value = 0;
    for (DWORD i = 0; i < count; ++i) {
        const DWORD n = offset + i;
        value |= static_cast<uint64_t>((data[n / 8] >> (n % 8)) & 1) << i;
    }
    return value;
}

// The bits of an integer value, sign-extended; false for other types.
bool IntegerBits(const VARIANT& value, uint64_t* bits) {
    // Sign extension matters when a tag has more coils than the value has bits: a VT_I1 of -1
    // written to 16 coils sets them all, while a VT_UI1 of 255 sets only the low eight.
    switch (value.vt) {
        case VT_I1:
            *bits = static_cast<uint64_t>(static_cast<int64_t>(value.cVal));
            return true;
        case VT_UI1:
            *bits = value.bVal;
            return true;
        case VT_I2:
            *bits = static_cast<uint64_t>(static_cast<int64_t>(value.iVal));
            return true;
        case VT_UI2:
            *bits = value.uiVal;
            return true;
        case VT_I4:
            *bits = static_cast<uint64_t>(static_cast<int64_t>(value.lVal));
            return true;
        case VT_UI4:
            *bits = value.ulVal;
            return true;
        case VT_I8:
        case VT_UI8:
            *bits = value.ullVal;
            return true;
        default:
            return false;
    }
}

}  // namespace

// The unit is a bit in bit areas and a register elsewhere. A string's DataLength counts bytes, so
// 5 bytes take 3 registers. The result is at least 1, even for a zero DataLength.
DWORD TagUnits(const TagRecord& tag, const Area& area) {
    const DWORD length = tag.DataLength;
    if (area.bits) {
        return std::max<DWORD>(length, 1);
    }
    if (tag.TypeID == VT_BSTR) {
        return std::max<DWORD>((length + 1) / 2, 1);
    }
    // The type sets a minimum: a VT_R8 tag with DataLength 1 still takes 4 registers, so the read
    // is long enough for DecodeValue.
    return std::max<DWORD>(length, std::max<DWORD>(NumberRegisters(tag.TypeID, area), 1));
}

// Collects greedily from the given node, which must be non-null and have a tag. The batch is
// half-open: end is the first node left out, or null, and is where the next batch starts.
Batch NextBatch(const DeviceRecord& device, TagListNode* first) {
    Batch batch;
    batch.first = first;
    const TagRecord& head = *first->Tag;
    batch.area = FindArea(head.RegID);
    // With an unknown area the loop below does not run, so the batch holds this one tag and
    // BatchReadable refuses it.
    batch.quantity = batch.area ? TagUnits(head, *batch.area) : 1;
    const DWORD limit = batch.area && batch.area->standard
                            ? (batch.area->bits ? kMaxReadBits : kMaxReadRegisters)
                            : 0;
    const DWORD gap = GapOf(device);
    DWORD previous = head.Addr;
    TagListNode* node = first->Next;
    while (device.IsPacket && batch.area != nullptr && node != nullptr && node->Tag != nullptr) {
        const TagRecord& candidate = *node->Tag;
        // Equal addresses are allowed, so several tags can share a register, such as its separate
        // bits. Ascending order also keeps the unsigned subtractions from the head address from
        // wrapping.
        if (candidate.RegID != head.RegID || candidate.Addr < previous) {
            break;  // another area, or the address order breaks
        }
        const DWORD end = candidate.Addr + TagUnits(candidate, *batch.area);
        // In standard areas the hole after the covered range counts: head 10 with quantity 2
        // covers up to 12, so with gap 3 address 15 joins and 16 does not. Other areas compare
        // start addresses and the total span instead.
        if (batch.area->standard) {
            const DWORD covered = head.Addr + batch.quantity;
            if (candidate.Addr > covered + gap || end - head.Addr > limit) {
                break;
            }
        } else if (candidate.Addr - previous >= kMaxAddressStep ||
                   end - head.Addr >= kMaxBatchSpan) {
            break;
        }
        // The maximum is needed because an earlier tag can reach further than a later one: 4
        // registers at 0 followed by 1 at address 1 must stay at 4.
        batch.quantity = std::max(batch.quantity, end - head.Addr);
        previous = candidate.Addr;
        node = node->Next;
    }
    batch.end = node;
    return batch;
}

bool BatchReadable(const Batch& batch) {
    const Area* area = batch.area;
    // NextBatch does not test the head tag against the limits, so a single oversized tag is caught
    // here.
    if (area == nullptr || area->readFunction == 0 || batch.quantity > 0xFFFF) {
        return false;
    }
    if (!area->standard) {
        return true;
    }
    // The standard tables end at 65535 and their reads have the protocol's size limits.
    const DWORD limit = area->bits ? kMaxReadBits : kMaxReadRegisters;
    // The sum is one past the last address read: address 65535 with quantity 1 gives 0x10000 and
    // passes, quantity 2 does not.
    return batch.quantity <= limit && batch.first->Tag->Addr + batch.quantity <= 0x10000;
}

void MarkBatch(const Batch& batch, WORD quality) {
    for (TagListNode* node = batch.first; node != batch.end; node = node->Next) {
        // Value and Timestamp keep the last stored reading.
        node->Tag->Quality = quality;
    }
}

void StoreBatch(const Batch& batch, const Frame& response, bool wordSwap, const FILETIME& now,
                TagUpdateCallback callback) {
    // The response must answer a read that began at the batch's first tag, because every offset
    // below is counted from that address.
    const BYTE* data = response.data + response.dataStart;
    const WORD firstAddr = batch.first->Tag->Addr;
    for (TagListNode* node = batch.first; node != batch.end; node = node->Next) {
        TagRecord& tag = *node->Tag;
        // Counted in bits or registers as the area has it: with a first address of 100, a register
        // tag at 103 has offset 3 and starts at data byte 6.
        const DWORD offset = static_cast<DWORD>(tag.Addr - firstAddr);
        if (!DecodeValue(data, response.byteCount, offset, tag, *batch.area, wordSwap,
                         &tag.Value)) {
            // A failed decode affects this tag alone; its old value and timestamp stay and the
            // rest of the batch is still stored.
            tag.Quality = kQualityCommFailure;
            continue;
        }
        if (tag.EnableProcessing) {
            ScaleToEngineering(tag, &tag.Value);
        }
        tag.Timestamp = now;
        tag.Quality = kQualityGood;
        // The callback runs after value, timestamp and quality are set, and gets pointers into the
        // tag record itself, not copies. Tags with handle 0 are stored but not reported.
        if (tag.TagHandle != 0 && callback != nullptr) {
            callback(tag.TagHandle, &tag.Value, kQualityGood, &tag.Timestamp);
        }
    }
}

bool DecodeValue(const BYTE* data, DWORD size, DWORD offset, const TagRecord& tag, const Area& area,
                 bool wordSwap, VARIANT* out) {
    // The result is built in a local variant and moved to *out at the very end, so each failing
    // return leaves the old value intact.
    const VARTYPE type = tag.TypeID;
    // Registers whose bytes come low byte first are turned round before they are read.
    BYTE swapped[kMaxResponse];
    // The swap goes into a local copy because other tags of the batch read the same response and
    // may use the other byte order. It also applies to strings.
    if (area.standard && !area.bits && tag.ShiftAddr == kShiftLowByteFirst) {
        size = std::min(size, kMaxResponse);
        for (DWORD i = 0; i + 1 < size; i += 2) {
            swapped[i] = data[i + 1];
            swapped[i + 1] = data[i];
        }
        if (size % 2 != 0) {
            swapped[size - 1] = data[size - 1];
        }
        data = swapped;
    }
    VARIANT v{};
    if (IsBitGroup(tag, area)) {
        const DWORD count = TagUnits(tag, area);
        // The last bit's byte must be present: offset 5 with count 4 needs (5 + 4 + 7) / 8 = 2
        // bytes.
        if (count > 64 || (offset + count + 7) / 8 > size) {
            return false;
        }
        const uint64_t bits = BitsAt(data, offset, count);
        v.vt = type;
        switch (type) {
            case VT_I1:
            case VT_UI1:
            case VT_I2:
            case VT_UI2:
            case VT_I4:
            case VT_UI4:
            case VT_I8:
            case VT_UI8:
                // The bits are not sign-extended from the tag's length: eight set bits read as 255
                // in a VT_I2 but as -1 in a VT_I1, where they fill the type.
                v.ullVal = bits;
                break;
            default:
                return false;
        }
    } else if (type == VT_BOOL) {
        bool set;
        if (area.bits) {
            if (offset / 8 >= size) {
                return false;
            }
            set = (data[offset / 8] >> (offset % 8)) & 1;
        } else {
            if (tag.SubAddr > 15 || 2 * offset + 2 > size) {
                return false;
            }
            set = (RegisterAt(data, offset) >> tag.SubAddr) & 1;
        }
        v.vt = VT_BOOL;
        v.boolVal = set ? VARIANT_TRUE : VARIANT_FALSE;
    } else if (type == VT_BSTR) {
        const DWORD start = 2 * offset;
        if (start > size) {
            return false;
        }
        // The text ends at its first zero byte, at DataLength or at the end of the response,
        // whichever comes first. A start exactly at the end gives an empty string.
        const DWORD limit = std::min<DWORD>(tag.DataLength, size - start);
        const char* text = reinterpret_cast<const char*>(data + start);
        const DWORD length = static_cast<DWORD>(strnlen(text, limit));
        const std::u16string wide = MultiByteToWide(std::string_view(text, length), CP_ACP);
        BSTR bstr = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
        if (bstr == nullptr) {
            return false;
        }
        v.vt = VT_BSTR;
        v.bstrVal = bstr;
    } else {
        DWORD registers = NumberRegisters(type, area);
        if (registers == 0) {
            if (type != VT_I2 && type != VT_UI2 && !IsPlainScalar(type)) {
                return false;
            }
            // One register for the 16-bit types and for the plain types that NumberRegisters
            // answered with 0.
            registers = 1;
        }
        if (2 * (offset + registers) > size) {
            return false;
        }
        const uint64_t bits = Words(data, offset, registers, wordSwap);
        v.vt = type;
        switch (type) {
            case VT_I2:
                v.iVal = static_cast<SHORT>(bits);
                break;
            case VT_UI2:
                v.uiVal = static_cast<USHORT>(bits);
                break;
            case VT_I4:
                v.lVal = static_cast<LONG>(static_cast<DWORD>(bits));
                break;
            case VT_UI4:
                v.ulVal = static_cast<ULONG>(bits);
                break;
            case VT_R4: {
                const DWORD raw = static_cast<DWORD>(bits);
                // Copies the bit pattern instead of converting the number: 0x3F800000 becomes 1.0,
                // not 1065353216.
                std::memcpy(&v.fltVal, &raw, sizeof raw);
                break;
            }
            case VT_R8:
                std::memcpy(&v.dblVal, &bits, sizeof bits);
                break;
            default:
                // A single register is zero-extended whatever the type's sign: 0xFFFF in a VT_INT
                // tag reads as 65535.
                v.ullVal = registers == 4 ? bits : bits & 0xFFFF;
                break;
        }
    }
    // Plain numbers own nothing; anything else is released through the variant rules.
    if (!IsNumberType(out->vt)) {
        // The test looks at the old type in *out, not the tag's type: a previous string must be
        // freed before the assignment below overwrites its pointer. So *out must hold a valid
        // variant on entry.
        VariantClear(out);
    }
    *out = v;
    return true;
}

void ScaleToEngineering(const TagRecord& tag, VARIANT* value) {
    // A value that cannot become a number, such as ordinary text, stays as it was decoded.
    // Otherwise the result is VT_R8, whatever the tag's type.
    if (FAILED(VariantChangeType(value, value, 0, VT_R8))) {
        return;
    }
    const double v = value->dblVal;
    const double rawSpan = tag.MaxRawRange - tag.MinRawRange;
    const double engSpan = tag.MaxEngRange - tag.MinEngRange;
    double result;
    if (rawSpan == 0) {
        // No raw range to map from: the engineering minimum.
        result = tag.MinEngRange;
    } else if (tag.Options & kOptionSquareRoot) {
        // With raw 0 to 100 and engineering 0 to 10, raw 25 gives 5 * 10 / 10 = 5, where the
        // linear rule gives 2.5. A raw value below the minimum makes the root NaN, which is
        // handled below.
        result = std::sqrt(v - tag.MinRawRange) * engSpan / std::sqrt(rawSpan) + tag.MinEngRange;
    } else {
        result = (v - tag.MinRawRange) / rawSpan * engSpan + tag.MinEngRange;
    }
    double low, high;
    // A reversed range such as 100 to 0 is legal for the mapping, but the limit tests need the
    // bounds sorted.
    Bounds(tag.MinEngRange, tag.MaxEngRange, &low, &high);
    // NaN is tested first because both comparisons below are false for it.
    if (std::isnan(result)) {
        result = tag.MinEngRange;
    } else if (result < low) {
        result = low;
    } else if (result > high) {
        result = high;
    }
    value->dblVal = result;
}

HRESULT ScaleToRaw(const TagRecord& tag, VARIANT* value) {
    // The value is changed in place and may already be VT_R8 when a later step fails, so a caller
    // that needs the original must keep a copy.
    HRESULT hr = VariantChangeType(value, value, 0, VT_R8);
    if (FAILED(hr)) {
        return hr;
    }
    const double v = value->dblVal;
    if (std::isnan(v)) {
        return E_INVALIDARG;
    }
    const double rawSpan = tag.MaxRawRange - tag.MinRawRange;
    const double engSpan = tag.MaxEngRange - tag.MinEngRange;
    double result;
    if (engSpan == 0) {
        // No engineering range to map from: the raw minimum.
        result = tag.MinRawRange;
    } else if (tag.Options & kOptionSquareRoot) {
        // The ratio is clamped before squaring, so that a value below the engineering range
        // maps to the raw minimum as the read conversion does.
        const double ratio = std::clamp((v - tag.MinEngRange) / engSpan, 0.0, 1.0);
        // Inverse of the square root rule: with engineering 0 to 10 and raw 0 to 100, 5 gives 0.5
        // * 0.5 * 100 = 25.
        result = ratio * ratio * rawSpan + tag.MinRawRange;
    } else {
        result = (v - tag.MinEngRange) / engSpan * rawSpan + tag.MinRawRange;
    }
    double low, high;
    Bounds(tag.MinRawRange, tag.MaxRawRange, &low, &high);
    // An infinite input with a zero raw span multiplies infinity by zero. std::clamp would pass
    // the NaN through, so it is refused first.
    if (std::isnan(result)) {
        return E_INVALIDARG;
    }
    result = std::clamp(result, low, high);
    value->dblVal = result;
    if (tag.TypeID == VT_R8) {
        return S_OK;
    }
    // For integer types this rounds half to even, so 2.5 becomes 2, and it returns DISP_E_OVERFLOW
    // when the raw range is wider than the type.
    return VariantChangeType(value, value, 0, tag.TypeID);
}

bool BuildWriteRequest(BYTE station, const TagRecord& tag, const VARIANT& value, bool wordSwap,
                       Frame& frame) {
    const Area* area = FindArea(tag.RegID);
    if (area == nullptr || area->writeFunction == 0) {
        return false;
    }
    // The standard tables end at 65535: a value may not run past the last address.
    if (area->standard && tag.Addr + TagUnits(tag, *area) > 0x10000) {
        // A VT_R8 tag needs 4 registers, so address 65532 is the last one accepted.
        return false;
    }
    const WORD address = static_cast<WORD>(area->base + tag.Addr);
    // Only register contents are turned round, matching DecodeValue; the address and count fields
    // always keep the protocol's order.
    const bool byteSwap = area->standard && tag.ShiftAddr == kShiftLowByteFirst;
    auto appendRegister = [&](WORD w) {
        frame.AppendWord(byteSwap ? static_cast<WORD>(w << 8 | w >> 8) : w);
    };
    // Refusals above leave the frame untouched, while those below leave a partly built one, so the
    // frame may be used only when the result is true.
    frame.Reset();
    frame.Append(station);
    if (IsBitGroup(tag, *area)) {
        // Several coils of one integer value: function 15, least significant bit first.
        uint64_t bits = 0;
        const DWORD count = TagUnits(tag, *area);
        if (count > 64 || !IntegerBits(value, &bits)) {
            return false;
        }
        const DWORD bytes = (count + 7) / 8;
        frame.Append(15);
        frame.AppendWord(address);
        frame.AppendWord(static_cast<WORD>(count));
        frame.Append(static_cast<BYTE>(bytes));
        for (DWORD i = 0; i < bytes; ++i) {
            BYTE b = static_cast<BYTE>(bits >> (8 * i));
            // Clears the unused bits of the last byte. For 10 coils the second byte keeps (1 << 2)
            // - 1 = 3, its low two bits. Value bits beyond the coil count are dropped.
            if (8 * i + 8 > count) {
                b &= static_cast<BYTE>((1u << (count - 8 * i)) - 1);
            }
            frame.Append(b);
        }
    } else if (area->bits) {
        bool on;
        // Reals are compared as numbers because their low 16 bits can be zero for a non-zero
        // value, as in 1.0.
        if (value.vt == VT_R4) {
            on = value.fltVal != 0;
        } else if (value.vt == VT_R8) {
            on = value.dblVal != 0;
        } else if (value.vt == VT_BSTR) {
            // A separate variant is needed as the input is const; as a VT_BOOL it owns nothing and
            // needs no clearing.
            VARIANT b;
            VariantInit(&b);
            if (FAILED(VariantChangeType(&b, &value, 0, VT_BOOL))) {
                return false;
            }
            on = b.boolVal != 0;
        } else {
            on = (value.uiVal & 0xFFFF) != 0;
        }
        frame.Append(5);
        frame.AppendWord(address);
        // Function 5 has just these two values, 0xFF00 for on and 0 for off.
        frame.AppendWord(on ? 0xFF00 : 0x0000);
    } else if (value.vt == VT_BOOL) {
        // A bit inside a register: mask write, which changes bit SubAddr only.
        if (tag.SubAddr > 15) {
            return false;
        }
        const WORD bit = static_cast<WORD>(1u << tag.SubAddr);
        frame.Append(22);
        frame.AppendWord(address);
        // The first mask names the bits to keep, the second the new state: setting bit 3 sends
        // 0xFFF7 and 0x0008. The device combines them, so no prior read is needed.
        appendRegister(static_cast<WORD>(~bit));
        appendRegister(value.boolVal ? bit : 0);
    } else if (const DWORD count = NumberRegisters(value.vt, *area); count != 0) {
        uint64_t bits = 0;
        if (value.vt == VT_R8) {
            std::memcpy(&bits, &value.dblVal, sizeof bits);
        } else if (value.vt == VT_R4) {
            DWORD raw;
            std::memcpy(&raw, &value.fltVal, sizeof raw);
            bits = raw;
        } else if (count == 4) {
            bits = value.ullVal;
        } else {
            bits = value.ulVal;
        }
        frame.Append(16);
        frame.AppendWord(address);
        frame.AppendWord(static_cast<WORD>(count));
        frame.Append(static_cast<BYTE>(2 * count));
        for (DWORD i = 0; i < count; ++i) {
            const DWORD position = wordSwap ? count - 1 - i : i;
            appendRegister(static_cast<WORD>(bits >> (16 * position)));
        }
    } else if (value.vt == VT_BSTR) {
        std::string bytes = WideToMultiByte(
            std::u16string_view(value.bstrVal ? value.bstrVal : u"", SysStringLen(value.bstrVal)),
            CP_ACP);
        const DWORD capacity = std::min<DWORD>(tag.DataLength, 2 * kMaxWriteRegisters);
        if (capacity == 0) {
            return false;
        }
        // A text that fills the tag gets no zero byte; reading still ends correctly because
        // DecodeValue stops at DataLength.
        if (bytes.size() >= capacity) {
            bytes.resize(CutLength(bytes, capacity));
        } else {
            // A shorter text ends with a zero byte, so that it reads back without the tail of
            // an older, longer one.
            bytes.push_back('\0');
        }
        // Registers need an even byte count: with DataLength 5, a long text is cut to 5 bytes and
        // padded to 6, the 3 registers that TagUnits counts.
        if (bytes.size() % 2 != 0) {
            bytes.push_back('\0');
        }
        const DWORD count = static_cast<DWORD>(bytes.size() / 2);
        frame.Append(16);
        frame.AppendWord(address);
        frame.AppendWord(static_cast<WORD>(count));
        frame.Append(static_cast<BYTE>(2 * count));
        for (DWORD i = 0; i < count; ++i) {
            // The first character goes into the high byte, so "AB" is sent as 0x4142 and the bytes
            // keep text order unless the tag swaps them.
            appendRegister(static_cast<WORD>(static_cast<BYTE>(bytes[2 * i]) << 8 |
                                             static_cast<BYTE>(bytes[2 * i + 1])));
        }
    } else if (value.vt == VT_I2 || value.vt == VT_UI2 || IsPlainScalar(value.vt)) {
        frame.Append(6);
        frame.AppendWord(address);
        // Reading through uiVal sends a VT_I2's bit pattern unchanged: -1 goes out as 0xFFFF.
        appendRegister(value.uiVal);
    } else {
        return false;
    }
    frame.FinishRequest();
    return true;
}

}  // namespace modbus
