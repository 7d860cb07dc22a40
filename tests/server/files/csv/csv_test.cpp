/*
 * Exercises the CSV exchange from end to end: sample documents are exported to files, files or
 * literal text are imported into fresh documents, and the resulting model is compared field by
 * field or as a dump. The fixture installs the protocol definitions and a recording publisher
 * before a test body and removes both afterwards. An export runs on a worker thread, so a test has
 * to wait for it before it reads the file. The later tests hold or probe ModelLock and a device's
 * I/O lock to fix the moment at which the worker or the importer is stopped.
 */
#include "server/files/csv/csv_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/types/codepage.h"
#include "tests/server/files/project/project_fixture.h"

namespace {

using namespace files_test;
using tx::test::TempDir;
using namespace std::chrono_literals;

// The text as UTF-16 little-endian with a byte-order mark.
std::string Utf16File(const std::string& text) {
    // Converts through the multi-byte code page, so a test that uses another one must select it
    // before calling this.
    std::u16string wide = MultiByteToWide(text);
    std::string bytes = "\xFF\xFE";
    for (char16_t c : wide) {
        // Low byte first, then high: u'A' (0x0041) becomes 41 00. Each half of a surrogate pair is
        // written as a unit of its own.
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

// The fixture's publisher that also records each republished tag's type and writable flag.
class RepublishingPublisher : public RecordingPublisher {
public:
    // Copies the type and flag as they are at the time of the call, so later changes to the tag do
    // not alter the record.
    void Republish(OTag& tag) override {
        std::lock_guard guard(lock);
        republished.emplace_back(tag.TypeID, tag.Writable);
    }
    // Guards `republished`: an import on another thread can append to it, so the reader takes this
    // lock too.
    std::mutex lock;
    std::vector<std::pair<VARTYPE, BOOL>> republished;
};

// Polls `done` until it holds or `bound` has passed.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    // The steady clock keeps the deadline independent of changes to the system time.
    auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        // Checked only after `done` has failed, so a condition that already holds succeeds even
        // with a bound of zero. A call to `done` that blocks is not cut short.
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Shared set-up for the tests. Documents and exchanges are locals of the test bodies, so they are
// destroyed before TearDown runs, while the publisher and the definitions are still in place.
class CsvTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallDefinitions();
        model_services::SetPublisher(&publisher);
    }
    void TearDown() override {
        // The publisher is a member of the fixture, so the global pointer to it must be cleared
        // before the fixture is destroyed.
        model_services::SetPublisher(nullptr);
        ProtocolRegistry::Instance().Clear();
    }

    // Exports `doc` to a new file and returns its path once the worker has ended. The checks are
    // EXPECT, not ASSERT, since ASSERT cannot be used in a function that returns a value; after a
    // failure the path still comes back and the caller's comparison fails as well.
    std::string Export(CDoc& doc) {
        CsvExchange csv(doc, &prompt);
        std::string path = dir.file("out" + std::to_string(count++) + ".csv");
        EXPECT_TRUE(csv.StartExport(path));
        EXPECT_TRUE(csv.WaitForExport(10000));
        EXPECT_TRUE(csv.LastExportSucceeded());
        EXPECT_FALSE(csv.ExportRunning());
        return path;
    }

    // Writes `text` to a new file and imports that. Each call has its own exchange, so no last
    // path carries over, and the result is returned for the caller to assert on.
    bool Import(CDoc& doc, const std::string& text) {
        CsvExchange csv(doc, &prompt);
        return csv.Import(dir.write("in" + std::to_string(count++) + ".csv", text));
    }

    RepublishingPublisher publisher;
    RecordingPrompt prompt;
    TempDir dir;
    // Numbers the files of both helpers, so a second export or import in one test never overwrites
    // an earlier file.
    int count = 0;
};

TEST_F(CsvTest, ExportWritesTheRecordFormats) {
    CDoc doc;
    BuildSample(doc);
    std::string text = ReadAll(Export(doc));
    // Fields are not quoted or escaped. Line1's parameter "Com:3,19200,8,N,1" therefore spreads
    // over five fields, and the transport number 0 and the port COM3: come after it. Quotes and
    // angle brackets in a description go out unchanged. Channels come first and each device
    // precedes its tags, so an importer reading downwards already knows the owner of each record.
    const char* const lines[] = {
        "[Channel],Line1,Serial Proto,Com:3,19200,8,N,1,0,COM3:,19200,7,2,2,0,250,1,12,3",
        "[Channel],Net1,Net Proto,udp,1,192.168.1.20,1502,750",
        "[DEVICE],Boiler1,Line1,17,1000,0,1,0",
        "[TAG],Boiler1.Run,,Coil,1,0,VT_BOOL,11,1,5,0,1,Random,,0,0,1000,0,10,",
        "[TAG],Boiler1.Temp,Water temperature,Holding,4,1,VT_R4,4,2,100,3,2,Ramp,Custom,128,-5.25,"
        "27648.5,0.125,1234567.25,degC",
        "[TAG],Boiler1.Inputs.Level,<\"level\" & 'more'>,Holding,4,0,VT_I2,2,1,7,0,1,Sine,,0,0,"
        "1000,0,10,",
        "[TAG],Boiler1.Inputs.Deep.Flag,,Coil,1,0,VT_BOOL,11,0,0,0,1,Sine,,0,0,1000,0,10,",
        "[DEVICE],Pump,Net1,3,500,1,0,1",
        "[TAG],Pump.Speed,,Mem,7,0,VT_I4,3,2,40,0,1,Sine,,0,0,1000,0,10,",
    };
    // Every line ends in CR LF, the last one included. Comparing the whole text also catches extra
    // records and a wrong order.
    std::string expected;
    for (const char* line : lines)
        expected += std::string(line) + "\r\n";
    EXPECT_EQ(text, expected);
}

TEST_F(CsvTest, ExportThenImportIntoAnEmptyProjectRecreatesIt) {
    CDoc source;
    BuildSample(source);
    std::string path = Export(source);
    // Only tag records carry group names, in the tag's dotted path, so a group without tags leaves
    // no trace in the file and must be left out of the expected dump.
    std::string expected = Dump(source, /*withEmptyGroups=*/false);

    CDoc target;
    CsvExchange csv(target, &prompt);
    ASSERT_TRUE(csv.Import(path));
    EXPECT_EQ(Dump(target), expected);  // the group without tags is not recreated
    EXPECT_TRUE(prompt.ids.empty());
    EXPECT_EQ(target.CurrentDriver, target.Drivers().front().get());
    // An ASSERT that fails in here leaves only the lambda, not the test.
    target.Root.ForEachTag([](OTag& t) {
        EXPECT_NE(t.TagHandle, 0u) << t.Name();  // published
        ASSERT_NE(t.DataTypeDefinition, nullptr);
        EXPECT_EQ(t.Value.vt, t.TypeID);
    });
    EXPECT_EQ(TagTotal.Get(), 10);  // five in each document

    // The definitions keep their own types: the UDP driver went out as transport 1.
    EXPECT_EQ(ProtocolRegistry::Instance().Find("Net Proto")->DriverType, DRIVER_UDP);
    EXPECT_NE(ReadAll(path).find("[Channel],Net1,Net Proto,udp,1,"), std::string::npos);
}

TEST_F(CsvTest, ImportingTwiceAddsNothingAndOverwritesTagSettings) {
    CDoc source;
    BuildSample(source);
    std::string path = Export(source);

    CDoc target;
    CsvExchange csv(target, &prompt);
    ASSERT_TRUE(csv.Import(path));
    std::string first = Dump(target);
    LONG total = TagTotal.Get();
    // These pointers are used again after the second import, which relies on the import updating
    // the existing tag in place instead of replacing it.
    OTag* temp = target.FindDevice("Boiler1")->FindTag("Temp");
    const DataTypeDef* binding = temp->DataTypeDefinition;
    DWORD handle = temp->TagHandle;
    // The next edits differ from the file on purpose. The second import must undo the two on the
    // tag but keep the device address 99, although the file says 3.
    temp->Description = "edited";
    temp->MaxRawRange = 1.0;
    static_cast<ODevice*>(target.FindDevice("Pump"))->Address = 99;

    ASSERT_TRUE(csv.Import(path));
    EXPECT_EQ(TagTotal.Get(), total);
    EXPECT_EQ(target.Drivers().size(), 2u);
    EXPECT_EQ(target.Devices().size(), 2u);
    EXPECT_EQ(temp->Description, "Water temperature");
    EXPECT_EQ(temp->MaxRawRange, 27648.5);
    // Binding and publication stay; device settings are not changed by a second record.
    EXPECT_EQ(temp->DataTypeDefinition, binding);
    EXPECT_EQ(temp->TagHandle, handle);
    EXPECT_EQ(target.FindDevice("Pump")->Address, 99u);
    // Boiler1 is the only device on this driver. Reading its record again must not count it twice.
    EXPECT_EQ(target.Drivers()[0]->UseCount, 1);
    EXPECT_EQ(target.Selection, target.FindDevice("Pump"));
}

TEST_F(CsvTest, MergeRulesOfRecords) {
    CDoc doc;
    const std::string file =
        "Kind,Name\r\n"
        "\r\n"
        "[channel],Lower,Serial Proto,p,0\r\n"              // keyword letter case counts
        "[Channel],Lost,Removed Proto,p,1,1.2.3.4,1,1\r\n"  // no definition: not added
        "[Channel],Drv,serial proto,p,0,COM4:,4800,8,0,1,0,300,0,10,0\r\n"
        "[Channel],DRV,Net Proto,p,1,1.2.3.4,1,1\r\n"  // duplicate name
        "[DEVICE],Dev,drv,5,600,1,0,1\r\n"             // driver name without case
        "[DEVICE],Orphan,NoSuchDriver,1,1,1,1,1\r\n"
        "[TAG],dev.Wrong,,Coil,1,1,VT_BOOL,11,1,1,0,1,Sine,,0,0,1,0,1,\r\n"  // device case
        "[TAG],NoDot,,Coil\r\n"
        "[TAG],Nobody.T,,Coil\r\n"
        "[TAG],Dev.A.B.T1,desc,Holding,4,1,VT_R4,4,2,9,0,1,Ramp,custom,0,0,2,0,4,m\r\n"
        "[TAG],Dev.A.T2,,Unknown,3,0,Nothing,2,1,1,0,1,Other,,0,0,1,0,1,\r\n"
        "[TAG],Dev.Short\r\n";
    ASSERT_TRUE(Import(doc, file));
    // Only "Drv" survives: "[channel]" is not a known keyword, "Lost" has no definition, and "DRV"
    // equals "Drv" when case is ignored.
    ASSERT_EQ(doc.Drivers().size(), 1u);
    const ODriver& drv = *doc.Drivers().front();
    EXPECT_EQ(drv.DriverName, "Drv");
    EXPECT_EQ(drv.Protocol, ProtocolRegistry::Instance().Find("Serial Proto"));
    EXPECT_EQ(drv.Serial.PortName, "COM4:");
    EXPECT_EQ(drv.Serial.BaudRate, 4800u);
    // The record reads COM4:,4800,8,0,1,0,300. Parity is the 1 between two zeros, so a shift by
    // one field would show here.
    EXPECT_EQ(drv.Serial.Parity, 1);
    EXPECT_EQ(drv.Serial.TimeOut, 300u);
    EXPECT_EQ(drv.Serial.Block.ComNum, 10u);
    EXPECT_EQ(drv.UseCount, 1);
    // "Orphan" is dropped because its driver does not exist. "Dev" finds "Drv" although its record
    // spells it "drv".
    ASSERT_EQ(doc.Devices().size(), 1u);
    auto* dev = static_cast<ODevice*>(doc.Devices().front().get());
    EXPECT_EQ(dev->Driver, &drv);
    EXPECT_EQ(dev->Address, 5u);
    EXPECT_EQ(dev->TimeOut, 600u);
    EXPECT_TRUE(dev->IsPacket);
    EXPECT_TRUE(dev->IsSimulate);

    EXPECT_TRUE(dev->Tags().size() == 1u);  // only "Short"
    // The import created the groups from the path: "Dev.A.B.T1" makes A and, inside it, B. The
    // later record "Dev.A.T2" lands in this same A.
    OTagGroup* a = dev->FindGroup("A");
    ASSERT_NE(a, nullptr);
    OTag* t1 = a->FindGroup("B")->FindTag("T1");
    ASSERT_NE(t1, nullptr);
    EXPECT_EQ(t1->SimType, 1u);
    EXPECT_TRUE(t1->EnableProcessing);  // "Custom" without case
    EXPECT_EQ(t1->MaxEngRange, 4.0);
    EXPECT_EQ(t1->Unit, "m");
    EXPECT_EQ(t1->DataTypeDefinition->VT_Type, "VT_R4");
    EXPECT_EQ(t1->Value.vt, VT_R4);
    // Unknown register: the last one; unknown type: its first; fields from the file.
    OTag* t2 = a->FindTag("T2");
    ASSERT_NE(t2, nullptr);
    // The text "Other" gives 2, the same value as the missing field of "Short" further down;
    // "Ramp" gave 1.
    EXPECT_EQ(t2->SimType, 2u);
    EXPECT_EQ(t2->RegisterDefinition->RegName, "Holding");
    EXPECT_EQ(t2->DataTypeDefinition->VT_Type, "VT_I2");
    EXPECT_EQ(t2->RegName, "Unknown");
    EXPECT_EQ(t2->RegID, 3);
    // Missing fields read as empty text and 0.
    OTag* shortTag = dev->FindTag("Short");
    EXPECT_EQ(shortTag->MaxRawRange, 0.0);
    EXPECT_EQ(shortTag->TypeID, 0);
    EXPECT_EQ(shortTag->SimType, 2u);
    EXPECT_TRUE(prompt.ids.empty());
}

// Without quoting, "hot, cold" becomes two fields and everything after it moves one place to the
// right. The register name receives " cold" with its space kept, and the numeric fields that
// receive "Holding" and "VT_R4" read as 0. The unit becomes "4", and the final "m" is left over.
TEST_F(CsvTest, CommaInDescriptionShiftsTheFollowingFields) {
    CDoc doc;
    ASSERT_TRUE(Import(doc,
                       "[Channel],Drv,Serial Proto,p,0,COM1:,9600,8,0,0,0,100,0,10,0\n"
                       "[DEVICE],Dev,Drv,1,500,1,0,0\n"
                       "[TAG],Dev.T,hot, cold,Holding,4,1,VT_R4,4,2,9,0,1,Ramp,,0,0,2,0,4,m\n"));
    OTag* t = doc.FindDevice("Dev")->FindTag("T");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Description, "hot");
    EXPECT_EQ(t->RegName, " cold");
    EXPECT_EQ(t->RegID, 0);  // "Holding"
    EXPECT_EQ(t->DataType, "1");
    EXPECT_EQ(t->TypeID, 0);  // "VT_R4"
    EXPECT_EQ(t->Unit, "4");
}

// The parameter is free text that may contain commas, so its end cannot be found by counting
// fields from the left. In record S it covers four fields, in N two and in P one; the transport
// number and link settings must be found behind it each time.
TEST_F(CsvTest, DriverParameterWithCommasKeepsTheLinkSettings) {
    CDoc doc;
    ASSERT_TRUE(Import(doc,
                       "[Channel],S,Serial Proto,Com:2,4800,E,2,0,COM2:,4800,8,2,2,1,200,0,10,0\n"
                       "[Channel],N,Net Proto,ip,port,1,10.0.0.9,1502,70\n"
                       "[Channel],P,Net Proto,plain,1,10.0.0.8,1503,80\n"));
    ASSERT_EQ(doc.Drivers().size(), 3u);
    const ODriver& s = *doc.FindDriver("S");
    EXPECT_EQ(s.Parameter, "Com:2,4800,E,2");
    EXPECT_EQ(s.Serial.PortName, "COM2:");
    EXPECT_EQ(s.Serial.BaudRate, 4800u);
    EXPECT_EQ(s.Serial.StopBit, 2);
    EXPECT_EQ(s.Serial.FlowControl, 1u);
    EXPECT_EQ(s.Serial.TimeOut, 200u);
    const ODriver& n = *doc.FindDriver("N");
    EXPECT_EQ(n.Parameter, "ip,port");
    EXPECT_EQ(n.Net.IP, "10.0.0.9");
    EXPECT_EQ(n.Net.Port, 1502u);
    EXPECT_EQ(n.Net.TimeOut, 70u);
    EXPECT_EQ(doc.FindDriver("P")->Net.Port, 1503u);
}

// A spreadsheet saves every row padded with empty fields to the width of its widest one (the
// tag records' 20 or more). Each record must import as it does unpadded.
TEST_F(CsvTest, RowsPaddedWithEmptyFieldsImportAsTheUnpaddedRows) {
    // The records include cases where padding could be confused with data: links ending in 0, and
    // "host,0", whose own 0 stands just before the real transport number 1.
    const char* const records[] = {
        "[Channel],Plain,Serial Proto,p,0,COM1:,9600,8,0,0,0,250,0,10,2",
        "[Channel],Odd,Serial Proto,p,0,COM2:,4800,7,2,2,1,300,1,12,0",
        "[Channel],Commas,Serial Proto,Com:3,9600,8,N,1,0,COM3:,19200,7,2,0,1,350,1,12,3",
        "[Channel],Net,Net Proto,ip,1,10.0.0.9,1502,70",
        "[Channel],NetZero,Net Proto,ip,1,10.0.0.7,1504,0",
        "[Channel],NetCommas,Net Proto,host,0,1,10.0.0.8,1503,80",
        "[DEVICE],Dev,Plain,5,600,1,0,1",
        "[DEVICE],Far,NetCommas,7,900,0,1,0",
        "[TAG],Dev.A.T,desc,Holding,4,1,VT_R4,4,2,9,0,1,Ramp,Custom,0,0,2,0,4,m",
    };
    // Builds the file with each record padded to `width` fields. A width of 0 adds nothing. At 20
    // the eight-field Dev record gains twelve commas, while the tag record, which already has 20
    // fields, stays as it is.
    auto file = [&](size_t width) {
        std::string text;
        for (const char* record : records) {
            std::vector<std::string_view> fields = SplitCsvLine(record);
            text += record;
            for (size_t i = fields.size(); i < width; ++i)
                text += ',';
            text += "\r\n";
        }
        return text;
    };
    CDoc plain;
    ASSERT_TRUE(Import(plain, file(0)));
    const std::string expected = Dump(plain);
    // Equal dumps alone would also result if both forms were misread in the same way, so the
    // unpadded import is first checked against fixed values.
    const ODriver& driver = *plain.FindDriver("Plain");
    EXPECT_EQ(driver.Serial.PortName, "COM1:");
    EXPECT_EQ(driver.Serial.BaudRate, 9600u);
    EXPECT_EQ(driver.Serial.Parity, 0);
    EXPECT_EQ(driver.Serial.Block.Ports, 2u);
    EXPECT_EQ(plain.FindDriver("Commas")->Parameter, "Com:3,9600,8,N,1");
    EXPECT_EQ(plain.FindDriver("NetCommas")->Parameter, "host,0");
    EXPECT_EQ(plain.FindDriver("NetZero")->Net.Port, 1504u);
    ASSERT_EQ(plain.Devices().size(), 2u);
    // 20 is the tag record's own width; 21 and 26 pad that record as well.
    for (size_t width : {20, 21, 26}) {
        CDoc padded;
        ASSERT_TRUE(Import(padded, file(width)));
        EXPECT_EQ(Dump(padded), expected) << width << " fields";
    }
}

TEST_F(CsvTest, Utf16FileWithByteOrderMarkImportsLikeThePlainFile) {
    CDoc source;
    BuildSample(source);
    // A GBK name, so that the conversion to the code page shows.
    SetProcessAnsiCodePage(CP_GBK);
    // The code page has to be set before this conversion, because the description is stored as
    // bytes in that page.
    source.FindDevice("Pump")->FindTag("Speed")->Description = WideToMultiByte(u"转速");
    std::string plain = ReadAll(Export(source));

    CDoc a, b;
    ASSERT_TRUE(Import(a, plain));
    ASSERT_TRUE(Import(b, Utf16File(plain)));
    EXPECT_EQ(Dump(b), Dump(a));
    EXPECT_EQ(b.FindDevice("Pump")->FindTag("Speed")->Description, WideToMultiByte(u"转速"));

    // Line ends CR, LF and CR LF all end a line.
    std::vector<std::string> lines = CsvLines("a\rb\nc\r\nd");
    // CR LF counts as one line end; otherwise an empty line would appear between "c" and "d".
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(CsvLines(Utf16File("a\rb\nc\r\nd")), lines);
    // The comma at the end opens a fourth, empty field: "a", "", "b", "".
    EXPECT_EQ(SplitCsvLine("a,,b,").size(), 4u);
    // The code page belongs to the whole process, so it is set to UTF-8 for the tests that follow.
    SetProcessAnsiCodePage(CP_UTF8);
}

TEST_F(CsvTest, FailuresAreShownAndChangeNothing) {
    CDoc doc;
    CsvExchange csv(doc, &prompt);
    EXPECT_FALSE(csv.Import(dir.file("missing.csv")));
    ASSERT_EQ(prompt.Ids(), std::vector<UINT>{IDS_CSV_OPEN_FAILED});

    BuildSample(doc);
    // A regular file standing where the path needs a directory makes it impossible to create the
    // output.
    std::string blocker = dir.write("file", "x");
    // Starting still succeeds; the failure shows only in the result and the prompt. A true
    // WaitForExport means the export has ended, not that it worked.
    ASSERT_TRUE(csv.StartExport(blocker + "/out.csv"));
    ASSERT_TRUE(csv.WaitForExport(10000));
    EXPECT_FALSE(csv.LastExportSucceeded());
    EXPECT_EQ(prompt.Ids(), (std::vector<UINT>{IDS_CSV_OPEN_FAILED, IDS_CSV_CREATE_FAILED}));
    EXPECT_FALSE(csv.ExportRunning());
}

TEST_F(CsvTest, CommandsUseTheLastPathAndMenuStates) {
    CDoc doc;
    CsvExchange csv(doc, &prompt);
    EXPECT_FALSE(csv.CanExport());
    EXPECT_TRUE(csv.CanImport());
    EXPECT_FALSE(csv.CanReimport());
    int dialogs = 0;
    std::string chosen = dir.file("cmd.csv");
    // Stands for a confirmed file dialog: it fills in the path and returns true. `cancel` returns
    // false, and both count their calls so that the test can tell whether a dialog was shown.
    auto dialog = [&](std::string& path) {
        ++dialogs;
        path = chosen;
        return true;
    };
    auto cancel = [&](std::string&) {
        ++dialogs;
        return false;
    };
    // With no last path yet, re-export falls back to asking, and the cancelled dialog makes it
    // return false.
    EXPECT_FALSE(csv.ReexportCommand(cancel));
    EXPECT_EQ(dialogs, 1);
    BuildSample(doc);
    ASSERT_TRUE(csv.CanExport());
    ASSERT_TRUE(csv.ExportCommand(dialog));
    EXPECT_EQ(csv.LastPath(), chosen);
    ASSERT_TRUE(csv.WaitForExport(10000));
    EXPECT_TRUE(csv.CanReexport());
    ASSERT_TRUE(csv.ReexportCommand(cancel));  // no dialog with a last path
    EXPECT_EQ(dialogs, 2);
    ASSERT_TRUE(csv.WaitForExport(10000));

    // Cleared first, so the flag seen after the re-import can only come from that import.
    doc.SetModifiedFlag(false);
    EXPECT_TRUE(csv.ReimportCommand(cancel));
    EXPECT_EQ(dialogs, 2);
    EXPECT_TRUE(doc.IsModified());

    // A connected client blocks importing, and so does monitoring below.
    publisher.clients = 1;
    EXPECT_FALSE(csv.CanImport());
    publisher.clients = 0;
    doc.Monitoring = TRUE;
    EXPECT_FALSE(csv.CanReimport());
    doc.Monitoring = FALSE;
}

TEST_F(CsvTest, ExportReadsTheModelUnderModelLock) {
    CDoc doc;
    BuildSample(doc);
    CsvExchange csv(doc, &prompt);
    std::string path = dir.file("locked.csv");
    {
        // StartExport must return while its caller holds the lock; only the worker waits for it.
        std::lock_guard guard(ModelLock());
        ASSERT_TRUE(csv.StartExport(path));
        // The worker waits for the lock: no tag record is written meanwhile.
        EXPECT_FALSE(csv.WaitForExport(200));
        EXPECT_TRUE(csv.ExportRunning());
        // An edit made now is seen whole by the export.
        doc.FindDevice("Pump")->FindTag("Speed")->Description = "during";
    }
    ASSERT_TRUE(csv.WaitForExport(10000));
    EXPECT_NE(ReadAll(path).find("[TAG],Pump.Speed,during,"), std::string::npos);

    // Edits racing with exports never hand the worker freed objects.
    for (int i = 0; i < 20; ++i) {
        // There is no wait between rounds, so a start must also be accepted when the previous
        // export may still be running.
        ASSERT_TRUE(csv.StartExport(path));
        std::unique_ptr<OTag> tag = std::make_unique<OTag>();
        tag->SetName("Extra" + std::to_string(i));
        tag->Parent = doc.FindDevice("Pump");
        doc.AddTag(tag, *doc.FindDevice("Pump"));
        doc.Selection = doc.FindDevice("Pump");
        // Looked up again by name for the deletion; the pointer must not be used after DeleteTags.
        std::vector<OTag*> remove{doc.FindDevice("Pump")->FindTag("Extra" + std::to_string(i))};
        doc.DeleteTags(remove);
    }
    ASSERT_TRUE(csv.WaitForExport(10000));
}

// The document's destruction (closing the program, say) while an export of a large project
// runs: the worker stops before the model goes, and the file it had not written yet is left
// as it was.
TEST_F(CsvTest, DestroyingTheDocumentStopsARunningExportFirst) {
    auto doc = std::make_unique<CDoc>();
    BuildSample(*doc);
    OTagGroup* pump = doc->FindDevice("Pump");
    // 40 groups of 1000 tags give 40,000 records, which keeps the worker in the model long enough
    // for the destruction below to fall into its walk.
    for (int g = 0; g < 40; ++g) {
        OTagGroup* group = AddGroup(*pump, ("G" + std::to_string(g)).c_str());
        for (int t = 0; t < 1000; ++t)
            AddTag(*doc, *group, ("T" + std::to_string(t)).c_str(), "Mem", "VT_I4");
    }
    std::string path = dir.write("kept.csv", "the last export\r\n");
    CsvExchange csv(*doc, &prompt);
    ASSERT_TRUE(csv.StartExport(path));
    // The worker is walking the model, which it does under ModelLock.
    ASSERT_TRUE(WaitFor(
        [] {
            // A failed try_lock is taken as the sign that the worker holds the lock. When the lock
            // is obtained instead, it is released at once so that the worker can get in.
            if (!ModelLock().try_lock())
                return true;
            ModelLock().unlock();
            return false;
        },
        10s));
    doc.reset();
    // A wait of 0 gives the worker no more time, so true means it had already ended when the
    // document's destructor returned. The exchange outlives its document here.
    EXPECT_TRUE(csv.WaitForExport(0));
    // Compared inside EXPECT_TRUE so that a failure does not print tens of thousands of lines.
    EXPECT_TRUE(ReadAll(path) == "the last export\r\n") << "the export went on";
    // Being stopped by the document is not reported to the user as a failed export.
    EXPECT_TRUE(prompt.Ids().empty());

    // Destroyed at once, whatever the worker has got to: it has ended when the document goes.
    for (int round = 0; round < 20; ++round) {
        auto small = std::make_unique<CDoc>();
        BuildSample(*small);
        CsvExchange quick(*small, &prompt);
        ASSERT_TRUE(quick.StartExport(dir.file("quick.csv")));
        small.reset();
        EXPECT_TRUE(quick.WaitForExport(0)) << "round " << round;
    }
}

// Exchanges of one document nest: the document's destruction stops the export of each.
TEST_F(CsvTest, NestedExchangesAreAllStoppedWithTheDocument) {
    auto doc = std::make_unique<CDoc>();
    BuildSample(*doc);
    CsvExchange outer(*doc, &prompt);
    {
        CsvExchange inner(*doc, &prompt);
        // Not waited for: `inner` is destroyed at the end of this block, possibly with its export
        // still running.
        ASSERT_TRUE(inner.StartExport(dir.file("inner.csv")));
    }
    // The end of `inner` must leave the document's stop hook in place, because `outer` still
    // depends on it.
    ASSERT_TRUE(static_cast<bool>(doc->StopCsvExport));
    std::string path = dir.file("outer.csv");
    std::optional<CsvExchange> second(std::in_place, *doc, &prompt);
    {
        // Holding the lock keeps both workers from finishing early, so the document is destroyed
        // right after they are let go.
        std::lock_guard guard(ModelLock());
        ASSERT_TRUE(outer.StartExport(path));
        ASSERT_TRUE(second->StartExport(dir.file("second.csv")));
    }
    doc.reset();
    EXPECT_TRUE(outer.WaitForExport(0));
    EXPECT_TRUE(second->WaitForExport(0));
    // Ends the second exchange after its document is gone, so its destructor must manage without
    // the document.
    second.reset();
}

// A re-imported record changes a polled tag: a poll reads the record under the device's I/O
// lock, the active list follows the new address, and the toolkit gets the new type and access.
TEST_F(CsvTest, ReimportChangesATagUnderItsDevicesIoLockAndRepublishesIt) {
    CDoc doc;
    BuildSample(doc);
    ODevice* boiler = doc.FindDevice("Boiler1");
    OTag* temp = boiler->FindTag("Temp");
    OTag* run = boiler->FindTag("Run");
    ASSERT_EQ(temp->TypeID, VT_R4);
    // Temp is activated as Holding 100 and Run as Coil 5. The import turns Temp into Coil 3, so it
    // has to move ahead of Run in the active list.
    boiler->ActivateByClient(*temp);
    boiler->ActivateByClient(*run);
    std::string path = dir.write("retype.csv",
                                 "[TAG],Boiler1.Temp,retyped,Coil,1,0,VT_I2,2,1,3,0,1,Sine,,0,0,"
                                 "1000,0,10,\r\n");
    std::atomic<bool> imported{false};
    std::thread importer;
    {
        // Plays the part of a running poll. The block must end before the join below: the importer
        // waits for this lock, and joining while holding it would never return.
        std::lock_guard poll(boiler->IoLock);
        importer = std::thread([&] {
            CsvExchange csv(doc, &prompt);
            EXPECT_TRUE(csv.Import(path));
            imported = true;
        });
        // Bounded: the import must not finish while the poll holds the lock.
        EXPECT_FALSE(WaitFor([&] { return imported.load(); }, 300ms));
        // The fields are still the old ones, so the import has not changed part of the record
        // before getting the lock.
        EXPECT_EQ(temp->TypeID, VT_R4);
        EXPECT_EQ(temp->Description, "Water temperature");
    }
    importer.join();
    EXPECT_EQ(temp->TypeID, VT_I2);
    EXPECT_EQ(temp->RegID, 1);
    EXPECT_EQ(temp->Addr, 3);
    std::lock_guard guard(publisher.lock);
    // Exactly one entry: the file holds no record for Run, and Temp is reported with its new type
    // and its write access removed.
    EXPECT_EQ(publisher.republished, (std::vector<std::pair<VARTYPE, BOOL>>{{VT_I2, FALSE}}));
    // Held while the active list is copied, so the comparison works on a stable snapshot.
    std::lock_guard active(boiler->ActiveLock);
    std::vector<OTag*> order(boiler->ActiveTags().begin(), boiler->ActiveTags().end());
    EXPECT_EQ(order, (std::vector<OTag*>{temp, run}));  // Coil 3 before Coil 5
}

TEST_F(CsvTest, WaitForExportKeepsPumpingMessages) {
    CDoc doc;
    BuildSample(doc);
    CsvExchange csv(doc, &prompt);
    int pumped = 0;
    {
        // While this thread holds the lock the worker cannot finish, so the first wait has to run
        // until its limit. That gives the callback a chance to be called however fast the export
        // is.
        std::lock_guard guard(ModelLock());
        ASSERT_TRUE(csv.StartExport(dir.file("pump.csv")));
        EXPECT_FALSE(csv.WaitForExport(100, [&] { ++pumped; }));
    }
    EXPECT_TRUE(csv.WaitForExport(10000, [&] { ++pumped; }));
    EXPECT_GT(pumped, 0);
}

}  // namespace
