// The conversion at binding and the address texts.
#include "server/io/values.h"

#include <gtest/gtest.h>

#include "platform/types/bstr.h"
#include "server/files/protocol/protocol.h"
#include "server/model/model.h"

namespace {

TEST(ValuesTest, ConversionAtBinding) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"12");
    EXPECT_EQ(ConvertForBinding(v, VT_I2), S_OK);
    EXPECT_EQ(v.vt, VT_I2);
    EXPECT_EQ(v.iVal, 12);

    // A text that is no number keeps the type with no content; the string is freed.
    VariantClear(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"twelve");
    EXPECT_TRUE(FAILED(ConvertForBinding(v, VT_I4)));
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, 0);

    v.vt = VT_R8;
    v.dblVal = 2.5;
    EXPECT_EQ(ConvertForBinding(v, VT_BSTR), S_OK);
    EXPECT_EQ(std::u16string(v.bstrVal), u"2.5");
    VariantClear(&v);
}

TEST(ValuesTest, AddressTexts) {
    const AddressRule hidden{kAddrDec, FALSE};
    struct {
        WORD addr, sub;
        BYTE shift;
        AddressRule a, s, h;
        const char* text;
    } cases[] = {
        {100, 3, 0, {kAddrHex, TRUE}, {kAddrDec, TRUE}, hidden, "0x64.3"},
        {8, 0, 0, {kAddrOct, TRUE}, hidden, hidden, "OCT:10"},
        {8, 9, 0, {kAddrOct, TRUE}, {kAddrOct, TRUE}, hidden, "OCT:10.11"},
        {40001, 0, 0, {kAddrDec, TRUE}, hidden, hidden, "40001"},
        {65535, 0, 0, {kAddrDecSign, TRUE}, hidden, hidden, "65535"},
        {255, 10, 11, {kAddrHex, TRUE}, {kAddrHex, TRUE}, {kAddrHex, TRUE}, "0xFF.A:B"},
        {7, 1, 9, {kAddrDec, TRUE}, {kAddrDec, TRUE}, {kAddrOct, TRUE}, "7.1:11"},
        {7, 1, 2, {9, TRUE}, hidden, {kAddrDec, TRUE}, ":2"},
    };
    for (const auto& c : cases) {
        TagRecord t{};
        t.Addr = c.addr;
        t.SubAddr = c.sub;
        t.ShiftAddr = c.shift;
        EXPECT_EQ(AddressText(t, c.a, c.s, c.h), c.text);
    }
}

// The tag list's address column: the rules come from the tag's bound data type through the
// protocol catalog, so the text follows the protocol file's DataFormat and Visible flags.
TEST(ValuesTest, TagAddressTextFollowsTheBoundDataTypesRules) {
    DefinitionCatalog catalog;
    model_services::SetCatalog(&catalog);
    DataTypeDef type;
    type.Addr.DataFormat = FORMAT_HEX;
    type.SubAddr.DataFormat = FORMAT_DEC;
    type.ShiftAddr.Visible = FALSE;
    OTag tag;
    tag.Addr = 100;
    tag.SubAddr = 3;
    tag.ShiftAddr = 9;
    EXPECT_EQ(TagAddressText(tag), "100");  // unbound: the address alone
    tag.DataTypeDefinition = &type;
    EXPECT_EQ(TagAddressText(tag), "0x64.3");
    type.SubAddr.Visible = FALSE;
    type.ShiftAddr.Visible = TRUE;
    type.ShiftAddr.DataFormat = FORMAT_OCT;
    EXPECT_EQ(TagAddressText(tag), "0x64:11");
    model_services::SetCatalog(nullptr);
}

}  // namespace
