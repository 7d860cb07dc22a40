// Identity of the toolkit's test host program (tests/toolkit/toolkit_test_host.cpp).
#pragma once

#include "platform/types/guid.h"

namespace txtest {

// {8C2E5A17-4F3B-4B9D-A1E6-3D7F09B2C4E5}
inline constexpr CLSID CLSID_ToolkitTestHost = {
    0x8C2E5A17, 0x4F3B, 0x4B9D, {0xA1, 0xE6, 0x3D, 0x7F, 0x09, 0xB2, 0xC4, 0xE5}};
inline constexpr char16_t kTestHostProgId[] = u"Tarvex.ToolkitTestHost.1";

}  // namespace txtest
