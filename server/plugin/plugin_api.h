// Binary contract between the server and its driver plug-ins: the records a plug-in reads and
// writes, the port blocks it talks through, the two entry points it exports, and two optional
// diagnostics exports.
//
// Field order, widths and meanings are fixed. Pointers and pointer-sized slots are 8 bytes on
// 64-bit builds and every other field sits at its natural alignment; the static_asserts below
// state each offset, so a plug-in written in C sees exactly the same bytes.
//
// Ownership: records, list nodes and port blocks belong to the server and are valid only during
// a call. A plug-in keeps no pointer to them after returning, never changes the list, `TagHandle`,
// `TypeID`, the address fields or the scaling fields, and frees the old content of `Value` before
// storing a new one (strings are BSTRs).
#pragma once

#include <cstddef>

#include "platform/types/filetime.h"
#include "platform/types/hresult.h"
#include "platform/types/variant.h"
#include "platform/types/wintypes.h"

// One device (station) as a plug-in sees it; part of the server's device object.
struct DeviceRecord {
    DWORD Address;  // station address
    DWORD TimeOut;  // scan interval of the device, milliseconds
    BOOL WordSwap;  // non-zero: the first register of a multi-register value is the high word
    BOOL IsPacket;  // non-zero: the plug-in may combine several tags into one request
    // Bytes 16 to 31 hold an IPv4 socket address (the bytes of a sockaddr_in), rewritten by the
    // server before every exchange of a UDP driver and meaningless otherwise.
    WORD AddressFamily;   // 2 (IPv4)
    WORD RemotePort;      // network byte order
    DWORD RemoteAddress;  // network byte order
    BYTE Zero[8];
};

// One tag as a plug-in sees it; part of the server's tag object.
struct TagRecord {
    void* ServerPrivate;  // server's slot; plug-ins ignore it
    DWORD Unused1;
    WORD RegID;       // register area code of the tag's register definition
    WORD DataLength;  // length in units of the area (characters for strings)
    WORD Addr;        // address within the area
    WORD SubAddr;     // second address part, for example a bit number
    BYTE ShiftAddr;   // third address part
    BYTE Padding1[3];
    DWORD TagHandle;        // toolkit handle for the callback; 0: not published, no callback
    VARIANT Value;          // read: the new value; write: the value to write
    VARTYPE TypeID;         // type the value must have
    WORD Quality;           // OPC quality of Value
    FILETIME Timestamp;     // UTC time of Value
    BOOL EnableProcessing;  // scale between raw and engineering values
    WORD Options;           // scaling options: 0x0080 square root, else linear
    BYTE Padding2[6];
    double MinRawRange;
    double MaxRawRange;
    double MinEngRange;
    double MaxEngRange;
    DWORD SimType;  // simulation signal; plug-ins ignore it
    DWORD Unused2;
};

// Doubly linked list of tag records in the device's polling order (ascending RegID, Addr,
// SubAddr).
struct TagListNode {
    TagListNode* Next;  // null after the last node
    TagListNode* Prev;
    TagRecord* Tag;
};

struct TagList {
    void* ServerPrivate;
    TagListNode* Head;  // null for an empty list
    TagListNode* Tail;
    DWORD Count;
};

// Port block of a serial link. The first field is null while the port is not open; the
// plug-in uses only that handle and never opens, configures or closes the port.
struct SerialPortBlock {
    HANDLE Handle;
    BOOL Reconfigure;
    BOOL MoreThan10;
    DWORD ComNum;
    DWORD Ports;
};

// IPv4 socket address as it lies in the port block (the bytes of a sockaddr_in).
struct PortSocketAddress {
    WORD Family;
    WORD Port;      // network byte order
    DWORD Address;  // network byte order
    BYTE Zero[8];
};

// Port block of a TCP or UDP link. `Open` is null while the socket is closed and otherwise
// points to `Socket`.
struct NetPortBlock {
    void* Open;
    BOOL Reconnect;
    int Socket;  // SOCKET: connected stream socket (TCP) or unbound datagram socket (UDP)
    PortSocketAddress Remote;
};

// Called by a plug-in for each good value of a published tag. The server forwards the
// arguments unchanged to the toolkit. The pointers are valid only during the call.
typedef void (*TagUpdateCallback)(DWORD tagHandle, VARIANT* value, WORD quality,
                                  FILETIME* timestamp);

// Entry points exported by a plug-in under the names "ReadTags" and "WriteTag".
//
// ReadTags reads every tag of the list, stores value, quality and timestamp into each record
// and reports each good value of a published tag through the callback. Returns 0 when nothing
// could be done (port not open, empty list), otherwise non-zero; 2 asks the server to reopen a
// network connection before the next exchange.
//
// WriteTag writes the tag's Value (already converted to TypeID by the toolkit) to the device and
// returns S_OK only when the device confirmed it, a failure HRESULT otherwise.
typedef int (*ReadTagsFn)(void* port, DeviceRecord* device, TagList* tags,
                          TagUpdateCallback callback);
typedef HRESULT (*WriteTagFn)(void* port, DeviceRecord* device, TagRecord* tag);

// Optional diagnostics exports. A plug-in may export none, either or both; the server looks
// them up by name and works without them (it then counts only what it sees itself).
//
// Exchange counts of one station on one port, as the plug-in hands them over. Every field has
// a fixed width and offset on every build; the caller sets Size to the size it knows, and the
// plug-in fills only the fields that lie within it.
struct ExchangeStatistics {
    DWORD Size;                     // bytes of this record the caller provides
    DWORD Requests;                 // requests put on the line
    DWORD Answers;                  // answers that answered their request
    DWORD Timeouts;                 // no answer, or an incomplete one, within the time-out
    DWORD CrcErrors;                // answers with a wrong checksum
    DWORD Exceptions;               // exception replies of the station
    DWORD OtherErrors;              // failed sends, foreign, late or malformed answers
    DWORD LastResponseMicros;       // send to last byte of the last answer; 0: no answer
    ULONGLONG ResponseMicrosTotal;  // sum of the response times of all Answers
    char LastError[88];             // text of the last failure (ANSI, NUL-terminated); "": none
};

// "TakeStatistics": moves the counts of the station `device->Address` (its low byte) on the
// port block `port` into *stats and starts them again from zero, so that each exchange is
// handed over once. The port need not be open. S_OK when something was counted since the
// previous take, S_FALSE (all fields zero) when not, E_INVALIDARG for a null argument or a
// Size smaller than the fields up to LastError. Safe to call from any thread, also while an
// exchange on the port runs; it never waits for the line.
//
// "SetFrameLog": switches the raw frame log of the port block `port`. A non-empty `path`
// opens (or creates, mode 0600, never through a symbolic link) that file for appending; one
// line per frame in either direction: UTC time, "TX" or "RX", the bytes in hex. When the file
// would grow past `maxBytes` (0: 1 MiB; at least 4096), it is renamed to path + ".1", replacing
// the previous one, and a new file is started. A null or empty `path` closes the log. S_OK, or
// a failure HRESULT (the log is then off) when the file cannot be opened. Called by the server
// on its worker thread; the plug-in orders it with the exchanges on that port.
typedef HRESULT (*TakeStatisticsFn)(void* port, const DeviceRecord* device,
                                    ExchangeStatistics* stats);
typedef HRESULT (*SetFrameLogFn)(void* port, const char* path, DWORD maxBytes);

extern "C" {
int ReadTags(void* port, DeviceRecord* device, TagList* tags, TagUpdateCallback callback);
HRESULT WriteTag(void* port, DeviceRecord* device, TagRecord* tag);
HRESULT TakeStatistics(void* port, const DeviceRecord* device, ExchangeStatistics* stats);
HRESULT SetFrameLog(void* port, const char* path, DWORD maxBytes);
}

// The layouts, stated byte by byte.
static_assert(sizeof(VARIANT) == 16, "VARIANT is 16 bytes");
static_assert(sizeof(FILETIME) == 8, "FILETIME is 8 bytes");

static_assert(offsetof(DeviceRecord, Address) == 0);
static_assert(offsetof(DeviceRecord, TimeOut) == 4);
static_assert(offsetof(DeviceRecord, WordSwap) == 8);
static_assert(offsetof(DeviceRecord, IsPacket) == 12);
static_assert(offsetof(DeviceRecord, AddressFamily) == 16);
static_assert(offsetof(DeviceRecord, RemotePort) == 18);
static_assert(offsetof(DeviceRecord, RemoteAddress) == 20);
static_assert(offsetof(DeviceRecord, Zero) == 24);
static_assert(sizeof(DeviceRecord) == 32);

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
static_assert(offsetof(TagRecord, ServerPrivate) == 0);
static_assert(offsetof(TagRecord, Unused1) == 8);
static_assert(offsetof(TagRecord, RegID) == 12);
static_assert(offsetof(TagRecord, DataLength) == 14);
static_assert(offsetof(TagRecord, Addr) == 16);
static_assert(offsetof(TagRecord, SubAddr) == 18);
static_assert(offsetof(TagRecord, ShiftAddr) == 20);
static_assert(offsetof(TagRecord, TagHandle) == 24);
static_assert(offsetof(TagRecord, Value) == 32);
static_assert(offsetof(TagRecord, TypeID) == 48);
static_assert(offsetof(TagRecord, Quality) == 50);
static_assert(offsetof(TagRecord, Timestamp) == 52);
static_assert(offsetof(TagRecord, EnableProcessing) == 60);
static_assert(offsetof(TagRecord, Options) == 64);
static_assert(offsetof(TagRecord, MinRawRange) == 72);
static_assert(offsetof(TagRecord, MaxRawRange) == 80);
static_assert(offsetof(TagRecord, MinEngRange) == 88);
static_assert(offsetof(TagRecord, MaxEngRange) == 96);
static_assert(offsetof(TagRecord, SimType) == 104);
static_assert(offsetof(TagRecord, Unused2) == 108);
static_assert(sizeof(TagRecord) == 112);

static_assert(offsetof(TagListNode, Next) == 0);
static_assert(offsetof(TagListNode, Prev) == 8);
static_assert(offsetof(TagListNode, Tag) == 16);
static_assert(sizeof(TagListNode) == 24);

static_assert(offsetof(TagList, ServerPrivate) == 0);
static_assert(offsetof(TagList, Head) == 8);
static_assert(offsetof(TagList, Tail) == 16);
static_assert(offsetof(TagList, Count) == 24);
static_assert(sizeof(TagList) == 32);

static_assert(offsetof(SerialPortBlock, Handle) == 0);
static_assert(offsetof(SerialPortBlock, Reconfigure) == 8);
static_assert(offsetof(SerialPortBlock, MoreThan10) == 12);
static_assert(offsetof(SerialPortBlock, ComNum) == 16);
static_assert(offsetof(SerialPortBlock, Ports) == 20);
static_assert(sizeof(SerialPortBlock) == 24);

static_assert(offsetof(NetPortBlock, Open) == 0);
static_assert(offsetof(NetPortBlock, Reconnect) == 8);
static_assert(offsetof(NetPortBlock, Socket) == 12);
static_assert(offsetof(NetPortBlock, Remote) == 16);
static_assert(sizeof(NetPortBlock) == 32);
#else
// 32-bit layout: pointers are 4 bytes, doubles 8-aligned.
static_assert(offsetof(TagRecord, RegID) == 8);
static_assert(offsetof(TagRecord, TagHandle) == 20);
static_assert(offsetof(TagRecord, Value) == 24);
static_assert(offsetof(TagRecord, TypeID) == 40);
static_assert(offsetof(TagRecord, Timestamp) == 44);
static_assert(offsetof(TagRecord, Options) == 56);
static_assert(offsetof(TagRecord, MinRawRange) == 64);
static_assert(offsetof(TagRecord, SimType) == 96);
static_assert(sizeof(TagRecord) == 104);
static_assert(offsetof(TagList, Count) == 12);
static_assert(offsetof(TagListNode, Tag) == 8);
static_assert(offsetof(SerialPortBlock, Reconfigure) == 4);
static_assert(offsetof(NetPortBlock, Socket) == 8);
#endif

static_assert(sizeof(PortSocketAddress) == 16);

static_assert(offsetof(ExchangeStatistics, Size) == 0);
static_assert(offsetof(ExchangeStatistics, Requests) == 4);
static_assert(offsetof(ExchangeStatistics, Answers) == 8);
static_assert(offsetof(ExchangeStatistics, Timeouts) == 12);
static_assert(offsetof(ExchangeStatistics, CrcErrors) == 16);
static_assert(offsetof(ExchangeStatistics, Exceptions) == 20);
static_assert(offsetof(ExchangeStatistics, OtherErrors) == 24);
static_assert(offsetof(ExchangeStatistics, LastResponseMicros) == 28);
static_assert(offsetof(ExchangeStatistics, ResponseMicrosTotal) == 32);
static_assert(offsetof(ExchangeStatistics, LastError) == 40);
static_assert(sizeof(ExchangeStatistics) == 128);
