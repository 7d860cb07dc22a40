/*
 * Sends state to the service manager and limits keep-alives to one per half watchdog period across
 * threads.
 */
#include "server/app/service_notify.h"

#include <systemd/sd-daemon.h>
#include <time.h>

namespace {

uint64_t MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

}  // namespace

ServiceNotifier::ServiceNotifier() {
    uint64_t usec = 0;
    // Halved and turned into milliseconds: 30000000 gives 15000. Under 2000 the result would be 0,
    // which means off, so 1 is used.
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
        watchdogIntervalMs_ = usec / 2000 > 0 ? usec / 2000 : 1;
}

void ServiceNotifier::Send(const std::string& state) {
    sd_notify(0, state.c_str());
}

void ServiceNotifier::Ready(const std::string& status) {
    Send("READY=1\nSTATUS=" + status);
}

void ServiceNotifier::Reloading() {
    Send("RELOADING=1\nSTATUS=reloading the project");
}

void ServiceNotifier::Stopping() {
    Send("STOPPING=1");
}

void ServiceNotifier::WatchdogPing() {
    if (watchdogIntervalMs_ == 0)
        return;
    uint64_t now = MonotonicMs();
    uint64_t last = lastPingMs_.load();
    if (last != 0 && now - last < watchdogIntervalMs_)
        return;
    // Of several threads that read the same last time, one swaps it and sends.
    if (!lastPingMs_.compare_exchange_strong(last, now))
        return;  // another thread sends this one
    Send("WATCHDOG=1");
}
