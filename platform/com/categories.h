// Component categories: the registry's record of which classes implement (or require) which
// categories, kept by the standard component category manager.
//
// Registry layout under HKEY_CLASSES_ROOT:
//   Component Categories\{catid}        values named by locale in hex ("409"), the descriptions
//   CLSID\{clsid}\Implemented Categories\{catid}
//   CLSID\{clsid}\Required Categories\{catid}
#pragma once

#include "platform/com/enumerators.h"
#include "platform/com/unknown.h"

using REFCATID = const CATID&;

// {0002E005-0000-0000-C000-000000000046}
inline constexpr CLSID CLSID_StdComponentCategoriesMgr = {
    0x0002E005, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {0002E012-0000-0000-C000-000000000046}
inline constexpr IID IID_ICatRegister = {
    0x0002E012, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {0002E013-0000-0000-C000-000000000046}
inline constexpr IID IID_ICatInformation = {
    0x0002E013, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {0002E011-0000-0000-C000-000000000046}
inline constexpr IID IID_IEnumCATEGORYINFO = {
    0x0002E011, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct CATEGORYINFO {
    CATID catid;
    LCID lcid;
    OLECHAR szDescription[128];  // NUL-terminated; longer descriptions are cut to 127
};

class IEnumCATEGORYINFO : public IUnknown {
public:
    virtual HRESULT Next(ULONG celt, CATEGORYINFO* rgelt, ULONG* pceltFetched) = 0;
    virtual HRESULT Skip(ULONG celt) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumCATEGORYINFO** ppenum) = 0;
};
TX_DECLARE_IID(IEnumCATEGORYINFO, IUnknown, IID_IEnumCATEGORYINFO);

class ICatRegister : public IUnknown {
public:
    // Creates each category's key and sets its description for its locale.
    virtual HRESULT RegisterCategories(ULONG cCategories, CATEGORYINFO rgCategoryInfo[]) = 0;
    // Deletes the categories' keys (classes that name them keep their entries).
    virtual HRESULT UnRegisterCategories(ULONG cCategories, CATID rgcatid[]) = 0;
    virtual HRESULT RegisterClassImplCategories(REFCLSID rclsid, ULONG cCategories,
                                                CATID rgcatid[]) = 0;
    // Removes the class's entries; the "Implemented Categories" key goes when it empties.
    virtual HRESULT UnRegisterClassImplCategories(REFCLSID rclsid, ULONG cCategories,
                                                  CATID rgcatid[]) = 0;
    virtual HRESULT RegisterClassReqCategories(REFCLSID rclsid, ULONG cCategories,
                                               CATID rgcatid[]) = 0;
    virtual HRESULT UnRegisterClassReqCategories(REFCLSID rclsid, ULONG cCategories,
                                                 CATID rgcatid[]) = 0;
};
TX_DECLARE_IID(ICatRegister, IUnknown, IID_ICatRegister);

class ICatInformation : public IUnknown {
public:
    // Every registered category, each with its description for lcid (or the nearest one).
    virtual HRESULT EnumCategories(LCID lcid, IEnumCATEGORYINFO** ppenumCategoryInfo) = 0;
    // *pszDesc is CoTaskMemAlloc'd. CAT_E_CATIDNOEXIST for an unknown category,
    // CAT_E_NODESCRIPTION when it has no description at all.
    virtual HRESULT GetCategoryDesc(REFCATID rcatid, LCID lcid, LPWSTR* pszDesc) = 0;
    // The classes that implement at least one of rgcatidImpl and require nothing outside
    // rgcatidReq. A count of (ULONG)-1 drops that test; a count of 0 for the implemented list
    // matches no class, for the required list only classes that require nothing.
    virtual HRESULT EnumClassesOfCategories(ULONG cImplemented, const CATID rgcatidImpl[],
                                            ULONG cRequired, const CATID rgcatidReq[],
                                            IEnumGUID** ppenumClsid) = 0;
    // S_OK when the class passes the test above, S_FALSE otherwise.
    virtual HRESULT IsClassOfCategories(REFCLSID rclsid, ULONG cImplemented,
                                        const CATID rgcatidImpl[], ULONG cRequired,
                                        const CATID rgcatidReq[]) = 0;
    virtual HRESULT EnumImplCategoriesOfClass(REFCLSID rclsid, IEnumGUID** ppenumCatid) = 0;
    virtual HRESULT EnumReqCategoriesOfClass(REFCLSID rclsid, IEnumGUID** ppenumCatid) = 0;
};
TX_DECLARE_IID(ICatInformation, IUnknown, IID_ICatInformation);
