// vistel-cli: the test client's engine on the command line, for scripts and for machines without
// a display. Lists the OPC servers of a host, connects, browses, shows item properties, reads
// (cache or device), writes, and watches items, printing every change or a summary.
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/cli/write_text.h"
#include "client/engine/engine.h"
#include "client/engine/server_data.h"
#include "opc/remoting/opc_remoting.h"
#include "platform/types/codepage.h"
#include "platform/types/hresult_text.h"
#include "tx_version.h"

using namespace vistel;
using vistel::cli::CheckWriteText;

namespace {

// Exit codes.
constexpr int kExitOk = 0;
// Also the result when the group cannot be created or when only some of the items were accepted.
constexpr int kExitFailed = 1;    // an operation or some items failed
// Write returns this too when a value does not suit its item, since the fault then lies in the
// arguments.
constexpr int kExitUsage = 2;     // bad command line
constexpr int kExitNoServer = 3;  // no connection (or no server list), or the connection lost
constexpr int kExitShutdown = 4;  // the server asked its clients to disconnect

// The defaults quoted here repeat the initial values in Options, so the two have to be changed
// together.
const char kHelp[] =
    "Usage: vistel-cli [options] <command> [arguments]\n"
    "\n"
    "Commands:\n"
    "  servers                  list the OPC Data Access servers of the host\n"
    "  status                   connect and show the server's status\n"
    "  browse [BRANCH]          list the item IDs of the server (below BRANCH)\n"
    "  properties ITEM...       show the properties of items\n"
    "  read ITEM...             read items (from the cache; --device reads the device)\n"
    "  write ITEM=VALUE...      write values (arrays as \"[1, 2, 3] [4, 5, 6]\")\n"
    "  watch ITEM...            subscribe and print each change as it arrives\n"
    "\n"
    "Options:\n"
    "  -s, --server PROGID      server to connect to (default Ostrel.DA.1)\n"
    "  -H, --host HOST          machine of the server (default: this machine)\n"
    "  -d, --device             read: from the device instead of the cache\n"
    "  -f, --flat               browse: the flat list of the server\n"
    "  -r, --rate MS            watch: requested update rate (default 100)\n"
    "  -n, --notification KIND  watch: 2.0 (default), 1.0 or 1.0t (1.0 with timestamps)\n"
    "  -t, --duration SECONDS   watch: stop after this time (default: until interrupted)\n"
    "  -c, --changes N          watch: stop after N changes\n"
    "      --count              watch: print a summary at the end instead of every change\n"
    "  -w, --timeout SECONDS    time to wait for values and completions (default 10)\n"
    "  -v, --verbose            print the event log's information lines too\n"
    "  -h, --help               show this text\n"
    "      --version            show the version\n"
    "\n"
    "Results go to standard output, one line per item, fields separated by tabs:\n"
    "  read/watch: ITEM VALUE QUALITY TIMESTAMP TYPE\n"
    "Errors go to standard error with their HRESULT and text.\n"
    "Exit codes: 0 success, 1 an operation or item failed, 2 bad command line,\n"
    "3 no connection to the server (or it was lost), 4 the server requested shutdown.\n"
    "Values to write must suit the item's type: a whole number in range for integer items,\n"
    "a decimal number for Float and Double, 0, 1, false or true for Boolean items.\n";

// Filled by ParseArgs and only read afterwards. An empty host means this machine. The value -1 in
// duration and changes means no limit, and it cannot be typed because ParseNumber refuses negative
// numbers.
struct Options {
    std::u16string host;
    std::u16string progId = u"Ostrel.DA.1";
    bool device = false, flat = false, count = false, verbose = false;
    DWORD rate = 100;
    DWORD notification = kUpdateOpc20;
    double duration = -1;
    long changes = -1;
    double timeout = 10;
    std::string command;
    std::vector<std::string> args;
};

// Set by the signal handler and polled by WaitUntil and Watch, which then return normally so that
// the connection is still closed in order.
std::atomic<bool> g_stop{false};
// Set at the start of main, before the engine can call back; ErrorText compares against it.
std::thread::id g_mainThread;
// Keeps lines from callbacks and from the main thread apart, on both streams. It is not recursive,
// so code that holds it must not call Error, LogEvent or PrintItem.
std::mutex g_out;

// Does nothing but store to an atomic, because little else is permitted inside a signal handler.
void OnSignal(int) {
    g_stop = true;
}

std::string U8(const std::u16string& s) {
    return WideToUtf8(s);
}
std::u16string U16(const std::string& s) {
    return Utf8ToWide(s);
}

// The cast stops the signed HRESULT from being printed as a negative number: E_ACCESSDENIED
// becomes 80070005.
std::string Hex(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(hr));
    return buf;
}

// The host of the command line: the event log goes to standard error (errors always,
// information with --verbose), changes to standard output while watching, and completions are
// kept by transaction for the command that waits for them.
class CliHost : public CVHost {
public:
    bool verbose = false;
    // These three are atomic because engine callbacks may touch them on other threads while the
    // main thread reads or sets them.
    std::atomic<bool> printChanges{false};
    // Grows for every change, printed or not, over the whole process. Watch works with the
    // difference from a starting value.
    std::atomic<long> changes{0};
    std::atomic<bool> shutdown{false};
    // Not owned. Run sets it after connecting and clears it before the document destroys the
    // server, so it does not dangle.
    CVServer* server = nullptr;  // for the server's own error texts, on the main thread

    // The text of an HRESULT: the system's, else the server's.
    std::string ErrorText(HRESULT hr) {
        // The server is asked only when the system has no text and the caller is the main thread.
        // On any other thread an unknown code yields an empty string, which callers have to
        // expect.
        std::u16string text = GetSystemMessageText(hr);
        if (text.empty() && server && std::this_thread::get_id() == g_mainThread)
            server->GetErrorString(hr, &text);
        // System messages usually end in a line break, which would split the one-line error
        // output.
        while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r'))
            text.pop_back();
        return U8(text);
    }

    void LogEvent(EventKind kind, const std::u16string& text) override {
        // Only information is held back; errors pass whatever the verbose setting.
        if (kind == EventKind::Information && !verbose)
            return;
        std::lock_guard lock(g_out);
        std::fprintf(stderr, "%s: %s\n", kind == EventKind::Error ? "error" : "info",
                     U8(text).c_str());
    }
    // Only raises a flag. Disconnecting is left to the main thread, which sees the flag in Watch
    // or at the end of Run.
    void PostServerShutdown(CVServer*) override { shutdown = true; }
    // Counts first and prints second, so that --count and --changes work while printing is off.
    void ItemChanged(CVItem* item) override {
        ++changes;
        if (printChanges)
            PrintItem(item);
    }
    // There is no one to confirm a dialog here, so the text becomes an error line and the call
    // returns at once.
    void MessageBox(const std::u16string& text) override {
        std::lock_guard lock(g_out);
        std::fprintf(stderr, "error: %s\n", U8(text).c_str());
    }
    void ReadCompleted(const IoCompletion& c) override { Keep(kRead, c); }
    void WriteCompleted(const IoCompletion& c) override { Keep(kWrite, c); }

    // Part of the completion key, so that a read and a write with the same transaction number are
    // not confused.
    enum Kind { kRead, kWrite };
    // The asynchronous completion of a transaction, once it arrived.
    bool TakeCompletion(Kind kind, DWORD transaction, std::vector<HRESULT>* errors) {
        // Polled by WaitForCompletion. A completion that arrives before anyone asks stays in the
        // map, so it is not lost; taking it erases it, so a second call for the same transaction
        // returns false.
        std::lock_guard lock(completionsLock_);
        auto it = completions_.find({kind, transaction});
        if (it == completions_.end())
            return false;
        *errors = std::move(it->second);
        completions_.erase(it);
        return true;
    }

    // The line is put together before the lock is taken, which keeps the locked part short.
    static void PrintItem(const CVItem* item) {
        std::string line = U8(item->itemID) + "\t" + U8(item->ValueText()) + "\t" +
                           U8(item->QualityText()) + "\t" + U8(item->TimestampText()) + "\t" +
                           U8(item->DataTypeText());
        std::lock_guard lock(g_out);
        std::fprintf(stdout, "%s\n", line.c_str());
        // When output goes to a pipe, stdout is fully buffered; without the flush a script would
        // see changes late and in lumps.
        std::fflush(stdout);
    }

private:
    // Synchronous results are explained here and not stored, because the caller already has its
    // answer from the return value. Asynchronous ones are stored for the waiting command.
    void Keep(Kind kind, const IoCompletion& c) {
        if (c.path == IoPath::Sync) {
            // On the calling thread: the items that failed are explained at once.
            for (const ItemIoResult& r : c.items) {
                // The text is fetched before the lock, since asking the server could lead to a log
                // line that needs the same lock. Results without an item or without a text are
                // passed over.
                std::string meaning = FAILED(r.error) && r.item ? ErrorText(r.error) : "";
                if (!meaning.empty()) {
                    std::lock_guard lock(g_out);
                    std::fprintf(stderr, "error: %s: %s\n", U8(r.item->itemID).c_str(),
                                 meaning.c_str());
                }
            }
            return;
        }
        std::vector<HRESULT> errors;
        // The results keep the order of the completion's items, because ExplainFailures later
        // pairs them with items by index.
        for (const ItemIoResult& r : c.items)
            errors.push_back(r.error);
        std::lock_guard lock(completionsLock_);
        completions_[{kind, c.transactionID}] = std::move(errors);
    }

    // Guards the map between the thread that delivers a completion and the main thread that polls
    // for it. It is separate from g_out, so printing does not hold up a completion.
    std::mutex completionsLock_;
    std::map<std::pair<Kind, DWORD>, std::vector<HRESULT>> completions_;
};

// Global because the engine gets its address through SetHost and the commands below use it
// directly.
CliHost g_host;

void Error(const std::string& text) {
    std::lock_guard lock(g_out);
    std::fprintf(stderr, "error: %s\n", text.c_str());
}

// The whole text must be a number that is not negative: "0.5" and "1e3" pass, while "", "12x" and
// "-1" fail. The comparison with zero also refuses NaN. The output is written even on failure, so
// callers must check the result first.
bool ParseNumber(const std::string& s, double* out) {
    char* end = nullptr;
    *out = std::strtod(s.c_str(), &end);
    return !s.empty() && end && *end == '\0' && *out >= 0;
}

// Parses the command line; returns -1 to go on, or an exit code.
int ParseArgs(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Captures i by reference and advances it, so the loop does not see the value as an
        // argument of its own. A value may therefore begin with a dash.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) {
                Error("option " + a + " needs a value (see --help)");
                return false;
            }
            *out = argv[++i];
            return true;
        };
        std::string v;
        double n = 0;
        // Returns at once, so help is shown even if a later argument is wrong.
        if (a == "-h" || a == "--help") {
            std::fputs(kHelp, stdout);
            return kExitOk;
        } else if (a == "--version") {
            std::printf("vistel-cli %s\n", TX_VERSION);
            return kExitOk;
        } else if (a == "-s" || a == "--server") {
            if (!value(&v))
                return kExitUsage;
            o->progId = U16(v);
        } else if (a == "-H" || a == "--host") {
            if (!value(&v))
                return kExitUsage;
            o->host = U16(v);
        } else if (a == "-d" || a == "--device") {
            o->device = true;
        } else if (a == "-f" || a == "--flat") {
            o->flat = true;
        } else if (a == "--count") {
            o->count = true;
        } else if (a == "-v" || a == "--verbose") {
            o->verbose = true;
        } else if (a == "-r" || a == "--rate") {
            // The upper bound keeps the cast to DWORD defined: 4294967295 is accepted and
            // 4294967296 is refused. A fraction is cut off, so 2.7 becomes 2.
            if (!value(&v) || !ParseNumber(v, &n) || n > 0xFFFFFFFFu) {
                Error("--rate needs a number of milliseconds");
                return kExitUsage;
            }
            o->rate = static_cast<DWORD>(n);
        } else if (a == "-n" || a == "--notification") {
            if (!value(&v))
                return kExitUsage;
            // Compared as text, not as a number, so "2" is refused.
            if (v == "2.0")
                o->notification = kUpdateOpc20;
            else if (v == "1.0")
                o->notification = kUpdateOpc10NoTime;
            else if (v == "1.0t")
                o->notification = kUpdateOpc10Time;
            else {
                Error("--notification is 2.0, 1.0 or 1.0t");
                return kExitUsage;
            }
        } else if (a == "-t" || a == "--duration") {
            if (!value(&v) || !ParseNumber(v, &o->duration)) {
                Error("--duration needs a number of seconds");
                return kExitUsage;
            }
        } else if (a == "-c" || a == "--changes") {
            if (!value(&v) || !ParseNumber(v, &n)) {
                Error("--changes needs a count");
                return kExitUsage;
            }
            // Zero is a valid count and ends the watch at its first check.
            o->changes = static_cast<long>(n);
        } else if (a == "-w" || a == "--timeout") {
            if (!value(&v) || !ParseNumber(v, &o->timeout)) {
                Error("--timeout needs a number of seconds");
                return kExitUsage;
            }
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            // A lone dash is not an option and falls through to the positional arguments.
            Error("unknown option " + a + " (see --help)");
            return kExitUsage;
        } else if (o->command.empty()) {
            // The first positional argument is the command and the others are its arguments. The
            // loop does not stop here, so options may stand before or after them.
            o->command = a;
        } else {
            o->args.push_back(a);
        }
    }
    if (o->command.empty()) {
        Error("no command given (see --help)");
        return kExitUsage;
    }
    static const char* kCommands[] = {"servers", "status", "browse", "properties",
                                      "read",    "write",  "watch"};
    bool known = false;
    for (const char* c : kCommands)
        known = known || o->command == c;
    if (!known) {
        Error("unknown command '" + o->command + "' (see --help)");
        return kExitUsage;
    }
    // The branch of browse is optional, and servers and status take no arguments, so only these
    // four are checked.
    bool needsItems = o->command == "properties" || o->command == "read" || o->command == "write" ||
                      o->command == "watch";
    if (needsItems && o->args.empty()) {
        Error("the " + o->command + " command needs at least one item");
        return kExitUsage;
    }
    return -1;
}

// Polls every 10 ms until the condition holds, the time is up or a signal came. The condition is
// asked once more after the deadline, so a result that arrived in between still counts; with 0
// seconds it is tried up to twice without sleeping.
bool WaitUntil(const std::function<bool()>& done, double seconds) {
    auto end = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end || g_stop)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Gives 'Ostrel.DA.1' for this machine and 'Ostrel.DA.1' on HOST for another.
std::string ServerName(const Options& o) {
    return "'" + U8(o.progId) + "'" + (o.host.empty() ? "" : " on " + U8(o.host));
}

// Only looks the name up, for IPv4, and makes no connection; true does not mean that the host is
// reachable. The lookup may block for a while.
bool Resolves(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
        return false;
    ::freeaddrinfo(found);
    return true;
}

// What a failure to reach the server list of a host means, for the user.
std::string HostFailureText(const std::string& host, HRESULT hr) {
    // The code is appended to every message, so the exact result can still be read next to the
    // plain explanation.
    std::string code = " (HR = " + Hex(hr) + ")";
    if (hr == E_ACCESSDENIED)
        return "the OPC machine service on " + host +
               " refused this client: wrong or missing secret (the Secret setting or "
               "TX_OPCENUM_SECRET), or this user is not allowed" +
               code;
    // This result alone does not tell a mistyped name from a host that is down, so the name is
    // looked up to choose the message. The lookup happens only for this code.
    if (hr == RPC_S_SERVER_UNAVAILABLE_HR)
        return Resolves(host) ? "cannot reach the OPC machine service on " + host +
                                    ": the host is unreachable or runs no service" + code
                              : "unknown host '" + host + "'" + code;
    if (hr == RPC_E_TIMEOUT)
        return "the host " + host + " did not answer in time" + code;
    return "cannot reach the server list of " + host + code + " " + g_host.ErrorText(hr);
}

// Results of a call that say the connection to the server is gone.
bool IsConnectionLost(HRESULT hr) {
    // Other failures do not count as a loss, so a watch carries on when a status call fails for a
    // different reason.
    return hr == RPC_E_DISCONNECTED || hr == RPC_S_SERVER_UNAVAILABLE_HR;
}

int ListServers(const Options& o) {
    std::vector<RegisteredServer> servers;
    // The qualified name selects the engine's function rather than this one of the same name.
    HRESULT hr = vistel::ListServers(o.host, &servers);
    if (FAILED(hr)) {
        Error(o.host.empty() ? "cannot reach the server list of this machine (HR = " + Hex(hr) +
                                   ") " + g_host.ErrorText(hr)
                             : HostFailureText(U8(o.host), hr));
        return kExitNoServer;
    }
    // An empty list prints nothing and still counts as success.
    for (const RegisteredServer& s : servers)
        std::printf("%s\t%s\t%s\n", U8(s.progID).c_str(), GuidToString(s.clsid).c_str(),
                    U8(s.userType).c_str());
    return kExitOk;
}

const char* StateText(OPCSERVERSTATE s) {
    switch (s) {
        case OPC_STATUS_RUNNING:
            return "running";
        case OPC_STATUS_FAILED:
            return "failed";
        case OPC_STATUS_NOCONFIG:
            return "no configuration";
        case OPC_STATUS_SUSPENDED:
            return "suspended";
        case OPC_STATUS_TEST:
            return "test";
    }
    // The state comes from the server, so a value outside the enumeration has to be expected.
    return "unknown";
}

int Status(CVServer& server) {
    ServerStatus status;
    HRESULT hr = server.GetStatus(&status);
    if (FAILED(hr)) {
        Error("GetStatus failed (HR = " + Hex(hr) + ") " + g_host.ErrorText(hr));
        return kExitFailed;
    }
    std::printf("Vendor\t%s\n", U8(status.vendorInfo).c_str());
    std::printf("Version\t%u.%u.%u\n", status.majorVersion, status.minorVersion,
                status.buildNumber);
    std::printf("State\t%s\n", StateText(status.state));
    std::printf("Groups\t%u\n", static_cast<unsigned>(status.groupCount));
    return kExitOk;
}

// Walks the hierarchy below the current position, printing the item ID of every leaf. A
// server whose branches never end is cut off at a fixed depth.
bool Walk(CVBrowser& browser, int depth, int* errors) {
    // Depth is 0 at the starting position. A false result means that the whole walk must stop, not
    // just this branch, and each such stop has already been counted in *errors.
    constexpr int kMaxDepth = 32;
    std::vector<std::u16string> leaves;
    browser.Leaves({}, &leaves);
    for (const std::u16string& leaf : leaves) {
        std::u16string id;
        // If the server gives no item ID for a leaf, its bare name is printed so that the leaf
        // still appears.
        std::printf("%s\n", U8(SUCCEEDED(browser.ItemID(leaf, &id)) ? id : leaf).c_str());
    }
    std::vector<std::u16string> branches;
    if (FAILED(browser.Branches(u"", &branches)))
        return true;
    for (const std::u16string& branch : branches) {
        // Tested only when there is a branch to enter, so a level at depth 32 that holds nothing
        // but leaves is listed without an error.
        if (depth >= kMaxDepth) {
            Error("browse: the address space is deeper than " + std::to_string(kMaxDepth) +
                  " levels; stopped there");
            ++*errors;
            return false;
        }
        // A failed descent leaves the position where it was, so the next sibling can still be
        // tried.
        HRESULT hr = browser.Down(branch);
        if (FAILED(hr)) {
            Error("browse: cannot enter branch '" + U8(branch) + "' (HR = " + Hex(hr) + ") " +
                  g_host.ErrorText(hr));
            ++*errors;
            continue;
        }
        bool ok = Walk(browser, depth + 1, errors);
        // Goes back up before looking at the result, so that each successful descent is matched by
        // an ascent even when the walk is being stopped.
        hr = browser.Up();
        if (!ok)
            return false;
        // The position is now unknown, and names of the remaining siblings would be resolved in
        // the wrong place, so the walk ends.
        if (FAILED(hr)) {
            Error("browse: cannot leave branch '" + U8(branch) + "' (HR = " + Hex(hr) + ") " +
                  g_host.ErrorText(hr));
            ++*errors;
            return false;
        }
    }
    return true;
}

int Browse(CVServer& server, const Options& o) {
    CVBrowser browser(server);
    if (!browser.available()) {
        Error("the server " + ServerName(o) + " does not support browsing");
        return kExitFailed;
    }
    // Starts as flat, so the flat list is used if the call below leaves the type unset.
    OPCNAMESPACETYPE type = OPC_NS_FLAT;
    browser.Organization(&type);
    if (o.flat || type == OPC_NS_FLAT) {
        std::vector<std::u16string> all;
        HRESULT hr = browser.Flat({}, &all);
        if (FAILED(hr)) {
            Error("browse failed (HR = " + Hex(hr) + ") " + g_host.ErrorText(hr));
            return kExitFailed;
        }
        for (const std::u16string& id : all)
            std::printf("%s\n", U8(id).c_str());
        return kExitOk;
    }
    // Moves to the branch first; Walk starts from the current position and counts its depth from
    // there.
    if (!o.args.empty()) {
        HRESULT hr = browser.To(U16(o.args[0]));
        if (FAILED(hr)) {
            Error("no branch '" + o.args[0] + "' (HR = " + Hex(hr) + ") " + g_host.ErrorText(hr));
            return kExitFailed;
        }
    }
    int errors = 0;
    // The returned flag is not needed, since every early stop has also raised the error count.
    Walk(browser, 0, &errors);
    return errors ? kExitFailed : kExitOk;
}

int Properties(CVServer& server, const Options& o) {
    if (!server.itemProperties) {
        Error("the server " + ServerName(o) + " does not support item properties");
        return kExitFailed;
    }
    // One failed item makes the exit code a failure, but the remaining items are still shown.
    int result = kExitOk;
    for (const std::string& item : o.args) {
        ItemProperties props;
        HRESULT hr = GetItemProperties(server, U16(item), false, &props);
        if (FAILED(hr)) {
            Error(item + ": no properties (HR = " + Hex(hr) + ") " + g_host.ErrorText(hr));
            result = kExitFailed;
            continue;
        }
        std::printf("%s\n", item.c_str());
        for (const ItemProperty& p : props.list) {
            // A property whose value cannot be read shows its code in place of the value. The item
            // itself still counts as successful.
            std::string value = SUCCEEDED(p.valueError) ? U8(ValueText(p.value.get()))
                                                        : "(HR = " + Hex(p.valueError) + ")";
            std::printf("  %u\t%s\t%s\t%s\n", static_cast<unsigned>(p.id),
                        U8(p.description).c_str(), U8(TypeName(p.dataType)).c_str(), value.c_str());
        }
    }
    return result;
}

// Prints what the server's or the system's text says about each failed item.
void ExplainFailures(const std::vector<CVItem*>& items, const std::vector<HRESULT>& errors) {
    // Pairs items and results by index and stops at the shorter list. A failure for which no text
    // is found adds no line here.
    for (size_t i = 0; i < items.size() && i < errors.size(); ++i) {
        if (SUCCEEDED(errors[i]))
            continue;
        std::string meaning = g_host.ErrorText(errors[i]);
        if (!meaning.empty())
            Error(U8(items[i]->itemID) + ": " + meaning);
    }
}

// A group of the given items on the server; items that could not be added stay not valid.
CVGroup* MakeGroup(CVServer& server, const std::vector<std::string>& ids, bool active,
                   const Options& o, DWORD notification) {
    // The server takes over the group and the group takes over the items; the pointers used
    // afterwards do not own anything and end with the document. Null is returned when the server
    // refused the group.
    auto made = std::make_unique<CVGroup>();
    made->active = active;
    made->updateRate = o.rate;
    made->updateNotification = notification;
    made->name = server.UniqueGroupName(u"vistel-cli");
    CVGroup* group = server.AddGroup(std::move(made));
    if (!group->valid)
        return nullptr;
    std::vector<std::unique_ptr<CVItem>> items;
    // Items are created in the order of the ids, which Write relies on to match each item with its
    // text.
    for (const std::string& id : ids) {
        auto item = std::make_unique<CVItem>();
        item->itemID = U16(id);
        item->active = true;
        items.push_back(std::move(item));
    }
    std::vector<CVItem*> added = group->InsertItems(std::move(items));
    std::vector<HRESULT> errors;
    group->AddItems(added, &errors);
    // Refused items are reported but stay in the group, so callers find them by comparing the
    // valid items with all of them.
    ExplainFailures(added, errors);
    return group;
}

std::vector<CVItem*> ValidItems(CVGroup* group) {
    std::vector<CVItem*> valid;
    for (CVItem* item : group->items())
        if (item->valid)
            valid.push_back(item);
    return valid;
}

// Waits for the completion of an asynchronous transaction; the items' results in *errors.
bool WaitForCompletion(CliHost::Kind kind, DWORD transaction, double timeout,
                       std::vector<HRESULT>* errors) {
    // The call that finds the completion also moves its results out, so *errors is filled only
    // when this returns true.
    return WaitUntil([&] { return g_host.TakeCompletion(kind, transaction, errors); }, timeout);
}

// Reads the valid items of an active group. From the device: synchronously when the group has
// IOPCSyncIO, else through an asynchronous 2.0 read. From the cache: a new group holds values
// once it has sampled its items, so the first data change is awaited, then read synchronously.
bool ReadItems(CVGroup* group, const std::vector<CVItem*>& items, bool device, double timeout) {
    // Nothing to read is not a failure at this level; Read notices refused items by comparing the
    // counts.
    if (items.empty())
        return true;
    // The call returns how many items were read, and anything short of all of them counts as a
    // failure.
    if (device && group->syncIO)
        return group->SyncRead(items, OPC_DS_DEVICE, false) == static_cast<int>(items.size());
    if (device) {
        DWORD transaction = 0;
        // Gives up without waiting unless the server accepted every item for the transaction.
        if (!group->asyncIO2 ||
            group->AsyncRead20(items, &transaction) != static_cast<int>(items.size()))
            return false;
        std::vector<HRESULT> errors;
        if (!WaitForCompletion(CliHost::kRead, transaction, timeout, &errors)) {
            Error("the read was not completed within the time-out");
            return false;
        }
        ExplainFailures(items, errors);
        return std::all_of(errors.begin(), errors.end(), [](HRESULT e) { return SUCCEEDED(e); });
    }
    // Remembers how often each item has been updated, so that the wait can tell a new value from
    // an old one.
    std::map<CVItem*, DWORD> before;
    for (CVItem* item : items)
        before[item] = item->updateCount();
    // Satisfied only when every item has moved on from its remembered count; one silent item keeps
    // the wait going until the time-out.
    auto allUpdated = [&] {
        for (CVItem* item : items)
            if (item->updateCount() == before[item])
                return false;
        return true;
    };
    bool arrived = WaitUntil(allUpdated, timeout);
    // Done even if the wait ran out: the cache is then read as it stands, and the result depends
    // on that read alone.
    if (group->syncIO)
        return group->SyncRead(items, OPC_DS_CACHE, false) == static_cast<int>(items.size());
    if (!arrived)
        for (CVItem* item : items)
            if (item->updateCount() == before[item])
                Error(U8(item->itemID) + ": no value arrived within the time-out");
    return arrived;
}

int Read(CVServer& server, const Options& o) {
    // The group has to be active, because a cache read relies on the server sampling the items.
    CVGroup* group = MakeGroup(server, o.args, true, o, kUpdateOpc20);
    if (!group)
        return kExitFailed;
    std::vector<CVItem*> valid = ValidItems(group);
    bool ok = ReadItems(group, valid, o.device, o.timeout);
    std::vector<CVItem*> all = group->items();  // in command-line order
    // Items without any value are left out of standard output, so scripts see only lines with
    // data.
    for (CVItem* item : all)
        if (item->valid && item->updateCount() > 0)
            CliHost::PrintItem(item);
    // Succeeds only if the read went well and no item was refused when it was added. Five items of
    // which one is unknown print four lines and exit with 1.
    return ok && valid.size() == all.size() ? kExitOk : kExitFailed;
}

int Write(CVServer& server, const Options& o) {
    std::vector<std::string> ids;
    std::vector<std::u16string> texts;
    for (const std::string& arg : o.args) {
        // Splits at the first equals sign, so a value may contain more of them: A=B=C writes "B=C"
        // to A. An empty item name is refused, while an empty value goes on to the type check.
        size_t eq = arg.find('=');
        if (eq == std::string::npos || eq == 0) {
            Error("write takes ITEM=VALUE, not '" + arg + "'");
            return kExitUsage;
        }
        ids.push_back(arg.substr(0, eq));
        texts.push_back(U16(arg.substr(eq + 1)));
    }
    // Inactive, because writing does not need the server to send changes.
    CVGroup* group = MakeGroup(server, ids, false, o, kUpdateOpc20);
    if (!group)
        return kExitFailed;
    std::vector<CVItem*> all = group->items();  // in command-line order
    std::vector<CVItem*> valid;
    std::vector<std::u16string> validTexts;
    bool needsValue = false;
    // The group's items and the texts run in parallel here. Both filtered lists are filled
    // together, so index i means the same item in each of them afterwards.
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i]->valid) {
            valid.push_back(all[i]);
            validTexts.push_back(texts[i]);
            // A single array item is enough to have all the valid items read.
            needsValue = needsValue || (all[i]->dataType & VT_ARRAY);
        }
    // An array is written element by element over its current value.
    if (needsValue)
        ReadItems(group, valid, true, o.timeout);
    // Every value is checked against its item's type before anything is written.
    bool refused = false;
    for (size_t i = 0; i < valid.size(); ++i) {
        VARIANT current;
        VariantInit(&current);
        valid[i]->GetValue(&current);
        // The type of the value held is preferred; the item's own data type serves when no value
        // has been read, as is usual for a write without arrays.
        VARTYPE target = current.vt != VT_EMPTY ? current.vt : valid[i]->dataType.load();
        VariantClear(&current);
        std::string why;
        std::u16string checked;
        // The loop does not stop at the first bad value, so the user sees all of them in one run.
        // An accepted text is replaced by the form the check hands back.
        if (CheckWriteText(validTexts[i], target, &checked, &why)) {
            validTexts[i] = std::move(checked);
        } else {
            Error(U8(valid[i]->itemID) + ": '" + U8(validTexts[i]) + "' " + why + " (the item is " +
                  U8(TypeName(target)) + ")");
            refused = true;
        }
    }
    // One unsuitable value cancels the whole command, so no item is left written while another is
    // not.
    if (refused) {
        Error("nothing was written");
        return kExitUsage;
    }
    int written = 0;
    // Without valid items no call is made, and the final comparison with all items turns the zero
    // into a failure.
    if (valid.empty()) {
        written = 0;
    } else if (group->syncIO) {
        written = group->SyncWrite(valid, validTexts);
    } else if (group->asyncIO2) {
        // The completion tells which of the accepted items failed.
        DWORD transaction = 0;
        // Waits only if at least one item was accepted; otherwise there is no completion to
        // expect.
        if (group->AsyncWrite20(valid, validTexts, &transaction) > 0) {
            std::vector<HRESULT> errors;
            if (WaitForCompletion(CliHost::kWrite, transaction, o.timeout, &errors))
                written = static_cast<int>(std::count_if(errors.begin(), errors.end(),
                                                         [](HRESULT e) { return SUCCEEDED(e); }));
            else
                Error("the write was not completed within the time-out");
        }
    } else {
        Error("the server's groups support neither synchronous nor asynchronous 2.0 writes");
        return kExitFailed;
    }
    // Compared with all items, not just the valid ones, so an item that could not be added also
    // makes the command fail.
    return written == static_cast<int>(all.size()) ? kExitOk : kExitFailed;
}

int Watch(CVServer& server, const Options& o) {
    // Set before the group exists, because the first changes can arrive while the items are still
    // being added.
    g_host.printChanges = !o.count;
    CVGroup* group = MakeGroup(server, o.args, true, o, o.notification);
    if (!group)
        return kExitFailed;
    std::vector<CVItem*> all = group->items();
    std::vector<CVItem*> valid = ValidItems(group);
    if (valid.empty())
        return kExitFailed;
    const long start = g_host.changes;
    // Without a duration the end is the largest time point, which the clock does not reach, so the
    // loop needs no separate case.
    auto end = o.duration >= 0
                   ? std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(static_cast<long long>(o.duration * 1000))
                   : std::chrono::steady_clock::time_point::max();
    // A watch goes on with the items that were accepted, but its exit code records that others
    // were not. A shutdown or a lost connection replaces this code later.
    int result = valid.size() == all.size() ? kExitOk : kExitFailed;
    // A server that died or dropped this client sends nothing more: its status is asked once a
    // second, and the remoting's disconnection result ends the watch.
    constexpr auto kAliveCheck = std::chrono::seconds(1);
    auto nextCheck = std::chrono::steady_clock::now() + kAliveCheck;
    while (!g_stop) {
        // Tested before the other conditions, so a shutdown request decides the exit code even if
        // the count or the time is reached in the same round.
        if (g_host.shutdown) {
            result = kExitShutdown;
            break;
        }
        if (std::chrono::steady_clock::now() >= nextCheck) {
            ServerStatus status;
            HRESULT hr = server.GetStatus(&status);
            if (IsConnectionLost(hr)) {
                Error("lost the connection to the server " + ServerName(o) + " (HR = " + Hex(hr) +
                      ") " + g_host.ErrorText(hr));
                // Drops the dead connection here rather than leaving it to the clean-up in Run.
                server.Disconnect();
                result = kExitNoServer;
                break;
            }
            nextCheck = std::chrono::steady_clock::now() + kAliveCheck;
        }
        // Counts from the value taken at the start, summed over all items: with --changes 10, two
        // items with five changes each are enough.
        if (o.changes >= 0 && g_host.changes - start >= o.changes)
            break;
        if (std::chrono::steady_clock::now() >= end)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The subscription is still alive at this point, so later changes must be kept from printing
    // among or after the summary.
    g_host.printChanges = false;
    if (o.count) {
        // Held for the whole summary, so that no log line from a callback breaks into it.
        std::lock_guard lock(g_out);
        for (CVItem* item : all) {
            if (!item->valid)
                continue;
            std::printf("%s\t%u updates\t%s\t%s\t%s\n", U8(item->itemID).c_str(),
                        static_cast<unsigned>(item->updateCount()), U8(item->ValueText()).c_str(),
                        U8(item->QualityText()).c_str(), U8(item->TimestampText()).c_str());
        }
        std::fflush(stdout);
    }
    return result;
}

int Run(const Options& o) {
    // Needs no connection to a server, so it is handled before a document is created.
    if (o.command == "servers")
        return ListServers(o);
    // Owns the server and, through it, the groups and items; the pointers handed to the commands
    // are valid until Clear.
    CVDocument doc;
    auto made = std::make_unique<CVServer>();
    made->progID = o.progId;
    made->remoteMachine = o.host;
    CVServer* server = doc.AddServer(std::move(made), false);
    // The server list of a host is asked first, so that a refused secret or an unknown host is
    // told as such rather than as a server whose class was not found.
    if (!o.host.empty()) {
        // Only the success of the call matters here. The list is released at the end of the block,
        // and the connection below is made on its own.
        ComPtr<IOPCServerList> list;
        HRESULT hr = GetServerList(o.host, &list);
        if (FAILED(hr)) {
            Error(HostFailureText(U8(o.host), hr));
            Error("no connection to the server " + ServerName(o));
            return kExitNoServer;
        }
    }
    if (!server->Connect()) {
        Error("no connection to the server " + ServerName(o));
        return kExitNoServer;
    }
    // From here on ErrorText can ask the server for texts that the system does not know.
    g_host.server = server;
    int result = kExitFailed;
    if (o.command == "status")
        result = Status(*server);
    else if (o.command == "browse")
        result = Browse(*server, o);
    else if (o.command == "properties")
        result = Properties(*server, o);
    else if (o.command == "read")
        result = Read(*server, o);
    else if (o.command == "write")
        result = Write(*server, o);
    else if (o.command == "watch")
        result = Watch(*server, o);
    // Must come before Clear, which destroys the server this pointer refers to.
    g_host.server = nullptr;
    // A one-shot command that finished keeps its result; a watch ends with kExitShutdown.
    if (g_host.shutdown)
        Error("the server " + ServerName(o) + " requested shutdown");
    // Closes the connection while the host and COM are still in place.
    doc.Clear();
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    // Has to precede anything that may call ErrorText, which recognises the main thread by this
    // value.
    g_mainThread = std::this_thread::get_id();
    Options options;
    int parsed = ParseArgs(argc, argv, &options);
    // Exit codes are zero or more and -1 means go on, so help, version and usage errors leave
    // before COM is started.
    if (parsed >= 0)
        return parsed;
    g_host.verbose = options.verbose;
    // Installed before the engine is used, so that messages from connecting already reach standard
    // error.
    SetHost(&g_host);
    // Value-initialised, so no flags are set and no further signals are blocked while the handler
    // runs.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // In the multithreaded apartment, callbacks can run on threads other than this one. That is
    // why the host uses atomics and locks, and why the commands may sleep while they wait instead
    // of running a message loop.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        Error("COM initialisation failed (HR = " + Hex(hr) + ")");
        return kExitFailed;
    }
    // The interfaces must be known to the remoting before Run makes its first call to a server or
    // a server list.
    tx::remoting::RegisterOpcInterfaces();
    int result = Run(options);
    // By now Run has destroyed its document, so no server is left that needs the host. COM is
    // closed last, after the interface pointers held by the document are gone.
    SetHost(nullptr);
    CoUninitialize();
    std::fflush(stdout);
    return result;
}
