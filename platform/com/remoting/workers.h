// Worker pool that grows on demand, serial strands on top of it, and apartment queues, for the
// incoming calls of remoting. A fixed pool would deadlock when every worker waits on a callback
// that needs a worker, so a task never waits for a free worker: one is started instead.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tx::remoting {

using Task = std::function<void()>;

// Runs `task` on a pool thread (an idle one or a new one).
void SubmitToPool(Task task);

// The logical thread of a chain of calls. Outgoing calls carry the caller's causality; a call
// that arrives with the causality of a call blocked on a strand runs at once, beside the
// strand, since that strand's task waits for it (a callback into the calling object).
uint64_t CurrentCausality();
class CausalityScope {
public:
    explicit CausalityScope(uint64_t causality);
    ~CausalityScope();

private:
    uint64_t saved_;
};

// Tasks posted to a strand run one at a time in posting order, on pool threads.
class Strand : public std::enable_shared_from_this<Strand> {
public:
    void Post(Task task, uint64_t causality);

private:
    void Drain();
    std::mutex mutex_;
    std::deque<std::pair<Task, uint64_t>> queue_;
    bool running_ = false;
    uint64_t runningCausality_ = 0;
};

// What a thread blocks on while it waits for replies; it also holds the thread's apartment
// queue, so that a waiting apartment thread keeps serving calls for its objects.
class Waiter {
public:
    // Marks a wait condition changed (call after making it true).
    void Notify();
    // Waits until `done()` holds or the steady-clock time `deadlineMs` passes, running queued
    // apartment calls meanwhile. Returns done().
    bool Wait(const std::function<bool()>& done, int64_t deadlineMs);
    // Queues an apartment call; false when the thread left its apartment.
    bool Post(Task task);
    int RunQueued();

    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Task> queue;
    bool apartment = false;
    uint64_t key = 0;
};

// The calling thread's waiter (created on first use).
std::shared_ptr<Waiter> CurrentWaiter();
// The waiter of the thread with `key`, if that thread is in an apartment.
std::shared_ptr<Waiter> ApartmentWaiter(uint64_t key);
void SetApartment(bool enter);

int64_t NowMs();

}  // namespace tx::remoting
