// Fuzz target for a registry hive read from a damaged file: the input is the hive file itself.
// It is written over the user hive in place, as a crash, a full disk or another program would
// leave it, and the registry then opens, reads, enumerates, writes and deletes keys in it. Every
// call must end with a Win32 result (a corrupt file gives ERROR_BADDB), names fit the buffers
// they were given, and nothing loops on a key table whose parents form a cycle.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/registry/registry.h"

namespace {

const std::string& HiveFolder() {
    static const std::string folder = [] {
        char pattern[] = "/tmp/registryhive_fuzz.XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (!made)
            std::abort();
        ::setenv("TX_REGISTRY_USER_DIR", made, 1);
        ::setenv("TX_REGISTRY_MACHINE_DIR", made, 1);
        return std::string(made);
    }();
    return folder;
}

void WriteHive(const uint8_t* data, size_t size) {
    const std::string path = HiveFolder() + "/registry.db";
    ::unlink((path + "-journal").c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        std::abort();
    for (size_t done = 0; done < size;) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0)
            std::abort();
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

void Check(LSTATUS status) {
    switch (status) {
        case ERROR_SUCCESS:
        case ERROR_FILE_NOT_FOUND:
        case ERROR_ACCESS_DENIED:
        case ERROR_MORE_DATA:
        case ERROR_NO_MORE_ITEMS:
        case ERROR_KEY_DELETED:
        case ERROR_BADDB:
        case ERROR_INVALID_DATA:
        case ERROR_CANTOPEN:
        case ERROR_CANTREAD:
        case ERROR_CANTWRITE:
        case ERROR_OUTOFMEMORY:
        case ERROR_INVALID_PARAMETER:
        case ERROR_DISK_FULL:
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_TIMEOUT:
            return;
        default:
            std::abort();
    }
}

// Enumerates the subkeys and values of key, and walks down the first few subkeys.
void Walk(HKEY key, int depth) {
    for (DWORD i = 0; i < 32; ++i) {
        char16_t name[REG_MAX_KEY_NAME + 1];
        DWORD length = REG_MAX_KEY_NAME + 1;
        LSTATUS s = RegEnumKeyEx(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
        Check(s);
        if (s != ERROR_SUCCESS)
            break;
        if (length > REG_MAX_KEY_NAME)
            std::abort();
        HKEY child = nullptr;
        if (depth < 4 && RegOpenKeyEx(key, name, 0, KEY_READ, &child) == ERROR_SUCCESS) {
            Walk(child, depth + 1);
            RegCloseKey(child);
        }
    }
    for (DWORD i = 0; i < 32; ++i) {
        char16_t name[64];
        DWORD length = 64, type = 0;
        BYTE value[64];
        DWORD size = sizeof(value);
        LSTATUS s = RegEnumValue(key, i, name, &length, nullptr, &type, value, &size);
        Check(s);
        if (s != ERROR_SUCCESS && s != ERROR_MORE_DATA)
            break;
        if (s == ERROR_SUCCESS && (length >= 64 || size > sizeof(value)))
            std::abort();
    }
    DWORD subKeys = 0, values = 0, longest = 0;
    Check(RegQueryInfoKey(key, nullptr, nullptr, nullptr, &subKeys, &longest, nullptr, &values,
                          nullptr, nullptr, nullptr, nullptr));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    WriteHive(data, size);
    Walk(HKEY_CURRENT_USER, 0);
    std::u16string text;
    DWORD number = 0;
    Check(RegGetString(HKEY_CURRENT_USER, u"Software\\Tarvex\\Settings", u"Name", &text));
    Check(RegGetDword(HKEY_CURRENT_USER, u"Software\\Tarvex\\Settings", u"Count", &number));
    Check(RegSetString(HKEY_CURRENT_USER, u"Software\\Tarvex\\Recent", u"File1", u"a.scd"));
    Check(RegSetDword(HKEY_CURRENT_USER, u"Software\\Tarvex\\Settings", u"Count", number + 1));
    Check(RegDeleteTree(HKEY_CURRENT_USER, u"Software\\Tarvex\\Recent"));
    Check(RegDeleteTree(HKEY_CLASSES_ROOT, u"CLSID"));
    return 0;
}
