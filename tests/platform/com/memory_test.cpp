// Global memory blocks, streams over them and storage media.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/com/com.h"

namespace {

TEST(GlobalMemoryTest, BlocksKeepTheirHandleAndRefuseDeadHandles) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 16);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GlobalSize(h), 16u);
    auto* p = static_cast<BYTE*>(GlobalLock(h));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(p[i], 0);
    std::memcpy(p, "0123456789abcdef", 16);
    EXPECT_EQ(GlobalHandle(p), h);
    EXPECT_EQ(GlobalFlags(h) & 0xFF, 1u);
    EXPECT_EQ(GlobalUnlock(h), FALSE);  // now unlocked
    EXPECT_EQ(GlobalUnlock(h), FALSE);  // not locked at all

    // Growing keeps the handle and the content; the new bytes are zeroed on request.
    EXPECT_EQ(GlobalReAlloc(h, 4096, GMEM_ZEROINIT), h);
    EXPECT_EQ(GlobalSize(h), 4096u);
    p = static_cast<BYTE*>(GlobalLock(h));
    EXPECT_EQ(std::memcmp(p, "0123456789abcdef", 16), 0);
    EXPECT_EQ(p[4095], 0);
    GlobalUnlock(h);
    EXPECT_EQ(GlobalReAlloc(h, 4, 0), h);
    EXPECT_EQ(GlobalSize(h), 4u);

    // A pointer from GlobalLock stays valid: the locked block does not move unless allowed.
    p = static_cast<BYTE*>(GlobalLock(h));
    EXPECT_EQ(GlobalReAlloc(h, 1 << 20, 0), nullptr);
    EXPECT_EQ(GlobalSize(h), 4u);
    EXPECT_EQ(GlobalReAlloc(h, 2, 0), h);  // shrinking in place is fine
    EXPECT_EQ(GlobalLock(h), p);
    GlobalUnlock(h);
    EXPECT_EQ(GlobalReAlloc(h, 1 << 20, GMEM_MOVEABLE), h);
    GlobalUnlock(h);
    EXPECT_EQ(GlobalReAlloc(h, 4, 0), h);

    EXPECT_EQ(GlobalFree(h), nullptr);
    // A freed handle is recognised as dead by every function.
    EXPECT_EQ(GlobalLock(h), nullptr);
    EXPECT_EQ(GlobalSize(h), 0u);
    EXPECT_EQ(GlobalFlags(h), GMEM_INVALID_HANDLE);
    EXPECT_EQ(GlobalReAlloc(h, 8, 0), nullptr);
    EXPECT_EQ(GlobalFree(h), h);
    // A new block never takes over a freed block's handle, so a second free by a stale owner
    // cannot hit it.
    HGLOBAL next = GlobalAlloc(GMEM_FIXED, 16);
    EXPECT_NE(next, h);
    EXPECT_EQ(GlobalFree(h), h);
    EXPECT_EQ(GlobalSize(next), 16u);
    GlobalFree(next);
    int local = 0;
    EXPECT_EQ(GlobalLock(&local), nullptr);

    HGLOBAL empty = GlobalAlloc(GMEM_FIXED, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(GlobalSize(empty), 0u);
    EXPECT_NE(GlobalLock(empty), nullptr);
    GlobalFree(empty);
}

TEST(GlobalMemoryTest, ManyThreadsAllocateAndFree) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&failures, t] {
            for (int i = 0; i < 2000; ++i) {
                HGLOBAL h = GlobalAlloc(GMEM_FIXED, static_cast<SIZE_T>(i % 64 + 1));
                auto* p = static_cast<BYTE*>(GlobalLock(h));
                if (!p) {
                    ++failures;
                    continue;
                }
                p[0] = static_cast<BYTE>(t);
                GlobalUnlock(h);
                if (GlobalFree(h) != nullptr)
                    ++failures;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures, 0);
}

LARGE_INTEGER Offset(LONGLONG v) {
    LARGE_INTEGER li;
    li.QuadPart = v;
    return li;
}

TEST(StreamTest, WriteGrowsTheBlockAndReadSeekFollow) {
    ComPtr<IStream> stream;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.put()), S_OK);
    HGLOBAL h = nullptr;
    ASSERT_EQ(GetHGlobalFromStream(stream.Get(), &h), S_OK);
    EXPECT_EQ(GlobalSize(h), 0u);

    ULONG done = 0;
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(stream->Write("abcd", 4, &done), S_OK);
    EXPECT_EQ(done, 4u);
    HGLOBAL after = nullptr;
    GetHGlobalFromStream(stream.Get(), &after);
    EXPECT_EQ(after, h);  // growing keeps the handle
    EXPECT_EQ(GlobalSize(h), 4000u);

    ULARGE_INTEGER pos{};
    EXPECT_EQ(stream->Seek(Offset(-6), STREAM_SEEK_END, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, 3994u);
    char buf[16] = {};
    EXPECT_EQ(stream->Read(buf, sizeof(buf), &done), S_OK);  // short read is still S_OK
    EXPECT_EQ(done, 6u);
    EXPECT_EQ(std::string(buf, 6), "cdabcd");
    EXPECT_EQ(stream->Read(buf, 4, &done), S_OK);
    EXPECT_EQ(done, 0u);

    EXPECT_EQ(stream->Seek(Offset(-1), STREAM_SEEK_SET, nullptr), STG_E_INVALIDFUNCTION);
    EXPECT_EQ(stream->Seek(Offset(0), 7, nullptr), STG_E_INVALIDFUNCTION);
    // Writing past the end leaves a zeroed gap.
    EXPECT_EQ(stream->Seek(Offset(4010), STREAM_SEEK_SET, nullptr), S_OK);
    EXPECT_EQ(stream->Write("z", 1, nullptr), S_OK);
    EXPECT_EQ(GlobalSize(h), 4011u);
    auto* p = static_cast<BYTE*>(GlobalLock(h));
    EXPECT_EQ(p[4005], 0);
    EXPECT_EQ(p[4010], 'z');
    GlobalUnlock(h);

    STATSTG st{};
    EXPECT_EQ(stream->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.type, STGTY_STREAM);
    EXPECT_EQ(st.cbSize.QuadPart, 4011u);
    ULARGE_INTEGER size{};
    size.QuadPart = 10;
    EXPECT_EQ(stream->SetSize(size), S_OK);
    EXPECT_EQ(GlobalSize(h), 10u);

    ComPtr<ISequentialStream> sequential;
    EXPECT_EQ(stream.As(&sequential), S_OK);
    EXPECT_EQ(stream->Read(nullptr, 1, nullptr), STG_E_INVALIDPOINTER);
}

TEST(StreamTest, OverAnExistingBlockAndDeleteOnRelease) {
    HGLOBAL h = GlobalAlloc(GMEM_FIXED, 8);
    std::memcpy(GlobalLock(h), "12345678", 8);
    GlobalUnlock(h);
    {
        ComPtr<IStream> stream;
        ASSERT_EQ(CreateStreamOnHGlobal(h, FALSE, stream.put()), S_OK);
        char buf[8];
        ULONG read = 0;
        ASSERT_EQ(stream->Read(buf, 8, &read), S_OK);  // the block's size is the stream's
        EXPECT_EQ(read, 8u);
        EXPECT_EQ(std::string(buf, 8), "12345678");

        // A clone shares the bytes but has its own seek pointer, starting at the source's.
        ComPtr<IStream> clone;
        ASSERT_EQ(stream->Seek(Offset(2), STREAM_SEEK_SET, nullptr), S_OK);
        ASSERT_EQ(stream->Clone(clone.put()), S_OK);
        ASSERT_EQ(clone->Write("xy", 2, nullptr), S_OK);
        ASSERT_EQ(stream->Read(buf, 2, &read), S_OK);
        EXPECT_EQ(std::string(buf, 2), "xy");
        ULARGE_INTEGER pos{};
        clone->Seek(Offset(0), STREAM_SEEK_CUR, &pos);
        EXPECT_EQ(pos.QuadPart, 4u);

        // CopyTo into another stream.
        ComPtr<IStream> target;
        ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, target.put()), S_OK);
        stream->Seek(Offset(0), STREAM_SEEK_SET, nullptr);
        ULARGE_INTEGER cb, r, w;
        cb.QuadPart = 100;
        EXPECT_EQ(stream->CopyTo(target.Get(), cb, &r, &w), S_OK);
        EXPECT_EQ(r.QuadPart, 8u);
        EXPECT_EQ(w.QuadPart, 8u);
    }
    // Without delete-on-release the caller's block survives the streams.
    EXPECT_EQ(GlobalSize(h), 8u);

    {
        ComPtr<IStream> a, b;
        ASSERT_EQ(CreateStreamOnHGlobal(h, TRUE, a.put()), S_OK);
        ASSERT_EQ(a->Clone(b.put()), S_OK);
        a.Reset();
        EXPECT_EQ(GlobalSize(h), 8u);  // the clone still uses it
    }
    EXPECT_EQ(GlobalFlags(h), GMEM_INVALID_HANDLE);  // freed with the last stream

    ComPtr<IStream> bad;
    EXPECT_EQ(CreateStreamOnHGlobal(h, FALSE, bad.put()), E_INVALIDARG);
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, FALSE, nullptr), E_INVALIDARG);
}

TEST(StgMediumTest, ReleaseFreesWhatTheMediumOwns) {
    STGMEDIUM medium{};
    medium.tymed = TYMED_HGLOBAL;
    medium.hGlobal = GlobalAlloc(GMEM_FIXED, 20);
    HGLOBAL h = medium.hGlobal;
    ReleaseStgMedium(&medium);
    EXPECT_EQ(medium.tymed, TYMED_NULL);
    EXPECT_EQ(GlobalFlags(h), GMEM_INVALID_HANDLE);

    // With pUnkForRelease the block stays: its owner is released instead.
    ComPtr<IStream> owner;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, owner.put()), S_OK);
    h = GlobalAlloc(GMEM_FIXED, 4);
    medium.tymed = TYMED_HGLOBAL;
    medium.hGlobal = h;
    medium.pUnkForRelease = owner.Get();
    owner->AddRef();
    ReleaseStgMedium(&medium);
    EXPECT_EQ(GlobalSize(h), 4u);
    GlobalFree(h);

    // A stream medium gives up its reference.
    IStream* raw = owner.Get();
    raw->AddRef();
    medium.tymed = TYMED_ISTREAM;
    medium.pstm = raw;
    medium.pUnkForRelease = nullptr;
    ReleaseStgMedium(&medium);
    EXPECT_EQ(raw->AddRef(), 2u);
    raw->Release();
}

}  // namespace
