// Fuzz target for the hello line that a peer sends the machine service before it authenticates
// ("HELLO <list|activate> <clsid> <proof>"). Input: one byte of options, then the line. Bit 0 set:
// the service has a secret; bit 1 set: the right proof for the nonce is appended to the line, as
// an honest client would send it. A service with a secret admits only the right proof; an
// admitted hello names its mode and a class that reads back from the line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/com/remoting/machine_gate.h"
#include "platform/types/guid.h"

using namespace tx::remoting;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const bool hasSecret = data[0] & 1;
    const bool rightProof = data[0] & 2;
    const std::string nonce = "00112233445566778899aabbccddeeff";
    const std::string secret = hasSecret ? "correct horse" : "";
    std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
    if (rightProof)
        line += hasSecret ? SecretProof(secret, nonce) : "-";
    MachineRequest request;
    HRESULT hr = CheckMachineHello(line, nonce, secret, &request);
    if (hr != S_OK && hr != E_INVALIDARG && hr != E_ACCESSDENIED)
        std::abort();
    if (hr != S_OK)
        return 0;
    const std::string mode = request.list ? "HELLO list " : "HELLO activate ";
    if (line.rfind(mode, 0) != 0)
        std::abort();
    // The class named in the line is the one admitted.
    size_t end = line.find(' ', mode.size());
    GUID named{};
    if (end == std::string::npos ||
        !GuidFromString(line.substr(mode.size(), end - mode.size()), &named) ||
        !IsEqualGUID(named, request.clsid))
        std::abort();
    // With a secret, only its proof for this nonce gets in.
    if (hasSecret && line.substr(end + 1) != SecretProof(secret, nonce))
        std::abort();
    return 0;
}
