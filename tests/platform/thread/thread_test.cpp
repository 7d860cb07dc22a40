#include "platform/thread/thread.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using tx::Thread;

long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST(ThreadQueue, PostGetPeekAndFilters) {
    MSG m;
    EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
    DWORD me = GetCurrentThreadId();
    ASSERT_TRUE(PostThreadMessage(me, WM_USER + 100, 1, -2));
    ASSERT_TRUE(PostThreadMessage(me, WM_USER + 1, 3, 4));
    ASSERT_TRUE(PostThreadMessage(me, WM_USER + 100, 5, 6));

    ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(m.message, WM_USER + 100u);
    // A range skips messages outside it and keeps them.
    ASSERT_TRUE(PeekMessage(&m, nullptr, WM_USER + 1, WM_USER + 1, PM_REMOVE));
    EXPECT_EQ(m.wParam, 3u);
    EXPECT_EQ(m.lParam, 4);
    ASSERT_EQ(GetMessage(&m, nullptr, 0, 0), TRUE);
    EXPECT_EQ(m.wParam, 1u);
    EXPECT_EQ(m.lParam, -2);
    ASSERT_EQ(GetMessage(&m, nullptr, 0, 0), TRUE);
    EXPECT_EQ(m.wParam, 5u);
    EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));

    // The quit request comes after the messages posted before it, with its exit code.
    PostThreadMessage(me, WM_USER, 0, 0);
    PostQuitMessage(7);
    ASSERT_EQ(GetMessage(&m, nullptr, 0, 0), TRUE);
    EXPECT_EQ(m.message, WM_USER);
    ASSERT_EQ(GetMessage(&m, nullptr, 0, 0), FALSE);
    EXPECT_EQ(m.message, WM_QUIT);
    EXPECT_EQ(m.wParam, 7u);
    EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(GetMessage(&m, reinterpret_cast<HANDLE>(1), 0, 0), -1);
}

TEST(ThreadQueue, WorkerReceivesInOrderFromManyProducers) {
    constexpr int kProducers = 4, kEach = 2000;
    std::map<WPARAM, std::vector<LPARAM>> got;
    Thread worker([&] {
        MSG m;
        while (GetMessage(&m, nullptr, 0, 0) > 0)
            got[m.wParam].push_back(m.lParam);
    });
    ASSERT_NE(worker.id(), 0u);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i)
                ASSERT_TRUE(PostThreadMessage(worker.id(), WM_USER + 100, p, i));
        });
    for (auto& t : producers)
        t.join();
    ASSERT_TRUE(PostThreadMessage(worker.id(), WM_QUIT, 0, 0));
    ASSERT_TRUE(worker.Wait(10000));
    ASSERT_EQ(got.size(), static_cast<size_t>(kProducers));
    for (auto& [p, list] : got) {
        ASSERT_EQ(list.size(), static_cast<size_t>(kEach));
        for (int i = 0; i < kEach; ++i)
            ASSERT_EQ(list[i], i);
    }
}

TEST(ThreadQueue, PostingToEndedOrQueuelessThreadFails) {
    Thread t([] {});
    DWORD id = t.id();
    ASSERT_TRUE(t.Wait(10000));
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessage(id, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
    EXPECT_FALSE(PostThreadMessage(0xFFFFFF00u, WM_USER, 0, 0));

    std::atomic<DWORD> plainId{0};
    std::atomic<bool> release{false};
    std::thread plain([&] {
        plainId = GetCurrentThreadId();  // an id, but no queue: it never asks for messages
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!plainId)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(PostThreadMessage(plainId, WM_USER, 0, 0));
    release = true;
    plain.join();
}

TEST(ThreadQueue, AFullQueueRefusesFurtherPosts) {
    tx::Event release(true);
    Thread t([&] {
        release.Wait(TX_WAIT_FOREVER);
        MSG m;
        while (GetMessage(&m, nullptr, 0, 0) > 0) {
        }
    });
    int accepted = 0;
    while (accepted < 20000 && PostThreadMessage(t.id(), WM_USER + 100, 0, 0))
        ++accepted;
    EXPECT_EQ(accepted, 10000);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
    release.Set();
    // Once the receiver drains its queue, posting works again.
    bool posted = false;
    for (int i = 0; i < 2000 && !posted; ++i) {
        posted = PostThreadMessage(t.id(), WM_QUIT, 0, 0);
        if (!posted)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(posted);
    EXPECT_TRUE(t.Wait(10000));
}

TEST(ThreadQueue, WaitIsBounded) {
    Thread t([] {
        MSG m;
        while (GetMessage(&m, nullptr, 0, 0) > 0) {
        }
    });
    auto start = Clock::now();
    EXPECT_FALSE(t.Wait(100));
    EXPECT_GE(MsSince(start), 90);
    EXPECT_TRUE(t.Running());
    ASSERT_TRUE(PostThreadMessage(t.id(), WM_QUIT, 0, 0));
    EXPECT_TRUE(t.Wait(10000));
    EXPECT_FALSE(t.Running());
}

TEST(ThreadTimer, DeliversOnSettingThreadAtItsPeriod) {
    struct Result {
        int ticks = 0;
        long long elapsed = 0;
        UINT_PTR id = 0;
        bool wrongId = false;
        int afterKill = 0;
    } r;
    Thread t([&] {
        UINT_PTR id = SetTimer(nullptr, 0, 50, nullptr);
        r.id = id;
        auto start = Clock::now();
        MSG m;
        while (r.ticks < 5 && GetMessage(&m, nullptr, 0, 0) > 0) {
            if (m.message != WM_TIMER)
                continue;
            if (m.wParam != id)
                r.wrongId = true;
            ++r.ticks;
        }
        r.elapsed = MsSince(start);
        KillTimer(nullptr, id);
        auto stop = Clock::now() + std::chrono::milliseconds(200);
        while (Clock::now() < stop) {
            if (WaitMessageTimeout(20) && PeekMessage(&m, nullptr, 0, 0, PM_REMOVE) &&
                m.message == WM_TIMER)
                ++r.afterKill;
        }
    });
    // The main thread gets none of the worker's timer messages.
    MSG m;
    auto until = Clock::now() + std::chrono::milliseconds(150);
    bool mainGotTimer = false;
    while (Clock::now() < until) {
        if (PeekMessage(&m, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE))
            mainGotTimer = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(t.Wait(20000));
    EXPECT_FALSE(mainGotTimer);
    EXPECT_NE(r.id, 0u);
    EXPECT_FALSE(r.wrongId);
    EXPECT_EQ(r.ticks, 5);
    EXPECT_GE(r.elapsed, 240);  // five periods of 50 ms, minus clock granularity
    EXPECT_EQ(r.afterKill, 0);
}

void CountingProc(HANDLE, UINT msg, UINT_PTR, DWORD);
std::atomic<int> g_procCalls{0};
void CountingProc(HANDLE, UINT msg, UINT_PTR, DWORD) {
    if (msg == WM_TIMER)
        ++g_procCalls;
}

TEST(ThreadTimer, ResetByIdAndProcedureDispatch) {
    UINT_PTR id = SetTimer(nullptr, 0, 10000, reinterpret_cast<void*>(&CountingProc));
    ASSERT_NE(id, 0u);
    // Setting the same id again replaces the period instead of adding a timer.
    EXPECT_EQ(SetTimer(nullptr, id, 20, reinterpret_cast<void*>(&CountingProc)), id);
    MSG m;
    auto start = Clock::now();
    while (g_procCalls < 3 && MsSince(start) < 10000) {
        ASSERT_EQ(GetMessage(&m, nullptr, 0, 0), TRUE);
        EXPECT_EQ(m.wParam, id);
        DispatchMessage(&m);
    }
    EXPECT_EQ(g_procCalls, 3);
    EXPECT_TRUE(KillTimer(nullptr, id));
    EXPECT_FALSE(KillTimer(nullptr, id));
    EXPECT_EQ(SetTimer(reinterpret_cast<HANDLE>(1), 0, 10, nullptr), 0u);
}

TEST(ThreadTimer, PostedMessagesComeBeforeDueTimers) {
    UINT_PTR id = SetTimer(nullptr, 0, 10, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    PostThreadMessage(GetCurrentThreadId(), WM_USER + 5, 0, 0);
    MSG m;
    ASSERT_EQ(GetMessage(&m, nullptr, 0, 0), TRUE);
    EXPECT_EQ(m.message, WM_USER + 5u);
    ASSERT_EQ(GetMessage(&m, nullptr, 0, 0), TRUE);
    EXPECT_EQ(m.message, WM_TIMER);
    // Missed periods do not pile up: right after one WM_TIMER no other is due.
    EXPECT_FALSE(PeekMessage(&m, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
    KillTimer(nullptr, id);
}

// ---------------------------------------------------------------------------------------------
// Wake-up handle

bool Readable(int fd, int waitMs = 0) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, waitMs) == 1 && (p.revents & POLLIN);
}

// Takes every message; the number taken.
int Drain() {
    MSG m;
    int n = 0;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE))
        ++n;
    return n;
}

TEST(WakeHandle, ReadableWhilePostedMessagesOrQuitWait) {
    // A thread of its own, so that the queue starts empty.
    Thread owner([] {
        int fd = tx::MessageQueueWakeHandle();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(tx::MessageQueueWakeHandle(), fd);
        EXPECT_FALSE(Readable(fd));

        // A post from another thread wakes a poll that is already waiting.
        DWORD me = GetCurrentThreadId();
        std::thread poster([me] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            PostThreadMessage(me, WM_USER + 1, 0, 0);
            PostThreadMessage(me, WM_USER + 2, 0, 0);
        });
        EXPECT_TRUE(Readable(fd, 10000));
        poster.join();

        // Looking does not clear it, nor does taking all but one, nor a filter that leaves one.
        MSG m;
        ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE));
        EXPECT_TRUE(Readable(fd));
        ASSERT_TRUE(PeekMessage(&m, nullptr, WM_USER + 2, WM_USER + 2, PM_REMOVE));
        EXPECT_TRUE(Readable(fd));
        // Taking the last one clears it.
        ASSERT_EQ(GetMessage(&m, nullptr, 0, 0), TRUE);
        EXPECT_EQ(m.message, WM_USER + 1u);
        EXPECT_FALSE(Readable(fd));

        // The quit request counts as a message until it is taken.
        PostQuitMessage(3);
        EXPECT_TRUE(Readable(fd));
        EXPECT_EQ(Drain(), 1);
        EXPECT_FALSE(Readable(fd));

        // Messages posted before the handle was asked for are seen too.
        Thread late([] {
            PostThreadMessage(GetCurrentThreadId(), WM_USER, 0, 0);
            int handle = tx::MessageQueueWakeHandle();
            EXPECT_TRUE(Readable(handle));
            EXPECT_EQ(Drain(), 1);
            EXPECT_FALSE(Readable(handle));
        });
    });
    EXPECT_TRUE(owner.Wait(20000));
}

TEST(WakeHandle, ReadableWhileATimerIsDue) {
    Thread owner([] {
        int fd = tx::MessageQueueWakeHandle();
        ASSERT_GE(fd, 0);
        UINT_PTR id = SetTimer(nullptr, 0, 10000, nullptr);
        // Not yet due.
        EXPECT_FALSE(Readable(fd, 30));
        // A shorter period makes it due soon; a waiting poll sees it without any post.
        SetTimer(nullptr, id, 40, nullptr);
        auto start = Clock::now();
        ASSERT_TRUE(Readable(fd, 10000));
        EXPECT_GE(MsSince(start), 30);
        // Taking the WM_TIMER clears it until the next period is due.
        MSG m;
        ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(m.message, WM_TIMER);
        EXPECT_EQ(m.wParam, id);
        EXPECT_FALSE(Readable(fd));
        EXPECT_TRUE(Readable(fd, 10000));

        // A filter that skips timers leaves it readable; killing the timer clears it.
        EXPECT_FALSE(PeekMessage(&m, nullptr, WM_USER, WM_USER, PM_REMOVE));
        EXPECT_TRUE(Readable(fd));
        EXPECT_TRUE(KillTimer(nullptr, id));
        EXPECT_FALSE(Readable(fd));

        // With a message and a due timer, it clears only once both are taken.
        id = SetTimer(nullptr, 0, 10, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        PostThreadMessage(GetCurrentThreadId(), WM_USER, 0, 0);
        ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(m.message, WM_USER);
        EXPECT_TRUE(Readable(fd));
        ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(m.message, WM_TIMER);
        KillTimer(nullptr, id);
        EXPECT_FALSE(Readable(fd));
    });
    EXPECT_TRUE(owner.Wait(20000));
}

TEST(Event, ManualAndAutoReset) {
    tx::Event autoEv;
    EXPECT_FALSE(autoEv.Wait(10));
    autoEv.Set();
    EXPECT_TRUE(autoEv.Wait(0));
    EXPECT_FALSE(autoEv.Wait(0));

    tx::Event manual(true, false);
    Thread t([&] { manual.Set(); });
    EXPECT_TRUE(manual.Wait(10000));
    EXPECT_TRUE(manual.Wait(0));
    manual.Reset();
    EXPECT_FALSE(manual.Wait(0));
}

}  // namespace
