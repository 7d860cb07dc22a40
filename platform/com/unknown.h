// IUnknown, the root of every COM interface, and the link from an interface type to its IID.
//
// Interfaces are abstract classes with pure virtual methods only, deriving (singly) from IUnknown
// or from another interface. Nothing in a caller depends on where the object lives: a proxy that
// forwards to another process implements the same class. Objects count their references and
// destroy themselves when the count reaches zero (see platform/com/object.h).
#pragma once

#include <type_traits>

#include "platform/types/guid.h"
#include "platform/types/hresult.h"
#include "platform/types/wintypes.h"

// The link from an interface class to its IID and its base interface, given by TX_DECLARE_IID
// right after each interface. A type without one does not compile with IidOf<T>().
template <class Interface>
struct InterfaceTraits;

// IidOf<IOPCServer>() is IID_IOPCServer (the replacement for __uuidof).
template <class Interface>
constexpr const IID& IidOf() {
    return InterfaceTraits<Interface>::iid;
}

#define TX_DECLARE_IID(Interface, BaseInterface, iidConstant) \
    template <>                                               \
    struct InterfaceTraits<Interface> {                       \
        using Base = BaseInterface;                           \
        static constexpr const IID& iid = iidConstant;        \
    }

inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

class IUnknown {
public:
    // Asks the object for another of its interfaces. S_OK with *ppvObject set and a reference
    // added; E_NOINTERFACE with *ppvObject null when the object lacks it; E_POINTER (or
    // E_INVALIDARG, as some objects define) when ppvObject is null. Asking any interface of one
    // object for IID_IUnknown always yields the same pointer: that pointer is the object's
    // identity.
    virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
    // Returns the new count; the value is for diagnostics only.
    virtual ULONG AddRef() = 0;
    // Returns the new count; at zero the object may be gone.
    virtual ULONG Release() = 0;

protected:
    // Objects are destroyed by their own Release, never through an interface pointer.
    virtual ~IUnknown() = default;
};
TX_DECLARE_IID(IUnknown, void, IID_IUnknown);

using LPUNKNOWN = IUnknown*;

// The usual (riid, ppv) argument pair for a typed out pointer: IID_PPV_ARGS(&pServer).
template <class T>
void** IidPpvArgsHelper(T** pp) {
    static_assert(sizeof(InterfaceTraits<T>) > 0, "T must be a COM interface");
    return reinterpret_cast<void**>(pp);
}
#define IID_PPV_ARGS(ppType)                                                 \
    IidOf<std::remove_pointer_t<std::remove_pointer_t<decltype(ppType)>>>(), \
        IidPpvArgsHelper(ppType)
