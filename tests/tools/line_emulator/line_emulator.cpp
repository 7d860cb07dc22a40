// Serial line emulator: relays bytes between two pseudo-terminals and delays each byte by its
// character time at a given baud rate and framing, so that programs on the two ends see the
// throughput of a real line.
//
//   tx_line_emulator --baud N [--bits 10|11] --link-a PATH --link-b PATH
//
// It creates two pseudo-terminals and links their device names at PATH A and PATH B; what one
// end writes arrives at the other after queueing behind earlier bytes, one character time each.
// It runs until it receives SIGTERM or SIGINT.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) {
    g_stop = 1;
}

struct Pty {
    int master = -1;
    int slave = -1;  // kept open so that the master never sees a hang-up between users
    std::string name;
};

bool OpenPty(Pty* pty) {
    pty->master = posix_openpt(O_RDWR | O_NOCTTY);
    if (pty->master < 0 || grantpt(pty->master) != 0 || unlockpt(pty->master) != 0) {
        return false;
    }
    const char* name = ptsname(pty->master);
    if (name == nullptr) {
        return false;
    }
    pty->name = name;
    pty->slave = open(name, O_RDWR | O_NOCTTY);
    if (pty->slave < 0) {
        return false;
    }
    termios tio;
    if (tcgetattr(pty->slave, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(pty->slave, TCSANOW, &tio);
    }
    fcntl(pty->master, F_SETFL, fcntl(pty->master, F_GETFL) | O_NONBLOCK);
    return true;
}

// Bytes travelling in one direction, each with the time it leaves the line.
struct Direction {
    int from;
    int to;
    std::deque<std::pair<unsigned char, Clock::time_point>> queue;
    Clock::time_point lineFree{};
};

void Receive(Direction& d, Clock::duration charTime) {
    unsigned char buffer[4096];
    for (;;) {
        const ssize_t n = read(d.from, buffer, sizeof buffer);
        if (n <= 0) {
            return;
        }
        const Clock::time_point now = Clock::now();
        for (ssize_t i = 0; i < n; ++i) {
            d.lineFree = std::max(d.lineFree, now) + charTime;
            d.queue.emplace_back(buffer[i], d.lineFree);
        }
    }
}

void Deliver(Direction& d) {
    const Clock::time_point now = Clock::now();
    unsigned char buffer[4096];
    size_t count = 0;
    while (!d.queue.empty() && d.queue.front().second <= now && count < sizeof buffer) {
        buffer[count++] = d.queue.front().first;
        d.queue.pop_front();
    }
    size_t done = 0;
    while (done < count) {
        const ssize_t n = write(d.to, buffer + done, count - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;  // the far side's buffer is full: the rest is lost, as on a real line
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    long baud = 0;
    int bits = 10;
    std::string linkA, linkB;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--baud") {
            baud = std::strtol(argv[i + 1], nullptr, 10);
        } else if (option == "--bits") {
            bits = static_cast<int>(std::strtol(argv[i + 1], nullptr, 10));
        } else if (option == "--link-a") {
            linkA = argv[i + 1];
        } else if (option == "--link-b") {
            linkB = argv[i + 1];
        }
    }
    if (baud <= 0 || (bits != 10 && bits != 11) || linkA.empty() || linkB.empty()) {
        std::fprintf(
            stderr,
            "usage: tx_line_emulator --baud N [--bits 10|11] --link-a PATH --link-b PATH\n");
        return 2;
    }
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);

    Pty a, b;
    if (!OpenPty(&a) || !OpenPty(&b)) {
        std::perror("pseudo-terminal");
        return 1;
    }
    unlink(linkA.c_str());
    unlink(linkB.c_str());
    if (symlink(a.name.c_str(), linkA.c_str()) != 0 ||
        symlink(b.name.c_str(), linkB.c_str()) != 0) {
        std::perror("symlink");
        return 1;
    }
    const Clock::duration charTime = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bits) / static_cast<double>(baud)));

    Direction ab{a.master, b.master, {}, {}};
    Direction ba{b.master, a.master, {}, {}};
    while (!g_stop) {
        pollfd fds[2] = {{a.master, POLLIN, 0}, {b.master, POLLIN, 0}};
        timespec wait{1, 0};
        Clock::time_point next = Clock::time_point::max();
        if (!ab.queue.empty()) {
            next = std::min(next, ab.queue.front().second);
        }
        if (!ba.queue.empty()) {
            next = std::min(next, ba.queue.front().second);
        }
        if (next != Clock::time_point::max()) {
            const auto delta = std::max(Clock::duration::zero(), next - Clock::now());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(delta).count();
            wait.tv_sec = static_cast<time_t>(ns / 1000000000);
            wait.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        const int ready = ppoll(fds, 2, &wait, nullptr);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready > 0) {
            if (fds[0].revents & POLLIN) {
                Receive(ab, charTime);
            }
            if (fds[1].revents & POLLIN) {
                Receive(ba, charTime);
            }
        }
        Deliver(ab);
        Deliver(ba);
    }
    unlink(linkA.c_str());
    unlink(linkB.c_str());
    return 0;
}
