/*
 * Passes registration with COM straight to the toolkit and hands back its HRESULT unchanged; the
 * UTF-16 pointers are borrowed from the caller's strings for the call.
 */
#include "server/app/opc_registration.h"

#include "toolkit/tx_opcsvr.h"

HRESULT ToolkitRegistrar::Register(const CLSID& clsid, const std::u16string& progId,
                                   const std::u16string& description, const std::u16string& vendor,
                                   const std::u16string& exePath) {
    return RegisterOPCServer(&clsid, progId.c_str(), description.c_str(), vendor.c_str(),
                             exePath.c_str());
}

HRESULT ToolkitRegistrar::Unregister(const CLSID& clsid, const std::u16string& progId) {
    return UnregisterOPCServer(&clsid, progId.c_str());
}
