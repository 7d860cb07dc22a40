// The statistics tags of devices as OPC clients see them through the toolkit: counted by the
// Modbus plug-in against a slave on a pseudo-terminal, or by the engine alone for a plug-in
// without the statistics export; present only while the driver's switch is on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "opc/errors.h"
#include "platform/registry/registry.h"
#include "platform/types/codepage.h"
#include "server/io/statistics.h"
#include "server/opc/bridge.h"
#include "tests/plugins/modbusrtu/modbus_test_line.h"
#include "tests/server/plugin/recording_plugin/recording_plugin.h"
#include "tests/support/test_support.h"
#include "tests/toolkit/com/opc_test_client.h"

namespace {

using namespace std::chrono_literals;
using txtest::Var;

// Runs a real scan over a pseudo-terminal and reads the resulting statistics back as an OPC client
// would. The fixture installs engine and bridge and builds a document with one serial driver. Each
// test then loads a plug-in, maps the port, adds the device and starts scanning, in that order.
// ReadItem adds an item, samples it and removes it again, so repeated reads follow changes in the
// address space. Counts arrive while the scan runs, so tests await them through WaitFor, which
// rechecks every 10 ms.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound = 15s) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        // The clock is consulted only after a failed check, so the condition is tested at least
        // once and a slow check can overrun the bound.
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Owns the whole chain from registry to client group. The document owns the driver and its
// devices, and the raw pointers kept by the tests are borrowed from it.
class StatisticsTags : public txtest::ToolkitTest {
protected:
    void SetUp() override {
        txtest::ToolkitTest::SetUp();
        SetProcessAnsiCodePage(CP_GBK);
        engine_.Install();
        bridge_.Install();
        // The resolver ignores which driver asks and hands out the address of the member, so a
        // test can load the library after SetUp has run.
        engine_.SetBindingResolver([this](const ODriver&) {
            return DriverBinding{kProtocolSerial, &plugin_};
        });
        OpcBridge::EnableCallbacks();
        doc_ = std::make_unique<CDoc>();
        auto driver = std::make_unique<ODriver>();
        driver->DriverName = "Line";
        // The name carries a colon here, while MapPort writes the registry value without one.
        driver->Serial.PortName = "COM21:";
        driver->Serial.BaudRate = 19200;
        driver->Serial.FlowControl = 0;
        driver->Serial.TimeOut = 150;
        driver->Statistics = TRUE;
        driver_ = doc_->AppendDriver(std::move(driver));
        server_ = txtest::MakeServer();
        group_ = txtest::AddGroup(server_.Get(), u"G");
    }
    // Scanning stops first, because it works on the document. The client objects go next and the
    // document last, after which driver_ no longer points to anything.
    void TearDown() override {
        if (doc_)
            engine_.StopScanning(*doc_);
        group_ = {};
        server_ = ComPtr<IOPCServer>();
        doc_.reset();
        txtest::ToolkitTest::TearDown();
    }
    // Ties COM21 to a terminal path through the registry. It has to run before the scan opens the
    // port; for a later change the port is closed first.
    void MapPort(const std::string& path) {
        RegSetString(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\SerialPorts", u"COM21",
                     Utf8ToWide(path).c_str());
    }
    // Device Pump1 at station 1 with one polled holding register.
    ODevice* AddPump(const char* name = "Pump1") {
        auto device = std::make_unique<ODevice>();
        device->SetName(name);
        device->Address = 1;
        device->TimeOut = 20;
        device->BindDriver(driver_);
        ODevice* raw = doc_->AppendDevice(std::move(device));
        auto tag = std::make_unique<OTag>();
        tag->SetName("Flow");
        tag->RegID = 9;
        tag->DataLength = 1;
        tag->TypeID = VT_I2;
        tag->Value.vt = VT_I2;
        // The address is taken now because AddTag receives the unique_ptr by reference and may
        // empty it.
        OTag* flow = tag.get();
        {
            std::lock_guard guard(ModelLock());
            doc_->AddTag(tag, *raw);
        }
        // No test puts a client item on Flow, so this is the only activation the tag gets.
        raw->ActivateForMonitor(*flow);
        return raw;
    }
    // A statistics value read through a client item (from the toolkit's cache).
    struct Read {
        // Starts as a failure and is overwritten by the result of the add, then of the read call,
        // then of the item itself.
        HRESULT hr = E_FAIL;
        Var value;
        WORD quality = 0;
    };
    // VT_EMPTY asks for the item's own type, which the type checks in the tests depend on. If the
    // add fails, hr holds its error and the value stays empty.
    Read ReadItem(const std::u16string& id, OPCDATASOURCE source = OPC_DS_CACHE) {
        Read r;
        OPCHANDLE h = group_.Add(id.c_str(), 1, VT_EMPTY, &r.hr);
        if (!h)
            return r;
        txtest::Tick();  // the item samples the toolkit's cache
        auto sync = group_.items.Query<IOPCSyncIO>();
        OPCITEMSTATE* states = nullptr;
        HRESULT* errors = nullptr;
        r.hr = sync->Read(source, 1, &h, &states, &errors);
        if (SUCCEEDED(r.hr)) {
            // The call can succeed with S_FALSE although the item failed, so the item's own error
            // decides.
            r.hr = errors[0];
            // A deep copy, so a string value survives the clearing of the returned state.
            VariantCopy(r.value.get(), &states[0].vDataValue);
            r.quality = states[0].wQuality;
            // Freeing the array would not release a string inside the variant, so it is cleared
            // first.
            VariantClear(&states[0].vDataValue);
            CoTaskMemFree(states);
            CoTaskMemFree(errors);
        }
        // Removal also follows a failed read; otherwise polling would pile up items in the group.
        HRESULT* removeErrors = nullptr;
        if (SUCCEEDED(group_.items->RemoveItems(1, &h, &removeErrors)))
            CoTaskMemFree(removeErrors);
        return r;
    }
    // Gives 0 for a missing item or another type as well as for a real zero. Use ReadItem where
    // the difference matters.
    DWORD Count(const std::u16string& id) {
        Read r = ReadItem(id);
        return r.hr == S_OK && r.value.vt() == VT_UI4 ? r.value.v.ulVal : 0;
    }

    tx::test::TempRegistry registry_;
    // Members are destroyed in reverse order, so the plug-in outlives the engine that is bound to
    // it, and the engine outlives the bridge that refers to it.
    DriverPlugin plugin_;
    IoEngine engine_;
    OpcBridge bridge_{engine_};
    std::unique_ptr<CDoc> doc_;
    ODriver* driver_ = nullptr;
    ComPtr<IOPCServer> server_;
    txtest::Group group_;
};

TEST_F(StatisticsTags, ModbusCountsReachClientsAsReadOnlyTypedTags) {
    ASSERT_TRUE(plugin_.LoadPath(modbustest::PluginPath()));
    ASSERT_TRUE(plugin_.HasStatistics() && plugin_.HasFrameLog());
    modbustest::SlaveLine slave({"--hold", "0x0100=7"});
    ASSERT_TRUE(slave.ok()) << slave.slaveOutput();
    MapPort(slave.masterPath());
    ODevice* pump = AddPump();
    // Taken after AddPump, so Flow is already included and any later difference would come from
    // the statistics items.
    const LONG total = TagTotal.Get();
    engine_.StartScanning(*doc_);

    // Three answers must be in before the response times below can be expected above zero.
    ASSERT_TRUE(WaitFor([&] { return Count(u"Pump1._Statistics.Answers") >= 3; }));
    EXPECT_GE(Count(u"Pump1._Statistics.Requests"), 3u);
    struct Expect {
        const char16_t* id;
        VARTYPE type;
    };
    for (const Expect& e : {Expect{u"Pump1._Statistics.Timeouts", VT_UI4},
                            Expect{u"Pump1._Statistics.CrcErrors", VT_UI4},
                            Expect{u"Pump1._Statistics.Exceptions", VT_UI4},
                            Expect{u"Pump1._Statistics.Failures", VT_UI4},
                            Expect{u"Pump1._Statistics.LastError", VT_BSTR},
                            Expect{u"Pump1._Statistics.LastResponseTime", VT_R8},
                            Expect{u"Pump1._Statistics.MeanResponseTime", VT_R8},
                            Expect{u"Pump1._Statistics.Demoted", VT_BOOL}}) {
        // The ids are plain ASCII, so narrowing each character loses nothing.
        SCOPED_TRACE(std::string(e.id, e.id + std::char_traits<char16_t>::length(e.id)));
        Read r = ReadItem(e.id);
        ASSERT_EQ(r.hr, S_OK);
        EXPECT_EQ(r.value.vt(), e.type);
        EXPECT_EQ(r.quality, 0xC0);
        if (e.type == VT_UI4)
            EXPECT_EQ(r.value.v.ulVal, 0u);
        if (e.type == VT_R8)
            EXPECT_GT(r.value.v.dblVal, 0.0);
        if (e.type == VT_BOOL)
            EXPECT_EQ(r.value.v.boolVal, VARIANT_FALSE);
    }
    // A device read answers the latest count; a write is refused.
    Read fromDevice = ReadItem(u"Pump1._Statistics.Requests", OPC_DS_DEVICE);
    EXPECT_EQ(fromDevice.hr, S_OK);
    EXPECT_EQ(fromDevice.value.vt(), VT_UI4);
    HRESULT err = E_FAIL;
    // This second item stays in the group until TearDown, so the branch later disappears with a
    // client item still on it.
    OPCHANDLE h = group_.Add(u"Pump1._Statistics.Requests", 2, VT_EMPTY, &err);
    ASSERT_NE(h, 0u);
    Var one;
    one.v.vt = VT_UI4;
    one.v.ulVal = 1;
    HRESULT* errors = nullptr;
    // The call as a whole succeeds; the refusal shows only in the item's error.
    ASSERT_TRUE(SUCCEEDED(group_.items.Query<IOPCSyncIO>()->Write(1, &h, one.get(), &errors)));
    EXPECT_EQ(errors[0], OPC_E_BADRIGHTS);
    CoTaskMemFree(errors);

    // Not part of the model: no tag of the device, not counted.
    EXPECT_EQ(TagTotal.Get(), total);
    EXPECT_EQ(pump->Tags().size(), 1u);
    EXPECT_TRUE(pump->Groups().empty());

    // Switched off, the branch goes away and items on it fail.
    {
        std::lock_guard guard(ModelLock());
        driver_->Statistics = FALSE;
    }
    // The switch takes effect with a delay. The wait accepts any failure, and the next line pins
    // the exact code.
    ASSERT_TRUE(WaitFor([&] { return ReadItem(u"Pump1._Statistics.Requests").hr != S_OK; }));
    EXPECT_EQ(ReadItem(u"Pump1._Statistics.Requests").hr, OPC_E_UNKNOWNITEMID);
}

TEST_F(StatisticsTags, SilentSlaveCountsTimeoutsAndShowsTheDemotion) {
    ASSERT_TRUE(plugin_.LoadPath(modbustest::PluginPath()));
    tx::test::PtyPair line;  // nobody answers on the other end
    ASSERT_TRUE(line.ok());
    MapPort(line.a());
    ODevice* pump = AddPump();
    // The threshold equals the number of timeouts awaited below; the demotion has its own wait
    // because it may show later than the counts.
    pump->DemoteAfterFailures = 3;
    pump->DemotionPeriod = 60000;
    engine_.StartScanning(*doc_);

    ASSERT_TRUE(WaitFor([&] { return Count(u"Pump1._Statistics.Timeouts") >= 3; }));
    EXPECT_EQ(Count(u"Pump1._Statistics.Answers"), 0u);
    EXPECT_GE(Count(u"Pump1._Statistics.Failures"), 3u);
    Read error = ReadItem(u"Pump1._Statistics.LastError");
    // Stops the test before bstrVal is read from a variant that holds another type.
    ASSERT_EQ(error.value.vt(), VT_BSTR);
    EXPECT_NE(std::u16string(error.value.v.bstrVal).find(u"no answer"), std::u16string::npos);
    ASSERT_TRUE(WaitFor([&] {
        Read demoted = ReadItem(u"Pump1._Statistics.Demoted");
        return demoted.value.vt() == VT_BOOL && demoted.value.v.boolVal == VARIANT_TRUE;
    }));
}

TEST_F(StatisticsTags, EngineCountsWhatItSeesForAPluginWithoutTheExport) {
    ASSERT_TRUE(plugin_.Load(modbustest::HelperDir() + "/", "TX_RecordingTest"));
    ASSERT_FALSE(plugin_.HasStatistics());
    auto reset = tx::dynlib::GetProc<RecResetFn>(plugin_.Module(), "RecReset");
    ASSERT_NE(reset, nullptr);
    // A null script restores the defaults: one byte written to the serial handle and result 1, so
    // nobody has to answer on the line.
    reset(nullptr);
    tx::test::PtyPair line;
    ASSERT_TRUE(line.ok());
    MapPort(line.a());
    ODevice* pump = AddPump();
    engine_.StartScanning(*doc_);

    ASSERT_TRUE(WaitFor([&] { return Count(u"Pump1._Statistics.Answers") >= 2; }));
    EXPECT_GE(Count(u"Pump1._Statistics.Requests"), 2u);
    // What only a plug-in can tell is out of service.
    Read timeouts = ReadItem(u"Pump1._Statistics.Timeouts");
    EXPECT_EQ(timeouts.hr, S_OK);
    // The item exists and reads with S_OK; only its quality tells that nothing counts it.
    EXPECT_EQ(timeouts.quality, statistics::kQualityNotCounted);

    // A renamed device takes its branch along.
    {
        std::lock_guard guard(ModelLock());
        pump->SetName("Pump2");
    }
    ASSERT_TRUE(WaitFor([&] { return ReadItem(u"Pump2._Statistics.Requests").hr == S_OK; }));
    EXPECT_EQ(ReadItem(u"Pump1._Statistics.Requests").hr, OPC_E_UNKNOWNITEMID);

    // A port that does not open is a failure, not a request.
    engine_.StopScanning(*doc_);
    // With the port closed, the next scan has to open it again and so meets the new mapping.
    engine_.ClosePorts(*driver_);
    MapPort("/nonexistent/tty");
    // Read while scanning is stopped, so no poll can raise it before the comparison at the end.
    const DWORD requests = Count(u"Pump2._Statistics.Requests");
    engine_.StartScanning(*doc_);
    ASSERT_TRUE(WaitFor([&] {
        Read error = ReadItem(u"Pump2._Statistics.LastError");
        return error.value.vt() == VT_BSTR &&
               std::u16string(error.value.v.bstrVal) == u"port not open";
    }));
    EXPECT_EQ(Count(u"Pump2._Statistics.Requests"), requests);
}

}  // namespace
