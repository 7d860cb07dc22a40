// The registry: hierarchical keys holding named values, kept in one SQLite file per hive.
//
// Hives and where they live:
//   HKEY_CURRENT_USER   $TX_REGISTRY_USER_DIR/registry.db
//                       (default ${XDG_CONFIG_HOME:-~/.config}/tarvex/registry/)
//   HKEY_LOCAL_MACHINE  $TX_REGISTRY_MACHINE_DIR/registry.db
//                       (default ${XDG_DATA_HOME:-~/.local/share}/tarvex/registry/)
//   HKEY_CLASSES_ROOT   HKEY_LOCAL_MACHINE\Software\Classes
// The folder is read from the environment whenever a predefined key is used, so a test may point
// the variables at temporary folders. A missing hive file is created on first use when its folder
// is writable: the folders it creates are readable by their owner only (0700), the file too (0600),
// since a hive may hold secrets; folders and files that exist keep their modes.
//
// Semantics follow Win32: results are Win32 error codes (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND for
// a missing key or value, ERROR_ACCESS_DENIED for writing a hive this process may not write or
// through a handle opened without the right, ERROR_MORE_DATA for a short buffer,
// ERROR_NO_MORE_ITEMS at the end of an enumeration, ERROR_KEY_DELETED for a handle whose key was
// deleted, ERROR_BADDB for a hive file that is not a registry database or is corrupt; such a file
// is never replaced). Key and value names are compared case-insensitively (ASCII letters fold) and
// keep the case they were first written with. Subkeys and values enumerate in name order.
// Sizes are in bytes for data and in characters for names. Strings are UTF-16 (REG_SZ data is the
// UTF-16LE bytes given, normally with a terminating zero).
//
// Several threads and several processes may use one hive at once: every change is one SQLite
// transaction, and a process waits (up to 10 s) for another's write to finish.
#pragma once

#include <string>
#include <string_view>

#include "platform/types/hresult.h"
#include "platform/types/wintypes.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_EXECUTE = KEY_READ;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Longest key name component, in characters.
constexpr DWORD REG_MAX_KEY_NAME = 255;

// Creates subKey (every missing level) below key, or opens it when it exists, with access `sam`.
// `reserved`, `keyClass`, `options` and `security` are ignored. *disposition (may be null) tells
// REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY. The handle is released with RegCloseKey.
LSTATUS RegCreateKeyEx(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                       REGSAM sam, void* security, PHKEY result, DWORD* disposition);
LSTATUS RegCreateKey(HKEY key, LPCWSTR subKey, PHKEY result);
// Opens an existing key; a null or empty subKey opens key itself again.
LSTATUS RegOpenKeyEx(HKEY key, LPCWSTR subKey, DWORD options, REGSAM sam, PHKEY result);
LSTATUS RegOpenKey(HKEY key, LPCWSTR subKey, PHKEY result);
// Closing a predefined key does nothing and succeeds.
LSTATUS RegCloseKey(HKEY key);
LSTATUS RegFlushKey(HKEY key);

// A null or empty value name is the key's default value.
LSTATUS RegSetValueEx(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                      DWORD cbData);
// data may be null to ask for the size; with a buffer smaller than the value *cbData receives the
// size needed and the result is ERROR_MORE_DATA.
LSTATUS RegQueryValueEx(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type, BYTE* data,
                        DWORD* cbData);
LSTATUS RegDeleteValue(HKEY key, LPCWSTR valueName);
// Deletes a key that has no subkeys (ERROR_ACCESS_DENIED otherwise), with its values.
LSTATUS RegDeleteKey(HKEY key, LPCWSTR subKey);
// Deletes subKey with everything below it; a null or empty subKey deletes every subkey and value
// of key but keeps key itself.
LSTATUS RegDeleteTree(HKEY key, LPCWSTR subKey);

// *cchName: in, the buffer size including the terminator; out, the name's length without it.
// keyClass, cchClass and lastWriteTime (a FILETIME*, set to zero) may be null.
LSTATUS RegEnumKeyEx(HKEY key, DWORD index, LPWSTR name, DWORD* cchName, DWORD* reserved,
                     LPWSTR keyClass, DWORD* cchClass, void* lastWriteTime);
LSTATUS RegEnumValue(HKEY key, DWORD index, LPWSTR valueName, DWORD* cchValueName, DWORD* reserved,
                     DWORD* type, BYTE* data, DWORD* cbData);
// Any out parameter may be null. Lengths are in characters without terminator, data in bytes.
LSTATUS RegQueryInfoKey(HKEY key, LPWSTR keyClass, DWORD* cchClass, DWORD* reserved, DWORD* subKeys,
                        DWORD* maxSubKeyLen, DWORD* maxClassLen, DWORD* values,
                        DWORD* maxValueNameLen, DWORD* maxValueLen, DWORD* securityDescriptor,
                        void* lastWriteTime);

// Convenience helpers: one call per value, the key path relative to `root`. Set creates missing
// keys. Get of a string accepts REG_SZ and REG_EXPAND_SZ and drops trailing zeros; a value of
// another type gives ERROR_INVALID_DATA.
LSTATUS RegSetString(HKEY root, std::u16string_view subKey, std::u16string_view valueName,
                     std::u16string_view value);
LSTATUS RegGetString(HKEY root, std::u16string_view subKey, std::u16string_view valueName,
                     std::u16string* value);
LSTATUS RegSetDword(HKEY root, std::u16string_view subKey, std::u16string_view valueName,
                    DWORD value);
LSTATUS RegGetDword(HKEY root, std::u16string_view subKey, std::u16string_view valueName,
                    DWORD* value);

namespace tx::registry {

// The folder of the hive behind a predefined key (HKEY_CLASSES_ROOT gives the machine hive's),
// as it would be used now; empty for a key that is not predefined.
std::string HiveFolder(HKEY predefined);

// Closes a key handle when it goes out of scope.
class KeyHolder {
public:
    KeyHolder() = default;
    explicit KeyHolder(HKEY key) : key_(key) {}
    ~KeyHolder() { reset(); }
    KeyHolder(const KeyHolder&) = delete;
    KeyHolder& operator=(const KeyHolder&) = delete;
    HKEY get() const { return key_; }
    HKEY* put() {
        reset();
        return &key_;
    }
    void reset() {
        if (key_)
            RegCloseKey(key_);
        key_ = nullptr;
    }
    explicit operator bool() const { return key_ != nullptr; }

private:
    HKEY key_ = nullptr;
};

}  // namespace tx::registry
