// The plug-in loader: loading from the PlugIns folder, the two entry points, the wrappers that
// stand in for missing ones, and names that would leave the folder.
#include "server/plugin/driver_plugin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/server/plugin/recording_plugin/recording_plugin.h"
#include "tests/support/test_support.h"

namespace {

// Loads real libraries from disk and calls them through the loader's wrappers, covering a working
// plug-in, a missing one and a library without the exports. ExeFolder gives the base folder with
// its trailing slash. It uses the length from readlink, which does not terminate the buffer, and
// yields an empty string when the link cannot be read.
std::string ExeFolder() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string path(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(0, path.rfind('/') + 1);
}

TEST(DriverPluginTest, LoadsBothEntryPointsFromThePlugInsFolder) {
    DriverPlugin plugin;
    ASSERT_TRUE(plugin.Load(ExeFolder(), "TX_RecordingTest"));
    EXPECT_EQ(plugin.Path(), ExeFolder() + "PlugIns/TX_RecordingTest.so");
    ASSERT_NE(plugin.ReadTagsEntry(), nullptr);
    ASSERT_NE(plugin.WriteTagEntry(), nullptr);

    auto reset = tx::dynlib::GetProc<RecResetFn>(plugin.Module(), "RecReset");
    auto stats = tx::dynlib::GetProc<RecStatsFn>(plugin.Module(), "RecStats");
    ASSERT_TRUE(reset && stats);
    RecordingScript script;
    // Differs from E_FAIL, so the E_FAIL expected below cannot be the scripted result.
    script.writeResult = static_cast<HRESULT>(0x80040200);
    reset(&script);

    // A null port word: the plug-in sees it and does nothing.
    SerialPortBlock block{nullptr, FALSE, FALSE, 10, 0};
    DeviceRecord device{};
    TagRecord tag{};
    // One node serves as both ends of the list, with a matching count of 1.
    TagListNode node{nullptr, nullptr, &tag};
    TagList list{nullptr, &node, &node, 1};
    EXPECT_EQ(plugin.ReadTags(&block, &device, &list, nullptr), 0);
    EXPECT_EQ(plugin.WriteTag(&block, &device, &tag), E_FAIL);
    RecordingStats s{};
    stats(&s);
    EXPECT_EQ(s.nullPortCalls, 1u);
    // The plug-in counts a write before it looks at the port, so 1 proves that the call got
    // through.
    EXPECT_EQ(s.writeCalls, 1u);
}

TEST(DriverPluginTest, MissingPlugInLeavesNullEntriesAndTheWrappersAnswerForThem) {
    DriverPlugin plugin;
    EXPECT_FALSE(plugin.Load(ExeFolder(), "NoSuchPlugIn"));
    EXPECT_FALSE(plugin.IsLoaded());
    EXPECT_EQ(plugin.ReadTagsEntry(), nullptr);
    EXPECT_EQ(plugin.WriteTagEntry(), nullptr);

    TagRecord tag{};
    // A marker value: a wrapper that touched the tag would change it.
    tag.Quality = 0x40;
    TagListNode node{nullptr, nullptr, &tag};
    TagList list{nullptr, &node, &node, 1};
    DeviceRecord device{};
    NetPortBlock port{};
    EXPECT_EQ(plugin.ReadTags(&port, &device, &list, nullptr), 0);
    EXPECT_EQ(tag.Quality, 0x40);  // nothing changed
    EXPECT_EQ(plugin.WriteTag(&port, &device, &tag), E_FAIL);
    // The free functions take the entry pointer itself and must cope with null in the same way.
    EXPECT_EQ(CallReadTags(nullptr, &port, &device, &list, nullptr), 0);
    EXPECT_EQ(CallWriteTag(nullptr, &port, &device, &tag), E_FAIL);
}

TEST(DriverPluginTest, LibraryWithoutTheExportsLoadsWithNullEntries) {
    // Any shared library that is no plug-in: the module loads, the entry points stay null.
    tx::test::TempDir dir;
    DriverPlugin plugin;
    EXPECT_FALSE(plugin.LoadPath(ExeFolder() + "../lib/libplatform_types.so"));
    EXPECT_EQ(plugin.ReadTagsEntry(), nullptr);
    EXPECT_EQ(plugin.WriteTagEntry(), nullptr);
    DeviceRecord device{};
    TagRecord tag{};
    EXPECT_EQ(plugin.WriteTag(nullptr, &device, &tag), E_FAIL);
}

TEST(DriverPluginTest, NamesThatWouldLeaveThePlugInFolderAreRefused) {
    struct Case {
        const char* name;
        bool accepted;
    } cases[] = {
        {"TX_ModbusRTU_Ostrel", true},
        {"", false},
        {"../lib/x", false},
        {"sub/x", false},
        {"..\\x", false},
        {"..", false},
        {"a.b", true},
    };
    // Only the path is built here, so the base folder need not exist. A single dot is allowed, as
    // in "a.b", while ".." and both kinds of slash give an empty path.
    for (const Case& c : cases) {
        std::string path = DriverPlugin::PathFor("/opt/tx/bin/", c.name);
        EXPECT_EQ(!path.empty(), c.accepted) << c.name;
        if (c.accepted)
            EXPECT_EQ(path, std::string("/opt/tx/bin/PlugIns/") + c.name + ".so");
    }
    DriverPlugin plugin;
    // This path would lead back to the plug-in that the first test loads, so the refusal comes
    // from the name and not from a missing file.
    EXPECT_FALSE(plugin.Load(ExeFolder(), "../PlugIns/TX_RecordingTest"));
    EXPECT_FALSE(plugin.IsLoaded());
}

}  // namespace
