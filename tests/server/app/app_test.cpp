// The application object: command line, registration seam, protocol folder, recent projects,
// start-up and exit order, exit confirmation, and the single instance both in process and
// with the real program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <thread>

#include "platform/registry/registry.h"
#include "platform/types/codepage.h"
#include "platform/types/hresult_text.h"
#include "server/app/app.h"
#include "server/app/file_services.h"
#include "server/app/server_strings.h"
#include "server/app/string_ids.h"
#include "tests/support/test_support.h"

namespace {

using tx::test::TempDir;
using tx::test::TempRegistry;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// Turns a UTF-8 literal into GBK, the code page SetUp makes the process's own, so an expected
// message can be compared byte for byte with the text a prompt receives.
std::string Gbk(const char* utf8) {
    return WideToMultiByte(Utf8ToWide(utf8), CP_GBK);
}

// The way back from Gbk, used when a failed assertion prints a prompt's text to a UTF-8 console.
std::string ConsoleUtf8(const std::string& gbk) {
    return WideToUtf8(MultiByteToWide(gbk, CP_GBK));
}

// The literal parts of a message text (UTF-8), between its "%1" to "%9".
std::vector<std::string> LiteralPieces(UINT id) {
    // One piece exists from the start, so text before the first placeholder has somewhere to go.
    // "a%1b%2" grows to "a", "b" and an empty piece, and the empty one is dropped at the end.
    std::vector<std::string> pieces(1);
    const std::string text = ServerStringUtf8(id);
    for (size_t i = 0; i < text.size(); ++i) {
        // The bound on i + 1 keeps a percent sign at the very end as plain text, and "%0" also
        // stays literal because the digit must lie between 1 and 9.
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
            pieces.emplace_back();
            ++i;
        } else {
            pieces.back() += text[i];
        }
    }
    // An empty piece would be found in any string, so a check made with it would prove nothing.
    std::erase_if(pieces, [](const std::string& p) { return p.empty(); });
    return pieces;
}

// Runs a program to its end (at most 60 s) and gives its peak resident set in KiB, as the
// kernel counted it for that child alone.
tx::test::ChildResult RunMeasured(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env, long* peakKb) {
    // Output goes to a file rather than a pipe: the parent reads nothing until the child has
    // ended, and a child that filled a pipe nobody drains would block until the time limit.
    tx::test::TempDir out;
    const std::string log = out.file("output");
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        // putenv keeps the pointer instead of copying the text. The strings belong to the child's
        // copy of `env`, which stays in place until execv replaces the process.
        for (const std::string& e : env)
            putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the argument list by this null pointer.
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails. _exit leaves without running the exit handlers or
        // flushing the stdio buffers inherited from the test process; 127 is the shell's code for
        // a command that could not be run.
        _exit(127);
    }
    tx::test::ChildResult result;
    rusage usage{};
    int status = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // With WNOHANG, wait4 gives 0 while the child runs and fills `usage` once it has collected the
    // ended child, so the figures belong to this one process and not to other children of the
    // test.
    while (wait4(pid, &status, WNOHANG, &usage) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            // After the kill, a blocking wait collects the child so that no zombie remains. The
            // default result is returned and `peakKb` is left as the caller set it, which lets a
            // preset of -1 show that nothing was measured.
            wait4(pid, &status, 0, &usage);
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Death by a signal is reported in the shell's manner: SIGKILL, number 9, gives 137, which
    // cannot be confused with the small codes the program itself returns.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    *peakKb = usage.ru_maxrss;
    std::ifstream in(log);
    result.output.assign(std::istreambuf_iterator<char>(in), {});
    return result;
}

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    // The name is kept as a pointer, so it must outlive the object; the callers pass literals. The
    // old value is copied, because setenv may invalidate what getenv returned.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        setenv(name, value.c_str(), 1);
    }
    // A variable that did not exist is removed again instead of being left empty, since code may
    // treat unset and empty differently. Objects for the same name must end in reverse order of
    // creation, as scopes make them do.
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Events of the fakes, from the main thread and the OpcThread.
struct Log {
    // The fakes call this from more than one thread, so the lock also fixes one common order of
    // events, and the tests compare exactly that order.
    void Add(std::string event) {
        std::lock_guard guard(lock);
        events.push_back(std::move(event));
    }
    // Returns a copy, so a test can search and compare it while other threads go on adding events.
    Strings Snapshot() {
        std::lock_guard guard(lock);
        return events;
    }
    void Clear() {
        std::lock_guard guard(lock);
        events.clear();
    }
    // An empty log gives an empty string, which lets a test poll for an event before anything has
    // been recorded.
    std::string Last() {
        std::lock_guard guard(lock);
        return events.empty() ? std::string() : events.back();
    }
    std::mutex lock;
    Strings events;
};

// Stands in for the real registration: it notes the request, keeps the class id, and returns
// `result`, which a test sets beforehand to play a failure. Nothing is written to the registry.
class FakeRegistrar : public OpcRegistrar {
public:
    bool Available() const override { return true; }
    HRESULT Register(const CLSID& clsid, const std::u16string& progId,
                     const std::u16string& description, const std::u16string& vendor,
                     const std::u16string& exePath) override {
        calls.push_back("register " + WideToUtf8(progId) + "|" + WideToUtf8(description) + "|" +
                        WideToUtf8(vendor) + "|" + WideToUtf8(exePath));
        // The parameter hides the member of the same name, hence the explicit `this`.
        this->clsid = clsid;
        return result;
    }
    HRESULT Unregister(const CLSID& clsid, const std::u16string& progId) override {
        calls.push_back("unregister " + WideToUtf8(progId));
        this->clsid = clsid;
        return result;
    }
    Strings calls;
    CLSID clsid{};
    HRESULT result = S_OK;
};

// Loading is logged and then done by the real loader, so a missing folder fails as it does in the
// program. Destroying is logged and nothing more, which is enough to check its place in the exit
// order.
class FakeProtocols : public ProtocolLoader {
public:
    explicit FakeProtocols(Log& log) : log_(log) {}
    bool LoadAll(const std::string& exeFolder, const std::string& folder) override {
        log_.Add("load-protocols");
        return ProtocolLoader::LoadAll(exeFolder, folder);
    }
    void DestroyAll() override { log_.Add("destroy-protocols"); }
    Log& log_;
};

// Brackets the real thread body with two events. "opc-end" appears only after the base Run has
// returned, so its place in the log shows when the thread's work was over, not when it was asked
// to stop.
class FakeOpc : public OpcThreadBody {
public:
    explicit FakeOpc(Log& log) : log_(log) {}
    void Run() override {
        log_.Add("opc-start");
        OpcThreadBody::Run();
        log_.Add("opc-end");
    }
    Log& log_;
};

// Replaces the project parser. The file's content is never looked at: a path containing "bad"
// fails, and any other path gives the document one device named "Dev", by which a test can tell
// that a read took place.
class FakeFiles : public ProjectFileIo {
public:
    explicit FakeFiles(Log& log) : log_(log) {}
    bool Read(CDoc& doc, const std::string& path) override {
        // Only the file name is logged, because the temporary folder differs from run to run and
        // the expected logs are fixed lists.
        log_.Add("read " + std::filesystem::path(path).filename().string());
        if (path.find("bad") != std::string::npos)
            return false;
        auto device = std::make_unique<ODevice>();
        device->SetName("Dev");
        doc.AppendDevice(std::move(device));
        return true;
    }
    Log& log_;
};

// Runs the real engine and logs afterwards, so an event means that the step has been completed,
// not merely requested.
class FakeEngine : public DriverEngine {
public:
    explicit FakeEngine(Log& log) : log_(log) {}
    void StartScanning(CDoc& doc) override {
        DriverEngine::StartScanning(doc);
        log_.Add("start-scan");
    }
    void StopScanning(CDoc& doc) override {
        DriverEngine::StopScanning(doc);
        log_.Add("stop-scan");
    }
    Log& log_;
};

// `count` plays the number of connected OPC clients. The application asks for it through the model
// services when it decides whether closing needs a confirmation.
class Clients : public TagPublisher {
public:
    DWORD NumberOfClientConnections() override { return count; }
    DWORD count = 0;
};

// Answers in place of a user: a message is stored with its flags and `answer` is returned at once,
// so no test waits for input.
class RecordingPrompt : public Prompt {
public:
    int Show(UINT id, const std::string& text, UINT flags) override {
        // Stored before the hook runs, so the hook already sees the current message in `shown` and
        // can tell the first box from the second by the size.
        shown.push_back({id, "", text, flags});
        if (whileShown)
            whileShown();
        // Read after the hook has run, so a hook that changes `answer` decides the very box it was
        // called for.
        return answer;
    }
    int ShowCaption(const std::string& caption, const std::string& text, UINT flags) override {
        // Messages with a free caption have no string id and are stored with id 0. They do not run
        // the hook.
        shown.push_back({0, caption, text, flags});
        return answer;
    }
    struct Shown {
        UINT id;
        std::string caption, text;
        UINT flags;
    };
    std::vector<Shown> shown;
    int answer = IDOK;
    // Runs while a message is shown, as the event loop of a message box does.
    std::function<void()> whileShown;
};

// Wires the application to the fakes in a private world: its own registry, its own runtime folder
// for the instance lock, and an install folder with an empty bin/Protocol. Tests in this fixture
// thus do not meet a running server or each other. The fakes are reached in two ways, through
// AppServices and through the global model services.
class AppTest : public ::testing::Test {
protected:
    AppTest()
        : runtime_("XDG_RUNTIME_DIR", runDir_.path()),
          protocols(log),
          opc(log),
          files(log),
          engine(log) {
        // The XDG rules ask for a runtime folder that its owner alone can enter.
        chmod(runDir_.path().c_str(), 0700);
        std::filesystem::create_directories(dir.file("bin/Protocol"));
        // No program is placed at this path. It serves to derive the install folder, here bin/,
        // and appears in the registration call.
        exePath = dir.file("bin/tarvex");
    }
    void SetUp() override {
        SetProcessAnsiCodePage(CP_GBK);
        RegisterServerStrings();
        model_services::SetProjectFiles(&files);
        model_services::SetEngine(&engine);
        model_services::SetPublisher(&clients);
    }
    // The global services hold plain pointers to members of this fixture, so they are cleared
    // before those members are destroyed.
    void TearDown() override {
        model_services::SetProjectFiles(nullptr);
        model_services::SetEngine(nullptr);
        model_services::SetPublisher(nullptr);
    }
    // Leaves `createWindow` unset, so an application built from these services runs without a
    // window. It holds pointers to fixture members, so the application must not outlive the test.
    AppServices Services() {
        AppServices s;
        s.registrar = &registrar;
        s.protocols = &protocols;
        s.opc = &opc;
        s.prompt = &prompt;
        return s;
    }
    // Creates a file that really exists under the given name. Its content is a token, because
    // FakeFiles decides by the path alone.
    std::string Project(const std::string& name) { return dir.write(name, "<project/>"); }
    // Services with a window, which the test finds in `window`.
    AppServices WindowServices();

    TempRegistry registry;
    // Declaration order matters here: `runtime_` is built from this folder's path, and `log`
    // further down must exist before the fakes that keep a reference to it.
    TempDir runDir_;
    ScopedEnv runtime_;
    TempDir dir;
    std::string exePath;
    Log log;
    FakeRegistrar registrar;
    FakeProtocols protocols;
    FakeOpc opc;
    FakeFiles files;
    FakeEngine engine;
    Clients clients;
    RecordingPrompt prompt;
    // Written with `class` because FakeWindow is defined further down. The application owns the
    // window, so this pointer is good only until the window is destroyed on exit.
    class FakeWindow* window = nullptr;
    // Kept apart from `prompt`, so a test can see whether a message went to the window or to the
    // console.
    RecordingPrompt windowPrompt;
};

// ---------------------------------------------------------------------------------------------
// Command line

TEST(CommandLine, TokensDecideInOrder) {
    struct Case {
        Strings args;
        CommandAction expected;
    } cases[] = {
        {{}, CommandAction::Run},
        {{"/RegServer"}, CommandAction::RegServer},
        {{"-regserver"}, CommandAction::RegServer},
        {{"/Service"}, CommandAction::Service},
        {{"/x", "/UnregServer"}, CommandAction::UnregServer},
        {{"-x-UNREGSERVER"}, CommandAction::UnregServer},
        {{"-foo Service"}, CommandAction::Service},
        {{"/RegServer", "/UnregServer"}, CommandAction::RegServer},
        {{"-Embedding"}, CommandAction::Run},
        {{"-RegServerX"}, CommandAction::Run},
        {{"/home/op/RegServer"}, CommandAction::Run},   // a path is not split
        {{"project Service.scd"}, CommandAction::Run},  // nor is a file name
        {{"--help"}, CommandAction::Help},
        {{"-h"}, CommandAction::Help},
        {{"/Service", "--help"}, CommandAction::Service},
    };
    // The table shows the rules: case does not matter, one argument may hold several tokens,
    // unknown tokens are passed over, and the first known one decides. So "/x" followed by
    // "/UnregServer" unregisters, while "/RegServer" before "/UnregServer" registers.
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        EXPECT_EQ(ExamineCommandLine(c.args), c.expected) << joined;
    }
    // "-x-y/z w" is cut at the dash, the slash and the space into x, y, z and w. "/a/b" looks like
    // a path and adds nothing, so the list ends with the p of "/p".
    EXPECT_EQ(CommandTokens({"-x-y/z w", "/p", "/a/b"}), (Strings{"x", "y", "z", "w", "p"}));
}

TEST(CommandLine, FrameworkSwitchesAndFileName) {
    // A leading slash alone does not make a switch: "/srv/plant.scd" is taken as the file name.
    // The first name wins, and "other.scd" after it is ignored.
    ParsedCommandLine cmd = ParseCommandLine({"-Embedding", "/srv/plant.scd", "other.scd"});
    EXPECT_TRUE(cmd.embedding);
    EXPECT_TRUE(cmd.StartedByCom());
    EXPECT_EQ(cmd.fileName, "/srv/plant.scd");
    cmd = ParseCommandLine({"/automation", "-NoLogo"});
    EXPECT_TRUE(cmd.automation);
    EXPECT_TRUE(cmd.noLogo);
    EXPECT_TRUE(cmd.fileName.empty());
    EXPECT_FALSE(ParseCommandLine({"x.scd"}).StartedByCom());
    EXPECT_FALSE(ParseCommandLine({}).headless);
    EXPECT_TRUE(ParseCommandLine({"/headless", "x.scd"}).headless);
    EXPECT_NE(UsageText().find("-Headless"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Registration

TEST_F(AppTest, RegistrationGoesThroughTheRegistrar) {
    {
        // InitInstance returning false means that the program is to end with `code`. The initial
        // -1 shows that the code was really set.
        CTarvexApp app(Services(), exePath);
        int code = -1;
        EXPECT_FALSE(app.InitInstance({"/RegServer"}, &code));
        EXPECT_EQ(code, 0);
    }
    ASSERT_EQ(registrar.calls.size(), 1u);
    // The fake joins its arguments with bars: program id, description, vendor and executable path.
    EXPECT_EQ(registrar.calls[0], "register Ostrel.DA.1|OPC DA2.0 Server|Tarvex|" + exePath);
    EXPECT_EQ(registrar.clsid, CLSID_TarvexServer);
    EXPECT_TRUE(prompt.shown.empty());  // nothing reported on success

    // From here the fake refuses, which must turn into a non-zero code and a message box holding
    // the system's text for that error.
    registrar.result = E_ACCESSDENIED;
    {
        CTarvexApp app(Services(), exePath);
        int code = -1;
        EXPECT_FALSE(app.InitInstance({"-x", "-unregserver"}, &code));
        EXPECT_NE(code, 0);
    }
    EXPECT_EQ(registrar.calls.back(), "unregister Ostrel.DA.1");
    ASSERT_EQ(prompt.shown.size(), 1u);
    EXPECT_EQ(prompt.shown[0].caption, "COM Error");
    EXPECT_EQ(prompt.shown[0].flags, MB_OK | MB_ICONSTOP);
    EXPECT_EQ(prompt.shown[0].text, WideToMultiByte(GetSystemMessageText(E_ACCESSDENIED), CP_GBK));
    EXPECT_TRUE(log.Snapshot().empty());  // no start-up step ran
}

TEST_F(AppTest, RegistrationNotBuiltInIsNeverReportedAsDone) {
    AppServices s = Services();
    // No registrar stands for a build without registration. Both requests must then give a
    // non-zero code, while /Service, which needs no registrar, still ends with 0.
    s.registrar = nullptr;
    CTarvexApp app(s, exePath);
    int code = 0;
    EXPECT_FALSE(app.InitInstance({"-RegServer"}, &code));
    EXPECT_NE(code, 0);
    EXPECT_FALSE(app.InitInstance({"-UnregServer"}, &code));
    EXPECT_NE(code, 0);
    EXPECT_FALSE(app.InitInstance({"/Service"}, &code));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(log.Snapshot().empty());
}

// ---------------------------------------------------------------------------------------------
// Protocol folder, recent projects, order

TEST_F(AppTest, MissingProtocolFolderEndsWithMessage) {
    // This remove deletes a folder only when it is empty, as the fixture left it.
    std::filesystem::remove(dir.file("bin/Protocol"));
    CTarvexApp app(Services(), exePath);
    int code = 0;
    EXPECT_FALSE(app.InitInstance({}, &code));
    EXPECT_EQ(code, 1);
    ASSERT_EQ(prompt.shown.size(), 1u);
    EXPECT_EQ(prompt.shown[0].id, 63059u);
    EXPECT_EQ(prompt.shown[0].text, Gbk("协议文件不存在！"));
    EXPECT_EQ(prompt.shown[0].flags, MB_OK | MB_ICONINFORMATION);
    EXPECT_EQ(app.Document(), nullptr);
    // Loading is the single step that ran: no document was opened and no OPC thread started, so
    // there is also nothing to stop or destroy.
    EXPECT_EQ(log.Snapshot(), (Strings{"load-protocols"}));
}

TEST_F(AppTest, EmptyProtocolFolderStartsAndExitsInOrder) {
    std::string project = Project("plant.scd");
    {
        CTarvexApp app(Services(), exePath);
        EXPECT_EQ(app.ExeFolder(), dir.file("bin/"));
        int code = -1;
        ASSERT_TRUE(app.InitInstance({project}, &code));
        ASSERT_NE(app.Document(), nullptr);
        EXPECT_EQ(app.Document()->PathName(), project);
        EXPECT_FALSE(app.StartedByCom());
        EXPECT_NE(app.OpcThreadId(), 0u);
        // The OpcThread starts after the document (its threads included).
        for (int i = 0; i < 200 && log.Last() != "opc-start"; ++i) {
            // "opc-start" is logged by another thread at a time the test cannot know, so it is
            // polled for up to 200 times 10 ms, that is 2 s. Without the wait the exact order
            // checked below could vary.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Queued before the loop starts, so the loop finds it waiting and returns instead of
        // blocking the test.
        app.PostTerminate();
        app.MessageLoop();
        app.ExitInstance();
    }
    // The first "stop-scan" comes from opening the project, which halts scanning before the
    // document's content is replaced. On exit the order is scanning, then the OPC thread, then the
    // protocols, so nothing still runs that could use a definition when the definitions go.
    EXPECT_EQ(log.Snapshot(),
              (Strings{"load-protocols", "stop-scan", "read plant.scd", "start-scan", "opc-start",
                       "stop-scan", "opc-end", "destroy-protocols"}));
    std::u16string file1;
    // The opened project must be remembered in two places: the machine-wide key, and the current
    // user's recent file list.
    ASSERT_EQ(RegGetString(HKEY_LOCAL_MACHINE, kMachineRecentKey, u"File1", &file1), ERROR_SUCCESS);
    EXPECT_EQ(WideToUtf8(file1), project);
    ASSERT_EQ(RegGetString(HKEY_CURRENT_USER, u"Software\\Tarvex\\Tarvex\\Recent File List",
                           u"File1", &file1),
              ERROR_SUCCESS);
    EXPECT_EQ(WideToUtf8(file1), project);
}

TEST_F(AppTest, LastProjectIsReopened) {
    std::string a = Project("a.scd"), b = Project("b.scd");
    // The empty entry in the middle must do no harm; the first entry, b, is the project to reopen.
    WriteMachineRecentFiles({b, "", a});
    {
        CTarvexApp app(Services(), exePath);
        int code = -1;
        ASSERT_TRUE(app.InitInstance({}, &code));
        EXPECT_EQ(app.Document()->PathName(), b);
        // "Dev" is the device FakeFiles adds, so the selection shows that the reopened document
        // was filled by a read.
        EXPECT_EQ(app.Document()->Selection->Name(), "Dev");
        app.ExitInstance();
    }
    // Index 2 follows "load-protocols" and the "stop-scan" of opening: protocols must be present
    // before a project that refers to them is read.
    EXPECT_EQ(log.Snapshot()[2], "read b.scd");
    std::u16string value;
    EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, kMachineRecentKey, u"File1", &value), ERROR_SUCCESS);
    EXPECT_EQ(WideToUtf8(value), b);
}

TEST_F(AppTest, VanishedOrUnreadableLastProjectGivesAnEmptyOne) {
    // Two ways a remembered project can fail: "gone.scd" does not exist, while "bad.scd" exists
    // but is refused by the reader. In both, start-up succeeds with an empty, unnamed document,
    // because the user did not ask for that file in this start.
    for (std::string last : {dir.file("gone.scd"), Project("bad.scd")}) {
        {
            std::lock_guard guard(log.lock);
            log.events.clear();
        }
        WriteMachineRecentFiles({last});
        CTarvexApp app(Services(), exePath);
        int code = -1;
        ASSERT_TRUE(app.InitInstance({}, &code)) << last;
        EXPECT_TRUE(app.Document()->Devices().empty());
        EXPECT_TRUE(app.Document()->PathName().empty());
        Strings events = log.Snapshot();
        // A file that has vanished is noticed before the reader is called, so its name never
        // reaches the log.
        bool read = std::find(events.begin(), events.end(), "read gone.scd") != events.end();
        EXPECT_FALSE(read);
        app.ExitInstance();
    }
}

TEST_F(AppTest, ProjectNamedOnTheCommandLineThatFailsEndsTheProgram) {
    // Unlike a remembered project, one named on the command line was asked for, so its failure
    // ends the start with code 1 instead of giving an empty document.
    std::string bad = Project("bad.scd");
    CTarvexApp app(Services(), exePath);
    int code = 0;
    EXPECT_FALSE(app.InitInstance({bad}, &code));
    EXPECT_EQ(code, 1);
    EXPECT_EQ(app.Document(), nullptr);
}

TEST_F(AppTest, ExitAsksOnlyWhileClientsAreConnected) {
    CTarvexApp app(Services(), exePath);
    int code = -1;
    ASSERT_TRUE(app.InitInstance({}, &code));
    EXPECT_TRUE(app.ConfirmClose());
    EXPECT_TRUE(prompt.shown.empty());
    // With no client connected, closing needed no question. From here two clients make the same
    // call ask, and the answer No must refuse the close.
    clients.count = 2;
    prompt.answer = IDNO;
    EXPECT_FALSE(app.ConfirmClose());
    ASSERT_EQ(prompt.shown.size(), 1u);
    EXPECT_EQ(prompt.shown[0].id, 63033u);
    EXPECT_EQ(prompt.shown[0].flags, MB_YESNO | MB_ICONWARNING);
    EXPECT_EQ(prompt.shown[0].text,
              Gbk("当前还有OPC客户端程序连接到Tarvex.exe服务器程序, 确定要退出吗？"));
    prompt.answer = IDYES;
    // The close message asks again; Yes ends the loop.
    app.PostClose();
    // The close message goes through the same confirmation as the direct call, so a second box is
    // recorded, and Yes lets the loop return.
    app.MessageLoop();
    EXPECT_EQ(prompt.shown.size(), 2u);
    app.ExitInstance();
}

TEST_F(AppTest, ComStartedInstanceClosesWhenItsClientsAreGone) {
    CTarvexApp app(Services(), exePath);
    int code = -1;
    ASSERT_TRUE(app.InitInstance({"/Automation"}, &code));
    EXPECT_TRUE(model_services::Application().StartedByCom());
    EXPECT_EQ(model_services::Application().ExeFolder(), dir.file("bin/"));
    // The ScanThread's automatic exit posts the close message from its own thread.
    std::thread scan([] { model_services::Application().PostClose(); });
    // Joined before the loop runs, so the message is already in the main thread's queue and the
    // test does not depend on timing. The client count is 0, so no question may appear.
    scan.join();
    app.MessageLoop();
    EXPECT_TRUE(prompt.shown.empty());
    app.ExitInstance();
}

TEST_F(AppTest, RecentFilesAreRewrittenInListOrder) {
    std::string a = Project("a.scd"), b = Project("b.scd"), c = Project("c.scd");
    // Four old entries fill the list beforehand, to show that the exit rewrites the whole list and
    // leaves no leftovers behind the new names.
    WriteMachineRecentFiles({dir.file("1"), dir.file("2"), dir.file("3"), dir.file("4")});
    {
        CTarvexApp app(Services(), exePath);
        int code = -1;
        // The list holds the latest first and moves a repeated file up instead of adding it twice:
        // a, then b a, then c b a, and after opening b again b c a.
        ASSERT_TRUE(app.InitInstance({a}, &code));
        ASSERT_TRUE(app.OpenDocumentFile(b));
        ASSERT_TRUE(app.OpenDocumentFile(c));
        ASSERT_TRUE(app.OpenDocumentFile(b));
        app.ExitInstance();
    }
    Strings machine;
    for (int i = 1; i <= 4; ++i) {
        std::u16string value;
        std::u16string name = u"File" + Utf8ToWide(std::to_string(i));
        // A missing value is skipped. Three projects were opened, so File4 must be gone, and the
        // comparison below would show a fourth entry if it had stayed.
        if (RegGetString(HKEY_LOCAL_MACHINE, kMachineRecentKey, name, &value) == ERROR_SUCCESS) {
            machine.push_back(WideToUtf8(value));
        }
    }
    EXPECT_EQ(machine, (Strings{b, c, a}));
    EXPECT_EQ(ReadMachineRecentFile1(), b);
}

// ---------------------------------------------------------------------------------------------
// Single instance

TEST_F(AppTest, SecondStartHandsOverUnlessStartedByCom) {
    int activations = 0;
    {
        // Takes the instance name inside the test process, with a callback in place of raising a
        // window.
        SingleInstance first(kMainWindowClass, [&] { ++activations; });
        ASSERT_TRUE(first.IsFirst());

        CTarvexApp second(Services(), exePath);
        int code = -1;
        EXPECT_FALSE(second.InitInstance({}, &code));
        EXPECT_EQ(code, 0);
        // Checked directly after InitInstance returns, so the hand-over must have been answered by
        // then and not merely sent.
        EXPECT_EQ(activations, 1);
        EXPECT_EQ(second.Document(), nullptr);

        CTarvexApp com(Services(), exePath);
        // A start by COM neither hands over nor disturbs the first instance: it runs beside it,
        // and the activation count stays at 1.
        ASSERT_TRUE(com.InitInstance({"-Embedding"}, &code));
        EXPECT_TRUE(com.StartedByCom());
        EXPECT_EQ(activations, 1);
        com.ExitInstance();
    }
    // Once the first is gone the name is free again.
    CTarvexApp again(Services(), exePath);
    int code = -1;
    ASSERT_TRUE(again.InitInstance({}, &code));
    again.ExitInstance();
}

// ---------------------------------------------------------------------------------------------
// Window entry

// Records the title the document gives its views.
class TitleViews : public DocViews {
public:
    explicit TitleViews(Log& log) : log_(log) {}
    void TitleChanged(const std::string& title) override { log_.Add("title " + title); }
    Log& log_;
};

// A window without widgets: records what the application asks of it, and runs the main loop
// the way the Qt bridge does, polling the main thread's wake-up handle and draining the queue
// with PeekMessage (a loop that hears nothing for 10 s ends with 2).
class FakeWindow : public AppWindow {
public:
    // Remembers the creating thread as the main thread, so RefreshMonitor can tell whether it is
    // called from another one.
    FakeWindow(Log& log, Prompt& prompt)
        : log_(log), prompt_(prompt), views_(log), mainThread_(GetCurrentThreadId()) {
        log_.Add("window created");
    }
    ~FakeWindow() override { log_.Add("window destroyed"); }
    Prompt& MessagePrompt() override { return prompt_; }
    DocViews* Views() override { return &views_; }
    void RefreshMonitor(void* monitorWindow) override {
        ++refreshes;
        // Adds 1 for a call from a foreign thread and 0 otherwise; the comparison's result counts
        // as a number.
        offMainThread += GetCurrentThreadId() != mainThread_;
        lastMonitorWindow = monitorWindow;
    }
    void ShowAtStart(bool startedByCom) override {
        log_.Add(startedByCom ? "window hidden" : "window shown");
    }
    void Activate() override { log_.Add("window activated"); }
    int RunEventLoop(CTarvexApp& app) override {
        pollfd wake{tx::MessageQueueWakeHandle(), POLLIN, 0};
        // poll gives 1 when the handle is ready, 0 after 10 s without a message and -1 on error;
        // the last two leave the loop and return 2, so a stuck test fails instead of hanging.
        while (poll(&wake, 1, 10000) == 1) {
            MSG msg;
            while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
                // HandleMainMessage returns true when the program is to end. Messages still queued
                // at that point are left unhandled.
                if (app.HandleMainMessage(msg))
                    return 0;
            }
        }
        return 2;
    }

    int refreshes = 0;
    int offMainThread = 0;
    void* lastMonitorWindow = nullptr;

private:
    Log& log_;
    Prompt& prompt_;
    TitleViews views_;
    DWORD mainThread_;
};

AppServices AppTest::WindowServices() {
    AppServices s = Services();
    // The factory hands the window to the application and keeps a plain pointer for the test. It
    // captures the fixture, so it must not be called after the test has ended.
    s.createWindow = [this](CTarvexApp&) -> std::unique_ptr<AppWindow> {
        auto made = std::make_unique<FakeWindow>(log, windowPrompt);
        window = made.get();
        return made;
    };
    return s;
}

// Position of an event in the log, or -1.
int IndexOf(const Strings& events, const std::string& event) {
    auto it = std::find(events.begin(), events.end(), event);
    return it == events.end() ? -1 : static_cast<int>(it - events.begin());
}

TEST_F(AppTest, WindowIsMadeAfterTheHandOverShownLastAndDestroyedAfterTheDocument) {
    // Qt's offscreen platform counts as a display, so a window is made even on a machine without a
    // screen.
    ScopedEnv display("QT_QPA_PLATFORM", "offscreen");
    CTarvexApp app(WindowServices(), exePath);
    int code = -1;
    ASSERT_TRUE(app.InitInstance({}, &code));
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(app.Headless());
    // The window's prompt serves the application and the document from now on.
    EXPECT_EQ(&app.CurrentPrompt(), &windowPrompt);
    Strings events = log.Snapshot();
    int created = IndexOf(events, "window created");
    // Checked by itself, because a missing event has position -1 and would also pass the less-than
    // comparison that follows.
    EXPECT_GE(created, 0);
    EXPECT_LT(created, IndexOf(events, "load-protocols"));
    EXPECT_LT(IndexOf(events, "load-protocols"), IndexOf(events, "title Tarvex"));
    EXPECT_LT(IndexOf(events, "title Tarvex"), IndexOf(events, "start-scan"));
    EXPECT_LT(IndexOf(events, "start-scan"), IndexOf(events, "window shown"));

    // A second start hands over without making a window of its own; the first one's loop
    // shows its window.
    FakeWindow* first = window;
    {
        CTarvexApp second(WindowServices(), exePath);
        EXPECT_FALSE(second.InitInstance({}, &code));
        EXPECT_EQ(code, 0);
    }
    // The factory overwrites `window` when it is called, so the unchanged pointer shows that the
    // second start made no window.
    EXPECT_EQ(window, first);
    // Posted after the hand-over, so the first instance's loop meets the activation before the
    // request to end.
    app.PostTerminate();
    EXPECT_EQ(app.MessageLoop(), 0);
    // A position in the new snapshot may be compared with one in the older snapshot, because the
    // log has only grown since then.
    EXPECT_GT(IndexOf(log.Snapshot(), "window activated"), IndexOf(events, "window shown"));

    app.ExitInstance();
    events = log.Snapshot();
    EXPECT_EQ(std::count(events.begin(), events.end(), "window created"), 1);
    EXPECT_LT(IndexOf(events, "stop-scan"), IndexOf(events, "window destroyed"));
}

TEST_F(AppTest, WindowOnlyWithADisplayAndWithoutHeadless) {
    struct Case {
        Strings args;
        bool display;
        const char* shown;  // the window's start-up event, or null for no window
        bool note;          // the one-line note that the program runs without a window
    };
    const Case cases[] = {
        {{}, true, "window shown", false},        {{"-Embedding"}, true, "window hidden", false},
        {{"-Headless"}, true, nullptr, false},    {{}, false, nullptr, true},
        {{"-Automation"}, false, nullptr, false},
    };
    for (const Case& c : cases) {
        std::string label = (c.args.empty() ? std::string("normal") : c.args[0]) +
                            (c.display ? " on a display" : " without a display");
        SCOPED_TRACE(label);
        // Both display variables are emptied, so the QT_QPA_PLATFORM value of the case alone
        // decides and the display of the machine running the test has no influence.
        ScopedEnv x11("DISPLAY", ""), wayland("WAYLAND_DISPLAY", "");
        ScopedEnv qpa("QT_QPA_PLATFORM", c.display ? "offscreen" : "");
        window = nullptr;
        log.Clear();
        testing::internal::CaptureStderr();
        {
            CTarvexApp app(WindowServices(), exePath);
            int code = -1;
            ASSERT_TRUE(app.InitInstance(c.args, &code));
            // Headless is true whenever there is no window, whether it was switched off or no
            // display was found.
            EXPECT_EQ(app.Headless(), c.shown == nullptr);
            EXPECT_EQ(window != nullptr, c.shown != nullptr);
            if (c.shown) {
                Strings events = log.Snapshot();
                EXPECT_GT(IndexOf(events, c.shown), IndexOf(events, "start-scan"));
            }
            app.ExitInstance();
        }
        std::string err = testing::internal::GetCapturedStderr();
        // The note is meant for a user who expected a window. It therefore appears in the plain
        // start without a display, but not when -Headless was given or when COM started the
        // program.
        EXPECT_EQ(err.find("tarvex: no display") != std::string::npos, c.note) << err;
    }
}

TEST_F(AppTest, MainLoopThroughTheWindow) {
    ScopedEnv display("QT_QPA_PLATFORM", "offscreen");
    CTarvexApp app(WindowServices(), exePath);
    int code = -1;
    ASSERT_TRUE(app.InitInstance({}, &code));
    ASSERT_NE(window, nullptr);

    // Functions and monitor refreshes from another thread run on the main thread, the
    // functions in posting order, the refreshes folded into one while one waits.
    std::vector<int> ran;
    // Only the address of this variable is used, as a recognisable value in place of a real
    // monitor window.
    int monitor = 0;
    std::thread other([&] {
        for (int i = 0; i < 100; ++i)
            EXPECT_TRUE(app.PostToMainThread([&ran, i] { ran.push_back(i); }));
        for (int i = 0; i < 1000; ++i)
            app.RequestMonitorRefresh(&monitor);
    });
    // All posts are made before the loop runs, so the 1000 refresh requests wait together and must
    // come out as exactly one refresh, while the 100 functions are all kept.
    other.join();

    // The close message asks through the window's prompt while clients are connected. While
    // the first box is open, its event loop delivers a further close, which asks nothing; the
    // answer No keeps the loop running until the next close is answered Yes.
    clients.count = 2;
    windowPrompt.answer = IDNO;
    bool nestedCloseIgnored = false;
    // On the first box the hook posts a close and handles it at once, as a nested event loop
    // would: it must return false and show no second box. It then posts another close for later.
    // On the second box it switches the answer to Yes, which lets the outer loop end.
    windowPrompt.whileShown = [&] {
        if (windowPrompt.shown.size() == 1) {
            app.PostClose();
            MSG msg;
            while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
                nestedCloseIgnored = msg.message == WM_CLOSE && !app.HandleMainMessage(msg);
            app.PostClose();  // asked again once this box is answered
        } else {
            windowPrompt.answer = IDYES;
        }
    };
    app.PostClose();
    EXPECT_EQ(app.MessageLoop(), 0);
    EXPECT_TRUE(nestedCloseIgnored);
    // Three closes were posted but two boxes appeared: the one delivered while the first box was
    // open asked nothing.
    ASSERT_EQ(windowPrompt.shown.size(), 2u);
    EXPECT_EQ(windowPrompt.shown[0].id, IDS_EXIT_WITH_CLIENTS);
    EXPECT_TRUE(prompt.shown.empty());  // the console prompt is not used once there is a window

    std::vector<int> expected(100);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(window->refreshes, 1);
    EXPECT_EQ(window->offMainThread, 0);
    EXPECT_EQ(window->lastMonitorWindow, &monitor);
    app.ExitInstance();
}

TEST_F(AppTest, HandOverThatIsNotAnsweredIsAFailure) {
    // A holder of the instance lock that does not listen.
    int fd = open(runDir_.file("Tarvex.DA.1.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A flock lock belongs to the open file, not to the process, so this descriptor conflicts with
    // another open of the same file even inside the test program.
    ASSERT_GE(fd, 0);
    // LOCK_NB makes the call fail at once instead of waiting if the lock is already held.
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    testing::internal::CaptureStderr();
    CTarvexApp second(Services(), exePath);
    int code = -1;
    EXPECT_FALSE(second.InitInstance({}, &code));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1);
    EXPECT_NE(err.find("did not answer"), std::string::npos) << err;
    EXPECT_EQ(second.Document(), nullptr);
    // Held until all checks are done, since closing the descriptor releases the lock.
    close(fd);
}

// ---------------------------------------------------------------------------------------------
// Bad project and protocol files

// A project with the network driver L of protocol `plc` and the simulated device D with `tags`.
std::string ProjectText(const std::string& tags, const std::string& plc = "Net") {
    // The device is marked as simulated and the driver points at the local machine, so a project
    // that does open needs no real controller. `tags` is inserted as raw XML, which lets a case
    // put groups or duplicates there.
    return "<?xml version=\"1.0\" encoding=\"gb2312\"?>\r\n<Project>\r\n<Drivers>\r\n"
           "<Driver DriverName=\"L\" PLCName=\"" +
           plc +
           "\" ProtocolType=\"1\"><NetWork IP=\"127.0.0.1\" Port=\"1\" TimeOut=\"100\"/>"
           "</Driver>\r\n</Drivers>\r\n<Devices>\r\n"
           "<Device Name=\"D\" DriverName=\"L\" IsSimulate=\"TRUE\">\r\n" +
           tags + "</Device>\r\n</Devices>\r\n</Project>\r\n";
}

// `attributes` is inserted into the PLC element as it stands, so a case chooses id, name and
// plug-in while the single register R with its one data type stays the same.
std::string Definition(const std::string& attributes) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PLC " + attributes +
           " DriverType=\"NetWork-TCP\">\n<Regs><Reg RegName=\"R\"><DataTypes>"
           "<DataType VT_Type=\"VT_I2\" TypeID=\"2\"/></DataTypes></Reg></Regs>\n</PLC>\n";
}

std::string WriteFile(const std::string& path, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before the path is returned and a program started next can read it.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// A bad file in an install folder: `make` writes what the case needs below the folder (bin/
// holds Protocol/ with the good definition "Net") and returns the project to open and the file
// the message names.
struct BadFile {
    // The name labels the case in test output, `id` is the message expected, and `make` gives
    // first the project to open and then the file to be named. The two differ when the fault lies
    // in a protocol definition.
    const char* name;
    UINT id;
    std::function<std::pair<std::string, std::string>(const std::string& root)> make;
};

std::vector<BadFile> BadFiles() {
    using Paths = std::pair<std::string, std::string>;
    auto project = [](const std::string& text) {
        // Captured by value, because the inner function is called after BadFiles has returned and
        // its local strings are gone. The cases that use `whole` copy it for the same reason.
        return [text](const std::string& root) {
            std::string path = WriteFile(root + "/p.scd", text);
            return Paths{path, path};
        };
    };
    // The bytes come from a fixed formula, so a failure with this case can be repeated exactly.
    std::string noise(4096, '\0');
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    // The loop bound is inclusive, so t0 to t65535 makes 65,536 tags with distinct names: it is
    // their number, not a duplicate, that causes the message.
    std::string manyTags, nested, closing;
    for (int i = 0; i <= 65535; ++i)
        manyTags += "<Tag Name=\"t" + std::to_string(i) + "\"/>\r\n";
    // Opening and closing parts grow together, so the XML stays well formed and the depth of
    // 20,000 is the only thing wrong with it.
    for (int i = 0; i < 20000; ++i) {
        nested += "<Group Name=\"g\">";
        closing += "</Group>";
    }
    // A sound project on the protocol "Net". Cases derive from it by cutting it off before the tag
    // or by exchanging the protocol's name.
    const std::string whole = ProjectText("<Tag Name=\"a\"/>\r\n");
    return {
        {"folder", IDS_FILE_NOT_REGULAR,
         [](const std::string& root) {
             std::filesystem::create_directory(root + "/p.scd");
             return Paths{root + "/p.scd", root + "/p.scd"};
         }},
        {"pipe", IDS_FILE_NOT_REGULAR,
         [](const std::string& root) {
             // Opening a pipe for reading blocks until a writer comes, and here none does. The
             // kind of file must therefore be found out without a plain blocking open, or the test
             // would hang.
             mkfifo((root + "/p.scd").c_str(), 0600);
             return Paths{root + "/p.scd", root + "/p.scd"};
         }},
        {"1 GiB of NUL bytes", IDS_FILE_TOO_LARGE,
         [](const std::string& root) {
             std::string path = WriteFile(root + "/p.scd", "");
             // Growing an empty file fills it with zero bytes without writing them, so on file
             // systems with sparse files the 1 GiB costs next to no disk space.
             std::filesystem::resize_file(path, uintmax_t{1} << 30);
             return Paths{path, path};
         }},
        {"empty", IDS_PROJECT_NOT_XML, project("")},
        {"truncated", IDS_PROJECT_NOT_XML, project(whole.substr(0, whole.find("<Tag")))},
        {"random bytes", IDS_PROJECT_NOT_XML, project(noise)},
        {"no Project root", IDS_PROJECT_NO_ROOT, project("<Other><Drivers/></Other>")},
        {"duplicate tag", IDS_PROJECT_TAGS_LEFT_OUT,
         project(ProjectText("<Tag Name=\"a\"/><Tag Name=\"A\"/>"))},
        {"65,536 tags", IDS_PROJECT_TAGS_LEFT_OUT, project(ProjectText(manyTags))},
        {"groups nested 20,000 deep", IDS_PROJECT_TOO_DEEP, project(ProjectText(nested + closing))},
        {"broken protocol file", IDS_PROTOCOL_NOT_XML,
         [whole](const std::string& root) {
             // The first 39 characters are the XML declaration and its line break; the remaining
             // 21 end inside the name, after "Bro", so the file breaks off in the middle of an
             // attribute.
             std::string broken = WriteFile(root + "/bin/Protocol/Broken.xml",
                                            Definition("ID=\"7\" Name=\"Broken\"").substr(0, 60));
             std::string text = whole;
             // The quotes belong to the search text: they keep the match away from the NetWork
             // element, so the five characters replaced are the driver's protocol name.
             text.replace(text.find("\"Net\""), 5, "\"Broken\"");
             return Paths{WriteFile(root + "/p.scd", text), broken};
         }},
        {"plug-in that does not load", IDS_PLUGIN_NOT_LOADED,
         [whole](const std::string& root) {
             // This definition is well formed and fails only through its plug-in: the install
             // folder's PlugIns is empty. The message must name the definition, since that is
             // where the plug-in is asked for.
             std::string plc = WriteFile(root + "/bin/Protocol/Plug.xml",
                                         Definition("ID=\"8\" Name=\"Plug\" PlugIn=\"Absent\""));
             std::string text = whole;
             text.replace(text.find("\"Net\""), 5, "\"Plug\"");
             return Paths{WriteFile(root + "/p.scd", text), plc};
         }},
    };
}

// An install folder for one case: bin/Protocol with the definition "Net".
std::string MakeInstall(const TempDir& dir, const std::string& name) {
    // A root for each case keeps one case's broken definition out of the Protocol folder of the
    // next.
    std::string root = dir.file(name);
    std::filesystem::create_directories(root + "/bin/Protocol");
    std::filesystem::create_directories(root + "/bin/PlugIns");
    WriteFile(root + "/bin/Protocol/Net.xml", Definition("ID=\"1\" Name=\"Net\""));
    return root;
}

TEST(FileMessages, EachBadFileIsToldWithItsNameAndWhatIsWrong) {
    SetProcessAnsiCodePage(CP_GBK);
    RegisterServerStrings();
    TempDir dir;
    int n = 0;
    for (const BadFile& c : BadFiles()) {
        SCOPED_TRACE(c.name);
        std::string root = MakeInstall(dir, "case" + std::to_string(n++));
        auto [project, named] = c.make(root);
        RecordingPrompt prompt;
        {
            // The inner scope ends the services and the document before the messages are examined,
            // while `prompt`, to which the services hold a pointer, lives on outside it.
            FileServices files(&prompt);
            files.Protocols()->LoadAll(root + "/bin/", "Protocol/");
            CDoc doc;
            // The return value is not checked: the expected message is what counts, and the
            // document need not fail to open in each case.
            doc.OnOpenDocument(project);
            files.Protocols()->DestroyAll();
        }
        // The message is searched for by id, because a case may bring up others as well, before or
        // after it.
        auto it = std::find_if(prompt.shown.begin(), prompt.shown.end(),
                               [&](const RecordingPrompt::Shown& s) { return s.id == c.id; });
        ASSERT_NE(it, prompt.shown.end());
        EXPECT_EQ(it->flags, MB_OK | MB_ICONEXCLAMATION);
        EXPECT_NE(it->text.find(named), std::string::npos) << ConsoleUtf8(it->text);
        // Checks the fixed wording between the placeholders without knowing what was filled in, in
        // GBK as prompts receive it.
        for (const std::string& piece : LiteralPieces(c.id))
            EXPECT_NE(it->text.find(Gbk(piece.c_str())), std::string::npos) << piece;
    }
}

// ---------------------------------------------------------------------------------------------
// The program itself

class ProgramTest : public ::testing::Test {
protected:
    // Copies the built program into a temporary install folder, from which it takes its Protocol
    // folder. That folder is deliberately not created here, so a test that needs it makes it.
    void SetUp() override {
        const char* bin = std::getenv("TX_BUILD_BIN");
        // A fatal failure in SetUp makes the framework skip the test body, so no test runs without
        // a program to start.
        ASSERT_NE(bin, nullptr);
        std::filesystem::create_directories(dir.file("bin"));
        program = dir.file("bin/tarvex");
        std::filesystem::copy_file(std::string(bin) + "/tarvex", program);
        chmod(runDir.path().c_str(), 0700);
        // No display: the program runs without a window and reports on the console (the
        // window itself is tested in tests/server/ui).
        env = {"XDG_RUNTIME_DIR=" + runDir.path(),
               "DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="};
    }
    TempRegistry registry;
    TempDir dir, runDir;
    std::string program;
    Strings env;
};

TEST_F(ProgramTest, HelpAndRegistration) {
    auto help = tx::test::RunChild({program, "--help"}, std::chrono::seconds(20), env);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.output.find("-Headless"), std::string::npos);
    EXPECT_NE(help.output.find("-RegServer"), std::string::npos);
    // Registration writes the local-server keys for this very program, and removes them.
    const std::u16string classKey = u"CLSID\\" + GuidToU16String(CLSID_TarvexServer);
    auto reg = tx::test::RunChild({program, "-RegServer"}, std::chrono::seconds(20), env);
    EXPECT_EQ(reg.exitCode, 0) << reg.output;
    std::u16string value;
    EXPECT_EQ(RegGetString(HKEY_CLASSES_ROOT, classKey + u"\\LocalServer32", u"", &value),
              ERROR_SUCCESS);
    EXPECT_EQ(value, Utf8ToWide(program));
    EXPECT_EQ(
        RegGetString(HKEY_CLASSES_ROOT, std::u16string(kServerProgId) + u"\\CLSID", u"", &value),
        ERROR_SUCCESS);
    EXPECT_EQ(value, GuidToU16String(CLSID_TarvexServer));
    auto unreg = tx::test::RunChild({program, "-UnregServer"}, std::chrono::seconds(20), env);
    EXPECT_EQ(unreg.exitCode, 0) << unreg.output;
    EXPECT_EQ(RegGetString(HKEY_CLASSES_ROOT, classKey + u"\\LocalServer32", u"", &value),
              ERROR_FILE_NOT_FOUND);
    // Unregistering what is not registered is a failure, reported as such.
    auto again = tx::test::RunChild({program, "-UnregServer"}, std::chrono::seconds(20), env);
    EXPECT_NE(again.exitCode, 0);
    EXPECT_NE(again.output.find("COM Error"), std::string::npos);
    auto service = tx::test::RunChild({program, "/Service"}, std::chrono::seconds(20), env);
    EXPECT_EQ(service.exitCode, 0);
}

TEST_F(ProgramTest, MissingProtocolFolder) {
    auto run = tx::test::RunChild({program}, std::chrono::seconds(20), env);
    EXPECT_EQ(run.exitCode, 1);
    // Compared as UTF-8 without Gbk: the program converts its messages for the console, unlike the
    // prompts inside the process.
    EXPECT_NE(run.output.find("协议文件不存在！"), std::string::npos);
}

TEST_F(ProgramTest, SecondStartBringsTheFirstToTheFront) {
    std::filesystem::create_directories(dir.file("bin/Protocol"));
    tx::test::ChildProcess first({program}, env);
    ASSERT_TRUE(first.started());
    // Wait until the first holds its socket.
    std::string socket = runDir.file("Tarvex.DA.1.sock");
    // Waits up to 200 times 50 ms, that is 10 s. A value from wait would mean that the first
    // program ended early, and this is reported at once.
    for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) {
        EXPECT_FALSE(first.wait(std::chrono::milliseconds(50)).has_value());
    }
    ASSERT_TRUE(std::filesystem::exists(socket));

    auto second = tx::test::RunChild({program}, std::chrono::seconds(20), env);
    EXPECT_EQ(second.exitCode, 0);
    // wait serves as the pause between looks at the output, since the first program may print its
    // note a little after the second has ended.
    for (int i = 0; i < 100 && first.output().find("second start") == std::string::npos; ++i) {
        first.wait(std::chrono::milliseconds(50));
    }
    EXPECT_NE(first.output().find("second start"), std::string::npos);
    EXPECT_NE(first.output().find("tarvex: no display"), std::string::npos) << first.output();

    tx::test::ChildProcess com({program, "-Embedding"}, env);
    // No exit status after half a second means that the COM-started program stays up beside the
    // first one instead of handing over.
    EXPECT_FALSE(com.wait(std::chrono::milliseconds(500)).has_value());  // runs on

    ::kill(com.pid(), SIGTERM);
    ::kill(first.pid(), SIGTERM);
    // An exit code of 0 shows that SIGTERM led to an orderly end; a program killed by the signal
    // would not report a normal exit with 0.
    EXPECT_EQ(com.wait(std::chrono::seconds(20)), 0);
    EXPECT_EQ(first.wait(std::chrono::seconds(20)), 0);
}

TEST_F(ProgramTest, BadFilesAtAHeadlessStartAreToldAndEndIt) {
    int n = 0;
    for (const BadFile& c : BadFiles()) {
        SCOPED_TRACE(c.name);
        std::string root = MakeInstall(dir, "case" + std::to_string(n++));
        // The program takes its Protocol folder from beside itself, so each case needs its own
        // copy next to its own definitions.
        std::filesystem::copy_file(program, root + "/bin/tarvex");
        auto [project, named] = c.make(root);
        auto run = tx::test::RunChild({root + "/bin/tarvex", "-Headless", project}, 60s, env);
        // A headless start is stricter than opening a document in the process: also a project
        // whose tags were merely left out ends it with code 1.
        EXPECT_EQ(run.exitCode, 1) << run.output;
        EXPECT_NE(run.output.find(named), std::string::npos) << run.output;
        for (const std::string& piece : LiteralPieces(c.id))
            EXPECT_NE(run.output.find(piece), std::string::npos) << piece << "\n" << run.output;
    }
}

TEST_F(ProgramTest, ANulFileIsRefusedBeforeItFillsTheMemory) {
    std::filesystem::create_directories(dir.file("bin/Protocol"));
    // Under the size limit, so it is the first byte that refuses it.
    std::string project = dir.file("nul.scd");
    WriteFile(project, "");
    // 100 shifted left by 20 gives 104,857,600 zero bytes, again added without writing them.
    std::filesystem::resize_file(project, uintmax_t{100} << 20);
    std::vector<std::string> args = {program, "-Headless", project};
    // Stays at -1 if the run is cut off at the time limit, which the greater-than-zero check below
    // then reports.
    long peakKb = -1;
    auto run = RunMeasured(args, env, &peakKb);
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("does not start"), std::string::npos) << run.output;
    EXPECT_GT(peakKb, 0);
    // 60 * 1024 KiB is 60 MiB, well under the file's 100 MiB, so a program that loaded the whole
    // file before refusing it could not pass.
    EXPECT_LT(peakKb, 60 * 1024) << "peak resident set in KiB";
}

TEST_F(ProgramTest, TerminationDuringStartUpEndsTheProgram) {
    // A protocol definition of many registers keeps start-up busy for a moment; the project
    // after it is no project, so a start-up that went on would end with its message instead.
    std::filesystem::create_directories(dir.file("bin/Protocol"));
    constexpr int kRegisters = 400000;
    std::string regs;
    // 7919 shares no factor with 400,000, so the names are all different and come in scattered
    // order: R0, R7919, R15838 and so on. The long long factor is needed because the largest
    // product, about 3.2 thousand million, does not fit an int.
    for (int i = 0; i < kRegisters; ++i)
        regs += "<Reg RegName=\"R" + std::to_string(i * 7919LL % kRegisters) + "\"/>\n";
    WriteFile(dir.file("bin/Protocol/Big.xml"),
              "<PLC ID=\"1\" Name=\"Big\"><Regs>\n" + regs + "</Regs></PLC>\n");
    std::string project = WriteFile(dir.file("bad.scd"), "no project");
    tx::test::ChildProcess server({program, "-Headless", project}, env);
    ASSERT_TRUE(server.started());
    // Still running after 200 ms, so the signal below arrives during start-up. If the program had
    // already ended, the rest of the test would show nothing.
    EXPECT_FALSE(server.wait(200ms).has_value()) << server.output();
    ::kill(server.pid(), SIGTERM);
    // Code 0 tells termination apart from the failed project, which would have ended the program
    // with 1.
    EXPECT_EQ(server.wait(20s), 0) << server.output();
    // The project's name in the output would mean that start-up had gone on to open it after the
    // signal.
    EXPECT_EQ(server.output().find("bad.scd"), std::string::npos) << server.output();
}

}  // namespace
