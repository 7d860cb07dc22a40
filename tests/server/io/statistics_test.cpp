// The engine side of the diagnostics: where a driver's frame log goes, and the log the engine
// switches on in the Modbus plug-in while a driver's FrameLog switch is on.
#include "server/io/statistics.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "platform/registry/registry.h"
#include "platform/types/codepage.h"
#include "tests/plugins/modbusrtu/modbus_test_line.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    // Remembers the present value, or that there was none, before changing it; a null value
    // removes the variable. The old text is copied because setenv may invalidate the pointer from
    // getenv. The name is kept as a pointer only, so it must outlive the object.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = getenv(name);
        had_ = old != nullptr;
        old_ = had_ ? old : "";
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Objects for the same variable undo their changes in reverse order of construction, so nested
    // ones end with the first value.
    ~ScopedEnv() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    bool had_;
    std::string old_;
};

// A file that does not exist yet counts as 0 lines, which lets callers poll for a log before its
// first write.
size_t LineCount(const std::string& path) {
    std::ifstream in(path);
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
        ++n;
    return n;
}

TEST(FrameLogPath, DriverNamesNeverLeaveTheLogFolder) {
    ScopedEnv state("XDG_STATE_HOME", "/state");
    const std::string folder = "/state/tarvex/framelogs/";
    EXPECT_EQ(statistics::FrameLogPath("Line_1-A"), folder + "Line_1-A.log");
    const char* const unsafe[] = {"../../etc/passwd", "a/b",     "a b", "..", "",
                                  "\xC5\xE4\xCB\xAE", "name.log"};
    std::set<std::string> seen;
    for (const char* name : unsafe) {
        SCOPED_TRACE(name);
        const std::string path = statistics::FrameLogPath(name);
        ASSERT_EQ(path.compare(0, folder.size(), folder), 0) << path;
        // What follows the folder must be a plain file name: no further separator, no "..", and
        // the .log ending.
        const std::string file = path.substr(folder.size());
        EXPECT_EQ(file.find('/'), std::string::npos) << path;
        EXPECT_EQ(file.find(".."), std::string::npos) << path;
        EXPECT_EQ(file.substr(file.size() - 4), ".log");
        // Replacing the unsafe characters alone would give "a/b" and "a b" the same file; the set
        // catches any such meeting.
        EXPECT_TRUE(seen.insert(path).second) << "two names share " << path;
    }
    // "a_b" is kept as it is and does not meet "a/b" or "a b".
    EXPECT_TRUE(seen.insert(statistics::FrameLogPath("a_b")).second);

    // Without an absolute state folder the home folder's is taken, and without either none.
    ScopedEnv relative("XDG_STATE_HOME", "state");
    ScopedEnv home("HOME", "/home/op");
    EXPECT_EQ(statistics::FrameLogPath("L"), "/home/op/.local/state/tarvex/framelogs/L.log");
    // XDG_STATE_HOME is still the relative "state" here, so with HOME gone no folder is left and
    // the path is empty.
    ScopedEnv noHome("HOME", nullptr);
    EXPECT_EQ(statistics::FrameLogPath("L"), "");
}

TEST(DriverFrameLog, FollowsTheDriversSwitchAndName) {
    tx::test::TempRegistry registry;
    tx::test::TempDir state;
    // Sends the log into the temporary folder, so that line counts start from 0.
    ScopedEnv stateHome("XDG_STATE_HOME", state.path().c_str());
    SetProcessAnsiCodePage(CP_GBK);
    DriverPlugin plugin;
    ASSERT_TRUE(plugin.LoadPath(modbustest::PluginPath()));
    // The simulated slave holds the value 5 in register 0x0100, which the logged answer must show.
    modbustest::SlaveLine slave({"--hold", "0x0100=5"});
    ASSERT_TRUE(slave.ok()) << slave.slaveOutput();
    RegSetString(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\SerialPorts", u"COM22",
                 Utf8ToWide(slave.masterPath()).c_str());

    IoEngine engine;
    engine.Install();
    // The resolver gives the loaded plug-in to the engine for whichever driver it asks about.
    engine.SetBindingResolver([&](const ODriver&) {
        return DriverBinding{kProtocolSerial, &plugin};
    });
    auto doc = std::make_unique<CDoc>();
    auto newDriver = std::make_unique<ODriver>();
    newDriver->DriverName = "Line 1";
    newDriver->Serial.PortName = "COM22:";
    newDriver->Serial.BaudRate = 19200;
    newDriver->Serial.FlowControl = 0;
    newDriver->FrameLog = TRUE;
    ODriver* driver = doc->AppendDriver(std::move(newDriver));
    auto newDevice = std::make_unique<ODevice>();
    newDevice->SetName("Pump1");
    newDevice->Address = 1;
    newDevice->TimeOut = 20;
    newDevice->BindDriver(driver);
    ODevice* device = doc->AppendDevice(std::move(newDevice));
    auto tag = std::make_unique<OTag>();
    tag->SetName("Flow");
    tag->RegID = 9;
    tag->DataLength = 1;
    tag->TypeID = VT_I2;
    tag->Value.vt = VT_I2;
    // AddTag takes the tag over, so the plain pointer is saved first for the activation.
    OTag* flow = tag.get();
    {
        std::lock_guard guard(ModelLock());
        doc->AddTag(tag, *device);
    }
    // Monitoring puts the tag on the poll list without a client; with no active tag there would be
    // no frames to log.
    device->ActivateForMonitor(*flow);

    const std::string path = statistics::FrameLogPath("Line 1");
    ASSERT_NE(path.find(state.path()), std::string::npos);
    engine.StartScanning(*doc);
    // Polls until the file has n lines or 15 s have passed, then counts once more, so lines that
    // arrive at the deadline still count.
    auto waitForLines = [&](const std::string& file, size_t n) {
        const auto end = std::chrono::steady_clock::now() + 15s;
        while (LineCount(file) < n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(10ms);
        return LineCount(file) >= n;
    };
    ASSERT_TRUE(waitForLines(path, 4));
    std::ifstream in(path);
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    // The request reads one register at 0x0100 from device 1 with function 03. The answer carries
    // two data bytes, 00 05, which are the preset 5. The checksum is not part of the match.
    EXPECT_NE(first.find(" TX 01 03 01 00 00 01 "), std::string::npos) << first;
    EXPECT_NE(second.find(" RX 01 03 02 00 05 "), std::string::npos) << second;

    // A renamed driver logs to its new file; switched off, no file grows.
    {
        // The scan thread reads the driver during its poll steps, so name and switch are changed
        // under ModelLock.
        std::lock_guard guard(ModelLock());
        driver->DriverName = "Line2";
    }
    const std::string renamed = statistics::FrameLogPath("Line2");
    ASSERT_TRUE(waitForLines(renamed, 2));
    {
        std::lock_guard guard(ModelLock());
        driver->FrameLog = FALSE;
    }
    std::this_thread::sleep_for(200ms);  // a poll step that began before the switch ends
    // Both files are added up, so growth of either the old or the renamed log shows.
    const size_t before = LineCount(renamed) + LineCount(path);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(LineCount(renamed) + LineCount(path), before);
    // Scanning ends before the document goes, so no worker is left using its driver, device or
    // tag.
    engine.StopScanning(*doc);
    doc.reset();
}

}  // namespace
