/*
 * Implements the enumerators handed to COM clients, over strings, interface pointers and a single
 * connection point, plus a string copy in task memory. Each Next zeroes the fetched count, checks
 * its arguments through NextArgsValid and then advances under lock_. S_OK means that the full
 * number asked for was delivered, S_FALSE that there were fewer. String and interface clones are
 * built from the same items_ and keep_ as their source.
 */
#include "toolkit/com/enumerators.h"

#include <cstring>
#include <new>

namespace tx {

// The receiver frees the copy with CoTaskMemFree. The extra character holds the terminator, so
// even an empty string gets an allocation and null means that memory ran out.
LPWSTR TaskStrDup(std::u16string_view s) {
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
    if (out) {
        std::memcpy(out, s.data(), s.size() * sizeof(WCHAR));
        out[s.size()] = 0;
    }
    return out;
}

namespace {

// The shared argument rules of Next: celt 0 or a null array is invalid, and the count may be
// omitted only when one element is asked for.
bool NextArgsValid(ULONG celt, const void* rgelt, const ULONG* fetched) {
    return celt != 0 && rgelt && (fetched || celt == 1);
}

}  // namespace

HRESULT StringEnumerator::Next(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched) {
    if (pceltFetched) {
        *pceltFetched = 0;
    }
    if (!NextArgsValid(celt, rgelt, pceltFetched)) {
        return E_INVALIDARG;
    }
    std::lock_guard guard(lock_);
    ULONG n = 0;
    while (n < celt && pos_ < items_->size()) {
        LPWSTR s = TaskStrDup((*items_)[pos_]);
        if (!s) {
            // If a copy fails, nothing is delivered: the earlier strings are freed and pos_ goes
            // back by n, so a later call does not miss them.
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

HRESULT StringEnumerator::Skip(ULONG celt) {
    std::lock_guard guard(lock_);
    size_t left = items_->size() - pos_;
    // Stops at the end: with 3 items and pos_ at 1, Skip(5) moves pos_ to 3 and returns S_FALSE.
    pos_ += std::min<size_t>(celt, left);
    return celt <= left ? S_OK : S_FALSE;
}

HRESULT StringEnumerator::Reset() {
    std::lock_guard guard(lock_);
    pos_ = 0;
    return S_OK;
}

HRESULT StringEnumerator::Clone(IEnumString** ppenum) {
    if (!ppenum) {
        return E_INVALIDARG;
    }
    *ppenum = nullptr;
    auto* e = new (std::nothrow) StringEnumerator(items_, keep_);
    if (!e) {
        return E_OUTOFMEMORY;
    }
    e->AddRef();
    *ppenum = e;
    return S_OK;
}

HRESULT UnknownEnumerator::Next(ULONG celt, IUnknown** rgelt, ULONG* pceltFetched) {
    if (pceltFetched) {
        *pceltFetched = 0;
    }
    if (!NextArgsValid(celt, rgelt, pceltFetched)) {
        return E_INVALIDARG;
    }
    std::lock_guard guard(lock_);
    ULONG n = 0;
    while (n < celt && pos_ < items_->size()) {
        IUnknown* p = (*items_)[pos_++];
        // The client gets a reference of its own for each pointer and has to release it.
        p->AddRef();
        rgelt[n++] = p;
    }
    if (pceltFetched) {
        *pceltFetched = n;
    }
    return n == celt ? S_OK : S_FALSE;
}

HRESULT UnknownEnumerator::Skip(ULONG celt) {
    std::lock_guard guard(lock_);
    size_t left = items_->size() - pos_;
    pos_ += std::min<size_t>(celt, left);
    return celt <= left ? S_OK : S_FALSE;
}

HRESULT UnknownEnumerator::Reset() {
    std::lock_guard guard(lock_);
    pos_ = 0;
    return S_OK;
}

HRESULT UnknownEnumerator::Clone(IEnumUnknown** ppenum) {
    if (!ppenum) {
        return E_INVALIDARG;
    }
    *ppenum = nullptr;
    auto* e = new (std::nothrow) UnknownEnumerator(items_, keep_);
    if (!e) {
        return E_OUTOFMEMORY;
    }
    e->AddRef();
    *ppenum = e;
    return S_OK;
}

ConnectionPointEnumerator::ConnectionPointEnumerator(IConnectionPoint* point) : point_(point) {
    // This reference keeps the point alive as long as the enumerator exists; the destructor gives
    // it back.
    point_->AddRef();
}

ConnectionPointEnumerator::~ConnectionPointEnumerator() {
    point_->Release();
}

HRESULT ConnectionPointEnumerator::Next(ULONG cConnections, IConnectionPoint** ppCP,
                                        ULONG* pcFetched) {
    if (pcFetched) {
        *pcFetched = 0;
    }
    if (!NextArgsValid(cConnections, ppCP, pcFetched)) {
        return E_INVALIDARG;
    }
    std::lock_guard guard(lock_);
    ULONG n = 0;
    // With a single element, done_ serves as the position: a first Next(2) delivers one pointer
    // and S_FALSE, and a further call delivers none.
    if (!done_) {
        point_->AddRef();
        ppCP[n++] = point_;
        done_ = true;
    }
    if (pcFetched) {
        *pcFetched = n;
    }
    return n == cConnections ? S_OK : S_FALSE;
}

HRESULT ConnectionPointEnumerator::Skip(ULONG cConnections) {
    std::lock_guard guard(lock_);
    return done_ || cConnections > 1 ? S_FALSE : S_OK;
}

HRESULT ConnectionPointEnumerator::Reset() {
    std::lock_guard guard(lock_);
    done_ = false;
    return S_OK;
}

HRESULT ConnectionPointEnumerator::Clone(IEnumConnectionPoints** ppEnum) {
    if (!ppEnum) {
        return E_INVALIDARG;
    }
    *ppEnum = nullptr;
    auto* e = new (std::nothrow) ConnectionPointEnumerator(point_);
    if (!e) {
        return E_OUTOFMEMORY;
    }
    // This is the caller's reference to the clone; the clone's own reference to the point was
    // taken in its constructor.
    e->AddRef();
    *ppEnum = e;
    return S_OK;
}

}  // namespace tx
