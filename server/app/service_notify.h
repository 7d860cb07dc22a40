// The program's state for a service manager (sd_notify): ready once the project is loaded and
// the toolkit's class object is registered, reloading around a reload, stopping at exit, and
// the watchdog's keep-alive. Without a service manager (NOTIFY_SOCKET unset) every call does
// nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class ServiceNotifier {
public:
    // Reads the watchdog's period from the environment (WATCHDOG_USEC, WATCHDOG_PID).
    ServiceNotifier();

    void Ready(const std::string& status);
    void Reloading();
    void Stopping();
    // Callable from any thread, as often as it likes: a keep-alive goes out at most every half
    // watchdog period. Nothing while no watchdog is asked for.
    void WatchdogPing();

    bool WatchdogEnabled() const { return watchdogIntervalMs_ != 0; }

private:
    void Send(const std::string& state);

    uint64_t watchdogIntervalMs_ = 0;  // half the watchdog period
    std::atomic<uint64_t> lastPingMs_{0};
};
