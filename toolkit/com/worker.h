// A connection's worker thread: a message loop that handles posted message numbers one at a
// time, in order, until it is told to quit.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/types/wintypes.h"

namespace tx {

class ConnectionWorker {
public:
    using Handler = std::function<void(UINT message)>;

    ConnectionWorker() = default;
    ~ConnectionWorker();
    ConnectionWorker(const ConnectionWorker&) = delete;
    ConnectionWorker& operator=(const ConnectionWorker&) = delete;

    // Starts the thread; false when it cannot be created.
    bool Start(Handler handler);
    // Queues a message; false when the thread is not running.
    bool Post(UINT message);
    // Runs fn on the worker after every message posted before it (used to wait until queued
    // work is done). Runs fn at once when the thread is not running.
    void PostCall(std::function<void()> fn);
    enum class StopResult {
        Ended,     // the loop ended (or never ran)
        OnWorker,  // called on the worker itself: the loop ends when the current message returns
        TimedOut,  // still busy after ms: it is left to finish its current message on its own
    };
    // Asks the loop to end and waits up to ms for it.
    StopResult Stop(DWORD ms);
    bool running() const;

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable done;
        std::deque<std::pair<UINT, std::function<void()>>> queue;
        bool quit = false;
        bool finished = false;
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace tx
