// OPC server of the client tests: the real toolkit (libTX_OPCSvr) in a process of its own,
// registered for local-server activation, publishing a few tags that change every 100 ms.
//
// Tags: Dev1.Count (VT_I4, counts up), Dev1.Temp (VT_R8, writable), Dev1.Name (VT_BSTR,
// writable), Dev1.Flag (VT_BOOL, writable), Dev1.Static (VT_I2, read-only, 42), Dev1.Arr (VT_I2
// array of 2 x 3, writable). Device reads answer the cached value; device writes store the
// value in the cache. When the file named by TX_HOST_SHUTDOWN_TRIGGER appears, the host asks
// its clients to disconnect with the reason "maintenance". It ends after two minutes at most.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "opc/remoting/opc_remoting.h"
#include "platform/com/activation.h"
#include "platform/types/bstr.h"
#include "platform/types/variant.h"
#include "tests/client/engine/test_host_ids.h"
#include "toolkit/tx_opcsvr.h"

namespace {

DWORD g_count = 0;

void DeviceRead(DWORD userData, VARIANT* value, WORD* quality, FILETIME* timestamp,
                HRESULT* result) {
    DWORD tag = userData;
    *result = ReadTagWithTimeStamp(tag, value, quality, timestamp);
}

void DeviceWrite(DWORD userData, VARIANT* value, HRESULT* result) {
    *result = UpdateTag(userData, value, 0xC0);
}

DWORD Create(const char16_t* name, VARIANT* v, BOOL writable) {
    DWORD tag = 0;
    // The tag's own handle is its user data, so the callbacks reach it directly.
    if (FAILED(CreateTag(name, v, 0xC0, writable, 0, &tag)))
        std::exit(2);
    DWORD self = tag;
    SetTagInfo(tag, nullptr, nullptr, &self);
    return tag;
}

}  // namespace

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    tx::remoting::RegisterOpcInterfaces();
    SetServerRate(50);
    SetVendorInfo(u"Vistel test host", 1, 2, 3);
    EnableDeviceRead(DeviceRead);
    EnableDeviceWrite(DeviceWrite);

    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = 0;
    DWORD count = Create(u"Dev1.Count", &v, FALSE);
    v.vt = VT_R8;
    v.dblVal = 21.5;
    Create(u"Dev1.Temp", &v, TRUE);
    v.vt = VT_BOOL;
    v.boolVal = VARIANT_FALSE;
    Create(u"Dev1.Flag", &v, TRUE);
    v.vt = VT_I2;
    v.iVal = 42;
    Create(u"Dev1.Static", &v, FALSE);
    VARIANT s;
    VariantInit(&s);
    s.vt = VT_BSTR;
    s.bstrVal = SysAllocString(u"hello");
    Create(u"Dev1.Name", &s, TRUE);
    VariantClear(&s);
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 0}};
    VARIANT a;
    VariantInit(&a);
    a.vt = VT_ARRAY | VT_I2;
    a.parray = SafeArrayCreate(VT_I2, 2, bounds);
    Create(u"Dev1.Arr", &a, TRUE);
    VariantClear(&a);

    if (FAILED(InitOPCSvr(&vistel::test::CLSID_TestHost, TRUE, 0)))
        return 3;
    if (const char* pidFile = std::getenv("TX_TEST_PIDFILE")) {
        if (FILE* f = std::fopen(pidFile, "a")) {
            std::fprintf(f, "%d\n", ::getpid());
            std::fclose(f);
        }
    }
    const char* trigger = std::getenv("TX_HOST_SHUTDOWN_TRIGGER");
    bool shutdownSent = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        VARIANT c;
        VariantInit(&c);
        c.vt = VT_I4;
        c.lVal = static_cast<LONG>(++g_count);
        UpdateTag(count, &c, 0xC0);
        if (trigger && !shutdownSent && ::access(trigger, F_OK) == 0) {
            shutdownSent = true;
            RequestDisconnect(u"maintenance");
        }
    }
    UninitOPCSvr();
    return 0;
}
