/*
 * Looks up a fixed English message for a status code. Two constant tables hold the texts: one
 * keyed by plain Win32 error numbers, the other by complete 32-bit HRESULT values. On the first
 * call each table is copied into its own hash map, and later calls only read those maps. The form
 * of the code decides which map is searched, and a code is never tried in both, so a new row has
 * to go into the table that matches its form.
 */
#include "platform/types/hresult_text.h"

#include <unordered_map>

namespace {

// One row of either table. Rows may stand in any order because they are searched through a hash
// map, but a code should appear once per table: when the map is built, the first row for a code
// wins and later ones are dropped silently.
struct Entry {
    // Unsigned, so that HRESULT literals with the top bit set, such as 0x80004005, can be written
    // in the braces without a narrowing conversion to a signed type. In the Win32 table this has
    // to be the bare error number, at most 0xFFFF, since the lookup masks off everything above the
    // low word.
    uint32_t code;
    // Points to a string literal, which lives as long as the program, so the maps can keep the
    // bare pointer without owning or copying the text. It must not be null, because the lookup
    // builds a std::u16string straight from it.
    const char16_t* text;
};

// Win32 error texts, looked up by the low word of FACILITY_WIN32 HRESULTs as well.
constexpr Entry kWin32[] = {
    {ERROR_SUCCESS, u"The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, u"Incorrect function."},
    {ERROR_FILE_NOT_FOUND, u"The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, u"The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, u"The system cannot open the file."},
    {ERROR_ACCESS_DENIED, u"Access is denied."},
    {ERROR_INVALID_HANDLE, u"The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY,
     u"Not enough memory resources are available to process this command."},
    {ERROR_INVALID_DATA, u"The data is invalid."},
    {ERROR_OUTOFMEMORY, u"Not enough memory resources are available to complete this operation."},
    {ERROR_WRITE_FAULT, u"The system cannot write to the specified device."},
    {ERROR_READ_FAULT, u"The system cannot read from the specified device."},
    {ERROR_GEN_FAILURE, u"A device attached to the system is not functioning."},
    {21, u"The device is not ready."},
    {23, u"Data error (cyclic redundancy check)."},
    {ERROR_SHARING_VIOLATION,
     u"The process cannot access the file because it is being used by another process."},
    {ERROR_HANDLE_EOF, u"Reached the end of the file."},
    {ERROR_NOT_SUPPORTED, u"The request is not supported."},
    {53, u"The network path was not found."},
    {ERROR_FILE_EXISTS, u"The file exists."},
    {ERROR_INVALID_PARAMETER, u"The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, u"The pipe has been ended."},
    {ERROR_DISK_FULL, u"There is not enough space on the disk."},
    {ERROR_CALL_NOT_IMPLEMENTED, u"This function is not supported on this system."},
    {ERROR_SEM_TIMEOUT, u"The semaphore timeout period has expired."},
    {ERROR_INSUFFICIENT_BUFFER, u"The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, u"The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_MOD_NOT_FOUND, u"The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, u"The specified procedure could not be found."},
    {ERROR_DIR_NOT_EMPTY, u"The directory is not empty."},
    {ERROR_BAD_ARGUMENTS, u"One or more arguments are not correct."},
    {ERROR_BAD_PATHNAME, u"The specified path is invalid."},
    {ERROR_ALREADY_EXISTS, u"Cannot create a file when that file already exists."},
    {ERROR_FILENAME_EXCED_RANGE, u"The filename or extension is too long."},
    {ERROR_MORE_DATA, u"More data is available."},
    {WAIT_TIMEOUT, u"The wait operation timed out."},
    {ERROR_NO_MORE_ITEMS, u"No more data is available."},
    {ERROR_OPERATION_ABORTED,
     u"The I/O operation has been aborted because of either a thread exit or an application "
     u"request."},
    {ERROR_IO_PENDING, u"Overlapped I/O operation is in progress."},
    {ERROR_BADDB, u"The configuration registry database is corrupt."},
    {ERROR_BADKEY, u"The configuration registry key is invalid."},
    {ERROR_CANTOPEN, u"The configuration registry key could not be opened."},
    {ERROR_CANTREAD, u"The configuration registry key could not be read."},
    {ERROR_CANTWRITE, u"The configuration registry key could not be written."},
    {ERROR_KEY_DELETED,
     u"Illegal operation attempted on a registry key that has been marked for deletion."},
    {ERROR_CANCELLED, u"The operation was canceled by the user."},
    {1326, u"The user name or password is incorrect."},
    {ERROR_TIMEOUT, u"This operation returned because the timeout period expired."},
    {1722, u"The RPC server is unavailable."},     // RPC_S_SERVER_UNAVAILABLE
    {1726, u"The remote procedure call failed."},  // RPC_S_CALL_FAILED
    {1727, u"The remote procedure call failed and did not execute."},
    {1753, u"There are no more endpoints available from the endpoint mapper."},
    {10060,
     u"A connection attempt failed because the connected party did not properly respond after a "
     u"period of time, or established connection failed because connected host has failed to "
     u"respond."},
    {10061, u"No connection could be made because the target machine actively refused it."},
    {10065, u"A socket operation was attempted to an unreachable host."},
};

// Texts of HRESULTs outside FACILITY_WIN32.
constexpr Entry kHResult[] = {
    {0x8000FFFF, u"Catastrophic failure"},
    {0x80004001, u"Not implemented"},
    {0x80004002, u"No such interface supported"},
    {0x80004003, u"Invalid pointer"},
    {0x80004004, u"Operation aborted"},
    {0x80004005, u"Unspecified error"},
    {0x8000000A, u"The data necessary to complete this operation is not yet available."},
    {0x80040001, u"Invalid advise flags"},
    {0x80040003, u"This implementation doesn't take advises"},
    {0x80040004, u"There is no connection for this connection ID"},
    {0x80040064, u"Invalid FORMATETC structure"},
    {0x80040068, u"Invalid lindex"},
    {0x80040069, u"Invalid tymed"},
    {0x8004006B, u"Invalid aspect"},
    {0x80040110, u"Class does not support aggregation (or class object is remote)"},
    {0x80040111, u"ClassFactory cannot supply requested class"},
    {0x80040150, u"Could not read key from registry"},
    {0x80040151, u"Could not write key to registry"},
    {0x80040152, u"Could not find the key in the registry"},
    {0x80040154, u"Class not registered"},
    {0x80040160, u"Category does not exist"},
    {0x80040161, u"Description not found"},
    {0x80040155, u"Interface not registered"},
    {0x800401F0, u"CoInitialize has not been called."},
    {0x800401F1, u"CoInitialize has already been called."},
    {0x800401F3, u"Invalid class string"},
    {0x800401F4, u"Invalid interface string"},
    {0x800401F5, u"Application not found"},
    {0x800401F8, u"DLL for class not found"},
    {0x800401F9, u"Error in the DLL"},
    {0x800401FB, u"Object is already registered"},
    {0x800401FC, u"Object is not registered"},
    {0x800401FD, u"Object is not connected to server"},
    {0x80080005, u"Server execution failed"},
    {0x00080012, u"Not all the requested interfaces were available"},
    {0x00040130, u"Data has same FORMATETC"},
    {0x80010105, u"The server threw an exception."},
    {0x80010106, u"Cannot change thread mode after it is set."},
    {0x80010108, u"The object invoked has disconnected from its clients."},
    {0x8001010E,
     u"The application called an interface that was marshalled for a different thread."},
    {0x8001011F, u"This operation returned because the timeout period expired."},
    {0x80020001, u"Unknown interface."},
    {0x80020003, u"Member not found."},
    {0x80020004, u"Parameter not found."},
    {0x80020005, u"Type mismatch."},
    {0x80020006, u"Unknown name."},
    {0x80020007, u"No named arguments."},
    {0x80020008, u"Bad variable type."},
    {0x80020009, u"Exception occurred."},
    {0x8002000A, u"Out of present range."},
    {0x8002000B, u"Invalid index."},
    {0x8002000D, u"Memory is locked."},
    {0x8002000E, u"Invalid number of parameters."},
    {0x80020012, u"Division by zero."},
    {0x8002801D, u"Library not registered."},
    {0x80029C4A, u"Error loading type library/DLL."},
    {0x80030001, u"Unable to perform requested operation."},
    {0x80030002, u"%1 could not be found."},
    {0x80030005, u"Access Denied."},
    {0x80030009, u"Invalid pointer error."},
    {0x8003001E, u"A disk error occurred during a read operation."},
    {0x80030057, u"Invalid parameter error."},
    {0x80030070, u"There is insufficient disk space to complete operation."},
};

// Taking the array by reference lets the compiler deduce N, so rows can be added or removed
// without a separate count to keep in step.
template <size_t N>
std::unordered_map<uint32_t, const char16_t*> MakeMap(const Entry (&entries)[N]) {
    // Only the code and the pointer are copied into the map; the characters stay in the literals.
    std::unordered_map<uint32_t, const char16_t*> map;
    for (const Entry& e : entries)
        map.emplace(e.code, e.text);
    return map;
}

}  // namespace

// Returns an empty string for a code without a row, so callers have to supply their own fallback.
// The text comes back exactly as stored: no line break is added and placeholders are not filled
// in, so the "%1" in the message for 0x80030002 reaches the caller as it is.
std::u16string GetSystemMessageText(HRESULT code) {
    // Function-local statics are initialised once, on the first call, and the language makes other
    // threads wait until that is done. Both maps are built then, whichever one the code needs.
    // They are const afterwards, so concurrent lookups need no lock.
    static const auto win32 = MakeMap(kWin32);
    static const auto hresults = MakeMap(kHResult);
    // The tables use unsigned keys, and the range test below depends on it too: as a signed
    // number, a failure HRESULT would be negative and would pass the <= 0xFFFF comparison.
    auto value = static_cast<uint32_t>(code);
    // Accepts a bare Win32 number or the same number wrapped as a failure HRESULT of facility 7.
    // Both 5 and 0x80070005 give "Access is denied.", while 0x80004005 fails both tests and goes
    // to the other map. 0x00070005, without the failure bit, is not treated as a wrapped error
    // either.
    if (value <= 0xFFFF || (value & 0xFFFF0000u) == 0x80070000u) {
        // The mask strips the wrapper and leaves a bare number unchanged. A miss here returns at
        // once, so a 0x8007xxxx row placed in the HRESULT table would never be found.
        auto it = win32.find(value & 0xFFFF);
        return it == win32.end() ? std::u16string() : std::u16string(it->second);
    }
    // Searched by the whole value, so severity and facility must match as well. Success codes
    // above 0xFFFF, such as 0x00040130, are found here too.
    auto it = hresults.find(value);
    return it == hresults.end() ? std::u16string() : std::u16string(it->second);
}
