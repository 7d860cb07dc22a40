// Address-space browsing and item properties of a connection, in process.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/toolkit/com/opc_test_client.h"
#include "toolkit/com/address_space.h"

using namespace txtest;

namespace {

// Next returns S_FALSE when it delivers fewer strings than asked, so the strings are taken before
// the result is tested. Five names come as four with S_OK, then one with S_FALSE. The caller owns
// each string and frees it.
std::vector<std::u16string> Drain(IEnumString* e) {
    std::vector<std::u16string> out;
    LPOLESTR s[4];
    for (;;) {
        ULONG n = 0;
        HRESULT hr = e->Next(4, s, &n);
        for (ULONG i = 0; i < n; ++i) {
            out.emplace_back(s[i]);
            CoTaskMemFree(s[i]);
        }
        if (hr != S_OK) {
            break;
        }
    }
    return out;
}

// Gives each test a server of its own, whose browse position starts at the root. The address space
// behind it is shared by the process through TK(), so the change flag has to be taken before and
// after each test.
class BrowseTest : public ToolkitTest {
protected:
    void SetUp() override {
        ToolkitTest::SetUp();
        // Drop a change flag an earlier test may have left.
        TK().db.TakeAddressSpaceChanged();
        server = MakeServer();
        browse = server.Query<IOPCBrowseServerAddressSpace>();
        // A fatal failure in SetUp makes gtest skip the test body, so tests use browse without
        // checking it.
        ASSERT_TRUE(browse);
    }
    void TearDown() override {
        // The interfaces are released before the base class cleans up. The change flag is taken
        // last, so that a change made during that cleanup does not reach the next test.
        browse = nullptr;
        server = nullptr;
        ToolkitTest::TearDown();
        TK().db.TakeAddressSpaceChanged();
    }
    static tx::Toolkit& TK() { return tx::TK(); }
    // A failed call and an empty result both come back as an empty list; a test that must tell
    // them apart passes `result`.
    std::vector<std::u16string> Browse(OPCBROWSETYPE kind, const char16_t* filter = u"",
                                       VARTYPE vt = VT_EMPTY, DWORD rights = 0,
                                       HRESULT* result = nullptr) {
        ComPtr<IEnumString> e;
        HRESULT hr = browse->BrowseOPCItemIDs(kind, filter, vt, rights, e.put());
        if (result) {
            *result = hr;
        }
        return e ? Drain(e.Get()) : std::vector<std::u16string>{};
    }
    std::u16string ItemId(const char16_t* name, HRESULT* result = nullptr) {
        // GetItemID takes a writable string, hence the copy. With id starting as null, a failed
        // call yields an empty string and CoTaskMemFree has nothing to do.
        std::u16string n(name);
        LPWSTR id = nullptr;
        HRESULT hr = browse->GetItemID(n.data(), &id);
        if (result) {
            *result = hr;
        }
        std::u16string out = id ? id : u"";
        CoTaskMemFree(id);
        return out;
    }
    ComPtr<IOPCServer> server;
    ComPtr<IOPCBrowseServerAddressSpace> browse;
};

using V = std::vector<std::u16string>;

// Global because the trace callback receives only the text and no context pointer.
std::vector<std::u16string> g_traces;
void RecordTrace(LPCWSTR text) {
    g_traces.emplace_back(text);
}

TEST_F(BrowseTest, PositionsAndTheThreeKinds) {
    // The root holds the leaf top and the branches A and C; A holds x and the branch B, which
    // holds y. A.B.y is the one tag that is not writable, and C.z the one string.
    MakeTag(u"A.x", I4(1));
    MakeTag(u"A.B.y", R8(2.5), FALSE);
    MakeTag(u"C.z", Str(u"q"));
    MakeTag(u"top", I4(3));

    OPCNAMESPACETYPE ns{};
    EXPECT_EQ(S_OK, browse->QueryOrganization(&ns));
    EXPECT_EQ(OPC_NS_HIERARCHIAL, ns);
    EXPECT_EQ(E_INVALIDARG, browse->QueryOrganization(nullptr));

    HRESULT hr;
    EXPECT_EQ((V{u"A", u"C"}), Browse(OPC_BRANCH));
    EXPECT_EQ((V{u"top"}), Browse(OPC_LEAF));
    // The flat walk lists the leaves of a level before it enters the branches, so top comes first
    // although it was created last.
    EXPECT_EQ((V{u"top", u"A.x", u"A.B.y", u"C.z"}), Browse(OPC_FLAT));
    // Filters of the flat walk: type, rights, name against the full name.
    EXPECT_EQ((V{u"top", u"A.x", u"A.B.y", u"C.z"}), Browse(OPC_FLAT, u"", VT_EMPTY, OPC_READABLE));
    EXPECT_EQ((V{u"top", u"A.x", u"C.z"}), Browse(OPC_FLAT, u"", VT_EMPTY, OPC_WRITEABLE));
    // The type filter is not a test for equal types: the R8 tag A.B.y passes VT_I4, while the
    // string C.z is dropped.
    EXPECT_EQ((V{u"top", u"A.x", u"A.B.y"}), Browse(OPC_FLAT, u"", VT_I4));
    EXPECT_EQ((V{u"A.x", u"A.B.y"}), Browse(OPC_FLAT, u"A.*"));
    // Finding no match is reported as S_FALSE, which is still a success code.
    Browse(OPC_LEAF, u"nothing*", VT_EMPTY, 0, &hr);
    EXPECT_EQ(S_FALSE, hr);

    // Moving up from the root is E_FAIL, while a missing or unknown name is E_INVALIDARG. None of
    // these failures moves the position, since the step down to A below still starts at the root.
    EXPECT_EQ(E_FAIL, browse->ChangeBrowsePosition(OPC_BROWSE_UP, u""));
    EXPECT_EQ(E_INVALIDARG, browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, u""));
    EXPECT_EQ(E_INVALIDARG, browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, u"Nope"));
    EXPECT_EQ(E_INVALIDARG, browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, nullptr));
    EXPECT_EQ(S_OK, browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, u"A"));
    EXPECT_EQ((V{u"x"}), Browse(OPC_LEAF));
    EXPECT_EQ((V{u"A.x", u"A.B.y"}), Browse(OPC_FLAT));  // from the position, not the root
    EXPECT_EQ(E_INVALIDARG, browse->ChangeBrowsePosition(OPC_BROWSE_UP, u"x"));
    // OPC_BROWSE_TO takes the full path from the root, so it works although the position is A.
    EXPECT_EQ(S_OK, browse->ChangeBrowsePosition(OPC_BROWSE_TO, u"A.B"));
    EXPECT_EQ((V{u"y"}), Browse(OPC_LEAF));
    g_traces.clear();
    EnableIfEventMsgNofity(RecordTrace);
    EXPECT_EQ(u"A.B.y", ItemId(u"y"));
    EnableIfEventMsgNofity(nullptr);
    // One trace per level walked while the name is built (A, then B).
    EXPECT_EQ(2, std::count(g_traces.begin(), g_traces.end(),
                            std::u16string(u"IOPCBrowseServerAddressSpace::GenerateItemID")));
    // An empty name asks for the position itself; at the root the answer is "Root", as checked
    // further down.
    EXPECT_EQ(u"A.B", ItemId(u""));
    EXPECT_EQ(u"C.z", ItemId(u"C.z"));  // a tag elsewhere, fully qualified
    EXPECT_EQ(u"", ItemId(u"unknown", &hr));
    EXPECT_EQ(E_INVALIDARG, hr);
    // A failed jump leaves the position at A.B: the step up that follows lands on A, whose only
    // branch is B.
    EXPECT_EQ(E_INVALIDARG, browse->ChangeBrowsePosition(OPC_BROWSE_TO, u"A.Q"));
    EXPECT_EQ(S_OK, browse->ChangeBrowsePosition(OPC_BROWSE_UP, u""));
    EXPECT_EQ((V{u"B"}), Browse(OPC_BRANCH));
    EXPECT_EQ(S_OK, browse->ChangeBrowsePosition(OPC_BROWSE_TO, u""));
    EXPECT_EQ(u"Root", ItemId(u""));
    EXPECT_EQ(u"top", ItemId(u"top"));
    EXPECT_EQ(u"A", ItemId(u"A"));

    // The bogus pointer shows that the call clears its output even when it returns E_NOTIMPL. It
    // is compared but never dereferenced.
    LPENUMSTRING e = reinterpret_cast<LPENUMSTRING>(1);
    EXPECT_EQ(E_NOTIMPL, browse->BrowseAccessPaths(u"top", &e));
    EXPECT_EQ(nullptr, e);
    EXPECT_EQ(E_INVALIDARG, browse->BrowseAccessPaths(u"", &e));
}

TEST_F(BrowseTest, PruningReportsTheChangeOnceAndEnumeratorsStayValid) {
    // P.keep holds the branch P in place when P.Q goes, so that moving down to P can succeed
    // later.
    DWORD x = MakeTag(u"P.Q.x", I4(1));
    MakeTag(u"P.keep", I4(1));
    ASSERT_EQ(S_OK, browse->ChangeBrowsePosition(OPC_BROWSE_TO, u"P.Q"));
    ComPtr<IEnumString> e;
    // This enumerator is created while P.Q.x exists, and it is read only after the tag has been
    // removed.
    ASSERT_EQ(S_OK, browse->BrowseOPCItemIDs(OPC_LEAF, u"", VT_EMPTY, 0, e.put()));

    // Another client at the root.
    auto other = MakeServer();
    auto otherBrowse = other.Query<IOPCBrowseServerAddressSpace>();

    ASSERT_EQ(S_OK, RemoveTag(x, TRUE));  // P.Q is pruned
    ComPtr<IEnumString> e2;
    // The first browsing call of any client sees the change; the root is no descendant.
    EXPECT_EQ(OPC_E_ASERROR, otherBrowse->BrowseOPCItemIDs(OPC_BRANCH, u"", VT_EMPTY, 0, e2.put()));
    EXPECT_EQ(S_OK, otherBrowse->BrowseOPCItemIDs(OPC_BRANCH, u"", VT_EMPTY, 0, e2.put()));
    // This client's position is gone: it learns it once and is back at the root.
    EXPECT_EQ(OPC_E_ASERROR, browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, u"P"));
    EXPECT_EQ(S_OK, browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, u"P"));
    // The enumerator kept its names.
    EXPECT_EQ((V{u"x"}), Drain(e.Get()));
    ComPtr<IEnumString> clone;
    ASSERT_EQ(S_OK, e->Clone(clone.put()));
    EXPECT_EQ(V{}, Drain(clone.Get()));  // gathered anew: nothing there now
    EXPECT_EQ(S_OK, e->Reset());
    // Reset returns to the single name, so skipping five runs past the end and gives S_FALSE.
    EXPECT_EQ(S_FALSE, e->Skip(5));
    LPOLESTR s = nullptr;
    // By the COM rule the count pointer may be null only when exactly one element is requested.
    EXPECT_EQ(E_INVALIDARG, e->Next(2, &s, nullptr));
}

// ? stands for one character, # for one digit and [!A-C] for one character outside the range.
// T?nk* rejects Tnk because ? uses up the n, leaving k to be compared with n. A set without its
// closing bracket, or a range without its end as in [a-], matches nothing.
TEST(Wildcards, Examples) {
    struct Case {
        const char16_t* name;
        const char16_t* filter;
        bool caseSensitive;
        bool match;
    } cases[] = {
        {u"Tank1", u"T?nk*", true, true},
        {u"Tonka", u"T?nk*", true, true},
        {u"Tnk", u"T?nk*", true, false},
        {u"Delta", u"[!A-C]*", true, true},
        {u"Beta", u"[!A-C]*", true, false},
        {u"42", u"##", true, true},
        {u"4a", u"##", true, false},
        {u"421", u"##", true, false},
        {u"abc", u"[abc", true, false},
        {u"a", u"[a-]", true, false},
        {u"b", u"[a-c]", true, true},
        {u"tank", u"TANK", false, true},
        {u"tank", u"TANK", true, false},
        {u"x", u"*", true, true},
        {u"", u"*", true, true},
        {u"aXbXc", u"*X*X?", true, true},
        {u"ab", u"a*b*", true, true},
        {u"q", u"[!q]", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.match, tx::WildcardMatch(c.name, c.filter, c.caseSensitive))
            << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
    }
    // Many stars against a long name that never matches end in linear time.
    std::u16string name(5000, u'a');
    // The name has no b, so the match must fail. A matcher that retried every position of every
    // star would need a huge number of steps to find that out.
    EXPECT_FALSE(tx::WildcardMatch(name, u"*a*a*a*a*a*a*a*a*a*a*b", true));
}

TEST_F(BrowseTest, LeafFilterThroughTheInterface) {
    for (const char16_t* n : {u"Tank1", u"Tonka", u"Tnk", u"12", u"Alpha"}) {
        MakeTag(n, I4(0));
    }
    EXPECT_EQ((V{u"Tank1", u"Tonka"}), Browse(OPC_LEAF, u"T?nk*"));
    // Only Alpha begins with a letter from A to C. The digit in 12 is outside the range too, so
    // that name passes.
    EXPECT_EQ((V{u"Tank1", u"Tonka", u"Tnk", u"12"}), Browse(OPC_LEAF, u"[!A-C]*"));
    EXPECT_EQ((V{u"12"}), Browse(OPC_LEAF, u"##"));
}

TEST_F(BrowseTest, ItemProperties) {
    FILETIME ts{};
    // The third field is the day of the week, which the conversion ignores; the time is 5 March
    // 2024, 10:20:30.456. The milliseconds are there for the rounding check below.
    SYSTEMTIME st{2024, 3, 0, 5, 10, 20, 30, 456};
    SystemTimeToFileTime(&st, &ts);
    Var v = R8(1.5);
    DWORD h = 0;
    ASSERT_EQ(S_OK, CreateTagWithTimeStamp(u"Prop.t", v.get(), OPC_QUALITY_GOOD, &ts, TRUE, 0, &h));
    tags_.push_back(h);
    auto props = server.Query<IOPCItemProperties>();
    ASSERT_TRUE(props);

    DWORD count = 0;
    DWORD* ids = nullptr;
    LPWSTR* texts = nullptr;
    VARTYPE* types = nullptr;
    ASSERT_EQ(S_OK, props->QueryAvailableProperties(const_cast<LPWSTR>(u"Prop.t"), &count, &ids,
                                                    &texts, &types));
    // The ids run from 1 to 6, so index i describes property i + 1: types[1] belongs to the value
    // (2) and types[3] to the timestamp (4).
    ASSERT_EQ(6u, count);
    EXPECT_EQ(std::u16string(u"Item Canonical DataType"), texts[0]);
    EXPECT_EQ(std::u16string(u"Server Scan Rate"), texts[5]);
    EXPECT_EQ(VT_R8, types[1]);
    EXPECT_EQ(VT_DATE, types[3]);
    for (DWORD i = 0; i < count; ++i) {
        EXPECT_EQ(i + 1, ids[i]);
        // Each text is an allocation of its own, in addition to the three arrays freed below.
        CoTaskMemFree(texts[i]);
    }
    CoTaskMemFree(ids);
    CoTaskMemFree(texts);
    CoTaskMemFree(types);
    // "t" is only the last part of the name; an item must be given by its full id.
    EXPECT_EQ(OPC_E_UNKNOWNITEMID, props->QueryAvailableProperties(const_cast<LPWSTR>(u"t"), &count,
                                                                   &ids, &texts, &types));
    EXPECT_EQ(E_INVALIDARG, props->QueryAvailableProperties(const_cast<LPWSTR>(u""), &count, &ids,
                                                            &texts, &types));

    // Ids 2 and 4 exist and 7 does not, so the call as a whole gives S_FALSE and the errors array
    // tells which entry failed.
    DWORD want[3] = {2, 4, 7};
    VARIANT* values = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(S_FALSE,
              props->GetItemProperties(const_cast<LPWSTR>(u"Prop.t"), 3, want, &values, &errors));
    EXPECT_EQ(S_OK, errors[0]);
    EXPECT_EQ(VT_R8, values[0].vt);
    EXPECT_EQ(1.5, values[0].dblVal);
    EXPECT_EQ(S_OK, errors[1]);
    EXPECT_EQ(VT_DATE, values[1].vt);
    // Local time, whole seconds.
    FILETIME local;
    FileTimeToLocalFileTime(&ts, &local);
    SYSTEMTIME ls;
    FileTimeToSystemTime(&local, &ls);
    // The expected time drops the 456 ms: 30.456 seconds becomes 30.
    ls.wMilliseconds = 0;
    DATE expected = 0;
    SystemTimeToVariantTime(&ls, &expected);
    EXPECT_DOUBLE_EQ(expected, values[1].date);
    EXPECT_EQ(OPC_E_INVALID_PID, errors[2]);
    EXPECT_EQ(VT_EMPTY, values[2].vt);
    for (int i = 0; i < 3; ++i) {
        VariantClear(&values[i]);
    }
    CoTaskMemFree(values);
    CoTaskMemFree(errors);

    DWORD rest[4] = {1, 3, 5, 6};
    ASSERT_EQ(S_OK,
              props->GetItemProperties(const_cast<LPWSTR>(u"Prop.t"), 4, rest, &values, &errors));
    EXPECT_EQ(VT_I2, values[0].vt);
    // Property 1 carries the tag's type as a number: the variant itself is VT_I2 and its content
    // is VT_R8, that is 5.
    EXPECT_EQ(VT_R8, values[0].iVal);
    EXPECT_EQ(OPC_QUALITY_GOOD, values[1].iVal);
    EXPECT_EQ(OPC_READABLE | OPC_WRITEABLE, values[2].lVal);
    EXPECT_EQ(VT_R4, values[3].vt);
    EXPECT_EQ(100.0f, values[3].fltVal);
    // These variants hold plain numbers, so the array is freed without VariantClear.
    CoTaskMemFree(values);
    CoTaskMemFree(errors);

    LPWSTR* newIds = nullptr;
    // The first two entries of want are used again. Properties 2 and 4 have values but no item ids
    // of their own, so each entry fails while the call returns S_FALSE.
    ASSERT_EQ(S_FALSE,
              props->LookupItemIDs(const_cast<LPWSTR>(u"Prop.t"), 2, want, &newIds, &errors));
    EXPECT_EQ(nullptr, newIds[0]);
    EXPECT_EQ(OPC_E_INVALID_PID, errors[0]);
    EXPECT_EQ(OPC_E_INVALID_PID, errors[1]);
    CoTaskMemFree(newIds);
    CoTaskMemFree(errors);
    // An unknown item fails the whole call instead of single entries.
    EXPECT_EQ(OPC_E_UNKNOWNITEMID,
              props->LookupItemIDs(const_cast<LPWSTR>(u"Prop.u"), 2, want, &newIds, &errors));
}

}  // namespace
