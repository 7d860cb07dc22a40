// COM hosting of the toolkit in process: the registry layout written and removed by the
// registration exports, module kinds, a read-only hive, and apartment mode driven by the
// calling thread's message loop.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "opc/categories.h"
#include "platform/com/activation.h"
#include "platform/registry/registry.h"
#include "platform/thread/thread.h"
#include "tests/support/test_support.h"
#include "tests/toolkit/com/opc_test_client.h"
#include "toolkit/com/hosting.h"

using namespace txtest;

namespace {

// {2A41F0C3-77B1-4D3E-9C55-0B6E1F2D3A4C}
constexpr CLSID kClsid = {
    0x2A41F0C3, 0x77B1, 0x4D3E, {0x9C, 0x55, 0x0B, 0x6E, 0x1F, 0x2D, 0x3A, 0x4C}};
const std::u16string kC = u"{2A41F0C3-77B1-4D3E-9C55-0B6E1F2D3A4C}";

// Reads the unnamed value of a key below HKEY_CLASSES_ROOT, which is what the empty value name
// selects. The status goes to st only when a caller passes one; the checks here compare the text
// with a non-empty string instead.
std::u16string Default(const std::u16string& path, LSTATUS* st = nullptr) {
    std::u16string v;
    LSTATUS r = RegGetString(HKEY_CLASSES_ROOT, path, u"", &v);
    if (st) {
        *st = r;
    }
    return v;
}

// Probes by opening the key for reading. Any failure counts as absent, not only a missing key, and
// an opened handle is closed again before returning.
bool KeyExists(const std::u16string& path) {
    HKEY k = nullptr;
    if (RegOpenKeyEx(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(k);
    return true;
}

TEST(Registration, LayoutForEachModuleKind) {
    struct Case {
        const char16_t* path;
        const char16_t* serverKey;  // null: refused
    } cases[] = {
        {u"C:\\Srv\\Tarvex.exe", u"LocalServer32"},
        {u"/opt/tarvex/TARVEX.EXE", u"LocalServer32"},
        {u"/opt/tarvex/bin/tarvex", u"LocalServer32"},
        {u"/opt/lib/TX_OPCSvr.dll", u"InprocServer32"},
        {u"/opt/lib/libTX_OPCSvr.SO", u"InprocServer32"},
        {u"C:\\Srv\\Tarvex.com", nullptr},
    };
    for (const auto& c : cases) {
        // Built inside the loop so that each case has its own hives. The refused case still writes
        // its ProgID and CLSID keys, so a shared registry would let one case satisfy the checks of
        // another.
        tx::test::TempRegistry hives;
        HRESULT hr =
            RegisterOPCServer(&kClsid, u"Test.Server.1", u"Test server", u"Test vendor", c.path);
        EXPECT_EQ(c.serverKey ? S_OK : E_INVALIDARG, hr) << (c.serverKey ? "kind" : "refused");
        // The first keys are written in every case.
        EXPECT_EQ(u"Test server", Default(u"Test.Server.1"));
        // The two trees point at each other: the ProgID key holds the CLSID, and the CLSID key
        // holds the ProgID.
        EXPECT_EQ(kC, Default(u"Test.Server.1\\CLSID"));
        EXPECT_EQ(u"Test vendor", Default(u"Test.Server.1\\OPC\\Vendor"));
        EXPECT_EQ(u"Test server", Default(u"CLSID\\" + kC));
        EXPECT_EQ(u"Test.Server.1", Default(u"CLSID\\" + kC + u"\\ProgID"));
        const bool local = KeyExists(u"CLSID\\" + kC + u"\\LocalServer32");
        const bool inproc = KeyExists(u"CLSID\\" + kC + u"\\InprocServer32");
        const bool cats = KeyExists(u"CLSID\\" + kC + u"\\Implemented Categories\\" +
                                    GuidToU16String(CATID_OPCDAServer20));
        // A refused path is not rolled back: the keys checked above remain, but no server key and
        // no category has been written under the CLSID.
        if (!c.serverKey) {
            EXPECT_FALSE(local || inproc || cats);
            continue;
        }
        // The path is stored exactly as given, without quotes or change of case:
        // /opt/tarvex/TARVEX.EXE is read back in capitals from LocalServer32.
        EXPECT_EQ(std::u16string(c.path), Default(u"CLSID\\" + kC + u"\\" + c.serverKey));
        // Together with the next check this demands exactly one server key, so a DLL path must not
        // leave a LocalServer32 key as well.
        EXPECT_EQ(std::u16string(c.serverKey) == u"LocalServer32", local);
        EXPECT_EQ(std::u16string(c.serverKey) == u"InprocServer32", inproc);
        EXPECT_TRUE(cats);
        EXPECT_TRUE(KeyExists(u"CLSID\\" + kC + u"\\Implemented Categories\\" +
                              GuidToU16String(CATID_OPCDAServer10)));
        EXPECT_TRUE(KeyExists(u"Component Categories\\" + GuidToU16String(CATID_OPCDAServer20)));

        // Unregistering has to remove both trees with their subkeys. The category keys are shared
        // by all servers on the machine, so they must survive it.
        EXPECT_EQ(S_OK, UnregisterOPCServer(&kClsid, u"Test.Server.1"));
        EXPECT_FALSE(KeyExists(u"CLSID\\" + kC));
        EXPECT_FALSE(KeyExists(u"Test.Server.1"));
        // The categories themselves stay.
        EXPECT_TRUE(KeyExists(u"Component Categories\\" + GuidToU16String(CATID_OPCDAServer10)));
    }
}

TEST(Registration, ArgumentsUnknownClassesAndAReadOnlyHive) {
    tx::test::TempRegistry hives;
    EXPECT_EQ(E_INVALIDARG, RegisterOPCServer(nullptr, u"P", u"d", u"v", u"/a/b.exe"));
    EXPECT_EQ(E_INVALIDARG, RegisterOPCServer(&kClsid, u"", u"d", u"v", u"/a/b.exe"));
    // The extension .x belongs to no module kind, so the path is refused although every other
    // argument is usable.
    EXPECT_EQ(E_INVALIDARG, RegisterOPCServer(&kClsid, u"P", u"d", u"v", u"a.x"));
    EXPECT_EQ(E_INVALIDARG, RegisterOPCServer(&kClsid, u"P", u"d", u"v", nullptr));
    // 260 letters without a dot would pass as a local server by the extension rule, so this
    // refusal can only come from the length.
    std::u16string longPath(260, u'a');
    EXPECT_EQ(E_INVALIDARG, RegisterOPCServer(&kClsid, u"P", u"d", u"v", longPath.c_str()));
    EXPECT_EQ(E_INVALIDARG, UnregisterOPCServer(&kClsid, u""));
    EXPECT_EQ(E_INVALIDARG, UnregisterOPCServer(nullptr, u"P"));

    // Unknown CLSID: file not found, and the ProgID key is left alone.
    ASSERT_EQ(ERROR_SUCCESS, RegSetString(HKEY_CLASSES_ROOT, u"Other.Server", u"", u"x"));
    // The Win32 status comes back wrapped as an HRESULT: ERROR_FILE_NOT_FOUND is 2 and becomes
    // 0x80070002.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
              UnregisterOPCServer(&kClsid, u"Other.Server"));
    EXPECT_TRUE(KeyExists(u"Other.Server"));

    // A machine hive that cannot be written (a folder that can never be created).
    setenv("TX_REGISTRY_MACHINE_DIR", "/proc/tx-no-such-hive", 1);
    // A path without an extension is a valid local server, so the error comes from the hive and
    // not from the arguments. It must reach the caller as access denied (5, so 0x80070005).
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED),
              RegisterOPCServer(&kClsid, u"Test.Server.1", u"d", u"v", u"/a/tarvex"));
}

// The kind depends on the extension of the last path component, without regard to case. No
// extension at all means a local server, which is how Unix executables are named.
TEST(Registration, ModuleKinds) {
    using tx::ModuleKind;
    EXPECT_EQ(ModuleKind::LocalServer, tx::ClassifyModulePath(u"/usr/bin/tarvex"));
    // The dot in the folder a.b must not count as an extension, so the backslash has to be treated
    // as a separator on every platform.
    EXPECT_EQ(ModuleKind::LocalServer, tx::ClassifyModulePath(u"C:\\a.b\\Tarvex"));
    EXPECT_EQ(ModuleKind::LocalServer, tx::ClassifyModulePath(u"x.Exe"));
    EXPECT_EQ(ModuleKind::InprocServer, tx::ClassifyModulePath(u"x.Dll"));
    EXPECT_EQ(ModuleKind::Unknown, tx::ClassifyModulePath(u"/opt/x.com"));
    // Only the text after the last dot counts: a versioned library name ends in .1, which is no
    // known kind, even though .so is one.
    EXPECT_EQ(ModuleKind::Unknown, tx::ClassifyModulePath(u"/opt/x.so.1"));
}

// Apartment mode: the scan, data changes and transactions all run on the thread that started
// the toolkit, driven by its message loop.
TEST(Apartment, TimersOnTheStartingThreadDeliverEverything) {
    tx::test::TempRegistry hives;
    SetServerRate(20);
    DWORD tag = 0;
    Var v = I4(5);
    ASSERT_EQ(S_OK, CreateTag(u"Apt.t", v.get(), OPC_QUALITY_GOOD, TRUE, 0, &tag));
    bool ok = false;
    // Start-up, COM calls, message loop and shutdown share this one thread because its loop drives
    // the toolkit. A failed ASSERT leaves only the lambda; ok then stays false and the check after
    // the join fails the test. The join also makes it correct to read ok without a lock.
    std::thread t([&] {
        ASSERT_EQ(S_OK, InitOPCSvr(nullptr, FALSE, COINIT_APARTMENTTHREADED));
        {
            // The enclosing block ends the life of the server, sink and group before UninitOPCSvr
            // runs on the same thread.
            auto server = MakeServer();
            auto sink = MakeSink();
            Group g = AddGroup(server.Get(), u"apt", TRUE, 20, 9);
            ASSERT_EQ(S_OK, g.hr);
            ASSERT_NE(0u, g.Add(u"Apt.t", 1));
            ASSERT_EQ(S_OK, g.Advise(sink.Get()));
            auto async = g.items.Query<IOPCAsyncIO2>();
            DWORD cancel = 0;
            // Transaction id 3 marks the answer to this refresh; subscription updates carry id 0,
            // and the loop below tells the two apart by it.
            ASSERT_EQ(S_OK, async->Refresh2(OPC_DS_CACHE, 3, &cancel));
            // Nothing arrives until the loop dispatches the timers.
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            // Each pass drains the queue, looks at what has arrived and then waits briefly. The
            // deadline keeps a delivery that never comes from hanging the test.
            while (std::chrono::steady_clock::now() < until) {
                MSG msg;
                while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
                    DispatchMessage(&msg);
                }
                // Both flags are worked out afresh from the whole list on every pass, so the
                // refresh and the subscription update may arrive in either order.
                bool refreshed = false, changed = false;
                for (const auto& c : sink->Changes()) {
                    refreshed = refreshed || c.transactionId == 3;
                    changed = changed || c.transactionId == 0;
                }
                if (refreshed && changed) {
                    ok = true;
                    break;
                }
                WaitMessageTimeout(50);
            }
        }
        EXPECT_EQ(S_OK, UninitOPCSvr());
    });
    t.join();
    EXPECT_TRUE(ok);
    RemoveTag(tag, TRUE);
    // The rate applies to the whole process, so later tests must not inherit the 20 set above.
    SetServerRate(1000);
}

TEST(Hosting, WithoutAClassObjectActivationFails) {
    tx::test::TempRegistry hives;
    ASSERT_EQ(S_OK, InitOPCSvr(&kClsid, FALSE, 0));
    ComPtr<IOPCServer> server;
    // The toolkit was started with FALSE and nothing was registered in these hives, so COM finds
    // no class for the CLSID.
    EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER,
                                                    IID_IOPCServer, server.put_void()));
    // Connections come from the export alone.
    EXPECT_EQ(S_OK, CreateCustomOPCServer(IID_IOPCServer, server.put_void()));
    // Gives up the connection before the toolkit is shut down.
    server = nullptr;
    EXPECT_EQ(S_OK, UninitOPCSvr());
    // A null CLSID is refused only together with TRUE; the apartment test starts the toolkit with
    // null and FALSE and succeeds.
    EXPECT_EQ(E_INVALIDARG, InitOPCSvr(nullptr, TRUE, 0));
}

}  // namespace
