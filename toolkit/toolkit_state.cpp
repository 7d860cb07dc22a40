/*
 * Holds the process-wide Toolkit object and turns result codes into readable text. TK() creates
 * the object on first use and hands out the same one from then on. Its vendor text and its
 * connection list are each read under a lock of their own, while tracing of unknown interface ids
 * depends on an atomic flag in it.
 */
#include "toolkit/toolkit_state.h"

#include <cstdio>
#include <ctime>

#include "platform/types/hresult_text.h"

namespace tx {

namespace {

struct ErrorEntry {
    uint32_t code;
    const char16_t* text;
};

// ErrorText searches this table from the top, so the order of entries matters only if a code
// appears twice.
const ErrorEntry kOpcErrors[] = {
    {0xC0040001, u"OPC_E_INVALIDHANDLE: An invalid handle was passed"},
    {0xC004000C, u"OPC_E_DUPLICATENAME: A duplicate parameter was passed where one is not allowed"},
    {0xC0040004,
     u"OPC_E_BADTYPE: The server cannot convert between the passed or requested data type and "
     u"the canonical type"},
    {0xC0040005, u"OPC_E_PUBLIC: The requested operation cannot be done on a public group"},
    {0xC0040006, u"OPC_E_BADRIGHTS: The item's AccessRights do not allow the operation"},
    {0xC0040007,
     u"OPC_E_UNKNOWNITEMID: The item definition does not exist within the servers address space"},
    {0xC0040008,
     u"OPC_E_INVALIDITEMID: The item definition does not conform to the server's syntax"},
    {0xC0040009, u"OPC_E_INVALIDFILTER: The filter string is not valid"},
    {0xC004000A, u"OPC_E_UNKNOWNPATH: The item's access path is not known to the server"},
    {0xC004000B, u"OPC_E_RANGE: The value passed to WRITE was out of range"},
    {0x0004000D,
     u"OPC_S_UNSUPPORTEDRATE: The server does not support the requested rate, but will use the "
     u"closest available"},
    {0x0004000E, u"OPC_S_CLAMP: A value passed to WRITE was accepted, but was clamped"},
    {0x0004000F,
     u"OPC_S_INUSE: The operation cannot be completed because the object still has references "
     u"that exist"},
    {0xC0040010, u"OPC_E_INVALIDCONFIGFILE: The server's configuration file is an invalid format"},
    {0xC0040011, u"OPC_E_NOTFOUND: The server could not locate the requested object"},
    {0xC0040203, u"OPC_E_INVALID_PID: The server does not recognise the passed property ID."},
    {0xC0050001,
     u"OPC_E_ASERROR: The address space maybe changed so you need go to root and browse again."},
    {0xC0050002, u"OPC_E_SUSPERR: The item is suspended in the server and you can't access it."},
};

// The texts are built in a 128-character buffer: 127 characters at most.
constexpr size_t kErrorTextMax = 127;

// Widens each char to one UTF-16 unit, which is correct for 7-bit text only.
std::u16string Ascii(const char* s) {
    return std::u16string(s, s + std::char_traits<char>::length(s));
}

}  // namespace

// Tries the OPC table first, then the system's message, and finally formats the number itself, so
// the result is never empty. An unknown 0x80001234 becomes "<unknown error: 0x80001234
// -2147478988>".
std::u16string ErrorText(HRESULT code) {
    std::u16string text;
    for (const auto& e : kOpcErrors) {
        if (e.code == static_cast<uint32_t>(code)) {
            text = e.text;
            break;
        }
    }
    if (text.empty()) {
        text = GetSystemMessageText(code);
    }
    if (text.empty()) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "<unknown error: 0x%08X %d>", static_cast<unsigned>(code),
                      static_cast<int>(code));
        text = Ascii(buf);
    }
    if (text.size() > kErrorTextMax) {
        text.resize(kErrorTextMax);
    }
    return text;
}

void TraceUnknownIid(const char16_t* prefix, const GUID& iid) {
    // Leaves before any string is built, so a disabled trace costs one atomic load.
    if (!TK().eventMsg.load(std::memory_order_relaxed)) {
        return;
    }
    std::u16string text = prefix;
    text += u"(";
    text += GuidToU16String(iid);
    text += u")";
    if (text.size() > 259) {
        text.resize(259);
    }
    Trace(text.c_str());
}

// Runs inside the first TK() call, so nothing it executes may call TK() again: re-entering the
// initialisation of a local static is undefined.
Toolkit::Toolkit() {
    CoFileTimeNow(&startTime);
}

Toolkit::~Toolkit() = default;

// Returns a copy, since a reference would be read after the lock is released.
std::u16string Toolkit::VendorInfo() const {
    std::lock_guard guard(vendorLock_);
    return vendorInfo_;
}

void Toolkit::SetVendorInfo(std::u16string v) {
    std::lock_guard guard(vendorLock_);
    vendorInfo_ = std::move(v);
}

// The cast is needed to lock from a const method. The count can be out of date as soon as the lock
// is released.
DWORD Toolkit::connectionCount() const {
    std::lock_guard guard(const_cast<CriticalSection&>(serverListLock));
    return static_cast<DWORD>(connections.size());
}

}  // namespace tx

namespace tx {

// Initialisation of the local static is thread-safe, so simultaneous first callers get the same
// object.
Toolkit& TK() {
    // Never destroyed: library unload tears down its contents explicitly (see hosting), and COM
    // objects may still call in while static destructors run.
    static Toolkit* toolkit = new Toolkit();
    return *toolkit;
}

namespace {
// The toolkit state and its start time exist from the moment the library is loaded.
const bool kCreatedAtLoad = (TK(), true);
}  // namespace

}  // namespace tx
