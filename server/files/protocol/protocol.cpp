/*
 * Reads driver definitions from XML and keeps them for lookup by name. LoadAll walks a folder tree
 * and hands each XML file to LoadFile, which parses it, lets Fill turn the PLC element into a
 * ProtocolDefinition and loads its plug-in, then appends the result to the registry. The number
 * readers at the top follow strtol but clamp instead of failing, and their callers cut the result
 * to the field's width. Registers and data types are kept sorted by name without case, with no
 * duplicates. DefinitionCatalog gives the model read access to those same objects, so its pointers
 * last only until Clear.
 */
#include "server/files/protocol/protocol.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <iterator>
#include <set>
#include <utility>

#include "platform/types/codepage.h"
#include "server/files/xml/xmldoc.h"
#include "server/model/model.h"

namespace {

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

int DigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // 99 is above every base in use, so the caller's test "d >= base" ends the number at this
    // character.
    return 99;
}

// strtol-style reading: white space, sign, digits of `base`; the magnitude saturates at `limit`
// (the positive limit; a negative result saturates at -limit - 1 for signed readings).
struct Reading {
    bool negative = false;
    unsigned long long magnitude = 0;
    bool overflow = false;
};

// Never fails: a text without digits gives magnitude 0, and anything after the last fitting digit
// is ignored. The sign is kept apart from the magnitude, so each caller decides how a negative
// number is clamped or wrapped.
Reading ReadDigits(std::string_view text, int base, unsigned long long limit, bool hexPrefix) {
    Reading r;
    size_t i = 0;
    while (i < text.size() && IsSpace(text[i]))
        ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        r.negative = text[i] == '-';
        ++i;
    }
    // The prefix is skipped only when a hex digit follows. In "0x" or "0xg" the "0" is read as the
    // number and the "x" ends it, which gives 0.
    if (hexPrefix && i + 2 < text.size() && text[i] == '0' &&
        (text[i + 1] == 'x' || text[i + 1] == 'X') && DigitValue(text[i + 2]) < base) {
        i += 2;
    }
    for (; i < text.size(); ++i) {
        int d = DigitValue(text[i]);
        if (d >= base)
            break;
        // After an overflow the remaining digits are still consumed, but the magnitude stays at
        // the limit.
        if (r.overflow)
            continue;
        // Tests before multiplying, so the arithmetic itself cannot wrap. With base 16 and limit
        // 0xFFFFFFFF, the last digit of "FFFFFFFF" meets 0x0FFFFFFF against (0xFFFFFFFF - 15) / 16
        // = 0x0FFFFFFF and fits; "100000000" arrives with 0x10000000 and overflows.
        if (r.magnitude > (limit - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) {
            r.overflow = true;
            r.magnitude = limit;
            continue;
        }
        r.magnitude = r.magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    }
    return r;
}

// Clamps to the range -max - 1 to max. With max = 2147483647, "3000000000" becomes 2147483647 and
// "-3000000000" becomes -2147483648. The magnitude is compared before it is negated, so the
// negation cannot overflow.
long long Signed(const Reading& r, long long max) {
    if (r.overflow)
        return r.negative ? -max - 1 : max;
    if (r.negative) {
        if (r.magnitude > static_cast<unsigned long long>(max))
            return -max - 1;
        return -static_cast<long long>(r.magnitude);
    }
    return static_cast<long long>(std::min<unsigned long long>(r.magnitude, max));
}

std::string Upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// The position in kNames is the format code, so the order must match the FORMAT_ constants.
// Unknown or empty text returns false and leaves *format alone; callers that ignore the result
// rely on this to keep the preset format.
bool LookupFormat(const std::string& text, BYTE* format) {
    static const char* const kNames[] = {"OCT", "DEC", "HEX", "DEC_SIGN"};
    std::string upper = Upper(text);
    for (BYTE i = 0; i < 4; ++i) {
        if (upper == kNames[i]) {
            *format = i;
            return true;
        }
    }
    return false;
}

// "TRUE" without case is TRUE, other text FALSE, absent (or empty) leaves the flag.
void ReadFlag(const std::string& text, BOOL* flag) {
    if (!text.empty())
        *flag = CompareNames(text, "TRUE") == 0 ? TRUE : FALSE;
}

// Empty text keeps the value already there. Otherwise the 32-bit result is cut to T without a
// range check: for a WORD, "65537" becomes 1 and "-1" becomes 65535.
template <typename T>
void ReadDecimal(const std::string& text, T* value) {
    if (!text.empty())
        *value = static_cast<T>(ParseDecimal(text));
}

std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    // The loop runs once more when start equals the size, which handles the piece after the last
    // bar. Empty pieces are dropped: "9600||19200|" gives "9600" and "19200", and an empty text
    // gives an empty list.
    while (start <= text.size()) {
        size_t bar = text.find('|', start);
        if (bar == std::string::npos)
            bar = text.size();
        if (bar > start)
            pieces.push_back(text.substr(start, bar - start));
        start = bar + 1;
    }
    return pieces;
}

// Visible, DataFormat and the values of a Station or address field element (the current
// child); absent values parse as 0.
void ReadAddressRule(const CXmlDoc& xml, AddressFieldRule* rule) {
    ReadFlag(xml.GetChildAttribute("Visible"), &rule->Visible);
    // The format has to be known before the limits are read, because it picks their base: "10" is
    // 8 in OCT, 10 in DEC and 16 in HEX.
    LookupFormat(xml.GetChildAttribute("DataFormat"), &rule->DataFormat);
    rule->MinValue =
        static_cast<WORD>(ParseNumber(xml.GetChildAttribute("MinValue"), rule->DataFormat));
    rule->MaxValue =
        static_cast<WORD>(ParseNumber(xml.GetChildAttribute("MaxValue"), rule->DataFormat));
    ReadDecimal(xml.GetChildAttribute("IncDelta"), &rule->IncDelta);
}

template <typename T, typename NameOf>
auto LowerBound(std::vector<std::unique_ptr<T>>& list, const T& item, NameOf name) {
    return std::lower_bound(list.begin(), list.end(), name(item),
                            [&](const std::unique_ptr<T>& entry, const std::string& key) {
                                return CompareNames(name(*entry), key) < 0;
                            });
}

// Ordered insertion by name without case: an equal name refuses, otherwise the new entry goes
// in front of the first greater one (the list is always sorted, so that is the lower bound).
template <typename T, typename NameOf>
bool InsertOrdered(std::vector<std::unique_ptr<T>>& list, std::unique_ptr<T>& item, NameOf name) {
    auto pos = LowerBound(list, *item, name);
    if (pos != list.end() && CompareNames(name(**pos), name(*item)) == 0)
        return false;
    list.insert(pos, std::move(item));
    return true;
}

// The entries of a file, in file order, sorted as one ordered insertion after the other would
// leave them: by name, the first of equal names kept and the later ones dropped. Sorting once
// keeps a definition with many registers from costing the square of their number.
template <typename T, typename NameOf>
void SortKeepingFirst(std::vector<std::unique_ptr<T>>& list, NameOf name) {
    // The sort must be stable: equal names stay in file order and end up side by side, which is
    // what std::unique needs to keep the first. For example b, A, a, B sorts to A, a, b, B and
    // leaves A, b.
    std::stable_sort(list.begin(), list.end(),
                     [&](const std::unique_ptr<T>& a, const std::unique_ptr<T>& b) {
                         return CompareNames(name(*a), name(*b)) < 0;
                     });
    auto last = std::unique(list.begin(), list.end(),
                            [&](const std::unique_ptr<T>& a, const std::unique_ptr<T>& b) {
                                return CompareNames(name(*a), name(*b)) == 0;
                            });
    list.erase(last, list.end());
}

const std::string& RegisterName(const RegisterDef& reg) {
    return reg.RegName;
}

const std::string& DataTypeName(const DataTypeDef& type) {
    return type.VT_Type;
}

// Looks at the text from the last dot and accepts just the two spellings below, so "a.Xml" and
// "a.xml.bak" are both passed over.
bool HasXmlExtension(const std::string& name) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return false;
    std::string_view ext(name.c_str() + dot);
    return ext == ".xml" || ext == ".XML";
}

// Holds no data of its own. It has static storage because Instance() hands out its address.
DefinitionCatalog g_catalog;

}  // namespace

std::string PathText(const std::string& path) {
    return WideToMultiByte(Utf8ToWide(path));
}

long ParseDecimal(std::string_view text) {
    // The digits are gathered in 64 bits first and clamped to 32 bits by Signed, so a long number
    // ends at the nearest limit instead of wrapping.
    return static_cast<long>(Signed(ReadDigits(text, 10, 0xFFFFFFFFFFFFFFFFull, false), INT32_MAX));
}

long long ParseNumber(std::string_view text, BYTE format) {
    switch (format) {
        case FORMAT_OCT:
            return Signed(ReadDigits(text, 8, 0xFFFFFFFFFFFFFFFFull, false), INT32_MAX);
        // HEX results are never negative. A minus sign wraps within 32 bits, so "-1" gives
        // 4294967295, while a number too large stays at 0xFFFFFFFF whatever its sign.
        case FORMAT_HEX: {
            Reading r = ReadDigits(text, 16, 0xFFFFFFFFull, true);
            uint32_t value = static_cast<uint32_t>(r.magnitude);
            if (r.negative && !r.overflow)
                value = 0u - value;
            return value;
        }
        default:
            return Signed(ReadDigits(text, 10, 0xFFFFFFFFFFFFFFFFull, false), INT64_MAX);
    }
}

// ---------------------------------------------------------------------------------------------

const DataTypeDef* RegisterDef::FindDataType(std::string_view name) const {
    for (const auto& type : DataTypes) {
        if (CompareNames(type->VT_Type, name) == 0)
            return type.get();
    }
    return nullptr;
}

bool RegisterDef::InsertDataType(std::unique_ptr<DataTypeDef>& type) {
    return InsertOrdered(DataTypes, type, DataTypeName);
}

const RegisterDef* ProtocolDefinition::FindRegister(std::string_view name) const {
    for (const auto& reg : Registers) {
        if (CompareNames(reg->RegName, name) == 0)
            return reg.get();
    }
    return nullptr;
}

bool ProtocolDefinition::InsertRegister(std::unique_ptr<RegisterDef>& reg) {
    return InsertOrdered(Registers, reg, RegisterName);
}

// Without an ID it returns before changing anything. An ID that is not a number passes this test
// and is stored as 0. An absent child element keeps the presets of its fields.
bool ProtocolDefinition::Fill(CXmlDoc& xml, const std::string& exeFolder) {
    std::string id = xml.GetAttribute("ID");
    if (id.empty())
        return false;
    ID = static_cast<WORD>(ParseDecimal(id));
    Name = xml.GetAttribute("Name");
    std::string plugIn = xml.GetAttribute("PlugIn");
    PlugInPath = DriverPlugin::PathFor(exeFolder, plugIn);
    // A library that is already loaded is kept. The result of loading is not looked at here;
    // LoadFile checks the plug-in's entries afterwards.
    if (!Plugin.IsLoaded() && !PlugInPath.empty())
        Plugin.LoadPath(PlugInPath);

    std::string type = xml.GetAttribute("DriverType");
    if (CompareNames(type, "SerialPort") == 0) {
        DriverType = DRIVER_SERIAL;
    } else if (CompareNames(type, "NetWork-UDP") == 0) {
        DriverType = DRIVER_UDP;
    } else {
        // Any other text, an absent DriverType included, means TCP. The choice must be made before
        // DefaultComm is read, since serial and network drivers take different attributes from it.
        DriverType = DRIVER_TCP;
    }
    ReadFlag(xml.GetAttribute("GroupPacket"), &GroupPacket);
    ReadDecimal(xml.GetAttribute("TimeOut"), &TimeOut);

    if (DriverType == DRIVER_SERIAL) {
        if (xml.FindChildElement("SupportComm")) {
            std::pair<const char*, std::vector<std::string>*> lists[] = {
                {"BaudRates", &BaudRates}, {"DataBits", &DataBits},   {"StopBits", &StopBits},
                {"Paritys", &Paritys},     {"FlowCtrls", &FlowCtrls},
            };
            for (auto& [name, list] : lists) {
                std::string text = xml.GetChildAttribute(name);
                // An absent attribute leaves its list as it was, whereas a text made of bars alone
                // empties it.
                if (!text.empty())
                    *list = SplitList(text);
            }
        }
        if (xml.FindChildElement("DefaultComm")) {
            // These texts are taken over even when empty, unlike the numbers of the network
            // branch, which keep their presets when absent.
            DefaultBaudRate = xml.GetChildAttribute("BaudRate");
            DefaultDataBit = xml.GetChildAttribute("DataBit");
            DefaultStopBit = xml.GetChildAttribute("StopBit");
            DefaultParity = xml.GetChildAttribute("Parity");
            DefaultFlowCtrl = xml.GetChildAttribute("FlowCtrl");
        }
    } else if (xml.FindChildElement("DefaultComm")) {
        DefaultIP = xml.GetChildAttribute("IP");
        ReadDecimal(xml.GetChildAttribute("Port"), &DefaultPort);
        ReadDecimal(xml.GetChildAttribute("TimeOuts"), &DefaultTimeOuts);
    }

    if (xml.FindChildElement("Station")) {
        ReadFlag(xml.GetChildAttribute("Visible"), &StationVisible);
        // Read ahead of the three values below, which are written in this format.
        LookupFormat(xml.GetChildAttribute("DataFormat"), &StationDataFormat);
        // An absent value parses as 0 here: a Station element without MaxValue sets the maximum to
        // 0, not to the preset 253. Only a missing Station element keeps the presets.
        StationMinValue =
            static_cast<DWORD>(ParseNumber(xml.GetChildAttribute("MinValue"), StationDataFormat));
        StationMaxValue =
            static_cast<DWORD>(ParseNumber(xml.GetChildAttribute("MaxValue"), StationDataFormat));
        // Cut to one byte, so a default of 300 in DEC would be stored as 44.
        StationDefaultValue = static_cast<BYTE>(
            ParseNumber(xml.GetChildAttribute("DefaultValue"), StationDataFormat));
    }

    if (xml.FindChildElement("Regs") && xml.EnterElement()) {
        // The registers are gathered in file order and sorted once at the end, so none of the
        // sorted-insertion functions is used while reading.
        std::vector<std::unique_ptr<RegisterDef>> read;
        while (xml.FindChildElement("Reg")) {
            auto reg = std::make_unique<RegisterDef>();
            reg->RegName = xml.GetChildAttribute("RegName");
            ReadFlag(xml.GetChildAttribute("Writable"), &reg->Writable);
            ReadDecimal(xml.GetChildAttribute("RegID"), &reg->RegID);
            ReadFlag(xml.GetChildAttribute("IsDigital"), &reg->IsDigital);
            reg->Description = xml.GetChildAttribute("Description");
            // The attributes of Reg are read before going down a level. Each EnterElement needs
            // its LeaveElement, or the next search for Reg would look among the wrong elements.
            xml.EnterElement();
            if (xml.FindChildElement("DataTypes") && xml.EnterElement()) {
                while (xml.FindChildElement("DataType")) {
                    auto type = std::make_unique<DataTypeDef>();
                    type->VT_Type = xml.GetChildAttribute("VT_Type");
                    ReadDecimal(xml.GetChildAttribute("TypeID"), &type->TypeID);
                    ReadDecimal(xml.GetChildAttribute("DataLength"), &type->DataLength);
                    ReadDecimal(xml.GetChildAttribute("ByteNum"), &type->ByteNum);
                    ReadFlag(xml.GetChildAttribute("WordSwap"), &type->WordSwap);
                    xml.EnterElement();
                    // An address element that is absent keeps the rule's presets: DEC, visible, 0
                    // to 65535, step 1. One that is present without MaxValue gets a maximum of 0.
                    if (xml.FindChildElement("Addr"))
                        ReadAddressRule(xml, &type->Addr);
                    if (xml.FindChildElement("SubAddr"))
                        ReadAddressRule(xml, &type->SubAddr);
                    if (xml.FindChildElement("ShiftAddr"))
                        ReadAddressRule(xml, &type->ShiftAddr);
                    xml.LeaveElement();
                    reg->DataTypes.push_back(std::move(type));
                }
                xml.LeaveElement();
                SortKeepingFirst(reg->DataTypes, DataTypeName);
            }
            xml.LeaveElement();
            read.push_back(std::move(reg));
        }
        xml.LeaveElement();
        // Registers already in the definition stay ahead of those of the file.
        read.insert(read.begin(), std::make_move_iterator(Registers.begin()),
                    std::make_move_iterator(Registers.end()));
        // Moving the entries out left null pointers in Registers, so the whole list is replaced
        // before the sort, which reads every entry's name. As old entries come first, they win
        // over registers of the same name from the file.
        Registers = std::move(read);
        SortKeepingFirst(Registers, RegisterName);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------

// The registry outlives every static object that a late user might touch; the definitions are
// destroyed by Clear() at program exit, while the libraries they unload still exist.
ProtocolRegistry& ProtocolRegistry::Instance() {
    // The initializer runs once, on the first call, so the catalog is installed before any caller
    // holds the registry.
    static ProtocolRegistry* registry = [] {
        model_services::SetCatalog(&g_catalog);
        return new ProtocolRegistry();
    }();
    return *registry;
}

// Searches in load order. Append does not refuse a name that is already there, so a later
// definition of the same name stays in the list but is not found here.
ProtocolDefinition* ProtocolRegistry::Find(std::string_view name) const {
    for (const auto& definition : definitions_) {
        if (CompareNames(definition->Name, name) == 0)
            return definition.get();
    }
    return nullptr;
}

// The definition must not be null, because Find reads the name of every entry. The returned
// pointer stays good while the list grows, until Clear.
ProtocolDefinition* ProtocolRegistry::Append(std::unique_ptr<ProtocolDefinition> definition) {
    definitions_.push_back(std::move(definition));
    return definitions_.back().get();
}

// Destroys from the last loaded to the first. Pointers obtained from Find, Append or the catalog
// are dangling afterwards.
void ProtocolRegistry::Clear() {
    while (!definitions_.empty())
        definitions_.pop_back();
}

bool ProtocolRegistry::LoadFile(const std::string& path, const std::string& exeFolder,
                                FileReport* report) {
    // Puts the path in front of the other texts, as args[0], and returns false so that a failing
    // step can report and leave in one statement. Without a report it only returns false.
    auto problem = [&](FileProblem kind, std::vector<std::string> args) {
        if (report) {
            args.insert(args.begin(), PathText(path));
            report->Problem(kind, args);
        }
        return false;
    };
    CXmlDoc xml;
    bool wellFormed = xml.LoadFile(path, {kMaxProtocolFileBytes, true});
    switch (xml.LastLoadFailure()) {
        case CXmlDoc::LoadFailure::None:
            break;
        case CXmlDoc::LoadFailure::NotRegularFile:
            return problem(FileProblem::NotRegularFile, {});
        case CXmlDoc::LoadFailure::TooLarge:
            return problem(FileProblem::TooLarge, {std::to_string(kMaxProtocolFileBytes)});
        case CXmlDoc::LoadFailure::NotMarkup:
            return problem(FileProblem::ProtocolNotXml, {xml.ResultText()});
        default:
            return problem(FileProblem::CannotRead, {xml.ResultText()});
    }
    // Catches a load that returned false although no failure kind was set.
    if (!wellFormed)
        return problem(FileProblem::ProtocolNotXml, {xml.ResultText()});
    // Besides testing for the element, this makes PLC the current one, which Fill expects.
    if (!xml.FindElement("PLC"))
        return problem(FileProblem::ProtocolNoDefinition, {});
    // The text is kept because PlugInPath is empty when the name is refused, and the message then
    // has nothing else to show.
    const std::string plugIn = xml.GetAttribute("PlugIn");
    auto definition = std::make_unique<ProtocolDefinition>();
    if (!definition->Fill(xml, exeFolder))
        return problem(FileProblem::ProtocolNoDefinition, {});
    // The definition is kept either way; its drivers then read nothing and fail every write.
    const DriverPlugin& plugin = definition->Plugin;
    // A definition that names no plug-in is not reported. One that does needs both the read and
    // the write entry; a library with just one of them counts as not loaded.
    if (!plugIn.empty() && !(plugin.ReadTagsEntry() && plugin.WriteTagEntry())) {
        std::string where = definition->PlugInPath.empty() ? plugIn : definition->PlugInPath;
        // The returned false is ignored on purpose here: the problem is told, and the definition
        // is still appended.
        problem(FileProblem::PluginNotLoaded, {PathText(where)});
    }
    Append(std::move(definition));
    return true;
}

bool ProtocolRegistry::LoadAll(const std::string& exeFolder, const std::string& folder,
                               FileReport* report) {
    bool listed = false;
    // The results of single files do not count, so a folder that can be listed but holds no
    // definition still gives true.
    Walk(exeFolder, folder, report, &listed);
    return listed;
}

void ProtocolRegistry::Walk(const std::string& exeFolder, const std::string& folder,
                            FileReport* report, bool* listed) {
    // Folders already visited (device, inode), so that a link back to a parent ends the walk.
    std::set<std::pair<dev_t, ino_t>> visited;
    // A std::function, because the lambda has to call itself by name. Paths are joined without
    // adding a separator, so `relative` must end with "/".
    std::function<void(const std::string&, bool)> walk = [&](const std::string& relative,
                                                             bool top) {
        std::string base = exeFolder + relative;
        struct stat st {};
        // stat follows links, so a folder reachable by two paths is read once, under the path met
        // first.
        if (stat(base.c_str(), &st) != 0 || !visited.insert({st.st_dev, st.st_ino}).second)
            return;
        DIR* dir = opendir(base.c_str());
        if (!dir)
            return;
        if (top)
            *listed = true;
        std::vector<std::string> names;
        // All names are collected and the folder is closed before going deeper, so nested folders
        // do not hold several handles open.
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(std::move(name));
        }
        closedir(dir);
        // readdir promises no order. Sorting makes the load order repeatable, which decides the
        // definition Find returns for a repeated name. The comparison is by bytes, so "B.xml"
        // comes before "a.xml".
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            std::string path = base + name;
            struct stat entry {};
            if (stat(path.c_str(), &entry) != 0)
                continue;
            // Tested before the extension, so a folder named "x.xml" is walked and not read as a
            // file.
            if (S_ISDIR(entry.st_mode)) {
                walk(relative + name + "/", false);
            } else if (HasXmlExtension(name)) {
                // The result is ignored, so one unreadable file does not stop the rest of the
                // walk.
                LoadFile(path, exeFolder, report);
            }
        }
    };
    walk(folder, true);
}

// ---------------------------------------------------------------------------------------------

std::vector<const RegisterDef*> DefinitionCatalog::Registers(
    const ProtocolDefinition& protocol) const {
    std::vector<const RegisterDef*> list;
    list.reserve(protocol.Registers.size());
    // Hands out borrowed pointers in the definition's own sorted order; the definition remains the
    // owner.
    for (const auto& reg : protocol.Registers)
        list.push_back(reg.get());
    return list;
}

ProtocolCatalog::RegisterInfo DefinitionCatalog::DescribeRegister(const RegisterDef& reg) const {
    return {reg.RegName, reg.RegID, reg.Writable};
}

std::vector<const DataTypeDef*> DefinitionCatalog::DataTypes(const RegisterDef& reg) const {
    std::vector<const DataTypeDef*> list;
    list.reserve(reg.DataTypes.size());
    for (const auto& type : reg.DataTypes)
        list.push_back(type.get());
    return list;
}

ProtocolCatalog::DataTypeInfo DefinitionCatalog::DescribeDataType(const DataTypeDef& type) const {
    DataTypeInfo info;
    info.VT_Type = type.VT_Type;
    info.TypeID = type.TypeID;
    info.DataLength = type.DataLength;
    auto describe = [](const AddressFieldRule& rule) {
        // Range is filled by position: minimum, maximum, format, visibility, step.
        // AddressFieldRule declares its fields in another order, so the two must not be matched by
        // position.
        return Range{rule.MinValue, rule.MaxValue, rule.DataFormat, rule.Visible, rule.IncDelta};
    };
    info.Addr = describe(type.Addr);
    info.SubAddr = describe(type.SubAddr);
    info.ShiftAddr = describe(type.ShiftAddr);
    return info;
}

std::string DefinitionCatalog::ProtocolName(const ProtocolDefinition& protocol) const {
    return protocol.Name;
}
