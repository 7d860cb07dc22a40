/*
 * Checks how project files are written and read: the exact bytes of a save, the model that comes
 * back, and what is refused or left out and told to the report or the prompt. The fixture plugs
 * its own ProjectFile, publisher and small protocol definitions into process-wide services, so
 * they must be in place before a document is opened and taken out afterwards. Models come from
 * BuildSample, or from XML text passed through Open. kGolden is the reference for the saved
 * sample, and the fixed clock keeps it valid. The last test loads the shipped protocol definitions
 * instead.
 */
#include "server/files/project/project_file.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/types/codepage.h"
#include "server/files/xml/xmldoc.h"
#include "tests/server/files/project/project_fixture.h"

namespace {

using namespace files_test;
using tx::test::TempDir;

// tm_year counts from 1900 and tm_mon from 0, so this is 2026-01-05 09:07:03, the Date and Time in
// kGolden. The one-digit values also show that the file pads them with a zero.
std::tm FixedTime() {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 9;
    t.tm_min = 7;
    t.tm_sec = 3;
    return t;
}

// The problems told by the reader.
class RecordingReport : public FileReport {
public:
    // In the refusals checked below args[0] is the path of the file; what follows depends on the
    // problem, such as a reason or a count.
    struct Told {
        FileProblem problem;
        std::vector<std::string> args;
    };
    void Problem(FileProblem problem, const std::vector<std::string>& args) override {
        problems.push_back({problem, args});
    }
    std::vector<Told> problems;
};

// Wires a ProjectFile to recording objects, so a test can see tags published, messages shown and
// problems told. TearDown runs after the test body has destroyed its documents, so these still
// find the services in place.
class ProjectFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallDefinitions();
        model_services::SetPublisher(&publisher);
        model_services::SetProjectFiles(&files);
        files.SetPrompt(&prompt);
        files.SetReport(&report);
        files.SetClock(FixedTime);
    }
    void TearDown() override {
        // The services hold plain pointers to members of this fixture, so they are cleared before
        // the members go.
        model_services::SetProjectFiles(nullptr);
        model_services::SetPublisher(nullptr);
        ProtocolRegistry::Instance().Clear();
    }

    // Opens `text` as a project file in a fresh document.
    std::unique_ptr<CDoc> Open(const std::string& text) {
        // A new name for each call, so opening a second text leaves the first file alone.
        std::string path = dir.write("p" + std::to_string(count++) + ".scd", text);
        auto doc = std::make_unique<CDoc>();
        doc->SetPrompt(&prompt);
        EXPECT_TRUE(doc->OnOpenDocument(path));
        return doc;
    }

    RecordingPublisher publisher;
    // prompt and report are declared before files, which is given their addresses, so they outlive
    // it.
    RecordingPrompt prompt;
    RecordingReport report;
    ProjectFile files;
    TempDir dir;
    int count = 0;
};

// The file a save writes, line by line.
const char* const kGolden[] = {
    R"(<?xml version="1.0" encoding="gb2312"?>)",
    R"(<Project ProgID="Ostrel.DA.1" Web="http://www.tarvex.example/" Date="2026-01-05" Time="09:07:03">)",
    R"(<Drivers>)",
    R"(<Driver DriverName="Line1" PLCName="Serial Proto" Parameter="Com:3,19200,8,N,1" ProtocolType="0">)",
    R"(<SerialPort PortName="COM3:" BaudRate="19200" DataBit="7" StopBit="2" Parity="2" FlowControl="0" TimeOut="250" MoreThan10="TRUE" ComNum="12" Ports="3"/>)",
    R"(</Driver>)",
    R"(<Driver DriverName="Net1" PLCName="Net Proto" Parameter="udp" ProtocolType="2">)",
    R"(<NetWork IP="192.168.1.20" Port="1502" TimeOut="750"/>)",
    R"(</Driver>)",
    R"(</Drivers>)",
    R"(<Devices>)",
    R"(<Device Name="Boiler1" DriverName="Line1" Address="17" IsPacket="FALSE" WordSwap="TRUE" TimeOut="1000" IsSimulate="FALSE">)",
    R"(<Tag Name="Run" Description="" RegName="Coil" RegID="1" Writable="FALSE" DataType="VT_BOOL" TypeID="11" DataLength="1" Addr="5" SubAddr="0" ShiftAddr="1" SimType="2" EnableProcessing="FALSE">)",
    R"(<Conversion Options="0" MinRawRange="0" MaxRawRange="1000" MinEngRange="0" MaxEngRange="10" Unit=""/>)",
    R"(</Tag>)",
    R"(<Tag Name="Temp" Description="Water temperature" RegName="Holding" RegID="4" Writable="TRUE" DataType="VT_R4" TypeID="4" DataLength="2" Addr="100" SubAddr="3" ShiftAddr="2" SimType="1" EnableProcessing="TRUE">)",
    R"(<Conversion Options="128" MinRawRange="-5.25" MaxRawRange="27648.5" MinEngRange="0.125" MaxEngRange="1234567.25" Unit="degC"/>)",
    R"(</Tag>)",
    R"(<Group Name="Inputs">)",
    R"(<Tag Name="Level" Description="&lt;&quot;level&quot; &amp; &apos;more&apos;&gt;" RegName="Holding" RegID="4" Writable="FALSE" DataType="VT_I2" TypeID="2" DataLength="1" Addr="7" SubAddr="0" ShiftAddr="1" SimType="0" EnableProcessing="FALSE">)",
    R"(<Conversion Options="0" MinRawRange="0" MaxRawRange="1000" MinEngRange="0" MaxEngRange="10" Unit=""/>)",
    R"(</Tag>)",
    R"(<Group Name="Deep">)",
    R"(<Tag Name="Flag" Description="" RegName="Coil" RegID="1" Writable="FALSE" DataType="VT_BOOL" TypeID="11" DataLength="0" Addr="0" SubAddr="0" ShiftAddr="1" SimType="0" EnableProcessing="FALSE">)",
    R"(<Conversion Options="0" MinRawRange="0" MaxRawRange="1000" MinEngRange="0" MaxEngRange="10" Unit=""/>)",
    R"(</Tag>)",
    R"(</Group>)",
    R"(</Group>)",
    R"(<Group Name="Spare"/>)",
    R"(</Device>)",
    R"(<Device Name="Pump" DriverName="Net1" Address="3" IsPacket="TRUE" WordSwap="FALSE" TimeOut="500" IsSimulate="TRUE">)",
    R"(<Tag Name="Speed" Description="" RegName="Mem" RegID="7" Writable="FALSE" DataType="VT_I4" TypeID="3" DataLength="2" Addr="40" SubAddr="0" ShiftAddr="1" SimType="0" EnableProcessing="FALSE">)",
    R"(<Conversion Options="0" MinRawRange="0" MaxRawRange="1000" MinEngRange="0" MaxEngRange="10" Unit=""/>)",
    R"(</Tag>)",
    R"(</Device>)",
    R"(</Devices>)",
    R"(</Project>)",
};

TEST_F(ProjectFileTest, SavedFileIsByteForByteTheProjectLayout) {
    CDoc doc;
    BuildSample(doc);
    std::string path = dir.file("golden.scd");
    ASSERT_TRUE(doc.OnSaveDocument(path));
    std::string expected;
    for (const char* line : kGolden)
        expected += std::string(line) + "\r\n";
    EXPECT_EQ(ReadAll(path), expected);
    EXPECT_TRUE(prompt.ids.empty());
}

TEST_F(ProjectFileTest, SaveAndReopenGiveTheSameModel) {
    CDoc doc;
    BuildSample(doc);
    std::string before = Dump(doc);
    std::string path = dir.file("round.scd");
    // Set by hand, so the check after the save proves that saving cleared it.
    doc.SetModifiedFlag(true);
    ASSERT_TRUE(doc.OnSaveDocument(path));
    EXPECT_FALSE(doc.IsModified());
    EXPECT_EQ(ReadAll(path).find("27648.5") != std::string::npos, true);

    // BuildSample has already published its tags, so only the increase is compared: Temp, Run,
    // Level, Flag and Speed make 5.
    int published = publisher.published;
    ASSERT_TRUE(doc.OnOpenDocument(path));
    EXPECT_EQ(Dump(doc), before);
    EXPECT_EQ(publisher.published - published, 5);  // every tag published again
    // The total is 5 and not 10, so the tags of the replaced model were given back to the counter.
    EXPECT_EQ(TagTotal.Get(), 5);
    EXPECT_EQ(doc.Selection, doc.Devices().front().get());
    EXPECT_EQ(doc.CurrentDriver, doc.Drivers().front().get());
    // One device uses Line1; a count left from before the reopen would make it 2.
    EXPECT_EQ(doc.Drivers()[0]->UseCount, 1);
    // The file's type is written into the definition it names.
    EXPECT_EQ(ProtocolRegistry::Instance().Find("Net Proto")->DriverType, DRIVER_UDP);
    // Every tag is bound to its definitions.
    doc.Root.ForEachTag([](OTag& t) {
        // ASSERT inside the lambda leaves only the lambda, so the remaining tags are still
        // checked.
        ASSERT_NE(t.DataTypeDefinition, nullptr) << t.Name();
        EXPECT_EQ(t.DataTypeDefinition->VT_Type, t.DataType) << t.Name();
        // The value has the tag's variant type from the start, before anything is read from a
        // device.
        EXPECT_EQ(t.Value.vt, t.TypeID);
    });
    // Saving the reopened project writes the same file again.
    std::string again = dir.file("again.scd");
    ASSERT_TRUE(doc.OnSaveDocument(again));
    // Equal only because the clock is fixed; with a real one Time could differ.
    EXPECT_EQ(ReadAll(again), ReadAll(path));
}

TEST_F(ProjectFileTest, LineSettingsAreWrittenOnlyWhenOnAndReadBack) {
    std::string golden;
    for (const char* line : kGolden)
        golden += std::string(line) + "\r\n";
    // An older file: everything off, and saved again it is the same file.
    std::unique_ptr<CDoc> doc = Open(golden);
    EXPECT_FALSE(doc->ParallelLines);
    for (const auto& group : doc->Devices()) {
        const auto& device = static_cast<const ODevice&>(*group);
        EXPECT_EQ(device.DemoteAfterFailures, 0u);
        EXPECT_EQ(device.DemotionPeriod, 10000u);
    }
    std::string path = dir.file("old.scd");
    ASSERT_TRUE(doc->OnSaveDocument(path));
    // Settings at their defaults add no attributes, so older files stay unchanged by a save.
    EXPECT_EQ(ReadAll(path), golden);

    // Switched on: new attributes after the original ones, read back as written.
    doc->ParallelLines = true;
    ODevice* boiler = doc->FindDevice("Boiler1");
    boiler->DemoteAfterFailures = 3;
    boiler->DemotionPeriod = 2500;
    ASSERT_TRUE(doc->OnSaveDocument(path));
    std::string text = ReadAll(path);
    // The text around the new attribute pins its place: after Time and last in the tag.
    EXPECT_NE(text.find(R"(Time="09:07:03" ParallelLines="TRUE">)"), std::string::npos);
    EXPECT_NE(text.find(R"(IsSimulate="FALSE" DemoteAfterFailures="3" DemotionPeriod="2500">)"),
              std::string::npos);
    // The closing bracket straight after IsSimulate shows that nothing was added; TimeOut 500 is
    // Pump's, Boiler1 has 1000.
    EXPECT_NE(text.find(R"(TimeOut="500" IsSimulate="TRUE">)"), std::string::npos);  // Pump: off
    std::unique_ptr<CDoc> reopened = Open(text);
    EXPECT_TRUE(reopened->ParallelLines);
    EXPECT_EQ(reopened->FindDevice("Boiler1")->DemoteAfterFailures, 3u);
    EXPECT_EQ(reopened->FindDevice("Boiler1")->DemotionPeriod, 2500u);
    EXPECT_EQ(reopened->FindDevice("Pump")->DemoteAfterFailures, 0u);
    // A new project does not inherit the setting.
    reopened->OnNewDocument();
    EXPECT_FALSE(reopened->ParallelLines);

    // Values that make no count keep the defaults.
    struct Case {
        const char* failures;
        const char* period;
        DWORD expectFailures, expectPeriod;
    } cases[] = {{"-2", "-5", 0, 10000}, {"abc", "", 0, 10000}, {"4", "0", 4, 0}};
    // A zero is a valid count and is kept, as the period of the last case shows: "0" gives 0,
    // while "-5" and an empty text give 10000. For failures the default is 0 itself.
    for (const Case& c : cases) {
        std::string edited = text;
        std::string from = R"(DemoteAfterFailures="3" DemotionPeriod="2500")";
        // Only Boiler1 has these attributes, so the one place found is the right one.
        edited.replace(edited.find(from), from.size(),
                       std::string("DemoteAfterFailures=\"") + c.failures + "\" DemotionPeriod=\"" +
                           c.period + "\"");
        std::unique_ptr<CDoc> read = Open(edited);
        EXPECT_EQ(read->FindDevice("Boiler1")->DemoteAfterFailures, c.expectFailures) << c.failures;
        EXPECT_EQ(read->FindDevice("Boiler1")->DemotionPeriod, c.expectPeriod) << c.period;
    }
}

TEST_F(ProjectFileTest, DiagnosticsSwitchesAreWrittenOnlyWhenOnAndReadBack) {
    std::string golden;
    for (const char* line : kGolden)
        golden += std::string(line) + "\r\n";
    std::unique_ptr<CDoc> doc = Open(golden);
    for (const auto& driver : doc->Drivers()) {
        EXPECT_FALSE(driver->Statistics);
        EXPECT_FALSE(driver->FrameLog);
    }
    std::string path = dir.file("diagnostics.scd");
    ASSERT_TRUE(doc->OnSaveDocument(path));
    EXPECT_EQ(ReadAll(path), golden);

    // Each switch on its own driver, after the driver's original attributes.
    doc->Drivers()[0]->Statistics = TRUE;
    // The first driver has one switch on and the second both, so a mix-up between drivers or
    // switches would show.
    doc->Drivers()[1]->Statistics = TRUE;
    doc->Drivers()[1]->FrameLog = TRUE;
    ASSERT_TRUE(doc->OnSaveDocument(path));
    std::string text = ReadAll(path);
    // The bracket after Statistics proves that FrameLog, being off, is not written at all.
    EXPECT_NE(text.find(R"(ProtocolType="0" Statistics="TRUE">)"), std::string::npos);
    EXPECT_NE(text.find(R"(ProtocolType="2" Statistics="TRUE" FrameLog="TRUE">)"),
              std::string::npos);
    std::unique_ptr<CDoc> reopened = Open(text);
    ASSERT_EQ(reopened->Drivers().size(), 2u);
    EXPECT_TRUE(reopened->Drivers()[0]->Statistics);
    EXPECT_FALSE(reopened->Drivers()[0]->FrameLog);
    EXPECT_TRUE(reopened->Drivers()[1]->Statistics);
    EXPECT_TRUE(reopened->Drivers()[1]->FrameLog);
    std::string again = dir.file("diagnostics-again.scd");
    ASSERT_TRUE(reopened->OnSaveDocument(again));
    EXPECT_EQ(ReadAll(again), text);
}

// The expected texts are the shortest that read back to the same double: 0.1 stays "0.1", one
// third needs sixteen digits. Six digits would turn 1234567.25 into 1.23457e+06.
TEST_F(ProjectFileTest, RealsKeepTheirValueWhereSixDigitsWouldNot) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {{0.0, "0"},           {1000.0, "1000"},
                 {27648.5, "27648.5"}, {-5.25, "-5.25"},
                 {1e-7, "1e-07"},      {123456.0, "123456"},
                 {1e20, "1e+20"},      {1234567.25, "1234567.25"},
                 {0.1, "0.1"},         {1.0 / 3, "0.3333333333333333"}};
    for (const Case& c : cases) {
        EXPECT_EQ(FormatReal(c.value), c.text);
        EXPECT_EQ(ParseReal(FormatReal(c.value)), c.value);
    }
    // Parsing skips leading blanks, stops at the first character that does not fit, and gives 0.0
    // when there is no number.
    EXPECT_EQ(ParseReal("  12.5abc"), 12.5);
    EXPECT_EQ(ParseReal("+3"), 3.0);
    EXPECT_EQ(ParseReal("abc"), 0.0);
    EXPECT_EQ(ParseReal(""), 0.0);
}

// Wraps the pieces in a minimal project frame. They are inserted as they are, so special
// characters must already be escaped. The Project element has no attributes, which shows that the
// reader does without them.
std::string Project(const std::string& drivers, const std::string& devices) {
    return "<?xml version=\"1.0\" encoding=\"gb2312\"?>\r\n<Project>\r\n<Drivers>\r\n" + drivers +
           "</Drivers>\r\n<Devices>\r\n" + devices + "</Devices>\r\n</Project>\r\n";
}

// The protocol name is in lower case, so finding Serial Proto with it shows that case is ignored.
// Only PortName is given; the other link settings fall back.
const char* kSerialDriver =
    "<Driver DriverName=\"Line1\" PLCName=\"serial proto\" ProtocolType=\"0\">"
    "<SerialPort PortName=\"COM2:\"/></Driver>\r\n";

// A driver is kept only when its protocol is known and the child element its type needs is there:
// SerialPort for type 0, NetWork for type 1. A missing ProtocolType counts as 0. Type 5 needs no
// child.
TEST_F(ProjectFileTest, DriverRulesOnOpening) {
    struct Case {
        const char* name;
        std::string drivers;
        size_t expected;
    } cases[] = {
        {"serial with defaults", kSerialDriver, 1},
        {"unknown protocol",
         "<Driver DriverName=\"X\" PLCName=\"Removed\" ProtocolType=\"1\"><NetWork/></Driver>", 0},
        {"serial without SerialPort",
         "<Driver DriverName=\"X\" PLCName=\"Net Proto\" ProtocolType=\"0\"><NetWork/></Driver>",
         0},
        {"no ProtocolType needs SerialPort",
         "<Driver DriverName=\"X\" PLCName=\"Net Proto\"><NetWork IP=\"1.2.3.4\"/></Driver>", 0},
        {"network without NetWork",
         "<Driver DriverName=\"X\" PLCName=\"Net Proto\" ProtocolType=\"1\"/>", 0},
        {"other type reads no child",
         "<Driver DriverName=\"X\" PLCName=\"Net Proto\" ProtocolType=\"5\"/>", 1},
    };
    for (const Case& c : cases) {
        // Opening a driver writes its ProtocolType into the shared definition, so each case starts
        // from fresh ones and cannot be affected by the case before.
        InstallDefinitions();
        auto doc = Open(Project(c.drivers, ""));
        EXPECT_EQ(doc->Drivers().size(), c.expected) << c.name;
    }

    InstallDefinitions();
    auto doc = Open(Project(kSerialDriver, ""));
    // Refers into doc, so it is dead once doc is assigned again below.
    const ODriver& d = *doc->Drivers().front();
    EXPECT_EQ(d.Protocol, ProtocolRegistry::Instance().Find("Serial Proto"));
    EXPECT_EQ(d.Serial.PortName, "COM2:");
    EXPECT_EQ(d.Serial.BaudRate, 9600u);  // link defaults where absent
    EXPECT_EQ(d.Serial.DataBit, 8);
    EXPECT_EQ(d.Serial.TimeOut, 100u);
    EXPECT_EQ(d.Serial.FlowControl, 0u);  // read 0 where absent
    EXPECT_EQ(d.Serial.Block.ComNum, 0u);

    // A Driver without ProtocolType switches its definition to the serial type.
    InstallDefinitions();
    doc = Open(Project(
        "<Driver DriverName=\"X\" PLCName=\"Net Proto\"><SerialPort BaudRate=\"4800\"/></Driver>",
        ""));
    ASSERT_EQ(doc->Drivers().size(), 1u);
    EXPECT_EQ(ProtocolRegistry::Instance().Find("Net Proto")->DriverType, DRIVER_SERIAL);
    EXPECT_EQ(doc->Drivers().front()->Serial.BaudRate, 4800u);

    // A network driver's address reaches the socket address.
    InstallDefinitions();
    doc =
        Open(Project("<Driver DriverName=\"N\" PLCName=\"Net Proto\" ProtocolType=\"1\">"
                     "<NetWork IP=\"10.1.2.3\" Port=\"2000\"/></Driver>",
                     ""));
    const NetLink& net = doc->Drivers().front()->Net;
    EXPECT_EQ(net.IP, "10.1.2.3");
    EXPECT_EQ(net.Port, 2000u);
    EXPECT_EQ(net.TimeOut, 50u);
    // The socket address is kept in network byte order: 2000 is 0x07D0, stored as the bytes 07 D0
    // on any host.
    EXPECT_EQ(net.Block.Remote.Port, htons(2000));
    EXPECT_EQ(net.Block.Remote.Address, inet_addr("10.1.2.3"));
}

// One device holds all the tag cases. Tag b is the normal one; A, c, B and x.y each try another
// rule; in sits inside a group; late stands after a group.
TEST_F(ProjectFileTest, TagAndGroupRulesOnOpening) {
    auto doc = Open(
        Project(kSerialDriver,
                "<Device Name=\"D\" DriverName=\"LINE1\">"
                "<Tag Name=\"b\" RegName=\"holding\" DataType=\"vt_r4\" RegID=\"9\" TypeID=\"4\">"
                "<Conversion MinRawRange=\"1.5\"/></Tag>"
                "<Tag Name=\"A\" RegName=\"Nothing\" DataType=\"VT_BOOL\"/>"
                "<Tag Name=\"c\" RegName=\"Coil\" DataType=\"VT_R8\"/>"
                "<Tag Name=\"B\"/>"
                "<Tag Name=\"x.y\"/>"
                "<Group Name=\"G\"><Tag Name=\"in\"/></Group>"
                "<Tag Name=\"late\"/>"
                "<Group Name=\"H\"/>"
                "</Device>"));
    ASSERT_EQ(doc->Devices().size(), 1u);
    auto& device = static_cast<ODevice&>(*doc->Devices().front());
    EXPECT_EQ(device.Driver, doc->Drivers().front().get());
    // The file says LINE1: the match ignores case, and the device takes over the driver's own
    // spelling.
    EXPECT_EQ(device.DriverName, "Line1");
    EXPECT_EQ(doc->Drivers().front()->UseCount, 1);

    // Sorted by name, the duplicate "B" refused, the Tag after a Group lost.
    std::vector<std::string> names;
    for (const OTag* t : device.Tags())
        names.push_back(t->Name());
    EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "c"}));
    // The publisher counts only tags that had a handle, so both refused tags were published before
    // they were turned away and had to be taken back.
    EXPECT_EQ(publisher.unpublished, 2);  // "B" and "x.y", without a message
    EXPECT_TRUE(prompt.ids.empty());
    ASSERT_EQ(device.Groups().size(), 2u);
    EXPECT_EQ(device.Groups()[0]->Tags().size(), 1u);
    // A, b, c and the tag in group G; refused and lost tags take no place in the total.
    EXPECT_EQ(TagTotal.Get(), 4);

    const OTag* b = device.FindTag("b");
    // Fields come from the file, the definitions are only attached.
    EXPECT_EQ(b->RegID, 9);
    // The spelling in the file stays, although the definition it found is called Holding.
    EXPECT_EQ(b->RegName, "holding");
    EXPECT_EQ(b->DataTypeDefinition->VT_Type, "VT_R4");
    EXPECT_EQ(b->Value.vt, VT_R4);
    // A Conversion without MaxRawRange reads 0.0; without Conversion the defaults stay.
    EXPECT_EQ(b->MinRawRange, 1.5);
    EXPECT_EQ(b->MaxRawRange, 0.0);
    EXPECT_EQ(b->MaxEngRange, 0.0);
    const OTag* a = device.FindTag("A");
    EXPECT_EQ(a->MaxRawRange, 1000.0);
    EXPECT_EQ(a->MaxEngRange, 10.0);
    // An unknown register binds to the last register; an unknown type to the register's first.
    const RegisterDef* holding =
        ProtocolRegistry::Instance().Find("Serial Proto")->FindRegister("Holding");
    EXPECT_EQ(a->RegisterDefinition, holding);
    EXPECT_EQ(a->DataTypeDefinition->VT_Type, "VT_I2");
    // Only the binding falls back; the name in the file is kept, so a save does not lose it.
    EXPECT_EQ(a->RegName, "Nothing");
    const OTag* c = device.FindTag("c");
    EXPECT_EQ(c->RegisterDefinition->RegName, "Coil");
    EXPECT_EQ(c->DataTypeDefinition->VT_Type, "VT_BOOL");
}

TEST_F(ProjectFileTest, DeviceWithoutItsDriverIsKeptAndItsTagsStillHaveRules) {
    auto doc = Open(Project(kSerialDriver,
                            "<Device Name=\"Lost\" DriverName=\"Gone\">"
                            "<Tag Name=\"t\" RegName=\"Mem\"/></Device>"
                            "<Device Name=\"Kept\" DriverName=\"Line1\"/>"));
    ASSERT_EQ(doc->Devices().size(), 2u);
    auto& lost = static_cast<ODevice&>(*doc->Devices().front());
    EXPECT_EQ(lost.Driver, nullptr);
    // The unknown name is kept, which is what lets the save below write it back.
    EXPECT_EQ(lost.DriverName, "Gone");
    // Mem exists in Net Proto, but with no driver the name is not followed there: the tag gets a
    // fallback definition and keeps its own RegName.
    const OTag* t = lost.FindTag("t");
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->DataTypeDefinition, nullptr);
    EXPECT_EQ(t->DataTypeDefinition->VT_Type, "VT_BOOL");  // first usable register: Coil
    EXPECT_EQ(t->RegName, "Mem");
    // It is written back as it was read.
    std::string path = dir.file("lost.scd");
    ASSERT_TRUE(doc->OnSaveDocument(path));
    EXPECT_NE(ReadAll(path).find("<Device Name=\"Lost\" DriverName=\"Gone\""), std::string::npos);
}

// Each refusal must leave the document empty, tell exactly one problem with the path and show no
// prompt.
TEST_F(ProjectFileTest, FilesThatAreNoProjectAreRefusedWithTheirReason) {
    const std::string whole = Project(kSerialDriver,
                                      "<Device Name=\"D\" DriverName=\"Line1\">"
                                      "<Tag Name=\"T\"/></Device>");
    // A formula instead of random numbers, so a failure can be repeated. The first byte is 0 for i
    // = 0, which cannot begin an XML file.
    std::string noise(4096, '\0');
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    const std::string folder = dir.file("folder.scd");
    std::filesystem::create_directory(folder);
    const std::string fifo = dir.file("fifo.scd");
    // Opening a pipe that has no writer normally blocks, so the reader must look at the file type
    // first or this case could hang.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Larger than any project, and sparse: refused before a byte is read.
    const std::string huge = dir.write("huge.scd", "<Project>");
    // 1073741824 bytes, eight times the limit of 134217728 that the reason must name.
    std::filesystem::resize_file(huge, uintmax_t{1} << 30);
    struct Case {
        const char* name;
        std::string path;
        FileProblem problem;
        const char* reason;  // in the problem's second text, when it has one
    } cases[] = {
        {"folder", folder, FileProblem::NotRegularFile, nullptr},
        {"pipe", fifo, FileProblem::NotRegularFile, nullptr},
        {"too large", huge, FileProblem::TooLarge, "134217728"},
        {"empty", dir.write("empty.scd", ""), FileProblem::NotXml, "Empty document"},
        {"truncated", dir.write("cut.scd", whole.substr(0, whole.find("<Tag"))),
         FileProblem::NotXml, "not ended"},
        {"random bytes", dir.write("noise.scd", noise), FileProblem::NotXml, "does not start"},
        {"text", dir.write("text.scd", "this is not xml"), FileProblem::NotXml, nullptr},
        {"no Project root", dir.write("other.scd", "<Other><Drivers/></Other>"),
         FileProblem::NoProjectRoot, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The report is shared by all cases, so what the last one told is dropped first.
        report.problems.clear();
        CDoc doc;
        // The document starts full, so the empty lists below prove that a failed open also drops
        // the old model.
        BuildSample(doc);
        EXPECT_FALSE(doc.OnOpenDocument(c.path));
        EXPECT_TRUE(doc.Drivers().empty());
        EXPECT_TRUE(doc.Devices().empty());
        ASSERT_EQ(report.problems.size(), 1u);
        EXPECT_EQ(report.problems[0].problem, c.problem);
        EXPECT_EQ(report.problems[0].args[0], c.path);
        if (c.reason) {
            ASSERT_GE(report.problems[0].args.size(), 2u);
            EXPECT_NE(report.problems[0].args[1].find(c.reason), std::string::npos)
                << report.problems[0].args[1];
        }
    }
    EXPECT_TRUE(prompt.ids.empty());
    // Devices before Drivers: the search for Devices goes on after Drivers.
    auto doc =
        Open("<Project><Devices><Device Name=\"D\"/></Devices>" + std::string(kSerialDriver) +
             "<Drivers>" + kSerialDriver + "</Drivers></Project>");
    // The Driver directly under Project is ignored; only the one inside Drivers is loaded.
    EXPECT_EQ(doc->Drivers().size(), 1u);
    EXPECT_TRUE(doc->Devices().empty());
}

TEST_F(ProjectFileTest, WhatIsLeftOutIsToldAndTheRestLoads) {
    auto doc = Open(Project(
        std::string(kSerialDriver) +
            "<Driver DriverName=\"Old\" PLCName=\"Removed\" ProtocolType=\"1\"><NetWork/></Driver>",
        "<Device Name=\"D\" DriverName=\"Line1\">"
        "<Tag Name=\"a\"/><Tag Name=\"A\"/><Tag Name=\"x.y\"/><Tag Name=\"b\"/>"
        "<Group Name=\"G\"><Tag Name=\"c\"/><Tag Name=\"C\"/></Group></Device>"));
    ASSERT_EQ(doc->Drivers().size(), 1u);
    ASSERT_EQ(doc->Devices().size(), 1u);
    const OTagGroup& device = *doc->Devices().front();
    EXPECT_EQ(device.Tags().size(), 2u);
    EXPECT_EQ(device.Groups().front()->Tags().size(), 1u);
    // One problem for the drivers and one for the tags, although three tags were left out.
    ASSERT_EQ(report.problems.size(), 2u);
    EXPECT_EQ(report.problems[0].problem, FileProblem::DriversLeftOut);
    EXPECT_NE(report.problems[0].args[1].find("Old"), std::string::npos);
    EXPECT_EQ(report.problems[1].problem, FileProblem::TagsLeftOut);
    // A repeats a apart from case, x.y contains a dot, which separates the parts of an item name,
    // and C repeats c inside G. That makes 3, named by full path in file order.
    EXPECT_EQ(report.problems[1].args[1], "3");
    EXPECT_EQ(report.problems[1].args[2], "D.A, D.x.y, D.G.C");
    EXPECT_TRUE(prompt.ids.empty());  // no message per tag
}

TEST_F(ProjectFileTest, TagsBeyondTheLimitAreLeftOutAndTold) {
    std::string tags;
    // The loop runs to kLimit inclusive and so makes one tag too many; the names differ, so only
    // the limit can refuse it.
    for (int i = 0; i <= TagCounter::kLimit; ++i)
        tags += "<Tag Name=\"t" + std::to_string(i) + "\"/>\r\n";
    auto doc = Open(
        Project(kSerialDriver, "<Device Name=\"D\" DriverName=\"Line1\">" + tags + "</Device>"));
    EXPECT_EQ(doc->Devices().front()->Tags().size(), size_t(TagCounter::kLimit));
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_EQ(report.problems[0].problem, FileProblem::TagsLeftOut);
    EXPECT_EQ(report.problems[0].args[1], "1");
}

TEST_F(ProjectFileTest, DeepNestingIsCutAtTheLimitWithoutCrashing) {
    // Deep enough that a reader recursing once per level without a limit could run out of stack.
    constexpr int kDepth = 20000;
    std::string open, close;
    for (int i = 0; i < kDepth; ++i) {
        open += "<Group Name=\"g\"><Tag Name=\"t\"/>";
        close += "</Group>";
    }
    auto doc = Open(Project(
        kSerialDriver, "<Device Name=\"D\" DriverName=\"Line1\">" + open + close + "</Device>"));
    // Counts the groups below the device by walking the first child each time; the device itself
    // is level 0.
    int depth = 0;
    for (const OTagGroup* g = doc->Devices().front().get(); !g->Groups().empty();
         g = g->Groups().front().get())
        ++depth;
    EXPECT_EQ(depth, kMaxGroupDepth);
    // The tags in the cut levels are not told one by one or as TagsLeftOut; the depth is the only
    // problem.
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_EQ(report.problems[0].problem, FileProblem::NestingTooDeep);
    EXPECT_EQ(report.problems[0].args[1], std::to_string(kMaxGroupDepth));
}

TEST_F(ProjectFileTest, MissingFileFailsWithTheFrameworkMessage) {
    CDoc doc;
    BuildSample(doc);
    EXPECT_FALSE(doc.OnOpenDocument(dir.file("missing.scd")));
    EXPECT_TRUE(doc.Devices().empty());
    // The document was given no prompt of its own, so the message comes through the one that SetUp
    // gave to files.
    ASSERT_EQ(prompt.texts.size(), 1u);
    EXPECT_NE(prompt.texts[0].find(kOpenFailedText), std::string::npos);
}

TEST_F(ProjectFileTest, FailedSaveKeepsTheModifiedMarkAndTheOldFile) {
    CDoc doc;
    BuildSample(doc);
    doc.SetModifiedFlag(true);
    // A regular file used as a folder makes the save fail for any user, even one to whom
    // permissions do not apply.
    std::string blocker = dir.write("file", "x");
    EXPECT_FALSE(doc.OnSaveDocument(blocker + "/sub.scd"));
    EXPECT_TRUE(doc.IsModified());
    ASSERT_EQ(prompt.texts.size(), 1u);
    EXPECT_NE(prompt.texts[0].find(kSaveFailedText), std::string::npos);

    // A save replaces the file whole, keeps its permissions and leaves no temporary file.
    std::string path = dir.write("keep.scd", "old");
    // A file put in place of the old one gets its own permissions, so the save has to carry 0640
    // over.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_TRUE(doc.OnSaveDocument(path));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 2);  // "file" and "keep.scd"
    EXPECT_EQ(ReadAll(path).substr(0, 5), "<?xml");
}

TEST_F(ProjectFileTest, OpenCommandAddsTheProjectToTheRecentFiles) {
    // Declared first, so it outlives the document and the list.
    tx::test::TempRegistry hives;
    CDoc doc;
    BuildSample(doc);
    std::string path = dir.file("recent.scd");
    ASSERT_TRUE(doc.OnSaveDocument(path));
    tx::RecentFileList recent(4);
    ASSERT_TRUE(OpenProjectFromDialog(doc, recent, path));
    ASSERT_EQ(recent.entries().size(), 1u);
    EXPECT_EQ(recent[0], Utf8ToWide(path));
    EXPECT_EQ(doc.Devices().size(), 2u);
    EXPECT_FALSE(OpenProjectFromDialog(doc, recent, dir.file("none.scd")));
    EXPECT_EQ(recent.entries().size(), 1u);
}

}  // namespace

namespace {

// Uses no fixture, so it loads the definitions and sets the project service itself, and undoes
// both at the end. Without TX_BUILD_BIN it does not know where the built files are, and it is
// skipped.
TEST(ShippedProtocols, SimulatedProjectBindsEveryTagWithoutHardware) {
    const char* bin = std::getenv("TX_BUILD_BIN");
    if (!bin)
        GTEST_SKIP() << "TX_BUILD_BIN not set";
    auto& registry = ProtocolRegistry::Instance();
    registry.Clear();
    ASSERT_TRUE(registry.LoadAll(std::string(bin) + "/", "Protocol/"));
    ProjectFile files;
    model_services::SetProjectFiles(&files);
    tx::test::TempDir dir;
    std::string path = dir.write(
        "sim.scd",
        "<?xml version=\"1.0\" encoding=\"gb2312\"?>\r\n<Project>\r\n<Drivers>\r\n"
        "<Driver DriverName=\"Sim\" PLCName=\"Simulator\" ProtocolType=\"1\">"
        "<NetWork IP=\"127.0.0.1\" Port=\"502\"/></Driver>\r\n</Drivers>\r\n<Devices>\r\n"
        "<Device Name=\"Plant\" DriverName=\"Sim\" IsSimulate=\"TRUE\">\r\n"
        "<Tag Name=\"Sine\" RegName=\"Analog\" DataType=\"VT_R8\" TypeID=\"5\" SimType=\"0\"/>\r\n"
        "<Tag Name=\"Ramp\" RegName=\"Analog\" DataType=\"VT_I4\" TypeID=\"3\" SimType=\"1\"/>\r\n"
        "<Tag Name=\"Bit\" RegName=\"Digital\" DataType=\"VT_BOOL\" TypeID=\"11\" "
        "SimType=\"2\"/>\r\n"
        "<Tag Name=\"Note\" RegName=\"Text\" DataType=\"VT_BSTR\" TypeID=\"8\"/>\r\n"
        "</Device>\r\n</Devices>\r\n</Project>\r\n");
    {
        // The inner block ends the document's life before the service and the definitions its tags
        // point to are removed.
        CDoc doc;
        ASSERT_TRUE(doc.OnOpenDocument(path));
        ASSERT_EQ(doc.Devices().size(), 1u);
        auto& plant = static_cast<ODevice&>(*doc.Devices().front());
        EXPECT_TRUE(plant.IsSimulate);
        ASSERT_NE(plant.Driver, nullptr);
        EXPECT_EQ(plant.Driver->Protocol, registry.Find("Simulator"));
        EXPECT_EQ(plant.Tags().size(), 4u);
        plant.ForEachTag([](OTag& t) {
            ASSERT_NE(t.DataTypeDefinition, nullptr) << t.Name();
            EXPECT_EQ(t.DataTypeDefinition->VT_Type, t.DataType) << t.Name();
            // The type numbers in the file must agree with the shipped definitions: changing
            // either one means changing both.
            EXPECT_EQ(t.DataTypeDefinition->TypeID, t.TypeID) << t.Name();
        });
    }
    model_services::SetProjectFiles(nullptr);
    registry.Clear();
}

}  // namespace
