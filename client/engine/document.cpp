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
#include "client/engine/project_access.h"
#include "client/engine/strings.h"
#include "platform/archive/archive.h"
#include "platform/strings/string_table.h"
#include "platform/types/codepage.h"

namespace vistel {

namespace {

// Takes the US English text whatever the user's locale is.
std::u16string Text(UINT id) {
    std::u16string text;
    tx::strings::Lookup(tx::strings::LANG_EN_US, id, &text);
    return text;
}

}  // namespace

// Clear waits for the workers first. They are detached and use this document, so it must not go
// away while one is still running.
CVDocument::~CVDocument() {
    Clear();
}

// A snapshot in list order. The document keeps ownership, so a pointer is good only until its
// server is removed.
std::vector<CVServer*> CVDocument::servers() const {
    std::vector<CVServer*> out;
    out.reserve(servers_.size());
    for (const auto& server : servers_)
        out.push_back(server.get());
    return out;
}

bool CVDocument::busy() const {
    std::lock_guard lock(lock_);
    return busy_;
}

// The caller must hold lock_. An operation started without a target sets busyAll_ and so claims
// every server; one with a target claims just that server, and the others can still be edited.
bool CVDocument::InUseLocked(const CVServer* server) const {
    return busy_ && (busyAll_ || busyServer_ == server);
}

bool CVDocument::InUse(const CVServer* server) const {
    std::lock_guard lock(lock_);
    return InUseLocked(server);
}

// Waits for the count of workers and not for busy_, which is cleared before the completion runs.
// Must not be called from a completion running on a worker: that worker's own count is still held,
// so the wait would not end.
void CVDocument::WaitIdle() {
    std::unique_lock lock(lock_);
    idle_.wait(lock, [this] { return workers_ == 0; });
}

// Runs fn and then done on a new thread, one operation at a time. When another is running it
// returns false, and neither fn nor done is called. A null target claims all servers.
bool CVDocument::StartBackground(UINT caption, const CVServer* target, std::function<void()> fn,
                                 Completion done) {
    {
        std::lock_guard lock(lock_);
        if (busy_)
            return false;
        busy_ = true;
        busyAll_ = target == nullptr;
        busyServer_ = target;
        // Counted before the thread exists, so WaitIdle cannot see zero between the start and the
        // thread's first step.
        ++workers_;
    }
    // The lock is released by now, so a host that asks busy() in response does not block on it.
    if (CVHost* host = Host())
        host->SetStatusText(Text(caption));
    // Detached: the document's destructor waits for the count of workers, so that a
    // completion callback may start the next operation from the worker itself.
    std::thread([this, fn = std::move(fn), done = std::move(done)]() mutable {
        fn();
        // Frees what fn captured while the operation still counts as busy.
        fn = nullptr;
        {
            // Cleared before done is called; otherwise StartBackground would refuse an operation
            // started by the completion.
            std::lock_guard lock(lock_);
            busy_ = false;
            busyAll_ = false;
            busyServer_ = nullptr;
        }
        // Set before done, so that the caption of an operation started there is not overwritten by
        // the ready text.
        if (CVHost* host = Host())
            host->SetStatusText(Text(kTextReady));
        if (done)
            done();
        done = nullptr;  // nothing of the operation outlives the count below
        std::lock_guard lock(lock_);
        // If done started another operation, the count goes from 2 to 1 here and WaitIdle keeps
        // waiting. Notifying under the lock keeps idle_ alive for the call, since a waiting
        // destructor cannot go on until the lock is released.
        --workers_;
        idle_.notify_all();
    }).detach();
    return true;
}

// Puts the server at the front of the list. With connect set, a running operation makes it return
// null and the server is dropped. The returned pointer does not mean connected: that happens on a
// worker, which calls done afterwards. Without connect, done is not called.
CVServer* CVDocument::AddServer(std::unique_ptr<CVServer> server, bool connect, Completion done) {
    if (!server || (connect && busy()))
        return nullptr;
    CVServer* added = server.get();
    servers_.push_front(std::move(server));
    CVHost* host = Host();
    if (host)
        host->ServerAdded(added);
    if (!connect) {
        if (host)
            host->UpdateViews(kHintServerAdded, added);
        return added;
    }
    // While this runs the server is in use, so RemoveServer refuses it and the captured pointer
    // stays valid. The views are told from the worker, after the attempt to connect.
    StartBackground(
        kTextConnecting, added,
        [added] {
            added->ConnectWithGroups();
            if (CVHost* h = Host())
                h->UpdateViews(kHintServerAddedConnected, added);
        },
        std::move(done));
    return added;
}

// Null or a server not in the list gives false, as does one claimed by a background operation.
// Everything that needs the living server, the selection test and the two host calls, comes before
// its destruction.
bool CVDocument::RemoveServer(CVServer* server) {
    auto it = std::find_if(servers_.begin(), servers_.end(),
                           [server](const auto& s) { return s.get() == server; });
    if (it == servers_.end() || InUse(server))
        return false;
    if (selectedServer == server)
        selectedServer = nullptr;
    // Must run while the server and its groups exist, because it reads the selected group's
    // server.
    if (selectedGroup && selectedGroup->server == server)
        selectedGroup = nullptr;
    CVHost* host = Host();
    if (host) {
        host->ServerAboutToBeRemoved(server);
        host->UpdateViews(kHintServerRemoved, server);
    }
    // Taken out of the list before it is destroyed, so that servers() no longer returns it while
    // its destructor runs.
    std::unique_ptr<CVServer> doomed = std::move(*it);
    servers_.erase(it);
    doomed.reset();
    if (host)
        host->ServerRemoved();
    return true;
}

// The result says only whether the operation was started. False also comes back when a different
// server is being worked on, since there is one operation at a time.
bool CVDocument::ConnectServer(CVServer* server, Completion done) {
    if (!server)
        return false;
    return StartBackground(
        kTextConnecting, server, [server] { server->ConnectWithGroups(); }, std::move(done));
}

bool CVDocument::DisconnectServer(CVServer* server, Completion done) {
    if (!server)
        return false;
    return StartBackground(
        kTextDisconnecting, server, [server] { server->DisconnectWithGroups(); }, std::move(done));
}

bool CVDocument::ConnectAll(Completion done) {
    // The list is copied on the calling thread. The pointers stay valid on the worker because an
    // operation without a target makes RemoveServer refuse every server.
    std::vector<CVServer*> all = servers();
    return StartBackground(
        kTextConnecting, nullptr,
        [all] {
            // New servers go to the front of the list, so walking it backwards connects the one
            // added first before the later ones.
            for (auto it = all.rbegin(); it != all.rend(); ++it)
                (*it)->ConnectWithGroups();
        },
        std::move(done));
}

bool CVDocument::DisconnectAll(Completion done) {
    std::vector<CVServer*> all = servers();
    return StartBackground(
        kTextDisconnecting, nullptr,
        [all] {
            for (auto it = all.rbegin(); it != all.rend(); ++it)
                (*it)->DisconnectWithGroups();
        },
        std::move(done));
}

// The group goes to the selected server. It is refused, and dropped, when none is selected or a
// background operation claims that server.
CVGroup* CVDocument::AddGroup(std::unique_ptr<CVGroup> group) {
    CVServer* server = selectedServer;
    if (!server || !group || InUse(server))
        return nullptr;
    group->name = server->NameForNewGroup(group->name);
    CVGroup* added = server->AddGroup(std::move(group));
    if (CVHost* host = Host())
        host->UpdateViews(kHintGroupAdded, added);
    return added;
}

// Unlike AddGroup this takes the server from the caller and names the group through
// UniqueGroupName. The group may arrive with items already in its list, as DecodeGroupRecord
// delivers it.
CVGroup* CVDocument::PasteGroup(CVServer* server, std::unique_ptr<CVGroup> group) {
    if (!server || !group || InUse(server))
        return nullptr;
    group->name = server->UniqueGroupName(group->name);
    CVGroup* added = server->AddGroup(std::move(group));
    // The pasted items are already in the list; this step passes them to AddItems, and only if the
    // server ended up with a valid group. It runs on the calling thread however many there are.
    if (added->valid) {
        std::vector<CVItem*> all = added->items();
        if (!all.empty())
            added->AddItems(all);
    }
    if (CVHost* host = Host())
        host->UpdateViews(kHintGroupAdded, added);
    return added;
}

CVGroup* CVDocument::CloneSelectedGroup() {
    if (!selectedGroup || !selectedGroup->server || InUse(selectedGroup->server))
        return nullptr;
    CVGroup* clone = selectedGroup->server->CloneGroup(selectedGroup);
    if (clone)
        if (CVHost* host = Host())
            host->UpdateViews(kHintGroupAdded, clone);
    return clone;
}

bool CVDocument::RemoveGroup(CVGroup* group) {
    if (!group || !group->server || InUse(group->server))
        return false;
    if (selectedGroup == group)
        selectedGroup = nullptr;
    // The hint carries the group's pointer, so it goes out before the server is told to remove the
    // group.
    if (CVHost* host = Host())
        host->UpdateViews(kHintGroupRemoved, group);
    group->server->RemoveGroup(group, true);
    return true;
}

bool CVDocument::AddItems(CVGroup* group, std::vector<std::unique_ptr<CVItem>> newItems,
                          Completion done) {
    if (!group || InUse(group->server))
        return false;
    // The group takes ownership here and returns plain pointers, which the other overload then
    // adds.
    std::vector<CVItem*> inserted = group->InsertItems(std::move(newItems));
    return AddItems(group, inserted, std::move(done));
}

// Up to 64 items are added before the call returns, with done called on the caller's thread. From
// 65 on the work moves to a worker, and true means only that it was started; done then runs on
// that worker.
bool CVDocument::AddItems(CVGroup* group, const std::vector<CVItem*>& items, Completion done) {
    if (!group || InUse(group->server))
        return false;
    if (items.size() > 64)
        return StartBackground(
            kTextAddingItems, group->server,
            [group, items] {
                // The list of pointers was captured by value, so the caller's vector may be gone
                // by now. The group's server is claimed meanwhile, which makes RemoveGroup and
                // RemoveItems refuse.
                group->AddItems(items);
                if (CVHost* host = Host())
                    host->UpdateViews(kHintItemsAdded, group);
            },
            std::move(done));
    group->AddItems(items);
    if (CVHost* host = Host())
        host->UpdateViews(kHintItemsAdded, group);
    if (done)
        done();
    return true;
}

bool CVDocument::RemoveItems(CVGroup* group, const std::vector<CVItem*>& items) {
    if (!group || InUse(group->server))
        return false;
    group->RemoveItems(items, true);
    // Sent after the removal, which works because the hint names the group and not the removed
    // items.
    if (CVHost* host = Host())
        host->UpdateViews(kHintItemsRemoved, group);
    return true;
}

// Blocks until no worker is left, then destroys the servers one at a time. The selection is reset
// first so that it does not point into a destroyed server, and the host is told before and after
// each one.
void CVDocument::Clear() {
    WaitIdle();
    selectedServer = nullptr;
    selectedGroup = nullptr;
    CVHost* host = Host();
    while (!servers_.empty()) {
        if (host)
            host->ServerAboutToBeRemoved(servers_.front().get());
        servers_.pop_front();
        if (host)
            host->ServerRemoved();
    }
}

// Refuses while an operation runs instead of waiting for it. A completion that is still running no
// longer counts as busy, and Clear waits for that one.
bool CVDocument::Close() {
    if (busy())
        return false;
    CVHost* host = Host();
    if (host)
        host->SetStatusText(Text(kTextUnloadingProject));
    Clear();
    if (host) {
        host->UpdateViews(kHintProjectUnloaded, nullptr);
        host->SetStatusText(Text(kTextReady));
    }
    return true;
}

// If Close refuses, the old project stays and *error is not set. If loading fails, the old project
// is already gone and the document is empty. On success the servers are loaded on return, while
// connecting goes on in the background.
bool CVDocument::Open(const std::string& path, std::u16string* error, Completion done) {
    if (!Close())
        return false;
    if (!LoadFile(path, error))
        return false;
    std::vector<CVServer*> all = servers();
    return StartBackground(
        kTextLoadingProject, nullptr,
        [all] {
            for (auto it = all.rbegin(); it != all.rend(); ++it)
                (*it)->ConnectWithGroups();
        },
        std::move(done));
}

// --- ".otc" project file ---------------------------------------------------------------------

std::vector<BYTE> CVDocument::Save() const {
    // Each count precedes its objects, and each object begins with its schema number, 1.
    // ReadServer, ReadGroup and ReadItem read the fields in this order, so a change here needs the
    // same change there and, to tell old files apart, another number.
    tx::ArchiveWriter w;
    w.WriteDword(static_cast<DWORD>(servers_.size()));
    for (const CVServer* s : servers()) {
        w.WriteDword(1);
        w.WriteString(s->progID);
        w.WriteString(s->remoteMachine);
        w.WriteDword(s->flags);
        w.WriteDword(static_cast<DWORD>(s->groupCount()));
        for (const CVGroup* g : s->groups()) {
            w.WriteDword(1);
            w.WriteString(g->name);
            w.WriteDword(g->updateRate);
            w.WriteDword(g->lcid);
            w.WriteLong(g->timeBias);
            w.WriteFloat(g->percentDeadband);
            w.WriteDword(g->active ? 1 : 0);
            w.WriteDword(g->updateNotification);
            w.WriteDword(g->removalFlags);
            w.WriteDword(static_cast<DWORD>(g->itemCount()));
            for (const CVItem* i : g->items()) {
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

// BadSchema means an object whose number is not 1, BadData a read that failed. Load turns them
// into different messages.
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
    // Any value but 0 counts as active, where the clipboard reader accepts just 0 and 1.
    item->active = active != 0;
    item->dataType = type;
    return LoadResult::Ok;
}

// Items are attached as they are read, so a failure leaves the group partly filled. The group is
// then dropped with its server by the callers.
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
    // The count is not used to allocate. If it says 1000 and the data ends after two items, the
    // third read fails and ends the loop.
    for (DWORD i = 0; i < count; ++i) {
        auto item = std::make_unique<CVItem>(group);
        LoadResult result = ReadItem(r, item.get());
        if (result != LoadResult::Ok)
            return result;
        ProjectFileAccess::PushItem(group, std::move(item));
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
        ProjectFileAccess::PushGroup(server, std::move(group));
    }
    return LoadResult::Ok;
}

}  // namespace

// The old project is cleared before the first read, so a failure leaves an empty document and not
// the old one. error may be null.
bool CVDocument::Load(const BYTE* data, size_t size, std::u16string* error) {
    Clear();
    tx::ArchiveReader r(data, size);
    DWORD count = 0;
    LoadResult result = r.ReadDword(&count) ? LoadResult::Ok : LoadResult::BadData;
    for (DWORD i = 0; i < count && result == LoadResult::Ok; ++i) {
        auto server = std::make_unique<CVServer>();
        result = ReadServer(r, server.get());
        if (result == LoadResult::Ok)
            ProjectFileAccess::PushServer(this, std::move(server));
    }
    if (result != LoadResult::Ok) {
        // Drops the servers that were read completely before the failure, so that no half of a
        // project stays loaded.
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

// Returns false on any failure, with the old file still in place and the temporary one removed.
bool CVDocument::SaveFile(const std::string& linkOrPath) const {
    std::vector<BYTE> bytes = Save();
    // The new content goes to a file beside the old one and replaces it only when complete,
    // so that a full disk or a crash never leaves the project truncated or lost. A link is
    // followed, so that its target is replaced and the link stays.
    std::string path = linkOrPath;
    std::error_code ec;
    // A link whose target does not exist makes canonical fail, and nothing is saved then.
    if (std::filesystem::is_symlink(path, ec)) {
        std::filesystem::path target = std::filesystem::canonical(path, ec);
        if (ec)
            return false;
        path = target.string();
    }
    // mkstemp creates its file with access for the owner only, so the mode is worked out here:
    // that of the existing file, or for a new one what an ordinary create would give.
    mode_t mode = 0666;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        // The mask can be read only by setting it, hence the second call to put it back. With a
        // mask of 022 a new file gets 0666 & ~022, which is 0644.
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode &= ~mask;
    }
    // In the same directory as the target, because rename replaces a file in one step only within
    // a file system.
    std::string temp = path + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return false;
    bool ok = ::fchmod(fd, mode) == 0;
    for (size_t done = 0; ok && done < bytes.size();) {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped. An
        // interrupted call is repeated.
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as a failure too, or the loop could go round without progress.
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the project's
    // name on a file without its content.
    ok = ok && ::fsync(fd) == 0;
    // close stands on the left so that it runs even after an earlier failure and the descriptor is
    // not leaked.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

// A file that cannot be opened clears the document as well, so each failure ends the same way:
// with no project loaded.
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

// These limits count bytes of the file's text, before conversion to UTF-16. A longer line is cut,
// while a longer column name or item field makes the import fail.
constexpr size_t kMaxLine = 2047;
constexpr size_t kMaxNameField = 63;
constexpr size_t kMaxItemField = 511;

enum Column { kItemId, kAccessPath, kDataType, kActive };

// Line ends are left out; ImportCsv splits at them and IsBlankOrComment tests for them itself.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// Splits one line into fields: white space before a field's first character is skipped, a
// quoted part keeps its commas, the quotes themselves are removed. *longest is the length of
// the longest field.
std::vector<std::string> SplitFields(const std::string& line, size_t* longest) {
    // The line ' a, "b,c" ,' gives three fields: 'a', then 'b,c ' with its trailing space kept,
    // then an empty one. An empty line gives one empty field.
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
                // A quote may open or close anywhere in a field, so a"b,c"d becomes ab,cd. Two
                // quotes in a row cancel out and add no character.
                quoted = !quoted;
                continue;
            }
            if (c == ',' && !quoted)
                break;
            field += c;
        }
        *longest = std::max(*longest, field.size());
        fields.push_back(std::move(field));
        // Reached at the end of the line without a comma. After a trailing comma the loop runs
        // once more and adds the empty last field.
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
    // The casts matter: tolower is undefined for negative values, which bytes above 127 have where
    // char is signed.
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

// *items is emptied at once and filled only when the whole text has passed, so a failure gives no
// partial list. error must not be null, since it is written without a test.
bool ImportCsv(const std::string& text, std::vector<std::unique_ptr<CVItem>>* items,
               std::u16string* error) {
    items->clear();
    std::vector<std::string> lines;
    {
        size_t start = 0;
        while (start < text.size()) {
            // A last line without a line feed runs to the end of the text. A text that ends with
            // one adds no empty line, as start has then reached the size.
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
            // A repeated name is an error, so each kind of column occurs at most once in columns.
            if (std::find(columns.begin(), columns.end(), c) != columns.end()) {
                *error = FormatMessage(10065, MultiByteToWide(n).c_str());
                return false;
            }
            columns.push_back(c);
        }
        // Happens when the line holds nothing but empty names, such as a row of commas.
        if (columns.empty()) {
            *error = FormatMessage(10066);
            return false;
        }
    }
    ++at;
    // Counted from 1 after the line of column names, for the message about a field that is too
    // long. Records without an item ID count too, although they are dropped.
    int record = 0;
    std::vector<std::unique_ptr<CVItem>> result;
    // An empty line ends the data, and whatever follows it is ignored. A line of blanks is not
    // empty: it is read as a record and dropped for want of an item ID.
    for (; at < lines.size() && !lines[at].empty(); ++at) {
        ++record;
        size_t longest = 0;
        std::vector<std::string> fields = SplitFields(lines[at], &longest);
        auto item = std::make_unique<CVItem>();
        // Fields beyond the named columns are ignored, and columns without a field keep the item's
        // defaults.
        for (size_t f = 0; f < fields.size() && f < columns.size(); ++f) {
            if (fields[f].size() > kMaxItemField) {
                *error = FormatMessage(10070, record);
                return false;
            }
            // Leaves the default in place; an empty Active field would otherwise switch the item
            // off.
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
                    // Anything but TRUE, in upper or lower case, means inactive, even 1 or yes.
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

// Writes the column names that ImportCsv recognises. The access path is quoted so that its commas
// do not split it; SplitFields takes the quotes off again.
std::string ExportCsv(const CVGroup& group) {
    std::u16string out = u"Item ID,Access Path,Data Type,Active\r\n";
    for (const CVItem* item : group.items()) {
        out += item->itemID + u",\"" + item->accessPath + u"\"," + item->DataTypeText() + u"," +
               (item->active ? u"TRUE" : u"FALSE") + u"\r\n";
    }
    return WideToMultiByte(out);
}

// The whole file is parsed before the group is touched, so a bad record changes nothing. The host
// is needed only to show messages and may be missing. With a document, more than 64 items are
// added in the background.
bool ImportCsvFile(CVDocument* doc, CVGroup* group, const std::string& path,
                   CVDocument::Completion done) {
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
    // The file's order at the front of the group.
    if (doc)
        return doc->AddItems(group, std::move(items), std::move(done));
    // Without a document there is no check for a running operation and no hint to the views. The
    // items are added, and done is called, before the function returns.
    group->AddItems(group->InsertItems(std::move(items)));
    if (done)
        done();
    return true;
}

bool ExportCsvFile(const CVGroup& group, const std::string& path) {
    std::string text = ExportCsv(group);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closed here and not by the destructor, so that an error in writing out the buffered rest
    // still shows in the stream's state.
    out.close();
    if (!out) {
        // Opening has already truncated any earlier file, so the incomplete one is removed rather
        // than left to be mistaken for a full export.
        std::remove(path.c_str());
        return false;
    }
    return true;
}

}  // namespace vistel
