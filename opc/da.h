// OPC Data Access 1.0a and 2.0 custom interfaces: server, groups, items, synchronous and
// asynchronous I/O, the 2.0 data callback, browsing and item properties, with their structures,
// enumerations and constants.
//
// Memory rules: every array, string or structure an [out] parameter returns is allocated by the
// callee with CoTaskMemAlloc and freed by the caller with CoTaskMemFree, nested strings, blobs
// and VARIANTs included (VariantClear for the VARIANTs first). [in] arrays stay the caller's.
#pragma once

#include "opc/common.h"
#include "opc/errors.h"
#include "platform/com/enumerators.h"
#include "platform/com/unknown.h"
#include "platform/types/filetime.h"
#include "platform/types/variant.h"

// Handles: a client's for its groups and items, the server's for its groups and items.
using OPCHANDLE = DWORD;

enum OPCDATASOURCE : DWORD {
    OPC_DS_CACHE = 1,
    OPC_DS_DEVICE = 2,
};

enum OPCBROWSETYPE : DWORD {
    OPC_BRANCH = 1,
    OPC_LEAF = 2,
    OPC_FLAT = 3,
};

// The shape of the server's address space (the name keeps the standard's spelling).
enum OPCNAMESPACETYPE : DWORD {
    OPC_NS_HIERARCHIAL = 1,
    OPC_NS_FLAT = 2,
};

enum OPCBROWSEDIRECTION : DWORD {
    OPC_BROWSE_UP = 1,
    OPC_BROWSE_DOWN = 2,
    OPC_BROWSE_TO = 3,
};

enum OPCEUTYPE : DWORD {
    OPC_NOENUM = 0,
    OPC_ANALOG = 1,
    OPC_ENUMERATED = 2,
};

enum OPCSERVERSTATE : DWORD {
    OPC_STATUS_RUNNING = 1,
    OPC_STATUS_FAILED = 2,
    OPC_STATUS_NOCONFIG = 3,
    OPC_STATUS_SUSPENDED = 4,
    OPC_STATUS_TEST = 5,
};

enum OPCENUMSCOPE : DWORD {
    OPC_ENUM_PRIVATE_CONNECTIONS = 1,
    OPC_ENUM_PUBLIC_CONNECTIONS = 2,
    OPC_ENUM_ALL_CONNECTIONS = 3,
    OPC_ENUM_PRIVATE = 4,
    OPC_ENUM_PUBLIC = 5,
    OPC_ENUM_ALL = 6,
};

// Access rights of an item.
constexpr DWORD OPC_READABLE = 1;
constexpr DWORD OPC_WRITEABLE = 2;

// Quality word: bits 7-6 quality, 5-2 substatus, 1-0 limit; the high byte is the vendor's.
constexpr WORD OPC_QUALITY_MASK = 0xC0;
constexpr WORD OPC_STATUS_MASK = 0xFC;
constexpr WORD OPC_LIMIT_MASK = 0x03;

constexpr WORD OPC_QUALITY_BAD = 0x00;
constexpr WORD OPC_QUALITY_UNCERTAIN = 0x40;
constexpr WORD OPC_QUALITY_GOOD = 0xC0;

constexpr WORD OPC_QUALITY_CONFIG_ERROR = 0x04;
constexpr WORD OPC_QUALITY_NOT_CONNECTED = 0x08;
constexpr WORD OPC_QUALITY_DEVICE_FAILURE = 0x0C;
constexpr WORD OPC_QUALITY_SENSOR_FAILURE = 0x10;
constexpr WORD OPC_QUALITY_LAST_KNOWN = 0x14;
constexpr WORD OPC_QUALITY_COMM_FAILURE = 0x18;
constexpr WORD OPC_QUALITY_OUT_OF_SERVICE = 0x1C;

constexpr WORD OPC_QUALITY_LAST_USABLE = 0x44;
constexpr WORD OPC_QUALITY_SENSOR_CAL = 0x50;
constexpr WORD OPC_QUALITY_EGU_EXCEEDED = 0x54;
constexpr WORD OPC_QUALITY_SUB_NORMAL = 0x58;

constexpr WORD OPC_QUALITY_LOCAL_OVERRIDE = 0xD8;

constexpr WORD OPC_LIMIT_OK = 0x00;
constexpr WORD OPC_LIMIT_LOW = 0x01;
constexpr WORD OPC_LIMIT_HIGH = 0x02;
constexpr WORD OPC_LIMIT_CONST = 0x03;

// Item property IDs of IOPCItemProperties.
constexpr DWORD OPC_PROP_CDT = 1;       // canonical data type
constexpr DWORD OPC_PROP_VALUE = 2;     // value
constexpr DWORD OPC_PROP_QUALITY = 3;   // quality
constexpr DWORD OPC_PROP_TIME = 4;      // timestamp
constexpr DWORD OPC_PROP_RIGHTS = 5;    // access rights
constexpr DWORD OPC_PROP_SCANRATE = 6;  // server scan rate

// The clipboard format names of the OPC 1.0 data streams (see opc/streams.h).
inline constexpr char16_t kOPCSTMFORMATDATA[] = u"OPCSTMFORMATDATA";
inline constexpr char16_t kOPCSTMFORMATDATATIME[] = u"OPCSTMFORMATDATATIME";
inline constexpr char16_t kOPCSTMFORMATWRITECOMPLETE[] = u"OPCSTMFORMATWRITECOMPLETE";

struct OPCITEMDEF {
    LPWSTR szAccessPath;  // may be null
    LPWSTR szItemID;
    BOOL bActive;
    OPCHANDLE hClient;
    DWORD dwBlobSize;
    BYTE* pBlob;
    VARTYPE vtRequestedDataType;  // VT_EMPTY: the item's canonical type
    WORD wReserved;
};

struct OPCITEMRESULT {
    OPCHANDLE hServer;
    VARTYPE vtCanonicalDataType;
    WORD wReserved;
    DWORD dwAccessRights;  // OPC_READABLE | OPC_WRITEABLE
    DWORD dwBlobSize;
    BYTE* pBlob;  // CoTaskMemAlloc'd or null
};

struct OPCITEMSTATE {
    OPCHANDLE hClient;
    FILETIME ftTimeStamp;
    WORD wQuality;
    WORD wReserved;
    VARIANT vDataValue;
};

struct OPCITEMATTRIBUTES {
    LPWSTR szAccessPath;  // CoTaskMemAlloc'd or null
    LPWSTR szItemID;      // CoTaskMemAlloc'd
    BOOL bActive;
    OPCHANDLE hClient;
    OPCHANDLE hServer;
    DWORD dwAccessRights;
    DWORD dwBlobSize;
    BYTE* pBlob;
    VARTYPE vtRequestedDataType;
    VARTYPE vtCanonicalDataType;
    OPCEUTYPE dwEUType;
    VARIANT vEUInfo;
};

struct OPCSERVERSTATUS {
    FILETIME ftStartTime;
    FILETIME ftCurrentTime;
    FILETIME ftLastUpdateTime;
    OPCSERVERSTATE dwServerState;
    DWORD dwGroupCount;
    DWORD dwBandWidth;
    WORD wMajorVersion;
    WORD wMinorVersion;
    WORD wBuildNumber;
    WORD wReserved;
    LPWSTR szVendorInfo;  // CoTaskMemAlloc'd
};

// {39C13A4D-011E-11D0-9675-0020AFD8ADB3}
inline constexpr IID IID_IOPCServer = {
    0x39C13A4D, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
// {39C13A4E-011E-11D0-9675-0020AFD8ADB3}
inline constexpr IID IID_IOPCServerPublicGroups = {
    0x39C13A4E, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
// {39C13A4F-011E-11D0-9675-0020AFD8ADB3}
inline constexpr IID IID_IOPCBrowseServerAddressSpace = {
    0x39C13A4F, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
// {39C13A50-011E-11D0-9675-0020AFD8ADB3}
inline constexpr IID IID_IOPCGroupStateMgt = {
    0x39C13A50, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
// {39C13A51-011E-11D0-9675-0020AFD8ADB3}
inline constexpr IID IID_IOPCPublicGroupStateMgt = {
    0x39C13A51, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
// {39C13A52-011E-11D0-9675-0020AFD8ADB3}
inline constexpr IID IID_IOPCSyncIO = {
    0x39C13A52, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
// {39C13A53-011E-11D0-9675-0020AFD8ADB3}
inline constexpr IID IID_IOPCAsyncIO = {
    0x39C13A53, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
// {39C13A54-011E-11D0-9675-0020AFD8ADB3}
inline constexpr IID IID_IOPCItemMgt = {
    0x39C13A54, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
// {39C13A55-011E-11D0-9675-0020AFD8ADB3}
inline constexpr IID IID_IEnumOPCItemAttributes = {
    0x39C13A55, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
// {39C13A70-011E-11D0-9675-0020AFD8ADB3}
inline constexpr IID IID_IOPCDataCallback = {
    0x39C13A70, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
// {39C13A71-011E-11D0-9675-0020AFD8ADB3}
inline constexpr IID IID_IOPCAsyncIO2 = {
    0x39C13A71, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
// {39C13A72-011E-11D0-9675-0020AFD8ADB3}
inline constexpr IID IID_IOPCItemProperties = {
    0x39C13A72, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};

// The server object of one client connection.
class IOPCServer : public IUnknown {
public:
    // Creates a group. szName empty: the server chooses a unique name. pTimeBias and
    // pPercentDeadband may be null (server defaults). *phServerGroup: the group's server
    // handle; *pRevisedUpdateRate: the rate the server will use (OPC_S_UNSUPPORTEDRATE when it
    // differs from the requested one); *ppUnk: the group's riid interface.
    virtual HRESULT AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                             OPCHANDLE hClientGroup, LONG* pTimeBias, FLOAT* pPercentDeadband,
                             DWORD dwLCID, OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate,
                             REFIID riid, LPUNKNOWN* ppUnk) = 0;
    virtual HRESULT GetErrorString(HRESULT dwError, LCID dwLocale, LPWSTR* ppString) = 0;
    virtual HRESULT GetGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) = 0;
    // *ppServerStatus and its szVendorInfo are CoTaskMemAlloc'd.
    virtual HRESULT GetStatus(OPCSERVERSTATUS** ppServerStatus) = 0;
    // OPC_S_INUSE when the client still holds the group and bForce is FALSE.
    virtual HRESULT RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) = 0;
    // riid IID_IEnumString (group names) or IID_IEnumUnknown (group objects); S_FALSE when
    // the enumerator is empty.
    virtual HRESULT CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, LPUNKNOWN* ppUnk) = 0;
};
TX_DECLARE_IID(IOPCServer, IUnknown, IID_IOPCServer);

class IOPCServerPublicGroups : public IUnknown {
public:
    virtual HRESULT GetPublicGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) = 0;
    virtual HRESULT RemovePublicGroup(OPCHANDLE hServerGroup, BOOL bForce) = 0;
};
TX_DECLARE_IID(IOPCServerPublicGroups, IUnknown, IID_IOPCServerPublicGroups);

class IOPCBrowseServerAddressSpace : public IUnknown {
public:
    virtual HRESULT QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) = 0;
    virtual HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection,
                                         LPCWSTR szString) = 0;
    // dwBrowseFilterType OPC_BRANCH, OPC_LEAF or OPC_FLAT; S_FALSE with an empty enumerator.
    virtual HRESULT BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                                     VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                                     LPENUMSTRING* ppIEnumString) = 0;
    // The fully qualified item ID of a name at the browse position; *szItemID CoTaskMemAlloc'd.
    virtual HRESULT GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) = 0;
    virtual HRESULT BrowseAccessPaths(LPCWSTR szItemID, LPENUMSTRING* ppIEnumString) = 0;
};
TX_DECLARE_IID(IOPCBrowseServerAddressSpace, IUnknown, IID_IOPCBrowseServerAddressSpace);

class IOPCItemProperties : public IUnknown {
public:
    // Three CoTaskMemAlloc'd arrays of *pdwCount entries (descriptions CoTaskMemAlloc'd too).
    virtual HRESULT QueryAvailableProperties(LPWSTR szItemID, DWORD* pdwCount,
                                             DWORD** ppPropertyIDs, LPWSTR** ppDescriptions,
                                             VARTYPE** ppvtDataTypes) = 0;
    virtual HRESULT GetItemProperties(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                                      VARIANT** ppvData, HRESULT** ppErrors) = 0;
    virtual HRESULT LookupItemIDs(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                                  LPWSTR** ppszNewItemIDs, HRESULT** ppErrors) = 0;
};
TX_DECLARE_IID(IOPCItemProperties, IUnknown, IID_IOPCItemProperties);

class IOPCGroupStateMgt : public IUnknown {
public:
    // *ppName CoTaskMemAlloc'd.
    virtual HRESULT GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                             FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup,
                             OPCHANDLE* phServerGroup) = 0;
    // Every in pointer may be null (that setting stays); pRevisedUpdateRate is required.
    virtual HRESULT SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive,
                             LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD* pLCID,
                             OPCHANDLE* phClientGroup) = 0;
    virtual HRESULT SetName(LPCWSTR szName) = 0;
    virtual HRESULT CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) = 0;
};
TX_DECLARE_IID(IOPCGroupStateMgt, IUnknown, IID_IOPCGroupStateMgt);

class IOPCPublicGroupStateMgt : public IUnknown {
public:
    virtual HRESULT GetState(BOOL* pPublic) = 0;
    virtual HRESULT MoveToPublic() = 0;
};
TX_DECLARE_IID(IOPCPublicGroupStateMgt, IUnknown, IID_IOPCPublicGroupStateMgt);

// Item management of a group. Per-item results come in CoTaskMemAlloc'd arrays of dwCount
// entries; the call returns S_FALSE when any item failed.
class IOPCItemMgt : public IUnknown {
public:
    virtual HRESULT AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                             HRESULT** ppErrors) = 0;
    virtual HRESULT ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                                  OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) = 0;
    virtual HRESULT RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) = 0;
    virtual HRESULT SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive,
                                   HRESULT** ppErrors) = 0;
    virtual HRESULT SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient,
                                     HRESULT** ppErrors) = 0;
    virtual HRESULT SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes,
                                 HRESULT** ppErrors) = 0;
    // riid IID_IEnumOPCItemAttributes.
    virtual HRESULT CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk) = 0;
};
TX_DECLARE_IID(IOPCItemMgt, IUnknown, IID_IOPCItemMgt);

class IEnumOPCItemAttributes : public IUnknown {
public:
    // *ppItemArray: one CoTaskMemAlloc'd array of up to celt entries (null when none).
    virtual HRESULT Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray, ULONG* pceltFetched) = 0;
    virtual HRESULT Skip(ULONG celt) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumOPCItemAttributes** ppEnumItemAttributes) = 0;
};
TX_DECLARE_IID(IEnumOPCItemAttributes, IUnknown, IID_IEnumOPCItemAttributes);

class IOPCSyncIO : public IUnknown {
public:
    // *ppItemValues: CoTaskMemAlloc'd array of dwCount states.
    virtual HRESULT Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                         OPCITEMSTATE** ppItemValues, HRESULT** ppErrors) = 0;
    virtual HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                          HRESULT** ppErrors) = 0;
};
TX_DECLARE_IID(IOPCSyncIO, IUnknown, IID_IOPCSyncIO);

// OPC 1.0 asynchronous I/O; completions arrive as data streams at the IAdviseSink advised
// with IDataObject::DAdvise, whose connection number dwConnection names.
class IOPCAsyncIO : public IUnknown {
public:
    virtual HRESULT Read(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD dwCount,
                         OPCHANDLE* phServer, DWORD* pTransactionID, HRESULT** ppErrors) = 0;
    virtual HRESULT Write(DWORD dwConnection, DWORD dwCount, OPCHANDLE* phServer,
                          VARIANT* pItemValues, DWORD* pTransactionID, HRESULT** ppErrors) = 0;
    virtual HRESULT Refresh(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD* pTransactionID) = 0;
    virtual HRESULT Cancel(DWORD dwTransactionID) = 0;
};
TX_DECLARE_IID(IOPCAsyncIO, IUnknown, IID_IOPCAsyncIO);

// OPC 2.0 asynchronous I/O; completions arrive at the group's IOPCDataCallback.
class IOPCAsyncIO2 : public IUnknown {
public:
    virtual HRESULT Read(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID,
                         DWORD* pdwCancelID, HRESULT** ppErrors) = 0;
    virtual HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                          DWORD dwTransactionID, DWORD* pdwCancelID, HRESULT** ppErrors) = 0;
    virtual HRESULT Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD* pdwCancelID) = 0;
    virtual HRESULT Cancel2(DWORD dwCancelID) = 0;
    virtual HRESULT SetEnable(BOOL bEnable) = 0;
    virtual HRESULT GetEnable(BOOL* pbEnable) = 0;
};
TX_DECLARE_IID(IOPCAsyncIO2, IUnknown, IID_IOPCAsyncIO2);

// Client side: the sink advised on a group's IConnectionPointContainer. The arrays belong to
// the server; the sink copies what it keeps.
class IOPCDataCallback : public IUnknown {
public:
    // dwTransid 0 for a subscription update, the client's id for a Refresh2 answer.
    virtual HRESULT OnDataChange(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                                 HRESULT hrMastererror, DWORD dwCount, OPCHANDLE* phClientItems,
                                 VARIANT* pvValues, WORD* pwQualities, FILETIME* pftTimeStamps,
                                 HRESULT* pErrors) = 0;
    virtual HRESULT OnReadComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                                   HRESULT hrMastererror, DWORD dwCount, OPCHANDLE* phClientItems,
                                   VARIANT* pvValues, WORD* pwQualities, FILETIME* pftTimeStamps,
                                   HRESULT* pErrors) = 0;
    virtual HRESULT OnWriteComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMastererr,
                                    DWORD dwCount, OPCHANDLE* pClienthandles, HRESULT* pErrors) = 0;
    virtual HRESULT OnCancelComplete(DWORD dwTransid, OPCHANDLE hGroup) = 0;
};
TX_DECLARE_IID(IOPCDataCallback, IUnknown, IID_IOPCDataCallback);
