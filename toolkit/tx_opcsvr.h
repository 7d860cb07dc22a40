// The exported interface of the OPC DA server toolkit (libTX_OPCSvr.so).
//
// A host program publishes tags, feeds them values and registers callbacks through these flat
// functions; the toolkit serves OPC Data Access 1.0a/2.0 clients over COM behind them. The
// toolkit is a process-wide singleton: one tag database, one set of settings and callbacks, any
// number of client connections. Every export may be called from any thread.
//
// Common rules:
// - Results are HRESULTs unless stated: S_OK, E_INVALIDARG (a null or invalid pointer, handle or
//   name; nothing changes), E_FAIL, E_OUTOFMEMORY, or a code passed through from the system.
// - A tag handle (DWORD) names one live tag; 0 means none. Every export checks a handle against
//   the database first: a handle of a tag that does not exist (or no longer exists) is
//   E_INVALIDARG. Handles are not reused while the library is loaded.
// - Names are UTF-16 and null-terminated. A tag name is the item ID that clients use: branch
//   names and the leaf name joined by the delimiter (default "."), e.g. "Dev1.Group1.Tag1". A
//   name is valid when it is not empty and has no empty segment (no leading or trailing
//   delimiter, no two delimiters in a row).
// - VARIANTs passed in are copied (VariantCopy); the caller keeps ownership of its own.
// - Callbacks run on toolkit threads or on the thread of a client's call; they must be
//   thread-safe, may call these exports on their own thread, must not wait for another thread
//   that calls into the toolkit, and must not block for long.
#pragma once

#include "platform/types/filetime.h"
#include "platform/types/guid.h"
#include "platform/types/hresult.h"
#include "platform/types/variant.h"
#include "platform/types/wintypes.h"

#if defined(TX_OPCSVR_BUILD)
#define TX_OPCSVR_API __attribute__((visibility("default")))
#else
#define TX_OPCSVR_API
#endif

// Record filled by GetProductInfo. The strings are the toolkit's own constants; do not free
// them. Pointers are 8 bytes on 64-bit builds, so the offsets follow natural alignment.
struct ProductInfo {
    LPCWSTR fileName;     // "TX_OPCSvr.dll"
    WORD majorVersion;    // 2
    WORD minorVersion;    // 1
    LPCWSTR description;  // "TX OPC DA2.0 Server Quick Development Toolkit"
    GUID toolkitId;       // identifies the toolkit
};

// Device read: userData of the tag; value arrives as VT_EMPTY, quality/timestamp to be filled,
// *result preset to S_OK. On a success result the toolkit takes value (it clears the VARIANT
// afterwards, so what the host put into it passes to the toolkit), quality and timestamp; on a
// failure result only that code is reported for the item. The value read is not cached.
using TX_DEVICE_READ_PROC = void (*)(DWORD userData, VARIANT* value, WORD* quality,
                                     FILETIME* timestamp, HRESULT* result);
// Device write: value already converted to the tag's canonical type; *result preset to S_OK
// and reported to the client as the item's result. The toolkit does not touch the cache.
using TX_DEVICE_WRITE_PROC = void (*)(DWORD userData, VARIANT* value, HRESULT* result);
// Tag connection: TRUE when the first OPC item comes to refer to the tag, FALSE when the last
// one stops referring to it or the tag is removed while referred to.
using TX_TAG_CONN_PROC = void (*)(DWORD userData, BOOL connected);
// Client connection: after a connection (server object) is added (TRUE) or destroyed (FALSE),
// with the new number of connections.
using TX_CLIENT_CONN_PROC = void (*)(DWORD connectionCount, BOOL connected);
// Interface trace: the fixed name of every COM method at its entry, e.g. "IOPCServer::AddGroup".
using TX_EVENT_MSG_PROC = void (*)(LPCWSTR message);

extern "C" {

// --- Start and stop ---------------------------------------------------------------------------

// Starts the toolkit: initialises COM on the calling thread, registers the class object for
// *clsid when registerClassObject is TRUE, and starts the periodic scan at the server rate
// (threading 2 = apartment mode with timers on the calling thread, whose message loop the host
// must run; any other value = free-threaded with a scan thread of its own). E_INVALIDARG when
// registerClassObject is TRUE and clsid is null; S_OK at once when already started. In
// apartment mode the scan, the data changes and the asynchronous transactions run from three
// thread timers on the calling thread, which must dispatch its messages (DispatchMessage) and
// call UninitOPCSvr itself. The OPC interfaces are registered with COM remoting, so that the
// class object serves other processes.
TX_OPCSVR_API HRESULT InitOPCSvr(const CLSID* clsid, BOOL registerClassObject, DWORD threading);
// Stops the scan, waits 1000 ms when clients are still connected, revokes the class object and
// returns the revocation result (S_OK when none was registered, or when not started).
TX_OPCSVR_API HRESULT UninitOPCSvr();
// Creates a server object (one client connection) in-process, as a client activation would,
// and returns the interface riid in *ppv (set to null first). E_INVALIDARG for a null ppv;
// E_NOINTERFACE for an interface the server object does not implement.
TX_OPCSVR_API HRESULT CreateCustomOPCServer(REFIID riid, void** ppv);
// Write and remove the server's registry entries under HKEY_CLASSES_ROOT: <progId> and
// CLSID\{clsid} with the description, <progId>\CLSID, <progId>\OPC\Vendor, CLSID\{clsid}\ProgID,
// and LocalServer32 (a path ending in ".exe" or whose file name has no extension) or
// InprocServer32 (".dll", ".so") = modulePath; any other ending gives E_INVALIDARG after the
// first keys. Then the OPC DA 1.0 and 2.0 component categories (failures there are ignored).
// E_INVALIDARG for a null argument, an empty progId or a modulePath outside 4..259 characters;
// registry failures as HRESULT_FROM_WIN32 (e.g. E_ACCESSDENIED for a hive that cannot be
// written). UnregisterOPCServer removes the class from the categories and deletes both key
// trees, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) for a CLSID that is not registered (the ProgID
// key then stays).
TX_OPCSVR_API HRESULT RegisterOPCServer(const CLSID* clsid, LPCWSTR progId, LPCWSTR description,
                                        LPCWSTR vendor, LPCWSTR modulePath);
TX_OPCSVR_API HRESULT UnregisterOPCServer(const CLSID* clsid, LPCWSTR progId);

// --- Settings (call before InitOPCSvr) --------------------------------------------------------

// Scan period in ms (default 1000). E_INVALIDARG below 10, the rate staying as it was.
TX_OPCSVR_API HRESULT SetServerRate(DWORD milliseconds);
// Path delimiter (default '.'), passed as a 32-bit value. E_INVALIDARG for an alphanumeric
// character (iswalnum) or one outside UTF-16; the delimiter then stays.
TX_OPCSVR_API HRESULT SetServerDelimiter(DWORD delimiter);
// TRUE (default): names compare exactly. FALSE: names compare upper-cased (towupper).
TX_OPCSVR_API void SetCaseSensitivity(BOOL caseSensitive);
// OPCSERVERSTATE reported by IOPCServer::GetStatus (default 1, running); stored unchecked.
TX_OPCSVR_API void SetServerState(DWORD state);
// Vendor string and version numbers reported by GetStatus. A null vendorInfo leaves the string
// as it is; the numbers are stored in any case. S_OK.
TX_OPCSVR_API HRESULT SetVendorInfo(LPCWSTR vendorInfo, WORD major, WORD minor, WORD build);

// --- Callbacks (null switches one off; the last call wins) ------------------------------------

TX_OPCSVR_API void EnableDeviceRead(TX_DEVICE_READ_PROC proc);
TX_OPCSVR_API void EnableDeviceWrite(TX_DEVICE_WRITE_PROC proc);
TX_OPCSVR_API void EnableTagConnNotify(TX_TAG_CONN_PROC proc);
TX_OPCSVR_API void EnableClientConnNotify(TX_CLIENT_CONN_PROC proc);
// Interface trace. (The stdcall-decorated name "_EnableIfEventMsgNofity@4" of the Windows
// build cannot be an ELF symbol, since "@" marks a symbol version; this is its plain name.)
TX_OPCSVR_API void EnableIfEventMsgNofity(TX_EVENT_MSG_PROC proc);

// --- Tags -------------------------------------------------------------------------------------

// Publishes a tag under name (branches on the way are created). Its canonical type is the
// VARTYPE of *value, its access rights readable, plus writeable when writable is non-zero.
// E_INVALIDARG for a null, empty or invalid name, a null value, phTag or timestamp (*phTag is
// set to 0 when given); E_FAIL when a tag of that name exists; E_OUTOFMEMORY. On success *phTag
// is the new handle. CreateTag stamps the current time.
TX_OPCSVR_API HRESULT CreateTag(LPCWSTR name, VARIANT* value, WORD quality, BOOL writable,
                                DWORD userData, DWORD* phTag);
TX_OPCSVR_API HRESULT CreateTagWithTimeStamp(LPCWSTR name, VARIANT* value, WORD quality,
                                             const FILETIME* timestamp, BOOL writable,
                                             DWORD userData, DWORD* phTag);
// Removes a tag. E_FAIL (nothing changes) when OPC items refer to it and force is FALSE; with
// force its items go dead (OPC_E_UNKNOWNITEMID) and the tag-connection callback receives
// (userData, FALSE). Branches left empty are removed.
TX_OPCSVR_API HRESULT RemoveTag(DWORD hTag, BOOL force);
// Moves/renames a tag to newName; handle, value, items and user data are kept. S_OK without
// change for the current name; E_FAIL when a tag of that name exists; E_INVALIDARG for an
// invalid handle or name.
TX_OPCSVR_API HRESULT RenameTag(DWORD hTag, LPCWSTR newName);
// Changes a published tag's canonical type, its access rights (non-zero: read/write, zero:
// read only) and/or its user data; a null pointer leaves that property as it is. E_INVALIDARG
// for an invalid handle. Items that refer to the tag keep working and report the new canonical
// type and rights from then on; writes through them are converted to the new type, and a write
// to a tag made read-only fails with OPC_E_BADRIGHTS. The cached value is converted to the new
// type; when it does not convert, the cache holds no value (the type's zero, or VT_EMPTY for a
// type that holds a pointer) with uncertain quality (0x40) and the current time until the next
// update. Setting the type the tag already has changes nothing.
TX_OPCSVR_API HRESULT SetTagInfo(DWORD hTag, const VARTYPE* type, const BOOL* writable,
                                 const DWORD* userData);
// While suspended, the tag's items are not sampled, reads and writes through them fail with
// OPC_E_SUSPERR and new items cannot be added; updates still reach the cache.
TX_OPCSVR_API HRESULT SuspendTagUpdate(DWORD hTag, BOOL suspend);
// TRUE when hTag is valid and at least one OPC item refers to it.
TX_OPCSVR_API BOOL IsTagInUse(DWORD hTag);
// Replace the cached value (a copy of *value, as given, not converted), quality and timestamp
// (the current time for the forms without one). Nobody is notified directly: groups sample the
// cache on their own schedule. E_INVALIDARG for an invalid handle or name, a null value or a
// null timestamp.
TX_OPCSVR_API HRESULT UpdateTag(DWORD hTag, VARIANT* value, WORD quality);
TX_OPCSVR_API HRESULT UpdateTagWithTimeStamp(DWORD hTag, VARIANT* value, WORD quality,
                                             const FILETIME* timestamp);
TX_OPCSVR_API HRESULT UpdateTagByName(LPCWSTR name, VARIANT* value, WORD quality);
TX_OPCSVR_API HRESULT UpdateTagWithTimeStampByName(LPCWSTR name, VARIANT* value, WORD quality,
                                                   const FILETIME* timestamp);
// Copy the cached value into *value (an initialised VARIANT; the caller owns the copy) and, for
// the second form, quality and timestamp. E_INVALIDARG for an invalid handle or a null output.
TX_OPCSVR_API HRESULT ReadTag(DWORD hTag, VARIANT* value);
TX_OPCSVR_API HRESULT ReadTagWithTimeStamp(DWORD hTag, VARIANT* value, WORD* quality,
                                           FILETIME* timestamp);

// --- Clients and miscellany -------------------------------------------------------------------

// Number of live server objects.
TX_OPCSVR_API DWORD NumberOfClientConnections();
// Sends every active item of every group of every connection to its client, on this thread.
TX_OPCSVR_API HRESULT RefreshAllClients();
// Asks every client with a shutdown sink to disconnect (IOPCShutdown::ShutdownRequest(reason)),
// then waits 1000 ms when connections remain. E_INVALIDARG for a null reason.
TX_OPCSVR_API HRESULT RequestDisconnect(LPCWSTR reason);
// Copies the text of code (OPC table, system table, else "<unknown error: 0x%08X %d>") into
// buffer, truncated to bufferChars - 1 characters and terminated. E_INVALIDARG for a null
// buffer or bufferChars 0.
TX_OPCSVR_API HRESULT GetErrorString(HRESULT code, LPWSTR buffer, DWORD bufferChars);
// FILETIME <-> OLE automation DATE, through a SYSTEMTIME. E_INVALIDARG for a null pointer or a
// time the conversion cannot represent.
TX_OPCSVR_API HRESULT ConvertFileTimeToVBDate1(const FILETIME* ft, DATE* date);
TX_OPCSVR_API HRESULT ConvertVBDateToFileTime1(const DATE* date, FILETIME* ft);
// Fills *info (ignored when null).
TX_OPCSVR_API void GetProductInfo(ProductInfo* info);

}  // extern "C"
