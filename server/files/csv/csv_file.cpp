/*
 * Exchanges the document's drivers, devices and tags with comma-separated records that start with
 * [Channel], [DEVICE] or [TAG]. An export runs on a worker thread, which builds the whole text
 * under the model's locks and writes the file only afterwards. An import runs on the calling
 * thread: it reads the whole file, splits it into lines and fields, and applies one record after
 * another. Records lean on earlier ones, a device on its driver and a tag on its device, and
 * ExportText writes them in that order. The worker and the document share CsvCancel and
 * CsvRunning, and the StopCsvExport hook lets the document wait for a running export before it
 * goes.
 */
#include "server/files/csv/csv_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

#include "platform/types/codepage.h"
#include "server/model/model.h"

namespace {

// A field past the record's end reads as empty, so short records need no length checks in the
// import methods.
std::string_view Field(const std::vector<std::string_view>& f, size_t i) {
    return i < f.size() ? f[i] : std::string_view();
}

long Number(const std::vector<std::string_view>& f, size_t i) {
    return ParseDecimal(Field(f, i));
}

double Real(const std::vector<std::string_view>& f, size_t i) {
    return ParseReal(Field(f, i));
}

int Bit(long value) {
    return value != 0 ? 1 : 0;
}

// Text goes out without quotes, matching SplitCsvLine, which splits at every comma. The comma
// after the last field is the one EndRecord replaces.
void Append(std::string& out, std::string_view text) {
    out += text;
    out += ',';
}

void Append(std::string& out, long long value) {
    out += std::to_string(value);
    out += ',';
}

// Ends the record: the last field is followed by CR LF instead of ",".
void EndRecord(std::string& out) {
    // Overwrites the comma that Append left, so the record needs at least one field: "a,b,"
    // becomes "a,b" and CR LF.
    out.back() = '\r';
    out += '\n';
}

const char* SimTypeText(DWORD simType) {
    switch (static_cast<LONG>(simType)) {
        case 0:
            return "Sine";
        case 1:
            return "Ramp";
        case 2:
            return "Random";
        default:
            return "";
    }
}

// Whatever is neither "Sine" nor "Ramp" becomes 2, including the empty field that SimTypeText
// gives for an unknown type.
DWORD SimTypeFromText(std::string_view text) {
    if (text == "Sine")
        return 0;
    if (text == "Ramp")
        return 1;
    return 2;
}

// Fields 2 to 19 of a tag record.
void FillTag(OTag& tag, const std::vector<std::string_view>& f) {
    tag.Description = std::string(Field(f, 2));
    tag.RegName = std::string(Field(f, 3));
    tag.RegID = static_cast<WORD>(Number(f, 4));
    tag.Writable = Bit(Number(f, 5));
    tag.DataType = std::string(Field(f, 6));
    tag.TypeID = static_cast<VARTYPE>(Number(f, 7));
    tag.DataLength = static_cast<WORD>(Number(f, 8));
    tag.Addr = static_cast<WORD>(Number(f, 9));
    tag.SubAddr = static_cast<WORD>(Number(f, 10));
    tag.ShiftAddr = static_cast<BYTE>(Number(f, 11));
    tag.SimType = SimTypeFromText(Field(f, 12));
    tag.EnableProcessing = CompareNames(Field(f, 13), "Custom") == 0 ? TRUE : FALSE;
    tag.Options = static_cast<WORD>(Number(f, 14));
    tag.MinRawRange = Real(f, 15);
    tag.MaxRawRange = Real(f, 16);
    tag.MinEngRange = Real(f, 17);
    tag.MaxEngRange = Real(f, 18);
    tag.Unit = std::string(Field(f, 19));
}

// Writes 20 fields in the order in which FillTag reads them by index, so both must change
// together. Field 0 is the record's kind, and field 1 is the id that ImportTag splits at its dots.
void AppendTag(std::string& out, const OTag& tag) {
    Append(out, "[TAG]");
    Append(out, tag.ItemId());
    Append(out, tag.Description);
    Append(out, tag.RegName);
    Append(out, tag.RegID);
    Append(out, Bit(tag.Writable));
    Append(out, tag.DataType);
    Append(out, tag.TypeID);
    Append(out, tag.DataLength);
    Append(out, tag.Addr);
    Append(out, tag.SubAddr);
    Append(out, tag.ShiftAddr);
    Append(out, SimTypeText(tag.SimType));
    Append(out, tag.EnableProcessing ? "Custom" : "");
    Append(out, tag.Options);
    Append(out, FormatReal(tag.MinRawRange));
    Append(out, FormatReal(tag.MaxRawRange));
    Append(out, FormatReal(tag.MinEngRange));
    Append(out, FormatReal(tag.MaxEngRange));
    Append(out, tag.Unit);
    EndRecord(out);
}

// fwrite may only fill the stream's buffer; the flush brings out a failure such as a full disk
// while it can still be reported.
bool WriteWhole(std::FILE* file, const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0;
}

}  // namespace

// The result has at least one field even for an empty line, which lets Import read fields[0]
// unchecked. "a,,b," gives "a", "", "b" and "". The fields are views into the line, so the line
// must outlive them.
std::vector<std::string_view> SplitCsvLine(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        size_t comma = line.find(',', start);
        if (comma == std::string_view::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, comma - start));
        start = comma + 1;
    }
}

// Splits the file's bytes at CR, LF or CR LF. A file that starts with FF FE is taken as
// little-endian UTF-16 and converted line by line; otherwise the bytes are kept as they are. An
// empty line in between gives an empty string, but a line end at the very end of the file adds
// none.
std::vector<std::string> CsvLines(const std::string& bytes) {
    std::vector<std::string> lines;
    if (bytes.size() >= 2 && static_cast<BYTE>(bytes[0]) == 0xFF &&
        static_cast<BYTE>(bytes[1]) == 0xFE) {
        // An odd last byte is dropped: 7 bytes give (7 - 2) / 2 = 2 units.
        size_t units = (bytes.size() - 2) / 2;
        std::u16string line;
        auto flush = [&] {
            lines.push_back(WideToMultiByte(line));
            line.clear();
        };
        for (size_t i = 0; i < units; ++i) {
            // The low byte comes first, so 41 00 gives 0x0041. The casts to BYTE keep a byte above
            // 0x7F from being sign-extended into the upper half.
            char16_t c = static_cast<char16_t>(static_cast<BYTE>(bytes[2 + 2 * i]) |
                                               (static_cast<BYTE>(bytes[3 + 2 * i]) << 8));
            if (c == u'\r') {
                flush();
                // Unit i starts at byte 2 + 2 * i, so bytes 4 + 2 * i and 5 + 2 * i are the next
                // unit; an LF there belongs to the same line end.
                if (i + 1 < units && bytes[4 + 2 * i] == '\n' && bytes[5 + 2 * i] == 0)
                    ++i;
            } else if (c == u'\n') {
                flush();
            } else {
                line += c;
            }
        }
        if (!line.empty())
            flush();
        return lines;
    }
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find_first_of("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(bytes.substr(start));
            break;
        }
        lines.push_back(bytes.substr(start, end - start));
        start = end + 1;
        if (bytes[end] == '\r' && start < bytes.size() && bytes[start] == '\n')
            ++start;
    }
    return lines;
}

// ---------------------------------------------------------------------------------------------

CsvExchange::CsvExchange(CDoc& doc, Prompt* prompt, DocViews* views)
    : doc_(doc), prompt_(prompt), views_(views) {
    // The hook found here is kept, and StopForDocument calls it after its own work, so several
    // exchanges can share one document. They must end in reverse order of creation, because each
    // puts back the hook it found. The lambda holds this object's address, so the object must stay
    // where it is.
    enclosingStop_ = std::exchange(doc_.StopCsvExport, [this] { StopForDocument(); });
}

// The worker uses this object and is therefore waited for first. Once StopForDocument has run, the
// document may no longer exist, so the hook is not put back.
CsvExchange::~CsvExchange() {
    WaitForExport();
    if (!documentGone_)
        doc_.StopCsvExport = std::move(enclosingStop_);
}

void CsvExchange::StopForDocument() {
    WaitForExport();
    documentGone_ = true;
    if (enclosingStop_)
        enclosingStop_();
}

// A non-zero id selects a text from the string table; with id 0 the given text is shown as it is.
// Without a prompt the answer counts as IDOK. The export worker calls this too, so it can run off
// the main thread.
int CsvExchange::Message(UINT id, const std::string& text, UINT flags) {
    if (!prompt_)
        return IDOK;
    return prompt_->Show(id, id ? ServerText(id) : text, flags);
}

void CsvExchange::Update(const ViewUpdate& update) {
    if (views_)
        views_->Update(update);
}

// The import methods below do not ask this themselves, so it is for the caller to ask before
// starting one.
bool CsvExchange::CanImport() const {
    return model_services::Publisher().NumberOfClientConnections() == 0 && !doc_.Monitoring;
}

bool CsvExchange::ImportCommand(const FileDialog& dialog) {
    // The dialog is handed the last path and gives the chosen one back in the same variable;
    // lastPath_ changes only after it has accepted.
    std::string path = lastPath_;
    if (!dialog || !dialog(path))
        return false;
    lastPath_ = path;
    bool ok = Import(path);
    // A failed import may already have applied the records before the failure, so the document
    // counts as modified either way.
    doc_.SetModifiedFlag(true);
    return ok;
}

bool CsvExchange::ReimportCommand(const FileDialog& dialog) {
    if (lastPath_.empty())
        return ImportCommand(dialog);
    bool ok = Import(lastPath_);
    doc_.SetModifiedFlag(true);
    return ok;
}

bool CsvExchange::ExportCommand(const FileDialog& dialog) {
    std::string path = lastPath_;
    if (!dialog || !dialog(path))
        return false;
    lastPath_ = path;
    return StartExport(path);
}

bool CsvExchange::ReexportCommand(const FileDialog& dialog) {
    // Import and export share lastPath_, so a re-export after an import writes to the imported
    // file without a dialog.
    if (lastPath_.empty())
        return ExportCommand(dialog);
    return StartExport(lastPath_);
}

// ---------------------------------------------------------------------------------------------
// Export

std::string CsvExchange::ExportText(CDoc& doc) {
    std::string out;
    // Driver settings change under DriverListLock, driver names and the device tree under
    // ModelLock; both are held, in that order, while the records are taken.
    std::lock_guard drivers(DriverListLock());
    std::lock_guard model(ModelLock());
    {
        // Drivers go out first, because ImportDevice skips a device whose driver it cannot find.
        // Drivers without a protocol, or of a type other than these three, get no record.
        for (const auto& driver : doc.Drivers()) {
            const ProtocolDefinition* protocol = driver->Protocol;
            if (!protocol)
                continue;
            DWORD type = protocol->DriverType;
            if (type != DRIVER_SERIAL && type != DRIVER_TCP && type != DRIVER_UDP)
                continue;
            Append(out, "[Channel]");
            Append(out, driver->DriverName);
            Append(out, protocol->Name);
            Append(out, driver->Parameter);
            if (type == DRIVER_SERIAL) {
                const SerialLink& s = driver->Serial;
                // Field 4 names the transport, 0 for serial and 1 for network. A serial record has
                // 15 fields and a network record 8 when the Parameter holds no comma;
                // RejoinParameter relies on both widths.
                Append(out, 0);
                Append(out, s.PortName);
                Append(out, static_cast<int>(s.BaudRate));
                Append(out, s.DataBit);
                Append(out, s.StopBit);
                Append(out, s.Parity);
                Append(out, static_cast<int>(s.FlowControl));
                Append(out, static_cast<int>(s.TimeOut));
                Append(out, static_cast<int>(s.Block.MoreThan10));
                Append(out, static_cast<int>(s.Block.ComNum));
                Append(out, static_cast<int>(s.Block.Ports));
            } else {
                const NetLink& n = driver->Net;
                Append(out, 1);
                Append(out, n.IP);
                Append(out, static_cast<int>(n.Port));
                Append(out, static_cast<int>(n.TimeOut));
            }
            EndRecord(out);
        }
    }
    for (const auto& group : doc.Devices()) {
        // The cast is unchecked and relies on every group directly below the root being an
        // ODevice.
        auto& device = static_cast<ODevice&>(*group);
        Append(out, "[DEVICE]");
        Append(out, device.Name());
        Append(out, device.DriverName);
        Append(out, static_cast<int>(device.Address));
        Append(out, static_cast<int>(device.TimeOut));
        Append(out, Bit(device.IsPacket));
        Append(out, Bit(device.WordSwap));
        Append(out, Bit(device.IsSimulate));
        EndRecord(out);
        // A cancelled export returns a text that is cut short; ExportWorker discards it before
        // opening the file.
        if (doc.CsvCancel)
            break;
        device.ForEachTag([&out, &doc](OTag& tag) {
            if (!doc.CsvCancel)
                AppendTag(out, tag);
        });
    }
    return out;
}

bool CsvExchange::StartExport(const std::string& path) {
    // An earlier export is waited for without a time limit, so two workers never share the flags
    // and lastExportOk_.
    WaitForExport(0xFFFFFFFF, pump_);
    worker_.reset();
    // Both flags are set before the thread starts. Set afterwards, they could overwrite the
    // CsvRunning = 0 of a worker that had already finished.
    doc_.CsvCancel = 0;
    doc_.CsvRunning = 1;
    worker_ = std::make_unique<tx::Thread>();
    // The lambda copies the path, since the caller's string may be gone while the worker runs. A
    // true result means only that the export started; its outcome goes to lastExportOk_.
    if (!worker_->Start([this, path] { ExportWorker(path); })) {
        doc_.CsvRunning = 0;
        worker_.reset();
        return false;
    }
    return true;
}

// Returns true once no export is running, and false when the time runs out first. With a pump the
// wait is cut into 20 ms slices, so that the calling thread can serve its queue, where the
// worker's messages may be waiting for it. Only whole slices count, not the time spent in the
// pump: a limit of 50 gives up after the third slice, at 60.
bool CsvExchange::WaitForExport(DWORD ms, const std::function<void()>& pump) {
    if (!worker_)
        return true;
    if (!pump)
        return worker_->Wait(ms);
    DWORD waited = 0;
    for (;;) {
        if (worker_->Wait(20))
            return true;
        pump();
        waited += 20;
        if (ms != 0xFFFFFFFF && waited >= ms)
            return false;
    }
}

void CsvExchange::ExportWorker(const std::string& path) {
    // Cleared first, so that the early returns below count as failed exports.
    lastExportOk_ = false;
    // The records are taken before the file is touched, so that an export stopped by the
    // document's destruction leaves an existing file as it was.
    std::string text = ExportText(doc_);
    if (doc_.CsvCancel) {
        doc_.CsvRunning = 0;
        return;
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        Message(IDS_CSV_CREATE_FAILED, std::string(), MB_OK | MB_ICONEXCLAMATION);
        doc_.CsvRunning = 0;
        return;
    }
    bool ok = WriteWhole(file, text);
    // fclose stands on the left of && so that the file is closed even after a failed write; it can
    // also report a write error of its own.
    ok = std::fclose(file) == 0 && ok;
    if (!ok)
        Message(0, kCsvWriteErrorText, MB_OK | MB_ICONEXCLAMATION);
    // The result is stored before CsvRunning drops to 0, so that code waiting for the flag finds
    // the final result.
    lastExportOk_ = ok;
    doc_.CsvRunning = 0;
}

// ---------------------------------------------------------------------------------------------
// Import

bool CsvExchange::Import(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        Message(IDS_CSV_OPEN_FAILED, std::string(), MB_OK | MB_ICONEXCLAMATION);
        return false;
    }
    std::string bytes;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.append(buffer, n);
    bool readError = std::ferror(file) != 0;
    std::fclose(file);
    bool ok = !readError;
    {
        // The pause lasts to the end of this block and so covers the rebuilding of the views as
        // well.
        MonitorPause pause(doc_);
        if (readError) {
            Message(0, kCsvReadErrorText, MB_OK | MB_ICONEXCLAMATION);
        } else {
            for (const std::string& line : CsvLines(bytes)) {
                std::vector<std::string_view> fields = SplitCsvLine(line);
                std::string_view kind = fields[0];
                if (kind == "[Channel]") {
                    ImportDriver(fields);
                } else if (kind == "[DEVICE]") {
                    ImportDevice(fields);
                } else if (kind == "[TAG]") {
                    // Only a tag record can stop the import. Driver and device records that cannot
                    // be used are skipped, lines of another kind are ignored, and what was applied
                    // before a stop stays in the document.
                    if (!ImportTag(fields)) {
                        ok = false;
                        break;
                    }
                }
            }
        }
        Update(ViewUpdate::RebuildAll());
    }
    return ok;
}

// A driver's Parameter holds commas of its own ("Com:3,9600,8,N,1"), which shift the fields
// after it; a record longer than its format takes the extra fields back into the Parameter,
// and its transport field is found counting from the record's end. A spreadsheet pads every
// row with empty fields up to its widest one, so a record ends either at its last field or at
// its last field that is not empty; of the readings of both ends, the one that gives the
// Parameter the fewest extra fields is taken.
static std::vector<std::string_view> RejoinParameter(const std::vector<std::string_view>& f,
                                                     std::string& parameter) {
    constexpr size_t kTransport = 4;
    constexpr size_t kSerialWidth = 15;
    constexpr size_t kNetWidth = 8;
    constexpr size_t kNone = static_cast<size_t>(-1);
    // kNone is the largest size_t, so the first reading that fits replaces it in std::min.
    size_t extra = kNone;
    // Counted from the end, the transport field stands 15 - 4 = 11 places back in a serial record
    // and 8 - 4 = 4 in a network record. With the Parameter "Com:3,9600,8,N,1" a serial record has
    // 19 fields; f[8] is "0", so extra becomes 19 - 15 = 4.
    auto readEndingAt = [&](size_t end) {
        if (end >= kSerialWidth && f[end - (kSerialWidth - kTransport)] == "0")
            extra = std::min(extra, end - kSerialWidth);
        // In a serial record this place holds the timeout, which is usually not 0 and so passes as
        // a network transport. With the 19 fields above that reading gives 11 extra fields, and
        // the minimum keeps the serial reading's 4.
        if (end >= kNetWidth && ParseDecimal(f[end - (kNetWidth - kTransport)]) != 0)
            extra = std::min(extra, end - kNetWidth);
    };
    size_t lastFilled = f.size();
    while (lastFilled > 0 && f[lastFilled - 1].empty())
        --lastFilled;
    readEndingAt(f.size());
    readEndingAt(lastFilled);
    parameter = std::string(Field(f, 3));
    // Either nothing was split or neither format fits; the record is then used as it stands, with
    // field 3 alone as the Parameter.
    if (extra == kNone || extra == 0)
        return f;
    for (size_t i = kTransport; i < kTransport + extra; ++i) {
        parameter += ',';
        parameter += f[i];
    }
    std::vector<std::string_view> fields(f.begin(), f.begin() + kTransport);
    // The extra fields are left out, which puts the transport back at index 4, where ImportDriver
    // expects it. Empty padding at the end stays and is not read.
    fields.insert(fields.end(), f.begin() + static_cast<ptrdiff_t>(kTransport + extra), f.end());
    return fields;
}

void CsvExchange::ImportDriver(const std::vector<std::string_view>& record) {
    std::string parameter;
    std::vector<std::string_view> f = RejoinParameter(record, parameter);
    std::string name(Field(f, 1));
    // A driver needs its protocol definition everywhere else in the program: one that names
    // no loaded definition is not added.
    ProtocolDefinition* protocol = ProtocolRegistry::Instance().Find(Field(f, 2));
    // A driver that already exists keeps its settings; the record does not update it.
    if (!protocol || doc_.FindDriver(name))
        return;
    auto driver = std::make_unique<ODriver>();
    driver->DriverName = name;
    driver->Parameter = parameter;
    // The record's own transport field, not the protocol's DriverType, decides which settings are
    // filled.
    if (Number(f, 4) == 0) {
        SerialLink& s = driver->Serial;
        s.PortName = std::string(Field(f, 5));
        s.BaudRate = static_cast<DWORD>(Number(f, 6));
        s.DataBit = static_cast<WORD>(Number(f, 7));
        s.StopBit = static_cast<WORD>(Number(f, 8));
        s.Parity = static_cast<WORD>(Number(f, 9));
        s.FlowControl = static_cast<DWORD>(Number(f, 10));
        s.TimeOut = static_cast<DWORD>(Number(f, 11));
        s.Block.MoreThan10 = static_cast<BOOL>(Number(f, 12));
        s.Block.ComNum = static_cast<DWORD>(Number(f, 13));
        s.Block.Ports = static_cast<DWORD>(Number(f, 14));
    } else {
        NetLink& net = driver->Net;
        net.SetIP(std::string(Field(f, 5)));
        net.SetPort(static_cast<DWORD>(Number(f, 6)));
        net.TimeOut = static_cast<DWORD>(Number(f, 7));
    }
    driver->Protocol = protocol;
    ODriver* added = nullptr;
    {
        std::lock_guard guard(DriverListLock());
        // The first lookup ran without the lock, so the name is checked again before the driver is
        // added. If it has been taken meanwhile, the new driver is destroyed on return.
        if (!doc_.FindDriver(name))
            added = doc_.AppendDriver(std::move(driver));
    }
    // The views are told after the lock is released, so their code does not run under it.
    if (added)
        Update(ViewUpdate::DriversChanged());
}

void CsvExchange::ImportDevice(const std::vector<std::string_view>& f) {
    // Without its driver the device is skipped, and its tag records then find no device and are
    // skipped too, unless one of that name already exists.
    ODriver* driver = doc_.FindDriver(Field(f, 2));
    if (!driver)
        return;
    auto device = std::make_unique<ODevice>();
    device->SetName(std::string(Field(f, 1)));
    device->DriverName = std::string(Field(f, 2));
    device->BindDriver(driver);
    device->Address = static_cast<DWORD>(Number(f, 3));
    device->TimeOut = static_cast<DWORD>(Number(f, 4));
    device->IsPacket = static_cast<BOOL>(Number(f, 5));
    device->WordSwap = static_cast<BOOL>(Number(f, 6));
    device->IsSimulate = static_cast<BOOL>(Number(f, 7));
    device->Parent = &doc_.Root;
    // Ownership passes on below, so this plain pointer is valid after the reset only if the device
    // was inserted.
    ODevice* added = device.get();
    OTagGroup* existing = nullptr;
    OTagGroup* after = nullptr;
    bool inserted;
    {
        std::lock_guard guard(ModelLock());
        std::unique_ptr<OTagGroup> group(device.release());
        inserted = doc_.Root.InsertGroup(group, &existing) == OTagGroup::InsertResult::Inserted;
        // A duplicate is destroyed here; its driver's use count drops again.
        group.reset();
        // A duplicate name selects the device already there and leaves its settings unchanged.
        doc_.Selection = inserted ? added : existing;
        // The sibling is looked up under ModelLock because that reads the tree; the view is told
        // after the lock is released.
        if (inserted)
            after = doc_.Root.PreviousSibling(*added);
    }
    if (inserted)
        Update(ViewUpdate::TreeItemAdded(*added, after));
}

// Adds or updates one tag. True means that the import may go on, even if this record was skipped;
// false ends it. "Dev1.Area.Temp" splits into the device Dev1, the group Area and the tag Temp,
// and a name without a dot is skipped.
bool CsvExchange::ImportTag(const std::vector<std::string_view>& f) {
    std::string_view fullName = Field(f, 1);
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = fullName.find('.', start);
        parts.push_back(fullName.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    if (parts.size() < 2)
        return true;
    // Tag records name their device with its exact letter case.
    ODevice* device = nullptr;
    for (const auto& group : doc_.Devices()) {
        if (group->Name() == parts.front()) {
            device = static_cast<ODevice*>(group.get());
            break;
        }
    }
    if (!device)
        return true;
    doc_.Selection = device;
    // Only the names between the device and the tag are groups. They are followed through
    // doc_.Selection, which starts at the device; what is selected after the last call becomes the
    // tag's parent. With two parts the loop does not run, and the tag goes directly into the
    // device.
    for (size_t i = 1; i + 1 < parts.size(); ++i)
        doc_.AddGroupByName(std::string(parts[i]));
    OTagGroup* list = doc_.Selection;
    if (!list) {
        Message(IDS_CSV_IMPORT_INVALID, std::string(), MB_OK | MB_ICONEXCLAMATION);
        return false;
    }
    std::string name(parts.back());
    {
        std::lock_guard guard(ModelLock());
        // A tag that already exists is refilled in place, so pointers to it stay valid.
        if (OTag* existing = list->FindTag(name)) {
            // A poll or a client's write reads the record under the device's I/O lock.
            {
                // The lock order here is ModelLock, then IoLock; the inner lock is released before
                // RekeyActive.
                std::lock_guard io(device->IoLock);
                FillTag(*existing, f);
            }
            // The new address takes its place in the active list, and the toolkit converts
            // by the new type and access rights.
            device->RekeyActive();
            existing->Republish();
            return true;
        }
    }
    // Until Publish the new tag is known only to this method, so it is filled without a lock.
    auto tag = std::make_unique<OTag>();
    tag->SetName(name);
    tag->Parent = list;
    FillTag(*tag, f);
    AttachDefinitions(*tag, DeviceProtocol(*list));
    // Comes after FillTag, because the conversion needs the TypeID read from the record.
    ConvertTagValue(tag->Value, tag->TypeID);
    tag->Publish();
    // A refused tag (the tag limit) is destroyed here, which unpublishes it.
    doc_.AddTag(tag, *list);
    // A refused tag does not stop the import; the next record is still read.
    return true;
}
