// CVDocument: the project's servers, the background operations, the ".otc" project file and
// the CSV item files.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "client/engine/engine.h"
#include "client/engine/strings.h"
#include "platform/archive/archive.h"
#include "platform/strings/string_table.h"
#include "platform/types/codepage.h"

namespace vistel {

namespace {

std::u16string Text(UINT id) {
    std::u16string text;
    tx::strings::Lookup(tx::strings::LANG_EN_US, id, &text);
    return text;
}

}  // namespace

CVDocument::~CVDocument() {
    Clear();
}

bool CVDocument::busy() const {
    std::lock_guard lock(lock_);
    return busy_;
}

void CVDocument::RunBackground(const std::u16string& caption, const std::function<void()>& fn) {
    CVHost* host = Host();
    {
        std::lock_guard lock(lock_);
        busy_ = true;
    }
    if (host)
        host->SetStatusText(caption);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        fn();
        done = true;
    });
    while (!done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done && host)
            host->PumpMessage();
    }
    worker.join();
    {
        std::lock_guard lock(lock_);
        busy_ = false;
    }
    if (host)
        host->SetStatusText(Text(kTextReady));
}

void CVDocument::AddServer(CVServer* server, bool connect) {
    servers.push_front(server);
    CVHost* host = Host();
    if (connect) {
        RunBackground(Text(kTextConnecting), [server] { server->ConnectWithGroups(); });
        if (host)
            host->UpdateViews(kHintServerAddedConnected, server);
    } else if (host) {
        host->UpdateViews(kHintServerAdded, server);
    }
}

void CVDocument::RemoveServer(CVServer* server) {
    servers.remove(server);
    if (selectedServer == server)
        selectedServer = nullptr;
    if (selectedGroup && selectedGroup->server == server)
        selectedGroup = nullptr;
    if (CVHost* host = Host())
        host->UpdateViews(kHintServerRemoved, server);
    delete server;
}

void CVDocument::ConnectServer(CVServer* server) {
    RunBackground(Text(kTextConnecting), [server] { server->ConnectWithGroups(); });
}

void CVDocument::DisconnectServer(CVServer* server) {
    RunBackground(Text(kTextDisconnecting), [server] { server->DisconnectWithGroups(); });
}

void CVDocument::ConnectAll() {
    RunBackground(Text(kTextConnecting), [this] {
        for (auto it = servers.rbegin(); it != servers.rend(); ++it)
            (*it)->ConnectWithGroups();
    });
}

void CVDocument::DisconnectAll() {
    RunBackground(Text(kTextDisconnecting), [this] {
        for (auto it = servers.rbegin(); it != servers.rend(); ++it)
            (*it)->DisconnectWithGroups();
    });
}

bool CVDocument::AddGroup(CVGroup* group) {
    CVServer* server = selectedServer;
    if (!server)
        return false;
    group->server = server;
    group->name = server->NameForNewGroup(group->name);
    bool ok = server->AddGroup(group);
    if (CVHost* host = Host())
        host->UpdateViews(kHintGroupAdded, group);
    return ok;
}

void CVDocument::PasteGroup(CVServer* server, CVGroup* group) {
    group->server = server;
    group->name = server->UniqueGroupName(group->name);
    if (server->AddGroup(group)) {
        std::vector<CVItem*> all(group->items.begin(), group->items.end());
        if (!all.empty())
            group->AddItems(all);
    }
    if (CVHost* host = Host())
        host->UpdateViews(kHintGroupAdded, group);
}

CVGroup* CVDocument::CloneSelectedGroup() {
    if (!selectedGroup || !selectedGroup->server)
        return nullptr;
    CVGroup* clone = selectedGroup->server->CloneGroup(selectedGroup);
    if (clone)
        if (CVHost* host = Host())
            host->UpdateViews(kHintGroupAdded, clone);
    return clone;
}

void CVDocument::RemoveGroup(CVGroup* group) {
    if (selectedGroup == group)
        selectedGroup = nullptr;
    if (CVHost* host = Host())
        host->UpdateViews(kHintGroupRemoved, group);
    if (group->server)
        group->server->RemoveGroup(group, true);
    else
        delete group;
}

void CVDocument::AddItems(CVGroup* group, const std::vector<CVItem*>& items, bool insert) {
    if (insert)
        group->InsertItems(items);
    if (items.size() > 64)
        RunBackground(Text(kTextAddingItems), [group, &items] { group->AddItems(items); });
    else
        group->AddItems(items);
    if (CVHost* host = Host())
        host->UpdateViews(kHintItemsAdded, group);
}

void CVDocument::RemoveItems(CVGroup* group, const std::vector<CVItem*>& items) {
    group->RemoveItems(items, true);
    if (CVHost* host = Host())
        host->UpdateViews(kHintItemsRemoved, group);
}

void CVDocument::Clear() {
    selectedServer = nullptr;
    selectedGroup = nullptr;
    while (!servers.empty()) {
        CVServer* server = servers.front();
        servers.pop_front();
        delete server;
    }
}

void CVDocument::Close() {
    CVHost* host = Host();
    if (host)
        host->SetStatusText(Text(kTextUnloadingProject));
    Clear();
    if (host) {
        host->UpdateViews(kHintProjectUnloaded, nullptr);
        host->SetStatusText(Text(kTextReady));
    }
}

bool CVDocument::Open(const std::string& path, std::u16string* error) {
    Close();
    if (!LoadFile(path, error))
        return false;
    RunBackground(Text(kTextLoadingProject), [this] {
        for (auto it = servers.rbegin(); it != servers.rend(); ++it)
            (*it)->ConnectWithGroups();
    });
    return true;
}

// --- ".otc" project file ---------------------------------------------------------------------

std::vector<BYTE> CVDocument::Save() const {
    tx::ArchiveWriter w;
    w.WriteDword(static_cast<DWORD>(servers.size()));
    for (const CVServer* s : servers) {
        w.WriteDword(1);
        w.WriteString(s->progID);
        w.WriteString(s->remoteMachine);
        w.WriteDword(s->flags);
        w.WriteDword(static_cast<DWORD>(s->groups.size()));
        for (const CVGroup* g : s->groups) {
            w.WriteDword(1);
            w.WriteString(g->name);
            w.WriteDword(g->updateRate);
            w.WriteDword(g->lcid);
            w.WriteLong(g->timeBias);
            w.WriteFloat(g->percentDeadband);
            w.WriteDword(g->active ? 1 : 0);
            w.WriteDword(g->updateNotification);
            w.WriteDword(g->removalFlags);
            w.WriteDword(static_cast<DWORD>(g->items.size()));
            for (const CVItem* i : g->items) {
                w.WriteDword(1);
                w.WriteString(i->accessPath);
                w.WriteString(i->itemID);
                w.WriteDword(i->active ? 1 : 0);
                w.WriteWord(i->dataType);
                w.WriteDword(i->accessRights);
                w.WriteDword(i->reserved);
            }
        }
    }
    return w.Take();
}

namespace {

enum class LoadResult { Ok, BadSchema, BadData };

LoadResult ReadItem(tx::ArchiveReader& r, CVItem* item) {
    DWORD schema = 0, active = 0;
    if (!r.ReadDword(&schema))
        return LoadResult::BadData;
    if (schema != 1)
        return LoadResult::BadSchema;
    WORD type = 0;
    if (!r.ReadString(&item->accessPath) || !r.ReadString(&item->itemID) || !r.ReadDword(&active) ||
        !r.ReadWord(&type) || !r.ReadDword(&item->accessRights) || !r.ReadDword(&item->reserved))
        return LoadResult::BadData;
    item->active = active != 0;
    item->dataType = type;
    return LoadResult::Ok;
}

LoadResult ReadGroup(tx::ArchiveReader& r, CVGroup* group) {
    DWORD schema = 0, active = 0, count = 0;
    if (!r.ReadDword(&schema))
        return LoadResult::BadData;
    if (schema != 1)
        return LoadResult::BadSchema;
    if (!r.ReadString(&group->name) || !r.ReadDword(&group->updateRate) ||
        !r.ReadDword(&group->lcid) || !r.ReadLong(&group->timeBias) ||
        !r.ReadFloat(&group->percentDeadband) || !r.ReadDword(&active) ||
        !r.ReadDword(&group->updateNotification) || !r.ReadDword(&group->removalFlags) ||
        !r.ReadDword(&count))
        return LoadResult::BadData;
    group->active = active != 0;
    for (DWORD i = 0; i < count; ++i) {
        auto item = std::make_unique<CVItem>(group);
        LoadResult result = ReadItem(r, item.get());
        if (result != LoadResult::Ok)
            return result;
        group->items.push_front(item.release());
    }
    return LoadResult::Ok;
}

LoadResult ReadServer(tx::ArchiveReader& r, CVServer* server) {
    DWORD schema = 0, count = 0;
    if (!r.ReadDword(&schema))
        return LoadResult::BadData;
    if (schema != 1)
        return LoadResult::BadSchema;
    if (!r.ReadString(&server->progID) || !r.ReadString(&server->remoteMachine) ||
        !r.ReadDword(&server->flags) || !r.ReadDword(&count))
        return LoadResult::BadData;
    for (DWORD i = 0; i < count; ++i) {
        auto group = std::make_unique<CVGroup>(server);
        LoadResult result = ReadGroup(r, group.get());
        if (result != LoadResult::Ok)
            return result;
        server->groups.push_front(group.release());
    }
    return LoadResult::Ok;
}

}  // namespace

bool CVDocument::Load(const BYTE* data, size_t size, std::u16string* error) {
    Clear();
    tx::ArchiveReader r(data, size);
    DWORD count = 0;
    LoadResult result = r.ReadDword(&count) ? LoadResult::Ok : LoadResult::BadData;
    for (DWORD i = 0; i < count && result == LoadResult::Ok; ++i) {
        auto server = std::make_unique<CVServer>();
        result = ReadServer(r, server.get());
        if (result == LoadResult::Ok)
            servers.push_front(server.release());
    }
    if (result != LoadResult::Ok) {
        Clear();
        if (error)
            *error = result == LoadResult::BadSchema ? u"Unexpected file format."
                                                     : u"An unexpected error occurred while "
                                                       u"reading the file.";
        return false;
    }
    if (CVHost* host = Host())
        host->UpdateViews(kHintProjectLoaded, nullptr);
    return true;
}

bool CVDocument::SaveFile(const std::string& linkOrPath) const {
    std::vector<BYTE> bytes = Save();
    // The new content goes to a file beside the old one and replaces it only when complete,
    // so that a full disk or a crash never leaves the project truncated or lost. A link is
    // followed, so that its target is replaced and the link stays.
    std::string path = linkOrPath;
    std::error_code ec;
    if (std::filesystem::is_symlink(path, ec)) {
        std::filesystem::path target = std::filesystem::canonical(path, ec);
        if (ec)
            return false;
        path = target.string();
    }
    mode_t mode = 0666;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode &= ~mask;
    }
    std::string temp = path + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return false;
    bool ok = ::fchmod(fd, mode) == 0;
    for (size_t done = 0; ok && done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

bool CVDocument::LoadFile(const std::string& path, std::u16string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Clear();
        if (error)
            *error = u"Cannot open the file " + Utf8ToWide(path) + u".";
        return false;
    }
    std::vector<BYTE> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Load(bytes.data(), bytes.size(), error);
}

// --- CSV item files --------------------------------------------------------------------------

namespace {

constexpr size_t kMaxLine = 2047;
constexpr size_t kMaxNameField = 63;
constexpr size_t kMaxItemField = 511;

enum Column { kItemId, kAccessPath, kDataType, kActive };

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// Splits one line into fields: white space before a field's first character is skipped, a
// quoted part keeps its commas, the quotes themselves are removed. *longest is the length of
// the longest field.
std::vector<std::string> SplitFields(const std::string& line, size_t* longest) {
    std::vector<std::string> fields;
    *longest = 0;
    size_t i = 0;
    for (;;) {
        while (i < line.size() && IsSpace(line[i]))
            ++i;
        std::string field;
        bool quoted = false;
        for (; i < line.size(); ++i) {
            char c = line[i];
            if (c == '"') {
                quoted = !quoted;
                continue;
            }
            if (c == ',' && !quoted)
                break;
            field += c;
        }
        *longest = std::max(*longest, field.size());
        fields.push_back(std::move(field));
        if (i >= line.size())
            break;
        ++i;  // the comma
    }
    return fields;
}

bool IsBlankOrComment(const std::string& line) {
    size_t i = 0;
    while (i < line.size() && (IsSpace(line[i]) || line[i] == '\r' || line[i] == '\n'))
        ++i;
    return i == line.size() || line[i] == ';';
}

bool EqualNoCase(const std::string& a, const char* b) {
    size_t n = std::char_traits<char>::length(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

bool ImportCsv(const std::string& text, std::vector<std::unique_ptr<CVItem>>* items,
               std::u16string* error) {
    items->clear();
    std::vector<std::string> lines;
    {
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.size() > kMaxLine)
                line.resize(kMaxLine);  // the rest of a longer line is discarded
            lines.push_back(std::move(line));
            start = end + 1;
        }
    }
    size_t at = 0;
    while (at < lines.size() && IsBlankOrComment(lines[at]))
        ++at;
    if (at == lines.size())
        return true;  // nothing but blank and comment lines

    std::vector<Column> columns;
    {
        size_t longest = 0;
        std::vector<std::string> names = SplitFields(lines[at], &longest);
        if (longest > kMaxNameField) {
            *error = FormatMessage(10063);
            return false;
        }
        for (const std::string& n : names) {
            if (n.empty())
                continue;
            Column c;
            if (EqualNoCase(n, "Item ID"))
                c = kItemId;
            else if (EqualNoCase(n, "Access Path"))
                c = kAccessPath;
            else if (EqualNoCase(n, "Data Type"))
                c = kDataType;
            else if (EqualNoCase(n, "Active"))
                c = kActive;
            else {
                *error = FormatMessage(10064, MultiByteToWide(n).c_str());
                return false;
            }
            if (std::find(columns.begin(), columns.end(), c) != columns.end()) {
                *error = FormatMessage(10065, MultiByteToWide(n).c_str());
                return false;
            }
            columns.push_back(c);
        }
        if (columns.empty()) {
            *error = FormatMessage(10066);
            return false;
        }
    }
    ++at;
    int record = 0;
    std::vector<std::unique_ptr<CVItem>> result;
    for (; at < lines.size() && !lines[at].empty(); ++at) {
        ++record;
        size_t longest = 0;
        std::vector<std::string> fields = SplitFields(lines[at], &longest);
        auto item = std::make_unique<CVItem>();
        for (size_t f = 0; f < fields.size() && f < columns.size(); ++f) {
            if (fields[f].size() > kMaxItemField) {
                *error = FormatMessage(10070, record);
                return false;
            }
            if (fields[f].empty())
                continue;
            std::u16string value = MultiByteToWide(fields[f]);
            switch (columns[f]) {
                case kItemId:
                    item->itemID = value;
                    break;
                case kAccessPath:
                    item->accessPath = value;
                    break;
                case kDataType:
                    item->dataType = TypeFromName(value);
                    break;
                case kActive:
                    item->active = EqualNoCase(fields[f], "TRUE");
                    break;
            }
        }
        if (!item->itemID.empty())
            result.push_back(std::move(item));
    }
    *items = std::move(result);
    return true;
}

std::string ExportCsv(const CVGroup& group) {
    std::u16string out = u"Item ID,Access Path,Data Type,Active\r\n";
    for (const CVItem* item : group.items) {
        out += item->itemID + u",\"" + item->accessPath + u"\"," + item->DataTypeText() + u"," +
               (item->active ? u"TRUE" : u"FALSE") + u"\r\n";
    }
    return WideToMultiByte(out);
}

bool ImportCsvFile(CVDocument* doc, CVGroup* group, const std::string& path) {
    CVHost* host = Host();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (host)
            host->MessageBox(u"Cannot open the file " + Utf8ToWide(path) + u".");
        return false;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::unique_ptr<CVItem>> items;
    std::u16string error;
    if (!ImportCsv(text, &items, &error)) {
        if (host)
            host->MessageBox(error);
        return false;
    }
    std::vector<CVItem*> raw;
    for (auto& item : items)
        raw.push_back(item.release());
    // Inserted at the front one by one, so reverse to keep the file order at the front.
    std::vector<CVItem*> insertOrder(raw.rbegin(), raw.rend());
    group->InsertItems(insertOrder);
    if (doc)
        doc->AddItems(group, raw, false);
    else
        group->AddItems(raw);
    return true;
}

bool ExportCsvFile(const CVGroup& group, const std::string& path) {
    std::string text = ExportCsv(group);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
        std::remove(path.c_str());
        return false;
    }
    return true;
}

}  // namespace vistel
