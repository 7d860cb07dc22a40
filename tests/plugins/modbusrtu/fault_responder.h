// A scripted, fault-injecting Modbus RTU responder on a pseudo-terminal, run by a thread of the
// test. Unlike a slave library it answers late, answers as another station, drops or alters a
// write's echo, and serves any station on its line from one register map. The master opens
// devicePath(). Each request is answered by the next action of the script, every request after
// the script by "ok":
//   ok           the answer, from the register map
//   silent       no answer
//   hold         no answer now: it goes out just ahead of the next answer, in the same write
//   hold:MS      the same, but MS milliseconds ahead of the next answer
//   station:N    the answer, naming station N
//   exception:C  an exception reply with code C
//   address      a write echo naming the following address
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugins/modbusrtu/modbus_rtu.h"
#include "tests/plugins/modbusrtu/modbus_test_line.h"

namespace modbustest {

// Plays the slave end of a pseudo-terminal so that a master can be tested against bad replies. The
// constructor parses the script, opens the line and starts a thread in Run, which cuts incoming
// bytes into requests and passes them to Serve. Serve logs the request, takes the script's next
// action and sends, alters or keeps the reply built by Answer. The test's calls and the thread
// share the register map and request log under mutex_. Check ok() first, since a failed setup
// leaves no thread running.
class FaultResponder {
public:
    explicit FaultResponder(const std::string& script = {}) {
        for (size_t start = 0; !script.empty() && start <= script.size();) {
            // With no further comma, min turns npos into the end of the text. "silent,ok" gives
            // the pieces 0 to 6 and 7 to 9, then start is 10, past the size of 9, and the loop
            // ends.
            const size_t comma = std::min(script.find(',', start), script.size());
            script_.push_back(ParseAction(script.substr(start, comma - start)));
            start = comma + 1;
        }
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        // Every early return leaves thread_ unstarted, which ok() reports; the destructor closes
        // whatever was opened by then.
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            return;
        }
        path_ = ptsname(master_);
        // Holding the terminal side open keeps the line up between the master's opens.
        keepOpen_ = open(path_.c_str(), O_RDWR | O_NOCTTY);
        if (keepOpen_ < 0 || pipe(stop_) != 0) {
            return;
        }
        termios tio;
        tcgetattr(keepOpen_, &tio);
        // Raw mode turns off echo and character translation, which would otherwise alter binary
        // frames containing bytes such as 0x0D.
        cfmakeraw(&tio);
        tcsetattr(keepOpen_, TCSANOW, &tio);
        thread_ = std::thread([this] { Run(); });
    }
    ~FaultResponder() {
        if (thread_.joinable()) {
            // The byte wakes poll in Run at once. Joining before the closes below keeps the thread
            // from using a closed descriptor.
            const char quit = 'q';
            (void)!write(stop_[1], &quit, 1);
            thread_.join();
        }
        for (int fd : {master_, keepOpen_, stop_[0], stop_[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    FaultResponder(const FaultResponder&) = delete;
    FaultResponder& operator=(const FaultResponder&) = delete;

    bool ok() const { return thread_.joinable(); }
    const std::string& devicePath() const { return path_; }

    // Registers (wire addresses) from `address` on.
    void SetRegisters(WORD address, const std::vector<WORD>& values) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (WORD value : values) {
            registers_[address++] = value;
        }
    }
    WORD Register(WORD address) {
        std::lock_guard<std::mutex> lock(mutex_);
        return registers_[address];
    }

    // Waits at most `bound` for `count` requests; the requests seen, as hex lines.
    std::vector<std::string> Requests(size_t count = 0,
                                      std::chrono::milliseconds bound = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(mutex_);
        // A count of 0 returns at once. If the bound passes first the list is shorter than count,
        // so the caller must check its size.
        seen_.wait_for(lock, bound, [&] { return requests_.size() >= count; });
        return requests_;
    }

private:
    enum class Kind { Ok, Silent, Hold, Station, Exception, Address };
    // The meaning of value follows kind: milliseconds, a station or an exception code. A default
    // Action is the plain answer, which Serve uses after the script's end.
    struct Action {
        Kind kind = Kind::Ok;
        int value = 0;
    };

    static Action ParseAction(const std::string& text) {
        const size_t colon = text.find(':');
        const std::string name = text.substr(0, colon);
        const int value = colon == std::string::npos ? 0 : std::atoi(text.c_str() + colon + 1);
        if (name == "silent") {
            return {Kind::Silent, 0};
        }
        if (name == "hold") {
            return {Kind::Hold, value};
        }
        if (name == "station") {
            return {Kind::Station, value};
        }
        if (name == "exception") {
            return {Kind::Exception, value};
        }
        if (name == "address") {
            return {Kind::Address, 0};
        }
        return {Kind::Ok, 0};
    }

    static void AppendCrc(std::vector<BYTE>& frame) {
        const WORD crc = modbusrtu::Crc16(frame.data(), frame.size());
        frame.push_back(static_cast<BYTE>(crc & 0xFF));
        frame.push_back(static_cast<BYTE>(crc >> 8));
    }

    // Length of the request at the start of `in`, 0 while it is incomplete, SIZE_MAX when the
    // bytes are no request.
    static size_t RequestLength(const std::vector<BYTE>& in) {
        if (in.size() < 2) {
            return 0;
        }
        switch (in[1]) {
            case 1:
            case 2:
            case 3:
            case 4:
            case 5:
            case 6:
                return in.size() >= 8 ? 8 : 0;
            case 16:
                // The byte count is at index 6, so seven bytes must be in before it is read. Two
                // registers give a count of 4 and a length of 9 + 4 = 13, checksum included.
                return in.size() >= 7 && in.size() >= 9u + in[6] ? 9u + in[6] : 0;
            case 22:
                return in.size() >= 10 ? 10 : 0;
            default:
                return SIZE_MAX;
        }
    }

    // The normal answer to a request, applying writes to the map. Caller holds mutex_.
    std::vector<BYTE> Answer(const std::vector<BYTE>& q) {
        // RequestLength ensures at least 8 bytes for the functions handled here. The second field
        // is a quantity, but function 6 takes it as the value and function 22 as the AND mask.
        const WORD address = static_cast<WORD>(q[2] << 8 | q[3]);
        const WORD quantity = static_cast<WORD>(q[4] << 8 | q[5]);
        std::vector<BYTE> a = {q[0], q[1]};
        switch (q[1]) {
            case 1:
            case 2: {
                // Rounds up to whole bytes: 10 bits need (10 + 7) / 8 = 2. Bit 9 then lands in the
                // second byte at position 1.
                std::vector<BYTE> bits((quantity + 7) / 8, 0);
                for (WORD i = 0; i < quantity; ++i) {
                    if (coils_[static_cast<WORD>(address + i)]) {
                        bits[i / 8] |= static_cast<BYTE>(1 << (i % 8));
                    }
                }
                a.push_back(static_cast<BYTE>(bits.size()));
                a.insert(a.end(), bits.begin(), bits.end());
                break;
            }
            case 3:
            case 4:
                a.push_back(static_cast<BYTE>(2 * quantity));
                for (WORD i = 0; i < quantity; ++i) {
                    const WORD value = registers_[static_cast<WORD>(address + i)];
                    a.push_back(static_cast<BYTE>(value >> 8));
                    a.push_back(static_cast<BYTE>(value & 0xFF));
                }
                break;
            case 5:
                coils_[address] = q[4] == 0xFF;
                a.assign(q.begin(), q.begin() + 6);
                break;
            case 6:
                registers_[address] = quantity;
                a.assign(q.begin(), q.begin() + 6);
                break;
            case 16:
                for (WORD i = 0; i < quantity; ++i) {
                    registers_[static_cast<WORD>(address + i)] =
                        static_cast<WORD>(q[7 + 2 * i] << 8 | q[8 + 2 * i]);
                }
                a.assign(q.begin(), q.begin() + 6);
                break;
            case 22: {
                const WORD andMask = quantity;
                const WORD orMask = static_cast<WORD>(q[6] << 8 | q[7]);
                WORD& value = registers_[address];
                // Bits set in andMask keep their old value, the others come from orMask: 0x1234
                // with masks 0xFF00 and 0x0056 becomes 0x1256.
                value = static_cast<WORD>((value & andMask) | (orMask & ~andMask));
                a.assign(q.begin(), q.begin() + 8);
                break;
            }
        }
        AppendCrc(a);
        return a;
    }

    void Send(const std::vector<BYTE>& bytes) {
        if (!bytes.empty()) {
            (void)!write(master_, bytes.data(), bytes.size());
        }
    }

    // The lock is released before sending and sleeping, so a gap doesn't hold up a test that calls
    // Requests or Register. The request is logged before its answer leaves, so a master that has
    // the answer finds the request in the list.
    void Serve(const std::vector<BYTE>& request) {
        std::vector<BYTE> answer, held;
        Action action;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(Hex(request));
            action = served_ < script_.size() ? script_[served_] : Action{};
            ++served_;
            switch (action.kind) {
                case Kind::Ok:
                    answer = Answer(request);
                    break;
                // Answer isn't called, so a write met with silence leaves the map unchanged, as
                // does one met with an exception.
                case Kind::Silent:
                    break;
                case Kind::Hold:
                    // A held write changes the map now, although its echo leaves later.
                    held = Answer(request);
                    break;
                case Kind::Station:
                    answer = Answer(request);
                    answer[0] = static_cast<BYTE>(action.value);
                    // Replaces the checksum from Answer, so that the station is the sole thing
                    // wrong with the frame.
                    answer.resize(answer.size() - 2);
                    AppendCrc(answer);
                    break;
                case Kind::Exception:
                    answer = {request[0], static_cast<BYTE>(request[1] | 0x80),
                              static_cast<BYTE>(action.value)};
                    AppendCrc(answer);
                    break;
                case Kind::Address:
                    answer = Answer(request);
                    answer[3] = static_cast<BYTE>(answer[3] + 1);
                    answer.resize(answer.size() - 2);
                    AppendCrc(answer);
                    break;
            }
        }
        seen_.notify_all();
        // With a gap the held reply gets its own write and is cleared, or it would be sent again
        // below.
        if (!pending_.empty() && pendingGapMs_ > 0) {
            Send(pending_);
            std::this_thread::sleep_for(std::chrono::milliseconds(pendingGapMs_));
            pending_.clear();
        }
        // Without a gap the held bytes are still here and share one write with the new answer. For
        // "hold,ok" the first request sends nothing and the second sends both replies.
        pending_.insert(pending_.end(), answer.begin(), answer.end());
        Send(pending_);
        pending_ = held;
        // Other actions store their value here too, without effect, because pending_ is then
        // empty.
        pendingGapMs_ = action.value;
    }

    void Run() {
        std::vector<BYTE> in;
        for (;;) {
            pollfd fds[2] = {{master_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(fds, 2, 1000) < 0 || (fds[1].revents & POLLIN)) {
                return;
            }
            if (!(fds[0].revents & POLLIN)) {
                continue;
            }
            BYTE buffer[512];
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0) {
                continue;
            }
            in.insert(in.end(), buffer, buffer + n);
            // One read may bring part of a request or several; an incomplete rest stays in the
            // buffer for the next read.
            for (size_t length = RequestLength(in); length != 0; length = RequestLength(in)) {
                if (length == SIZE_MAX) {
                    // An unknown function gives no length to skip by, so everything gathered is
                    // dropped.
                    in.clear();
                    break;
                }
                std::vector<BYTE> request(in.begin(), in.begin() + static_cast<long>(length));
                in.erase(in.begin(), in.begin() + static_cast<long>(length));
                Serve(request);
            }
        }
    }

    std::vector<Action> script_;
    size_t served_ = 0;
    std::vector<BYTE> pending_;
    int pendingGapMs_ = 0;
    std::map<WORD, WORD> registers_;
    std::map<WORD, bool> coils_;
    std::vector<std::string> requests_;
    std::mutex mutex_;
    std::condition_variable seen_;
    std::string path_;
    int master_ = -1, keepOpen_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace modbustest
