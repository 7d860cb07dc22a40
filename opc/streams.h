// The OPC 1.0 data streams that travel in global memory blocks to an IAdviseSink:
// "OPCSTMFORMATDATA" (group header, 12-byte item headers, values), "OPCSTMFORMATDATATIME" (the
// same with 20-byte item headers carrying the timestamp) and "OPCSTMFORMATWRITECOMPLETE"
// (16-byte header, 8-byte records).
//
// The layouts are fixed: 32-bit and 16-bit little-endian fields without padding. The structures
// below are the decoded forms; Encode/Decode write and read them field by field, so no code
// depends on how the compiler lays a structure out. Decode checks the length it is given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "opc/da.h"
#include "platform/types/filetime.h"

// Group header of the two data formats.
struct OPCGROUPHEADER {
    DWORD dwSize;  // bytes of the whole stream
    DWORD dwItemCount;
    OPCHANDLE hClientGroup;
    DWORD dwTransactionID;  // 0 for subscription updates
    HRESULT hrStatus;
};

// Item header of "OPCSTMFORMATDATATIME".
struct OPCITEMHEADER1 {
    OPCHANDLE hClient;
    DWORD dwValueOffset;  // from the start of the stream to the item's 16-byte VARIANT
    WORD wQuality;
    WORD wReserved;
    FILETIME ftTimeStampItem;
};

// Item header of "OPCSTMFORMATDATA".
struct OPCITEMHEADER2 {
    OPCHANDLE hClient;
    DWORD dwValueOffset;
    WORD wQuality;
    WORD wReserved;
};

// Header of "OPCSTMFORMATWRITECOMPLETE".
struct OPCGROUPHEADERWRITE {
    DWORD dwItemCount;
    OPCHANDLE hClientGroup;
    DWORD dwTransactionID;
    HRESULT hrStatus;
};

// Record of "OPCSTMFORMATWRITECOMPLETE".
struct OPCITEMHEADERWRITE {
    OPCHANDLE hClient;
    HRESULT dwError;
};

// The 32-bit SAFEARRAY descriptor that follows an array VARIANT in a data stream: dimension
// count, features, element size, lock count, a meaningless 32-bit data pointer, then the first
// bound (element count, lower bound); a second 8-byte bound follows when cDims is 2.
struct OPCSTREAMARRAYDESC {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    ULONG pvData32;
    ULONG cElements;
    LONG lLbound;
};
struct OPCSTREAMARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
};

// The sizes in a stream.
constexpr size_t kOpcGroupHeaderSize = 20;
constexpr size_t kOpcItemHeaderTimeSize = 20;  // OPCITEMHEADER1
constexpr size_t kOpcItemHeaderSize = 12;      // OPCITEMHEADER2
constexpr size_t kOpcWriteHeaderSize = 16;
constexpr size_t kOpcWriteRecordSize = 8;
constexpr size_t kOpcStreamVariantSize = 16;
constexpr size_t kOpcStreamArrayDescSize = 24;
constexpr size_t kOpcStreamArrayBoundSize = 8;

// The decoded structures hold exactly the fields of the stream, no padding.
static_assert(sizeof(OPCGROUPHEADER) == kOpcGroupHeaderSize);
static_assert(sizeof(OPCITEMHEADER1) == kOpcItemHeaderTimeSize);
static_assert(sizeof(OPCITEMHEADER2) == kOpcItemHeaderSize);
static_assert(sizeof(OPCGROUPHEADERWRITE) == kOpcWriteHeaderSize);
static_assert(sizeof(OPCITEMHEADERWRITE) == kOpcWriteRecordSize);
static_assert(sizeof(OPCSTREAMARRAYDESC) == kOpcStreamArrayDescSize);
static_assert(sizeof(OPCSTREAMARRAYBOUND) == kOpcStreamArrayBoundSize);

namespace tx::opc {

// Encode writes the fixed-size form into out (which must hold the size above) and returns the
// number of bytes written. Decode reads it from data[0..size) and returns false, leaving *out
// untouched, when size is too small.
size_t Encode(const OPCGROUPHEADER& h, BYTE* out);
size_t Encode(const OPCITEMHEADER1& h, BYTE* out);
size_t Encode(const OPCITEMHEADER2& h, BYTE* out);
size_t Encode(const OPCGROUPHEADERWRITE& h, BYTE* out);
size_t Encode(const OPCITEMHEADERWRITE& h, BYTE* out);
size_t Encode(const OPCSTREAMARRAYDESC& d, BYTE* out);
size_t Encode(const OPCSTREAMARRAYBOUND& b, BYTE* out);

bool Decode(const BYTE* data, size_t size, OPCGROUPHEADER* out);
bool Decode(const BYTE* data, size_t size, OPCITEMHEADER1* out);
bool Decode(const BYTE* data, size_t size, OPCITEMHEADER2* out);
bool Decode(const BYTE* data, size_t size, OPCGROUPHEADERWRITE* out);
bool Decode(const BYTE* data, size_t size, OPCITEMHEADERWRITE* out);
bool Decode(const BYTE* data, size_t size, OPCSTREAMARRAYDESC* out);
bool Decode(const BYTE* data, size_t size, OPCSTREAMARRAYBOUND* out);

// Little-endian scalar access used by the codecs above and by stream builders.
inline void PutU16(BYTE* p, uint16_t v) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
}
inline void PutU32(BYTE* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<BYTE>(v >> (8 * i));
}
inline uint16_t GetU16(const BYTE* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t GetU32(const BYTE* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace tx::opc
