// The project file (".scd"): drivers, devices, groups and tags as XML written and read with
// CXmlDoc, in the element and attribute order that the program's files have always had.
// Also the binding of tags read from a file (project or CSV) to their definitions, and the
// number texts both formats share.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/profile/profile.h"
#include "server/files/protocol/protocol.h"
#include "server/model/doc.h"
#include "server/model/seams.h"

// File dialogs of the File menu: Open uses its own filter, Save As the document template's.
constexpr const char* kProjectOpenFilterName = "Tarvex File";
constexpr const char* kProjectOpenPattern = "*.scd";
constexpr const char* kProjectSaveFilter = "Tarvex Files (*.scd)";
constexpr const char* kProjectDefaultExt = ".scd";

// The largest project file read: far more than 65,535 tags take.
constexpr size_t kMaxProjectFileBytes = size_t{128} << 20;
// Groups below a device are read this many levels deep; deeper ones are left out.
constexpr int kMaxGroupDepth = 100;

// Messages of the framework for a project that cannot be opened or saved.
constexpr const char* kOpenFailedText = "Failed to open document.";
constexpr const char* kSaveFailedText = "Failed to save document.";

// Reals as the files write them: "%g", or, when six digits would change the value, as many
// digits as it takes to read back the same double. Independent of the process locale.
std::string FormatReal(double value);
// The runtime's text-to-double reading: leading white space, then the longest number; 0.0
// for none. Independent of the process locale.
double ParseReal(std::string_view text);

// Attaches a tag read from a file to the register and data type definitions of `protocol`:
// the register of its RegName (else the last one), the data type of its DataType (else the
// register's first). When that gives no data type (no protocol, or definitions without
// registers or data types), the first register with a data type is taken, from `protocol`
// and then from the other loaded definitions. The tag's own fields are not changed.
void AttachDefinitions(OTag& tag, const ProtocolDefinition* protocol);

// The protocol definition a device's tags are bound to (null for a device without a driver).
const ProtocolDefinition* DeviceProtocol(const OTagGroup& group);

class ProjectFile : public ProjectFileIo {
public:
    // prompt: where the framework's open and save failures are shown; report: where the
    // problems of a file that was read are told (null: neither is shown).
    explicit ProjectFile(Prompt* prompt = nullptr, FileReport* report = nullptr)
        : prompt_(prompt), report_(report) {}

    // Reads the project into the (torn down) document. False, with the reason told, when the
    // file cannot be read or is no project (not a regular file, too large, not well-formed
    // XML, no Project root). Otherwise what can be read is read, and the drivers, tags and
    // groups left out are told.
    bool Read(CDoc& doc, const std::string& path) override;
    // Writes through a temporary file in the same folder that then replaces `path`, so a
    // failed save leaves the old file whole. A failure is shown and returns false.
    bool Write(CDoc& doc, const std::string& path) override;

    // The text a save writes, stamped with `now` (local time).
    static std::string BuildText(const CDoc& doc, const std::tm& now);

    // Local time of a save (tests fix it).
    void SetClock(std::function<std::tm()> clock) { clock_ = std::move(clock); }
    void SetPrompt(Prompt* prompt) { prompt_ = prompt; }
    void SetReport(FileReport* report) { report_ = report; }

private:
    void Report(FileProblem problem, const std::string& path,
                std::vector<std::string> args = {}) const;

    Prompt* prompt_;
    FileReport* report_;
    std::function<std::tm()> clock_;
};

// The File menu's Open: a new project first, then the chosen file; a project that opened is
// added to the recent-file list.
bool OpenProjectFromDialog(CDoc& doc, tx::RecentFileList& recent, const std::string& path);
