// Imports arbitrary bytes as a CSV file (plain or UTF-16) into an empty project four times:
// the fourth import must add no driver, device or tag. The export of the result must import into
// another empty project without making tags of its own.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/types/codepage.h"
#include "server/files/csv/csv_file.h"

namespace {

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "csv check failed: %s\n", what);
        std::abort();
    }
}

struct Setup {
    Setup() {
        auto& registry = ProtocolRegistry::Instance();
        for (const char* name : {"Modbus RTU", "Simulator"}) {
            auto definition = std::make_unique<ProtocolDefinition>();
            definition->Name = name;
            definition->DriverType = name[0] == 'M' ? DRIVER_SERIAL : DRIVER_UDP;
            auto reg = std::make_unique<RegisterDef>();
            reg->RegName = "Holding";
            auto type = std::make_unique<DataTypeDef>();
            type->VT_Type = "VT_I2";
            reg->InsertDataType(type);
            definition->InsertRegister(reg);
            registry.Append(std::move(definition));
        }
        char pattern[] = "/tmp/tx-csvfuzz-XXXXXX";
        const char* made = mkdtemp(pattern);
        folder = std::string(made ? made : "/tmp/tx-fuzz-unused") + "/";
    }
    ~Setup() { std::filesystem::remove_all(folder); }
    std::string folder;
};

void Write(const std::string& path, const std::string& bytes) {
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    SetProcessAnsiCodePage(size % 2 ? CP_GBK : CP_UTF8);
    std::string input = setup.folder + "input.csv";
    std::string output = setup.folder + "output.csv";
    Write(input, std::string(reinterpret_cast<const char*>(data), size));
    LONG tags;
    {
        CDoc doc;
        CsvExchange csv(doc);
        // A tag record may name a device that only a later line creates, and that device a
        // driver of a still later line: each level takes one more import, so the third import
        // may still add; from then on the file adds nothing.
        csv.Import(input);
        Check(TagTotal.Get() == doc.Root.CountTags(), "TagTotal counts the imported tags");
        csv.Import(input);
        csv.Import(input);
        tags = doc.Root.CountTags();
        size_t drivers = doc.Drivers().size(), devices = doc.Devices().size();
        csv.Import(input);
        Check(doc.Root.CountTags() == tags, "a fourth import adds no tag");
        Check(doc.Drivers().size() == drivers && doc.Devices().size() == devices,
              "a fourth import adds no driver or device");
        Check(TagTotal.Get() == tags, "TagTotal counts the imported tags");
        Check(csv.StartExport(output) && csv.WaitForExport(), "export");
    }
    {
        CDoc doc;
        CsvExchange csv(doc);
        Check(csv.Import(output), "the export imports");
        // Device and group names may hold characters that tag records cannot carry back
        // ("." splits names), so the export may lose tags but never makes new ones.
        Check(doc.Root.CountTags() <= tags, "the export adds no tag");
    }
    std::remove(input.c_str());
    std::remove(output.c_str());
    return 0;
}
