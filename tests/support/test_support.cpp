/*
 * Gives tests throwaway surroundings: folders, environment variables, pseudo-terminals, ports, a
 * numeric locale and child processes with a time limit. Constructors acquire a resource and keep
 * what the destructor needs to undo it. The registry and terminal fixtures hold a TempDir as a
 * member, so their folder goes only after their own destructor body has run. Waiting means polling
 * waitpid with WNOHANG until a steady_clock deadline, and ChildProcess::wait also empties the
 * output pipe between polls. Environment and locale belong to the whole process, so overlapping
 * fixtures that change them must end in reverse order of creation.
 */
#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace tx::test {

namespace {

// An unset variable gives nullopt and one set to nothing gives an empty string, so RestoreEnv can
// bring back either state. The value is copied because a later setenv may invalidate the pointer
// from getenv.
std::optional<std::string> GetEnv(const char* name) {
    const char* v = std::getenv(name);
    if (!v)
        return std::nullopt;
    return std::string(v);
}

void RestoreEnv(const char* name, const std::optional<std::string>& value) {
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

bool WaitPid(pid_t pid, int timeoutMs, int* status) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid)
            return true;
        // Errors such as ECHILD mean that there is nothing left to wait for, so only EINTR is
        // worth another round.
        if (r < 0 && errno != EINTR)
            return true;
        // Tested after waitpid, so even a limit of 0 ms looks at the child once.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int FreePort(int type) {
    int fd = socket(AF_INET, type, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int port = -1;
    socklen_t len = sizeof addr;
    // Port 0 lets the kernel choose; getsockname then overwrites addr with the real port in
    // network byte order. If either call fails, port stays -1.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

}  // namespace

TempDir::TempDir() {
    std::string base = GetEnv("TMPDIR").value_or("/tmp");
    std::string templ = base + "/tx-test-XXXXXX";
    // mkdtemp replaces the six X in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may have removed permissions to provoke errors; give them back before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // chmod follows symbolic links, so links are skipped; otherwise a file outside the folder
        // could change its mode. A directory gets 0700 before increment() tries to enter it.
        if (!it->is_symlink())
            chmod(it->path().c_str(), it->is_directory() ? 0700 : 0600);
    }
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const {
    return path_ + "/" + name;
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
    std::string p = file(name);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    return p;
}

// The old values are read in the initializer list, before the body overwrites the variables.
TempRegistry::TempRegistry()
    : oldUser_(GetEnv("TX_REGISTRY_USER_DIR")), oldMachine_(GetEnv("TX_REGISTRY_MACHINE_DIR")) {
    userDir_ = dir_.file("user");
    machineDir_ = dir_.file("machine");
    mkdir(userDir_.c_str(), 0700);
    mkdir(machineDir_.c_str(), 0700);
    setenv("TX_REGISTRY_USER_DIR", userDir_.c_str(), 1);
    setenv("TX_REGISTRY_MACHINE_DIR", machineDir_.c_str(), 1);
}

TempRegistry::~TempRegistry() {
    RestoreEnv("TX_REGISTRY_USER_DIR", oldUser_);
    RestoreEnv("TX_REGISTRY_MACHINE_DIR", oldMachine_);
}

void TempRegistry::ShareWithOthers() const {
    chmod(std::filesystem::path(userDir_).parent_path().c_str(), 0755);
    for (const auto& dir : {userDir_, machineDir_}) {
        // Masking with 07777 strips the file type from st_mode. The folders gain read and search
        // for group and others (0700 becomes 0755), the hive files only read (0600 becomes 0644).
        struct stat st;
        if (stat(dir.c_str(), &st) == 0)
            chmod(dir.c_str(), (st.st_mode & 07777) | 0055);
        std::string hive = dir + "/registry.db";
        if (stat(hive.c_str(), &st) == 0)
            chmod(hive.c_str(), (st.st_mode & 07777) | 0044);
    }
}

// The result travels as an exit status, so only its low eight bits survive: 256 comes back as 0
// and -1 as 255.
std::optional<int> RunUnprivileged(const std::function<int()>& fn,
                                   std::chrono::milliseconds bound) {
    pid_t pid = fork();
    if (pid < 0)
        return std::nullopt;
    if (pid == 0) {
        // Groups and gid must go first, because after setuid the process has no right to change
        // them. A failed step ends with 125, without running fn.
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(125);
        // _exit skips the exit handlers and the stdio buffers inherited from the parent, so
        // pending test output is not written twice.
        _exit(fn());
    }
    int status = 0;
    if (!WaitPid(pid, static_cast<int>(bound.count()), &status)) {
        ::kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return std::nullopt;
    }
    if (!WIFEXITED(status))
        return std::nullopt;
    return WEXITSTATUS(status);
}

PtyPair::PtyPair() {
    a_ = dir_.file("ptyA");
    b_ = dir_.file("ptyB");
    std::string argA = "pty,raw,echo=0,link=" + a_;
    std::string argB = "pty,raw,echo=0,link=" + b_;
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        execlp("socat", "socat", argA.c_str(), argB.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0)
        return;
    pid_ = pid;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        struct stat st;
        // stat follows the links, so both calls succeed only when the links and the terminals
        // behind them exist.
        if (stat(a_.c_str(), &st) == 0 && stat(b_.c_str(), &st) == 0)
            return;
        int status;
        // socat has already ended, for example with 127 when it could not be executed. Resetting
        // pid_ makes ok() false and keeps the destructor from signalling a reaped pid.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

PtyPair::~PtyPair() {
    // A pid of -1 must not reach kill(), where it addresses every process this user may signal.
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    int status;
    if (!WaitPid(pid_, 3000, &status)) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
}

int FreeTcpPort() {
    return FreePort(SOCK_STREAM);
}
int FreeUdpPort() {
    return FreePort(SOCK_DGRAM);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env) {
    if (argv.empty())
        return;
    int fds[2];
    // Close-on-exec drops both original descriptors in the child, while the dup2 copies on 1 and 2
    // stay open. Children started later do not keep this pipe open either.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The child's environment is built before fork(): only exec-safe calls happen after it.
    std::vector<std::string> envStrings;
    // An inherited variable that env names is left out: with PATH=/a inherited and PATH=/b in env,
    // the child gets only PATH=/b. Two entries would leave it to the child which one counts.
    for (char** e = environ; e && *e; ++e) {
        std::string s = *e;
        std::string name = s.substr(0, s.find('='));
        bool replaced = false;
        for (auto& x : env)
            replaced = replaced || x.substr(0, x.find('=')) == name;
        if (!replaced)
            envStrings.push_back(s);
    }
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    // These pointers lead into envStrings, which must not change from here on.
    std::vector<char*> envp;
    for (auto& e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    // The parent's write end has to be closed, or read() would never report end of file to
    // drain().
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return;
    }
    pid_ = pid;
    outFd_ = fds[0];
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !exitCode_)
        kill();
    if (outFd_ >= 0)
        close(outFd_);
}

// Does one poll and at most one read of 4096 bytes, so callers loop. With the pipe closed it
// sleeps instead, which keeps wait() from spinning.
void ChildProcess::drain(int timeoutMs) {
    if (outFd_ < 0) {
        if (timeoutMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        return;
    }
    pollfd p{outFd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0)
        return;
    char buf[4096];
    ssize_t n = read(outFd_, buf, sizeof buf);
    if (n > 0) {
        output_.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
        close(outFd_);
        outFd_ = -1;
    }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds bound) {
    if (exitCode_ || pid_ <= 0)
        return exitCode_;
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int status;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Grandchildren may keep the pipe open; collect what is there, within a bound.
            auto drainUntil = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (outFd_ >= 0 && std::chrono::steady_clock::now() < drainUntil)
                drain(50);
            // A child killed by SIGKILL (9) gives 128 + 9 = 137.
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exitCode_;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // Reading while waiting is needed: a child that fills the pipe blocks in write and would
        // never end. The 20 ms cap keeps the next waitpid close.
        drain(static_cast<int>(std::min<long long>(left, 20)));
    }
}

void ChildProcess::kill() {
    if (pid_ <= 0 || exitCode_)
        return;
    ::kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    exitCode_ = 128 + SIGKILL;
}

ChildResult RunChild(const std::vector<std::string>& argv, std::chrono::milliseconds bound,
                     const std::vector<std::string>& env) {
    ChildProcess child(argv, env);
    ChildResult result;
    if (!child.started())
        return result;
    result.exitCode = child.wait(bound);
    if (!result.exitCode)
        child.kill();
    result.output = child.output();
    return result;
}

std::string SelfExe() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

namespace {

// On success the found locale stays set, which is what CommaLocale relies on.
const char* FindCommaLocale() {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"}) {
        if (std::setlocale(LC_NUMERIC, name) != nullptr &&
            std::localeconv()->decimal_point[0] == ',')
            return name;
    }
    return nullptr;
}

}  // namespace

// A null locale name only queries. The answer is copied, since later setlocale calls may overwrite
// it.
CommaLocale::CommaLocale() : previous_(std::setlocale(LC_NUMERIC, nullptr)) {
    name_ = FindCommaLocale();
    if (name_)
        return;
    built_ =
        std::filesystem::temp_directory_path() / ("tx-comma-locale-" + std::to_string(::getpid()));
    std::filesystem::create_directories(built_);
    const std::string command =
        "localedef -i de_DE -f UTF-8 '" + built_ + "/de_DE.UTF-8' >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0) {
        // glibc looks for compiled locales below LOCPATH, so it must be set before the second
        // search.
        setenv("LOCPATH", built_.c_str(), 1);
        name_ = FindCommaLocale();
    }
}

CommaLocale::~CommaLocale() {
    std::setlocale(LC_NUMERIC, previous_.c_str());
    // built_ is empty when an installed locale was found, and then LOCPATH was not touched.
    if (!built_.empty()) {
        unsetenv("LOCPATH");
        std::error_code ec;
        std::filesystem::remove_all(built_, ec);
    }
}

}  // namespace tx::test
