// Fixtures shared by the test folders: temporary folders and registry hives, pseudo-terminal
// pairs, free loopback ports and bounded child processes. Everything a fixture starts or creates
// is stopped or removed by its destructor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tx::test {

// A fresh folder below $TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const;
    // Writes `content` to file(name) and returns that path.
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

// Points TX_REGISTRY_USER_DIR and TX_REGISTRY_MACHINE_DIR at two fresh folders for the lifetime
// of the object and restores the previous values afterwards. Child processes started meanwhile
// inherit the variables, so they share the same hives.
class TempRegistry {
public:
    TempRegistry();
    ~TempRegistry();
    TempRegistry(const TempRegistry&) = delete;
    TempRegistry& operator=(const TempRegistry&) = delete;

    const std::string& userDir() const { return userDir_; }
    const std::string& machineDir() const { return machineDir_; }
    // Lets other users reach (read) the hive folders and files, for RunUnprivileged.
    void ShareWithOthers() const;

private:
    TempDir dir_;
    std::string userDir_, machineDir_;
    std::optional<std::string> oldUser_, oldMachine_;
};

// Two connected pseudo-terminals made by socat: bytes written to one end arrive at the other.
// The paths are symbolic links inside a private temp folder; the socat process is started by
// the constructor (which waits until both ends exist) and killed by the destructor.
class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& a() const { return a_; }
    const std::string& b() const { return b_; }
    bool ok() const { return pid_ > 0; }

private:
    TempDir dir_;
    std::string a_, b_;
    pid_t pid_ = -1;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
int FreeTcpPort();
// The same for UDP.
int FreeUdpPort();

// A child process started from an argument vector (no shell), with its standard output and error
// collected into one string. The destructor kills the child (by its pid) if it still runs.
class ChildProcess {
public:
    // `env` entries "NAME=value" are added to the inherited environment.
    explicit ChildProcess(const std::vector<std::string>& argv,
                          const std::vector<std::string>& env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Waits at most `bound` for the child to end, collecting its output meanwhile. Returns the
    // exit code (128 + signal when killed by a signal) or nullopt when it is still running.
    std::optional<int> wait(std::chrono::milliseconds bound);
    // Sends SIGKILL and reaps the child.
    void kill();
    // Output read so far.
    const std::string& output() const { return output_; }

private:
    void drain(int timeoutMs);
    pid_t pid_ = -1;
    int outFd_ = -1;
    std::optional<int> exitCode_;
    std::string output_;
};

struct ChildResult {
    std::optional<int> exitCode;  // nullopt: it did not end within the bound and was killed
    std::string output;
};

// Runs a program to its end, at most `bound` long.
ChildResult RunChild(const std::vector<std::string>& argv,
                     std::chrono::milliseconds bound = std::chrono::seconds(60),
                     const std::vector<std::string>& env = {});

// Runs fn in a forked child and returns its result; when this process is root, the child first
// becomes the unprivileged user "nobody" (65534), so that file permissions apply to it as they do
// to a normal user. nullopt when fn did not return within bound (the child is then killed) or
// the child died. Call it while the test runs no other threads (the child inherits only this one).
std::optional<int> RunUnprivileged(const std::function<int()>& fn,
                                   std::chrono::milliseconds bound = std::chrono::seconds(60));

// Sets LC_NUMERIC to a locale whose decimal point is "," (as a program's window may take from
// the environment), compiling one with localedef into a temporary folder when none is
// installed; restores the previous locale when destroyed. name() is null when none could be had.
class CommaLocale {
public:
    CommaLocale();
    ~CommaLocale();
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    const char* name() const { return name_; }

private:
    std::string previous_;
    std::string built_;
    const char* name_ = nullptr;
};

// Path of the running test executable (for tests that start themselves as a helper process).
std::string SelfExe();

}  // namespace tx::test
