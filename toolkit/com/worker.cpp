/*
 * Each started object runs a thread that takes entries off a mutex-guarded queue and handles them
 * one at a time with the mutex released. An entry holding a function is run as a call; otherwise
 * its number goes to the handler. The object and its thread share the queue and flags through a
 * shared_ptr, so a detached loop can outlive the object. Once Stop sets quit, Post refuses and
 * PostCall runs its function on the caller's thread.
 */
#include "toolkit/com/worker.h"

#include <chrono>

namespace tx {

ConnectionWorker::~ConnectionWorker() {
    if (thread_.joinable()) {
        Stop(3000);
    }
}

bool ConnectionWorker::Start(Handler handler) {
    auto state = std::make_shared<State>();
    try {
        thread_ = std::thread([state, handler = std::move(handler)] {
            for (;;) {
                std::pair<UINT, std::function<void()>> msg;
                {
                    std::unique_lock lock(state->mutex);
                    state->wake.wait(lock, [&] { return state->quit || !state->queue.empty(); });
                    // Quit is tested before the queue is read, so numbered messages still waiting
                    // are dropped; only queued calls are run below.
                    if (state->quit) {
                        break;
                    }
                    msg = std::move(state->queue.front());
                    state->queue.pop_front();
                }
                if (msg.second) {
                    msg.second();
                } else {
                    handler(msg.first);
                }
            }
            std::lock_guard lock(state->mutex);
            // Waiters of PostCall must not hang on a loop that ended.
            for (auto& m : state->queue) {
                if (m.second) {
                    m.second();
                }
            }
            state->queue.clear();
            state->finished = true;
            state->done.notify_all();
        });
    } catch (const std::exception&) {
        return false;
    }
    // Set only after the thread exists, so a failed Start leaves Post returning false.
    state_ = std::move(state);
    return true;
}

bool ConnectionWorker::running() const {
    return state_ && thread_.joinable();
}

bool ConnectionWorker::Post(UINT message) {
    if (!state_) {
        return false;
    }
    std::lock_guard lock(state_->mutex);
    if (state_->quit) {
        return false;
    }
    state_->queue.emplace_back(message, nullptr);
    state_->wake.notify_one();
    return true;
}

void ConnectionWorker::PostCall(std::function<void()> fn) {
    if (state_) {
        std::lock_guard lock(state_->mutex);
        if (!state_->quit) {
            state_->queue.emplace_back(0, std::move(fn));
            state_->wake.notify_one();
            return;
        }
    }
    // Reached with the mutex already released, so fn may itself use this worker.
    fn();
}

ConnectionWorker::StopResult ConnectionWorker::Stop(DWORD ms) {
    if (!state_ || !thread_.joinable()) {
        return StopResult::Ended;
    }
    // A thread cannot join itself, so this case detaches instead of waiting.
    if (thread_.get_id() == std::this_thread::get_id()) {
        // The last reference was released by a callback running on the worker itself.
        std::lock_guard lock(state_->mutex);
        state_->quit = true;
        state_->wake.notify_one();
        thread_.detach();
        return StopResult::OnWorker;
    }
    std::unique_lock lock(state_->mutex);
    state_->quit = true;
    state_->wake.notify_one();
    // The wait gives up the mutex, which the loop needs to see quit and to set finished.
    bool ended = state_->done.wait_for(lock, std::chrono::milliseconds(ms),
                                       [&] { return state_->finished; });
    lock.unlock();
    if (ended) {
        thread_.join();
        return StopResult::Ended;
    }
    thread_.detach();
    return StopResult::TimedOut;
}

}  // namespace tx
