// The rules of the tag property sheet, the multi-copy dialog and the write-value dialog: the
// opening values, the register and data-type changes with their address clamping, the scaling
// mode, applying a new or an existing tag, the multi-copy address steps and the conversions of
// a typed value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/profile/profile.h"
#include "platform/types/variant.h"
#include "platform/types/wintypes.h"
#include "server/model/doc.h"
#include "server/model/seams.h"

class OTag;
class OTagGroup;

struct TagForm {
    // The tag being edited; null for a new tag.
    const OTag* Tag = nullptr;
    std::string Name;
    bool NameEnabled = true;
    std::string Description;
    std::vector<const RegisterDef*> Registers;
    int Register = -1;
    std::vector<const DataTypeDef*> DataTypes;
    int DataType = -1;
    // The byte count of a string type: shown only for "VT_BSTR".
    bool ByteCountVisible = false;
    WORD ByteCount = 0;
    ProtocolCatalog::Range AddrRule, SubAddrRule, ShiftAddrRule;
    WORD Addr = 0, SubAddr = 0, ShiftAddr = 0;
    // 0 read-only, 1 read and write.
    int Access = 0;
    bool SimEnabled = false;
    int SimType = 0;
    // 0 none, 1 linear, 2 square root.
    int ScalingMode = 0;
    double MinRawRange = 0, MaxRawRange = 0, MinEngRange = 0, MaxEngRange = 0;
    std::string Unit;
    bool Modified = false;

    // A new tag in `group`: the profile's name prefix with the group's tag count, its register
    // type and simulation signal, the register's first data type and the address minimums.
    static TagForm ForNew(const OTagGroup& group, const tx::Profile& profile);
    static TagForm ForTag(const OTag& tag);
    // The user picks another register type or data type.
    void SelectRegister(int index);
    void SelectDataType(int index);
    // The settings the sheet applies; `ok` clears scaling for BOOL and BSTR tags.
    TagSettings Settings(bool ok) const;
};

// The scaling mode of a tag: 0 without processing, else 1 below Options 128, else 2.
int ScalingModeOf(BOOL enableProcessing, DWORD options);

// Applies the sheet: `tag` null creates a tag in `group`, adds and publishes it; otherwise the
// tag is edited (republished, document modified). Returns the new or edited tag, null when
// refused (the model tells why). Nothing is done unless the form is modified: the tag is
// returned as it is then.
OTag* ApplyTagSheet(CDoc& doc, OTag* tag, OTagGroup& group, const TagForm& form, bool ok);

enum class CopyField { Addr, SubAddr, ShiftAddr };

struct MultiCopyForm {
    std::string Source;
    CopyField Field = CopyField::Addr;
    DWORD StartOffset = 0;
    WORD FieldMax = 65535;
    // The highest number of copies: the room left up to FieldMax, between 1 and 100.
    int CountMax = 1;
    int Count = 1;

    // The data type's deepest visible address field of the tag and its value.
    static MultiCopyForm ForTag(const OTag& tag);
    // The address of copy `i` (from 0): the start offset + i + 1, capped at FieldMax.
    WORD AddressOf(int i) const;
};

// Makes form.Count copies of `source` in `list`, each with a unique name and its address, and
// publishes them; a copy that cannot be added is destroyed. Monitoring paused; the document is
// marked modified. Returns the number added.
int MultiCopy(CDoc& doc, OTagGroup& list, const OTag& source, const MultiCopyForm& form);

// The string id of the write-value prompt for a tag type.
UINT WritePromptId(VARTYPE type);
// The typed text converted to a tag type; false when it cannot be read or the type is not one
// the dialog writes (`value` stays empty then).
bool ConvertWriteText(std::u16string_view text, VARTYPE type, VARIANT& value);
