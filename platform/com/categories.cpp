/*
 * Keeps component categories, and the lists of which classes implement or require them, entirely
 * in the registry under HKEY_CLASSES_ROOT. GetBuiltinClassObject hands out a factory, the factory
 * creates a CategoryManager, and the manager's methods validate arguments and then work through
 * the listing and description helpers at the top. Neither object has fields, so two managers see
 * each other's changes at once and no call order is needed beyond registering data before asking
 * for it. The enumerators are filled from a vector collected beforehand, so later registry changes
 * do not show up in them.
 */
#include "platform/com/categories.h"

#include <cstdio>
#include <string>
#include <vector>

#include "platform/com/builtin_classes.h"
#include "platform/com/classfactory.h"
#include "platform/com/enumerator_impl.h"
#include "platform/com/errors.h"
#include "platform/com/object.h"
#include "platform/registry/registry.h"
#include "platform/types/taskmem.h"

namespace {

using tx::registry::KeyHolder;

constexpr char16_t kCategoriesKey[] = u"Component Categories";
constexpr char16_t kImplemented[] = u"Implemented Categories";
constexpr char16_t kRequired[] = u"Required Categories";
// As a count this means "do not test", which differs from 0: zero implemented categories match no
// class, and zero required categories match only classes that require nothing.
constexpr ULONG kAnyCount = static_cast<ULONG>(-1);

// ERROR_SUCCESS maps to S_OK and other codes to a failure HRESULT; for example, status 5 (access
// denied) becomes 0x80070005.
HRESULT FromWin32(LSTATUS status) {
    return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

std::u16string CategoryKey(REFCATID catid) {
    return std::u16string(kCategoriesKey) + u"\\" + GuidToU16String(catid);
}
std::u16string ClassKey(REFCLSID clsid) {
    return u"CLSID\\" + GuidToU16String(clsid);
}

// The value name of a locale's description: the locale in lower-case hex ("409").
std::u16string LocaleName(LCID lcid) {
    char text[16];
    std::snprintf(text, sizeof(text), "%x", static_cast<unsigned>(lcid));
    // The text is plain ASCII hex, so widening it char by char gives valid UTF-16.
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

// Names of the subkeys of path (below HKEY_CLASSES_ROOT); ERROR_FILE_NOT_FOUND when it is missing.
LSTATUS ListSubkeys(const std::u16string& path, std::vector<std::u16string>* names) {
    names->clear();
    KeyHolder key;
    LSTATUS status = RegOpenKeyEx(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, key.put());
    if (status != ERROR_SUCCESS)
        return status;
    for (DWORD index = 0;; ++index) {
        WCHAR name[REG_MAX_KEY_NAME + 1];
        // Reset for every subkey, because RegEnumKeyEx replaces the capacity with the length of
        // the name it returned.
        DWORD cch = REG_MAX_KEY_NAME + 1;
        status = RegEnumKeyEx(key.get(), index, name, &cch, nullptr, nullptr, nullptr, nullptr);
        // Running out of subkeys is the only successful way out of the loop; after another error,
        // names holds just what was read so far.
        if (status == ERROR_NO_MORE_ITEMS)
            return ERROR_SUCCESS;
        if (status != ERROR_SUCCESS)
            return status;
        names->emplace_back(name, cch);
    }
}

// The GUID-named subkeys of path; other names are skipped.
LSTATUS ListGuidSubkeys(const std::u16string& path, std::vector<GUID>* guids) {
    // Cleared before anything can fail, so a missing key leaves an empty list. ClassMatches relies
    // on this when it ignores the status.
    guids->clear();
    std::vector<std::u16string> names;
    LSTATUS status = ListSubkeys(path, &names);
    if (status != ERROR_SUCCESS)
        return status;
    for (const auto& name : names) {
        GUID guid;
        if (GuidFromString(std::u16string_view(name), &guid))
            guids->push_back(guid);
    }
    return ERROR_SUCCESS;
}

// Value names of a key (below HKEY_CLASSES_ROOT).
LSTATUS ListValueNames(const std::u16string& path, std::vector<std::u16string>* names) {
    names->clear();
    KeyHolder key;
    LSTATUS status = RegOpenKeyEx(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, key.put());
    if (status != ERROR_SUCCESS)
        return status;
    for (DWORD index = 0;; ++index) {
        // A registry value name may be up to 16,383 characters long, which leaves one element here
        // for the terminator.
        std::vector<WCHAR> name(16384);
        DWORD cch = static_cast<DWORD>(name.size());
        status =
            RegEnumValue(key.get(), index, name.data(), &cch, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS)
            return ERROR_SUCCESS;
        if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA)
            return status;
        names->emplace_back(name.data(), cch);
    }
}

// Accepts one to eight hex digits of either case, so the result cannot overflow 32 bits. The empty
// name of a key's default value is rejected, and lcid is written only on success.
bool ParseLocale(const std::u16string& name, LCID* lcid) {
    if (name.empty() || name.size() > 8)
        return false;
    LCID value = 0;
    for (char16_t c : name) {
        int digit;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else
            return false;
        // For "409" the value goes 4, then 4 * 16 + 0 = 64, then 64 * 16 + 9 = 1033, which is
        // 0x409.
        value = value * 16 + static_cast<LCID>(digit);
    }
    *lcid = value;
    return true;
}

// The description of a category for lcid: that locale, else one of the same language, else
// US English, else any. CAT_E_CATIDNOEXIST / CAT_E_NODESCRIPTION.
HRESULT FindDescription(REFCATID catid, LCID lcid, std::u16string* text) {
    std::u16string path = CategoryKey(catid);
    std::vector<std::u16string> names;
    // Any failure to list the key's values is reported as a missing category, not only an absent
    // key.
    if (ListValueNames(path, &names) != ERROR_SUCCESS)
        return CAT_E_CATIDNOEXIST;
    // A value that cannot be read as a string yields false, so the search moves on to the next
    // candidate instead of failing.
    auto read = [&](const std::u16string& name) {
        return RegGetString(HKEY_CLASSES_ROOT, path, name, text) == ERROR_SUCCESS;
    };
    // The original name is kept beside the parsed number because the value must be read back under
    // its exact spelling: "0409" and "409" parse alike but are different value names.
    std::vector<std::pair<LCID, std::u16string>> locales;
    for (const auto& name : names) {
        LCID value;
        if (ParseLocale(name, &value))
            locales.emplace_back(value, name);
    }
    for (const auto& [value, name] : locales)
        if (value == lcid && read(name))
            return S_OK;
    // The low ten bits of a locale are its primary language. A request for 0x809 (British English)
    // and a stored 0x409 both reduce to 0x009, so the US text is used. Among several matches the
    // first in enumeration order wins.
    for (const auto& [value, name] : locales)
        if ((value & 0x3FF) == (lcid & 0x3FF) && read(name))
            return S_OK;
    for (const auto& [value, name] : locales)
        if (value == 0x409 && read(name))
            return S_OK;
    for (const auto& [value, name] : locales)
        if (read(name))
            return S_OK;
    return CAT_E_NODESCRIPTION;
}

// With a count of 0 the list is never touched, so it may then be null.
bool Contains(ULONG count, const CATID list[], REFCATID catid) {
    for (ULONG i = 0; i < count; ++i)
        if (IsEqualGUID(list[i], catid))
            return true;
    return false;
}

// The category test of EnumClassesOfCategories / IsClassOfCategories for one class.
bool ClassMatches(REFCLSID clsid, ULONG cImplemented, const CATID rgcatidImpl[], ULONG cRequired,
                  const CATID rgcatidReq[]) {
    std::u16string key = ClassKey(clsid);
    std::vector<GUID> cats;
    // One shared category is enough here. A class without the Implemented Categories key has an
    // empty list and so fails whenever this test is asked for.
    if (cImplemented != kAnyCount) {
        ListGuidSubkeys(key + u"\\" + kImplemented, &cats);
        bool any = false;
        for (const auto& c : cats)
            any = any || Contains(cImplemented, rgcatidImpl, c);
        if (!any)
            return false;
    }
    // The direction is reversed here: each category the class requires must be on the caller's
    // list. A class requiring A and B is rejected when the caller offers only A, while a class
    // that requires nothing passes with any list.
    if (cRequired != kAnyCount) {
        ListGuidSubkeys(key + u"\\" + kRequired, &cats);
        for (const auto& c : cats)
            if (!Contains(cRequired, rgcatidReq, c))
                return false;
    }
    return true;
}

// The description is stored inside CATEGORYINFO as an array, so plain assignment copies the whole
// entry and there is nothing to free afterwards.
struct CopyCategoryInfo {
    static HRESULT Copy(CATEGORYINFO* out, const CATEGORYINFO& in) {
        *out = in;
        return S_OK;
    }
    static void Destroy(CATEGORYINFO*) {}
};
using CEnumCATEGORYINFO =
    ComEnumerator<IEnumCATEGORYINFO, CATEGORYINFO, CATEGORYINFO, CopyCategoryInfo>;

class CategoryManager final : public ComObject<ICatRegister, ICatInformation> {
public:
    // ---- ICatRegister ----

    HRESULT RegisterCategories(ULONG cCategories, CATEGORYINFO rgCategoryInfo[]) override {
        // A null array is accepted together with a count of 0, and the call then succeeds without
        // doing anything.
        if (cCategories > 0 && !rgCategoryInfo)
            return E_INVALIDARG;
        for (ULONG i = 0; i < cCategories; ++i) {
            const CATEGORYINFO& info = rgCategoryInfo[i];
            size_t length = 0;
            // The scan is bounded, so a description that fills its array without a terminator is
            // not read past its end.
            while (length < 127 && info.szDescription[length])
                ++length;
            LSTATUS status =
                RegSetString(HKEY_CLASSES_ROOT, CategoryKey(info.catid), LocaleName(info.lcid),
                             std::u16string_view(info.szDescription, length));
            // Entries written before the failing one stay registered; there is no rollback.
            if (status != ERROR_SUCCESS)
                return FromWin32(status);
        }
        return S_OK;
    }

    HRESULT UnRegisterCategories(ULONG cCategories, CATID rgcatid[]) override {
        if (cCategories > 0 && !rgcatid)
            return E_INVALIDARG;
        for (ULONG i = 0; i < cCategories; ++i) {
            // Removes the category with its descriptions in every locale. An absent category
            // counts as done, so the call can be repeated. The lists under the classes' own keys
            // are not touched and may still name the category.
            LSTATUS status = RegDeleteTree(HKEY_CLASSES_ROOT, CategoryKey(rgcatid[i]).c_str());
            if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
                return FromWin32(status);
        }
        return S_OK;
    }

    HRESULT RegisterClassImplCategories(REFCLSID rclsid, ULONG cCategories,
                                        CATID rgcatid[]) override {
        return RegisterClassCategories(rclsid, kImplemented, cCategories, rgcatid);
    }
    HRESULT UnRegisterClassImplCategories(REFCLSID rclsid, ULONG cCategories,
                                          CATID rgcatid[]) override {
        return UnRegisterClassCategories(rclsid, kImplemented, cCategories, rgcatid);
    }
    HRESULT RegisterClassReqCategories(REFCLSID rclsid, ULONG cCategories,
                                       CATID rgcatid[]) override {
        return RegisterClassCategories(rclsid, kRequired, cCategories, rgcatid);
    }
    HRESULT UnRegisterClassReqCategories(REFCLSID rclsid, ULONG cCategories,
                                         CATID rgcatid[]) override {
        return UnRegisterClassCategories(rclsid, kRequired, cCategories, rgcatid);
    }

    // ---- ICatInformation ----

    HRESULT EnumCategories(LCID lcid, IEnumCATEGORYINFO** ppenumCategoryInfo) override {
        if (!ppenumCategoryInfo)
            return E_INVALIDARG;
        *ppenumCategoryInfo = nullptr;
        std::vector<GUID> catids;
        LSTATUS status = ListGuidSubkeys(kCategoriesKey, &catids);
        // A missing root key means that no category was ever registered, which gives an empty
        // enumeration rather than an error.
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
            return FromWin32(status);
        std::vector<CATEGORYINFO> infos;
        for (const auto& catid : catids) {
            CATEGORYINFO info{};
            info.catid = catid;
            // This is the locale asked for, even when FindDescription falls back to a text in
            // another one.
            info.lcid = lcid;
            std::u16string text;
            // A category without a usable description is still listed; its text stays empty
            // because info was zero-initialised.
            if (SUCCEEDED(FindDescription(catid, lcid, &text))) {
                // Longer texts are cut to 127 characters to leave room for the terminator.
                // GetCategoryDesc returns the text without this cut.
                size_t n = std::min<size_t>(text.size(), 127);
                std::char_traits<char16_t>::copy(info.szDescription, text.data(), n);
                info.szDescription[n] = 0;
            }
            infos.push_back(info);
        }
        return CEnumCATEGORYINFO::CreateInto(std::move(infos), ppenumCategoryInfo);
    }

    // On success the caller owns the string and frees it with CoTaskMemFree. Unlike
    // EnumCategories, a missing category or description is returned as an error.
    HRESULT GetCategoryDesc(REFCATID rcatid, LCID lcid, LPWSTR* pszDesc) override {
        if (!pszDesc)
            return E_INVALIDARG;
        *pszDesc = nullptr;
        std::u16string text;
        HRESULT hr = FindDescription(rcatid, lcid, &text);
        if (FAILED(hr))
            return hr;
        *pszDesc = CoTaskMemStrDup(text.c_str());
        return *pszDesc ? S_OK : E_OUTOFMEMORY;
    }

    HRESULT EnumClassesOfCategories(ULONG cImplemented, const CATID rgcatidImpl[], ULONG cRequired,
                                    const CATID rgcatidReq[], IEnumGUID** ppenumClsid) override {
        if (!ppenumClsid)
            return E_INVALIDARG;
        *ppenumClsid = nullptr;
        if (!ListsValid(cImplemented, rgcatidImpl, cRequired, rgcatidReq))
            return E_INVALIDARG;
        std::vector<GUID> classes, matching;
        LSTATUS status = ListGuidSubkeys(u"CLSID", &classes);
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
            return FromWin32(status);
        // Each class costs up to two further registry listings, one per test that is not switched
        // off by a count of -1.
        for (const auto& clsid : classes)
            if (ClassMatches(clsid, cImplemented, rgcatidImpl, cRequired, rgcatidReq))
                matching.push_back(clsid);
        return CEnumGUID::CreateInto(std::move(matching), ppenumClsid);
    }

    HRESULT IsClassOfCategories(REFCLSID rclsid, ULONG cImplemented, const CATID rgcatidImpl[],
                                ULONG cRequired, const CATID rgcatidReq[]) override {
        if (!ListsValid(cImplemented, rgcatidImpl, cRequired, rgcatidReq))
            return E_INVALIDARG;
        // Checked first because ClassMatches cannot tell an unknown class from one without
        // categories; with both counts -1 it would accept any CLSID.
        if (!ClassRegistered(rclsid))
            return REGDB_E_CLASSNOTREG;
        // S_FALSE is a success code, so callers must compare with S_OK; SUCCEEDED is true for both
        // answers.
        return ClassMatches(rclsid, cImplemented, rgcatidImpl, cRequired, rgcatidReq) ? S_OK
                                                                                      : S_FALSE;
    }

    HRESULT EnumImplCategoriesOfClass(REFCLSID rclsid, IEnumGUID** ppenumCatid) override {
        return EnumClassCategories(rclsid, kImplemented, ppenumCatid);
    }
    HRESULT EnumReqCategoriesOfClass(REFCLSID rclsid, IEnumGUID** ppenumCatid) override {
        return EnumClassCategories(rclsid, kRequired, ppenumCatid);
    }

private:
    static bool ListsValid(ULONG cImplemented, const CATID rgcatidImpl[], ULONG cRequired,
                           const CATID rgcatidReq[]) {
        // The -1 count has to be excluded explicitly, since as an unsigned number it is also
        // greater than 0 but needs no list.
        if (cImplemented != kAnyCount && cImplemented > 0 && !rgcatidImpl)
            return false;
        if (cRequired != kAnyCount && cRequired > 0 && !rgcatidReq)
            return false;
        return true;
    }

    // Any failure to open the class key counts as not registered, not only its absence.
    static bool ClassRegistered(REFCLSID clsid) {
        KeyHolder key;
        return RegOpenKeyEx(HKEY_CLASSES_ROOT, ClassKey(clsid).c_str(), 0, KEY_READ, key.put()) ==
               ERROR_SUCCESS;
    }

    // Membership is the mere existence of a subkey named after the category; no value is written.
    // RegCreateKeyEx opens a key that already exists, so repeating a registration is harmless, and
    // it creates missing parents, so a class key that was absent appears and ClassRegistered then
    // finds it.
    static HRESULT RegisterClassCategories(REFCLSID clsid, const char16_t* kind, ULONG count,
                                           CATID catids[]) {
        if (count > 0 && !catids)
            return E_INVALIDARG;
        for (ULONG i = 0; i < count; ++i) {
            std::u16string path =
                ClassKey(clsid) + u"\\" + kind + u"\\" + GuidToU16String(catids[i]);
            KeyHolder key;
            LSTATUS status =
                RegCreateKeyEx(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_ALL_ACCESS, nullptr, key.put(), nullptr);
            if (status != ERROR_SUCCESS)
                return FromWin32(status);
        }
        return S_OK;
    }

    static HRESULT UnRegisterClassCategories(REFCLSID clsid, const char16_t* kind, ULONG count,
                                             CATID catids[]) {
        if (count > 0 && !catids)
            return E_INVALIDARG;
        std::u16string listKey = ClassKey(clsid) + u"\\" + kind;
        for (ULONG i = 0; i < count; ++i) {
            std::u16string path = listKey + u"\\" + GuidToU16String(catids[i]);
            LSTATUS status = RegDeleteTree(HKEY_CLASSES_ROOT, path.c_str());
            if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
                return FromWin32(status);
        }
        // An emptied list goes too, so the class entry looks as it did before registration.
        std::vector<std::u16string> left;
        std::vector<std::u16string> values;
        // The list key goes only when it has neither subkeys nor values, so foreign entries,
        // including subkeys not named by a GUID, keep it alive. When the key is already missing,
        // the first listing fails and the rest is skipped. The outcome of this cleanup does not
        // affect the result.
        if (ListSubkeys(listKey, &left) == ERROR_SUCCESS && left.empty() &&
            ListValueNames(listKey, &values) == ERROR_SUCCESS && values.empty())
            RegDeleteKey(HKEY_CLASSES_ROOT, listKey.c_str());
        return S_OK;
    }

    static HRESULT EnumClassCategories(REFCLSID clsid, const char16_t* kind, IEnumGUID** ppenum) {
        if (!ppenum)
            return E_INVALIDARG;
        *ppenum = nullptr;
        if (!ClassRegistered(clsid))
            return REGDB_E_CLASSNOTREG;
        std::vector<GUID> catids;
        LSTATUS status = ListGuidSubkeys(ClassKey(clsid) + u"\\" + kind, &catids);
        // A registered class without this list gets an empty enumerator; only an unregistered
        // class is an error.
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
            return FromWin32(status);
        return CEnumGUID::CreateInto(std::move(catids), ppenum);
    }
};

class CategoryManagerFactory final : public ComObject<IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override {
        if (!ppvObject)
            return E_INVALIDARG;
        *ppvObject = nullptr;
        if (pUnkOuter)
            return CLASS_E_NOAGGREGATION;
        return QueryNewObject(MakeComObject<CategoryManager>(), riid, ppvObject);
    }
    // No lock count is kept, because the class is part of the platform itself and not a separately
    // loaded library.
    HRESULT LockServer(BOOL) override { return S_OK; }
};

}  // namespace

namespace tx::com_internal {

// Every successful request makes a new factory, which is interchangeable with earlier ones because
// it holds no state. The output is nulled before the class is compared, so callers also see null
// when the class is not built in.
HRESULT GetBuiltinClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    if (!ppv)
        return E_INVALIDARG;
    *ppv = nullptr;
    if (IsEqualGUID(rclsid, CLSID_StdComponentCategoriesMgr))
        return QueryNewObject(MakeComObject<CategoryManagerFactory>(), riid, ppv);
    return REGDB_E_CLASSNOTREG;
}

}  // namespace tx::com_internal
