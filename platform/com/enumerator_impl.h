// A ready-made enumerator over a snapshot of elements, for any of the standard enumerator
// interfaces (IEnumString, IEnumUnknown, IEnumGUID, IEnumConnections, ...).
//
//   using CEnumGUID = ComEnumerator<IEnumGUID, GUID, GUID, CopyPlain<GUID>>;
//   auto e = CEnumGUID::Create(std::vector<GUID>{...});
//
// Next/Skip/Reset/Clone follow the contract in platform/com/enumerators.h: clones share the
// (immutable) elements and start at the position of the enumerator they were cloned from.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/com/enumerators.h"
#include "platform/com/object.h"
#include "platform/types/taskmem.h"

// Copy policies: hand one stored element out into the caller's slot, and undo that when a later
// copy of the same Next fails.
template <class T>
struct CopyPlain {
    static HRESULT Copy(T* out, const T& in) {
        *out = in;
        return S_OK;
    }
    static void Destroy(T*) {}
};

// Strings: stored as u16string, handed out as CoTaskMemAlloc'd copies.
struct CopyTaskMemString {
    static HRESULT Copy(LPOLESTR* out, const std::u16string& in) {
        *out = CoTaskMemStrDup(in.c_str());
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    static void Destroy(LPOLESTR* out) {
        CoTaskMemFree(*out);
        *out = nullptr;
    }
};

// Interface pointers: stored as ComPtr, handed out with an added reference.
template <class I>
struct CopyInterface {
    static HRESULT Copy(I** out, const ComPtr<I>& in) {
        *out = in.Get();
        if (*out)
            (*out)->AddRef();
        return S_OK;
    }
    static void Destroy(I** out) {
        if (*out)
            (*out)->Release();
        *out = nullptr;
    }
};

template <class Interface, class Element, class Stored, class Policy>
class ComEnumerator final : public ComObject<Interface> {
public:
    using Items = std::vector<Stored>;

    // Null when memory runs out.
    static ComPtr<ComEnumerator> Create(Items items) {
        std::shared_ptr<const Items> shared;
        try {
            shared = std::make_shared<const Items>(std::move(items));
        } catch (...) {
            return nullptr;
        }
        return MakeComObject<ComEnumerator>(std::move(shared), 0);
    }

    // The same, as the interface with its reference handed to *out.
    static HRESULT CreateInto(Items items, Interface** out) {
        if (!out)
            return E_INVALIDARG;
        *out = nullptr;
        ComPtr<ComEnumerator> e = Create(std::move(items));
        if (!e)
            return E_OUTOFMEMORY;
        *out = e.Detach();
        return S_OK;
    }

    ComEnumerator(std::shared_ptr<const Items> items, size_t position)
        : items_(std::move(items)), position_(position) {}

    HRESULT Next(ULONG celt, Element* rgelt, ULONG* pceltFetched) override {
        if (pceltFetched)
            *pceltFetched = 0;
        if (celt == 0)
            return S_OK;
        if (!rgelt || (!pceltFetched && celt != 1))
            return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        ULONG fetched = 0;
        while (fetched < celt && position_ < items_->size()) {
            HRESULT hr = Policy::Copy(&rgelt[fetched], (*items_)[position_]);
            if (FAILED(hr)) {
                while (fetched > 0)
                    Policy::Destroy(&rgelt[--fetched]);
                return hr;
            }
            ++fetched;
            ++position_;
        }
        if (pceltFetched)
            *pceltFetched = fetched;
        return fetched == celt ? S_OK : S_FALSE;
    }

    HRESULT Skip(ULONG celt) override {
        std::lock_guard lock(mutex_);
        size_t left = items_->size() - position_;
        if (celt > left) {
            position_ = items_->size();
            return S_FALSE;
        }
        position_ += celt;
        return S_OK;
    }

    HRESULT Reset() override {
        std::lock_guard lock(mutex_);
        position_ = 0;
        return S_OK;
    }

    HRESULT Clone(Interface** ppenum) override {
        if (!ppenum)
            return E_INVALIDARG;
        *ppenum = nullptr;
        size_t position;
        {
            std::lock_guard lock(mutex_);
            position = position_;
        }
        auto clone = MakeComObject<ComEnumerator>(items_, position);
        if (!clone)
            return E_OUTOFMEMORY;
        *ppenum = clone.Detach();
        return S_OK;
    }

private:
    std::shared_ptr<const Items> items_;
    std::mutex mutex_;
    size_t position_;
};

using CEnumString = ComEnumerator<IEnumString, LPOLESTR, std::u16string, CopyTaskMemString>;
using CEnumUnknown =
    ComEnumerator<IEnumUnknown, IUnknown*, ComPtr<IUnknown>, CopyInterface<IUnknown>>;
using CEnumGUID = ComEnumerator<IEnumGUID, GUID, GUID, CopyPlain<GUID>>;
