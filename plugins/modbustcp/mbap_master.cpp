// MBAP framing and the pipelined exchanges of the Modbus TCP master.
#include <algorithm>
#include <cstring>

#include "platform/types/filetime.h"
#include "plugins/modbustcp/modbus_tcp.h"

namespace modbustcp {
namespace {

using modbus::Batch;
using modbus::Frame;
using modbus::FrameState;
using modbus::RequestHead;

// One request on the wire, waiting for its answer.
struct InFlight {
    // Answers are matched by this id and not by order, so a device may answer pipelined requests
    // in any order.
    WORD transaction = 0;
    RequestHead head;
    Batch batch;  // empty for a write
    Clock::time_point deadline;
};

// Timeout leaves the connection usable for further requests; Lost covers both a dead socket and a
// stream whose framing is gone, and ends the exchange.
enum class Answer { Arrived, Timeout, Lost };

// Receives the next whole ADU into `adu`, keeping any bytes after it for the next one.
Answer ReceiveAdu(Connection& c, StreamSocket& socket, Clock::time_point deadline, BYTE* adu,
                  DWORD* aduLength, WORD* transaction) {
    // Parses what is already buffered before touching the socket, so an answer that came in
    // together with the previous one is returned without waiting.
    for (;;) {
        switch (ParseAdu(c.pending, c.pendingLength, transaction, aduLength)) {
            case AduParse::Whole:
                std::memcpy(adu, c.pending, *aduLength);
                c.pendingLength -= *aduLength;
                // The two ranges can overlap, which memcpy does not allow. With 25 bytes pending
                // and an ADU of 11, the last 14 move to the front and wait for the next call.
                std::memmove(c.pending, c.pending + *aduLength, c.pendingLength);
                return Answer::Arrived;
            case AduParse::Corrupt:
                c.broken = true;
                return Answer::Lost;
            case AduParse::NeedMore:
                break;
        }
        // There is room here in any case: NeedMore means less than one whole ADU, at most 259
        // bytes, and the buffer holds 520. Were the size 0, Receive would return 0 and look like a
        // time-out.
        const DWORD got = socket.Receive(c.pending + c.pendingLength,
                                         sizeof c.pending - c.pendingLength, deadline);
        if (got == 0) {
            return socket.Lost() ? Answer::Lost : Answer::Timeout;
        }
        c.pendingLength += got;
    }
}

// Appends the ADU of a request to `out` and notes the request in `slot`.
void QueueRequest(Connection& c, StreamSocket& socket, const Frame& request, InFlight& slot,
                  BYTE* out, DWORD* outLength) {
    // The counter lives in the connection and goes on across calls, so a late answer from an
    // earlier poll does not match a new request. It wraps after 65535, far beyond the 16 ids in
    // flight at once.
    slot.transaction = c.nextTransaction++;
    slot.head = RequestHead::Of(request);
    slot.deadline = socket.Deadline();
    *outLength += EncodeAdu(slot.transaction, request, out + *outLength);
}

// The outcome of one answer for its request: the checked frame, or the quality its tags get.
bool TakeAnswer(const InFlight& slot, const BYTE* adu, DWORD length, Frame& frame,
                WORD* failQuality) {
    FrameFromAdu(adu, length, frame);
    // An exception answer repeats the station and sets the top bit of the function: function 0x03
    // is refused with 0x83, and the byte after it tells the reason. One from another station or
    // function falls through to the general check.
    if (frame.state == FrameState::Exception && frame.data[0] == slot.head.station() &&
        frame.data[1] == (slot.head.function() | 0x80)) {
        *failQuality = modbus::ExceptionQuality(frame.data[2]);
        return false;
    }
    if (!modbus::AnswersRequest(slot.head, frame)) {
        *failQuality = modbus::kQualityCommFailure;
        return false;
    }
    return true;
}

void FailAll(TagListNode* node) {
    for (; node != nullptr; node = node->Next) {
        if (node->Tag != nullptr) {
            node->Tag->Quality = modbus::kQualityCommFailure;
        }
    }
}

}  // namespace

// Example: an RTU read request of 8 bytes has a body of 6, so the length field is 0, 6 and the ADU
// is 12 bytes long. `out` must have room for 6 bytes more than the body.
DWORD EncodeAdu(WORD transaction, const Frame& request, BYTE* out) {
    // Station and PDU, without the two checksum bytes.
    const DWORD body = request.length >= 2 ? request.length - 2 : 0;
    out[0] = static_cast<BYTE>(transaction >> 8);
    out[1] = static_cast<BYTE>(transaction & 0xFF);
    out[2] = 0;
    out[3] = 0;
    out[4] = static_cast<BYTE>(body >> 8);
    out[5] = static_cast<BYTE>(body & 0xFF);
    std::memcpy(out + 6, request.data, body);
    return 6 + body;
}

AduParse ParseAdu(const BYTE* data, DWORD length, WORD* transaction, DWORD* aduLength) {
    // The protocol id is checked as soon as four bytes are there, so a stream out of step is
    // noticed without waiting for a length that means nothing.
    if (length >= 4 && (data[2] != 0 || data[3] != 0)) {
        return AduParse::Corrupt;
    }
    if (length < 6) {
        return AduParse::NeedMore;
    }
    // The length counts the unit id and the PDU: at least a function code, at most 253 bytes.
    const DWORD follows = static_cast<DWORD>(data[4] << 8 | data[5]);
    if (follows < 2 || follows > kMaxAdu - 6) {
        return AduParse::Corrupt;
    }
    if (length < 6 + follows) {
        return AduParse::NeedMore;
    }
    *transaction = static_cast<WORD>(data[0] << 8 | data[1]);
    *aduLength = 6 + follows;
    return AduParse::Whole;
}

void FrameFromAdu(const BYTE* adu, DWORD length, Frame& frame) {
    frame.Reset();
    // Skipping six bytes leaves the unit id in the station's place. ParseAdu lets no ADU under 8
    // bytes through, so the subtraction cannot wrap.
    frame.Append(adu + 6, length - 6);
    frame.FinishRequest();
    modbus::CheckResponse(frame);
}

int ReadTagList(Connection& c, StreamSocket& socket, const DeviceRecord& device, TagList* tags,
                TagUpdateCallback callback) {
    if (tags == nullptr || tags->Head == nullptr) {
        return 0;
    }
    if (c.broken) {
        FailAll(tags->Head);
        return 2;
    }
    const DWORD depth = std::min(modbus::RequestsInFlightOf(device), kMaxInFlight);
    socket.SetQuickAck(depth > 1);
    InFlight slots[kMaxInFlight];
    DWORD inFlight = 0;  // slots[0, inFlight) in the order they were sent
    int result = 0;
    const bool wordSwap = device.WordSwap != 0;
    TagListNode* next = tags->Head;
    for (;;) {
        // Fill the pipeline; the new requests leave in one send.
        BYTE out[kMaxInFlight * kMaxAdu];
        DWORD outLength = 0;
        // Requests before this index were sent in earlier rounds and stay in flight when this
        // round's send fails.
        const DWORD queuedFrom = inFlight;
        while (inFlight < depth && next != nullptr) {
            if (next->Tag == nullptr) {
                next = next->Next;
                continue;
            }
            const Batch batch = modbus::NextBatch(device, next);
            next = batch.end;
            // An unreadable batch fails here without taking a slot, and the loop goes on with the
            // one after it.
            if (!modbus::BatchReadable(batch)) {
                modbus::MarkBatch(batch, modbus::kQualityCommFailure);
                continue;
            }
            Frame request;
            modbus::BuildReadRequest(modbus::StationOf(device), *batch.area, batch.first->Tag->Addr,
                                     static_cast<WORD>(batch.quantity), request);
            slots[inFlight].batch = batch;
            QueueRequest(c, socket, request, slots[inFlight], out, &outLength);
            ++inFlight;
        }
        if (outLength > 0 && !socket.Send(out, outLength)) {
            for (DWORD i = queuedFrom; i < inFlight; ++i) {
                modbus::MarkBatch(slots[i].batch, modbus::kQualityCommFailure);
            }
            inFlight = queuedFrom;
            result = 0;
        }
        if (inFlight == 0 || socket.Lost()) {
            break;
        }
        BYTE adu[kMaxAdu];
        DWORD length = 0;
        WORD transaction = 0;
        // Slots stay in sending order, so the first has the earliest deadline and no other can run
        // out before it.
        const Answer answer = ReceiveAdu(c, socket, slots[0].deadline, adu, &length, &transaction);
        if (answer == Answer::Lost) {
            break;
        }
        if (answer == Answer::Timeout) {
            // The oldest request is given up; an answer that still comes for it is dropped.
            modbus::MarkBatch(slots[0].batch, modbus::kQualityCommFailure);
            std::move(slots + 1, slots + inFlight, slots);
            --inFlight;
            result = 0;
            continue;
        }
        DWORD index = 0;
        while (index < inFlight && slots[index].transaction != transaction) {
            ++index;
        }
        if (index == inFlight) {
            continue;  // a late answer to a request given up before, or a stray one
        }
        Frame frame;
        WORD failQuality = 0;
        if (TakeAnswer(slots[index], adu, length, frame, &failQuality)) {
            FILETIME now;
            CoFileTimeNow(&now);
            modbus::StoreBatch(slots[index].batch, frame, wordSwap, now, callback);
            result = 1;
        } else {
            modbus::MarkBatch(slots[index].batch, failQuality);
            result = 0;
        }
        // Closes the gap and keeps the sending order: with three in flight and the middle one
        // answered, slot 2 moves to slot 1. The freed slot is refilled on the next turn while tags
        // remain.
        std::move(slots + index + 1, slots + inFlight, slots + index);
        --inFlight;
    }
    if (socket.Lost() || c.broken) {
        // Whatever was not answered fails; the server connects again before the next poll.
        for (DWORD i = 0; i < inFlight; ++i) {
            modbus::MarkBatch(slots[i].batch, modbus::kQualityCommFailure);
        }
        // These tags were never put in a request, as `next` is the first node not yet batched.
        FailAll(next);
        // Later calls then fail at once until Attach sees a different socket.
        c.broken = true;
        return 2;
    }
    return result;
}

HRESULT WriteTagValue(Connection& c, StreamSocket& socket, const DeviceRecord& device,
                      const TagRecord& tag) {
    if (c.broken) {
        return E_FAIL;
    }
    VARIANT value;
    VariantInit(&value);
    // Works on a copy, since scaling changes the value in place and the tag is const here.
    if (FAILED(VariantCopy(&value, &tag.Value))) {
        return E_FAIL;
    }
    if (tag.EnableProcessing && FAILED(modbus::ScaleToRaw(tag, &value))) {
        VariantClear(&value);
        return E_FAIL;
    }
    Frame request;
    const bool built = modbus::BuildWriteRequest(modbus::StationOf(device), tag, value,
                                                 device.WordSwap != 0, request);
    VariantClear(&value);
    if (!built) {
        return E_FAIL;
    }
    InFlight slot;
    BYTE out[kMaxAdu];
    DWORD outLength = 0;
    QueueRequest(c, socket, request, slot, out, &outLength);
    if (!socket.Send(out, outLength)) {
        c.broken = socket.Lost();
        return E_FAIL;
    }
    // The deadline was fixed when the request was queued, so stray answers do not lengthen the
    // wait.
    for (;;) {
        BYTE adu[kMaxAdu];
        DWORD length = 0;
        WORD transaction = 0;
        const Answer answer = ReceiveAdu(c, socket, slot.deadline, adu, &length, &transaction);
        if (answer != Answer::Arrived) {
            c.broken = c.broken || answer == Answer::Lost;
            return E_FAIL;
        }
        if (transaction != slot.transaction) {
            continue;  // a late answer to an earlier request
        }
        Frame frame;
        WORD failQuality = 0;
        return TakeAnswer(slot, adu, length, frame, &failQuality) ? S_OK : E_FAIL;
    }
}

}  // namespace modbustcp
