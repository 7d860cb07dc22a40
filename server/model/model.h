// The project model: drivers, devices, tag groups and tags, with their ownership, naming and
// ordering rules, tag activation and binding to protocol definitions.
//
// Names and texts are GBK byte strings and compare case-insensitively as multibyte text.
// Ownership is a tree: the document owns drivers and the root group, a group owns its tags and
// child groups. Destroying a group or device first unpublishes every tag below it, while the
// device's lists and locks still exist, and only then destroys tags, child groups and itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types/sync.h"
#include "platform/types/variant.h"
#include "platform/types/wintypes.h"
#include "server/model/seams.h"
#include "server/plugin/plugin_api.h"

class ODevice;
class OTagGroup;
class OTag;

// Case-insensitive multibyte comparison of two server names (<0, 0, >0).
int CompareNames(std::string_view a, std::string_view b);

// Gives a tag's value the tag's type. A value that cannot take the new type holds none until
// the next read: the old content is freed rather than reinterpreted under the new type.
void ConvertTagValue(VARIANT& value, VARTYPE type);

// Number of tags in the project; a new tag is refused when it is kLimit or more.
class TagCounter {
public:
    static constexpr LONG kLimit = 65535;
    LONG Get();
    void Add(LONG delta);
    bool IsFull() { return Get() >= kLimit; }
    void Reset();

private:
    CriticalSection lock_;
    LONG value_ = 0;
};
extern TagCounter TagTotal;

// ModelLock guards the device/group/tag tree; DriverListLock the driver list and the drivers'
// port handles while ports are closed from the user-interface thread. Created at start-up before
// the document and deleted at exit; a use before creation creates them.
void CreateModelLocks();
void DeleteModelLocks();
CriticalSection& ModelLock();
CriticalSection& DriverListLock();

// Slot for state that another module attaches to a model object (threads of the I/O engine).
struct EngineState {
    virtual ~EngineState() = default;
};

// ---------------------------------------------------------------------------------------------
// Tags

class OTag : public TagRecord {
public:
    OTag();
    // A copy takes every configuration field of the source; activation starts at zero, the
    // value keeps the source's type without content, and the handle is 0 until published.
    OTag(const OTag& source);
    OTag& operator=(const OTag&) = delete;
    // Unpublishes the tag and takes it out of its device's active list.
    virtual ~OTag();

    virtual void AddActiveRef();
    virtual void ReleaseActiveRef();

    const std::string& Name() const { return name_; }
    // Renames a tag that is in no group's list (a listed tag is renamed by its group).
    void SetName(std::string name);

    // Parent's path followed by the tag name: the tag's item ID.
    std::string ItemId() const;
    ODevice* GetDevice() const;

    void Publish();
    void Unpublish();
    void Republish();

    TagRecord* Record() { return this; }
    static OTag* FromRecord(TagRecord* record) { return static_cast<OTag*>(record); }

    // Changed by client notices on toolkit threads, read by the user interface.
    std::atomic<LONG> ActiveCount{0};
    std::string RegName;
    std::string Description;
    std::string DataType;
    std::string Unit;
    BOOL Writable = FALSE;
    OTagGroup* Parent = nullptr;
    const RegisterDef* RegisterDefinition = nullptr;
    const DataTypeDef* DataTypeDefinition = nullptr;
    BOOL MonitorActive = FALSE;
    BOOL ClientActive = FALSE;

    // Binds the tag to `registers` (a protocol's register definitions): the register of its
    // RegName (else the last one), the data type of its DataType (else the first), clamped
    // addresses and the value converted to the new type.
    void Bind(const std::vector<const RegisterDef*>& registers);
    // Whether the tag is in its device's ActiveTags.
    bool IsInActiveList() const { return inActive_; }

private:
    friend class OTagGroup;
    friend class ODevice;
    friend class CDoc;
    friend struct ActiveKeyLess;
    void InitRecord();

    std::string name_;
    bool listed_ = false;   // held by Parent's tag list
    bool counted_ = false;  // counted in TagTotal
    // Position in the device's ActiveTags: the key at insertion plus an arrival number, so that
    // equal keys keep arrival order and removal needs no search.
    bool inActive_ = false;
    ODevice* activeDevice_ = nullptr;
    WORD activeRegID_ = 0, activeAddr_ = 0, activeSubAddr_ = 0;
    uint64_t activeSeq_ = 0;
};

struct TagNameLess {
    using is_transparent = void;
    bool operator()(const OTag* a, const OTag* b) const {
        return CompareNames(a->Name(), b->Name()) < 0;
    }
    bool operator()(const OTag* a, std::string_view b) const {
        return CompareNames(a->Name(), b) < 0;
    }
    bool operator()(std::string_view a, const OTag* b) const {
        return CompareNames(a, b->Name()) < 0;
    }
};

// A group's tags, sorted by name (case-insensitive), names unique.
using OTagList = std::set<OTag*, TagNameLess>;

struct ActiveKeyLess {
    bool operator()(const OTag* a, const OTag* b) const;
};
// A device's tags to poll, by RegID, Addr, SubAddr (unsigned ascending), equal keys in arrival
// order.
using ActiveTagList = std::set<OTag*, ActiveKeyLess>;

// ---------------------------------------------------------------------------------------------
// Groups and devices

class OTagGroup {
public:
    OTagGroup();
    OTagGroup(const OTagGroup&) = delete;
    OTagGroup& operator=(const OTagGroup&) = delete;
    virtual ~OTagGroup();

    // The device that owns this group (null for the root).
    virtual ODevice* GetDevice();
    // "" for the root; otherwise the parent's path, the name and ".".
    virtual std::string GetPath() const;
    virtual void AddActiveRef();
    virtual void ReleaseActiveRef();
    // Binds every tag below to the register and data type definitions of the device's driver.
    virtual void Rebind();

    const std::string& Name() const { return name_; }
    void SetName(std::string name) { name_ = std::move(name); }

    // Tags.
    enum class InsertResult { Inserted, Duplicate };
    const OTagList& Tags() const { return tags_; }
    OTag* FindTag(std::string_view name) const;
    // Ordered insertion; an equal name (case-insensitive) refuses the tag and leaves it with the
    // caller. On success the group owns the tag and is its parent.
    InsertResult InsertTag(std::unique_ptr<OTag>& tag);
    // Takes a tag out of the list without destroying it (the caller owns it then).
    std::unique_ptr<OTag> DetachTag(OTag* tag);
    // Renames a tag of this group, keeping the order; false when the name is taken by another
    // tag of the group.
    bool RenameTag(OTag& tag, std::string name);
    // Whether this very tag is in the list (not merely one of its name).
    bool HoldsTag(const OTag& tag) const;

    // Child groups (for the root: the devices).
    const std::vector<std::unique_ptr<OTagGroup>>& Groups() const { return groups_; }
    OTagGroup* FindGroup(std::string_view name) const;
    // Ordered insertion: walk from the head, the first greater entry receives the group in
    // front of it, else the tail. A name already in the list refuses the group, which stays
    // with the caller; `existing` then names the group of that name.
    InsertResult InsertGroup(std::unique_ptr<OTagGroup>& group, OTagGroup** existing = nullptr);
    // Appends at the end (project file order, clones).
    OTagGroup* AppendGroup(std::unique_ptr<OTagGroup> group);
    std::unique_ptr<OTagGroup> DetachGroup(OTagGroup* group);
    int IndexOfGroup(const OTagGroup* group) const;
    // The child group before `group` in the list; null when it is the first (or no child).
    OTagGroup* PreviousSibling(const OTagGroup& group) const;

    // Every tag below, the object's own first, then each child group's, depth first.
    void ForEachTag(const std::function<void(OTag&)>& fn);
    // Every group below (this one first), depth first.
    void ForEachGroup(const std::function<void(OTagGroup&)>& fn);
    LONG CountTags() const;

    // Deep copy of the subtree with the copy rules of a tag. Each copied tag is handed to `add`
    // for its group (false: the tag stays with `add`'s caller and is destroyed); without `add`
    // tags are inserted uncounted. The copy is neither attached nor published.
    using TagAdder = std::function<bool(OTagGroup&, std::unique_ptr<OTag>&)>;
    virtual std::unique_ptr<OTagGroup> CopyTree(const TagAdder& add = {}) const;

    std::atomic<LONG> ActiveCount{0};
    OTagGroup* Parent = nullptr;

protected:
    // Unpublishes every tag below, then destroys tags and child groups. Run by the most
    // derived destructor, while the device still exists.
    void DestroyContents();
    void CopyContentsTo(OTagGroup& target, const TagAdder& add) const;
    void RebindTags(const ProtocolDefinition* protocol);

private:
    friend class CDoc;
    std::string name_;
    OTagList tags_;
    std::vector<std::unique_ptr<OTagGroup>> groups_;
};

class ODriver;

class ODevice : public OTagGroup, public DeviceRecord {
public:
    ODevice();
    ~ODevice() override;

    ODevice* GetDevice() override { return this; }
    void AddActiveRef() override;
    void ReleaseActiveRef() override;
    void Rebind() override;
    // The device's name followed by ".".
    virtual std::string GetDevicePrefix() const;

    std::unique_ptr<OTagGroup> CopyTree(const TagAdder& add = {}) const override;

    // Binds the device to a driver (null unbinds), keeping the drivers' UseCount.
    void BindDriver(ODriver* driver);

    // Tag activation; every change of ActiveTags holds ActiveLock.
    void ActivateByClient(OTag& tag);
    void DeactivateByClient(OTag& tag);
    void ActivateForMonitor(const OTagList& tags);
    void ActivateForMonitor(OTag& tag);
    void DeactivateForMonitor(const OTagList& tags);
    // Takes a tag out of ActiveTags whatever its flags (the tag is being destroyed).
    void RemoveActive(OTag& tag);
    // Sorts ActiveTags again by the tags' current RegID, Addr and SubAddr (after their
    // addresses were edited or rebound); equal keys keep their arrival order.
    void RekeyActive();

    // Read under ActiveLock.
    const ActiveTagList& ActiveTags() const { return activeTags_; }
    // Changes with every insertion into and removal from ActiveTags.
    DWORD ActiveVersion() const { return activeVersion_; }

    std::string DriverName;
    ODriver* Driver = nullptr;
    BOOL IsSimulate = FALSE;
    std::vector<TagRecord*> PollList;
    LONG LastActiveCount = 0;
    CriticalSection ActiveLock;
    CriticalSection IoLock;
    // Demotion of a device that stops answering: after DemoteAfterFailures consecutive failed
    // polls (0: never) it is polled once per DemotionPeriod milliseconds until it answers.
    DWORD DemoteAfterFailures = 0;
    DWORD DemotionPeriod = 10000;
    // Set by the engine while the device is demoted; read by any thread.
    std::atomic<bool> Demoted{false};
    std::unique_ptr<EngineState> Engine;
    // The device's exchange counts and their published tags while its driver's Statistics
    // switch is on (I/O engine).
    std::unique_ptr<EngineState> StatisticsState;

private:
    void InsertActive(OTag& tag);
    ActiveTagList activeTags_;
    DWORD activeVersion_ = 0;
    uint64_t nextSeq_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Drivers

// Serial line settings and the port block handed to plug-ins.
struct SerialLink {
    std::string PortName = "COM1:";
    DWORD TimeOut = 100;
    DWORD BaudRate = 9600;
    WORD DataBit = 8;
    WORD Parity = 0;                                     // 0 none, 1 odd, 2 even
    DWORD FlowControl = 1;                               // 0 none, 1 RTS/CTS
    WORD StopBit = 0;                                    // 0 one stop bit, 2 two
    SerialPortBlock Block{nullptr, TRUE, FALSE, 10, 0};  // handle, reconfigure, MoreThan10...
};

// Network settings and the port block handed to plug-ins.
struct NetLink {
    NetLink();
    // Stores the dotted-decimal text and the remote address it gives.
    void SetIP(std::string ip);
    void SetPort(DWORD port);

    DWORD TimeOut = 50;
    NetPortBlock Block{};  // open, reconnect, socket, remote address
    std::string IP = "127.0.0.1";
    DWORD Port = 502;
};

class ODriver {
public:
    // Starts the driver's worker.
    ODriver();
    ODriver(const ODriver&) = delete;
    ODriver& operator=(const ODriver&) = delete;
    // Stops the worker and releases the links.
    virtual ~ODriver();

    std::string DriverName;
    std::string Parameter;
    const ProtocolDefinition* Protocol = nullptr;
    // Changed by device edits under ModelLock, read by the ScanThread under DriverListLock.
    std::atomic<WORD> UseCount{0};
    SerialLink Serial;
    NetLink Net;
    // Alive and Ready are written by the user-interface thread and the worker, and read by
    // both.
    struct WorkerThread {
        HANDLE Handle = nullptr;
        DWORD ThreadId = 0;
        std::atomic<LONG> Alive{1};
        std::atomic<LONG> Ready{1};
    } Worker;
    CriticalSection PortLock;
    std::unique_ptr<EngineState> Engine;
    // Diagnostics switches (project file; off by default): statistics tags for the driver's
    // devices, and the raw frame log of its port. DiagnosticsState is the engine's record of
    // the frame log it switched on.
    BOOL Statistics = FALSE;
    BOOL FrameLog = FALSE;
    std::unique_ptr<EngineState> DiagnosticsState;
};
