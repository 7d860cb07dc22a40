// Cloning of the tag list's selected tags: each copy takes a unique name among its group's
// tags and the next address of its data type.
#pragma once

#include <vector>

#include "platform/types/wintypes.h"

class CDoc;
class OTag;
class OTagGroup;
struct DataTypeDef;

struct TagAddress {
    WORD Addr = 0;
    WORD SubAddr = 0;
    BYTE ShiftAddr = 0;
    bool operator==(const TagAddress&) const = default;
};

// The address of a copy: the shift address + 1 when the data type shows one, else the
// sub-address + 1 when it shows one, else the address + 1; the field never goes past the
// data type's maximum for it (nor past what the field can hold). A tag bound to no data type
// counts as showing neither.
TagAddress NextCloneAddress(const TagAddress& address, const DataTypeDef* type);

// Copies every tag of `tags` (tags of `list`) into `list` with its unique name and next
// address, publishing each copy; a copy that cannot be added is destroyed. Under ModelLock,
// monitoring paused. Marks the document modified when a copy was added. Returns the number of
// copies added.
int CloneTags(CDoc& doc, OTagGroup& list, const std::vector<OTag*>& tags);
