// ComPtr<T>: owns one reference to a COM interface and releases it when it goes away.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "platform/com/unknown.h"

template <class T>
class ComPtr {
public:
    using InterfaceType = T;

    ComPtr() noexcept = default;
    ComPtr(std::nullptr_t) noexcept {}
    // Adds a reference: the caller keeps its own.
    ComPtr(T* p) noexcept : p_(p) { InternalAddRef(); }
    ComPtr(const ComPtr& other) noexcept : p_(other.p_) { InternalAddRef(); }
    ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    ComPtr(const ComPtr<U>& other) noexcept : p_(other.Get()) {
        InternalAddRef();
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    ComPtr(ComPtr<U>&& other) noexcept : p_(other.Detach()) {}
    ~ComPtr() { InternalRelease(); }

    ComPtr& operator=(std::nullptr_t) noexcept {
        Reset();
        return *this;
    }
    ComPtr& operator=(T* p) noexcept {
        ComPtr(p).Swap(*this);
        return *this;
    }
    ComPtr& operator=(const ComPtr& other) noexcept {
        ComPtr(other).Swap(*this);
        return *this;
    }
    ComPtr& operator=(ComPtr&& other) noexcept {
        ComPtr(std::move(other)).Swap(*this);
        return *this;
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    ComPtr& operator=(const ComPtr<U>& other) noexcept {
        ComPtr(other).Swap(*this);
        return *this;
    }

    // Takes over a reference the caller already owns (no AddRef).
    static ComPtr Adopt(T* p) noexcept {
        ComPtr result;
        result.p_ = p;
        return result;
    }
    void Attach(T* p) noexcept {
        InternalRelease();
        p_ = p;
    }
    // Gives up ownership without releasing; the caller now owns the reference.
    [[nodiscard]] T* Detach() noexcept { return std::exchange(p_, nullptr); }

    T* Get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // The address of the held pointer, for an out parameter; releases what is held first.
    T** ReleaseAndGetAddressOf() noexcept {
        InternalRelease();
        return &p_;
    }
    T** put() noexcept { return ReleaseAndGetAddressOf(); }
    void** put_void() noexcept { return reinterpret_cast<void**>(ReleaseAndGetAddressOf()); }
    // The address of the held pointer without releasing it (for in/out parameters).
    T* const* GetAddressOf() const noexcept { return &p_; }
    T** GetAddressOf() noexcept { return &p_; }

    void Reset() noexcept { InternalRelease(); }
    void Swap(ComPtr& other) noexcept { std::swap(p_, other.p_); }

    // Hands out an added reference (null stays null).
    HRESULT CopyTo(T** out) const noexcept {
        if (!out)
            return E_POINTER;
        *out = p_;
        InternalAddRef();
        return S_OK;
    }

    // QueryInterface for U into *out. E_POINTER on a null ComPtr.
    template <class U>
    HRESULT As(ComPtr<U>* out) const noexcept {
        if (!out)
            return E_POINTER;
        if (!p_) {
            out->Reset();
            return E_POINTER;
        }
        return p_->QueryInterface(IidOf<U>(), out->put_void());
    }
    HRESULT AsIID(REFIID riid, ComPtr<IUnknown>* out) const noexcept {
        if (!out)
            return E_POINTER;
        if (!p_) {
            out->Reset();
            return E_POINTER;
        }
        return p_->QueryInterface(riid, out->put_void());
    }
    // The interface U or null.
    template <class U>
    ComPtr<U> Query() const noexcept {
        ComPtr<U> result;
        As(&result);
        return result;
    }

private:
    void InternalAddRef() const noexcept {
        if (p_)
            p_->AddRef();
    }
    void InternalRelease() noexcept {
        if (T* p = std::exchange(p_, nullptr))
            p->Release();
    }

    T* p_ = nullptr;
};

template <class T, class U>
bool operator==(const ComPtr<T>& a, const ComPtr<U>& b) noexcept {
    return a.Get() == b.Get();
}
template <class T>
bool operator==(const ComPtr<T>& a, std::nullptr_t) noexcept {
    return a.Get() == nullptr;
}

// True when both pointers designate the same COM object (compared through IID_IUnknown).
inline bool IsSameObject(IUnknown* a, IUnknown* b) {
    if (a == b)
        return true;
    if (!a || !b)
        return false;
    ComPtr<IUnknown> ua, ub;
    if (FAILED(a->QueryInterface(IID_IUnknown, ua.put_void())))
        return false;
    if (FAILED(b->QueryInterface(IID_IUnknown, ub.put_void())))
        return false;
    return ua.Get() == ub.Get();
}
