// Classes built into the platform and activated in process without a registry entry.
#pragma once

#include "platform/com/unknown.h"

namespace tx::com_internal {

// The class object of a built-in class asked for riid; REGDB_E_CLASSNOTREG when rclsid is not
// built in.
HRESULT GetBuiltinClassObject(REFCLSID rclsid, REFIID riid, void** ppv);

}  // namespace tx::com_internal
