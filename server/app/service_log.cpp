/*
 * Writes log lines to standard error, adding a priority and flattening newlines only when that
 * stream is the journal.
 */
#include "server/app/service_log.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "server/model/seams.h"

namespace {

bool JournalStreamIsStandardError() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream || !*stream)
        return false;
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2)
        return false;
    // The variable can be inherited by a process whose standard error was redirected, so its
    // device and inode are compared with those of descriptor 2.
    struct stat st {};
    return fstat(2, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

}  // namespace

LogLevel LevelOfMessageBox(UINT flags) {
    // The mask keeps only the icon bits: 0x34 (exclamation with Yes/No buttons) becomes 0x30, a
    // warning.
    switch (flags & 0xF0) {
        case MB_ICONSTOP:
            return LogLevel::Error;
        case MB_ICONEXCLAMATION:
            return LogLevel::Warning;
        case MB_ICONQUESTION:
            return LogLevel::Notice;
        default:
            return LogLevel::Info;
    }
}

bool StandardErrorIsJournal() {
    static const bool journal = JournalStreamIsStandardError();
    return journal;
}

void LogLine(LogLevel level, const std::string& text) {
    // A message of several lines stays one entry of the journal only when it is one line.
    std::string line = text;
    if (StandardErrorIsJournal()) {
        for (char& c : line)
            if (c == '\n')
                c = ' ';
        line = "<" + std::to_string(static_cast<int>(level)) + ">" + line;
    }
    // Shared by all callers, so lines from different threads don't mix.
    static std::mutex lock;
    std::lock_guard guard(lock);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}
