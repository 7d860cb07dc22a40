// Decoding of read responses into tag values, scaling both ways, and write requests.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/types/bstr.h"
#include "platform/types/codepage.h"
#include "plugins/modbusrtu/modbus_rtu.h"

namespace modbusrtu {
namespace {

// Registers arrive high byte first, so the bytes 12 34 (hex) give 0x1234. There is no bounds check
// here; DecodeValue compares the size before it calls.
WORD RegisterAt(const BYTE* data, DWORD index) {
    return static_cast<WORD>((data[2 * index] << 8) | data[2 * index + 1]);
}

// Assembles 2 or 4 registers into a value: without word swap the first register is the least
// significant word.
uint64_t Words(const BYTE* data, DWORD offset, DWORD count, bool wordSwap) {
    uint64_t value = 0;
    for (DWORD i = 0; i < count; ++i) {
        // Widened to 64 bits before the shift, because the third and fourth words move up by 32
        // and 48 bits.
        const uint64_t word = RegisterAt(data, offset + i);
        // The registers 0x1234, 0x5678 become 0x56781234 without word swap and 0x12345678 with it.
        // BuildWriteRequest uses the same formula, so both must change together.
        const DWORD position = wordSwap ? count - 1 - i : i;
        value |= word << (16 * position);
    }
    return value;
}

// Types whose value is a plain 16-bit register image. Types that own memory or carry array or
// reference flags are refused, so that no register bits ever become a pointer.
bool IsPlainScalar(VARTYPE vt) {
    // VT_I2 and VT_UI2 are missing because both callers test for them separately.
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

bool IsNumberType(VARTYPE vt) {
    // Lets DecodeValue skip VariantClear for these types. A type may be added only if its variant
    // owns no memory.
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
    // The walk has to start at the first byte, since a byte is a lead byte or a trail byte
    // depending on what precedes it. `capacity` must not exceed the size of the text. With three
    // double-byte characters and capacity 5, it stops at 4.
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

}  // namespace

// The minimum per type guarantees that a request covers the whole value even when DataLength is 0
// or too small.
DWORD TagUnits(const TagRecord& tag, const Area& area) {
    const DWORD length = tag.DataLength;
    if (area.bits) {
        return std::max<DWORD>(length, 1);
    }
    switch (tag.TypeID) {
        case VT_BSTR:
            // For text DataLength counts bytes, two to a register and rounded up: 5 bytes take 3
            // registers. For the other types it is used as the number of units directly.
            return std::max<DWORD>((length + 1) / 2, 1);
        case VT_I4:
        case VT_UI4:
        case VT_R4:
            return std::max<DWORD>(length, 2);
        case VT_R8:
            return std::max<DWORD>(length, 4);
        default:
            return std::max<DWORD>(length, 1);
    }
}

// The value is built in a local variant and moved to `out` only at the end, so every early return
// leaves the old value in place.
bool DecodeValue(const BYTE* data, DWORD size, DWORD offset, const TagRecord& tag, const Area& area,
                 bool wordSwap, VARIANT* out) {
    const VARTYPE type = tag.TypeID;
    VARIANT v{};
    if (type == VT_BOOL) {
        bool set;
        if (area.bits) {
            if (offset / 8 >= size) {
                return false;
            }
            // The first address sits in the lowest bit of the first byte. Offset 10 is bit 2 of
            // byte 1.
            set = (data[offset / 8] >> (offset % 8)) & 1;
        } else {
            // SubAddr picks one of the 16 bits of the register, and both bytes of that register
            // must be present: offset 3 needs at least 8 data bytes.
            if (tag.SubAddr > 15 || 2 * offset + 2 > size) {
                return false;
            }
            set = (RegisterAt(data, offset) >> tag.SubAddr) & 1;
        }
        v.vt = VT_BOOL;
        v.boolVal = set ? VARIANT_TRUE : VARIANT_FALSE;
    } else if (type == VT_BSTR) {
        const DWORD start = 2 * offset;
        // Keeps `size - start` below from wrapping. Text that starts exactly at the end of the
        // data is accepted and decodes as an empty string.
        if (start > size) {
            return false;
        }
        const DWORD limit = std::min<DWORD>(tag.DataLength, size - start);
        const char* text = reinterpret_cast<const char*>(data + start);
        // The text ends at the first zero byte, or at the limit if there is none;
        // BuildWriteRequest relies on this when it ends a short text with a zero.
        const DWORD length = static_cast<DWORD>(strnlen(text, limit));
        const std::u16string wide = MultiByteToWide(std::string_view(text, length), CP_ACP);
        BSTR bstr = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
        if (bstr == nullptr) {
            return false;
        }
        v.vt = VT_BSTR;
        // From here the variant owns the string; it passes to `out` with the final assignment.
        v.bstrVal = bstr;
    } else {
        DWORD registers = 1;
        if (type == VT_I4 || type == VT_UI4 || type == VT_R4) {
            registers = 2;
        } else if (type == VT_R8) {
            registers = 4;
        } else if (type != VT_I2 && type != VT_UI2 && !IsPlainScalar(type)) {
            return false;
        }
        // A VT_R8 at offset 2 ends after register 5 and so needs 12 data bytes.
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
                // Cut to 32 bits first and then taken as signed, so that 0xFFFFFFFE becomes -2.
                v.lVal = static_cast<LONG>(static_cast<DWORD>(bits));
                break;
            case VT_UI4:
                v.ulVal = static_cast<ULONG>(bits);
                break;
            case VT_R4: {
                const DWORD raw = static_cast<DWORD>(bits);
                // The registers hold the IEEE bit pattern, which is copied rather than converted:
                // 0x3F800000 becomes 1.0.
                std::memcpy(&v.fltVal, &raw, sizeof raw);
                break;
            }
            case VT_R8:
                std::memcpy(&v.dblVal, &bits, sizeof bits);
                break;
            default:
                // Fills the whole 8-byte union, so a wider type gets zeros above the register.
                // There is no sign extension: 0xFFFF in a VT_I8 reads as 65535.
                v.ullVal = bits & 0xFFFF;
                break;
        }
    }
    // Plain numbers own nothing; anything else is released through the variant rules.
    if (!IsNumberType(out->vt)) {
        // Frees, for instance, the string of the previous update before it is overwritten. `out`
        // must therefore hold an initialised variant on entry.
        VariantClear(out);
    }
    *out = v;
    return true;
}

void ScaleToEngineering(const TagRecord& tag, VARIANT* value) {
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
        // With raw 0 to 100 and engineering 0 to 10, a raw 25 gives 5 * 10 / 10 = 5, where the
        // linear rule gives 2.5. A value below the raw minimum makes the root NaN, which is caught
        // below.
        result = std::sqrt(v - tag.MinRawRange) * engSpan / std::sqrt(rawSpan) + tag.MinEngRange;
    } else {
        // With raw 4000 to 20000 and engineering 0 to 100, a raw 12000 is half of the span and
        // gives 50.
        result = (v - tag.MinRawRange) / rawSpan * engSpan + tag.MinEngRange;
    }
    double low, high;
    Bounds(tag.MinEngRange, tag.MaxEngRange, &low, &high);
    // NaN has to be tested first: it compares false with both limits and would pass through them.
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
    HRESULT hr = VariantChangeType(value, value, 0, VT_R8);
    if (FAILED(hr)) {
        return hr;
    }
    const double v = value->dblVal;
    // Reading replaces NaN with the engineering minimum, but here the write fails instead of
    // sending a number nobody entered.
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
        // Inverse of the square root used for reading: engineering 5 of 0 to 10 is ratio 0.5,
        // which gives 25 on a raw range of 0 to 100.
        result = ratio * ratio * rawSpan + tag.MinRawRange;
    } else {
        result = (v - tag.MinEngRange) / engSpan * rawSpan + tag.MinRawRange;
    }
    double low, high;
    Bounds(tag.MinRawRange, tag.MaxRawRange, &low, &high);
    // Can still happen with a number as input: an infinite value times a raw span of zero is NaN.
    if (std::isnan(result)) {
        return E_INVALIDARG;
    }
    // std::clamp requires low <= high, which Bounds ensures even for a range entered in reverse.
    // Infinite results end at a limit here.
    result = std::clamp(result, low, high);
    value->dblVal = result;
    if (tag.TypeID == VT_R8) {
        return S_OK;
    }
    // Can fail when the tag's type cannot hold the clamped number; the caller gets that result and
    // must not send the value.
    return VariantChangeType(value, value, 0, tag.TypeID);
}

bool BuildWriteRequest(BYTE station, const TagRecord& tag, const VARIANT& value, bool wordSwap,
                       Frame& frame) {
    const Area* area = FindArea(tag.RegID);
    // The area's write function is only tested for zero. The code actually sent is chosen below
    // from the area kind and the value type.
    if (area == nullptr || area->writeFunction == 0) {
        return false;
    }
    const WORD address = static_cast<WORD>(area->base + tag.Addr);
    // A false return after this point leaves an unfinished frame behind, so callers must go by the
    // return value.
    frame.Reset();
    frame.Append(station);
    if (area->bits) {
        bool on;
        if (value.vt == VT_R4) {
            // Floating-point values are compared as numbers, because the 16-bit test further down
            // sees only part of their bits: 1.0 as VT_R4 is 0x3F800000, whose low word is zero.
            on = value.fltVal != 0;
        } else if (value.vt == VT_R8) {
            on = value.dblVal != 0;
        } else if (value.vt == VT_BSTR) {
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
        // Function 5 knows only these two values, 0xFF00 for on and 0x0000 for off.
        frame.AppendWord(on ? 0xFF00 : 0x0000);
    } else if (value.vt == VT_BOOL) {
        // A bit inside a register: mask write, which changes bit SubAddr only.
        if (tag.SubAddr > 15) {
            return false;
        }
        // For SubAddr 3 the bit is 0x0008. The AND mask 0xFFF7 keeps the other bits and clears
        // this one; the OR mask 0x0008 sets it again, or 0 leaves it cleared.
        const WORD bit = static_cast<WORD>(1u << tag.SubAddr);
        frame.Append(22);
        frame.AppendWord(address);
        frame.AppendWord(static_cast<WORD>(~bit));
        frame.AppendWord(value.boolVal ? bit : 0);
    } else if (value.vt == VT_I4 || value.vt == VT_UI4 || value.vt == VT_R4 || value.vt == VT_R8) {
        const DWORD count = value.vt == VT_R8 ? 4 : 2;
        uint64_t bits = 0;
        if (value.vt == VT_R8) {
            std::memcpy(&bits, &value.dblVal, sizeof bits);
        } else if (value.vt == VT_R4) {
            DWORD raw;
            std::memcpy(&raw, &value.fltVal, sizeof raw);
            bits = raw;
        } else {
            // Also reads a VT_I4 through the unsigned member, so -2 goes out as the two words of
            // 0xFFFFFFFE.
            bits = value.ulVal;
        }
        frame.Append(16);
        frame.AppendWord(address);
        frame.AppendWord(static_cast<WORD>(count));
        frame.Append(static_cast<BYTE>(2 * count));
        for (DWORD i = 0; i < count; ++i) {
            const DWORD position = wordSwap ? count - 1 - i : i;
            // The words leave in the order in which Words assembles them: 0x56781234 sends 0x1234
            // first without word swap and 0x5678 first with it.
            frame.AppendWord(static_cast<WORD>(bits >> (16 * position)));
        }
    } else if (value.vt == VT_BSTR) {
        std::string bytes = WideToMultiByte(
            std::u16string_view(value.bstrVal ? value.bstrVal : u"", SysStringLen(value.bstrVal)),
            CP_ACP);
        // 123 registers are 246 bytes, which also keeps the byte count below within its single
        // byte.
        const DWORD capacity = std::min<DWORD>(tag.DataLength, 2 * kMaxWriteRegisters);
        if (capacity == 0) {
            return false;
        }
        // Text that fills the tag gets no zero byte; on reading, DataLength ends it.
        if (bytes.size() >= capacity) {
            bytes.resize(CutLength(bytes, capacity));
        } else {
            // A shorter text ends with a zero byte, so that it reads back without the tail of
            // an older, longer one.
            bytes.push_back('\0');
        }
        // Registers are sent whole. "AB" becomes 3 bytes with its zero and is padded to 4, two
        // registers; an empty text becomes a single zero register.
        if (bytes.size() % 2 != 0) {
            bytes.push_back('\0');
        }
        const DWORD count = static_cast<DWORD>(bytes.size() / 2);
        frame.Append(16);
        frame.AppendWord(address);
        frame.AppendWord(static_cast<WORD>(count));
        frame.Append(static_cast<BYTE>(2 * count));
        frame.Append(reinterpret_cast<const BYTE*>(bytes.data()), 2 * count);
    } else if (value.vt == VT_I2 || value.vt == VT_UI2 || IsPlainScalar(value.vt)) {
        // The remaining types fit one register, so function 6 sends the low 16 bits of the value.
        frame.Append(6);
        frame.AppendWord(address);
        frame.AppendWord(value.uiVal);
    } else {
        return false;
    }
    // The checksum comes last, since it must cover every byte appended above.
    frame.FinishRequest();
    return true;
}

}  // namespace modbusrtu
