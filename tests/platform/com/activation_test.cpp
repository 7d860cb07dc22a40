// COM per thread, the class-object table, ProgIDs in the registry, in-process activation
// (registered class objects and InprocServer32 libraries) and the out-of-process hook.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/com.h"
#include "platform/registry/registry.h"
#include "platform/types/codepage.h"
#include "tests/platform/com/test_classes.h"
#include "tests/support/test_support.h"

namespace {

// {2F7D3A01-8C44-4E0B-A1F2-5566778899A1}
constexpr CLSID CLSID_Widget = {
    0x2F7D3A01, 0x8C44, 0x4E0B, {0xA1, 0xF2, 0x55, 0x66, 0x77, 0x88, 0x99, 0xA1}};
// {2F7D3A01-8C44-4E0B-A1F2-5566778899A2}
constexpr CLSID CLSID_Unknown = {
    0x2F7D3A01, 0x8C44, 0x4E0B, {0xA1, 0xF2, 0x55, 0x66, 0x77, 0x88, 0x99, 0xA2}};

// Number of Widget objects alive. Going back to zero shows that no reference to a widget was
// leaked.
std::atomic<int> gWidgets{0};

// Test object with two interfaces unrelated to each other, so that one activation can ask for
// several. It has no IStream, which gives the tests an interface that must be refused.
class Widget final : public ComObject<IPersist, IAdviseSink> {
public:
    Widget() { ++gWidgets; }
    ~Widget() override { --gWidgets; }
    HRESULT GetClassID(CLSID* id) override {
        *id = CLSID_Widget;
        return S_OK;
    }
    void OnDataChange(FORMATETC*, STGMEDIUM*) override {}
    void OnViewChange(DWORD, LONG) override {}
    void OnRename(IMoniker*) override {}
    void OnSave() override {}
    void OnClose() override {}
};

// Class object that makes widgets and counts the attempts. It refuses aggregation itself, which
// lets a test see that the outer object was passed through to it.
class WidgetFactory final : public ComObject<IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv)
            return E_INVALIDARG;
        *ppv = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        // Counted before the interface query, so a creation whose query then fails is included.
        ++created;
        return QueryNewObject(MakeComObject<Widget>(), riid, ppv);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
    // Exposes the reference count, with which a test can prove that the class-object table let go
    // of the factory.
    ULONG Count() const { return RefCount(); }
    std::atomic<int> created{0};
};

// COM on the calling thread for the scope of one object.
struct ComScope {
    // The result is stored because a constructor can't use ASSERT; the user of the scope checks
    // hr.
    explicit ComScope(DWORD mode = COINIT_MULTITHREADED) { hr = CoInitializeEx(nullptr, mode); }
    ~ComScope() {
        // S_FALSE passes this test as well, rightly so, since a repeated initialisation also owes
        // a CoUninitialize. A failed one, such as RPC_E_CHANGED_MODE, owes none, and balancing it
        // would take away someone else's count.
        if (SUCCEEDED(hr))
            CoUninitialize();
    }
    HRESULT hr;
};

// Runs f on a fresh thread, which starts without COM initialisation of its own, and waits for it.
// Because of the join, f may capture locals of the caller by reference. An ASSERT inside f leaves
// only f, and the test body goes on.
template <class F>
void OnNewThread(F f) {
    std::thread(f).join();
}

// The successful calls bring the count to 2 and the refused one leaves it there. The first
// CoUninitialize gives 1, so the mode is still fixed; the second gives 0, and only then can the
// thread become single-threaded.
TEST(ComThreadTest, InitialiseCountsPerThreadAndKeepsItsMode) {
    OnNewThread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        EXPECT_EQ(CoInitialize(nullptr), RPC_E_CHANGED_MODE);  // owes no CoUninitialize
        APTTYPE type;
        APTTYPEQUALIFIER qualifier;
        EXPECT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
        EXPECT_EQ(type, APTTYPE_MTA);
        CoUninitialize();
        EXPECT_EQ(CoInitialize(nullptr), RPC_E_CHANGED_MODE);  // still initialised once
        CoUninitialize();
        EXPECT_EQ(CoInitialize(nullptr), S_OK);  // now free to change
        EXPECT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
        EXPECT_EQ(type, APTTYPE_STA);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();
        CoUninitialize();  // one too many is ignored
        // The reserved argument must be null. It is tried last, when the thread is uninitialised
        // again, so a mode conflict can't be the reason for the error.
        int reserved = 0;
        EXPECT_EQ(CoInitializeEx(&reserved, COINIT_MULTITHREADED), E_INVALIDARG);
    });
}

// The order of the halves matters: the first needs a process in which no thread holds the
// multithreaded apartment, so mta is created only after that thread has been joined.
TEST(ComThreadTest, UninitialisedThreadFailsUnlessTheMtaExists) {
    OnNewThread([] {
        // A non-null start value shows that the failing call clears its output. The cookie below
        // starts at 1 for the same reason.
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_ICatInformation, &p),
                  CO_E_NOTINITIALIZED);
        EXPECT_EQ(p, nullptr);
        ComPtr<WidgetFactory> factory = MakeComObject<WidgetFactory>();
        DWORD cookie = 1;
        EXPECT_EQ(CoRegisterClassObject(CLSID_Widget, factory->GetUnknown(), CLSCTX_INPROC_SERVER,
                                        REGCLS_MULTIPLEUSE, &cookie),
                  CO_E_NOTINITIALIZED);
        EXPECT_EQ(cookie, 0u);
        APTTYPE type;
        APTTYPEQUALIFIER qualifier;
        EXPECT_EQ(CoGetApartmentType(&type, &qualifier), CO_E_NOTINITIALIZED);
    });
    // While another thread holds the multithreaded apartment, an uninitialised thread is an
    // implicit member of it.
    ComScope mta;
    ASSERT_EQ(mta.hr, S_OK);
    // The main thread keeps mta alive while this thread runs. The thread makes no CoInitializeEx
    // call of its own, yet it can query its apartment and activate a class.
    OnNewThread([] {
        APTTYPE type;
        APTTYPEQUALIFIER qualifier;
        EXPECT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
        EXPECT_EQ(qualifier, APTTYPEQUALIFIER_IMPLICIT_MTA);
        ComPtr<ICatInformation> info;
        EXPECT_EQ(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_PPV_ARGS(info.put())),
                  S_OK);
    });
}

// Gives each test a temporary registry and a multithreaded apartment. Members are destroyed in
// reverse order, so COM is shut down while the temporary registry still exists.
class ActivationTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(com_.hr, S_OK); }
    tx::test::TempRegistry registry_;
    ComScope com_;
};

TEST_F(ActivationTest, RegisteredClassObjectGivesSeveralInterfacesInOneCall) {
    ComPtr<WidgetFactory> factory = MakeComObject<WidgetFactory>();
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_Widget, factory->GetUnknown(), CLSCTX_INPROC_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    EXPECT_NE(cookie, 0u);

    // iids are requested together in one call, expected is the overall result, and each holds the
    // result per entry. The overall result is S_OK when all are found, CO_S_NOTALLINTERFACES when
    // some are, in whatever position, and E_NOINTERFACE when none is.
    struct Case {
        std::vector<const IID*> iids;
        HRESULT expected;
        std::vector<HRESULT> each;
    };
    const Case cases[] = {
        {{&IID_IPersist, &IID_IAdviseSink, &IID_IUnknown}, S_OK, {S_OK, S_OK, S_OK}},
        {{&IID_IPersist, &IID_IStream, &IID_IAdviseSink},
         CO_S_NOTALLINTERFACES,
         {S_OK, E_NOINTERFACE, S_OK}},
        {{&IID_IUnknown, &IID_IStream}, CO_S_NOTALLINTERFACES, {S_OK, E_NOINTERFACE}},
        {{&IID_IStream, &IID_IPersist}, CO_S_NOTALLINTERFACES, {E_NOINTERFACE, S_OK}},
        {{&IID_IStream, &IID_IClassFactory}, E_NOINTERFACE, {E_NOINTERFACE, E_NOINTERFACE}},
    };
    for (const auto& c : cases) {
        std::vector<MULTI_QI> qi;
        for (const IID* iid : c.iids)
            qi.push_back(MULTI_QI{iid, nullptr, S_OK});
        // CO_S_NOTALLINTERFACES is a success code, so a caller that tests only the overall result
        // could use a null pItf. Each entry's own hr has to be looked at, as the loop below does.
        HRESULT hr = CoCreateInstanceEx(CLSID_Widget, nullptr, CLSCTX_ALL, nullptr,
                                        static_cast<DWORD>(qi.size()), qi.data());
        EXPECT_EQ(hr, c.expected);
        ComPtr<IUnknown> identity;
        for (size_t i = 0; i < qi.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(qi[i].hr, c.each[i]);
            EXPECT_EQ(qi[i].pItf != nullptr, SUCCEEDED(c.each[i]));
            if (!qi[i].pItf)
                continue;
            ComPtr<IUnknown> unk;
            // COM identity is defined by the IUnknown pointer; pointers to different interfaces of
            // one object may differ, so they can't be compared directly.
            qi[i].pItf->QueryInterface(IID_IUnknown, unk.put_void());
            if (identity) {
                EXPECT_EQ(identity.Get(), unk.Get());  // one object for all entries
            }
            identity = unk;
            // Each filled entry carries its own reference. Without this release the widget would
            // survive and the gWidgets check below would fail.
            qi[i].pItf->Release();
        }
    }
    // Five cases give five creations, however many interfaces were asked for, including the case
    // in which none was found.
    EXPECT_EQ(factory->created, 5);
    EXPECT_EQ(gWidgets, 0);  // the failed case left nothing behind

    // Aggregation is the factory's decision.
    ComPtr<IPersist> outer;
    // Despite its name, outer is an ordinary widget here. It merely supplies a valid non-null
    // outer pointer for the next call.
    ASSERT_EQ(
        CoCreateInstance(CLSID_Widget, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(outer.put())),
        S_OK);
    void* p = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_Widget, outer.Get(), CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
              CLASS_E_NOAGGREGATION);

    // A second registration for the same context is refused; revocation ends the offer.
    DWORD second = 0;
    // The same factory object is offered again, so the refusal depends on the class and context
    // and not on the object.
    EXPECT_EQ(CoRegisterClassObject(CLSID_Widget, factory->GetUnknown(), CLSCTX_INPROC_SERVER,
                                    REGCLS_MULTIPLEUSE, &second),
              CO_E_OBJISREG);
    // A cookie is good for one revocation; repeating it reports that nothing is registered.
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
    EXPECT_EQ(CoCreateInstance(CLSID_Widget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(p, nullptr);

    // Argument errors.
    MULTI_QI bad{nullptr, nullptr, S_OK};
    EXPECT_EQ(CoCreateInstanceEx(CLSID_Widget, nullptr, CLSCTX_ALL, nullptr, 1, &bad),
              E_INVALIDARG);
    // The count is checked even though the array pointer is valid, since a call for zero
    // interfaces could return no object.
    EXPECT_EQ(CoCreateInstanceEx(CLSID_Widget, nullptr, CLSCTX_ALL, nullptr, 0, &bad),
              E_INVALIDARG);
    EXPECT_EQ(CoCreateInstance(CLSID_Widget, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr),
              E_INVALIDARG);
}

// Follows three registrations of one class through their life: suspended and resumed multiple use,
// separate use, and single use. The observer records the effective context and whether the offer
// began or ended, and the whole sequence is compared at the end.
TEST_F(ActivationTest, RegistrationContextsFlagsAndObserver) {
    std::vector<std::pair<DWORD, bool>> events;
    std::mutex eventsMutex;
    ClassObjectObserver previous =
        CoSetClassObjectObserver([&](REFCLSID clsid, DWORD clsctx, DWORD, bool registered) {
            // Only this test's class is recorded, so events for other classes can't disturb the
            // expected list.
            if (!IsEqualGUID(clsid, CLSID_Widget))
                return;
            std::lock_guard lock(eventsMutex);
            events.emplace_back(clsctx, registered);
        });
    ComPtr<WidgetFactory> factory = MakeComObject<WidgetFactory>();
    void* p = nullptr;

    // A multiple-use local server is offered in process too.
    DWORD local = 0;
    // A suspended registration already has a cookie but can't be activated and raises no event.
    // CoResumeClassObjects makes it available and triggers the first event, whose context has
    // CLSCTX_INPROC_SERVER added by the multiple-use rule.
    ASSERT_EQ(CoRegisterClassObject(CLSID_Widget, factory->GetUnknown(), CLSCTX_LOCAL_SERVER,
                                    REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &local),
              S_OK);
    EXPECT_EQ(CoCreateInstance(CLSID_Widget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
              REGDB_E_CLASSNOTREG);  // suspended
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(CoResumeClassObjects(), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_Widget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
              S_OK);
    static_cast<IUnknown*>(p)->Release();

    // What the remoting layer sees when another process asks.
    IUnknown* classObject = nullptr;
    ASSERT_EQ(CoGetRegisteredClassObject(CLSID_Widget, CLSCTX_LOCAL_SERVER, &classObject), S_OK);
    EXPECT_TRUE(IsSameObject(classObject, factory->GetUnknown()));
    // The lookup returned a reference that belongs to the caller.
    classObject->Release();
    EXPECT_EQ(CoRevokeClassObject(local), S_OK);

    // A separate-use local server is not, and a single-use one serves once.
    ASSERT_EQ(CoRegisterClassObject(CLSID_Widget, factory->GetUnknown(), CLSCTX_LOCAL_SERVER,
                                    REGCLS_MULTI_SEPARATE, &local),
              S_OK);
    EXPECT_EQ(CoCreateInstance(CLSID_Widget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoRevokeClassObject(local), S_OK);
    DWORD single = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_Widget, factory->GetUnknown(), CLSCTX_LOCAL_SERVER,
                                    REGCLS_SINGLEUSE, &single),
              S_OK);
    // Handing out a single-use class object uses up the registration. The second lookup therefore
    // finds nothing, and the cookie is already void when it is revoked.
    ASSERT_EQ(CoGetRegisteredClassObject(CLSID_Widget, CLSCTX_LOCAL_SERVER, &classObject), S_OK);
    classObject->Release();
    EXPECT_EQ(CoGetRegisteredClassObject(CLSID_Widget, CLSCTX_LOCAL_SERVER, &classObject),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoRevokeClassObject(single), CO_E_OBJNOTREG);

    // The lambda refers to events and eventsMutex on this stack frame, so the earlier observer
    // goes back before they are destroyed.
    CoSetClassObjectObserver(previous);
    const std::vector<std::pair<DWORD, bool>> expected = {
        {CLSCTX_LOCAL_SERVER | CLSCTX_INPROC_SERVER, true},   // resumed
        {CLSCTX_LOCAL_SERVER | CLSCTX_INPROC_SERVER, false},  // revoked
        {CLSCTX_LOCAL_SERVER, true},
        {CLSCTX_LOCAL_SERVER, false},
        {CLSCTX_LOCAL_SERVER, true},
        {CLSCTX_LOCAL_SERVER, false},  // used up
    };
    // Each registration yields one begin and one end, six events in all. Only the multiple-use one
    // shows the in-process bit.
    EXPECT_EQ(events, expected);
}

// The registration is made in a single-threaded apartment and deliberately not revoked; the
// thread's last CoUninitialize has to remove it. The main thread's own apartment stays up and must
// not keep the entry alive.
TEST_F(ActivationTest, ApartmentRegistrationsEndWithTheirThread) {
    ComPtr<WidgetFactory> factory = MakeComObject<WidgetFactory>();
    OnNewThread([&] {
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        DWORD cookie = 0;
        ASSERT_EQ(CoRegisterClassObject(CLSID_Widget, factory->GetUnknown(), CLSCTX_INPROC_SERVER,
                                        REGCLS_MULTIPLEUSE, &cookie),
                  S_OK);
        CoUninitialize();
    });
    void* p = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_Widget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
              REGDB_E_CLASSNOTREG);
    // The one remaining reference is the local ComPtr; a count of 2 would mean that the table
    // still holds the factory.
    EXPECT_EQ(factory->Count(), 1u) << "the table released its reference";
}

// Writes both directions, ProgID to CLSID and CLSID to ProgID, because each lookup function reads
// its own key. The empty value name is the key's default value.
void RegisterProgId(const std::u16string& progId, REFCLSID clsid) {
    ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, progId + u"\\CLSID", u"", GuidToU16String(clsid)),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, u"CLSID\\" + GuidToU16String(clsid) + u"\\ProgID",
                           u"", progId),
              ERROR_SUCCESS);
}

TEST_F(ActivationTest, ProgIdsComeFromTheRegistry) {
    RegisterProgId(u"Test.Widget.1", CLSID_Widget);
    // The version-independent name gets no CLSID key of its own, so it can be resolved only by
    // following CurVer to Test.Widget.1.
    ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, u"Test.Widget\\CurVer", u"", u"Test.Widget.1"),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, u"Test.Broken\\CLSID", u"", u"not a guid"),
              ERROR_SUCCESS);

    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(u"Test.Widget.1", &clsid), S_OK);
    EXPECT_TRUE(IsEqualGUID(clsid, CLSID_Widget));
    // Cleared between lookups, so that the result of the previous one can't make the next
    // comparison pass.
    clsid = GUID_NULL;
    EXPECT_EQ(CLSIDFromProgID(u"test.widget", &clsid), S_OK);  // through CurVer, any case
    EXPECT_TRUE(IsEqualGUID(clsid, CLSID_Widget));
    clsid = GUID_NULL;
    // Text that is not a braced GUID is tried as a ProgID.
    EXPECT_EQ(CLSIDFromString(u"Test.Widget.1", &clsid), S_OK);
    EXPECT_TRUE(IsEqualGUID(clsid, CLSID_Widget));

    // A missing name, a key with unreadable content, an empty name and names containing a
    // backslash all give the same error. The backslash forms would otherwise let a ProgID address
    // other keys: the last one would point below a valid entry.
    const char16_t* refused[] = {u"Test.Missing", u"Test.Broken", u"", u"CLSID\\..\\Test.Widget.1",
                                 u"Test.Widget.1\\CLSID"};
    for (const char16_t* progId : refused)
        EXPECT_EQ(CLSIDFromProgID(progId, &clsid), CO_E_CLASSSTRING) << WideToUtf8(progId);
    EXPECT_EQ(CLSIDFromProgID(nullptr, &clsid), E_INVALIDARG);

    LPOLESTR progId = nullptr;
    // The string is allocated for the caller, who frees it with CoTaskMemFree. On failure the
    // pointer is set to null, so there is nothing to free.
    ASSERT_EQ(ProgIDFromCLSID(CLSID_Widget, &progId), S_OK);
    EXPECT_EQ(std::u16string(progId), u"Test.Widget.1");
    CoTaskMemFree(progId);
    EXPECT_EQ(ProgIDFromCLSID(CLSID_Unknown, &progId), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(progId, nullptr);

    // Activation by ProgID: CLSIDFromProgID then CoCreateInstance.
    ComPtr<WidgetFactory> factory = MakeComObject<WidgetFactory>();
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_Widget, factory->GetUnknown(), CLSCTX_LOCAL_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    ASSERT_EQ(CLSIDFromProgID(u"Test.Widget.1", &clsid), S_OK);
    ComPtr<IPersist> widget;
    // No out-of-process activator is needed here: the multiple-use local registration is also
    // offered in process, and that is where the class is found.
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                               IID_PPV_ARGS(widget.put())),
              S_OK);
    CLSID reported{};
    widget->GetClassID(&reported);
    EXPECT_TRUE(IsEqualGUID(reported, CLSID_Widget));
    CoRevokeClassObject(cookie);
}

using LiveObjectsFn = int (*)();

// Loads a real server library through the registry, follows the lifetime of its object, and then
// points a second class at libraries that fail at different stages.
TEST_F(ActivationTest, InprocServer32LibraryIsLoadedByPath) {
    const std::u16string key = u"CLSID\\" + GuidToU16String(CLSID_TestInproc);
    const std::u16string path = Utf8ToWide(TX_TEST_INPROC_PATH);
    ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, key + u"\\InprocServer32", u"", path), ERROR_SUCCESS);

    IPersist* persist = nullptr;
    IAdviseSink* sink = nullptr;
    MULTI_QI qi[2] = {{&IID_IPersist, nullptr, S_OK}, {&IID_IAdviseSink, nullptr, S_OK}};
    // Both interfaces come from one call and therefore from one object, which the identity check
    // and the live count of 1 confirm.
    ASSERT_EQ(CoCreateInstanceEx(CLSID_TestInproc, nullptr, CLSCTX_INPROC_SERVER, nullptr, 2, qi),
              S_OK);
    persist = static_cast<IPersist*>(qi[0].pItf);
    sink = static_cast<IAdviseSink*>(qi[1].pItf);
    CLSID reported{};
    EXPECT_EQ(persist->GetClassID(&reported), S_OK);
    EXPECT_TRUE(IsEqualGUID(reported, CLSID_TestInproc));
    EXPECT_TRUE(IsSameObject(persist, sink));

    // RTLD_NOLOAD returns a handle only if the library is already in the process, so this proves
    // that activation loaded it. The handle adds a reference, which the dlclose below gives back.
    void* library = dlopen(TX_TEST_INPROC_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr) << "the server stays loaded";
    auto live = reinterpret_cast<LiveObjectsFn>(dlsym(library, "TestInprocLiveObjects"));
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(live(), 1);
    persist->Release();
    sink->Release();
    // Two interface pointers kept one object alive, so the count reaches zero only after both
    // releases.
    EXPECT_EQ(live(), 0);
    dlclose(library);

    // The class must be asked for in process; a library that refuses the CLSID, one without
    // the entry point, and a path that does not load each give their own failure.
    void* p = nullptr;
    // InprocServer32 is not considered when the context asks for a local server alone.
    EXPECT_EQ(CoCreateInstance(CLSID_TestInproc, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &p),
              REGDB_E_CLASSNOTREG);
    const std::u16string other = u"CLSID\\" + GuidToU16String(CLSID_TestInprocOther);
    struct Case {
        std::u16string library;
        HRESULT expected;
    };
    // The stages are distinct: the test library loads but doesn't offer this CLSID, the math
    // library loads but has no class-object entry point, and the last path can't be loaded at all.
    const Case cases[] = {
        {path, CLASS_E_CLASSNOTAVAILABLE},
        {u"libm.so.6", CO_E_ERRORINDLL},
        {u"/nonexistent/server.so", HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
    };
    for (const auto& c : cases) {
        // Each pass overwrites the same default value. The expected results differ, so a library
        // path or failure remembered from the previous pass would break the test.
        ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, other + u"\\InprocServer32", u"", c.library),
                  ERROR_SUCCESS);
        EXPECT_EQ(CoCreateInstance(CLSID_TestInprocOther, nullptr, CLSCTX_ALL, IID_IUnknown, &p),
                  c.expected);
        EXPECT_EQ(p, nullptr);
    }

    // CoGetClassObject hands out the class object itself.
    ComPtr<IClassFactory> factory;
    // This separates the two steps that CoCreateInstance joins: obtaining the factory, then asking
    // it for an object.
    ASSERT_EQ(CoGetClassObject(CLSID_TestInproc, CLSCTX_INPROC_SERVER, nullptr,
                               IID_PPV_ARGS(factory.put())),
              S_OK);
    ComPtr<IPersist> made;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(made.put())), S_OK);
}

// One recorded call to the activator. The host is copied into a string, so the record doesn't
// depend on the caller's COSERVERINFO.
struct ActivatorCall {
    CLSID clsid;
    DWORD clsctx;
    std::u16string host;  // empty when no server info was passed
};

// First shows the errors without an activator, then installs one that records its calls and
// returns widgets, and finally checks which requests reached it and with which context bits.
TEST_F(ActivationTest, OutOfProcessContextsGoToTheInstalledActivator) {
    void* p = nullptr;
    // Without an activator.
    ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT,
                           u"CLSID\\" + GuidToU16String(CLSID_Widget) + u"\\LocalServer32", u"",
                           u"/opt/widget/bin/widget"),
              ERROR_SUCCESS);
    // The LocalServer32 entry makes the difference between the two errors: a class known as a
    // local server but impossible to start gives CO_E_SERVER_EXEC_FAILURE, an unknown one
    // REGDB_E_CLASSNOTREG.
    EXPECT_EQ(CoCreateInstance(CLSID_Widget, nullptr, CLSCTX_ALL, IID_IUnknown, &p),
              CO_E_SERVER_EXEC_FAILURE);
    EXPECT_EQ(CoCreateInstance(CLSID_Unknown, nullptr, CLSCTX_ALL, IID_IUnknown, &p),
              REGDB_E_CLASSNOTREG);
    COSERVERINFO remote{0, const_cast<LPWSTR>(u"plant-7.invalid"), nullptr, 0};
    MULTI_QI qi{&IID_IUnknown, nullptr, S_OK};
    // With a remote host named, the lack of a local registration doesn't matter, so even the
    // unknown class gets the execution error. The entry's own hr must carry it too.
    EXPECT_EQ(CoCreateInstanceEx(CLSID_Unknown, nullptr, CLSCTX_REMOTE_SERVER, &remote, 1, &qi),
              CO_E_SERVER_EXEC_FAILURE);
    EXPECT_EQ(qi.hr, CO_E_SERVER_EXEC_FAILURE);

    std::vector<ActivatorCall> calls;
    OutOfProcessActivator previous =
        CoSetOutOfProcessActivator([&](REFCLSID clsid, DWORD clsctx, const COSERVERINFO* info,
                                       DWORD count, MULTI_QI* results) -> HRESULT {
            calls.push_back({clsid, clsctx, info && info->pwszName ? info->pwszName : u""});
            // One widget serves all requested interfaces. Each successful query adds a reference
            // for the caller, so the object outlives w when the lambda returns.
            ComPtr<Widget> w = MakeComObject<Widget>();
            for (DWORD i = 0; i < count; ++i)
                results[i].hr =
                    w->QueryInterface(*results[i].pIID, reinterpret_cast<void**>(&results[i].pItf));
            return S_OK;
        });

    ComPtr<IPersist> persist;
    // CLSCTX_ALL first looks in process, where nothing offers this class at this point, and then
    // goes on to the activator. The in-process bits are removed on the way, which the check of
    // calls[0] confirms.
    EXPECT_EQ(CoCreateInstance(CLSID_Widget, nullptr, CLSCTX_ALL, IID_PPV_ARGS(persist.put())),
              S_OK);
    ASSERT_TRUE(persist);
    // The structure is reused, so the interface, pointer and result are all set afresh before the
    // next call.
    qi = {&IID_IAdviseSink, nullptr, S_OK};
    EXPECT_EQ(CoCreateInstanceEx(CLSID_Unknown, nullptr, CLSCTX_REMOTE_SERVER, &remote, 1, &qi),
              S_OK);
    qi.pItf->Release();

    // A server info naming this machine is local activation: the in-process table answers.
    ComPtr<WidgetFactory> factory = MakeComObject<WidgetFactory>();
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_Widget, factory->GetUnknown(), CLSCTX_INPROC_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    COSERVERINFO self{0, const_cast<LPWSTR>(u"localhost"), nullptr, 0};
    qi = {&IID_IPersist, nullptr, S_OK};
    // The activator is still installed, so success alone wouldn't show who answered; the factory's
    // count of 1 and the total of three activator calls do.
    EXPECT_EQ(CoCreateInstanceEx(CLSID_Widget, nullptr, CLSCTX_ALL, &self, 1, &qi), S_OK);
    qi.pItf->Release();
    EXPECT_EQ(factory->created, 1);
    // Asking only for a local server skips the in-process table.
    qi = {&IID_IPersist, nullptr, S_OK};
    EXPECT_EQ(CoCreateInstanceEx(CLSID_Unknown, nullptr, CLSCTX_LOCAL_SERVER, nullptr, 1, &qi),
              S_OK);
    qi.pItf->Release();
    CoRevokeClassObject(cookie);

    // The lambda writes to the local calls vector, so it is taken out of use before that vector
    // goes away.
    CoSetOutOfProcessActivator(previous);
    // The localhost request is missing from the record because the class-object table answered it.
    // The three entries are the CLSCTX_ALL, the remote and the local-server requests, in that
    // order.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_TRUE(IsEqualGUID(calls[0].clsid, CLSID_Widget));
    EXPECT_EQ(calls[0].clsctx, CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER);
    EXPECT_EQ(calls[0].host, u"");
    EXPECT_EQ(calls[1].clsctx, CLSCTX_REMOTE_SERVER);
    EXPECT_EQ(calls[1].host, u"plant-7.invalid");
    EXPECT_EQ(calls[2].clsctx, CLSCTX_LOCAL_SERVER);
}

TEST(GuidTextTest, RegistryFormsOfIdentifiers) {
    LPOLESTR text = nullptr;
    ASSERT_EQ(StringFromCLSID(IID_IConnectionPointContainer, &text), S_OK);
    EXPECT_EQ(std::u16string(text), u"{B196B284-BAB4-101A-B69C-00AA00341D07}");
    CoTaskMemFree(text);
    ASSERT_EQ(StringFromIID(IID_IUnknown, &text), S_OK);
    EXPECT_EQ(std::u16string(text), u"{00000000-0000-0000-C000-000000000046}");
    CoTaskMemFree(text);

    OLECHAR buffer[39];
    // A GUID in braces has 38 characters, and the terminator makes 39, which is also the return
    // value. A buffer of 38 is refused with 0 and not filled with a shortened text.
    EXPECT_EQ(StringFromGUID2(IID_IDataObject, buffer, 39), 39);
    EXPECT_EQ(std::u16string(buffer), u"{0000010E-0000-0000-C000-000000000046}");
    EXPECT_EQ(StringFromGUID2(IID_IDataObject, buffer, 38), 0);

    CLSID clsid{};
    // Hex digits are accepted in either case.
    EXPECT_EQ(CLSIDFromString(u"{0002e005-0000-0000-c000-000000000046}", &clsid), S_OK);
    EXPECT_TRUE(IsEqualGUID(clsid, CLSID_StdComponentCategoriesMgr));
    // The last group is one digit short, so this is not a GUID, and it isn't a registered ProgID
    // either.
    EXPECT_EQ(CLSIDFromString(u"{0002E005-0000-0000-C000-00000000004}", &clsid), CO_E_CLASSSTRING);
    IID iid{};
    EXPECT_EQ(IIDFromString(u"{B196B286-BAB4-101A-B69C-00AA00341D07}", &iid), S_OK);
    EXPECT_TRUE(IsEqualGUID(iid, IID_IConnectionPoint));
    // Interface names are not looked up, and the failure has its own code, CO_E_IIDSTRING,
    // different from the one for classes.
    EXPECT_EQ(IIDFromString(u"IConnectionPoint", &iid), CO_E_IIDSTRING);
}

}  // namespace
