// Request/response exchange, batched reads of a tag list and single writes.
#include <algorithm>
#include <chrono>
#include <cstdio>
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

void Pause(DWORD microseconds) {
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

// Waits until no byte has arrived for one silence interval, discarding whatever arrives
// meanwhile: the rest of a late or foreign frame must not be read as the next answer. A line
// that never falls silent is given up on after a bounded number of intervals.
void WaitOutSilence(PortIo& port) {
    constexpr int kMaxIntervals = 20;
    port.PurgeInput();
    for (int interval = 0; interval < kMaxIntervals; ++interval) {
        Pause(port.silenceMicroseconds);
        if (port.InputWaiting() == 0) {
            return;
        }
        port.PurgeInput();
    }
}

void LogException(PortIo& port, const RequestHead& request, BYTE code) {
    char line[160];
    std::snprintf(line, sizeof line, "station %u function %u address %u: exception %u (%s)",
                  request.station(), request.function(), request.address(), code,
                  ExceptionName(code));
    port.Log(line);
}

// Reads one batch with one request; returns the outcome of the exchange, or -1 when no
// request could be built.
int ReadBatch(PortIo& port, const DeviceRecord& device, const Batch& batch,
              TagUpdateCallback callback) {
    if (!BatchReadable(batch)) {
        MarkBatch(batch, kQualityCommFailure);
        return -1;
    }
    Frame frame;
    BuildReadRequest(StationOf(device), *batch.area, batch.first->Tag->Addr,
                     static_cast<WORD>(batch.quantity), frame);
    const Outcome outcome = Exchange(port, frame);
    if (outcome != Outcome::Answer) {
        MarkBatch(batch, outcome == Outcome::Exception ? ExceptionQuality(frame.data[2])
                                                       : kQualityCommFailure);
        return 0;
    }
    // Every value of the batch comes from the response that has just arrived.
    FILETIME now;
    CoFileTimeNow(&now);
    StoreBatch(batch, frame, device.WordSwap != 0, now, callback);
    return 1;
}

// Counts a failed exchange with the text that says why.
Outcome Failed(PortIo& port, const RequestHead& request, ExchangeResult result, const char* why) {
    char line[120];
    std::snprintf(line, sizeof line, "station %u function %u address %u: %s", request.station(),
                  request.function(), request.address(), why);
    port.Count({request.station(), result, 0, line});
    return Outcome::Failed;
}

}  // namespace

DWORD SilenceMicroseconds(DWORD baud, BYTE dataBits, BYTE parity, BYTE stopBits) {
    if (baud == 0) {
        return kMinSilenceMicroseconds;
    }
    // One character in half bits: start bit, data bits and parity bit, then the stop bits.
    const uint64_t stopHalfBits = stopBits == 2 ? 4 : stopBits == 1 ? 3 : 2;
    const uint64_t halfBits = 2 * (1 + uint64_t{dataBits} + (parity != 0 ? 1 : 0)) + stopHalfBits;
    // 3.5 characters = 1.75 * halfBits bit times.
    const uint64_t micros = (1750000 * halfBits + baud - 1) / baud;
    return micros < kMinSilenceMicroseconds
               ? kMinSilenceMicroseconds
               : static_cast<DWORD>(std::min<uint64_t>(micros, 1000000));
}

Outcome Exchange(PortIo& port, Frame& frame) {
    const RequestHead request = RequestHead::Of(frame);
    // After a failed exchange a late answer, or the rest of one, may still be arriving; bytes
    // waiting before a request are never an answer to it either.
    const bool afterFailure = port.lineSuspect;
    if (afterFailure || port.InputWaiting() > 0) {
        WaitOutSilence(port);
    }
    port.lineSuspect = true;  // until this exchange ends with a clean answer
    port.LogFrame(true, frame.data, frame.length);
    if (!Send(port, frame)) {
        frame.Reset();
        frame.state = FrameState::Invalid;
        return Failed(port, request, ExchangeResult::Other, "send failed");
    }
    const auto sent = std::chrono::steady_clock::now();
    const bool received = Receive(port, frame);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - sent)
                            .count();
    port.LogFrame(false, frame.data, frame.length);
    if (!received) {
        frame.state = FrameState::Invalid;
        if (frame.length >= kMaxResponse) {
            return Failed(port, request, ExchangeResult::Other, "response too long");
        }
        return Failed(port, request, ExchangeResult::Timeout,
                      frame.length == 0 ? "no answer" : "incomplete answer");
    }
    CheckResponse(frame);
    // A frame with more bytes behind it is no clean answer: after a failure it is most likely
    // the late answer to the earlier request, with the answer to this one following it.
    if (afterFailure) {
        Pause(port.silenceMicroseconds);
    }
    if (port.InputWaiting() > 0) {
        frame.state = FrameState::Invalid;
        return Failed(port, request, ExchangeResult::Other, "answer followed by more bytes");
    }
    if (frame.state == FrameState::Invalid) {
        return Failed(port, request, ExchangeResult::Checksum, "checksum error");
    }
    if (frame.state == FrameState::Exception && frame.data[0] == request.station() &&
        frame.data[1] == (request.function() | 0x80)) {
        port.lineSuspect = false;
        LogException(port, request, frame.data[2]);
        char why[64];
        std::snprintf(why, sizeof why, "exception %u (%s)", frame.data[2],
                      ExceptionName(frame.data[2]));
        Failed(port, request, ExchangeResult::Exception, why);
        return Outcome::Exception;
    }
    if (!AnswersRequest(request, frame)) {
        frame.state = FrameState::Invalid;
        return Failed(port, request, ExchangeResult::Other, "answer does not match the request");
    }
    port.lineSuspect = false;
    port.Count({request.station(), ExchangeResult::Answer, static_cast<DWORD>(micros), {}});
    return Outcome::Answer;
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
        const Batch batch = NextBatch(device, node);
        node = batch.end;
        const int outcome = ReadBatch(port, device, batch, callback);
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
    const bool built =
        BuildWriteRequest(StationOf(device), tag, value, device.WordSwap != 0, frame);
    VariantClear(&value);
    if (!built) {
        return E_FAIL;
    }
    return Exchange(port, frame) == Outcome::Answer ? S_OK : E_FAIL;
}

}  // namespace modbusrtu
