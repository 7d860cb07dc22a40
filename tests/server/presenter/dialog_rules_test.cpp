// The rules of the driver list and of the serial, network and device dialogs, on a real
// document with real profile values in a temporary registry.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/types/codepage.h"
#include "server/app/server_strings.h"
#include "server/app/string_ids.h"
#include "server/files/protocol/protocol.h"
#include "server/model/doc.h"
#include "server/model/model.h"
#include "server/presenter/device_settings.h"
#include "server/presenter/driver_settings.h"
#include "tests/support/test_support.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Driver list, serial and network settings, device dialog

class RecordingPrompt : public Prompt {
public:
    // Answers each message with IDOK at once and records its id and flags in call order, so a test
    // can assert which messages came up. The text itself is not kept.
    int Show(UINT id, const std::string&, UINT flags) override {
        ids.push_back(id);
        // The parameter hides the member of the same name, so the member has to be reached through
        // this.
        this->flags.push_back(flags);
        return IDOK;
    }
    std::vector<UINT> ids;
    std::vector<UINT> flags;
};

// Looks the name up before registering, because SetUp runs for each test while the registry is
// reached through a shared Instance(). A definition already registered is returned as it is, so
// the type argument and the values below count only the first time a name is asked for.
ProtocolDefinition* Definition(const char* name, DWORD type) {
    if (ProtocolDefinition* known = ProtocolRegistry::Instance().Find(name))
        return known;
    auto definition = std::make_unique<ProtocolDefinition>();
    definition->Name = name;
    definition->DriverType = type;
    // The first entry of each list is what a new form proposes, here 9600 baud and no parity. The
    // tests select other values by index, so changing the order changes their results.
    definition->BaudRates = {"9600", "19200", "38400"};
    definition->DataBits = {"7", "8"};
    definition->StopBits = {"1", "2"};
    definition->Paritys = {"None", "Odd", "Even"};
    definition->FlowCtrls = {"None", "HardWare"};
    definition->DefaultIP = "127.0.0.1";
    definition->DefaultPort = 502;
    definition->DefaultTimeOuts = 300;
    return ProtocolRegistry::Instance().Append(std::move(definition));
}

// Gives each test its own document, temporary registry and recording prompt. The forms are filled
// and applied without windows: a helper builds a form, changes what the test needs and passes it
// to the matching Apply function.
class DialogRulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetProcessAnsiCodePage(CP_GBK);
        RegisterServerStrings();
        // TagTotal lives outside the fixture, so it is reset here and again in TearDown to keep
        // one test's count out of the next.
        TagTotal.Reset();
        serial = Definition("Modbus RTU", DRIVER_SERIAL);
        tcp = Definition("Alpha TCP", DRIVER_TCP);
        hidden = Definition("Broadcast", DRIVER_UDP);
        // The device dialog test relies on this: with the station hidden, the form has no station
        // number.
        hidden->StationVisible = FALSE;
        doc = std::make_unique<CDoc>();
        // The document and the DriverList objects of the tests share this prompt, so refusals from
        // either side land in the same list of ids.
        doc->SetPrompt(&prompt);
        profile = std::make_unique<tx::Profile>(u"Tarvex", u"Tarvex");
    }
    void TearDown() override {
        // The document goes first, so the counter ends at zero whatever its destruction does to
        // the count.
        doc.reset();
        TagTotal.Reset();
    }

    // Takes the proposed form, replaces only the name and applies it. The null driver means that a
    // new one is created; a refused name gives a null result and a recorded prompt.
    ODriver* AddSerial(const std::string& name) {
        SerialForm form = SerialForm::ForNew(*serial, *doc, *profile);
        form.Name = name;
        return ApplySerial(*doc, *serial, nullptr, form, *profile);
    }
    // The current driver must be set before the form is built, since a new device form takes its
    // driver from the document.
    ODevice* AddDevice(const std::string& name, ODriver* driver) {
        doc->CurrentDriver = driver;
        DeviceForm form = DeviceForm::ForNew(*doc, *profile);
        form.Name = name;
        return ApplyDevice(*doc, nullptr, form);
    }
    // Opens the serial settings and confirms them as proposed.
    DriverList::OpenSettings ConfirmProposal() {
        // One callback serves both adding and modifying: a null driver starts from the proposal,
        // an existing one from its stored values. It captures the fixture, so it must not outlive
        // the test.
        return [this](const ProtocolDefinition& protocol, ODriver* driver) {
            SerialForm form = driver ? SerialForm::ForDriver(protocol, *driver)
                                     : SerialForm::ForNew(protocol, *doc, *profile);
            return ApplySerial(*doc, protocol, driver, form, *profile);
        };
    }
    // The names come in the document's own order, which lets the tests check positions as well as
    // contents.
    std::vector<std::string> DriverNames() const {
        std::vector<std::string> names;
        for (const auto& d : doc->Drivers())
            names.push_back(d->DriverName);
        return names;
    }

    // Declared before the profile, so the profile is destroyed first, while the temporary registry
    // still exists.
    tx::test::TempRegistry registry;
    std::unique_ptr<tx::Profile> profile;
    RecordingPrompt prompt;
    ProtocolDefinition* serial = nullptr;
    ProtocolDefinition* tcp = nullptr;
    ProtocolDefinition* hidden = nullptr;
    std::unique_ptr<CDoc> doc;
};

TEST_F(DialogRulesTest, ProtocolPreselectionFollowsTheLastAdd) {
    std::vector<const ProtocolDefinition*> protocols = SortedProtocols();
    // At least three, since SetUp asks for three definitions; an exact count would break if others
    // were registered too. The assertion also protects the indexing below.
    ASSERT_GE(protocols.size(), 3u);
    for (size_t i = 1; i < protocols.size(); ++i)
        EXPECT_LE(CompareNames(protocols[i - 1]->Name, protocols[i]->Name), 0);
    // Reads the profile anew at each call, so it sees what Add has written in between. With
    // nothing stored it falls back to Modbus RTU, which is what the first expectation checks.
    auto remembered = [this] {
        return WideToMultiByte(
            profile->GetString(kDriversSection, kDriversProtocolKey, u"Modbus RTU"), CP_GBK);
    };
    EXPECT_EQ(protocols[PreselectedProtocol(protocols, remembered())], serial);

    // Add pressed and cancelled still remembers the protocol.
    DriverList list(*doc, prompt, *profile);
    // A callback that returns null stands for a cancelled settings dialog: Add reports false, yet
    // the protocol's name is stored.
    EXPECT_FALSE(list.Add(tcp, [](const ProtocolDefinition&, ODriver*) { return nullptr; }));
    EXPECT_EQ(protocols[PreselectedProtocol(protocols, remembered())], tcp);
    // An unknown name falls back to the first row, while an empty list has no row to select and
    // gives -1.
    EXPECT_EQ(PreselectedProtocol(protocols, "no such protocol"), 0);
    EXPECT_EQ(PreselectedProtocol({}, "Modbus RTU"), -1);

    EXPECT_FALSE(list.Add(nullptr, ConfirmProposal()));
    // Comparing the whole list also proves that the cancelled Add above showed no message.
    EXPECT_EQ(prompt.ids, (std::vector<UINT>{IDS_SELECT_PROTOCOL}));
}

TEST_F(DialogRulesTest, ProposedNamesCountAndRememberTheirPrefix) {
    // With nothing remembered and an empty document, the name is the built-in prefix followed by
    // the count, here 0.
    EXPECT_EQ(SerialForm::ForNew(*serial, *doc, *profile).Name, "Driver_0");
    EXPECT_EQ(DeviceForm::ForNew(*doc, *profile).Name, "Device_0");
    ASSERT_NE(AddSerial("Line 3"), nullptr);
    EXPECT_EQ(SerialForm::ForNew(*serial, *doc, *profile).Name, "Line1");
    EXPECT_EQ(NetForm::ForNew(*tcp, *doc, *profile).Name, "Line1");
    // A refused name is not remembered.
    EXPECT_EQ(AddSerial("line 3"), nullptr);
    EXPECT_EQ(prompt.ids, (std::vector<UINT>{IDS_DRIVER_NAME_DUP}));
    EXPECT_EQ(DriverNames(), (std::vector<std::string>{"Line 3"}));
    // The number and the separator before it are dropped. A name that starts with a digit has no
    // prefix left.
    EXPECT_EQ(NamePrefix("Pump-2"), "Pump");
    EXPECT_EQ(NamePrefix("7up"), "");
    // An empty prefix gives the built-in one again.
    EXPECT_EQ(ProposedName("", "Driver_", 4), "Driver_4");
}

TEST_F(DialogRulesTest, SerialSettingsMakeTheParameterPortNameAndCodes) {
    SerialForm form = SerialForm::ForNew(*serial, *doc, *profile);
    // The index counts from 0 while port names count from 1, so index 0 stands for COM1.
    EXPECT_EQ(form.PortIndex, 0u);
    EXPECT_EQ(form.TimeOut, 300u);
    EXPECT_EQ(form.BaudRates.Texts[form.BaudRates.Selected], "9600");
    EXPECT_EQ(form.Paritys.Texts[form.Paritys.Selected], "None");
    form.Name = "COM3 line";
    // Index 2 becomes port 3. The other selections are positions in the definition's lists: baud
    // rate 1 is 19200, data bits 1 is 8, stop bits 0 is 1 and parity 2 is Even, which together
    // make "Com:3,19200,8,1,Even".
    form.PortIndex = 2;
    form.BaudRates.Selected = 1;
    form.DataBits.Selected = 1;
    form.StopBits.Selected = 0;
    form.Paritys.Selected = 2;
    ODriver* driver = ApplySerial(*doc, *serial, nullptr, form, *profile);
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->Parameter, "Com:3,19200,8,1,Even");
    EXPECT_EQ(driver->Serial.PortName, "COM3:");
    // The driver stores codes, not the shown texts: one stop bit is code 0, although the parameter
    // string says 1. Even parity is code 2.
    EXPECT_EQ(driver->Serial.StopBit, 0);
    EXPECT_EQ(driver->Serial.Parity, 2);
    EXPECT_EQ(driver->Serial.BaudRate, 19200u);
    EXPECT_EQ(driver->Serial.FlowControl, 0u);
    EXPECT_EQ(driver->Protocol, serial);
    // Applying a new driver also makes it the current one, which a following device form depends
    // on.
    EXPECT_EQ(doc->CurrentDriver, driver);

    // Shown again as it was stored.
    SerialForm shown = SerialForm::ForDriver(*serial, *driver);
    // The way back turns stop bit code 0 into the text "1", parity code 2 into "Even" and port 3
    // into index 2.
    EXPECT_EQ(shown.StopBits.Texts[shown.StopBits.Selected], "1");
    EXPECT_EQ(shown.Paritys.Texts[shown.Paritys.Selected], "Even");
    EXPECT_EQ(shown.PortIndex, 2u);

    shown.MoreThan10 = true;
    shown.ComNum = 12;
    ASSERT_EQ(ApplySerial(*doc, *serial, driver, shown, *profile), driver);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check;
    // the values behind the port are not compared.
    EXPECT_EQ(driver->Parameter.rfind("Com:12,", 0), 0u) << driver->Parameter;
    EXPECT_EQ(driver->Serial.PortName, "\\\\.\\COM12");
    EXPECT_TRUE(driver->Serial.Block.MoreThan10);
    // Editing an existing driver must leave this mark set in its block, besides changing the
    // stored values.
    EXPECT_TRUE(driver->Serial.Block.Reconfigure);
}

TEST_F(DialogRulesTest, StoredSerialValuesOutsideTheChoicesAreKept) {
    ODriver* driver = AddSerial("Old");
    ASSERT_NE(driver, nullptr);
    // Neither 115200 nor 6 is in the definition's lists, while stop bit code 0 and parity code 1
    // do have matching entries.
    driver->Serial.BaudRate = 115200;
    driver->Serial.DataBit = 6;
    driver->Serial.StopBit = 0;
    driver->Serial.Parity = 1;
    SerialForm form = SerialForm::ForDriver(*serial, *driver);
    // The three defined baud rates plus the stored one, which is added as a choice and selected.
    // Without it, confirming the dialog unchanged would silently alter the driver.
    EXPECT_EQ(form.BaudRates.Texts.size(), 4u);
    EXPECT_EQ(form.BaudRates.Texts[form.BaudRates.Selected], "115200");
    EXPECT_EQ(form.DataBits.Texts[form.DataBits.Selected], "6");
    ASSERT_EQ(ApplySerial(*doc, *serial, driver, form, *profile), driver);
    EXPECT_EQ(driver->Serial.BaudRate, 115200u);
    EXPECT_EQ(driver->Serial.DataBit, 6);
    // The port is still the proposed index 0, so it prints as 1; stop bit code 0 prints as 1 and
    // parity code 1 as Odd.
    EXPECT_EQ(driver->Parameter, "Com:1,115200,6,1,Odd");
}

TEST_F(DialogRulesTest, CodesAndTextsMapBothWays) {
    // The stop bit codes are 0 for one bit and 2 for two, so a shown number must be converted
    // before it is stored.
    EXPECT_EQ(ShownStopBits(0), 1);
    EXPECT_EQ(ShownStopBits(2), 2);
    EXPECT_EQ(StopBitCode(1), 0);
    EXPECT_EQ(StopBitCode(2), 2);
    EXPECT_STREQ(ParityText(1), "Odd");
    // A code without a text of its own is shown as None.
    EXPECT_STREQ(ParityText(7), "None");
    EXPECT_EQ(ParityCode("none"), 0);
    EXPECT_EQ(ParityCode("ODD"), 1);
    // Texts compare without case, and anything other than None and Odd gets code 2, the one for
    // Even. An unexpected text is therefore not rejected here.
    EXPECT_EQ(ParityCode("Mark"), 2);
    EXPECT_STREQ(FlowText(1), "HardWare");
    EXPECT_EQ(FlowCode("NONE"), 0u);
    // Flow control has just two outcomes in these checks: None gives 0 and another text gives 1.
    EXPECT_EQ(FlowCode("XonXoff"), 1u);
    // The last entry equal without case wins; none equal selects the first.
    EXPECT_EQ(TextChoices({"None", "even", "Even"}, "EVEN").Selected, 2);
    EXPECT_EQ(TextChoices({"None", "Odd"}, "Space").Selected, 0);
    // A definition without parity choices keeps the stored parity instead of turning it Even.
    Choices kept = TextChoices({}, "None");
    // The stored text becomes the only choice of an otherwise empty list, so the selected index 0
    // stays valid.
    ASSERT_EQ(kept.Texts, (std::vector<std::string>{"None"}));
    EXPECT_EQ(kept.Selected, 0);
}

TEST_F(DialogRulesTest, TimeOutBoundsDifferForSerialAndNetwork) {
    long long value = 0;
    // The result is 0 for an accepted number and otherwise the id of the message to show. The same
    // 30 is below the serial minimum but within the network range.
    EXPECT_EQ(CheckWholeNumber("30", kSerialTimeOutMin, kSerialTimeOutMax, &value),
              IDS_PARSE_INTEGER_RANGE);
    EXPECT_EQ(CheckWholeNumber("30", kNetTimeOutMin, kNetTimeOutMax, &value), 0u);
    EXPECT_EQ(value, 30);
    // An empty text and exponent notation are not whole numbers. Blanks around the digits are
    // tolerated, and the upper bound itself is allowed.
    EXPECT_EQ(CheckWholeNumber("", 0, 10, &value), IDS_PARSE_INTEGER);
    EXPECT_EQ(CheckWholeNumber("1e3", 0, 10000, &value), IDS_PARSE_INTEGER);
    EXPECT_EQ(CheckWholeNumber(" 10000 ", 50, 10000, &value), 0u);
    // Twenty nines do not fit into a long long, so this is reported as no integer and not as a
    // range error.
    EXPECT_EQ(CheckWholeNumber("99999999999999999999", 50, 10000, &value), IDS_PARSE_INTEGER);
    // This local string hides the fixture's prompt. Only the two bounds are searched for, so the
    // wording of the message may change.
    std::string prompt = WholeNumberPrompt(IDS_PARSE_INTEGER_RANGE, 50, 10000);
    EXPECT_NE(prompt.find("50"), std::string::npos);
    EXPECT_NE(prompt.find("10000"), std::string::npos);
}

TEST_F(DialogRulesTest, NetworkSettingsDefaultsParameterAndProfile) {
    NetForm form = NetForm::ForNew(*tcp, *doc, *profile);
    EXPECT_EQ(form.IP, "127.0.0.1");
    EXPECT_EQ(form.Port, 502u);
    form.IP = "192.168.0.10";
    form.TimeOut = 30;
    ODriver* driver = ApplyNet(*doc, *tcp, nullptr, form, *profile);
    ASSERT_NE(driver, nullptr);
    // The parameter has no separator between the address and "Port:".
    EXPECT_EQ(driver->Parameter, "IP:192.168.0.10Port:502");
    EXPECT_EQ(driver->Net.TimeOut, 30u);
    // The block holds the port in network byte order, while Port in the form is in host order.
    EXPECT_EQ(driver->Net.Block.Remote.Port, htons(502));
    // The next network driver starts from the address entered.
    NetForm next = NetForm::ForNew(*tcp, *doc, *profile);
    EXPECT_EQ(next.IP, "192.168.0.10");
    // The address is remembered, but the name still counts on: one driver exists, so the number is
    // 1.
    EXPECT_EQ(next.Name, "Driver_1");

    // Address, port and timeout return to the definition's values; the name is left alone, as the
    // last check shows.
    next.RestoreDefaults(*tcp);
    EXPECT_EQ(next.IP, "127.0.0.1");
    EXPECT_EQ(next.Port, 502u);
    EXPECT_EQ(next.TimeOut, 300u);
    EXPECT_EQ(next.Name, "Driver_1");

    NetForm edit = NetForm::ForDriver(*driver);
    edit.Port = 1502;
    ASSERT_EQ(ApplyNet(*doc, *tcp, driver, edit, *profile), driver);
    EXPECT_EQ(driver->Parameter, "IP:192.168.0.10Port:1502");
    // As with a serial edit, changing an existing driver leaves a mark in its block, here
    // Reconnect.
    EXPECT_TRUE(driver->Net.Block.Reconnect);
}

TEST_F(DialogRulesTest, DeletingDriversMovesTheSelection) {
    DriverList list(*doc, prompt, *profile);
    EXPECT_FALSE(list.CanModify());
    // Without a selection, Delete and Modify both fail and show the same message, which is why the
    // id appears twice.
    EXPECT_FALSE(list.Delete());
    EXPECT_FALSE(list.Modify(ConfirmProposal()));
    EXPECT_EQ(prompt.ids,
              (std::vector<UINT>{IDS_SELECT_DRIVER_TO_MODIFY, IDS_SELECT_DRIVER_TO_MODIFY}));
    // Cleared so that the later check for an empty list covers the adding and deleting that
    // follow.
    prompt.ids.clear();

    // Each confirmed Add selects the new driver, so after three rounds the last row is selected.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(list.Add(serial, ConfirmProposal()));
    EXPECT_EQ(DriverNames(), (std::vector<std::string>{"Driver_0", "Driver_1", "Driver_2"}));
    EXPECT_EQ(list.Selected()->DriverName, "Driver_2");
    EXPECT_EQ(list.SelectedRow(), 2);

    // The first of three: the new first.
    list.Select(doc->Drivers()[0].get());
    // Rows 0, 1 and 2 become two rows; the selection stays at row 0, which is now Driver_1.
    ASSERT_TRUE(list.Delete());
    EXPECT_EQ(list.Selected()->DriverName, "Driver_1");
    EXPECT_EQ(list.SelectedRow(), 0);
    // The document's current driver has to follow the list, or new devices would be given a
    // deleted driver.
    EXPECT_EQ(doc->CurrentDriver, list.Selected());
    // Another: the one before it.
    list.Select(doc->Drivers()[1].get());
    // Row 1 is Driver_2 by now; deleting it moves the selection back to Driver_1 in row 0.
    ASSERT_TRUE(list.Delete());
    EXPECT_EQ(list.Selected()->DriverName, "Driver_1");
    // The only one: none, and closing tells to add one.
    ASSERT_TRUE(list.Delete());
    EXPECT_EQ(list.Selected(), nullptr);
    EXPECT_EQ(list.SelectedRow(), -1);
    EXPECT_EQ(doc->CurrentDriver, nullptr);
    EXPECT_FALSE(list.CanModify());
    EXPECT_TRUE(prompt.ids.empty());
    list.Close();
    EXPECT_EQ(prompt.ids, (std::vector<UINT>{IDS_ADD_DRIVER_FIRST}));
    // In message box flags the bits 0xF0 hold the icon, so the mask leaves the buttons out of the
    // comparison.
    EXPECT_EQ(prompt.flags.back() & 0xF0, MB_ICONEXCLAMATION);
}

TEST_F(DialogRulesTest, ADriverInUseIsNotDeletedAndItsRenameReachesItsDevices) {
    DriverList list(*doc, prompt, *profile);
    ASSERT_TRUE(list.Add(serial, ConfirmProposal()));
    ODriver* driver = list.Selected();
    ODevice* first = AddDevice("Pump1", driver);
    ODevice* second = AddDevice("Pump2", driver);
    ASSERT_TRUE(first && second);
    // Column 0 is the name, column 1 the protocol and column 2 the number of devices that use the
    // driver, here two.
    EXPECT_EQ(DriverList::CellText(*driver, 2), "2");
    EXPECT_EQ(DriverList::CellText(*driver, 1), "Modbus RTU");

    EXPECT_FALSE(list.Delete());
    // Two devices still refer to the driver, so Delete refuses with a message and leaves document
    // and selection unchanged.
    EXPECT_EQ(prompt.ids, (std::vector<UINT>{IDS_DRIVER_IN_USE}));
    EXPECT_EQ(doc->Drivers().size(), 1u);
    EXPECT_EQ(list.Selected(), driver);

    // The callback must pass on the driver it is given; with null in its place, ApplySerial would
    // create a second driver.
    EXPECT_TRUE(list.Modify([this](const ProtocolDefinition& protocol, ODriver* d) {
        SerialForm form = SerialForm::ForDriver(protocol, *d);
        form.Name = "Line A";
        return ApplySerial(*doc, protocol, d, form, *profile);
    }));
    EXPECT_EQ(driver->DriverName, "Line A");
    // Each device has a driver name field of its own, so a rename has to be written to all devices
    // of that driver.
    EXPECT_EQ(first->DriverName, "Line A");
    EXPECT_EQ(second->DriverName, "Line A");
    EXPECT_EQ(DriverList::CellText(*driver, 0), "Line A");
}

TEST_F(DialogRulesTest, DeviceDialogTakesStationAndScanTimeFromTheDefinition) {
    ODriver* rtu = AddSerial("RTU");
    doc->CurrentDriver = rtu;
    DeviceForm form = DeviceForm::ForNew(*doc, *profile);
    EXPECT_EQ(form.Driver, rtu);
    EXPECT_TRUE(form.StationEnabled);
    // Definition() sets no station limits, so 1 and 253 are defaults from outside the fixture. The
    // scan time of 300 equals the definition's timeout.
    EXPECT_EQ(form.Station, 1u);
    EXPECT_EQ(form.StationMax, 253u);
    EXPECT_EQ(form.ScanTime, 300u);
    EXPECT_TRUE(form.IsPacket);
    form.Station = 17;
    ODevice* device = ApplyDevice(*doc, nullptr, form);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->Address, 17u);
    EXPECT_EQ(device->DriverName, "RTU");
    EXPECT_EQ(rtu->UseCount, 1);
    EXPECT_EQ(doc->Selection, device);

    // A definition that hides the station stores address 0.
    NetForm net = NetForm::ForNew(*hidden, *doc, *profile);
    net.Name = "Broadcast";
    ODriver* udp = ApplyNet(*doc, *hidden, nullptr, net, *profile);
    ASSERT_NE(udp, nullptr);
    // ApplyNet has made the new driver current, so the form picks it up without the test setting
    // it.
    DeviceForm quiet = DeviceForm::ForNew(*doc, *profile);
    EXPECT_EQ(quiet.Driver, udp);
    EXPECT_FALSE(quiet.StationEnabled);
    // A hidden station is an absent value in the form, not a zero; the zero appears only in the
    // stored device.
    EXPECT_FALSE(quiet.Station.has_value());
    EXPECT_EQ(quiet.Name, "Device_1");
    ODevice* silent = ApplyDevice(*doc, nullptr, quiet);
    ASSERT_NE(silent, nullptr);
    EXPECT_EQ(silent->Address, 0u);

    // Moving the first device to the other driver counts both drivers' use.
    DeviceForm moved = DeviceForm::ForDevice(*device);
    EXPECT_EQ(moved.Station, 17u);
    moved.Driver = udp;
    ASSERT_EQ(ApplyDevice(*doc, device, moved), device);
    // The counts go from one device each to 0 and 2. If the old driver were not counted down, it
    // could never be deleted.
    EXPECT_EQ(rtu->UseCount, 0);
    EXPECT_EQ(udp->UseCount, 2);
    EXPECT_EQ(device->DriverName, "Broadcast");
}

TEST_F(DialogRulesTest, DuplicateAndEmptyDeviceNamesAreRefused) {
    ODriver* rtu = AddSerial("RTU");
    ASSERT_NE(AddDevice("Device_1", rtu), nullptr);
    DeviceForm form = DeviceForm::ForNew(*doc, *profile);
    // The proposal is only prefix plus count: one device exists, so it is "Device_1" again,
    // although that name is taken. Uniqueness is checked when the form is applied.
    EXPECT_EQ(form.Name, "Device_1");
    EXPECT_EQ(ApplyDevice(*doc, nullptr, form), nullptr);
    EXPECT_EQ(prompt.ids, (std::vector<UINT>{IDS_DEVICE_NAME_DUP}));
    form.Name.clear();
    EXPECT_EQ(ApplyDevice(*doc, nullptr, form), nullptr);
    EXPECT_EQ(prompt.ids.back(), IDS_DEVICE_NAME_EMPTY);
    // Both refusals must leave nothing behind, neither a device nor a raised use count.
    EXPECT_EQ(doc->Devices().size(), 1u);
    EXPECT_EQ(rtu->UseCount, 1);
}

}  // namespace
