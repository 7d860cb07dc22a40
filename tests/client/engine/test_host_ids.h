// Identity of the client tests' server program.
#pragma once

#include "platform/types/guid.h"

namespace vistel::test {

// {5F1B8E20-3C4D-4E7A-9B21-7A0C6D13E901}
inline constexpr CLSID CLSID_TestHost = {
    0x5F1B8E20, 0x3C4D, 0x4E7A, {0x9B, 0x21, 0x7A, 0x0C, 0x6D, 0x13, 0xE9, 0x01}};
inline constexpr char16_t kTestHostProgId[] = u"Vistel.TestHost.1";

}  // namespace vistel::test
