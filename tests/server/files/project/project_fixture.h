// Shared by the project file and CSV tests: two protocol definitions in the registry, a
// recording publisher, a prompt that records messages, a sample project, a text dump of a
// whole model for comparisons and a file reader.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "server/files/project/project_file.h"
#include "server/files/protocol/protocol.h"
#include "server/model/doc.h"
#include "server/model/model.h"
#include "tests/support/test_support.h"

namespace files_test {

// The whole file as bytes (empty when it cannot be read).
inline std::string ReadAll(const std::string& path) {
    // Binary mode keeps the CR LF line ends that the byte comparisons look for.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Stands in for the real publisher and counts calls. A tag's TagHandle is its published state:
// nonzero after Publish, 0 after Unpublish.
class RecordingPublisher : public TagPublisher {
public:
    void Publish(OTag& tag) override {
        // Counting up before the assignment makes the first handle 1, so 0 stays free to mean not
        // published. Publishing a tag again gives it a new handle.
        tag.TagHandle = ++next;
        ++published;
    }
    void Unpublish(OTag& tag) override {
        // A tag without a handle is not counted, so unpublishing the same tag twice adds one, and
        // the count tells how many tags really had been published.
        if (tag.TagHandle)
            ++unpublished;
        tag.TagHandle = 0;
    }
    DWORD NumberOfClientConnections() override { return clients; }
    DWORD next = 0;
    int published = 0;
    int unpublished = 0;
    DWORD clients = 0;
};

// Answers IDOK to every message, so code that asks goes on at once. Show and Ids take the lock; a
// test that reads ids or texts directly must do so when no other thread can call Show.
class RecordingPrompt : public Prompt {
public:
    int Show(UINT id, const std::string& text, UINT flags) override {
        std::lock_guard guard(lock);
        ids.push_back(id);
        texts.push_back(text);
        return IDOK;
    }
    std::vector<UINT> Ids() {
        std::lock_guard guard(lock);
        return ids;
    }
    std::mutex lock;
    std::vector<UINT> ids;
    std::vector<std::string> texts;
};

inline std::unique_ptr<DataTypeDef> Type(const char* name, WORD typeId, WORD length,
                                         WORD addrMax = 65535) {
    auto t = std::make_unique<DataTypeDef>();
    t->VT_Type = name;
    t->TypeID = typeId;
    t->DataLength = length;
    t->Addr.MaxValue = addrMax;
    return t;
}

inline std::unique_ptr<RegisterDef> Reg(const char* name, WORD id, BOOL writable) {
    auto r = std::make_unique<RegisterDef>();
    r->RegName = name;
    r->RegID = id;
    r->Writable = writable;
    return r;
}

// "Serial Proto" (serial; registers Coil and Holding) and "Net Proto" (UDP; register Mem).
inline void InstallDefinitions() {
    auto& registry = ProtocolRegistry::Instance();
    // Starting from an empty registry lets a test call this again to undo changes that opening a
    // file made to a definition, such as its DriverType. Pointers to the earlier definitions must
    // not be used afterwards.
    registry.Clear();
    auto serial = std::make_unique<ProtocolDefinition>();
    serial->ID = 1;
    serial->Name = "Serial Proto";
    serial->DriverType = DRIVER_SERIAL;
    auto coil = Reg("Coil", 1, TRUE);
    auto t = Type("VT_BOOL", 11, 1);
    coil->InsertDataType(t);
    auto holding = Reg("Holding", 4, TRUE);
    // The limits let both types end on the same last address: a VT_I2 of length 1 at 999, a VT_R4
    // of length 2 at 998 and 999.
    auto i2 = Type("VT_I2", 2, 1, 999);
    auto r4 = Type("VT_R4", 4, 2, 998);
    // Order counts here. The project tests expect an unknown type to bind to the first type of its
    // register, VT_I2, and an unknown register to bind to the last register, Holding.
    holding->InsertDataType(i2);
    holding->InsertDataType(r4);
    serial->InsertRegister(coil);
    serial->InsertRegister(holding);
    registry.Append(std::move(serial));

    auto net = std::make_unique<ProtocolDefinition>();
    net->ID = 2;
    net->Name = "Net Proto";
    net->DriverType = DRIVER_UDP;
    auto mem = Reg("Mem", 7, FALSE);
    auto i4 = Type("VT_I4", 3, 2);
    mem->InsertDataType(i4);
    net->InsertRegister(mem);
    registry.Append(std::move(net));
}

inline ODriver* AddDriver(CDoc& doc, const char* name, const char* protocol) {
    auto driver = std::make_unique<ODriver>();
    driver->DriverName = name;
    // The lookup happens now, so InstallDefinitions must have run before.
    driver->Protocol = ProtocolRegistry::Instance().Find(protocol);
    return doc.AppendDriver(std::move(driver));
}

inline ODevice* AddDevice(CDoc& doc, const char* name, ODriver* driver) {
    auto device = std::make_unique<ODevice>();
    device->SetName(name);
    // The parent and the driver are set before the document takes the device over; the returned
    // pointer does not own it.
    device->Parent = &doc.Root;
    device->BindDriver(driver);
    return doc.AppendDevice(std::move(device));
}

inline OTagGroup* AddGroup(OTagGroup& parent, const char* name) {
    auto group = std::make_unique<OTagGroup>();
    group->SetName(name);
    group->Parent = &parent;
    return parent.AppendGroup(std::move(group));
}

inline OTag* AddTag(CDoc& doc, OTagGroup& group, const char* name, const char* reg,
                    const char* type) {
    auto tag = std::make_unique<OTag>();
    tag->SetName(name);
    tag->Parent = &group;
    tag->RegName = reg;
    tag->DataType = type;
    // The protocol is found from the group, so the group must already hang below its device. This
    // attaches definitions only; callers fill RegID, TypeID and DataLength themselves.
    AttachDefinitions(*tag, DeviceProtocol(group));
    // Taken before AddTag, which may leave tag empty.
    OTag* raw = tag.get();
    EXPECT_TRUE(doc.AddTag(tag, group));
    raw->Publish();
    return raw;
}

// A project with a serial and a UDP driver, two devices, nested groups (one without tags) and
// tags whose fields all differ from the defaults.
inline void BuildSample(CDoc& doc) {
    ODriver* d1 = AddDriver(doc, "Line1", "Serial Proto");
    // Parameter is stored apart from the Serial fields: it says 8 data bits while DataBit is 7, so
    // a save that derived one from the other would show.
    d1->Parameter = "Com:3,19200,8,N,1";
    d1->Serial.PortName = "COM3:";
    d1->Serial.BaudRate = 19200;
    d1->Serial.DataBit = 7;
    d1->Serial.StopBit = 2;
    d1->Serial.Parity = 2;
    d1->Serial.FlowControl = 0;
    d1->Serial.TimeOut = 250;
    d1->Serial.Block.MoreThan10 = TRUE;
    d1->Serial.Block.ComNum = 12;
    d1->Serial.Block.Ports = 3;
    ODriver* d2 = AddDriver(doc, "Net1", "Net Proto");
    d2->Parameter = "udp";
    d2->Net.SetIP("192.168.1.20");
    d2->Net.SetPort(1502);
    d2->Net.TimeOut = 750;

    ODevice* boiler = AddDevice(doc, "Boiler1", d1);
    boiler->Address = 17;
    boiler->TimeOut = 1000;
    boiler->IsPacket = FALSE;
    boiler->WordSwap = TRUE;
    // Temp is added before Run, but the saved file lists Run first, since tags are kept sorted by
    // name.
    OTag* temp = AddTag(doc, *boiler, "Temp", "Holding", "VT_R4");
    temp->Description = "Water temperature";
    temp->RegID = 4;
    temp->Writable = TRUE;
    temp->TypeID = 4;
    temp->DataLength = 2;
    temp->Addr = 100;
    temp->SubAddr = 3;
    temp->ShiftAddr = 2;
    temp->SimType = 1;
    temp->EnableProcessing = TRUE;
    temp->Options = 0x80;
    temp->MinRawRange = -5.25;
    temp->MaxRawRange = 27648.5;
    temp->MinEngRange = 0.125;
    // Needs nine digits, so printing with the usual six would change it to 1.23457e+06.
    temp->MaxEngRange = 1234567.25;
    temp->Unit = "degC";
    OTag* run = AddTag(doc, *boiler, "Run", "Coil", "VT_BOOL");
    run->RegID = 1;
    run->TypeID = 11;
    run->DataLength = 1;
    run->Addr = 5;
    run->SimType = 2;
    OTagGroup* inputs = AddGroup(*boiler, "Inputs");
    OTag* level = AddTag(doc, *inputs, "Level", "Holding", "VT_I2");
    level->RegID = 4;
    level->TypeID = 2;
    level->DataLength = 1;
    level->Addr = 7;
    // Holds all five characters that have a predefined XML entity.
    level->Description = "<\"level\" & 'more'>";
    OTagGroup* deep = AddGroup(*inputs, "Deep");
    OTag* flag = AddTag(doc, *deep, "Flag", "Coil", "VT_BOOL");
    flag->RegID = 1;
    // DataLength is left alone and is saved as 0, although the definition's length is 1.
    flag->TypeID = 11;
    AddGroup(*boiler, "Spare");  // no tags

    ODevice* pump = AddDevice(doc, "Pump", d2);
    pump->IsSimulate = TRUE;
    pump->Address = 3;
    OTag* speed = AddTag(doc, *pump, "Speed", "Mem", "VT_I4");
    speed->RegID = 7;
    speed->TypeID = 3;
    speed->DataLength = 2;
    speed->Addr = 40;
}

inline void DumpGroup(std::ostringstream& out, const OTagGroup& group, int depth,
                      bool withEmptyGroups) {
    for (const OTag* t : group.Tags()) {
        // Reals go through FormatReal, so a difference past the sixth digit still shows. The
        // definition is printed only as bound or not, since its address differs between runs.
        out << std::string(depth, ' ') << "tag " << t->ItemId() << " desc=" << t->Description
            << " reg=" << t->RegName << " regid=" << t->RegID << " w=" << t->Writable
            << " type=" << t->DataType << " typeid=" << t->TypeID << " len=" << t->DataLength
            << " addr=" << t->Addr << "/" << t->SubAddr << "/" << int(t->ShiftAddr)
            << " sim=" << t->SimType << " proc=" << t->EnableProcessing << " opt=" << t->Options
            << " ranges=" << FormatReal(t->MinRawRange) << "," << FormatReal(t->MaxRawRange) << ","
            << FormatReal(t->MinEngRange) << "," << FormatReal(t->MaxEngRange)
            << " unit=" << t->Unit << " bound=" << (t->DataTypeDefinition != nullptr) << "\n";
    }
    for (const auto& g : group.Groups()) {
        // Skipping a group leaves out everything below it as well.
        if (!withEmptyGroups && g->CountTags() == 0)
            continue;
        out << std::string(depth, ' ') << "group " << g->Name() << "\n";
        DumpGroup(out, *g, depth + 1, withEmptyGroups);
    }
}

// Every persisted field of the model, in list order.
inline std::string Dump(const CDoc& doc, bool withEmptyGroups = true) {
    std::ostringstream out;
    for (const auto& d : doc.Drivers()) {
        const SerialLink& s = d->Serial;
        out << "driver " << d->DriverName << " proto=" << (d->Protocol ? d->Protocol->Name : "-")
            << " param=" << d->Parameter << " serial=" << s.PortName << "," << s.BaudRate << ","
            << s.DataBit << "," << s.StopBit << "," << s.Parity << "," << s.FlowControl << ","
            << s.TimeOut << "," << s.Block.MoreThan10 << "," << s.Block.ComNum << ","
            << s.Block.Ports << " net=" << d->Net.IP << ":" << d->Net.Port << "," << d->Net.TimeOut
            << " uses=" << d->UseCount << "\n";
    }
    for (const auto& g : doc.Devices()) {
        const auto& dev = static_cast<const ODevice&>(*g);
        out << "device " << dev.Name() << " driver=" << dev.DriverName << " addr=" << dev.Address
            << " timeout=" << dev.TimeOut << " packet=" << dev.IsPacket << " swap=" << dev.WordSwap
            << " sim=" << dev.IsSimulate << "\n";
        DumpGroup(out, dev, 1, withEmptyGroups);
    }
    return out.str();
}

}  // namespace files_test
