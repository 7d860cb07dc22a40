/*
 * Keeps the tree of branches and tags and the index that leads from a handle to its tag. Creating
 * or renaming walks the dotted path from the root, adds missing branches and hangs the tag under
 * the last one, while removal takes the tag out and prunes branches left empty. Tree links, name
 * indexes and reference lists belong to lock_; each handle stripe has its own lock, taken after
 * it, so value updates by handle can bypass the tree lock. Leaving the tree and being freed are
 * separate steps, because a device call may still be using the tag.
 */
#include "toolkit/tag_database.h"

#include <algorithm>
#include <cwctype>
#include <mutex>
#include <new>

#include "opc/da.h"
#include "toolkit/toolkit_state.h"

namespace tx {

// Folding works on single UTF-16 units and so never changes the length, which lets NamesEqual
// reject names of different sizes at once.
std::u16string FoldName(std::u16string_view name) {
    std::u16string out(name);
    for (auto& c : out) {
        c = static_cast<char16_t>(std::towupper(static_cast<wint_t>(c)));
    }
    return out;
}

bool NamesEqual(std::u16string_view a, std::u16string_view b, bool caseSensitive) {
    if (a.size() != b.size()) {
        return false;
    }
    if (caseSensitive) {
        return a == b;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::towupper(static_cast<wint_t>(a[i])) != std::towupper(static_cast<wint_t>(b[i]))) {
            return false;
        }
    }
    return true;
}

template <class T>
void NameIndex<T>::Add(T* obj) {
    buckets_[FoldName(obj->name())].push_back(obj);
}

// Looks the object up under its current name, so it must run before the name changes.
template <class T>
void NameIndex<T>::Erase(T* obj) {
    auto it = buckets_.find(FoldName(obj->name()));
    if (it == buckets_.end()) {
        return;
    }
    auto& v = it->second;
    v.erase(std::remove(v.begin(), v.end(), obj), v.end());
    // An empty bucket must go, since Find takes front() of whatever bucket it meets.
    if (v.empty()) {
        buckets_.erase(it);
    }
}

template <class T>
T* NameIndex<T>::Find(std::u16string_view name, bool caseSensitive) const {
    auto it = buckets_.find(FoldName(name));
    if (it == buckets_.end()) {
        return nullptr;
    }
    if (!caseSensitive) {
        return it->second.front();
    }
    // Names that differ only in case share one bucket: with "Temp" and "TEMP" both stored under
    // "TEMP", only this comparison tells them apart.
    for (T* obj : it->second) {
        if (obj->name() == name) {
            return obj;
        }
    }
    return nullptr;
}

template class NameIndex<Tag>;
template class NameIndex<Branch>;

// Moves the live entries to a new table and leaves removed slots behind. The capacity must be a
// power of two, because mask_ turns a hash into a slot by masking. The new slots are allocated
// before anything changes, so a failed allocation leaves the table as it was.
void HandleTable::Rehash(size_t capacity) {
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    mask_ = capacity - 1;
    used_ = size_;
    for (const Slot& s : old) {
        if (s.key && s.tag) {
            size_t i = Home(s.key);
            while (slots_[i].key) {
                i = (i + 1) & mask_;
            }
            slots_[i] = s;
        }
    }
}

void HandleTable::Insert(DWORD h, Tag* tag) {
    // Removed slots count towards the three-quarters limit, so a never-used slot remains and ends
    // each probe. In a table of 16 with 12 used, the next insert gives 52 > 48 and rehashes: with
    // 12 live entries it grows to 32, with 4 live it stays at 16 and just sheds the removed ones.
    if ((used_ + 1) * 4 > slots_.size() * 3) {
        size_t capacity = 16;
        while (capacity < (size_ + 1) * 2) {
            capacity *= 2;
        }
        Rehash(capacity);
    }
    size_t i = Home(h);
    // Stops at the first removed slot without looking further for h, which is why h must not be
    // live already.
    while (slots_[i].key && slots_[i].tag) {
        i = (i + 1) & mask_;
    }
    // A removed slot taken over is already counted in used_.
    if (!slots_[i].key) {
        ++used_;
    }
    slots_[i] = Slot{h, tag};
    ++size_;
}

void HandleTable::Erase(DWORD h) {
    if (slots_.empty()) {
        return;
    }
    for (size_t i = Home(h);; i = (i + 1) & mask_) {
        Slot& s = slots_[i];
        if (s.key == h && s.tag) {
            s.tag = nullptr;  // stays as a removed slot, so later probes pass it
            --size_;
            return;
        }
        if (s.key == 0) {
            return;
        }
    }
}

void HandleTable::Clear() {
    slots_.clear();
    mask_ = size_ = used_ = 0;
}

Tag::~Tag() {
    VariantClear(&value_);
}

// The value keeps the type it arrives with; type_ is neither consulted nor changed. If the copy
// fails, quality and timestamp stay as they were.
HRESULT Tag::Update(const VARIANT* value, WORD quality, const FILETIME& timestamp) {
    std::lock_guard guard(lock_);
    HRESULT hr = VariantCopy(&value_, value);
    if (FAILED(hr)) {
        return hr;
    }
    quality_ = quality;
    timestamp_ = timestamp;
    return S_OK;
}

bool Tag::ChangeType(VARTYPE type) {
    std::lock_guard guard(lock_);
    if (type_.load(std::memory_order_relaxed) == type) {
        return true;
    }
    type_.store(type, std::memory_order_relaxed);
    // The cached value may already have the new type, as Update stores values of whatever type it
    // is given.
    if (value_.vt == type) {
        return true;
    }
    VARIANT converted;
    VariantInit(&converted);
    if (SUCCEEDED(VariantChangeType(&converted, &value_, 0, type))) {
        VariantClear(&value_);
        // A plain struct copy hands over any string or array that converted owns, so converted
        // must not be cleared afterwards.
        value_ = converted;
        return true;
    }
    // A value of the old type would be read as if it had the new one: the cache holds no
    // value until the next update, typed when the type holds no pointer.
    VariantClear(&value_);
    const bool scalar = type == VT_I1 || type == VT_UI1 || type == VT_I2 || type == VT_UI2 ||
                        type == VT_I4 || type == VT_UI4 || type == VT_INT || type == VT_UINT ||
                        type == VT_I8 || type == VT_UI8 || type == VT_R4 || type == VT_R8 ||
                        type == VT_CY || type == VT_DATE || type == VT_BOOL || type == VT_ERROR;
    // Only types without a pointer may be set on an empty value: with a string type, a later
    // VariantClear would try to free whatever the pointer field holds.
    if (scalar) {
        value_.vt = type;
    }
    quality_ = OPC_QUALITY_UNCERTAIN;
    CoFileTimeNow(&timestamp_);
    return false;
}

TagDatabase::TagDatabase() {
    root_.id_ = 1;
}

// The root is a member and not in branchesById_, hence its own test.
Branch* TagDatabase::BranchFromId(uint64_t id) const {
    std::lock_guard guard(lock_);
    if (id == root_.id_) {
        return const_cast<Branch*>(&root_);
    }
    auto it = branchesById_.find(id);
    return it == branchesById_.end() ? nullptr : it->second;
}

// Stripes are locked one after another, so the sum is one consistent count only while the caller
// holds lock(), which keeps tags from coming and going.
size_t TagDatabase::tagCount() const {
    size_t n = 0;
    for (const auto& stripe : stripes_) {
        std::shared_lock guard(stripe.lock);
        n += stripe.handles.size();
    }
    return n;
}

TagDatabase::~TagDatabase() {
    Clear();
}

// Guarantees that no path segment is empty, which WalkCreate needs to avoid nameless branches.
// With '.' as the delimiter, "a.b" passes while ".a", "a." and "a..b" fail; a lone "." fails the
// first test.
bool TagDatabase::IsValidName(std::u16string_view name) const {
    if (name.empty()) {
        return false;
    }
    const char16_t delim = TK().delimiter.load();
    if (name.front() == delim || name.back() == delim) {
        return false;
    }
    for (size_t i = 1; i < name.size(); ++i) {
        if (name[i] == delim && name[i - 1] == delim) {
            return false;
        }
    }
    return true;
}

// Climbs from the branch to the root, then joins the names in reverse. The root has no parent and
// is left out, so its own full name is empty. Takes no lock: the caller holds lock().
std::u16string TagDatabase::FullName(const Branch* branch) const {
    std::vector<const Branch*> chain;
    for (const Branch* b = branch; b && b->parent_; b = b->parent_) {
        chain.push_back(b);
    }
    const char16_t delim = TK().delimiter.load();
    std::u16string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!out.empty()) {
            out += delim;
        }
        out += (*it)->name_;
    }
    return out;
}

std::u16string TagDatabase::FullName(const Tag* tag) const {
    std::u16string out = FullName(tag->parent_);
    // A tag directly under the root gets no leading delimiter.
    if (!out.empty()) {
        out += TK().delimiter.load();
    }
    out += tag->name_;
    return out;
}

Tag* TagDatabase::FromHandle(DWORD hTag) const {
    if (hTag == 0) {
        return nullptr;
    }
    const IndexStripe& stripe = StripeOf(hTag);
    // The stripe lock covers just the lookup; after the return only lock() keeps the tag from
    // being removed.
    std::shared_lock guard(stripe.lock);
    return stripe.handles.Find(hTag);
}

Branch* TagDatabase::FindChildBranch(const Branch* parent, std::u16string_view name) const {
    return parent->childIndex_.Find(name, TK().caseSensitive.load());
}

Tag* TagDatabase::FindTagIn(const Branch* branch, std::u16string_view name) const {
    return branch->tagIndex_.Find(name, TK().caseSensitive.load());
}

// Descends one branch per delimiter: "A.B.T" looks up A in the root, B in A, then the tag T in B.
// Unlike WalkCreate, it gives up at the first missing branch.
Tag* TagDatabase::FindByName(std::u16string_view name) const {
    std::lock_guard guard(lock_);
    const char16_t delim = TK().delimiter.load();
    const Branch* branch = &root_;
    for (;;) {
        size_t pos = name.find(delim);
        if (pos == std::u16string_view::npos) {
            return FindTagIn(branch, name);
        }
        branch = FindChildBranch(branch, name.substr(0, pos));
        if (!branch) {
            return nullptr;
        }
        name.remove_prefix(pos + 1);
    }
}

// Returns the branch that is to hold the last segment, creating those missing on the way. The
// caller holds lock_, and *leaf points into name, so it is valid only as long as that text. A
// caller that then adds no tag must call Prune, or empty branches stay in the tree.
Branch* TagDatabase::WalkCreate(std::u16string_view name, std::u16string_view* leaf, HRESULT* hr) {
    const char16_t delim = TK().delimiter.load();
    const bool cs = TK().caseSensitive.load();
    Branch* branch = &root_;
    for (;;) {
        size_t pos = name.find(delim);
        if (pos == std::u16string_view::npos) {
            *leaf = name;
            *hr = S_OK;
            return branch;
        }
        std::u16string_view seg = name.substr(0, pos);
        Branch* child = branch->childIndex_.Find(seg, cs);
        if (!child) {
            try {
                auto made = std::make_unique<Branch>();
                made->name_.assign(seg);
                made->parent_ = branch;
                made->id_ = nextBranchId_++;
                branchesById_.emplace(made->id_, made.get());
                // Both indexes must hold the branch or neither: if the second insertion throws,
                // the first is undone before made frees the branch.
                try {
                    branch->childIndex_.Add(made.get());
                } catch (...) {
                    branchesById_.erase(made->id_);
                    throw;
                }
                child = made.release();
            } catch (const std::bad_alloc&) {
                *hr = E_OUTOFMEMORY;
                return nullptr;
            }
            // The sibling links are set last because these assignments cannot fail, so they need
            // no undoing.
            child->prev_ = branch->lastChild_;
            if (branch->lastChild_) {
                branch->lastChild_->next_ = child;
            } else {
                branch->firstChild_ = child;
            }
            branch->lastChild_ = child;
        }
        branch = child;
        name.remove_prefix(pos + 1);
    }
}

// The tag must already have its final name, since the name index is keyed on it.
void TagDatabase::AppendTag(Branch* branch, Tag* tag) {
    tag->parent_ = branch;
    tag->prev_ = branch->lastTag_;
    tag->next_ = nullptr;
    if (branch->lastTag_) {
        branch->lastTag_->next_ = tag;
    } else {
        branch->firstTag_ = tag;
    }
    branch->lastTag_ = tag;
    branch->tagIndex_.Add(tag);
}

// Takes the tag out of its branch's name index and sibling list only. Its handle, references and
// parent_ stay, so a rename can append it elsewhere under the same handle.
void TagDatabase::UnlinkTag(Tag* tag) {
    Branch* b = tag->parent_;
    b->tagIndex_.Erase(tag);
    (tag->prev_ ? tag->prev_->next_ : b->firstTag_) = tag->next_;
    (tag->next_ ? tag->next_->prev_ : b->lastTag_) = tag->prev_;
    tag->prev_ = tag->next_ = nullptr;
}

// Deletes the branch if it is empty, then each parent that this leaves empty, and stops at the
// root. Removing the only tag of "A.B.T" deletes B and then A. Callers must treat the branch they
// pass in as gone afterwards.
void TagDatabase::Prune(Branch* branch) {
    while (branch && branch->parent_ && branch->empty()) {
        Branch* parent = branch->parent_;
        parent->childIndex_.Erase(branch);
        (branch->prev_ ? branch->prev_->next_ : parent->firstChild_) = branch->next_;
        (branch->next_ ? branch->next_->prev_ : parent->lastChild_) = branch->prev_;
        branchesById_.erase(branch->id_);
        delete branch;
        addressSpaceChanged_.store(true);
        branch = parent;
    }
}

DWORD TagDatabase::NextHandle() {
    // Handles are not reused until the 32-bit counter wraps, and never while still live.
    for (;;) {
        DWORD h = nextHandle_++;
        // Zero means a never-used slot in HandleTable and is skipped when the counter wraps. The
        // check takes a stripe lock shared, so the caller must not hold one exclusively.
        if (h != 0 && !FromHandle(h)) {
            return h;
        }
    }
}

// Builds the tag completely, puts it in the tree and only then in the handle index, because
// WithTag can reach it from that moment without lock_. Each failure leaves *phTag at 0 if it was
// given.
HRESULT TagDatabase::CreateTag(LPCWSTR name, const VARIANT* value, WORD quality,
                               const FILETIME* timestamp, bool stampNow, BOOL writable,
                               DWORD userData, DWORD* phTag) {
    std::lock_guard guard(lock_);
    std::u16string_view nm = name ? std::u16string_view(name) : std::u16string_view();
    if (!name || nm.empty() || !IsValidName(nm) || !value || !phTag || (!stampNow && !timestamp)) {
        if (phTag) {
            *phTag = 0;
        }
        return E_INVALIDARG;
    }
    *phTag = 0;
    HRESULT hr;
    std::u16string_view leaf;
    Branch* branch = WalkCreate(nm, &leaf, &hr);
    if (!branch) {
        return hr;
    }
    // No pruning is needed on this path: the branch holds the tag just found, so it is not empty.
    if (branch->tagIndex_.Find(leaf, TK().caseSensitive.load())) {
        return E_FAIL;
    }
    std::unique_ptr<Tag> tag;
    try {
        tag.reset(new Tag());
        tag->name_.assign(leaf);
        tag->handle_ = NextHandle();
    } catch (const std::bad_alloc&) {
        // WalkCreate may have made branches just for this tag; Prune takes them away again and
        // leaves alone those in use.
        Prune(branch);
        return E_OUTOFMEMORY;
    }
    hr = VariantCopy(&tag->value_, value);
    if (FAILED(hr)) {
        Prune(branch);
        return hr;
    }
    // The canonical type comes from the initial value; ChangeType can alter it later.
    tag->type_ = value->vt;
    tag->quality_ = quality;
    if (stampNow) {
        CoFileTimeNow(&tag->timestamp_);
    } else {
        tag->timestamp_ = *timestamp;
    }
    tag->access_ = writable ? (kAccessReadable | kAccessWriteable) : kAccessReadable;
    tag->userData_ = userData;
    Tag* t = tag.release();
    try {
        AppendTag(branch, t);
    } catch (const std::bad_alloc&) {
        delete t;
        Prune(branch);
        return E_OUTOFMEMORY;
    }
    try {
        IndexStripe& stripe = StripeOf(t->handle_);
        std::unique_lock index(stripe.lock);
        stripe.handles.Insert(t->handle_, t);
    } catch (const std::bad_alloc&) {
        UnlinkTag(t);
        delete t;
        Prune(branch);
        return E_OUTOFMEMORY;
    }
    *phTag = t->handle_;
    return S_OK;
}

// Moves the tag within the tree while its handle, value and references stay the same. Missing
// branches of the new path are created, and the old branch is pruned if it ends up empty.
HRESULT TagDatabase::RenameTag(DWORD hTag, LPCWSTR newName) {
    std::lock_guard guard(lock_);
    Tag* tag = FromHandle(hTag);
    if (!tag || !newName || !IsValidName(newName)) {
        return E_INVALIDARG;
    }
    std::u16string_view nm(newName);
    if (nm == FullName(tag)) {
        return S_OK;
    }
    HRESULT hr;
    std::u16string_view leaf;
    Branch* target = WalkCreate(nm, &leaf, &hr);
    if (!target) {
        return hr;
    }
    Tag* existing = target->tagIndex_.Find(leaf, TK().caseSensitive.load());
    // Without case sensitivity, renaming "Temp" to "TEMP" finds the tag itself, which is no
    // conflict.
    if (existing && existing != tag) {
        Prune(target);
        return E_FAIL;
    }
    // The same tag found under the case rule: only the spelling of its leaf name changes.
    std::u16string newLeaf(leaf);
    Branch* old = tag->parent_;
    if (target == old) {
        old->tagIndex_.Erase(tag);
        tag->name_ = std::move(newLeaf);
        old->tagIndex_.Add(tag);
    } else {
        // The order matters twice: the index entry must go under the old name, and the old branch
        // may be pruned only once the tag has arrived. Renaming "A.B.T" to "A.T" makes A the
        // target; pruning B first could empty A and delete it too.
        UnlinkTag(tag);
        tag->name_ = std::move(newLeaf);
        AppendTag(target, tag);
        Prune(old);
    }
    return S_OK;
}

// Without force, a tag that items still refer to is left untouched. Otherwise the tag leaves the
// tree and the handle index, its links are cut and the emptied branches pruned, all under lock_;
// freeing comes after the lock is released.
HRESULT TagDatabase::RemoveTag(DWORD hTag, BOOL force) {
    Tag* tag;
    {
        std::lock_guard guard(lock_);
        tag = FromHandle(hTag);
        if (!tag) {
            return E_INVALIDARG;
        }
        if (tag->refCount_ > 0 && !force) {
            return E_FAIL;
        }
        Branch* branch = tag->parent_;
        UnlinkTag(tag);
        {
            // Waits for updates and reads in progress on this tag; later ones no longer find it.
            IndexStripe& stripe = StripeOf(tag->handle_);
            std::unique_lock index(stripe.lock);
            stripe.handles.Erase(tag->handle_);
        }
        const bool hadRefs = tag->refCount_ > 0;
        for (TagLink* l = tag->firstRef_; l;) {
            // The successor is read first, because the link's own pointers are cleared before
            // OnTagRemoved runs.
            TagLink* next = l->nextRef_;
            l->refTag_ = nullptr;
            l->prevRef_ = l->nextRef_ = nullptr;
            l->OnTagRemoved();
            l = next;
        }
        tag->firstRef_ = nullptr;
        tag->refCount_ = 0;
        // The callback reports the change from referenced to unreferenced once, however many links
        // were cut.
        if (hadRefs) {
            if (auto proc = TK().tagConnNotify.load()) {
                proc(tag->userData(), FALSE);
            }
        }
        Prune(branch);
    }
    // No item refers to the tag any more, so no device call can start on it; the ones in
    // progress are waited for outside the database lock, which the rest of the server needs.
    Retire(tag, true);
    return S_OK;
}

namespace {
// The tags this thread is inside a device call for: RemoveTag from within such a call (a host
// callback may call the exports) must not wait for itself.
thread_local std::vector<const Tag*> t_deviceCallsOfThisThread;
}  // namespace

void TagDatabase::PinForDeviceCall(Tag* tag) {
    std::lock_guard guard(deviceCallLock_);
    ++tag->deviceCalls_;
    // A thread that pins the same tag twice gets two entries, so Retire can count its nested
    // calls. The unpin must come from the same thread to remove its entry.
    t_deviceCallsOfThisThread.push_back(tag);
}

void TagDatabase::UnpinDeviceCall(Tag* tag) {
    bool free = false;
    {
        std::lock_guard guard(deviceCallLock_);
        auto& own = t_deviceCallsOfThisThread;
        if (auto it = std::find(own.begin(), own.end(), tag); it != own.end()) {
            own.erase(it);
        }
        // The decision is made under the lock but the delete waits until it is released. Since
        // retired_ is set only while calls are in progress, exactly the last one frees the tag.
        free = --tag->deviceCalls_ == 0 && tag->retired_;
        // Wakes waiters after every call, not just the last, because a thread in Retire may be
        // waiting for a count above zero.
        deviceCallEnded_.notify_all();
    }
    if (free) {
        delete tag;
    }
}

void TagDatabase::Retire(Tag* tag, bool wait) {
    std::unique_lock guard(deviceCallLock_);
    if (wait) {
        const auto& own = t_deviceCallsOfThisThread;
        const auto mine = std::count(own.begin(), own.end(), tag);
        // If this thread has one call on the tag and another thread has one, deviceCalls_ is 2 and
        // mine is 1: the wait ends when the other returns. The tag is then marked retired and
        // freed by this thread's own unpin.
        deviceCallEnded_.wait(guard, [&] { return tag->deviceCalls_ <= mine; });
    }
    if (tag->deviceCalls_ > 0) {
        tag->retired_ = true;
        return;
    }
    guard.unlock();
    delete tag;
}

DeviceCallPin::DeviceCallPin(Tag* tag) : tag_(tag) {
    TK().db.PinForDeviceCall(tag);
}

DeviceCallPin::~DeviceCallPin() {
    if (tag_) {
        TK().db.UnpinDeviceCall(tag_);
    }
}

// The link must not be on a list already, as its pointers are overwritten. The callback runs with
// lock_ held, and only when the count goes from 0 to 1.
void TagDatabase::Link(Tag* tag, TagLink* link) {
    std::lock_guard guard(lock_);
    link->refTag_ = tag;
    link->prevRef_ = nullptr;
    link->nextRef_ = tag->firstRef_;
    if (tag->firstRef_) {
        tag->firstRef_->prevRef_ = link;
    }
    tag->firstRef_ = link;
    if (++tag->refCount_ == 1) {
        if (auto proc = TK().tagConnNotify.load()) {
            proc(tag->userData(), TRUE);
        }
    }
}

void TagDatabase::Unlink(TagLink* link) {
    std::lock_guard guard(lock_);
    // Null after the tag was removed, so an item can unlink without knowing whether its tag still
    // exists.
    Tag* tag = link->refTag_;
    if (!tag) {
        return;
    }
    (link->prevRef_ ? link->prevRef_->nextRef_ : tag->firstRef_) = link->nextRef_;
    if (link->nextRef_) {
        link->nextRef_->prevRef_ = link->prevRef_;
    }
    link->refTag_ = nullptr;
    link->prevRef_ = link->nextRef_ = nullptr;
    if (--tag->refCount_ == 0) {
        if (auto proc = TK().tagConnNotify.load()) {
            proc(tag->userData(), FALSE);
        }
    }
}

// Empties the branch, subbranches first, but leaves deleting it to the caller, so that Clear can
// use it on root_, which is a member. The tags must be out of the handle index before this runs.
void TagDatabase::FreeBranch(Branch* branch) {
    for (Branch* c = branch->firstChild_; c;) {
        Branch* next = c->next_;
        FreeBranch(c);
        branchesById_.erase(c->id_);
        delete c;
        c = next;
    }
    for (Tag* t = branch->firstTag_; t;) {
        Tag* next = t->next_;
        for (TagLink* l = t->firstRef_; l;) {
            TagLink* nl = l->nextRef_;
            l->refTag_ = nullptr;
            l->prevRef_ = l->nextRef_ = nullptr;
            l->OnTagRemoved();
            l = nl;
        }
        // Does not wait for device calls, because lock_ is held here and a call in progress may
        // need it; the last such call frees the tag instead.
        Retire(t, false);
        t = next;
    }
    branch->firstChild_ = branch->lastChild_ = nullptr;
    branch->firstTag_ = branch->lastTag_ = nullptr;
    // The indexes still hold pointers to the freed objects and are replaced by empty ones, so the
    // branch can be filled again.
    branch->childIndex_ = NameIndex<Branch>();
    branch->tagIndex_ = NameIndex<Tag>();
}

// Emptying the stripes first waits for running WithTag calls and stops new ones before any tag is
// freed. The handle and branch counters are not reset.
void TagDatabase::Clear() {
    std::lock_guard guard(lock_);
    for (auto& stripe : stripes_) {
        std::unique_lock index(stripe.lock);
        stripe.handles.Clear();
    }
    FreeBranch(&root_);
}

}  // namespace tx
