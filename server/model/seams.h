// Interfaces through which the project model reaches the modules that are built on top of it:
// the OPC bridge (publishing), the I/O engine (threads and ports), the protocol definitions
// (binding), the project file, the user's answers to messages and the views.
// Each has a null implementation that the model uses until the real one is installed.
#pragma once

#include <string>
#include <vector>

#include "platform/types/hresult.h"
#include "platform/types/variant.h"
#include "platform/types/wintypes.h"

class CDoc;
class ODevice;
class ODriver;
class OTag;
class OTagGroup;

// Defined by the protocol definition files module; the model only holds pointers.
struct ProtocolDefinition;
struct RegisterDef;
struct DataTypeDef;

// Publishing of tags into the toolkit (filled in by the OPC bridge).
// Unpublish of a tag that clients use makes the toolkit report the deactivation at once, on the
// calling thread; the model relies on that to keep its active lists consistent.
class TagPublisher {
public:
    virtual ~TagPublisher() = default;
    // Creates the toolkit tag under the tag's item ID and stores its handle in the tag.
    virtual void Publish(OTag& tag) {}
    // Removes the toolkit tag (even while clients use it) and sets the tag's handle to 0.
    virtual void Unpublish(OTag& tag);
    // Gives the toolkit tag the tag's current item ID, data type and access rights.
    virtual void Republish(OTag& tag) {}
    // Number of connected OPC clients.
    virtual DWORD NumberOfClientConnections() { return 0; }
};

// Threads and ports of the I/O engine (filled in by the device I/O engine).
class DriverEngine {
public:
    virtual ~DriverEngine() = default;
    // Starts the document's ScanThread when it does not run (Running := 1).
    virtual void StartScanning(CDoc& doc);
    // Running := 0, waits up to 1000 ms for the ScanThread, then terminates it.
    virtual void StopScanning(CDoc& doc);
    // Stops the CSV worker (waits up to 100 ms, then terminates it).
    virtual void StopCsvWorker(CDoc& doc) {}
    // Starts the driver's DriverWorker (alive := 1, ready := 1).
    virtual void StartWorker(ODriver& driver);
    // Stops the DriverWorker and waits for it; safe to call twice.
    virtual void StopWorker(ODriver& driver);
    // Closes the driver's serial handle or socket (monitoring switch-off); the model then marks
    // both links for reconfiguration and reconnection.
    virtual void ClosePorts(ODriver& driver) {}
    // Closes the serial handle so that changed settings take effect at the next open.
    virtual void CloseSerialForReuse(ODriver& driver) {}
    // Releases the driver's links at its destruction.
    virtual void DestroyLinks(ODriver& driver) {}
    // One write exchange of `value` (already of the tag's type) to the tag on its device, on
    // the calling thread: S_OK, OPC_E_BADRIGHTS for a tag that is not writable, E_FAIL when
    // the device cannot be reached, or the plug-in's result. Takes the device's I/O lock, never
    // ModelLock, so it may run beside polling. The null engine reaches no device (E_FAIL).
    virtual HRESULT Write(ODevice& device, OTag& tag, const VARIANT& value) { return E_FAIL; }
};

// Binding data of the protocol definitions (filled in by the protocol definition module).
class ProtocolCatalog {
public:
    struct RegisterInfo {
        std::string RegName;  // canonical spelling
        WORD RegID = 0;
        BOOL Writable = FALSE;
    };
    // One address field rule: its limits, and how the field is shown (DataFormat 0 octal,
    // 1 decimal, 2 hexadecimal, 3 signed decimal; Visible; the spin step IncDelta).
    struct Range {
        WORD MinValue = 0;
        WORD MaxValue = 65535;
        BYTE DataFormat = 1;
        BOOL Visible = TRUE;
        BYTE IncDelta = 1;
    };
    struct DataTypeInfo {
        std::string VT_Type;  // canonical spelling
        VARTYPE TypeID = 11;
        WORD DataLength = 1;
        Range Addr, SubAddr, ShiftAddr;
    };
    virtual ~ProtocolCatalog() = default;
    // The register definitions of a protocol, in the definition's order.
    virtual std::vector<const RegisterDef*> Registers(const ProtocolDefinition& protocol) const {
        return {};
    }
    virtual RegisterInfo DescribeRegister(const RegisterDef& reg) const { return {}; }
    // The data type definitions of a register definition, in the definition's order.
    virtual std::vector<const DataTypeDef*> DataTypes(const RegisterDef& reg) const { return {}; }
    virtual DataTypeInfo DescribeDataType(const DataTypeDef& type) const { return {}; }
    virtual std::string ProtocolName(const ProtocolDefinition& protocol) const { return {}; }
};

// Reading and writing of project files (filled in by the project file module).
class ProjectFileIo {
public:
    virtual ~ProjectFileIo() = default;
    // Reads drivers, then devices with their groups and tags into the (empty) document; every
    // tag is bound, published and added. False when the file cannot be read.
    virtual bool Read(CDoc& doc, const std::string& path) { return false; }
    virtual bool Write(CDoc& doc, const std::string& path) { return false; }
};

// Message boxes: the model asks, the user interface (or a test) answers.
// Icons and buttons use the message-box values; the result is IDOK, IDYES, IDNO or IDCANCEL.
constexpr UINT MB_OK = 0x00;
constexpr UINT MB_OKCANCEL = 0x01;
constexpr UINT MB_YESNO = 0x04;
constexpr UINT MB_ICONSTOP = 0x10;
constexpr UINT MB_ICONQUESTION = 0x20;
constexpr UINT MB_ICONWARNING = 0x30;
constexpr UINT MB_ICONEXCLAMATION = 0x30;
constexpr UINT MB_ICONINFORMATION = 0x40;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

class Prompt {
public:
    virtual ~Prompt() = default;
    // id: string-table number (0 when the text has none); text: GBK; flags: MB_* icon | buttons.
    virtual int Show(UINT id, const std::string& text, UINT flags) = 0;
    // A message with a caption of its own instead of the program's title (for example
    // "COM Error").
    virtual int ShowCaption(const std::string& caption, const std::string& text, UINT flags) {
        return Show(0, text, flags);
    }
};

// A prompt that answers every question with OK / Yes without showing anything.
class SilentPrompt : public Prompt {
public:
    int Show(UINT id, const std::string& text, UINT flags) override {
        return (flags & 0x0F) == MB_YESNO ? IDYES : IDOK;
    }
};

// What the document tells its views. Every update is sent on the user-interface thread, and
// the objects it names are alive while the view handles it.
enum class ViewHint {
    RebuildAll,         // rebuild the tree and the tag list from the model and the Selection
    TreeItemAdded,      // Group was inserted after its sibling After (null: first) and is the
                        // Selection
    TreeItemRenamed,    // Group's tree item takes Group's new name
    TagListRebuild,     // rebuild the tag list only, from the Selection
    TagRowChanged,      // rewrite Tag's row
    ClearAll,           // empty both views: every device is about to be destroyed
    MonitoringChanged,  // CDoc::Monitoring was switched
    AboutToRemove,      // Group (a device or group, with everything below it) or Tag is about
                        // to be destroyed; it and its parent are still alive and reachable
    DriversChanged,     // a driver was added, edited or deleted (drivers are in no view)
};

struct ViewUpdate {
    ViewHint Hint = ViewHint::RebuildAll;
    OTagGroup* Group = nullptr;
    OTagGroup* After = nullptr;
    OTag* Tag = nullptr;

    static ViewUpdate RebuildAll() { return {ViewHint::RebuildAll}; }
    static ViewUpdate TreeItemAdded(OTagGroup& group, OTagGroup* after) {
        return {ViewHint::TreeItemAdded, &group, after};
    }
    static ViewUpdate TreeItemRenamed(OTagGroup& group) {
        return {ViewHint::TreeItemRenamed, &group};
    }
    static ViewUpdate TagListRebuild() { return {ViewHint::TagListRebuild}; }
    static ViewUpdate TagRowChanged(OTag& tag) {
        return {ViewHint::TagRowChanged, nullptr, nullptr, &tag};
    }
    static ViewUpdate ClearAll() { return {ViewHint::ClearAll}; }
    static ViewUpdate MonitoringChanged() { return {ViewHint::MonitoringChanged}; }
    static ViewUpdate AboutToRemove(OTagGroup& group) { return {ViewHint::AboutToRemove, &group}; }
    static ViewUpdate AboutToRemove(OTag& tag) {
        return {ViewHint::AboutToRemove, nullptr, nullptr, &tag};
    }
    static ViewUpdate DriversChanged() { return {ViewHint::DriversChanged}; }
};

class DocViews {
public:
    virtual ~DocViews() = default;
    virtual void Update(const ViewUpdate& update) {}
    virtual void TitleChanged(const std::string& title) {}
};

// What the application object offers the modules below it (filled in by server/app).
class ApplicationHooks {
public:
    virtual ~ApplicationHooks() = default;
    // Folder of the program file, with a trailing "/".
    virtual std::string ExeFolder() const { return std::string(); }
    // Whether COM started the program (-Embedding or -Automation): the ScanThread then ends
    // the program when no client is connected.
    virtual bool StartedByCom() const { return false; }
    // Posts the close message to the main window (without waiting for it to be handled).
    virtual void PostClose() {}
};

// The process-wide installation of the seams. Every setter takes a pointer that stays owned by
// the caller and must outlive its use; null restores the null implementation.
namespace model_services {
TagPublisher& Publisher();
DriverEngine& Engine();
const ProtocolCatalog& Catalog();
ProjectFileIo& ProjectFiles();
ApplicationHooks& Application();
void SetPublisher(TagPublisher* publisher);
void SetEngine(DriverEngine* engine);
void SetCatalog(const ProtocolCatalog* catalog);
void SetProjectFiles(ProjectFileIo* files);
void SetApplication(ApplicationHooks* app);
}  // namespace model_services
