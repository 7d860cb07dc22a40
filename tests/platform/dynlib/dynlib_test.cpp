/*
 * Checks the shared-library calls against a small sample library. One test follows the library
 * through loading, typed lookup, a second load and the final unload, and the other passes paths
 * and handles that must fail through return values.
 */
#include "platform/dynlib/dynlib.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

TEST(Dynlib, LoadLookUpAndUnload) {
    HMODULE m = LoadLibrary(TX_DYNLIB_SAMPLE);
    ASSERT_NE(m, nullptr) << tx::dynlib::LastLoaderError();
    auto twice = tx::dynlib::GetProc<int (*)(int)>(m, "Twice");
    ASSERT_NE(twice, nullptr);
    EXPECT_EQ(twice(21), 42);

    // Clearing the error first shows that the code read below comes from this lookup and not from
    // an earlier call.
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(m, "NoSuchEntry"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_FALSE(tx::dynlib::LastLoaderError().empty());

    // A second load shares the library (and its state) and needs its own FreeLibrary.
    HMODULE again = LoadLibrary(TX_DYNLIB_SAMPLE);
    ASSERT_EQ(again, m);
    auto bump = tx::dynlib::GetProc<int (*)()>(m, "Bump");
    ASSERT_NE(bump, nullptr);
    EXPECT_EQ(bump(), 1);
    EXPECT_EQ(tx::dynlib::GetProc<int (*)()>(again, "Bump")(), 2);
    EXPECT_TRUE(FreeLibrary(again));
    // One of the two loads is still held, so the counter goes on to 3. An unloaded and reloaded
    // library would start again at 1.
    EXPECT_EQ(bump(), 3);
    EXPECT_TRUE(FreeLibrary(m));
    EXPECT_FALSE(FreeLibrary(m));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetProcAddress(m, "Twice"), nullptr);
}

TEST(Dynlib, FailuresAreResults) {
    tx::test::TempDir dir;
    struct Case {
        const char* what;
        std::string path;
    } cases[] = {{"missing", dir.file("missing.so")},
                 {"not a library", dir.write("junk.so", "this is not an ELF file")},
                 {"empty", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_EQ(LoadLibrary(c.path.c_str()), nullptr);
        EXPECT_NE(GetLastError(), 0u);
    }
    EXPECT_EQ(LoadLibrary(nullptr), nullptr);
    EXPECT_EQ(GetProcAddress(nullptr, "Twice"), nullptr);
    EXPECT_FALSE(FreeLibrary(nullptr));
}

}  // namespace
