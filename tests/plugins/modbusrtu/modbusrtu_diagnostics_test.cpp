// Diagnostics of the plug-in: how each exchange is counted, the counts the plug-in hands over
// per station, and the raw frame log with its cap and rotation.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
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

// Appends the CRC low byte first, the order Modbus RTU puts on the wire. For 01 03 01 00 00 01 the
// CRC is 0xF685, so the frame ends in 85 F6. The vector is taken by value, so the caller's bytes
// stay as they were.
std::vector<BYTE> WithCrc(std::vector<BYTE> bytes) {
    const WORD crc = Crc16(bytes.data(), bytes.size());
    bytes.push_back(static_cast<BYTE>(crc & 0xFF));
    bytes.push_back(static_cast<BYTE>(crc >> 8));
    return bytes;
}

// A file that cannot be opened gives an empty list, not an error. The newline is stripped from
// each entry, which matters wherever line lengths are compared.
std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A port that records what the master counts and logs, over a pseudo-terminal.
class RecordingPort final : public PortIo {
public:
    // Keeps a reference, so the wrapped line must outlive this port.
    explicit RecordingPort(FdPortIo& line) : line_(line) {}
    bool Write(const BYTE* data, DWORD size, DWORD* written) override {
        return line_.Write(data, size, written);
    }
    bool Read(BYTE* data, DWORD size, DWORD* read) override { return line_.Read(data, size, read); }
    void PurgeInput() override { line_.PurgeInput(); }
    DWORD InputWaiting() override { return line_.InputWaiting(); }
    void Count(const ExchangeReport& report) override { reports.push_back(report); }
    // Copies the bytes, so the caller's buffer need only live for the call. A size of 0 records an
    // empty frame, which is how a silent slave shows up.
    void LogFrame(bool sent, const BYTE* data, DWORD size) override {
        frames.push_back({sent, std::vector<BYTE>(data, data + size)});
    }

    std::vector<ExchangeReport> reports;
    std::vector<std::pair<bool, std::vector<BYTE>>> frames;

private:
    FdPortIo& line_;
};

TEST(ModbusDiagnostics, EachExchangeIsCountedByHowItEnded) {
    const std::vector<BYTE> request = WithCrc({0x01, 0x03, 0x01, 0x00, 0x00, 0x01});
    std::vector<BYTE> badCrc = WithCrc({0x01, 0x03, 0x02, 0x00, 0x2A});
    // Inverting the last byte breaks the high half of the CRC and leaves the length and payload
    // right, so the checksum alone can give the frame away.
    badCrc.back() ^= 0xFF;
    struct Case {
        const char* name;
        std::vector<BYTE> response;
        ExchangeResult result;
        const char* error;  // part of the failure's text
    };
    const Case cases[] = {
        {"answer", WithCrc({0x01, 0x03, 0x02, 0x00, 0x2A}), ExchangeResult::Answer, ""},
        {"checksum", badCrc, ExchangeResult::Checksum, "checksum error"},
        {"silent", {}, ExchangeResult::Timeout, "no answer"},
        {"half", {0x01, 0x03, 0x02}, ExchangeResult::Timeout, "incomplete answer"},
        {"exception", WithCrc({0x01, 0x83, 0x02}), ExchangeResult::Exception,
         "exception 2 (illegal data address)"},
        {"foreign", WithCrc({0x05, 0x03, 0x02, 0x00, 0x2A}), ExchangeResult::Other,
         "answer does not match the request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tx::test::PtyPair pty;
        ASSERT_TRUE(pty.ok());
        FdPortIo line(pty.a(), 150);
        FdPortIo slave(pty.b(), 2000);
        ASSERT_TRUE(line.ok() && slave.ok());
        // Plays the slave for one exchange: it answers after a complete request has come in, and
        // for the silent case it reads the request and writes nothing.
        std::thread responder([&] {
            std::vector<BYTE> got(request.size());
            DWORD n = 0;
            slave.Read(got.data(), static_cast<DWORD>(got.size()), &n);
            DWORD written = 0;
            if (n == got.size() && !c.response.empty()) {
                slave.Write(c.response.data(), static_cast<DWORD>(c.response.size()), &written);
            }
        });
        RecordingPort port(line);
        port.lineSuspect = false;
        Frame frame;
        BuildReadRequest(1, *FindArea(9), 0, 1, frame);
        Exchange(port, frame);
        // Joined before the first assertion below, because a failing ASSERT returns at once and
        // destroying a thread that is still joinable ends the process.
        responder.join();

        ASSERT_EQ(port.reports.size(), 1u);
        const ExchangeReport& report = port.reports[0];
        EXPECT_EQ(report.station, 1);
        EXPECT_EQ(report.result, c.result);
        EXPECT_NE(report.error.find(c.error), std::string::npos) << report.error;
        // The search above finds an empty text in any string, so it proves nothing for a good
        // answer. The error is therefore checked for emptiness here.
        if (c.result == ExchangeResult::Answer) {
            EXPECT_TRUE(report.error.empty());
            EXPECT_GT(report.responseMicros, 0u);
        }
        // The frame log sees the request as sent and the response as it arrived.
        ASSERT_EQ(port.frames.size(), 2u);
        EXPECT_TRUE(port.frames[0].first);
        EXPECT_EQ(Hex(port.frames[0].second), Hex(request));
        EXPECT_FALSE(port.frames[1].first);
        EXPECT_EQ(Hex(port.frames[1].second), Hex(c.response));
    }
}

// Station 1 gets five reports, two of them answers, so its total time is 4000 + 6000 = 10000 while
// the last time stays 6000 despite the failures that follow. The error text is that of the latest
// failure. Station 2's exception must not leak into station 1's record.
TEST(ModbusDiagnostics, CountersAddUpPerStationAndAreTakenOnce) {
    StationCounters counters;
    counters.Count({1, ExchangeResult::Answer, 4000, {}});
    counters.Count({1, ExchangeResult::Answer, 6000, {}});
    counters.Count({1, ExchangeResult::Timeout, 0, "no answer"});
    counters.Count({1, ExchangeResult::Checksum, 0, "checksum error"});
    counters.Count({2, ExchangeResult::Exception, 0, "exception 6"});
    counters.Count({1, ExchangeResult::Other, 0, "answer followed by more bytes"});

    ExchangeStatistics one{};
    one.Size = sizeof one;
    ASSERT_TRUE(counters.Take(1, one));
    EXPECT_EQ(one.Requests, 5u);
    EXPECT_EQ(one.Answers, 2u);
    EXPECT_EQ(one.Timeouts, 1u);
    EXPECT_EQ(one.CrcErrors, 1u);
    EXPECT_EQ(one.Exceptions, 0u);
    EXPECT_EQ(one.OtherErrors, 1u);
    EXPECT_EQ(one.LastResponseMicros, 6000u);
    EXPECT_EQ(one.ResponseMicrosTotal, 10000u);
    EXPECT_STREQ(one.LastError, "answer followed by more bytes");

    ExchangeStatistics again{};
    again.Size = sizeof again;
    // Taking a station's counts also clears them, so a second take with nothing counted in between
    // reports false and leaves the record at zero.
    EXPECT_FALSE(counters.Take(1, again));
    EXPECT_EQ(again.Requests, 0u);
    ExchangeStatistics two{};
    two.Size = sizeof two;
    ASSERT_TRUE(counters.Take(2, two));
    EXPECT_EQ(two.Exceptions, 1u);
    EXPECT_STREQ(two.LastError, "exception 6");

    // A text longer than the record's field is cut, never overrun.
    counters.Count({3, ExchangeResult::Other, 0, std::string(300, 'x')});
    ExchangeStatistics three{};
    three.Size = sizeof three;
    ASSERT_TRUE(counters.Take(3, three));
    // One byte of the field is kept for the terminating zero. The 300 characters must stay longer
    // than the field for this to test the cut.
    EXPECT_EQ(std::string(three.LastError), std::string(sizeof three.LastError - 1, 'x'));
}

// The built plug-in with its diagnostics exports, on the line of a fault-injecting responder.
class PluginDiagnostics : public ::testing::Test {
protected:
    // The responder comes first because the port is opened on its device path. A failing ASSERT
    // leaves this helper but not the calling test, so members may still be null when TearDown
    // runs.
    void Start(const std::string& script) {
        responder_ = std::make_unique<FaultResponder>(script);
        ASSERT_TRUE(responder_->ok());
        responder_->SetRegisters(0x100, {42});
        port_ = std::make_unique<PluginPort>(PluginPath(), responder_->devicePath(), 19200, 150);
        ASSERT_TRUE(port_->ok()) << port_->error();
        // Opening a library that is already loaded yields the same instance with its reference
        // count raised, so these two exports work on the same state as the read function held by
        // port_.
        module_ = dlopen(PluginPath().c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module_, nullptr);
        take_ = reinterpret_cast<TakeStatisticsFn>(dlsym(module_, "TakeStatistics"));
        setLog_ = reinterpret_cast<SetFrameLogFn>(dlsym(module_, "SetFrameLog"));
        ASSERT_TRUE(take_ && setLog_);
        // A port block of an earlier test may have lain at the same address.
        Take(1);
        setLog_(&port_->block, nullptr, 0);
    }
    // The log is switched off while both the port block and the library still exist, and the
    // library is closed last because setLog_ points into it. The checks cover a Start that gave up
    // halfway.
    void TearDown() override {
        if (setLog_ && port_) {
            setLog_(&port_->block, nullptr, 0);
        }
        port_.reset();
        if (module_ != nullptr) {
            dlclose(module_);
        }
    }
    // Reads one register, so each call makes one exchange and uses up one step of the responder's
    // script. No update callback is passed.
    int Read(DWORD station = 1) {
        TagSet tags({MakeTagRecord(9, 0, VT_I2)});
        DeviceRecord device = MakeDevice(station, true);
        return port_->readTags(&port_->block, &device, tags.list(), nullptr);
    }
    std::pair<HRESULT, ExchangeStatistics> Take(DWORD station) {
        ExchangeStatistics stats{};
        // The caller states the record's size before the call; a size that is too small is refused
        // with E_INVALIDARG.
        stats.Size = sizeof stats;
        DeviceRecord device = MakeDevice(station, true);
        const HRESULT hr = take_(&port_->block, &device, &stats);
        return {hr, stats};
    }

    std::unique_ptr<FaultResponder> responder_;
    std::unique_ptr<PluginPort> port_;
    void* module_ = nullptr;
    TakeStatisticsFn take_ = nullptr;
    SetFrameLogFn setLog_ = nullptr;
    tx::test::TempDir dir_;
};

TEST_F(PluginDiagnostics, CountsAreHandedOverOncePerStation) {
    Start("ok,silent,exception:6");
    Read();
    Read();
    Read();
    auto [hr, stats] = Take(1);
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(stats.Requests, 3u);
    EXPECT_EQ(stats.Answers, 1u);
    EXPECT_EQ(stats.Timeouts, 1u);
    EXPECT_EQ(stats.Exceptions, 1u);
    EXPECT_EQ(stats.CrcErrors + stats.OtherErrors, 0u);
    EXPECT_GT(stats.LastResponseMicros, 0u);
    // Only one of the three reads was answered, so the total and the last response time must be
    // the same number.
    EXPECT_EQ(stats.ResponseMicrosTotal, stats.LastResponseMicros);
    EXPECT_NE(std::string(stats.LastError).find("exception 6 (server device busy)"),
              std::string::npos)
        << stats.LastError;
    // S_FALSE also passes SUCCEEDED, so the exact code is compared. Station 1 was emptied by the
    // take above, and station 2 was never polled.
    EXPECT_EQ(Take(1).first, S_FALSE);
    EXPECT_EQ(Take(2).first, S_FALSE);

    ExchangeStatistics small{};
    small.Size = 40;
    DeviceRecord device = MakeDevice(1, true);
    EXPECT_EQ(take_(&port_->block, &device, &small), E_INVALIDARG);
    EXPECT_EQ(take_(nullptr, &device, &small), E_INVALIDARG);
}

TEST_F(PluginDiagnostics, FrameLogHoldsAKnownExchangeInHexBothWays) {
    Start("");
    const std::string path = dir_.file("line.log");
    ASSERT_EQ(setLog_(&port_->block, path.c_str(), 0), S_OK);
    ASSERT_EQ(Read(), 1);
    ASSERT_EQ(setLog_(&port_->block, nullptr, 0), S_OK);
    Read();  // not logged any more

    const std::vector<std::string> lines = Lines(path);
    // Two reads were made but only the first fell between switching the log on and off, which
    // leaves one TX and one RX line.
    ASSERT_EQ(lines.size(), 2u);
    const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )";
    const std::string tx = Hex(WithCrc({0x01, 0x03, 0x01, 0x00, 0x00, 0x01}));
    const std::string rx = Hex(WithCrc({0x01, 0x03, 0x02, 0x00, 0x2A}));
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamp + "TX " + tx))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(stamp + "RX " + rx))) << lines[1];
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A symbolic link is never followed: the file it names stays as it was.
    const std::string target = dir_.file("target");
    std::ofstream(target) << "keep\n";
    const std::string link = dir_.file("link.log");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_TRUE(FAILED(setLog_(&port_->block, link.c_str(), 0)));
    Read();
    EXPECT_EQ(Lines(target), std::vector<std::string>{"keep"});
}

TEST(ModbusFrameLog, RotatesBeforeTheCapAndKeepsWholeLines) {
    tx::test::TempDir dir;
    const std::string path = dir.file("frames.log");
    const BYTE frame[8] = {0x01, 0x03, 0x01, 0x00, 0x00, 0x01, 0x85, 0xF6};
    // This length includes the newline. The time stamp has a fixed width and TX and RX are equally
    // long, so it holds for all lines written in this test.
    const size_t lineSize = FrameLog::FormatLine(true, frame, 8, 0).size();
    {
        // The inner scope destroys the log before the files are read back.
        FrameLog log;
        ASSERT_TRUE(log.Open(path, 100));  // raised to the smallest cap
        for (int i = 0; i < 300; ++i) {
            // The stamp grows by one microsecond per frame, which makes the lines distinct. Even
            // frames are sent and odd ones received, so the last, number 299, is an RX line.
            log.Write(i % 2 == 0, frame, 8, 1700000000000000ull + static_cast<uint64_t>(i));
        }
    }
    const std::vector<std::string> current = Lines(path);
    const std::vector<std::string> rotated = Lines(path + ".1");
    // Only whole lines fit. If a file held 74 lines, 300 frames would fill four files and leave 4
    // in the current one, with the latest full file as ".1". The count of 300 must not be a
    // multiple of perFile, or the current file would not hold the remainder.
    const size_t perFile = FrameLog::kMinCap / lineSize;
    EXPECT_EQ(rotated.size(), perFile);
    EXPECT_EQ(current.size(), 300 % perFile);
    for (const std::string& line : current) {
        EXPECT_EQ(line.size() + 1, lineSize) << line;
    }
    // The newest frame is the last line of the current file.
    EXPECT_EQ(current.back(),
              FrameLog::FormatLine(false, frame, 8, 1700000000000299ull).substr(0, lineSize - 1));

    // Reopening appends and counts what the file already holds toward the cap.
    FrameLog again;
    ASSERT_TRUE(again.Open(path, FrameLog::kMinCap));
    const size_t room = perFile - current.size();
    // The first `room` writes fill the file up and the extra one forces the rotation. Had the log
    // counted from zero on reopening, all lines would have stayed in one file.
    for (size_t i = 0; i < room + 1; ++i) {
        again.Write(true, frame, 8, 0);
    }
    // The log is still open here, so a line has to reach the file during Write itself.
    EXPECT_EQ(Lines(path).size(), 1u);
    EXPECT_EQ(Lines(path + ".1").size(), perFile);
}

// A null pointer with size 0 is valid input and gives a placeholder instead of a bare RX. The
// stamp counts microseconds since the Unix epoch, so 1000000 is one second past it.
TEST(ModbusFrameLog, AnswerThatNeverCameIsLoggedAsNothing) {
    EXPECT_EQ(FrameLog::FormatLine(false, nullptr, 0, 1000000ull),
              "1970-01-01T00:00:01.000000Z RX (nothing)\n");
}

}  // namespace
