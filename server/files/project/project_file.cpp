/*
 * Saves a project document as XML and loads it back. Saving builds the whole text in memory,
 * drivers first, then devices with their tags and nested groups, and puts it in place through a
 * temporary file. Loading refuses a damaged file before it changes the document, then adds drivers
 * ahead of devices, because a device finds its driver by name and its tags take their definitions
 * from that driver's protocol. Items left out are collected on the way and reported at the end.
 * Both directions move one XML cursor, so an EnterElement needs its matching LeaveElement.
 */
#include "server/files/project/project_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/types/codepage.h"
#include "server/files/xml/xmldoc.h"

namespace {

const char* Flag(BOOL value) {
    return value ? "TRUE" : "FALSE";
}

// A flag attribute: "TRUE" without case is set, other text clear, absent keeps the value.
void ReadFlag(const CXmlDoc& xml, std::string_view name, BOOL* value, bool child = false) {
    // Empty text stands for an absent attribute and leaves *value alone, so callers must have
    // initialised it.
    std::string text = child ? xml.GetChildAttribute(name) : xml.GetAttribute(name);
    if (!text.empty())
        *value = CompareNames(text, "TRUE") == 0 ? TRUE : FALSE;
}

// Stores a decimal attribute in a field of any integer type; absent or empty text keeps the
// field's value. With `child` set, the attribute is taken from the current child element, such as
// SerialPort, instead of the current element.
template <typename T>
void ReadNumber(const CXmlDoc& xml, std::string_view name, T* value, bool child = false) {
    std::string text = child ? xml.GetChildAttribute(name) : xml.GetAttribute(name);
    if (!text.empty())
        *value = static_cast<T>(ParseDecimal(text));
}

// A count or duration: a negative number keeps the default, as an absent one does.
void ReadCount(const CXmlDoc& xml, std::string_view name, DWORD* value) {
    std::string text = xml.GetAttribute(name);
    if (text.empty())
        return;
    // The sign is tested while the number is still signed: cast to DWORD first, -1 would become
    // 4294967295 and pass as a huge count. Zero is accepted.
    long number = ParseDecimal(text);
    if (number >= 0)
        *value = static_cast<DWORD>(number);
}

// ---------------------------------------------------------------------------------------------
// Writing

void WriteTag(CXmlDoc& xml, const OTag& tag) {
    // Entering the parent and leaving it again makes the new Tag the parent's current child, ready
    // for a sibling to follow. The attribute names have to match those in ReadTag.
    xml.EnterElement();
    xml.AddElement("Tag");
    xml.SetAttribute("Name", tag.Name());
    xml.SetAttribute("Description", tag.Description);
    xml.SetAttribute("RegName", tag.RegName);
    xml.SetAttribute("RegID", static_cast<int>(tag.RegID));
    xml.SetAttribute("Writable", Flag(tag.Writable));
    xml.SetAttribute("DataType", tag.DataType);
    xml.SetAttribute("TypeID", static_cast<int>(tag.TypeID));
    xml.SetAttribute("DataLength", static_cast<int>(tag.DataLength));
    xml.SetAttribute("Addr", static_cast<int>(tag.Addr));
    xml.SetAttribute("SubAddr", static_cast<int>(tag.SubAddr));
    xml.SetAttribute("ShiftAddr", static_cast<int>(tag.ShiftAddr));
    xml.SetAttribute("SimType", static_cast<int>(tag.SimType));
    xml.SetAttribute("EnableProcessing", Flag(tag.EnableProcessing));
    xml.AddChildElement("Conversion");
    xml.SetChildAttribute("Options", static_cast<int>(tag.Options));
    xml.SetChildAttribute("MinRawRange", FormatReal(tag.MinRawRange));
    xml.SetChildAttribute("MaxRawRange", FormatReal(tag.MaxRawRange));
    xml.SetChildAttribute("MinEngRange", FormatReal(tag.MinEngRange));
    xml.SetChildAttribute("MaxEngRange", FormatReal(tag.MaxEngRange));
    xml.SetChildAttribute("Unit", tag.Unit);
    xml.LeaveElement();
}

// The element of a group or device with its name, its tags and then its child groups; it is
// the current child afterwards.
void WriteGroupPart(CXmlDoc& xml, const OTagGroup& group, std::string_view element) {
    xml.EnterElement();
    xml.AddElement(element);
    xml.SetAttribute("Name", group.Name());
    // Tags must come before child groups, because ReadGroupContents stops taking tags once it has
    // met a Group.
    for (const OTag* tag : group.Tags())
        WriteTag(xml, *tag);
    for (const auto& child : group.Groups())
        WriteGroupPart(xml, *child, "Group");
    xml.LeaveElement();
}

// Writes one driver with the link element that fits its type. The type comes from the protocol
// definition, not from the driver itself. A driver without a protocol gets an empty PLCName,
// ProtocolType -1 and no link element.
void WriteDriver(CXmlDoc& xml, const ODriver& driver) {
    xml.EnterElement();
    xml.AddElement("Driver");
    const ProtocolDefinition* protocol = driver.Protocol;
    DWORD type = protocol ? protocol->DriverType : 0xFFFFFFFFu;
    xml.SetAttribute("DriverName", driver.DriverName);
    xml.SetAttribute("PLCName", protocol ? protocol->Name : std::string());
    xml.SetAttribute("Parameter", driver.Parameter);
    xml.SetAttribute("ProtocolType", static_cast<int>(type));
    // The diagnostics switches are written only when on, so that a project without them keeps
    // the text it always had.
    if (driver.Statistics)
        xml.SetAttribute("Statistics", Flag(TRUE));
    if (driver.FrameLog)
        xml.SetAttribute("FrameLog", Flag(TRUE));
    // At most one link element is written. ReadDriver rejects a serial, TCP or UDP driver that
    // lacks its element, so these names must stay in step with the ones it looks for.
    if (type == DRIVER_SERIAL) {
        const SerialLink& s = driver.Serial;
        xml.AddChildElement("SerialPort");
        xml.SetChildAttribute("PortName", s.PortName);
        xml.SetChildAttribute("BaudRate", static_cast<int>(s.BaudRate));
        xml.SetChildAttribute("DataBit", static_cast<int>(s.DataBit));
        xml.SetChildAttribute("StopBit", static_cast<int>(s.StopBit));
        xml.SetChildAttribute("Parity", static_cast<int>(s.Parity));
        xml.SetChildAttribute("FlowControl", static_cast<int>(s.FlowControl));
        xml.SetChildAttribute("TimeOut", static_cast<int>(s.TimeOut));
        xml.SetChildAttribute("MoreThan10", Flag(s.Block.MoreThan10));
        xml.SetChildAttribute("ComNum", static_cast<int>(s.Block.ComNum));
        xml.SetChildAttribute("Ports", static_cast<int>(s.Block.Ports));
    } else if (type == DRIVER_TCP || type == DRIVER_UDP) {
        const NetLink& n = driver.Net;
        xml.AddChildElement("NetWork");
        xml.SetChildAttribute("IP", n.IP);
        xml.SetChildAttribute("Port", static_cast<int>(n.Port));
        xml.SetChildAttribute("TimeOut", static_cast<int>(n.TimeOut));
    }
    xml.LeaveElement();
}

// ---------------------------------------------------------------------------------------------
// Reading

// What reading a project left out, told once the file has been read.
struct ReadProblems {
    // Counts every refused tag, while tagNames stops at kNamesShown; the difference tells Read
    // whether the list was cut.
    size_t tagsLeftOut = 0;
    std::vector<std::string> tagNames;  // the first few
    std::vector<std::string> drivers;   // name and reason
    bool tooDeep = false;

    static constexpr size_t kNamesShown = 10;
    void TagLeftOut(const std::string& itemId) {
        // The count is raised before the comparison, so the 10th name is still kept and the 11th
        // is only counted.
        if (++tagsLeftOut <= kNamesShown)
            tagNames.push_back(itemId);
    }
};

// What stays the same while one device's tree is read. The protocol is null when the device has no
// driver; AttachDefinitions copes with that.
struct ReadContext {
    CDoc& doc;
    const ProtocolDefinition* protocol;
    ReadProblems& problems;
};

// Declared ahead because it calls itself for nested groups and ReadTag for their tags.
void ReadGroupContents(CXmlDoc& xml, OTagGroup& group, ReadContext& ctx, int depth);

// The Tag element is the current child.
void ReadTag(CXmlDoc& xml, OTagGroup& group, ReadContext& ctx) {
    auto tag = std::make_unique<OTag>();
    tag->Parent = &group;
    xml.EnterElement();
    tag->SetName(xml.GetAttribute("Name"));
    tag->Description = xml.GetAttribute("Description");
    tag->RegName = xml.GetAttribute("RegName");
    tag->DataType = xml.GetAttribute("DataType");
    ReadNumber(xml, "RegID", &tag->RegID);
    ReadNumber(xml, "TypeID", &tag->TypeID);
    ReadNumber(xml, "DataLength", &tag->DataLength);
    ReadNumber(xml, "Addr", &tag->Addr);
    ReadNumber(xml, "SubAddr", &tag->SubAddr);
    ReadNumber(xml, "ShiftAddr", &tag->ShiftAddr);
    ReadNumber(xml, "SimType", &tag->SimType);
    ReadFlag(xml, "Writable", &tag->Writable);
    ReadFlag(xml, "EnableProcessing", &tag->EnableProcessing);
    tag->Value.vt = tag->TypeID;
    // Without a Conversion element the tag keeps its constructed ranges and unit. With one, a
    // missing range attribute becomes 0, since ParseReal returns 0 for empty text, while a missing
    // Options still keeps its value.
    if (xml.FindChildElement("Conversion")) {
        ReadNumber(xml, "Options", &tag->Options, true);
        tag->MinRawRange = ParseReal(xml.GetChildAttribute("MinRawRange"));
        tag->MaxRawRange = ParseReal(xml.GetChildAttribute("MaxRawRange"));
        tag->MinEngRange = ParseReal(xml.GetChildAttribute("MinEngRange"));
        tag->MaxEngRange = ParseReal(xml.GetChildAttribute("MaxEngRange"));
        tag->Unit = xml.GetChildAttribute("Unit");
    }
    xml.LeaveElement();
    // RegName and DataType must have been read by now, as they are the keys for this lookup.
    AttachDefinitions(*tag, ctx.protocol);
    tag->Publish();
    // A refused tag (duplicate name, a "." in the name, the tag limit) is destroyed, which
    // unpublishes it. The refusals are told together once the file has been read, not one
    // message per tag.
    const bool refused = tag->Name().find('.') != std::string::npos || group.FindTag(tag->Name());
    // A dotted or duplicate name is settled by `refused` and never reaches AddTag. ItemId is read
    // after AddTag has declined, so this relies on AddTag leaving the pointer filled when it
    // returns false.
    if (refused || !ctx.doc.AddTag(tag, group))
        ctx.problems.TagLeftOut(tag->ItemId());
}

// The group or device element is the current element: its Tag children, then its Group
// children. Tags are read only before the first Group; a Tag after a Group is not read.
// `depth` counts the groups above this one's children; deeper groups are left out.
void ReadGroupContents(CXmlDoc& xml, OTagGroup& group, ReadContext& ctx, int depth) {
    bool groups = false;
    // Each call moves on to the next child. The scan can only continue if every branch brings the
    // cursor back to this element, which is why the branches pair EnterElement with LeaveElement.
    while (xml.FindChildElement()) {
        std::string name = xml.ChildName();
        if (name == "Tag" && !groups) {
            ReadTag(xml, group, ctx);
        } else if (name == "Group") {
            groups = true;
            // A device starts at depth 0, so it can hold kMaxGroupDepth levels of groups. With a
            // limit of 2, groups directly under the device and the groups inside those are read,
            // and a third level is skipped with all its tags. The limit also bounds the recursion.
            if (depth >= kMaxGroupDepth) {
                ctx.problems.tooDeep = true;
                continue;
            }
            auto child = std::make_unique<OTagGroup>();
            child->Parent = &group;
            xml.EnterElement();
            child->SetName(xml.GetAttribute("Name"));
            ReadGroupContents(xml, *child, ctx, depth + 1);
            xml.LeaveElement();
            // The group joins its parent only after its contents are read; until then the tags
            // reach their ancestors through child->Parent, set above.
            group.AppendGroup(std::move(child));
        }
    }
}

// The Driver element is the current child; null when the driver is rejected, with the reason
// in `problems`.
std::unique_ptr<ODriver> ReadDriver(CXmlDoc& xml, ReadProblems& problems) {
    xml.EnterElement();
    std::string name = xml.GetAttribute("DriverName");
    std::string plcName = xml.GetAttribute("PLCName");
    // The protocol is found by the PLCName text alone; ProtocolType only selects the kind of link.
    ProtocolDefinition* protocol = ProtocolRegistry::Instance().Find(plcName);
    if (!protocol) {
        problems.drivers.push_back(name + " (PLCName \"" + plcName + "\")");
        xml.LeaveElement();
        return nullptr;
    }
    std::string parameter = xml.GetAttribute("Parameter");
    DWORD type = static_cast<DWORD>(ParseDecimal(xml.GetAttribute("ProtocolType")));
    BOOL statistics = FALSE, frameLog = FALSE;
    ReadFlag(xml, "Statistics", &statistics);
    ReadFlag(xml, "FrameLog", &frameLog);
    // WriteDriver takes the type from the protocol, so it has to be stored there for the link
    // element to be written again on saving.
    protocol->DriverType = type;
    const char* link = type == DRIVER_SERIAL                        ? "SerialPort"
                       : (type == DRIVER_TCP || type == DRIVER_UDP) ? "NetWork"
                                                                    : nullptr;
    // Besides testing for the element, this makes it the current child, from which the
    // GetChildAttribute calls below read. A type that is neither serial nor TCP or UDP has no link
    // and skips the check.
    if (link && !xml.FindChildElement(link)) {
        problems.drivers.push_back(name + " (" + link + ")");
        xml.LeaveElement();
        return nullptr;
    }
    auto driver = std::make_unique<ODriver>();
    driver->DriverName = std::move(name);
    driver->Parameter = std::move(parameter);
    driver->Protocol = protocol;
    driver->Statistics = statistics;
    driver->FrameLog = frameLog;
    if (type == DRIVER_SERIAL) {
        SerialLink& s = driver->Serial;
        s.PortName = xml.GetChildAttribute("PortName");
        ReadNumber(xml, "BaudRate", &s.BaudRate, true);
        ReadNumber(xml, "DataBit", &s.DataBit, true);
        ReadNumber(xml, "StopBit", &s.StopBit, true);
        ReadNumber(xml, "Parity", &s.Parity, true);
        ReadNumber(xml, "TimeOut", &s.TimeOut, true);
        ReadFlag(xml, "MoreThan10", &s.Block.MoreThan10, true);
        // These three are assigned even when the attribute is absent, unlike the ReadNumber fields
        // above, which then keep their defaults.
        s.FlowControl = static_cast<DWORD>(ParseDecimal(xml.GetChildAttribute("FlowControl")));
        s.Block.ComNum = static_cast<DWORD>(ParseDecimal(xml.GetChildAttribute("ComNum")));
        s.Block.Ports = static_cast<DWORD>(ParseDecimal(xml.GetChildAttribute("Ports")));
    } else if (link) {
        NetLink& n = driver->Net;
        n.SetIP(xml.GetChildAttribute("IP"));
        // The local starts with the link's present port, so an absent attribute hands the same
        // number back to SetPort.
        DWORD port = n.Port;
        ReadNumber(xml, "Port", &port, true);
        n.SetPort(port);
        ReadNumber(xml, "TimeOut", &n.TimeOut, true);
    }
    xml.LeaveElement();
    return driver;
}

// The Device element is the current child.
void ReadDevice(CXmlDoc& xml, CDoc& doc, ReadProblems& problems) {
    auto device = std::make_unique<ODevice>();
    device->Parent = &doc.Root;
    xml.EnterElement();
    device->SetName(xml.GetAttribute("Name"));
    device->DriverName = xml.GetAttribute("DriverName");
    // A device whose driver is missing keeps the name, so that saving writes it back.
    device->BindDriver(doc.FindDriver(device->DriverName));
    ReadNumber(xml, "Address", &device->Address);
    ReadNumber(xml, "TimeOut", &device->TimeOut);
    ReadFlag(xml, "IsPacket", &device->IsPacket);
    ReadFlag(xml, "WordSwap", &device->WordSwap);
    ReadFlag(xml, "IsSimulate", &device->IsSimulate);
    ReadCount(xml, "DemoteAfterFailures", &device->DemoteAfterFailures);
    ReadCount(xml, "DemotionPeriod", &device->DemotionPeriod);
    // Must follow BindDriver, because DeviceProtocol goes through the device's driver. One context
    // then serves every tag and group below the device.
    ReadContext ctx{doc, DeviceProtocol(*device), problems};
    ReadGroupContents(xml, *device, ctx, 0);
    xml.LeaveElement();
    doc.AppendDevice(std::move(device));
}

// Writes the whole text or returns false. write() may take only part of the data, so `done`
// advances by what was accepted and the loop goes on from there; a call interrupted by a signal is
// repeated.
bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes `text` to a new file beside `path` and renames it over `path`.
bool ReplaceFile(const std::string& path, const std::string& text) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Replace what a link points to, not the link.
    std::string target = path;
    if (fs::is_symlink(path, ec)) {
        // canonical fails when the link's target does not exist; the save then fails without
        // creating anything.
        fs::path resolved = fs::canonical(path, ec);
        if (ec)
            return false;
        target = resolved.string();
    }
    mode_t mode = 0666;
    struct stat st {};
    bool existed = ::stat(target.c_str(), &st) == 0;
    if (existed) {
        // An existing file keeps its permission bits, including set-id and sticky, although a new
        // file takes its place.
        mode = st.st_mode & 07777;
    } else {
        // The umask can only be read by setting it, so it is set to 0 and put straight back. A
        // mask of 022 turns 0666 into 0644.
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode &= ~mask;
    }
    // The temporary name lies in the target's own directory because rename cannot cross file
    // systems. mkstemp replaces the six X characters in place, so `temp` holds the real name
    // afterwards.
    std::string temp = target + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return false;
    // mkstemp creates the file with owner-only access, hence the fchmod. The fsync comes before
    // the rename so that the final name does not come to stand for data that has not reached the
    // disk.
    bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, text) && ::fsync(fd) == 0;
    // close stands first in the condition so that the descriptor is released even when an earlier
    // step failed. A failing close also counts as a failed write.
    ok = ::close(fd) == 0 && ok;
    if (ok)
        ok = ::rename(temp.c_str(), target.c_str()) == 0;
    // On any failure only the temporary file is removed; the target still has its old contents.
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string FormatReal(double value) {
    char buf[64];
    // "%g" first; more digits only when six do not read back as the same value.
    for (int precision = 6; precision <= 17; ++precision) {
        // For example, 1234567 gives "1.23457e+06" at six digits, which reads back as 1234570, so
        // the loop goes on and returns "1234567" at seven. to_chars ignores the locale, so the
        // decimal separator is always a point.
        auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, precision);
        double back = 0.0;
        auto [p, ec] = std::from_chars(buf, r.ptr, back, std::chars_format::general);
        // NaN never equals itself and would otherwise run through every precision, so it returns
        // on the first pass. Seventeen digits are enough for any double and end the search.
        if (precision == 17 || value != value || (ec == std::errc() && back == value))
            return std::string(buf, r.ptr);
    }
    return std::string();
}

// Reads the leading number and ignores what follows it: " +12.5 mm" gives 12.5, while empty text
// or "abc" gives 0. Blanks and a plus sign are skipped by hand because from_chars accepts neither.
double ParseReal(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    if (i < text.size() && text[i] == '+')
        ++i;
    double value = 0.0;
    auto [p, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value,
                                   std::chars_format::general);
    if (ec == std::errc::result_out_of_range)
        return value;
    return ec == std::errc() ? value : 0.0;
}

// Null when the group lies under no device or the device has no driver. The const_cast is there
// only to call GetDevice; nothing is changed.
const ProtocolDefinition* DeviceProtocol(const OTagGroup& group) {
    ODevice* device = const_cast<OTagGroup&>(group).GetDevice();
    return device && device->Driver ? device->Driver->Protocol : nullptr;
}

// Points the tag at a register and data type definition, falling back step by step when its names
// are unknown. RegName and DataType themselves are not altered, so saving writes the names that
// were read.
void AttachDefinitions(OTag& tag, const ProtocolDefinition* protocol) {
    const RegisterDef* reg = nullptr;
    const DataTypeDef* type = nullptr;
    if (protocol && !protocol->Registers.empty()) {
        reg = protocol->FindRegister(tag.RegName);
        // An unknown register name takes the protocol's last register, whereas an unknown data
        // type below takes the register's first type.
        if (!reg)
            reg = protocol->Registers.back().get();
        type = reg->FindDataType(tag.DataType);
        if (!type && !reg->DataTypes.empty())
            type = reg->DataTypes.front().get();
    }
    // Reached without a protocol, without registers, or when the chosen register has no data
    // types. The protocol's first register that has a type is tried, then that of any registered
    // protocol. Register and type are replaced together so that they match; if nothing is found,
    // the type stays null.
    if (!type) {
        auto firstUsable = [&](const ProtocolDefinition& definition) {
            for (const auto& candidate : definition.Registers) {
                if (!candidate->DataTypes.empty()) {
                    reg = candidate.get();
                    type = candidate->DataTypes.front().get();
                    return true;
                }
            }
            return false;
        };
        bool found = protocol && firstUsable(*protocol);
        if (!found) {
            for (const auto& definition : ProtocolRegistry::Instance().Definitions()) {
                if (firstUsable(*definition))
                    break;
            }
        }
    }
    tag.RegisterDefinition = reg;
    tag.DataTypeDefinition = type;
}

// The time comes in as a parameter, so the text depends only on the arguments. The header only
// names the encoding; no text is converted here.
std::string ProjectFile::BuildText(const CDoc& doc, const std::tm& now) {
    CXmlDoc xml;
    xml.SetText("<?xml version=\"1.0\" encoding=\"gb2312\"?>\r\n");
    xml.AddElement("Project");
    char date[32], time[32];
    // std::tm counts years from 1900 and months from 0, so year 100 and month 0 come out as 2000
    // and 01.
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", now.tm_year + 1900, now.tm_mon + 1,
                  now.tm_mday);
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", now.tm_hour, now.tm_min, now.tm_sec);
    xml.SetAttribute("ProgID", "Ostrel.DA.1");
    xml.SetAttribute("Web", "http://www.tarvex.example/");
    xml.SetAttribute("Date", date);
    xml.SetAttribute("Time", time);
    // Settings beyond the original layout are written only when on, so that a project without
    // them keeps the text it always had.
    if (doc.ParallelLines)
        xml.SetAttribute("ParallelLines", Flag(TRUE));

    xml.AddChildElement("Drivers");
    xml.EnterElement();
    for (const auto& driver : doc.Drivers())
        WriteDriver(xml, *driver);
    xml.LeaveElement();
    xml.AddChildElement("Devices");
    for (const auto& group : doc.Devices()) {
        const auto& device = static_cast<const ODevice&>(*group);
        xml.EnterElement();
        WriteGroupPart(xml, device, "Device");
        // WriteGroupPart leaves the Device as the current child, so these attributes still land on
        // it although its tags and groups are already written.
        xml.SetChildAttribute("DriverName", device.DriverName);
        xml.SetChildAttribute("Address", static_cast<int>(device.Address));
        xml.SetChildAttribute("IsPacket", Flag(device.IsPacket));
        xml.SetChildAttribute("WordSwap", Flag(device.WordSwap));
        xml.SetChildAttribute("TimeOut", static_cast<int>(device.TimeOut));
        xml.SetChildAttribute("IsSimulate", Flag(device.IsSimulate));
        // With a count of 0 neither attribute is written, and ReadCount then keeps the defaults of
        // both.
        if (device.DemoteAfterFailures != 0) {
            xml.SetChildAttribute("DemoteAfterFailures",
                                  static_cast<int>(device.DemoteAfterFailures));
            xml.SetChildAttribute("DemotionPeriod", static_cast<int>(device.DemotionPeriod));
        }
        xml.LeaveElement();
    }
    return xml.Text();
}

bool ProjectFile::Write(CDoc& doc, const std::string& path) {
    std::tm now{};
    // A clock_ that is set replaces the system time for the Date and Time attributes.
    if (clock_) {
        now = clock_();
    } else {
        std::time_t t = std::time(nullptr);
        localtime_r(&t, &now);
    }
    if (ReplaceFile(path, BuildText(doc, now)))
        return true;
    if (prompt_)
        prompt_->Show(0, std::string(kSaveFailedText) + "\n" + path, MB_OK | MB_ICONEXCLAMATION);
    return false;
}

void ProjectFile::Report(FileProblem problem, const std::string& path,
                         std::vector<std::string> args) const {
    if (!report_)
        return;
    // The path always goes in as the first argument, with the problem's own values after it.
    args.insert(args.begin(), PathText(path));
    report_->Problem(problem, args);
}

// Adds the file's contents to the document without clearing it first. Each false return comes
// before the first change to the document; after that the result is true even when items were left
// out.
bool ProjectFile::Read(CDoc& doc, const std::string& path) {
    CXmlDoc xml;
    bool wellFormed = xml.LoadFile(path, {kMaxProjectFileBytes, true});
    // These cases each have their own message. A load that reports None can still have failed to
    // parse, which the wellFormed test after the switch catches.
    switch (xml.LastLoadFailure()) {
        case CXmlDoc::LoadFailure::None:
            break;
        case CXmlDoc::LoadFailure::CannotOpen:
            if (prompt_)
                prompt_->Show(0, std::string(kOpenFailedText) + "\n" + PathText(path),
                              MB_OK | MB_ICONEXCLAMATION);
            return false;
        case CXmlDoc::LoadFailure::NotRegularFile:
            Report(FileProblem::NotRegularFile, path);
            return false;
        case CXmlDoc::LoadFailure::TooLarge:
            Report(FileProblem::TooLarge, path, {std::to_string(kMaxProjectFileBytes)});
            return false;
        case CXmlDoc::LoadFailure::NotMarkup:
            Report(FileProblem::NotXml, path, {xml.ResultText()});
            return false;
        case CXmlDoc::LoadFailure::ReadError:
            Report(FileProblem::CannotRead, path, {xml.ResultText()});
            return false;
    }
    // A damaged file is refused whole: a part of the project, saved again, would replace it.
    if (!wellFormed) {
        Report(FileProblem::NotXml, path, {xml.ResultText()});
        return false;
    }
    if (!xml.FindElement("Project")) {
        Report(FileProblem::NoProjectRoot, path);
        return false;
    }
    // ReadFlag needs a BOOL, so a local stands in for the bool member. An absent attribute
    // switches the setting off.
    BOOL parallel = FALSE;
    ReadFlag(xml, "ParallelLines", &parallel);
    doc.ParallelLines = parallel != FALSE;
    ReadProblems problems;
    // Either section may be missing. Drivers have to be appended before any device is read, or
    // FindDriver would return nothing to bind.
    if (xml.FindChildElement("Drivers") && xml.EnterElement()) {
        while (xml.FindChildElement("Driver")) {
            if (auto driver = ReadDriver(xml, problems))
                doc.AppendDriver(std::move(driver));
        }
        xml.LeaveElement();
    }
    if (xml.FindChildElement("Devices") && xml.EnterElement()) {
        while (xml.FindChildElement("Device"))
            ReadDevice(xml, doc, problems);
        xml.LeaveElement();
    }
    // What could be read stays read; what was left out is told.
    if (!problems.drivers.empty()) {
        std::string names;
        for (const std::string& driver : problems.drivers)
            names += (names.empty() ? "" : ", ") + driver;
        Report(FileProblem::DriversLeftOut, path, {names});
    }
    if (problems.tagsLeftOut > 0) {
        std::string names;
        for (const std::string& name : problems.tagNames)
            names += (names.empty() ? "" : ", ") + name;
        // With 12 refused tags the report carries "12" and ten names followed by ", ...".
        if (problems.tagsLeftOut > problems.tagNames.size())
            names += ", ...";
        Report(FileProblem::TagsLeftOut, path, {std::to_string(problems.tagsLeftOut), names});
    }
    if (problems.tooDeep)
        Report(FileProblem::NestingTooDeep, path, {std::to_string(kMaxGroupDepth)});
    return true;
}

// OnNewDocument has to run first because reading only adds to the document. If opening fails, the
// earlier contents are not brought back here and the path does not enter the recent list.
bool OpenProjectFromDialog(CDoc& doc, tx::RecentFileList& recent, const std::string& path) {
    doc.OnNewDocument();
    if (!doc.OnOpenDocument(path))
        return false;
    recent.Add(Utf8ToWide(path));
    return true;
}
