// Opening and saving project files and exporting and importing CSV files of 1,000 to 65,535
// tags (without the toolkit: tags are published to the model's null publisher). Prints one
// line per size and operation. TX_BENCH_QUICK=1 stops at 8,000 tags.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server/files/csv/csv_file.h"
#include "server/files/project/project_file.h"
#include "server/files/protocol/protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Registers one protocol with three registers of three data types each. It has to run before
// Build, which looks the protocol up by the name "Bench" and gives its tags the names "Holding"
// and "VT_R4" from here.
void InstallDefinition() {
    auto definition = std::make_unique<ProtocolDefinition>();
    definition->ID = 1;
    definition->Name = "Bench";
    definition->DriverType = DRIVER_SERIAL;
    for (const char* name : {"Coil", "Holding", "Input"}) {
        auto reg = std::make_unique<RegisterDef>();
        reg->RegName = name;
        for (const char* typeName : {"VT_BOOL", "VT_I2", "VT_R4"}) {
            auto type = std::make_unique<DataTypeDef>();
            type->VT_Type = typeName;
            reg->InsertDataType(type);
        }
        definition->InsertRegister(reg);
    }
    ProtocolRegistry::Instance().Append(std::move(definition));
}

// Devices of up to 8,192 tags, in groups of 512.
void Build(CDoc& doc, int tags) {
    auto driver = std::make_unique<ODriver>();
    driver->DriverName = "Line";
    driver->Parameter = "Com:1,9600,8,N,1";
    driver->Protocol = ProtocolRegistry::Instance().Find("Bench");
    ODriver* d = doc.AppendDriver(std::move(driver));
    int made = 0;
    // Only the tag count ends this loop. For 65,535 tags it makes eight devices: seven full ones
    // hold 57,344 tags, and the last takes 8,191, as 15 full groups and one of 511.
    for (int dev = 0; made < tags; ++dev) {
        auto device = std::make_unique<ODevice>();
        device->SetName("Device" + std::to_string(dev));
        // The parent and the driver are set while the unique_ptr still owns the device; it is
        // empty after the move, and the pointer returned by the append is used from there on.
        device->Parent = &doc.Root;
        device->BindDriver(d);
        ODevice* device_ = doc.AppendDevice(std::move(device));
        for (int g = 0; g < 16 && made < tags; ++g) {
            auto group = std::make_unique<OTagGroup>();
            group->SetName("Group" + std::to_string(g));
            group->Parent = device_;
            OTagGroup* group_ = device_->AppendGroup(std::move(group));
            for (int t = 0; t < 512 && made < tags; ++t, ++made) {
                auto tag = std::make_unique<OTag>();
                // Tag names restart at Tag0 in each group, so a name is unique only within its
                // group, while the description and address carry the running number.
                tag->SetName("Tag" + std::to_string(t));
                tag->Parent = group_;
                tag->RegName = "Holding";
                tag->DataType = "VT_R4";
                tag->Description = "Bench tag " + std::to_string(made);
                // The largest running number is 65,534, which still fits a WORD, so no address
                // wraps.
                tag->Addr = static_cast<WORD>(made);
                tag->MaxRawRange = 27648.5;
                // The lookup names RegName and DataType are filled in above, before the
                // definitions are attached.
                AttachDefinitions(*tag, d->Protocol);
                doc.AddTag(tag, *group_);
            }
        }
    }
}

}  // namespace

int main() {
    bool quick = std::getenv("TX_BENCH_QUICK") != nullptr;
    std::vector<int> sizes =
        quick ? std::vector<int>{1000, 8000} : std::vector<int>{1000, 8000, 32000, 65535};
    InstallDefinition();
    ProjectFile files;
    // The model saves and opens through this object, so it is installed before the first document
    // is used and taken out again before main returns, as it lives on main's stack.
    model_services::SetProjectFiles(&files);
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/tx-projectbench-XXXXXX";
    if (!mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string folder = pattern;
    std::printf("%8s %10s %10s %10s %10s %12s %12s\n", "tags", "save s", "open s", "export s",
                "import s", "scd bytes", "csv bytes");
    int status = 0;
    for (int tags : sizes) {
        // Each size overwrites the files of the size before, and the byte counts printed at the
        // end of the pass belong to the current size.
        std::string scd = folder + "/bench.scd", csvPath = folder + "/bench.csv";
        double save, open, exportTime, import;
        {
            // Each phase has a document in its own scope, so opening and importing start from an
            // empty one and no two large documents are alive together. Build stays outside the
            // timed part.
            CDoc doc;
            Build(doc, tags);
            auto t0 = Clock::now();
            if (!doc.OnSaveDocument(scd))
                status = 1;
            save = Seconds(t0);
            CsvExchange csv(doc);
            t0 = Clock::now();
            csv.StartExport(csvPath);
            // The export is started by one call and awaited by another; the clock covers both, and
            // the result is asked for only after the wait.
            csv.WaitForExport();
            exportTime = Seconds(t0);
            if (!csv.LastExportSucceeded())
                status = 1;
        }
        {
            CDoc doc;
            auto t0 = Clock::now();
            if (!doc.OnOpenDocument(scd))
                status = 1;
            open = Seconds(t0);
            // Counting from the root catches tags lost by a load that still reported success.
            if (doc.Root.CountTags() != tags)
                status = 1;
        }
        {
            CDoc doc;
            CsvExchange csv(doc);
            auto t0 = Clock::now();
            if (!csv.Import(csvPath))
                status = 1;
            import = Seconds(t0);
            if (doc.Root.CountTags() != tags)
                status = 1;
        }
        std::printf("%8d %10.3f %10.3f %10.3f %10.3f %12ju %12ju\n", tags, save, open, exportTime,
                    import, static_cast<uintmax_t>(std::filesystem::file_size(scd)),
                    static_cast<uintmax_t>(std::filesystem::file_size(csvPath)));
        std::fflush(stdout);
    }
    std::filesystem::remove_all(folder);
    model_services::SetProjectFiles(nullptr);
    // A failure is only remembered, so the remaining sizes are still measured and printed before
    // the exit status reports it.
    if (status)
        std::fprintf(stderr, "a save, open, export or import failed or lost tags\n");
    return status;
}
