// Threads with thread message queues and thread timers.
//
// A thread gets its queue when it first calls GetMessage, PeekMessage or SetTimer, or at once
// when it is started through Thread (so a message posted right after Thread::Start is never
// lost). The queue ends with the thread; posting to an ended thread, or to one that never had a
// queue, returns FALSE with ERROR_INVALID_THREAD_ID. A queue holds at most 10,000 posted
// messages; posting to a full queue returns FALSE with ERROR_NOT_ENOUGH_QUOTA.
//
// Retrieval order, as on Windows: posted messages in posting order, then the quit request of
// PostQuitMessage, then due timers. A timer produces at most one WM_TIMER per due time; missed
// periods do not pile up. Thread ids are unique within the process and never reused.
// There are no windows: the HANDLE (window) parameters must be null.
#pragma once

#include <functional>
#include <memory>

#include "platform/thread/lasterror.h"
#include "platform/types/wintypes.h"

struct MSG {
    HANDLE hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;  // tick count (ms) when the message was posted or generated
};
using LPMSG = MSG*;

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;
constexpr UINT PM_NOYIELD = 0x0002;

// Shortest timer period in ms; shorter requests are raised to it.
constexpr UINT USER_TIMER_MINIMUM = 10;

// Waits without end where a time-out in ms is taken.
constexpr DWORD TX_WAIT_FOREVER = 0xFFFFFFFFu;

// Called by DispatchMessage for a WM_TIMER whose timer was set with a procedure.
using TIMERPROC = void (*)(HANDLE hwnd, UINT message, UINT_PTR id, DWORD time);

DWORD GetCurrentThreadId();
BOOL PostThreadMessage(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam);
// Blocks until a message in [min, max] (both 0: any) arrives. Returns FALSE for WM_QUIT, -1 for
// a non-null window handle or a null msg, TRUE otherwise.
BOOL GetMessage(MSG* msg, HANDLE hwnd, UINT min, UINT max);
// Does not block. removeFlags: PM_REMOVE or PM_NOREMOVE (PM_NOYIELD is ignored).
BOOL PeekMessage(MSG* msg, HANDLE hwnd, UINT min, UINT max, UINT removeFlags);
// Blocks until the queue holds a message (or a timer is due); WaitMessageTimeout gives up after
// ms and returns FALSE then.
BOOL WaitMessage();
BOOL WaitMessageTimeout(DWORD ms);
void PostQuitMessage(int exitCode);
// A thread timer on the calling thread: WM_TIMER with wParam = the timer id (and lParam = proc)
// every `ms`. With an id of a timer of this thread the timer is reset to the new period and that
// id is returned; otherwise a new id is chosen. hwnd must be null. `proc` is a TIMERPROC or null.
UINT_PTR SetTimer(HANDLE hwnd, UINT_PTR id, UINT ms, void* proc);
// Stops a timer of the calling thread; FALSE when it has none with that id.
BOOL KillTimer(HANDLE hwnd, UINT_PTR id);
BOOL TranslateMessage(const MSG* msg);
// Runs the timer procedure of a WM_TIMER that has one; other thread messages need no dispatch.
LRESULT DispatchMessage(const MSG* msg);

namespace tx {

// A descriptor for an event loop that is not GetMessage (poll, epoll, a toolkit's socket
// notifier) to watch the calling thread's queue. It is readable exactly while retrieving
// without a filter would find something: a posted message or the quit request waits, or one of
// the thread's timers is due. The watcher never reads it: the queue clears it itself as soon as
// GetMessage or PeekMessage(PM_REMOVE) has taken the last message and no timer is due, so the
// watcher drains with PeekMessage(PM_REMOVE) until it returns FALSE. It stays readable while
// messages are left behind (by a filtered retrieval, or a new post during the drain).
// The descriptor belongs to the queue: created on the first call (later calls return the same
// one) and closed when the queue ends. -1 when the system gives no descriptor.
int MessageQueueWakeHandle();

// A thread started with a function; it has a message queue from its first instruction.
// The destructor waits for the thread to end (post it WM_QUIT or otherwise tell it first).
class Thread {
public:
    Thread() = default;
    explicit Thread(std::function<void()> fn) { Start(std::move(fn)); }
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // FALSE when this object already runs a thread or the system refuses a new one.
    bool Start(std::function<void()> fn);
    // The thread's message-queue id (0 before Start).
    DWORD id() const;
    // Waits at most ms (TX_WAIT_FOREVER: without bound); true once the thread has ended.
    bool Wait(DWORD ms);
    bool Running() const;
    // Lets the thread run on by itself; this object forgets it.
    void Detach();

private:
    struct State;
    std::shared_ptr<State> state_;
};

using WorkerThread = Thread;

// A manual- or auto-reset event, as the Win32 event objects.
class Event {
public:
    explicit Event(bool manualReset = false, bool initiallySet = false);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    void Set();
    void Reset();
    // true when the event was set within ms; an auto-reset event is reset by a successful wait.
    bool Wait(DWORD ms);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tx
