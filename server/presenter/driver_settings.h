// The rules of the driver list and of the serial and network settings dialogs: proposed
// names and their remembered prefix, the protocol preselection, the Parameter texts, the codes
// of stop bits, parity and flow control, the port name, and the add, modify and delete flows
// with their messages. The dialogs (server/ui/driver_dialogs.h) show what these decide.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/profile/profile.h"
#include "platform/types/wintypes.h"

class CDoc;
class ODriver;
class Prompt;
struct ProtocolDefinition;

// Profile sections and keys the dialogs remember their choices under.
inline constexpr const char16_t* kDriversSection = u"Drivers";
inline constexpr const char16_t* kDriversProtocolKey = u"Name";
inline constexpr const char16_t* kDriverNameSection = u"DriverName";
inline constexpr const char16_t* kDeviceNameSection = u"Device";
inline constexpr const char16_t* kDefaultNameKey = u"DefaultName";
inline constexpr const char16_t* kSerialSection = u"SerialPort";
inline constexpr const char16_t* kComPortKey = u"ComPort";
inline constexpr const char16_t* kNetworkSection = u"NetWork";
inline constexpr const char16_t* kIPAddressKey = u"IPAddress";
inline constexpr const char16_t* kPortNumKey = u"PortNum";

// Limits of the settings fields.
inline constexpr int kNameMaxChars = 128;
inline constexpr int kSerialTimeOutMin = 50, kSerialTimeOutMax = 10000;
inline constexpr int kNetTimeOutMin = 20, kNetTimeOutMax = 10000;
inline constexpr int kComNumMin = 10, kComNumMax = 1024;
inline constexpr int kIPMaxChars = 15;
// A port number must fit the 16 bits of the remote address.
inline constexpr int kNetPortMax = 65535;
inline constexpr int kSerialPortChoices = 9;  // COM1 to COM9

// A proposed name: the remembered prefix ("" gives `fallback`) followed by `count`.
std::string ProposedName(const std::string& prefix, const std::string& fallback, size_t count);
// The proposed name of a new driver or device from the profile (GBK).
std::string ProposedDriverName(const tx::Profile& profile, size_t driverCount);
std::string ProposedDeviceName(const tx::Profile& profile, size_t deviceCount);
// The leading part of a name before the first of "0123456789 -*&%$#@!~+".
std::string NamePrefix(std::string_view name);

// The protocol definitions sorted by name (without case), and the index of the one to
// preselect: the first named `remembered` (without case), else 0; -1 for an empty list.
std::vector<const ProtocolDefinition*> SortedProtocols();
int PreselectedProtocol(const std::vector<const ProtocolDefinition*>& protocols,
                        std::string_view remembered);

// The codes of the serial link and the texts the dialog shows for them.
WORD ShownStopBits(WORD code);      // 0 (one stop bit) is shown as 1
WORD StopBitCode(WORD shown);       // 1 is stored as 0
const char* ParityText(WORD code);  // 1 Odd, 2 Even, else None
WORD ParityCode(std::string_view text);
const char* FlowText(DWORD code);  // 1 HardWare, else None
DWORD FlowCode(std::string_view text);

// "COM%d:" with index + 1, or the device-namespace name of COM<comNum>.
std::string SerialPortName(bool moreThan10, DWORD comNum, DWORD portIndex);
// "Com:<port>,<baud>,<data>,<stop>,<parity>".
std::string SerialParameter(DWORD portNumber, std::string_view baud, std::string_view dataBits,
                            std::string_view stopBits, std::string_view parity);
// "IP:<ip>Port:<port>".
std::string NetParameter(std::string_view ip, DWORD port);

// A list of numeric choices with the entry to select: the first whose decimal value equals
// `value`; when none does, the value is added as a choice of its own so that it is kept.
struct Choices {
    std::vector<std::string> Texts;
    int Selected = -1;
};
Choices NumericChoices(const std::vector<std::string>& texts, DWORD value);
// A list of text choices: the last entry equal to `text` without case, else the first; an
// empty list gets `text` as its only choice.
Choices TextChoices(const std::vector<std::string>& texts, std::string_view text);
// The decimal value of a choice's text (its leading digits, 0 for none).
DWORD ChoiceValue(std::string_view text);

// A whole-number field check: 0 when `text` is a whole number within [minimum, maximum]
// (stored in *value), else the id of the prompt to show (IDS_PARSE_INTEGER or
// IDS_PARSE_INTEGER_RANGE, whose %1 and %2 are the limits).
UINT CheckWholeNumber(std::string_view text, long long minimum, long long maximum,
                      long long* value);
// The prompt text of a failed check, with the limits filled in (UTF-8).
std::string WholeNumberPrompt(UINT id, long long minimum, long long maximum);

// The serial settings dialog's fields.
struct SerialForm {
    std::string Name;
    DWORD PortIndex = 0;
    bool MoreThan10 = false;
    DWORD ComNum = 10;
    DWORD TimeOut = 0;
    Choices BaudRates, DataBits, StopBits, Paritys, FlowCtrls;

    // A new driver: the proposed name, the remembered port, the definition's defaults.
    static SerialForm ForNew(const ProtocolDefinition& protocol, const CDoc& doc,
                             const tx::Profile& profile);
    // An existing driver's settings.
    static SerialForm ForDriver(const ProtocolDefinition& protocol, const ODriver& driver);
};

// The network settings dialog's fields.
struct NetForm {
    std::string Name;
    std::string IP;
    DWORD Port = 0;
    DWORD TimeOut = 0;

    static NetForm ForNew(const ProtocolDefinition& protocol, const CDoc& doc,
                          const tx::Profile& profile);
    static NetForm ForDriver(const ODriver& driver);
    // "默认设置": the definition's IP, port and time-out; the name is kept.
    void RestoreDefaults(const ProtocolDefinition& protocol);
};

// OK in a settings dialog, after its fields passed their checks. `driver` null creates a new
// driver bound to `protocol` and inserts it; otherwise the driver is changed. A duplicate name
// is told by the document (63021) and gives null, with the model unchanged. On success the
// name prefix (and for the network the address and port) are remembered.
ODriver* ApplySerial(CDoc& doc, const ProtocolDefinition& protocol, ODriver* driver,
                     const SerialForm& form, const tx::Profile& profile);
ODriver* ApplyNet(CDoc& doc, const ProtocolDefinition& protocol, ODriver* driver,
                  const NetForm& form, const tx::Profile& profile);

// The driver list: the selected driver and the add, modify, delete and close flows.
class DriverList {
public:
    // Opens the settings dialog of a protocol for a driver (null: a new one); returns the new
    // or changed driver on OK, null on cancel.
    using OpenSettings = std::function<ODriver*(const ProtocolDefinition&, ODriver*)>;

    DriverList(CDoc& doc, Prompt& prompt, const tx::Profile& profile);

    ODriver* Selected() const { return selected_; }
    // The row whose state changed last.
    void Select(ODriver* driver) { selected_ = driver; }
    // "修改..." and "删除" are enabled only while the document has drivers.
    bool CanModify() const;
    // Makes the selected driver the document's current driver (none when no driver is left);
    // returns the row to select, -1 for none.
    int SelectedRow();

    // Each returns true when the model changed (the list is to be refilled).
    bool Add(const ProtocolDefinition* protocol, const OpenSettings& open);
    bool Modify(const OpenSettings& open);
    bool Delete();
    // Closing the list: 63042 when the document has no driver.
    void Close();

    // The text of a cell of the driver list.
    static std::string CellText(const ODriver& driver, int column);

private:
    int Message(UINT id, UINT flags);
    CDoc& doc_;
    Prompt& prompt_;
    const tx::Profile& profile_;
    ODriver* selected_ = nullptr;
};
