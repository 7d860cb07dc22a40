// Fuzz target for the client's parser of OPC 1.0 data streams. The first input byte picks the
// format (data, data with timestamps, write complete); the rest is the stream. The group and
// item handles in it are pointed at a live group of three items, so that the values are read
// and applied rather than ignored.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "client/engine/engine.h"

namespace {

struct Fixture {
    Fixture() {
        group.name = u"G";
        std::vector<std::unique_ptr<vistel::CVItem>> made;
        for (int i = 0; i < 3; ++i) {
            auto item = std::make_unique<vistel::CVItem>();
            item->itemID = u"I";
            item->valid = true;
            made.push_back(std::move(item));
        }
        items = group.InsertItems(std::move(made));
    }
    vistel::CVGroup group;
    std::vector<vistel::CVItem*> items;
};

void Put32(std::vector<BYTE>& b, size_t at, uint32_t v) {
    if (at + 4 <= b.size())
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<BYTE>(v >> (8 * i));
}

uint32_t Get32(const std::vector<BYTE>& b, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= uint32_t(b[at + i]) << (8 * i);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    if (size < 1)
        return 0;
    const int kind = data[0] % 3;
    std::vector<BYTE> stream(data + 1, data + size);
    const size_t groupAt = kind == 2 ? 4 : 8;
    const size_t first = kind == 2 ? 16 : 20;
    const size_t step = kind == 0 ? 12 : (kind == 1 ? 20 : 8);
    Put32(stream, groupAt, fixture.group.handle());
    for (size_t at = first; at + 4 <= stream.size() && at < first + 64 * step; at += step)
        Put32(stream, at, fixture.items[Get32(stream, at) % 3]->handle());
    CLIPFORMAT format = kind == 0   ? vistel::FormatData()
                        : kind == 1 ? vistel::FormatDataTime()
                                    : vistel::FormatWriteComplete();
    vistel::ParseOpcStream(format, stream.data(), stream.size());
    for (auto* item : fixture.items) {
        item->ValueText();
        item->TimestampText();
    }
    return 0;
}
