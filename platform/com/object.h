// ComObject: the base of an object that implements several interfaces as one COM identity,
// with a thread-safe reference count.
//
//   class CSink final : public ComObject<IOPCDataCallback, IAdviseSink> { ... };
//   ComPtr<CSink> sink = MakeComObject<CSink>(args...);
//
// QueryInterface answers each listed interface and every interface it derives from; IID_IUnknown
// is answered with the first listed interface, so all interfaces of the object give the same
// IUnknown pointer. The count starts at zero (MakeComObject adds the first reference) and the
// object deletes itself when Release brings it back to zero.
#pragma once

#include <atomic>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/com/comptr.h"
#include "platform/com/unknown.h"

namespace tx::com_detail {

// True when riid names Interface or one of the interfaces it derives from.
template <class Interface>
constexpr bool InterfaceChainHas(REFIID riid) {
    if constexpr (std::is_void_v<Interface>) {
        return false;
    } else {
        return IsEqualGUID(riid, InterfaceTraits<Interface>::iid) ||
               InterfaceChainHas<typename InterfaceTraits<Interface>::Base>(riid);
    }
}

template <class First, class...>
struct FirstOf {
    using type = First;
};

}  // namespace tx::com_detail

template <class... Interfaces>
class ComObject : public Interfaces... {
    static_assert(sizeof...(Interfaces) > 0, "a COM object implements at least one interface");

public:
    HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
        if (!ppvObject)
            return E_POINTER;
        *ppvObject = nullptr;
        void* found = nullptr;
        ((found == nullptr && tx::com_detail::InterfaceChainHas<Interfaces>(riid)
              ? (found = static_cast<Interfaces*>(this), true)
              : false) ||
         ...);
        if (!found) {
            HRESULT hr = QueryInterfaceExtra(riid, &found);
            if (FAILED(hr))
                return hr;
            if (!found)
                return E_NOINTERFACE;
            *ppvObject = found;  // QueryInterfaceExtra added the reference
            return S_OK;
        }
        AddRef();
        *ppvObject = found;
        return S_OK;
    }

    ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

    ULONG Release() override {
        ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0)
            delete this;
        return left;
    }

    // The identity pointer of the object (no reference added).
    IUnknown* GetUnknown() noexcept {
        return static_cast<typename tx::com_detail::FirstOf<Interfaces...>::type*>(this);
    }

protected:
    ComObject() = default;
    ~ComObject() override = default;
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    // Called for an IID that none of the listed interfaces answers: a derived class may hand
    // out another interface (a tear-off or a contained object) with a reference added.
    // Return E_NOINTERFACE (the default) to refuse.
    virtual HRESULT QueryInterfaceExtra(REFIID riid, void** ppvObject) {
        (void)riid;
        (void)ppvObject;
        return E_NOINTERFACE;
    }

    // The current count, for diagnostics and tests; it may change at once on other threads.
    ULONG RefCount() const noexcept { return refs_.load(std::memory_order_relaxed); }

private:
    std::atomic<ULONG> refs_{0};
};

// Creates an object with its first reference; null when memory runs out or the constructor
// throws.
template <class T, class... Args>
ComPtr<T> MakeComObject(Args&&... args) {
    T* object = nullptr;
    try {
        object = new (std::nothrow) T(std::forward<Args>(args)...);
    } catch (...) {
        object = nullptr;
    }
    return ComPtr<T>(object);
}

// QueryInterface on a freshly made object, keeping no reference of its own: the usual end of
// IClassFactory::CreateInstance. *ppv is null on failure (the object is then destroyed).
template <class T>
HRESULT QueryNewObject(ComPtr<T> object, REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (!object)
        return E_OUTOFMEMORY;
    return object->QueryInterface(riid, ppv);
}
