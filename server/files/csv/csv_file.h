// CSV exchange of a project: export of drivers, devices and tags as comma-separated records
// on a worker thread, and import that merges such a file into the open project. Groups have
// no record; they follow from the dotted tag names.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/thread/thread.h"
#include "server/files/project/project_file.h"
#include "server/model/doc.h"
#include "server/model/seams.h"

constexpr UINT IDS_CSV_OPEN_FAILED = 63027;     // "不能打开文件"
constexpr UINT IDS_CSV_IMPORT_INVALID = 63028;  // "导入csv失败, 设备或组无效！"
constexpr UINT IDS_CSV_CREATE_FAILED = 63029;   // "不能创建CSV文件！"
constexpr UINT IDS_CSV_IMPORT_TITLE = 63037;    // "导入CSV文件"
constexpr UINT IDS_CSV_EXPORT_TITLE = 63038;    // "导出CSV文件"
constexpr const char* kCsvFilter = "CSV Files (.csv)|*.csv||";
constexpr const char* kCsvDefaultExt = "csv";
constexpr const char* kCsvReadErrorText = "File exception while reading.";
constexpr const char* kCsvWriteErrorText = "File exception while writing.";

// The fields of one record line: split at every ",", nothing trimmed, no quoting.
std::vector<std::string_view> SplitCsvLine(std::string_view line);
// The lines of a CSV file's bytes, without their ends (CR LF, CR or LF). A file that starts
// with FF FE is UTF-16 little-endian and each line is converted to the process code page.
std::vector<std::string> CsvLines(const std::string& bytes);

class CsvExchange {
public:
    // The file dialog of a command: shows it with `path` proposed, false on cancel.
    using FileDialog = std::function<bool(std::string& path)>;

    // prompt and views stay owned by the caller (null: messages and refreshes are dropped).
    // Messages of the export come from its worker thread. The exchange installs the
    // document's StopCsvExport, so that the document's destruction stops a running export;
    // exchanges of one document nest.
    explicit CsvExchange(CDoc& doc, Prompt* prompt = nullptr, DocViews* views = nullptr);
    // Waits for a running export. After the document's destruction it no longer touches it.
    ~CsvExchange();
    CsvExchange(const CsvExchange&) = delete;
    CsvExchange& operator=(const CsvExchange&) = delete;

    // The path last chosen in an import or export dialog; empty in a new document.
    const std::string& LastPath() const { return lastPath_; }
    void SetLastPath(std::string path) { lastPath_ = std::move(path); }

    // The File menu's commands. Import CSV and Export CSV show the dialog; the re-commands use
    // the last path and show the dialog only when there is none. Imports mark the document
    // modified. False when cancelled or failed.
    bool ImportCommand(const FileDialog& dialog);
    bool ReimportCommand(const FileDialog& dialog);
    bool ExportCommand(const FileDialog& dialog);
    bool ReexportCommand(const FileDialog& dialog);

    // Menu states.
    bool CanImport() const;
    bool CanReimport() const { return CanImport() && !lastPath_.empty(); }
    bool CanExport() const { return doc_.CurrentDriver != nullptr; }
    bool CanReexport() const { return CanExport() && !lastPath_.empty(); }

    // Merges the file into the document on the calling (user-interface) thread. False when
    // the file cannot be opened or read, or the import stopped for lack of a device or group.
    bool Import(const std::string& path);
    // Starts the export worker, after waiting for the previous one. False when no thread
    // could be started.
    bool StartExport(const std::string& path);
    // Waits for the export worker; `pump` runs between short waits (the user interface keeps
    // processing its messages). True when no export runs any more.
    bool WaitForExport(DWORD ms = 0xFFFFFFFF, const std::function<void()>& pump = {});
    // What the user interface runs while a new export waits for the previous one.
    void SetMessagePump(std::function<void()> pump) { pump_ = std::move(pump); }
    bool ExportRunning() const { return doc_.CsvRunning != 0; }
    // Result of the last finished export: true when the whole file was written.
    bool LastExportSucceeded() const { return lastExportOk_; }

    // The export's records, taken under DriverListLock and ModelLock (in that order) so that
    // edits made meanwhile cannot hand it objects that are being changed or destroyed. Stops
    // early, with the records taken so far, once the document's CsvCancel is raised.
    static std::string ExportText(CDoc& doc);

private:
    // The document's StopCsvExport: waits for the export, then for those of enclosing
    // exchanges, and leaves the document alone from then on.
    void StopForDocument();
    void ExportWorker(const std::string& path);
    int Message(UINT id, const std::string& text, UINT flags);
    void Update(const ViewUpdate& update);
    void ImportDriver(const std::vector<std::string_view>& f);
    void ImportDevice(const std::vector<std::string_view>& f);
    // False when the import must stop.
    bool ImportTag(const std::vector<std::string_view>& f);

    CDoc& doc_;
    Prompt* prompt_;
    DocViews* views_;
    std::string lastPath_;
    std::unique_ptr<tx::Thread> worker_;
    std::function<void()> enclosingStop_;
    bool documentGone_ = false;
    std::function<void()> pump_;
    std::atomic<bool> lastExportOk_{false};
};
