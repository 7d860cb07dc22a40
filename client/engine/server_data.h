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

// --- server tools ----------------------------------------------------------------------------

// The status page's text: the ProgID, the remote machine (when there is one), then what one
// GetStatus call reports (times in local time as "hh:mm:ss:mmm"), or "Unable to determine
// status" when the server does not answer.
std::u16string ServerStatusText(CVServer& server);

// An error code typed by the user: decimal digits, or one "x" with decimal digits before it and
// hexadecimal digits after it, read as hexadecimal from the start (a leading "0x" skipped).
// False for any other text and for a value beyond 32 bits.
bool ParseErrorCode(const std::u16string& text, DWORD* code);
// "0x%08X".
std::u16string ErrorCodeText(DWORD code);

// A group's state as IOPCGroupStateMgt::GetState reports it.
struct GroupState {
    std::u16string name;
    DWORD updateRate = 0;
    LONG timeBias = 0;
    float percentDeadband = 0.0f;
    DWORD lcid = 0;
    bool active = false;
};

// The names of the server's groups in the scope (OPC_ENUM_PRIVATE, _PUBLIC or _ALL), from a
// string enumerator or, byObject, from the state of each group object of an object enumerator.
// S_FALSE (and no names) when the server has no groups in the scope.
HRESULT EnumerateGroups(const CVServer& server, OPCENUMSCOPE scope, bool byObject,
                        std::vector<std::u16string>* names);
// The state of the server's group of this name (GetGroupByName, then GetState).
HRESULT GetGroupState(const CVServer& server, const std::u16string& name, GroupState* state);

}  // namespace vistel
