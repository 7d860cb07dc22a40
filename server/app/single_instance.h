// One running server per user: the first start holds a lock and listens on a local socket in
// the user's runtime folder; a later start finds the lock, asks the first to show itself and
// ends. Only processes of the same user can reach the socket.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

class SingleInstance {
public:
    // Claims `name`; IsFirst() tells whether this process now holds it. `onActivate` runs on
    // the listener thread for every hand-over from a later start.
    SingleInstance(const std::string& name, std::function<void()> onActivate);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    bool IsFirst() const { return lockFd_ >= 0; }
    // Another process holds the name (false also when no runtime folder could be used, so
    // that the server then runs on).
    bool HeldByOther() const { return heldByOther_; }
    // Asks the holder to show itself; true when it confirmed (waits at most `timeoutMs`).
    bool HandOver(int timeoutMs = 3000) const;

    // The per-user folder that holds the lock and the socket ($XDG_RUNTIME_DIR, else a private
    // folder below /tmp); "" when none can be made safe.
    static std::string RuntimeFolder();

private:
    void Listen();

    std::string lockPath_;
    std::string socketPath_;
    std::function<void()> onActivate_;
    int lockFd_ = -1;
    bool heldByOther_ = false;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::thread listener_;
};
