// The connection's address-space interfaces: IOPCBrowseServerAddressSpace (a browse position
// in the tag tree, browse enumerators over names) and IOPCItemProperties (the six standard
// properties of a tag).
#include <cstring>
#include <cwctype>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/object.h"
#include "platform/types/taskmem.h"
#include "toolkit/com/address_space.h"
#include "toolkit/com/enumerators.h"
#include "toolkit/com/opc_group.h"
#include "toolkit/com/opc_server.h"
#include "toolkit/toolkit_state.h"

namespace tx {

namespace {

// Lets a client walk the tag tree branch by branch, list names through wildcard, data type and
// access-right filters, and read a tag's standard properties. A browse position is held as a
// branch id and looked up again when it is used, so a branch that has gone shows up as a failed
// lookup and not as a dangling pointer. BrowseOPCItemIDs passes a filter to Gather, which collects
// the names, and wraps them in an enumerator that works from that copy. Locks are taken in a fixed
// order: the tag database, then the position or enumerator, then a single tag.
constexpr uint64_t kRootId = 1;

// Both sides of a comparison must come through here with the same flag. towupper follows the C
// locale in force, so that locale decides which letters outside ASCII pair up.
char16_t Fold(char16_t c, bool fold) {
    return fold ? static_cast<char16_t>(std::towupper(c)) : c;
}

// Matches one filter element at f[fi] (not "*") against c. 1: it matches, and *len is the
// element's length; 0: it does not; -1: the element is malformed and never matches.
int MatchOne(std::u16string_view f, size_t fi, char16_t c, bool fold, size_t* len) {
    const char16_t e = f[fi];
    *len = 1;
    if (e == u'?') {
        return 1;
    }
    if (e == u'#') {
        return std::iswdigit(c) ? 1 : 0;
    }
    // Any other character, a stray "]" included, stands for itself.
    if (e != u'[') {
        return Fold(e, fold) == Fold(c, fold) ? 1 : 0;
    }
    size_t i = fi + 1;
    bool negate = false;
    // Only a "!" directly after the bracket negates; further on it is an ordinary member of the
    // set.
    if (i < f.size() && f[i] == u'!') {
        negate = true;
        ++i;
    }
    const char16_t n = Fold(c, fold);
    bool found = false;
    // The loop runs to the closing bracket even after a hit, because the caller needs the length
    // of the whole element and a malformed tail must still be noticed. For "[!a-c]" against b, the
    // range sets found, negate turns that into 0, and the length is 6. An empty "[]" matches no
    // character and "[!]" matches any.
    for (;;) {
        if (i >= f.size()) {
            return -1;  // no closing bracket
        }
        if (f[i] == u']') {
            ++i;
            break;
        }
        const char16_t lo = Fold(f[i], fold);
        ++i;
        // A "-" makes a range only after a lower bound, so "[-a]" holds the two characters "-" and
        // "a". A reversed range such as "[c-a]" contains nothing.
        if (i < f.size() && f[i] == u'-') {
            ++i;
            if (i >= f.size() || f[i] == u']') {
                return -1;  // a range without its upper end
            }
            const char16_t hi = Fold(f[i], fold);
            ++i;
            found = found || (lo <= n && n <= hi);
        } else {
            found = found || lo == n;
        }
    }
    *len = i - fi;
    return found != negate ? 1 : 0;
}

}  // namespace

bool WildcardMatch(std::u16string_view name, std::u16string_view filter, bool caseSensitive) {
    const bool fold = !caseSensitive;
    // Greedy matching with one backtrack point at the last "*": linear in practice and never
    // exponential, whatever filter a client sends.
    size_t fi = 0, ni = 0;
    size_t starF = std::u16string_view::npos, starN = 0;
    // For the name "abcb" and the filter "a*b", the star is remembered with name index 1. The b at
    // 1 matches, but then the filter is used up with name left over, so the star takes in one more
    // character and b is tried at 2 and then at 3, where both end together.
    while (ni < name.size()) {
        // Stars are handled before MatchOne sees the element, so a filter asks for a literal
        // asterisk with the set "[*]".
        if (fi < filter.size() && filter[fi] == u'*') {
            starF = fi++;
            starN = ni;
            continue;
        }
        if (fi < filter.size()) {
            size_t len;
            const int r = MatchOne(filter, fi, name[ni], fold, &len);
            // A malformed element fails the whole match at once, since giving the star more
            // characters cannot repair it.
            if (r < 0) {
                return false;
            }
            if (r > 0) {
                fi += len;
                ++ni;
                continue;
            }
        }
        if (starF == std::u16string_view::npos) {
            return false;
        }
        // Retry just after the last star, which now covers one character more. Earlier stars need
        // no second try: whatever they could absorb, the last one can absorb as well.
        fi = starF + 1;
        ni = ++starN;
    }
    // The name is used up, so the rest of the filter must match nothing, which only stars can do.
    // An empty name therefore matches "*" but not "?".
    while (fi < filter.size() && filter[fi] == u'*') {
        ++fi;
    }
    return fi == filter.size();
}

namespace {

// An empty name, VT_EMPTY and rights of 0 each switch off their test in TagPasses. An enumerator
// keeps a copy so that Clone can run the same browse again.
struct BrowseFilter {
    OPCBROWSETYPE kind = OPC_FLAT;
    std::u16string name;
    VARTYPE type = VT_EMPTY;
    DWORD rights = 0;
};

// The caller chooses matchName: the full name in a flat browse, the tag's own name in a leaf
// browse. The type test comes last, so the tag's lock is taken only for tags that passed the other
// two.
bool TagPasses(Tag* tag, const BrowseFilter& f, std::u16string_view matchName) {
    // One shared bit is enough: a filter of 3 accepts a tag whose rights are 1, 2 or 3.
    if (f.rights != 0 && !(tag->accessRights() & f.rights)) {
        return false;
    }
    if (!f.name.empty() && !WildcardMatch(matchName, f.name, TK().caseSensitive.load())) {
        return false;
    }
    if (f.type != VT_EMPTY) {
        std::lock_guard guard(tag->lock());
        if (!ValueConvertsTo(tag->value(), f.type)) {
            return false;
        }
    }
    return true;
}

// Goes depth first: the tags of b come before those of its child branches, and out is appended to
// throughout the recursion, so the list follows the order of the tree. The recursion is as deep as
// the branches below b.
void GatherFlat(TagDatabase& db, const Branch* b, const BrowseFilter& f,
                std::vector<std::u16string>& out) {
    for (Tag* t = b->firstTag(); t; t = t->nextSibling()) {
        std::u16string full = db.FullName(t);
        if (TagPasses(t, f, full)) {
            // full may be moved away only now, because TagPasses read it through a view.
            out.push_back(std::move(full));
        }
    }
    for (const Branch* c = b->firstChild(); c; c = c->nextSibling()) {
        GatherFlat(db, c, f, out);
    }
}

// The results of a browse at branch (tag-database lock held); empty when it is gone.
std::vector<std::u16string> Gather(uint64_t branchId, const BrowseFilter& f) {
    auto& db = TK().db;
    std::vector<std::u16string> out;
    const Branch* b = db.BranchFromId(branchId);
    if (!b) {
        return out;
    }
    if (f.kind == OPC_BRANCH) {
        for (const Branch* c = b->firstChild(); c; c = c->nextSibling()) {
            out.push_back(c->name());
        }
    } else if (f.kind == OPC_LEAF) {
        for (Tag* t = b->firstTag(); t; t = t->nextSibling()) {
            if (TagPasses(t, f, t->name())) {
                out.push_back(t->name());
            }
        }
    } else {
        GatherFlat(db, b, f, out);
    }
    return out;
}

// The address-space check (tag-database lock held): after the tree lost a branch, the first
// caller whose branch is the root or gone learns it once.
bool AddressSpaceError(uint64_t branchId) {
    auto& db = TK().db;
    if (!db.TakeAddressSpaceChanged()) {
        return false;
    }
    return branchId == kRootId || !db.BranchFromId(branchId);
}

// Browse enumerator: the names gathered when it was made, so that it stays valid whatever
// happens to the tree afterwards.
class BrowseEnumerator final : public ComObject<IEnumString> {
public:
    BrowseEnumerator(uint64_t branchId, BrowseFilter filter, std::vector<std::u16string> results,
                     KeepAlive keep)
        : branchId_(branchId),
          filter_(std::move(filter)),
          results_(std::move(results)),
          keep_(std::move(keep)) {}

    // Needs no lock, because results_ does not change after construction.
    size_t size() const { return results_.size(); }

    // Fills rgelt with task-memory strings that the client must free. With 5 names, pos_ at 3 and
    // celt 4, it delivers 2 strings, leaves pos_ at 5 and returns S_FALSE.
    HRESULT Next(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched) override {
        if (pceltFetched) {
            *pceltFetched = 0;
        }
        // Without a count a client could not tell how many strings it got, so pceltFetched may be
        // null only when celt is 1, where the result code says it.
        if (celt == 0 || !rgelt || (!pceltFetched && celt != 1)) {
            return E_INVALIDARG;
        }
        // AddressSpaceError needs the database lock, so that one comes first and lock_ second, as
        // in Skip and Reset. Reversing the order in one method could deadlock two threads.
        std::lock_guard dbGuard(TK().db.lock());
        if (AddressSpaceError(branchId_)) {
            return OPC_E_ASERROR;
        }
        std::lock_guard guard(lock_);
        ULONG n = 0;
        while (n < celt && pos_ < results_.size()) {
            LPWSTR s = TaskStrDup(results_[pos_]);
            if (!s) {
                // A failed copy undoes the call: the strings made so far are freed and pos_ steps
                // back, so a retry starts at the same name. The fetched count is still 0 from the
                // top of the method.
                for (ULONG i = 0; i < n; ++i) {
                    CoTaskMemFree(rgelt[i]);
                    rgelt[i] = nullptr;
                }
                pos_ -= n;
                return E_OUTOFMEMORY;
            }
            rgelt[n++] = s;
            ++pos_;
        }
        if (pceltFetched) {
            *pceltFetched = n;
        }
        return n == celt ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG celt) override {
        std::lock_guard dbGuard(TK().db.lock());
        if (AddressSpaceError(branchId_)) {
            return OPC_E_ASERROR;
        }
        std::lock_guard guard(lock_);
        // pos_ never passes the end of results_, so this subtraction cannot wrap around.
        const size_t left = results_.size() - pos_;
        if (celt > left) {
            pos_ = results_.size();
            return S_FALSE;
        }
        pos_ += celt;
        return S_OK;
    }
    HRESULT Reset() override {
        std::lock_guard dbGuard(TK().db.lock());
        if (AddressSpaceError(branchId_)) {
            return OPC_E_ASERROR;
        }
        std::lock_guard guard(lock_);
        pos_ = 0;
        return S_OK;
    }
    HRESULT Clone(IEnumString** ppenum) override {
        if (!ppenum) {
            return E_INVALIDARG;
        }
        *ppenum = nullptr;
        std::vector<std::u16string> results;
        {
            std::lock_guard dbGuard(TK().db.lock());
            // Gather returns an empty list when the branch no longer exists, so a clone is still
            // made in that case, with nothing in it.
            results = Gather(branchId_, filter_);
        }
        auto* e =
            new (std::nothrow) BrowseEnumerator(branchId_, filter_, std::move(results), keep_);
        if (!e) {
            return E_OUTOFMEMORY;
        }
        return e->QueryInterface(IID_IEnumString, reinterpret_cast<void**>(ppenum));
    }

private:
    // An id and not a Branch pointer, so it can safely be kept after the branch itself is gone.
    const uint64_t branchId_;
    const BrowseFilter filter_;
    const std::vector<std::u16string> results_;
    KeepAlive keep_;
    std::mutex lock_;
    // Index of the next name to hand out, guarded by lock_; it stays between 0 and
    // results_.size().
    size_t pos_ = 0;
};

// Keeps the connection alive while an enumerator made from it exists.
KeepAlive KeepConnection(COPCServer* server) {
    // The reference taken here is the one the deleter gives back, so the two calls must stay
    // paired.
    server->AddRefInternal();
    return KeepAlive(server, [](void* p) { static_cast<COPCServer*>(p)->ReleaseInternal(); });
}

// Holds the browse position of one connection. Methods that use it take both locks and run Check
// before they resolve position_. Once Check succeeds the branch is known to exist, which is why
// the result of BranchFromId is used afterwards without a null test.
class BrowseIface final : public InterfaceObject<IOPCBrowseServerAddressSpace, COPCServer> {
public:
    using InterfaceObject::InterfaceObject;

    HRESULT QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) override {
        Trace(u"IOPCBrowseServerAddressSpace::QueryOrganization");
        if (!pNameSpaceType) {
            return E_INVALIDARG;
        }
        *pNameSpaceType = OPC_NS_HIERARCHIAL;
        return S_OK;
    }

    // position_ is assigned only after the target branch has been found, so a call refused for its
    // argument leaves the position where it was.
    HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION dir, LPCWSTR szString) override {
        Trace(u"IOPCBrowseServerAddressSpace::ChangeBrowsePosition");
        if (!szString) {
            return E_INVALIDARG;
        }
        auto& db = TK().db;
        std::lock_guard dbGuard(db.lock());
        std::lock_guard guard(lock_);
        if (HRESULT hr = Check(); FAILED(hr)) {
            return hr;
        }
        const std::u16string_view arg(szString);
        const Branch* here = db.BranchFromId(position_);
        switch (dir) {
            case OPC_BROWSE_UP:
                if (!arg.empty()) {
                    return E_INVALIDARG;
                }
                // Only the root has no parent, and there is nothing above it to move to.
                if (!here->parent()) {
                    return E_FAIL;
                }
                position_ = here->parent()->id();
                break;
            case OPC_BROWSE_DOWN: {
                const Branch* child = arg.empty() ? nullptr : db.FindChildBranch(here, arg);
                if (!child) {
                    return E_INVALIDARG;
                }
                position_ = child->id();
                break;
            }
            // Starts at the root whatever the current position is and goes down one branch for
            // each part of the path. With "." as the delimiter, "A.B" finds A, then B under A, and
            // stops with rest empty, while "A." finds A and is refused. An empty path skips the
            // loop and moves to the root.
            case OPC_BROWSE_TO: {
                const Branch* b = db.root();
                const char16_t delim = TK().delimiter.load();
                std::u16string_view rest = arg;
                while (!rest.empty()) {
                    const size_t at = rest.find(delim);
                    // When no delimiter is left, at is npos and substr takes all of rest, so the
                    // last part needs no case of its own.
                    b = db.FindChildBranch(b, rest.substr(0, at));
                    if (!b) {
                        return E_INVALIDARG;
                    }
                    rest = at == std::u16string_view::npos ? std::u16string_view()
                                                           : rest.substr(at + 1);
                    if (at != std::u16string_view::npos && rest.empty()) {
                        return E_INVALIDARG;  // a trailing delimiter names no branch
                    }
                }
                position_ = b->id();
                break;
            }
            default:
                break;
        }
        return S_OK;
    }

    HRESULT BrowseOPCItemIDs(OPCBROWSETYPE kind, LPCWSTR szFilterCriteria, VARTYPE vtDataType,
                             DWORD dwAccessRights, LPENUMSTRING* ppIEnumString) override {
        Trace(u"IOPCBrowseServerAddressSpace::BrowseOPCItemIDs");
        if (ppIEnumString) {
            *ppIEnumString = nullptr;
        }
        if (!szFilterCriteria || !ppIEnumString) {
            return E_INVALIDARG;
        }
        std::lock_guard dbGuard(TK().db.lock());
        std::lock_guard guard(lock_);
        if (HRESULT hr = Check(); FAILED(hr)) {
            return hr;
        }
        BrowseFilter f;
        // Any value other than branch or leaf becomes a flat browse, so Gather sees one of three
        // kinds.
        f.kind = kind == OPC_BRANCH || kind == OPC_LEAF ? kind : OPC_FLAT;
        f.name = szFilterCriteria;
        f.type = vtDataType;
        f.rights = dwAccessRights;
        BrowseEnumerator* e = nullptr;
        // Both the list of names and the enumerator can run out of memory. The exception is turned
        // into a result code here, because it must not cross the COM boundary.
        try {
            auto results = Gather(position_, f);
            e = new BrowseEnumerator(position_, f, std::move(results), KeepConnection(owner()));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        // An empty result still gives the client an enumerator to call, with S_FALSE to say that
        // it holds nothing.
        const bool any = e->size() > 0;
        e->QueryInterface(IID_IEnumString, reinterpret_cast<void**>(ppIEnumString));
        return any ? S_OK : S_FALSE;
    }

    // Reads szItemDataID in three ways, in this order: empty means the current branch, then a tag
    // or child branch directly below it, then a tag name looked up in the whole database. A name
    // found in the current branch thus wins over the database-wide lookup.
    HRESULT GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) override {
        Trace(u"IOPCBrowseServerAddressSpace::GetItemID");
        if (szItemID) {
            *szItemID = nullptr;
        }
        if (!szItemDataID || !szItemID) {
            return E_INVALIDARG;
        }
        auto& db = TK().db;
        std::lock_guard dbGuard(db.lock());
        std::lock_guard guard(lock_);
        if (HRESULT hr = Check(); FAILED(hr)) {
            return hr;
        }
        const std::u16string_view id(szItemDataID);
        const Branch* here = db.BranchFromId(position_);
        std::u16string result;
        if (id.empty()) {
            result = here->parent() ? db.FullName(here) : std::u16string(u"Root");
        } else if (db.FindTagIn(here, id) || db.FindChildBranch(here, id)) {
            // The name is built from the root down, one branch level at a time.
            for (const Branch* b = here; b && b->parent(); b = b->parent()) {
                Trace(u"IOPCBrowseServerAddressSpace::GenerateItemID");
            }
            // With the position at Plant.Line1, "." as the delimiter and Temp as the id, the
            // result is Plant.Line1.Temp. If the position has an empty full name, no delimiter is
            // put in front. The id is appended as the client spelled it.
            result = db.FullName(here);
            if (!result.empty()) {
                result += TK().delimiter.load();
            }
            result += id;
        } else if (Tag* tag = db.FindByName(id)) {
            result = db.FullName(tag);
        } else {
            return E_INVALIDARG;
        }
        *szItemID = TaskStrDup(result);
        return *szItemID ? S_OK : E_OUTOFMEMORY;
    }

    // Access paths are not supported. The arguments are still checked first, so a bad call gets
    // E_INVALIDARG and a well-formed one E_NOTIMPL.
    HRESULT BrowseAccessPaths(LPCWSTR szItemID, LPENUMSTRING* ppIEnumString) override {
        Trace(u"IOPCBrowseServerAddressSpace::BrowseAccessPaths");
        if (ppIEnumString) {
            *ppIEnumString = nullptr;
        }
        if (!szItemID || !*szItemID || !ppIEnumString) {
            return E_INVALIDARG;
        }
        return E_NOTIMPL;
    }

private:
    // The address-space check for the browse position (both locks held). A position whose
    // branch was pruned goes back to the root after reporting the error.
    HRESULT Check() {
        // Must run before the lookup, so that the pending change is taken even when the position
        // is gone. Otherwise the next call, by then at the root, would report the same change a
        // second time.
        const bool changed = AddressSpaceError(position_);
        if (!TK().db.BranchFromId(position_)) {
            position_ = kRootId;
            return OPC_E_ASERROR;
        }
        // The position still exists here, so changed can be true only at the root, which reports
        // the change and stays where it is.
        return changed ? OPC_E_ASERROR : S_OK;
    }

    std::mutex lock_;  // the position, shared by every thread of the connection
    uint64_t position_ = kRootId;
};

struct PropertyInfo {
    DWORD id;
    const char16_t* description;
};
// The order matters: QueryAvailableProperties fills its types by index to match these entries, and
// kPropertyCount must equal their number.
constexpr PropertyInfo kProperties[] = {
    {OPC_PROP_CDT, u"Item Canonical DataType"}, {OPC_PROP_VALUE, u"Item Value"},
    {OPC_PROP_QUALITY, u"Item Quality"},        {OPC_PROP_TIME, u"Item Timestamp"},
    {OPC_PROP_RIGHTS, u"Item Access Rights"},   {OPC_PROP_SCANRATE, u"Server Scan Rate"},
};
constexpr DWORD kPropertyCount = 6;

// Callers rely on the zeroing: strings start as null, so a half-filled array can be freed, and
// VARIANTs start as VT_EMPTY. Returns null when memory runs out.
template <class T>
T* TaskArray(DWORD n) {
    auto* p = static_cast<T*>(CoTaskMemAlloc(sizeof(T) * n));
    if (p) {
        std::memset(static_cast<void*>(p), 0, sizeof(T) * n);
    }
    return p;
}

// The value of property id of tag (tag-database lock held). S_OK or the error for it.
HRESULT PropertyValue(Tag* tag, DWORD id, VARIANT* out) {
    // Every failing path below leaves out as VT_EMPTY, so a client can clear all the values alike,
    // whatever their errors are.
    VariantInit(out);
    switch (id) {
        case OPC_PROP_CDT:
            out->vt = VT_I2;
            out->iVal = static_cast<SHORT>(tag->canonicalType());
            return S_OK;
        case OPC_PROP_VALUE: {
            std::lock_guard guard(tag->lock());
            // Converts to the tag's canonical type, whatever type the value is stored in. The
            // tag's lock keeps the value from changing during the copy.
            HRESULT hr = VariantChangeType(out, &tag->value(), 0, tag->canonicalType());
            if (FAILED(hr)) {
                VariantInit(out);
            }
            return hr;
        }
        case OPC_PROP_QUALITY: {
            std::lock_guard guard(tag->lock());
            out->vt = VT_I2;
            out->iVal = static_cast<SHORT>(tag->quality());
            return S_OK;
        }
        case OPC_PROP_TIME: {
            FILETIME utc;
            {
                // Only the copy of the timestamp needs the tag's lock; the conversions that follow
                // work on utc.
                std::lock_guard guard(tag->lock());
                utc = tag->timestamp();
            }
            FILETIME local;
            SYSTEMTIME st;
            DATE date = 0;
            if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &st)) {
                return E_FAIL;
            }
            // The date carries whole seconds: 12:00:05.700 becomes 12:00:05.
            st.wMilliseconds = 0;
            if (!SystemTimeToVariantTime(&st, &date)) {
                return E_FAIL;
            }
            out->vt = VT_DATE;
            out->date = date;
            return S_OK;
        }
        case OPC_PROP_RIGHTS:
            out->vt = VT_I4;
            out->lVal = static_cast<LONG>(tag->accessRights());
            return S_OK;
        case OPC_PROP_SCANRATE:
            out->vt = VT_R4;
            out->fltVal = static_cast<FLOAT>(TK().serverRate.load());
            return S_OK;
        default:
            return OPC_E_INVALID_PID;
    }
}

// Keeps no state between calls. Each method finds the tag by name under the tag-database lock and
// holds that lock until its reply is built, so the tag cannot leave the database in between.
class ItemPropertiesIface final : public InterfaceObject<IOPCItemProperties, COPCServer> {
public:
    using InterfaceObject::InterfaceObject;

    HRESULT QueryAvailableProperties(LPWSTR szItemID, DWORD* pdwCount, DWORD** ppPropertyIDs,
                                     LPWSTR** ppDescriptions, VARTYPE** ppvtDataTypes) override {
        Trace(u"IOPCItemProperties::QueryAvailableProperties");
        if (pdwCount) {
            *pdwCount = 0;
        }
        if (ppPropertyIDs) {
            *ppPropertyIDs = nullptr;
        }
        if (ppDescriptions) {
            *ppDescriptions = nullptr;
        }
        if (ppvtDataTypes) {
            *ppvtDataTypes = nullptr;
        }
        if (!szItemID || !*szItemID || !pdwCount || !ppPropertyIDs || !ppDescriptions ||
            !ppvtDataTypes) {
            return E_INVALIDARG;
        }
        auto& db = TK().db;
        std::lock_guard dbGuard(db.lock());
        Tag* tag = db.FindByName(szItemID);
        if (!tag) {
            return OPC_E_UNKNOWNITEMID;
        }
        auto* ids = TaskArray<DWORD>(kPropertyCount);
        auto* texts = TaskArray<LPWSTR>(kPropertyCount);
        auto* types = TaskArray<VARTYPE>(kPropertyCount);
        bool ok = ids && texts && types;
        // ok ends the loop at the first failed copy, and the later entries are still null from
        // TaskArray.
        for (DWORD i = 0; ok && i < kPropertyCount; ++i) {
            ids[i] = kProperties[i].id;
            texts[i] = TaskStrDup(kProperties[i].description);
            ok = texts[i] != nullptr;
        }
        if (!ok) {
            // CoTaskMemFree accepts null, so unfilled strings and missing arrays need no test.
            // Only texts is tested, because it is indexed.
            for (DWORD i = 0; texts && i < kPropertyCount; ++i) {
                CoTaskMemFree(texts[i]);
            }
            CoTaskMemFree(ids);
            CoTaskMemFree(texts);
            CoTaskMemFree(types);
            return E_OUTOFMEMORY;
        }
        // These go by index with kProperties. Only the type of the value, at index 1, depends on
        // the tag.
        types[0] = VT_I2;
        types[1] = tag->canonicalType();
        types[2] = VT_I2;
        types[3] = VT_DATE;
        types[4] = VT_I4;
        types[5] = VT_R4;
        *pdwCount = kPropertyCount;
        *ppPropertyIDs = ids;
        *ppDescriptions = texts;
        *ppvtDataTypes = types;
        return S_OK;
    }

    HRESULT GetItemProperties(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                              VARIANT** ppvData, HRESULT** ppErrors) override {
        Trace(u"IOPCItemProperties::GetItemProperties");
        if (ppvData) {
            *ppvData = nullptr;
        }
        if (ppErrors) {
            *ppErrors = nullptr;
        }
        if (!szItemID || !*szItemID || dwCount == 0 || !pdwPropertyIDs || !ppvData || !ppErrors) {
            return E_INVALIDARG;
        }
        auto& db = TK().db;
        std::lock_guard dbGuard(db.lock());
        Tag* tag = db.FindByName(szItemID);
        if (!tag) {
            return OPC_E_UNKNOWNITEMID;
        }
        auto* values = TaskArray<VARIANT>(dwCount);
        auto* errors = TaskArray<HRESULT>(dwCount);
        if (!values || !errors) {
            CoTaskMemFree(values);
            CoTaskMemFree(errors);
            return E_OUTOFMEMORY;
        }
        bool allOk = true;
        for (DWORD i = 0; i < dwCount; ++i) {
            // An unknown id or a failed conversion marks just its own entry and the loop goes on.
            // With one bad id out of three, the client gets two values, one error and S_FALSE.
            errors[i] = PropertyValue(tag, pdwPropertyIDs[i], &values[i]);
            allOk = allOk && errors[i] == S_OK;
        }
        *ppvData = values;
        *ppErrors = errors;
        return allOk ? S_OK : S_FALSE;
    }

    // For a known tag, each requested id gets an error and a null string, the nulls coming from
    // TaskArray, so the call returns S_FALSE and never S_OK.
    HRESULT LookupItemIDs(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                          LPWSTR** ppszNewItemIDs, HRESULT** ppErrors) override {
        Trace(u"IOPCItemProperties::LookupItemIDs");
        if (ppszNewItemIDs) {
            *ppszNewItemIDs = nullptr;
        }
        if (ppErrors) {
            *ppErrors = nullptr;
        }
        if (!szItemID || !*szItemID || dwCount == 0 || !pdwPropertyIDs || !ppszNewItemIDs ||
            !ppErrors) {
            return E_INVALIDARG;
        }
        auto& db = TK().db;
        std::lock_guard dbGuard(db.lock());
        if (!db.FindByName(szItemID)) {
            return OPC_E_UNKNOWNITEMID;
        }
        auto* ids = TaskArray<LPWSTR>(dwCount);
        auto* errors = TaskArray<HRESULT>(dwCount);
        if (!ids || !errors) {
            CoTaskMemFree(ids);
            CoTaskMemFree(errors);
            return E_OUTOFMEMORY;
        }
        // No property has an item ID of its own.
        for (DWORD i = 0; i < dwCount; ++i) {
            errors[i] = OPC_E_INVALID_PID;
        }
        *ppszNewItemIDs = ids;
        *ppErrors = errors;
        return S_FALSE;
    }
};

}  // namespace

InterfaceObjectBase* CreateBrowseInterface(COPCServer* server) {
    return new BrowseIface(server);
}
InterfaceObjectBase* CreateItemPropertiesInterface(COPCServer* server) {
    return new ItemPropertiesIface(server);
}

}  // namespace tx
