// The standard enumerator interfaces of strings, objects and GUIDs.
//
// Every enumerator follows one contract: Next(celt, rgelt, pceltFetched) hands out up to celt
// elements (callee-allocated copies the caller frees: strings with CoTaskMemFree, interface
// pointers with Release) and returns S_OK when it gave exactly celt, S_FALSE when fewer remained;
// pceltFetched may be null only when celt is 1. Skip(celt) moves on and returns S_FALSE when
// fewer than celt remained (the position then is the end). Reset returns to the first element.
// Clone makes an independent enumerator over the same elements at the same position.
#pragma once

#include "platform/com/unknown.h"

// {00000101-0000-0000-C000-000000000046}
inline constexpr IID IID_IEnumString = {
    0x00000101, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {00000100-0000-0000-C000-000000000046}
inline constexpr IID IID_IEnumUnknown = {
    0x00000100, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {0002E000-0000-0000-C000-000000000046}
inline constexpr IID IID_IEnumGUID = {
    0x0002E000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IEnumCLSID = IID_IEnumGUID;

class IEnumString : public IUnknown {
public:
    // Each string is a CoTaskMemAlloc'd NUL-terminated copy.
    virtual HRESULT Next(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched) = 0;
    virtual HRESULT Skip(ULONG celt) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumString** ppenum) = 0;
};
TX_DECLARE_IID(IEnumString, IUnknown, IID_IEnumString);
using LPENUMSTRING = IEnumString*;

class IEnumUnknown : public IUnknown {
public:
    // Each pointer carries a reference the caller releases.
    virtual HRESULT Next(ULONG celt, IUnknown** rgelt, ULONG* pceltFetched) = 0;
    virtual HRESULT Skip(ULONG celt) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumUnknown** ppenum) = 0;
};
TX_DECLARE_IID(IEnumUnknown, IUnknown, IID_IEnumUnknown);
using LPENUMUNKNOWN = IEnumUnknown*;

class IEnumGUID : public IUnknown {
public:
    virtual HRESULT Next(ULONG celt, GUID* rgelt, ULONG* pceltFetched) = 0;
    virtual HRESULT Skip(ULONG celt) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumGUID** ppenum) = 0;
};
TX_DECLARE_IID(IEnumGUID, IUnknown, IID_IEnumGUID);
using IEnumCLSID = IEnumGUID;
using IEnumCATID = IEnumGUID;
using LPENUMGUID = IEnumGUID*;
