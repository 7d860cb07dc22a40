// Protocol definitions: one XML file per driver type in the protocol folder, read at start-up
// into ProtocolDefinition objects that the ProtocolRegistry keeps for the life of the process.
// A definition names its driver plug-in, its transport and port defaults, the station range and
// the register types with their data types and address rules.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types/wintypes.h"
#include "server/files/protocol/file_report.h"
#include "server/model/seams.h"
#include "server/plugin/driver_plugin.h"

class CXmlDoc;

// The largest protocol definition file read (a few thousand registers take well under 1 MiB).
constexpr size_t kMaxProtocolFileBytes = size_t{64} << 20;

// Number formats of station values and address fields.
enum : BYTE { FORMAT_OCT = 0, FORMAT_DEC = 1, FORMAT_HEX = 2, FORMAT_DEC_SIGN = 3 };

// Transports of a definition.
enum : DWORD { DRIVER_SERIAL = 0, DRIVER_TCP = 1, DRIVER_UDP = 2 };

// Reads `text` in `format` the way the files are written: OCT signed base 8, DEC and DEC_SIGN
// signed 64-bit decimal, HEX unsigned base 16; reading stops at the first character that does
// not fit, and a text that starts with none gives 0. The caller cuts the result to its width.
long long ParseNumber(std::string_view text, BYTE format);
// The runtime's integer conversion: optional white space and sign, then decimal digits (0 for
// none), saturated to 32 bits.
long ParseDecimal(std::string_view text);

// Rule for one address field of a tag (Addr, SubAddr, ShiftAddr).
struct AddressFieldRule {
    BYTE DataFormat = FORMAT_DEC;
    BOOL Visible = TRUE;
    WORD MaxValue = 65535;
    WORD MinValue = 0;
    BYTE IncDelta = 1;
};

// One data type of a register type.
struct DataTypeDef {
    std::string VT_Type;
    WORD TypeID = 11;  // VT_BOOL
    WORD DataLength = 1;
    WORD ByteNum = 0;
    BOOL WordSwap = FALSE;
    AddressFieldRule Addr, SubAddr, ShiftAddr;
};

// One register type of a protocol; its data types are sorted by VT_Type without case.
struct RegisterDef {
    BOOL Writable = FALSE;
    std::string RegName;
    WORD RegID = 0;
    std::string Description;
    BOOL IsDigital = TRUE;
    std::vector<std::unique_ptr<DataTypeDef>> DataTypes;

    // The data type of that name (without case), or null.
    const DataTypeDef* FindDataType(std::string_view name) const;
    // Ordered insertion by name; false (and `type` stays with the caller) for a duplicate.
    bool InsertDataType(std::unique_ptr<DataTypeDef>& type);
};

struct ProtocolDefinition {
    WORD ID = 0;
    std::string Name;
    // exe folder + "PlugIns/" + the PlugIn text + ".so" (empty for a name that is no plain
    // file name); the plug-in is loaded from it when the file is read.
    std::string PlugInPath;
    DriverPlugin Plugin;
    // 0 serial, 1 TCP, 2 UDP; overwritten by the "ProtocolType" of a project that is read.
    DWORD DriverType = DRIVER_TCP;
    BOOL GroupPacket = TRUE;
    WORD TimeOut = 100;

    // Choices of the serial settings dialog.
    std::vector<std::string> BaudRates, DataBits, StopBits, Paritys, FlowCtrls;
    // Settings proposed for a new driver.
    std::string DefaultBaudRate = "9600", DefaultDataBit = "8", DefaultStopBit = "1",
                DefaultParity = "None", DefaultFlowCtrl = "None";
    std::string DefaultIP = "127.0.0.1";
    DWORD DefaultPort = 502;
    DWORD DefaultTimeOuts = 300;

    // Station (device address) field.
    BOOL StationVisible = TRUE;
    BYTE StationDataFormat = FORMAT_DEC;
    DWORD StationMaxValue = 253;
    DWORD StationMinValue = 0;
    BYTE StationDefaultValue = 1;

    // Sorted by RegName without case.
    std::vector<std::unique_ptr<RegisterDef>> Registers;

    const RegisterDef* FindRegister(std::string_view name) const;
    bool InsertRegister(std::unique_ptr<RegisterDef>& reg);

    // Fills the definition from the PLC element, the current element of `xml`; false when
    // "ID" is absent or empty. exeFolder ends with "/".
    bool Fill(CXmlDoc& xml, const std::string& exeFolder);
};

// The process-wide list of definitions, in the order their files were read.
class ProtocolRegistry {
public:
    // Created on first call; it also installs the model's binding catalog.
    static ProtocolRegistry& Instance();

    // Reads every definition below exeFolder + folder (exeFolder ends with "/", folder is
    // relative and ends with "/"), sub-folders included, in name order within each folder.
    // False only when the folder cannot be listed at all. A file that is no definition is
    // skipped, and told to `report` with every plug-in that does not load.
    bool LoadAll(const std::string& exeFolder, const std::string& folder,
                 FileReport* report = nullptr);
    // Reads one file; true when a definition was appended (also when its plug-in did not
    // load: its drivers then read nothing).
    bool LoadFile(const std::string& path, const std::string& exeFolder,
                  FileReport* report = nullptr);
    // Destroys every definition, unloading its plug-in.
    void Clear();

    const std::vector<std::unique_ptr<ProtocolDefinition>>& Definitions() const {
        return definitions_;
    }
    // The first definition of that name (without case), or null.
    ProtocolDefinition* Find(std::string_view name) const;
    // Takes a definition (tests and built-in definitions).
    ProtocolDefinition* Append(std::unique_ptr<ProtocolDefinition> definition);

private:
    ProtocolRegistry() = default;
    void Walk(const std::string& exeFolder, const std::string& folder, FileReport* report,
              bool* listed);
    std::vector<std::unique_ptr<ProtocolDefinition>> definitions_;
};

// The model's view of the definitions (register and data type lists for binding).
class DefinitionCatalog : public ProtocolCatalog {
public:
    std::vector<const RegisterDef*> Registers(const ProtocolDefinition& protocol) const override;
    RegisterInfo DescribeRegister(const RegisterDef& reg) const override;
    std::vector<const DataTypeDef*> DataTypes(const RegisterDef& reg) const override;
    DataTypeInfo DescribeDataType(const DataTypeDef& type) const override;
    std::string ProtocolName(const ProtocolDefinition& protocol) const override;
};
