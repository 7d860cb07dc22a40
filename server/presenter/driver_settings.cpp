/*
 * Moves driver settings between three places: protocol definitions and profile entries, the forms
 * a dialog edits, and the drivers held by the document. ForNew and ForDriver turn stored numbers
 * into choice lists with a selection; ApplySerial and ApplyNet turn an accepted form back into
 * codes and a Parameter text, then edit the given driver or hand a new one to the document.
 * DriverList keeps the selection and runs these steps through a callback that opens the dialog.
 * The Apply functions write to the profile after the document has accepted the change, so a
 * refused name leaves the remembered values alone.
 */
#include "server/presenter/driver_settings.h"

#include <algorithm>

#include "platform/types/codepage.h"
#include "server/app/string_ids.h"
#include "server/files/protocol/protocol.h"
#include "server/model/doc.h"
#include "server/model/model.h"

namespace {

// The profile works in UTF-16 while names here are GBK bytes, so the fallback is widened on the
// way in and the result narrowed on the way out.
std::string ProfileText(const tx::Profile& profile, std::u16string_view section,
                        std::u16string_view key, const std::string& fallback = {}) {
    std::u16string text = profile.GetString(section, key, MultiByteToWide(fallback, CP_GBK));
    return WideToMultiByte(text, CP_GBK);
}

void WriteProfileText(const tx::Profile& profile, std::u16string_view section,
                      std::u16string_view key, std::string_view text) {
    profile.WriteString(section, key, MultiByteToWide(text, CP_GBK));
}

// Uses the comparison that SortedProtocols sorts by, so equality and list order agree on letter
// case.
bool EqualNoCase(std::string_view a, std::string_view b) {
    return CompareNames(a, b) == 0;
}

// Changes the first occurrence only and leaves a text without the placeholder as it is.
void Replace(std::string& text, std::string_view what, std::string_view with) {
    size_t at = text.find(what);
    if (at != std::string::npos)
        text.replace(at, what.size(), with);
}

// The driver name prefix is remembered after every successful OK of a settings dialog.
void RememberPrefix(const tx::Profile& profile, const std::string& name) {
    // A name such as "1st" has an empty prefix; ProposedName then goes back to its fallback.
    WriteProfileText(profile, kDriverNameSection, kDefaultNameKey, NamePrefix(name));
}

// The driver's present settings, which an edit starts from.
DriverSettings SettingsOf(const ODriver& driver) {
    // An edit hands over the whole set, so a field left out here would reach EditDriver with its
    // default value. The serial dialog relies on this to keep the Net values, and the network
    // dialog to keep the Serial ones.
    DriverSettings settings;
    settings.DriverName = driver.DriverName;
    settings.Parameter = driver.Parameter;
    settings.Serial.PortName = driver.Serial.PortName;
    settings.Serial.TimeOut = driver.Serial.TimeOut;
    settings.Serial.BaudRate = driver.Serial.BaudRate;
    settings.Serial.DataBit = driver.Serial.DataBit;
    settings.Serial.Parity = driver.Serial.Parity;
    settings.Serial.FlowControl = driver.Serial.FlowControl;
    settings.Serial.StopBit = driver.Serial.StopBit;
    settings.Serial.Block.MoreThan10 = driver.Serial.Block.MoreThan10;
    settings.Serial.Block.ComNum = driver.Serial.Block.ComNum;
    settings.Serial.Block.Ports = driver.Serial.Block.Ports;
    settings.Net.TimeOut = driver.Net.TimeOut;
    settings.Net.IP = driver.Net.IP;
    settings.Net.Port = driver.Net.Port;
    return settings;
}

const std::string& SelectedText(const Choices& choices) {
    // The result is a reference, so the empty case needs a string that outlives the call. For a
    // valid selection the reference lasts as long as the Choices it came from.
    static const std::string none;
    if (choices.Selected < 0 || choices.Selected >= static_cast<int>(choices.Texts.size()))
        return none;
    return choices.Texts[static_cast<size_t>(choices.Selected)];
}

}  // namespace

std::string ProposedName(const std::string& prefix, const std::string& fallback, size_t count) {
    // Prefix "Pump" with 3 drivers gives "Pump3"; an empty prefix gives "Driver_3". The count does
    // not prove the name free: the document checks for duplicates on OK.
    return (prefix.empty() ? fallback : prefix) + std::to_string(count);
}

std::string ProposedDriverName(const tx::Profile& profile, size_t driverCount) {
    return ProposedName(ProfileText(profile, kDriverNameSection, kDefaultNameKey), "Driver_",
                        driverCount);
}

std::string ProposedDeviceName(const tx::Profile& profile, size_t deviceCount) {
    return ProposedName(ProfileText(profile, kDeviceNameSection, kDefaultNameKey), "Device_",
                        deviceCount);
}

std::string NamePrefix(std::string_view name) {
    // "Pump-A3" gives "Pump". The underscore is not in the set, so "Driver_12" gives "Driver_" and
    // the next proposal keeps its form. Without a match, end is npos and substr returns the whole
    // name.
    size_t end = name.find_first_of("0123456789 -*&%$#@!~+");
    return std::string(name.substr(0, end));
}

// The pointers are borrowed from the registry, which keeps owning the definitions.
std::vector<const ProtocolDefinition*> SortedProtocols() {
    std::vector<const ProtocolDefinition*> protocols;
    for (const auto& definition : ProtocolRegistry::Instance().Definitions())
        protocols.push_back(definition.get());
    // A stable sort keeps names that differ only in case in registry order, which also settles
    // which of them PreselectedProtocol finds first.
    std::stable_sort(protocols.begin(), protocols.end(),
                     [](auto* a, auto* b) { return CompareNames(a->Name, b->Name) < 0; });
    return protocols;
}

int PreselectedProtocol(const std::vector<const ProtocolDefinition*>& protocols,
                        std::string_view remembered) {
    if (protocols.empty())
        return -1;
    for (size_t i = 0; i < protocols.size(); ++i) {
        if (EqualNoCase(protocols[i]->Name, remembered))
            return static_cast<int>(i);
    }
    // A remembered name that is no longer in the list, or none at all, selects the first row.
    return 0;
}

WORD ShownStopBits(WORD code) {
    return code == 0 ? 1 : code;
}

// Undoes ShownStopBits: code 0 is shown as 1 and stored as 0 again, while 2 passes unchanged both
// ways.
WORD StopBitCode(WORD shown) {
    return shown == 1 ? 0 : shown;
}

const char* ParityText(WORD code) {
    return code == 1 ? "Odd" : code == 2 ? "Even" : "None";
}

WORD ParityCode(std::string_view text) {
    if (EqualNoCase(text, "None"))
        return 0;
    // Any text other than "None" and "Odd" counts as 2, whatever its wording.
    return EqualNoCase(text, "Odd") ? 1 : 2;
}

const char* FlowText(DWORD code) {
    return code == 1 ? "HardWare" : "None";
}

DWORD FlowCode(std::string_view text) {
    // Any text but "None" means 1, so a definition may word its hardware choice differently.
    return EqualNoCase(text, "None") ? 0 : 1;
}

std::string SerialPortName(bool moreThan10, DWORD comNum, DWORD portIndex) {
    // Windows opens ports from COM10 upwards only by their device-namespace name. ComNum 12 gives
    // \\.\COM12, while portIndex 0 gives "COM1:", because the index counts from zero.
    if (moreThan10)
        return "\\\\.\\COM" + std::to_string(comNum);
    return "COM" + std::to_string(portIndex + 1) + ":";
}

std::string SerialParameter(DWORD portNumber, std::string_view baud, std::string_view dataBits,
                            std::string_view stopBits, std::string_view parity) {
    // Port 3 with the texts 9600, 8, 1 and None gives "Com:3,9600,8,1,None". The parts are the
    // texts as shown, not the stored codes.
    std::string text = "Com:" + std::to_string(portNumber);
    for (std::string_view part : {baud, dataBits, stopBits, parity}) {
        text += ',';
        text += part;
    }
    return text;
}

std::string NetParameter(std::string_view ip, DWORD port) {
    return "IP:" + std::string(ip) + "Port:" + std::to_string(port);
}

DWORD ChoiceValue(std::string_view text) {
    DWORD value = 0;
    // For "9600 bps" the value grows 9, 96, 960, 9600 and stops at the space. A text that starts
    // with another character gives 0.
    for (char ch : text) {
        if (ch < '0' || ch > '9')
            break;
        value = value * 10 + static_cast<DWORD>(ch - '0');
    }
    return value;
}

Choices NumericChoices(const std::vector<std::string>& texts, DWORD value) {
    // Works on a copy, so an added value never gets into the protocol's own list.
    Choices choices{texts, -1};
    for (size_t i = 0; i < texts.size(); ++i) {
        if (ChoiceValue(texts[i]) == value) {
            choices.Selected = static_cast<int>(i);
            return choices;
        }
    }
    // Value 19200 against "4800" and "9600" is appended as a third entry and Selected becomes 2.
    // Without this, pressing OK on an unchanged form would alter the driver.
    choices.Texts.push_back(std::to_string(value));
    choices.Selected = static_cast<int>(choices.Texts.size()) - 1;
    return choices;
}

Choices TextChoices(const std::vector<std::string>& texts, std::string_view text) {
    // A definition without choices keeps the text as its only one rather than losing it.
    if (texts.empty())
        return text.empty() ? Choices{} : Choices{{std::string(text)}, 0};
    // Unlike NumericChoices, an unmatched text is not added: the selection stays on the first
    // entry.
    Choices choices{texts, 0};
    for (size_t i = 0; i < texts.size(); ++i) {
        if (EqualNoCase(texts[i], text))
            choices.Selected = static_cast<int>(i);
    }
    return choices;
}

UINT CheckWholeNumber(std::string_view text, long long minimum, long long maximum,
                      long long* value) {
    size_t begin = text.find_first_not_of(' ');
    size_t end = text.find_last_not_of(' ');
    // Covers empty and all-blank text, and must come before substr, which throws when its start is
    // npos. Only spaces are trimmed; a tab fails the digit test below.
    if (begin == std::string_view::npos)
        return IDS_PARSE_INTEGER;
    text = text.substr(begin, end - begin + 1);
    bool negative = !text.empty() && text[0] == '-';
    if (negative || (!text.empty() && text[0] == '+'))
        text.remove_prefix(1);
    // One sign has been removed by now, so a lone "-" is empty here and "--5" still holds a
    // non-digit. Twelve digits at most keep the sum below 10^12, far from overflowing long long.
    // Leading zeros count towards the twelve, and a longer text gets the integer prompt, not the
    // range prompt.
    if (text.empty() || text.size() > 12 ||
        text.find_first_not_of("0123456789") != std::string_view::npos)
        return IDS_PARSE_INTEGER;
    long long number = 0;
    for (char ch : text)
        number = number * 10 + (ch - '0');
    if (negative)
        number = -number;
    // With limits 0 and 65535, "70000" is a proper number but gets the range prompt. *value is
    // written only on success, so a caller's earlier value survives a failed check.
    if (number < minimum || number > maximum)
        return IDS_PARSE_INTEGER_RANGE;
    *value = number;
    return 0;
}

std::string WholeNumberPrompt(UINT id, long long minimum, long long maximum) {
    std::string text = ServerText(id);
    // The inserted numbers contain no percent sign, so the first replacement cannot create a false
    // "%2" for the second.
    Replace(text, "%1", std::to_string(minimum));
    Replace(text, "%2", std::to_string(maximum));
    return text;
}

SerialForm SerialForm::ForNew(const ProtocolDefinition& protocol, const CDoc& doc,
                              const tx::Profile& profile) {
    SerialForm form;
    form.Name = ProposedDriverName(profile, doc.Drivers().size());
    // The stored number is a zero-based index: 0 to 8 stand for COM1 to COM9. Anything outside, as
    // after a hand edit of the profile, falls back to COM1. MoreThan10 and ComNum keep their field
    // defaults.
    int port = profile.GetInt(kSerialSection, kComPortKey, 0);
    form.PortIndex = port >= 0 && port < kSerialPortChoices ? static_cast<DWORD>(port) : 0;
    form.TimeOut = protocol.DefaultTimeOuts;
    // The definition's defaults are texts, so they are compared by value; a default missing from
    // its list is added and selected.
    form.BaudRates = NumericChoices(protocol.BaudRates, ChoiceValue(protocol.DefaultBaudRate));
    form.DataBits = NumericChoices(protocol.DataBits, ChoiceValue(protocol.DefaultDataBit));
    form.StopBits = NumericChoices(protocol.StopBits, ChoiceValue(protocol.DefaultStopBit));
    form.Paritys = TextChoices(protocol.Paritys, protocol.DefaultParity);
    form.FlowCtrls = TextChoices(protocol.FlowCtrls, protocol.DefaultFlowCtrl);
    return form;
}

SerialForm SerialForm::ForDriver(const ProtocolDefinition& protocol, const ODriver& driver) {
    SerialForm form;
    const SerialLink& link = driver.Serial;
    form.Name = driver.DriverName;
    // Ports is unsigned, so the upper bound is the only check needed before it serves as an index.
    form.PortIndex =
        link.Block.Ports < static_cast<DWORD>(kSerialPortChoices) ? link.Block.Ports : 0;
    form.MoreThan10 = link.Block.MoreThan10 != FALSE;
    form.ComNum = link.Block.ComNum;
    form.TimeOut = link.TimeOut;
    form.BaudRates = NumericChoices(protocol.BaudRates, link.BaudRate);
    form.DataBits = NumericChoices(protocol.DataBits, link.DataBit);
    // The code must be translated first: a raw 0 would match no entry and appear as an extra
    // choice "0".
    form.StopBits = NumericChoices(protocol.StopBits, ShownStopBits(link.StopBit));
    form.Paritys = TextChoices(protocol.Paritys, ParityText(link.Parity));
    form.FlowCtrls = TextChoices(protocol.FlowCtrls, FlowText(link.FlowControl));
    return form;
}

NetForm NetForm::ForNew(const ProtocolDefinition& protocol, const CDoc& doc,
                        const tx::Profile& profile) {
    NetForm form;
    form.Name = ProposedDriverName(profile, doc.Drivers().size());
    // The address and port last accepted win over the definition's defaults; the time-out comes
    // from the definition each time.
    form.IP = ProfileText(profile, kNetworkSection, kIPAddressKey, protocol.DefaultIP);
    form.Port = static_cast<DWORD>(
        profile.GetInt(kNetworkSection, kPortNumKey, static_cast<int>(protocol.DefaultPort)));
    form.TimeOut = protocol.DefaultTimeOuts;
    return form;
}

NetForm NetForm::ForDriver(const ODriver& driver) {
    NetForm form;
    form.Name = driver.DriverName;
    form.IP = driver.Net.IP;
    form.Port = driver.Net.Port;
    form.TimeOut = driver.Net.TimeOut;
    return form;
}

void NetForm::RestoreDefaults(const ProtocolDefinition& protocol) {
    IP = protocol.DefaultIP;
    Port = protocol.DefaultPort;
    TimeOut = protocol.DefaultTimeOuts;
}

ODriver* ApplySerial(CDoc& doc, const ProtocolDefinition& protocol, ODriver* driver,
                     const SerialForm& form, const tx::Profile& profile) {
    // A new driver starts from default settings, an existing one from its present values, so
    // whatever the form does not cover is preserved.
    DriverSettings settings;
    if (driver)
        settings = SettingsOf(*driver);
    settings.DriverName = form.Name;
    // An alias, not a copy: the assignments below land in settings, which EditDriver receives.
    SerialLink& serial = settings.Serial;
    serial.Block.MoreThan10 = form.MoreThan10 ? TRUE : FALSE;
    serial.Block.ComNum = form.ComNum;
    serial.Block.Ports = form.PortIndex;
    serial.PortName = SerialPortName(form.MoreThan10, form.ComNum, form.PortIndex);
    // Must name the same port as PortName: PortIndex 2 gives "COM3:" there and 3 here.
    DWORD portNumber = form.MoreThan10 ? form.ComNum : form.PortIndex + 1;
    // These texts are used twice, unchanged in Parameter and converted into the numeric fields.
    // For one stop bit Parameter therefore shows 1 while StopBit holds 0.
    const std::string& baud = SelectedText(form.BaudRates);
    const std::string& dataBits = SelectedText(form.DataBits);
    const std::string& stopBits = SelectedText(form.StopBits);
    const std::string& parity = SelectedText(form.Paritys);
    settings.Parameter = SerialParameter(portNumber, baud, dataBits, stopBits, parity);
    serial.BaudRate = ChoiceValue(baud);
    serial.DataBit = static_cast<WORD>(ChoiceValue(dataBits));
    serial.StopBit = StopBitCode(static_cast<WORD>(ChoiceValue(stopBits)));
    serial.Parity = ParityCode(parity);
    serial.FlowControl = FlowCode(SelectedText(form.FlowCtrls));
    serial.TimeOut = form.TimeOut;

    ODriver* result = driver;
    if (driver) {
        // Replaces the settings under the port lock and closes the port for reopening.
        if (!doc.EditDriver(*driver, settings))
            return nullptr;
    } else {
        auto created = std::make_unique<ODriver>();
        // The driver keeps the address of the definition, so the definition must outlive it.
        created->Protocol = &protocol;
        created->DriverName = settings.DriverName;
        created->Parameter = settings.Parameter;
        created->Serial.PortName = serial.PortName;
        created->Serial.TimeOut = serial.TimeOut;
        created->Serial.BaudRate = serial.BaudRate;
        created->Serial.DataBit = serial.DataBit;
        created->Serial.Parity = serial.Parity;
        created->Serial.FlowControl = serial.FlowControl;
        created->Serial.StopBit = serial.StopBit;
        created->Serial.Block.MoreThan10 = serial.Block.MoreThan10;
        created->Serial.Block.ComNum = serial.Block.ComNum;
        created->Serial.Block.Ports = serial.Block.Ports;
        created->Serial.Block.Reconfigure = TRUE;
        // Taken before AddDriver, which gets the unique_ptr itself and may leave it empty. The
        // pointer is returned only once the document has accepted the driver.
        result = created.get();
        if (!doc.AddDriver(created))
            return nullptr;
    }
    RememberPrefix(profile, form.Name);
    return result;
}

ODriver* ApplyNet(CDoc& doc, const ProtocolDefinition& protocol, ODriver* driver,
                  const NetForm& form, const tx::Profile& profile) {
    ODriver* result = driver;
    if (driver) {
        // The form has no serial fields, so the existing ones are carried over from the driver.
        DriverSettings settings = SettingsOf(*driver);
        settings.DriverName = form.Name;
        settings.Parameter = NetParameter(form.IP, form.Port);
        settings.Net.IP = form.IP;
        settings.Net.Port = form.Port;
        settings.Net.TimeOut = form.TimeOut;
        if (!doc.EditDriver(*driver, settings))
            return nullptr;
    } else {
        auto created = std::make_unique<ODriver>();
        created->Protocol = &protocol;
        created->DriverName = form.Name;
        created->Parameter = NetParameter(form.IP, form.Port);
        created->Net.SetIP(form.IP);
        created->Net.SetPort(form.Port);
        created->Net.TimeOut = form.TimeOut;
        created->Net.Block.Reconnect = TRUE;
        result = created.get();
        // The driver is filled in completely before this call, which hands it to the document.
        if (!doc.AddDriver(created))
            return nullptr;
    }
    // Edits are remembered as well as additions, so the next new network driver starts with this
    // address and port.
    WriteProfileText(profile, kNetworkSection, kIPAddressKey, form.IP);
    profile.WriteInt(kNetworkSection, kPortNumKey, static_cast<int>(form.Port));
    RememberPrefix(profile, form.Name);
    return result;
}

// Holds references, so the document, prompt and profile must outlive the list.
DriverList::DriverList(CDoc& doc, Prompt& prompt, const tx::Profile& profile)
    : doc_(doc), prompt_(prompt), profile_(profile) {}

bool DriverList::CanModify() const {
    return !doc_.Drivers().empty();
}

int DriverList::SelectedRow() {
    const auto& drivers = doc_.Drivers();
    if (drivers.empty())
        doc_.CurrentDriver = nullptr;
    // Compares addresses without dereferencing selected_, so a driver that has left the document
    // simply gives -1. In a list that still has drivers, CurrentDriver then stays as it was.
    for (size_t i = 0; i < drivers.size(); ++i) {
        if (drivers[i].get() == selected_) {
            doc_.CurrentDriver = selected_;
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool DriverList::Add(const ProtocolDefinition* protocol, const OpenSettings& open) {
    if (!protocol) {
        Message(IDS_SELECT_PROTOCOL, MB_OK);
        return false;
    }
    ODriver* added = nullptr;
    // Types above DRIVER_UDP have no settings dialog here; added stays null and the call ends like
    // a cancel.
    if (protocol->DriverType <= DRIVER_UDP)
        added = open(*protocol, nullptr);
    // The callback has already put the driver into the document; what remains is to select it and
    // mark the document as modified.
    if (added) {
        selected_ = added;
        doc_.CurrentDriver = added;
        doc_.SetModifiedFlag(true);
    }
    // Written even after a cancel, so the protocol chosen last can be preselected next time.
    WriteProfileText(profile_, kDriversSection, kDriversProtocolKey, protocol->Name);
    return added != nullptr;
}

bool DriverList::Modify(const OpenSettings& open) {
    if (!selected_) {
        Message(IDS_SELECT_DRIVER_TO_MODIFY, MB_OK);
        return false;
    }
    // Gives up without a message, before the protocol is dereferenced for the callback.
    if (!selected_->Protocol || selected_->Protocol->DriverType > DRIVER_UDP)
        return false;
    // The result serves only as yes or no: an edit changes the driver in place, so selected_ stays
    // valid.
    if (!open(*selected_->Protocol, selected_))
        return false;
    doc_.SetModifiedFlag(true);
    return true;
}

bool DriverList::Delete() {
    if (!selected_) {
        Message(IDS_SELECT_DRIVER_TO_MODIFY, MB_OK);
        return false;
    }
    // The document refuses a driver in use with 63040 and chooses the driver that follows.
    if (!doc_.DeleteDriver(selected_))
        return false;
    // The old pointer must not be kept once its driver is deleted; the document's choice may be
    // null when none is left.
    selected_ = doc_.CurrentDriver;
    return true;
}

void DriverList::Close() {
    // Only informs: the answer is ignored and closing goes on.
    if (doc_.Drivers().empty())
        Message(IDS_ADD_DRIVER_FIRST, MB_OK | MB_ICONEXCLAMATION);
}

std::string DriverList::CellText(const ODriver& driver, int column) {
    switch (column) {
        case 0:
            return driver.DriverName;
        case 1:
            // A driver may have no protocol, and then the cell stays empty.
            return driver.Protocol ? driver.Protocol->Name : std::string();
        case 2:
            // The count is read atomically, so the cell shows its value at this moment.
            return std::to_string(driver.UseCount.load());
        case 3:
            return driver.Parameter;
        default:
            return {};
    }
}

int DriverList::Message(UINT id, UINT flags) {
    return prompt_.Show(id, ServerText(id), flags);
}
