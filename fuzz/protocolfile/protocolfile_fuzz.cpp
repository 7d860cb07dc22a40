// Feeds arbitrary bytes to the protocol definition loader as a file in the protocol folder (in
// GBK and UTF-8 as the process code page), and to the number reader in every format. The
// register and data type lists must come out sorted without duplicates; anything else aborts.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/types/codepage.h"
#include "server/files/protocol/protocol.h"
#include "server/model/model.h"

namespace {

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "protocol check failed: %s\n", what);
        std::abort();
    }
}

template <typename T, typename Name>
void CheckSorted(const std::vector<std::unique_ptr<T>>& list, Name name, const char* what) {
    for (size_t i = 1; i < list.size(); ++i)
        Check(CompareNames(name(*list[i - 1]), name(*list[i])) < 0, what);
}

// A folder of the process's own, removed at exit.
struct Folder {
    Folder() {
        char pattern[] = "/tmp/tx-protocolfuzz-XXXXXX";
        const char* made = mkdtemp(pattern);
        path = std::string(made ? made : "/tmp/tx-fuzz-unused") + "/";
    }
    ~Folder() { std::filesystem::remove_all(path); }
    std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    SetProcessAnsiCodePage(size % 2 ? CP_GBK : CP_UTF8);
    for (BYTE format = 0; format < 5; ++format)
        ParseNumber(bytes.substr(0, 64), format);
    ParseDecimal(bytes.substr(0, 64));

    static Folder folder;
    std::string path = folder.path + "input.xml";
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    auto& registry = ProtocolRegistry::Instance();
    registry.Clear();
    if (registry.LoadFile(path, folder.path)) {
        Check(registry.Definitions().size() == 1, "one definition per file");
        const ProtocolDefinition& d = *registry.Definitions().front();
        Check(d.DriverType <= DRIVER_UDP, "driver type");
        CheckSorted(
            d.Registers, [](const RegisterDef& r) { return r.RegName; }, "registers");
        for (const auto& reg : d.Registers) {
            CheckSorted(
                reg->DataTypes, [](const DataTypeDef& t) { return t.VT_Type; }, "data types");
            Check(d.FindRegister(reg->RegName) == reg.get(), "register lookup");
        }
        Check(registry.Find(d.Name) == &d, "name lookup");
    }
    registry.Clear();
    std::remove(path.c_str());
    return 0;
}
