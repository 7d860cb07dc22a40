// Child processes with redirected standard streams, and opening programs and documents the way
// the desktop does. Programs are always started from an argument vector (execvp with a PATH
// search), never through a shell, so no character of a name or argument is interpreted.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types/wintypes.h"

namespace tx {

// Splits a Windows-style command line into arguments: blanks separate, double quotes group,
// 2n backslashes before a quote give n backslashes and the quote's grouping, 2n+1 give n
// backslashes and a literal quote, and "" inside quotes is a literal quote.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

// One child process; its standard input, output and error are pipes to this process.
// The destructor terminates the child when it still runs and reaps it.
class Process {
public:
    enum class Stream { Output, Error };
    enum class ReadResult { Data, TimedOut, Ended };

    struct Options {
        std::vector<std::string> env;  // "NAME=value" added to (or replacing in) the environment
        std::string workingDir;        // empty: this process's
    };

    Process();
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // False with a reason in *error when the program cannot be started (not found, not
    // executable, or this object already runs one).
    bool Start(const std::vector<std::string>& argv, std::string* error = nullptr);
    bool Start(const std::vector<std::string>& argv, const Options& options, std::string* error);
    // The command line is split with SplitCommandLine; its first word names the program.
    bool StartCommandLine(std::string_view commandLine, std::string* error = nullptr);

    pid_t pid() const;
    // Writes all of data to the child's standard input; false when the child no longer reads.
    bool WriteInput(std::string_view data);
    void CloseInput();
    // Appends to *chunk what has arrived on the stream (at most maxBytes), waiting at most ms
    // (0xFFFFFFFF: without bound) for something to arrive. Ended when the child has closed it.
    // The two streams may be read from two threads at once.
    ReadResult Read(Stream stream, std::string* chunk, DWORD ms, size_t maxBytes = 4096);
    // Waits at most ms (0xFFFFFFFF: without bound); true once the child has ended.
    bool Wait(DWORD ms);
    bool Running();
    // The exit code once ended; a child ended by a signal gives 128 + the signal number.
    std::optional<int> ExitCode();
    // Kills the child (SIGKILL, by its pid) and waits at most ms for it to be gone.
    bool Terminate(DWORD ms = 5000);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The outcome of opening a program or a document.
struct ShellResult {
    bool ok = false;
    std::string error;  // why not, when !ok
};

// Opens `target`:
//  - an executable file, or (when no file of that name exists) a program name found on PATH, is
//    started with `args`, detached; the result tells whether it could be started;
//  - an existing document or folder, or a URL, is handed to xdg-open (args are not used), whose
//    exit status decides the result; an opener still running after 5 s (it waits for the
//    handler it started) counts as success and is reaped in the background;
//  - anything else is reported as not found.
// workingDir (may be empty) becomes the started program's current folder.
ShellResult ShellOpen(const std::string& target, const std::vector<std::string>& args = {},
                      const std::string& workingDir = {});

}  // namespace tx

// The Win32 form: parameters are split like a command line. Returns a value above 32 on success,
// otherwise ERROR_FILE_NOT_FOUND (2), ERROR_PATH_NOT_FOUND (3) or SE_ERR_NOASSOC (31).
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOW = 5;
constexpr LONG_PTR SE_ERR_NOASSOC = 31;
LONG_PTR ShellExecute(HANDLE hwnd, const char* verb, const char* file, const char* parameters,
                      const char* directory, int showCommand);
