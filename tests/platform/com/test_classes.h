// Identifiers shared by the activation tests and the in-process test server.
#pragma once

#include "platform/types/guid.h"

// The class the test server implements: {6A0C1F10-5B7E-4C2D-9E31-0A1B2C3D4E01}
inline constexpr CLSID CLSID_TestInproc = {
    0x6A0C1F10, 0x5B7E, 0x4C2D, {0x9E, 0x31, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x01}};
// A class the test server refuses: {6A0C1F10-5B7E-4C2D-9E31-0A1B2C3D4E02}
inline constexpr CLSID CLSID_TestInprocOther = {
    0x6A0C1F10, 0x5B7E, 0x4C2D, {0x9E, 0x31, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x02}};
