// What servers tell about themselves, as plain data: the registered servers of this machine or
// of a host, a server's address space (browsing) and its items' properties. Every call is a
// plain request on the calling thread; errors come back as the server's HRESULT.
#pragma once

#include <string>
#include <vector>

#include "client/engine/engine.h"

namespace vistel {

// --- registered servers ----------------------------------------------------------------------

// The three roots of the registered-server tree, from this machine's registry: the ProgIDs of
// the classes implementing the OPC DA 1.0 and 2.0 categories (through the component category
// manager), and the keys under HKEY_CLASSES_ROOT that have an "OPC" subkey. A root whose source
// is missing stays empty.
struct LocalServers {
    std::vector<std::u16string> da10;
    std::vector<std::u16string> da20;
    std::vector<std::u16string> general;
};
LocalServers ListLocalServers();

// One server named by a host's OPC server list.
struct RegisteredServer {
    std::u16string progID;
    CLSID clsid{};
    std::u16string userType;
};
// The OPC DA 1.0 and 2.0 servers of a host (empty: this machine) from its machine service's
// IOPCServerList, each once, in the order the list names them. A class whose details the list
// cannot give is left out.
HRESULT ListServers(const std::u16string& host, std::vector<RegisteredServer>* servers);

// --- browsing --------------------------------------------------------------------------------

// What BrowseOPCItemIDs is asked for: a name filter (empty: all), a data type (VT_EMPTY: any)
// and access rights (0: any).
struct BrowseFilter {
    std::u16string name;
    VARTYPE dataType = VT_EMPTY;
    DWORD accessRights = 0;
};

// The browse position of one server connection (IOPCBrowseServerAddressSpace). Every call
// returns E_NOINTERFACE when the server offers no browsing. The browser keeps the interface,
// so it stays usable while the server object is alive.
class CVBrowser {
public:
    explicit CVBrowser(const CVServer& server) : browse_(server.browse) {}

    bool available() const { return static_cast<bool>(browse_); }

    HRESULT Organization(OPCNAMESPACETYPE* type);
    // Names below the current position: branches, leaves, or the flat list of every item ID
    // at and below it. A success without an enumerator gives E_FAIL: the server answered
    // nothing usable.
    HRESULT Branches(const std::u16string& filter, std::vector<std::u16string>* names);
    HRESULT Leaves(const BrowseFilter& filter, std::vector<std::u16string>* names);
    HRESULT Flat(const BrowseFilter& filter, std::vector<std::u16string>* names);

    HRESULT Down(const std::u16string& branch);
    HRESULT Up();
    // To the branch with this item ID; an empty ID is the root.
    HRESULT To(const std::u16string& itemID);
    // To the root: OPC_BROWSE_TO with an empty ID, or, when the server refuses that, up until
    // it fails.
    HRESULT ToRoot();
    // The item ID of a leaf (or branch) name at the current position.
    HRESULT ItemID(const std::u16string& name, std::u16string* itemID);

private:
    HRESULT Names(OPCBROWSETYPE type, const BrowseFilter& filter,
                  std::vector<std::u16string>* names);

    ComPtr<IOPCBrowseServerAddressSpace> browse_;
};

// --- item properties -------------------------------------------------------------------------

struct ItemProperty {
    DWORD id = 0;
    std::u16string description;
    VARTYPE dataType = VT_EMPTY;
    HRESULT valueError = E_FAIL;  // the property's value: valid when this succeeded
    VariantValue value;
    HRESULT itemIDError = E_FAIL;  // the property's own item ID: valid when this succeeded
    std::u16string itemID;
};

struct ItemProperties {
    HRESULT valuesResult = E_FAIL;   // GetItemProperties as a whole
    HRESULT itemIDsResult = E_FAIL;  // LookupItemIDs as a whole (E_FAIL when not asked for)
    std::vector<ItemProperty> list;
};

// The properties of an item (IOPCItemProperties): QueryAvailableProperties, then the values
// (GetItemProperties) and, with lookupItemIDs, their item IDs (LookupItemIDs). The result is the
// first call's; a failure of the second or third call is also each property's error. Without
// properties, neither of the other calls is made.
HRESULT GetItemProperties(const CVServer& server, const std::u16string& itemID, bool lookupItemIDs,
                          ItemProperties* properties);

}  // namespace vistel
