// The plug-in against a fault-injecting responder on a pseudo-terminal: late answers, answers of
// another station, delayed, dropped and altered write echoes, exception replies, and two ports
// used from two threads at once.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/modbusrtu/modbus_rtu.h"
#include "tests/plugins/modbusrtu/fault_responder.h"
#include "tests/plugins/modbusrtu/modbus_test_line.h"

using namespace modbusrtu;
using namespace modbustest;

namespace {

struct Update {
    DWORD handle;
    LONG value;
    WORD quality;
};
std::vector<Update> g_updates;

void RecordUpdate(DWORD handle, VARIANT* value, WORD quality, FILETIME*) {
    VARIANT v;
    VariantInit(&v);
    LONG number = -1;
    if (SUCCEEDED(VariantChangeType(&v, value, 0, VT_I4))) {
        number = v.lVal;
    }
    g_updates.push_back({handle, number, quality});
}

// Holding registers of area 9 start at wire address 0x100.
constexpr WORD kArea9 = 0x100;

class FaultLine : public ::testing::Test {
protected:
    void SetUp() override { g_updates.clear(); }

    // A responder with `script` and the plug-in on its line, with a read time-out of
    // `timeoutMs`.
    void Start(const std::string& script, DWORD timeoutMs = 150) {
        responder_ = std::make_unique<FaultResponder>(script);
        ASSERT_TRUE(responder_->ok());
        port_ =
            std::make_unique<PluginPort>(PluginPath(), responder_->devicePath(), 19200, timeoutMs);
        ASSERT_TRUE(port_->ok()) << port_->error();
    }
    int Read(TagSet& tags, DWORD station = 1) {
        DeviceRecord device = MakeDevice(station, true);
        return port_->readTags(&port_->block, &device, tags.list(), &RecordUpdate);
    }
    HRESULT Write(TagRecord& tag, DWORD station = 1) {
        DeviceRecord device = MakeDevice(station, true);
        return port_->writeTag(&port_->block, &device, &tag);
    }
    // Every good value, in the records and in the updates, is the one its own register holds.
    void ExpectOnlyOwnValuesGood(TagSet& tags) {
        for (size_t i = 0; i < tags.size(); ++i) {
            SCOPED_TRACE("tag " + std::to_string(i));
            const WORD own = responder_->Register(static_cast<WORD>(kArea9 + tags[i].Addr));
            if (tags[i].Quality == kQualityGood) {
                EXPECT_EQ(tags[i].Value.iVal, static_cast<SHORT>(own));
            }
            for (const Update& u : g_updates) {
                if (u.handle == tags[i].TagHandle) {
                    EXPECT_EQ(u.value, static_cast<SHORT>(own));
                }
            }
        }
    }

    std::unique_ptr<FaultResponder> responder_;
    std::unique_ptr<PluginPort> port_;
};

// Two batches of one register each (addresses 30 apart), so that both answers have one shape.
std::vector<TagRecord> TwoBatches() {
    return {MakeTagRecord(9, 0, VT_I2, 1, 0, 1), MakeTagRecord(9, 30, VT_I2, 1, 0, 2)};
}

TEST_F(FaultLine, LateAnswerIsNotTakenForTheNextBatch) {
    struct Case {
        const char* name;
        const char* script;
        std::vector<TagRecord> tags;
    } cases[] = {
        // The first answer comes with the second, in one burst.
        {"late ahead of the next answer", "hold,ok", TwoBatches()},
        // The late answer arrives alone while the next batch, of another size, waits.
        {"late alone, next batch longer",
         "hold,silent",
         {MakeTagRecord(9, 0, VT_I2, 1, 0, 1), MakeTagRecord(9, 30, VT_I4, 2, 0, 2)}},
        // Answers as another station: refused, and the real answer is not seen either.
        {"foreign station", "station:7,ok", TwoBatches()},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_updates.clear();
        Start(c.script);
        responder_->SetRegisters(kArea9, {111});
        responder_->SetRegisters(kArea9 + 30, {222, 0});
        TagSet tags(std::move(c.tags));
        Read(tags);
        EXPECT_EQ(tags[0].Quality, kQualityCommFailure);
        ExpectOnlyOwnValuesGood(tags);
        // The next poll finds the line clean again.
        g_updates.clear();
        EXPECT_EQ(Read(tags), 1);
        EXPECT_EQ(tags[0].Quality, kQualityGood);
        EXPECT_EQ(tags[1].Quality, kQualityGood);
        ExpectOnlyOwnValuesGood(tags);
        EXPECT_EQ(g_updates.size(), 2u);
    }
}

TEST_F(FaultLine, LateFrameOfOneStationDoesNotFeedTheOtherStation) {
    // Station 1 answers late, 2 ms ahead of station 2's answer to its first batch.
    Start("hold:2");
    responder_->SetRegisters(kArea9, {111});
    responder_->SetRegisters(kArea9 + 30, {222});
    TagSet first({MakeTagRecord(9, 0, VT_I2, 1, 0, 1)});
    EXPECT_EQ(Read(first, 1), 0);
    TagSet second(TwoBatches());
    Read(second, 2);
    EXPECT_EQ(second[0].Quality, kQualityCommFailure);
    ExpectOnlyOwnValuesGood(second);
    EXPECT_EQ(Read(second, 2), 1);
    ExpectOnlyOwnValuesGood(second);
    EXPECT_EQ(responder_->Requests().size(), 5u);
}

TEST_F(FaultLine, WriteIsConfirmedOnlyByItsOwnEcho) {
    struct Case {
        const char* name;
        const char* script;
        VARTYPE type;
        WORD regId;
        std::vector<HRESULT> results;  // of writes of 1, 2, 3, ...
    } cases[] = {
        // The first echo comes back with the second: it must not confirm the second write.
        {"delayed echo", "hold,ok", VT_I2, 9, {E_FAIL, E_FAIL, S_OK}},
        {"dropped echo", "silent", VT_I2, 9, {E_FAIL, S_OK}},
        {"echo of another address", "address", VT_I2, 9, {E_FAIL, S_OK}},
        {"echo of another address, two registers", "address", VT_I4, 9, {E_FAIL, S_OK}},
        {"coil echo of another address", "address", VT_BOOL, 2, {E_FAIL, S_OK}},
        {"echo of another station", "station:2", VT_I2, 9, {E_FAIL, S_OK}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.script);
        TagRecord tag = MakeTagRecord(c.regId, 4, c.type, c.type == VT_I4 ? 2 : 1);
        for (size_t i = 0; i < c.results.size(); ++i) {
            VariantClear(&tag.Value);
            tag.Value.vt = VT_I4;
            tag.Value.lVal = static_cast<LONG>(i + 1);
            VariantChangeType(&tag.Value, &tag.Value, 0, c.type);
            EXPECT_EQ(Write(tag), c.results[i]) << "write " << i + 1;
        }
    }
}

TEST_F(FaultLine, LateEchoOfTheSameValueConfirmsNothing) {
    Start("hold,ok");
    TagRecord tag = MakeTagRecord(9, 4, VT_I2);
    tag.Value.vt = VT_I2;
    tag.Value.iVal = 5;
    EXPECT_EQ(Write(tag), E_FAIL);
    // The echo in the window looks right, but it is the first one with the second behind it.
    EXPECT_EQ(Write(tag), E_FAIL);
    EXPECT_EQ(Write(tag), S_OK);
}

TEST_F(FaultLine, ExceptionCodesBecomeQualities) {
    struct Case {
        int code;
        WORD quality;
    } cases[] = {
        {1, 0x04}, {2, 0x04}, {3, 0x04}, {4, 0x0C}, {5, 0x44}, {6, 0x44}, {11, 0x18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        g_updates.clear();
        Start("exception:" + std::to_string(c.code) + ",ok,exception:" + std::to_string(c.code));
        responder_->SetRegisters(kArea9, {7});
        TagSet tags({MakeTagRecord(9, 0, VT_I2, 1, 0, 1)});
        tags[0].Value.vt = VT_I2;
        tags[0].Value.iVal = 99;
        tags[0].Quality = kQualityGood;
        EXPECT_EQ(Read(tags), 0);
        EXPECT_EQ(tags[0].Quality, c.quality);
        EXPECT_EQ(tags[0].Value.iVal, 99);  // the last value stays
        EXPECT_TRUE(g_updates.empty());
        EXPECT_EQ(Read(tags), 1);
        EXPECT_EQ(tags[0].Value.iVal, 7);
        TagRecord write = MakeTagRecord(9, 0, VT_I2);
        write.Value.vt = VT_I2;
        EXPECT_EQ(Write(write), E_FAIL);
    }
}

// Two ports, each used by a thread of its own: a device that waits out its time-out on one port
// does not hold up the other port.
TEST(ModbusPorts, AWaitOnOnePortDoesNotHoldUpAnother) {
    FaultResponder dead("silent");
    FaultResponder live;
    ASSERT_TRUE(dead.ok() && live.ok());
    live.SetRegisters(kArea9, {42});
    PluginPort deadPort(PluginPath(), dead.devicePath(), 19200, 3000);
    PluginPort livePort(PluginPath(), live.devicePath(), 19200, 3000);
    ASSERT_TRUE(deadPort.ok() && livePort.ok()) << deadPort.error() << livePort.error();

    std::atomic<bool> deadReturned{false};
    std::thread waiting([&] {
        TagSet tags({MakeTagRecord(9, 0, VT_I2)});
        DeviceRecord device = MakeDevice(1, true);
        deadPort.readTags(&deadPort.block, &device, tags.list(), nullptr);
        deadReturned = true;
    });
    // Once the dead device has its request, the other thread waits for its answer.
    ASSERT_EQ(dead.Requests(1).size(), 1u);
    TagSet tags({MakeTagRecord(9, 0, VT_I2)});
    DeviceRecord device = MakeDevice(1, true);
    EXPECT_EQ(livePort.readTags(&livePort.block, &device, tags.list(), nullptr), 1);
    EXPECT_EQ(tags[0].Value.iVal, 42);
    EXPECT_FALSE(deadReturned) << "the live port's read waited for the dead port's time-out";
    waiting.join();
}

// The core over the responder's line: what an exception leaves on the port and in the log.
TEST(ModbusExceptions, AreLoggedAndLeaveTheLineAlone) {
    FaultResponder responder("exception:2,ok,silent,ok");
    ASSERT_TRUE(responder.ok());
    FdPortIo port(responder.devicePath(), 150);
    ASSERT_TRUE(port.ok());
    const DeviceRecord device = MakeDevice(3, true);
    TagSet tags({MakeTagRecord(9, 5, VT_I2)});
    EXPECT_EQ(ReadTagList(port, device, tags.list(), nullptr), 0);
    ASSERT_EQ(port.logged.size(), 1u);
    EXPECT_EQ(port.logged[0],
              "station 3 function 3 address 261: exception 2 (illegal data address)");
    const int purgesAfterException = port.purges;
    EXPECT_EQ(ReadTagList(port, device, tags.list(), nullptr), 1);
    EXPECT_EQ(port.purges, purgesAfterException);  // a clean line: nothing to wait out
    // A time-out, by contrast, makes the next exchange wait out the line and purge it.
    EXPECT_EQ(ReadTagList(port, device, tags.list(), nullptr), 0);
    EXPECT_EQ(ReadTagList(port, device, tags.list(), nullptr), 1);
    EXPECT_GT(port.purges, purgesAfterException);
    EXPECT_EQ(port.logged.size(), 1u);
}

}  // namespace
