// Diagnostics of the plug-in: exchange counts per station and the raw frame log of a port.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "plugins/modbusrtu/modbus_rtu.h"

namespace modbusrtu {

// Tallies exchange reports in a table indexed by station number, and appends sent and received
// frames as text to a size-limited file. Count adds to a station's slot until Take copies the slot
// out and resets it, so each Take covers only the exchanges since the previous one. FrameLog needs
// a successful Open before Write does anything; Write formats the line, and Rotate closes, renames
// and reopens the file when the line would not fit.
void StationCounters::Count(const ExchangeReport& report) {
    Counts& c = stations_[report.station];
    counted_[report.station] = true;
    ++c.requests;
    switch (report.result) {
        case ExchangeResult::Answer:
            ++c.answers;
            c.lastResponseMicros = report.responseMicros;
            c.responseMicrosTotal += report.responseMicros;
            // Returning here skips the assignment below, so the last error text survives later
            // answers until Take clears it.
            return;
        case ExchangeResult::Timeout:
            ++c.timeouts;
            break;
        case ExchangeResult::Checksum:
            ++c.crcErrors;
            break;
        case ExchangeResult::Exception:
            ++c.exceptions;
            break;
        case ExchangeResult::Other:
            ++c.other;
            break;
    }
    c.lastError = report.error;
}

bool StationCounters::Take(BYTE station, ExchangeStatistics& out) {
    if (!counted_[station]) {
        return false;
    }
    const Counts& c = stations_[station];
    out.Requests = c.requests;
    out.Answers = c.answers;
    out.Timeouts = c.timeouts;
    out.CrcErrors = c.crcErrors;
    out.Exceptions = c.exceptions;
    out.OtherErrors = c.other;
    out.LastResponseMicros = c.lastResponseMicros;
    out.ResponseMicrosTotal = c.responseMicrosTotal;
    // Longer error text is cut to leave room for the terminating zero.
    const size_t n = std::min(c.lastError.size(), sizeof out.LastError - 1);
    std::memcpy(out.LastError, c.lastError.data(), n);
    out.LastError[n] = '\0';
    stations_[station] = Counts{};
    counted_[station] = false;
    return true;
}

bool FrameLog::Open(const std::string& path, DWORD capBytes) {
    Close();
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    // Only a regular file is accepted, since rotation relies on its size and on renaming it.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    path_ = path;
    // Bytes left from earlier runs count towards the cap.
    size_ = static_cast<uint64_t>(st.st_size);
    cap_ = capBytes == 0 ? kDefaultCap : std::max(capBytes, kMinCap);
    return true;
}

void FrameLog::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
    path_.clear();
    size_ = 0;
}

std::string FrameLog::FormatLine(bool sent, const BYTE* data, DWORD size, uint64_t utcMicros) {
    // 1500000 gives second 1 here and the fraction .500000 below.
    const std::time_t seconds = static_cast<std::time_t>(utcMicros / 1000000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06uZ %s", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<unsigned>(utcMicros % 1000000), sent ? "TX" : "RX");
    std::string line = stamp;
    if (size == 0) {
        line += " (nothing)";
    }
    static const char kDigits[] = "0123456789ABCDEF";
    for (DWORD i = 0; i < size; ++i) {
        line += ' ';
        line += kDigits[data[i] >> 4];
        line += kDigits[data[i] & 0x0F];
    }
    line += '\n';
    return line;
}

bool FrameLog::Rotate() {
    // Copied first because Close empties path_, which Open needs again.
    const std::string path = path_;
    const DWORD cap = cap_;
    Close();
    const std::string old = path + ".1";
    // A file that has vanished is no obstacle: Open creates a new one. Any other failure leaves
    // the log closed, so later writes do nothing.
    if (::rename(path.c_str(), old.c_str()) != 0 && errno != ENOENT) {
        return false;
    }
    return Open(path, cap);
}

void FrameLog::Write(bool sent, const BYTE* data, DWORD size, uint64_t utcMicros) {
    if (fd_ < 0) {
        return;
    }
    const std::string line = FormatLine(sent, data, size, utcMicros);
    // With cap 4096 and 4050 bytes written, a 46-byte line still fits and a 47-byte one rotates.
    // An empty file takes any line, however long.
    if (size_ > 0 && size_ + line.size() > cap_ && !Rotate()) {
        return;
    }
    const ssize_t n = ::write(fd_, line.data(), line.size());
    // A partial write counts only the bytes written, a failed one none.
    if (n > 0) {
        size_ += static_cast<uint64_t>(n);
    }
}

}  // namespace modbusrtu
