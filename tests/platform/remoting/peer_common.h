// A tiny test interface served by the helper process `remoting_peer` and by the test itself,
// driven through the transport without COM.
#pragma once

#include <cstring>
#include <string>

#include "platform/com/remoting/transport.h"

namespace tx::remoting::test {

inline const Uuid kTestIid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
inline const Uuid kTestClsid = {0xC1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

enum Method : uint16_t {
    kEcho = 0,         // returns its data
    kSleep = 1,        // data: decimal ms
    kCallSink = 2,     // caps[0] sink; data: decimal count; calls sink kEcho with "1".."n"
    kHold = 3,         // keeps caps[0]
    kStats = 4,        // returns "exported imported connections"
    kGetChild = 5,     // returns caps[0] = the one child object
    kCallSinkBack = 6  // calls caps[0] kEcho with data, returns the sink's reply
};

inline std::string Text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}
inline Bytes Data(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

}  // namespace tx::remoting::test
