/*
 * Tests the registry calls against hives stored as SQLite files in temporary folders. The first
 * tests cover keys, values, handles and deletion within one process; the later ones damage the
 * hive file, change its permissions, or share it between threads, a forked child and separate
 * helper processes. The fixture's TempRegistry points the predefined roots at its own folders, so
 * tests start from empty hives and can inspect or alter the files directly. Helper processes
 * report back through their exit codes, with 0 meaning that all their checks held.
 */
#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using tx::registry::KeyHolder;
using tx::test::TempRegistry;

// Reads in binary mode so that a hive file can be compared byte for byte.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Collects subkey names in the order the registry enumerates them; several tests rely on that
// order.
std::vector<std::u16string> SubKeys(HKEY key) {
    std::vector<std::u16string> out;
    for (DWORD i = 0;; ++i) {
        char16_t name[256];
        // The count goes in as the buffer's capacity and comes back as the name's length without
        // the terminator, so it has to be reset for each call.
        DWORD cch = 256;
        LONG e = RegEnumKeyEx(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
        if (e == ERROR_NO_MORE_ITEMS)
            break;
        EXPECT_EQ(e, ERROR_SUCCESS);
        // Leaving on other errors too keeps a lasting failure from looping forever.
        if (e)
            break;
        out.emplace_back(name, cch);
    }
    return out;
}

// GoogleTest builds a new fixture for each test, so no keys carry over from one test to the next.
class RegistryTest : public ::testing::Test {
protected:
    TempRegistry reg;
};

TEST_F(RegistryTest, CreateOpenAndValues) {
    KeyHolder k;
    DWORD disp = 0;
    // One call creates the whole path, including the parents that do not exist yet.
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, u"Software\\Tarvex\\Tarvex\\Settings", 0, nullptr,
                             0, KEY_ALL_ACCESS, nullptr, k.put(), &disp),
              ERROR_SUCCESS);
    EXPECT_EQ(disp, REG_CREATED_NEW_KEY);

    std::u16string text = u"中文 text";
    // Sizes are in bytes and include the terminator: the text has 7 UTF-16 units, so (7 + 1) * 2 =
    // 16 bytes are stored.
    ASSERT_EQ(
        RegSetValueEx(k.get(), u"Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                      static_cast<DWORD>((text.size() + 1) * 2)),
        ERROR_SUCCESS);
    DWORD dw = 0x12345678;
    ASSERT_EQ(RegSetValueEx(k.get(), u"Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dw), 4),
              ERROR_SUCCESS);
    std::u16string def = u"default";
    // A null name stands for the key's default value, which is read back below with an empty name.
    ASSERT_EQ(RegSetValueEx(k.get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(def.c_str()),
                            static_cast<DWORD>((def.size() + 1) * 2)),
              ERROR_SUCCESS);

    // Size query, short buffer, full read.
    DWORD type = 0, size = 0;
    // Passing no data buffer asks just for the type and the size.
    ASSERT_EQ(RegQueryValueEx(k.get(), u"Name", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, (text.size() + 1) * 2);
    char16_t small[2];
    // The buffer holds 4 bytes where 16 are needed. The call must fail and still report the full
    // size, so that a caller can allocate and try again.
    DWORD smallSize = sizeof small;
    EXPECT_EQ(RegQueryValueEx(k.get(), u"Name", nullptr, &type, reinterpret_cast<BYTE*>(small),
                              &smallSize),
              ERROR_MORE_DATA);
    EXPECT_EQ(smallSize, size);

    std::u16string got;
    ASSERT_EQ(RegGetString(HKEY_CURRENT_USER, u"Software\\Tarvex\\Tarvex\\Settings", u"name", &got),
              ERROR_SUCCESS);
    EXPECT_EQ(got, text);
    ASSERT_EQ(RegGetString(HKEY_CURRENT_USER, u"Software\\Tarvex\\Tarvex\\Settings", u"", &got),
              ERROR_SUCCESS);
    EXPECT_EQ(got, def);
    DWORD v = 0;
    ASSERT_EQ(RegGetDword(HKEY_CURRENT_USER, u"Software\\Tarvex\\Tarvex\\Settings", u"COUNT", &v),
              ERROR_SUCCESS);
    EXPECT_EQ(v, 0x12345678u);
    // The typed getters do not convert, so a string read as a number is an error and not a zero.
    EXPECT_EQ(RegGetDword(HKEY_CURRENT_USER, u"Software\\Tarvex\\Tarvex\\Settings", u"Name", &v),
              ERROR_INVALID_DATA);

    // Overwrite changes type and data; a second create opens the existing key.
    ASSERT_EQ(RegSetDword(HKEY_CURRENT_USER, u"Software\\Tarvex\\Tarvex\\Settings", u"Name", 7),
              ERROR_SUCCESS);
    ASSERT_EQ(RegGetDword(HKEY_CURRENT_USER, u"Software\\Tarvex\\Tarvex\\Settings", u"Name", &v),
              ERROR_SUCCESS);
    EXPECT_EQ(v, 7u);
    KeyHolder again;
    // The path differs from the first one in letter case alone, so it must lead to the same key.
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, u"software\\TARVEX\\tarvex\\settings", 0, nullptr,
                             0, KEY_READ, nullptr, again.put(), &disp),
              ERROR_SUCCESS);
    EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);

    ASSERT_EQ(RegDeleteValue(k.get(), u"name"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValue(k.get(), u"name"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegQueryValueEx(k.get(), u"Name", nullptr, &type, nullptr, &size),
              ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, MissingKeysAndBadHandles) {
    KeyHolder k;
    EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, u"Software\\Nothing", 0, KEY_READ, k.put()),
              ERROR_FILE_NOT_FOUND);
    // A failed open leaves the holder empty, so it has nothing to close.
    EXPECT_FALSE(k);
    std::u16string s;
    EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, u"Software\\Nothing", u"x", &s),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteTree(HKEY_CURRENT_USER, u"Software\\Nothing"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKey(HKEY_CURRENT_USER, u"Software\\Nothing"), ERROR_FILE_NOT_FOUND);

    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKey(HKEY_CURRENT_USER, u"Software\\A", &h), ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(h), ERROR_SUCCESS);
    // A handle is good for one close, and using it again is reported as an error.
    EXPECT_EQ(RegCloseKey(h), ERROR_INVALID_HANDLE);
    // Predefined roots are not opened by the caller, and closing one simply succeeds.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);

    // A handle opened for reading cannot change values.
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, u"Software\\A", 0, KEY_READ, k.put()), ERROR_SUCCESS);
    DWORD v = 1;
    // Access is decided by what was asked for at open time, even though the hive itself can be
    // written.
    EXPECT_EQ(RegSetValueEx(k.get(), u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
              ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, NamesFoldCaseAndKeepFirstSpelling) {
    // The three writes spell the shared parent keys differently. They must all land under one key,
    // which keeps the spelling it was created with.
    ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, u"Software\\MyCompany\\Beta", u"Val", u"1"),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, u"SOFTWARE\\mycompany\\alpha", u"VAL", u"2"),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, u"software\\MYCOMPANY\\Gamma", u"x", u"3"),
              ERROR_SUCCESS);
    KeyHolder soft;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, u"software", 0, KEY_READ, soft.put()), ERROR_SUCCESS);
    EXPECT_EQ(SubKeys(soft.get()), std::vector<std::u16string>{u"MyCompany"});
    KeyHolder co;
    ASSERT_EQ(RegOpenKeyEx(soft.get(), u"myCOMPANY", 0, KEY_READ, co.put()), ERROR_SUCCESS);
    // Names are sorted without regard to case. The keys were created as Beta, alpha, Gamma, and a
    // plain comparison of character codes would put alpha last.
    EXPECT_EQ(SubKeys(co.get()), (std::vector<std::u16string>{u"alpha", u"Beta", u"Gamma"}));

    // The value written as "Val" and overwritten as "VAL" is one value named "Val".
    ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, u"Software\\MyCompany\\Beta", u"VAL", u"9"),
              ERROR_SUCCESS);
    KeyHolder beta;
    ASSERT_EQ(RegOpenKeyEx(co.get(), u"BETA", 0, KEY_READ, beta.put()), ERROR_SUCCESS);
    char16_t name[32];
    DWORD cch = 32, type = 0;
    char16_t data[8];
    DWORD cb = sizeof data;
    // The name length is counted in characters, while the data length is counted in bytes.
    ASSERT_EQ(
        RegEnumValue(beta.get(), 0, name, &cch, nullptr, &type, reinterpret_cast<BYTE*>(data), &cb),
        ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name, cch), u"Val");
    EXPECT_EQ(std::u16string(data), u"9");
    // The previous call replaced the count with the length 3, so the capacity has to be set again.
    cch = 32;
    EXPECT_EQ(RegEnumValue(beta.get(), 1, name, &cch, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
    cch = 2;  // too small for "Val" plus terminator
    EXPECT_EQ(RegEnumValue(beta.get(), 0, name, &cch, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);

    DWORD subKeys = 0, maxSub = 0, values = 0;
    ASSERT_EQ(RegQueryInfoKey(co.get(), nullptr, nullptr, nullptr, &subKeys, &maxSub, nullptr,
                              &values, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 3u);
    // The longest subkey names, alpha and Gamma, have 5 characters; the terminator is not counted.
    EXPECT_EQ(maxSub, 5u);
    EXPECT_EQ(values, 0u);
}

TEST_F(RegistryTest, DeleteKeysAndTrees) {
    // Builds a small tree in which A has children, one of them nested deeper, and B is a leaf.
    // Missing parents are created by the writes.
    for (auto* path :
         {u"Software\\Tree\\A\\A1", u"Software\\Tree\\A\\A2\\Deep", u"Software\\Tree\\B"})
        ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, path, u"v", u"x"), ERROR_SUCCESS);
    ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, u"Software\\Tree", u"top", u"x"), ERROR_SUCCESS);

    // Stays open across the deletion below so that the test can see what happens to a handle whose
    // key disappears.
    KeyHolder deep;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, u"Software\\Tree\\A\\A2\\Deep", 0, KEY_ALL_ACCESS,
                           deep.put()),
              ERROR_SUCCESS);
    // RegDeleteKey refuses a key that still has subkeys. A has two, so it takes RegDeleteTree,
    // while the leaf B can go directly.
    EXPECT_EQ(RegDeleteKey(HKEY_CURRENT_USER, u"Software\\Tree\\A"), ERROR_ACCESS_DENIED);
    ASSERT_EQ(RegDeleteKey(HKEY_CURRENT_USER, u"Software\\Tree\\B"), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteTree(HKEY_CURRENT_USER, u"Software\\Tree\\A"), ERROR_SUCCESS);

    KeyHolder tree;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, u"Software\\Tree", 0, KEY_ALL_ACCESS, tree.put()),
              ERROR_SUCCESS);
    EXPECT_TRUE(SubKeys(tree.get()).empty());
    // A handle to a deleted key reports it instead of acting on a stale key.
    DWORD type, size;
    EXPECT_EQ(RegQueryValueEx(deep.get(), u"v", nullptr, &type, nullptr, &size), ERROR_KEY_DELETED);
    DWORD v = 1;
    EXPECT_EQ(RegSetValueEx(deep.get(), u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
              ERROR_KEY_DELETED);
    KeyHolder reborn;
    ASSERT_EQ(RegCreateKey(HKEY_CURRENT_USER, u"Software\\Tree\\A\\A2\\Deep", reborn.put()),
              ERROR_SUCCESS);
    // Creating the same path again makes a new key. The old handle belongs to the deleted key and
    // not to the path, so it stays dead.
    EXPECT_EQ(RegQueryValueEx(deep.get(), u"v", nullptr, &type, nullptr, &size), ERROR_KEY_DELETED);
    // The new key starts without the value that its predecessor held.
    EXPECT_EQ(RegQueryValueEx(reborn.get(), u"v", nullptr, &type, nullptr, &size),
              ERROR_FILE_NOT_FOUND);

    // Without a subkey name the tree's contents go and the key itself stays.
    ASSERT_EQ(RegDeleteTree(tree.get(), nullptr), ERROR_SUCCESS);
    EXPECT_TRUE(SubKeys(tree.get()).empty());
    EXPECT_EQ(RegQueryValueEx(tree.get(), u"top", nullptr, &type, nullptr, &size),
              ERROR_FILE_NOT_FOUND);
    KeyHolder still;
    EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, u"Software\\Tree", 0, KEY_READ, still.put()),
              ERROR_SUCCESS);
}

TEST_F(RegistryTest, HivesLiveInTheirFoldersAndClassesRootIsMachineClasses) {
    // Written through the classes root and read back under the machine's Software\Classes, which
    // shows that both names lead to the same key. The user's hive must not see it.
    ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, u"Ostrel.DA.1\\CLSID", u"", u"{1234}"),
              ERROR_SUCCESS);
    std::u16string s;
    ASSERT_EQ(RegGetString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Ostrel.DA.1\\CLSID", u"", &s),
              ERROR_SUCCESS);
    EXPECT_EQ(s, u"{1234}");
    EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, u"Software\\Classes\\Ostrel.DA.1\\CLSID", u"", &s),
              ERROR_FILE_NOT_FOUND);

    KeyHolder cr;
    // A null subkey name opens the root itself.
    ASSERT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, nullptr, 0, KEY_READ, cr.put()), ERROR_SUCCESS);
    EXPECT_EQ(SubKeys(cr.get()), std::vector<std::u16string>{u"Ostrel.DA.1"});

    ASSERT_EQ(RegSetDword(HKEY_CURRENT_USER, u"Software\\U", u"x", 1), ERROR_SUCCESS);
    EXPECT_TRUE(std::filesystem::exists(reg.userDir() + "/registry.db"));
    EXPECT_TRUE(std::filesystem::exists(reg.machineDir() + "/registry.db"));
    EXPECT_EQ(tx::registry::HiveFolder(HKEY_CURRENT_USER), reg.userDir());
    // The classes root has no folder of its own and reports that of the machine hive.
    EXPECT_EQ(tx::registry::HiveFolder(HKEY_CLASSES_ROOT), reg.machineDir());
}

TEST_F(RegistryTest, ClassesRootWithoutClassesKeyIsEmpty) {
    KeyHolder cr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, u"CLSID", 0, KEY_READ, cr.put()),
              ERROR_FILE_NOT_FOUND);
    char16_t name[64];
    DWORD cch = 64;
    // Before anything is registered the key behind the classes root does not exist. Enumerating it
    // must look like an empty key and not like an error.
    EXPECT_EQ(RegEnumKeyEx(HKEY_CLASSES_ROOT, 0, name, &cch, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
}

// Names and values are bound as parameters: quotes and SQL in them are just characters.
TEST_F(RegistryTest, NamesAreDataNotSql) {
    // The text contains no backslash, so it stays a single path component. It then serves as key
    // name, value name and data, which covers each place where text reaches the database.
    const char16_t* nasty = u"x'); DROP TABLE keys; --";
    std::u16string path = std::u16string(u"Software\\") + nasty;
    ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, path, nasty, nasty), ERROR_SUCCESS);
    std::u16string s;
    ASSERT_EQ(RegGetString(HKEY_CURRENT_USER, path, nasty, &s), ERROR_SUCCESS);
    EXPECT_EQ(s, nasty);
}

TEST_F(RegistryTest, CorruptHiveIsReportedAndKeptAsIs) {
    struct Case {
        const char* what;
        std::string content;
    };
    std::string foreign;
    {
        // A valid SQLite file that is not a hive: made by writing to a second, separate hive.
        TempRegistry other;
        // While this inner registry exists, the user root refers to its hive, so the write creates
        // the file that is read next.
        ASSERT_EQ(RegSetDword(HKEY_CURRENT_USER, u"Software\\X", u"x", 1), ERROR_SUCCESS);
        foreign = ReadFile(other.userDir() + "/registry.db");
        // Make it foreign by renaming the marker table's content in a copy.
        auto pos = foreign.find("tx-registry-1");
        ASSERT_NE(pos, std::string::npos);
        // Both markers are 13 characters long, so the file keeps its size and offsets. It is still
        // well-formed SQLite, and just the marker no longer matches.
        foreign.replace(pos, 13, "zz-registry-9");
    }
    // Keeps the 100-byte SQLite header but cuts off most of the content behind it.
    std::string truncated = foreign.substr(0, 1500);
    for (const Case& c : {Case{"garbage", std::string(4096, 'G')}, Case{"not our format", foreign},
                          Case{"truncated", truncated}}) {
        SCOPED_TRACE(c.what);
        // A new registry for each case means that the damaged file is in place before the hive is
        // first used.
        TempRegistry fresh;
        std::string path = fresh.userDir() + "/registry.db";
        { std::ofstream(path, std::ios::binary) << c.content; }
        KeyHolder k;
        // Creating, reading and writing must all fail, since any one of them may be the first to
        // open the hive in real use.
        EXPECT_NE(RegCreateKeyEx(HKEY_CURRENT_USER, u"Software\\Y", 0, nullptr, 0, KEY_ALL_ACCESS,
                                 nullptr, k.put(), nullptr),
                  ERROR_SUCCESS);
        std::u16string s;
        LONG e = RegGetString(HKEY_CURRENT_USER, u"Software\\X", u"x", &s);
        EXPECT_NE(e, ERROR_SUCCESS);
        EXPECT_NE(RegSetDword(HKEY_CURRENT_USER, u"Software\\Y", u"x", 1), ERROR_SUCCESS);
        // The refused calls must not repair, replace or extend the file, so its bytes are compared
        // with what was put there.
        EXPECT_EQ(ReadFile(path), c.content);
    }
}

TEST_F(RegistryTest, GarbageHiveGivesBadDb) {
    std::ofstream(reg.userDir() + "/registry.db", std::ios::binary) << std::string(4096, 'G');
    std::u16string s;
    // A file without an SQLite header gives this exact code, while the previous test accepts any
    // failure.
    EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, u"Software\\X", u"x", &s), ERROR_BADDB);
    EXPECT_EQ(RegSetString(HKEY_CURRENT_USER, u"Software\\X", u"x", u"y"), ERROR_BADDB);
}

// Mode 0755 on the folder above the machine hive lets other users pass through it without being
// able to change its contents.
void OpenUp(const TempRegistry& reg) {
    // The helper may drop to an unprivileged user: let it reach the temporary folders.
    chmod(std::filesystem::path(reg.machineDir()).parent_path().c_str(), 0755);
}

TEST_F(RegistryTest, ReadOnlyHiveRefusesChanges) {
    ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, u"Software\\T", u"Name", u"x"), ERROR_SUCCESS);
    OpenUp(reg);
    ASSERT_EQ(chmod((reg.machineDir() + "/registry.db").c_str(), 0444), 0);
    // The folder is locked as well as the file, because SQLite creates its journal files next to
    // the database. The value had to be written before either change.
    ASSERT_EQ(chmod(reg.machineDir().c_str(), 0555), 0);
    // The checks run in a helper because root ignores file permissions; the helper gives up root
    // rights first. It exits with 0 only if reading works and each attempted change is denied.
    auto r = tx::test::RunChild({TX_REGISTRY_CHILD, "readonly"}, std::chrono::seconds(60));
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

TEST_F(RegistryTest, UnreadableHiveIsAccessDenied) {
    ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, u"Software\\T", u"Name", u"x"), ERROR_SUCCESS);
    reg.ShareWithOthers();
    // With mode 0 even reading is impossible. That must be reported as denied access and not as a
    // missing key, which a caller could take for an empty registry.
    ASSERT_EQ(chmod((reg.machineDir() + "/registry.db").c_str(), 0), 0);
    // The callback gives its verdict as a return value: 0 if both the read and the write were
    // denied, otherwise 1.
    auto r = tx::test::RunUnprivileged([] {
        std::u16string s;
        LONG read = RegGetString(HKEY_LOCAL_MACHINE, u"Software\\T", u"Name", &s);
        LONG write = RegSetString(HKEY_LOCAL_MACHINE, u"Software\\T", u"Name", u"y");
        return read == ERROR_ACCESS_DENIED && write == ERROR_ACCESS_DENIED ? 0 : 1;
    });
    EXPECT_EQ(r, 0);
}

TEST_F(RegistryTest, ThreadsSharingAHiveLoseNothing) {
    constexpr int kThreads = 4, kEach = 150;
    std::vector<std::thread> threads;
    // Each thread touches just its own element, and the vector is read after all threads have been
    // joined, so no lock is needed.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // The thread number in the name keeps the values apart: t0_0 to t3_149 are 600
                // different names in one key.
                std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
                std::u16string n(name.begin(), name.end());
                if (RegSetDword(HKEY_CURRENT_USER, u"Software\\Threads", n, i) != ERROR_SUCCESS)
                    ++failures[t];
                // Opening and closing a handle after each write mixes reads and handle bookkeeping
                // into the parallel writes.
                KeyHolder k;
                if (RegOpenKeyEx(HKEY_CURRENT_USER, u"Software\\Threads", 0, KEY_READ, k.put()) !=
                    ERROR_SUCCESS)
                    ++failures[t];
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    KeyHolder k;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, u"Software\\Threads", 0, KEY_READ, k.put()),
              ERROR_SUCCESS);
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKey(k.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              &values, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    // 4 threads with 150 values each must leave 600; a lower count means a write was lost although
    // it reported success.
    EXPECT_EQ(values, static_cast<DWORD>(kThreads * kEach));
}

// A child made by fork() (without exec) opens its own connection instead of sharing the parent's.
TEST_F(RegistryTest, ForkedChildUsesItsOwnConnection) {
    // The parent uses the hive before the fork, so it already has a connection that the child must
    // not reuse.
    ASSERT_EQ(RegSetDword(HKEY_CURRENT_USER, u"Software\\F", u"parent", 1), ERROR_SUCCESS);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        DWORD v = 0;
        bool ok = RegGetDword(HKEY_CURRENT_USER, u"Software\\F", u"parent", &v) == ERROR_SUCCESS &&
                  v == 1 &&
                  RegSetDword(HKEY_CURRENT_USER, u"Software\\F", u"child", 2) == ERROR_SUCCESS;
        // _exit skips the exit handlers and static destructors that the child inherited from the
        // test program. The result travels in the exit code, because a failed check inside the
        // child would not reach the parent.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    DWORD v = 0;
    ASSERT_EQ(RegGetDword(HKEY_CURRENT_USER, u"Software\\F", u"child", &v), ERROR_SUCCESS);
    EXPECT_EQ(v, 2u);
    // The parent's own connection must still work after the child has used the same file and
    // ended.
    ASSERT_EQ(RegSetDword(HKEY_CURRENT_USER, u"Software\\F", u"parent", 3), ERROR_SUCCESS);
}

TEST_F(RegistryTest, TwoProcessesWritingOneHiveLoseNothing) {
    constexpr int kCount = 300;
    // Both helpers write to the same ten keys, but the prefixes a and b keep their value names
    // apart. Each also creates and deletes a temporary key of its own along the way.
    tx::test::ChildProcess a({TX_REGISTRY_CHILD, "stress", "a", std::to_string(kCount)});
    tx::test::ChildProcess b({TX_REGISTRY_CHILD, "stress", "b", std::to_string(kCount)});
    ASSERT_TRUE(a.started() && b.started());
    // Read along while they write.
    for (int i = 0; i < 50; ++i) {
        KeyHolder k;
        LONG e = RegOpenKeyEx(HKEY_CURRENT_USER, u"Software\\Stress", 0, KEY_READ, k.put());
        // Not found is acceptable here, because the reader may get ahead of the first write that
        // creates the key. Errors such as a busy database must not get through.
        EXPECT_TRUE(e == ERROR_SUCCESS || e == ERROR_FILE_NOT_FOUND) << e;
        if (e == ERROR_SUCCESS)
            SubKeys(k.get());
    }
    auto ra = a.wait(std::chrono::seconds(100));
    auto rb = b.wait(std::chrono::seconds(100));
    ASSERT_EQ(ra, 0) << a.output();
    ASSERT_EQ(rb, 0) << b.output();
    for (const char* prefix : {"a", "b"}) {
        for (int i = 0; i < kCount; ++i) {
            // Repeats the helper's naming rule: for prefix a, number 123 is the value a_123 in key
            // K3.
            std::string key = "Software\\Stress\\K" + std::to_string(i % 10);
            std::string name = std::string(prefix) + "_" + std::to_string(i);
            // The writers store numbers up to 299, so this starting value cannot be mistaken for a
            // stored one.
            DWORD v = 0xFFFFFFFF;
            ASSERT_EQ(RegGetDword(HKEY_CURRENT_USER, std::u16string(key.begin(), key.end()),
                                  std::u16string(name.begin(), name.end()), &v),
                      ERROR_SUCCESS)
                << name;
            EXPECT_EQ(v, static_cast<DWORD>(i));
        }
    }
    KeyHolder k;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, u"Software\\Stress", 0, KEY_READ, k.put()),
              ERROR_SUCCESS);
    EXPECT_EQ(SubKeys(k.get()).size(), 10u);  // the temporary keys are all gone
}

}  // namespace

namespace {

TEST(RegistryModes, ANewHiveIsReadableByItsOwnerOnly) {
    // Folders the registry creates for a hive are 0700 and its file 0600, whatever the umask
    // lets through; a hive may hold the machine service's secret.
    tx::test::TempDir dir;
    // None of these three folder levels exists yet, so the registry has to create them all, and
    // the modes checked below are its own choice.
    std::string machine = dir.file("share/tarvex/registry");
    const char* old = std::getenv("TX_REGISTRY_MACHINE_DIR");
    std::string saved = old ? old : "";
    setenv("TX_REGISTRY_MACHINE_DIR", machine.c_str(), 1);
    // With a umask of 0 no permission bits are filtered out, so modes that were too open would
    // show. The mask belongs to the whole process and is put back right after the write.
    mode_t mask = ::umask(0);
    LONG set = RegSetString(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\opcenum", u"Secret", u"s");
    ::umask(mask);
    if (old)
        setenv("TX_REGISTRY_MACHINE_DIR", saved.c_str(), 1);
    else
        unsetenv("TX_REGISTRY_MACHINE_DIR");
    // Checked only now because a failed ASSERT leaves the test at once, which would have skipped
    // restoring the environment.
    ASSERT_EQ(set, ERROR_SUCCESS);
    struct Case {
        std::string path;
        mode_t mode;
    } cases[] = {{dir.file("share"), 0700},
                 {dir.file("share/tarvex"), 0700},
                 {machine, 0700},
                 {machine + "/registry.db", 0600}};
    for (const Case& c : cases) {
        struct stat st {};
        ASSERT_EQ(::stat(c.path.c_str(), &st), 0) << c.path;
        // The mask removes the file type bits from st_mode and keeps the permission, set-id and
        // sticky bits.
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.path;
        std::printf("%04o %s\n", static_cast<unsigned>(st.st_mode & 07777), c.path.c_str());
    }
}

}  // namespace
