// Request/response exchange, batched reads of a tag list and single writes.
#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/types/filetime.h"
#include "plugins/modbusrtu/modbus_rtu.h"

namespace modbusrtu {
namespace {

bool Send(PortIo& port, const Frame& frame) {
    DWORD sent = 0;
    for (int call = 0; call < 3 && sent < frame.length; ++call) {
        if (call > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        DWORD written = 0;
        if (!port.Write(frame.data + sent, frame.length - sent, &written)) {
            return false;
        }
        sent += std::min(written, frame.length - sent);
    }
    return sent == frame.length;
}

// Receives one response: asks for exactly the bytes that are still missing, so that a read
// never waits for bytes that will not come and never takes bytes of a later response.
bool Receive(PortIo& port, Frame& frame) {
    frame.Reset();
    for (;;) {
        const DWORD want = BytesStillNeeded(frame.data, frame.length);
        if (want == 0) {
            frame.state = FrameState::Complete;
            return true;
        }
        const DWORD room = kMaxResponse - frame.length;
        DWORD got = 0;
        if (!port.Read(frame.data + frame.length, std::min(want, room), &got) || got == 0) {
            return false;
        }
        const DWORD start = frame.length;
        frame.length = std::min(frame.length + got, kMaxResponse);
        frame.crc = Crc16(frame.data + start, frame.length - start, frame.crc);
        if (frame.length >= kMaxResponse) {
            return false;
        }
    }
}

void MarkFailed(TagListNode* first, TagListNode* end) {
    for (TagListNode* node = first; node != end; node = node->Next) {
        node->Tag->Quality = kQualityCommFailure;
    }
}

// Reads one batch [first, end) with one request; returns the outcome of the exchange, or
// -1 when no request could be built.
int ReadBatch(PortIo& port, const DeviceRecord& device, TagListNode* first, TagListNode* end,
              DWORD quantity, TagUpdateCallback callback) {
    const TagRecord& head = *first->Tag;
    const Area* area = FindArea(head.RegID);
    if (area == nullptr || area->readFunction == 0 || quantity > 0xFFFF) {
        MarkFailed(first, end);
        return -1;
    }
    Frame frame;
    BuildReadRequest(static_cast<BYTE>(device.Address & 0xFF), *area, head.Addr,
                     static_cast<WORD>(quantity), frame);
    const DWORD expectedBytes = area->bits ? (quantity + 7) / 8 : 2 * quantity;
    if (!Exchange(port, frame) || frame.byteCount != expectedBytes ||
        frame.length != expectedBytes + 5) {
        MarkFailed(first, end);
        return 0;
    }
    const BYTE* data = frame.data + frame.dataStart;
    const bool wordSwap = device.WordSwap != 0;
    // Every value of the batch comes from the response that has just arrived.
    FILETIME now;
    CoFileTimeNow(&now);
    for (TagListNode* node = first; node != end; node = node->Next) {
        TagRecord& tag = *node->Tag;
        const DWORD offset = static_cast<DWORD>(tag.Addr - head.Addr);
        if (!DecodeValue(data, frame.byteCount, offset, tag, *area, wordSwap, &tag.Value)) {
            tag.Quality = kQualityCommFailure;
            continue;
        }
        if (tag.EnableProcessing) {
            ScaleToEngineering(tag, &tag.Value);
        }
        tag.Timestamp = now;
        tag.Quality = kQualityGood;
        if (tag.TagHandle != 0 && callback != nullptr) {
            callback(tag.TagHandle, &tag.Value, kQualityGood, &tag.Timestamp);
        }
    }
    return 1;
}

}  // namespace

bool Exchange(PortIo& port, Frame& frame) {
    const BYTE station = frame.data[0];
    const BYTE function = frame.data[1];
    // A late answer to an earlier request must not be taken for this one.
    if (port.inputMayBeStale) {
        port.PurgeInput();
        port.inputMayBeStale = false;
    }
    if (!Send(port, frame)) {
        frame.Reset();
        frame.state = FrameState::Invalid;
        port.inputMayBeStale = true;
        return false;
    }
    if (!Receive(port, frame)) {
        frame.state = FrameState::Invalid;
        port.inputMayBeStale = true;
        return false;
    }
    CheckResponse(frame);
    // A reply from another station or to another function is not an answer to this request.
    const bool valid = frame.state == FrameState::Complete && frame.data[0] == station &&
                       frame.data[1] == function;
    if (!valid) {
        port.inputMayBeStale = true;
    }
    return valid;
}

int ReadTagList(PortIo& port, const DeviceRecord& device, TagList* tags,
                TagUpdateCallback callback) {
    if (tags == nullptr || tags->Head == nullptr) {
        return 0;
    }
    int result = 0;
    TagListNode* node = tags->Head;
    while (node != nullptr) {
        if (node->Tag == nullptr) {
            node = node->Next;
            continue;
        }
        TagListNode* first = node;
        const TagRecord& head = *first->Tag;
        const Area* area = FindArea(head.RegID);
        DWORD quantity = area ? TagUnits(head, *area) : 1;
        DWORD previous = head.Addr;
        node = node->Next;
        while (device.IsPacket && area != nullptr && node != nullptr && node->Tag != nullptr) {
            const TagRecord& candidate = *node->Tag;
            if (candidate.RegID != head.RegID || candidate.Addr < previous) {
                break;  // another area, or the address order breaks
            }
            const DWORD end = candidate.Addr + TagUnits(candidate, *area);
            if (candidate.Addr - previous >= kMaxAddressStep || end - head.Addr >= kMaxBatchSpan) {
                break;
            }
            quantity = std::max(quantity, end - head.Addr);
            previous = candidate.Addr;
            node = node->Next;
        }
        const int outcome = ReadBatch(port, device, first, node, quantity, callback);
        if (outcome >= 0) {
            result = outcome;
        }
    }
    return result;
}

HRESULT WriteTagValue(PortIo& port, const DeviceRecord& device, const TagRecord& tag) {
    VARIANT value;
    VariantInit(&value);
    if (FAILED(VariantCopy(&value, &tag.Value))) {
        return E_FAIL;
    }
    if (tag.EnableProcessing && FAILED(ScaleToRaw(tag, &value))) {
        VariantClear(&value);
        return E_FAIL;
    }
    Frame frame;
    const bool built = BuildWriteRequest(static_cast<BYTE>(device.Address & 0xFF), tag, value,
                                         device.WordSwap != 0, frame);
    VariantClear(&value);
    if (!built) {
        return E_FAIL;
    }
    return Exchange(port, frame) ? S_OK : E_FAIL;
}

}  // namespace modbusrtu
