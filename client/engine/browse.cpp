// Browsing a server's address space and reading its items' properties.
#include "client/engine/server_data.h"
#include "platform/types/taskmem.h"

namespace vistel {

namespace {

// Every string of an enumerator.
std::vector<std::u16string> Strings(IEnumString* e) {
    std::vector<std::u16string> out;
    for (;;) {
        LPOLESTR s = nullptr;
        ULONG got = 0;
        // Asks for one string per call, so S_FALSE at the end and a failing enumerator stop the
        // loop alike, and the strings read so far are still returned. CoTaskMemFree accepts null,
        // so s needs no test.
        if (e->Next(1, &s, &got) != S_OK || got != 1) {
            CoTaskMemFree(s);
            break;
        }
        out.emplace_back(s ? s : u"");
        CoTaskMemFree(s);
    }
    return out;
}

// A server whose branches never end is cut off when going up to the root.
constexpr int kMaxDepth = 256;

}  // namespace

HRESULT CVBrowser::Organization(OPCNAMESPACETYPE* type) {
    if (!browse_)
        return E_NOINTERFACE;
    return browse_->QueryOrganization(type);
}

// Serves Branches, Leaves and Flat, which differ only in browse type and filter. The list is
// cleared first, so it is empty after a failure. On success the server's own code is passed on, so
// a caller may see S_FALSE as well as S_OK.
HRESULT CVBrowser::Names(OPCBROWSETYPE type, const BrowseFilter& filter,
                         std::vector<std::u16string>* names) {
    names->clear();
    if (!browse_)
        return E_NOINTERFACE;
    ComPtr<IEnumString> e;
    HRESULT hr = browse_->BrowseOPCItemIDs(type, filter.name.c_str(), filter.dataType,
                                           filter.accessRights, e.put());
    if (FAILED(hr))
        return hr;
    // A success code without an enumerator counts as a failure, since Strings dereferences it.
    if (!e)
        return E_FAIL;
    *names = Strings(e.Get());
    return hr;
}

HRESULT CVBrowser::Branches(const std::u16string& filter, std::vector<std::u16string>* names) {
    return Names(OPC_BRANCH, BrowseFilter{filter}, names);
}

HRESULT CVBrowser::Leaves(const BrowseFilter& filter, std::vector<std::u16string>* names) {
    return Names(OPC_LEAF, filter, names);
}

HRESULT CVBrowser::Flat(const BrowseFilter& filter, std::vector<std::u16string>* names) {
    return Names(OPC_FLAT, filter, names);
}

HRESULT CVBrowser::Down(const std::u16string& branch) {
    if (!browse_)
        return E_NOINTERFACE;
    return browse_->ChangeBrowsePosition(OPC_BROWSE_DOWN, branch.c_str());
}

// Going up needs no name, so the string is empty. ToRoot relies on this call failing at the root.
HRESULT CVBrowser::Up() {
    if (!browse_)
        return E_NOINTERFACE;
    return browse_->ChangeBrowsePosition(OPC_BROWSE_UP, u"");
}

HRESULT CVBrowser::To(const std::u16string& itemID) {
    if (!browse_)
        return E_NOINTERFACE;
    return browse_->ChangeBrowsePosition(OPC_BROWSE_TO, itemID.c_str());
}

// Tries a direct jump with an empty item ID first. If that is refused, it goes up step by step and
// takes the first failing step as the sign of the root: from three levels down, three steps
// succeed and the fourth fails.
HRESULT CVBrowser::ToRoot() {
    if (!browse_)
        return E_NOINTERFACE;
    if (SUCCEEDED(To(u"")))
        return S_OK;
    // From 255 levels down the 256th step fails and gives S_OK; from 256 levels every step
    // succeeds and the loop runs out into E_FAIL.
    for (int i = 0; i < kMaxDepth; ++i)
        if (FAILED(Up()))
            return S_OK;
    return E_FAIL;
}

HRESULT CVBrowser::ItemID(const std::u16string& name, std::u16string* itemID) {
    if (!browse_)
        return E_NOINTERFACE;
    std::u16string copy = name;
    LPWSTR id = nullptr;
    HRESULT hr = browse_->GetItemID(copy.data(), &id);
    // Assigning a null pointer to a u16string is undefined, so success without a string becomes a
    // failure. *itemID keeps its old content on failure.
    if (SUCCEEDED(hr) && !id)
        hr = E_FAIL;
    if (SUCCEEDED(hr))
        *itemID = id;
    CoTaskMemFree(id);
    return hr;
}

// Only the first server call decides the return value. The value and item ID calls leave their
// codes in *out, for the whole call and per property, so the list of properties survives when they
// fail.
HRESULT GetItemProperties(const CVServer& server, const std::u16string& itemID, bool lookupItemIDs,
                          ItemProperties* out) {
    *out = ItemProperties{};
    std::vector<ItemProperty>* properties = &out->list;
    ComPtr<IOPCItemProperties> props = server.itemProperties;
    if (!props)
        return E_NOINTERFACE;
    std::u16string id = itemID;
    DWORD count = 0;
    DWORD* ids = nullptr;
    LPWSTR* descriptions = nullptr;
    VARTYPE* types = nullptr;
    HRESULT hr = props->QueryAvailableProperties(id.data(), &count, &ids, &descriptions, &types);
    if (FAILED(hr)) {
        CoTaskMemFree(ids);
        CoTaskMemFree(descriptions);
        CoTaskMemFree(types);
        return hr;
    }
    // Both later calls take the ids, so without them the count drops to 0 and the list stays
    // empty.
    if (!ids)
        count = 0;
    properties->resize(count);
    for (DWORD i = 0; i < count; ++i) {
        ItemProperty& p = (*properties)[i];
        p.id = ids[i];
        if (descriptions && descriptions[i])
            p.description = descriptions[i];
        p.dataType = types ? types[i] : VT_EMPTY;
        // Each string is a separate allocation, freed once copied; the array that held the
        // pointers goes after the loop.
        if (descriptions)
            CoTaskMemFree(descriptions[i]);
    }
    CoTaskMemFree(descriptions);
    CoTaskMemFree(types);
    if (count > 0) {
        VARIANT* values = nullptr;
        HRESULT* errors = nullptr;
        HRESULT vhr = props->GetItemProperties(id.data(), count, ids, &values, &errors);
        out->valuesResult = vhr;
        for (DWORD i = 0; i < count; ++i) {
            ItemProperty& p = (*properties)[i];
            // A failed call marks every property with its code; otherwise each takes its own, and
            // a missing error array counts as E_FAIL.
            p.valueError = FAILED(vhr) ? vhr : (errors ? errors[i] : E_FAIL);
            if (SUCCEEDED(p.valueError) && values)
                p.value = VariantValue(values[i]);
            // Cleared even when the property has an error, because freeing the outer array would
            // not release a string or array held by an entry.
            if (values)
                VariantClear(&values[i]);
        }
        CoTaskMemFree(values);
        CoTaskMemFree(errors);
    }
    if (count > 0 && lookupItemIDs) {
        LPWSTR* itemIDs = nullptr;
        HRESULT* errors = nullptr;
        HRESULT lhr = props->LookupItemIDs(id.data(), count, ids, &itemIDs, &errors);
        out->itemIDsResult = lhr;
        for (DWORD i = 0; i < count; ++i) {
            ItemProperty& p = (*properties)[i];
            p.itemIDError = FAILED(lhr) ? lhr : (errors ? errors[i] : E_FAIL);
            if (SUCCEEDED(p.itemIDError) && itemIDs && itemIDs[i])
                p.itemID = itemIDs[i];
            if (itemIDs)
                CoTaskMemFree(itemIDs[i]);
        }
        CoTaskMemFree(itemIDs);
        CoTaskMemFree(errors);
    }
    // Kept until here because LookupItemIDs takes the same ids as the value call.
    CoTaskMemFree(ids);
    return hr;
}

}  // namespace vistel
