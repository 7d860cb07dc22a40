// A class object for a class whose instances take no arguments and do not aggregate.
#pragma once

#include "platform/com/classfactory.h"
#include "platform/com/object.h"

// CreateInstance makes a new T and returns its riid interface; LockServer keeps nothing.
template <class T>
class ObjectFactory final : public ComObject<IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (outer)
            return CLASS_E_NOAGGREGATION;
        return QueryNewObject(MakeComObject<T>(), riid, ppv);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};
