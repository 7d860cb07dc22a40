// GUIDs, BSTRs, task memory, locks and counters, and system message texts.
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "platform/types/bstr.h"
#include "platform/types/guid.h"
#include "platform/types/hresult_text.h"
#include "platform/types/sync.h"
#include "platform/types/taskmem.h"

namespace {

// Data4 spans two groups of the text form: its first two bytes print as 80D6, the other six as
// 0060975858BE.
constexpr GUID kSample = {
    0x6764A030, 0x070C, 0x11D3, {0x80, 0xD6, 0x00, 0x60, 0x97, 0x58, 0x58, 0xBE}};

}  // namespace

TEST(Guid, RegistryTextBothWays) {
    EXPECT_EQ(GuidToString(kSample), "{6764A030-070C-11D3-80D6-0060975858BE}");
    EXPECT_EQ(GuidToU16String(kSample), u"{6764A030-070C-11D3-80D6-0060975858BE}");
    EXPECT_EQ(GuidToString(GUID_NULL), "{00000000-0000-0000-0000-000000000000}");
    GUID g{};
    // Lower-case digits are accepted on input, though the output above is upper case.
    ASSERT_TRUE(GuidFromString("{6764a030-070c-11d3-80d6-0060975858be}", &g));
    EXPECT_EQ(g, kSample);
    GUID h{};
    ASSERT_TRUE(GuidFromString(std::u16string_view(u"{6764A030-070C-11D3-80D6-0060975858BE}"), &h));
    EXPECT_TRUE(IsEqualGUID(h, kSample));
}

TEST(Guid, RejectsMalformedText) {
    const char* bad[] = {
        "6764A030-070C-11D3-80D6-0060975858BE",     // no braces
        "{6764A030-070C-11D3-80D6-0060975858BE",    // no closing brace
        "{6764A030-070C-11D3-80D6-0060975858BG}",   // not hex
        "{6764A030-070C-11D3-80D60-060975858BE}",   // dash misplaced
        "{6764A030-070C-11D3-80D6-0060975858BE} ",  // trailing space
        "{6764A030070C-11D3-80D6-0060975858BE00}",  // dash missing
        "",
    };
    for (const char* text : bad) {
        // Starts from a known value, so a parser that stores some fields before it meets the bad
        // character is caught by the comparison below.
        GUID g = kSample;
        EXPECT_FALSE(GuidFromString(text, &g)) << text;
        EXPECT_EQ(g, kSample) << "left untouched";
    }
}

TEST(Guid, ComparisonAndHashing) {
    GUID other = kSample;
    // Flips the lowest bit of the very last byte, 0xBE to 0xBF, so equality, ordering or hashing
    // into a set must take in all sixteen bytes to tell the two apart.
    other.Data4[7] ^= 1;
    EXPECT_FALSE(other == kSample);
    EXPECT_TRUE(other < kSample || kSample < other);
    EXPECT_FALSE(kSample < kSample);
    // Four values go in, but kSample is there twice, so three remain.
    std::unordered_set<GUID> set{kSample, other, GUID_NULL, kSample};
    EXPECT_EQ(set.size(), 3u);
    EXPECT_EQ(set.count(other), 1u);
    std::set<GUID> ordered{kSample, other};
    EXPECT_EQ(ordered.size(), 2u);
}

TEST(Bstr, LengthPrefixAndTerminator) {
    BSTR b = SysAllocString(u"温度A");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), 3u);
    EXPECT_EQ(SysStringByteLen(b), 6u);
    uint32_t prefix = 0;
    // The length sits in the four bytes just before the characters and counts bytes without the
    // terminator: three characters of two bytes give 6.
    std::memcpy(&prefix, reinterpret_cast<char*>(b) - 4, 4);
    EXPECT_EQ(prefix, 6u);
    EXPECT_EQ(b[3], 0);
    SysFreeString(b);

    // The length comes from the argument, not from a scan for zero, so the character after the
    // embedded zero must survive.
    const char16_t withNul[] = {u'x', 0, u'y'};
    b = SysAllocStringLen(withNul, 3);
    EXPECT_EQ(SysStringLen(b), 3u);
    EXPECT_EQ(b[2], u'y');
    EXPECT_EQ(b[3], 0);
    SysFreeString(b);

    b = SysAllocStringLen(nullptr, 4);  // room for four characters, zeroed
    EXPECT_EQ(SysStringLen(b), 4u);
    EXPECT_EQ(b[0], 0);
    SysFreeString(b);

    b = SysAllocStringByteLen("abc", 3);  // an odd byte count is kept
    // Three bytes hold one whole character, 3 / 2 = 1. The five bytes compared next are the three
    // of data plus a two-byte terminator.
    EXPECT_EQ(SysStringByteLen(b), 3u);
    EXPECT_EQ(SysStringLen(b), 1u);
    EXPECT_EQ(std::memcmp(b, "abc\0\0", 5), 0);
    SysFreeString(b);

    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    SysFreeString(nullptr);
    // An empty string is still an allocated block that has to be freed, unlike the null result for
    // null input above.
    b = SysAllocString(u"");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), 0u);
    SysFreeString(b);
}

TEST(Bstr, ReallocateFromItsOwnText) {
    BSTR b = SysAllocString(u"hello world");
    // The source, "world" at index 6, lies inside the string being replaced, so its text has to be
    // copied before the old block is released.
    ASSERT_TRUE(SysReAllocString(&b, b + 6));
    EXPECT_EQ(BstrView(b), u"world");
    ASSERT_TRUE(SysReAllocStringLen(&b, u"abc", 2));
    EXPECT_EQ(BstrView(b), u"ab");
    EXPECT_FALSE(SysReAllocString(nullptr, u"x"));
    SysFreeString(b);
}

TEST(TaskMem, AllocateResizeFree) {
    auto* p = static_cast<char*>(CoTaskMemAlloc(16));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "0123456789abcdef", 16);
    // Growing from 16 bytes to 1 MiB will probably move the block; the old contents must come
    // along, and only the returned pointer may be used afterwards.
    p = static_cast<char*>(CoTaskMemRealloc(p, 1 << 20));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::memcmp(p, "0123456789abcdef", 16), 0);
    CoTaskMemFree(p);
    // A request for zero bytes still yields a pointer that is not null and must be freed like any
    // other.
    void* zero = CoTaskMemAlloc(0);
    EXPECT_NE(zero, nullptr);
    CoTaskMemFree(zero);
    CoTaskMemFree(nullptr);
    OLECHAR* copy = CoTaskMemStrDup(u"tag");
    EXPECT_EQ(std::u16string(copy), u"tag");
    CoTaskMemFree(copy);
}

TEST(Sync, CriticalSectionIsRecursiveAndExcludesOtherThreads) {
    CriticalSection cs;
    cs.Lock();
    cs.Lock();  // the owner may enter again
    std::atomic<bool> entered{false};
    std::thread other([&] {
        std::lock_guard<CriticalSection> guard(cs);
        entered = true;
    });
    // Gives the other thread time to reach the lock. If it is slow to start, the check below still
    // passes, so the delay cannot cause a false failure.
    Sleep(50);
    EXPECT_FALSE(entered.load());
    cs.Unlock();
    Sleep(20);
    EXPECT_FALSE(entered.load()) << "still held once";
    // The second unlock matches the second lock; only now can the other thread get in, and the
    // join below can return.
    cs.Unlock();
    other.join();
    EXPECT_TRUE(entered.load());
}

TEST(Sync, InterlockedCountersUnderContention) {
    volatile LONG counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100000; ++i) {
                // Each round adds two and takes one away, a net gain of 1, so 4 threads times
                // 100000 rounds give 400000. A single lost update would change the total.
                InterlockedIncrement(&counter);
                InterlockedIncrement(&counter);
                InterlockedDecrement(&counter);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 400000);

    volatile LONG v = 5;
    // Increment and decrement return the new value, while the exchange functions return the one
    // they found: adding 3 to 9 returns 9 and leaves 12.
    EXPECT_EQ(InterlockedIncrement(&v), 6);
    EXPECT_EQ(InterlockedDecrement(&v), 5);
    EXPECT_EQ(InterlockedExchange(&v, 9), 5);
    EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 9);
    // The new value comes before the one compared with: 12 is not 7, so 1 is not stored, and the
    // returned 12 tells the caller so.
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 7), 12);  // no match: unchanged
    EXPECT_EQ(v, 12);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 12), 12);
    EXPECT_EQ(v, 1);
}

TEST(Sync, TickCounterAndSleep) {
    DWORD start = GetTickCount();
    ULONGLONG start64 = GetTickCount64();
    Sleep(60);
    // For example, from 0xFFFFFFF0 to 0x0000002C the unsigned difference is still 60.
    DWORD elapsed = GetTickCount() - start;  // DWORD arithmetic survives the wrap
    EXPECT_GE(elapsed, 59u);
    EXPECT_LT(elapsed, 60000u);
    EXPECT_GE(GetTickCount64() - start64, 59u);
    Sleep(0);
}

TEST(SystemMessageText, KnownCodesHaveTheirEnglishText) {
    struct Case {
        HRESULT code;
        const char16_t* text;
    } cases[] = {
        {S_OK, u"The operation completed successfully."},
        {E_FAIL, u"Unspecified error"},
        {E_INVALIDARG, u"The parameter is incorrect."},
        {E_OUTOFMEMORY, u"Not enough memory resources are available to complete this operation."},
        {E_NOINTERFACE, u"No such interface supported"},
        {E_NOTIMPL, u"Not implemented"},
        {E_ACCESSDENIED, u"Access is denied."},
        {DISP_E_TYPEMISMATCH, u"Type mismatch."},
        {DISP_E_OVERFLOW, u"Out of present range."},
        {DISP_E_BADVARTYPE, u"Bad variable type."},
        {CLASS_E_NOAGGREGATION, u"Class does not support aggregation (or class object is remote)"},
        {DV_E_FORMATETC, u"Invalid FORMATETC structure"},
        {RPC_E_DISCONNECTED, u"The object invoked has disconnected from its clients."},
        {REGDB_E_CLASSNOTREG, u"Class not registered"},
        {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), u"The system cannot find the file specified."},
        {static_cast<HRESULT>(ERROR_FILE_NOT_FOUND), u"The system cannot find the file specified."},
        {HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS), u"No more data is available."},
        {RPC_S_SERVER_UNAVAILABLE_HR, u"The RPC server is unavailable."},
    };
    // File not found is listed both as an HRESULT, 0x80070002, and as the bare Win32 code 2; both
    // must give the same text.
    for (const Case& c : cases)
        EXPECT_EQ(GetSystemMessageText(c.code), c.text) << std::hex << c.code;
}

TEST(SystemMessageText, UnknownCodesHaveNone) {
    // 0x80070FFF has the form of a wrapped Win32 error, yet its code has no text, so the form
    // alone must not produce one. An empty string is how callers learn that a code is unknown.
    for (uint32_t code : {0xC0050001u, 0xC0040004u, 0x80070FFFu, 0x1234u, 0xDEADBEEFu})
        EXPECT_TRUE(GetSystemMessageText(static_cast<HRESULT>(code)).empty()) << std::hex << code;
}
