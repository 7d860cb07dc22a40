// Fuzz target for the client's CSV item importer; items that import are exported again.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/engine/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::unique_ptr<vistel::CVItem>> items;
    std::u16string error;
    if (!vistel::ImportCsv(text, &items, &error))
        return 0;
    vistel::CVGroup group;
    group.InsertItems(std::move(items));
    vistel::ExportCsv(group);
    return 0;
}
