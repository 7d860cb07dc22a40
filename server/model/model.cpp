/*
 * Implements the project model: a tree of groups and devices that owns tags, the drivers the
 * devices use, the process-wide locks and tag counter, and the replaceable services the model
 * calls. Parent pointers lead from a tag up to its device, and item paths, reference counts and
 * protocol lookup follow them. Binding turns stored register and type names into protocol
 * definitions and fits the tag's fields and value to them. Clients and monitoring put tags into
 * the device's active list, which is ordered by register and address and changed under ActiveLock.
 * Teardown unpublishes tags first, while their device still exists.
 */
#include "server/model/model.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/types/codepage.h"
#include "server/model/doc.h"

int CompareNames(std::string_view a, std::string_view b) {
    return CompareNoCaseMb(a, b);
}

// ---------------------------------------------------------------------------------------------
// Process-wide state

TagCounter TagTotal;

LONG TagCounter::Get() {
    std::lock_guard guard(lock_);
    return value_;
}

void TagCounter::Add(LONG delta) {
    std::lock_guard guard(lock_);
    value_ += delta;
}

void TagCounter::Reset() {
    std::lock_guard guard(lock_);
    value_ = 0;
}

namespace {
std::mutex g_locksGuard;
std::unique_ptr<CriticalSection> g_modelLock;
std::unique_ptr<CriticalSection> g_driverListLock;
}  // namespace

void CreateModelLocks() {
    std::lock_guard guard(g_locksGuard);
    // Each lock is created only when absent, so a repeated call does not replace a lock that a
    // thread may be holding.
    if (!g_modelLock)
        g_modelLock = std::make_unique<CriticalSection>();
    if (!g_driverListLock)
        g_driverListLock = std::make_unique<CriticalSection>();
}

// References obtained earlier from ModelLock or DriverListLock dangle after this, so no thread may
// still hold or use them. A later call of either accessor creates new locks.
void DeleteModelLocks() {
    std::lock_guard guard(g_locksGuard);
    g_modelLock.reset();
    g_driverListLock.reset();
}

CriticalSection& ModelLock() {
    if (!g_modelLock)
        CreateModelLocks();
    return *g_modelLock;
}

CriticalSection& DriverListLock() {
    if (!g_driverListLock)
        CreateModelLocks();
    return *g_driverListLock;
}

// ---------------------------------------------------------------------------------------------
// OTag

void OTag::InitRecord() {
    // Only the TagRecord base is zeroed. The strings and the other OTag members lie outside it and
    // keep what their constructors gave them.
    std::memset(static_cast<TagRecord*>(this), 0, sizeof(TagRecord));
    ServerPrivate = this;
    VariantInit(&Value);
}

OTag::OTag() {
    InitRecord();
    RegID = 4;
    DataLength = 0;
    Addr = 0;
    SubAddr = 0;
    ShiftAddr = 1;
    TypeID = 0;
    Quality = 0x40;
    EnableProcessing = FALSE;
    Options = 0;
    MinRawRange = 0.0;
    MaxRawRange = 1000.0;
    MinEngRange = 0.0;
    MaxEngRange = 10.0;
    SimType = 0;
}

OTag::OTag(const OTag& source)
    : RegName(source.RegName),
      Description(source.Description),
      DataType(source.DataType),
      Unit(source.Unit),
      Writable(source.Writable),
      Parent(source.Parent),
      RegisterDefinition(source.RegisterDefinition),
      DataTypeDefinition(source.DataTypeDefinition),
      name_(source.name_) {
    // The record is copied bitwise, so the fields that tie it to the source object must be
    // replaced right after: the back pointer, the publishing handle and the value.
    std::memcpy(static_cast<TagRecord*>(this), static_cast<const TagRecord*>(&source),
                sizeof(TagRecord));
    ServerPrivate = this;
    // Zero marks the copy as unpublished. With the source's handle kept, destroying the copy would
    // call the publisher for a publication that is not its own.
    TagHandle = 0;
    // Same type, no content: numbers read 0, a string is not shared with the source.
    VARTYPE vt = source.Value.vt;
    VariantInit(&Value);
    Value.vt = vt;
}

OTag::~OTag() {
    Unpublish();
    // Covers a tag that is still in the active list after unpublishing, for example one activated
    // by monitoring. The device's set would otherwise keep a pointer to freed memory.
    if (inActive_ && activeDevice_)
        activeDevice_->RemoveActive(*this);
    VariantClear(&Value);
}

void OTag::SetName(std::string name) {
    // A listed tag's name is its sort key, so the group has to take it out and reinsert it. If
    // another tag of the group has the name, the old name stays and no result reaches the caller.
    if (listed_ && Parent) {
        Parent->RenameTag(*this, std::move(name));
        return;
    }
    name_ = std::move(name);
}

// Counts the reference on the tag and then on each group above it up to the device, whose own
// version stops the chain.
void OTag::AddActiveRef() {
    ++ActiveCount;
    if (Parent)
        Parent->AddActiveRef();
}

void OTag::ReleaseActiveRef() {
    --ActiveCount;
    if (Parent)
        Parent->ReleaseActiveRef();
}

std::string OTag::ItemId() const {
    return (Parent ? Parent->GetPath() : std::string()) + name_;
}

ODevice* OTag::GetDevice() const {
    return Parent ? Parent->GetDevice() : nullptr;
}

void OTag::Publish() {
    model_services::Publisher().Publish(*this);
}

void OTag::Unpublish() {
    // A zero handle means not published, so a second call does nothing once the publisher has
    // cleared the handle.
    if (TagHandle != 0)
        model_services::Publisher().Unpublish(*this);
}

void OTag::Republish() {
    if (TagHandle != 0)
        model_services::Publisher().Republish(*this);
}

// Compares the key copies taken on insertion, not the live RegID, Addr and SubAddr, so editing
// those fields cannot disturb the order of a set that holds the tag. The sequence number separates
// tags with equal addresses: of two tags at (4, 100, 0), the one inserted first comes first, and
// both stay in the list.
bool ActiveKeyLess::operator()(const OTag* a, const OTag* b) const {
    if (a->activeRegID_ != b->activeRegID_)
        return a->activeRegID_ < b->activeRegID_;
    if (a->activeAddr_ != b->activeAddr_)
        return a->activeAddr_ < b->activeAddr_;
    if (a->activeSubAddr_ != b->activeSubAddr_)
        return a->activeSubAddr_ < b->activeSubAddr_;
    return a->activeSeq_ < b->activeSeq_;
}

// ---------------------------------------------------------------------------------------------
// OTagGroup

OTagGroup::OTagGroup() : name_("Group") {}

OTagGroup::~OTagGroup() {
    DestroyContents();
}

void OTagGroup::DestroyContents() {
    // Makes a second call harmless: ~ODevice empties the device itself, and the base destructor
    // then calls this again.
    if (tags_.empty() && groups_.empty())
        return;
    // Unpublish first: clients that use a tag are told at once, which takes it out of the
    // device's active list while the device still exists.
    ForEachTag([](OTag& tag) { tag.Unpublish(); });
    LONG counted = 0;
    OTagList tags;
    // The member list is emptied before the first delete, so a lookup during the destruction
    // cannot return a tag that is already gone.
    tags.swap(tags_);
    for (OTag* tag : tags) {
        // Tags that were not counted on insertion must not lower the total: with five tags of
        // which three are counted, TagTotal gets -3.
        if (tag->counted_)
            ++counted;
        tag->listed_ = false;
        delete tag;
    }
    if (counted)
        TagTotal.Add(-counted);
    // Child groups are destroyed one by one from the front, each running this same procedure. The
    // vector's own destruction would leave their order open.
    auto groups = std::move(groups_);
    groups_.clear();
    while (!groups.empty())
        groups.erase(groups.begin());
}

ODevice* OTagGroup::GetDevice() {
    return Parent ? Parent->GetDevice() : nullptr;
}

std::string OTagGroup::GetPath() const {
    // A group without a parent adds nothing, so the root's name does not appear in paths. Group B
    // inside group A under such a root gives "A.B.", to which ItemId appends the tag name.
    if (!Parent)
        return std::string();
    return Parent->GetPath() + name_ + ".";
}

void OTagGroup::AddActiveRef() {
    ++ActiveCount;
    if (Parent)
        Parent->AddActiveRef();
}

void OTagGroup::ReleaseActiveRef() {
    --ActiveCount;
    if (Parent)
        Parent->ReleaseActiveRef();
}

OTag* OTagGroup::FindTag(std::string_view name) const {
    auto it = tags_.find(name);
    return it == tags_.end() ? nullptr : *it;
}

// On Inserted the group owns the tag and the caller's pointer is null; on Duplicate the caller
// keeps the tag unchanged. Counting and publishing are left to the caller.
OTagGroup::InsertResult OTagGroup::InsertTag(std::unique_ptr<OTag>& tag) {
    // The list is always sorted, so the walk's insertion point is the lower bound and an equal
    // name can only stand there.
    auto [it, inserted] = tags_.insert(tag.get());
    if (!inserted)
        return InsertResult::Duplicate;
    OTag* raw = tag.release();
    raw->Parent = this;
    raw->listed_ = true;
    return InsertResult::Inserted;
}

std::unique_ptr<OTag> OTagGroup::DetachTag(OTag* tag) {
    auto it = tags_.find(tag);
    // The lookup goes by name, so the pointer is compared too; another tag of the same name is not
    // detached in its place.
    if (it == tags_.end() || *it != tag)
        return nullptr;
    tags_.erase(it);
    // Parent still points to this group, but with the flag cleared SetName changes the name
    // directly. TagTotal is not adjusted here.
    tag->listed_ = false;
    return std::unique_ptr<OTag>(tag);
}

bool OTagGroup::RenameTag(OTag& tag, std::string name) {
    if (!tag.listed_ || tag.Parent != this) {
        tag.name_ = std::move(name);
        return true;
    }
    OTag* other = FindTag(name);
    // Finding the tag itself means the new name compares equal to its old one, which is no clash.
    if (other && other != &tag)
        return false;
    // The erase finds the entry by its present name, so it must come before the assignment, and
    // the insert after it.
    tags_.erase(&tag);
    tag.name_ = std::move(name);
    tags_.insert(&tag);
    return true;
}

bool OTagGroup::HoldsTag(const OTag& tag) const {
    auto it = tags_.find(const_cast<OTag*>(&tag));
    return it != tags_.end() && *it == &tag;
}

OTagGroup* OTagGroup::FindGroup(std::string_view name) const {
    for (const auto& group : groups_) {
        if (CompareNames(group->name_, name) == 0)
            return group.get();
    }
    return nullptr;
}

OTagGroup::InsertResult OTagGroup::InsertGroup(std::unique_ptr<OTagGroup>& group,
                                               OTagGroup** existing) {
    // Lists read from a file or holding clones need not be sorted, so the duplicate check looks
    // at every entry, not only at those before the insertion point.
    if (OTagGroup* same = FindGroup(group->name_)) {
        if (existing)
            *existing = same;
        return InsertResult::Duplicate;
    }
    // The group goes before the first entry that does not sort below it: B goes between A and C.
    // In the unsorted list C, A it goes to the front.
    auto pos = groups_.begin();
    while (pos != groups_.end() && CompareNames((*pos)->name_, group->name_) < 0)
        ++pos;
    group->Parent = this;
    groups_.insert(pos, std::move(group));
    return InsertResult::Inserted;
}

// Keeps the order of arrival and makes no duplicate check, unlike InsertGroup.
OTagGroup* OTagGroup::AppendGroup(std::unique_ptr<OTagGroup> group) {
    group->Parent = this;
    groups_.push_back(std::move(group));
    return groups_.back().get();
}

std::unique_ptr<OTagGroup> OTagGroup::DetachGroup(OTagGroup* group) {
    for (auto it = groups_.begin(); it != groups_.end(); ++it) {
        if (it->get() == group) {
            // Ownership is moved out first, since erasing the entry while it still owned the group
            // would destroy it.
            auto owned = std::move(*it);
            groups_.erase(it);
            return owned;
        }
    }
    return nullptr;
}

OTagGroup* OTagGroup::PreviousSibling(const OTagGroup& group) const {
    int index = IndexOfGroup(&group);
    // Both the first group (index 0) and a group not in this list (index -1) give null.
    return index > 0 ? groups_[static_cast<size_t>(index - 1)].get() : nullptr;
}

int OTagGroup::IndexOfGroup(const OTagGroup* group) const {
    for (size_t i = 0; i < groups_.size(); ++i) {
        if (groups_[i].get() == group)
            return static_cast<int>(i);
    }
    return -1;
}

// Visits a group's own tags before those of its child groups. The callback must not insert, remove
// or rename tags, as the lists are being iterated.
void OTagGroup::ForEachTag(const std::function<void(OTag&)>& fn) {
    for (OTag* tag : tags_)
        fn(*tag);
    for (auto& group : groups_)
        group->ForEachTag(fn);
}

void OTagGroup::ForEachGroup(const std::function<void(OTagGroup&)>& fn) {
    fn(*this);
    for (auto& group : groups_)
        group->ForEachGroup(fn);
}

LONG OTagGroup::CountTags() const {
    // Counts list entries whether or not they are marked as counted, so the result may differ from
    // this subtree's share in TagTotal.
    LONG n = static_cast<LONG>(tags_.size());
    for (const auto& group : groups_)
        n += group->CountTags();
    return n;
}

void OTagGroup::CopyContentsTo(OTagGroup& target, const TagAdder& add) const {
    target.name_ = name_;
    for (const OTag* tag : tags_) {
        auto copy = std::make_unique<OTag>(*tag);
        if (add) {
            // A copy that `add` does not take over is destroyed at the end of this iteration.
            add(target, copy);
        } else {
            target.InsertTag(copy);
        }
    }
    // Child groups are attached before their tags are added, so that the copies' paths are
    // complete when `add` sees them.
    for (const auto& group : groups_) {
        OTagGroup* child = target.AppendGroup(std::make_unique<OTagGroup>());
        group->CopyContentsTo(*child, add);
    }
}

std::unique_ptr<OTagGroup> OTagGroup::CopyTree(const TagAdder& add) const {
    auto copy = std::make_unique<OTagGroup>();
    // The copy borrows the source's parent so that paths and the device resolve, but it is not in
    // the parent's list until the caller attaches it.
    copy->Parent = Parent;
    CopyContentsTo(*copy, add);
    return copy;
}

namespace {

// With a range of 1 to 8, 0 becomes 1 and 12 becomes 8. The minimum is applied last and so wins if
// the two bounds cross.
WORD Clamp(WORD value, const ProtocolCatalog::Range& range) {
    if (value > range.MaxValue)
        value = range.MaxValue;
    if (value < range.MinValue)
        value = range.MinValue;
    return value;
}

}  // namespace

void ConvertTagValue(VARIANT& value, VARTYPE type) {
    if (value.vt == type)
        return;
    VARIANT converted;
    VariantInit(&converted);
    HRESULT hr = VariantChangeType(&converted, &value, 0, type);
    VariantClear(&value);
    if (SUCCEEDED(hr)) {
        // The plain assignment hands over the content, including any string, so `converted` must
        // not be cleared afterwards.
        value = converted;
    } else {
        // After a failed conversion, such as text that is no number into a numeric type, the old
        // content is gone but the requested type still holds.
        value.vt = type;
    }
}

void OTag::Bind(const std::vector<const RegisterDef*>& registers) {
    // Without register definitions the tag keeps its fields and stays unbound.
    if (registers.empty()) {
        RegisterDefinition = nullptr;
        DataTypeDefinition = nullptr;
        return;
    }
    const ProtocolCatalog& catalog = model_services::Catalog();
    const RegisterDef* reg = registers.back();
    ProtocolCatalog::RegisterInfo regInfo;
    // Without a matching name the loop ends on the last register, which is then used. A tag naming
    // X among R1, R2, R3 is bound to R3 and its RegName is overwritten to match.
    for (const RegisterDef* candidate : registers) {
        regInfo = catalog.DescribeRegister(*candidate);
        reg = candidate;
        if (CompareNames(regInfo.RegName, RegName) == 0)
            break;
    }
    RegisterDefinition = reg;
    Writable = regInfo.Writable;
    RegID = regInfo.RegID;
    RegName = regInfo.RegName;
    std::vector<const DataTypeDef*> types = catalog.DataTypes(*reg);
    // A register without data types leaves the type fields as they are.
    if (types.empty()) {
        DataTypeDefinition = nullptr;
        return;
    }
    // The fallback differs from that for registers: when no type name matches, the first data type
    // is taken.
    const DataTypeDef* type = types.front();
    ProtocolCatalog::DataTypeInfo typeInfo = catalog.DescribeDataType(*type);
    for (const DataTypeDef* candidate : types) {
        ProtocolCatalog::DataTypeInfo info = catalog.DescribeDataType(*candidate);
        if (CompareNames(info.VT_Type, DataType) == 0) {
            type = candidate;
            typeInfo = std::move(info);
            break;
        }
    }
    DataTypeDefinition = type;
    DataLength = typeInfo.DataLength;
    TypeID = typeInfo.TypeID;
    DataType = typeInfo.VT_Type;
    // The addresses are fitted to the chosen type's ranges, so binding to another protocol can
    // change them.
    Addr = Clamp(Addr, typeInfo.Addr);
    SubAddr = Clamp(SubAddr, typeInfo.SubAddr);
    ShiftAddr = static_cast<BYTE>(Clamp(ShiftAddr, typeInfo.ShiftAddr));
    ConvertTagValue(Value, TypeID);
}

void OTagGroup::RebindTags(const ProtocolDefinition* protocol) {
    std::vector<const RegisterDef*> registers;
    // With a null protocol the register list stays empty, and Bind then leaves the tags unbound
    // with their fields kept.
    if (protocol)
        registers = model_services::Catalog().Registers(*protocol);
    for (OTag* tag : tags_) {
        tag->Parent = this;
        tag->Bind(registers);
    }
}

void OTagGroup::Rebind() {
    ODevice* device = GetDevice();
    // A group outside a device, or a device without a driver, has no protocol, so its tags become
    // unbound.
    const ProtocolDefinition* protocol =
        device && device->Driver ? device->Driver->Protocol : nullptr;
    RebindTags(protocol);
    for (auto& group : groups_)
        group->Rebind();
}

// ---------------------------------------------------------------------------------------------
// ODevice

ODevice::ODevice() : DeviceRecord{} {
    SetName("Device");
    Address = 1;
    TimeOut = 500;
    WordSwap = FALSE;
    IsPacket = TRUE;
}

ODevice::~ODevice() {
    // Tear down while the active list and its lock still exist.
    DestroyContents();
    {
        std::lock_guard guard(ActiveLock);
        // A tag left in the list must lose its flag, otherwise its destructor would later call
        // RemoveActive on this destroyed device.
        for (OTag* tag : activeTags_)
            tag->inActive_ = false;
        activeTags_.clear();
    }
    // Gives the use count back, which writes to the driver; drivers must therefore outlive the
    // devices bound to them.
    BindDriver(nullptr);
}

void ODevice::AddActiveRef() {
    ++ActiveCount;
}

void ODevice::ReleaseActiveRef() {
    --ActiveCount;
}

std::string ODevice::GetDevicePrefix() const {
    return Name() + ".";
}

void ODevice::Rebind() {
    OTagGroup::Rebind();
}

void ODevice::BindDriver(ODriver* driver) {
    // Binding the same driver again must not count it twice. Moving a device from a driver with
    // count 2 to one with count 0 leaves both at 1.
    if (Driver == driver)
        return;
    if (Driver && Driver->UseCount > 0)
        --Driver->UseCount;
    Driver = driver;
    // Unbinding leaves DriverName as it was, so the device still carries the name of its last
    // driver.
    if (Driver) {
        ++Driver->UseCount;
        DriverName = Driver->DriverName;
    }
}

std::unique_ptr<OTagGroup> ODevice::CopyTree(const TagAdder& add) const {
    auto copy = std::make_unique<ODevice>();
    copy->Parent = Parent;
    static_cast<DeviceRecord&>(*copy) = static_cast<const DeviceRecord&>(*this);
    copy->IsSimulate = IsSimulate;
    copy->DemoteAfterFailures = DemoteAfterFailures;
    copy->DemotionPeriod = DemotionPeriod;
    // Copied separately because BindDriver sets the name only for a real driver; a device that has
    // just a driver name keeps it in the copy.
    copy->DriverName = DriverName;
    copy->BindDriver(Driver);
    // Runs after the driver is bound, so `add` can already reach the protocol through the new
    // device. Active list entries are not carried over.
    CopyContentsTo(*copy, add);
    return copy;
}

// The caller must hold ActiveLock. The keys are stored before the insertion because the set's
// comparison reads them.
void ODevice::InsertActive(OTag& tag) {
    if (tag.inActive_)
        return;
    tag.activeRegID_ = tag.RegID;
    tag.activeAddr_ = tag.Addr;
    tag.activeSubAddr_ = tag.SubAddr;
    tag.activeSeq_ = nextSeq_++;
    activeTags_.insert(&tag);
    tag.inActive_ = true;
    tag.activeDevice_ = this;
    ++activeVersion_;
}

void ODevice::RemoveActive(OTag& tag) {
    // DeactivateByClient and DeactivateForMonitor call this with the lock already held, so
    // ActiveLock has to be re-entrant.
    std::lock_guard guard(ActiveLock);
    if (!tag.inActive_ || tag.activeDevice_ != this)
        return;
    activeTags_.erase(&tag);
    tag.inActive_ = false;
    tag.activeDevice_ = nullptr;
    ++activeVersion_;
}

void ODevice::RekeyActive() {
    std::lock_guard guard(ActiveLock);
    if (activeTags_.empty())
        return;
    // All tags leave the set before any key changes, since altering a key in place would break its
    // order. Sequence numbers stay, so ties keep their order; a tag moved from address 10 to 5 now
    // precedes one at 7.
    std::vector<OTag*> tags(activeTags_.begin(), activeTags_.end());
    activeTags_.clear();
    for (OTag* tag : tags) {
        tag->activeRegID_ = tag->RegID;
        tag->activeAddr_ = tag->Addr;
        tag->activeSubAddr_ = tag->SubAddr;
        activeTags_.insert(tag);
    }
    ++activeVersion_;
}

void ODevice::ActivateByClient(OTag& tag) {
    std::lock_guard guard(ActiveLock);
    tag.ClientActive = TRUE;
    // Client activation counts references up the tree; activation for monitoring does not.
    tag.AddActiveRef();
    if (!tag.MonitorActive)
        InsertActive(tag);
}

void ODevice::DeactivateByClient(OTag& tag) {
    std::lock_guard guard(ActiveLock);
    tag.ClientActive = FALSE;
    // While monitoring still needs the tag, only the client's reference is released and the tag
    // stays in the list. Otherwise it leaves the list too, and a tag already out of it releases
    // nothing.
    if (tag.MonitorActive) {
        tag.ReleaseActiveRef();
    } else if (tag.inActive_ && tag.activeDevice_ == this) {
        tag.ReleaseActiveRef();
        RemoveActive(tag);
    }
}

void ODevice::ActivateForMonitor(const OTagList& tags) {
    std::lock_guard guard(ActiveLock);
    for (OTag* tag : tags) {
        // A tag in use by a client is already in the active list and is left alone.
        if (!tag->ClientActive) {
            tag->MonitorActive = TRUE;
            InsertActive(*tag);
        }
    }
}

void ODevice::ActivateForMonitor(OTag& tag) {
    std::lock_guard guard(ActiveLock);
    if (!tag.ClientActive) {
        tag.MonitorActive = TRUE;
        InsertActive(tag);
    }
}

void ODevice::DeactivateForMonitor(const OTagList& tags) {
    std::lock_guard guard(ActiveLock);
    for (OTag* tag : tags) {
        tag->MonitorActive = FALSE;
        // Tags still used by a client stay in the list, so ending monitoring does not interrupt
        // that client.
        if (!tag->ClientActive)
            RemoveActive(*tag);
    }
}

// ---------------------------------------------------------------------------------------------
// Links and drivers

NetLink::NetLink() {
    Block.Open = nullptr;
    Block.Reconnect = TRUE;
    Block.Socket = -1;
    // The default IP and port are passed through the setters so that the socket address in Block
    // agrees with them from the start.
    SetIP(IP);
    SetPort(Port);
}

void NetLink::SetIP(std::string ip) {
    IP = std::move(ip);
    Block.Remote.Family = AF_INET;
    in_addr addr{};
    // The dotted-decimal conversion; text that is no address gives INADDR_NONE as on Windows.
    addr.s_addr = inet_addr(IP.c_str());
    Block.Remote.Address = addr.s_addr;
}

void NetLink::SetPort(DWORD port) {
    Port = port;
    Block.Remote.Family = AF_INET;
    // The block holds the port in network byte order and only its low 16 bits: 70000 would be
    // stored as 4464, while Port keeps the full number.
    Block.Remote.Port = htons(static_cast<uint16_t>(port));
}

ODriver::ODriver() {
    // The worker starts on the engine installed at this moment, so SetEngine has to come before
    // the first driver is created, and the same engine must be in place when the driver is
    // destroyed.
    model_services::Engine().StartWorker(*this);
}

ODriver::~ODriver() {
    // The worker is stopped first so that it no longer uses the links when they are destroyed.
    model_services::Engine().StopWorker(*this);
    model_services::Engine().DestroyLinks(*this);
}

// ---------------------------------------------------------------------------------------------
// Null implementations of the seams

void TagPublisher::Unpublish(OTag& tag) {
    // An overriding publisher must clear the handle as well, because OTag takes a nonzero handle
    // as still published.
    tag.TagHandle = 0;
}

void DriverEngine::StartScanning(CDoc& doc) {
    doc.Running = 1;
}
void DriverEngine::StopScanning(CDoc& doc) {
    doc.Running = 0;
}
// This default starts no thread and only sets the flags, so drivers can exist without a real
// engine.
void DriverEngine::StartWorker(ODriver& driver) {
    driver.Worker.Alive = 1;
    driver.Worker.Ready = 1;
}
void DriverEngine::StopWorker(ODriver& driver) {
    driver.Worker.Ready = 0;
    driver.Worker.Alive = 0;
}

namespace model_services {
namespace {
TagPublisher g_nullPublisher;
DriverEngine g_nullEngine;
ProtocolCatalog g_nullCatalog;
ProjectFileIo g_nullFiles;
ApplicationHooks g_nullApp;
ApplicationHooks* g_app = &g_nullApp;
TagPublisher* g_publisher = &g_nullPublisher;
DriverEngine* g_engine = &g_nullEngine;
const ProtocolCatalog* g_catalog = &g_nullCatalog;
ProjectFileIo* g_files = &g_nullFiles;
}  // namespace

TagPublisher& Publisher() {
    return *g_publisher;
}
DriverEngine& Engine() {
    return *g_engine;
}
const ProtocolCatalog& Catalog() {
    return *g_catalog;
}
ProjectFileIo& ProjectFiles() {
    return *g_files;
}
ApplicationHooks& Application() {
    return *g_app;
}
// Null restores the built-in implementation, here and in the setters below. The pointer is stored
// without ownership, so the installed object must live until it is replaced.
void SetApplication(ApplicationHooks* a) {
    g_app = a ? a : &g_nullApp;
}
void SetPublisher(TagPublisher* p) {
    g_publisher = p ? p : &g_nullPublisher;
}
void SetEngine(DriverEngine* e) {
    g_engine = e ? e : &g_nullEngine;
}
void SetCatalog(const ProtocolCatalog* c) {
    g_catalog = c ? c : &g_nullCatalog;
}
void SetProjectFiles(ProjectFileIo* f) {
    g_files = f ? f : &g_nullFiles;
}
}  // namespace model_services
