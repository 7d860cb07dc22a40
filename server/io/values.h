// Tag value processing: scaling between raw and engineering values, the conversion made when a
// tag is bound to its data type, and the text form of a tag's address.
#pragma once

#include <string>

#include "server/plugin/plugin_api.h"

class OTag;

constexpr WORD kScaleSquareRoot = 0x0080;

// Address number formats of a data type's address field rules.
enum : BYTE { kAddrOct = 0, kAddrDec = 1, kAddrHex = 2, kAddrDecSign = 3 };

struct AddressRule {
    BYTE DataFormat = kAddrDec;
    BOOL Visible = TRUE;
};

bool IsSquareRootScaled(const TagRecord& tag);

// Raw to engineering value, in place: the value becomes a clamped double (VT_R8). False, with
// the value left as it was, when it cannot be taken as a number. Without EnableProcessing the
// value is unchanged (true).
bool ScaleToEngineering(VARIANT& value, const TagRecord& tag);
// Engineering value to the raw value to send, clamped to the raw range and converted to
// TypeID (into *raw, initialised by the caller). Without EnableProcessing *raw is the value
// converted to TypeID.
HRESULT ScaleToRaw(const VARIANT& value, const TagRecord& tag, VARIANT* raw);
// The raw and engineering formulas by themselves (before clamping on the way in).
double EngineeringFromRaw(double raw, const TagRecord& tag);
double RawFromEngineering(double eng, const TagRecord& tag);

// The conversion at binding: the value converted in place to `type` (standard conversion,
// default flags), its type field then set to `type`. A value that cannot be converted loses its
// content (a string is freed, not reinterpreted) and holds the type's zero.
HRESULT ConvertForBinding(VARIANT& value, VARTYPE type);

// The address as the tag list shows it, e.g. "0x64.3" or "OCT:10.11".
std::string AddressText(const TagRecord& tag, const AddressRule& addr, const AddressRule& sub,
                        const AddressRule& shift);
// The address column of a tag: AddressText with the rules of the tag's bound data type (from
// the protocol catalog); a tag bound to no data type shows its Addr in decimal only.
std::string TagAddressText(const OTag& tag);
