// A small OPC server for tests across processes: it uses the toolkit's exports as a server
// program does (creates tags, updates them, answers the device callbacks) and registers itself
// as the local server of its CLSID.
//
//   toolkit_test_host --register     write the registry entries (RegisterOPCServer) and exit
//   toolkit_test_host --unregister   remove them and exit
//   toolkit_test_host [-Embedding] [options]   serve (COM starts it with -Embedding)
//   toolkit_test_host --client       a client that connects by ProgID, subscribes to
//                                    Dev.Sub.R8, prints "ready" and waits to be killed
// Options:
//   --tags N       also publish Bench.T0 .. Bench.T<N-1> (VT_I4), all updated every tick
//   --rate MS      server rate (default 100)
//   --update MS    update period of the counting tags (default: the server rate)
//   --lifetime S   end after S seconds at most (default 120)
// Environment: TX_TEST_HOST_TAGS and TX_TEST_HOST_RATE give the defaults of --tags and --rate
// (for a host that COM starts); TX_TEST_HOST_STATUS names a file that receives "connections N"
// after every change of the client count; TX_TEST_PIDFILE a file that receives the process id (for
// cleanup).
//
// Tags: Dev.I4 (VT_I4 7, writable; a device read answers 4242), Dev.Str (VT_BSTR "abc",
// writable), Dev.RO (VT_I2 42, read-only), Dev.Sub.R8 (VT_R8, writable, counts up by 1 every
// update). Device reads of the other tags answer the cached value; device writes store the value.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "opc/da.h"
#include "opc/remoting/opc_remoting.h"
#include "platform/com/activation.h"
#include "platform/com/connection.h"
#include "platform/com/object.h"
#include "platform/types/bstr.h"
#include "tests/toolkit/test_host_ids.h"
#include "toolkit/tx_opcsvr.h"

namespace {

std::vector<DWORD> g_handles;  // by user data
FILE* g_status = nullptr;

void DeviceRead(DWORD userData, VARIANT* value, WORD* quality, FILETIME* ts, HRESULT* result) {
    if (userData == 1) {
        value->vt = VT_I4;
        value->lVal = 4242;
        *quality = 0xC0;
        CoFileTimeNow(ts);
        return;
    }
    *result = userData < g_handles.size()
                  ? ReadTagWithTimeStamp(g_handles[userData], value, quality, ts)
                  : E_FAIL;
}

void DeviceWrite(DWORD userData, VARIANT* value, HRESULT* result) {
    *result = userData < g_handles.size() ? UpdateTag(g_handles[userData], value, 0xC0) : E_FAIL;
}

void ClientConnections(DWORD count, BOOL) {
    if (g_status) {
        std::fprintf(g_status, "connections %u\n", count);
        std::fflush(g_status);
    }
}

DWORD Publish(const char16_t* name, VARIANT* v, BOOL writable) {
    DWORD data = static_cast<DWORD>(g_handles.size());
    DWORD h = 0;
    if (FAILED(CreateTag(name, v, 0xC0, writable, data, &h))) {
        std::fprintf(stderr, "cannot create a tag\n");
        std::exit(2);
    }
    g_handles.push_back(h);
    return h;
}

std::u16string SelfPath() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    std::string p(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return std::u16string(p.begin(), p.end());
}

class Sink final : public ComObject<IOPCDataCallback> {
public:
    HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*,
                         FILETIME*, HRESULT*) override {
        return S_OK;
    }
    HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*,
                           FILETIME*, HRESULT*) override {
        return S_OK;
    }
    HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override {
        return S_OK;
    }
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }
};

// A client that holds a subscription until it is killed.
int RunClient() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CLSID clsid{};
    if (FAILED(CLSIDFromProgID(txtest::kTestHostProgId, &clsid))) {
        return 3;
    }
    IOPCServer* server = nullptr;
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCServer,
                                reinterpret_cast<void**>(&server)))) {
        return 4;
    }
    OPCHANDLE hGroup = 0;
    DWORD revised = 0;
    IOPCItemMgt* items = nullptr;
    if (FAILED(server->AddGroup(u"client", TRUE, 100, 1, nullptr, nullptr, 0, &hGroup, &revised,
                                IID_IOPCItemMgt, reinterpret_cast<LPUNKNOWN*>(&items)))) {
        return 5;
    }
    std::u16string id = u"Dev.Sub.R8";
    OPCITEMDEF def{};
    def.szItemID = id.data();
    def.bActive = TRUE;
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    items->AddItems(1, &def, &results, &errors);
    IConnectionPointContainer* cpc = nullptr;
    IConnectionPoint* cp = nullptr;
    items->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc));
    cpc->FindConnectionPoint(IID_IOPCDataCallback, &cp);
    DWORD cookie = 0;
    auto* sink = new Sink();
    sink->AddRef();
    cp->Advise(static_cast<IOPCDataCallback*>(sink), &cookie);
    std::printf("ready\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::minutes(2));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    auto fromEnv = [](const char* name, DWORD fallback) {
        const char* v = std::getenv(name);
        return v ? static_cast<DWORD>(std::strtoul(v, nullptr, 10)) : fallback;
    };
    DWORD tags = fromEnv("TX_TEST_HOST_TAGS", 0), rate = fromEnv("TX_TEST_HOST_RATE", 100);
    DWORD update = 0, lifetime = 120;
    bool doRegister = false, doUnregister = false, client = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> DWORD {
            return i + 1 < argc ? static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 10)) : 0;
        };
        if (a == "--register") {
            doRegister = true;
        } else if (a == "--unregister") {
            doUnregister = true;
        } else if (a == "--client") {
            client = true;
        } else if (a == "--tags") {
            tags = next();
        } else if (a == "--rate") {
            rate = next();
        } else if (a == "--update") {
            update = next();
        } else if (a == "--lifetime") {
            lifetime = next();
        } else if (a == "-Embedding" || a == "/Embedding") {
            // Started by COM for an activation: serve as usual.
        } else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 1;
        }
    }
    tx::remoting::RegisterOpcInterfaces();
    if (client) {
        return RunClient();
    }
    if (doRegister || doUnregister) {
        HRESULT hr =
            doRegister
                ? RegisterOPCServer(&txtest::CLSID_ToolkitTestHost, txtest::kTestHostProgId,
                                    u"Toolkit test host", u"Tarvex tests", SelfPath().c_str())
                : UnregisterOPCServer(&txtest::CLSID_ToolkitTestHost, txtest::kTestHostProgId);
        if (FAILED(hr)) {
            std::fprintf(stderr, "registration failed: 0x%08X\n", static_cast<unsigned>(hr));
            return 2;
        }
        return 0;
    }
    if (const char* pidFile = std::getenv("TX_TEST_PIDFILE")) {
        if (FILE* f = std::fopen(pidFile, "a")) {
            std::fprintf(f, "%d\n", ::getpid());
            std::fclose(f);
        }
    }
    if (const char* status = std::getenv("TX_TEST_HOST_STATUS")) {
        g_status = std::fopen(status, "a");
    }
    SetServerRate(rate);
    SetVendorInfo(u"Toolkit test host", 1, 0, 0);
    EnableDeviceRead(DeviceRead);
    EnableDeviceWrite(DeviceWrite);
    EnableClientConnNotify(ClientConnections);

    g_handles.push_back(0);  // user data 0: none
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = 7;
    Publish(u"Dev.I4", &v, TRUE);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"abc");
    Publish(u"Dev.Str", &v, TRUE);
    VariantClear(&v);
    v.vt = VT_I2;
    v.iVal = 42;
    Publish(u"Dev.RO", &v, FALSE);
    v.vt = VT_R8;
    v.dblVal = 0;
    const DWORD counter = Publish(u"Dev.Sub.R8", &v, TRUE);
    std::vector<DWORD> bench;
    for (DWORD i = 0; i < tags; ++i) {
        v.vt = VT_I4;
        v.lVal = 0;
        std::string n = "Bench.T" + std::to_string(i);
        bench.push_back(Publish(std::u16string(n.begin(), n.end()).c_str(), &v, TRUE));
    }

    if (FAILED(InitOPCSvr(&txtest::CLSID_ToolkitTestHost, TRUE, 0))) {
        return 3;
    }
    const auto period = std::chrono::milliseconds(update ? update : rate);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
    // The scan started with InitOPCSvr: updating half a period after it keeps every update
    // midway between two scan ticks, so each one is sampled exactly once.
    auto next = std::chrono::steady_clock::now() + period / 2;
    for (LONG tick = 1; std::chrono::steady_clock::now() < end; ++tick) {
        next += period;
        std::this_thread::sleep_until(next);
        FILETIME now;
        CoFileTimeNow(&now);
        v.vt = VT_R8;
        v.dblVal = tick;
        UpdateTagWithTimeStamp(counter, &v, 0xC0, &now);
        v.vt = VT_I4;
        v.lVal = tick;
        for (DWORD h : bench) {
            UpdateTagWithTimeStamp(h, &v, 0xC0, &now);
        }
    }
    UninitOPCSvr();
    return 0;
}
