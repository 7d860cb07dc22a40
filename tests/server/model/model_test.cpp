// Project model and its edit operations, driven through the document as the user interface
// and the importers use it. The toolkit, the I/O engine and the protocol definitions are
// replaced by small fakes that record what the model asks of them.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/types/bstr.h"
#include "platform/types/codepage.h"
#include "server/app/server_strings.h"
#include "server/model/doc.h"
#include "server/model/model.h"
#include "server/model/transfer.h"

// The protocol definition objects as a fake catalog describes them.
struct DataTypeDef {
    // Kept in the form the model asks for, so FakeCatalog can hand it out as it is.
    ProtocolCatalog::DataTypeInfo info;
};
// The definition types stand outside the unnamed namespace because the catalog interface refers to
// them by these global names; inside it they would be different types.
struct RegisterDef {
    ProtocolCatalog::RegisterInfo info;
    // Held by value: the catalog hands out pointers into this vector and bound tags keep them, so
    // it must not grow or move once tags are bound.
    std::vector<DataTypeDef> types;
};
struct ProtocolDefinition {
    std::string name;
    std::vector<RegisterDef> regs;
};

namespace {

// Names and messages in the model are GBK bytes, while the literals here are UTF-8; expected texts
// have to be converted before comparing.
std::string Gbk(const char* utf8) {
    return WideToMultiByte(Utf8ToWide(utf8), CP_GBK);
}

class FakeCatalog : public ProtocolCatalog {
public:
    // Returns pointers into the protocol object, in definition order. The order matters to
    // binding: an unknown register name falls back to the last register, an unknown data type to
    // the first type of its register.
    std::vector<const RegisterDef*> Registers(const ProtocolDefinition& p) const override {
        std::vector<const RegisterDef*> out;
        for (const auto& r : p.regs)
            out.push_back(&r);
        return out;
    }
    RegisterInfo DescribeRegister(const RegisterDef& r) const override { return r.info; }
    std::vector<const DataTypeDef*> DataTypes(const RegisterDef& r) const override {
        std::vector<const DataTypeDef*> out;
        for (const auto& t : r.types)
            out.push_back(&t);
        return out;
    }
    DataTypeInfo DescribeDataType(const DataTypeDef& t) const override { return t.info; }
};

// Stands in for the toolkit: handles, item IDs, clients. Unpublishing a tag that clients use
// reports the deactivation at once, as the toolkit does.
class FakePublisher : public TagPublisher {
public:
    // Handles count up from 1 and are not reused, so 0 can mean unpublished. The item ID is stored
    // as it is now; a later rename shows in the map only after Republish.
    void Publish(OTag& tag) override {
        tag.TagHandle = next++;
        items[tag.TagHandle] = tag.ItemId();
    }
    void Unpublish(OTag& tag) override {
        if (tag.ClientActive) {
            // The tag must still hang in the tree here, since the device is found through its
            // parents. A model that cut the tag loose first would fail this check.
            ODevice* device = tag.GetDevice();
            ASSERT_NE(device, nullptr);
            device->DeactivateByClient(tag);
        }
        items.erase(tag.TagHandle);
        // Handle 0 marks the tag as unpublished; the map entry is erased first because the handle
        // is its key.
        tag.TagHandle = 0;
        ++unpublished;
    }
    // Keeps the handle and replaces only what is stored under it, so tests can tell a republish
    // from an unpublish followed by a new publish.
    void Republish(OTag& tag) override {
        items[tag.TagHandle] = tag.ItemId();
        published[tag.TagHandle] = {tag.TypeID, tag.Writable};
    }
    DWORD NumberOfClientConnections() override { return clients; }

    // The map is ordered by handle, so the IDs come in the order of publishing and not by name.
    std::vector<std::string> Items() const {
        std::vector<std::string> out;
        for (const auto& [h, id] : items)
            out.push_back(id);
        return out;
    }

    DWORD next = 1;
    std::map<DWORD, std::string> items;
    // Type and writable flag passed at the last republish of a handle.
    std::map<DWORD, std::pair<VARTYPE, BOOL>> published;
    // The number of connected clients the model is told; a test sets it to decide whether
    // switching monitoring off may close the ports.
    DWORD clients = 0;
    int unpublished = 0;
};

// Logs the calls in order. Scanning and worker calls also run the base class, so its state changes
// still take place; the port calls and StopCsvWorker are logged and do nothing else.
class FakeEngine : public DriverEngine {
public:
    void StartScanning(CDoc& doc) override {
        DriverEngine::StartScanning(doc);
        log.push_back("start-scan");
    }
    void StopScanning(CDoc& doc) override {
        DriverEngine::StopScanning(doc);
        log.push_back("stop-scan");
    }
    void StopCsvWorker(CDoc&) override { log.push_back("stop-csv"); }
    void StartWorker(ODriver& d) override {
        DriverEngine::StartWorker(d);
        log.push_back("start-worker");
    }
    void StopWorker(ODriver& d) override {
        DriverEngine::StopWorker(d);
        log.push_back("stop-worker " + d.DriverName);
    }
    void ClosePorts(ODriver& d) override { log.push_back("close " + d.DriverName); }
    void CloseSerialForReuse(ODriver& d) override { log.push_back("close-serial " + d.DriverName); }
    std::vector<std::string> log;
};

// Answers message boxes at once and keeps their IDs and texts, so a test can check both which
// message came and that none did.
class RecordingPrompt : public Prompt {
public:
    int Show(UINT id, const std::string& text, UINT flags) override {
        ids.push_back(id);
        texts.push_back(text);
        return answer;
    }
    std::vector<UINT> ids;
    std::vector<std::string> texts;
    int answer = IDOK;
};

class ModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetProcessAnsiCodePage(CP_GBK);
        RegisterServerStrings();
        // The tag counter is shared by the whole process; a count left by another test would shift
        // the limit and the totals.
        TagTotal.Reset();
        // The services are in place before the document is created, and they stay until it is
        // destroyed.
        model_services::SetPublisher(&publisher);
        model_services::SetEngine(&engine);
        model_services::SetCatalog(&catalog);
        doc = std::make_unique<CDoc>();
        doc->SetPrompt(&prompt);
        protocol.name = "Modbus";
        RegisterDef coil{{"Coil", 1, TRUE}, {}};
        // The fields are name, VARTYPE, length in registers, and the lowest and highest address,
        // sub-address and shift. For coils the address runs from 0 to 9999 and the other two are
        // fixed at 0.
        coil.types.push_back({{"VT_BOOL", 11, 1, {0, 9999}, {0, 0}, {0, 0}}});
        RegisterDef holding{{"Holding", 4, TRUE}, {}};
        holding.types.push_back({{"VT_I2", 2, 1, {0, 1000}, {0, 15}, {0, 3}}});
        holding.types.push_back({{"VT_R4", 4, 2, {0, 999}, {0, 15}, {0, 3}}});
        RegisterDef input{{"Input", 3, FALSE}, {}};
        input.types.push_back({{"VT_I2", 2, 1, {10, 2000}, {0, 0}, {1, 1}}});
        // Input comes last on purpose for the binding test, where an unknown register name ends up
        // at the last entry.
        protocol.regs = {coil, holding, input};
    }
    void TearDown() override {
        // The document goes first because its destruction still stops workers and unpublishes tags
        // through the services removed below.
        doc.reset();
        model_services::SetPublisher(nullptr);
        model_services::SetEngine(nullptr);
        model_services::SetCatalog(nullptr);
        // Each counted tag must have been subtracted by now. A test that raises the counter by
        // hand has to lower it again by the same amount.
        EXPECT_EQ(TagTotal.Get(), 0);
    }

    ODriver* Driver(const std::string& name) {
        auto d = std::make_unique<ODriver>();
        d->DriverName = name;
        d->Protocol = &protocol;
        // AddDriver takes the object over on success, so the plain pointer is saved first. On
        // refusal the object dies with d and the helper returns null.
        ODriver* raw = d.get();
        return doc->AddDriver(d) ? raw : nullptr;
    }
    ODevice* Device(const std::string& name, ODriver* driver) {
        auto d = std::make_unique<ODevice>();
        d->SetName(name);
        ODevice* raw = d.get();
        return doc->AddDevice(d, driver) ? raw : nullptr;
    }
    // Adds the tag through the checked path and then publishes it, since AddTag leaves publishing
    // to the caller. Returns null if the name or the tag limit is refused. By default register 4,
    // address 0 is used, so such tags tie in the poll order.
    OTag* Tag(OTagGroup& group, const std::string& name, WORD regId = 4, WORD addr = 0,
              WORD sub = 0) {
        auto t = std::make_unique<OTag>();
        t->SetName(name);
        t->RegID = regId;
        t->Addr = addr;
        t->SubAddr = sub;
        OTag* raw = t.get();
        if (!doc->AddTag(t, group))
            return nullptr;
        raw->Publish();
        return raw;
    }
    OTagGroup* Group(OTagGroup& parent, const std::string& name) {
        // AddGroupByName works below the Selection and moves it to the group it returns. Tests
        // that depend on the Selection must therefore set it after calling this helper.
        doc->Selection = &parent;
        return doc->AddGroupByName(name);
    }
    static std::vector<std::string> Names(const std::vector<std::unique_ptr<OTagGroup>>& list) {
        std::vector<std::string> out;
        for (const auto& g : list)
            out.push_back(g->Name());
        return out;
    }
    static std::vector<std::string> Names(const OTagList& list) {
        std::vector<std::string> out;
        for (const OTag* t : list)
            out.push_back(t->Name());
        return out;
    }
    // Names in poll order, as a worker would go through them.
    static std::vector<std::string> Active(const ODevice& d) {
        std::vector<std::string> out;
        for (const OTag* t : d.ActiveTags())
            out.push_back(t->Name());
        return out;
    }

    FakePublisher publisher;
    FakeEngine engine;
    FakeCatalog catalog;
    RecordingPrompt prompt;
    ProtocolDefinition protocol;
    // Declared after the fakes and the protocol, so it would also be destroyed before them if
    // TearDown did not already do it.
    std::unique_ptr<CDoc> doc;
};

using Strings = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------
// Names, order and paths

TEST_F(ModelTest, TagNamesAreOrderedAndUniqueWithoutCase) {
    ODevice* dev = Device("Boiler1", Driver("D1"));
    ASSERT_NE(dev, nullptr);
    for (const char* n : {"b", "Temp", "a_1", "C", "A"})
        ASSERT_NE(Tag(*dev, n), nullptr) << n;
    // Compared without case, "A" precedes "a_1" because it is shorter, and "C" falls between "b"
    // and "Temp". In plain byte order both capitals would come before "a_1".
    EXPECT_EQ(Names(dev->Tags()), (Strings{"A", "a_1", "b", "C", "Temp"}));

    // Differs from "Temp" only in case, so it is refused with one message and the total stays at
    // 5.
    EXPECT_EQ(Tag(*dev, "temp"), nullptr);
    EXPECT_EQ(prompt.ids, (std::vector<UINT>{IDS_TAG_NAME_DUP}));
    EXPECT_EQ(prompt.texts.back(), Gbk("Tag重名，请修改为其它不同的名称!"));
    EXPECT_EQ(TagTotal.Get(), 5);

    // Double-byte names compare as they are; only ASCII letters fold.
    std::string zhong = Gbk("中"), wen = Gbk("文");
    // In GBK the second byte of a character can have the value of an ASCII letter, so folding byte
    // by byte could make two different characters equal. The ASCII "A" after the character still
    // folds.
    EXPECT_NE(Tag(*dev, zhong + "A"), nullptr);
    EXPECT_EQ(Tag(*dev, zhong + "a"), nullptr);
    EXPECT_NE(Tag(*dev, wen), nullptr);
}

TEST_F(ModelTest, DotIsRefusedBeforeTheDuplicateCheck) {
    ODevice* dev = Device("Dev", Driver("D1"));
    // A tag with a dot can only come from outside the edit operations; it stands for a name
    // that would be a duplicate.
    auto odd = std::make_unique<OTag>();
    odd->SetName("a.b");
    // InsertTag puts the tag into the list without the name checks of AddTag.
    ASSERT_EQ(dev->InsertTag(odd), OTagGroup::InsertResult::Inserted);

    // "A.B" both contains a dot and repeats "a.b". Only the dot message appears, which shows the
    // order of the checks.
    EXPECT_EQ(Tag(*dev, "A.B"), nullptr);
    EXPECT_FALSE(doc->CheckTagName("A.B", *dev));
    // "Ab" passes without a message, so the && goes on to "a.B", and the third dot message comes
    // from that one alone.
    EXPECT_FALSE(doc->CheckTagName("Ab", *dev) && doc->CheckTagName("a.B", *dev));
    EXPECT_EQ(prompt.ids,
              (std::vector<UINT>{IDS_TAG_NAME_DOT, IDS_TAG_NAME_DOT, IDS_TAG_NAME_DOT}));
    EXPECT_EQ(prompt.texts[0], Gbk("Tag名称不能包含\".\"!"));
    EXPECT_TRUE(doc->CheckTagName("c", *dev));
    ASSERT_NE(Tag(*dev, "c"), nullptr);
    EXPECT_FALSE(doc->CheckTagName("C", *dev));
    EXPECT_EQ(prompt.ids.back(), IDS_TAG_NAME_DUP);
}

TEST_F(ModelTest, PathsAndItemIds) {
    ODevice* dev = Device("Boiler1", Driver("D1"));
    OTagGroup* inputs = Group(*dev, "Inputs");
    OTag* temp = Tag(*inputs, "Temp");
    OTag* top = Tag(*dev, "Level");
    // A path ends with a dot for each level, so an item ID is the path of the list plus the tag
    // name. The root adds nothing, and it belongs to no device.
    EXPECT_EQ(doc->Root.GetPath(), "");
    EXPECT_EQ(dev->GetPath(), "Boiler1.");
    EXPECT_EQ(dev->GetDevicePrefix(), "Boiler1.");
    EXPECT_EQ(inputs->GetPath(), "Boiler1.Inputs.");
    EXPECT_EQ(temp->ItemId(), "Boiler1.Inputs.Temp");
    EXPECT_EQ(top->ItemId(), "Boiler1.Level");
    EXPECT_EQ(temp->GetDevice(), dev);
    EXPECT_EQ(inputs->GetDevice(), dev);
    EXPECT_EQ(doc->Root.GetDevice(), nullptr);
}

TEST_F(ModelTest, DevicesAndDriversAreInsertedInNameOrder) {
    ODriver* d = Driver("Line");
    for (const char* n : {"B", "a", "C"})
        ASSERT_NE(Device(n, d), nullptr);
    // Insertion order was B, a, C; each device went to its place by name without case, and the
    // Selection followed the last one added.
    EXPECT_EQ(Names(doc->Devices()), (Strings{"a", "B", "C"}));
    EXPECT_EQ(d->UseCount, 3);
    EXPECT_EQ(doc->Selection->Name(), "C");

    EXPECT_EQ(Device("b", d), nullptr);
    EXPECT_EQ(Device("", d), nullptr);
    EXPECT_EQ(prompt.ids, (std::vector<UINT>{IDS_DEVICE_NAME_DUP, IDS_DEVICE_NAME_EMPTY}));
    // The two refused devices must not have been bound: a use count of 5 would keep the driver
    // from ever being deleted.
    EXPECT_EQ(d->UseCount, 3);

    Driver("zeta");
    Driver("Alpha");
    EXPECT_EQ(Driver("LINE"), nullptr);
    EXPECT_EQ(prompt.ids.back(), IDS_DRIVER_NAME_DUP);
    Strings drivers;
    for (const auto& dr : doc->Drivers())
        drivers.push_back(dr->DriverName);
    EXPECT_EQ(drivers, (Strings{"Alpha", "Line", "zeta"}));
    // The driver added last becomes the current one, although it sorts first. The refused "LINE"
    // did not change that.
    EXPECT_EQ(doc->CurrentDriver->DriverName, "Alpha");
    EXPECT_EQ(doc->FindDriver("ZETA")->DriverName, "zeta");
    EXPECT_EQ(doc->FindDriver("none"), nullptr);
}

TEST_F(ModelTest, DuplicateDeviceIsRefusedInAnUnsortedList) {
    ODriver* d = Driver("Line");
    // File order: b before a.
    auto b = std::make_unique<ODevice>();
    b->SetName("b");
    // AppendDevice keeps the order of the calls, as the project reader does, so the list need not
    // be sorted.
    doc->AppendDevice(std::move(b));
    auto a = std::make_unique<ODevice>();
    a->SetName("a");
    doc->AppendDevice(std::move(a));
    // A search that stopped at the first greater name would end at "b" and miss the "a" behind it.
    // The duplicate check has to look at the whole list.
    EXPECT_EQ(Device("A", d), nullptr);
    EXPECT_EQ(prompt.ids, (std::vector<UINT>{IDS_DEVICE_NAME_DUP}));
    ASSERT_NE(Device("a0", d), nullptr);
    // The place is before the first greater name, here "b". The rest of the list keeps its order
    // and is not sorted.
    EXPECT_EQ(Names(doc->Devices()), (Strings{"a0", "b", "a"}));
}

// ---------------------------------------------------------------------------------------------
// TagTotal

TEST_F(ModelTest, TagLimitRefusesSilentlyAndRecovers) {
    ODevice* dev = Device("Dev", Driver("D1"));
    // The counter now stands at 65533, so two more tags fill it to 65535 without creating a whole
    // project.
    TagTotal.Add(TagCounter::kLimit - 2);  // stands for the rest of a full project
    ASSERT_NE(Tag(*dev, "t1"), nullptr);
    ASSERT_NE(Tag(*dev, "t2"), nullptr);
    EXPECT_EQ(TagTotal.Get(), 65535);
    EXPECT_EQ(Tag(*dev, "t3"), nullptr);
    // The dot in this name would bring a message if the name were checked first; the empty prompt
    // list shows that it was not.
    EXPECT_EQ(Tag(*dev, "t.4"), nullptr);  // the limit comes before any check
    EXPECT_TRUE(prompt.ids.empty());

    doc->Selection = dev;
    // DeleteTags removes tags of the selected list only, which is why the Selection is set just
    // before.
    doc->DeleteTags({dev->FindTag("t1")});
    EXPECT_EQ(TagTotal.Get(), 65534);
    EXPECT_NE(Tag(*dev, "t3"), nullptr);
    // Gives back the amount added by hand, so that TearDown finds 0.
    TagTotal.Add(-(TagCounter::kLimit - 2));
}

TEST_F(ModelTest, DestroyingGroupsSubtractsTheirTags) {
    ODevice* dev = Device("Dev", Driver("D1"));
    OTagGroup* g = Group(*dev, "G");
    OTagGroup* h = Group(*g, "H");
    Tag(*dev, "a");
    Tag(*g, "b");
    Tag(*g, "c");
    Tag(*h, "d");
    EXPECT_EQ(TagTotal.Get(), 4);
    doc->Selection = g;
    // The subtree of G holds b, c and, one level down in H, d. Three tags leave the total and the
    // publisher, and only Dev.a stays.
    ASSERT_TRUE(doc->DeleteSelection());
    EXPECT_EQ(TagTotal.Get(), 1);
    // A removed group leaves no Selection behind, while a removed device passes it to the device
    // before it, if there is one.
    EXPECT_EQ(doc->Selection, nullptr);
    EXPECT_EQ(publisher.Items(), (Strings{"Dev.a"}));
}

// ---------------------------------------------------------------------------------------------
// Clone and MakeUniqueName

TEST_F(ModelTest, MakeUniqueNameCases) {
    std::string n32(32, 'x');
    std::string n31digit = std::string(31, 'y') + "9";
    struct Case {
        std::string name;
        Strings siblings;
        std::string expected;
    } cases[] = {
        {"Pump", {"Other"}, "Pump"},
        {"Pump", {"pump"}, "Pump1"},
        {"Pump7", {"Pump7", "Pump8"}, "Pump9"},
        {"Pump9", {"Pump9", "Pump10"}, "Pump11"},
        {"a", {"a", "B", "C"}, "a1"},
        {n32, {n32}, std::string(31, 'x') + "1"},
        {n32 + "zz", {n32 + "zz"}, std::string(31, 'x') + "1"},
        {n31digit, {n31digit}, std::string(30, 'y') + "10"},
        {"007", {"007"}, "8"},
        {"P4294967295", {"P4294967295"}, "P4294967295"},  // the counter would overflow
    };
    // Trailing digits are read as a counter and raised until the name is free: Pump7 tries 8,
    // which is taken, then 9. The result has at most 32 bytes, so the base is cut to fit: 31
    // letters and "9" become 30 letters and "10". For "007" the base is empty and the leading
    // zeros are lost, which gives "8".
    for (const Case& c : cases) {
        EXPECT_EQ(MakeUniqueName(c.name, c.siblings), c.expected) << c.name;
    }
    // A cut never splits a double-byte character.
    std::string zh = Gbk("中");
    // A cut at 32 bytes would keep half of the last character. Dropping it whole leaves 31 letters
    // and room for the digit.
    std::string wide = std::string(31, 'x') + zh;  // 33 bytes
    std::string got = MakeUniqueName(wide, {wide});
    EXPECT_EQ(got, std::string(31, 'x') + "1");
}

TEST_F(ModelTest, CloneOfDeviceIsAppendedWithUniqueNameAndPublished) {
    ODriver* d = Driver("Line");
    ODevice* a = Device("a", d);
    Device("B", d);
    Device("C", d);
    a->Address = 7;
    a->IsSimulate = TRUE;
    OTagGroup* g = Group(*a, "G");
    OTag* t = Tag(*g, "T");
    t->Description = "desc";
    Tag(*a, "U");
    doc->Selection = a;
    OTagGroup* copy = doc->CloneSelection();
    ASSERT_NE(copy, nullptr);
    // A clone goes to the end of the list, unlike a device added by name, which would have been
    // sorted in after "a".
    EXPECT_EQ(Names(doc->Devices()), (Strings{"a", "B", "C", "a1"}));
    auto* dev = dynamic_cast<ODevice*>(copy);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->Address, 7u);
    EXPECT_TRUE(dev->IsSimulate);
    EXPECT_EQ(dev->Driver, d);
    // The copy is bound to the same driver and counts as a use of its own: three devices plus the
    // clone.
    EXPECT_EQ(d->UseCount, 4);
    EXPECT_EQ(TagTotal.Get(), 4);
    OTag* ct = dev->FindGroup("G")->FindTag("T");
    ASSERT_NE(ct, nullptr);
    EXPECT_EQ(ct->Description, "desc");
    // The parent must be the copied group. A pointer left on the original would give the wrong
    // item ID and the wrong device.
    EXPECT_EQ(ct->Parent, dev->FindGroup("G"));
    EXPECT_NE(ct->TagHandle, 0u);
    // The copy is published under a new handle; sharing the original's would make one item
    // overwrite the other.
    EXPECT_NE(ct->TagHandle, t->TagHandle);
    EXPECT_EQ(publisher.items[ct->TagHandle], "a1.G.T");
    EXPECT_TRUE(doc->IsModified());

    // A group clone goes to the end of its parent's groups.
    Group(*a, "A0");
    doc->Selection = a->FindGroup("G");
    OTagGroup* gc = doc->CloneSelection();
    EXPECT_EQ(gc->Parent, a);
    // A0 was sorted in before G when it was added, while the clone G1 was appended.
    EXPECT_EQ(Names(a->Groups()), (Strings{"A0", "G", "G1"}));
    EXPECT_EQ(gc->FindTag("T")->ItemId(), "a.G1.T");
}

TEST_F(ModelTest, CloneStopsCountingAtTheLimit) {
    ODevice* dev = Device("Dev", Driver("D1"));
    Tag(*dev, "a");
    Tag(*dev, "b");
    Tag(*dev, "c");
    // With the three tags the counter stands one below the limit, so the clone can take a single
    // tag and the other two are left out.
    TagTotal.Add(TagCounter::kLimit - 4);
    doc->Selection = dev;
    OTagGroup* copy = doc->CloneSelection();
    EXPECT_EQ(copy->Tags().size(), 1u);
    EXPECT_EQ(TagTotal.Get(), TagCounter::kLimit);
    TagTotal.Add(-(TagCounter::kLimit - 4));
}

// ---------------------------------------------------------------------------------------------
// Deletion

TEST_F(ModelTest, SelectionAfterDeletingDevices) {
    ODriver* d = Driver("Line");
    for (const char* n : {"a", "b", "c", "d"})
        Device(n, d);
    doc->Selection = doc->FindDevice("c");
    ASSERT_TRUE(doc->DeleteSelection());
    // The Selection moves to the device before the deleted one. Deleting "a", the first, has no
    // such neighbour and leaves none, so the last call has nothing to delete.
    EXPECT_EQ(doc->Selection, doc->FindDevice("b"));
    doc->Selection = doc->FindDevice("a");
    ASSERT_TRUE(doc->DeleteSelection());
    EXPECT_EQ(doc->Selection, nullptr);
    EXPECT_EQ(Names(doc->Devices()), (Strings{"b", "d"}));
    EXPECT_EQ(d->UseCount, 2);
    EXPECT_FALSE(doc->DeleteSelection());
}

TEST_F(ModelTest, DriverInUseIsNotDeleted) {
    ODriver* d1 = Driver("D1");
    ODriver* d2 = Driver("D2");
    ODevice* dev = Device("Dev", d2);
    // The use count of 1 blocks the deletion; after the device is gone it is 0 and the same call
    // succeeds.
    EXPECT_FALSE(doc->DeleteDriver(d2));
    EXPECT_EQ(prompt.ids, (std::vector<UINT>{IDS_DRIVER_IN_USE}));
    EXPECT_EQ(prompt.texts[0], Gbk("驱动已经被设备调用，禁止删除！"));
    EXPECT_EQ(doc->Drivers().size(), 2u);

    doc->Selection = dev;
    ASSERT_TRUE(doc->DeleteSelection());
    EXPECT_EQ(d2->UseCount, 0);
    engine.log.clear();
    EXPECT_TRUE(doc->DeleteDriver(d2));
    EXPECT_EQ(doc->Drivers().size(), 1u);
    EXPECT_EQ(doc->CurrentDriver, d1);  // the one before it
    // Scanning pauses around the removal, and the driver's worker is stopped before the driver
    // object goes, so no thread is left holding it.
    EXPECT_EQ(engine.log, (Strings{"stop-scan", "stop-worker D2", "start-scan"}));
    EXPECT_TRUE(doc->DeleteDriver(d1));
    EXPECT_EQ(doc->CurrentDriver, nullptr);
}

TEST_F(ModelTest, DeletingAClientTagTakesItOutOfThePollList) {
    ODevice* dev = Device("Dev", Driver("D1"));
    OTag* x = Tag(*dev, "x");
    OTag* y = Tag(*dev, "y");
    dev->ActivateByClient(*x);
    dev->ActivateByClient(*y);
    doc->Selection = dev;
    // The tag leaves the poll list through the publisher: Unpublish finds a client on it and calls
    // DeactivateByClient, which also lowers the count of the list.
    doc->DeleteTags({x});
    EXPECT_EQ(Active(*dev), (Strings{"y"}));
    EXPECT_EQ(dev->ActiveCount, 1);
    EXPECT_EQ(TagTotal.Get(), 1);
    EXPECT_EQ(publisher.Items(), (Strings{"Dev.y"}));
}

TEST_F(ModelTest, DeviceTearDownUnpublishesEveryTagFirst) {
    ODevice* dev = Device("Dev", Driver("D1"));
    OTagGroup* g = Group(*dev, "G");
    OTag* a = Tag(*g, "a");
    OTag* b = Tag(*dev, "b");
    dev->ActivateByClient(*a);
    dev->ActivateByClient(*b);
    doc->ToggleMonitoring();  // every other tag too
    // A tag added while monitoring is on is polled at once, so c joins a and b. All three have the
    // same address and keep the order of arrival.
    Tag(*g, "c");
    EXPECT_EQ(Active(*dev), (Strings{"a", "b", "c"}));
    doc->Selection = dev;
    ASSERT_TRUE(doc->DeleteSelection());
    // Each tag was unpublished while its device could still be found, or the check inside
    // FakePublisher would have failed.
    EXPECT_EQ(publisher.unpublished, 3);
    EXPECT_TRUE(publisher.items.empty());
    EXPECT_EQ(TagTotal.Get(), 0);
    EXPECT_TRUE(doc->Monitoring);
}

// ---------------------------------------------------------------------------------------------
// Activation and monitoring

TEST_F(ModelTest, ActiveTagsOrderByRegisterAddressSubAddressThenArrival) {
    ODevice* dev = Device("Dev", Driver("D1"));
    struct {
        const char* name;
        WORD reg, addr, sub;
    } tags[] = {{"e1", 4, 10, 0}, {"a", 4, 2, 1},   {"b", 1, 500, 0},  {"e2", 4, 10, 0},
                {"c", 4, 2, 0},   {"e0", 4, 10, 0}, {"d", 65535, 0, 0}};
    for (auto& t : tags)
        dev->ActivateByClient(*Tag(*dev, t.name, t.reg, t.addr, t.sub));
    // Register 1 puts "b" first in spite of its high address. Within register 4, address 2 comes
    // before 10, and sub-address 0 (c) before 1 (a). Full ties keep the order of activation: e1,
    // e2, e0.
    EXPECT_EQ(Active(*dev), (Strings{"b", "c", "a", "e1", "e2", "e0", "d"}));
    DWORD version = dev->ActiveVersion();
    dev->DeactivateByClient(*dev->FindTag("e2"));
    // The version changes with the list, so a reader can tell that a copy it made has become
    // outdated.
    EXPECT_NE(dev->ActiveVersion(), version);
    dev->ActivateByClient(*dev->FindTag("e2"));
    // A tag activated again counts as a new arrival and goes behind its equals.
    EXPECT_EQ(Active(*dev), (Strings{"b", "c", "a", "e1", "e0", "e2", "d"}));
}

TEST_F(ModelTest, ClientAndMonitorActivation) {
    ODevice* dev = Device("Dev", Driver("D1"));
    OTagGroup* g = Group(*dev, "G");
    OTag* x = Tag(*dev, "x", 4, 1);
    OTag* y = Tag(*g, "y", 4, 2);
    OTag* z = Tag(*g, "z", 4, 3);

    // Client first: monitoring does not mark it.
    dev->ActivateByClient(*x);
    // A client's use is counted on the tag and on the list that holds it; the sibling group G
    // stays at 0.
    EXPECT_EQ(x->ActiveCount, 1);
    EXPECT_EQ(dev->ActiveCount, 1);
    EXPECT_EQ(g->ActiveCount, 0);
    doc->ToggleMonitoring();
    // Monitoring marks only tags that are not polled yet. The mark records who put a tag on the
    // list, and so who may take it off.
    EXPECT_FALSE(x->MonitorActive);
    EXPECT_TRUE(y->MonitorActive);
    EXPECT_EQ(Active(*dev), (Strings{"x", "y", "z"}));

    // Client on a monitored tag: counted, not inserted twice; its release leaves it polled.
    dev->ActivateByClient(*y);
    EXPECT_EQ(Active(*dev), (Strings{"x", "y", "z"}));
    EXPECT_EQ(g->ActiveCount, 1);
    dev->DeactivateByClient(*y);
    // The monitor mark is still set, so the release lowers the counts and leaves the tag on the
    // list.
    EXPECT_EQ(Active(*dev), (Strings{"x", "y", "z"}));
    EXPECT_EQ(y->ActiveCount, 0);

    // The client releases x while monitoring is on: it is no longer polled.
    dev->DeactivateByClient(*x);
    EXPECT_EQ(Active(*dev), (Strings{"y", "z"}));
    EXPECT_EQ(dev->ActiveCount, 0);
    EXPECT_EQ(x->ActiveCount, 0);

    // Off and on again brings it back.
    doc->ToggleMonitoring();
    EXPECT_TRUE(Active(*dev).empty());
    // Switching on goes through all tags again and finds x unpolled, so this time it gets the
    // mark.
    doc->ToggleMonitoring();
    EXPECT_EQ(Active(*dev), (Strings{"x", "y", "z"}));
    (void)z;
}

TEST_F(ModelTest, ClientNoticesOnAnotherThreadKeepTheActiveListConsistent) {
    ODevice* dev = Device("Dev", Driver("D1"));
    OTagGroup* g = Group(*dev, "G");
    std::vector<OTag*> tags;
    for (int i = 0; i < 40; ++i) {
        std::string name = "t";
        name += std::to_string(i);
        // Half the tags lie in the device and half in the group, so the counts of both lists are
        // exercised; the addresses repeat every 7 tags, which produces ties in the poll order.
        OTagGroup& list = i % 2 ? *g : static_cast<OTagGroup&>(*dev);
        tags.push_back(Tag(list, name, 4, static_cast<WORD>(i % 7)));
    }
    // The toolkit's connection notices arrive on its own threads while the user switches
    // monitoring; each tag gets a balanced sequence of connect and disconnect.
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread toolkit([&] {
        // The stop flag is read only between rounds, so each connect has its disconnect before the
        // thread ends. The zero counts checked below depend on that.
        while (!stop) {
            for (OTag* t : tags)
                dev->ActivateByClient(*t);
            for (OTag* t : tags)
                dev->DeactivateByClient(*t);
            ++rounds;
        }
    });
    // Waits until the other thread is really at work, so that the toggles overlap with its calls.
    while (rounds < 5)
        std::this_thread::yield();
    // An even number of toggles, so monitoring ends as it began: off.
    for (int i = 0; i < 2000; ++i)
        doc->ToggleMonitoring();
    stop = true;
    toolkit.join();
    for (OTag* t : tags) {
        EXPECT_FALSE(t->ClientActive);
        EXPECT_EQ(t->ActiveCount, 0) << t->Name();
        // With all clients gone, only the monitor mark may keep a tag on the list. A difference
        // here means that an update was lost.
        EXPECT_EQ(t->IsInActiveList(), t->MonitorActive != FALSE) << t->Name();
    }
    EXPECT_EQ(dev->ActiveCount, 0);
    EXPECT_EQ(g->ActiveCount, 0);
    // Monitoring ended off: nothing is left to poll.
    EXPECT_FALSE(doc->Monitoring);
    EXPECT_TRUE(dev->ActiveTags().empty());
}

TEST_F(ModelTest, MonitoringOffKeepsClientTagsAndClosesPortsWithoutClients) {
    ODriver* d1 = Driver("D1");
    ODriver* d2 = Driver("D2");
    ODevice* dev = Device("Dev", d1);
    ODevice* dev2 = Device("Dev2", d2);
    OTag* x = Tag(*dev, "X");
    Tag(*dev, "Y");
    Tag(*dev2, "Z");
    doc->ToggleMonitoring();
    dev->ActivateByClient(*x);
    EXPECT_EQ(Active(*dev), (Strings{"X", "Y"}));
    // Both flags start cleared so that the checks at the end can see them being set.
    d1->Serial.Block.Reconfigure = FALSE;
    d2->Net.Block.Reconnect = FALSE;

    publisher.clients = 1;
    engine.log.clear();
    doc->ToggleMonitoring();
    EXPECT_FALSE(doc->Monitoring);
    // X is also used by a client and stays; Y and Z were polled for monitoring alone and go.
    EXPECT_EQ(Active(*dev), (Strings{"X"}));
    EXPECT_TRUE(Active(*dev2).empty());
    EXPECT_TRUE(engine.log.empty());  // a client is connected: ports stay open

    doc->ToggleMonitoring();
    publisher.clients = 0;
    doc->ToggleMonitoring();
    // X is still marked as used by a client, but the publisher now reports no connections, and
    // that number decides about the ports.
    EXPECT_EQ(Active(*dev), (Strings{"X"}));
    EXPECT_EQ(engine.log, (Strings{"close D1", "close D2"}));
    // FakeEngine only logs the close, so the model itself sets these flags. They make the next
    // open configure and connect afresh.
    EXPECT_TRUE(d1->Serial.Block.Reconfigure);
    EXPECT_TRUE(d2->Net.Block.Reconnect);
}

TEST_F(ModelTest, EditsWhileMonitoringKeepNewTagsPolled) {
    ODevice* dev = Device("Dev", Driver("D1"));
    Tag(*dev, "a");
    doc->ToggleMonitoring();
    engine.log.clear();
    Tag(*dev, "b");
    doc->Selection = dev;
    // The callback accepts the proposed name unchanged.
    ASSERT_TRUE(doc->AddGroup([](std::string& name) { return true; }));
    OTagGroup* g = doc->Selection;
    Tag(*g, "c");
    doc->Selection = g;
    doc->CloneSelection();
    // The second "c" belongs to the cloned group: cloning copies no poll state, so the copy was
    // activated by the monitoring that is on.
    EXPECT_EQ(Active(*dev), (Strings{"a", "b", "c", "c"}));
    EXPECT_TRUE(doc->Monitoring);
    EXPECT_TRUE(engine.log.empty());  // the edits' pauses close no port
}

// ---------------------------------------------------------------------------------------------
// Groups

TEST_F(ModelTest, AddGroupChecksAndSelection) {
    ODevice* dev = Device("Dev", Driver("D1"));
    std::string proposed;
    // Builds a callback that records the proposed name and replaces it. The wanted name is
    // captured by value, since the callback outlives the argument of this call.
    auto named = [&](std::string name) {
        return [&, name](std::string& n) {
            proposed = n;
            n = name;
            return true;
        };
    };
    doc->Selection = dev;
    ASSERT_TRUE(doc->AddGroup(named("Zed")));
    // The number in the proposal is the count of groups already in the parent: none gives Group0,
    // and the two groups further down give Group2.
    EXPECT_EQ(proposed, "Group0");
    OTagGroup* zed = doc->Selection;
    EXPECT_EQ(zed->Name(), "Zed");

    doc->Selection = dev;
    EXPECT_FALSE(doc->AddGroup(named("")));
    EXPECT_FALSE(doc->AddGroup(named("a.b")));
    EXPECT_FALSE(doc->AddGroup([](std::string&) { return false; }));  // cancel
    // An empty name, a dot and a cancel leave the Selection alone. Only a duplicate moves it, to
    // the group that has the name.
    EXPECT_EQ(doc->Selection, dev);
    EXPECT_FALSE(doc->AddGroup(named("ZED")));
    EXPECT_EQ(doc->Selection, zed);
    EXPECT_EQ(prompt.ids,
              (std::vector<UINT>{IDS_GROUP_NAME_EMPTY, IDS_GROUP_NAME_DOT, IDS_GROUP_NAME_DUP}));
    EXPECT_EQ(prompt.texts[1], Gbk("组名不能包含\".\""));

    doc->Selection = dev;
    ASSERT_TRUE(doc->AddGroup(named("Alpha")));
    EXPECT_EQ(Names(dev->Groups()), (Strings{"Alpha", "Zed"}));
    doc->Selection = dev;
    doc->AddGroup(named("x"));
    EXPECT_EQ(proposed, "Group2");
}

TEST_F(ModelTest, AddGroupByNameSelectsExistingGroup) {
    ODevice* dev = Device("Dev", Driver("D1"));
    doc->Selection = dev;
    OTagGroup* a = doc->AddGroupByName("in.puts");  // no dot check
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(doc->Selection, a);
    doc->Selection = dev;
    // An existing name, compared without case, is no error here: the group is returned and
    // selected, without a message. This lets importers name the same group again and again.
    EXPECT_EQ(doc->AddGroupByName("IN.PUTS"), a);
    EXPECT_EQ(dev->Groups().size(), 1u);
    EXPECT_TRUE(prompt.ids.empty());
}

// ---------------------------------------------------------------------------------------------
// Rename and edits

TEST_F(ModelTest, RenameRepublishesEveryTagBelow) {
    ODevice* dev = Device("Boiler1", Driver("D1"));
    OTagGroup* in = Group(*dev, "Inputs");
    OTag* temp = Tag(*in, "Temp");
    Tag(*dev, "Level");
    DWORD handle = temp->TagHandle;
    ASSERT_TRUE(doc->Rename(*dev, "Boiler2"));
    // Renaming the device changes the item ID of each tag below it, at any depth. Handles stay the
    // same, so the order by handle does too.
    EXPECT_EQ(publisher.Items(), (Strings{"Boiler2.Inputs.Temp", "Boiler2.Level"}));
    EXPECT_EQ(temp->TagHandle, handle);
    ASSERT_TRUE(doc->Rename(*in, "Out.puts"));  // a rename is not checked for "."
    EXPECT_EQ(publisher.items[handle], "Boiler2.Out.puts.Temp");
    EXPECT_FALSE(doc->Rename(*in, ""));
    EXPECT_EQ(prompt.ids, (std::vector<UINT>{IDS_GROUP_NAME_EMPTY}));

    // A sibling's name would give two tags one item ID.
    Device("Other", dev->Driver);
    // The device keeps its name after the refusal; the comparison ignores case, as it does for new
    // devices.
    EXPECT_FALSE(doc->Rename(*dev, "other"));
    Group(*dev, "Spare");
    EXPECT_FALSE(doc->Rename(*in, "SPARE"));
    EXPECT_EQ(prompt.ids.back(), IDS_GROUP_NAME_DUP);
    EXPECT_EQ(dev->Name(), "Boiler2");
}

TEST_F(ModelTest, EditDriverRenamesBoundDevicesAndReopensThePort) {
    ODriver* d1 = Driver("D1");
    Driver("D2");
    ODevice* dev = Device("Dev", d1);
    DriverSettings s;
    s.DriverName = "d2";
    // "d2" meets the existing "D2" without regard to case, and nothing is applied.
    EXPECT_FALSE(doc->EditDriver(*d1, s));
    EXPECT_EQ(prompt.ids, (std::vector<UINT>{IDS_DRIVER_NAME_DUP}));
    s.DriverName = "Main";
    s.Parameter = "Com:3,19200";
    s.Serial.BaudRate = 19200;
    s.Serial.PortName = "COM3:";
    s.Net.SetIP("10.0.0.5");
    s.Net.SetPort(503);
    d1->Serial.Block.Reconfigure = FALSE;
    engine.log.clear();
    ASSERT_TRUE(doc->EditDriver(*d1, s));
    // A device stores its driver's name besides the pointer, and the copy has to follow a rename;
    // a transferred device is bound again by that name.
    EXPECT_EQ(dev->DriverName, "Main");
    EXPECT_EQ(d1->Serial.BaudRate, 19200u);
    EXPECT_EQ(d1->Serial.PortName, "COM3:");
    EXPECT_EQ(d1->Net.IP, "10.0.0.5");
    // 503 is 0x01F7; with its two bytes swapped it reads 0xF701 on a little-endian machine.
    EXPECT_EQ(d1->Net.Block.Remote.Port, 0xF701);  // 503 in network order
    EXPECT_TRUE(d1->Serial.Block.Reconfigure);
    // The new name is already set when the port is closed. Only the serial port is closed for
    // reuse; the worker is not restarted.
    EXPECT_EQ(engine.log, (Strings{"close-serial Main"}));
}

TEST_F(ModelTest, EditDeviceChangesDriverAndRebinds) {
    ODriver* d1 = Driver("D1");
    ProtocolDefinition other{"Other", {}};
    // The second protocol has one register with the same name in other letters, but another ID,
    // read-only and with addresses up to 50, so each effect of the rebinding can be seen.
    RegisterDef reg{{"HOLDING", 7, FALSE}, {}};
    reg.types.push_back({{"VT_R4", 4, 2, {0, 50}, {0, 0}, {0, 0}}});
    other.regs.push_back(reg);
    ODriver* d2 = Driver("D2");
    d2->Protocol = &other;
    ODevice* dev = Device("Dev", d1);
    OTag* t = Tag(*dev, "t");
    // The texts, not the IDs, tie a tag to a definition, which lets it find its register again
    // under another protocol.
    t->RegName = "holding";
    t->DataType = "vt_r4";
    t->Addr = 900;
    DeviceSettings s{"Dev", d2, 5, 1000, TRUE, FALSE, TRUE};
    EXPECT_FALSE(doc->EditDevice(*dev, DeviceSettings{"", d2}));
    Device("Taken", d1);
    EXPECT_FALSE(doc->EditDevice(*dev, DeviceSettings{"TAKEN", d2}));
    EXPECT_EQ(prompt.ids, (std::vector<UINT>{IDS_DEVICE_NAME_EMPTY, IDS_DEVICE_NAME_DUP}));
    d2->Net.Block.Reconnect = FALSE;
    ASSERT_TRUE(doc->EditDevice(*dev, s));
    // One use remains on D1 from the device "Taken"; the edited device moved its own from D1 to
    // D2.
    EXPECT_EQ(d1->UseCount, 1);
    EXPECT_EQ(d2->UseCount, 1);
    EXPECT_EQ(dev->DriverName, "D2");
    // Set because the new driver's connection must be made again for the changed device.
    EXPECT_TRUE(d2->Net.Block.Reconnect);
    EXPECT_EQ(dev->TimeOut, 1000u);
    EXPECT_TRUE(dev->IsSimulate);
    EXPECT_EQ(t->RegID, 7);
    EXPECT_EQ(t->RegName, "HOLDING");
    // Address 900 lies above the new range and is brought down to 50, and the read-only register
    // takes the write permission away.
    EXPECT_EQ(t->Addr, 50);
    EXPECT_FALSE(t->Writable);
}

// ---------------------------------------------------------------------------------------------
// Binding and copies

TEST_F(ModelTest, RebindFindsDefinitionsClampsAndConverts) {
    ODevice* dev = Device("Dev", Driver("D1"));
    struct Case {
        const char* name;
        const char* regName;
        const char* dataType;
        WORD addr, sub;
        BYTE shift;
        // expected
        WORD regId;
        const char* canonReg;
        const char* canonType;
        VARTYPE type;
        WORD eAddr, eSub;
        BYTE eShift;
    } cases[] = {
        {"h", "holding", "vt_r4", 5000, 20, 0, 4, "Holding", "VT_R4", 4, 999, 15, 0},
        {"i", "HOLDING", "nothing", 7, 3, 9, 4, "Holding", "VT_I2", 2, 7, 3, 3},
        {"n", "unknown", "VT_I2", 1, 1, 0, 3, "Input", "VT_I2", 2, 10, 0, 1},  // last register
        {"c", "coil", "", 10000, 0, 0, 1, "Coil", "VT_BOOL", 11, 9999, 0, 0},
    };
    // The fields are changed after the tags were added, so it is the Rebind below that must look
    // up and correct them.
    for (const Case& c : cases) {
        OTag* t = Tag(*dev, c.name);
        t->RegName = c.regName;
        t->DataType = c.dataType;
        t->Addr = c.addr;
        t->SubAddr = c.sub;
        t->ShiftAddr = c.shift;
    }
    dev->Rebind();
    // "h" has 5000 cut to 999 and 20 to 15. "i" has an unknown type and gets the first type of
    // Holding. "n" has an unknown register and gets the last one, where address 1 is raised to the
    // minimum 10 and shift 0 to 1. "c" has an empty type and gets VT_BOOL.
    for (const Case& c : cases) {
        OTag* t = dev->FindTag(c.name);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(t->RegID, c.regId);
        EXPECT_EQ(t->RegName, c.canonReg);
        EXPECT_EQ(t->DataType, c.canonType);
        EXPECT_EQ(t->TypeID, c.type);
        EXPECT_EQ(t->Value.vt, c.type);
        EXPECT_EQ(t->Addr, c.eAddr);
        EXPECT_EQ(t->SubAddr, c.eSub);
        EXPECT_EQ(t->ShiftAddr, c.eShift);
    }
    // The write permission comes from the register: Input is read-only, Holding is not.
    EXPECT_FALSE(dev->FindTag("n")->Writable);
    EXPECT_TRUE(dev->FindTag("h")->Writable);
    EXPECT_EQ(dev->FindTag("h")->DataLength, 2);
}

TEST_F(ModelTest, RebindConvertsTextValues) {
    ODevice* dev = Device("Dev", Driver("D1"));
    OTag* t = Tag(*dev, "t");
    OTag* bad = Tag(*dev, "bad");
    for (auto [tag, text] : {std::pair{t, u"12"}, std::pair{bad, u"twelve"}}) {
        tag->RegName = "Holding";
        tag->DataType = "VT_I2";
        // Frees what the value held before the fields are overwritten by hand.
        VariantClear(&tag->Value);
        tag->Value.vt = VT_BSTR;
        tag->Value.bstrVal = SysAllocString(text);
    }
    dev->Rebind();
    EXPECT_EQ(t->Value.vt, VT_I2);
    EXPECT_EQ(t->Value.iVal, 12);
    // A text that is no number still ends with the new type and a value of 0, so later code never
    // reads a string pointer as a number.
    EXPECT_EQ(bad->Value.vt, VT_I2);  // no content, no stale string
    EXPECT_EQ(bad->Value.iVal, 0);
}

TEST_F(ModelTest, RebindWithoutDefinitionsKeepsFields) {
    ODriver* d = Driver("D1");
    ProtocolDefinition empty{"Empty", {}};
    d->Protocol = &empty;
    ODevice* dev = Device("Dev", d);
    OTag* t = Tag(*dev, "t", 9, 123);
    dev->Rebind();
    // With no register to choose, not even the fallback applies: the fields stay as they are and
    // the tag has no data type definition.
    EXPECT_EQ(t->RegID, 9);
    EXPECT_EQ(t->Addr, 123);
    EXPECT_EQ(t->DataTypeDefinition, nullptr);
}

TEST_F(ModelTest, CopyOfATag) {
    OTag src;
    src.SetName("Src");
    src.RegName = "Holding";
    src.Description = "d";
    src.DataType = "VT_BSTR";
    src.Unit = "m";
    src.Writable = TRUE;
    src.Addr = 17;
    src.SubAddr = 2;
    src.MaxEngRange = 55.5;
    src.SimType = 2;
    src.TagHandle = 99;
    src.ActiveCount = 3;
    src.ClientActive = TRUE;
    src.MonitorActive = TRUE;
    src.Value.vt = VT_BSTR;
    src.Value.bstrVal = SysAllocString(u"text");
    // The copy takes over the settings and drops what belongs to the original's life in the
    // server: handle, client and monitor marks, and counts.
    OTag copy(src);
    EXPECT_EQ(copy.Name(), "Src");
    EXPECT_EQ(copy.RegName, "Holding");
    EXPECT_EQ(copy.Unit, "m");
    EXPECT_TRUE(copy.Writable);
    EXPECT_EQ(copy.Addr, 17);
    EXPECT_EQ(copy.MaxEngRange, 55.5);
    EXPECT_EQ(copy.SimType, 2u);
    EXPECT_EQ(copy.TagHandle, 0u);
    EXPECT_EQ(copy.ActiveCount, 0);
    EXPECT_FALSE(copy.ClientActive);
    EXPECT_FALSE(copy.MonitorActive);
    EXPECT_EQ(copy.Value.vt, VT_BSTR);
    // Only the type of a string value is copied. Copying the pointer too would leave two owners
    // for one string.
    EXPECT_EQ(copy.Value.bstrVal, nullptr);
    // The record points back to the tag that contains it, so the copy must point to itself, or
    // FromRecord would return the original.
    EXPECT_EQ(copy.Record()->ServerPrivate, &copy);
    EXPECT_EQ(OTag::FromRecord(copy.Record()), &copy);
    // The 99 never came from the publisher, so it is taken back before the tag is destroyed.
    src.TagHandle = 0;
}

TEST_F(ModelTest, DefaultsOfNewObjects) {
    OTag t;
    EXPECT_EQ(t.RegID, 4);
    EXPECT_EQ(t.ShiftAddr, 1);
    EXPECT_EQ(t.Quality, 0x40);
    EXPECT_EQ(t.Value.vt, VT_EMPTY);
    EXPECT_EQ(t.MaxRawRange, 1000.0);
    EXPECT_EQ(t.MaxEngRange, 10.0);
    ODevice d;
    EXPECT_EQ(d.Name(), "Device");
    EXPECT_EQ(d.Address, 1u);
    EXPECT_EQ(d.TimeOut, 500u);
    EXPECT_TRUE(d.IsPacket);
    EXPECT_FALSE(d.WordSwap);
    OTagGroup g;
    EXPECT_EQ(g.Name(), "Group");
    ODriver dr;
    EXPECT_EQ(dr.Serial.PortName, "COM1:");
    EXPECT_EQ(dr.Serial.BaudRate, 9600u);
    EXPECT_EQ(dr.Serial.FlowControl, 1u);
    EXPECT_TRUE(dr.Serial.Block.Reconfigure);
    EXPECT_EQ(dr.Serial.Block.ComNum, 10u);
    EXPECT_EQ(dr.Net.Block.Remote.Family, 2);
    EXPECT_EQ(dr.Net.Block.Remote.Port, 0xF601);  // 502 in network order
    EXPECT_EQ(dr.Net.Block.Remote.Address, 0x0100007Fu);
    EXPECT_EQ(dr.Net.Block.Socket, -1);
    EXPECT_EQ(dr.Worker.Alive, 1);
}

// ---------------------------------------------------------------------------------------------
// Drag and drop, title, lifecycle

TEST_F(ModelTest, DroppedTagsNeedTheSameProtocol) {
    ODevice* dev = Device("Dev", Driver("D1"));
    Tag(*dev, "exists");
    auto make = [](const char* name) {
        auto t = std::make_unique<OTag>();
        t->SetName(name);
        t->RegName = "coil";
        return t;
    };
    std::vector<std::unique_ptr<OTag>> tags;
    tags.push_back(make("new"));
    tags.push_back(make("EXISTS"));
    ProtocolDefinition other;
    // The protocols are compared before anything is moved, so the refused call leaves the vector
    // whole and the next call can use it.
    EXPECT_EQ(doc->DropTags(tags, &other, *dev), 0);
    EXPECT_EQ(doc->DropTags(tags, &protocol, *dev), 1);
    OTag* t = dev->FindTag("new");
    ASSERT_NE(t, nullptr);
    // A dropped tag is bound on arrival: "coil" is replaced by the name in the definition, and the
    // type follows. It is also published.
    EXPECT_EQ(t->RegName, "Coil");
    EXPECT_EQ(t->TypeID, 11);
    EXPECT_NE(t->TagHandle, 0u);
    EXPECT_EQ(TagTotal.Get(), 2);
    EXPECT_NE(tags[1], nullptr);  // skipped, left with the caller
}

// ---------------------------------------------------------------------------------------------
// View updates

// Records what the views are told. Every object an update names is looked at, so an update
// about an object that is gone shows as a wrong record (or as a fault under a sanitizer).
class RecordingViews : public DocViews {
public:
    explicit RecordingViews(CDoc& doc) : doc_(doc) {}
    void Update(const ViewUpdate& u) override {
        switch (u.Hint) {
            case ViewHint::RebuildAll:
                log.push_back("rebuild");
                break;
            case ViewHint::TreeItemAdded:
                // After is the sibling the new item stands behind, null for the first. The last
                // part records whether the Selection had already moved when the view was told.
                log.push_back("add " + u.Group->GetPath() + " after " +
                              (u.After ? u.After->Name() : "-") +
                              (doc_.Selection == u.Group ? " selected" : ""));
                break;
            case ViewHint::TreeItemRenamed:
                log.push_back("rename " + u.Group->GetPath());
                break;
            case ViewHint::TagListRebuild:
                log.push_back("tags");
                break;
            case ViewHint::TagRowChanged:
                log.push_back("row " + u.Tag->ItemId());
                break;
            case ViewHint::ClearAll:
                // The number of devices shows whether the tree was still whole when the views were
                // told to let go of it.
                log.push_back("clear " + std::to_string(doc_.Devices().size()));
                break;
            case ViewHint::MonitoringChanged:
                log.push_back(doc_.Monitoring ? "monitoring on" : "monitoring off");
                break;
            case ViewHint::DriversChanged:
                log.push_back("drivers");
                break;
            case ViewHint::AboutToRemove:
                if (u.Group) {
                    // Looks the object up in its parent's list, so an update sent after the
                    // removal would be logged as unreachable.
                    bool reachable = u.Group->Parent && u.Group->Parent->IndexOfGroup(u.Group) >= 0;
                    log.push_back("remove " + u.Group->GetPath() + " with " +
                                  std::to_string(u.Group->CountTags()) +
                                  (reachable ? "" : " unreachable"));
                } else {
                    bool reachable = u.Tag->Parent && u.Tag->Parent->HoldsTag(*u.Tag);
                    // The handle shows whether the tag was still published at this moment.
                    log.push_back("remove " + u.Tag->ItemId() +
                                  (u.Tag->TagHandle ? " published" : "") +
                                  (reachable ? "" : " unreachable"));
                }
                break;
        }
    }
    std::vector<std::string> log;

private:
    CDoc& doc_;
};

TEST_F(ModelTest, EditsTellTheViewsWhatChanged) {
    RecordingViews views(*doc);
    doc->SetViews(&views);
    ODriver* d = Driver("Line");
    for (const char* name : {"B", "A", "C"})
        Device(name, d);
    doc->Selection = doc->FindDevice("B");
    // G2 is the first group; G1 sorts before it and so has no sibling before it either; G3 goes
    // behind G2. That gives "-", "-" and "G2" in the log.
    for (const char* name : {"G2", "G1", "G3"}) {
        doc->Selection = doc->FindDevice("B");
        ASSERT_TRUE(doc->AddGroup([name](std::string& n) {
            n = name;
            return true;
        }));
    }
    ASSERT_TRUE(doc->Rename(*doc->FindDevice("C"), "D"));
    doc->ToggleMonitoring();
    doc->ToggleMonitoring();
    doc->Selection = doc->FindDevice("A");
    ASSERT_NE(doc->CloneSelection(), nullptr);
    ODevice* a = doc->FindDevice("A");
    // A device edit sends two updates, one for the tree item and one for the tag list; the last
    // "tags" in the log comes from the drop.
    ASSERT_TRUE(doc->EditDevice(*a, DeviceSettings{"A0", d}));
    std::vector<std::unique_ptr<OTag>> dropped;
    dropped.push_back(std::make_unique<OTag>());
    dropped.back()->SetName("t");
    EXPECT_EQ(doc->DropTags(dropped, &protocol, *a), 1);
    // The recorder is a local object that dies before TearDown destroys the document, so it has to
    // be taken off here.
    doc->SetViews(nullptr);
    EXPECT_EQ(views.log, (Strings{"drivers", "add B. after - selected", "add A. after - selected",
                                  "add C. after B selected", "add B.G2. after - selected",
                                  "add B.G1. after - selected", "add B.G3. after G2 selected",
                                  "rename D.", "monitoring on", "monitoring off", "rebuild",
                                  "rename A0.", "tags", "tags"}));
}

TEST_F(ModelTest, AboutToRemoveArrivesWhileTheObjectIsStillInTheTree) {
    ODevice* dev = Device("Dev", Driver("D1"));
    OTagGroup* g = Group(*dev, "G");
    OTag* a = Tag(*g, "a");
    Tag(*g, "b");
    OTag* c = Tag(*dev, "c");
    OTag* d = Tag(*dev, "d");
    OTag* other = Tag(*g, "other");
    dev->ActivateByClient(*a);
    RecordingViews views(*doc);
    doc->SetViews(&views);

    // Only tags of the Selection's list are removed; one from elsewhere is left alone.
    doc->Selection = dev;
    // "other" lies in G and not in the selected device, so it is skipped: no update names it and
    // its parent stays.
    doc->DeleteTags({c, other, d});
    EXPECT_EQ(other->Parent, g);
    doc->Selection = g;
    // G still holds a, b and other, which gives the 3 in the log. Tag a is in use by a client, and
    // its removal passes through DeactivateByClient.
    ASSERT_TRUE(doc->DeleteSelection());
    Tag(*dev, "e");
    doc->Selection = dev;
    ASSERT_TRUE(doc->DeleteSelection());
    doc->SetViews(nullptr);
    // Each removal is announced before it happens and followed by one rebuild; tags deleted
    // together share a single "tags".
    EXPECT_EQ(views.log,
              (Strings{"remove Dev.c published", "remove Dev.d published", "tags",
                       "remove Dev.G. with 3", "rebuild", "remove Dev. with 1", "rebuild"}));
}

// ---------------------------------------------------------------------------------------------
// Edit tag

TagSettings SettingsOf(const OTag& t) {
    TagSettings s;
    s.Name = t.Name();
    s.Description = t.Description;
    s.Register = t.RegisterDefinition;
    s.DataType = t.DataTypeDefinition;
    s.Addr = t.Addr;
    s.SubAddr = t.SubAddr;
    s.ShiftAddr = t.ShiftAddr;
    s.Writable = t.Writable;
    s.SimType = t.SimType;
    // Mode 0 is scaling off. When it is on, Options below 128 means mode 1, and 128 or more means
    // mode 2.
    s.ScalingMode = !t.EnableProcessing ? 0 : t.Options < 128 ? 1 : 2;
    s.MinRawRange = t.MinRawRange;
    s.MaxRawRange = t.MaxRawRange;
    s.MinEngRange = t.MinEngRange;
    s.MaxEngRange = t.MaxEngRange;
    s.Unit = t.Unit;
    return s;
}

TEST_F(ModelTest, EditTagAppliesTheSheetRebindsAndRepublishes) {
    ODevice* dev = Device("Dev", Driver("D1"));
    OTag* t = Tag(*dev, "a");
    Tag(*dev, "m");
    Tag(*dev, "z");
    const RegisterDef& holding = protocol.regs[1];
    t->RegName = "Holding";
    t->DataType = "VT_I2";
    // Binds the tag first, because the sheet carries pointers to the register and data type
    // definitions and not their names.
    dev->Rebind();
    t->Value.vt = VT_I2;
    t->Value.iVal = 7;
    DWORD handle = t->TagHandle;
    RecordingViews views(*doc);
    doc->SetViews(&views);
    doc->SetModifiedFlag(false);

    TagSettings s = SettingsOf(*t);
    s.Name = "x";
    s.Description = "level";
    s.DataType = &holding.types[1];  // VT_R4, Addr up to 999
    s.Addr = 1000;
    s.SubAddr = 3;
    s.ShiftAddr = 2;
    s.Writable = FALSE;  // the register is writable, the user chose read-only
    s.SimType = 1;
    s.ScalingMode = 2;
    s.MaxRawRange = 4000;
    s.MaxEngRange = 20;
    s.Unit = "mA";
    ASSERT_TRUE(doc->EditTag(*t, s));
    // The new name moves the tag from the front to its sorted place between m and z.
    EXPECT_EQ(Names(dev->Tags()), (Strings{"m", "x", "z"}));
    EXPECT_EQ(t->Description, "level");
    EXPECT_EQ(t->RegID, 4);
    EXPECT_EQ(t->RegName, "Holding");
    EXPECT_EQ(t->DataType, "VT_R4");
    EXPECT_EQ(t->DataTypeDefinition, &holding.types[1]);
    EXPECT_EQ(t->TypeID, VT_R4);
    EXPECT_EQ(t->DataLength, 2);
    // The range of the newly chosen type applies, so 1000 is cut to 999; the old VT_I2 would have
    // allowed it.
    EXPECT_EQ(t->Addr, 999);
    EXPECT_EQ(t->SubAddr, 3);
    EXPECT_EQ(t->ShiftAddr, 2);
    EXPECT_EQ(t->Value.vt, VT_R4);
    // The present value is converted along with the type and not dropped.
    EXPECT_EQ(t->Value.fltVal, 7.0f);
    EXPECT_FALSE(t->Writable);
    EXPECT_EQ(t->SimType, 1u);
    EXPECT_TRUE(t->EnableProcessing);
    EXPECT_EQ(t->Options, 128);
    EXPECT_EQ(t->MaxRawRange, 4000);
    EXPECT_EQ(t->Unit, "mA");
    // The tag keeps its handle, so clients stay connected while ID, type and write permission
    // change under it.
    EXPECT_EQ(t->TagHandle, handle);
    EXPECT_EQ(publisher.items[handle], "Dev.x");
    EXPECT_EQ(publisher.published[handle], (std::pair<VARTYPE, BOOL>{VT_R4, FALSE}));
    EXPECT_TRUE(doc->IsModified());
    EXPECT_EQ(views.log, (Strings{"row Dev.x"}));

    // Scaling off keeps the options; a length of its own replaces the data type's.
    s = SettingsOf(*t);
    s.ScalingMode = 0;
    s.DataLength = 20;
    ASSERT_TRUE(doc->EditTag(*t, s));
    EXPECT_FALSE(t->EnableProcessing);
    EXPECT_EQ(t->Options, 128);
    EXPECT_EQ(t->DataLength, 20);
    EXPECT_TRUE(prompt.ids.empty());
    doc->SetViews(nullptr);
}

TEST_F(ModelTest, EditTagRefusesNamesTakenByOtherTags) {
    ODevice* dev = Device("Dev", Driver("D1"));
    OTag* t = Tag(*dev, "a");
    Tag(*dev, "z");
    struct Case {
        const char* name;
        UINT message;  // 0: refused without one
    } cases[] = {{"Z", IDS_TAG_NAME_DUP}, {"x.y", IDS_TAG_NAME_DOT}, {"", 0}};
    for (const Case& c : cases) {
        // Clears the messages of the case before, so that each comparison sees only its own.
        prompt.ids.clear();
        TagSettings s = SettingsOf(*t);
        s.Name = c.name;
        s.Description = "changed";
        EXPECT_FALSE(doc->EditTag(*t, s)) << c.name;
        EXPECT_EQ(prompt.ids, c.message ? std::vector<UINT>{c.message} : std::vector<UINT>{});
        // A refused edit changes nothing: the description sent along with the bad name is not
        // applied either.
        EXPECT_EQ(t->Name(), "a");
        EXPECT_EQ(t->Description, "");
        EXPECT_EQ(publisher.items[t->TagHandle], "Dev.a");
    }
    // Its own name in another letter case is no conflict.
    TagSettings s = SettingsOf(*t);
    s.Name = "A";
    EXPECT_TRUE(doc->EditTag(*t, s));
    EXPECT_EQ(Names(dev->Tags()), (Strings{"A", "z"}));
}

TEST_F(ModelTest, EditTagKeepsPollingOrderAndMonitoring) {
    ODevice* dev = Device("Dev", Driver("D1"));
    OTag* p = Tag(*dev, "p", 4, 1);
    OTag* q = Tag(*dev, "q", 4, 5);
    OTag* r = Tag(*dev, "r", 4, 7);
    dev->ActivateByClient(*p);
    dev->ActivateByClient(*q);
    doc->ToggleMonitoring();
    EXPECT_EQ(Active(*dev), (Strings{"p", "q", "r"}));
    TagSettings s = SettingsOf(*p);
    // The address is part of the poll order, so p has to leave its place and be inserted again: 5
    // (q), 7 (r), 9 (p).
    s.Addr = 9;
    ASSERT_TRUE(doc->EditTag(*p, s));
    EXPECT_EQ(Active(*dev), (Strings{"q", "r", "p"}));
    EXPECT_TRUE(doc->Monitoring);
    EXPECT_TRUE(r->MonitorActive);
    // p comes back as a client's tag. If the edit turned it into a monitored one, switching
    // monitoring off would end the client's polling.
    EXPECT_TRUE(p->ClientActive && !p->MonitorActive);
}

TEST_F(ModelTest, ModifiedFlagMarksTheTitle) {
    struct Views : DocViews {
        void TitleChanged(const std::string& t) override { titles.push_back(t); }
        Strings titles;
    } views;
    doc->SetViews(&views);
    doc->SetTitle("Plant.scd");
    doc->SetModifiedFlag(true);
    doc->SetModifiedFlag(true);
    EXPECT_EQ(doc->Title(), "Plant.scd *");
    doc->SetModifiedFlag(false);
    EXPECT_EQ(doc->Title(), "Plant.scd");
    // Setting the flag a second time changes nothing and sends no notice, so there are three
    // titles for four calls.
    EXPECT_EQ(views.titles, (Strings{"Plant.scd", "Plant.scd *", "Plant.scd"}));
    doc->SetViews(nullptr);
}

class FakeProjectFile : public ProjectFileIo {
public:
    // Builds a small project the way a reader does: the driver first, then each device bound and
    // appended, then its tags added and published. Other paths fail before the document is
    // touched.
    bool Read(CDoc& doc, const std::string& path) override {
        if (path != "good.scd")
            return false;
        auto d = std::make_unique<ODriver>();
        d->DriverName = "Zdrv";
        ODriver* drv = doc.AppendDriver(std::move(d));
        // Z comes before A, so a reader that sorted the devices would be noticed.
        for (const char* name : {"Z", "A"}) {
            auto dev = std::make_unique<ODevice>();
            dev->SetName(name);
            dev->BindDriver(drv);
            ODevice* raw = doc.AppendDevice(std::move(dev));
            auto tag = std::make_unique<OTag>();
            tag->SetName("t");
            OTag* t = tag.get();
            doc.AddTag(tag, *raw);
            t->Publish();
        }
        return true;
    }
};

TEST_F(ModelTest, NewAndOpenTearDownInOrder) {
    FakeProjectFile files;
    model_services::SetProjectFiles(&files);
    ODriver* d = Driver("D1");
    ODevice* dev = Device("Dev", d);
    OTag* t = Tag(*dev, "t");
    dev->ActivateByClient(*t);
    doc->ToggleMonitoring();
    doc->SetModifiedFlag(true);
    engine.log.clear();
    ASSERT_TRUE(doc->OnNewDocument());
    // D1's worker is stopped twice, so an engine must accept a stop for a worker that is no longer
    // running. Scanning starts again at the end, on an empty document.
    EXPECT_EQ(engine.log, (Strings{"stop-scan", "stop-worker D1", "stop-worker D1", "start-scan"}));
    EXPECT_TRUE(doc->Devices().empty());
    EXPECT_TRUE(doc->Drivers().empty());
    EXPECT_EQ(doc->Selection, nullptr);
    EXPECT_EQ(doc->CurrentDriver, nullptr);
    EXPECT_FALSE(doc->IsModified());
    EXPECT_FALSE(doc->Monitoring);
    EXPECT_EQ(TagTotal.Get(), 0);
    EXPECT_TRUE(publisher.items.empty());

    ASSERT_TRUE(doc->OnOpenDocument("good.scd"));
    EXPECT_EQ(Names(doc->Devices()), (Strings{"Z", "A"}));  // the file's order
    // After opening, the first device is selected and the driver is current, so the user interface
    // has something to show.
    EXPECT_EQ(doc->Selection->Name(), "Z");
    EXPECT_EQ(doc->CurrentDriver->DriverName, "Zdrv");
    EXPECT_EQ(doc->CurrentDriver->UseCount, 2);
    EXPECT_EQ(TagTotal.Get(), 2);
    EXPECT_EQ(publisher.Items(), (Strings{"Z.t", "A.t"}));
    EXPECT_EQ(doc->Running.load(), 1);

    // The old project is gone even though the new one could not be read: the result is an empty
    // document with scanning running, not the previous content.
    EXPECT_FALSE(doc->OnOpenDocument("missing.scd"));
    EXPECT_TRUE(doc->Devices().empty());
    EXPECT_EQ(TagTotal.Get(), 0);
    EXPECT_EQ(doc->Running.load(), 1);
    model_services::SetProjectFiles(nullptr);
}

TEST_F(ModelTest, DocumentDestructionOrder) {
    ODriver* d = Driver("D1");
    Tag(*Device("Dev", d), "t");
    EXPECT_EQ(CDoc::Instance(), doc.get());
    engine.log.clear();
    doc.reset();
    // Unlike a new document, destruction also stops the CSV worker and does not start scanning
    // again.
    EXPECT_EQ(engine.log, (Strings{"stop-scan", "stop-csv", "stop-worker D1", "stop-worker D1"}));
    EXPECT_EQ(CDoc::Instance(), nullptr);
    EXPECT_TRUE(publisher.items.empty());
}

TEST_F(ModelTest, NewOpenAndDestructionClearTheViewsBeforeTheTreeGoes) {
    FakeProjectFile files;
    model_services::SetProjectFiles(&files);
    Tag(*Device("Dev", Driver("D1")), "t");
    RecordingViews views(*doc);
    doc->SetViews(&views);
    ASSERT_TRUE(doc->OnNewDocument());
    ASSERT_TRUE(doc->OnOpenDocument("good.scd"));
    doc.reset();
    // "clear" names the devices still present: one before the new document, none before the open,
    // two at destruction. A rebuild follows the first two; after the destruction there is nothing
    // left to show.
    EXPECT_EQ(views.log, (Strings{"clear 1", "rebuild", "clear 0", "rebuild", "clear 2"}));
    model_services::SetProjectFiles(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Transfer format

TEST_F(ModelTest, TagTransferLayoutAndRoundTrip) {
    OTag t;
    t.SetName("A");
    t.RegName = "R";
    t.DataType = "";
    t.Writable = TRUE;
    t.Description = std::string(300, 'd');  // needs the long length prefix
    t.Unit = Gbk("米");
    t.RegID = 0x0102;
    t.DataLength = 3;
    t.TypeID = VT_R4;
    t.Addr = 0xBEEF;
    t.SubAddr = 7;
    t.ShiftAddr = 9;
    t.Options = 0x80;
    t.EnableProcessing = TRUE;
    t.MinRawRange = 1.5;
    t.MaxRawRange = 4000;
    t.MinEngRange = -2;
    t.MaxEngRange = 100;
    t.SimType = 2;
    std::vector<BYTE> data = SerializeTags({&t});
    // A 16-bit count of 1, low byte first, is followed by the strings, each with a length byte,
    // the empty data type as a lone 0, and Writable in four bytes. A text of 300 bytes has 0xFF
    // and then its length 0x012C in two bytes.
    const std::vector<BYTE> head = {1, 0, 1, 'A', 1, 'R', 0, 1, 0, 0, 0, 0xFF, 0x2C, 0x01};
    ASSERT_GT(data.size(), head.size());
    EXPECT_EQ(std::vector<BYTE>(data.begin(), data.begin() + head.size()), head);
    // RegID, DataLength, TypeID, Addr and SubAddr take two bytes each, ShiftAddr one, Options two
    // and EnableProcessing four.
    const std::vector<BYTE> tail = {0x02, 0x01, 3,    0, VT_R4, 0, 0xEF, 0xBE, 7,
                                    0,    9,    0x80, 0, 1,     0, 0,    0};
    // The unit takes three bytes: its length and one double-byte character.
    size_t at = head.size() + 300 + 3;
    EXPECT_EQ(std::vector<BYTE>(data.begin() + at, data.begin() + at + tail.size()), tail);
    // The last 36 bytes are the four ranges as 8-byte doubles and SimType in four bytes.
    EXPECT_EQ(data.size(), at + tail.size() + 32 + 4);

    std::vector<std::unique_ptr<OTag>> out;
    ASSERT_TRUE(DeserializeTags(data, out));
    ASSERT_EQ(out.size(), 1u);
    const OTag& c = *out[0];
    EXPECT_EQ(c.Name(), "A");
    EXPECT_EQ(c.Description, t.Description);
    EXPECT_EQ(c.Unit, t.Unit);
    EXPECT_TRUE(c.Writable);
    EXPECT_EQ(c.Addr, 0xBEEF);
    EXPECT_EQ(c.ShiftAddr, 9);
    EXPECT_EQ(c.Options, 0x80);
    EXPECT_EQ(c.MinRawRange, 1.5);
    EXPECT_EQ(c.MinEngRange, -2);
    EXPECT_EQ(c.SimType, 2u);
    EXPECT_EQ(c.Value.vt, VT_R4);

    // Every cut is refused, and so is trailing data.
    for (size_t n = 0; n < data.size(); ++n) {
        std::vector<std::unique_ptr<OTag>> none;
        // Tries each shorter length from 0 to one byte less than the whole. Output is delivered
        // only on full success, so a cut must not leave tags behind.
        EXPECT_FALSE(DeserializeTags(std::span(data.data(), n), none)) << n;
        EXPECT_TRUE(none.empty());
    }
    data.push_back(0);
    EXPECT_FALSE(DeserializeTags(data, out));
}

TEST_F(ModelTest, TransferRefusesImpossibleCountsAndDepth) {
    std::vector<std::unique_ptr<OTag>> out;
    // The count claims far more tags than six bytes can hold, and must be refused before memory is
    // reserved for it.
    const std::vector<BYTE> huge = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
    EXPECT_FALSE(DeserializeTags(huge, out));
    // Groups nested beyond the limit: name "", no tags, one group, and so on.
    std::vector<BYTE> deep;
    for (int i = 0; i < 100; ++i)
        deep.insert(deep.end(), {0, 0, 0, 1, 0});
    // The innermost group has no children, which completes the data. The depth is then the only
    // reason left to refuse it.
    deep.insert(deep.end(), {0, 0, 0, 0, 0});
    EXPECT_EQ(DeserializeGroup(deep), nullptr);
    // A string marked as UTF-16 is read and converted.
    std::vector<BYTE> named = {0xFF, 0xFE, 0xFF, 2, 'G', 0, '1', 0, 0, 0, 0, 0};
    auto g = DeserializeGroup(named);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->Name(), "G1");
}

TEST_F(ModelTest, DeviceTransferBindsToTheDriverOfItsName) {
    ODriver* d = Driver("Line");
    ODevice* dev = Device("Dev", d);
    dev->Address = 9;
    dev->TimeOut = 250;
    dev->IsSimulate = TRUE;
    OTagGroup* g = Group(*dev, "G");
    OTag* t = Tag(*g, "T");
    t->RegName = "input";
    Tag(*dev, "U");
    std::vector<BYTE> data = SerializeDevice(*dev);
    // The data holds the driver by name, so the document is needed to find the object. The copy is
    // bound to it and counts as a second use.
    auto copy = DeserializeDevice(data, doc.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->Name(), "Dev");
    EXPECT_EQ(copy->Address, 9u);
    EXPECT_EQ(copy->TimeOut, 250u);
    EXPECT_TRUE(copy->IsSimulate);
    EXPECT_EQ(copy->Driver, d);
    EXPECT_EQ(d->UseCount, 2);
    ASSERT_NE(copy->FindGroup("G"), nullptr);
    OTag* ct = copy->FindGroup("G")->FindTag("T");
    ASSERT_NE(ct, nullptr);
    EXPECT_EQ(ct->Parent, copy->FindGroup("G"));
    // "input" was written as it stood; binding after the transfer finds the register and puts in
    // its own spelling and ID 3.
    EXPECT_EQ(ct->RegName, "Input");  // rebound
    EXPECT_EQ(ct->RegID, 3);
    EXPECT_EQ(copy->FindGroup("G")->Parent, copy.get());
    EXPECT_EQ(TagTotal.Get(), 2);  // a transferred copy is not counted until it is added
    copy.reset();
    // Destroying the copy gives the driver's use back but leaves the tag total alone, since its
    // tags were never counted.
    EXPECT_EQ(d->UseCount, 1);
    EXPECT_EQ(TagTotal.Get(), 2);

    std::vector<BYTE> cut(data.begin(), data.end() - 1);
    EXPECT_EQ(DeserializeDevice(cut, doc.get()), nullptr);
    // A device read only in part must release the driver as well, or the driver could no longer be
    // deleted.
    EXPECT_EQ(d->UseCount, 1);
}

}  // namespace
