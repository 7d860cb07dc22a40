// The toolkit's tag exports and tag database: names, branches, pruning, the case rule, updates,
// reads, settings, error texts and date conversions.
#include <gtest/gtest.h>

#include <thread>

#include "tests/toolkit/com/opc_test_client.h"

using namespace txtest;

namespace {

// Looks among the direct children only and compares names exactly, whatever SetCaseSensitivity
// says. b must not be null, so in a nested call the inner branch has to exist.
tx::Branch* Child(tx::Branch* b, std::u16string_view name) {
    for (tx::Branch* c = b->firstChild(); c; c = c->nextSibling()) {
        if (c->name() == name) {
            return c;
        }
    }
    return nullptr;
}

// Lists the tags directly in b, in the order the branch links them. Sub-branches are left out,
// which lets a test tell a tag B from a branch B.
std::vector<std::u16string> TagNames(tx::Branch* b) {
    std::vector<std::u16string> out;
    for (tx::Tag* t = b->firstTag(); t; t = t->nextSibling()) {
        out.push_back(t->name());
    }
    return out;
}

// Does not look at the type, so the result means something only while the tag holds a VT_I4.
// EXPECT is used because ASSERT cannot leave a function that returns a value.
LONG ReadI4(DWORD h) {
    Var v;
    EXPECT_EQ(S_OK, ReadTag(h, v.get()));
    return v.v.lVal;
}

// Adds nothing to the base fixture; it gives these tests a suite name of their own. A test that
// removes its MakeTag tags itself also empties tags_, and one that calls CreateTag directly either
// adds the handle there or removes the tag.
class TagDatabaseTest : public ToolkitTest {};

TEST_F(TagDatabaseTest, CreateBuildsBranchesAndKeepsTagsAndBranchesApart) {
    auto* root = tx::TK().db.root();
    DWORD abc = MakeTag(u"A.B.C", I4(1));
    ASSERT_NE(0u, abc);
    tx::Branch* a = Child(root, u"A");
    ASSERT_NE(nullptr, a);
    tx::Branch* b = Child(a, u"B");
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(std::vector<std::u16string>{u"C"}, TagNames(b));

    // Starts as a non-zero number, so the check for 0 shows that a refused creation clears the
    // handle.
    DWORD dup = 12345;
    Var v = I4(2);
    EXPECT_EQ(E_FAIL, CreateTag(u"A.B.C", v.get(), OPC_QUALITY_GOOD, TRUE, 0, &dup));
    EXPECT_EQ(0u, dup);

    // A tag B in branch A beside the branch B.
    DWORD ab = MakeTag(u"A.B", I4(3));
    ASSERT_NE(0u, ab);
    EXPECT_EQ(std::vector<std::u16string>{u"B"}, TagNames(a));
    // Still 1: neither the refused duplicate, which carried 2, nor the tag A.B touched this value.
    EXPECT_EQ(1, ReadI4(abc));
    EXPECT_EQ(3, ReadI4(ab));

    // A plain name lands directly under the root.
    DWORD top = MakeTag(u"Solo", I4(4));
    ASSERT_NE(0u, top);
    EXPECT_EQ(root, tx::TK().db.FromHandle(top)->parent());
    // The full name is put together again from the branches and the leaf.
    EXPECT_EQ(u"A.B.C", tx::TK().db.FullName(tx::TK().db.FromHandle(abc)));
}

TEST_F(TagDatabaseTest, CreateRejectsInvalidArguments) {
    Var v = I4(1);
    FILETIME ts{1, 2};
    // Every one of these names has an empty part somewhere: the whole name, the start, the end or
    // between two delimiters. h is set to 99 each time to show that it is cleared.
    for (const char16_t* name : {u"", u".A", u"A.", u"A..B", u"..", u"."}) {
        DWORD h = 99;
        EXPECT_EQ(E_INVALIDARG, CreateTag(name, v.get(), OPC_QUALITY_GOOD, TRUE, 0, &h))
            << std::string(name, name + std::char_traits<char16_t>::length(name));
        EXPECT_EQ(0u, h);
    }
    DWORD h = 99;
    EXPECT_EQ(E_INVALIDARG, CreateTag(nullptr, v.get(), OPC_QUALITY_GOOD, TRUE, 0, &h));
    EXPECT_EQ(0u, h);
    h = 99;
    EXPECT_EQ(E_INVALIDARG, CreateTag(u"Ok.Name", nullptr, OPC_QUALITY_GOOD, TRUE, 0, &h));
    EXPECT_EQ(0u, h);
    // With nowhere to put the handle the call must fail, or it would leave a tag nobody can
    // address.
    EXPECT_EQ(E_INVALIDARG, CreateTag(u"Ok.Name", v.get(), OPC_QUALITY_GOOD, TRUE, 0, nullptr));
    h = 99;
    EXPECT_EQ(E_INVALIDARG,
              CreateTagWithTimeStamp(u"Ok.Name", v.get(), OPC_QUALITY_GOOD, nullptr, TRUE, 0, &h));
    EXPECT_EQ(0u, h);
    // None of the rejected calls left a branch behind.
    EXPECT_EQ(nullptr, Child(tx::TK().db.root(), u"Ok"));

    // The same name is accepted once all arguments are valid, so the refusals above were not about
    // the name.
    ASSERT_EQ(S_OK,
              CreateTagWithTimeStamp(u"Ok.Name", v.get(), OPC_QUALITY_GOOD, &ts, FALSE, 5, &h));
    // This tag was not made through MakeTag, so its handle is added by hand.
    tags_.push_back(h);
    WORD q = 0;
    FILETIME got{};
    Var out;
    ASSERT_EQ(S_OK, ReadTagWithTimeStamp(h, out.get(), &q, &got));
    EXPECT_EQ(1u, got.dwLowDateTime);
    EXPECT_EQ(2u, got.dwHighDateTime);
    EXPECT_EQ(OPC_QUALITY_GOOD, q);
}

// Switches the rule back and forth with tags already in place: names must be looked up by the rule
// in force at the time, not the one the tag was created under.
TEST_F(TagDatabaseTest, CaseRule) {
    Var v = I4(1);
    DWORD h = 0;
    SetCaseSensitivity(FALSE);
    DWORD tank = MakeTag(u"Tank.Level", I4(10));
    EXPECT_EQ(E_FAIL, CreateTag(u"TANK.LEVEL", v.get(), OPC_QUALITY_GOOD, TRUE, 0, &h));
    // Differs from Tank.Level only in its branch, so an update meant for one that reached the
    // other would show.
    DWORD bank = MakeTag(u"Bank.Level", I4(20));
    EXPECT_NE(tank, bank);
    Var upd = I4(11);
    EXPECT_EQ(S_OK, UpdateTagByName(u"tank.LEVEL", upd.get(), OPC_QUALITY_GOOD));
    EXPECT_EQ(11, ReadI4(tank));
    EXPECT_EQ(20, ReadI4(bank));

    SetCaseSensitivity(TRUE);
    // Under the exact rule this spelling matches neither the branch nor the leaf of the existing
    // tag, and an update does not create one.
    EXPECT_EQ(E_INVALIDARG, UpdateTagByName(u"tank.LEVEL", upd.get(), OPC_QUALITY_GOOD));
    DWORD upper = MakeTag(u"TANK.LEVEL", I4(30));
    EXPECT_NE(tank, upper);
    EXPECT_EQ(11, ReadI4(tank));
    EXPECT_EQ(30, ReadI4(upper));
    // Back to insensitive: the first one created answers for both spellings.
    SetCaseSensitivity(FALSE);
    Var upd2 = I4(12);
    EXPECT_EQ(S_OK, UpdateTagByName(u"TANK.LEVEL", upd2.get(), OPC_QUALITY_GOOD));
    // Two tags now match the name, and the update must land on the older one.
    EXPECT_EQ(12, ReadI4(tank));
}

TEST_F(TagDatabaseTest, RemovePrunesEmptyBranchesAndSetsTheFlag) {
    auto& db = tx::TK().db;
    DWORD keep = MakeTag(u"P.Keep", I4(0));
    Var v = I4(1);
    DWORD h = 0;
    ASSERT_EQ(S_OK, CreateTag(u"P.Q.R.Only", v.get(), OPC_QUALITY_GOOD, TRUE, 0, &h));
    // Reading the flag also clears it. This call drops what the creations above have set, so the
    // later check sees only the removal.
    db.TakeAddressSpaceChanged();
    tx::Branch* q = Child(Child(db.root(), u"P"), u"Q");
    ASSERT_NE(nullptr, q);
    // The id is kept because q must not be used once its branch is pruned; BranchFromId answers
    // null for an id that is gone.
    const uint64_t qId = q->id();
    EXPECT_EQ(q, db.BranchFromId(qId));
    EXPECT_EQ(db.root(), db.BranchFromId(db.root()->id()));
    // Only was the last tag below P.Q, so R goes first, then Q. Pruning stops at P, which still
    // holds Keep.
    EXPECT_EQ(S_OK, RemoveTag(h, FALSE));
    EXPECT_TRUE(db.TakeAddressSpaceChanged());
    EXPECT_FALSE(db.TakeAddressSpaceChanged());
    EXPECT_EQ(nullptr, db.BranchFromId(qId));
    tx::Branch* p = Child(db.root(), u"P");
    ASSERT_NE(nullptr, p);  // still holds Keep
    EXPECT_EQ(nullptr, Child(p, u"Q"));

    EXPECT_EQ(S_OK, RemoveTag(keep, FALSE));
    // keep has just been removed, so its handle must not stay in the list.
    tags_.clear();
    EXPECT_EQ(nullptr, Child(db.root(), u"P"));
    EXPECT_TRUE(db.TakeAddressSpaceChanged());

    // A tag directly under the root: removing it prunes nothing, the root stays.
    DWORD top = MakeTag(u"TopOnly", I4(0));
    EXPECT_EQ(S_OK, RemoveTag(top, FALSE));
    tags_.clear();
    // The check before this block had cleared the flag, so false covers both steps, creating and
    // removing: no branch came or went.
    EXPECT_FALSE(db.TakeAddressSpaceChanged());
    EXPECT_EQ(nullptr, db.root()->parent());
}

TEST_F(TagDatabaseTest, Rename) {
    auto& db = tx::TK().db;
    DWORD x = MakeTag(u"RA.x", I4(5), TRUE, 77);
    DWORD other = MakeTag(u"RC.z", I4(6));
    db.TakeAddressSpaceChanged();

    // A tag does not clash with itself: renaming it to its present name succeeds and changes
    // nothing, so the flag stays clear.
    EXPECT_EQ(S_OK, RenameTag(x, u"RA.x"));
    EXPECT_FALSE(db.TakeAddressSpaceChanged());
    // The move builds RB and prunes RA, which has lost its only tag.
    EXPECT_EQ(S_OK, RenameTag(x, u"RB.y"));
    EXPECT_TRUE(db.TakeAddressSpaceChanged());
    EXPECT_EQ(nullptr, Child(db.root(), u"RA"));
    tx::Branch* rb = Child(db.root(), u"RB");
    ASSERT_NE(nullptr, rb);
    EXPECT_EQ(std::vector<std::u16string>{u"y"}, TagNames(rb));
    // Same handle and value under the new name.
    EXPECT_EQ(5, ReadI4(x));
    Var v = I4(8);
    EXPECT_EQ(S_OK, UpdateTagByName(u"RB.y", v.get(), OPC_QUALITY_GOOD));
    EXPECT_EQ(8, ReadI4(x));
    // The old name is free again and no longer leads to the tag.
    EXPECT_EQ(E_INVALIDARG, UpdateTagByName(u"RA.x", v.get(), OPC_QUALITY_GOOD));

    // A name in use is E_FAIL, while a malformed name, a null name or an unknown handle is
    // E_INVALIDARG. None of these may move x, which the last rename finds still in RB.
    EXPECT_EQ(E_FAIL, RenameTag(x, u"RC.z"));
    EXPECT_EQ(6, ReadI4(other));
    EXPECT_EQ(E_INVALIDARG, RenameTag(x, u"RC..z"));
    EXPECT_EQ(E_INVALIDARG, RenameTag(x, nullptr));
    EXPECT_EQ(E_INVALIDARG, RenameTag(0, u"Q.q"));
    // Within one branch only the leaf changes.
    EXPECT_EQ(S_OK, RenameTag(x, u"RB.w"));
    // rb is the pointer from before the rename. x was the only tag in RB, so this also shows that
    // the branch was not pruned and rebuilt on the way.
    EXPECT_EQ(std::vector<std::u16string>{u"w"}, TagNames(rb));
}

TEST_F(TagDatabaseTest, UpdateStoresTheValueAsGivenAndReadCopiesIt) {
    DWORD h = MakeTag(u"U.Tag", I4(1));
    Var s = Str(u"text");
    FILETIME ts{100, 200};
    // The tag was created with a number, yet the string is stored without conversion. Only the
    // value changes; the tag's declared type remains VT_I4, as checked below.
    EXPECT_EQ(S_OK, UpdateTagWithTimeStamp(h, s.get(), 0x18, &ts));
    Var out;
    WORD q = 0;
    FILETIME got{};
    ASSERT_EQ(S_OK, ReadTagWithTimeStamp(h, out.get(), &q, &got));
    ASSERT_EQ(VT_BSTR, out.vt());
    EXPECT_EQ(std::u16string(u"text"), out.v.bstrVal);
    // Different addresses mean that out can free its string without harming the caller's.
    EXPECT_NE(s.v.bstrVal, out.v.bstrVal);  // a copy
    EXPECT_EQ(0x18, q);
    EXPECT_EQ(100u, got.dwLowDateTime);
    EXPECT_EQ(VT_I4, tx::TK().db.FromHandle(h)->canonicalType());

    EXPECT_EQ(E_INVALIDARG, UpdateTag(h, nullptr, 0xC0));
    EXPECT_EQ(E_INVALIDARG, UpdateTagWithTimeStamp(h, s.get(), 0xC0, nullptr));
    EXPECT_EQ(E_INVALIDARG, UpdateTagByName(nullptr, s.get(), 0xC0));
    EXPECT_EQ(E_INVALIDARG, UpdateTagByName(u"", s.get(), 0xC0));
    EXPECT_EQ(E_INVALIDARG, UpdateTagWithTimeStampByName(u"U.Tag", s.get(), 0xC0, nullptr));
    // The call refused just before now passes; only the time stamp differs.
    EXPECT_EQ(S_OK, UpdateTagWithTimeStampByName(u"U.Tag", s.get(), 0xC0, &ts));
    EXPECT_EQ(E_INVALIDARG, ReadTag(h, nullptr));
    EXPECT_EQ(E_INVALIDARG, ReadTagWithTimeStamp(h, out.get(), nullptr, &got));
}

// The three settings come as pointers, and a null one leaves its setting alone. tag stays usable
// throughout, because the tag is changed in place.
TEST_F(TagDatabaseTest, SetTagInfoAndSuspend) {
    DWORD h = MakeTag(u"Info.Tag", Str(u"42"), FALSE, 1);
    auto* tag = tx::TK().db.FromHandle(h);
    EXPECT_EQ(tx::kAccessReadable, tag->accessRights());

    VARTYPE i4 = VT_I4;
    BOOL writable = TRUE;
    DWORD user = 9;
    EXPECT_EQ(S_OK, SetTagInfo(h, &i4, &writable, &user));
    EXPECT_EQ(VT_I4, tag->canonicalType());
    // The string "42" held by the cache was converted along with the type.
    EXPECT_EQ(42, ReadI4(h));
    // The read right the tag had, plus the write right just granted.
    EXPECT_EQ(3u, tag->accessRights());
    EXPECT_EQ(9u, tag->userData());

    // A value that does not convert is not kept under the new type: the cache holds the
    // type's zero with uncertain quality until the next update.
    Var abc = Str(u"abc");
    // Stored as a string even though the type is now VT_I4, so the next change of type has
    // something it cannot convert.
    UpdateTag(h, abc.get(), OPC_QUALITY_GOOD);
    VARTYPE r8 = VT_R8;
    EXPECT_EQ(S_OK, SetTagInfo(h, &r8, nullptr, nullptr));
    EXPECT_EQ(VT_R8, tag->canonicalType());
    Var out;
    WORD quality = 0;
    FILETIME stamp{};
    ReadTagWithTimeStamp(h, out.get(), &quality, &stamp);
    EXPECT_EQ(VT_R8, out.vt());
    EXPECT_EQ(0.0, out.v.dblVal);
    EXPECT_EQ(OPC_QUALITY_UNCERTAIN, quality);
    // The rights and the user data were passed as null this time and keep their values.
    EXPECT_EQ(3u, tag->accessRights());
    EXPECT_EQ(9u, tag->userData());
    // A type that holds a pointer is left empty rather than given a null one.
    Var again = Str(u"abc");
    UpdateTag(h, again.get(), OPC_QUALITY_GOOD);
    VARTYPE array = VT_ARRAY | VT_I4;
    EXPECT_EQ(S_OK, SetTagInfo(h, &array, nullptr, nullptr));
    Var empty;
    ReadTag(h, empty.get());
    EXPECT_EQ(VT_EMPTY, empty.vt());
    // Setting the type the tag has leaves a value of another type alone.
    Var seven = I4(7);
    UpdateTag(h, seven.get(), OPC_QUALITY_GOOD);
    EXPECT_EQ(S_OK, SetTagInfo(h, &array, nullptr, nullptr));
    EXPECT_EQ(7, ReadI4(h));

    // Suspending marks the tag but does not make UpdateTag fail.
    EXPECT_EQ(S_OK, SuspendTagUpdate(h, TRUE));
    EXPECT_TRUE(tag->suspended());
    Var v = I4(7);
    EXPECT_EQ(S_OK, UpdateTag(h, v.get(), OPC_QUALITY_GOOD));  // the cache still takes it
    EXPECT_EQ(7, ReadI4(h));
    EXPECT_EQ(S_OK, SuspendTagUpdate(h, FALSE));
    EXPECT_FALSE(tag->suspended());
}

TEST_F(TagDatabaseTest, RemovedHandleIsRejectedEverywhere) {
    Var v = I4(1);
    DWORD h = 0;
    // Made with CreateTag and removed at once, so the fixture's list never holds this handle.
    ASSERT_EQ(S_OK, CreateTag(u"Gone.Tag", v.get(), OPC_QUALITY_GOOD, TRUE, 0, &h));
    ASSERT_EQ(S_OK, RemoveTag(h, FALSE));
    FILETIME ts{};
    WORD q;
    VARTYPE vt = VT_R8;
    // A removed handle, zero and an arbitrary large number must all be refused in the same way by
    // each call.
    for (DWORD bad : {h, 0u, 0xFFFFFFF0u}) {
        EXPECT_EQ(E_INVALIDARG, RemoveTag(bad, TRUE));
        EXPECT_EQ(E_INVALIDARG, RenameTag(bad, u"New.Name"));
        EXPECT_EQ(E_INVALIDARG, SetTagInfo(bad, &vt, nullptr, nullptr));
        EXPECT_EQ(E_INVALIDARG, SuspendTagUpdate(bad, TRUE));
        // This call has no error code to return; false is its answer for an unknown handle.
        EXPECT_FALSE(IsTagInUse(bad));
        EXPECT_EQ(E_INVALIDARG, UpdateTag(bad, v.get(), 0xC0));
        EXPECT_EQ(E_INVALIDARG, UpdateTagWithTimeStamp(bad, v.get(), 0xC0, &ts));
        EXPECT_EQ(E_INVALIDARG, ReadTag(bad, v.get()));
        EXPECT_EQ(E_INVALIDARG, ReadTagWithTimeStamp(bad, v.get(), &q, &ts));
    }
    // The refused renames must not have built the branch for New.Name.
    EXPECT_EQ(nullptr, Child(tx::TK().db.root(), u"New"));
    // A new tag never gets the handle of the removed one.
    DWORD again = MakeTag(u"Gone.Tag", I4(2));
    // The name is the same but the handle is not, so someone still holding the old number cannot
    // reach the new tag by mistake.
    EXPECT_NE(h, again);
}

TEST_F(TagDatabaseTest, ServerRateAndDelimiterBounds) {
    EXPECT_EQ(S_OK, SetServerRate(250));
    // Just under the limit, as 10 is accepted below. A refused rate leaves the earlier 250 in
    // force.
    EXPECT_EQ(E_INVALIDARG, SetServerRate(9));
    EXPECT_EQ(250u, tx::TK().serverRate.load());
    EXPECT_EQ(S_OK, SetServerRate(10));
    EXPECT_EQ(10u, tx::TK().serverRate.load());

    // Letters and digits at both ends of their ranges, a character outside ASCII, and a number too
    // big for 16 bits. Cut to 16 bits, 0x10000 would become 0, so the range has to be checked
    // before narrowing.
    for (DWORD bad : {DWORD('a'), DWORD('Z'), DWORD('0'), DWORD('9'), DWORD(0x4E2D), 0x10000u}) {
        EXPECT_EQ(E_INVALIDARG, SetServerDelimiter(bad)) << bad;
        EXPECT_EQ(u'.', tx::TK().delimiter.load());
    }
    EXPECT_EQ(S_OK, SetServerDelimiter(u'\\'));
    EXPECT_EQ(S_OK, SetServerDelimiter(u'/'));
    // With / as delimiter the dot is an ordinary character: the branches are Dev and Grp, and the
    // leaf is T.x.
    DWORD h = MakeTag(u"Dev/Grp/T.x", I4(1));
    tx::Branch* dev = Child(tx::TK().db.root(), u"Dev");
    ASSERT_NE(nullptr, dev);
    ASSERT_NE(nullptr, Child(dev, u"Grp"));
    EXPECT_EQ(u"Dev/Grp/T.x", tx::TK().db.FullName(tx::TK().db.FromHandle(h)));
    Var v = I4(1);
    DWORD bad = 0;
    // The rule against empty name parts follows the current delimiter.
    EXPECT_EQ(E_INVALIDARG, CreateTag(u"/Lead", v.get(), OPC_QUALITY_GOOD, TRUE, 0, &bad));
}

TEST_F(TagDatabaseTest, ErrorStrings) {
    WCHAR buf[256];
    EXPECT_EQ(S_OK, GetErrorString(static_cast<HRESULT>(0xC0050002), buf, 256));
    EXPECT_EQ(std::u16string(
                  u"OPC_E_SUSPERR: The item is suspended in the server and you can't access it."),
              buf);
    EXPECT_EQ(S_OK, GetErrorString(E_INVALIDARG, buf, 256));
    // System texts are cut to 127 characters even though this buffer would hold more.
    EXPECT_EQ(GetSystemMessageText(E_INVALIDARG).substr(0, 127), std::u16string(buf));
    EXPECT_FALSE(std::u16string(buf).empty());
    EXPECT_EQ(S_OK, GetErrorString(static_cast<HRESULT>(0xC0FF1234), buf, 256));
    // An unknown code is shown twice, in hexadecimal and as the signed decimal of the same 32
    // bits.
    EXPECT_EQ(std::u16string(u"<unknown error: 0xC0FF1234 -1057025484>"), buf);

    // Truncated to bufferChars - 1 characters, always terminated.
    WCHAR small[12];
    // The filler makes a write past the stated size visible.
    std::fill(std::begin(small), std::end(small), u'#');
    // A size of 10 leaves 9 characters, OPC_E_SUS at positions 0 to 8, and the terminator at 9.
    // Position 10 must still hold the filler, although the array goes on.
    EXPECT_EQ(S_OK, GetErrorString(static_cast<HRESULT>(0xC0050002), small, 10));
    EXPECT_EQ(std::u16string(u"OPC_E_SUS"), small);
    EXPECT_EQ(u'#', small[10]);
    EXPECT_EQ(E_INVALIDARG, GetErrorString(E_FAIL, nullptr, 10));
    EXPECT_EQ(E_INVALIDARG, GetErrorString(E_FAIL, small, 0));
    // Room for the terminator alone is still a success and gives an empty string.
    EXPECT_EQ(S_OK, GetErrorString(E_FAIL, small, 1));
    EXPECT_EQ(u'\0', small[0]);
}

// Uses plain TEST, since nothing here works on tags.
TEST(ToolkitMisc, DateConversionsAndProductInfo) {
    // 2000-01-01 12:00:00 UTC.
    SYSTEMTIME st{2000, 1, 0, 1, 12, 0, 0, 0};
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    DATE d = 0;
    EXPECT_EQ(S_OK, ConvertFileTimeToVBDate1(&ft, &d));
    // A DATE counts days from 1899-12-30 with the time of day as fraction: 36526 days to
    // 2000-01-01, and .5 for noon. Binary floating point holds this value exactly, so the way back
    // can be compared to the tick.
    EXPECT_DOUBLE_EQ(36526.5, d);
    FILETIME back{};
    EXPECT_EQ(S_OK, ConvertVBDateToFileTime1(&d, &back));
    EXPECT_EQ(FileTimeToUInt64(ft), FileTimeToUInt64(back));
    EXPECT_EQ(E_INVALIDARG, ConvertFileTimeToVBDate1(nullptr, &d));
    EXPECT_EQ(E_INVALIDARG, ConvertFileTimeToVBDate1(&ft, nullptr));
    EXPECT_EQ(E_INVALIDARG, ConvertVBDateToFileTime1(nullptr, &back));
    EXPECT_EQ(E_INVALIDARG, ConvertVBDateToFileTime1(&d, nullptr));
    // A DATE before 1601 has no FILETIME: no success is reported for it.
    DATE old = -200000.0;
    // 200000 days are about 547 years, which puts this date near 1352, well before the first
    // moment a FILETIME can express.
    EXPECT_EQ(E_INVALIDARG, ConvertVBDateToFileTime1(&old, &back));

    ProductInfo info{};
    GetProductInfo(&info);
    EXPECT_EQ(std::u16string(u"TX_OPCSvr.dll"), info.fileName);
    EXPECT_EQ(2, info.majorVersion);
    EXPECT_EQ(1, info.minorVersion);
    EXPECT_EQ(std::u16string(u"TX OPC DA2.0 Server Quick Development Toolkit"), info.description);
    EXPECT_FALSE(IsEqualGUID(GUID_NULL, info.toolkitId));
    // Nothing to compare: the call only has to return when given no place to write.
    GetProductInfo(nullptr);
}

TEST_F(TagDatabaseTest, ConcurrentUpdatesAndTreeChanges) {
    std::vector<DWORD> hs;
    std::vector<std::u16string> names;
    for (int i = 0; i < 64; ++i) {
        // A letter and a digit keep the 64 names distinct: i = 30 gives E and 1, so Conc.TE1.
        names.push_back(u"Conc.T" + std::u16string(1, char16_t(u'A' + i % 26)) +
                        char16_t(u'0' + i / 26));
        hs.push_back(MakeTag(names.back().c_str(), I4(0)));
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        // t is captured by value because the loop variable changes while the thread runs. hs and
        // stop are shared by reference; hs is no longer modified once the threads start.
        threads.emplace_back([&, t] {
            Var v = I4(t);
            while (!stop) {
                for (DWORD h : hs) {
                    UpdateTag(h, v.get(), OPC_QUALITY_GOOD);
                }
            }
        });
    }
    for (int round = 0; round < 200; ++round) {
        Var v = I4(round);
        DWORD h = 0;
        // The temporary tag makes the tree grow and shrink in each round: Sub is built, emptied by
        // the rename in favour of Other, and Other goes with the removal.
        ASSERT_EQ(S_OK, CreateTag(u"Conc.Sub.Temp", v.get(), OPC_QUALITY_GOOD, TRUE, 0, &h));
        ASSERT_EQ(S_OK, RenameTag(h, u"Conc.Other.Temp"));
        // Meanwhile a tag the threads are updating is moved, on odd rounds into a branch of its
        // own. The last rename restores its listed name, which is needed because the index wraps:
        // round 64 picks tag 0 again.
        ASSERT_EQ(S_OK, RenameTag(hs[round % hs.size()], round % 2 ? u"Conc.Moved.X" : u"Conc.X"));
        ASSERT_EQ(S_OK, RenameTag(hs[round % hs.size()], u"Conc.Back"));
        ASSERT_EQ(S_OK, RenameTag(hs[round % hs.size()], names[round % hs.size()].c_str()));
        ASSERT_EQ(S_OK, RemoveTag(h, FALSE));
    }
    // Must be set before joining, since the threads loop until they see it.
    stop = true;
    for (auto& t : threads) {
        t.join();
    }
    // Renames keep handles, so each one must still lead to a readable tag holding a whole VT_I4
    // value.
    for (DWORD h : hs) {
        Var out;
        EXPECT_EQ(S_OK, ReadTag(h, out.get()));
        EXPECT_EQ(VT_I4, out.vt());
    }
}

}  // namespace

namespace {

TEST_F(TagDatabaseTest, HandleIndexThroughChurn) {
    // Many creations and removals: removed handles stay rejected, live ones keep their tags.
    std::vector<DWORD> live;
    std::vector<DWORD> dead;
    for (int round = 0; round < 4; ++round) {
        std::vector<DWORD> made;
        for (int i = 0; i < 3000; ++i) {
            // Copies the characters one by one into the wide string, which works because the name
            // is plain ASCII.
            std::string n = "Churn.R" + std::to_string(round) + ".T" + std::to_string(i);
            std::u16string name(n.begin(), n.end());
            Var v = I4(round * 10000 + i);
            DWORD h = 0;
            ASSERT_EQ(S_OK, CreateTag(name.c_str(), v.get(), OPC_QUALITY_GOOD, TRUE, 0, &h));
            made.push_back(h);
        }
        for (size_t i = 0; i < made.size(); ++i) {
            // Keeps 1000 of the 3000 tags and removes 2000 in every round, 4000 live and 8000 dead
            // in the end. The survivors lie scattered between removed handles when the next round
            // adds more.
            if (i % 3 == 0) {
                live.push_back(made[i]);
            } else {
                ASSERT_EQ(S_OK, RemoveTag(made[i], FALSE));
                dead.push_back(made[i]);
            }
        }
    }
    Var v;
    // Checked only after the last round, so a dead handle given out again by a later creation
    // would be caught.
    for (DWORD h : dead) {
        ASSERT_EQ(E_INVALIDARG, ReadTag(h, v.get()));
    }
    for (DWORD h : live) {
        ASSERT_EQ(S_OK, ReadTag(h, v.get()));
        auto* tag = tx::TK().db.FromHandle(h);
        ASSERT_NE(nullptr, tag);
        // Shows that the lookup found this very tag and not merely some live one.
        EXPECT_EQ(h, tag->handle());
    }
    // A lower bound, so tags from elsewhere in the database do not matter.
    EXPECT_GE(tx::TK().db.tagCount(), live.size());
    // These were made with CreateTag and are not in the fixture's list, so the test removes them
    // itself.
    for (DWORD h : live) {
        EXPECT_EQ(S_OK, RemoveTag(h, FALSE));
    }
}

}  // namespace
