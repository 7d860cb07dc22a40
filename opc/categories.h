// The component categories that mark a class as an OPC Data Access server.
#pragma once

#include "platform/types/guid.h"

// OPC Data Access 1.0 servers: {63D5F430-CFE4-11D1-B2C8-0060083BA1FB}
inline constexpr CATID CATID_OPCDAServer10 = {
    0x63D5F430, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};
// OPC Data Access 2.0 servers: {63D5F432-CFE4-11D1-B2C8-0060083BA1FB}
inline constexpr CATID CATID_OPCDAServer20 = {
    0x63D5F432, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};

// The descriptions the server registers for them.
inline constexpr char16_t kOPCDAServer10Description[] = u"OPC1.0";
inline constexpr char16_t kOPCDAServer20Description[] = u"OPC2.0";
