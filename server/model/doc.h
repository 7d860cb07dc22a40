// The server's document: owner of the project model and of the operations that change it
// (add, edit, delete, rename, clone, monitoring), with their checks, orders and messages.
// Every operation runs on the user-interface thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/model/model.h"
#include "server/model/seams.h"

// Message numbers of the edit operations.
constexpr UINT IDS_DEVICE_NAME_EMPTY = 63019;  // "请输入设备名称!"
constexpr UINT IDS_DEVICE_NAME_DUP = 63020;    // "设备重名，请重新修改设备的名字"
constexpr UINT IDS_DRIVER_NAME_DUP = 63021;    // "驱动名称重名，请重新命名！"
constexpr UINT IDS_GROUP_NAME_EMPTY = 63022;   // "请输入组名！"
constexpr UINT IDS_GROUP_NAME_DOT = 63023;     // "组名不能包含\".\""
constexpr UINT IDS_GROUP_NAME_DUP = 63024;     // "组重名，请重新修改组的名字！"
constexpr UINT IDS_TAG_NAME_DOT = 63025;       // "Tag名称不能包含\".\"!"
constexpr UINT IDS_TAG_NAME_DUP = 63026;       // "Tag重名，请修改为其它不同的名称!"
constexpr UINT IDS_DRIVER_IN_USE = 63040;      // "驱动已经被设备调用，禁止删除！"

// Texts of the server's string table, as GBK; "" for an unknown number.
std::string ServerText(UINT id);
using ServerTextSource = std::string (*)(UINT id);
// Installed by the application (and by tests) once its string table is registered.
void SetServerTextSource(ServerTextSource source);

// Makes `name` unique among the names of `siblings` (case-insensitive), following the clone
// naming rule: digits at the end are counted on, the result never exceeds 32 bytes.
std::string MakeUniqueName(const std::string& name, const std::vector<std::string>& siblings);

// New settings of a driver (driver dialog).
struct DriverSettings {
    std::string DriverName;
    std::string Parameter;
    SerialLink Serial;
    NetLink Net;
};

// New settings of a device (device dialog).
struct DeviceSettings {
    std::string Name;
    ODriver* Driver = nullptr;
    DWORD Address = 1;
    DWORD TimeOut = 500;
    BOOL WordSwap = FALSE;
    BOOL IsPacket = TRUE;
    BOOL IsSimulate = FALSE;
};

// New settings of a tag (tag property sheet). Register and DataType are definitions of the
// tag's device's protocol (null keeps the tag's binding); the scaling mode is 0 none, 1 linear,
// 2 square root.
struct TagSettings {
    std::string Name;
    std::string Description;
    const RegisterDef* Register = nullptr;
    const DataTypeDef* DataType = nullptr;
    WORD Addr = 0;
    WORD SubAddr = 0;
    BYTE ShiftAddr = 1;
    // A length of its own (the byte count of a string type); without one the data type's.
    std::optional<WORD> DataLength;
    BOOL Writable = FALSE;
    DWORD SimType = 0;
    int ScalingMode = 0;
    double MinRawRange = 0.0;
    double MaxRawRange = 0.0;
    double MinEngRange = 0.0;
    double MaxEngRange = 0.0;
    std::string Unit;
};

class CDoc {
public:
    // Empty lists, Running 1, Monitoring 0, no Selection; sets the document pointer.
    CDoc();
    CDoc(const CDoc&) = delete;
    CDoc& operator=(const CDoc&) = delete;
    // Tells the views to clear (when they are still set), stops the threads, switches
    // monitoring off, destroys devices, then drivers, then clears the document pointer.
    virtual ~CDoc();

    // The document pointer: the one document of the process, or null.
    static CDoc* Instance();

    void SetPrompt(Prompt* prompt) { prompt_ = prompt; }
    // The views stay owned by the caller; unset them before they are destroyed.
    void SetViews(DocViews* views) { views_ = views; }

    // Lifecycle.
    bool OnNewDocument();
    bool OnOpenDocument(const std::string& path);
    bool OnSaveDocument(const std::string& path);
    const std::string& PathName() const { return pathName_; }

    // Query.
    ODriver* FindDriver(std::string_view name) const;
    const std::vector<std::unique_ptr<ODriver>>& Drivers() const { return drivers_; }
    // The device list.
    const std::vector<std::unique_ptr<OTagGroup>>& Devices() const { return Root.Groups(); }
    ODevice* FindDevice(std::string_view name) const;

    // Loading (project file, in the file's order).
    ODriver* AppendDriver(std::unique_ptr<ODriver> driver);
    ODevice* AppendDevice(std::unique_ptr<ODevice> device);

    // Edit operations.
    bool AddDriver(std::unique_ptr<ODriver>& driver);
    bool EditDriver(ODriver& driver, const DriverSettings& settings);
    bool DeleteDriver(ODriver* driver);
    bool AddDevice(std::unique_ptr<ODevice>& device, ODriver* driver);
    bool EditDevice(ODevice& device, const DeviceSettings& settings);
    // Shows the group dialog through `edit` (proposed name in, false on cancel).
    bool AddGroup(const std::function<bool(std::string& name)>& edit);
    OTagGroup* AddGroupByName(const std::string& name);
    bool CheckTagName(std::string_view name, const OTagGroup& list);
    // On success the group owns the tag (the caller publishes it); on failure it stays with
    // the caller, who destroys it.
    bool AddTag(std::unique_ptr<OTag>& tag, OTagGroup& list);
    // Applies the property sheet's settings to a tag of a group: a changed name is checked
    // against the other tags of the group (63025, 63026; nothing is applied then), and an
    // empty one is refused. Under ModelLock, monitoring paused; the record fields change under
    // the device's I/O lock, so that a client read or write never sees half of them. The tag
    // is rebound to the chosen definitions, its value converted to the new type, the document
    // marked modified, the tag's row rewritten, and the tag republished with its new name,
    // type and access rights.
    bool EditTag(OTag& tag, const TagSettings& settings);
    bool DeleteSelection();
    void DeleteTags(const std::vector<OTag*>& tags);
    OTagGroup* CloneSelection();
    bool Rename(OTagGroup& object, const std::string& name);
    void ToggleMonitoring();
    void SetModifiedFlag(bool modified = true);
    bool IsModified() const { return modified_; }
    const std::string& Title() const { return title_; }
    void SetTitle(std::string title);

    // Tags dropped onto `target`: accepted only when `sourceProtocol` is the target device's
    // protocol; each is rebound by name, skipped when the target has a tag of that name,
    // otherwise inserted (counted) and published. Returns the number inserted.
    int DropTags(std::vector<std::unique_ptr<OTag>>& tags, const ProtocolDefinition* sourceProtocol,
                 OTagGroup& target);

    // Monitoring walks without the ports (New, Open, destruction use the walk only).
    void MonitorOn();
    void MonitorOff();

    // Fields of the document. The flags are read by the ScanThread, the drivers' workers and
    // the CSV worker while the user-interface thread changes them.
    DWORD ScanThreadId = 0;
    HANDLE ScanThreadHandle = nullptr;
    std::atomic<LONG> Running{1};
    ODriver* CurrentDriver = nullptr;
    OTagGroup Root;
    OTagGroup* Selection = nullptr;
    std::atomic<void*> MonitorWindow{nullptr};
    std::atomic<BOOL> Monitoring{FALSE};
    HANDLE CsvWorkerHandle = nullptr;
    std::atomic<BYTE> CsvRunning{0};
    std::atomic<BYTE> CsvCancel{0};
    // Installed by the document's CSV exchange: waits for its running export, which stops
    // soon after CsvCancel is raised. The destruction calls it before the model goes.
    std::function<void()> StopCsvExport;
    // Project setting: the drivers' workers pause between devices without ModelLock, so that
    // independent lines keep their own pace. Off: poll steps of all drivers take turns.
    std::atomic<bool> ParallelLines{false};
    std::unique_ptr<EngineState> Engine;

private:
    int Message(UINT id, UINT flags);
    void Update(const ViewUpdate& update);
    // Stops scanning and the drivers' workers (and the CSV worker when asked), then destroys
    // the devices and drivers.
    void TearDown(bool stopCsvWorker);
    void DestroyDevices();
    void DestroyDrivers();
    void ClosePorts();
    bool NameTakenByDevice(std::string_view name, const OTagGroup* except) const;

    std::vector<std::unique_ptr<ODriver>> drivers_;
    Prompt* prompt_ = nullptr;
    DocViews* views_ = nullptr;
    bool modified_ = false;
    std::string title_;
    std::string pathName_;
};

// Switches monitoring off for the scope of an edit and back on after, when it was on, so
// that added, removed or copied tags are activated consistently. Ports stay open.
class MonitorPause {
public:
    explicit MonitorPause(CDoc& doc) : doc_(doc), wasOn_(doc.Monitoring) {
        if (wasOn_) {
            doc_.MonitorOff();
            doc_.Monitoring = FALSE;
        }
    }
    ~MonitorPause() {
        if (wasOn_) {
            doc_.Monitoring = TRUE;
            doc_.MonitorOn();
        }
    }
    MonitorPause(const MonitorPause&) = delete;
    MonitorPause& operator=(const MonitorPause&) = delete;

private:
    CDoc& doc_;
    bool wasOn_;
};
