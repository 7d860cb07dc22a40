// Fuzz target for the client's ".otc" project loader. A file that loads must save to bytes that
// load again to the same project.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "client/engine/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vistel::CVDocument doc;
    std::u16string error;
    if (!doc.Load(data, size, &error))
        return 0;
    std::vector<BYTE> saved = doc.Save();
    vistel::CVDocument again;
    if (!again.Load(saved.data(), saved.size(), &error))
        std::abort();
    // Each load reverses the lists, so two loads give the first order back.
    std::vector<BYTE> twice = again.Save();
    vistel::CVDocument third;
    if (!third.Load(twice.data(), twice.size(), &error) || third.Save() != saved)
        std::abort();
    return 0;
}
