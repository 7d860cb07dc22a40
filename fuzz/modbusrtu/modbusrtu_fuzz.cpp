// Fuzz target for response parsing of the Modbus RTU master: the input is the byte stream a
// device sends, cut into reads of varying size. It drives a whole batched read and a write
// through the receive, check and decode steps.
#include <algorithm>
#include <cstring>
#include <vector>

#include "plugins/modbusrtu/modbus_rtu.h"

namespace {

// A port whose replies come from the fuzz input. The first input byte chooses how many bytes
// each read may return at most; everything written is dropped.
class ScriptedPort final : public modbusrtu::PortIo {
public:
    ScriptedPort(const uint8_t* data, size_t size) : data_(data), size_(size) {
        if (size_ > 0) {
            chunk_ = (data_[0] % 16) + 1;
            ++pos_;
        }
        silenceMicroseconds = 0;  // no waits between exchanges
    }
    bool Write(const BYTE*, DWORD size, DWORD* written) override {
        *written = size;
        return true;
    }
    bool Read(BYTE* out, DWORD size, DWORD* read) override {
        const size_t n = std::min<size_t>({static_cast<size_t>(size), chunk_, size_ - pos_});
        std::memcpy(out, data_ + pos_, n);
        pos_ += n;
        *read = static_cast<DWORD>(n);
        return true;
    }
    void PurgeInput() override {}
    // The device's bytes arrive as they are read, none waits ahead.
    DWORD InputWaiting() override { return 0; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    size_t chunk_ = 512;
};

TagRecord Tag(WORD regId, WORD addr, VARTYPE type, WORD length, WORD subAddr = 0) {
    TagRecord tag;
    std::memset(&tag, 0, sizeof tag);
    VariantInit(&tag.Value);
    tag.RegID = regId;
    tag.Addr = addr;
    tag.TypeID = type;
    tag.DataLength = length;
    tag.SubAddr = subAddr;
    tag.TagHandle = 1;
    return tag;
}

void Ignore(DWORD, VARIANT*, WORD, FILETIME*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<TagRecord> tags = {
        Tag(9, 0, VT_I2, 1),       Tag(9, 1, VT_BSTR, 9), Tag(9, 6, VT_R8, 4),
        Tag(9, 10, VT_BOOL, 1, 7), Tag(9, 11, VT_I4, 2),  Tag(5, 0, VT_BOOL, 1),
        Tag(5, 12, VT_BOOL, 1),    Tag(8, 3, VT_R4, 2),
    };
    tags[4].EnableProcessing = TRUE;
    tags[4].Options = modbusrtu::kOptionSquareRoot;
    tags[4].MaxRawRange = 1000;
    tags[4].MaxEngRange = 10;
    std::vector<TagListNode> nodes(tags.size());
    for (size_t i = 0; i < tags.size(); ++i) {
        nodes[i].Tag = &tags[i];
        nodes[i].Next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
        nodes[i].Prev = i ? &nodes[i - 1] : nullptr;
    }
    TagList list{};
    list.Head = &nodes.front();
    list.Tail = &nodes.back();
    list.Count = static_cast<DWORD>(nodes.size());

    DeviceRecord device{};
    device.Address = 1;
    device.IsPacket = size > 1 ? (data[1] & 1) : 1;
    device.WordSwap = size > 1 ? (data[1] & 2) : 0;
    ScriptedPort port(data, size);
    modbusrtu::ReadTagList(port, device, &list, &Ignore);
    TagRecord write = Tag(10, 0, VT_I4, 2);
    write.Value.vt = VT_I4;
    write.Value.lVal = 5;
    modbusrtu::WriteTagValue(port, device, write);
    for (TagRecord& tag : tags) {
        VariantClear(&tag.Value);
    }
    return 0;
}
