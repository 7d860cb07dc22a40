// IClassFactory: the class object that creates the instances of one CLSID.
#pragma once

#include "platform/com/unknown.h"

// {00000001-0000-0000-C000-000000000046}
inline constexpr IID IID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

class IClassFactory : public IUnknown {
public:
    // Creates an instance and returns its riid interface in *ppvObject (null on failure).
    // A non-null pUnkOuter asks for aggregation: CLASS_E_NOAGGREGATION when unsupported.
    virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    // Keeps the server loaded while TRUE locks outnumber FALSE ones.
    virtual HRESULT LockServer(BOOL fLock) = 0;
};
TX_DECLARE_IID(IClassFactory, IUnknown, IID_IClassFactory);
using LPCLASSFACTORY = IClassFactory*;
