// The test client's engine: a project of OPC server connections (CVDocument, CVServer), their
// groups (CVGroup) and items (CVItem), the notification objects that carry values in
// (CVAdviseSink, CVDataCallback), item operations, and the event log contract (LogEvent).
//
// Client handles: OPC handles are 32 bits, so a group or item is not given to the server as its
// address but as a 32-bit number that names it in a process-wide table (never reused while the
// process runs). A handle coming back in a notification is looked up there; one that names no
// live group, or no live item of that group, is ignored.
#pragma once

#include <atomic>
#include <cstdarg>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "opc/opc.h"
#include "platform/com/com.h"
#include "platform/types/sync.h"
#include "platform/types/variant.h"

namespace vistel {

class CVDocument;
class CVServer;
class CVGroup;
class CVItem;
class CVAdviseSink;
class CVDataCallback;
class CVShutdownSink;

// Update notification kinds of a group.
enum : DWORD {
    kUpdateOpc10NoTime = 0,
    kUpdateOpc10Time = 1,
    kUpdateOpc20 = 2,
};

// Document change hints for the views.
enum : UINT {
    kHintServerAdded = 1000,
    kHintServerRemoved = 1001,
    kHintNoSelection = 1002,
    kHintGroupAdded = 1020,
    kHintGroupRemoved = 1021,
    kHintItemsRemoved = 1022,
    kHintServerAddedConnected = 1023,
    kHintItemsAdded = 1040,
    kHintItemChanged = 1042,
    kHintProjectLoaded = 1060,
    kHintProjectUnloaded = 1061,
    kHintStatesChanged = 1062,
};

// Message the shutdown sink posts to the main window.
constexpr UINT kMsgServerShutdown = 0x0400 + 4;  // WM_USER + 4

enum class EventKind { Information, Error };

// What the engine needs of the windows (the main window, or a command-line front end). Every
// method may be called from any thread unless stated; the default does nothing.
class CVHost {
public:
    virtual ~CVHost() = default;
    virtual void LogEvent(EventKind kind, const std::u16string& text) {
        (void)kind;
        (void)text;
    }
    // The same with the message's number; the default passes it on to LogEvent.
    virtual void LogEventId(UINT id, EventKind kind, const std::u16string& text) {
        (void)id;
        LogEvent(kind, text);
    }
    // The status bar text (a background operation's caption, then "Ready").
    virtual void SetStatusText(const std::u16string& text) { (void)text; }
    // The server asked its clients to disconnect (WM_USER + 4 to the main window).
    virtual void PostServerShutdown(CVServer* server) { (void)server; }
    // The total count of item objects changed by delta.
    virtual void ItemCountChanged(int delta) { (void)delta; }
    // Called on the waiting thread while a background operation runs: dispatch one pending
    // window message, if any.
    virtual void PumpMessage() {}
    // Document change hint (called on the thread that made the change).
    virtual void UpdateViews(UINT hint, void* object) {
        (void)hint;
        (void)object;
    }
    // An item received a value (notification thread or the thread of a read), after its lock
    // was released.
    virtual void ItemChanged(CVItem* item) { (void)item; }
    // Message boxes of the engine's rules (CSV import, data type changes).
    virtual void MessageBox(const std::u16string& text) { (void)text; }
};

// The host that receives log lines and messages; null (the default) drops them.
void SetHost(CVHost* host);
CVHost* Host();

// The OPC server list of a host (empty: this machine), from its machine service.
HRESULT GetServerList(const std::u16string& host, ComPtr<IOPCServerList>* list);

// Formats the string-table text of id with printf-style arguments (%s takes a const char16_t*,
// %d an int, %08X an unsigned) into at most 512 characters.
std::u16string FormatMessage(UINT id, ...);
std::u16string FormatMessageV(UINT id, va_list args);
// Formats message id and hands it to the host's event log: 15000-15999 information, 16000-16999
// errors.
void LogEvent(UINT id, ...);

// Data type names of the add-item dialog, item views and CSV files.
VARTYPE TypeFromName(std::u16string_view name);  // without regard to case; unknown: 0
std::u16string TypeName(VARTYPE vt);

// Quality word as text ("Good", "Bad (Out of Service)", ..., "No Value").
std::u16string QualityText(WORD quality);

// The three registered formats of the OPC 1.0 streams (registered at first use).
CLIPFORMAT FormatData();
CLIPFORMAT FormatDataTime();
CLIPFORMAT FormatWriteComplete();

// Text to VARIANT for writes, into the target type (see CVItem::WriteTarget). current is the
// item's current value (needed for arrays). False when the text is not convertible.
bool TextToVariant(const std::u16string& text, VARTYPE target, const VARIANT& current,
                   VARIANT* out);
// The value text of a VARIANT (as an item shows it). invalidArray is set when an array variant
// has no array data.
std::u16string ValueText(const VARIANT& v, bool* invalidArray = nullptr);

// ---------------------------------------------------------------------------------------------
// One item of a group.
class CVItem {
public:
    explicit CVItem(CVGroup* group = nullptr);
    ~CVItem();
    CVItem(const CVItem&) = delete;
    CVItem& operator=(const CVItem&) = delete;

    OPCHANDLE handle() const { return handle_; }

    std::u16string accessPath;
    std::u16string itemID;
    bool active = false;
    VARTYPE dataType = VT_EMPTY;
    DWORD accessRights = OPC_READABLE;
    OPCHANDLE serverHandle = 0;
    DWORD reserved = 0;
    std::atomic<bool> valid{false};
    CVGroup* group = nullptr;

    // Value updates, under the item's lock.
    void Update(const VARIANT& value, WORD quality);
    void Update(const VARIANT& value, WORD quality, const FILETIME& timestamp);
    // Marks the item not valid: quality 0x001C, update count 0, no timestamp, empty value.
    void Invalidate();

    // Copies under the item's lock.
    void GetValue(VARIANT* out) const;  // out initialised by the caller
    VARTYPE ValueType() const;
    WORD quality() const;
    DWORD updateCount() const;
    bool hasTimestamp() const;
    FILETIME timestamp() const;

    // The requested type for AddItems: the current value's type, else the data type field.
    VARTYPE RequestedType() const;
    // Display texts.
    std::u16string ValueText() const;
    std::u16string QualityText() const;
    std::u16string TimestampText() const;
    std::u16string UpdateCountText() const;
    std::u16string DataTypeText() const;

private:
    mutable CriticalSection lock_;
    OPCHANDLE handle_;
    bool hasTimestamp_ = false;
    FILETIME timestamp_{};
    WORD quality_ = OPC_QUALITY_OUT_OF_SERVICE;
    VARIANT value_;
    DWORD updateCount_ = 0;
};

// Result of the "Add Items" dialog's validation of one item.
struct ValidateResult {
    HRESULT hr = E_FAIL;  // S_OK when the item is valid
    VARTYPE canonical = VT_EMPTY;
    bool bitInLargerValue = false;  // with duplication: a VT_BOOL inside a larger value
};

// One group of a server.
class CVGroup {
public:
    explicit CVGroup(CVServer* server = nullptr);
    ~CVGroup();
    CVGroup(const CVGroup&) = delete;
    CVGroup& operator=(const CVGroup&) = delete;

    OPCHANDLE handle() const { return handle_; }

    std::u16string name;
    DWORD updateRate = 100;
    DWORD lcid = 1033;
    bool active = true;
    LONG timeBias = 0;
    float percentDeadband = 0.0f;
    OPCHANDLE serverHandle = 0;
    DWORD updateNotification = kUpdateOpc20;
    DWORD removalFlags = 0;
    bool valid = false;
    CVServer* server = nullptr;
    std::list<CVItem*> items;  // new items at the front; owned

    ComPtr<IOPCGroupStateMgt> stateMgt;
    ComPtr<IOPCPublicGroupStateMgt> publicStateMgt;
    ComPtr<IOPCItemMgt> itemMgt;
    ComPtr<IOPCSyncIO> syncIO;
    ComPtr<IOPCAsyncIO> asyncIO;
    ComPtr<IDataObject> dataObject;
    ComPtr<IOPCAsyncIO2> asyncIO2;
    ComPtr<IConnectionPointContainer> cpc;
    ComPtr<CVDataCallback> dataCallback;
    DWORD callbackCookie = 0;
    ComPtr<CVAdviseSink> adviseSink;
    DWORD dataConnection = 0;
    DWORD writeConnection = 0;

    size_t itemCount() const { return items.size(); }
    // The item with this client handle when it belongs to this group.
    CVItem* FindItem(OPCHANDLE handle) const;

    // Creates the group on its server (Part of add group: steps 2-5). Returns true when valid.
    bool Create();
    void ConnectInterfaces(IUnknown* unknown);
    // Releases notifications and interfaces and removes the valid items from the server; with
    // deleteItems the item objects are destroyed.
    void ReleaseInterfaces(bool deleteItems);
    // Group properties: SetState, SetName, GetState; copies what the server reports.
    HRESULT ApplyProperties(const std::u16string& newName, DWORD rate, bool newActive, LONG bias,
                            float deadband, DWORD newLcid);
    HRESULT RefreshState();

    // Item operations.
    void InsertItems(const std::vector<CVItem*>& newItems);  // at the front, owned by the group
    int AddItems(const std::vector<CVItem*>& selection);
    ValidateResult ValidateItem(const std::u16string& itemID, const std::u16string& accessPath,
                                VARTYPE requested, bool duplication);
    void RemoveItems(const std::vector<CVItem*>& selection, bool deleteItems);
    void RemoveAllItems(bool deleteItems);
    bool SetActiveState(const std::vector<CVItem*>& selection, bool state);
    bool SetDataType(CVItem* item, VARTYPE type);
    int SyncRead(const std::vector<CVItem*>& selection, OPCDATASOURCE source, bool summary = true);
    int SyncWrite(const std::vector<CVItem*>& selection, const std::vector<std::u16string>& texts);
    int AsyncRead10(const std::vector<CVItem*>& selection, OPCDATASOURCE source);
    bool AsyncRefresh10(OPCDATASOURCE source);
    int AsyncWrite10(const std::vector<CVItem*>& selection,
                     const std::vector<std::u16string>& texts);
    int AsyncRead20(const std::vector<CVItem*>& selection);
    bool AsyncRefresh20(OPCDATASOURCE source);
    int AsyncWrite20(const std::vector<CVItem*>& selection,
                     const std::vector<std::u16string>& texts);

    // Values converted for a write: the items sent and their values (owned; cleared after).
    struct WriteBatch {
        std::vector<CVItem*> items;
        std::vector<OPCHANDLE> handles;
        std::vector<VARIANT> values;
        ~WriteBatch();
    };
    static void Convert(const std::vector<CVItem*>& selection,
                        const std::vector<std::u16string>& texts, WriteBatch* batch);

private:
    friend class CVServer;
    void DeleteItem(CVItem* item);
    OPCHANDLE handle_;
};

// One server connection.
class CVServer {
public:
    CVServer();
    ~CVServer();
    CVServer(const CVServer&) = delete;
    CVServer& operator=(const CVServer&) = delete;

    std::u16string progID = u"Ostrel.DA.1";
    std::u16string remoteMachine;
    DWORD flags = 0;
    std::atomic<bool> connected{false};
    std::list<CVGroup*> groups;  // new groups at the front; owned

    ComPtr<IOPCServer> opcServer;
    ComPtr<IOPCCommon> common;
    ComPtr<IConnectionPointContainer> cpc;
    ComPtr<IOPCItemProperties> itemProperties;
    ComPtr<IOPCBrowseServerAddressSpace> browse;
    ComPtr<IOPCServerPublicGroups> publicGroups;
    ComPtr<IPersistFile> persistFile;
    ComPtr<CVShutdownSink> shutdownSink;
    DWORD shutdownCookie = 0;

    size_t groupCount() const { return groups.size(); }

    bool Connect();
    void Disconnect();
    bool ConnectWithGroups();
    void DisconnectWithGroups();
    bool IsAlive();
    // Puts a new group at the front (when not listed yet) and creates it on the server.
    bool AddGroup(CVGroup* group);
    // Removes the group from the server; with deleteGroup it is unlinked and destroyed.
    void RemoveGroup(CVGroup* group, bool deleteGroup);
    // The name made unique among this server's groups (case-insensitive).
    std::u16string UniqueGroupName(const std::u16string& name, const CVGroup* except = nullptr);
    // Name for a new group whose name was left empty: empty when the server answers GetStatus,
    // else "Group0" made unique.
    std::u16string NameForNewGroup(const std::u16string& name);
    // Clones source on the server; the new group (at the front) or null.
    CVGroup* CloneGroup(CVGroup* source);
    CVGroup* FindGroup(OPCHANDLE handle) const;

private:
    void ReleaseAll();
    HRESULT FindClsid(CLSID* clsid);
};

// The project.
class CVDocument {
public:
    CVDocument() = default;
    ~CVDocument();
    CVDocument(const CVDocument&) = delete;
    CVDocument& operator=(const CVDocument&) = delete;

    std::list<CVServer*> servers;  // new servers at the front; owned
    CVServer* selectedServer = nullptr;
    CVGroup* selectedGroup = nullptr;

    bool busy() const;
    size_t serverCount() const { return servers.size(); }

    // Runs fn on a worker thread while this thread waits, dispatching messages.
    void RunBackground(const std::u16string& caption, const std::function<void()>& fn);

    void AddServer(CVServer* server, bool connect);
    void RemoveServer(CVServer* server);
    void ConnectServer(CVServer* server);     // in the background, "Connecting"
    void DisconnectServer(CVServer* server);  // in the background, "Disconnecting"
    void ConnectAll();
    void DisconnectAll();
    bool AddGroup(CVGroup* group);  // to the selected server
    void PasteGroup(CVServer* server, CVGroup* group);
    CVGroup* CloneSelectedGroup();
    void RemoveGroup(CVGroup* group);
    // Inserts and adds; more than 64 items are added in the background ("Adding Items").
    void AddItems(CVGroup* group, const std::vector<CVItem*>& items, bool insert);
    void RemoveItems(CVGroup* group, const std::vector<CVItem*>& items);
    // Unlinks and destroys every server (closing the project).
    void Clear();
    // Closes the project ("Unloading Project", hint 1061).
    void Close();
    // Closes the current project, loads the file and connects all its servers with their
    // groups and items in the background ("Loading Project"). A file that fails to load leaves
    // an empty project.
    bool Open(const std::string& path, std::u16string* error);

    // ".otc" project file. Load replaces the project; false (empty project) on a failure, with
    // *error set to a description. Load does not connect (call ConnectAll).
    std::vector<BYTE> Save() const;
    bool Load(const BYTE* data, size_t size, std::u16string* error);
    bool SaveFile(const std::string& path) const;
    bool LoadFile(const std::string& path, std::u16string* error);

private:
    mutable CriticalSection lock_;
    bool busy_ = false;
};

// ---------------------------------------------------------------------------------------------
// Notification objects.

class CVShutdownSink final : public ComObject<IOPCShutdown> {
public:
    explicit CVShutdownSink(CVServer* server) : server_(server) {}
    HRESULT ShutdownRequest(LPCWSTR reason) override;
    void Detach() { server_.store(nullptr); }

private:
    std::atomic<CVServer*> server_;
};

class CVAdviseSink final : public ComObject<IAdviseSink> {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_INVALIDARG;
        return ComObject<IAdviseSink>::QueryInterface(riid, ppv);
    }
    void OnDataChange(FORMATETC* format, STGMEDIUM* medium) override;
    void OnViewChange(DWORD, LONG) override {}
    void OnRename(IMoniker*) override {}
    void OnSave() override {}
    void OnClose() override {}
};

class CVDataCallback final : public ComObject<IOPCDataCallback> {
public:
    HRESULT OnDataChange(DWORD transid, OPCHANDLE group, HRESULT masterQuality, HRESULT masterError,
                         DWORD count, OPCHANDLE* items, VARIANT* values, WORD* qualities,
                         FILETIME* timestamps, HRESULT* errors) override;
    HRESULT OnReadComplete(DWORD transid, OPCHANDLE group, HRESULT masterQuality,
                           HRESULT masterError, DWORD count, OPCHANDLE* items, VARIANT* values,
                           WORD* qualities, FILETIME* timestamps, HRESULT* errors) override;
    HRESULT OnWriteComplete(DWORD transid, OPCHANDLE group, HRESULT masterError, DWORD count,
                            OPCHANDLE* items, HRESULT* errors) override;
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }

private:
    HRESULT Values(bool read, DWORD transid, OPCHANDLE group, HRESULT masterError, DWORD count,
                   OPCHANDLE* items, VARIANT* values, WORD* qualities, FILETIME* timestamps);
};

// Parses one OPC 1.0 stream of the given format from data[0..size) and applies it to the
// groups and items it names. Every read is bounded by size; malformed parts are dropped (a
// value that would run past the end is logged with 16032).
void ParseOpcStream(CLIPFORMAT format, const BYTE* data, size_t size);

// The process-wide table of client handles.
CVGroup* LookupGroup(OPCHANDLE handle);
// Shared lock held while a notification works on the objects its handles name, so that they
// are not destroyed meanwhile.
class HandleScope {
public:
    HandleScope();
    ~HandleScope();
    HandleScope(const HandleScope&) = delete;
    HandleScope& operator=(const HandleScope&) = delete;
};

// ---------------------------------------------------------------------------------------------
// CSV item files (text in the ANSI code page, CR LF lines).

// Parses a CSV item file. On success the items (owned by the caller, in file order) are
// returned; on an error, the message box text (10063-10070) goes to *error and nothing is
// returned.
bool ImportCsv(const std::string& text, std::vector<std::unique_ptr<CVItem>>* items,
               std::u16string* error);
std::string ExportCsv(const CVGroup& group);
// File forms: the import adds the items to the group (hint 1040) and shows its message boxes
// through the host; the export deletes a partly written file.
bool ImportCsvFile(CVDocument* doc, CVGroup* group, const std::string& path);
bool ExportCsvFile(const CVGroup& group, const std::string& path);

// Settings store: company "Tarvex", application "Vistel".
constexpr char16_t kCompanyKey[] = u"Tarvex";
constexpr char16_t kApplicationKey[] = u"Vistel";

}  // namespace vistel
