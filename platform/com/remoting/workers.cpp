#include "platform/com/remoting/workers.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/com/remoting/transport.h"

namespace tx::remoting {

int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

namespace {

// Idle workers wait for tasks; when none is idle a new thread is started. Idle threads end
// after a while, so a burst does not leave hundreds of threads behind.
class Pool {
public:
    void Submit(Task task) {
        std::unique_lock lock(mutex_);
        tasks_.push_back(std::move(task));
        // Each idle worker takes what is queued when it wakes; start a thread when the queue
        // holds more tasks than there are idle workers to wake.
        if (idle_ >= static_cast<int>(tasks_.size())) {
            cv_.notify_one();
            return;
        }
        try {
            std::thread([this] { Run(); }).detach();
        } catch (const std::system_error&) {
            // No thread could start (the process or user is at its task limit): the task waits
            // in the queue for a worker that finishes, or for the next thread that starts.
            if (!reportedNoThread_.exchange(true))
                std::fprintf(stderr, "remoting: no worker thread could start; tasks wait\n");
        }
    }

private:
    void Run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            while (!tasks_.empty()) {
                Task task = std::move(tasks_.front());
                tasks_.pop_front();
                lock.unlock();
                task();
                task = nullptr;
                lock.lock();
            }
            ++idle_;
            bool woke =
                cv_.wait_for(lock, std::chrono::seconds(30), [this] { return !tasks_.empty(); });
            --idle_;
            if (!woke)
                return;
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Task> tasks_;
    int idle_ = 0;
    std::atomic<bool> reportedNoThread_{false};
};

Pool& ThePool() {
    static Pool* pool = new Pool;  // lives until exit; detached workers may still use it
    return *pool;
}

std::atomic<uint64_t> nextKey{1};
thread_local uint64_t threadKey = 0;
thread_local uint64_t causality = 0;
thread_local std::shared_ptr<Waiter> waiter;

std::mutex apartmentsMutex;
std::unordered_map<uint64_t, std::weak_ptr<Waiter>>& Apartments() {
    static auto* map = new std::unordered_map<uint64_t, std::weak_ptr<Waiter>>;
    return *map;
}

}  // namespace

void SubmitToPool(Task task) {
    ThePool().Submit(std::move(task));
}

uint64_t CurrentThreadKey() {
    if (threadKey == 0)
        threadKey = nextKey.fetch_add(1);
    return threadKey;
}

uint64_t CurrentCausality() {
    if (causality == 0) {
        // A thread's own chain: its key with a tag bit, distinct from any other thread's.
        causality = (uint64_t{1} << 63) | CurrentThreadKey();
    }
    return causality;
}

CausalityScope::CausalityScope(uint64_t c) : saved_(causality) {
    causality = c;
}
CausalityScope::~CausalityScope() {
    causality = saved_;
}

void Strand::Post(Task task, uint64_t c) {
    std::unique_lock lock(mutex_);
    if (running_ && c != 0 && c == runningCausality_) {
        lock.unlock();
        SubmitToPool(std::move(task));
        return;
    }
    queue_.emplace_back(std::move(task), c);
    if (running_)
        return;
    running_ = true;
    lock.unlock();
    SubmitToPool([self = shared_from_this()] { self->Drain(); });
}

void Strand::Drain() {
    std::unique_lock lock(mutex_);
    while (!queue_.empty()) {
        auto [task, c] = std::move(queue_.front());
        queue_.pop_front();
        runningCausality_ = c;
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
    }
    runningCausality_ = 0;
    running_ = false;
}

void Waiter::Notify() {
    std::lock_guard lock(mutex);
    cv.notify_all();
}

namespace {
std::mutex hookMutex;
std::function<void(uint64_t)>& WakeHook() {
    static auto* hook = new std::function<void(uint64_t)>;
    return *hook;
}
}  // namespace

void SetApartmentWakeHook(std::function<void(uint64_t apartment)> hook) {
    std::lock_guard lock(hookMutex);
    WakeHook() = std::move(hook);
}

bool Waiter::Post(Task task) {
    {
        std::lock_guard lock(mutex);
        if (!apartment)
            return false;
        queue.push_back(std::move(task));
        cv.notify_all();
    }
    std::function<void(uint64_t)> hook;
    {
        std::lock_guard lock(hookMutex);
        hook = WakeHook();
    }
    if (hook)
        hook(key);
    return true;
}

int Waiter::RunQueued() {
    int count = 0;
    std::unique_lock lock(mutex);
    while (!queue.empty()) {
        Task task = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        ++count;
        lock.lock();
    }
    return count;
}

bool Waiter::Wait(const std::function<bool()>& done, int64_t deadlineMs) {
    std::unique_lock lock(mutex);
    for (;;) {
        if (done())
            return true;
        if (!queue.empty()) {
            Task task = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
            continue;
        }
        int64_t left = deadlineMs - NowMs();
        if (left <= 0)
            return done();
        cv.wait_for(lock, std::chrono::milliseconds(left));
    }
}

std::shared_ptr<Waiter> CurrentWaiter() {
    if (!waiter) {
        waiter = std::make_shared<Waiter>();
        waiter->key = CurrentThreadKey();
    }
    return waiter;
}

std::shared_ptr<Waiter> ApartmentWaiter(uint64_t key) {
    std::lock_guard lock(apartmentsMutex);
    auto it = Apartments().find(key);
    return it == Apartments().end() ? nullptr : it->second.lock();
}

void SetApartment(bool enter) {
    auto w = CurrentWaiter();
    {
        std::lock_guard lock(w->mutex);
        w->apartment = enter;
    }
    std::lock_guard lock(apartmentsMutex);
    if (enter)
        Apartments()[w->key] = w;
    else
        Apartments().erase(w->key);
}

}  // namespace tx::remoting
