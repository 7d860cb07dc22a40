/*
 * Converts the headers, records and array descriptors of the OPC 1.0 streams between their decoded
 * structures and stream bytes. Each Encode overload has a Decode twin using the same offsets, so a
 * change to one must be made in the other and in the matching size constant. Encode relies on the
 * caller for enough room and returns the size so that a builder can advance by it; Decode checks
 * the pointers and the length before it writes a field. The functions keep no state.
 */
#include "opc/streams.h"

namespace tx::opc {
namespace {

// The low half goes first, so the eight bytes read as one little-endian 64-bit time.
void PutFileTime(BYTE* p, const FILETIME& ft) {
    PutU32(p, ft.dwLowDateTime);
    PutU32(p + 4, ft.dwHighDateTime);
}
FILETIME GetFileTime(const BYTE* p) {
    return FILETIME{GetU32(p), GetU32(p + 4)};
}

}  // namespace

// The cast of hrStatus keeps its bits: 0x80004005 goes out as 05 40 00 80, and Decode turns it
// back into the same negative HRESULT.
size_t Encode(const OPCGROUPHEADER& h, BYTE* out) {
    PutU32(out, h.dwSize);
    PutU32(out + 4, h.dwItemCount);
    PutU32(out + 8, h.hClientGroup);
    PutU32(out + 12, h.dwTransactionID);
    PutU32(out + 16, static_cast<uint32_t>(h.hrStatus));
    return kOpcGroupHeaderSize;
}

// The time starts at offset 12 and takes eight bytes, which gives the returned 20.
size_t Encode(const OPCITEMHEADER1& h, BYTE* out) {
    PutU32(out, h.hClient);
    PutU32(out + 4, h.dwValueOffset);
    PutU16(out + 8, h.wQuality);
    PutU16(out + 10, h.wReserved);
    PutFileTime(out + 12, h.ftTimeStampItem);
    return kOpcItemHeaderTimeSize;
}

size_t Encode(const OPCITEMHEADER2& h, BYTE* out) {
    PutU32(out, h.hClient);
    PutU32(out + 4, h.dwValueOffset);
    PutU16(out + 8, h.wQuality);
    PutU16(out + 10, h.wReserved);
    return kOpcItemHeaderSize;
}

size_t Encode(const OPCGROUPHEADERWRITE& h, BYTE* out) {
    PutU32(out, h.dwItemCount);
    PutU32(out + 4, h.hClientGroup);
    PutU32(out + 8, h.dwTransactionID);
    PutU32(out + 12, static_cast<uint32_t>(h.hrStatus));
    return kOpcWriteHeaderSize;
}

size_t Encode(const OPCITEMHEADERWRITE& h, BYTE* out) {
    PutU32(out, h.hClient);
    PutU32(out + 4, static_cast<uint32_t>(h.dwError));
    return kOpcWriteRecordSize;
}

// Covers the first dimension only. When cDims is 2, the second bound is a separate call of the
// OPCSTREAMARRAYBOUND overload at offset 24, the value returned here.
size_t Encode(const OPCSTREAMARRAYDESC& d, BYTE* out) {
    PutU16(out, d.cDims);
    PutU16(out + 2, d.fFeatures);
    PutU32(out + 4, d.cbElements);
    PutU32(out + 8, d.cLocks);
    PutU32(out + 12, d.pvData32);
    PutU32(out + 16, d.cElements);
    PutU32(out + 20, static_cast<uint32_t>(d.lLbound));
    return kOpcStreamArrayDescSize;
}

size_t Encode(const OPCSTREAMARRAYBOUND& b, BYTE* out) {
    PutU32(out, b.cElements);
    PutU32(out + 4, static_cast<uint32_t>(b.lLbound));
    return kOpcStreamArrayBoundSize;
}

// A size above the header's is accepted, so a caller can pass all that is left of a stream. dwSize
// and dwItemCount come out as stored; comparing them with the real length is left to the caller.
bool Decode(const BYTE* data, size_t size, OPCGROUPHEADER* out) {
    if (!data || !out || size < kOpcGroupHeaderSize)
        return false;
    out->dwSize = GetU32(data);
    out->dwItemCount = GetU32(data + 4);
    out->hClientGroup = GetU32(data + 8);
    out->dwTransactionID = GetU32(data + 12);
    out->hrStatus = static_cast<HRESULT>(GetU32(data + 16));
    return true;
}

bool Decode(const BYTE* data, size_t size, OPCITEMHEADER1* out) {
    if (!data || !out || size < kOpcItemHeaderTimeSize)
        return false;
    out->hClient = GetU32(data);
    out->dwValueOffset = GetU32(data + 4);
    out->wQuality = GetU16(data + 8);
    out->wReserved = GetU16(data + 10);
    out->ftTimeStampItem = GetFileTime(data + 12);
    return true;
}

bool Decode(const BYTE* data, size_t size, OPCITEMHEADER2* out) {
    if (!data || !out || size < kOpcItemHeaderSize)
        return false;
    out->hClient = GetU32(data);
    out->dwValueOffset = GetU32(data + 4);
    out->wQuality = GetU16(data + 8);
    out->wReserved = GetU16(data + 10);
    return true;
}

bool Decode(const BYTE* data, size_t size, OPCGROUPHEADERWRITE* out) {
    if (!data || !out || size < kOpcWriteHeaderSize)
        return false;
    out->dwItemCount = GetU32(data);
    out->hClientGroup = GetU32(data + 4);
    out->dwTransactionID = GetU32(data + 8);
    out->hrStatus = static_cast<HRESULT>(GetU32(data + 12));
    return true;
}

bool Decode(const BYTE* data, size_t size, OPCITEMHEADERWRITE* out) {
    if (!data || !out || size < kOpcWriteRecordSize)
        return false;
    out->hClient = GetU32(data);
    out->dwError = static_cast<HRESULT>(GetU32(data + 4));
    return true;
}

bool Decode(const BYTE* data, size_t size, OPCSTREAMARRAYDESC* out) {
    if (!data || !out || size < kOpcStreamArrayDescSize)
        return false;
    out->cDims = GetU16(data);
    out->fFeatures = GetU16(data + 2);
    out->cbElements = GetU32(data + 4);
    out->cLocks = GetU32(data + 8);
    out->pvData32 = GetU32(data + 12);
    out->cElements = GetU32(data + 16);
    // The signed cast restores a negative lower bound: FF FF FF FF gives -1.
    out->lLbound = static_cast<LONG>(GetU32(data + 20));
    return true;
}

bool Decode(const BYTE* data, size_t size, OPCSTREAMARRAYBOUND* out) {
    if (!data || !out || size < kOpcStreamArrayBoundSize)
        return false;
    out->cElements = GetU32(data);
    out->lLbound = static_cast<LONG>(GetU32(data + 4));
    return true;
}

}  // namespace tx::opc
