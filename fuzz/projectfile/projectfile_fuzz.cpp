// Opens arbitrary bytes as a project file against three protocol definitions (one serial with
// registers, one network, one without registers), then saves the project, reopens the saved
// file and saves it again: the two saved texts must be equal and every tag bound and counted.
// A file that is no project must be refused whole.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/types/codepage.h"
#include "server/files/project/project_file.h"

namespace {

// Aborting makes the fuzzer keep the input as a crash. Unlike assert, the check also stays in
// builds with NDEBUG.
void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "project check failed: %s\n", what);
        std::abort();
    }
}

// An empty type list gives a register without data types, as Setup needs for "Empty". Each data
// type gets 999 as its highest address.
std::unique_ptr<RegisterDef> Reg(const char* name, WORD id,
                                 std::initializer_list<const char*> types) {
    auto reg = std::make_unique<RegisterDef>();
    reg->RegName = name;
    reg->RegID = id;
    for (const char* typeName : types) {
        auto type = std::make_unique<DataTypeDef>();
        type->VT_Type = typeName;
        type->Addr.MaxValue = 999;
        reg->InsertDataType(type);
    }
    return reg;
}

// Built once, on the first input, and kept until exit: the definitions stay in the registry for
// all inputs, and SetProjectFiles gets a pointer to a member, which must outlive the documents.
struct Setup {
    Setup() {
        auto& registry = ProtocolRegistry::Instance();
        auto serial = std::make_unique<ProtocolDefinition>();
        serial->Name = "Modbus RTU";
        serial->DriverType = DRIVER_SERIAL;
        auto a = Reg("Coil", 1, {"VT_BOOL"});
        auto b = Reg("Holding", 4, {"VT_I2", "VT_R4", "VT_BSTR"});
        auto c = Reg("Empty", 5, {});
        serial->InsertRegister(a);
        serial->InsertRegister(b);
        serial->InsertRegister(c);
        registry.Append(std::move(serial));
        auto net = std::make_unique<ProtocolDefinition>();
        net->Name = "Simulator";
        auto d = Reg("Analog", 1, {"VT_I4", "VT_R8"});
        net->InsertRegister(d);
        registry.Append(std::move(net));
        auto bare = std::make_unique<ProtocolDefinition>();
        bare->Name = "Bare";
        registry.Append(std::move(bare));
        model_services::SetProjectFiles(&files);
        // Always the same zeroed time, so a time taken from this clock cannot make the two saved
        // texts differ.
        files.SetClock([] { return std::tm{}; });
        // A writable array, because mkdtemp puts the chosen name in place of the X's.
        char pattern[] = "/tmp/tx-projectfuzz-XXXXXX";
        const char* made = mkdtemp(pattern);
        folder = std::string(made ? made : "/tmp/tx-fuzz-unused") + "/";
    }
    ~Setup() { std::filesystem::remove_all(folder); }
    ProjectFile files;
    std::string folder;
};

// Binary mode keeps the comparison exact to the byte. A file that cannot be opened reads as an
// empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    SetProcessAnsiCodePage(CP_UTF8);
    std::string input = setup.folder + "input.scd";
    std::string first = setup.folder + "first.scd";
    std::string second = setup.folder + "second.scd";
    if (std::FILE* f = std::fopen(input.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    // Declared outside the block because the final comparison needs it after the document is gone.
    bool opened = false;
    {
        // The block ends the document's life before TagTotal is checked for zero. That check also
        // lets the next input start from zero, so TagTotal can be compared with this one
        // document's tags.
        CDoc doc;
        opened = doc.OnOpenDocument(input);
        // A file that is no project is refused whole.
        Check(opened || (doc.Root.CountTags() == 0 && doc.Drivers().empty()),
              "a refused file leaves an empty project");
        if (opened) {
            LONG tags = doc.Root.CountTags();
            Check(TagTotal.Get() == tags, "TagTotal counts the tags read");
            doc.Root.ForEachTag(
                [](OTag& tag) { Check(tag.DataTypeDefinition != nullptr, "every tag is bound"); });
            Check(doc.OnSaveDocument(first), "save");
            // Reopens into the same document, so the old tags must be replaced: if they were added
            // to, 3 tags would count as 6 below.
            Check(doc.OnOpenDocument(first), "reopen");
            Check(doc.Root.CountTags() == tags, "reopening keeps the tags");
            Check(doc.OnSaveDocument(second), "second save");
        }
    }
    Check(TagTotal.Get() == 0, "tags uncounted with the document");
    // The input itself is not compared, as it may spell the same project differently from the
    // writer. Only an opened input has written both files.
    Check(!opened || ReadAll(first) == ReadAll(second), "a saved project saves again unchanged");
    std::remove(input.c_str());
    std::remove(first.c_str());
    std::remove(second.c_str());
    return 0;
}
