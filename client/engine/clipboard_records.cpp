// Writing and reading the clipboard records of servers, groups and items.
#include "client/engine/clipboard_records.h"

#include <cmath>
#include <cstring>

#include "client/engine/project_access.h"

namespace vistel {

namespace {

// Smallest encodings, to bound counts by the bytes that are left before allocating.
constexpr size_t kMinItemRecord = 4 + 4 + 4 + 2 + 4 + 4;
// An empty name's count and eight 32-bit fields, the item count among them, make 36 bytes. With
// 100 bytes left, a count of 3 groups is therefore refused before any is built.
constexpr size_t kMinGroupRecord = 4 + 4 * 8;

class RecordWriter {
public:
    // Shifting puts the low byte first whatever the byte order of the machine: 0x01020304 is
    // stored as 04 03 02 01.
    void Dword(DWORD v) {
        for (int i = 0; i < 4; ++i)
            data_.push_back(static_cast<BYTE>(v >> (8 * i)));
    }
    void Word(WORD v) {
        data_.push_back(static_cast<BYTE>(v));
        data_.push_back(static_cast<BYTE>(v >> 8));
    }
    void Float(float v) {
        DWORD bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        Dword(bits);
    }
    void String(const std::u16string& s) {
        Dword(static_cast<DWORD>(s.size()));
        for (char16_t c : s)
            Word(static_cast<WORD>(c));
    }
    std::vector<BYTE> Take() { return std::move(data_); }

private:
    std::vector<BYTE> data_;
};

// Each read checks what is left before touching the data, so at_ stays at or below size_. The
// reader borrows the bytes, which must outlive it. A failed String may already have consumed its
// count, so callers give up on the whole record after a failure.
class RecordReader {
public:
    // Null data counts as empty whatever size says, so the first read fails instead of following
    // the pointer.
    RecordReader(const BYTE* data, size_t size) : data_(data), size_(data ? size : 0) {}

    size_t left() const { return size_ - at_; }
    bool Dword(DWORD* v) {
        if (left() < 4)
            return false;
        *v = 0;
        for (int i = 0; i < 4; ++i)
            *v |= static_cast<DWORD>(data_[at_ + i]) << (8 * i);
        at_ += 4;
        return true;
    }
    bool Word(WORD* v) {
        if (left() < 2)
            return false;
        *v = static_cast<WORD>(data_[at_] | (data_[at_ + 1] << 8));
        at_ += 2;
        return true;
    }
    bool Float(float* v) {
        DWORD bits = 0;
        if (!Dword(&bits))
            return false;
        std::memcpy(v, &bits, sizeof bits);
        return true;
    }
    // On failure *v keeps its value, but the four bytes are consumed if they were there.
    bool Flag(bool* v) {
        DWORD raw = 0;
        if (!Dword(&raw) || raw > 1)
            return false;
        *v = raw == 1;
        return true;
    }
    bool String(std::u16string* s) {
        DWORD count = 0;
        // Dividing what is left, rather than doubling count, cannot overflow, and it bounds the
        // resize below. With 10 bytes left, 5 characters pass and 6 are refused.
        if (!Dword(&count) || count > left() / 2)
            return false;
        s->resize(count);
        for (DWORD i = 0; i < count; ++i) {
            WORD c = 0;
            // Needs no check, as the test of count has already made sure of two bytes for each
            // character.
            Word(&c);
            (*s)[i] = static_cast<char16_t>(c);
        }
        return true;
    }
    // A count of records of at least minSize bytes each that fits in what is left.
    bool Count(DWORD* n, size_t minSize) { return Dword(n) && *n <= left() / minSize; }

private:
    const BYTE* data_;
    size_t size_;
    size_t at_ = 0;
};

void WriteItem(RecordWriter& w, const CVItem& item) {
    w.String(item.accessPath);
    w.String(item.itemID);
    w.Dword(item.active ? 1 : 0);
    w.Word(item.dataType);
    w.Dword(item.accessRights);
    w.Dword(item.reserved);
}

void WriteGroup(RecordWriter& w, const CVGroup& group) {
    w.String(group.name);
    w.Dword(group.updateRate);
    w.Dword(group.lcid);
    w.Dword(static_cast<DWORD>(group.timeBias));
    w.Float(group.percentDeadband);
    w.Dword(group.active ? 1 : 0);
    w.Dword(group.updateNotification);
    w.Dword(group.removalFlags);
    std::vector<CVItem*> items = group.items();
    w.Dword(static_cast<DWORD>(items.size()));
    for (const CVItem* item : items)
        WriteItem(w, *item);
}

// The reads must keep the order of WriteItem. They stop at the first failure and may leave the
// item partly filled, so the caller has to drop it.
bool ReadItem(RecordReader& r, CVItem* item) {
    WORD type = 0;
    if (!r.String(&item->accessPath) || !r.String(&item->itemID) || !r.Flag(&item->active) ||
        !r.Word(&type) || !r.Dword(&item->accessRights) || !r.Dword(&item->reserved))
        return false;
    item->dataType = type;
    return !item->itemID.empty();
}

bool ReadItems(RecordReader& r, std::vector<std::unique_ptr<CVItem>>* items) {
    DWORD count = 0;
    if (!r.Count(&count, kMinItemRecord))
        return false;
    // Count has limited this to one item per 22 bytes left, so a forged count cannot ask for a
    // huge allocation.
    items->reserve(count);
    for (DWORD i = 0; i < count; ++i) {
        auto item = std::make_unique<CVItem>();
        if (!ReadItem(r, item.get()))
            return false;
        items->push_back(std::move(item));
    }
    return true;
}

// Reads in the order of WriteGroup. The items are collected in a local list and enter the group
// only when all of them have been read; the plain settings may already be changed on failure.
bool ReadGroup(RecordReader& r, CVGroup* group) {
    DWORD bias = 0;
    if (!r.String(&group->name) || !r.Dword(&group->updateRate) || !r.Dword(&group->lcid) ||
        !r.Dword(&bias) || !r.Float(&group->percentDeadband) || !r.Flag(&group->active) ||
        !r.Dword(&group->updateNotification) || !r.Dword(&group->removalFlags))
        return false;
    // The sign survives the trip through an unsigned field: a bias of -60 is written as 0xFFFFFFC4
    // and becomes -60 again here.
    group->timeBias = static_cast<LONG>(bias);
    // The finite test is needed beside the range, because NaN compares false with both limits and
    // would pass them.
    if (group->updateNotification > kUpdateOpc20 || !std::isfinite(group->percentDeadband) ||
        group->percentDeadband < 0.0f || group->percentDeadband > 100.0f)
        return false;
    std::vector<std::unique_ptr<CVItem>> items;
    if (!ReadItems(r, &items))
        return false;
    // Pushed to the front one after the other: the last record first, so the list keeps the
    // record order.
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        (*it)->group = group;
        ProjectFileAccess::PushItem(group, std::move(*it));
    }
    return true;
}

}  // namespace

std::vector<BYTE> EncodeServerRecord(const CVServer& server) {
    RecordWriter w;
    w.String(server.progID);
    w.String(server.remoteMachine);
    w.Dword(server.flags);
    std::vector<CVGroup*> groups = server.groups();
    w.Dword(static_cast<DWORD>(groups.size()));
    for (const CVGroup* group : groups)
        WriteGroup(w, *group);
    return w.Take();
}

std::vector<BYTE> EncodeGroupRecord(const CVGroup& group) {
    RecordWriter w;
    WriteGroup(w, group);
    return w.Take();
}

// The count is written even for an empty list, giving four zero bytes, which DecodeItemRecords
// accepts as no items.
std::vector<BYTE> EncodeItemRecords(const std::vector<CVItem*>& items) {
    RecordWriter w;
    w.Dword(static_cast<DWORD>(items.size()));
    for (const CVItem* item : items)
        WriteItem(w, *item);
    return w.Take();
}

// The groups are built with a pointer to the server, whose address stays the same when its
// unique_ptr is returned. On an early return the groups are destroyed before the server, being
// declared after it.
std::unique_ptr<CVServer> DecodeServerRecord(const BYTE* data, size_t size) {
    RecordReader r(data, size);
    auto server = std::make_unique<CVServer>();
    DWORD count = 0;
    if (!r.String(&server->progID) || server->progID.empty() || !r.String(&server->remoteMachine) ||
        !r.Dword(&server->flags) || !r.Count(&count, kMinGroupRecord))
        return nullptr;
    std::vector<std::unique_ptr<CVGroup>> groups;
    for (DWORD i = 0; i < count; ++i) {
        auto group = std::make_unique<CVGroup>(server.get());
        if (!ReadGroup(r, group.get()))
            return nullptr;
        groups.push_back(std::move(group));
    }
    if (r.left() != 0)
        return nullptr;
    // Attached from last to first, as with the items of a group, and only after the whole record
    // has passed.
    for (auto it = groups.rbegin(); it != groups.rend(); ++it)
        ProjectFileAccess::PushGroup(server.get(), std::move(*it));
    return server;
}

std::unique_ptr<CVGroup> DecodeGroupRecord(const BYTE* data, size_t size) {
    RecordReader r(data, size);
    auto group = std::make_unique<CVGroup>();
    if (!ReadGroup(r, group.get()) || r.left() != 0)
        return nullptr;
    return group;
}

// *items is replaced only on success; after a failure the caller's list is as it was.
bool DecodeItemRecords(const BYTE* data, size_t size, std::vector<std::unique_ptr<CVItem>>* items) {
    RecordReader r(data, size);
    std::vector<std::unique_ptr<CVItem>> read;
    if (!ReadItems(r, &read) || r.left() != 0)
        return false;
    *items = std::move(read);
    return true;
}

}  // namespace vistel
