// The rules of the tag property sheet, the multi-copy dialog and the write-value dialog on a
// real document whose device's protocol definition has a read-only and a writable register.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/types/bstr.h"
#include "platform/types/codepage.h"
#include "server/app/server_strings.h"
#include "server/app/string_ids.h"
#include "server/files/protocol/protocol.h"
#include "server/model/doc.h"
#include "server/model/model.h"
#include "server/presenter/device_settings.h"
#include "server/presenter/driver_settings.h"
#include "server/presenter/num_field.h"
#include "server/presenter/tag_sheet.h"
#include "tests/support/test_support.h"

namespace {

// Shows nothing and answers each prompt with IDOK, so a refused edit cannot block a test. The
// string ids pile up in the order shown, which lets a test name the message it expects; the text
// and the flags are dropped.
class SilentPrompt : public Prompt {
public:
    int Show(UINT id, const std::string&, UINT) override {
        ids.push_back(id);
        return IDOK;
    }
    std::vector<UINT> ids;
};

// Gives each type the same frame: addresses from 1 to maxAddr, sub-addresses up to 15, and a
// hidden shift address of 1 to 2. Only the visibility of the sub-address and the address step
// differ per call. The clamping and opening values expected by the tests below come from these
// numbers, so a change here changes them too.
void AddType(RegisterDef& reg, const char* name, VARTYPE typeId, WORD length, bool sub,
             WORD maxAddr, BYTE incDelta = 1) {
    auto type = std::make_unique<DataTypeDef>();
    type->VT_Type = name;
    type->TypeID = typeId;
    type->DataLength = length;
    type->Addr.MinValue = 1;
    type->Addr.MaxValue = maxAddr;
    type->Addr.IncDelta = incDelta;
    type->SubAddr.Visible = sub;
    type->SubAddr.MaxValue = 15;
    type->ShiftAddr.Visible = FALSE;
    type->ShiftAddr.MinValue = 1;
    type->ShiftAddr.MaxValue = 2;
    reg.InsertDataType(type);
}

// "Coil" (read-only, BOOL) and "Holding" (writable: BSTR, R4 with a bit number, UI2 with an
// even address step).
ProtocolDefinition* SheetDefinition() {
    // The registry outlives a single test, while this function runs in each SetUp. Looking the
    // name up first means the definition is built and appended once and shared by the later tests,
    // so no test may alter it.
    if (ProtocolDefinition* known = ProtocolRegistry::Instance().Find("Sheet RTU"))
        return known;
    auto definition = std::make_unique<ProtocolDefinition>();
    definition->Name = "Sheet RTU";
    definition->DriverType = DRIVER_SERIAL;
    definition->BaudRates = {"9600"};
    definition->DataBits = {"8"};
    definition->StopBits = {"1"};
    definition->Paritys = {"None"};
    definition->FlowCtrls = {"None"};
    auto coil = std::make_unique<RegisterDef>();
    coil->RegName = "Coil";
    coil->RegID = 1;
    AddType(*coil, "VT_BOOL", VT_BOOL, 1, false, 100);
    auto holding = std::make_unique<RegisterDef>();
    holding->RegName = "Holding";
    holding->RegID = 4;
    holding->Writable = TRUE;
    AddType(*holding, "VT_BSTR", VT_BSTR, 10, false, 100);
    AddType(*holding, "VT_R4", VT_R4, 2, true, 100);
    AddType(*holding, "VT_UI2", VT_UI2, 1, false, 100, 2);
    // The insertion order is the register index in the form: Coil becomes 0 and Holding becomes 1.
    // SelectHolding and the opening-form test rely on it.
    definition->InsertRegister(coil);
    definition->InsertRegister(holding);
    return ProtocolRegistry::Instance().Append(std::move(definition));
}

// Gives each test a new document holding one serial driver and one device named "Plc". The driver
// is applied and made current before the device form is opened on the document. Only the protocol
// definition is carried over from test to test.
class TagSheetTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetProcessAnsiCodePage(CP_GBK);
        RegisterServerStrings();
        // TagTotal is global and not part of the document, so it is reset both before and after a
        // test; otherwise one test could start from what another left behind.
        TagTotal.Reset();
        protocol = SheetDefinition();
        doc = std::make_unique<CDoc>();
        // The document keeps a pointer to the prompt. The prompt is declared before doc and
        // TearDown drops the document early, so the pointer stays valid for as long as the
        // document lives.
        doc->SetPrompt(&prompt);
        profile = std::make_unique<tx::Profile>(u"Tarvex", u"Tarvex");
        SerialForm serial = SerialForm::ForNew(*protocol, *doc, *profile);
        doc->CurrentDriver = ApplySerial(*doc, *protocol, nullptr, serial, *profile);
        DeviceForm form = DeviceForm::ForNew(*doc, *profile);
        form.Name = "Plc";
        device = ApplyDevice(*doc, nullptr, form);
        ASSERT_NE(device, nullptr);
    }
    void TearDown() override {
        // The document goes before the reset, so whatever its destruction does to TagTotal is
        // wiped as well.
        doc.reset();
        TagTotal.Reset();
    }

    // A new tag made through the sheet with `edit` applied to its opening form.
    OTag* NewTag(const std::function<void(TagForm&)>& edit) {
        TagForm form = TagForm::ForNew(*device, *profile);
        edit(form);
        // A null tag asks for a new one instead of an edit. The result is null when the sheet is
        // refused, which is why callers assert on it before they use the tag.
        return ApplyTagSheet(*doc, nullptr, *device, form, true);
    }
    // Searches the types of the register selected at this moment, so the same name can have an
    // index under Holding and give -1 under Coil.
    static int IndexOf(const TagForm& form, const char* type) {
        for (size_t i = 0; i < form.DataTypes.size(); ++i)
            if (form.DataTypes[i]->VT_Type == type)
                return static_cast<int>(i);
        return -1;
    }
    // The register has to be chosen first, because that replaces form.DataTypes. Looked up while
    // Coil is still selected, "VT_R4" would not be found and the index would be -1.
    void SelectHolding(TagForm& form, const char* type) {
        form.SelectRegister(1);
        form.SelectDataType(IndexOf(form, type));
    }

    // Members are destroyed in reverse order, so the temporary registry outlives the profile that
    // is opened after it.
    tx::test::TempRegistry registry;
    std::unique_ptr<tx::Profile> profile;
    SilentPrompt prompt;
    ProtocolDefinition* protocol = nullptr;
    std::unique_ptr<CDoc> doc;
    ODevice* device = nullptr;
};

TEST_F(TagSheetTest, NewTagInAnEmptyGroupIsTag0WithTheFirstRegisterTypeAndTheMinimums) {
    TagForm form = TagForm::ForNew(*device, *profile);
    EXPECT_EQ(form.Name, "Tag0");
    ASSERT_EQ(form.Register, 0);
    EXPECT_EQ(form.Registers[0]->RegName, "Coil");
    ASSERT_EQ(form.DataType, 0);
    EXPECT_EQ(form.DataTypes[0]->VT_Type, "VT_BOOL");
    // The address and the shift address open at the minimum of 1 set in AddType. The sub-address
    // is given no minimum there and opens at 0.
    EXPECT_EQ(form.Addr, 1);
    EXPECT_EQ(form.SubAddr, 0);
    EXPECT_EQ(form.ShiftAddr, 1);
    EXPECT_EQ(form.Access, 0);  // the register is read-only
    EXPECT_FALSE(form.ByteCountVisible);
    EXPECT_FALSE(form.SimEnabled);
    // A new form counts as modified from the start, whereas one opened by ForTag does not. That is
    // why NewTag can apply its form directly, while the tests that edit an existing tag set
    // Modified themselves after assigning fields.
    EXPECT_TRUE(form.Modified);

    form.Access = 1;  // the user may still choose read and write
    OTag* tag = ApplyTagSheet(*doc, nullptr, *device, form, true);
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->Name(), "Tag0");
    EXPECT_TRUE(tag->Writable);
    EXPECT_EQ(tag->RegName, "Coil");
    EXPECT_EQ(tag->TypeID, VT_BOOL);
    // This compares pointers: the tag refers to the very definition object the form listed, so
    // that object must live at least as long as the tag.
    EXPECT_EQ(tag->DataTypeDefinition, form.DataTypes[0]);
    EXPECT_TRUE(doc->IsModified());
    // The suggested number moves on once Tag0 is taken.
    EXPECT_EQ(TagForm::ForNew(*device, *profile).Name, "Tag1");
}

TEST_F(TagSheetTest, ProfileChoosesPrefixRegisterAndSimulationOfANewTag) {
    profile->WriteString(u"Tag", u"DefaultName", u"AI");
    // The register name is matched without regard to case: "holding" selects the register named
    // "Holding". As that one is writable, Access opens at 1 instead of the 0 seen for Coil.
    profile->WriteString(u"Tag", u"RegName", u"holding");
    profile->WriteInt(u"Tag", u"SimulationType", 2);
    TagForm form = TagForm::ForNew(*device, *profile);
    EXPECT_EQ(form.Name, "AI0");
    EXPECT_EQ(form.Registers[static_cast<size_t>(form.Register)]->RegName, "Holding");
    EXPECT_EQ(form.Access, 1);
    EXPECT_EQ(form.SimType, 2);
}

TEST_F(TagSheetTest, ExistingTagOpensWithItsDefinitionsAndClampedAddresses) {
    OTag* tag = NewTag([&](TagForm& f) { SelectHolding(f, "VT_R4"); });
    ASSERT_NE(tag, nullptr);
    // The value is written straight into the tag because the sheet would not let it through.
    // ForTag then clamps 40 to 15 in the form alone, and that correction does not mark the form as
    // modified.
    tag->SubAddr = 40;  // above the rule's 15
    TagForm form = TagForm::ForTag(*tag);
    EXPECT_FALSE(form.Modified);
    EXPECT_EQ(form.DataTypes[static_cast<size_t>(form.DataType)]->VT_Type, "VT_R4");
    EXPECT_TRUE(form.SubAddrRule.Visible);
    EXPECT_EQ(form.SubAddr, 15);
    // A type without a visible sub-address hides it; its value stays as it was clamped.
    form.SelectDataType(IndexOf(form, "VT_UI2"));
    EXPECT_FALSE(form.SubAddrRule.Visible);
    EXPECT_EQ(form.SubAddr, 15);
    EXPECT_EQ(form.AddrRule.IncDelta, 2);
    // The field of an even step makes a typed 7 even when it loses the focus.
    NumField field{form.AddrRule.MinValue, form.AddrRule.MaxValue, NumDecimal, true};
    EXPECT_EQ(field.FocusOut(7), 6);
}

// Applying a sheet writes the whole form back, not just the field that was edited. ForTag
// therefore has to read mode, ranges and unit correctly from the tag, or changing a description
// would silently reset the scaling.
TEST_F(TagSheetTest, DescriptionOnlyEditKeepsScaling) {
    OTag* tag = NewTag([&](TagForm& f) {
        SelectHolding(f, "VT_UI2");
        f.ScalingMode = 1;
        f.MaxRawRange = 1000;
        f.MaxEngRange = 10;
        f.Unit = "bar";
    });
    ASSERT_NE(tag, nullptr);
    ASSERT_TRUE(tag->EnableProcessing);
    TagForm form = TagForm::ForTag(*tag);
    form.Description = "inlet pressure";
    form.Modified = true;
    ASSERT_EQ(ApplyTagSheet(*doc, tag, *device, form, true), tag);
    EXPECT_EQ(tag->Description, "inlet pressure");
    EXPECT_TRUE(tag->EnableProcessing);
    // Mode 1 is stored as processing switched on with Options 0, the pair that ScalingModeOf turns
    // back into 1 when the sheet is opened again.
    EXPECT_EQ(tag->Options, 0);
    EXPECT_EQ(tag->MaxRawRange, 1000);
    EXPECT_EQ(tag->MaxEngRange, 10);
    EXPECT_EQ(tag->Unit, "bar");
}

// A string's length belongs to the tag: the type's 10 is only the opening value, and 24 replaces
// it. The second round through ForTag and ApplyTagSheet shows that an edit does not fall back to
// 10. Mode 2 is requested as well, yet processing ends up off because the type is a string.
TEST_F(TagSheetTest, StringTagKeepsItsLengthAndOkClearsItsScaling) {
    OTag* tag = NewTag([&](TagForm& f) {
        SelectHolding(f, "VT_BSTR");
        EXPECT_TRUE(f.ByteCountVisible);
        EXPECT_EQ(f.ByteCount, 10);  // the data type's length for a new tag
        f.ByteCount = 24;
        f.ScalingMode = 2;
    });
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->DataLength, 24);
    EXPECT_FALSE(tag->EnableProcessing);
    TagForm form = TagForm::ForTag(*tag);
    EXPECT_EQ(form.ByteCount, 24);
    form.Description = "label";
    form.Modified = true;
    ASSERT_EQ(ApplyTagSheet(*doc, tag, *device, form, true), tag);
    EXPECT_EQ(tag->DataLength, 24);
}

TEST_F(TagSheetTest, ScalingModeFollowsProcessingAndOptions) {
    // With processing off the options do not matter, so even 128 gives mode 0. With processing on,
    // 127 and 128 lie on either side of the change from mode 1 to mode 2.
    EXPECT_EQ(ScalingModeOf(FALSE, 128), 0);
    EXPECT_EQ(ScalingModeOf(TRUE, 0), 1);
    EXPECT_EQ(ScalingModeOf(TRUE, 127), 1);
    EXPECT_EQ(ScalingModeOf(TRUE, 128), 2);
}

TEST_F(TagSheetTest, RefusedNameLeavesTheTagUnchanged) {
    // The first tag takes the name Tag0, so the second one opens as Tag1 and can then collide with
    // it.
    ASSERT_NE(NewTag([](TagForm&) {}), nullptr);
    OTag* tag = NewTag([](TagForm& f) { f.Description = "second"; });
    ASSERT_NE(tag, nullptr);
    TagForm form = TagForm::ForTag(*tag);
    // Names are compared without case, so "TAG0" clashes with "Tag0". The description is changed
    // in the same form to show that a refusal leaves no half-applied edit: neither field may reach
    // the tag.
    form.Name = "TAG0";
    form.Description = "changed";
    form.Modified = true;
    EXPECT_EQ(ApplyTagSheet(*doc, tag, *device, form, true), nullptr);
    EXPECT_EQ(tag->Name(), "Tag1");
    EXPECT_EQ(tag->Description, "second");
    EXPECT_EQ(prompt.ids.back(), IDS_TAG_NAME_DUP);
}

TEST_F(TagSheetTest, MultiCopyStepsTheAddressAndStopsAtTheHighest) {
    struct Case {
        WORD addr;
        int count;
        std::vector<WORD> addresses;
    };
    // The source's own address is not reused: from 10 the copies get 11, 12 and 13. From 98 they
    // get 99 and 100, and the third stays at 100, the type's maximum. The copies advance by 1
    // although the type's address step is 2.
    for (const Case& c :
         {Case{10, 3, {11, 12, 13}}, Case{100, 3, {100, 100, 100}}, Case{98, 3, {99, 100, 100}}}) {
        SCOPED_TRACE(c.addr);
        OTag* source = NewTag([&](TagForm& f) {
            f.Name = "AI1";
            SelectHolding(f, "VT_UI2");
            f.Addr = c.addr;
        });
        ASSERT_NE(source, nullptr);
        MultiCopyForm form = MultiCopyForm::ForTag(*source);
        EXPECT_EQ(form.Source, "AI1");
        EXPECT_EQ(form.Field, CopyField::Addr);
        EXPECT_EQ(form.StartOffset, c.addr);
        // The limit is the number of addresses left above the source, but at least 1: 10 gives 90,
        // 98 gives 2 and 100 gives 1. It belongs to the form; MultiCopy still makes all 3 copies
        // from 98.
        EXPECT_EQ(form.CountMax, std::max(1, 100 - c.addr));
        form.Count = c.count;
        EXPECT_EQ(MultiCopy(*doc, *device, *source, form), c.count);
        std::vector<WORD> addresses;
        // The copies continue the number at the end of the source's name, AI1 giving AI2 to AI4.
        // Searching by name collects the addresses in copy order, whatever order the device keeps
        // its tags in.
        for (const char* name : {"AI2", "AI3", "AI4"})
            for (OTag* tag : device->Tags())
                if (tag->Name() == name)
                    addresses.push_back(tag->Addr);
        EXPECT_EQ(addresses, c.addresses);
        // Emptying the device frees the names AI1 to AI4 for the next case. The pointers are first
        // copied into a vector of their own, because deleting changes the list they come from.
        doc->DeleteTags(std::vector<OTag*>(device->Tags().begin(), device->Tags().end()));
    }
}

TEST(WriteValueTest, TextsConvertByTheTagType) {
    struct Case {
        VARTYPE type;
        const char16_t* text;
        bool ok;
        double number;
    };
    // The expected -1 is VARIANT_TRUE seen as a number. "2" also gives -1, since a non-zero number
    // counts as true, and the words are accepted in either case. UI1 and DATE are refused even for
    // the plain text "1".
    for (const Case& c : {Case{VT_BOOL, u"true", true, -1}, Case{VT_BOOL, u"True", true, -1},
                          Case{VT_BOOL, u"2", true, -1}, Case{VT_BOOL, u"FALSE", true, 0},
                          Case{VT_BOOL, u"0", true, 0}, Case{VT_BOOL, u"abc", false, 0},
                          Case{VT_I2, u"-12", true, -12}, Case{VT_I4, u"70000", true, 70000},
                          Case{VT_UI2, u"65535", true, 65535}, Case{VT_UI4, u"x", false, 0},
                          Case{VT_R4, u"2.5", true, 2.5}, Case{VT_R8, u"-1e3", true, -1000},
                          Case{VT_UI1, u"1", false, 0}, Case{VT_DATE, u"1", false, 0}}) {
        SCOPED_TRACE(testing::Message() << c.type << " " << WideToMultiByte(c.text, CP_UTF8));
        // Nothing initialises the variant here, so ConvertWriteText has to set it on failure too;
        // the VT_EMPTY check below depends on that.
        VARIANT value;
        ASSERT_EQ(ConvertWriteText(c.text, c.type, value), c.ok);
        if (!c.ok) {
            EXPECT_EQ(value.vt, VT_EMPTY);
            continue;
        }
        EXPECT_EQ(value.vt, c.type);
        VARIANT number;
        VariantInit(&number);
        // Converting each result to VT_R8 lets one number column in the table check every accepted
        // type. The conversion goes into a second variant, so value keeps its own type until it is
        // cleared.
        ASSERT_EQ(VariantChangeType(&number, &value, 0, VT_R8), S_OK);
        EXPECT_EQ(number.dblVal, c.number);
        VariantClear(&value);
    }
    VARIANT text;
    // A string is taken over whole, including the space inside it. The variant then owns a BSTR
    // and has to be cleared.
    ASSERT_TRUE(ConvertWriteText(u"ab c", VT_BSTR, text));
    EXPECT_EQ(std::u16string(text.bstrVal), u"ab c");
    VariantClear(&text);
}

TEST(WriteValueTest, PromptFollowsTheTagType) {
    EXPECT_EQ(WritePromptId(VT_I2), IDS_WRITE_PROMPT_INTEGER);
    EXPECT_EQ(WritePromptId(VT_R8), IDS_WRITE_PROMPT_REAL);
    EXPECT_EQ(WritePromptId(VT_BOOL), IDS_WRITE_PROMPT_BOOL);
    EXPECT_EQ(WritePromptId(VT_UI4), IDS_WRITE_PROMPT_UNSIGNED);
    // UI1 has no prompt of its own and falls to the general one, in line with ConvertWriteText
    // refusing that type.
    EXPECT_EQ(WritePromptId(VT_UI1), IDS_WRITE_PROMPT_ANY);
}

}  // namespace
