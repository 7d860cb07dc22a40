// tx_reg: sets or reads one string value in the registry hives of the environment
// (TX_REGISTRY_USER_DIR, TX_REGISTRY_MACHINE_DIR), for scripts that prepare a demo or a test.
//
//   tx_reg set HKLM|HKCU|HKCR KEY NAME VALUE
//   tx_reg get HKLM|HKCU|HKCR KEY NAME
#include <cstdio>
#include <string>

#include "platform/registry/registry.h"
#include "platform/types/codepage.h"

int main(int argc, char** argv) {
    const std::string op = argc > 1 ? argv[1] : "";
    if (!((op == "set" && argc == 6) || (op == "get" && argc == 5))) {
        std::fputs(
            "usage: tx_reg set ROOT KEY NAME VALUE | tx_reg get ROOT KEY NAME\n"
            "       ROOT: HKLM, HKCU or HKCR\n",
            stderr);
        return 2;
    }
    const std::string root = argv[2];
    HKEY hive = root == "HKLM"   ? HKEY_LOCAL_MACHINE
                : root == "HKCU" ? HKEY_CURRENT_USER
                : root == "HKCR" ? HKEY_CLASSES_ROOT
                                 : nullptr;
    if (!hive) {
        std::fprintf(stderr, "tx_reg: unknown root %s\n", argv[2]);
        return 2;
    }
    const std::u16string key = Utf8ToWide(argv[3]), name = Utf8ToWide(argv[4]);
    if (op == "set") {
        LSTATUS st = RegSetString(hive, key, name, Utf8ToWide(argv[5]));
        if (st != 0) {
            std::fprintf(stderr, "tx_reg: cannot set %s\\%s (error %ld)\n", argv[3], argv[4],
                         static_cast<long>(st));
            return 1;
        }
        return 0;
    }
    std::u16string value;
    LSTATUS st = RegGetString(hive, key, name, &value);
    if (st != 0)
        return 1;
    std::printf("%s\n", WideToUtf8(value).c_str());
    return 0;
}
