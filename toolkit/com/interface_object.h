// Interface objects: each exposed interface of a toolkit COM object is a small object that holds
// a back pointer to its owner and forwards QueryInterface, AddRef and Release to it, so that the
// owner is one COM identity however many interfaces it exposes.
#pragma once

#include "platform/com/unknown.h"

namespace tx {

// The owner-facing side of an interface object, so owners can keep them in one list.
class InterfaceObjectBase {
public:
    virtual ~InterfaceObjectBase() = default;
    virtual void* InterfacePointer() = 0;
};

template <class Interface, class Owner>
class InterfaceObject : public Interface, public InterfaceObjectBase {
public:
    explicit InterfaceObject(Owner* owner) : owner_(owner) {}
    ~InterfaceObject() override = default;

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return owner_->QueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return owner_->AddRef(); }
    ULONG Release() override { return owner_->Release(); }

    void* InterfacePointer() override { return static_cast<Interface*>(this); }

protected:
    Owner* owner() const { return owner_; }

private:
    Owner* owner_;
};

}  // namespace tx
