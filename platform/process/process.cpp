/*
 * Starts child processes with piped standard streams, and opens programs, documents or URLs the
 * way a desktop shell would. Process::Start creates three pipes, spawns the child and keeps the
 * parent's ends; WriteInput and Read then use those ends, while Wait, Running, ExitCode and
 * Terminate learn of the child's end through Impl::Reap. The state in Impl is shared under its
 * mutex, and a child's exit status can be collected only once, so Reap stores it. ShellOpen either
 * runs a program detached or hands the target to xdg-open, and ShellExecute turns its outcome into
 * a numeric code.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

extern char** environ;

namespace tx {

namespace {

using Clock = std::chrono::steady_clock;
// The time argument that means no limit: Read passes it to poll as -1, and Wait turns it into a
// blocking waitpid.
constexpr DWORD kForever = 0xFFFFFFFFu;
constexpr int kOpenerVerdictMs = 5000;

void CloseFd(int& fd) {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// The environment for a child: ours, with the given entries added or replaced.
std::vector<std::string> MergedEnv(const std::vector<std::string>& extra) {
    // The map holds the latest entry for each name and the vector the order of first appearance.
    // PATH=/a and HOME=/h with an extra PATH=/b give PATH=/b, HOME=/h, so no name is passed twice.
    std::map<std::string, std::string> byName;
    std::vector<std::string> order;
    for (char** e = environ; e && *e; ++e) {
        std::string s = *e;
        std::string name = s.substr(0, s.find('='));
        if (!byName.count(name))
            order.push_back(name);
        byName[name] = s;
    }
    for (const auto& s : extra) {
        std::string name = s.substr(0, s.find('='));
        if (!byName.count(name))
            order.push_back(name);
        byName[name] = s;
    }
    std::vector<std::string> out;
    for (const auto& n : order)
        out.push_back(byName[n]);
    return out;
}

// The pointers refer to the strings inside v, so v must stay alive and unchanged while they are
// used. The closing null ends the array, as exec requires.
std::vector<char*> CStrings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Returns 0 or an error number; the reason is in the result, not in errno. A negative descriptor
// leaves that stream as inherited from this process. The descriptors stay open here, and closing
// them is the caller's task.
int Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::string& workingDir, int in, int out, int err, pid_t* pid) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&fa, in, 0);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&fa, out, 1);
    if (err >= 0)
        posix_spawn_file_actions_adddup2(&fa, err, 2);
    if (!workingDir.empty())
        posix_spawn_file_actions_addchdir_np(&fa, workingDir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling, whatever this process ignores.
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    sigset_t none;
    sigemptyset(&none);
    // Without an empty mask the child would inherit the signals blocked in the calling thread.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<std::string> args = argv;
    std::vector<std::string> envCopy = env;
    auto cargs = CStrings(args);
    auto cenv = CStrings(envCopy);
    int rc = posix_spawnp(pid, cargs[0], &fa, &attr, cargs.data(), cenv.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return rc;
}

bool IsExecutableFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool OnPath(const std::string& name) {
    if (name.find('/') != std::string::npos)
        return IsExecutableFile(name);
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // The bound includes p.size(), so that a trailing colon still yields its empty last entry,
    // which stands for the current directory: "/bin:" is tried as "/bin" and then ".".
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos)
            end = p.size();
        std::string dir = p.substr(start, end - start);
        if (dir.empty())
            dir = ".";
        if (IsExecutableFile(dir + "/" + name))
            return true;
        start = end + 1;
    }
    return false;
}

// Starts a program that lives on by itself; a thread reaps it when it ends.
bool SpawnDetached(const std::vector<std::string>& argv, const std::string& workingDir,
                   std::string* error) {
    // Only input is redirected, so the program cannot consume this process's input; its output and
    // errors go where ours go.
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid;
    int rc = Spawn(argv, MergedEnv({}), workingDir, devnull, -1, -1, &pid);
    CloseFd(devnull);
    if (rc != 0) {
        *error = "Unable to start " + argv[0] + ": " + std::strerror(rc);
        return false;
    }
    // Until someone waits for it, an ended child remains as a zombie. The thread captures only the
    // pid, by value, so it depends on nothing the caller owns.
    std::thread([pid] {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

}  // namespace

// Splits at spaces and tabs outside quotes. Quotes are removed but may enclose an empty argument,
// so a "" b gives three arguments. An unclosed quote runs to the end of the line.
std::vector<std::string> SplitCommandLine(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
        if (i >= s.size())
            break;
        std::string arg;
        bool quoted = false;
        while (i < s.size()) {
            char c = s[i];
            if (!quoted && (c == ' ' || c == '\t'))
                break;
            // Backslashes are special only in front of a quote. There each pair gives one
            // backslash, and an odd one left over makes the quote literal: three and a quote give
            // \" in the argument. Two and a quote give one backslash, and the quote is left for
            // the next round to open or close quoting. Elsewhere, as in C:\dir, they stay as
            // written.
            if (c == '\\') {
                size_t n = 0;
                while (i < s.size() && s[i] == '\\') {
                    ++n;
                    ++i;
                }
                if (i < s.size() && s[i] == '"') {
                    arg.append(n / 2, '\\');
                    if (n % 2) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(n, '\\');
                }
                continue;
            }
            if (c == '"') {
                // Inside quotes a doubled quote is one literal quote, and quoting goes on.
                if (quoted && i + 1 < s.size() && s[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            arg += c;
            ++i;
        }
        out.push_back(std::move(arg));
    }
    return out;
}

struct Process::Impl {
    std::mutex mu;
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;
    std::optional<int> exitCode;

    // Reaps the child if it has ended; the caller holds mu.
    bool Reap(bool block) {
        // True means there is nothing left to wait for, including when no child was started. Once
        // the status is stored, waitpid must not be called again, because the system may give the
        // pid to another process.
        if (pid <= 0 || exitCode)
            return true;
        int status;
        pid_t r;
        do {
            r = waitpid(pid, &status, block ? 0 : WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == pid) {
            // Follows the shell convention for a child ended by a signal: SIGKILL, number 9, gives
            // 137.
            exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }
        return r < 0;  // not our child any more: treat as ended
    }
};

Process::Process() : impl_(new Impl) {}

Process::~Process() {
    // The child is ended before its pipes are closed. Neither call may be made under the mutex,
    // which both take themselves.
    if (Running())
        Terminate(5000);
    std::lock_guard lock(impl_->mu);
    CloseFd(impl_->in);
    CloseFd(impl_->out);
    CloseFd(impl_->err);
}

bool Process::Start(const std::vector<std::string>& argv, std::string* error) {
    return Start(argv, Options{}, error);
}

bool Process::Start(const std::vector<std::string>& argv, const Options& options,
                    std::string* error) {
    std::string dummy;
    std::string& why = error ? *error : dummy;
    if (argv.empty() || argv[0].empty()) {
        why = "no program named";
        return false;
    }
    std::lock_guard lock(impl_->mu);
    // An object can be started again once its earlier child has ended; this check also reaps that
    // child.
    if (impl_->pid > 0 && !impl_->Reap(false)) {
        why = "a process is already running";
        return false;
    }
    int pin[2], pout[2], perr[2];
    // Close-on-exec keeps the parent's ends out of this and other children. A stray copy of the
    // input's write end would keep a child from seeing the end of its input after CloseInput. The
    // ends meant for the child survive because dup2 copies lack the flag.
    if (pipe2(pin, O_CLOEXEC) != 0) {
        why = std::strerror(errno);
        return false;
    }
    if (pipe2(pout, O_CLOEXEC) != 0) {
        why = std::strerror(errno);
        close(pin[0]);
        close(pin[1]);
        return false;
    }
    if (pipe2(perr, O_CLOEXEC) != 0) {
        why = std::strerror(errno);
        for (int fd : {pin[0], pin[1], pout[0], pout[1]})
            close(fd);
        return false;
    }
    pid_t pid;
    int rc =
        Spawn(argv, MergedEnv(options.env), options.workingDir, pin[0], pout[1], perr[1], &pid);
    // The parent must drop the child's ends whether or not the spawn worked. With its own copy of
    // a write end open, Read would not see the end of the output.
    close(pin[0]);
    close(pout[1]);
    close(perr[1]);
    if (rc != 0) {
        close(pin[1]);
        close(pout[0]);
        close(perr[0]);
        why = "Unable to start " + argv[0] + ": " + std::strerror(rc);
        return false;
    }
    // The earlier child's pipes are replaced only now, so output still unread stays available when
    // a new start fails.
    CloseFd(impl_->in);
    CloseFd(impl_->out);
    CloseFd(impl_->err);
    impl_->pid = pid;
    impl_->in = pin[1];
    impl_->out = pout[0];
    impl_->err = perr[0];
    impl_->exitCode.reset();
    return true;
}

bool Process::StartCommandLine(std::string_view commandLine, std::string* error) {
    auto argv = SplitCommandLine(commandLine);
    if (argv.empty()) {
        if (error)
            *error = "Unable to start " + std::string(commandLine) + ": empty command";
        return false;
    }
    return Start(argv, error);
}

pid_t Process::pid() const {
    return impl_->pid;
}

// Blocks until all data is in the pipe, and returns false if input is closed or a write fails;
// part of the data may have been delivered by then. The mutex is released before writing, so a
// full pipe does not keep Terminate from acting.
bool Process::WriteInput(std::string_view data) {
    int fd;
    {
        std::lock_guard lock(impl_->mu);
        fd = impl_->in;
    }
    if (fd < 0)
        return false;
    // A child that stopped reading must not end this process with SIGPIPE.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    bool ok = true;
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    // The zero timeout matters: if the write failed for another reason, no SIGPIPE is pending and
    // the call returns at once. The old mask is restored last, because a signal still pending
    // would then be delivered.
    if (!ok) {
        // Take the pending SIGPIPE away before unblocking.
        timespec zero{0, 0};
        sigtimedwait(&block, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

void Process::CloseInput() {
    std::lock_guard lock(impl_->mu);
    CloseFd(impl_->in);
}

Process::ReadResult Process::Read(Stream stream, std::string* chunk, DWORD ms, size_t maxBytes) {
    int fd;
    {
        std::lock_guard lock(impl_->mu);
        fd = stream == Stream::Output ? impl_->out : impl_->err;
    }
    if (fd < 0)
        return ReadResult::Ended;
    pollfd p{fd, POLLIN, 0};
    // Caps the time so that it fits the int poll takes, as a negative value would mean no limit.
    // An interrupted poll starts again with the full time.
    int timeout = ms == kForever ? -1 : static_cast<int>(std::min<DWORD>(ms, 1u << 30));
    int r;
    do {
        r = poll(&p, 1, timeout);
    } while (r < 0 && errno == EINTR);
    if (r == 0)
        return ReadResult::TimedOut;
    if (r < 0)
        return ReadResult::Ended;
    // At least one byte is requested, since a read of zero bytes returns 0 and would be taken for
    // the end of the stream.
    std::string buf(std::max<size_t>(maxBytes, 1), '\0');
    ssize_t n;
    do {
        n = read(fd, buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return ReadResult::Ended;
    chunk->append(buf.data(), static_cast<size_t>(n));
    return ReadResult::Data;
}

// Returns true once the child has ended or if none was started. A time of 0 makes a single check.
// With a limit it polls every 2 ms, releasing the mutex between checks so that other calls can get
// in.
bool Process::Wait(DWORD ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms == kForever ? 0 : ms);
    for (;;) {
        {
            std::lock_guard lock(impl_->mu);
            if (impl_->pid <= 0)
                return true;
            if (ms == kForever)
                return impl_->Reap(true);
            if (impl_->Reap(false))
                return true;
        }
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool Process::Running() {
    std::lock_guard lock(impl_->mu);
    return impl_->pid > 0 && !impl_->Reap(false);
}

// Empty while the child runs, before any start, and when its status could not be collected.
std::optional<int> Process::ExitCode() {
    std::lock_guard lock(impl_->mu);
    impl_->Reap(false);
    return impl_->exitCode;
}

bool Process::Terminate(DWORD ms) {
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->pid <= 0 || impl_->Reap(false))
            return true;
        // Sent under the mutex after Reap found the child unfinished, so this object cannot reap
        // it in between and the pid still denotes the child. SIGKILL cannot be caught, but the
        // child still has to be reaped, which Wait does.
        kill(impl_->pid, SIGKILL);
    }
    return Wait(ms);
}

ShellResult ShellOpen(const std::string& target, const std::vector<std::string>& args,
                      const std::string& workingDir) {
    ShellResult result;
    if (target.empty()) {
        result.error = "nothing to open";
        return result;
    }
    struct stat st;
    bool exists = stat(target.c_str(), &st) == 0;
    std::string program;
    // An existing file goes before a program of the same name on PATH. It gets "./" when it has no
    // slash, because posix_spawnp would otherwise search PATH for the bare name.
    if (exists && IsExecutableFile(target))
        program = target.find('/') == std::string::npos ? "./" + target : target;
    else if (!exists && target.find('/') == std::string::npos && OnPath(target))
        program = target;
    if (!program.empty()) {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        result.ok = SpawnDetached(argv, workingDir, &result.error);
        return result;
    }
    // Existing directories and files that are not executable pass on to the opener, as does
    // anything with "://". The opener receives the target alone; args are used only for programs.
    if (!exists && target.find("://") == std::string::npos) {
        result.error = "not found: " + target;
        return result;
    }
    // Some openers return at once, others only when the handler they started ends: wait a
    // little for a verdict, and count an opener still running after that as a success.
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid;
    int rc =
        Spawn({"xdg-open", target}, MergedEnv({}), workingDir, devnull, devnull, devnull, &pid);
    CloseFd(devnull);
    if (rc != 0) {
        result.error = std::string("no desktop opener: ") + std::strerror(rc);
        return result;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(kOpenerVerdictMs);
    for (;;) {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        // An opener that ends in time decides the result: status 0 is success, and anything else
        // becomes the error text.
        if (r == pid) {
            int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            result.ok = code == 0;
            if (!result.ok)
                result.error = "xdg-open failed with status " + std::to_string(code);
            return result;
        }
        if (r < 0 && errno != EINTR) {
            result.error = "xdg-open vanished";
            return result;
        }
        if (Clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The opener is still running and must be reaped later, without keeping the caller waiting.
    std::thread([pid] {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    result.ok = true;
    return result;
}

}  // namespace tx

// Follows the Win32 convention that a result above 32 means success. The window handle, the verb
// and the show mode are ignored.
LONG_PTR ShellExecute(HANDLE, const char*, const char* file, const char* parameters,
                      const char* directory, int) {
    if (!file || !*file)
        return 2;
    std::vector<std::string> args =
        parameters ? tx::SplitCommandLine(parameters) : std::vector<std::string>{};
    struct stat st;
    if (directory && *directory && stat(directory, &st) != 0)
        return 3;
    tx::ShellResult r = tx::ShellOpen(file, args, directory ? directory : "");
    if (r.ok)
        return 42;
    // Depends on the wording in ShellOpen: only an error that begins with "not found" gives 2.
    // Changing that text there would turn a missing target into SE_ERR_NOASSOC, the result for the
    // other failures.
    return r.error.rfind("not found", 0) == 0 ? 2 : SE_ERR_NOASSOC;
}
