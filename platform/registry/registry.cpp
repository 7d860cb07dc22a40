/*
 * Implements the Win32 registry calls on SQLite files, one for the user's settings and one for the
 * machine's. A call turns its HKEY into a hive and a starting key id, locks that hive, walks the
 * subkey path row by row and then reads or changes rows, with changes made inside a write
 * transaction. Open hives are cached per path and shared by the threads of the process, and the
 * handles given out are kept in a set so that a stale one is recognised. Names match by an
 * ASCII-folded copy stored beside the original spelling. The string and DWORD helpers near the end
 * are built from the public calls alone.
 */
#include "platform/registry/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/strings/utf.h"

namespace {

constexpr const char* kHiveFile = "registry.db";
constexpr const char* kFormat = "tx-registry-1";
constexpr int kBusyTimeoutMs = 10000;

// One open hive file. All statements of one hive run under its mutex, so that a transaction
// of one thread is never interleaved with statements of another on the shared connection.
struct Hive {
    std::recursive_mutex mu;
    // A null db goes with writable == false, so code that has checked writable may use the
    // connection, while readers must test db first.
    sqlite3* db = nullptr;  // null: the hive file does not exist and cannot be created (empty)
    bool writable = false;
    pid_t pid = getpid();  // a connection must not be used across fork()
    // Keyed by the address of the SQL literal, not its text, so the strings passed to Stmt must
    // live as long as the program.
    std::unordered_map<const char*, sqlite3_stmt*> stmts;
    ~Hive() {
        if (pid != getpid())
            return;  // inherited through fork(): leave the parent's connection alone
        // Statements go first, because sqlite3_close refuses a connection that still has
        // unfinalized ones.
        for (auto& [sql, st] : stmts)
            sqlite3_finalize(st);
        if (db)
            sqlite3_close(db);
    }
};

}  // namespace

// What an HKEY from an open or create call points to. The shared pointer keeps the connection
// alive while the handle exists; id is a row of keys, or 0 for the hive's root, and may outlive
// that row; sam holds the rights asked for at opening, which the value calls and enumerations
// test.
struct HKEY__ {
    std::shared_ptr<Hive> hive;
    int64_t id;
    REGSAM sam;
};

namespace {

// NewHandle and GetBase take this lock while a hive's mutex is held, so code holding g_mu must not
// lock a hive, or two threads could block each other.
std::mutex g_mu;  // guards the hive cache and the set of live handles
std::map<std::string, std::shared_ptr<Hive>>& HiveCache() {
    // Allocated once and never freed, so a registry call made from a static destructor at exit
    // still finds the map. Callers hold g_mu.
    static auto* cache = new std::map<std::string, std::shared_ptr<Hive>>();
    return *cache;
}
std::set<HKEY__*>& LiveHandles() {
    static auto* live = new std::set<HKEY__*>();
    return *live;
}

LONG MapSqlite(int rc, bool writing) {
    // The low byte is SQLite's primary code, so extended codes fall in with their family:
    // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xFF is 5, SQLITE_BUSY. The writing flag matters only
    // for codes not listed here.
    switch (rc & 0xFF) {
        case SQLITE_OK:
        case SQLITE_DONE:
        case SQLITE_ROW:
            return ERROR_SUCCESS;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return ERROR_TIMEOUT;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_FORMAT:
        case SQLITE_SCHEMA:
            return ERROR_BADDB;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return ERROR_ACCESS_DENIED;
        case SQLITE_CANTOPEN:
            return ERROR_CANTOPEN;
        case SQLITE_FULL:
            return ERROR_DISK_FULL;
        case SQLITE_NOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return writing ? ERROR_CANTWRITE : ERROR_CANTREAD;
    }
}

// An empty HOME counts as unset; the account database is asked next, and /tmp is the last resort.
std::string HomeDir() {
    if (const char* h = std::getenv("HOME"); h && *h)
        return h;
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return "/tmp";
}

// The folder named by var is used exactly as given, while the other two sources get the fixed
// subfolder appended. With only HOME=/home/u set, the user hive's base is /home/u/.config.
std::string FolderFromEnv(const char* var, const char* xdgVar, const char* xdgFallback) {
    if (const char* v = std::getenv(var); v && *v)
        return v;
    std::string base;
    if (const char* x = std::getenv(xdgVar); x && *x)
        base = x;
    else
        base = HomeDir() + "/" + xdgFallback;
    return base + "/tarvex/registry";
}

// Creates the missing folders of `path`, each readable by its owner only (those that exist keep
// their mode).
void CreatePrivateFolders(const std::string& path) {
    // Searching from position 1 skips the leading slash: /a/b makes /a, then /a/b when no further
    // slash is found. Failures of mkdir are ignored because an existing folder fails too; OpenHive
    // tests the result with access().
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        std::string part = at == std::string::npos ? path : path.substr(0, at);
        if (!part.empty())
            mkdir(part.c_str(), 0700);
        if (at == std::string::npos)
            return;
    }
}

std::string UserFolder() {
    return FolderFromEnv("TX_REGISTRY_USER_DIR", "XDG_CONFIG_HOME", ".config");
}
std::string MachineFolder() {
    return FolderFromEnv("TX_REGISTRY_MACHINE_DIR", "XDG_DATA_HOME", ".local/share");
}

// Prepared statement from the hive's cache, reset when the holder ends.
class Stmt {
public:
    // Takes the statement from the cache or prepares it on first use; a failed prepare is not
    // cached, so a later try can succeed once the table exists. Two live holders of the same
    // literal would share one statement and disturb each other's rows, so a loop must let one end
    // before making the next.
    Stmt(Hive& h, const char* sql) {
        auto it = h.stmts.find(sql);
        if (it != h.stmts.end()) {
            st_ = it->second;
        } else {
            rc_ = sqlite3_prepare_v3(h.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr);
            if (rc_ == SQLITE_OK)
                h.stmts[sql] = st_;
        }
    }
    ~Stmt() {
        if (st_) {
            // A statement left standing on a row keeps its read lock on the database, so the reset
            // has to happen on every way out of the caller.
            sqlite3_reset(st_);
            sqlite3_clear_bindings(st_);
        }
    }
    bool ok() const { return st_ != nullptr; }
    // Meaningful only when ok() is false; for a statement found in the cache it still holds the
    // initial SQLITE_ERROR.
    int prepareRc() const { return rc_; }
    Stmt& bind(int i, int64_t v) {
        sqlite3_bind_int64(st_, i, v);
        return *this;
    }
    Stmt& bind(int i, const std::string& s) {
        sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& bindBlob(int i, const void* p, size_t n) {
        // A null pointer would bind SQL NULL, which the NOT NULL data column rejects, so an empty
        // value is bound as a zero-length blob.
        sqlite3_bind_blob(st_, i, n ? p : "", static_cast<int>(n), SQLITE_TRANSIENT);
        return *this;
    }
    // Without a statement this returns the prepare error, so callers that check only the step
    // result still see a failure.
    int step() { return st_ ? sqlite3_step(st_) : rc_; }
    int64_t i64(int c) { return sqlite3_column_int64(st_, c); }
    std::string text(int c) {
        // The text is fetched before its byte count, since sqlite3_column_bytes then measures that
        // UTF-8 form; the explicit length also keeps embedded NULs.
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, c));
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, c))) : "";
    }
    std::string blob(int c) {
        auto p = static_cast<const char*>(sqlite3_column_blob(st_, c));
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, c))) : "";
    }

private:
    sqlite3_stmt* st_ = nullptr;
    int rc_ = SQLITE_ERROR;
};

int Exec(Hive& h, const char* sql) {
    return sqlite3_exec(h.db, sql, nullptr, nullptr, nullptr);
}

// A write transaction; rolled back unless committed.
class Txn {
public:
    // IMMEDIATE takes the write lock at once, so what is checked inside the transaction still
    // holds when the change is made, and waiting for another process happens here rather than
    // halfway through. Transactions do not nest: a second BEGIN on the connection fails and
    // begun() reports it.
    explicit Txn(Hive& h) : h_(h) { rc_ = Exec(h_, "BEGIN IMMEDIATE"); }
    ~Txn() {
        // Only a BEGIN that worked leaves something to undo.
        if (rc_ == SQLITE_OK && !done_)
            Exec(h_, "ROLLBACK");
    }
    LONG begun() const { return MapSqlite(rc_, true); }
    LONG commit() {
        // Set before the attempt because both outcomes are handled here and the destructor must
        // not roll back again.
        done_ = true;
        int rc = Exec(h_, "COMMIT");
        if (rc != SQLITE_OK) {
            // A COMMIT that fails, for instance as busy, can leave the transaction open, and then
            // the next BEGIN on this shared connection would fail.
            Exec(h_, "ROLLBACK");
            return MapSqlite(rc, true);
        }
        return ERROR_SUCCESS;
    }

private:
    Hive& h_;
    int rc_;
    bool done_ = false;
};

// Creates the tables; the caller holds a write transaction.
LONG CreateTables(Hive& h) {
    // A key row points to its parent's id, with 0 for the root, which has no row. AUTOINCREMENT
    // never hands out an id again, so a handle to a deleted key cannot come to name a newer one.
    // The uniqueness of (parent, fold) and (key, fold) allows one spelling of a name per key, and
    // the upsert in RegSetValueEx relies on the second.
    static const char* const kSchema[] = {
        "CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value TEXT)",
        "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " parent INTEGER NOT NULL, name TEXT NOT NULL, fold TEXT NOT NULL, UNIQUE(parent, fold))",
        "CREATE TABLE IF NOT EXISTS vals(key INTEGER NOT NULL, name TEXT NOT NULL,"
        " fold TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, fold))"
        " WITHOUT ROWID",
        "INSERT OR IGNORE INTO meta(name, value) VALUES('format', 'tx-registry-1')",
    };
    for (const char* sql : kSchema) {
        int rc = Exec(h, sql);
        if (rc != SQLITE_OK)
            return MapSqlite(rc, true);
    }
    return ERROR_SUCCESS;
}

LONG CountTables(Hive& h, int64_t* n) {
    // Counts whatever the schema holds, so 0 means a new file and anything else a database with
    // content.
    Stmt c(h, "SELECT count(*) FROM sqlite_master");
    if (!c.ok())
        return MapSqlite(c.prepareRc(), false);
    int rc = c.step();
    if (rc != SQLITE_ROW)
        return MapSqlite(rc, false);
    *n = c.i64(0);
    return ERROR_SUCCESS;
}

// Checks that the open file is one of our hives, creating the tables in a new, empty file.
// Another process may be creating them at the same moment, so an empty file is only judged
// inside a write transaction. Returns ERROR_FILE_NOT_FOUND for an empty file we may not write.
LONG ValidateHive(Hive& h) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        {
            // The inner block ends this statement, and with it its read lock, before a write
            // transaction is begun below.
            Stmt s(h, "SELECT value FROM meta WHERE name = 'format'");
            if (s.ok()) {
                int rc = s.step();
                if (rc == SQLITE_ROW)
                    return s.text(0) == kFormat ? ERROR_SUCCESS : ERROR_BADDB;
                if (rc == SQLITE_DONE)
                    return ERROR_BADDB;
                return MapSqlite(rc, false);
            }
            // SQLITE_ERROR is what preparing against a missing meta table gives; other codes, such
            // as a file that is no database or a lock, are final.
            if (s.prepareRc() != SQLITE_ERROR)
                return MapSqlite(s.prepareRc(), false);
        }
        // No meta table (yet).
        int64_t tables = 0;
        if (!h.writable) {
            if (LONG e = CountTables(h, &tables))
                return e;
            if (tables == 0)
                return ERROR_FILE_NOT_FOUND;
            sqlite3_sleep(50);  // perhaps being created by another process right now
            continue;
        }
        Txn t(h);
        if (LONG e = t.begun())
            return e;
        if (LONG e = CountTables(h, &tables))
            return e;
        if (tables == 0) {
            if (LONG e = CreateTables(h))
                return e;
            if (LONG e = t.commit())
                return e;
            // The next round reads back the format row just written and returns success through
            // the normal path.
            continue;
        }
        // The file had tables once the lock was held. If meta is among them, another process
        // created the hive after the first look; the unused transaction rolls back and the next
        // round reads the format.
        Stmt m(h, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'meta'");
        if (!m.ok())
            return MapSqlite(m.prepareRc(), false);
        if (m.step() != SQLITE_ROW || m.i64(0) == 0)
            return ERROR_BADDB;  // tables, but not ours
    }
    // Reached when the rounds run out: a reader has then waited 20 times 50 ms, about a second, on
    // a file with tables but no meta.
    return ERROR_BADDB;
}

// Returns the cached hive for the folder, or opens, checks and caches it. The opening runs without
// g_mu, so waiting on a locked file does not hold up calls on other hives.
LONG OpenHive(const std::string& folder, std::shared_ptr<Hive>* out) {
    std::string path = folder + "/" + kHiveFile;
    {
        std::lock_guard lock(g_mu);
        auto it = HiveCache().find(path);
        if (it != HiveCache().end()) {
            // Connections are tied to the process that opened them; dropping a parent's entry is
            // harmless here because ~Hive returns early when the pid differs.
            if (it->second->pid == getpid()) {
                *out = it->second;
                return ERROR_SUCCESS;
            }
            // A forked child opens the hive anew; the inherited connection is left untouched.
            HiveCache().erase(it);
        }
    }
    auto hive = std::make_shared<Hive>();
    struct stat st;
    bool exists = stat(path.c_str(), &st) == 0;
    if (!exists) {
        CreatePrivateFolders(folder);
        // The folder's creation is judged by this test alone. The empty hive is not put in the
        // cache, so a later call looks at the disk again.
        if (access(folder.c_str(), W_OK) != 0) {
            *out = hive;  // nothing there and nothing may be created: an empty read-only hive
            return ERROR_SUCCESS;
        }
        // Created by us with the owner's rights only, before SQLite would create it under the
        // umask: a hive may hold secrets (its journal files take the same mode).
        int fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
        // If another process made the file after the stat, O_EXCL fails and the open below uses
        // that file.
        if (fd >= 0)
            close(fd);
        hive->writable = true;
    } else {
        if (!S_ISREG(st.st_mode))
            return ERROR_BADDB;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
        close(fd);
        // The rollback journal lives beside the file, so writing needs the folder as well.
        hive->writable = access(path.c_str(), W_OK) == 0 && access(folder.c_str(), W_OK) == 0;
    }
    // A hive we may not write is opened without CREATE, so merely reading cannot bring a file into
    // being.
    int flags =
        (hive->writable ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY) |
        SQLITE_OPEN_FULLMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &hive->db, flags, nullptr);
    // Returning drops the last reference to the hive, and its destructor closes the handle that
    // SQLite may supply even for a failed open.
    if (rc != SQLITE_OK) {
        LONG e = MapSqlite(rc, false);
        return e == ERROR_CANTOPEN && exists && !hive->writable ? ERROR_ACCESS_DENIED : e;
    }
    // Another process's lock is waited out for up to 10 seconds before a statement gives
    // SQLITE_BUSY, which callers see as ERROR_TIMEOUT.
    sqlite3_busy_timeout(hive->db, kBusyTimeoutMs);
    // Runs without the hive's mutex, which is sound because no other thread can reach this hive
    // until it is in the cache.
    LONG e = ValidateHive(*hive);
    if (e == ERROR_FILE_NOT_FOUND) {
        sqlite3_close(hive->db);
        hive->db = nullptr;
        *out = hive;
        return ERROR_SUCCESS;
    }
    if (e != ERROR_SUCCESS)
        return e;
    std::lock_guard lock(g_mu);
    // Two threads can both get this far. The first entry stays and the other connection closes
    // with its pointer, so all threads end up behind the same mutex.
    auto [it, inserted] = HiveCache().emplace(path, hive);
    if (!inserted && it->second->pid != getpid())
        it->second = hive;
    *out = it->second;
    return ERROR_SUCCESS;
}

enum class Predef { None, ClassesRoot, CurrentUser, LocalMachine };

Predef PredefOf(HKEY key) {
    // The predefined roots are plain numbers, not pointers, so they are compared as integers and
    // must be sorted out before a key is dereferenced.
    auto v = reinterpret_cast<uintptr_t>(key);
    if (v == 0x80000000u)
        return Predef::ClassesRoot;
    if (v == 0x80000001u)
        return Predef::CurrentUser;
    if (v == 0x80000002u)
        return Predef::LocalMachine;
    return Predef::None;
}

// Changes only the bytes A to Z. Multi-byte UTF-8 characters consist of bytes of 0x80 and above
// and pass through whole, so their case still counts in a lookup.
std::string Fold(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::u16string_view View(LPCWSTR s) {
    // Null and empty mean the same from here on: the key itself for a subkey, the unnamed value
    // for a value name.
    return s ? std::u16string_view(s) : std::u16string_view();
}

// Splits a key path at backslashes; empty components are skipped.
LONG SplitPath(std::u16string_view path, std::vector<std::string>* out) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(u'\\', start);
        if (end == std::u16string_view::npos)
            end = path.size();
        if (end > start) {
            // The limit counts UTF-16 units, before the conversion to UTF-8.
            if (end - start > REG_MAX_KEY_NAME)
                return ERROR_INVALID_PARAMETER;
            out->push_back(tx::utf::ToUtf8(path.substr(start, end - start)));
        }
        start = end + 1;
    }
    return ERROR_SUCCESS;
}

LONG KeyExists(Hive& h, int64_t id) {
    // The root has no row in keys and cannot be deleted, so it exists without a query.
    if (id == 0)
        return ERROR_SUCCESS;
    Stmt s(h, "SELECT 1 FROM keys WHERE id = ?1");
    if (!s.ok())
        return MapSqlite(s.prepareRc(), false);
    int rc = s.bind(1, id).step();
    if (rc == SQLITE_ROW)
        return ERROR_SUCCESS;
    if (rc == SQLITE_DONE)
        return ERROR_KEY_DELETED;
    return MapSqlite(rc, false);
}

// Finds (or, with create, makes) the key below `start`; *id is -1 when it does not exist.
LONG Walk(Hive& h, int64_t start, const std::vector<std::string>& comps, bool create, int64_t* id,
          bool* created) {
    // Goes down one level per name, cur being the parent for the next lookup; an empty list gives
    // start itself. With create the caller must hold a write transaction, since several levels may
    // be inserted and a failure halfway has to undo them all.
    int64_t cur = start;
    if (created)
        *created = false;
    for (const auto& name : comps) {
        std::string fold = Fold(name);
        Stmt s(h, "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
        if (!s.ok())
            return MapSqlite(s.prepareRc(), false);
        int rc = s.bind(1, cur).bind(2, fold).step();
        if (rc == SQLITE_ROW) {
            cur = s.i64(0);
            continue;
        }
        if (rc != SQLITE_DONE)
            return MapSqlite(rc, false);
        if (!create) {
            *id = -1;
            return ERROR_SUCCESS;
        }
        // The spelling is fixed at creation: a later path that matches by fold finds this row and
        // leaves its name alone.
        Stmt ins(h, "INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)");
        if (!ins.ok())
            return MapSqlite(ins.prepareRc(), true);
        rc = ins.bind(1, cur).bind(2, name).bind(3, fold).step();
        if (rc != SQLITE_DONE)
            return MapSqlite(rc, true);
        // The hive's mutex keeps other inserts off this connection between the INSERT and this
        // call, so the id is that of the new row.
        cur = sqlite3_last_insert_rowid(h.db);
        if (created)
            *created = true;
    }
    *id = cur;
    return ERROR_SUCCESS;
}

// Where an operation starts: a hive, a key in it and, for HKEY_CLASSES_ROOT, the path below.
struct Base {
    std::shared_ptr<Hive> hive;
    // The defaults describe a predefined root: the hive's top with full rights. GetBase overwrites
    // them for an opened handle.
    int64_t id = 0;
    REGSAM sam = KEY_ALL_ACCESS;
    std::vector<std::string> prefix;
};

LONG GetBase(HKEY key, Base* b) {
    switch (PredefOf(key)) {
        case Predef::CurrentUser:
            return OpenHive(UserFolder(), &b->hive);
        case Predef::LocalMachine:
            return OpenHive(MachineFolder(), &b->hive);
        case Predef::ClassesRoot:
            // Classes are kept as an ordinary subtree of the machine hive, so each operation puts
            // these two names in front of the caller's path.
            b->prefix = {"Software", "Classes"};
            return OpenHive(MachineFolder(), &b->hive);
        case Predef::None:
            break;
    }
    std::lock_guard lock(g_mu);
    // The pointer is looked up in the set before it is followed, so a handle that was closed gives
    // an error instead of a read of freed memory.
    if (!key || !LiveHandles().count(key))
        return ERROR_INVALID_HANDLE;
    b->hive = key->hive;
    b->id = key->id;
    b->sam = key->sam;
    return ERROR_SUCCESS;
}

HKEY NewHandle(const std::shared_ptr<Hive>& hive, int64_t id, REGSAM sam) {
    auto* k = new HKEY__{hive, id, sam};
    std::lock_guard lock(g_mu);
    LiveHandles().insert(k);
    return k;
}

// True when a right beyond reading is asked for. KEY_ALL_ACCESS contains such rights, so
// RegOpenKey fails on a hive that cannot be written.
bool WantsWrite(REGSAM sam) {
    return (sam & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | 0x00010000 /*DELETE*/ |
                   0x00040000 /*WRITE_DAC*/ | 0x00080000 /*WRITE_OWNER*/)) != 0;
}

// Resolves key + subKey to an existing key id, or -1 when it does not exist.
LONG Locate(Base& b, std::u16string_view subKey, int64_t* id) {
    std::vector<std::string> comps = b.prefix;
    if (LONG e = SplitPath(subKey, &comps))
        return e;
    if (!b.hive->db) {
        *id = comps.empty() ? 0 : -1;
        return ERROR_SUCCESS;
    }
    if (LONG e = KeyExists(*b.hive, b.id))
        return e;
    return Walk(*b.hive, b.id, comps, false, id, nullptr);
}

// The key a value operation works on. Writing to HKEY_CLASSES_ROOT itself creates
// Software\Classes when it is missing.
LONG ValueKey(HKEY key, bool write, Base* b, int64_t* id) {
    if (LONG e = GetBase(key, b))
        return e;
    if (write && !b->hive->writable)
        return ERROR_ACCESS_DENIED;
    // Without a prefix there is nothing to create: the key is the root or one already opened, and
    // it only has to be still there.
    if (!write || b->prefix.empty())
        return Locate(*b, {}, id);
    Txn t(*b->hive);
    if (LONG e = t.begun())
        return e;
    if (LONG e = Walk(*b->hive, b->id, b->prefix, true, id, nullptr))
        return e;
    // The creation is committed on its own, so that the caller can begin its transaction
    // afterwards on the same connection.
    return t.commit();
}

LONG CopyName(const std::string& utf8, LPWSTR buf, DWORD* cch) {
    std::u16string name = tx::utf::FromUtf8(utf8);
    if (!cch)
        return ERROR_INVALID_PARAMETER;
    // On entry *cch counts the room including the terminator, on success it becomes the length
    // without it: a name of 5 units needs at least 6 and sets 5. When the room is too small *cch
    // is left unchanged, unlike the size in CopyData.
    if (!buf || *cch <= name.size())
        return ERROR_MORE_DATA;
    std::memcpy(buf, name.data(), name.size() * sizeof(char16_t));
    buf[name.size()] = 0;
    *cch = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

LONG CopyData(const std::string& bytes, BYTE* data, DWORD* cbData) {
    if (!cbData)
        return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    // The stored size is reported in each outcome below. For 12 stored bytes, a null buffer gives
    // success and 12, and a 4-byte buffer gives ERROR_MORE_DATA and 12 with nothing copied.
    DWORD have = *cbData;
    *cbData = static_cast<DWORD>(bytes.size());
    if (!data)
        return ERROR_SUCCESS;
    if (have < bytes.size())
        return ERROR_MORE_DATA;
    if (!bytes.empty())
        std::memcpy(data, bytes.data(), bytes.size());
    return ERROR_SUCCESS;
}

// The hives keep no modification times, so the eight bytes of a FILETIME are reported as zero.
void ZeroFileTime(void* ft) {
    if (ft)
        std::memset(ft, 0, 8);
}

// Every key below (and, with self, including) id, children after parents.
LONG CollectTree(Hive& h, int64_t id, bool self, std::vector<int64_t>* out) {
    if (self)
        out->push_back(id);
    // An explicit stack replaces recursion, so depth is not bound by the call stack. For key 5
    // with children 6 and 7, and 8 below 7, the result is 5, 6, 7, 8: a key is listed before its
    // own children are looked up.
    std::vector<int64_t> pending{id};
    while (!pending.empty()) {
        int64_t cur = pending.back();
        pending.pop_back();
        // Made anew for each parent so that the previous holder has reset the cached statement
        // before it is bound again.
        Stmt s(h, "SELECT id FROM keys WHERE parent = ?1");
        if (!s.ok())
            return MapSqlite(s.prepareRc(), false);
        s.bind(1, cur);
        int rc;
        while ((rc = s.step()) == SQLITE_ROW) {
            out->push_back(s.i64(0));
            pending.push_back(s.i64(0));
        }
        if (rc != SQLITE_DONE)
            return MapSqlite(rc, false);
    }
    return ERROR_SUCCESS;
}

LONG DeleteKeyRows(Hive& h, int64_t id, bool keyRow) {
    Stmt v(h, "DELETE FROM vals WHERE key = ?1");
    if (!v.ok())
        return MapSqlite(v.prepareRc(), true);
    int rc = v.bind(1, id).step();
    if (rc != SQLITE_DONE)
        return MapSqlite(rc, true);
    // With keyRow false only the values go, which lets RegDeleteTree empty a key and keep it; the
    // root has no row to delete.
    if (!keyRow || id == 0)
        return ERROR_SUCCESS;
    Stmt k(h, "DELETE FROM keys WHERE id = ?1");
    if (!k.ok())
        return MapSqlite(k.prepareRc(), true);
    rc = k.bind(1, id).step();
    return rc == SQLITE_DONE ? ERROR_SUCCESS : MapSqlite(rc, true);
}

}  // namespace

LSTATUS RegCreateKeyEx(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM sam, void*,
                       PHKEY result, DWORD* disposition) {
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    Base b;
    if (LONG e = GetBase(key, &b))
        return e;
    // For HKEY_CLASSES_ROOT the two leading names are part of the path, so they too are created
    // when missing.
    std::vector<std::string> comps = b.prefix;
    if (LONG e = SplitPath(View(subKey), &comps))
        return e;
    std::lock_guard lock(b.hive->mu);
    if (!b.hive->writable) {
        // Opening an existing key for reading still works on a hive we may not write.
        if (WantsWrite(sam))
            return ERROR_ACCESS_DENIED;
        int64_t id;
        if (LONG e = Locate(b, View(subKey), &id))
            return e;
        // The key would have to be created, which this hive does not allow.
        if (id < 0)
            return ERROR_ACCESS_DENIED;
        *result = NewHandle(b.hive, id, sam);
        if (disposition)
            *disposition = REG_OPENED_EXISTING_KEY;
        return ERROR_SUCCESS;
    }
    Txn t(*b.hive);
    if (LONG e = t.begun())
        return e;
    // Another process may have deleted the starting key since the handle was opened; inserting
    // below it would leave rows no path can reach.
    if (LONG e = KeyExists(*b.hive, b.id))
        return e;
    int64_t id;
    bool created;
    if (created = false; !comps.empty()) {
        // Creating a key needs the right to create below the key it starts from.
        int64_t existing;
        // A first walk that creates nothing tells whether a key would be added, so a handle
        // without the create right can still open one that exists.
        if (LONG e = Walk(*b.hive, b.id, comps, false, &existing, nullptr))
            return e;
        if (existing < 0 && !(b.sam & KEY_CREATE_SUB_KEY))
            return ERROR_ACCESS_DENIED;
    }
    if (LONG e = Walk(*b.hive, b.id, comps, true, &id, &created))
        return e;
    // The handle is made only after the commit, so a failed one cannot leave a handle to a key
    // that was rolled back.
    if (LONG e = t.commit())
        return e;
    *result = NewHandle(b.hive, id, sam);
    if (disposition)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

LSTATUS RegCreateKey(HKEY key, LPCWSTR subKey, PHKEY result) {
    return RegCreateKeyEx(key, subKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, result, nullptr);
}

LSTATUS RegOpenKeyEx(HKEY key, LPCWSTR subKey, DWORD, REGSAM sam, PHKEY result) {
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    Base b;
    if (LONG e = GetBase(key, &b))
        return e;
    std::lock_guard lock(b.hive->mu);
    int64_t id;
    if (LONG e = Locate(b, View(subKey), &id))
        return e;
    // Tested before write access, so a missing key is reported as missing even on a read-only
    // hive; Profile::DeleteEntry counts that result as success.
    if (id < 0)
        return ERROR_FILE_NOT_FOUND;
    if (WantsWrite(sam) && !b.hive->writable)
        return ERROR_ACCESS_DENIED;
    *result = NewHandle(b.hive, id, sam);
    return ERROR_SUCCESS;
}

LSTATUS RegOpenKey(HKEY key, LPCWSTR subKey, PHKEY result) {
    return RegOpenKeyEx(key, subKey, 0, KEY_ALL_ACCESS, result);
}

LSTATUS RegCloseKey(HKEY key) {
    if (PredefOf(key) != Predef::None)
        return ERROR_SUCCESS;
    // Declared outside the locked block so that the handle is destroyed after g_mu is released, as
    // it may hold the last reference to a hive and close its database.
    std::unique_ptr<HKEY__> owned;
    {
        std::lock_guard lock(g_mu);
        auto it = LiveHandles().find(key);
        if (it == LiveHandles().end())
            return ERROR_INVALID_HANDLE;
        LiveHandles().erase(it);
        owned.reset(key);
    }
    return ERROR_SUCCESS;
}

// Only checks the key, since each writing call has committed its changes before it returns and
// nothing is left to flush.
LSTATUS RegFlushKey(HKEY key) {
    Base b;
    return GetBase(key, &b);
}

LSTATUS RegSetValueEx(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data,
                      DWORD cbData) {
    if (!data && cbData)
        return ERROR_INVALID_PARAMETER;
    Base b;
    if (LONG e = GetBase(key, &b))
        return e;
    // Predefined roots pass this test because Base starts with KEY_ALL_ACCESS; for other handles
    // the rights asked for at opening decide.
    if (!(b.sam & KEY_SET_VALUE))
        return ERROR_ACCESS_DENIED;
    std::lock_guard lock(b.hive->mu);
    int64_t id;
    if (LONG e = ValueKey(key, true, &b, &id))
        return e;
    if (id < 0)
        return ERROR_FILE_NOT_FOUND;
    std::string name = tx::utf::ToUtf8(View(valueName));
    Txn t(*b.hive);
    if (LONG e = t.begun())
        return e;
    // Repeated inside the transaction because another process can delete the key after ValueKey
    // found it, and the value would then belong to no key.
    if (LONG e = KeyExists(*b.hive, id))
        return e;
    // A new value takes the name as given; an existing one keeps the case it was created with.
    Stmt s(*b.hive,
           "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
           " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
    if (!s.ok())
        return MapSqlite(s.prepareRc(), true);
    int rc = s.bind(1, id)
                 .bind(2, name)
                 .bind(3, Fold(name))
                 .bind(4, type)
                 .bindBlob(5, data, cbData)
                 .step();
    if (rc != SQLITE_DONE)
        return MapSqlite(rc, true);
    return t.commit();
}

namespace {

// For reading or deleting a value: the key the handle names, on a handle that allows `access`,
// handed to `work(b, id)` while the hive is locked. ERROR_FILE_NOT_FOUND when the key is missing.
template <class Work>
LONG OnExistingValueKey(HKEY key, REGSAM access, Work&& work) {
    Base b;
    if (LONG e = GetBase(key, &b))
        return e;
    if (!(b.sam & access))
        return ERROR_ACCESS_DENIED;
    std::lock_guard lock(b.hive->mu);
    int64_t id;
    if (LONG e = ValueKey(key, false, &b, &id))
        return e;
    // A predefined root resolves to id 0 even when no database is open, so db needs its own test
    // before work prepares a statement.
    if (id < 0 || !b.hive->db)
        return ERROR_FILE_NOT_FOUND;
    return work(b, id);
}

}  // namespace

// Passing null data with a size pointer asks for the size alone, which is how RegGetString finds
// its buffer length.
LSTATUS RegQueryValueEx(HKEY key, LPCWSTR valueName, DWORD*, DWORD* type, BYTE* data,
                        DWORD* cbData) {
    if (data && !cbData)
        return ERROR_INVALID_PARAMETER;
    return OnExistingValueKey(key, KEY_QUERY_VALUE, [&](Base& b, int64_t id) -> LONG {
        Stmt s(*b.hive, "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2");
        if (!s.ok())
            return MapSqlite(s.prepareRc(), false);
        int rc = s.bind(1, id).bind(2, Fold(tx::utf::ToUtf8(View(valueName)))).step();
        if (rc == SQLITE_DONE)
            return ERROR_FILE_NOT_FOUND;
        if (rc != SQLITE_ROW)
            return MapSqlite(rc, false);
        // Set before the data is copied, so the caller learns the type even when its buffer turns
        // out too small.
        if (type)
            *type = static_cast<DWORD>(s.i64(0));
        return CopyData(s.blob(1), data, cbData);
    });
}

LSTATUS RegDeleteValue(HKEY key, LPCWSTR valueName) {
    return OnExistingValueKey(key, KEY_SET_VALUE, [&](Base& b, int64_t id) -> LONG {
        if (!b.hive->writable)
            return ERROR_ACCESS_DENIED;
        Txn t(*b.hive);
        if (LONG e = t.begun())
            return e;
        Stmt s(*b.hive, "DELETE FROM vals WHERE key = ?1 AND fold = ?2");
        if (!s.ok())
            return MapSqlite(s.prepareRc(), true);
        int rc = s.bind(1, id).bind(2, Fold(tx::utf::ToUtf8(View(valueName)))).step();
        if (rc != SQLITE_DONE)
            return MapSqlite(rc, true);
        // The DELETE itself succeeds when nothing matches, so the row count tells a missing value;
        // the transaction then rolls back with nothing changed.
        if (sqlite3_changes(b.hive->db) == 0)
            return ERROR_FILE_NOT_FOUND;
        return t.commit();
    });
}

namespace {

// Serves both delete calls. With tree false the key must have no subkeys; with tree true all below
// it goes, and the key too when a subkey was named. The deletions share one transaction, so either
// all of them take effect or none.
LONG DeleteKeyImpl(HKEY key, LPCWSTR subKey, bool tree) {
    Base b;
    if (LONG e = GetBase(key, &b))
        return e;
    std::lock_guard lock(b.hive->mu);
    std::u16string_view sub = View(subKey);
    bool whole = !tree || !sub.empty();  // RegDeleteTree without a subkey keeps the key itself
    if (!tree && sub.empty())
        return ERROR_INVALID_PARAMETER;
    int64_t id;
    if (LONG e = Locate(b, sub, &id))
        return e;
    if (id < 0 || !b.hive->db)
        return ERROR_FILE_NOT_FOUND;
    // A path of backslashes alone is not empty but has no names, so on a predefined root it can
    // lead here with id 0.
    if (whole && id == 0)
        return ERROR_ACCESS_DENIED;  // a hive's root is never deleted
    if (!b.hive->writable)
        return ERROR_ACCESS_DENIED;
    Txn t(*b.hive);
    if (LONG e = t.begun())
        return e;
    std::vector<int64_t> ids;
    // Collected under the write lock, so no other process can add a subkey between the listing and
    // the deletion.
    if (LONG e = CollectTree(*b.hive, id, whole, &ids))
        return e;
    // The list includes the key itself here, so a second id means a subkey.
    if (!tree && ids.size() > 1)
        return ERROR_ACCESS_DENIED;  // has subkeys
    if (!whole) {
        if (LONG e = DeleteKeyRows(*b.hive, id, false))
            return e;
    }
    // Walking the list backwards removes children before their parents.
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
        if (!whole && *it == id)
            continue;
        if (LONG e = DeleteKeyRows(*b.hive, *it, true))
            return e;
    }
    return t.commit();
}

}  // namespace

LSTATUS RegDeleteKey(HKEY key, LPCWSTR subKey) {
    return DeleteKeyImpl(key, subKey, false);
}
LSTATUS RegDeleteTree(HKEY key, LPCWSTR subKey) {
    return DeleteKeyImpl(key, subKey, true);
}

namespace {

// Row `index` of `sql` (parameters ?1 the key's id, ?2 the index) for an enumeration on a handle
// that allows `access`, handed to `row` while the hive is locked. ERROR_NO_MORE_ITEMS past the
// last row.
template <class Row>
LONG EnumRow(HKEY key, REGSAM access, const char* sql, DWORD index, Row&& row) {
    Base b;
    if (LONG e = GetBase(key, &b))
        return e;
    if (!(b.sam & access))
        return ERROR_ACCESS_DENIED;
    std::lock_guard lock(b.hive->mu);
    int64_t id;
    if (LONG e = Locate(b, {}, &id))
        return e;
    // A key that is not there enumerates as empty, for instance HKEY_CLASSES_ROOT before anything
    // was stored under it.
    if (id < 0 || !b.hive->db)
        return ERROR_NO_MORE_ITEMS;
    Stmt s(*b.hive, sql);
    if (!s.ok())
        return MapSqlite(s.prepareRc(), false);
    // The index becomes the OFFSET of a fresh query, so positions are not fixed between calls:
    // after deleting item 0, the former item 1 is found at 0, and asking for 1 skips it.
    int rc = s.bind(1, id).bind(2, index).step();
    if (rc == SQLITE_DONE)
        return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW)
        return MapSqlite(rc, false);
    return row(s);
}

}  // namespace

LSTATUS RegEnumKeyEx(HKEY key, DWORD index, LPWSTR name, DWORD* cchName, DWORD*, LPWSTR keyClass,
                     DWORD* cchClass, void* lastWriteTime) {
    if (!cchName)
        return ERROR_INVALID_PARAMETER;
    return EnumRow(key, KEY_ENUMERATE_SUB_KEYS,
                   "SELECT name FROM keys WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2", index,
                   [&](Stmt& s) -> LONG {
                       if (LONG e = CopyName(s.text(0), name, cchName))
                           return e;
                       // Keys have no class here, so an empty one is returned. The buffer is
                       // terminated first, while *cchClass still holds its capacity, which the
                       // next step overwrites with the length 0.
                       if (keyClass && cchClass && *cchClass)
                           keyClass[0] = 0;
                       if (cchClass)
                           *cchClass = 0;
                       ZeroFileTime(lastWriteTime);
                       return ERROR_SUCCESS;
                   });
}

LSTATUS RegEnumValue(HKEY key, DWORD index, LPWSTR valueName, DWORD* cchValueName, DWORD*,
                     DWORD* type, BYTE* data, DWORD* cbData) {
    if (!cchValueName || (data && !cbData))
        return ERROR_INVALID_PARAMETER;
    return EnumRow(
        key, KEY_QUERY_VALUE,
        "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY fold LIMIT 1 OFFSET ?2", index,
        [&](Stmt& s) -> LONG {
            // By the time the data is copied *cchValueName has become the name's length, so after
            // ERROR_MORE_DATA for the data, as before each further index, the caller must set the
            // capacity again.
            if (LONG e = CopyName(s.text(0), valueName, cchValueName))
                return e;
            if (type)
                *type = static_cast<DWORD>(s.i64(1));
            return CopyData(s.blob(2), data, cbData);
        });
}

// Gathers counts and maximum lengths by reading the names of all subkeys and values, so the cost
// grows with their number. Each output pointer may be null.
LSTATUS RegQueryInfoKey(HKEY key, LPWSTR keyClass, DWORD* cchClass, DWORD*, DWORD* subKeys,
                        DWORD* maxSubKeyLen, DWORD* maxClassLen, DWORD* values,
                        DWORD* maxValueNameLen, DWORD* maxValueLen, DWORD* securityDescriptor,
                        void* lastWriteTime) {
    Base b;
    if (LONG e = GetBase(key, &b))
        return e;
    std::lock_guard lock(b.hive->mu);
    int64_t id;
    if (LONG e = Locate(b, {}, &id))
        return e;
    // A missing HKEY_CLASSES_ROOT goes on and reports zeros instead of failing.
    if (id < 0 && b.prefix.empty())
        return ERROR_FILE_NOT_FOUND;
    DWORD nKeys = 0, maxKey = 0, nVals = 0, maxName = 0, maxData = 0;
    if (id >= 0 && b.hive->db) {
        Stmt k(*b.hive, "SELECT name FROM keys WHERE parent = ?1");
        if (!k.ok())
            return MapSqlite(k.prepareRc(), false);
        k.bind(1, id);
        int rc;
        while ((rc = k.step()) == SQLITE_ROW) {
            ++nKeys;
            // Names are measured in UTF-16 units without a terminator, so an accented letter
            // stored as two UTF-8 bytes counts 1. A buffer for RegEnumKeyEx needs one unit more.
            maxKey =
                std::max<DWORD>(maxKey, static_cast<DWORD>(tx::utf::FromUtf8(k.text(0)).size()));
        }
        if (rc != SQLITE_DONE)
            return MapSqlite(rc, false);
        Stmt v(*b.hive, "SELECT name, length(data) FROM vals WHERE key = ?1");
        if (!v.ok())
            return MapSqlite(v.prepareRc(), false);
        v.bind(1, id);
        while ((rc = v.step()) == SQLITE_ROW) {
            ++nVals;
            maxName =
                std::max<DWORD>(maxName, static_cast<DWORD>(tx::utf::FromUtf8(v.text(0)).size()));
            // Data is measured in bytes, so a stored string's terminator is included.
            maxData = std::max<DWORD>(maxData, static_cast<DWORD>(v.i64(1)));
        }
        if (rc != SQLITE_DONE)
            return MapSqlite(rc, false);
    }
    if (keyClass && cchClass && *cchClass)
        keyClass[0] = 0;
    if (cchClass)
        *cchClass = 0;
    if (subKeys)
        *subKeys = nKeys;
    if (maxSubKeyLen)
        *maxSubKeyLen = maxKey;
    if (maxClassLen)
        *maxClassLen = 0;
    if (values)
        *values = nVals;
    if (maxValueNameLen)
        *maxValueNameLen = maxName;
    if (maxValueLen)
        *maxValueLen = maxData;
    if (securityDescriptor)
        *securityDescriptor = 0;
    ZeroFileTime(lastWriteTime);
    return ERROR_SUCCESS;
}

LSTATUS RegSetString(HKEY root, std::u16string_view subKey, std::u16string_view valueName,
                     std::u16string_view value) {
    tx::registry::KeyHolder k;
    // The views need not end in a NUL, which the calls below expect, so they are copied into
    // strings first.
    std::u16string sub(subKey), name(valueName);
    if (LONG e =
            RegCreateKeyEx(root, sub.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, k.put(), nullptr))
        return e;
    std::u16string data(value);
    // The size is in bytes and takes in the terminator: abc is stored as (3 + 1) * 2 = 8 bytes.
    return RegSetValueEx(k.get(), name.c_str(), 0, REG_SZ,
                         reinterpret_cast<const BYTE*>(data.c_str()),
                         static_cast<DWORD>((data.size() + 1) * sizeof(char16_t)));
}

LSTATUS RegGetString(HKEY root, std::u16string_view subKey, std::u16string_view valueName,
                     std::u16string* value) {
    tx::registry::KeyHolder k;
    std::u16string sub(subKey), name(valueName);
    if (LONG e = RegOpenKeyEx(root, sub.c_str(), 0, KEY_READ, k.put()))
        return e;
    DWORD type = 0, size = 0;
    // A first call without a buffer gives the type and size, and the second fetches the data. If
    // another process makes the value longer in between, the second call fails with
    // ERROR_MORE_DATA.
    if (LONG e = RegQueryValueEx(k.get(), name.c_str(), nullptr, &type, nullptr, &size))
        return e;
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        return ERROR_INVALID_DATA;
    // Rounds up so that an odd size fits too: 7 bytes get 4 units, which hold 8.
    std::u16string buf((size + 1) / 2, u'\0');
    if (LONG e = RegQueryValueEx(k.get(), name.c_str(), nullptr, &type,
                                 reinterpret_cast<BYTE*>(buf.data()), &size))
        return e;
    // Uses the size from the second call, which may be smaller than the first. The loop then drops
    // the stored terminator and any other trailing NULs, so 8 bytes holding abc end as 3 units.
    buf.resize(size / 2);
    while (!buf.empty() && buf.back() == 0)
        buf.pop_back();
    // With a null value the call only tests that a string is there.
    if (value)
        *value = std::move(buf);
    return ERROR_SUCCESS;
}

LSTATUS RegSetDword(HKEY root, std::u16string_view subKey, std::u16string_view valueName,
                    DWORD value) {
    tx::registry::KeyHolder k;
    std::u16string sub(subKey), name(valueName);
    if (LONG e =
            RegCreateKeyEx(root, sub.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, k.put(), nullptr))
        return e;
    // Written low byte first whatever the machine's byte order: 0x12345678 becomes 78 56 34 12,
    // and RegGetDword puts it together the same way.
    BYTE le[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
                  static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)};
    return RegSetValueEx(k.get(), name.c_str(), 0, REG_DWORD, le, 4);
}

LSTATUS RegGetDword(HKEY root, std::u16string_view subKey, std::u16string_view valueName,
                    DWORD* value) {
    tx::registry::KeyHolder k;
    std::u16string sub(subKey), name(valueName);
    if (LONG e = RegOpenKeyEx(root, sub.c_str(), 0, KEY_READ, k.put()))
        return e;
    DWORD type = 0, size = 4;
    BYTE le[4];
    LONG e = RegQueryValueEx(k.get(), name.c_str(), nullptr, &type, le, &size);
    // The buffer is four bytes, so a longer value of whatever type ends here and is reported as
    // not being a DWORD, as a shorter one is below.
    if (e == ERROR_MORE_DATA)
        return ERROR_INVALID_DATA;
    if (e)
        return e;
    if (type != REG_DWORD || size != 4)
        return ERROR_INVALID_DATA;
    // A BYTE is promoted to int, where shifting a top byte of 0x80 or more by 24 would reach the
    // sign bit, hence the cast to DWORD first.
    if (value)
        *value = le[0] | (le[1] << 8) | (le[2] << 16) | (static_cast<DWORD>(le[3]) << 24);
    return ERROR_SUCCESS;
}

namespace tx::registry {

// Works out the folder without opening or creating a hive; a key that is not a predefined root
// gives an empty string.
std::string HiveFolder(HKEY predefined) {
    switch (PredefOf(predefined)) {
        case Predef::CurrentUser:
            return UserFolder();
        case Predef::ClassesRoot:
        case Predef::LocalMachine:
            return MachineFolder();
        default:
            return {};
    }
}

}  // namespace tx::registry
