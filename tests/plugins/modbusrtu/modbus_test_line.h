// Test and benchmark helpers for the Modbus RTU plug-in: a libmodbus slave on one end of a
// pseudo-terminal pair, a port on the other end, and tag lists built from records.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plugins/modbusrtu/modbus_rtu.h"
#include "tests/support/test_support.h"

namespace modbustest {

// Gives tests the two ends of a Modbus line and the records to read over it. SlaveLine starts the
// slave program on one end, waits until it is ready and later reads back its request log. The
// master end can be opened by FdPortIo, a plain descriptor behind the PortIo interface, or by
// PluginPort, which loads the built plug-in and is compiled if the serial header exists. TagSet
// links tag records into the list form the plug-in takes. Each class reports a failed setup
// through ok(), except TagSet, which opens nothing.
inline std::string Hex(const std::vector<BYTE>& bytes) {
    std::string out;
    char buffer[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The separator comes before each byte but the first, so 1 and 10 give "01 0A", the format
        // of the slave's log. The buffer just fits a space, two digits and the terminator.
        std::snprintf(buffer, sizeof buffer, i ? " %02X" : "%02X", bytes[i]);
        out += buffer;
    }
    return out;
}

// Folder of the test programs' helpers (tx_modbus_slave, tx_line_emulator).
inline std::string HelperDir() {
    const std::string self = tx::test::SelfExe();
    const size_t slash = self.rfind('/');
    return self.substr(0, slash);
}

// The built plug-in: $TX_BUILD_BIN/PlugIns (a build's bin folder), else beside the tests.
inline std::string PluginPath() {
    // The fallback applies when the variable is unset: helpers in /b/tests lead to
    // /b/tests/../bin.
    const char* bin = std::getenv("TX_BUILD_BIN");
    const std::string dir = bin != nullptr ? bin : HelperDir() + "/../bin";
    return dir + "/PlugIns/TX_ModbusRTU_Ostrel.so";
}

// Tests for existence, not content, every 5 ms. A bound of zero returns false without looking.
inline bool WaitForFile(const std::string& path, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (access(path.c_str(), F_OK) == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// A raw POSIX port on a pseudo-terminal with the read rule of a serial handle: a read returns
// when the bytes asked for have arrived or the total time-out has passed.
class FdPortIo final : public modbusrtu::PortIo {
public:
    FdPortIo(const std::string& path, int timeoutMs) : timeoutMs_(timeoutMs) {
        // Non-blocking, so that waiting happens in poll alone, where Read can bound it.
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ >= 0) {
            termios tio;
            tcgetattr(fd_, &tio);
            cfmakeraw(&tio);
            tcsetattr(fd_, TCSANOW, &tio);
        }
    }
    ~FdPortIo() override {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool ok() const { return fd_ >= 0; }

    bool Write(const BYTE* data, DWORD size, DWORD* written) override {
        // A partial write still returns true, so the caller must compare the written count with
        // size.
        const ssize_t n = write(fd_, data, size);
        *written = n > 0 ? static_cast<DWORD>(n) : 0;
        return n >= 0;
    }
    bool Read(BYTE* data, DWORD size, DWORD* read) override {
        *read = 0;
        // One deadline covers all rounds: with 100 ms and a first chunk after 30 ms, the next poll
        // waits at most 70 ms.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs_);
        while (*read < size) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                break;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            // The :: is needed because the parameter named read hides the function.
            const ssize_t n = ::read(fd_, data + *read, size - *read);
            if (n > 0) {
                *read += static_cast<DWORD>(n);
            }
        }
        // A time-out also returns true with fewer bytes, so a short count is the caller's sign of
        // it.
        return true;
    }
    void PurgeInput() override {
        ++purges;
        tcflush(fd_, TCIFLUSH);
    }
    DWORD InputWaiting() override {
        int waiting = 0;
        return ioctl(fd_, FIONREAD, &waiting) == 0 && waiting > 0 ? static_cast<DWORD>(waiting) : 0;
    }
    void Log(const std::string& line) override { logged.push_back(line); }

    int purges = 0;
    std::vector<std::string> logged;

private:
    int fd_ = -1;
    int timeoutMs_;
};

// A libmodbus slave serving station `station` on end B of a fresh pseudo-terminal pair, or on
// `slaveDevice` when one is given (the master then uses `masterDevice`).
class SlaveLine {
public:
    explicit SlaveLine(const std::vector<std::string>& slaveArgs, int station = 1,
                       const std::string& helperDir = HelperDir(),
                       const std::string& slaveDevice = {}, const std::string& masterDevice = {}) {
        bool linesOk = true;
        if (slaveDevice.empty()) {
            pty_ = std::make_unique<tx::test::PtyPair>();
            linesOk = pty_->ok();
            master_ = pty_->a();
            device_ = pty_->b();
        } else {
            master_ = masterDevice;
            device_ = slaveDevice;
        }
        log_ = dir_.file("requests.log");
        const std::string ready = dir_.file("ready");
        std::vector<std::string> argv = {helperDir + "/tx_modbus_slave",
                                         "--device",
                                         device_,
                                         "--station",
                                         std::to_string(station),
                                         "--log",
                                         log_,
                                         "--ready",
                                         ready};
        // The slave reads its options in pairs from left to right, so extra arguments must come as
        // option and value, and a repeated option such as --station overrides the one above.
        argv.insert(argv.end(), slaveArgs.begin(), slaveArgs.end());
        slave_ = std::make_unique<tx::test::ChildProcess>(argv);
        // The slave creates the ready file after opening the line and the log, so both exist once
        // the wait succeeds. A failed line or start skips the wait.
        ok_ = linesOk && slave_->started() && WaitForFile(ready, std::chrono::seconds(20));
    }

    bool ok() const { return ok_; }
    const std::string& masterPath() const { return master_; }
    std::string slaveOutput() { return slave_->output(); }

    // Requests the slave has logged so far, one line of hex bytes each. Waits a little for the
    // count to reach `atLeast`.
    std::vector<std::string> Requests(size_t atLeast = 0) const {
        std::vector<std::string> lines;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        do {
            // Each pass reads the log from its start, so earlier lines must go or they would be
            // counted twice. The slave flushes a line before it answers, so a request whose reply
            // has arrived is already there. After five seconds the list is returned even if short.
            lines.clear();
            std::ifstream in(log_);
            std::string line;
            while (std::getline(in, line)) {
                lines.push_back(line);
            }
            if (lines.size() >= atLeast) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < end);
        return lines;
    }

private:
    // Members are destroyed in reverse order, so slave_ goes before the terminal pair and the
    // folder with its log.
    tx::test::TempDir dir_;
    std::unique_ptr<tx::test::PtyPair> pty_;
    std::unique_ptr<tx::test::ChildProcess> slave_;
    std::string master_, device_, log_;
    bool ok_ = false;
};

// Tag records and the list the server would hand to ReadTags.
class TagSet {
public:
    // tags_ must stay declared before nodes_, whose size is taken from it. The links point into
    // both vectors, so neither may grow afterwards.
    explicit TagSet(std::vector<TagRecord> tags) : tags_(std::move(tags)), nodes_(tags_.size()) {
        for (size_t i = 0; i < tags_.size(); ++i) {
            nodes_[i].Tag = &tags_[i];
            nodes_[i].Next = i + 1 < nodes_.size() ? &nodes_[i + 1] : nullptr;
            nodes_[i].Prev = i > 0 ? &nodes_[i - 1] : nullptr;
        }
        std::memset(&list_, 0, sizeof list_);
        list_.Head = nodes_.empty() ? nullptr : &nodes_.front();
        list_.Tail = nodes_.empty() ? nullptr : &nodes_.back();
        list_.Count = static_cast<DWORD>(nodes_.size());
    }
    ~TagSet() {
        // Releases strings or arrays that a read may have left in the values.
        for (TagRecord& tag : tags_) {
            VariantClear(&tag.Value);
        }
    }
    // A copied list would still point at the original's nodes and records.
    TagSet(const TagSet&) = delete;
    TagSet& operator=(const TagSet&) = delete;

    TagList* list() { return &list_; }
    TagRecord& operator[](size_t i) { return tags_[i]; }
    size_t size() const { return tags_.size(); }
    TagListNode& node(size_t i) { return nodes_[i]; }

private:
    std::vector<TagRecord> tags_;
    std::vector<TagListNode> nodes_;
    TagList list_;
};

inline TagRecord MakeTagRecord(WORD regId, WORD addr, VARTYPE type, WORD length = 1,
                               WORD subAddr = 0, DWORD handle = 0) {
    TagRecord tag;
    std::memset(&tag, 0, sizeof tag);
    // Must follow the memset, which would overwrite an initialised variant.
    VariantInit(&tag.Value);
    tag.RegID = regId;
    tag.Addr = addr;
    tag.TypeID = type;
    tag.DataLength = length;
    tag.SubAddr = subAddr;
    tag.TagHandle = handle;
    return tag;
}

inline DeviceRecord MakeDevice(DWORD station, bool isPacket, bool wordSwap = false) {
    DeviceRecord device;
    std::memset(&device, 0, sizeof device);
    device.Address = station;
    device.IsPacket = isPacket ? TRUE : FALSE;
    device.WordSwap = wordSwap ? TRUE : FALSE;
    return device;
}

}  // namespace modbustest

#if __has_include("platform/serial/serial.h")
#include <dlfcn.h>

#include "platform/serial/serial.h"

namespace modbustest {

// The built plug-in, loaded by path as the server loads it, with a serial port opened and
// configured the way the server configures it.
class PluginPort {
public:
    // `pluginPath`: the .so; `device`: the pseudo-terminal; `timeoutMs`: total read time-out.
    PluginPort(const std::string& pluginPath, const std::string& device, DWORD baud,
               DWORD timeoutMs) {
        // RTLD_NOW makes an unresolved symbol fail here instead of at a later call.
        module_ = dlopen(pluginPath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module_ == nullptr) {
            error_ = dlerror();
            return;
        }
        // A missing export gives a null pointer, which ok() checks.
        readTags = reinterpret_cast<ReadTagsFn>(dlsym(module_, "ReadTags"));
        writeTag = reinterpret_cast<WriteTagFn>(dlsym(module_, "WriteTag"));
        std::memset(&block, 0, sizeof block);
        HANDLE handle = OpenCommPort(device.c_str());
        if (handle == INVALID_HANDLE_VALUE) {
            error_ = "cannot open " + device;
            return;
        }
        DCB dcb;
        std::memset(&dcb, 0, sizeof dcb);
        // Starting from the current state keeps the port's values for the fields not set below.
        GetCommState(handle, &dcb);
        dcb.BaudRate = baud;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fBinary = 1;
        dcb.fParity = 0;
        dcb.fOutxCtsFlow = 0;
        dcb.fRtsControl = RTS_CONTROL_DISABLE;
        SetCommState(handle, &dcb);
        COMMTIMEOUTS timeouts;
        // The interval below is 35 bit times in milliseconds, rounded to nearest: 9600 baud gives
        // (35000 + 4800) / 9600 = 4, and 115200 gives 0. The baud rate must not be zero.
        GetCommTimeouts(handle, &timeouts);
        // As the server sets them: about 3.5 characters between bytes, the link's time-out.
        timeouts.ReadIntervalTimeout = (35 * 1000 + baud / 2) / baud;
        // With no share per byte, the read limit is timeoutMs whatever the size asked for.
        timeouts.ReadTotalTimeoutMultiplier = 0;
        timeouts.ReadTotalTimeoutConstant = timeoutMs;
        // Writes get 2000 ms per byte plus 60, so 8 bytes may take 16060 ms.
        timeouts.WriteTotalTimeoutMultiplier = 2000;
        timeouts.WriteTotalTimeoutConstant = 60;
        SetCommTimeouts(handle, &timeouts);
        PurgeComm(handle, PURGE_RXCLEAR | PURGE_TXCLEAR);
        // Stored last, so ok() can't be true before the port is configured.
        block.Handle = handle;
    }
    ~PluginPort() {
        if (block.Handle != nullptr) {
            CloseHandle(block.Handle);
        }
        if (module_ != nullptr) {
            // After this, copies of readTags and writeTag point to unloaded code and must not be
            // called.
            dlclose(module_);
        }
    }
    PluginPort(const PluginPort&) = delete;
    PluginPort& operator=(const PluginPort&) = delete;

    bool ok() const { return readTags && writeTag && block.Handle != nullptr; }
    const std::string& error() const { return error_; }

    ReadTagsFn readTags = nullptr;
    WriteTagFn writeTag = nullptr;
    SerialPortBlock block{};

private:
    void* module_ = nullptr;
    std::string error_;
};

}  // namespace modbustest
#endif
