// The registered servers of this machine (component categories and registry) and of a host
// (its OPC server list).
#include <algorithm>

#include "client/engine/server_data.h"
#include "opc/categories.h"
#include "platform/com/activation.h"
#include "platform/com/categories.h"
#include "platform/registry/registry.h"
#include "platform/types/taskmem.h"

namespace vistel {

namespace {

// Every CLSID of an enumerator, each once.
void CollectClasses(IEnumGUID* classes, std::vector<CLSID>* out) {
    // Covers an enumeration call that succeeded without handing out an enumerator. New classes are
    // appended to what out already holds, so one list can gather several categories without
    // duplicates.
    if (!classes)
        return;
    GUID g;
    ULONG got = 0;
    while (classes->Next(1, &g, &got) == S_OK && got == 1)
        if (std::find(out->begin(), out->end(), g) == out->end())
            out->push_back(g);
}

// The ProgIDs of the local classes implementing the category.
std::vector<std::u16string> LocalProgIds(ICatInformation* info, const CATID& category) {
    std::vector<std::u16string> progIds;
    ComPtr<IEnumGUID> classes;
    // One implemented category is asked for, and the 0 with null means no condition on required
    // categories.
    if (FAILED(info->EnumClassesOfCategories(1, &category, 0, nullptr, classes.put())))
        return progIds;
    std::vector<CLSID> clsids;
    CollectClasses(classes.Get(), &clsids);
    for (const CLSID& clsid : clsids) {
        LPOLESTR progId = nullptr;
        // A class without a registered ProgID is skipped.
        if (SUCCEEDED(ProgIDFromCLSID(clsid, &progId)) && progId)
            progIds.emplace_back(progId);
        CoTaskMemFree(progId);
    }
    return progIds;
}

// The keys directly under HKEY_CLASSES_ROOT that have an "OPC" subkey.
std::vector<std::u16string> KeysWithOpcSubkey() {
    std::vector<std::u16string> names;
    char16_t name[REG_MAX_KEY_NAME + 1];
    for (DWORD index = 0;; ++index) {
        // The length goes in as the buffer's size with the terminator and comes back as the name's
        // length without it. It must be set again on each pass, or a short name would shrink the
        // room for the next.
        DWORD length = REG_MAX_KEY_NAME + 1;
        if (RegEnumKeyEx(HKEY_CLASSES_ROOT, index, name, &length, nullptr, nullptr, nullptr,
                         nullptr) != ERROR_SUCCESS)
            break;
        std::u16string key(name, length);
        tx::registry::KeyHolder opc;
        // Opening the subkey is the test for its existence; opc lives for one pass only, so the
        // handles do not pile up.
        if (RegOpenKeyEx(HKEY_CLASSES_ROOT, (key + u"\\OPC").c_str(), 0, KEY_READ, opc.put()) ==
            ERROR_SUCCESS)
            names.push_back(key);
    }
    return names;
}

}  // namespace

LocalServers ListLocalServers() {
    LocalServers servers;
    ComPtr<ICatInformation> info;
    // Without the category manager both DA lists stay empty, while the registry keys below are
    // still read. Each category gets its own list, so a class implementing both appears in both.
    if (SUCCEEDED(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_ICatInformation, info.put_void())) &&
        info) {
        servers.da10 = LocalProgIds(info.Get(), CATID_OPCDAServer10);
        servers.da20 = LocalProgIds(info.Get(), CATID_OPCDAServer20);
    }
    servers.general = KeysWithOpcSubkey();
    return servers;
}

HRESULT ListServers(const std::u16string& host, std::vector<RegisteredServer>* servers) {
    servers->clear();
    ComPtr<IOPCServerList> list;
    HRESULT hr = GetServerList(host, &list);
    if (FAILED(hr))
        return hr;
    CATID categories[2] = {CATID_OPCDAServer10, CATID_OPCDAServer20};
    std::vector<CLSID> found;
    // Both categories feed the same list: a server in both is kept once, at its DA 1.0 place. A
    // category that cannot be enumerated adds nothing and does not stop the other, so S_OK with no
    // servers is possible.
    for (CATID& category : categories) {
        ComPtr<IEnumGUID> classes;
        if (SUCCEEDED(list->EnumClassesOfCategories(1, &category, 0, nullptr, classes.put())))
            CollectClasses(classes.Get(), &found);
    }
    for (const CLSID& clsid : found) {
        LPOLESTR progId = nullptr, userType = nullptr;
        if (SUCCEEDED(list->GetClassDetails(clsid, &progId, &userType)))
            servers->push_back({progId ? progId : u"", clsid, userType ? userType : u""});
        // Both strings are the caller's to free, and they start as null in case the call fails.
        CoTaskMemFree(progId);
        CoTaskMemFree(userType);
    }
    return S_OK;
}

}  // namespace vistel
