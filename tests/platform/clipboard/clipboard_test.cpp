/*
 * Checks that clipboard format names map to stable numbers of at least 0xC000, one per name
 * regardless of case, and that the number leads back to the first registered spelling.
 * Registration is shared by all threads of the process, so threads racing over the same names must
 * end up with identical numbers.
 */
#include "platform/clipboard/clipboard.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

TEST(Clipboard, NamesGetStableNumbersFromC000) {
    UINT a = RegisterClipboardFormat(u"OPCItems");
    UINT b = RegisterClipboardFormat(u"OPCGroup");
    EXPECT_GE(a, 0xC000u);
    EXPECT_GE(b, 0xC000u);
    EXPECT_NE(a, b);
    EXPECT_EQ(RegisterClipboardFormat(u"OPCItems"), a);
    EXPECT_EQ(RegisterClipboardFormat(u"opcitems"), a);  // names compare without case

    char16_t buf[32];
    ASSERT_EQ(GetClipboardFormatName(a, buf, 32), 8);
    EXPECT_EQ(std::u16string(buf), u"OPCItems");  // as first registered
    // The buffer size includes the terminator: room for 4 leaves 3 characters, and the name is
    // cut, not refused.
    EXPECT_EQ(GetClipboardFormatName(a, buf, 4), 3);
    EXPECT_EQ(std::u16string(buf), u"OPC");
    // Predefined formats and unregistered numbers have no name, reported as length 0.
    EXPECT_EQ(GetClipboardFormatName(CF_TEXT, buf, 32), 0);
    EXPECT_EQ(GetClipboardFormatName(0xFFFF, buf, 32), 0);
    EXPECT_EQ(tx::clipboard::FormatName(b), u"OPCGroup");

    EXPECT_EQ(RegisterClipboardFormat(u""), 0u);
    EXPECT_EQ(RegisterClipboardFormat(nullptr), 0u);
}

TEST(Clipboard, ConcurrentRegistrationAgrees) {
    std::vector<std::vector<UINT>> seen(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                std::string n = "Format" + std::to_string(i);
                // Each thread writes to its own inner vector, and the outer one is never resized,
                // so the collection itself needs no lock.
                seen[t].push_back(
                    RegisterClipboardFormat(std::u16string(n.begin(), n.end()).c_str()));
            }
        });
    for (auto& th : threads)
        th.join();
    for (int t = 1; t < 4; ++t)
        EXPECT_EQ(seen[t], seen[0]);
    // Agreement alone would also hold if all names shared a number; 200 distinct values rule that
    // out.
    EXPECT_EQ(std::set<UINT>(seen[0].begin(), seen[0].end()).size(), 200u);
}

}  // namespace
