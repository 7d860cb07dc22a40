// The server's I/O engine polling a Modbus TCP device through the built plug-in and its own
// network link: values arrive, a server that goes away turns the tags bad, and once it is back
// the engine connects again and the values are good again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "plugins/modbus/modbus_codec.h"
#include "server/io/engine.h"
#include "server/model/seams.h"
#include "tests/plugins/modbustcp/modbus_tcp_peer.h"

namespace {

using namespace std::chrono_literals;

// One delivery recorded by the sink, reduced to plain fields so that the checks need no VARIANT.
struct Update {
    DWORD handle;
    WORD quality;
    SHORT value;
};
std::mutex g_lock;
std::vector<Update> g_updates;

// Stores -1 when there is no value or it is not a VT_I2, so such an update can never pass for the
// expected 99 or 100. The lock lets updates arrive while the test thread counts.
void Sink(DWORD handle, VARIANT* value, WORD quality, FILETIME*) {
    std::lock_guard guard(g_lock);
    g_updates.push_back(
        {handle, quality, value != nullptr && value->vt == VT_I2 ? value->iVal : SHORT(-1)});
}

// Counts over everything received since the test began, because the list is never emptied. A later
// phase therefore has to look for something that earlier phases could not have produced.
size_t Count(const std::function<bool(const Update&)>& match) {
    std::lock_guard guard(g_lock);
    return static_cast<size_t>(std::count_if(g_updates.begin(), g_updates.end(), match));
}

// Tests the condition before the deadline, so it is evaluated at least once even with a bound of
// zero.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound = 15s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class App : public ApplicationHooks {
public:
    bool StartedByCom() const override { return false; }
    void PostClose() override {}
};

TEST(ModbusTcpEngine, PollsReconnectsAfterTheServerCameBackAndKeepsPolling) {
    tx::test::TempRegistry registry;
    App app;
    model_services::SetApplication(&app);
    DriverPlugin plugin;
    ASSERT_TRUE(plugin.LoadPath(modbustcptest::BinDir() + "/PlugIns/TX_ModbusTCP_Ostrel.so"));
    IoEngine engine;
    engine.Install();
    IoEngine::SetUpdateSink(&Sink);
    {
        auto doc = std::make_unique<CDoc>();
        auto driverOwned = std::make_unique<ODriver>();
        driverOwned->DriverName = "Net1";
        ODriver* driver = doc->AppendDriver(std::move(driverOwned));
        // The resolver holds a reference to the plug-in, so the plug-in has to outlive the
        // scanning.
        engine.SetBindingResolver([&](const ODriver&) {
            return DriverBinding{kProtocolTcp, &plugin};
        });
        const int port = tx::test::FreeTcpPort();
        {
            std::lock_guard guard(DriverListLock());
            driver->Net.SetPort(static_cast<DWORD>(port));
        }
        auto deviceOwned = std::make_unique<ODevice>();
        deviceOwned->SetName("Meter1");
        deviceOwned->Address = 1;
        deviceOwned->TimeOut = 20;
        deviceOwned->IsPacket = TRUE;
        deviceOwned->BindDriver(driver);
        ODevice* device = doc->AppendDevice(std::move(deviceOwned));
        auto tagOwned = std::make_unique<OTag>();
        tagOwned->SetName("Counter");
        // A one-register VT_I2 at holding register 3, the address both servers preset through
        // --hold.
        tagOwned->RegID = modbus::kRegHoldingRegisters;
        tagOwned->TypeID = VT_I2;
        tagOwned->Value.vt = VT_I2;
        tagOwned->DataLength = 1;
        tagOwned->Addr = 3;
        tagOwned->TagHandle = 301;
        // The plain pointer is taken first because InsertTag receives the owning one, and the tag
        // is still needed for ActivateByClient.
        OTag* tag = tagOwned.get();
        {
            std::lock_guard guard(ModelLock());
            ASSERT_EQ(device->InsertTag(tagOwned), OTagGroup::InsertResult::Inserted);
        }
        device->ActivateByClient(*tag);

        auto peer = modbustcptest::LibmodbusPeer(port, {"--hold", "3=99"});
        ASSERT_TRUE(peer->ready());
        engine.StartScanning(*doc);
        auto good = [](SHORT v) {
            return [v](const Update& u) {
                return u.handle == 301 && u.quality == 0xC0 && u.value == v;
            };
        };
        EXPECT_TRUE(WaitFor([&] { return Count(good(99)) >= 3; }));

        peer->Stop();
        EXPECT_TRUE(WaitFor([&] {
            return Count([](const Update& u) { return u.handle == 301 && u.quality == 0x18; }) >= 2;
        }));
        // The new server gets the same port, so the driver's settings stay valid. It presets 100
        // instead of 99 because the old 99 updates are still in the list and would satisfy the
        // wait at once.
        peer = modbustcptest::LibmodbusPeer(port, {"--hold", "3=100"});
        ASSERT_TRUE(peer->ready());
        EXPECT_TRUE(WaitFor([&] { return Count(good(100)) >= 3; }))
            << "the engine did not connect again";
        // Scanning ends before the document with its driver, device and tag is destroyed. The sink
        // and the application hooks are detached only after that.
        engine.StopScanning(*doc);
        doc.reset();
    }
    IoEngine::SetUpdateSink(nullptr);
    model_services::SetApplication(nullptr);
}

}  // namespace
