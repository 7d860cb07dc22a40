// The component category manager over a temporary registry.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "opc/categories.h"
#include "platform/com/com.h"
#include "platform/registry/registry.h"
#include "tests/support/test_support.h"

namespace {

// {A1B2C3D4-0000-4000-8000-000000000001} and ...02, ...03: three classes.
constexpr CLSID kClassA = {0xA1B2C3D4, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};
// The three class IDs differ in the last byte alone, so a comparison that stopped short of the
// full sixteen bytes would mix them up.
constexpr CLSID kClassB = {0xA1B2C3D4, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 2}};
constexpr CLSID kClassC = {0xA1B2C3D4, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 3}};
// A category that classes may require: {A1B2C3D4-0000-4000-8000-0000000000FF}
constexpr CATID kCatSpecial = {0xA1B2C3D4, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0xFF}};

// Reads from the enumerator's current position to its end, two elements per call; it does not
// reset first. The batch is appended before hr is tested because the last, short batch arrives
// together with S_FALSE. Three elements come as 2 with S_OK, then 1 with S_FALSE; two elements
// come as 2 with S_OK, then 0 with S_FALSE.
std::vector<GUID> Drain(IEnumGUID* e) {
    std::vector<GUID> all;
    GUID batch[2];
    ULONG fetched = 0;
    HRESULT hr;
    do {
        hr = e->Next(2, batch, &fetched);
        all.insert(all.end(), batch, batch + fetched);
    } while (hr == S_OK);
    return all;
}

// Searches linearly and ignores position, so callers need not know the order in which the
// enumerator yields its elements.
bool Has(const std::vector<GUID>& list, REFGUID g) {
    return std::find(list.begin(), list.end(), g) != list.end();
}

CATEGORYINFO Info(REFCATID catid, LCID lcid, std::u16string_view text) {
    // Value-initialised, so whatever the copy below does not overwrite stays zero and terminates
    // the description.
    CATEGORYINFO info{};
    info.catid = catid;
    info.lcid = lcid;
    // At most 127 of the 128 units are filled, which keeps the last one as terminator. The
    // explicit size_t is needed because the two arguments differ in type.
    size_t n = std::min<size_t>(text.size(), 127);
    std::copy_n(text.data(), n, info.szDescription);
    return info;
}

class CategoriesTest : public ::testing::Test {
protected:
    // COM has to be initialised before the manager can be created. The ASSERT macros leave SetUp
    // at the first failure, so a later step never works on an empty reg_.
    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_PPV_ARGS(reg_.put())),
                  S_OK);
        // Both pointers lead to the same manager object, one interface for writing and one for
        // reading.
        ASSERT_EQ(reg_.As(&info_), S_OK);
    }
    // The interface pointers are emptied by hand because the members are destroyed after TearDown,
    // which would be too late: their Release has to run before CoUninitialize.
    void TearDown() override {
        reg_.Reset();
        info_.Reset();
        CoUninitialize();
    }

    // Declared first, so it is constructed before SetUp creates the manager and destroyed after
    // both pointers.
    tx::test::TempRegistry registry_;
    ComPtr<ICatRegister> reg_;
    ComPtr<ICatInformation> info_;
};

TEST_F(CategoriesTest, RegistersDescriptionsPerLocale) {
    // CATID_OPCDAServer20 appears twice with different locales, while CATID_OPCDAServer10 has text
    // for 0x400 alone; the lookups below depend on that difference.
    CATEGORYINFO infos[] = {Info(CATID_OPCDAServer10, 0x400, kOPCDAServer10Description),
                            Info(CATID_OPCDAServer20, 0x400, kOPCDAServer20Description),
                            Info(CATID_OPCDAServer20, 0x804, u"OPC 2.0 服务器")};
    ASSERT_EQ(reg_->RegisterCategories(3, infos), S_OK);

    std::u16string stored;
    // Reads the registry directly, past the manager, to pin the stored layout: the locale 0x400
    // becomes a value named "400", in hex without a prefix.
    EXPECT_EQ(RegGetString(HKEY_CLASSES_ROOT,
                           u"Component Categories\\{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}", u"400",
                           &stored),
              ERROR_SUCCESS);
    EXPECT_EQ(stored, u"OPC2.0");

    struct Case {
        CATID catid;
        LCID lcid;
        std::u16string expected;
    };
    const Case cases[] = {
        {CATID_OPCDAServer20, 0x804, u"OPC 2.0 服务器"},  // exact locale
        {CATID_OPCDAServer20, 0x400, u"OPC2.0"},
        {CATID_OPCDAServer10, 0x409, u"OPC1.0"},  // nearest available
    };
    for (const auto& c : cases) {
        LPWSTR desc = nullptr;
        // The returned text belongs to the caller, so it is copied into a string for the
        // comparison and then freed with CoTaskMemFree.
        ASSERT_EQ(info_->GetCategoryDesc(c.catid, c.lcid, &desc), S_OK);
        EXPECT_EQ(std::u16string(desc), c.expected);
        CoTaskMemFree(desc);
    }
    LPWSTR desc = nullptr;
    // kCatSpecial is not registered yet at this point; the same lookup succeeds further down, once
    // it is.
    EXPECT_EQ(info_->GetCategoryDesc(kCatSpecial, 0x409, &desc), CAT_E_CATIDNOEXIST);

    // Descriptions are cut to 127 characters.
    CATEGORYINFO longOne{};
    longOne.catid = kCatSpecial;
    longOne.lcid = 0x409;
    // Filled by hand because Info would leave a terminator. With all 128 units set, the expected
    // length of 127 shows that the manager does the cutting itself.
    std::fill_n(longOne.szDescription, 128, u'x');  // not even terminated
    ASSERT_EQ(reg_->RegisterCategories(1, &longOne), S_OK);
    ASSERT_EQ(info_->GetCategoryDesc(kCatSpecial, 0x409, &desc), S_OK);
    EXPECT_EQ(std::u16string(desc).size(), 127u);
    CoTaskMemFree(desc);

    ComPtr<IEnumCATEGORYINFO> all;
    ASSERT_EQ(info_->EnumCategories(0x409, all.put()), S_OK);
    CATEGORYINFO got[4];
    ULONG fetched = 0;
    // Four descriptions were registered but they belong to three categories, since the two locales
    // of CATID_OPCDAServer20 count once. Asking for four therefore ends in S_FALSE with three
    // fetched.
    EXPECT_EQ(all->Next(4, got, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 3u);

    CATID gone[] = {kCatSpecial};
    EXPECT_EQ(reg_->UnRegisterCategories(1, gone), S_OK);
    EXPECT_EQ(info_->GetCategoryDesc(kCatSpecial, 0x409, &desc), CAT_E_CATIDNOEXIST);
    EXPECT_EQ(reg_->UnRegisterCategories(1, gone), S_OK);  // already gone is fine
}

// Class A implements both categories, B implements DA 1.0 alone, and C implements both but also
// requires kCatSpecial. RegisterCategories is not called here: the class lists work without
// registered descriptions.
TEST_F(CategoriesTest, ClassesOfCategoriesFollowImplementedAndRequiredLists) {
    CATID da10[] = {CATID_OPCDAServer10};
    CATID both[] = {CATID_OPCDAServer10, CATID_OPCDAServer20};
    CATID special[] = {kCatSpecial};
    ASSERT_EQ(reg_->RegisterClassImplCategories(kClassA, 2, both), S_OK);
    ASSERT_EQ(reg_->RegisterClassImplCategories(kClassB, 1, da10), S_OK);
    ASSERT_EQ(reg_->RegisterClassImplCategories(kClassC, 2, both), S_OK);
    ASSERT_EQ(reg_->RegisterClassReqCategories(kClassC, 1, special), S_OK);
    // Registering twice changes nothing.
    ASSERT_EQ(reg_->RegisterClassImplCategories(kClassB, 1, da10), S_OK);

    struct Case {
        const char* name;
        std::vector<CATID> impl;
        // Kept apart from req because it is not always a count: kAny goes with an empty list.
        ULONG cRequired;
        std::vector<CATID> req;
        std::vector<CLSID> expected;
    };
    // The largest ULONG tells the manager to ignore what classes require. With a count of 0 class
    // C is left out, because its required kCatSpecial is not offered; with kAny it is included.
    const ULONG kAny = static_cast<ULONG>(-1);
    const Case cases[] = {
        {"DA 2.0, nothing required", {CATID_OPCDAServer20}, 0, {}, {kClassA}},
        {"DA 1.0, nothing required", {CATID_OPCDAServer10}, 0, {}, {kClassA, kClassB}},
        {"DA 1.0, requirements ignored",
         {CATID_OPCDAServer10},
         kAny,
         {},
         {kClassA, kClassB, kClassC}},
        {"DA 2.0, special allowed", {CATID_OPCDAServer20}, 1, {kCatSpecial}, {kClassA, kClassC}},
        {"unknown category", {kCatSpecial}, kAny, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ComPtr<IEnumGUID> e;
        ASSERT_EQ(info_->EnumClassesOfCategories(static_cast<ULONG>(c.impl.size()), c.impl.data(),
                                                 c.cRequired, c.req.data(), e.put()),
                  S_OK);
        std::vector<GUID> found = Drain(e.Get());
        // Equal size plus the presence of every expected ID, which are distinct within a row,
        // proves the two sets equal without fixing an order.
        EXPECT_EQ(found.size(), c.expected.size());
        for (const auto& clsid : c.expected)
            EXPECT_TRUE(Has(found, clsid)) << GuidToString(clsid);
    }

    // S_FALSE is a success code too, so these checks compare exact values; SUCCEEDED could not
    // tell yes from no.
    EXPECT_EQ(info_->IsClassOfCategories(kClassB, 1, da10, 0, nullptr), S_OK);
    CATID da20[] = {CATID_OPCDAServer20};
    EXPECT_EQ(info_->IsClassOfCategories(kClassB, 1, da20, 0, nullptr), S_FALSE);

    ComPtr<IEnumGUID> implemented;
    ASSERT_EQ(info_->EnumImplCategoriesOfClass(kClassA, implemented.put()), S_OK);
    std::vector<GUID> cats = Drain(implemented.Get());
    EXPECT_EQ(cats.size(), 2u);

    // Unregistering one category keeps the other; the last one takes the list key along.
    ASSERT_EQ(reg_->UnRegisterClassImplCategories(kClassA, 1, da10), S_OK);
    EXPECT_EQ(info_->IsClassOfCategories(kClassA, 1, da10, 0, nullptr), S_FALSE);
    EXPECT_EQ(info_->IsClassOfCategories(kClassA, 1, da20, 0, nullptr), S_OK);
    ASSERT_EQ(reg_->UnRegisterClassImplCategories(kClassA, 1, da20), S_OK);
    // The key is looked up directly because enumeration cannot show that it is gone: as the calls
    // below confirm, a class without the list still gives S_OK and an empty enumerator.
    tx::registry::KeyHolder key;
    EXPECT_EQ(
        RegOpenKeyEx(HKEY_CLASSES_ROOT,
                     (u"CLSID\\" + GuidToU16String(kClassA) + u"\\Implemented Categories").c_str(),
                     0, KEY_READ, key.put()),
        ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(reg_->UnRegisterClassImplCategories(kClassA, 1, da20), S_OK);  // nothing left
    ASSERT_EQ(info_->EnumImplCategoriesOfClass(kClassA, implemented.put()), S_OK);
    EXPECT_TRUE(Drain(implemented.Get()).empty());

    // The enumerator behaves like every other: clone, skip, reset.
    ComPtr<IEnumGUID> e;
    // Class A has lost its categories by now, so B and C remain. Skipping one leaves one for the
    // clone, and draining after Reset finds both again.
    ASSERT_EQ(info_->EnumClassesOfCategories(1, da10, kAny, nullptr, e.put()), S_OK);
    EXPECT_EQ(e->Skip(1), S_OK);
    ComPtr<IEnumGUID> clone;
    ASSERT_EQ(e->Clone(clone.put()), S_OK);
    EXPECT_EQ(Drain(clone.Get()).size(), 1u);
    EXPECT_EQ(e->Skip(5), S_FALSE);
    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(Drain(e.Get()).size(), 2u);

    // A count of one with a null array is refused.
    EXPECT_EQ(info_->EnumClassesOfCategories(1, nullptr, 0, nullptr, e.put()), E_INVALIDARG);
}

TEST_F(CategoriesTest, ReadOnlyRegistryGivesAccessDenied) {
    // A hive this process may not write: registration fails with the registry's error. The
    // check runs as an unprivileged user, since root writes read-only files.
    CATEGORYINFO info = Info(CATID_OPCDAServer10, 0x400, u"OPC1.0");
    ASSERT_EQ(reg_->RegisterCategories(1, &info), S_OK);  // creates the hive file
    std::string hive = tx::registry::HiveFolder(HKEY_CLASSES_ROOT);
    registry_.ShareWithOthers();
    // The first registration must come before this, while the hive can still be written. Write
    // permission is taken from the owner as well.
    ASSERT_EQ(system(("chmod -R a-w '" + hive + "'").c_str()), 0);
    // A plain pointer for the lambda to capture; reg_ keeps the reference for the whole call.
    ICatRegister* reg = reg_.Get();
    // The outcome travels back as a number, 0 for the expected error and 1 for anything else, and
    // is checked out here. The Win32 code 5 is expected wrapped as the HRESULT 0x80070005.
    auto result = tx::test::RunUnprivileged([reg] {
        CATID da10[] = {CATID_OPCDAServer10};
        return reg->RegisterClassImplCategories(kClassA, 1, da10) ==
                       HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)
                   ? 0
                   : 1;
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(system(("chmod -R u+w '" + hive + "'").c_str()), 0);
}

}  // namespace
