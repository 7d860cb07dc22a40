// The whole chain under load: the server (tarvex-e2e) on a simulated device with N sine tags
// (VT_R8) scanned every 20 ms, and one counting client in another process subscribed to all of
// them in one group at 100 ms. For each N: changes per second received and their share of the
// ideal (N x 10 per second), latency from the simulator's time stamp to the client's receipt
// (median, 99th percentile), CPU and memory of the server and of the client over the measured
// window.
//
//   chain_bench [--reference] [N...]   (default 1000 10000 65535; TX_BENCH_QUICK=1: 200
//                                      tags, short, never the reference)
//
// --reference runs the same scenario with the node-opcua 2.182.2 server and client, installed
// with npm into a temporary folder, and prints both tables and their ratios. By hand only.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using tx::test::ChildProcess;
using tx::test::TempDir;

namespace {

// TX_BUILD_BIN wins over the directory fixed at build time, so one benchmark binary can measure
// the programs of another build tree.
std::string BinDir() {
    const char* bin = std::getenv("TX_BUILD_BIN");
    return bin ? bin : TX_CHAIN_BIN_DIR;
}

// The condition is tested before the clock, so it gets at least one try even with a bound of zero.
// Time spent inside done() counts against the bound but is not cut short, so a slow condition can
// make the wait run over. The steady clock keeps a change of the system time from stretching or
// ending the wait.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The project: driver SimLine (simulator), device Sim scanned every 20 ms, groups of 1,000
// tags G000..; every tag a VT_R8 sine.
std::string Project(int tags, std::vector<std::string>* ids) {
    std::ostringstream p;
    p << "<?xml version=\"1.0\" encoding=\"gb2312\"?>\r\n"
         "<Project ProgID=\"Ostrel.DA.1\" Web=\"http://www.tarvex.example/\" "
         "Date=\"2026-12-18\" Time=\"12:00:00\">\r\n<Drivers>\r\n"
         "<Driver DriverName=\"SimLine\" PLCName=\"Simulator\" Parameter=\"sim\" "
         "ProtocolType=\"1\">\r\n<NetWork IP=\"127.0.0.1\" Port=\"502\" TimeOut=\"1000\"/>\r\n"
         "</Driver>\r\n</Drivers>\r\n<Devices>\r\n"
         "<Device Name=\"Sim\" DriverName=\"SimLine\" Address=\"1\" IsPacket=\"TRUE\" "
         "WordSwap=\"FALSE\" TimeOut=\"20\" IsSimulate=\"TRUE\">\r\n";
    char name[64];
    // Each multiple of 1,000 closes the group before it, except at 0, and opens the next. Tag
    // 12345 lands in group G012 as T12345, and its item ID becomes Sim.G012.T12345.
    for (int i = 0; i < tags; ++i) {
        if (i % 1000 == 0) {
            if (i)
                p << "</Group>\r\n";
            std::snprintf(name, sizeof(name), "G%03d", i / 1000);
            p << "<Group Name=\"" << name << "\">\r\n";
        }
        // The buffer that held the group name now holds the tag name, which is why the group name
        // is formatted again further down for the item ID.
        std::snprintf(name, sizeof(name), "T%05d", i);
        p << "<Tag Name=\"" << name
          << "\" Description=\"\" RegName=\"Analog\" RegID=\"1\" Writable=\"FALSE\" "
             "DataType=\"VT_R8\" TypeID=\"5\" DataLength=\"4\" Addr=\""
          << (i % 65536)
          << "\" SubAddr=\"0\" ShiftAddr=\"1\" SimType=\"0\" EnableProcessing=\"FALSE\">\r\n"
             "<Conversion Options=\"0\" MinRawRange=\"0\" MaxRawRange=\"1000\" "
             "MinEngRange=\"0\" MaxEngRange=\"10\" Unit=\"\"/>\r\n</Tag>\r\n";
        char group[16];
        std::snprintf(group, sizeof(group), "G%03d", i / 1000);
        // The ID must be spelled exactly as the device, group and tag names in the XML, since the
        // client asks the server for the tags by these strings.
        ids->push_back(std::string("Sim.") + group + "." + name);
    }
    // With no tags no group was opened, so there is none to close.
    if (tags)
        p << "</Group>\r\n";
    p << "</Device>\r\n</Devices>\r\n</Project>\r\n";
    return p.str();
}

struct ProcSample {
    // Counts from the start of the process, so a load figure needs the difference of two samples.
    double cpu = 0;  // seconds of user + system time
    long rssKb = 0, hwmKb = 0;
};

// Reads a process from outside through /proc. If the process has gone, the streams fail to open
// and the figures stay at zero instead of raising an error.
ProcSample Sample(pid_t pid) {
    ProcSample s;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The second field is the program name in parentheses, which may itself hold spaces or
    // parentheses. Searching for the last ')' gives a fixed point from which the remaining fields
    // split cleanly at spaces.
    size_t close = line.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(line.substr(close + 2));
        std::string f;
        long utime = 0, stime = 0;
        // The first field after the name is number 3 in the numbering of proc(5), so 14 and 15 are
        // user and system time in clock ticks. With 100 ticks per second, 250 and 50 ticks give
        // 3.0 s.
        for (int i = 3; fields >> f; ++i) {
            if (i == 14)
                utime = std::atol(f.c_str());
            if (i == 15) {
                stime = std::atol(f.c_str());
                break;
            }
        }
        s.cpu = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(status, l);) {
        // The number is in kB; atol skips the blanks before it and stops at the unit.
        if (l.rfind("VmRSS:", 0) == 0)
            s.rssKb = std::atol(l.c_str() + 6);
        if (l.rfind("VmHWM:", 0) == 0)
            s.hwmKb = std::atol(l.c_str() + 6);
    }
    return s;
}

// Turns the client's result line into a map by key: "items=200 added_ms=3.5" gives items 200 and
// added_ms 3.5. Other output is skipped, so messages may surround the line. An empty map means
// that the line was not printed, which Measure takes as a failure.
std::map<std::string, double> ParseSummary(const std::string& output) {
    std::map<std::string, double> values;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("items=", 0) != 0)
            continue;
        std::istringstream fields(line);
        for (std::string kv; fields >> kv;) {
            size_t eq = kv.find('=');
            if (eq != std::string::npos)
                values[kv.substr(0, eq)] = std::atof(kv.c_str() + eq + 1);
        }
    }
    return values;
}

// While ok is false the figures mean nothing and failure holds the reason. PrintRow and the ratio
// table both test ok first.
struct Row {
    int tags = 0;
    bool ok = false;
    double addMs = 0, perSecond = 0, share = 0, median = 0, p99 = 0;
    double serverCpu = 0, clientCpu = 0;  // share of one core over the window
    long serverRss = 0, clientRss = 0;
    std::string failure;
};

// Runs the counting client against a running server and fills the row from the window the
// client marks in `marks`.
void Measure(ChildProcess& server, const std::vector<std::string>& clientArgv,
             const std::string& marks, double warmup, double seconds, Row* row) {
    ChildProcess client(clientArgv);
    // The extra 300 s cover connecting and adding the items, which come before the first mark. A
    // full run with 3 s warm-up and a 10 s window allows 313 s for each mark.
    const auto bound = std::chrono::seconds(static_cast<int>(warmup + seconds) + 300);
    ProcSample s0, s1, c0, c1;
    // Waits for a mark, or until the client has ended without it.
    std::optional<int> code;
    auto mark = [&](const char* name) {
        const std::string path = marks + "/" + name;
        WaitUntil(
            [&] {
                if (::access(path.c_str(), F_OK) == 0)
                    return true;
                // The wait for the client doubles as a pause between looks at the file, and keeps
                // the exit code when the client ends, so that a client which fails early does not
                // hold the benchmark for the whole bound.
                code = client.wait(20ms);
                return code.has_value();
            },
            bound);
        // Looks again because the client may have created the file and ended between the first
        // look and the wait. The file decides, not the reason why waiting stopped.
        return ::access(path.c_str(), F_OK) == 0;
    };
    bool started = mark("window-start");
    // Taken as soon as the mark is seen, so the server's CPU time covers the client's window to
    // within the polling delay, a few hundredths of a second.
    s0 = Sample(server.pid());
    c0 = Sample(client.pid());
    // Without a start there is no point in waiting for the end, which would cost the full bound
    // once more.
    bool ended = started && mark("window-end");
    s1 = Sample(server.pid());
    c1 = Sample(client.pid());
    // The code may already have been stored while waiting for a mark; only a client still running
    // then is waited for here.
    if (!code)
        code = client.wait(60s);
    auto summary = ParseSummary(client.output());
    // An empty optional compares unequal to 0, so a client that has not ended within the 60 s
    // counts as failed, like one with a non-zero exit code.
    if (!started || !ended || code != 0 || summary.empty()) {
        client.kill();
        server.wait(20ms);
        row->failure = "client: " + client.output() + " server: " + server.output();
        server.kill();
        return;
    }
    // The client's own measured length is used, not the requested one, because a sleep can run
    // over and the changes counted belong to the real span.
    const double window = summary["seconds"];
    row->ok = true;
    row->addMs = summary["added_ms"];
    row->perSecond = summary["changes"] / window;
    // At a group rate of 100 ms each tag can change 10 times per second. For 10,000 tags the ideal
    // is 100,000, so 95,000 changes per second give a share of 0.95.
    row->share = row->perSecond / (row->tags * 10.0);
    row->median = summary["median_ms"];
    row->p99 = summary["p99_ms"];
    // The server is measured from outside through /proc, while the client reports its own time.
    // Both are shares of one core and may pass 1: 15 s of CPU time in a 10 s window is 1.5,
    // printed as 150%.
    row->serverCpu = (s1.cpu - s0.cpu) / window;
    row->clientCpu = summary["cpu_s"] / window;
    row->serverRss = s1.rssKb;
    row->clientRss = static_cast<long>(summary["rss_kb"]);
}

// Runs one size from an empty state: new folders, registration, server start, measurement,
// shutdown. Locals are destroyed in reverse order, so the registry and the folders outlive the
// server process that uses them.
Row RunOne(int tags, double warmup, double seconds) {
    Row row;
    row.tags = tags;
    tx::test::TempRegistry registry;
    TempDir runtime, work;
    // Set before any child starts, because the server puts its socket into this folder and the
    // wait below looks for it there. The next size overwrites both variables with its own folder.
    setenv("TX_COM_RUNTIME_DIR", runtime.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    std::vector<std::string> ids;
    const std::string project = work.write("chain.scd", Project(tags, &ids));
    // Keeps a copy of the generated project, since the working folder is temporary. With several
    // sizes the last one overwrites the others.
    if (const char* keep = std::getenv("TX_CHAIN_KEEP"))
        std::filesystem::copy_file(project, keep,
                                   std::filesystem::copy_options::overwrite_existing);
    {
        // The inner block closes the stream, and so writes out its buffer, before the client opens
        // the list.
        std::ofstream list(work.file("items.txt"));
        for (const auto& id : ids)
            list << id << '\n';
    }
    // Registration runs as a process of its own and must finish before the server starts; if it
    // fails, the run ends here with its output as the reason.
    auto reg = tx::test::RunChild({BinDir() + "/tarvex-e2e", "-RegServer"}, 30s);
    if (reg.exitCode != 0) {
        row.failure = "registration failed: " + reg.output;
        return row;
    }
    ChildProcess server({BinDir() + "/tarvex-e2e", "-Headless", project});
    // The server is up once its class object answers: the socket named after its CLSID in the
    // runtime folder (the single-instance socket lies there too, and comes earlier).
    bool up = WaitUntil(
        [&] {
            // With the error code a folder that cannot be opened yields no entries instead of an
            // exception, and simply counts as not ready yet.
            std::error_code ec;
            for (const auto& entry : std::filesystem::directory_iterator(runtime.path(), ec))
                if (entry.path().extension() == ".sock" &&
                    entry.path().filename().string().front() == '{')
                    return true;
            return false;
        },
        120s);
    if (!up) {
        server.wait(20ms);
        row.failure = "server did not start: " + server.output();
        return row;
    }
    // The folder given to --marks must be the one Measure watches, and both are the working
    // folder. It is new for each run, so marks of an earlier size cannot be mistaken for this
    // one's.
    Measure(server,
            {BinDir() + "/bench/tx_chain_client", "--items", work.file("items.txt"), "--rate",
             "100", "--warmup", std::to_string(warmup), "--seconds", std::to_string(seconds),
             "--marks", work.path()},
            work.path(), warmup, seconds, &row);
    ::kill(server.pid(), SIGTERM);
    if (!server.wait(30s))
        server.kill();
    return row;
}

// The reference a user would otherwise pick: node-opcua 2.182.2 server and client, installed
// from npm into a temporary folder (by hand runs only; needs node and npm). Empty on failure,
// with the reason in *why.
std::string InstallReference(const TempDir& dir, std::string* why) {
    // The scripts are copied beside the installed packages because Node.js looks for node_modules
    // from the folder of the script upwards.
    for (const char* file : {"server.js", "client.js"})
        std::filesystem::copy_file(std::string(TX_CHAIN_REFERENCE_DIR) + "/" + file,
                                   dir.file(file));
    auto npm = tx::test::RunChild({"npm", "install", "--prefix", dir.path(), "--no-audit",
                                   "--no-fund", "--loglevel=error", "node-opcua@2.182.2"},
                                  600s);
    if (npm.exitCode != 0) {
        *why = "npm install node-opcua@2.182.2 failed: " + npm.output;
        return {};
    }
    return dir.path();
}

// Goes through the same Measure as the own server, so the Node.js client has to create the same
// two marks and print the same result line for the figures to be comparable.
Row RunReference(const std::string& folder, int tags, double warmup, double seconds) {
    Row row;
    row.tags = tags;
    TempDir work;
    const std::string port = std::to_string(tx::test::FreeTcpPort());
    ChildProcess server({"node", folder + "/server.js", std::to_string(tags), port});
    bool ready = WaitUntil(
        [&] {
            // The short wait paces the loop. Readiness is recognised by the text the server
            // prints, not by a socket file as in RunOne.
            server.wait(20ms);
            return server.output().find("READY") != std::string::npos;
        },
        300s);
    if (!ready) {
        row.failure = "reference server did not start: " + server.output().substr(0, 400);
        server.kill();
        return row;
    }
    Measure(server,
            {"node", folder + "/client.js", std::to_string(tags), port, std::to_string(warmup),
             std::to_string(seconds), work.path()},
            work.path(), warmup, seconds, &row);
    ::kill(server.pid(), SIGTERM);
    if (!server.wait(30s))
        server.kill();
    return row;
}

void PrintHeader() {
    std::printf("%8s %10s %12s %7s %10s %10s %10s %10s %10s %10s\n", "tags", "add ms", "changes/s",
                "ideal", "median ms", "p99 ms", "srv CPU", "srv RSS MB", "cli CPU", "cli RSS MB");
}

// Shares become percentages and kB become MB only here; Row keeps the raw values, which the ratio
// table needs.
void PrintRow(const Row& r) {
    if (!r.ok) {
        std::printf("%8d failed: %s\n", r.tags, r.failure.substr(0, 600).c_str());
        return;
    }
    std::printf("%8d %10.0f %12.0f %6.1f%% %10.1f %10.1f %9.0f%% %10.1f %9.0f%% %10.1f\n", r.tags,
                r.addMs, r.perSecond, 100 * r.share, r.median, r.p99, 100 * r.serverCpu,
                r.serverRss / 1024.0, 100 * r.clientCpu, r.clientRss / 1024.0);
    // Shows each finished row at once, even when the output goes to a pipe, since one size can
    // take a long time.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = std::getenv("TX_BENCH_QUICK") != nullptr;
    bool reference = false;
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--reference")
            reference = true;
        else
            sizes.push_back(std::atoi(argv[i]));
    }
    if (sizes.empty())
        sizes = quick ? std::vector<int>{200} : std::vector<int>{1000, 10000, 65535};
    const double warmup = quick ? 1 : 3, seconds = quick ? 2 : 10;

    std::printf(
        "Whole chain: simulated VT_R8 sine tags scanned every 20 ms, one client in "
        "another process, one group at 100 ms (ideal: tags x 10 changes/s); %.0f s "
        "window after %.0f s warm-up\n\n",
        seconds, warmup);
    PrintHeader();
    int failures = 0;
    std::vector<Row> own;
    for (int tags : sizes) {
        own.push_back(RunOne(tags, warmup, seconds));
        // Only the own server's runs decide the exit status. A reference that fails or cannot be
        // installed is printed but does not change it.
        failures += own.back().ok ? 0 : 1;
        PrintRow(own.back());
    }
    if (!reference || quick)
        return failures ? 1 : 0;

    std::printf(
        "\nReference: node-opcua 2.182.2 server and client (Node.js), N Double variables "
        "changed every 100 ms, one subscription at 100 ms sampling and publishing, "
        "notifications per publish up to N\n\n");
    // Installed once for all sizes, in a folder that lives until main returns.
    TempDir install;
    std::string why;
    const std::string folder = InstallReference(install, &why);
    if (folder.empty()) {
        std::printf("not run: %s\n", why.substr(0, 600).c_str());
        return failures ? 1 : 0;
    }
    PrintHeader();
    std::vector<Row> ref;
    for (int tags : sizes) {
        ref.push_back(RunReference(folder, tags, warmup, seconds));
        PrintRow(ref.back());
    }
    std::printf(
        "\nRatios (own / reference): changes/s, median latency, p99 latency, server CPU, "
        "server RSS\n");
    for (size_t i = 0; i < sizes.size(); ++i) {
        const Row &o = own[i], &r = ref[i];
        // A failed run on either side, or a zero that would be divided by, gives a dash. own and
        // ref each got one row per size in the same order, so the index pairs them.
        if (!o.ok || !r.ok || r.perSecond == 0 || r.median == 0 || r.p99 == 0 || r.serverCpu == 0 ||
            r.serverRss == 0) {
            std::printf("%8d -\n", sizes[i]);
            continue;
        }
        // Above 1 is better for changes per second, below 1 for the other four: a median of 20 ms
        // against 40 ms prints 0.50.
        std::printf("%8d %8.2f %8.2f %8.2f %8.2f %8.2f\n", sizes[i], o.perSecond / r.perSecond,
                    o.median / r.median, o.p99 / r.p99, o.serverCpu / r.serverCpu,
                    static_cast<double>(o.serverRss) / static_cast<double>(r.serverRss));
    }
    return failures ? 1 : 0;
}
