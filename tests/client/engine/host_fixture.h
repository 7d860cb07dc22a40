// Registers the test host program (a real toolkit server) in fresh registry hives for one test,
// so that activation by ProgID starts it, and kills every host and machine service the test
// started when it ends.
#pragma once

#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "opc/categories.h"
#include "platform/registry/registry.h"
#include "tests/client/engine/test_host_ids.h"
#include "tests/support/test_support.h"

namespace vistel::test {

class HostEnvironment {
public:
    HostEnvironment() {
        setenv("TX_COM_RUNTIME_DIR", runtime_.path().c_str(), 1);
        setenv("TX_TEST_PIDFILE", pidFile_.c_str(), 1);
        setenv("TX_HOST_SHUTDOWN_TRIGGER", trigger_.c_str(), 1);
        setenv("TX_OPCENUM_PORT", std::to_string(port_).c_str(), 1);
        setenv("TX_OPCENUM_PATH", OPCENUM, 1);
        std::u16string clsid = GuidToU16String(CLSID_TestHost);
        std::string exe = OPC_TEST_HOST;
        RegSetString(HKEY_CLASSES_ROOT, u"CLSID\\" + clsid, u"", u"Vistel test host");
        RegSetString(HKEY_CLASSES_ROOT, u"CLSID\\" + clsid + u"\\LocalServer32", u"",
                     std::u16string(exe.begin(), exe.end()));
        RegSetString(HKEY_CLASSES_ROOT, u"CLSID\\" + clsid + u"\\ProgID", u"", kTestHostProgId);
        RegSetString(HKEY_CLASSES_ROOT, std::u16string(kTestHostProgId) + u"\\CLSID", u"", clsid);
        RegSetString(HKEY_CLASSES_ROOT,
                     u"CLSID\\" + clsid + u"\\Implemented Categories\\" +
                         GuidToU16String(CATID_OPCDAServer20),
                     u"", u"");
    }
    ~HostEnvironment() {
        std::ifstream service(runtime_.file("opcenum.pid"));
        for (int pid; service >> pid;)
            ::kill(pid, SIGKILL);
        std::ifstream in(pidFile_);
        for (int pid; in >> pid;)
            ::kill(pid, SIGKILL);
    }
    // Makes the host ask its clients to disconnect.
    void RequestShutdown() const { scratch_.write("shutdown", "1"); }
    int port() const { return port_; }

private:
    tx::test::TempRegistry registry_;
    tx::test::TempDir runtime_;
    tx::test::TempDir scratch_;
    std::string pidFile_ = scratch_.file("pids");
    std::string trigger_ = scratch_.file("shutdown");
    int port_ = tx::test::FreeTcpPort();
};

// Waits up to `bound` for cond.
inline bool WaitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

}  // namespace vistel::test
