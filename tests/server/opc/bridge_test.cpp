// The OPC bridge against the real toolkit: item IDs, renames, typed publishing, value updates,
// the three callbacks driven by an in-process OPC client, and the OpcThread.
#include "server/opc/bridge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "opc/errors.h"
#include "platform/com/activation.h"
#include "platform/registry/registry.h"
#include "platform/thread/thread.h"
#include "platform/types/codepage.h"
#include "server/files/protocol/protocol.h"
#include "server/io/simulation.h"
#include "tests/server/plugin/recording_plugin/recording_plugin.h"
#include "tests/support/test_support.h"
#include "tests/toolkit/com/opc_test_client.h"

namespace {

using namespace std::chrono_literals;
using txtest::Var;

// Returns the folder of the running test binary with its trailing slash, so "/a/b/test" gives
// "/a/b/". readlink writes no terminating zero, so the string is built from the returned length.
// If the call fails the path is empty, rfind returns npos, npos + 1 wraps to 0 and the result is
// an empty string.
std::string ExeFolder() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string path(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(0, path.rfind('/') + 1);
}

// Polls the condition every 5 ms until it holds or the bound has passed. The condition is tested
// before the clock, so it runs at least once, and one that already holds succeeds without
// sleeping. The steady clock keeps the bound independent of changes to the system time.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound = 15s) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Fixture that wires one recording plugin, one engine, the bridge and a document with a single
// serial driver. Devices made by its helpers hang on that driver, whose port cannot open, so a
// test chooses between failing I/O and simulated I/O with one flag.
class BridgeTest : public txtest::ToolkitTest {
protected:
    void SetUp() override {
        txtest::ToolkitTest::SetUp();
        // Model names are byte strings in the process code page. The GBK name used below turns
        // into the right UTF-16 item ID only with this setting.
        SetProcessAnsiCodePage(CP_GBK);
        ASSERT_TRUE(plugin_.Load(ExeFolder(), "TX_RecordingTest"));
        reset_ = tx::dynlib::GetProc<RecResetFn>(plugin_.Module(), "RecReset");
        stats_ = tx::dynlib::GetProc<RecStatsFn>(plugin_.Module(), "RecStats");
        // A fatal assertion leaves SetUp here, so the two function pointers are not called when
        // the plugin lacks the exports.
        ASSERT_TRUE(reset_ && stats_);
        reset_(nullptr);
        engine_.Install();
        bridge_.Install();
        // The lambda reads serial_ when it is called, not when it is installed, so the assignment
        // further down is seen. Both protocols lead to the same plugin instance.
        engine_.SetBindingResolver([this](const ODriver& d) {
            return &d == serial_ ? DriverBinding{kProtocolSerial, &plugin_}
                                 : DriverBinding{kProtocolTcp, &plugin_};
        });
        OpcBridge::EnableCallbacks();
        doc_ = std::make_unique<CDoc>();
        auto driver = std::make_unique<ODriver>();
        driver->DriverName = "Line";
        driver->Serial.PortName = "COM20:";
        serial_ = doc_->AppendDriver(std::move(driver));
        std::string name = "COM20";
        // Maps the port name to a path that does not exist, so opening the port fails. The tests
        // count on this for E_FAIL on writes and quality 0x18 on reads. The value goes under the
        // name without the colon that PortName carries.
        RegSetString(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\SerialPorts", u"COM20",
                     u"/nonexistent/tty");
    }
    // The document goes first, while the toolkit is still running, because its tags hold toolkit
    // handles. Left to the member destructors, they would outlive the toolkit's own teardown.
    void TearDown() override {
        doc_.reset();
        txtest::ToolkitTest::TearDown();
    }

    // The document owns the device; the returned pointer is valid until the document is destroyed.
    // The short timeout keeps a device that does not answer from slowing the test.
    ODevice* AddDevice(const std::string& name, bool simulated) {
        auto device = std::make_unique<ODevice>();
        device->SetName(name);
        device->TimeOut = 20;
        device->IsSimulate = simulated;
        device->BindDriver(serial_);
        return doc_->AppendDevice(std::move(device));
    }
    // The parent can be a device as well as a group, and it owns the new group. The tree is
    // changed under the model lock.
    OTagGroup* AddGroup(OTagGroup& parent, const std::string& name) {
        auto group = std::make_unique<OTagGroup>();
        group->SetName(name);
        std::lock_guard guard(ModelLock());
        return parent.AppendGroup(std::move(group));
    }
    // Inserts a tag and publishes it under a single hold of the model lock. Publishing comes after
    // insertion because the item ID is built from the tag's path through its parents. Type and
    // value variant start out equal, so the tag holds a zero of its own type.
    OTag* AddTag(OTagGroup& group, const std::string& name, VARTYPE type, BOOL writable) {
        auto tag = std::make_unique<OTag>();
        tag->SetName(name);
        tag->TypeID = type;
        tag->Value.vt = type;
        tag->Writable = writable;
        // Taken before InsertTag, which receives the owning pointer by reference and can empty it.
        OTag* raw = tag.get();
        std::lock_guard guard(ModelLock());
        EXPECT_EQ(group.InsertTag(tag), OTagGroup::InsertResult::Inserted);
        raw->Publish();
        return raw;
    }
    // Destroys a tag as a delete does.
    void Destroy(OTag* tag) {
        std::lock_guard guard(ModelLock());
        // DetachTag hands back ownership, and the reset destroys the tag while the model lock is
        // still held. Callers must fetch the handle or user data they still need beforehand.
        tag->Parent->DetachTag(tag).reset();
    }

    tx::test::TempRegistry registry_;
    DriverPlugin plugin_;
    RecResetFn reset_ = nullptr;
    RecStatsFn stats_ = nullptr;
    IoEngine engine_;
    // Holds a reference to the engine, so it must be declared after it: members are destroyed in
    // reverse order and the bridge goes first.
    OpcBridge bridge_{engine_};
    std::unique_ptr<CDoc> doc_;
    ODriver* serial_ = nullptr;
};

TEST_F(BridgeTest, ItemIdsFollowThePathAndRenamesRepublishWithoutReAdding) {
    ODevice* device = AddDevice("Boiler1", false);
    OTagGroup* inputs = AddGroup(*device, "Inputs");
    OTag* temp = AddTag(*inputs, "Temp", VT_I2, FALSE);
    // These four bytes are two GBK characters, U+6E29 and U+5EA6, the same two that appear in the
    // UTF-16 item IDs below.
    OTag* chinese = AddTag(*inputs, "\xCE\xC2\xB6\xC8", VT_R4, FALSE);  // GBK
    ASSERT_NE(temp->TagHandle, 0u);
    ASSERT_NE(chinese->TagHandle, 0u);
    EXPECT_EQ(OpcBridge::ItemIdOf(*temp), u"Boiler1.Inputs.Temp");
    // The value handed over is typed as the tag's type.
    Var cached;
    ReadTag(chinese->TagHandle, cached.get());
    EXPECT_EQ(cached.vt(), VT_R4);
    Var v = txtest::I4(1);
    // An update by name succeeds only if the toolkit knows that exact ID, so it serves as a probe
    // for what has been published. 0xC0 is the OPC code for good quality.
    EXPECT_EQ(UpdateTagByName(u"Boiler1.Inputs.Temp", v.get(), 0xC0), S_OK);
    EXPECT_EQ(UpdateTagByName(u"Boiler1.Inputs.\u6E29\u5EA6", v.get(), 0xC0), S_OK);

    auto server = txtest::MakeServer();
    ASSERT_TRUE(server);
    auto group = txtest::AddGroup(server.Get(), u"G");
    ASSERT_EQ(group.hr, S_OK);
    HRESULT err = E_FAIL;
    OPCHANDLE item = group.Add(u"Boiler1.Inputs.Temp", 1, VT_EMPTY, &err);
    ASSERT_EQ(err, S_OK);

    DWORD handle = temp->TagHandle;
    ASSERT_TRUE(doc_->Rename(*device, "Boiler2"));
    // An unchanged handle shows that the toolkit entry was renamed in place. A removal followed by
    // a new entry would cut off the client's item added above.
    EXPECT_EQ(temp->TagHandle, handle);
    EXPECT_NE(UpdateTagByName(u"Boiler1.Inputs.Temp", v.get(), 0xC0), S_OK);
    EXPECT_EQ(UpdateTagByName(u"Boiler2.Inputs.Temp", v.get(), 0xC0), S_OK);
    // Renaming a group in the middle of the path must republish the tags below it, not just the
    // group itself.
    ASSERT_TRUE(doc_->Rename(*inputs, "In"));
    EXPECT_EQ(UpdateTagByName(u"Boiler2.In.\u6E29\u5EA6", v.get(), 0xC0), S_OK);

    // The client's item still works after the renames: a read from the device reaches the
    // model's tag (whose port does not open) through the callbacks.
    auto sync = group.items.Query<IOPCSyncIO>();
    ASSERT_TRUE(sync);
    OPCITEMSTATE* states = nullptr;
    HRESULT* errors = nullptr;
    // The call and the item both succeed although the port is closed; the failure shows only in
    // the quality, where 0x18 is the OPC code for a communication failure.
    ASSERT_EQ(sync->Read(OPC_DS_DEVICE, 1, &item, &states, &errors), S_OK);
    EXPECT_EQ(errors[0], S_OK);
    EXPECT_EQ(states[0].vDataValue.vt, VT_I2);
    EXPECT_EQ(states[0].wQuality, 0x18);
    // The client owns what the server returned: first the content of the variant is cleared, then
    // the arrays are freed.
    VariantClear(&states[0].vDataValue);
    CoTaskMemFree(states);
    CoTaskMemFree(errors);
    // The item still names the tag under its new ID.
    EXPECT_TRUE(IsTagInUse(temp->TagHandle));
}

TEST_F(BridgeTest, ContentOfAnotherTypeIsNeverPublishedAsAPointer) {
    ODevice* device = AddDevice("D", false);
    // Built by hand because AddTag would set the value's variant type to the tag's type, and this
    // test needs them to differ.
    auto tag = std::make_unique<OTag>();
    tag->SetName("Mixed");
    tag->TypeID = VT_BSTR;
    tag->Value.vt = VT_R8;
    tag->Value.dblVal = 1e300;  // bits that are no string
    OTag* raw = tag.get();
    {
        std::lock_guard guard(ModelLock());
        device->InsertTag(tag);
        raw->Publish();
    }
    ASSERT_NE(raw->TagHandle, 0u);
    Var cached;
    ASSERT_EQ(ReadTag(raw->TagHandle, cached.get()), S_OK);
    EXPECT_EQ(cached.vt(), VT_BSTR);
    // SysStringLen gives 0 for a null string too, so both a null and an empty BSTR pass. If the
    // bits of the double had been taken as a pointer, this read would follow a wild address.
    EXPECT_EQ(SysStringLen(cached.v.bstrVal), 0u);
}

TEST_F(BridgeTest, ItemsActivateTagsAndRemovalDeactivatesThem) {
    ODevice* device = AddDevice("D", true);
    OTag* a = AddTag(*device, "A", VT_I4, FALSE);
    OTag* b = AddTag(*device, "B", VT_I4, FALSE);
    auto server = txtest::MakeServer();
    auto group = txtest::AddGroup(server.Get(), u"G");
    // Adding a client item is what puts the tag on its device's poll list; no test code activates
    // it directly.
    OPCHANDLE ia = group.Add(u"D.A", 1);
    OPCHANDLE ib = group.Add(u"D.B", 2);
    ASSERT_TRUE(ia && ib);
    {
        // The scan thread shares the active list, so it is read under the device's own lock, not
        // the model lock.
        std::lock_guard guard(device->ActiveLock);
        EXPECT_EQ(device->ActiveTags().size(), 2u);
        EXPECT_TRUE(a->ClientActive);
    }
    HRESULT* errors = nullptr;
    ASSERT_EQ(group.items->RemoveItems(1, &ia, &errors), S_OK);
    CoTaskMemFree(errors);
    {
        std::lock_guard guard(device->ActiveLock);
        EXPECT_FALSE(a->IsInActiveList());
        EXPECT_TRUE(b->IsInActiveList());
    }
    // Deleting a tag in use: the client is told first, the poll list loses it at once and the
    // item no longer reads.
    DWORD hb = b->TagHandle;
    Destroy(b);
    {
        std::lock_guard guard(device->ActiveLock);
        EXPECT_TRUE(device->ActiveTags().empty());
    }
    EXPECT_FALSE(IsTagInUse(hb));
}

// The device read and write callbacks as the toolkit holds them, called with the user data
// the toolkit keeps for the tag (its group I/O calls them the same way).
DWORD UserDataOf(DWORD hTag) {
    DWORD userData = 0;
    tx::TK().db.WithTag(hTag, [&](tx::Tag* tag) { userData = tag->userData(); });
    return userData;
}
HRESULT ToolkitDeviceWrite(DWORD hTag, const Var& value) {
    TX_DEVICE_WRITE_PROC proc = tx::TK().deviceWrite.load();
    EXPECT_NE(proc, nullptr);
    // The callback takes a non-const variant, so it gets a copy and the caller's value stays as it
    // was.
    Var copy = value;
    // Starts as success, so a failure is seen only if the callback writes it through the pointer.
    HRESULT result = S_OK;
    proc(UserDataOf(hTag), copy.get(), &result);
    return result;
}
HRESULT ToolkitDeviceRead(DWORD hTag, Var* value, WORD* quality, FILETIME* timestamp) {
    TX_DEVICE_READ_PROC proc = tx::TK().deviceRead.load();
    EXPECT_NE(proc, nullptr);
    HRESULT result = S_OK;
    proc(UserDataOf(hTag), value->get(), quality, timestamp, &result);
    return result;
}

TEST_F(BridgeTest, DeviceReadsAndWritesGoThroughTheEngine) {
    ODevice* real = AddDevice("Plc", false);  // its port cannot open
    ODevice* sim = AddDevice("Sim", true);
    OTag* bad = AddTag(*real, "Bad", VT_I2, TRUE);
    OTag* ramp = AddTag(*sim, "Ramp", VT_I2, TRUE);
    ramp->SimType = kSimRamp;
    OTag* readOnly = AddTag(*sim, "RO", VT_I2, FALSE);

    // Writes: the real device's port does not open (E_FAIL), the simulated device stores the
    // value, and a read-only tag is refused before any I/O.
    Var five;
    five.v.vt = VT_I2;
    five.v.iVal = 5;
    EXPECT_EQ(ToolkitDeviceWrite(bad->TagHandle, five), E_FAIL);
    Var minus5;
    minus5.v.vt = VT_I2;
    minus5.v.iVal = -5;
    EXPECT_EQ(ToolkitDeviceWrite(ramp->TagHandle, minus5), S_OK);
    EXPECT_EQ(ToolkitDeviceWrite(readOnly->TagHandle, minus5), OPC_E_BADRIGHTS);
    EXPECT_EQ(ramp->Value.iVal, -5);
    EXPECT_EQ(readOnly->Value.iVal, 0);
    EXPECT_EQ(bad->Value.iVal, 5);  // kept although the device was not reached

    // Reads from the device: S_OK, the quality telling whether the device answered.
    Var value;
    WORD quality = 0;
    FILETIME ts{};
    EXPECT_EQ(ToolkitDeviceRead(bad->TagHandle, &value, &quality, &ts), S_OK);
    EXPECT_EQ(quality, 0x18);
    EXPECT_EQ(value.vt(), VT_I2);
    EXPECT_EQ(value.v.iVal, 5);  // the last value
    Var next;
    EXPECT_EQ(ToolkitDeviceRead(ramp->TagHandle, &next, &quality, &ts), S_OK);
    EXPECT_EQ(quality, 0xC0);
    // The write left -5 in the tag and the simulated read steps the ramp by one, giving -4. A ramp
    // that ignored writes would not land there.
    EXPECT_EQ(next.v.iVal, -4);  // the ramp goes on from the written value
    EXPECT_NE(FileTimeToUInt64(ts), 0u);

    // A tag that is gone answers E_FAIL without touching anything.
    DWORD userData = UserDataOf(bad->TagHandle);
    Destroy(bad);
    HRESULT result = S_OK;
    Var none;
    tx::TK().deviceRead.load()(userData, none.get(), &quality, &ts, &result);
    EXPECT_EQ(result, E_FAIL);
    tx::TK().deviceWrite.load()(userData, none.get(), &result);
    EXPECT_EQ(result, E_FAIL);
    RecordingStats s{};
    stats_(&s);
    // Covers the whole test: simulated devices do not use the plugin, and the real device fails at
    // opening its port, before the plugin is asked for a frame.
    EXPECT_EQ(s.writeCalls + s.readCalls, 0u);
}

TEST_F(BridgeTest, PolledValuesReachTheToolkitWithQualityAndTimeStamp) {
    ODevice* real = AddDevice("Plc", false);
    ODevice* sim = AddDevice("Sim", true);
    OTag* bad = AddTag(*real, "Bad", VT_I2, FALSE);
    OTag* text = AddTag(*sim, "Text", VT_BSTR, TRUE);
    Var s = txtest::Str(u"boiler on");
    ASSERT_EQ(engine_.Write(*sim, *text, s.v), S_OK);
    // There is no OPC client in this test, so the tags are activated by hand; otherwise the scan
    // would have nothing to poll.
    real->ActivateForMonitor(*bad);
    sim->ActivateForMonitor(*text);
    engine_.StartScanning(*doc_);
    auto quality = [](DWORD h) {
        Var v;
        // Stays 0 if the read gives no quality, which matches neither awaited code, so the wait
        // simply goes on.
        WORD q = 0;
        FILETIME ts{};
        ReadTagWithTimeStamp(h, v.get(), &q, &ts);
        return q;
    };
    ASSERT_TRUE(WaitFor([&] { return quality(text->TagHandle) == 0xC0; }));
    ASSERT_TRUE(WaitFor([&] { return quality(bad->TagHandle) == 0x18; }));
    // Scanning stops before the comparison, so no poll can change the model's timestamp between
    // the two reads.
    engine_.StopScanning(*doc_);
    Var v;
    WORD q = 0;
    FILETIME ts{};
    ASSERT_EQ(ReadTagWithTimeStamp(text->TagHandle, v.get(), &q, &ts), S_OK);
    EXPECT_EQ(v.vt(), VT_BSTR);
    EXPECT_EQ(std::u16string(v.v.bstrVal), u"boiler on");
    EXPECT_EQ(ts.dwLowDateTime | ts.dwHighDateTime,
              text->Timestamp.dwLowDateTime | text->Timestamp.dwHighDateTime);
}


TEST_F(BridgeTest, EditedTagReachesItemsWithItsNewNameTypeAndRights) {
    DefinitionCatalog catalog;
    // The catalog is a local object reached through a global pointer, which is why the test sets
    // it back to null at its end.
    model_services::SetCatalog(&catalog);
    RegisterDef holding;
    holding.RegName = "Holding";
    holding.RegID = 4;
    holding.Writable = TRUE;
    auto real = std::make_unique<DataTypeDef>();
    real->VT_Type = "VT_R4";
    real->TypeID = VT_R4;
    real->DataLength = 2;
    // The raw pointer stays valid after the move, since only ownership passes to the register and
    // the object stays where it is.
    const DataTypeDef* r4 = real.get();
    holding.DataTypes.push_back(std::move(real));

    ODevice* sim = AddDevice("Sim", true);
    OTag* tag = AddTag(*sim, "Level", VT_I2, TRUE);
    auto server = txtest::MakeServer();
    auto group = txtest::AddGroup(server.Get(), u"G");
    HRESULT err = E_FAIL;
    OPCHANDLE item = group.Add(u"Sim.Level", 1, VT_EMPTY, &err);
    ASSERT_EQ(err, S_OK);
    std::u16string id;
    EXPECT_EQ(txtest::ItemTypeAndRights(group, &id),
              (std::pair<VARTYPE, DWORD>{VT_I2, OPC_READABLE | OPC_WRITEABLE}));

    TagSettings settings;
    settings.Name = "Flow";
    settings.Register = &holding;
    settings.DataType = r4;
    settings.Writable = TRUE;
    // One edit changes name, type and register while the client's item stays attached; the item
    // must show all of it without being added again.
    ASSERT_TRUE(doc_->EditTag(*tag, settings));
    EXPECT_EQ(txtest::ItemTypeAndRights(group, &id),
              (std::pair<VARTYPE, DWORD>{VT_R4, OPC_READABLE | OPC_WRITEABLE}));
    EXPECT_EQ(id, u"Sim.Flow");
    // A client's write is converted to the new type, not cut to the old integer one.
    auto sync = group.items.Query<IOPCSyncIO>();
    ASSERT_TRUE(sync);
    Var value;
    value.v.vt = VT_R8;
    value.v.dblVal = 12.5;
    HRESULT* errors = nullptr;
    ASSERT_EQ(sync->Write(1, &item, value.get(), &errors), S_OK);
    EXPECT_EQ(errors[0], S_OK);
    CoTaskMemFree(errors);
    EXPECT_EQ(tag->Value.vt, VT_R4);
    // 12.5 has an exact float form, so plain equality holds. Through the former integer type the
    // fraction would have been lost.
    EXPECT_EQ(tag->Value.fltVal, 12.5f);

    // Made read-only, the tag refuses writes in the toolkit before the server is asked.
    settings.Writable = FALSE;
    ASSERT_TRUE(doc_->EditTag(*tag, settings));
    EXPECT_EQ(txtest::ItemTypeAndRights(group, &id), (std::pair<VARTYPE, DWORD>{VT_R4, OPC_READABLE}));
    value.v.dblVal = 1.0;
    // S_FALSE means the call ran but at least one item failed; the reason is in that item's entry
    // of the error array.
    EXPECT_EQ(sync->Write(1, &item, value.get(), &errors), S_FALSE);
    EXPECT_EQ(errors[0], OPC_E_BADRIGHTS);
    CoTaskMemFree(errors);
    EXPECT_EQ(tag->Value.fltVal, 12.5f);
    model_services::SetCatalog(nullptr);
}

TEST(OpcThreadTest, StartsTheToolkitRunsUntilQuitAndStopsIt) {
    tx::test::TempRegistry hives;
    constexpr CLSID kClsid = {
        0x5E1A2B3C, 0x4D5E, 0x4F60, {0x91, 0x72, 0x83, 0x94, 0xA5, 0xB6, 0xC7, 0xD8}};
    OpcThread body(kClsid);
    tx::Thread thread;
    ASSERT_TRUE(thread.Start([&] { body.Run(); }));
    // S_FALSE is the result's value until the toolkit has been started, so any other value means
    // that startup has finished, well or badly.
    ASSERT_TRUE(WaitFor([&] { return body.InitResult() != S_FALSE; }));
    EXPECT_EQ(body.InitResult(), S_OK);
    // Clients can now activate the server's class.
    ComPtr<IOPCServer> server;
    // Activation is retried, because the class may become available slightly after the init result
    // is set.
    ASSERT_TRUE(WaitFor([&] {
        return SUCCEEDED(
            CoCreateInstance(kClsid, nullptr, CLSCTX_ALL, IID_IOPCServer, server.put_void()));
    }));
    OPCSERVERSTATUS* status = nullptr;
    ASSERT_EQ(server->GetStatus(&status), S_OK);
    EXPECT_EQ(std::u16string(status->szVendorInfo), u"Tarvex");
    EXPECT_EQ(status->wMajorVersion, 1);
    EXPECT_EQ(status->wMinorVersion, 1);
    EXPECT_EQ(status->wBuildNumber, 1);
    // The string hangs on the status block, so it is freed before the block that holds its
    // pointer.
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);
    // The client's reference is released before the quit message, so the server is not held by a
    // client when its thread shuts the toolkit down.
    server = nullptr;
    PostThreadMessage(thread.id(), WM_QUIT, 0, 0);
    EXPECT_TRUE(thread.Wait(15000));
    // Stopped: the class object is gone.
    EXPECT_TRUE(FAILED(CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCServer,
                                        server.put_void())));
}

}  // namespace
