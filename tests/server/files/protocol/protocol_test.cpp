/*
 * Checks how protocol definition files, XML with a PLC root, are turned into definitions and how
 * these are looked up afterwards. Most tests build a small file as text, write it to a temporary
 * folder, load it into the one registry of the process and compare the fields that come out.
 * Others let the registry walk a whole folder and check which files are taken and which problems
 * are told. Because the registry is shared, it is cleared around each fixture test, and the
 * definitions a test looks at belong to the registry.
 */
#include "server/files/protocol/protocol.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "server/files/xml/xmldoc.h"
#include "server/model/seams.h"
#include "tests/support/test_support.h"

namespace {

using tx::test::TempDir;

// A PLC file with `attributes` on the root and `body` inside it.
std::string Plc(const std::string& attributes, const std::string& body = {}) {
    // The attributes go into the tag as they stand, so callers write the quotes themselves. With
    // no body the result is still a complete root element, which is enough for a definition as
    // long as it has a usable ID.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PLC " + attributes + ">\n" + body +
           "</PLC>\n";
}

// The order is deliberately unsorted: "b" is written before "A", so a test that sees "A" first
// knows the loader sorted them. Only "b" has data types, which gives the empty case as well.
const char* kRegs =
    "<Regs>\n"
    " <Reg RegName=\"b\" RegID=\"2\">\n"
    "  <DataTypes>\n"
    "   <DataType VT_Type=\"VT_I2\" TypeID=\"2\"/>\n"
    "  </DataTypes>\n"
    " </Reg>\n"
    " <Reg RegName=\"A\" RegID=\"1\"/>\n"
    "</Regs>\n";

// Gives each test an empty registry and its own folder. Pointers from Load stay usable across
// further loads in the same test, because the registry holds each definition through a smart
// pointer, but they end with the Clear in TearDown.
class ProtocolTest : public ::testing::Test {
protected:
    void SetUp() override { ProtocolRegistry::Instance().Clear(); }
    void TearDown() override { ProtocolRegistry::Instance().Clear(); }

    // Loads one file's text as a definition; null when it is refused.
    const ProtocolDefinition* Load(const std::string& text) {
        // The counter gives each load a new file name, so several loads in one test never
        // overwrite each other. The folder passed as base is the one below which PlugIns is looked
        // for.
        std::string path = dir.write("p" + std::to_string(count++) + ".xml", text);
        auto& registry = ProtocolRegistry::Instance();
        if (!registry.LoadFile(path, dir.path() + "/"))
            return nullptr;
        // Relies on LoadFile appending the new definition at the end. Looking it up by name
        // instead would give the wrong one when a test loads the same name twice, since Find
        // returns the first.
        return registry.Definitions().back().get();
    }

    TempDir dir;
    int count = 0;
};

// Parsing reads the leading part that fits the format and drops the rest. In octal "777" is 7*64 +
// 7*8 + 7 = 511, and "789" stops at the 8 and gives 7; in hex "12zz" gives 0x12. Text with no
// usable digit gives 0 and no error. Nine F digits give 0xFFFFFFFF, while a long decimal keeps its
// full 64-bit value.
TEST(ProtocolNumbers, FormatsReadAsTheFilesWriteThem) {
    struct Case {
        const char* text;
        BYTE format;
        long long value;
    } cases[] = {
        {"777", FORMAT_OCT, 511},
        {"-17", FORMAT_OCT, -15},
        {"789", FORMAT_OCT, 7},
        {"FFFF", FORMAT_HEX, 65535},
        {"ffff", FORMAT_HEX, 65535},
        {"0x1A", FORMAT_HEX, 26},
        {"12zz", FORMAT_HEX, 0x12},
        {"FFFFFFFFF", FORMAT_HEX, 0xFFFFFFFF},
        {"  42abc", FORMAT_DEC, 42},
        {"-42", FORMAT_DEC_SIGN, -42},
        {"abc", FORMAT_DEC, 0},
        {"", FORMAT_DEC, 0},
        {"99999999999", FORMAT_DEC, 99999999999LL},
    };
    // The format is cast to int for the message because a BYTE would be printed as a character.
    for (const Case& c : cases)
        EXPECT_EQ(ParseNumber(c.text, c.format), c.value) << c.text << " format " << int(c.format);
    EXPECT_EQ(ParseDecimal("12ab"), 12);
    EXPECT_EQ(ParseDecimal("word"), 0);
    // Unlike ParseNumber, ParseDecimal returns an int, so values beyond its range end at the
    // nearest limit instead of wrapping.
    EXPECT_EQ(ParseDecimal("99999999999"), 2147483647);
    // The lowest int is written as a subtraction because 2147483648 alone does not fit an int; the
    // minus sign would be applied to a wider type.
    EXPECT_EQ(ParseDecimal("-99999999999"), -2147483647 - 1);
}

// Only the endings ".xml" and ".XML" count, so "mixed.Xml" and a file named just "xml" are passed
// over. Subfolders are walked at every depth used here.
TEST_F(ProtocolTest, FolderWalkTakesXmlFilesOfExactExtensionCaseAndSubfolders) {
    std::filesystem::create_directories(dir.path() + "/Protocol/sub/deeper");
    dir.write("Protocol/lower.xml", Plc("ID=\"1\" Name=\"Lower\""));
    dir.write("Protocol/upper.XML", Plc("ID=\"2\" Name=\"Upper\""));
    dir.write("Protocol/mixed.Xml", Plc("ID=\"3\" Name=\"Mixed\""));
    dir.write("Protocol/xml", Plc("ID=\"4\" Name=\"NoDot\""));
    dir.write("Protocol/sub/nested.xml", Plc("ID=\"5\" Name=\"Nested\""));
    dir.write("Protocol/sub/deeper/deep.xml", Plc("ID=\"6\" Name=\"Deep\""));
    // From here on the names match but the content decides. An unclosed root, another root
    // element, an empty file and a missing or empty ID are refused; an ID that is present but no
    // number is accepted.
    dir.write("Protocol/broken.xml", "<PLC ID=\"7\" Name=\"Broken\">");
    dir.write("Protocol/other.xml", "<Project ID=\"8\" Name=\"Other\"/>");
    dir.write("Protocol/noid.xml", Plc("Name=\"NoId\""));
    dir.write("Protocol/emptyid.xml", Plc("ID=\"\" Name=\"EmptyId\""));
    dir.write("Protocol/wordid.xml", Plc("ID=\"word\" Name=\"WordId\""));
    dir.write("Protocol/empty.xml", "");
    // A link back to the folder itself must not loop.
    ASSERT_EQ(
        symlink((dir.path() + "/Protocol").c_str(), (dir.path() + "/Protocol/sub/loop").c_str()),
        0);

    auto& registry = ProtocolRegistry::Instance();
    // Refused files do not make the walk fail; the result is still true.
    ASSERT_TRUE(registry.LoadAll(dir.path() + "/", "Protocol/"));
    std::vector<std::string> names;
    for (const auto& d : registry.Definitions())
        names.push_back(d->Name);
    // Sorting keeps the check independent of the order in which the files were loaded. The exact
    // list also catches a followed link, since the definitions would then appear more than once.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Deep", "Lower", "Nested", "Upper", "WordId"}));
    ASSERT_NE(registry.Find("wordid"), nullptr);
    // Find ignores case, and the ID "word" has no leading digits, so it becomes 0.
    EXPECT_EQ(registry.Find("WORDID")->ID, 0);
    EXPECT_EQ(registry.Find("lower")->ID, 1);
    EXPECT_EQ(registry.Find("Missing"), nullptr);
}

// A folder that does not exist is a failure, while one without files is a success with nothing in
// it. Callers can tell the two apart only by the return value, as the registry is empty in both.
TEST_F(ProtocolTest, MissingFolderFailsAndEmptyFolderGivesEmptyRegistry) {
    auto& registry = ProtocolRegistry::Instance();
    EXPECT_FALSE(registry.LoadAll(dir.path() + "/", "Protocol/"));
    std::filesystem::create_directories(dir.path() + "/Protocol");
    EXPECT_TRUE(registry.LoadAll(dir.path() + "/", "Protocol/"));
    EXPECT_TRUE(registry.Definitions().empty());
}

// Duplicate definition names are both kept, unlike duplicate registers, but the later one cannot
// be reached by name. The different TimeOut values and the case of "SAME" make the two files
// distinct.
TEST_F(ProtocolTest, DuplicateNamesFindTheFirstDefinition) {
    const ProtocolDefinition* first = Load(Plc("ID=\"1\" Name=\"Same\" TimeOut=\"11\""));
    Load(Plc("ID=\"2\" Name=\"SAME\" TimeOut=\"22\""));
    EXPECT_EQ(ProtocolRegistry::Instance().Find("same"), first);
    EXPECT_EQ(ProtocolRegistry::Instance().Definitions().size(), 2u);
}

// The driver type is matched without regard to case. An unknown spelling such as "Serial" and an
// absent attribute both give 1, the same value as "NetWork-TCP", so a misspelled serial type turns
// into a network one.
TEST_F(ProtocolTest, RootAttributesAndDriverTypeSpellings) {
    struct Case {
        const char* type;  // null: absent
        DWORD expected;
    } cases[] = {{"SerialPort", 0},  {"serialport", 0}, {"NetWork-TCP", 1}, {"network-udp", 2},
                 {"NetWork-Udp", 2}, {"Serial", 1},     {nullptr, 1}};
    for (const Case& c : cases) {
        std::string attrs = "ID=\"9\" Name=\"N\"";
        if (c.type)
            attrs += std::string(" DriverType=\"") + c.type + "\"";
        const ProtocolDefinition* d = Load(Plc(attrs));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->DriverType, c.expected) << (c.type ? c.type : "(absent)");
    }
    const ProtocolDefinition* d =
        Load(Plc("ID=\"12x\" Name=\"N\" GroupPacket=\"false\" TimeOut=\"250\""));
    // The ID takes the leading digits, so "12x" is 12. An ID is required, but a missing Name is
    // accepted and gives the empty text, and a missing TimeOut gives 100.
    EXPECT_EQ(d->ID, 12);
    EXPECT_FALSE(d->GroupPacket);
    EXPECT_EQ(d->TimeOut, 250);
    d = Load(Plc("ID=\"1\" GroupPacket=\"true\""));
    EXPECT_TRUE(d->GroupPacket);
    EXPECT_EQ(d->TimeOut, 100);
    EXPECT_EQ(d->Name, "");
}

TEST_F(ProtocolTest, SerialSettingsSplitListsAndDefaults) {
    const ProtocolDefinition* d =
        Load(Plc("ID=\"1\" DriverType=\"SerialPort\"",
                 "<SupportComm BaudRates=\"9600||19200|\" DataBits=\"7|8\" Paritys=\"\"/>\n"
                 "<DefaultComm BaudRate=\"19200\" DataBit=\"7\" Parity=\"Even\"/>\n"));
    ASSERT_NE(d, nullptr);
    // Empty parts between or after the separators are dropped: "9600||19200|" has four parts, of
    // which two remain. An empty attribute therefore gives an empty list, not a list with one
    // empty entry.
    EXPECT_EQ(d->BaudRates, (std::vector<std::string>{"9600", "19200"}));
    EXPECT_EQ(d->DataBits, (std::vector<std::string>{"7", "8"}));
    EXPECT_TRUE(d->Paritys.empty());
    EXPECT_EQ(d->DefaultBaudRate, "19200");
    EXPECT_EQ(d->DefaultDataBit, "7");
    EXPECT_EQ(d->DefaultParity, "Even");
    // An attribute missing from DefaultComm gives the empty text, not the default.
    EXPECT_EQ(d->DefaultStopBit, "");
    EXPECT_EQ(d->DefaultFlowCtrl, "");

    // Without DefaultComm the defaults stay.
    d = Load(Plc("ID=\"1\" DriverType=\"SerialPort\""));
    EXPECT_EQ(d->DefaultBaudRate, "9600");
    EXPECT_EQ(d->DefaultStopBit, "1");
    EXPECT_EQ(d->DefaultParity, "None");

    // A network definition reads only the network attributes of DefaultComm.
    d = Load(Plc("ID=\"1\" DriverType=\"NetWork-TCP\"",
                 "<SupportComm BaudRates=\"1|2\"/>\n"
                 "<DefaultComm IP=\"10.0.0.2\" Port=\"1502\" BaudRate=\"1200\"/>\n"));
    // SupportComm is ignored for a network definition, and so is the BaudRate 1200 below it, which
    // leaves 9600 in place.
    EXPECT_TRUE(d->BaudRates.empty());
    EXPECT_EQ(d->DefaultIP, "10.0.0.2");
    EXPECT_EQ(d->DefaultPort, 1502u);
    // The timeout is absent from this DefaultComm and keeps its default of 300, whereas a text
    // attribute missing from a serial DefaultComm becomes empty.
    EXPECT_EQ(d->DefaultTimeOuts, 300u);
    EXPECT_EQ(d->DefaultBaudRate, "9600");
}

TEST_F(ProtocolTest, StationRulesAndTheForwardOnlyChildSearch) {
    // No Station element: 0..253, default 1.
    const ProtocolDefinition* d = Load(Plc("ID=\"1\""));
    EXPECT_EQ(d->StationMinValue, 0u);
    EXPECT_EQ(d->StationMaxValue, 253u);
    EXPECT_EQ(d->StationDefaultValue, 1);
    EXPECT_TRUE(d->StationVisible);

    // A Station without MaxValue limits the station to 0..0.
    d = Load(Plc("ID=\"1\"", "<Station Visible=\"FALSE\" MinValue=\"0\"/>\n"));
    EXPECT_EQ(d->StationMaxValue, 0u);
    // Once a Station element exists, a missing DefaultValue gives 0 and no longer the 1 used
    // without the element.
    EXPECT_EQ(d->StationDefaultValue, 0);
    EXPECT_FALSE(d->StationVisible);

    // Values in the station's format; an unknown format leaves DEC.
    d = Load(Plc("ID=\"1\"",
                 "<Station DataFormat=\"hex\" MinValue=\"a\" MaxValue=\"FF\" "
                 "DefaultValue=\"1F\"/>\n"));
    // Minimum, maximum and default are all read in the station's own format: "a" is 10, "FF" is
    // 255 and "1F" is 1*16 + 15 = 31.
    EXPECT_EQ(d->StationDataFormat, FORMAT_HEX);
    EXPECT_EQ(d->StationMinValue, 10u);
    EXPECT_EQ(d->StationMaxValue, 255u);
    EXPECT_EQ(d->StationDefaultValue, 31);
    d = Load(Plc("ID=\"1\"", "<Station DataFormat=\"BIN\" MaxValue=\"10\"/>\n"));
    EXPECT_EQ(d->StationDataFormat, FORMAT_DEC);
    // "10" read as decimal is 10; the unknown format neither refuses the file nor changes how the
    // digits are read.
    EXPECT_EQ(d->StationMaxValue, 10u);

    // The children are searched forward in the order SupportComm, DefaultComm, Station, Regs:
    // Regs placed before Station is passed over by the search for Station and then not found.
    d = Load(Plc("ID=\"1\"", std::string(kRegs) + "<Station MaxValue=\"7\"/>\n"));
    EXPECT_EQ(d->StationMaxValue, 7u);
    EXPECT_TRUE(d->Registers.empty());
    d = Load(Plc("ID=\"1\"", "<Station MaxValue=\"7\"/>\n" + std::string(kRegs)));
    EXPECT_EQ(d->Registers.size(), 2u);

    // In a serial file a Station before DefaultComm is not seen (defaults apply).
    d = Load(Plc("ID=\"1\" DriverType=\"SerialPort\"",
                 "<Station MaxValue=\"7\"/>\n<DefaultComm BaudRate=\"1200\"/>\n"));
    // The missing SupportComm uses up nothing, so DefaultComm is still found behind the Station.
    // The search for Station then starts after DefaultComm, finds none, and the range 0..253
    // stays.
    EXPECT_EQ(d->StationMaxValue, 253u);
    EXPECT_EQ(d->DefaultBaudRate, "1200");
}

// Registers and data types follow the same rule: sorted by name ignoring case, and the first of
// equal names wins. A plain byte comparison would put "coil" after "Input", because capitals sort
// before small letters.
TEST_F(ProtocolTest, RegistersAndDataTypesSortedWithoutDuplicates) {
    const ProtocolDefinition* d =
        Load(Plc("ID=\"1\"",
                 "<Regs>\n"
                 " <Reg RegName=\"Holding\" RegID=\"4\" Writable=\"TRUE\" Description=\"first\">\n"
                 "  <DataTypes>\n"
                 "   <DataType VT_Type=\"VT_R4\" TypeID=\"4\" DataLength=\"2\" ByteNum=\"4\" "
                 "WordSwap=\"TRUE\"/>\n"
                 "   <DataType VT_Type=\"vt_bool\" TypeID=\"11\"/>\n"
                 "   <DataType VT_Type=\"VT_BOOL\" TypeID=\"99\"/>\n"
                 "   <DataType VT_Type=\"VT_I2\"/>\n"
                 "  </DataTypes>\n"
                 " </Reg>\n"
                 " <Reg RegName=\"coil\" RegID=\"1\" IsDigital=\"FALSE\"/>\n"
                 " <Reg RegName=\"HOLDING\" RegID=\"5\" Description=\"second\"/>\n"
                 " <Reg RegName=\"Input\"/>\n"
                 "</Regs>\n"));
    ASSERT_NE(d, nullptr);
    std::vector<std::string> regs;
    for (const auto& r : d->Registers)
        regs.push_back(r->RegName);
    EXPECT_EQ(regs, (std::vector<std::string>{"coil", "Holding", "Input"}));
    const RegisterDef* holding = d->FindRegister("holding");
    ASSERT_NE(holding, nullptr);
    // The second entry, "HOLDING" with ID 5, is dropped whole; nothing of it is merged into the
    // first.
    EXPECT_EQ(holding->Description, "first");
    EXPECT_EQ(holding->RegID, 4);
    EXPECT_TRUE(holding->Writable);
    // Holding does not state IsDigital, and the default is true. Writable defaults to false and
    // RegID to 0, as the bare Input register shows.
    EXPECT_TRUE(holding->IsDigital);
    EXPECT_FALSE(d->FindRegister("COIL")->IsDigital);
    EXPECT_FALSE(d->FindRegister("Input")->Writable);
    EXPECT_EQ(d->FindRegister("Input")->RegID, 0);

    std::vector<std::string> types;
    for (const auto& t : holding->DataTypes)
        types.push_back(t->VT_Type);
    EXPECT_EQ(types, (std::vector<std::string>{"vt_bool", "VT_I2", "VT_R4"}));
    // The first spelling "vt_bool" is kept with its TypeID 11, and the later 99 is lost.
    EXPECT_EQ(holding->FindDataType("VT_BOOL")->TypeID, 11);
    const DataTypeDef* i2 = holding->FindDataType("vt_i2");
    // The TypeID is not derived from the type name: a VT_I2 without the attribute gets the general
    // default of 11, which here equals the one given for vt_bool.
    EXPECT_EQ(i2->TypeID, 11);  // defaults
    EXPECT_EQ(i2->DataLength, 1);
    EXPECT_EQ(i2->Addr.MaxValue, 65535);
    const DataTypeDef* r4 = holding->FindDataType("VT_R4");
    EXPECT_EQ(r4->DataLength, 2);
    EXPECT_EQ(r4->ByteNum, 4);
    EXPECT_TRUE(r4->WordSwap);
}

// Each data type has three address fields, each with its own format, range, step and visibility.
// The limits are read in the field's format, so "FFFF" in hex is 65535 and "777" in octal is 511.
TEST_F(ProtocolTest, AddressFieldRules) {
    const ProtocolDefinition* d =
        Load(Plc("ID=\"1\"",
                 "<Regs><Reg RegName=\"R\"><DataTypes>\n"
                 "<DataType VT_Type=\"HEX\">"
                 "<Addr DataFormat=\"hex\" MinValue=\"0\" MaxValue=\"FFFF\" IncDelta=\"2\"/>"
                 "<SubAddr Visible=\"FALSE\" DataFormat=\"OCT\" MinValue=\"1\" MaxValue=\"777\"/>"
                 "<ShiftAddr MaxValue=\"70000\"/></DataType>\n"
                 "<DataType VT_Type=\"ORDER\"><SubAddr MaxValue=\"5\"/><Addr MaxValue=\"9\"/>"
                 "<ShiftAddr MaxValue=\"6\"/></DataType>\n"
                 "<DataType VT_Type=\"NONE\"/>\n"
                 "</DataTypes></Reg></Regs>\n"));
    ASSERT_NE(d, nullptr);
    const RegisterDef* r = d->FindRegister("R");
    const DataTypeDef* hex = r->FindDataType("HEX");
    EXPECT_EQ(hex->Addr.DataFormat, FORMAT_HEX);
    EXPECT_EQ(hex->Addr.MinValue, 0);
    EXPECT_EQ(hex->Addr.MaxValue, 65535);
    EXPECT_EQ(hex->Addr.IncDelta, 2);
    EXPECT_TRUE(hex->Addr.Visible);
    EXPECT_EQ(hex->SubAddr.DataFormat, FORMAT_OCT);
    EXPECT_EQ(hex->SubAddr.MinValue, 1);
    EXPECT_EQ(hex->SubAddr.MaxValue, 511);
    EXPECT_FALSE(hex->SubAddr.Visible);
    // 70000 - 65536 = 4464, so a too large limit wraps to a smaller one instead of stopping at
    // 65535.
    EXPECT_EQ(hex->ShiftAddr.MaxValue, 70000 & 0xFFFF);  // cut to 16 bits
    EXPECT_EQ(hex->ShiftAddr.IncDelta, 1);
    // Addr, SubAddr and ShiftAddr are searched in that order: SubAddr before Addr is lost.
    const DataTypeDef* order = r->FindDataType("ORDER");
    EXPECT_EQ(order->Addr.MaxValue, 9);
    // The search for Addr has already passed SubAddr, so its limit of 5 is replaced by the default
    // 65535. The failed search does not move on, which is why ShiftAddr is still found after it.
    EXPECT_EQ(order->SubAddr.MaxValue, 65535);
    EXPECT_EQ(order->ShiftAddr.MaxValue, 6);
    const DataTypeDef* none = r->FindDataType("NONE");
    EXPECT_EQ(none->Addr.MaxValue, 65535);
    EXPECT_EQ(none->Addr.DataFormat, FORMAT_DEC);
}

// The library path is built from the base folder, "PlugIns/", the PlugIn attribute and ".so". A
// definition loads even when its library does not, so code that uses one has to expect an unloaded
// plug-in.
TEST_F(ProtocolTest, PluginIsLoadedFromThePlugInsFolderAndMissingOnesLeaveNullEntries) {
    std::filesystem::create_directories(dir.path() + "/PlugIns");
    // The link makes the built test library appear under the name and in the folder where the
    // loader looks.
    ASSERT_EQ(symlink(TEST_PLUGIN_PATH, (dir.path() + "/PlugIns/TestDriver.so").c_str()), 0);
    const ProtocolDefinition* d = Load(Plc("ID=\"1\" Name=\"T\" PlugIn=\"TestDriver\""));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->PlugInPath, dir.path() + "/PlugIns/TestDriver.so");
    ASSERT_TRUE(d->Plugin.IsLoaded());
    ASSERT_NE(d->Plugin.ReadTagsEntry(), nullptr);
    TagList list{};
    list.Count = 3;
    // The count of 3 comes back as 103, which shows that the call reached the library with this
    // list and that its result is passed through unchanged.
    EXPECT_EQ(d->Plugin.ReadTags(nullptr, nullptr, &list, nullptr), 103);
    EXPECT_EQ(d->Plugin.WriteTag(nullptr, nullptr, nullptr), S_OK);

    const ProtocolDefinition* missing = Load(Plc("ID=\"2\" Name=\"M\" PlugIn=\"Absent\""));
    ASSERT_NE(missing, nullptr);
    EXPECT_FALSE(missing->Plugin.IsLoaded());
    EXPECT_EQ(missing->Plugin.ReadTagsEntry(), nullptr);
    // Without a library WriteTag can still be called and answers E_FAIL, while the read entry is
    // null and has to be checked before it is used directly.
    EXPECT_EQ(missing->Plugin.WriteTag(nullptr, nullptr, nullptr), E_FAIL);
    // A plug-in name that would leave the plug-in folder is not loaded.
    const ProtocolDefinition* escape = Load(Plc("ID=\"3\" PlugIn=\"../PlugIns/TestDriver\""));
    ASSERT_NE(escape, nullptr);
    EXPECT_FALSE(escape->Plugin.IsLoaded());
}

// The problems told by the loader.
class RecordingReport : public FileReport {
public:
    void Problem(FileProblem problem, const std::vector<std::string>& args) override {
        // Keeps a copy of the arguments, in the order of the calls, so they can be compared after
        // loading has ended.
        problems.emplace_back(problem, args);
    }
    std::vector<std::pair<FileProblem, std::vector<std::string>>> problems;
};

TEST_F(ProtocolTest, FilesThatAreNoDefinitionAndPluginsThatDoNotLoadAreTold) {
    const std::string folder = dir.path() + "/Protocol/";
    std::filesystem::create_directories(folder);
    // Returns the full path, which is the form the reports are compared with. The stream is a
    // temporary, so the file is flushed and closed before the function returns.
    auto write = [&](const char* name, const std::string& text) {
        std::ofstream(folder + name, std::ios::binary) << text;
        return folder + name;
    };
    write("good.xml", Plc("ID=\"1\" Name=\"Good\"", kRegs));
    // The XML declaration and its line break take 39 characters, so a cut at 50 leaves the root
    // tag open right after ID="2".
    const std::string broken = write("broken.xml", Plc("ID=\"2\" Name=\"Broken\"").substr(0, 50));
    const std::string noPlc = write("noplc.xml", "<Other ID=\"3\"/>");
    const std::string noId = write("noid.xml", Plc("Name=\"NoId\""));
    const std::string plugin = write("plugin.xml", Plc("ID=\"5\" Name=\"P\" PlugIn=\"Absent\""));
    const std::string fifo = folder + "fifo.xml";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // opened without waiting for a writer

    RecordingReport report;
    auto& registry = ProtocolRegistry::Instance();
    ASSERT_TRUE(registry.LoadAll(dir.path() + "/", "Protocol/", &report));
    // The two are Good and P; the missing library of P is told as a problem but does not remove
    // its definition.
    ASSERT_EQ(registry.Definitions().size(), 2u);  // what loads, loads
    EXPECT_NE(registry.Find("Good"), nullptr);
    EXPECT_NE(registry.Find("P"), nullptr);

    using Told = std::pair<FileProblem, std::vector<std::string>>;
    // The checks below go by position, so they depend on the files being visited in name order:
    // broken, fifo, noid, noplc, plugin.
    ASSERT_EQ(report.problems.size(), 5u);
    EXPECT_EQ(report.problems[0].first, FileProblem::ProtocolNotXml);
    EXPECT_EQ(report.problems[0].second[0], broken);
    // The second argument is the XML reader's own message; only one word of it is checked, so the
    // rest of the wording can change.
    EXPECT_NE(report.problems[0].second[1].find("unterminated"), std::string::npos);
    EXPECT_EQ(report.problems[1], (Told{FileProblem::NotRegularFile, {fifo}}));
    EXPECT_EQ(report.problems[2], (Told{FileProblem::ProtocolNoDefinition, {noId}}));
    EXPECT_EQ(report.problems[3], (Told{FileProblem::ProtocolNoDefinition, {noPlc}}));
    EXPECT_EQ(report.problems[4],
              (Told{FileProblem::PluginNotLoaded, {plugin, dir.path() + "/PlugIns/Absent.so"}}));
}

// Reads the definition through the catalog interface that the model uses, not through the
// registry. The registers come in the sorted order, so "A" is at 0 although the file has "b"
// first, and a register without data types gives an empty list.
TEST_F(ProtocolTest, CatalogGivesTheModelTheDefinitionsForBinding) {
    const ProtocolDefinition* d = Load(Plc("ID=\"1\"", kRegs));
    const ProtocolCatalog& catalog = model_services::Catalog();
    auto regs = catalog.Registers(*d);
    ASSERT_EQ(regs.size(), 2u);
    EXPECT_EQ(catalog.DescribeRegister(*regs[0]).RegName, "A");
    EXPECT_EQ(catalog.DescribeRegister(*regs[1]).RegID, 2);
    auto types = catalog.DataTypes(*regs[1]);
    ASSERT_EQ(types.size(), 1u);
    EXPECT_EQ(catalog.DescribeDataType(*types[0]).TypeID, 2);
    EXPECT_TRUE(catalog.DataTypes(*regs[0]).empty());
}

TEST_F(ProtocolTest, ShippedProtocolFolderHoldsModbusAndSimulatorDefinitions) {
    // The variable names the build output folder, which must hold the Protocol folder. Without it
    // the test is skipped, not failed.
    const char* bin = std::getenv("TX_BUILD_BIN");
    if (!bin)
        GTEST_SKIP() << "TX_BUILD_BIN not set";
    auto& registry = ProtocolRegistry::Instance();
    ASSERT_TRUE(registry.LoadAll(std::string(bin) + "/", "Protocol/"));
    const ProtocolDefinition* modbus = registry.Find("Modbus RTU");
    ASSERT_NE(modbus, nullptr);
    EXPECT_EQ(modbus->DriverType, DRIVER_SERIAL);
    // 1 to 247 is the range of single device addresses on a Modbus serial line; 0 is the broadcast
    // address.
    EXPECT_EQ(modbus->StationMinValue, 1u);
    EXPECT_EQ(modbus->StationMaxValue, 247u);
    const ProtocolDefinition* sim = registry.Find("simulator");
    ASSERT_NE(sim, nullptr);
    EXPECT_NE(sim->DriverType, DRIVER_SERIAL);
    // Every register of both has data types, so every tag can be bound.
    for (const ProtocolDefinition* d : {modbus, sim}) {
        ASSERT_FALSE(d->Registers.empty()) << d->Name;
        for (const auto& r : d->Registers)
            EXPECT_FALSE(r->DataTypes.empty()) << d->Name << " " << r->RegName;
    }
    // The simulator offers every type that simulated signals compute.
    const RegisterDef* analog = sim->FindRegister("Analog");
    ASSERT_NE(analog, nullptr);
    for (const char* type : {"VT_I2", "VT_I4", "VT_R4", "VT_R8", "VT_UI1"})
        EXPECT_NE(analog->FindDataType(type), nullptr) << type;
    EXPECT_NE(sim->FindRegister("Digital")->FindDataType("VT_BOOL"), nullptr);
    EXPECT_NE(sim->FindRegister("Text")->FindDataType("VT_BSTR"), nullptr);
}

}  // namespace
