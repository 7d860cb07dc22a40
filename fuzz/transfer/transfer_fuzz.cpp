// Fuzz target for the drag-and-drop transfer reader. The input's first byte chooses what the
// rest holds (tags, a group or a device) and where its tags are dropped; the rest is read with
// the transfer reader into a small project (four drivers, devices on three protocols, a group,
// published tags). The objects read must be detached, uncounted and consistent, must write and
// read back to the same bytes, and their tags are dropped into the project as the views do.
// After each step the project must keep what its API shows: TagTotal counts the tags present,
// every tag is published under its current item ID, parents and driver use counts are right,
// lists are in name order, bound tags use their protocol's definitions within their ranges, and
// monitoring activates exactly the project's tags. When the project is gone nothing is counted
// or published any more.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/types/codepage.h"
#include "server/files/protocol/protocol.h"
#include "server/model/doc.h"
#include "server/model/transfer.h"

namespace {

// Aborting, not returning an error, is what makes libFuzzer stop and keep the input. Unlike
// assert, it also works in builds that define NDEBUG.
void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "transfer check failed: %s\n", what);
        std::abort();
    }
}

// Stands in for the toolkit: one item per published tag, under the tag's item ID.
class CheckingPublisher : public TagPublisher {
public:
    // Handle 0 means unpublished. The map keeps the item ID as it is at this moment, so an ID that
    // changes later without a Republish shows up as a mismatch in CheckProject.
    void Publish(OTag& tag) override {
        Check(tag.TagHandle == 0, "a tag is published once");
        tag.TagHandle = next++;
        items[tag.TagHandle] = tag.ItemId();
    }
    // A tag that was never published is accepted and passes through unchanged. Clearing the handle
    // lets the same tag be published again later.
    void Unpublish(OTag& tag) override {
        if (tag.TagHandle != 0)
            Check(items.erase(tag.TagHandle) == 1, "an unpublished tag was published");
        tag.TagHandle = 0;
    }
    // The handle stays the same and only the recorded ID is replaced. A tag with handle 0 fails
    // here, because no entry has that key.
    void Republish(OTag& tag) override {
        Check(items.count(tag.TagHandle) == 1, "a republished tag was published");
        items[tag.TagHandle] = tag.ItemId();
    }
    // Starts at 1 so that no published tag gets the unpublished value 0. It keeps counting from
    // one input to the next, because the publisher lives as long as the fixture.
    DWORD next = 1;
    std::map<DWORD, std::string> items;
};

std::string Gbk(const char* utf8) {
    return WideToMultiByte(Utf8ToWide(utf8), CP_GBK);
}

// Each type gets a ShiftAddr range of 1 to 8. SubAddr.MinValue is not set here, so CheckBinding
// compares with whatever DataTypeDef starts with.
std::unique_ptr<DataTypeDef> Type(const char* name, WORD typeId, WORD maxAddr, WORD maxSub) {
    auto type = std::make_unique<DataTypeDef>();
    type->VT_Type = name;
    type->TypeID = typeId;
    type->DataLength = typeId == VT_R4 ? 2 : 1;
    type->Addr.MinValue = 1;
    type->Addr.MaxValue = maxAddr;
    type->SubAddr.MaxValue = maxSub;
    type->ShiftAddr.MinValue = 1;
    type->ShiftAddr.MaxValue = 8;
    return type;
}

void AddRegister(ProtocolDefinition& p, const char* name, WORD id, BOOL writable,
                 std::vector<std::unique_ptr<DataTypeDef>> types) {
    auto reg = std::make_unique<RegisterDef>();
    reg->RegName = name;
    reg->RegID = id;
    reg->Writable = writable;
    for (auto& type : types)
        reg->InsertDataType(type);
    p.InsertRegister(reg);
}

// Built once per process. The model is given the address of the publisher member, so this object
// must stay where it is and outlive every project that publishes through it.
struct Setup {
    Setup() {
        // Set before any name is built, so that the model and the names from Gbk agree on one code
        // page.
        SetProcessAnsiCodePage(CP_GBK);
        model_services::SetPublisher(&publisher);
        auto& registry = ProtocolRegistry::Instance();  // installs the binding catalog
        auto modbus = std::make_unique<ProtocolDefinition>();
        modbus->Name = "Modbus RTU";
        modbus->DriverType = DRIVER_SERIAL;
        {
            std::vector<std::unique_ptr<DataTypeDef>> coil;
            coil.push_back(Type("VT_BOOL", VT_BOOL, 9999, 0));
            AddRegister(*modbus, "Coil", 1, TRUE, std::move(coil));
            std::vector<std::unique_ptr<DataTypeDef>> holding;
            holding.push_back(Type("VT_I2", VT_I2, 65535, 15));
            // The last address is one lower than for VT_I2 because a VT_R4 has DataLength 2:
            // starting at 65534 it ends at 65535.
            holding.push_back(Type("VT_R4", VT_R4, 65534, 0));
            holding.push_back(Type("VT_BSTR", VT_BSTR, 100, 0));
            AddRegister(*modbus, "Holding", 4, TRUE, std::move(holding));
            // Gives CheckBinding a register for which it must stop before looking at a data type.
            AddRegister(*modbus, "Empty", 9, FALSE, {});  // a register without data types
        }
        auto sim = std::make_unique<ProtocolDefinition>();
        sim->Name = "Simulator";
        sim->DriverType = DRIVER_UDP;
        {
            std::vector<std::unique_ptr<DataTypeDef>> value;
            value.push_back(Type("VT_R8", VT_R8, 500, 0));
            value.push_back(Type("VT_UI4", VT_UI4, 500, 31));
            AddRegister(*sim, Gbk("模拟量").c_str(), 2, FALSE, std::move(value));
        }
        // The registry takes ownership. The returned pointers serve as the identity of each
        // protocol, which Drop compares by address and not by name.
        modbusProtocol = registry.Append(std::move(modbus));
        simProtocol = registry.Append(std::move(sim));
    }
    CheckingPublisher publisher;
    SilentPrompt prompt;
    const ProtocolDefinition* modbusProtocol;
    const ProtocolDefinition* simProtocol;
};

// Created on the first call. Each Project is destroyed before it, so tags can still be unpublished
// while a document closes.
Setup& Fixture() {
    static Setup setup;
    return setup;
}

// Searching bytes is right for GBK names too: the second byte of a GBK character is 0x40 or
// higher, so it cannot be mistaken for a dot (0x2E).
bool HasDot(const std::string& name) {
    return name.find('.') != std::string::npos;
}

// Compares addresses and never reads through `item`, so it can be asked about a pointer that may
// be null or stale.
template <typename T>
bool Contains(const std::vector<const T*>& list, const T* item) {
    for (const T* x : list)
        if (x == item)
            return true;
    return false;
}

// The project: drivers Line1 (Modbus RTU), Sim (Simulator), Loose (no protocol), Spare (Modbus
// RTU, unused); devices Dev1 on Line1 with group G, the GBK-named device on Sim, Bare on Loose.
struct Project {
    // The order matters: a driver must exist before the devices that use it, and Selection is set
    // before AddGroupByName, which is given no parent.
    Project() {
        doc.SetPrompt(&Fixture().prompt);
        line1 = Driver("Line1", Fixture().modbusProtocol);
        sim = Driver("Sim", Fixture().simProtocol);
        loose = Driver("Loose", nullptr);
        Driver("Spare", Fixture().modbusProtocol);
        dev1 = Device("Dev1", line1);
        dev2 = Device(Gbk("锅炉").c_str(), sim);
        dev3 = Device("Bare", loose);
        doc.Selection = dev1;
        group = doc.AddGroupByName("G");
        Tag(*dev1, "t1", "Holding", "VT_R4");
        // The lower-case register name and the empty type are deliberate. CheckBinding wants the
        // definition's own spelling and a type of that register, so Bind has to turn them into
        // "Coil" and "VT_BOOL".
        Tag(*group, "T2", "coil", "");
        Tag(*group, Gbk("温度").c_str(), "Holding", "VT_BSTR");
        Tag(*dev2, "s", Gbk("模拟量").c_str(), "VT_UI4");
        // Loose has no protocol, so Registers gives an empty list here and CheckBinding accepts
        // the unknown register name.
        Tag(*dev3, "b", "Any", "VT_I2");
    }
    ODriver* Driver(const char* name, const ProtocolDefinition* protocol) {
        auto driver = std::make_unique<ODriver>();
        driver->DriverName = name;
        driver->Protocol = protocol;
        // Taken before the call because AddDriver receives the owning pointer by reference and may
        // leave it empty. Device and Tag do the same.
        ODriver* raw = driver.get();
        Check(doc.AddDriver(driver), "fixture driver");
        return raw;
    }
    ODevice* Device(const char* name, ODriver* driver) {
        auto device = std::make_unique<ODevice>();
        device->SetName(name);
        ODevice* raw = device.get();
        Check(doc.AddDevice(device, driver), "fixture device");
        return raw;
    }
    void Tag(OTagGroup& list, const char* name, const char* reg, const char* type) {
        auto tag = std::make_unique<OTag>();
        tag->SetName(name);
        tag->RegName = reg;
        tag->DataType = type;
        // Lies inside the address range of every fixture type; the smallest range is 1 to 100.
        tag->Addr = 7;
        OTag* raw = tag.get();
        Check(doc.AddTag(tag, list), "fixture tag");
        // Binding and publishing wait until the tag is in its list. The registers come from the
        // list's device, and the publisher records the item ID the tag has in that place.
        raw->Bind(Registers(list.GetDevice()));
        raw->Publish();
    }
    // An empty result means there is nothing to bind to: no device, no driver, a driver without a
    // protocol, or a protocol without registers. It is static so that CheckBinding can use it
    // without a project.
    static std::vector<const RegisterDef*> Registers(ODevice* device) {
        if (!device || !device->Driver || !device->Driver->Protocol)
            return {};
        return model_services::Catalog().Registers(*device->Driver->Protocol);
    }
    CDoc doc;
    // Borrowed pointers to objects the document owns. They stay valid through a run because the
    // only object deleted is the clone made in Exercise.
    ODriver *line1, *sim, *loose;
    ODevice *dev1, *dev2, *dev3;
    OTagGroup* group;
};

// A tag as the registers of its device bind it.
void CheckBinding(const OTag& tag, ODevice* device) {
    std::vector<const RegisterDef*> registers = Project::Registers(device);
    if (registers.empty())
        return;
    const auto* reg = static_cast<const RegisterDef*>(tag.RegisterDefinition);
    // Membership is tested by address before the definition is read, so a null or foreign pointer
    // is reported here and not dereferenced on the next line. The data type below is handled the
    // same way.
    Check(Contains(registers, reg), "a bound tag uses a register of its protocol");
    Check(tag.RegName == reg->RegName && tag.RegID == reg->RegID, "the register's name and ID");
    if (reg->DataTypes.empty())
        return;
    const auto* type = static_cast<const DataTypeDef*>(tag.DataTypeDefinition);
    bool found = false;
    for (const auto& t : reg->DataTypes)
        found = found || t.get() == type;
    Check(found, "a bound tag uses a data type of its register");
    Check(tag.TypeID == type->TypeID && tag.DataType == type->VT_Type, "the data type's fields");
    // Both ends are allowed: for a VT_I2 in "Holding", 1 and 65535 pass and 0 fails.
    Check(tag.Addr >= type->Addr.MinValue && tag.Addr <= type->Addr.MaxValue, "Addr in range");
    Check(tag.SubAddr >= type->SubAddr.MinValue && tag.SubAddr <= type->SubAddr.MaxValue,
          "SubAddr in range");
    Check(tag.ShiftAddr >= type->ShiftAddr.MinValue && tag.ShiftAddr <= type->ShiftAddr.MaxValue,
          "ShiftAddr in range");
}

// A list's tags: their parent is the list, names strictly ascending without case.
void CheckList(const OTagGroup& group) {
    const OTag* previous = nullptr;
    for (const OTag* tag : group.Tags()) {
        Check(tag->Parent == &group, "a listed tag's parent is its list");
        // Comparing neighbours is enough, since the order is transitive. Requiring less than zero
        // also rules out duplicates: "t1" next to "T1" compares as 0 and fails.
        if (previous)
            Check(CompareNames(previous->Name(), tag->Name()) < 0, "tags in name order, unique");
        previous = tag;
    }
    for (const auto& child : group.Groups())
        Check(child->Parent == &group, "a child group's parent is its group");
}

// Recomputes every count by walking the tree and compares it with the counters the model keeps. It
// changes nothing in the project, so it can follow any step.
void CheckProject(Project& p) {
    CDoc& doc = p.doc;
    CheckingPublisher& publisher = Fixture().publisher;
    Check(TagTotal.Get() == doc.Root.CountTags(), "TagTotal counts the tags present");
    // Together with the lookup of each tag's handle below, equal sizes leave no room for entries
    // of tags that are gone.
    Check(publisher.items.size() == static_cast<size_t>(doc.Root.CountTags()),
          "every tag is published once, and nothing else");
    std::map<const ODriver*, WORD> uses;
    CheckList(doc.Root);
    for (const auto& group : doc.Devices()) {
        auto* device = dynamic_cast<ODevice*>(group.get());
        Check(device != nullptr, "the root holds devices");
        Check(device->Parent == &doc.Root, "a device's parent is the root");
        bool known = device->Driver == nullptr;
        for (const auto& driver : doc.Drivers())
            known = known || driver.get() == device->Driver;
        Check(known, "a device's driver is one of the project's");
        // A device without a driver is counted under the null key, which no driver in the list
        // matches, so it affects no comparison.
        ++uses[device->Driver];
        LONG tags = 0;
        device->ForEachGroup([&](OTagGroup& g) {
            CheckList(g);
            Check(g.GetDevice() == device, "a group belongs to its device");
        });
        device->ForEachTag([&](OTag& tag) {
            ++tags;
            Check(!HasDot(tag.Name()), "no tag name holds the delimiter");
            auto item = publisher.items.find(tag.TagHandle);
            Check(
                tag.TagHandle != 0 && item != publisher.items.end() && item->second == tag.ItemId(),
                "a tag is published under its current item ID");
            CheckBinding(tag, device);
            Check(tag.IsInActiveList() == static_cast<bool>(doc.Monitoring),
                  "monitoring activates exactly the project's tags");
        });
        // Each tag's own flag was checked above; the size also rules out leftovers. Dev1 starts
        // with three tags (one of its own, two in G), so its list holds 3 while monitoring and 0
        // otherwise.
        Check(device->ActiveTags().size() == static_cast<size_t>(doc.Monitoring ? tags : 0),
              "a device's active list holds its monitored tags");
    }
    for (const auto& driver : doc.Drivers())
        Check(driver->UseCount == uses[driver.get()], "a driver counts the devices that use it");
}

// Objects just read: detached, unpublished, uncounted, each child with its parent.
void CheckDetached(OTagGroup& group, LONG total) {
    // `total` is TagTotal as it was before the read, so the check at the end sees any change the
    // reader made.
    group.ForEachGroup([](OTagGroup& g) { CheckList(g); });
    group.ForEachTag([](OTag& tag) {
        Check(tag.TagHandle == 0 && !tag.IsInActiveList(), "a tag read is not published");
    });
    Check(TagTotal.Get() == total, "a tree read is not counted");
}

void CheckTag(const OTag& tag) {
    Check(tag.TagHandle == 0 && tag.Parent == nullptr, "a tag read is detached");
    VARTYPE vt = tag.Value.vt;
    Check(vt == VT_EMPTY || vt == tag.TypeID, "a tag's value has its type or none");
    // The tag's bytes come from the input, so a pointer among them would refer to nothing. Strings
    // must therefore be null, and arrays and references are ruled out below.
    Check(vt != VT_BSTR || tag.Value.bstrVal == nullptr, "a tag read holds no string");
    Check((vt & (VT_ARRAY | VT_BYREF)) == 0, "a tag read holds no pointer");
}

// Empties the tree and hands its tags to the caller. Names are unique only within a group, so the
// result can hold the same name several times.
std::vector<std::unique_ptr<OTag>> TakeTags(OTagGroup& tree) {
    std::vector<OTagGroup*> groups;
    tree.ForEachGroup([&](OTagGroup& g) { groups.push_back(&g); });
    std::vector<std::unique_ptr<OTag>> tags;
    for (OTagGroup* g : groups) {
        // Works on a copy of the list, because DetachTag removes entries from the one it came
        // from.
        std::vector<OTag*> listed(g->Tags().begin(), g->Tags().end());
        for (OTag* tag : listed)
            tags.push_back(g->DetachTag(tag));
    }
    return tags;
}

// Drops the tags onto `target` with the source protocol given, and checks the outcome of each.
void Drop(Project& p, std::vector<std::unique_ptr<OTag>>& tags, OTagGroup& target,
          const ProtocolDefinition* source) {
    LONG before = p.doc.Root.CountTags();
    // Kept because DropTags empties the owning pointer of each tag it inserts. The addresses stay
    // valid: a tag belongs either to the target or still to `tags`.
    std::vector<OTag*> raw;
    for (auto& tag : tags)
        raw.push_back(tag.get());
    int inserted = p.doc.DropTags(tags, source, target);
    // Every target's device has a driver, but Loose's protocol is null. Source and target are then
    // both null, which counts as the same protocol.
    const ProtocolDefinition* protocol = target.GetDevice()->Driver->Protocol;
    if (source != protocol)
        Check(inserted == 0, "tags of another protocol are refused");
    int seen = 0;
    for (size_t i = 0; i < tags.size(); ++i) {
        if (tags[i]) {
            Check(tags[i].get() == raw[i], "a skipped tag stays with the caller");
            // The search runs after the drop, so a tag whose name came twice in one transfer
            // passes too: the first one is in the target by now.
            Check(source != protocol || HasDot(raw[i]->Name()) || target.FindTag(raw[i]->Name()),
                  "a tag is skipped only for its name");
            continue;
        }
        ++seen;
        Check(target.FindTag(raw[i]->Name()) == raw[i] && raw[i]->Parent == &target,
              "a dropped tag is in its target");
    }
    Check(seen == inserted, "the count of dropped tags");
    Check(p.doc.Root.CountTags() == before + inserted, "the project grows by the dropped tags");
    CheckProject(p);
}

// Edits through the document with the dropped tags in place.
void Exercise(Project& p) {
    p.doc.ToggleMonitoring();
    CheckProject(p);
    // Renamed while monitoring is on, so published and active tags change their item IDs. The
    // check that follows fails if one of them was not republished.
    Check(p.doc.Rename(*p.dev1, "Renamed"), "rename");
    CheckProject(p);
    p.doc.Selection = p.dev1;
    // Cloned while monitoring is on, so the copies must be published and active at once. Line1 is
    // then used by two devices, and by one again after the deletion.
    OTagGroup* clone = p.doc.CloneSelection();
    Check(clone != nullptr, "clone");
    CheckProject(p);
    p.doc.ToggleMonitoring();
    CheckProject(p);
    p.doc.Selection = clone;
    Check(p.doc.DeleteSelection(), "delete the clone");
    CheckProject(p);
}

// Compares the writer's output with itself, not with the fuzz input. `again` is destroyed on
// return, so a device read here gives its driver back before the caller checks the use count.
template <typename Read, typename Write>
void CheckStable(const std::vector<BYTE>& once, Read read, Write write) {
    auto again = read(once);
    Check(again != nullptr, "what the writer wrote reads back");
    Check(write(*again) == once, "written again, the same bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    Setup& setup = Fixture();
    // Also covers inputs that returned early after a refused read, since those skip the checks at
    // the end.
    Check(TagTotal.Get() == 0 && setup.publisher.items.empty(), "nothing left from the last input");
    std::span<const BYTE> payload(data + 1, size - 1);
    // The two choices are independent and repeat every 15 values. Byte 14 gives mode 2 and place
    // 4: a device, whose tags are dropped on Dev1 with the wrong protocol.
    int mode = data[0] % 3;
    int place = data[0] / 3 % 5;
    {
        // The inner block closes the project before the final checks, which need its destructor to
        // have run.
        Project p;
        CheckProject(p);
        LONG total = TagTotal.Get();
        OTagGroup* targets[] = {p.dev1, p.group, p.dev2, p.dev3, p.dev1};
        OTagGroup& target = *targets[place % 4];
        // Using the target's own protocol makes the drop acceptable, so tags can be refused only
        // for their names. Place 4 replaces it to test the refusal.
        const ProtocolDefinition* source = target.GetDevice()->Driver->Protocol;
        if (place == 4)
            source = setup.simProtocol;  // Dev1 is on Modbus RTU

        std::vector<std::unique_ptr<OTag>> tags;
        if (mode == 0) {
            if (!DeserializeTags(payload, tags)) {
                Check(tags.empty(), "a refused transfer gives no tags");
                return 0;
            }
            std::vector<const OTag*> read;
            for (const auto& tag : tags) {
                CheckTag(*tag);
                read.push_back(tag.get());
            }
            Check(TagTotal.Get() == total, "tags read are not counted");
            std::vector<BYTE> once = SerializeTags(read);
            std::vector<std::unique_ptr<OTag>> back;
            Check(DeserializeTags(once, back) && back.size() == tags.size(),
                  "what the writer wrote reads back");
            std::vector<const OTag*> backRead;
            for (const auto& tag : back)
                backRead.push_back(tag.get());
            Check(SerializeTags(backRead) == once, "written again, the same bytes");
        } else if (mode == 1) {
            std::unique_ptr<OTagGroup> group = DeserializeGroup(payload);
            if (!group)
                return 0;
            Check(group->Parent == nullptr, "a group read is detached");
            CheckDetached(*group, total);
            group->ForEachTag([](OTag& tag) {
                Check(tag.Value.vt == VT_EMPTY || tag.Value.vt == tag.TypeID, "value type");
            });
            CheckStable(SerializeGroup(*group), DeserializeGroup,
                        [](const OTagGroup& g) { return SerializeGroup(g); });
            // Taken only after the tree has been written and compared, because this leaves it
            // without tags.
            tags = TakeTags(*group);
            Check(group->CountTags() == 0, "every tag taken");
        } else {
            ODriver* named = nullptr;
            WORD usesBefore = 0;
            std::unique_ptr<ODevice> device = DeserializeDevice(payload, &p.doc);
            if (!device) {
                // A refused device must not leave a use counted on a driver it had already found.
                CheckProject(p);
                return 0;
            }
            named = p.doc.FindDriver(device->DriverName);
            Check(device->Driver == named, "a device read binds to the driver of its name");
            Check(device->Parent == nullptr, "a device read is detached");
            if (named) {
                // Counts the project's own devices on this driver; the device just read is not
                // among them. For Line1 that is 1, so its UseCount must now be 2.
                for (const auto& d : p.doc.Devices())
                    usesBefore += static_cast<ODevice*>(d.get())->Driver == named;
                Check(named->UseCount == usesBefore + 1, "the device read uses its driver");
                device->ForEachTag([&](OTag& tag) { CheckBinding(tag, device.get()); });
            }
            CheckDetached(*device, total);
            CheckStable(
                SerializeDevice(*device),
                [&](const std::vector<BYTE>& b) { return DeserializeDevice(b, &p.doc); },
                [](const ODevice& d) { return SerializeDevice(d); });
            tags = TakeTags(*device);
            // Must come before CheckProject, which counts only devices in the project and would
            // find the driver's count one too high. The tags were detached first, so they survive.
            device.reset();
            if (named)
                Check(named->UseCount == usesBefore, "a device destroyed releases its driver");
        }
        CheckProject(p);
        Drop(p, tags, target, source);
        Exercise(p);
    }
    Check(TagTotal.Get() == 0, "a closed project counts no tags");
    Check(setup.publisher.items.empty(), "a closed project publishes no tags");
    return 0;
}
