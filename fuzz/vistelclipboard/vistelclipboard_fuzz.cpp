// Fuzz target for the clipboard records of servers, groups and items. The first byte picks the
// record kind; a record that decodes must encode back to exactly the bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "client/engine/clipboard_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const BYTE* record = data + 1;
    const size_t length = size - 1;
    const std::vector<BYTE> input(record, record + length);
    switch (data[0] % 3) {
        case 0:
            if (auto server = vistel::DecodeServerRecord(record, length))
                if (vistel::EncodeServerRecord(*server) != input)
                    std::abort();
            break;
        case 1:
            if (auto group = vistel::DecodeGroupRecord(record, length))
                if (vistel::EncodeGroupRecord(*group) != input)
                    std::abort();
            break;
        default: {
            std::vector<std::unique_ptr<vistel::CVItem>> items;
            if (vistel::DecodeItemRecords(record, length, &items)) {
                std::vector<vistel::CVItem*> raw;
                for (const auto& item : items)
                    raw.push_back(item.get());
                if (vistel::EncodeItemRecords(raw) != input)
                    std::abort();
            }
            break;
        }
    }
    return 0;
}
