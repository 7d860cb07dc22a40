// CSV import against the real toolkit: what an OPC client's item sees of a re-imported tag.
#include <gtest/gtest.h>

#include "platform/registry/registry.h"
#include "platform/types/codepage.h"
#include "server/files/csv/csv_file.h"
#include "server/io/engine.h"
#include "server/opc/bridge.h"
#include "tests/server/files/project/project_fixture.h"
#include "tests/toolkit/com/opc_test_client.h"

namespace {

using namespace files_test;


// Runs CSV imports with the engine and the OPC bridge installed, so a test can read a tag the way
// a client does. The toolkit is set up first and torn down last, around everything that uses it.
class CsvToolkitTest : public txtest::ToolkitTest {
protected:
    void SetUp() override {
        txtest::ToolkitTest::SetUp();
        InstallDefinitions();
        engine_.Install();
        bridge_.Install();
        doc_ = std::make_unique<CDoc>();
    }
    void TearDown() override {
        // The document goes before the definitions, because its tags point into them.
        doc_.reset();
        ProtocolRegistry::Instance().Clear();
        txtest::ToolkitTest::TearDown();
    }

    // Each call writes its own file, in0.csv, then in1.csv, and imports it into the same document.
    bool Import(const std::string& text) {
        CsvExchange csv(*doc_);
        return csv.Import(dir_.write("in" + std::to_string(count_++) + ".csv", text));
    }

    tx::test::TempRegistry registry_;
    tx::test::TempDir dir_;
    int count_ = 0;
    IoEngine engine_;
    // Built from engine_, so it must stay declared after it.
    OpcBridge bridge_{engine_};
    std::unique_ptr<CDoc> doc_;
};

TEST_F(CsvToolkitTest, ReimportedTagReachesItemsWithItsNewTypeAndRights) {
    const std::string records =
        "[Channel],Line,Serial Proto,p,0,COM1:,9600,8,0,0,0,100,0,10,0\r\n"
        "[DEVICE],Dev,Line,1,500,0,0,1\r\n";
    ASSERT_TRUE(Import(records + "[TAG],Dev.Level,,Holding,4,1,VT_I2,2,1,7,0,1,Sine,,0,0,1000,0,"
                                 "10,\r\n"));
    auto server = txtest::MakeServer();
    auto group = txtest::AddGroup(server.Get(), u"G");
    HRESULT err = E_FAIL;
    group.Add(u"Dev.Level", 1, VT_EMPTY, &err);
    ASSERT_EQ(err, S_OK);
    EXPECT_EQ(txtest::ItemTypeAndRights(group),
              (std::pair<VARTYPE, DWORD>{VT_I2, OPC_READABLE | OPC_WRITEABLE}));

    // Only the writable flag, type, type number and length differ from the first record. The item
    // is not added again, so the new answer must reach one that existed before the import.
    ASSERT_TRUE(Import(records + "[TAG],Dev.Level,,Holding,4,0,VT_R4,4,2,7,0,1,Sine,,0,0,1000,0,"
                                 "10,\r\n"));
    EXPECT_EQ(txtest::ItemTypeAndRights(group), (std::pair<VARTYPE, DWORD>{VT_R4, OPC_READABLE}));
}

}  // namespace
