// Helper process for the registry tests: a concurrent writer, and a check that must run as a user
// without special rights (the file permissions of a hive mean nothing to root).
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/registry/registry.h"

namespace {

std::u16string U(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

int Fail(const char* what, long code) {
    std::fprintf(stderr, "%s: %ld\n", what, code);
    return 1;
}

void DropPrivileges() {
    if (getuid() != 0)
        return;
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
        std::perror("drop privileges");
        std::exit(2);
    }
}

// Writes `count` values spread over ten keys shared with the other writer, and reads each back.
int Stress(const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i) {
        std::u16string key = U("Software\\Stress\\K" + std::to_string(i % 10));
        std::u16string name = U(prefix + "_" + std::to_string(i));
        if (LONG e = RegSetDword(HKEY_CURRENT_USER, key, name, static_cast<DWORD>(i)))
            return Fail("set", e);
        DWORD v = 0;
        if (LONG e = RegGetDword(HKEY_CURRENT_USER, key, name, &v))
            return Fail("get", e);
        if (v != static_cast<DWORD>(i))
            return Fail("value", static_cast<long>(v));
        if (i % 7 == 0) {
            std::u16string tmp = U("Software\\Stress\\Tmp_" + prefix);
            if (LONG e = RegSetString(HKEY_CURRENT_USER, tmp, u"x", u"y"))
                return Fail("tmp", e);
            if (LONG e = RegDeleteTree(HKEY_CURRENT_USER, tmp.c_str()))
                return Fail("del", e);
        }
    }
    return 0;
}

// The machine hive was made read-only by the test: reading works, every change is refused.
int ReadOnly() {
    DropPrivileges();
    std::u16string s;
    if (LONG e = RegGetString(HKEY_LOCAL_MACHINE, u"Software\\T", u"Name", &s))
        return Fail("read", e);
    if (s != u"x")
        return Fail("content", static_cast<long>(s.size()));
    if (LONG e = RegSetString(HKEY_LOCAL_MACHINE, u"Software\\T", u"Name", u"y");
        e != ERROR_ACCESS_DENIED)
        return Fail("set", e);
    HKEY k = nullptr;
    if (LONG e = RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Software\\New", 0, nullptr, 0, KEY_WRITE,
                                nullptr, &k, nullptr);
        e != ERROR_ACCESS_DENIED)
        return Fail("create", e);
    if (LONG e = RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\T", 0, KEY_ALL_ACCESS, &k);
        e != ERROR_ACCESS_DENIED)
        return Fail("open for writing", e);
    if (LONG e = RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\T", 0, KEY_READ, &k))
        return Fail("open for reading", e);
    if (LONG e = RegDeleteValue(k, u"Name"); e != ERROR_ACCESS_DENIED)
        return Fail("delete", e);
    RegCloseKey(k);
    if (LONG e = RegDeleteTree(HKEY_LOCAL_MACHINE, u"Software\\T"); e != ERROR_ACCESS_DENIED)
        return Fail("delete tree", e);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "stress" && argc == 4)
        return Stress(argv[2], std::atoi(argv[3]));
    if (mode == "readonly")
        return ReadOnly();
    std::fprintf(stderr, "usage: registry_child stress <prefix> <count> | readonly\n");
    return 2;
}
