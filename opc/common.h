// OPC common interfaces: locale and client name (IOPCCommon), the server's shutdown request to
// its clients (IOPCShutdown), and the machine's list of OPC servers (IOPCServerList).
#pragma once

#include "platform/com/enumerators.h"
#include "platform/com/unknown.h"

// {F31DFDE2-07B6-11D2-B2D8-0060083BA1FB}
inline constexpr IID IID_IOPCCommon = {
    0xF31DFDE2, 0x07B6, 0x11D2, {0xB2, 0xD8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};
// {F31DFDE1-07B6-11D2-B2D8-0060083BA1FB}
inline constexpr IID IID_IOPCShutdown = {
    0xF31DFDE1, 0x07B6, 0x11D2, {0xB2, 0xD8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};
// {13486D50-4821-11D2-A494-3CB306C10000}
inline constexpr IID IID_IOPCServerList = {
    0x13486D50, 0x4821, 0x11D2, {0xA4, 0x94, 0x3C, 0xB3, 0x06, 0xC1, 0x00, 0x00}};
// The class of the machine's server list: {13486D51-4821-11D2-A494-3CB306C10000}
inline constexpr CLSID CLSID_OPCServerList = {
    0x13486D51, 0x4821, 0x11D2, {0xA4, 0x94, 0x3C, 0xB3, 0x06, 0xC1, 0x00, 0x00}};

// Server side: locale of the texts it returns, its error texts, the client's name.
class IOPCCommon : public IUnknown {
public:
    virtual HRESULT SetLocaleID(LCID dwLcid) = 0;
    virtual HRESULT GetLocaleID(LCID* pdwLcid) = 0;
    // *pdwLcid: a CoTaskMemAlloc'd array of *pdwCount locales.
    virtual HRESULT QueryAvailableLocaleIDs(DWORD* pdwCount, LCID** pdwLcid) = 0;
    // *ppString: the text of dwError, CoTaskMemAlloc'd.
    virtual HRESULT GetErrorString(HRESULT dwError, LPWSTR* ppString) = 0;
    virtual HRESULT SetClientName(LPCWSTR szName) = 0;
};
TX_DECLARE_IID(IOPCCommon, IUnknown, IID_IOPCCommon);

// Client side: the sink a client advises on the server's IConnectionPointContainer.
class IOPCShutdown : public IUnknown {
public:
    // The server asks the client to release all its references; szReason may be null.
    virtual HRESULT ShutdownRequest(LPCWSTR szReason) = 0;
};
TX_DECLARE_IID(IOPCShutdown, IUnknown, IID_IOPCShutdown);

class IOPCServerList : public IUnknown {
public:
    // As ICatInformation::EnumClassesOfCategories on the machine that answers.
    virtual HRESULT EnumClassesOfCategories(ULONG cImplemented, CATID rgcatidImpl[],
                                            ULONG cRequired, CATID rgcatidReq[],
                                            IEnumGUID** ppenumClsid) = 0;
    // The class's ProgID and description (user type name), CoTaskMemAlloc'd.
    virtual HRESULT GetClassDetails(REFCLSID clsid, LPOLESTR* ppszProgID,
                                    LPOLESTR* ppszUserType) = 0;
    // The CLSID of a ProgID registered on the machine that answers.
    virtual HRESULT CLSIDFromProgID(LPCOLESTR szProgId, LPCLSID clsid) = 0;
};
TX_DECLARE_IID(IOPCServerList, IUnknown, IID_IOPCServerList);
