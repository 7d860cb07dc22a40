// Tag value processing in the server: the conversion made when a tag is bound to its data type,
// and the text form of a tag's address. Scaling between raw and engineering values is the
// driver plug-ins' work; the server never scales.
#pragma once

#include <string>

#include "server/plugin/plugin_api.h"

class OTag;

// Address number formats of a data type's address field rules.
enum : BYTE { kAddrOct = 0, kAddrDec = 1, kAddrHex = 2, kAddrDecSign = 3 };

struct AddressRule {
    BYTE DataFormat = kAddrDec;
    BOOL Visible = TRUE;
};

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
