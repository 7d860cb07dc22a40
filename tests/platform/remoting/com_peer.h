// Shared by the COM remoting tests and their helper program `remoting_com_peer`.
#pragma once

#include "platform/types/guid.h"

namespace tx::remoting::test {

// {5E1A7C20-3B44-4F0A-9C61-2D8E4B7F1A01}
inline constexpr CLSID CLSID_TestServer = {
    0x5E1A7C20, 0x3B44, 0x4F0A, {0x9C, 0x61, 0x2D, 0x8E, 0x4B, 0x7F, 0x1A, 0x01}};
inline constexpr char16_t kTestProgId[] = u"Tx.RemotingTest.1";

// Formats understood by the test object's IDataObject::GetData (content is ASCII text).
enum TestFormat : WORD {
    kFormatLiveObjects = 1,  // the number of test objects and held sinks alive in the server
    kFormatSleep = 2,        // sleeps one second, then answers "slept"
    kFormatEcho = 3,         // answers "echo"
    kFormatPid = 4,          // the server's process id
};
// A registered format, which the server registers after another one so that its number differs
// from the client's; GetData answers it with "named".
inline constexpr char16_t kNamedFormat[] = u"TxRemotingTestNamed";
// DAdvise: the object calls the sink's OnDataChange lindex times before returning (contents
// "1".."n"), and keeps the sink. With advf ADVF_PRIMEFIRST it also calls the sink every 100 ms
// from a thread of its own until it is unadvised.

}  // namespace tx::remoting::test
