// Control interface of the recording test plug-in: a real driver plug-in that records every
// call it receives and answers as scripted. Tests reach these functions through
// GetProcAddress on the loaded module, so they share the plug-in's own state.
#pragma once

#include <cstdint>

#include "server/plugin/plugin_api.h"

// How ReadTags and WriteTag talk through the port.
enum RecordingMode : int {
    kRecSerial = 0,  // one byte "R" or "W" written to the HANDLE
    kRecTcp = 1,     // a line "R <count>" or "W <value>" sent on the stream socket
    kRecUdp = 2,     // the same line sent as a datagram to the device's socket address
};

struct RecordingScript {
    int mode = kRecSerial;
    int readResult = 1;  // returned by ReadTags after an exchange
    int failResult = 2;  // returned when the exchange failed (all tags 0x18)
    HRESULT writeResult = S_OK;
    DWORD exchangeMs = 0;  // time each call spends "on the wire"
    double value = 0;      // value given to each tag (plus the call number when counting)
    BOOL count = TRUE;     // add the read call number to the value
    BOOL fail = FALSE;     // every exchange fails: all tags 0x18, result failResult
};

struct RecordingStats {
    DWORD readCalls;       // ReadTags calls with a usable port and tags
    DWORD nullPortCalls;   // ReadTags calls with a null port word
    DWORD emptyListCalls;  // ReadTags calls with an empty list
    DWORD failedExchanges;
    DWORD writeCalls;
    DWORD lastCount;  // tags in the last ReadTags list
    DWORD lastDeviceAddress;
    DWORD callbacks;     // callbacks made
    double lastWritten;  // last WriteTag value as a double
    DWORD lastWriteHandle;
    uint16_t lastUdpPort;  // port of the device record at the last UDP exchange (host order)
};

extern "C" {
typedef void (*RecResetFn)(const RecordingScript* script);
typedef void (*RecStatsFn)(RecordingStats* stats);
// Times (steady clock, microseconds) of the ReadTags calls for a device address; returns the
// number of entries copied.
typedef DWORD (*RecReadTimesFn)(DWORD deviceAddress, int64_t* times, DWORD max);
}
