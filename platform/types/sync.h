// Recursive locks, interlocked counters, the millisecond tick counter and Sleep.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/types/wintypes.h"

// A recursive mutex: the owning thread may lock it again and must unlock it as often.
// Lock/Unlock carry the Win32 names; lock/unlock/try_lock make it usable with
// std::lock_guard and std::unique_lock.
class CriticalSection {
public:
    CriticalSection() = default;
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Lock() { mutex_.lock(); }
    void Unlock() { mutex_.unlock(); }
    bool TryLock() { return mutex_.try_lock(); }

    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    bool try_lock() { return mutex_.try_lock(); }

private:
    std::recursive_mutex mutex_;
};

// Sequentially consistent atomic operations on a 32-bit value; each returns the value named.
LONG InterlockedIncrement(LONG volatile* target);                      // the new value
LONG InterlockedDecrement(LONG volatile* target);                      // the new value
LONG InterlockedExchange(LONG volatile* target, LONG value);           // the old value
LONG InterlockedExchangeAdd(LONG volatile* target, LONG value);        // the old value
LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange,  // the old value;
                                LONG comparand);                       // stored if equal

// Milliseconds since an arbitrary start (system boot), as an unsigned 32-bit count that wraps
// every 49.7 days: measure intervals as `GetTickCount() - start` in DWORD arithmetic.
DWORD GetTickCount();
// The same clock without wrapping.
ULONGLONG GetTickCount64();

// Suspends the calling thread for at least `ms` milliseconds; 0 only yields.
void Sleep(DWORD ms);
