// The tag database: a tree of branches and tags that clients browse and subscribe to, with an
// index of live tag handles so that every handle check costs O(1).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/types/filetime.h"
#include "platform/types/sync.h"
#include "platform/types/variant.h"
#include "platform/types/wintypes.h"

namespace tx {

class Tag;
class Branch;

constexpr DWORD kAccessReadable = 1;
constexpr DWORD kAccessWriteable = 2;

// Something (an OPC item) that refers to a tag; the tag keeps these on its reference list, whose
// length is the tag's reference count. The list links are guarded by the tag-database lock.
class TagLink {
public:
    virtual ~TagLink() = default;
    // The tag is being removed (tag-database lock held): forget it.
    virtual void OnTagRemoved() = 0;

private:
    friend class TagDatabase;
    Tag* refTag_ = nullptr;
    TagLink* prevRef_ = nullptr;
    TagLink* nextRef_ = nullptr;
};

// Names of one kind (tags or child branches) of a branch, found by name under the case rule.
// Keys are the upper-cased names; each bucket keeps its entries in creation order, so a
// case-insensitive lookup finds the first one created, and case-sensitive one the exact one.
template <class T>
class NameIndex {
public:
    void Add(T* obj);
    void Erase(T* obj);
    T* Find(std::u16string_view name, bool caseSensitive) const;

private:
    std::unordered_map<std::u16string, std::vector<T*>> buckets_;
};

// Upper-cases a name character by character (towupper), as case-insensitive comparison does.
std::u16string FoldName(std::u16string_view name);
bool NamesEqual(std::u16string_view a, std::u16string_view b, bool caseSensitive);

// Live tag handles of one stripe of the handle index: an open-addressing table (one cache line
// per lookup, which is the host's hot path). Handles are handed out in sequence, so handle / 64
// (the position within the stripe) spreads them over the slots without collisions.
class HandleTable {
public:
    Tag* Find(DWORD h) const {
        if (slots_.empty()) {
            return nullptr;
        }
        for (size_t i = Home(h);; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.key == h && s.tag) {
                return s.tag;
            }
            if (s.key == 0) {
                return nullptr;
            }
        }
    }
    // h must not be live. Throws std::bad_alloc when the table cannot grow.
    void Insert(DWORD h, Tag* tag);
    void Erase(DWORD h);
    size_t size() const { return size_; }
    void Clear();

private:
    struct Slot {
        DWORD key = 0;  // 0: never used; a key with a null tag: removed
        Tag* tag = nullptr;
    };
    size_t Home(DWORD h) const { return (h >> 6) & mask_; }
    void Rehash(size_t capacity);

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t size_ = 0;
    size_t used_ = 0;  // live and removed slots
};

class Tag {
public:
    DWORD handle() const { return handle_; }
    Branch* parent() const { return parent_; }
    const std::u16string& name() const { return name_; }
    Tag* nextSibling() const { return next_; }

    VARTYPE canonicalType() const { return type_.load(std::memory_order_relaxed); }
    DWORD accessRights() const { return access_.load(std::memory_order_relaxed); }
    bool suspended() const { return suspended_.load(std::memory_order_relaxed); }
    DWORD userData() const { return userData_.load(std::memory_order_relaxed); }
    size_t refCount() const { return refCount_; }  // tag-database lock

    void SetSuspended(bool s) { suspended_.store(s, std::memory_order_relaxed); }
    void SetAccessRights(DWORD a) { access_.store(a, std::memory_order_relaxed); }
    void SetUserData(DWORD d) { userData_.store(d, std::memory_order_relaxed); }

    // Value, quality and timestamp, guarded by lock().
    CriticalSection& lock() { return lock_; }
    VARIANT& value() { return value_; }
    WORD& quality() { return quality_; }
    FILETIME& timestamp() { return timestamp_; }

    // Stores a copy of *value with quality and timestamp under the tag's lock.
    HRESULT Update(const VARIANT* value, WORD quality, const FILETIME& timestamp);
    // Changes the canonical type and converts the cached value; false when the value does not
    // convert, which empties the cache (the type's zero, or VT_EMPTY for a type that holds a
    // pointer) with uncertain quality and the current time. Nothing changes for the same type.
    bool ChangeType(VARTYPE type);

    ~Tag();

private:
    friend class TagDatabase;
    Tag() { VariantInit(&value_); }

    DWORD handle_ = 0;
    Branch* parent_ = nullptr;
    Tag* prev_ = nullptr;
    Tag* next_ = nullptr;
    std::u16string name_;
    std::atomic<VARTYPE> type_{0};
    std::atomic<DWORD> access_{kAccessReadable};
    std::atomic<bool> suspended_{false};
    std::atomic<DWORD> userData_{0};
    TagLink* firstRef_ = nullptr;
    size_t refCount_ = 0;
    // Device calls in progress on this tag, and whether it was removed meanwhile (the last call
    // then frees it); guarded by the database's device-call lock.
    int deviceCalls_ = 0;
    bool retired_ = false;

    CriticalSection lock_;
    VARIANT value_;
    WORD quality_ = 0;
    FILETIME timestamp_{};
};

class Branch {
public:
    // Unique while the library is loaded (never reused, unlike the branch's address); the root
    // is 1. Keep an id, not a pointer, to refer to a branch that may be pruned meanwhile.
    uint64_t id() const { return id_; }
    Branch* parent() const { return parent_; }
    const std::u16string& name() const { return name_; }
    Branch* firstChild() const { return firstChild_; }
    Branch* nextSibling() const { return next_; }
    Tag* firstTag() const { return firstTag_; }
    bool empty() const { return !firstChild_ && !firstTag_; }

private:
    friend class TagDatabase;
    uint64_t id_ = 0;
    Branch* parent_ = nullptr;
    Branch* prev_ = nullptr;
    Branch* next_ = nullptr;
    std::u16string name_;
    Branch* firstChild_ = nullptr;
    Branch* lastChild_ = nullptr;
    Tag* firstTag_ = nullptr;
    Tag* lastTag_ = nullptr;
    NameIndex<Branch> childIndex_;
    NameIndex<Tag> tagIndex_;
};

// The tree. Every method that reads or changes the tree takes lock() itself; callers that need
// several steps to be atomic (item resolution, browsing) hold it across them. Delimiter and case
// rule are read from the toolkit settings at each call.
class TagDatabase {
public:
    TagDatabase();
    ~TagDatabase();
    TagDatabase(const TagDatabase&) = delete;
    TagDatabase& operator=(const TagDatabase&) = delete;

    CriticalSection& lock() { return lock_; }
    Branch* root() { return &root_; }

    HRESULT CreateTag(LPCWSTR name, const VARIANT* value, WORD quality, const FILETIME* timestamp,
                      bool stampNow, BOOL writable, DWORD userData, DWORD* phTag);
    HRESULT RenameTag(DWORD hTag, LPCWSTR newName);
    HRESULT RemoveTag(DWORD hTag, BOOL force);

    // The live tag of a handle, or null. Hold lock() while using the result.
    Tag* FromHandle(DWORD hTag) const;
    // Runs fn(tag) for the live tag of a handle, without the tag-database lock: the handle
    // index is held shared meanwhile, so the tag cannot be freed. False for an invalid handle.
    // fn may take the tag's lock, and nothing else of the database.
    template <class Fn>
    bool WithTag(DWORD hTag, Fn&& fn) const {
        const IndexStripe& stripe = StripeOf(hTag);
        std::shared_lock guard(stripe.lock);
        Tag* tag = hTag ? stripe.handles.Find(hTag) : nullptr;
        if (!tag) {
            return false;
        }
        fn(tag);
        return true;
    }
    // The tag of a fully qualified name, or null. Hold lock() while using the result.
    Tag* FindByName(std::u16string_view name) const;
    // The child branch of parent with that name under the case rule, or null.
    Branch* FindChildBranch(const Branch* parent, std::u16string_view name) const;
    Tag* FindTagIn(const Branch* branch, std::u16string_view name) const;
    // The live branch with that id, or null once it was pruned. Hold lock() while using it.
    Branch* BranchFromId(uint64_t id) const;

    bool IsValidName(std::u16string_view name) const;
    std::u16string FullName(const Tag* tag) const;
    std::u16string FullName(const Branch* branch) const;

    // Puts link on tag's reference list; the first one calls the tag-connection callback.
    void Link(Tag* tag, TagLink* link);
    // Takes link off its tag's list (no-op when it has none); the last one calls the callback.
    void Unlink(TagLink* link);

    // Device calls (the host's read and write callbacks) run without the database's, group's
    // and item's locks, so that a slow device holds up nobody else. Meanwhile the tag is
    // pinned: it is not freed, and RemoveTag returns only once the device calls that other
    // threads make on it have ended, because the host may free what its user data designates
    // as soon as RemoveTag returns. Pin while a lock keeps the tag alive (an item's link lock).
    void PinForDeviceCall(Tag* tag);
    void UnpinDeviceCall(Tag* tag);

    // Reads and clears the address-space-changed flag, which pruning sets.
    bool TakeAddressSpaceChanged() { return addressSpaceChanged_.exchange(false); }
    bool addressSpaceChanged() const { return addressSpaceChanged_.load(); }

    size_t tagCount() const;
    // Frees every tag and branch (library unload); items still linked forget their tags.
    void Clear();

private:
    Branch* WalkCreate(std::u16string_view name, std::u16string_view* leaf, HRESULT* hr);
    void AppendTag(Branch* branch, Tag* tag);
    void UnlinkTag(Tag* tag);
    void Prune(Branch* branch);
    void FreeBranch(Branch* branch);
    // Frees a tag taken out of the tree, or leaves that to its last device call. With wait,
    // first waits for the device calls of other threads on it.
    void Retire(Tag* tag, bool wait);
    DWORD NextHandle();

    mutable CriticalSection lock_;
    Branch root_;
    uint64_t nextBranchId_ = 2;
    std::unordered_map<uint64_t, Branch*> branchesById_;  // every branch but the root
    // The handle index is split in stripes with a lock each, so that updates and reads by
    // handle, the hot path of a host, neither queue on the tag-database lock nor on one shared
    // counter. Changed only with the tag-database lock held as well (order: database lock, then
    // a stripe's lock).
    struct alignas(64) IndexStripe {
        mutable std::shared_mutex lock;
        HandleTable handles;
    };
    static constexpr size_t kStripes = 64;  // HandleTable::Home relies on this
    const IndexStripe& StripeOf(DWORD h) const { return stripes_[h % kStripes]; }
    IndexStripe& StripeOf(DWORD h) { return stripes_[h % kStripes]; }
    IndexStripe stripes_[kStripes];
    DWORD nextHandle_ = 1;
    std::atomic<bool> addressSpaceChanged_{false};
    // Taken after lock_ when both are needed.
    std::mutex deviceCallLock_;
    std::condition_variable deviceCallEnded_;
};

// A device call's pin on a tag (see TagDatabase::PinForDeviceCall); empty when there is none.
class DeviceCallPin {
public:
    DeviceCallPin() = default;
    explicit DeviceCallPin(Tag* tag);
    ~DeviceCallPin();
    DeviceCallPin(const DeviceCallPin&) = delete;
    DeviceCallPin& operator=(const DeviceCallPin&) = delete;
    Tag* tag() const { return tag_; }

private:
    Tag* tag_ = nullptr;
};

}  // namespace tx
