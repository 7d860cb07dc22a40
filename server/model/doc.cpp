/*
 * Carries out the changes to a project's model and keeps engine, model and views in step with
 * them. A typical edit checks the names, pauses monitoring, changes the tree under ModelLock, and
 * after releasing it tells the views and sets the modified flag. The driver list has a lock of its
 * own, and port settings change under the driver's PortLock. New, open and close share TearDown,
 * which stops scanning and the workers before it destroys the devices and then the drivers they
 * point to.
 */
#include "server/model/doc.h"

#include <atomic>
#include <mutex>

#include "platform/types/codepage.h"

namespace {

std::atomic<CDoc*> g_document{nullptr};
std::atomic<ServerTextSource> g_textSource{nullptr};

// A dot separates the levels of an item ID, so a tag or group name that held one would read as a
// path.
bool HasDot(std::string_view name) {
    return name.find('.') != std::string_view::npos;
}

// Length of the longest prefix of `text` of at most `max` bytes that splits no double-byte
// character.
size_t SafePrefix(std::string_view text, size_t max) {
    size_t i = 0;
    while (i < text.size()) {
        // A double-byte character counts as one step of 2. With max 32 and a lead byte at index
        // 31, the step would end at 33, so the prefix is 31 bytes. A lead byte that ends the text
        // counts as a single byte.
        size_t step = (IsDBCSLeadByte(static_cast<BYTE>(text[i])) && i + 1 < text.size()) ? 2 : 1;
        if (i + step > max)
            break;
        i += step;
    }
    return i;
}

}  // namespace

std::string ServerText(UINT id) {
    ServerTextSource source = g_textSource.load();
    return source ? source(id) : std::string();
}

void SetServerTextSource(ServerTextSource source) {
    g_textSource = source;
}

// A free name comes back as it is, whatever its length. A taken one gets its trailing number
// counted up until a candidate is free: with Pump7 and Pump8 taken, Pump7 becomes Pump9, and a
// taken Pump becomes Pump1. If the number would pass 4294967295, the name is returned unchanged,
// so a caller cannot rely on the result being free.
std::string MakeUniqueName(const std::string& name, const std::vector<std::string>& siblings) {
    auto taken = [&](std::string_view candidate) {
        for (const std::string& s : siblings) {
            if (CompareNames(s, candidate) == 0)
                return true;
        }
        return false;
    };
    if (!taken(name))
        return name;
    constexpr size_t kMax = 32;
    std::string base = name.substr(0, SafePrefix(name, kMax));
    size_t digits = 0;
    while (digits < base.size() && base[base.size() - 1 - digits] >= '0' &&
           base[base.size() - 1 - digits] <= '9') {
        ++digits;
    }
    uint64_t counter = 1;
    constexpr uint64_t kCounterMax = 0xFFFFFFFFu;
    if (digits > 0) {
        uint64_t value = 0;
        // The number is read by value, so leading zeros are lost: Tag009 is followed by Tag10.
        // Checking the limit after each digit also keeps the 64-bit value from overflowing on a
        // long run of digits.
        for (size_t i = base.size() - digits; i < base.size(); ++i) {
            value = value * 10 + static_cast<uint64_t>(base[i] - '0');
            if (value > kCounterMax)
                return name;
        }
        base.resize(base.size() - digits);
        counter = value + 1;
        if (counter > kCounterMax)
            return name;
    }
    for (;;) {
        std::string number = std::to_string(counter);
        if (number.size() >= kMax)
            return name;
        // Each round starts again from the full base and cuts only what the number needs: a
        // 32-byte base keeps at most 31 bytes before 9 and 30 before 10.
        std::string stem = base;
        if (stem.size() + number.size() > kMax)
            stem.resize(SafePrefix(stem, kMax - number.size()));
        std::string candidate = stem + number;
        if (!taken(candidate))
            return candidate;
        if (++counter > kCounterMax)
            return name;
    }
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

CDoc::CDoc() {
    Root.SetName(std::string());
    g_document = this;
}

// The views let go of the model before it is destroyed. The exchange clears the global pointer
// only if it still names this document, so a document created later stays registered.
CDoc::~CDoc() {
    Update(ViewUpdate::ClearAll());
    TearDown(true);
    CDoc* self = this;
    g_document.compare_exchange_strong(self, nullptr);
}

CDoc* CDoc::Instance() {
    return g_document.load();
}

// Needs ModelLock held, as TearDown does. Selection points into the tree and is cleared first.
void CDoc::DestroyDevices() {
    Selection = nullptr;
    // Each device unpublishes its tags while it still exists, then is destroyed; devices go
    // before the drivers they refer to.
    while (!Root.groups_.empty()) {
        // Taken out of the list before it is destroyed, so that code run by the destructor finds
        // no half-dead entry there.
        auto device = std::move(Root.groups_.back());
        Root.groups_.pop_back();
        device.reset();
    }
}

// Comes after DestroyDevices, because devices hold plain pointers to their drivers. Needs
// DriverListLock held.
void CDoc::DestroyDrivers() {
    CurrentDriver = nullptr;
    while (!drivers_.empty()) {
        auto driver = std::move(drivers_.back());
        drivers_.pop_back();
        driver.reset();
    }
}

void CDoc::TearDown(bool stopCsvWorker) {
    DriverEngine& engine = model_services::Engine();
    // Scanning and the workers are stopped before ModelLock is taken below: a worker holds that
    // lock through its poll step and needs it to finish.
    engine.StopScanning(*this);
    if (stopCsvWorker) {
        // The export walks the model: it ends before any of it goes.
        CsvCancel = 1;
        engine.StopCsvWorker(*this);
        if (StopCsvExport)
            StopCsvExport();
    }
    for (auto& driver : drivers_)
        engine.StopWorker(*driver);
    {
        std::lock_guard guard(ModelLock());
        // MonitorOff takes ModelLock again on this thread, so the lock has to be recursive. It
        // must run while the devices still exist.
        MonitorOff();
        Monitoring = FALSE;
        DestroyDevices();
    }
    {
        std::lock_guard guard(DriverListLock());
        DestroyDrivers();
        Selection = nullptr;
    }
    ParallelLines = false;  // a setting of the project that is gone
}

bool CDoc::OnNewDocument() {
    // The views are emptied before the objects they show are destroyed, and rebuilt only when the
    // new state is complete.
    Update(ViewUpdate::ClearAll());
    TearDown(false);
    pathName_.clear();
    Update(ViewUpdate::RebuildAll());
    SetModifiedFlag(false);
    model_services::Engine().StartScanning(*this);
    return true;
}

bool CDoc::OnOpenDocument(const std::string& path) {
    Update(ViewUpdate::ClearAll());
    TearDown(false);
    bool ok = model_services::ProjectFiles().Read(*this, path);
    if (!ok) {
        // A project that could not be read leaves an empty document, not a part of it.
        TearDown(false);
        pathName_.clear();
    } else {
        pathName_ = path;
        // A current driver set during the read is kept; otherwise the first one in the list is
        // taken.
        if (!CurrentDriver && !drivers_.empty())
            CurrentDriver = drivers_.front().get();
        Selection = Root.groups_.empty() ? nullptr : Root.groups_.front().get();
    }
    // Reset after the read, so that nothing the read did to the flag makes a newly opened project
    // look changed.
    SetModifiedFlag(false);
    model_services::Engine().StartScanning(*this);
    Update(ViewUpdate::RebuildAll());
    return ok;
}

// Path and modified flag change only after a successful write; a failed save leaves the document
// marked as changed and under its old path.
bool CDoc::OnSaveDocument(const std::string& path) {
    if (!model_services::ProjectFiles().Write(*this, path))
        return false;
    pathName_ = path;
    SetModifiedFlag(false);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Queries and loading

ODriver* CDoc::FindDriver(std::string_view name) const {
    for (const auto& driver : drivers_) {
        if (CompareNames(driver->DriverName, name) == 0)
            return driver.get();
    }
    return nullptr;
}

ODevice* CDoc::FindDevice(std::string_view name) const {
    // The result is null both when no group has the name and when the group found is not a device.
    return dynamic_cast<ODevice*>(Root.FindGroup(name));
}

// Appends the driver as it comes, without the name check, sorting, view update and modified flag
// of AddDriver. The first driver appended becomes the current one if there is none.
ODriver* CDoc::AppendDriver(std::unique_ptr<ODriver> driver) {
    std::lock_guard guard(DriverListLock());
    drivers_.push_back(std::move(driver));
    if (!CurrentDriver)
        CurrentDriver = drivers_.front().get();
    return drivers_.back().get();
}

// Unlike AddDevice, checks no name, binds no driver and tells no view; the caller answers for all
// three.
ODevice* CDoc::AppendDevice(std::unique_ptr<ODevice> device) {
    std::lock_guard guard(ModelLock());
    return static_cast<ODevice*>(Root.AppendGroup(std::move(device)));
}

// Passing the device being edited as except lets it keep its own name; with null, each device is
// compared.
bool CDoc::NameTakenByDevice(std::string_view name, const OTagGroup* except) const {
    for (const auto& device : Root.Groups()) {
        if (device.get() != except && CompareNames(device->Name(), name) == 0)
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Drivers

bool CDoc::AddDriver(std::unique_ptr<ODriver>& driver) {
    if (!driver)
        return false;
    if (FindDriver(driver->DriverName)) {
        Message(IDS_DRIVER_NAME_DUP, MB_OK | MB_ICONEXCLAMATION);
        // The caller's pointer is null after this failure just as after success, so only the
        // return value tells them apart.
        driver.reset();
        return false;
    }
    ODriver* added = driver.get();
    {
        std::lock_guard guard(DriverListLock());
        auto pos = drivers_.begin();
        // Finds the first entry that does not sort below the new name, so B goes between A and C.
        while (pos != drivers_.end() && CompareNames((*pos)->DriverName, added->DriverName) < 0) {
            ++pos;
        }
        drivers_.insert(pos, std::move(driver));
    }
    CurrentDriver = added;
    Update(ViewUpdate::DriversChanged());
    SetModifiedFlag(true);
    return true;
}

bool CDoc::EditDriver(ODriver& driver, const DriverSettings& settings) {
    for (const auto& other : drivers_) {
        if (other.get() != &driver && CompareNames(other->DriverName, settings.DriverName) == 0) {
            Message(IDS_DRIVER_NAME_DUP, MB_OK | MB_ICONEXCLAMATION);
            return false;
        }
    }
    {
        std::lock_guard guard(ModelLock());
        driver.DriverName = settings.DriverName;
        // Devices keep a copy of their driver's name, which has to follow the rename; with no
        // device bound the walk is spared.
        if (driver.UseCount > 0) {
            for (const auto& group : Root.Groups()) {
                auto* device = static_cast<ODevice*>(group.get());
                if (device->Driver == &driver)
                    device->DriverName = driver.DriverName;
            }
        }
    }
    // DriverListLock comes before PortLock, in the same order as in ClosePorts; taking them the
    // other way round could deadlock the two.
    std::lock_guard guard(DriverListLock());
    // The port settings are read by exchanges under the port lock, client writes included.
    std::lock_guard port(driver.PortLock);
    driver.Parameter = settings.Parameter;
    SerialLink& serial = driver.Serial;
    serial.PortName = settings.Serial.PortName;
    serial.TimeOut = settings.Serial.TimeOut;
    serial.BaudRate = settings.Serial.BaudRate;
    serial.DataBit = settings.Serial.DataBit;
    serial.Parity = settings.Serial.Parity;
    serial.FlowControl = settings.Serial.FlowControl;
    serial.StopBit = settings.Serial.StopBit;
    serial.Block.MoreThan10 = settings.Serial.Block.MoreThan10;
    serial.Block.ComNum = settings.Serial.Block.ComNum;
    serial.Block.Ports = settings.Serial.Block.Ports;
    driver.Net.TimeOut = settings.Net.TimeOut;
    driver.Net.SetIP(settings.Net.IP);
    driver.Net.SetPort(settings.Net.Port);
    // Reopen with the new settings at the next exchange.
    model_services::Engine().CloseSerialForReuse(driver);
    serial.Block.Reconfigure = TRUE;
    driver.Net.Block.Reconnect = TRUE;
    Update(ViewUpdate::DriversChanged());
    SetModifiedFlag(true);
    return true;
}

bool CDoc::DeleteDriver(ODriver* driver) {
    if (!driver)
        return false;
    // Bound devices point to the driver directly, so it may go only when none is left.
    if (driver->UseCount > 0) {
        Message(IDS_DRIVER_IN_USE, MB_OK | MB_ICONEXCLAMATION);
        return false;
    }
    DriverEngine& engine = model_services::Engine();
    // Keeps the engine from polling while the driver is taken out and destroyed; scanning starts
    // again once the list is whole.
    engine.StopScanning(*this);
    {
        std::lock_guard guard(DriverListLock());
        for (size_t i = 0; i < drivers_.size(); ++i) {
            if (drivers_[i].get() != driver)
                continue;
            // The neighbour before the deleted driver becomes current, or the one after it if the
            // first is deleted: from A, B, C, deleting B leaves A current and deleting A leaves B.
            // Deleting the only driver leaves null.
            ODriver* next = nullptr;
            if (i > 0) {
                next = drivers_[i - 1].get();
            } else if (drivers_.size() > 1) {
                next = drivers_[1].get();
            }
            auto owned = std::move(drivers_[i]);
            drivers_.erase(drivers_.begin() + static_cast<ptrdiff_t>(i));
            owned.reset();
            CurrentDriver = next;
            break;
        }
    }
    engine.StartScanning(*this);
    Update(ViewUpdate::DriversChanged());
    SetModifiedFlag(true);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Devices and groups

bool CDoc::AddDevice(std::unique_ptr<ODevice>& device, ODriver* driver) {
    if (!device)
        return false;
    if (device->Name().empty()) {
        Message(IDS_DEVICE_NAME_EMPTY, MB_OK | MB_ICONEXCLAMATION);
        device.reset();
        return false;
    }
    // Declared before the ModelLock guard and alive to the end of the function, so monitoring
    // resumes only after the lock is released and the views know the device.
    MonitorPause pause(*this);
    ODevice* added = device.get();
    bool duplicate = false;
    OTagGroup* after = nullptr;
    {
        std::lock_guard guard(ModelLock());
        std::unique_ptr<OTagGroup> group(device.release());
        if (Root.InsertGroup(group) == OTagGroup::InsertResult::Duplicate) {
            group.reset();
            // Only noted here; the message waits until ModelLock is released, so that the workers
            // go on while the user reads it.
            duplicate = true;
        } else {
            // Bound only after the insertion succeeded, so a rejected device never gets attached
            // to the driver.
            added->BindDriver(driver);
            Selection = added;
            after = Root.PreviousSibling(*added);
        }
    }
    if (duplicate) {
        Message(IDS_DEVICE_NAME_DUP, MB_OK | MB_ICONEXCLAMATION);
        return false;
    }
    Update(ViewUpdate::TreeItemAdded(*added, after));
    SetModifiedFlag(true);
    return true;
}

bool CDoc::EditDevice(ODevice& device, const DeviceSettings& settings) {
    if (settings.Name.empty()) {
        Message(IDS_DEVICE_NAME_EMPTY, MB_OK | MB_ICONEXCLAMATION);
        return false;
    }
    if (NameTakenByDevice(settings.Name, &device)) {
        Message(IDS_DEVICE_NAME_DUP, MB_OK | MB_ICONEXCLAMATION);
        return false;
    }
    MonitorPause pause(*this);
    {
        std::lock_guard guard(ModelLock());
        // An exact comparison, made before SetName overwrites the old name, so a change of
        // spelling also leads to republishing.
        bool renamed = device.Name() != settings.Name;
        bool rebound = false;
        {
            // Client reads and writes take only the I/O lock (then the port lock); they must
            // see neither half of the device's settings nor a tag whose value is being
            // converted to its new type.
            std::lock_guard io(device.IoLock);
            device.SetName(settings.Name);
            device.Address = settings.Address;
            device.TimeOut = settings.TimeOut;
            device.WordSwap = settings.WordSwap;
            device.IsPacket = settings.IsPacket;
            device.IsSimulate = settings.IsSimulate;
            // A null driver in the settings means keep the present one. A new driver is bound
            // first, then the tags are bound to its definitions, and RekeyActive comes last
            // because it depends on the addresses that result.
            if (settings.Driver && settings.Driver != device.Driver) {
                device.BindDriver(settings.Driver);
                {
                    // Innermost of three locks: ModelLock, then the device's IoLock, then the
                    // driver's PortLock.
                    std::lock_guard port(settings.Driver->PortLock);
                    settings.Driver->Serial.Block.Reconfigure = TRUE;
                    settings.Driver->Net.Block.Reconnect = TRUE;
                }
                device.Rebind();
                device.RekeyActive();
                rebound = true;
            }
        }
        // A rebind can change types and access rights, which the toolkit must know.
        if (renamed || rebound)
            device.ForEachTag([](OTag& tag) { tag.Republish(); });
    }
    Update(ViewUpdate::TreeItemRenamed(device));
    Update(ViewUpdate::TagListRebuild());
    SetModifiedFlag(true);
    return true;
}

bool CDoc::AddGroup(const std::function<bool(std::string& name)>& edit) {
    OTagGroup* parent = Selection;
    if (!parent)
        return false;
    auto group = std::make_unique<OTagGroup>();
    group->Parent = parent;
    // A suggestion from the number of groups, Group2 where two exist. It may be taken already,
    // which InsertGroup finds out below.
    std::string name = "Group" + std::to_string(parent->Groups().size());
    // A false result from the callback ends the call before anything in the model has changed.
    if (!edit || !edit(name))
        return false;
    if (name.empty()) {
        Message(IDS_GROUP_NAME_EMPTY, MB_OK | MB_ICONEXCLAMATION);
        return false;
    }
    if (HasDot(name)) {
        Message(IDS_GROUP_NAME_DOT, MB_OK | MB_ICONEXCLAMATION);
        return false;
    }
    group->SetName(name);
    MonitorPause pause(*this);
    OTagGroup* added = group.get();
    OTagGroup* existing = nullptr;
    OTagGroup* after = nullptr;
    bool duplicate;
    {
        std::lock_guard guard(ModelLock());
        duplicate = parent->InsertGroup(group, &existing) == OTagGroup::InsertResult::Duplicate;
        if (!duplicate)
            after = parent->PreviousSibling(*added);
    }
    if (duplicate) {
        group.reset();
        Message(IDS_GROUP_NAME_DUP, MB_OK | MB_ICONEXCLAMATION);
        // The group that already has the name is selected in place of the rejected one.
        Selection = existing;
        return false;
    }
    Selection = added;
    Update(ViewUpdate::TreeItemAdded(*added, after));
    SetModifiedFlag(true);
    return true;
}

// Selects the new group, or the existing one of that name, without a message or view update. Since
// the next call works below the new selection, calling it with A and then B gives B inside A.
OTagGroup* CDoc::AddGroupByName(const std::string& name) {
    OTagGroup* parent = Selection;
    if (!parent)
        return nullptr;
    auto group = std::make_unique<OTagGroup>();
    group->SetName(name);
    OTagGroup* added = group.get();
    OTagGroup* existing = nullptr;
    std::lock_guard guard(ModelLock());
    if (parent->InsertGroup(group, &existing) == OTagGroup::InsertResult::Duplicate) {
        Selection = existing;
    } else {
        Selection = added;
    }
    return Selection;
}

// The checks run under ModelLock; a message is shown after it is released, so that the
// drivers' workers are not held up while the user reads it.
bool CDoc::CheckTagName(std::string_view name, const OTagGroup& list) {
    UINT failure = 0;
    {
        std::lock_guard guard(ModelLock());
        if (HasDot(name)) {
            failure = IDS_TAG_NAME_DOT;
        } else if (list.FindTag(name)) {
            failure = IDS_TAG_NAME_DUP;
        }
    }
    if (failure)
        Message(failure, MB_OK | MB_ICONEXCLAMATION);
    return failure == 0;
}

bool CDoc::AddTag(std::unique_ptr<OTag>& tag, OTagGroup& list) {
    if (!tag)
        return false;
    // A full tag total refuses the tag without a message, so the caller has only the return value
    // to go by.
    if (TagTotal.IsFull())
        return false;
    UINT failure = 0;
    {
        // CloneSelection arrives here with ModelLock already held, so this is a second entry by
        // the same thread.
        std::lock_guard guard(ModelLock());
        // Kept because InsertTag takes the tag out of the caller's pointer.
        OTag* added = tag.get();
        if (HasDot(tag->Name())) {
            failure = IDS_TAG_NAME_DOT;
        } else if (list.InsertTag(tag) == OTagGroup::InsertResult::Duplicate) {
            failure = IDS_TAG_NAME_DUP;
        } else {
            if (Instance()) {
                // The tag remembers that it was counted, so that DeleteTags takes off exactly as
                // many as were added.
                TagTotal.Add(1);
                added->counted_ = true;
            }
            // While monitoring, a new tag is polled like the others.
            if (Monitoring) {
                if (ODevice* device = list.GetDevice())
                    device->ActivateForMonitor(*added);
            }
        }
    }
    if (failure)
        Message(failure, MB_OK | MB_ICONEXCLAMATION);
    return failure == 0;
}

namespace {

// Limits a value to the range at both ends: with 1 to 100, 0 becomes 1 and 250 becomes 100.
WORD ClampInto(WORD value, const ProtocolCatalog::Range& range) {
    if (value > range.MaxValue)
        value = range.MaxValue;
    if (value < range.MinValue)
        value = range.MinValue;
    return value;
}

// The basic and scaling pages applied to the record and texts of a tag.
void ApplyTagSettings(OTag& tag, const TagSettings& settings) {
    const ProtocolCatalog& catalog = model_services::Catalog();
    tag.Description = settings.Description;
    // A register or data type left out of the settings keeps what the tag has now.
    if (settings.Register) {
        ProtocolCatalog::RegisterInfo reg = catalog.DescribeRegister(*settings.Register);
        tag.RegisterDefinition = settings.Register;
        tag.RegID = reg.RegID;
        tag.RegName = reg.RegName;
    }
    tag.Addr = settings.Addr;
    tag.SubAddr = settings.SubAddr;
    tag.ShiftAddr = settings.ShiftAddr;
    if (settings.DataType) {
        ProtocolCatalog::DataTypeInfo type = catalog.DescribeDataType(*settings.DataType);
        tag.DataTypeDefinition = settings.DataType;
        tag.DataLength = type.DataLength;
        tag.TypeID = type.TypeID;
        tag.DataType = type.VT_Type;
        // The addresses are limited only when a data type is given, since the ranges come from it.
        // That is why they are assigned before this point.
        tag.Addr = ClampInto(tag.Addr, type.Addr);
        tag.SubAddr = ClampInto(tag.SubAddr, type.SubAddr);
        tag.ShiftAddr = static_cast<BYTE>(ClampInto(tag.ShiftAddr, type.ShiftAddr));
    }
    // Must follow the data type block, which sets the type's standard length; a length given
    // explicitly replaces it.
    if (settings.DataLength)
        tag.DataLength = *settings.DataLength;
    tag.Writable = settings.Writable;
    tag.SimType = settings.SimType;
    // Needs the TypeID set above; converted earlier, the value would keep the former type.
    ConvertTagValue(tag.Value, tag.TypeID);
    tag.Unit = settings.Unit;
    tag.MinEngRange = settings.MinEngRange;
    tag.MaxEngRange = settings.MaxEngRange;
    tag.MinRawRange = settings.MinRawRange;
    tag.MaxRawRange = settings.MaxRawRange;
    switch (settings.ScalingMode) {
        case 1:
            tag.EnableProcessing = TRUE;
            tag.Options = 0;
            break;
        case 2:
            tag.EnableProcessing = TRUE;
            tag.Options = 128;
            break;
        default:
            // Options stay as they are, so that switching scaling on again restores the mode.
            tag.EnableProcessing = FALSE;
            break;
    }
}

}  // namespace

bool CDoc::EditTag(OTag& tag, const TagSettings& settings) {
    OTagGroup* group = tag.Parent;
    if (!group || !group->HoldsTag(tag) || settings.Name.empty())
        return false;
    // An unchanged name skips the check, which would otherwise find this very tag and report a
    // duplicate.
    if (CompareNames(settings.Name, tag.Name()) != 0 && !CheckTagName(settings.Name, *group))
        return false;
    {
        MonitorPause pause(*this);
        std::lock_guard guard(ModelLock());
        ODevice* device = group->GetDevice();
        {
            // Starts empty because a tag outside any device has no I/O lock. With a device, the
            // lock keeps client exchanges and the display copy away while type, address and value
            // change together.
            std::unique_lock<CriticalSection> io;
            if (device)
                io = std::unique_lock(device->IoLock);
            // Goes first because it is the step that can fail; the tag then keeps its old settings
            // as well.
            if (!group->RenameTag(tag, settings.Name))
                return false;
            ApplyTagSettings(tag, settings);
        }
        // A tag that a client keeps polled takes its place for its new address.
        if (device)
            device->RekeyActive();
        tag.Republish();
    }
    SetModifiedFlag(true);
    Update(ViewUpdate::TagRowChanged(tag));
    return true;
}

bool CDoc::DeleteSelection() {
    OTagGroup* target = Selection;
    // Refuses the root and a selection that its parent no longer holds.
    if (!target || target == &Root || !target->Parent || target->Parent->IndexOfGroup(target) < 0)
        return false;
    // The views drop what they hold of the object while it can still be looked at; what
    // they do meanwhile (a tree that selects another item) does not change the target.
    Update(ViewUpdate::AboutToRemove(*target));
    MonitorPause pause(*this);
    {
        std::lock_guard guard(ModelLock());
        OTagGroup* parent = target->Parent;
        // Read before the detachment, while the position is still known. Deleting the third device
        // selects the second; deleting the first clears the selection.
        int index = parent->IndexOfGroup(target);
        auto owned = parent->DetachGroup(target);
        owned.reset();
        if (parent == &Root) {
            Selection = index > 0 ? Root.groups_[static_cast<size_t>(index - 1)].get() : nullptr;
        } else {
            Selection = nullptr;
        }
    }
    Update(ViewUpdate::RebuildAll());
    SetModifiedFlag(true);
    return true;
}

void CDoc::DeleteTags(const std::vector<OTag*>& tags) {
    OTagGroup* list = Selection;
    if (!list || tags.empty())
        return;
    // Keeps only tags that the selected group holds. The group pointer is a local copy, so a view
    // that changes Selection during the updates below does not redirect the deletion.
    std::vector<OTag*> listed;
    for (OTag* tag : tags) {
        if (tag && list->HoldsTag(*tag))
            listed.push_back(tag);
    }
    for (OTag* tag : listed)
        Update(ViewUpdate::AboutToRemove(*tag));
    MonitorPause pause(*this);
    {
        std::lock_guard guard(ModelLock());
        LONG counted = 0;
        for (OTag* tag : listed) {
            auto owned = list->DetachTag(tag);
            if (!owned)
                continue;
            // Read before the tag is destroyed. The total is lowered once for the whole batch.
            if (owned->counted_)
                ++counted;
            owned.reset();
        }
        if (counted)
            TagTotal.Add(-counted);
    }
    Update(ViewUpdate::TagListRebuild());
    SetModifiedFlag(true);
}

OTagGroup* CDoc::CloneSelection() {
    OTagGroup* source = Selection;
    // The root has no parent to put a copy under.
    if (!source || !source->Parent)
        return nullptr;
    MonitorPause pause(*this);
    OTagGroup* added = nullptr;
    {
        std::lock_guard guard(ModelLock());
        OTagGroup* parent = source->Parent;
        // Each copied tag goes through AddTag and so is counted and subject to the same name check
        // and total limit as one added by hand.
        auto copy = source->CopyTree(
            [this](OTagGroup& group, std::unique_ptr<OTag>& tag) { return AddTag(tag, group); });
        std::vector<std::string> siblings;
        for (const auto& group : parent->Groups())
            siblings.push_back(group->Name());
        // Cloning Pump next to Pump and Pump1 names the copy Pump2.
        copy->SetName(MakeUniqueName(source->Name(), siblings));
        added = parent->AppendGroup(std::move(copy));
        // Publishing waits until the copy has its final name and parent, because the item IDs
        // contain the whole path.
        added->ForEachTag([](OTag& tag) { tag.Publish(); });
    }
    Update(ViewUpdate::RebuildAll());
    SetModifiedFlag(true);
    return added;
}

bool CDoc::Rename(OTagGroup& object, const std::string& name) {
    bool isDevice = object.Parent == &Root;
    if (name.empty()) {
        Message(isDevice ? IDS_DEVICE_NAME_EMPTY : IDS_GROUP_NAME_EMPTY,
                MB_OK | MB_ICONEXCLAMATION);
        return false;
    }
    // Two siblings of one name would give their tags the same item IDs.
    if (object.Parent) {
        for (const auto& sibling : object.Parent->Groups()) {
            if (sibling.get() != &object && CompareNames(sibling->Name(), name) == 0) {
                Message(isDevice ? IDS_DEVICE_NAME_DUP : IDS_GROUP_NAME_DUP,
                        MB_OK | MB_ICONEXCLAMATION);
                return false;
            }
        }
    }
    {
        std::lock_guard guard(ModelLock());
        object.SetName(name);
        // The item ID of each tag below the object contains the changed name, so all of them are
        // published again.
        object.ForEachTag([](OTag& tag) { tag.Republish(); });
    }
    Update(ViewUpdate::TreeItemRenamed(object));
    SetModifiedFlag(true);
    return true;
}

int CDoc::DropTags(std::vector<std::unique_ptr<OTag>>& tags,
                   const ProtocolDefinition* sourceProtocol, OTagGroup& target) {
    ODevice* device = target.GetDevice();
    const ProtocolDefinition* protocol =
        device && device->Driver ? device->Driver->Protocol : nullptr;
    // Definitions are compared by pointer, so both sides must use the same protocol object. Two
    // nulls match as well: tags without a protocol may go to a device without one.
    if (!device || sourceProtocol != protocol)
        return 0;
    std::vector<const RegisterDef*> registers;
    if (protocol)
        registers = model_services::Catalog().Registers(*protocol);
    int inserted = 0;
    {
        MonitorPause pause(*this);
        std::lock_guard guard(ModelLock());
        for (auto& tag : tags) {
            // A null tag, a dotted name or a name already present is passed over and the rest go
            // on, while a full total ends the loop. Of five tags, one dotted and one taken, three
            // are inserted and 3 is returned.
            if (!tag || HasDot(tag->Name()) || target.FindTag(tag->Name()))
                continue;
            if (TagTotal.IsFull())
                break;
            tag->Parent = &target;
            // Binds to the target's register definitions before the insertion, so that the tag is
            // complete when it is published.
            tag->Bind(registers);
            OTag* raw = tag.get();
            if (target.InsertTag(tag) != OTagGroup::InsertResult::Inserted)
                continue;
            TagTotal.Add(1);
            raw->counted_ = true;
            raw->Publish();
            ++inserted;
        }
    }
    if (inserted) {
        Update(ViewUpdate::TagListRebuild());
        SetModifiedFlag(true);
    }
    return inserted;
}

// ---------------------------------------------------------------------------------------------
// Monitoring

void CDoc::MonitorOn() {
    std::lock_guard guard(ModelLock());
    for (const auto& group : Root.Groups()) {
        // The cast relies on the groups directly below the root being devices.
        auto* device = static_cast<ODevice*>(group.get());
        device->ForEachGroup([device](OTagGroup& g) { device->ActivateForMonitor(g.Tags()); });
    }
}

void CDoc::MonitorOff() {
    std::lock_guard guard(ModelLock());
    for (const auto& group : Root.Groups()) {
        auto* device = static_cast<ODevice*>(group.get());
        device->ForEachGroup([device](OTagGroup& g) { device->DeactivateForMonitor(g.Tags()); });
    }
}

void CDoc::ClosePorts() {
    std::lock_guard guard(DriverListLock());
    DriverEngine& engine = model_services::Engine();
    for (auto& driver : drivers_) {
        // A client write on a toolkit thread may be using the port meanwhile.
        std::lock_guard port(driver->PortLock);
        engine.ClosePorts(*driver);
        // Both flags make the next exchange set up its link again, so closing here does not shut
        // the driver down for good.
        driver->Serial.Block.Reconfigure = TRUE;
        driver->Net.Block.Reconnect = TRUE;
    }
}

void CDoc::ToggleMonitoring() {
    Monitoring = !Monitoring;
    if (Monitoring) {
        MonitorOn();
    } else {
        MonitorOff();
        // Connected clients still exchange data through the ports when monitoring ends, so these
        // close only when no client is left.
        if (model_services::Publisher().NumberOfClientConnections() == 0)
            ClosePorts();
    }
    Update(ViewUpdate::MonitoringChanged());
}

// ---------------------------------------------------------------------------------------------
// Title, messages, views

void CDoc::SetTitle(std::string title) {
    title_ = std::move(title);
    // A title set while there are unsaved changes gets the mark at once, as SetModifiedFlag adds
    // it only when the flag changes.
    if (modified_)
        title_ += " *";
    if (views_)
        views_->TitleChanged(title_);
}

void CDoc::SetModifiedFlag(bool modified) {
    // Without this return a second edit would append another mark: Plant * would become Plant * *.
    if (modified == modified_)
        return;
    modified_ = modified;
    if (modified) {
        title_ += " *";
    } else if (title_.size() >= 2 && title_.compare(title_.size() - 2, 2, " *") == 0) {
        title_.resize(title_.size() - 2);
    }
    if (views_)
        views_->TitleChanged(title_);
}

int CDoc::Message(UINT id, UINT flags) {
    // With no prompt installed, a yes/no question is answered No and everything else OK, so
    // nothing is confirmed unasked. The low four bits of the flags hold the button set.
    if (!prompt_)
        return (flags & 0x0F) == MB_YESNO ? IDNO : IDOK;
    return prompt_->Show(id, ServerText(id), flags);
}

void CDoc::Update(const ViewUpdate& update) {
    if (views_)
        views_->Update(update);
}
