// The test client's engine: a project of OPC server connections (CVDocument, CVServer), their
// groups (CVGroup) and items (CVItem), the notification objects that carry values in
// (CVAdviseSink, CVDataCallback), item operations, and the event log contract (LogEvent).
//
// Ownership: the document owns its servers, a server its groups, a group its items, each through
// std::unique_ptr in its list. Objects come in through the document's and the lists' operations
// (AddServer, AddGroup, InsertItems, ...), which take the unique_ptr; the raw pointers handed
// out stay valid until the object's "about to be removed" call (see CVHost).
//
// Client handles: OPC handles are 32 bits, so a group or item is not given to the server as its
// address but as a 32-bit number that names it in a process-wide table (never reused while the
// process runs). A handle coming back in a notification is looked up there; one that names no
// live group, or no live item of that group, is ignored.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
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
struct ProjectFileAccess;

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

// A VARIANT that owns its content: copies are deep, destruction clears it.
class VariantValue {
public:
    VariantValue() { VariantInit(&v_); }
    explicit VariantValue(const VARIANT& v) : VariantValue() { VariantCopy(&v_, &v); }
    VariantValue(const VariantValue& other) : VariantValue(other.v_) {}
    VariantValue& operator=(const VariantValue& other) {
        if (this != &other)
            VariantCopy(&v_, &other.v_);
        return *this;
    }
    ~VariantValue() { VariantClear(&v_); }
    const VARIANT& get() const { return v_; }

private:
    VARIANT v_;
};

// Which kind of request a completion answers.
enum class IoPath { Sync, Async10, Async20 };

// One item's result in a completion.
struct ItemIoResult {
    CVItem* item = nullptr;  // null when the handle names no current item of the group
    OPCHANDLE clientHandle = 0;
    HRESULT error = S_OK;   // the item's own result (1.0 data streams carry none: S_OK)
    bool hasState = false;  // reads and refreshes: the server returned value and quality
    VariantValue value;
    WORD quality = 0;
    bool hasTimestamp = false;
    FILETIME timestamp{};
};

// A read, write or refresh that completed: synchronous calls when they return, asynchronous
// ones when the server's completion arrives. Transaction ids are the request's (0 for
// synchronous calls); masterError is the call's HRESULT (synchronous) or the completion's.
struct IoCompletion {
    CVGroup* group = nullptr;
    IoPath path = IoPath::Sync;
    DWORD transactionID = 0;
    HRESULT masterError = S_OK;
    std::vector<ItemIoResult> items;
};

// What the engine needs of the windows (the main window, or a command-line front end). The
// default of every method does nothing.
//
// Threads. Log lines, status texts, shutdown requests, item changes and completions may arrive
// on any thread: the user interface thread, the background worker, or COM's notification
// threads. Observer calls and hints arrive on the thread that changed the project: the thread
// that called the document, or the worker for the results of a background operation (hints
// 1023 and 1040 of background operations come from the worker). A window queues what
// it receives to its own thread.
//
// Object lifetime. Every server, group and item is announced by its "about to be removed" call
// while it still exists, before it is destroyed; the children of an object being destroyed
// are covered by their parent's call and get none of their own. Likewise a server's or group's
// "added" call covers the children it brings. Pointers passed to completion calls are valid
// for the duration of the call only; a host must not remove objects from inside one.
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
    // Document change hint.
    virtual void UpdateViews(UINT hint, void* object) {
        (void)hint;
        (void)object;
    }
    // An item received a value (notification thread or the thread of a read), after its lock
    // was released.
    virtual void ItemChanged(CVItem* item) { (void)item; }
    // Message boxes of the engine's rules (CSV import, data type changes).
    virtual void MessageBox(const std::u16string& text) { (void)text; }

    // Observer calls.
    virtual void ServerAdded(CVServer* server) { (void)server; }
    virtual void ServerAboutToBeRemoved(CVServer* server) { (void)server; }
    virtual void ServerRemoved() {}
    virtual void GroupAdded(CVGroup* group) { (void)group; }
    virtual void GroupAboutToBeRemoved(CVGroup* group) { (void)group; }
    virtual void GroupRemoved(CVServer* owner) { (void)owner; }
    virtual void ItemsAdded(CVGroup* group, const std::vector<CVItem*>& items) {
        (void)group;
        (void)items;
    }
    virtual void ItemsAboutToBeRemoved(CVGroup* group, const std::vector<CVItem*>& items) {
        (void)group;
        (void)items;
    }
    virtual void ItemsRemoved(CVGroup* owner) { (void)owner; }

    // Completions. A 2.0 data change with a transaction id is the answer to a refresh; one
    // without is a subscription update and gives no completion (only ItemChanged).
    virtual void ReadCompleted(const IoCompletion& completion) { (void)completion; }
    virtual void WriteCompleted(const IoCompletion& completion) { (void)completion; }
    virtual void RefreshCompleted(const IoCompletion& completion) { (void)completion; }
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
    std::atomic<VARTYPE> dataType{VT_EMPTY};  // read by the item views while a worker adds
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
    std::atomic<bool> valid{false};
    CVServer* server = nullptr;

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

    // The items in list order (new items at the front).
    std::vector<CVItem*> items() const;
    size_t itemCount() const { return items_.size(); }
    // The item with this client handle when it belongs to this group.
    CVItem* FindItem(OPCHANDLE handle) const;

    // Creates the group on its server (Part of add group: steps 2-5). Returns true when valid.
    bool Create();
    void ConnectInterfaces(IUnknown* unknown);
    // Releases notifications and interfaces and removes the valid items from the server; with
    // deleteItems the item objects are destroyed (announced unless the group itself is).
    void ReleaseInterfaces(bool deleteItems);
    // Group properties: SetState, SetName, GetState; copies what the server reports.
    HRESULT ApplyProperties(const std::u16string& newName, DWORD rate, bool newActive, LONG bias,
                            float deadband, DWORD newLcid);
    HRESULT RefreshState();

    // Item operations. InsertItems puts the new items at the front of the list, in the order
    // given, and returns them; they belong to the group from then on (ItemsAdded).
    std::vector<CVItem*> InsertItems(std::vector<std::unique_ptr<CVItem>> newItems);
    // Adds the items to the server; *errors (when given) receives each item's result in
    // selection order. Returns the count added.
    int AddItems(const std::vector<CVItem*>& selection, std::vector<HRESULT>* errors = nullptr);
    ValidateResult ValidateItem(const std::u16string& itemID, const std::u16string& accessPath,
                                VARTYPE requested, bool duplication);
    // Removes the items from the server; with deleteItems they are destroyed (items that are
    // not this group's are left alone).
    void RemoveItems(const std::vector<CVItem*>& selection, bool deleteItems);
    void RemoveAllItems(bool deleteItems);
    bool SetActiveState(const std::vector<CVItem*>& selection, bool state);
    bool SetDataType(CVItem* item, VARTYPE type);
    // Reads and writes. Synchronous ones report ReadCompleted / WriteCompleted when the call
    // returned; asynchronous ones return the count accepted and their transaction id in
    // *transaction, and report their completion when the server's answer arrives.
    int SyncRead(const std::vector<CVItem*>& selection, OPCDATASOURCE source, bool summary = true);
    int SyncWrite(const std::vector<CVItem*>& selection, const std::vector<std::u16string>& texts);
    int AsyncRead10(const std::vector<CVItem*>& selection, OPCDATASOURCE source,
                    DWORD* transaction = nullptr);
    bool AsyncRefresh10(OPCDATASOURCE source, DWORD* transaction = nullptr);
    int AsyncWrite10(const std::vector<CVItem*>& selection,
                     const std::vector<std::u16string>& texts, DWORD* transaction = nullptr);
    int AsyncRead20(const std::vector<CVItem*>& selection, DWORD* transaction = nullptr);
    bool AsyncRefresh20(OPCDATASOURCE source, DWORD* transaction = nullptr);
    int AsyncWrite20(const std::vector<CVItem*>& selection,
                     const std::vector<std::u16string>& texts, DWORD* transaction = nullptr);

    // Values converted for a write: the items sent and their values (owned; cleared after).
    struct WriteBatch {
        std::vector<CVItem*> items;
        std::vector<OPCHANDLE> handles;
        std::vector<VARIANT> values;
        ~WriteBatch();
    };
    static void Convert(const std::vector<CVItem*>& selection,
                        const std::vector<std::u16string>& texts, WriteBatch* batch);

    // An OPC 1.0 data stream with a transaction id answers a read or a refresh, and the stream
    // does not say which: the request's kind is noted when the call returns, and a completion
    // that arrives first waits for that note.
    void CompleteTransaction10(IoCompletion completion);

private:
    friend class CVServer;
    friend struct ProjectFileAccess;
    void NoteTransaction10(DWORD transaction, bool refresh);
    void ForgetTransactions10();
    void DeleteItems(const std::vector<CVItem*>& doomed, bool announce);

    std::list<std::unique_ptr<CVItem>> items_;  // new items at the front
    bool dying_ = false;                        // being destroyed with its server
    OPCHANDLE handle_;
    std::mutex transactionLock_;
    std::unordered_map<DWORD, bool> pending10_;  // transaction -> is a refresh
    std::map<DWORD, IoCompletion> early10_;      // completions that came before their note
};

// What a server reports about itself (IOPCServer::GetStatus).
struct ServerStatus {
    FILETIME startTime{};
    FILETIME currentTime{};
    FILETIME lastUpdateTime{};
    OPCSERVERSTATE state = OPC_STATUS_FAILED;
    DWORD groupCount = 0;
    DWORD bandWidth = 0;
    WORD majorVersion = 0;
    WORD minorVersion = 0;
    WORD buildNumber = 0;
    std::u16string vendorInfo;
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

    ComPtr<IOPCServer> opcServer;
    ComPtr<IOPCCommon> common;
    ComPtr<IConnectionPointContainer> cpc;
    ComPtr<IOPCItemProperties> itemProperties;
    ComPtr<IOPCBrowseServerAddressSpace> browse;
    ComPtr<IOPCServerPublicGroups> publicGroups;
    ComPtr<IPersistFile> persistFile;
    ComPtr<CVShutdownSink> shutdownSink;
    DWORD shutdownCookie = 0;

    // The groups in list order (new groups at the front).
    std::vector<CVGroup*> groups() const;
    size_t groupCount() const { return groups_.size(); }

    bool Connect();
    void Disconnect();
    bool ConnectWithGroups();
    void DisconnectWithGroups();
    bool IsAlive();
    // IOPCServer::GetStatus, the structure and its vendor string freed. E_NOINTERFACE when
    // not connected.
    HRESULT GetStatus(ServerStatus* status);
    // IOPCServer::GetErrorString (locale 0). E_NOINTERFACE when not connected.
    HRESULT GetErrorString(HRESULT code, std::u16string* text);
    // Takes the group, puts it at the front (GroupAdded) and creates it on the server; see
    // the group's valid flag for the outcome. Returns the group.
    CVGroup* AddGroup(std::unique_ptr<CVGroup> group);
    // Creates a group of this server's list on the server again.
    bool CreateGroup(CVGroup* group);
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
    friend struct ProjectFileAccess;
    void ReleaseAll();
    HRESULT FindClsid(CLSID* clsid);
    CVGroup* PutFront(std::unique_ptr<CVGroup> group);

    std::list<std::unique_ptr<CVGroup>> groups_;  // new groups at the front
    bool dying_ = false;
};

// The project.
//
// Background operations (connecting or disconnecting servers, adding more than 64 items,
// connecting a loaded project) run on a worker thread and return at once; the caller does not
// wait. While one runs, busy() is true, and operations that would change or remove a server
// the worker uses (or any server, for operations on all of them), its groups or its items are
// refused: they return false or null and change nothing. When the worker is done, the busy
// state is cleared, the status text becomes "Ready", and then the operation's completion
// callback runs on the worker thread.
class CVDocument {
public:
    using Completion = std::function<void()>;

    CVDocument() = default;
    // Waits for a background operation to end, then destroys every server.
    ~CVDocument();
    CVDocument(const CVDocument&) = delete;
    CVDocument& operator=(const CVDocument&) = delete;

    CVServer* selectedServer = nullptr;
    CVGroup* selectedGroup = nullptr;

    // The servers in list order (new servers at the front).
    std::vector<CVServer*> servers() const;
    size_t serverCount() const { return servers_.size(); }

    bool busy() const;
    // True while a background operation uses the server.
    bool InUse(const CVServer* server) const;
    // Blocks until no background operation runs and its completion callback has returned.
    void WaitIdle();

    // Puts the server at the front (ServerAdded); with connect it is connected with its
    // groups in the background (hint 1023 when done), else hint 1000. Null when a connect
    // was asked for while busy (the server is then not added).
    CVServer* AddServer(std::unique_ptr<CVServer> server, bool connect, Completion done = {});
    bool RemoveServer(CVServer* server);
    bool ConnectServer(CVServer* server, Completion done = {});     // "Connecting"
    bool DisconnectServer(CVServer* server, Completion done = {});  // "Disconnecting"
    bool ConnectAll(Completion done = {});
    bool DisconnectAll(Completion done = {});
    // Adds the group to the selected server (hint 1020); null without a selection or while
    // the server is in use.
    CVGroup* AddGroup(std::unique_ptr<CVGroup> group);
    CVGroup* PasteGroup(CVServer* server, std::unique_ptr<CVGroup> group);
    CVGroup* CloneSelectedGroup();
    bool RemoveGroup(CVGroup* group);
    // Inserts the new items at the front of the group and adds them to the server; more than
    // 64 items are added in the background ("Adding Items"). Hint 1040 when added. False (and
    // nothing inserted) while the group's server is in use.
    bool AddItems(CVGroup* group, std::vector<std::unique_ptr<CVItem>> newItems,
                  Completion done = {});
    // The same for items the group already holds.
    bool AddItems(CVGroup* group, const std::vector<CVItem*>& items, Completion done = {});
    bool RemoveItems(CVGroup* group, const std::vector<CVItem*>& items);
    // Unlinks and destroys every server (closing the project); waits for a background
    // operation first.
    void Clear();
    // Closes the project ("Unloading Project", hint 1061); false while busy.
    bool Close();
    // Closes the current project, loads the file and connects all its servers with their
    // groups and items in the background ("Loading Project"). A file that fails to load leaves
    // an empty project; false while busy (nothing changes then).
    bool Open(const std::string& path, std::u16string* error, Completion done = {});

    // ".otc" project file. Load replaces the project; false (empty project) on a failure, with
    // *error set to a description. Load does not connect (call ConnectAll).
    std::vector<BYTE> Save() const;
    bool Load(const BYTE* data, size_t size, std::u16string* error);
    bool SaveFile(const std::string& path) const;
    bool LoadFile(const std::string& path, std::u16string* error);

private:
    friend struct ProjectFileAccess;
    // Starts fn on a worker; target is the server it uses, null for every server. False
    // while another operation runs.
    bool StartBackground(UINT caption, const CVServer* target, std::function<void()> fn,
                         Completion done);
    bool InUseLocked(const CVServer* server) const;

    std::list<std::unique_ptr<CVServer>> servers_;  // new servers at the front
    mutable std::mutex lock_;
    std::condition_variable idle_;
    bool busy_ = false;
    bool busyAll_ = false;
    const CVServer* busyServer_ = nullptr;
    int workers_ = 0;  // worker threads not yet finished (their completion included)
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
                   OPCHANDLE* items, VARIANT* values, WORD* qualities, FILETIME* timestamps,
                   HRESULT* errors);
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
// File forms: the import adds the items to the group (hint 1040; through the document, so that a
// large file is added in the background, when doc is given) and shows its message boxes through
// the host; the export deletes a partly written file.
bool ImportCsvFile(CVDocument* doc, CVGroup* group, const std::string& path,
                   CVDocument::Completion done = {});
bool ExportCsvFile(const CVGroup& group, const std::string& path);

// Settings store: company "Tarvex", application "Vistel".
constexpr char16_t kCompanyKey[] = u"Tarvex";
constexpr char16_t kApplicationKey[] = u"Vistel";

}  // namespace vistel
