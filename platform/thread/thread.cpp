/*
 * Gives each thread a message queue with posted messages, a quit flag and timers, and builds
 * thread and event objects on mutexes and condition variables. A queue is created by its own
 * thread on first use and registered by thread id in a global map. A sender looks it up there,
 * appends under the queue's mutex and signals its condition variable, while the owner alternates
 * between taking a message and waiting. The map's mutex and a queue's mutex are taken one after
 * the other, never nested. Changes to a queue also refresh its wake descriptor, if one was opened.
 */
#include "platform/thread/thread.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// As on Windows, a queue holds at most this many posted messages, so a stuck receiver cannot
// make its senders grow memory without end.
constexpr size_t kMaxPosted = 10000;

thread_local DWORD t_lastError = 0;

DWORD Ticks() {
    return static_cast<DWORD>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
            .count());
}

struct Timer {
    UINT_PTR id;
    DWORD period;
    Clock::time_point due;
    void* proc;
};

// The wake-up handle of a queue: an epoll descriptor over an eventfd, which is kept readable
// while a posted message or the quit request waits, and a timerfd, which is kept armed at the
// earliest due time of the queue's timers. So the epoll descriptor is readable exactly while
// retrieving without a filter would find something.
struct WakeHandle {
    int epoll = -1;
    int event = -1;
    int timer = -1;
    // Mirrors whether the eventfd's counter is non-zero, so that Update writes or reads once per
    // change and not once per message.
    bool eventSet = false;
    Clock::time_point armedAt = Clock::time_point::max();  // max: disarmed

    bool Open();
    void Close();
    void Update(bool pending, Clock::time_point nextDue);
};

// Shared by the owning thread and its senders; mu guards the other fields. The shared_ptr a sender
// holds keeps the memory valid after the owner has ended the queue.
struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<MSG> posted;
    bool quit = false;
    int quitCode = 0;
    bool dead = false;
    std::vector<Timer> timers;
    WakeHandle wake;  // opened on first request
};

bool WakeHandle::Open() {
    epoll = epoll_create1(EPOLL_CLOEXEC);
    event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    bool ok = epoll >= 0 && event >= 0 && timer >= 0;
    for (int fd : {event, timer}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ok = ok && epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) == 0;
    }
    if (!ok)
        Close();
    return ok;
}

void WakeHandle::Close() {
    for (int* fd : {&epoll, &event, &timer}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    eventSet = false;
    armedAt = Clock::time_point::max();
}

// Compares the wanted state with eventSet and armedAt and makes a system call only for a
// difference: three posts in a row write the eventfd once, and the read after the last one is
// taken brings its counter back to 0.
void WakeHandle::Update(bool pending, Clock::time_point nextDue) {
    if (epoll < 0)
        return;
    if (pending != eventSet) {
        uint64_t count = 1;
        if (pending)
            (void)!write(event, &count, sizeof(count));
        else
            (void)!read(event, &count, sizeof(count));
        eventSet = pending;
    }
    if (nextDue != armedAt) {
        // Setting the timer again also clears an expiry that was not read.
        itimerspec due{};
        if (nextDue != Clock::time_point::max()) {
            // steady_clock is CLOCK_MONOTONIC; a due time in the past expires at once.
            auto ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(nextDue.time_since_epoch())
                    .count();
            // 2,500,000,000 ns splits into 2 s and 500,000,000 ns. For Clock::time_point::max()
            // this is skipped, and the all-zero it_value disarms the timer.
            due.it_value.tv_sec = ns / 1000000000;
            due.it_value.tv_nsec = ns % 1000000000;
        }
        timerfd_settime(timer, TFD_TIMER_ABSTIME, &due, nullptr);
        armedAt = nextDue;
    }
}

// Brings the queue's wake-up handle up to date after a change; the caller holds q.mu.
void UpdateWake(Queue& q) {
    if (q.wake.epoll < 0)
        return;
    Clock::time_point nextDue = Clock::time_point::max();
    for (const Timer& t : q.timers)
        nextDue = std::min(nextDue, t.due);
    q.wake.Update(!q.posted.empty() || q.quit, nextDue);
}

std::mutex g_mu;
std::unordered_map<DWORD, std::shared_ptr<Queue>>& Queues() {
    // Never deleted, so threads that end while static objects are being destroyed can still erase
    // their entry.
    static auto* queues = new std::unordered_map<DWORD, std::shared_ptr<Queue>>();
    return *queues;
}
std::atomic<DWORD> g_nextThreadId{1};
std::atomic<UINT_PTR> g_nextTimerId{1};

thread_local DWORD t_threadId = 0;

// Removes the map entry first, so no new sender can find the queue, then marks it dead for senders
// that already hold a pointer. Unread messages and timers are dropped.
void EndQueue(DWORD id, const std::shared_ptr<Queue>& q) {
    {
        std::lock_guard lock(g_mu);
        Queues().erase(id);
    }
    std::lock_guard lock(q->mu);
    q->dead = true;
    q->posted.clear();
    q->timers.clear();
    q->wake.Close();
}

// Owns the calling thread's queue; ending the thread ends the queue.
struct QueueHolder {
    std::shared_ptr<Queue> q;
    ~QueueHolder() {
        if (q)
            EndQueue(t_threadId, q);
    }
};
thread_local QueueHolder t_queue;

Queue& MyQueue() {
    if (!t_queue.q) {
        t_queue.q = std::make_shared<Queue>();
        std::lock_guard lock(g_mu);
        Queues()[GetCurrentThreadId()] = t_queue.q;
    }
    return *t_queue.q;
}

// 0, 0 admits everything; otherwise both ends are inclusive, so min = max = WM_TIMER admits that
// message alone.
bool InFilter(UINT msg, UINT min, UINT max) {
    return (min == 0 && max == 0) || (msg >= min && msg <= max);
}

// Takes the next message the filter admits; the caller holds q.mu.
bool TakeNext(Queue& q, MSG* out, UINT min, UINT max, bool remove) {
    for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
        if (!InFilter(it->message, min, max))
            continue;
        *out = *it;
        if (remove)
            q.posted.erase(it);
        return true;
    }
    // The quit request is a flag and not a queued message, so it comes out only when no posted
    // message passes the filter, whatever order they arrived in.
    if (q.quit && InFilter(WM_QUIT, min, max)) {
        *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quitCode), 0, Ticks()};
        if (remove)
            q.quit = false;
        return true;
    }
    if (!q.timers.empty() && InFilter(WM_TIMER, min, max)) {
        auto now = Clock::now();
        Timer* next = nullptr;
        for (auto& t : q.timers)
            if (t.due <= now && (!next || t.due < next->due))
                next = &t;
        if (next) {
            *out = MSG{nullptr, WM_TIMER, next->id, reinterpret_cast<LPARAM>(next->proc), Ticks()};
            // Counted from now and not from the old due time: a 100 ms timer due at 1000 but taken
            // at 1350 is next due at 1450, and the periods missed in between give no messages.
            // Without removal the due time stays, so the same WM_TIMER is found again.
            if (remove)
                next->due = now + std::chrono::milliseconds(next->period);
            return true;
        }
    }
    return false;
}

bool Take(Queue& q, MSG* out, UINT min, UINT max, bool remove) {
    bool taken = TakeNext(q, out, min, max, remove);
    if (taken && remove)
        UpdateWake(q);
    return taken;
}

// Waits for a change of the queue or the next timer, at most until `limit`.
void WaitOnQueue(Queue& q, std::unique_lock<std::mutex>& lock, Clock::time_point limit) {
    // The condition variable releases q.mu while it sleeps, which lets senders in. Callers must
    // test the queue again after waking, since a wake-up may be spurious or for a message they do
    // not want.
    Clock::time_point until = limit;
    for (auto& t : q.timers)
        until = std::min(until, t.due);
    if (until == Clock::time_point::max())
        q.cv.wait(lock);
    else
        q.cv.wait_until(lock, until);
}

bool HasMessage(Queue& q) {
    if (!q.posted.empty() || q.quit)
        return true;
    auto now = Clock::now();
    for (auto& t : q.timers)
        if (t.due <= now)
            return true;
    return false;
}

}  // namespace

DWORD GetLastError() {
    return t_lastError;
}
void SetLastError(DWORD code) {
    t_lastError = code;
}

DWORD GetCurrentThreadId() {
    if (t_threadId == 0)
        t_threadId = g_nextThreadId.fetch_add(1);
    return t_threadId;
}

BOOL PostThreadMessage(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Holding a shared_ptr lets g_mu go before q->mu is taken, and keeps the queue alive if its
    // thread ends in between; the dead test below then refuses the message.
    std::shared_ptr<Queue> q;
    {
        std::lock_guard lock(g_mu);
        auto it = Queues().find(threadId);
        if (it != Queues().end())
            q = it->second;
    }
    if (!q) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    {
        std::lock_guard lock(q->mu);
        if (q->dead) {
            SetLastError(ERROR_INVALID_THREAD_ID);
            return FALSE;
        }
        if (q->posted.size() >= kMaxPosted) {
            SetLastError(ERROR_NOT_ENOUGH_QUOTA);
            return FALSE;
        }
        q->posted.push_back(MSG{nullptr, msg, wParam, lParam, Ticks()});
        UpdateWake(*q);
    }
    q->cv.notify_all();
    return TRUE;
}

BOOL GetMessage(MSG* msg, HANDLE hwnd, UINT min, UINT max) {
    if (!msg || hwnd) {
        SetLastError(hwnd ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        return -1;
    }
    Queue& q = MyQueue();
    std::unique_lock lock(q.mu);
    // Testing and going to sleep happen under the same lock, so a message posted between the two
    // cannot be missed.
    while (!Take(q, msg, min, max, true))
        WaitOnQueue(q, lock, Clock::time_point::max());
    return msg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessage(MSG* msg, HANDLE hwnd, UINT min, UINT max, UINT removeFlags) {
    if (!msg || hwnd) {
        SetLastError(hwnd ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Queue& q = MyQueue();
    std::lock_guard lock(q.mu);
    return Take(q, msg, min, max, (removeFlags & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL WaitMessage() {
    return WaitMessageTimeout(TX_WAIT_FOREVER);
}

BOOL WaitMessageTimeout(DWORD ms) {
    Queue& q = MyQueue();
    std::unique_lock lock(q.mu);
    Clock::time_point limit = ms == TX_WAIT_FOREVER ? Clock::time_point::max()
                                                    : Clock::now() + std::chrono::milliseconds(ms);
    while (!HasMessage(q)) {
        // The queue is tested before the clock, so ms = 0 is a plain poll.
        if (Clock::now() >= limit)
            return FALSE;
        WaitOnQueue(q, lock, limit);
    }
    return TRUE;
}

// Acts on the calling thread's own queue. A second call before the first is retrieved replaces the
// exit code, and the request does not count towards kMaxPosted.
void PostQuitMessage(int exitCode) {
    Queue& q = MyQueue();
    {
        std::lock_guard lock(q.mu);
        q.quit = true;
        q.quitCode = exitCode;
        UpdateWake(q);
    }
    q.cv.notify_all();
}

UINT_PTR SetTimer(HANDLE hwnd, UINT_PTR id, UINT ms, void* proc) {
    if (hwnd) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    ms = std::max(ms, USER_TIMER_MINIMUM);
    Queue& q = MyQueue();
    std::lock_guard lock(q.mu);
    auto due = Clock::now() + std::chrono::milliseconds(ms);
    if (id != 0) {
        for (auto& t : q.timers) {
            if (t.id == id) {
                t.period = ms;
                t.due = due;
                t.proc = proc;
                UpdateWake(q);
                return id;
            }
        }
    }
    // Reached for id 0 and for an id this thread does not have; the caller must keep the returned
    // id, since the requested one is not used. The loop skips 0, which reports failure, and ids
    // this thread still uses after the counter has wrapped.
    UINT_PTR newId;
    do {
        newId = g_nextTimerId.fetch_add(1);
    } while (newId == 0 || std::any_of(q.timers.begin(), q.timers.end(),
                                       [&](const Timer& t) { return t.id == newId; }));
    q.timers.push_back(Timer{newId, ms, due, proc});
    UpdateWake(q);
    return newId;
}

// Timer messages are generated at retrieval, so once the timer is erased no WM_TIMER generated for
// it is left waiting in the queue.
BOOL KillTimer(HANDLE hwnd, UINT_PTR id) {
    if (hwnd) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    Queue& q = MyQueue();
    std::lock_guard lock(q.mu);
    auto it =
        std::find_if(q.timers.begin(), q.timers.end(), [&](const Timer& t) { return t.id == id; });
    if (it == q.timers.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    q.timers.erase(it);
    UpdateWake(q);
    return TRUE;
}

BOOL TranslateMessage(const MSG*) {
    return FALSE;
}

// The procedure runs without q.mu held, so it may call SetTimer, KillTimer or PostThreadMessage
// itself. It gets the tick count of this call, not msg->time.
LRESULT DispatchMessage(const MSG* msg) {
    if (msg && msg->message == WM_TIMER && msg->lParam)
        reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, Ticks());
    return 0;
}

namespace tx {

int MessageQueueWakeHandle() {
    Queue& q = MyQueue();
    std::lock_guard lock(q.mu);
    // A new descriptor starts unsignalled, so it is brought in line with messages and timers that
    // were there before. After a failed Open epoll stays -1, and the next call tries again.
    if (q.wake.epoll < 0 && q.wake.Open())
        UpdateWake(q);
    return q.wake.epoll;
}

// Owned jointly by the Thread object and the running function, so the thread can still record its
// end after Detach has dropped the object's share.
struct Thread::State {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    bool done = false;
    DWORD id = 0;
    std::thread thread;
};

Thread::~Thread() {
    if (state_)
        Wait(TX_WAIT_FOREVER);
}

bool Thread::Start(std::function<void()> fn) {
    if (state_ && Running())
        return false;
    // A finished thread must be joined before its State is replaced: destroying a joinable
    // std::thread ends the process.
    if (state_)
        Wait(TX_WAIT_FOREVER);
    auto state = std::make_shared<State>();
    try {
        state->thread = std::thread([state, fn = std::move(fn)]() mutable {
            // The queue is registered before started is set, and Start returns only after that, so
            // a caller can post to id() at once.
            MyQueue();
            {
                std::lock_guard lock(state->mu);
                state->id = GetCurrentThreadId();
                state->started = true;
            }
            state->cv.notify_all();
            fn();
            // The queue ends with the function, so that posts after it fail at once.
            if (t_queue.q) {
                EndQueue(t_threadId, t_queue.q);
                // Cleared so that QueueHolder's destructor does not end the queue a second time.
                t_queue.q.reset();
            }
            {
                std::lock_guard lock(state->mu);
                state->done = true;
            }
            state->cv.notify_all();
        });
    } catch (const std::system_error&) {
        return false;
    }
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->started; });
    lock.unlock();
    state_ = std::move(state);
    return true;
}

DWORD Thread::id() const {
    return state_ ? state_->id : 0;
}

bool Thread::Wait(DWORD ms) {
    if (!state_)
        return true;
    {
        std::unique_lock lock(state_->mu);
        if (ms == TX_WAIT_FOREVER)
            state_->cv.wait(lock, [&] { return state_->done; });
        else if (!state_->cv.wait_for(lock, std::chrono::milliseconds(ms),
                                      [&] { return state_->done; }))
            return false;
    }
    // The first successful wait joins; later ones find the thread no longer joinable and return
    // true at once. A thread cannot join itself, so in that case it is detached.
    if (state_->thread.joinable()) {
        if (state_->thread.get_id() == std::this_thread::get_id())
            state_->thread.detach();
        else
            state_->thread.join();
    }
    return true;
}

bool Thread::Running() const {
    if (!state_)
        return false;
    std::lock_guard lock(state_->mu);
    return state_->started && !state_->done;
}

void Thread::Detach() {
    if (!state_)
        return;
    if (state_->thread.joinable())
        state_->thread.detach();
    state_.reset();
}

struct Event::Impl {
    std::mutex mu;
    std::condition_variable cv;
    bool manual;
    bool set;
};

Event::Event(bool manualReset, bool initiallySet)
    : impl_(new Impl{{}, {}, manualReset, initiallySet}) {}
// Defined here because unique_ptr can destroy Impl only where it is a complete type.
Event::~Event() = default;

void Event::Set() {
    {
        std::lock_guard lock(impl_->mu);
        impl_->set = true;
    }
    if (impl_->manual)
        impl_->cv.notify_all();
    else
        impl_->cv.notify_one();
}

void Event::Reset() {
    std::lock_guard lock(impl_->mu);
    impl_->set = false;
}

bool Event::Wait(DWORD ms) {
    std::unique_lock lock(impl_->mu);
    auto ready = [&] { return impl_->set; };
    if (ms == TX_WAIT_FOREVER)
        impl_->cv.wait(lock, ready);
    else if (!impl_->cv.wait_for(lock, std::chrono::milliseconds(ms), ready))
        return false;
    // Cleared under the same lock that saw it set, so one Set releases one waiter; two Sets
    // without a wait between them also release only one.
    if (!impl_->manual)
        impl_->set = false;
    return true;
}

}  // namespace tx
