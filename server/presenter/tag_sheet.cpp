/*
 * Holds the state and rules behind the tag dialogs, apart from any window. A TagForm is filled by
 * ForNew or ForTag, and choices then cascade: SelectRegister loads the data types and calls
 * SelectDataType, which loads the address ranges and clamps the addresses. Settings turns the form
 * into model settings, and ApplyTagSheet uses them to edit a tag or create one. MultiCopyForm
 * works out which address field advances and by how much, for MultiCopy to carry out.
 * ConvertWriteText separately turns typed text into a typed VARIANT.
 */
#include "server/presenter/tag_sheet.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/types/bstr.h"
#include "platform/types/codepage.h"
#include "server/app/string_ids.h"
#include "server/files/protocol/protocol.h"
#include "server/model/model.h"

namespace {

constexpr const char16_t* kTagSection = u"Tag";

std::string ProfileText(const tx::Profile& profile, std::u16string_view key) {
    return WideToMultiByte(profile.GetString(kTagSection, key, u""), CP_GBK);
}

// The minimum is applied last, so it wins if a range ever has its minimum above its maximum. With
// a range of 1 to 100, 0 becomes 1 and 150 becomes 100.
WORD Clamp(WORD value, const ProtocolCatalog::Range& rule) {
    if (value > rule.MaxValue)
        value = rule.MaxValue;
    if (value < rule.MinValue)
        value = rule.MinValue;
    return value;
}

// Null for -1 as well as for an index past the end, so callers can pass a form's index without
// checking it.
const DataTypeDef* Selected(const std::vector<const DataTypeDef*>& list, int index) {
    return index >= 0 && index < static_cast<int>(list.size()) ? list[static_cast<size_t>(index)]
                                                               : nullptr;
}

const ProtocolDefinition* ProtocolOf(const OTagGroup& group) {
    const ODevice* device = const_cast<OTagGroup&>(group).GetDevice();
    return device && device->Driver ? device->Driver->Protocol : nullptr;
}

// Loads the group's registers and selects the one named `regName`, which cascades down to data
// type and addresses. form.Tag must already be set for an existing tag, because the cascade reads
// the tag's own values through it.
void FillForm(TagForm& form, const OTagGroup& group, const std::string& regName) {
    const ProtocolCatalog& catalog = model_services::Catalog();
    if (const ProtocolDefinition* protocol = ProtocolOf(group))
        form.Registers = catalog.Registers(*protocol);
    // The first register is the fallback when no name matches; -1 means there is none to select.
    int index = form.Registers.empty() ? -1 : 0;
    for (size_t i = 0; i < form.Registers.size(); ++i) {
        if (CompareNames(catalog.DescribeRegister(*form.Registers[i]).RegName, regName) == 0) {
            index = static_cast<int>(i);
            break;
        }
    }
    form.SelectRegister(index);
    const ODevice* device = const_cast<OTagGroup&>(group).GetDevice();
    form.SimEnabled = device && device->IsSimulate;
}

// The ASCII text of a typed value: a character outside ASCII ends every number.
std::string Narrow(std::u16string_view text) {
    std::string narrow;
    for (char16_t ch : text)
        narrow.push_back(ch < 0x80 ? static_cast<char>(ch) : '?');
    return narrow;
}

}  // namespace

int ScalingModeOf(BOOL enableProcessing, DWORD options) {
    if (!enableProcessing)
        return 0;
    return options < 128 ? 1 : 2;
}

TagForm TagForm::ForNew(const OTagGroup& group, const tx::Profile& profile) {
    TagForm form;
    std::string prefix = ProfileText(profile, u"DefaultName");
    form.Name =
        (prefix.empty() ? std::string("Tag") : prefix) + std::to_string(group.Tags().size());
    // A profile value outside the known signals is pulled to the nearest end, so 5 becomes 2.
    form.SimType = std::clamp(profile.GetInt(kTagSection, u"SimulationType", 0), 0, 2);
    // Selecting a data type also marks the form modified, and for a new tag the mark is kept:
    // accepting the sheet without touching it still creates the tag.
    FillForm(form, group, ProfileText(profile, u"RegName"));
    return form;
}

TagForm TagForm::ForTag(const OTag& tag) {
    TagForm form;
    // Set before FillForm, so that the selections restore this tag's data type, access and
    // addresses instead of defaults.
    form.Tag = &tag;
    form.Name = tag.Name();
    // The name can be edited only while the tag's active count is not above zero.
    form.NameEnabled = tag.ActiveCount <= 0;
    form.Description = tag.Description;
    form.SimType = static_cast<int>(std::min<DWORD>(tag.SimType, 2));
    form.ScalingMode = ScalingModeOf(tag.EnableProcessing, tag.Options);
    form.MinRawRange = tag.MinRawRange;
    form.MaxRawRange = tag.MaxRawRange;
    form.MinEngRange = tag.MinEngRange;
    form.MaxEngRange = tag.MaxEngRange;
    form.Unit = tag.Unit;
    if (tag.Parent)
        FillForm(form, *tag.Parent, tag.RegName);
    // FillForm marked the form modified while loading it. Clearing the mark here lets
    // ApplyTagSheet do nothing unless something changes later.
    form.Modified = false;
    return form;
}

void TagForm::SelectRegister(int index) {
    Register = index;
    // An index outside the list is stored, but the data types, access and addresses keep their
    // previous values.
    if (index < 0 || index >= static_cast<int>(Registers.size()))
        return;
    const ProtocolCatalog& catalog = model_services::Catalog();
    const RegisterDef* reg = Registers[static_cast<size_t>(index)];
    DataTypes = catalog.DataTypes(*reg);
    int type = DataTypes.empty() ? -1 : 0;
    if (Tag) {
        // Definitions are compared by pointer, so the tag's type is found only if it is the same
        // catalog object. Otherwise the register's first data type is chosen.
        auto found = std::find(DataTypes.begin(), DataTypes.end(), Tag->DataTypeDefinition);
        if (found != DataTypes.end())
            type = static_cast<int>(found - DataTypes.begin());
    }
    // An existing tag keeps its own access whichever register is picked; a new one follows the
    // register.
    Access = (Tag ? Tag->Writable : catalog.DescribeRegister(*reg).Writable) ? 1 : 0;
    SelectDataType(type);
}

void TagForm::SelectDataType(int index) {
    DataType = index;
    const DataTypeDef* type = Selected(DataTypes, index);
    // Returns before the modified mark, so a selection that finds no data type does not count as a
    // change.
    if (!type)
        return;
    ProtocolCatalog::DataTypeInfo info = model_services::Catalog().DescribeDataType(*type);
    AddrRule = info.Addr;
    SubAddrRule = info.SubAddr;
    ShiftAddrRule = info.ShiftAddr;
    ByteCountVisible = CompareNames(info.VT_Type, "VT_BSTR") == 0;
    // A string keeps its own length; any other type takes its definition's.
    ByteCount = Tag && Tag->DataTypeDefinition == type ? Tag->DataLength : info.DataLength;
    if (Tag) {
        // Clamping starts from the tag's stored address, not from the form's current one. A tag at
        // 500 shows 255 under a type that ends at 255, and shows 500 again once a type that allows
        // it is picked.
        Addr = Clamp(Tag->Addr, AddrRule);
        SubAddr = Clamp(Tag->SubAddr, SubAddrRule);
        ShiftAddr = Clamp(Tag->ShiftAddr, ShiftAddrRule);
    } else {
        Addr = AddrRule.MinValue;
        SubAddr = SubAddrRule.MinValue;
        ShiftAddr = ShiftAddrRule.MinValue;
    }
    Modified = true;
}

TagSettings TagForm::Settings(bool ok) const {
    TagSettings settings;
    settings.Name = Name;
    settings.Description = Description;
    if (Register >= 0 && Register < static_cast<int>(Registers.size()))
        settings.Register = Registers[static_cast<size_t>(Register)];
    settings.DataType = Selected(DataTypes, DataType);
    settings.Addr = Addr;
    settings.SubAddr = SubAddr;
    // The form keeps the shift address as a WORD but the settings take a BYTE. Limiting first
    // turns 300 into 255, where a bare cast would give 44.
    settings.ShiftAddr = static_cast<BYTE>(std::min<WORD>(ShiftAddr, 255));
    if (ByteCountVisible)
        settings.DataLength = ByteCount;
    settings.Writable = Access == 1;
    settings.SimType = static_cast<DWORD>(SimType);
    settings.ScalingMode = ScalingMode;
    // Applies to the returned settings only; the form keeps its scaling mode, so choosing a
    // numeric type later brings it back.
    if (ok && settings.DataType) {
        VARTYPE type = model_services::Catalog().DescribeDataType(*settings.DataType).TypeID;
        if (type == VT_BOOL || type == VT_BSTR)
            settings.ScalingMode = 0;
    }
    settings.MinRawRange = MinRawRange;
    settings.MaxRawRange = MaxRawRange;
    settings.MinEngRange = MinEngRange;
    settings.MaxEngRange = MaxEngRange;
    settings.Unit = Unit;
    return settings;
}

OTag* ApplyTagSheet(CDoc& doc, OTag* tag, OTagGroup& group, const TagForm& form, bool ok) {
    if (!form.Modified)
        return tag;
    TagSettings settings = form.Settings(ok);
    if (tag)
        return doc.EditTag(*tag, settings) ? tag : nullptr;
    if (settings.Name.empty())
        return nullptr;
    // The new tag goes in under a name of its own and then takes the sheet's settings through
    // the edit operation, which binds, converts and republishes it like any other tag.
    auto created = std::make_unique<OTag>();
    created->Parent = &group;
    created->SetName(settings.Name);
    // AddTag can empty `created`, so this pointer is what publishing, editing and the return value
    // use.
    OTag* raw = created.get();
    if (!doc.AddTag(created, group))
        return nullptr;
    raw->Publish();
    doc.EditTag(*raw, settings);  // the name was accepted by the add, so the edit holds
    return raw;
}

MultiCopyForm MultiCopyForm::ForTag(const OTag& tag) {
    MultiCopyForm form;
    form.Source = tag.Name();
    const DataTypeDef* type = tag.DataTypeDefinition;
    if (type && type->ShiftAddr.Visible) {
        form.Field = CopyField::ShiftAddr;
        form.StartOffset = tag.ShiftAddr;
        // The tag's shift address is a BYTE, so a larger maximum in the definition is cut to 255.
        form.FieldMax = std::min<WORD>(type->ShiftAddr.MaxValue, 255);
    } else if (type && type->SubAddr.Visible) {
        form.Field = CopyField::SubAddr;
        form.StartOffset = tag.SubAddr;
        form.FieldMax = type->SubAddr.MaxValue;
    } else {
        form.Field = CopyField::Addr;
        form.StartOffset = tag.Addr;
        form.FieldMax = type ? type->Addr.MaxValue : WORD(65535);
    }
    // Signed arithmetic lets a start above the maximum give a negative room, which becomes 1.
    // Start 250 with maximum 255 allows 5 copies, start 255 allows 1, and start 0 with maximum
    // 65535 allows 100.
    long room = static_cast<long>(form.FieldMax) - static_cast<long>(form.StartOffset);
    form.CountMax = static_cast<int>(std::clamp<long>(room, 1, 100));
    return form;
}

WORD MultiCopyForm::AddressOf(int i) const {
    // Summed in 64 bits so that a large start offset cannot wrap before the cap is applied. From
    // 250 with maximum 255, copies 0 to 4 get 251 to 255 and later ones stay at 255.
    unsigned long long address = static_cast<unsigned long long>(StartOffset) + i + 1;
    return static_cast<WORD>(std::min<unsigned long long>(address, FieldMax));
}

int MultiCopy(CDoc& doc, OTagGroup& list, const OTag& source, const MultiCopyForm& form) {
    int added = 0;
    {
        MonitorPause pause(doc);
        std::lock_guard guard(ModelLock());
        // The tag total is checked before each copy, so a full model ends the loop early and the
        // result can be below form.Count.
        for (int i = 0; i < form.Count && !TagTotal.IsFull(); ++i) {
            // Rebuilt on each pass so that the new name also avoids the copies already added by
            // this loop.
            std::vector<std::string> siblings;
            for (const OTag* tag : list.Tags())
                siblings.push_back(tag->Name());
            auto copy = std::make_unique<OTag>(source);
            copy->SetName(MakeUniqueName(form.Source, siblings));
            WORD address = form.AddressOf(i);
            switch (form.Field) {
                case CopyField::ShiftAddr:
                    // The cast loses nothing for a form made by ForTag, which limits FieldMax to
                    // 255 for this field.
                    copy->ShiftAddr = static_cast<BYTE>(address);
                    break;
                case CopyField::SubAddr:
                    copy->SubAddr = address;
                    break;
                case CopyField::Addr:
                    copy->Addr = address;
                    break;
            }
            OTag* raw = copy.get();
            if (!doc.AddTag(copy, list))
                continue;  // the copy left in `copy` is destroyed here
            raw->Publish();
            ++added;
        }
    }
    doc.SetModifiedFlag(true);
    return added;
}

UINT WritePromptId(VARTYPE type) {
    switch (type) {
        case VT_I2:
        case VT_I4:
            return IDS_WRITE_PROMPT_INTEGER;
        case VT_R4:
        case VT_R8:
            return IDS_WRITE_PROMPT_REAL;
        case VT_BOOL:
            return IDS_WRITE_PROMPT_BOOL;
        case VT_UI2:
        case VT_UI4:
            return IDS_WRITE_PROMPT_UNSIGNED;
        // Types without a case of their own, VT_BSTR among them, get the general prompt.
        default:
            return IDS_WRITE_PROMPT_ANY;
    }
}

bool ConvertWriteText(std::u16string_view text, VARTYPE type, VARIANT& value) {
    // Resets the type to empty without freeing what `value` held, so the caller must pass a
    // variant that owns nothing.
    VariantInit(&value);
    std::string s = Narrow(text);
    const char* c = s.c_str();
    switch (type) {
        case VT_I2: {
            short v = 0;
            // sscanf stops at the first character that does not fit the number, here and in the
            // other numeric cases: "12 V" reads as 12, while text with no leading number converts
            // nothing and is refused.
            if (std::sscanf(c, "%hd", &v) != 1)
                return false;
            value.iVal = v;
            break;
        }
        case VT_I4: {
            int v = 0;
            if (std::sscanf(c, "%d", &v) != 1)
                return false;
            value.lVal = v;
            break;
        }
        case VT_R4: {
            float v = 0;
            if (std::sscanf(c, "%g", &v) != 1)
                return false;
            value.fltVal = v;
            break;
        }
        case VT_R8: {
            double v = 0;
            if (std::sscanf(c, "%lf", &v) != 1)
                return false;
            value.dblVal = v;
            break;
        }
        case VT_BSTR: {
            // Built from the original wide text, not from the narrowed copy, so characters outside
            // ASCII survive. The caller owns the string through `value` and has to clear it.
            BSTR b = SysAllocStringFrom(text);
            if (!b)
                return false;
            value.bstrVal = b;
            break;
        }
        case VT_BOOL: {
            int v = 0;
            // The words are tried before the number, in either case. Otherwise any nonzero integer
            // counts as true, so "5" gives VARIANT_TRUE.
            if (CompareNames(s, "TRUE") == 0)
                v = 1;
            else if (CompareNames(s, "FALSE") == 0)
                v = 0;
            else if (std::sscanf(c, "%d", &v) != 1)
                return false;
            value.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
            break;
        }
        case VT_UI2: {
            unsigned short v = 0;
            if (std::sscanf(c, "%hu", &v) != 1)
                return false;
            value.uiVal = v;
            break;
        }
        case VT_UI4: {
            unsigned v = 0;
            if (std::sscanf(c, "%u", &v) != 1)
                return false;
            value.ulVal = v;
            break;
        }
        default:
            return false;
    }
    // The type is set last, so each failing return above leaves the variant marked as empty.
    value.vt = type;
    return true;
}
