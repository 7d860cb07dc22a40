// Registration of the server with COM and the OPC component categories through the toolkit,
// for -RegServer and -UnregServer.
#pragma once

#include "server/app/app.h"

class ToolkitRegistrar : public OpcRegistrar {
public:
    bool Available() const override { return true; }
    HRESULT Register(const CLSID& clsid, const std::u16string& progId,
                     const std::u16string& description, const std::u16string& vendor,
                     const std::u16string& exePath) override;
    HRESULT Unregister(const CLSID& clsid, const std::u16string& progId) override;
};
