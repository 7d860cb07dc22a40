/*
 * Converts a value to the type of its data type binding and builds the text of a tag's address.
 * TagAddressText takes the number format and visibility of the address fields from the protocol
 * catalog and hands them to AddressText, which joins the fields with AppendPart.
 */
#include "server/io/values.h"

#include <cstdio>

#include "server/model/model.h"

HRESULT ConvertForBinding(VARIANT& value, VARTYPE type) {
    if (value.vt == type)
        return S_OK;
    VARIANT converted;
    VariantInit(&converted);
    HRESULT hr = VariantChangeType(&converted, &value, 0, type);
    // The old content goes in either case. On success the plain copy below hands over whatever
    // converted owns, a string for instance, so converted must not be cleared as well.
    VariantClear(&value);
    if (SUCCEEDED(hr))
        value = converted;
    value.vt = type;
    return hr;
}

namespace {

void AppendPart(std::string& out, const char* prefix, WORD number, BYTE format) {
    char buf[32];
    switch (format) {
        case kAddrOct:
            std::snprintf(buf, sizeof buf, "%s%o", prefix, static_cast<unsigned>(number));
            break;
        case kAddrDec:
        case kAddrDecSign:
            std::snprintf(buf, sizeof buf, "%s%d", prefix, static_cast<int>(number));
            break;
        case kAddrHex:
            std::snprintf(buf, sizeof buf, "%s%X", prefix, static_cast<unsigned>(number));
            break;
        default:
            // An unknown format adds nothing, not even the separator.
            return;
    }
    out += buf;
}

}  // namespace

std::string AddressText(const TagRecord& tag, const AddressRule& addr, const AddressRule& sub,
                        const AddressRule& shift) {
    // Only the first field carries a radix mark: with all formats octal, Addr 8 and SubAddr 9 give
    // OCT:10.11.
    std::string text;
    switch (addr.DataFormat) {
        case kAddrOct:
            AppendPart(text, "OCT:", tag.Addr, kAddrOct);
            break;
        case kAddrDec:
        case kAddrDecSign:
            AppendPart(text, "", tag.Addr, kAddrDec);
            break;
        case kAddrHex:
            AppendPart(text, "0x", tag.Addr, kAddrHex);
            break;
        default:
            break;
    }
    if (sub.Visible)
        AppendPart(text, ".", tag.SubAddr, sub.DataFormat);
    if (shift.Visible)
        AppendPart(text, ":", tag.ShiftAddr, shift.DataFormat);
    return text;
}

std::string TagAddressText(const OTag& tag) {
    if (!tag.DataTypeDefinition)
        return AddressText(tag, AddressRule{kAddrDec, TRUE}, AddressRule{kAddrDec, FALSE},
                           AddressRule{kAddrDec, FALSE});
    ProtocolCatalog::DataTypeInfo type =
        model_services::Catalog().DescribeDataType(*tag.DataTypeDefinition);
    auto rule = [](const ProtocolCatalog::Range& range) {
        return AddressRule{range.DataFormat, range.Visible};
    };
    return AddressText(tag, rule(type.Addr), rule(type.SubAddr), rule(type.ShiftAddr));
}
