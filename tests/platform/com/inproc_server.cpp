// An in-process server for the activation tests: one class implementing IPersist (answering
// its own CLSID) and IAdviseSink, behind an IClassFactory handed out by DllGetClassObject.
#include <atomic>

#include "platform/com/classfactory.h"
#include "platform/com/dataobject.h"
#include "platform/com/object.h"
#include "platform/com/persist.h"
#include "tests/platform/com/test_classes.h"

namespace {

std::atomic<int> gLiveObjects{0};

class TestObject final : public ComObject<IPersist, IAdviseSink> {
public:
    TestObject() { ++gLiveObjects; }
    ~TestObject() override { --gLiveObjects; }

    HRESULT GetClassID(CLSID* pClassID) override {
        if (!pClassID)
            return E_POINTER;
        *pClassID = CLSID_TestInproc;
        return S_OK;
    }
    void OnDataChange(FORMATETC*, STGMEDIUM*) override {}
    void OnViewChange(DWORD, LONG) override {}
    void OnRename(IMoniker*) override {}
    void OnSave() override {}
    void OnClose() override {}
};

class TestFactory final : public ComObject<IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override {
        if (!ppvObject)
            return E_INVALIDARG;
        *ppvObject = nullptr;
        if (pUnkOuter)
            return CLASS_E_NOAGGREGATION;
        return QueryNewObject(MakeComObject<TestObject>(), riid, ppvObject);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID rclsid,
                                                                            REFIID riid,
                                                                            void** ppv) {
    if (!ppv)
        return E_INVALIDARG;
    *ppv = nullptr;
    if (!IsEqualGUID(rclsid, CLSID_TestInproc))
        return CLASS_E_CLASSNOTAVAILABLE;
    return QueryNewObject(MakeComObject<TestFactory>(), riid, ppv);
}

// Objects of the test class still alive, so a test can check that references were released.
extern "C" __attribute__((visibility("default"))) int TestInprocLiveObjects() {
    return gLiveObjects.load();
}
