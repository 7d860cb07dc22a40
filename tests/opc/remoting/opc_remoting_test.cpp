// Every OPC interface through proxy and stub between two processes: for each interface a table
// of calls, each checked for the results it brings back and for the arguments the recording
// object received (its record of the call).
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "opc/common.h"
#include "opc/da.h"
#include "opc/remoting/opc_remoting.h"
#include "platform/com/activation.h"
#include "platform/com/connection.h"
#include "platform/com/object.h"
#include "platform/registry/registry.h"
#include "platform/types/taskmem.h"
#include "tests/opc/remoting/recorder.h"
#include "tests/support/test_support.h"

using namespace tx::remoting::test;

namespace {

// A null pointer becomes the word null, so a test can tell a string that arrived as a null pointer
// from one that arrived with text. The same word stands for null strings in the expected records.
std::string U8(LPCWSTR s) {
    return s ? WideToUtf8(s) : "null";
}

// The recording server, started by activation and killed at the end; one per test case.
struct Server {
    tx::test::TempRegistry registry;
    tx::test::TempDir dir;
    // Initialised from dir, so it has to stay declared after it: members are constructed in
    // declaration order.
    std::string pidFile = dir.file("pids");
    ComPtr<IUnknown> object;

    // Nothing here reports a failure. If activation does not succeed, object stays null, so a test
    // has to check it before the first call, as both tests do with ASSERT_TRUE. The environment
    // variables are set before activation so that a process started by it can inherit them.
    Server() {
        setenv("TX_COM_RUNTIME_DIR", dir.path().c_str(), 1);
        setenv("TX_TEST_PIDFILE", pidFile.c_str(), 1);
        std::string exe = OPC_RECORDER;
        RegSetString(HKEY_CLASSES_ROOT,
                     u"CLSID\\" + GuidToU16String(CLSID_Recorder) + u"\\LocalServer32", u"",
                     std::u16string(exe.begin(), exe.end()));
        // COM has to be up before the interfaces are registered and the object is activated. The
        // matching CoUninitialize is the last step of the destructor.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        tx::remoting::RegisterOpcInterfaces();
        // One activation call asks for one interface, IUnknown. The pointer in pItf comes back
        // with a reference already counted for the caller, so it is adopted and not counted a
        // second time.
        MULTI_QI qi[1] = {{&IID_IUnknown, nullptr, 0}};
        if (SUCCEEDED(
                CoCreateInstanceEx(CLSID_Recorder, nullptr, CLSCTX_LOCAL_SERVER, nullptr, 1, qi)))
            object = ComPtr<IUnknown>::Adopt(qi[0].pItf);
    }
    // The order matters. The proxy is released first, while the server process still runs and COM
    // is still initialised. Left to the member's own destructor, that release would come after
    // CoUninitialize, because members are destroyed after this body has run.
    ~Server() {
        object = nullptr;
        std::ifstream in(pidFile);
        // Reads whitespace-separated process ids until extraction fails, so a missing or empty
        // file simply means no process is killed.
        for (int pid; in >> pid;)
            ::kill(pid, SIGKILL);
        CoUninitialize();
    }

    template <class I>
    ComPtr<I> As() {
        ComPtr<I> p;
        // EXPECT and not ASSERT, because the fatal gtest macros contain a plain return and do not
        // compile in a function that returns a value.
        EXPECT_EQ(object->QueryInterface(IidOf<I>(), p.put_void()), S_OK);
        return p;
    }

    // Fetches the record through the remoting layer itself: kLastRecord is passed as if it were an
    // error code, and the text that comes back is the record. It describes one call, the latest,
    // so a row that makes several calls can name just its final one. The row with SetEnable and
    // GetEnable, for instance, expects GetEnable.
    std::string LastRecord() {
        auto common = As<IOPCCommon>();
        LPWSTR text = nullptr;
        EXPECT_EQ(common->GetErrorString(kLastRecord, &text), S_OK);
        std::string s = U8(text);
        CoTaskMemFree(text);
        return s;
    }
};

// One checked step of a table. The lambda runs first, and the record is fetched afterwards, so the
// call to be compared with record must be the last one the lambda makes.
struct Row {
    std::string what;
    std::function<void(Server&)> call;  // makes the call and checks what comes back
    std::string record;                 // what the object must have received ("" = unchecked)
};

// The name becomes the last part of the gtest name, so it must be unique among the tables and hold
// just letters, digits and underscores.
struct InterfaceTable {
    std::string name;
    std::vector<Row> rows;
};

// Names the table in test listings instead of dumping its bytes.
void PrintTo(const InterfaceTable& table, std::ostream* out) {
    *out << table.name;
}

VARIANT Var(VARTYPE vt, double value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    switch (vt) {
        case VT_I1:
            v.cVal = static_cast<CHAR>(value);
            break;
        case VT_UI1:
            v.bVal = static_cast<BYTE>(value);
            break;
        case VT_I2:
            v.iVal = static_cast<SHORT>(value);
            break;
        case VT_UI2:
            v.uiVal = static_cast<USHORT>(value);
            break;
        case VT_I4:
            v.lVal = static_cast<LONG>(value);
            break;
        case VT_UI4:
            v.ulVal = static_cast<ULONG>(value);
            break;
        case VT_R4:
            v.fltVal = static_cast<FLOAT>(value);
            break;
        case VT_R8:
            v.dblVal = value;
            break;
        case VT_DATE:
            v.date = value;
            break;
        case VT_BOOL:
            // VARIANT_TRUE is -1 and not 1, which is why a true value is expected as 11:-1 in the
            // write record.
            v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
            break;
        default:
            break;
    }
    return v;
}

// Joins the codes as signed decimals, so failures come out negative: the pair S_OK, E_FAIL gives
// 0,-2147467259. Expected texts are built with std::to_string from the same constants, which keeps
// both sides in one format. The array must hold at least n entries.
std::string Errors(const HRESULT* e, DWORD n) {
    if (!e)
        return "null";
    std::string s;
    for (DWORD i = 0; i < n; ++i)
        s += (i ? "," : "") + std::to_string(e[i]);
    return s;
}

// Reads every string of an enumerator.
std::string Strings(IEnumString* e) {
    std::string s;
    LPOLESTR item = nullptr;
    ULONG got = 0;
    // Asks for one string at a time and stops at the first result other than S_OK, which covers
    // both the S_FALSE at the end and a failure. Each string is allocated for the caller and so is
    // freed inside the loop. A null enumerator yields no text.
    while (e && e->Next(1, &item, &got) == S_OK && got == 1) {
        s += (s.empty() ? "" : ",") + U8(item);
        CoTaskMemFree(item);
    }
    return s;
}

// Sinks on the client side, recording what the server calls them with.
class Shutdown final : public ComObject<IOPCShutdown> {
public:
    // The brackets keep successive calls apart and make a null reason visible: a call with bye
    // followed by one with null leaves [bye][null].
    HRESULT ShutdownRequest(LPCWSTR reason) override {
        log += "[" + U8(reason) + "]";
        return S_OK;
    }
    // Not guarded by a lock. The test reads it after Advise has returned and expects the server's
    // calls to be complete by then.
    std::string log;
};

class DataCallback final : public ComObject<IOPCDataCallback> {
public:
    // The arrays are input parameters that belong to the caller, so the sink copies what it needs
    // into the log and frees nothing. The word in front and the semicolon at the end separate the
    // entries of different callbacks.
    HRESULT OnDataChange(DWORD t, OPCHANDLE g, HRESULT q, HRESULT e, DWORD n, OPCHANDLE* h,
                         VARIANT* v, WORD* w, FILETIME* f, HRESULT* errs) override {
        log += "change " + Values(t, g, q, e, n, h, v, w, f, errs) + ";";
        return S_OK;
    }
    HRESULT OnReadComplete(DWORD t, OPCHANDLE g, HRESULT q, HRESULT e, DWORD n, OPCHANDLE* h,
                           VARIANT* v, WORD* w, FILETIME* f, HRESULT* errs) override {
        log += "read " + Values(t, g, q, e, n, h, v, w, f, errs) + ";";
        return S_OK;
    }
    // This callback brings no values, qualities or timestamps, so it has a format of its own. The
    // text write 4 2 1 5/0 6/... reads as transaction 4, group 2, overall result 1, item 5 with
    // error 0, then item 6 with its error.
    HRESULT OnWriteComplete(DWORD t, OPCHANDLE g, HRESULT e, DWORD n, OPCHANDLE* h,
                            HRESULT* errs) override {
        log += "write " + std::to_string(t) + " " + std::to_string(g) + " " + std::to_string(e);
        for (DWORD i = 0; i < n; ++i)
            log += " " + std::to_string(h[i]) + "/" + std::to_string(errs[i]);
        log += ";";
        return S_OK;
    }
    HRESULT OnCancelComplete(DWORD t, OPCHANDLE g) override {
        log += "cancel " + std::to_string(t) + " " + std::to_string(g) + ";";
        return S_OK;
    }
    // Collects the entries of all four callbacks in the order of arrival, so one comparison checks
    // their arguments and their sequence together.
    std::string log;

private:
    // Shared by data change and read completion. In 1 2 0 1 5=2:7/192/1.2/0 the head is
    // transaction 1, group 2, quality result 0 and error result 1. The item is client handle 5,
    // type 2 (VT_I2) with value 7, quality 192, a timestamp with low part 1 and high part 2, and
    // error 0.
    static std::string Values(DWORD t, OPCHANDLE g, HRESULT q, HRESULT e, DWORD n, OPCHANDLE* h,
                              VARIANT* v, WORD* w, FILETIME* f, HRESULT* errs) {
        std::string s = std::to_string(t) + " " + std::to_string(g) + " " + std::to_string(q) +
                        " " + std::to_string(e);
        for (DWORD i = 0; i < n; ++i)
            s += " " + std::to_string(h[i]) + "=" + VariantText(v[i]) + "/" + std::to_string(w[i]) +
                 "/" + std::to_string(f[i].dwLowDateTime) + "." +
                 std::to_string(f[i].dwHighDateTime) + "/" + std::to_string(errs[i]);
        return s;
    }
};

// Several expected records end with this text. It must be initialised before Tables() runs, since
// the rows copy it into their own strings.
const std::string kIidUnknown = GuidToString(IID_IUnknown);

// Builds one table for each interface. The expected records share a notation: the method name,
// then its arguments separated by spaces, arrays in square brackets, a null string as null and a
// null pointer to a number as a dash. Enumerators and type codes appear as decimal numbers.
std::vector<InterfaceTable> Tables() {
    std::vector<InterfaceTable> t;
    t.push_back(
        {"IOPCServer",
         {{"AddGroup with every argument",
           [](Server& s) {
               auto p = s.As<IOPCServer>();
               // Bias and deadband are passed by pointer because they are optional. The values
               // that come back, 1007 for client handle 7 and 500 for a requested rate of 250,
               // differ from the inputs, so a reply that merely echoed the arguments would fail.
               LONG bias = -60;
               FLOAT deadband = 1.5f;
               OPCHANDLE h = 0;
               DWORD revised = 0;
               ComPtr<IUnknown> group;
               EXPECT_EQ(p->AddGroup(u"G\u4e2d", TRUE, 250, 7, &bias, &deadband, 1033, &h, &revised,
                                     IID_IOPCGroupStateMgt, group.put()),
                         S_OK);
               EXPECT_EQ(h, 1007u);
               EXPECT_EQ(revised, 500u);
               ComPtr<IUnknown> same;
               // ASSERT leaves just this lambda. The runner still goes on to compare the record
               // and to run the remaining rows.
               ASSERT_TRUE(group);
               // AddGroup was asked for the group state interface, so its pointer may differ from
               // the object's IUnknown. COM defines identity by the pointer that a query for
               // IID_IUnknown returns, hence the query before the comparison.
               group->QueryInterface(IID_IUnknown, same.put_void());
               EXPECT_EQ(same.Get(), s.object.Get());  // the same remote identity
           },
           "AddGroup G\u4e2d 1 250 7 -60 1.500000 1033 " + GuidToString(IID_IOPCGroupStateMgt)},
          {"AddGroup with null name and optional pointers",
           [](Server& s) {
               // The two output variables are still supplied, because they receive results. Just
               // the name, bias and deadband are null, and each must arrive as null and not as a
               // pointer to zero.
               OPCHANDLE h = 0;
               DWORD revised = 0;
               ComPtr<IUnknown> group;
               EXPECT_EQ(s.As<IOPCServer>()->AddGroup(nullptr, FALSE, 0, 0, nullptr, nullptr, 0, &h,
                                                      &revised, IID_IUnknown, group.put()),
                         S_OK);
           },
           "AddGroup null 0 0 0 - - 0 " + kIidUnknown},
          {"GetErrorString",
           [](Server& s) {
               // The text is produced in the other process but has to arrive as task memory of
               // this one, so that the caller can release it with CoTaskMemFree as for a local
               // call.
               LPWSTR text = nullptr;
               EXPECT_EQ(s.As<IOPCServer>()->GetErrorString(OPC_E_INVALIDHANDLE, 2052, &text),
                         S_OK);
               EXPECT_EQ(U8(text), "text");
               CoTaskMemFree(text);
           },
           "GetErrorString " + std::to_string(OPC_E_INVALIDHANDLE) + " 2052"},
          {"GetGroupByName failing",
           [](Server& s) {
               // Starts as a non-null dummy so that the check below proves the failing call
               // cleared it. A raw pointer is used because a ComPtr would treat the dummy as a
               // reference to release.
               IUnknown* unk = reinterpret_cast<IUnknown*>(1);
               EXPECT_EQ(s.As<IOPCServer>()->GetGroupByName(u"none", IID_IUnknown, &unk),
                         E_INVALIDARG);
               EXPECT_EQ(unk, nullptr);
           },
           "GetGroupByName none " + kIidUnknown},
          {"GetStatus",
           [](Server& s) {
               OPCSERVERSTATUS* st = nullptr;
               ASSERT_EQ(s.As<IOPCServer>()->GetStatus(&st), S_OK);
               ASSERT_TRUE(st);
               // The time fields hold different numbers, 10, 11, 12 and 15 among those checked
               // here, so a swapped or shifted field in the marshalled structure shows up.
               EXPECT_EQ(st->ftStartTime.dwLowDateTime, 10u);
               EXPECT_EQ(st->ftStartTime.dwHighDateTime, 11u);
               EXPECT_EQ(st->ftCurrentTime.dwLowDateTime, 12u);
               EXPECT_EQ(st->ftLastUpdateTime.dwHighDateTime, 15u);
               EXPECT_EQ(st->dwServerState, OPC_STATUS_SUSPENDED);
               EXPECT_EQ(st->dwGroupCount, 3u);
               EXPECT_EQ(st->dwBandWidth, 0xFFFFFFFFu);
               EXPECT_EQ(st->wMajorVersion, 2);
               EXPECT_EQ(st->wMinorVersion, 5);
               EXPECT_EQ(st->wBuildNumber, 77);
               EXPECT_EQ(U8(st->szVendorInfo), "Recorder \u6d4b\u8bd5");
               // The structure and its vendor string are separate allocations. The string goes
               // first, because its address is read from the structure.
               CoTaskMemFree(st->szVendorInfo);
               CoTaskMemFree(st);
           },
           "GetStatus"},
          {"RemoveGroup",
           [](Server& s) { EXPECT_EQ(s.As<IOPCServer>()->RemoveGroup(0, TRUE), E_INVALIDARG); },
           "RemoveGroup 0 1"},
          {"CreateGroupEnumerator of names and of objects",
           [](Server& s) {
               auto p = s.As<IOPCServer>();
               ComPtr<IUnknown> unk;
               // The result is typed IUnknown whichever interface was requested, so it is queried
               // again before use. Two enumerators are created in this row, and the expected
               // record is that of the second: scope 5, OPC_ENUM_PUBLIC, with the IID of
               // IEnumUnknown.
               ASSERT_EQ(p->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumString, unk.put()), S_OK);
               ComPtr<IEnumString> names;
               unk->QueryInterface(IID_IEnumString, names.put_void());
               EXPECT_EQ(Strings(names.Get()), "G1,G2");
               ComPtr<IUnknown> objects;
               ASSERT_EQ(p->CreateGroupEnumerator(OPC_ENUM_PUBLIC, IID_IEnumUnknown, objects.put()),
                         S_OK);
               ComPtr<IEnumUnknown> e;
               objects->QueryInterface(IID_IEnumUnknown, e.put_void());
               IUnknown* items[2] = {};
               ULONG got = 0;
               // Two items are requested and one exists, so the result is S_FALSE with a count of
               // 1. Just items[0] is then valid, and it carries a reference that the caller must
               // release.
               EXPECT_EQ(e->Next(2, items, &got), S_FALSE);
               ASSERT_EQ(got, 1u);
               EXPECT_EQ(items[0], s.object.Get());
               items[0]->Release();
           },
           "CreateGroupEnumerator 5 " + GuidToString(IID_IEnumUnknown)}}});
    t.push_back({"IOPCCommon",
                 {{"SetLocaleID",
                   [](Server& s) { EXPECT_EQ(s.As<IOPCCommon>()->SetLocaleID(0), E_INVALIDARG); },
                   "SetLocaleID 0"},
                  {"GetLocaleID",
                   [](Server& s) {
                       LCID l = 0;
                       EXPECT_EQ(s.As<IOPCCommon>()->GetLocaleID(&l), S_OK);
                       EXPECT_EQ(l, 2052u);
                   },
                   "GetLocaleID"},
                  {"QueryAvailableLocaleIDs",
                   [](Server& s) {
                       DWORD n = 0;
                       LCID* l = nullptr;
                       EXPECT_EQ(s.As<IOPCCommon>()->QueryAvailableLocaleIDs(&n, &l), S_OK);
                       // The count is checked with ASSERT because the lines after it index the
                       // array, and a shorter one would be read past its end.
                       ASSERT_EQ(n, 2u);
                       EXPECT_EQ(l[0], 1033u);
                       EXPECT_EQ(l[1], 2052u);
                       CoTaskMemFree(l);
                   },
                   "QueryAvailableLocaleIDs"},
                  {"GetErrorString failing",
                   [](Server& s) {
                       // A non-null dummy again: the failing call must set the string to null. It
                       // is not freed here, since no memory was handed over. The record carries
                       // the prefix Common because IOPCServer has a method of the same name.
                       LPWSTR text = reinterpret_cast<LPWSTR>(1);
                       EXPECT_EQ(s.As<IOPCCommon>()->GetErrorString(E_FAIL, &text), E_INVALIDARG);
                       EXPECT_EQ(text, nullptr);
                   },
                   "Common.GetErrorString " + std::to_string(E_FAIL)},
                  {"SetClientName",
                   [](Server& s) { EXPECT_EQ(s.As<IOPCCommon>()->SetClientName(u"Vistel"), S_OK); },
                   "SetClientName Vistel"}}});
    t.push_back({"IOPCItemProperties",
                 {{"QueryAvailableProperties",
                   [](Server& s) {
                       DWORD n = 0;
                       DWORD* ids = nullptr;
                       LPWSTR* descs = nullptr;
                       VARTYPE* vts = nullptr;
                       EXPECT_EQ(s.As<IOPCItemProperties>()->QueryAvailableProperties(
                                     const_cast<LPWSTR>(u"Dev.T1"), &n, &ids, &descs, &vts),
                                 S_OK);
                       // The three arrays run in parallel, and entry i of each belongs to the same
                       // property. Checking the count first makes the fixed indexes below valid.
                       ASSERT_EQ(n, 2u);
                       EXPECT_EQ(ids[1], 5000u);
                       EXPECT_EQ(U8(descs[0]), "Item Canonical DataType");
                       EXPECT_EQ(U8(descs[1]), "");
                       EXPECT_EQ(vts[0], VT_I2);
                       EXPECT_EQ(vts[1], VT_BSTR);
                       CoTaskMemFree(ids);
                       // The descriptions are allocated one by one inside their array, so each is
                       // freed before the array. The ids and types hold plain numbers and need
                       // just one call each.
                       CoTaskMemFree(descs[0]);
                       CoTaskMemFree(descs[1]);
                       CoTaskMemFree(descs);
                       CoTaskMemFree(vts);
                   },
                   "QueryAvailableProperties Dev.T1"},
                  {"GetItemProperties with a per-item error",
                   [](Server& s) {
                       // Property 99 is the one that fails. The call as a whole then returns
                       // S_FALSE, and the values and errors still have one entry for each
                       // requested id, so the result of id 5 stays at index 2. Its text 3:50 means
                       // type 3, VT_I4, with value 50.
                       DWORD ids[3] = {1, 99, 5};
                       VARIANT* v = nullptr;
                       HRESULT* e = nullptr;
                       EXPECT_EQ(s.As<IOPCItemProperties>()->GetItemProperties(
                                     const_cast<LPWSTR>(u"Dev.T1"), 3, ids, &v, &e),
                                 S_FALSE);
                       EXPECT_EQ(VariantText(v[2]), "3:50");
                       EXPECT_EQ(Errors(e, 3), "0," + std::to_string(OPC_E_INVALID_PID) + ",0");
                       for (int i = 0; i < 3; ++i)
                           VariantClear(&v[i]);
                       CoTaskMemFree(v);
                       CoTaskMemFree(e);
                   },
                   "GetItemProperties Dev.T1 3 [1,99,5]"},
                  {"LookupItemIDs",
                   [](Server& s) {
                       // The failing id comes first, so this also shows that a null string inside
                       // the array does not shift or drop the one after it. Just the second entry
                       // has memory to free.
                       DWORD ids[2] = {99, 6};
                       LPWSTR* newIds = nullptr;
                       HRESULT* e = nullptr;
                       EXPECT_EQ(s.As<IOPCItemProperties>()->LookupItemIDs(const_cast<LPWSTR>(u"X"),
                                                                           2, ids, &newIds, &e),
                                 S_FALSE);
                       EXPECT_EQ(newIds[0], nullptr);
                       EXPECT_EQ(U8(newIds[1]), "id.6");
                       CoTaskMemFree(newIds[1]);
                       CoTaskMemFree(newIds);
                       CoTaskMemFree(e);
                   },
                   "LookupItemIDs X [99,6]"}}});
    t.push_back(
        {"IOPCBrowseServerAddressSpace",
         {{"QueryOrganization",
           [](Server& s) {
               // Set to the other enumerator beforehand, so that the expected value can come only
               // from the reply.
               OPCNAMESPACETYPE type = OPC_NS_FLAT;
               EXPECT_EQ(s.As<IOPCBrowseServerAddressSpace>()->QueryOrganization(&type), S_OK);
               EXPECT_EQ(type, OPC_NS_HIERARCHIAL);
           },
           "QueryOrganization"},
          {"ChangeBrowsePosition failing",
           [](Server& s) {
               EXPECT_EQ(
                   s.As<IOPCBrowseServerAddressSpace>()->ChangeBrowsePosition(OPC_BROWSE_UP, u""),
                   E_FAIL);
           },
           "ChangeBrowsePosition 1 "},
          {"BrowseOPCItemIDs",
           [](Server& s) {
               ComPtr<IEnumString> e;
               EXPECT_EQ(s.As<IOPCBrowseServerAddressSpace>()->BrowseOPCItemIDs(
                             OPC_FLAT, u"T*", VT_R4, OPC_WRITEABLE, e.put()),
                         S_OK);
               EXPECT_EQ(Strings(e.Get()), "A,B");
           },
           ""},
          {"GetItemID",
           [](Server& s) {
               LPWSTR id = nullptr;
               EXPECT_EQ(
                   s.As<IOPCBrowseServerAddressSpace>()->GetItemID(const_cast<LPWSTR>(u"T1"), &id),
                   S_OK);
               EXPECT_EQ(U8(id), "full.T1");
               CoTaskMemFree(id);
           },
           "GetItemID T1"},
          {"BrowseAccessPaths not implemented",
           [](Server& s) {
               // With a failing result the enumerator must remain null, so nothing is left for the
               // caller to release.
               ComPtr<IEnumString> e;
               EXPECT_EQ(s.As<IOPCBrowseServerAddressSpace>()->BrowseAccessPaths(u"T1", e.put()),
                         E_NOTIMPL);
               EXPECT_FALSE(e);
           },
           "BrowseAccessPaths T1"}}});
    t.push_back({"IOPCServerPublicGroups",
                 {{"GetPublicGroupByName",
                   [](Server& s) {
                       // The failure is a code specific to OPC. It has to reach the client
                       // unchanged and must not be replaced by a general one.
                       ComPtr<IUnknown> g;
                       EXPECT_EQ(s.As<IOPCServerPublicGroups>()->GetPublicGroupByName(
                                     u"P", IID_IUnknown, g.put()),
                                 OPC_E_NOTFOUND);
                   },
                   "GetPublicGroupByName P " + kIidUnknown},
                  {"RemovePublicGroup",
                   [](Server& s) {
                       EXPECT_EQ(s.As<IOPCServerPublicGroups>()->RemovePublicGroup(4, FALSE),
                                 E_FAIL);
                   },
                   "RemovePublicGroup 4 0"}}});
    t.push_back(
        {"IOPCGroupStateMgt",
         {{"GetState",
           [](Server& s) {
               // Eight results return in one reply, with values picked to expose mix-ups: a
               // negative bias for the sign, a client handle that uses the top bit of its 32, and
               // a server handle that differs from it.
               DWORD rate = 0, lcid = 0;
               BOOL active = FALSE;
               LPWSTR name = nullptr;
               LONG bias = 0;
               FLOAT deadband = 0;
               OPCHANDLE hc = 0, hs = 0;
               EXPECT_EQ(s.As<IOPCGroupStateMgt>()->GetState(&rate, &active, &name, &bias,
                                                             &deadband, &lcid, &hc, &hs),
                         S_OK);
               EXPECT_EQ(rate, 500u);
               EXPECT_EQ(active, TRUE);
               EXPECT_EQ(U8(name), "Grp");
               EXPECT_EQ(bias, -480);
               EXPECT_FLOAT_EQ(deadband, 2.5f);
               EXPECT_EQ(lcid, 1033u);
               EXPECT_EQ(hc, 0xDEADBEEFu);
               EXPECT_EQ(hs, 9u);
               CoTaskMemFree(name);
           },
           "GetState"},
          {"SetState with every pointer",
           [](Server& s) {
               // All parameters here are pointers, and each may be left out. In the record the r
               // stands where the revised rate is returned, since that one carries no input. The
               // reply of 101 differs from the requested 100, so it cannot be the input handed
               // back.
               DWORD rate = 100, revised = 0, lcid = 2052;
               BOOL active = FALSE;
               LONG bias = 30;
               FLOAT deadband = 0.25f;
               OPCHANDLE hc = 77;
               EXPECT_EQ(s.As<IOPCGroupStateMgt>()->SetState(&rate, &revised, &active, &bias,
                                                             &deadband, &lcid, &hc),
                         S_OK);
               EXPECT_EQ(revised, 101u);
           },
           "SetState 100 r 0 30 0.250000 2052 77"},
          {"SetState with null pointers",
           [](Server& s) {
               // Null has to stay distinguishable from a pointer to zero, because a null here
               // means leave that setting alone. The record shows a dash for null where a zero
               // value would show 0.
               EXPECT_EQ(s.As<IOPCGroupStateMgt>()->SetState(nullptr, nullptr, nullptr, nullptr,
                                                             nullptr, nullptr, nullptr),
                         S_OK);
           },
           "SetState - - - - - - -"},
          {"SetName empty",
           [](Server& s) { EXPECT_EQ(s.As<IOPCGroupStateMgt>()->SetName(u""), E_INVALIDARG); },
           "SetName "},
          {"CloneGroup",
           [](Server& s) {
               // The clone is requested through a different interface, IID_IOPCItemMgt, so the
               // returned pointer has to be marshalled by the IID in the argument and not by a
               // fixed type.
               ComPtr<IUnknown> clone;
               EXPECT_EQ(
                   s.As<IOPCGroupStateMgt>()->CloneGroup(nullptr, IID_IOPCItemMgt, clone.put()),
                   S_OK);
               EXPECT_TRUE(clone);
           },
           "CloneGroup null " + GuidToString(IID_IOPCItemMgt)}}});
    t.push_back({"IOPCPublicGroupStateMgt",
                 {{"GetState",
                   [](Server& s) {
                       // The record has the prefix Public because IOPCGroupStateMgt also has a
                       // GetState, and the two must not be confused.
                       BOOL pub = FALSE;
                       EXPECT_EQ(s.As<IOPCPublicGroupStateMgt>()->GetState(&pub), S_OK);
                       EXPECT_EQ(pub, TRUE);
                   },
                   "Public.GetState"},
                  {"MoveToPublic",
                   [](Server& s) {
                       EXPECT_EQ(s.As<IOPCPublicGroupStateMgt>()->MoveToPublic(),
                                 OPC_E_DUPLICATENAME);
                   },
                   "MoveToPublic"}}});
    t.push_back(
        {"IOPCItemMgt",
         {{"AddItems with blobs and a bad item",
           [](Server& s) {
               // The two items cover both shapes of the nested data: the first has an access path
               // and a 3-byte blob, the second a null path and no blob. In the record
               // path|Dev.T1|1|5|3|2 the numbers are the active flag, client handle, blob size and
               // requested type, VT_I2.
               BYTE blob[3] = {1, 2, 3};
               OPCITEMDEF defs[2] = {
                   {const_cast<LPWSTR>(u"path"), const_cast<LPWSTR>(u"Dev.T1"), TRUE, 5, 3, blob,
                    VT_I2, 0},
                   {nullptr, const_cast<LPWSTR>(u"bad"), FALSE, 6, 0, nullptr, VT_EMPTY, 0}};
               OPCITEMRESULT* r = nullptr;
               HRESULT* e = nullptr;
               EXPECT_EQ(s.As<IOPCItemMgt>()->AddItems(2, defs, &r, &e), S_FALSE);
               EXPECT_EQ(r[0].hServer, 105u);
               EXPECT_EQ(r[0].vtCanonicalDataType, VT_I2);
               EXPECT_EQ(r[0].dwAccessRights, 3u);
               // The size is asserted before the blob is read. The first returned byte is 3 while
               // the first byte sent was 1, so the reply carries data from the server and not the
               // client's own buffer.
               ASSERT_EQ(r[0].dwBlobSize, 3u);
               EXPECT_EQ(r[0].pBlob[0], 3);
               EXPECT_EQ(r[1].hServer, 0u);
               EXPECT_EQ(r[1].vtCanonicalDataType, VT_R8);
               EXPECT_EQ(r[1].pBlob, nullptr);
               EXPECT_EQ(Errors(e, 2), "0," + std::to_string(OPC_E_UNKNOWNITEMID));
               // The blob is a separate allocation inside the result and goes before the array
               // that holds its address. The second result has a null blob, as checked above.
               CoTaskMemFree(r[0].pBlob);
               CoTaskMemFree(r);
               CoTaskMemFree(e);
           },
           "AddItems [path|Dev.T1|1|5|3|2,null|bad|0|6|0|0]"},
          {"ValidateItems",
           [](Server& s) {
               // The number after the item's brackets in the record, 1, is the separate BOOL
               // argument TRUE. The last field inside them, 8, is the requested type VT_BSTR.
               OPCITEMDEF def = {
                   nullptr, const_cast<LPWSTR>(u"Dev.T2"), TRUE, 9, 0, nullptr, VT_BSTR, 0};
               OPCITEMRESULT* r = nullptr;
               HRESULT* e = nullptr;
               EXPECT_EQ(s.As<IOPCItemMgt>()->ValidateItems(1, &def, TRUE, &r, &e), S_OK);
               EXPECT_EQ(r[0].vtCanonicalDataType, VT_BSTR);
               CoTaskMemFree(r);
               CoTaskMemFree(e);
           },
           "ValidateItems [null|Dev.T2|1|9|0|8] 1"},
          {"RemoveItems",
           [](Server& s) {
               // The recorder refuses handle 0. In this and the other handle tests the error must
               // sit at the index of that handle, while its neighbours succeed and the call
               // returns S_FALSE.
               OPCHANDLE h[3] = {1, 0, 3};
               HRESULT* e = nullptr;
               EXPECT_EQ(s.As<IOPCItemMgt>()->RemoveItems(3, h, &e), S_FALSE);
               EXPECT_EQ(Errors(e, 3), "0," + std::to_string(OPC_E_INVALIDHANDLE) + ",0");
               CoTaskMemFree(e);
           },
           "RemoveItems [1,0,3]"},
          {"SetActiveState",
           [](Server& s) {
               OPCHANDLE h[1] = {8};
               HRESULT* e = nullptr;
               EXPECT_EQ(s.As<IOPCItemMgt>()->SetActiveState(1, h, TRUE, &e), S_OK);
               CoTaskMemFree(e);
           },
           "SetActiveState [8] 1"},
          {"SetClientHandles",
           [](Server& s) {
               // Two arrays share one count. Their values do not overlap, so exchanging them or
               // losing an element would change the record.
               OPCHANDLE h[2] = {8, 9}, c[2] = {80, 90};
               HRESULT* e = nullptr;
               EXPECT_EQ(s.As<IOPCItemMgt>()->SetClientHandles(2, h, c, &e), S_OK);
               CoTaskMemFree(e);
           },
           "SetClientHandles [8,9] [80,90]"},
          {"SetDatatypes",
           [](Server& s) {
               OPCHANDLE h[2] = {8, 9};
               // The second type combines the array flag with an element type: 0x2000 + 18 is 8192
               // + 18, which the record shows as 8210. Types are 16 bits wide, so these elements
               // are packed closer than the handles.
               VARTYPE vt[2] = {VT_R4, VT_ARRAY | VT_UI2};
               HRESULT* e = nullptr;
               EXPECT_EQ(s.As<IOPCItemMgt>()->SetDatatypes(2, h, vt, &e), S_OK);
               CoTaskMemFree(e);
           },
           "SetDatatypes [8,9] [4,8210]"},
          {"CreateEnumerator",
           [](Server& s) {
               ComPtr<IUnknown> e;
               EXPECT_EQ(s.As<IOPCItemMgt>()->CreateEnumerator(IID_IEnumOPCItemAttributes, e.put()),
                         S_OK);
               EXPECT_TRUE(e);
           },
           "CreateEnumerator " + GuidToString(IID_IEnumOPCItemAttributes)}}});
    t.push_back({"IEnumOPCItemAttributes",
                 {{"Next until the end",
                   [](Server& s) {
                       ComPtr<IUnknown> unk;
                       s.As<IOPCItemMgt>()->CreateEnumerator(IID_IEnumOPCItemAttributes, unk.put());
                       ComPtr<IEnumOPCItemAttributes> e;
                       unk->QueryInterface(IID_IEnumOPCItemAttributes, e.put_void());
                       // The whole array is allocated for the caller here, unlike
                       // IEnumUnknown::Next, which fills an array the caller provides. Five
                       // entries are requested and two exist, so the result is S_FALSE.
                       OPCITEMATTRIBUTES* a = nullptr;
                       ULONG got = 0;
                       EXPECT_EQ(e->Next(5, &a, &got), S_FALSE);
                       ASSERT_EQ(got, 2u);
                       EXPECT_EQ(a[0].szAccessPath, nullptr);
                       EXPECT_EQ(U8(a[0].szItemID), "Dev.T1");
                       EXPECT_EQ(a[0].vtCanonicalDataType, VT_BOOL);
                       EXPECT_EQ(U8(a[1].szAccessPath), "path");
                       EXPECT_EQ(a[1].bActive, 1);
                       EXPECT_EQ(a[1].hClient, 101u);
                       EXPECT_EQ(a[1].hServer, 201u);
                       EXPECT_EQ(a[1].dwAccessRights, 3u);
                       ASSERT_EQ(a[1].dwBlobSize, 3u);
                       EXPECT_EQ(a[1].pBlob[2], 3);
                       EXPECT_EQ(a[1].vtCanonicalDataType, VT_R4);
                       EXPECT_EQ(a[1].dwEUType, OPC_ANALOG);
                       // Everything an entry points to is released before the array itself. Null
                       // members, such as the first entry's access path, need no test, because
                       // CoTaskMemFree accepts null. The engineering unit VARIANT may own memory
                       // too and is cleared.
                       for (ULONG i = 0; i < got; ++i) {
                           CoTaskMemFree(a[i].szAccessPath);
                           CoTaskMemFree(a[i].szItemID);
                           CoTaskMemFree(a[i].pBlob);
                           VariantClear(&a[i].vEUInfo);
                       }
                       CoTaskMemFree(a);
                   },
                   "Next 5"},
                  {"Skip, Reset, Clone",
                   [](Server& s) {
                       // The recording object offers the enumerator interface directly, so no
                       // CreateEnumerator call is needed. Of the three calls made, the expected
                       // record names just the last, Clone.
                       ComPtr<IEnumOPCItemAttributes> e = s.As<IEnumOPCItemAttributes>();
                       EXPECT_EQ(e->Skip(4), S_FALSE);
                       EXPECT_EQ(e->Reset(), S_OK);
                       ComPtr<IEnumOPCItemAttributes> c;
                       EXPECT_EQ(e->Clone(c.put()), E_NOTIMPL);
                   },
                   "Clone"}}});
    t.push_back({"IOPCSyncIO",
                 {{"Read of every kind of value",
                   [](Server& s) {
                       // Each handle selects another kind of reply: 2 gives a double, 3 a string,
                       // 4 an array and 0 an error with an empty value. The text 8194:[-1,0,32767]
                       // is 0x2000 + 2, an array of VT_I2, with values that would show a lost
                       // sign.
                       OPCHANDLE h[4] = {2, 0, 3, 4};
                       OPCITEMSTATE* v = nullptr;
                       HRESULT* e = nullptr;
                       EXPECT_EQ(s.As<IOPCSyncIO>()->Read(OPC_DS_DEVICE, 4, h, &v, &e), S_FALSE);
                       EXPECT_EQ(v[0].hClient, 3u);
                       EXPECT_EQ(v[0].ftTimeStamp.dwLowDateTime, 2u);
                       EXPECT_EQ(v[0].ftTimeStamp.dwHighDateTime, 7u);
                       EXPECT_EQ(v[0].wQuality, 0xC0);
                       EXPECT_EQ(VariantText(v[0].vDataValue), "5:3.000000");
                       EXPECT_EQ(VariantText(v[1].vDataValue), "0:");
                       EXPECT_EQ(VariantText(v[2].vDataValue), "8:three");
                       EXPECT_EQ(VariantText(v[3].vDataValue), "8194:[-1,0,32767]");
                       EXPECT_EQ(Errors(e, 4), "0," + std::to_string(OPC_E_INVALIDHANDLE) + ",0,0");
                       // The values may own strings or arrays, so each is cleared before the block
                       // of item states is freed.
                       for (int i = 0; i < 4; ++i)
                           VariantClear(&v[i].vDataValue);
                       CoTaskMemFree(v);
                       CoTaskMemFree(e);
                   },
                   "SyncRead 2 [2,0,3,4]"},
                  {"Write of every scalar type, strings and arrays",
                   [](Server& s) {
                       // Several values lie beyond the signed range of their width, such as 250
                       // for one byte, 60000 for two and 4000000000 for four. Reading one as
                       // signed would change its text in the record.
                       std::vector<VARIANT> v = {
                           Var(VT_I1, -5),        Var(VT_UI1, 250),   Var(VT_I2, -300),
                           Var(VT_UI2, 60000),    Var(VT_I4, -70000), Var(VT_UI4, 4000000000.0),
                           Var(VT_R4, 0.5),       Var(VT_R8, -2.25),  Var(VT_BOOL, 1),
                           Var(VT_DATE, 45000.5), Var(VT_EMPTY, 0)};
                       VARIANT str;
                       VariantInit(&str);
                       str.vt = VT_BSTR;
                       str.bstrVal = SysAllocString(u"\u6e29\u5ea6");
                       v.push_back(str);
                       VARIANT arr;
                       VariantInit(&arr);
                       arr.vt = VT_ARRAY | VT_BSTR;
                       // The lower bound is 1, so the valid indexes are 1 and 2, as used below.
                       // The bounds have to travel with the array along with its elements.
                       arr.parray = SafeArrayCreateVector(VT_BSTR, 1, 2);
                       LONG i1 = 1, i2 = 2;
                       BSTR a = SysAllocString(u"a"), b = SysAllocString(u"");
                       SafeArrayPutElement(arr.parray, &i1, a);
                       SafeArrayPutElement(arr.parray, &i2, b);
                       // SafeArrayPutElement stores a copy of a BSTR, so the originals remain the
                       // caller's and are freed here.
                       SysFreeString(a);
                       SysFreeString(b);
                       // This copies the VARIANT structure but not the array behind it. From here
                       // on the vector's entry is the owner, so arr, like str above, must not be
                       // cleared separately. The loop after the call clears each entry once.
                       v.push_back(arr);
                       // One handle for each value: 11 scalars, the string and the array make the
                       // 13 ones in the expected record.
                       std::vector<OPCHANDLE> h(v.size(), 1);
                       HRESULT* e = nullptr;
                       EXPECT_EQ(s.As<IOPCSyncIO>()->Write(static_cast<DWORD>(v.size()), h.data(),
                                                           v.data(), &e),
                                 S_OK);
                       CoTaskMemFree(e);
                       for (auto& x : v)
                           VariantClear(&x);
                   },
                   "SyncWrite [1,1,1,1,1,1,1,1,1,1,1,1,1] [16:-5,17:250,2:-300,18:60000,3:-70000,"
                   "19:4000000000,4:0.500000,5:-2.250000,11:-1,7:45000.500000,0:,8:\u6e29\u5ea6,"
                   "8200:[a,]]"}}});
    t.push_back({"IOPCAsyncIO",
                 {{"Read",
                   [](Server& s) {
                       // The first argument, 3, is the connection, and the 1 after it in the
                       // record is OPC_DS_CACHE. Read, Write and Refresh are expected to return
                       // 11, 12 and 13, so a reply that reached the wrong call would be noticed.
                       OPCHANDLE h[2] = {1, 0};
                       DWORD trans = 0;
                       HRESULT* e = nullptr;
                       EXPECT_EQ(s.As<IOPCAsyncIO>()->Read(3, OPC_DS_CACHE, 2, h, &trans, &e),
                                 S_FALSE);
                       EXPECT_EQ(trans, 11u);
                       EXPECT_EQ(Errors(e, 2), "0," + std::to_string(OPC_E_INVALIDHANDLE));
                       CoTaskMemFree(e);
                   },
                   "AsyncRead 3 1 [1,0]"},
                  {"Write",
                   [](Server& s) {
                       OPCHANDLE h[1] = {4};
                       VARIANT v = Var(VT_R8, 1.25);
                       DWORD trans = 0;
                       HRESULT* e = nullptr;
                       EXPECT_EQ(s.As<IOPCAsyncIO>()->Write(3, 1, h, &v, &trans, &e), S_OK);
                       EXPECT_EQ(trans, 12u);
                       CoTaskMemFree(e);
                   },
                   "AsyncWrite 3 [4] [5:1.250000]"},
                  {"Refresh",
                   [](Server& s) {
                       DWORD trans = 0;
                       EXPECT_EQ(s.As<IOPCAsyncIO>()->Refresh(2, OPC_DS_DEVICE, &trans), S_OK);
                       EXPECT_EQ(trans, 13u);
                   },
                   "Refresh 2 2"},
                  {"Cancel", [](Server& s) { EXPECT_EQ(s.As<IOPCAsyncIO>()->Cancel(13), E_FAIL); },
                   "Cancel 13"}}});
    t.push_back(
        {"IOPCAsyncIO2",
         {{"Read",
           [](Server& s) {
               // The cancel ids are tied to both the method and the transaction: Read with 7 gives
               // 107, Write with 8 gives 208 and Refresh2 with 9 gives 309. The id and the
               // transaction number therefore cannot be confused.
               OPCHANDLE h[1] = {5};
               DWORD cancel = 0;
               HRESULT* e = nullptr;
               EXPECT_EQ(s.As<IOPCAsyncIO2>()->Read(1, h, 7, &cancel, &e), S_OK);
               EXPECT_EQ(cancel, 107u);
               CoTaskMemFree(e);
           },
           "Read2 [5] 7"},
          {"Write",
           [](Server& s) {
               OPCHANDLE h[2] = {5, 0};
               // The false boolean appears as 11:0 in the record. Its handle is 0, so it is the
               // write that fails, while the first one succeeds.
               VARIANT v[2] = {Var(VT_I2, 3), Var(VT_BOOL, 0)};
               DWORD cancel = 0;
               HRESULT* e = nullptr;
               EXPECT_EQ(s.As<IOPCAsyncIO2>()->Write(2, h, v, 8, &cancel, &e), S_FALSE);
               EXPECT_EQ(cancel, 208u);
               EXPECT_EQ(Errors(e, 2), "0," + std::to_string(OPC_E_INVALIDHANDLE));
               CoTaskMemFree(e);
           },
           "Write2 [5,0] [2:3,11:0] 8"},
          {"Refresh2",
           [](Server& s) {
               DWORD cancel = 0;
               EXPECT_EQ(s.As<IOPCAsyncIO2>()->Refresh2(OPC_DS_CACHE, 9, &cancel), S_OK);
               EXPECT_EQ(cancel, 309u);
           },
           "Refresh2 1 9"},
          {"Cancel2", [](Server& s) { EXPECT_EQ(s.As<IOPCAsyncIO2>()->Cancel2(309), S_OK); },
           "Cancel2 309"},
          {"SetEnable and GetEnable",
           [](Server& s) {
               auto p = s.As<IOPCAsyncIO2>();
               EXPECT_EQ(p->SetEnable(FALSE), S_OK);
               // Starts as TRUE so that the FALSE checked below must have been written by the
               // call.
               BOOL enabled = TRUE;
               EXPECT_EQ(p->GetEnable(&enabled), S_OK);
               EXPECT_EQ(enabled, FALSE);
           },
           "GetEnable"}}});
    t.push_back({"IOPCDataCallback",
                 {{"every callback with its arguments",
                   [](Server& s) {
                       ComPtr<IConnectionPointContainer> cpc = s.As<IConnectionPointContainer>();
                       ComPtr<IConnectionPoint> cp;
                       ASSERT_EQ(cpc->FindConnectionPoint(IID_IOPCDataCallback, cp.put()), S_OK);
                       auto sink = MakeComObject<DataCallback>();
                       DWORD cookie = 0;
                       // The first moment the server gets hold of the sink is this call, and the
                       // log is compared right after it. The callbacks therefore have to be
                       // finished before Advise returns, which means this process must serve
                       // incoming calls while its own call is still waiting.
                       ASSERT_EQ(cp->Advise(sink.Get(), &cookie), S_OK);
                       EXPECT_EQ(cookie, 42u);
                       // The arguments differ between the callbacks so that exchanged parameters
                       // show up: the change has quality result 0 and error result 1, the read has
                       // 1 and 0. Transactions run from 1 for the change and 3 for the read to 4
                       // and 5 for the write and the cancel.
                       EXPECT_EQ(sink->log, "change 1 2 0 1 5=2:7/192/1.2/0 6=8:x/24/3.4/" +
                                                std::to_string(E_FAIL) +
                                                ";read 3 2 1 0 6=8:x/24/3.4/" +
                                                std::to_string(E_FAIL) + ";write 4 2 1 5/0 6/" +
                                                std::to_string(E_FAIL) + ";cancel 5 2;");
                       EXPECT_EQ(cp->Unadvise(cookie), S_OK);
                   },
                   "Unadvise 42"}}});
    t.push_back({"IOPCShutdown",
                 {{"ShutdownRequest with a reason and with none",
                   [](Server& s) {
                       ComPtr<IConnectionPoint> cp;
                       ASSERT_EQ(s.As<IConnectionPointContainer>()->FindConnectionPoint(
                                     IID_IOPCShutdown, cp.put()),
                                 S_OK);
                       // The sink is a local object that the server calls back through a proxy.
                       // Both calls must have arrived by the time Advise returns, and the null
                       // reason must arrive as null.
                       auto sink = MakeComObject<Shutdown>();
                       DWORD cookie = 0;
                       ASSERT_EQ(cp->Advise(sink.Get(), &cookie), S_OK);
                       EXPECT_EQ(sink->log, "[bye][null]");
                   },
                   ""}}});
    t.push_back(
        {"IOPCServerList",
         {{"EnumClassesOfCategories",
           [](Server& s) {
               // The second category list has a count of 0 and a null pointer, which the record
               // shows as null. The enumerator then has one class, so a second Next returns
               // S_FALSE.
               CATID impl[2] = {CLSID_Listed, IID_IOPCServer};
               ComPtr<IEnumGUID> e;
               EXPECT_EQ(
                   s.As<IOPCServerList>()->EnumClassesOfCategories(2, impl, 0, nullptr, e.put()),
                   S_OK);
               GUID g{};
               ULONG got = 0;
               ASSERT_EQ(e->Next(1, &g, &got), S_OK);
               EXPECT_EQ(g, CLSID_Listed);
               EXPECT_EQ(e->Next(1, &g, &got), S_FALSE);
           },
           "EnumClassesOfCategories [" + GuidToString(CLSID_Listed) + "," +
               GuidToString(IID_IOPCServer) + "] null"},
          {"GetClassDetails",
           [](Server& s) {
               LPOLESTR progId = nullptr, userType = nullptr;
               EXPECT_EQ(s.As<IOPCServerList>()->GetClassDetails(CLSID_Listed, &progId, &userType),
                         S_OK);
               EXPECT_EQ(U8(progId), "Listed.Server.1");
               EXPECT_EQ(U8(userType), "Listed server");
               CoTaskMemFree(progId);
               CoTaskMemFree(userType);
           },
           "GetClassDetails " + GuidToString(CLSID_Listed)},
          {"CLSIDFromProgID",
           [](Server& s) {
               // Makes a successful lookup and then a failing one. The record is that of the
               // second, which shows that the failing call did reach the object.
               CLSID c{};
               EXPECT_EQ(s.As<IOPCServerList>()->CLSIDFromProgID(u"Listed.Server.1", &c), S_OK);
               EXPECT_EQ(c, CLSID_Listed);
               EXPECT_EQ(s.As<IOPCServerList>()->CLSIDFromProgID(u"Nope", &c), CO_E_CLASSSTRING);
           },
           "CLSIDFromProgID Nope"}}});
    return t;
}

class OpcInterface : public ::testing::TestWithParam<InterfaceTable> {};

// Each table gets a server of its own, but its rows share it and run in order, so anything a row
// changes in the server is still there for the next one. The trace adds the row's name to a
// failure, including one raised inside its lambda.
TEST_P(OpcInterface, CallsPassEveryArgumentAndResult) {
    Server server;
    ASSERT_TRUE(server.object);
    for (const Row& row : GetParam().rows) {
        SCOPED_TRACE(row.what);
        row.call(server);
        if (!row.record.empty())
            EXPECT_EQ(server.LastRecord(), row.record);
    }
}

// The last argument names each test after its interface, giving for example
// Remoting/OpcInterface.CallsPassEveryArgumentAndResult/IOPCServer.
INSTANTIATE_TEST_SUITE_P(Remoting, OpcInterface, ::testing::ValuesIn(Tables()),
                         [](const auto& info) { return info.param.name; });

// This is Win32 error 1783 (0x6F7) in HRESULT form, with the failure bit and facility 7 in the
// upper half. The literal does not fit a signed 32-bit number, hence the cast.
constexpr HRESULT kBadStubData = static_cast<HRESULT>(0x800706F7);  // RPC_X_BAD_STUB_DATA

// Resident memory of a process in kB, from /proc/<pid>/status.
long ResidentKb(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // Looking for the label at position 0 alone makes rfind a prefix test. std::stol then skips
    // the blanks and stops before the unit. If the process is gone or has no such line, the result
    // is -1, which the check on the first measurement rejects.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

TEST(RemotingValues, AnArrayWithAnUnknownTypeFlagIsRefusedAndLeaksNothing) {
    // A peer's write of 1 MB arrays whose type word also carries VT_VECTOR or a reserved bit:
    // the stub refuses each as bad data and keeps no part of it.
    Server server;
    ASSERT_TRUE(server.object);
    auto io = server.As<IOPCSyncIO>();
    int pid = 0;
    // Takes the first id in the file as the process to measure. A failed read leaves 0, which the
    // next line catches, so the test does not go on to measure a process that does not exist.
    std::ifstream(server.pidFile) >> pid;
    ASSERT_GT(pid, 0);
    constexpr ULONG kElements = 256 * 1024;  // 1 MB of VT_I4
    constexpr int kWrites = 16;
    // Builds a proper VT_I4 array and sends it under the given type word, so just the tag is false
    // and the data can be filled and destroyed normally. The last call of the test passes the true
    // type through the same path and expects success.
    auto writeMalformed = [&](VARTYPE vt) {
        VARIANT v;
        VariantInit(&v);
        v.vt = vt;
        v.parray = SafeArrayCreateVector(VT_I4, 0, kElements);
        LONG* data = nullptr;
        SafeArrayAccessData(v.parray, reinterpret_cast<void**>(&data));
        for (ULONG i = 0; i < kElements; ++i)
            data[i] = static_cast<LONG>(i);
        SafeArrayUnaccessData(v.parray);
        OPCHANDLE h = 1;
        HRESULT* errors = nullptr;
        HRESULT hr = io->Write(1, &h, &v, &errors);
        CoTaskMemFree(errors);
        // Destroys the array directly. VariantClear goes by the type word, and with an invalid one
        // it would refuse and leave the 1 MB allocated in this process.
        SafeArrayDestroy(v.parray);
        return hr;
    };
    // One refused write comes before the first measurement, so buffers that the server allocates
    // once for messages of this size count towards the starting value and not as growth.
    EXPECT_EQ(writeMalformed(VT_ARRAY | VT_I4 | 0x1000), kBadStubData);
    long before = ResidentKb(pid);
    ASSERT_GT(before, 0);
    for (int i = 0; i < kWrites; ++i) {
        // Alternates the two flags over the 16 writes, eight of each: an even i gives 0x8000 +
        // 0x2000 + 3 = 0xA003, an odd one 0x1000 + 0x2000 + 3 = 0x3003.
        VARTYPE vt = (i % 2 ? 0x1000 : 0x8000) | VT_ARRAY | VT_I4;
        EXPECT_EQ(writeMalformed(vt), kBadStubData) << std::hex << vt;
    }
    // Keeping each array would add about 16 MB over the 16 writes. The limit of 4 MB below lies
    // well under that and still leaves room for ordinary movement in the server's heap.
    long grown = ResidentKb(pid) - before;
#ifndef __SANITIZE_ADDRESS__
    // Under AddressSanitizer freed blocks wait in its quarantine, so the resident size grows
    // without a leak; there the leak checker at the server's exit does this check instead.
    EXPECT_LT(grown, 4 * 1024) << "kB kept after " << kWrites << " writes of 1 MB";
#endif
    // Stores the figure in the gtest report in all builds, including those where the limit above
    // is not compiled in.
    RecordProperty("ResidentGrowthKb", std::to_string(grown));
    std::printf("resident growth after %d malformed 1 MB writes: %ld kB\n", kWrites, grown);
    // A proper array still goes through.
    EXPECT_EQ(writeMalformed(VT_ARRAY | VT_I4), S_OK);
}

}  // namespace
