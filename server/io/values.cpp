#include "server/io/values.h"

#include <cmath>
#include <cstdio>

#include "server/model/model.h"

bool IsSquareRootScaled(const TagRecord& tag) {
    return tag.EnableProcessing && (tag.Options & kScaleSquareRoot) != 0;
}

double EngineeringFromRaw(double v, const TagRecord& t) {
    if (IsSquareRootScaled(t))
        return std::sqrt(v - t.MinRawRange) * (t.MaxEngRange - t.MinEngRange) /
                   std::sqrt(t.MaxRawRange - t.MinRawRange) +
               t.MinEngRange;
    return (v - t.MinRawRange) / (t.MaxRawRange - t.MinRawRange) * (t.MaxEngRange - t.MinEngRange) +
           t.MinEngRange;
}

double RawFromEngineering(double v, const TagRecord& t) {
    double f = (v - t.MinEngRange) / (t.MaxEngRange - t.MinEngRange);
    if (IsSquareRootScaled(t))
        return f * f * (t.MaxRawRange - t.MinRawRange) + t.MinRawRange;
    return f * (t.MaxRawRange - t.MinRawRange) + t.MinRawRange;
}

bool ScaleToEngineering(VARIANT& value, const TagRecord& tag) {
    if (!tag.EnableProcessing)
        return true;
    VARIANT number;
    VariantInit(&number);
    if (FAILED(VariantChangeType(&number, &value, 0, VT_R8)))
        return false;
    double v = EngineeringFromRaw(number.dblVal, tag);
    if (std::isnan(v) || v < tag.MinEngRange)
        v = tag.MinEngRange;
    else if (v > tag.MaxEngRange)
        v = tag.MaxEngRange;
    VariantClear(&value);
    value.vt = VT_R8;
    value.dblVal = v;
    return true;
}

HRESULT ScaleToRaw(const VARIANT& value, const TagRecord& tag, VARIANT* raw) {
    VariantClear(raw);
    if (!tag.EnableProcessing)
        return VariantChangeType(raw, &value, 0, tag.TypeID);
    VARIANT number;
    VariantInit(&number);
    HRESULT hr = VariantChangeType(&number, &value, 0, VT_R8);
    if (FAILED(hr))
        return hr;
    double r = RawFromEngineering(number.dblVal, tag);
    if (std::isnan(r) || r < tag.MinRawRange)
        r = tag.MinRawRange;
    else if (r > tag.MaxRawRange)
        r = tag.MaxRawRange;
    number.dblVal = r;
    return VariantChangeType(raw, &number, 0, tag.TypeID);
}

HRESULT ConvertForBinding(VARIANT& value, VARTYPE type) {
    if (value.vt == type)
        return S_OK;
    VARIANT converted;
    VariantInit(&converted);
    HRESULT hr = VariantChangeType(&converted, &value, 0, type);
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
            return;
    }
    out += buf;
}

}  // namespace

std::string AddressText(const TagRecord& tag, const AddressRule& addr, const AddressRule& sub,
                        const AddressRule& shift) {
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
