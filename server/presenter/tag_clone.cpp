/*
 * Copies tags back into their own group one at a time, each under a unique name and with one
 * address field moved up. CloneTags pauses monitoring and holds the model lock for the whole loop,
 * so names and addresses are worked out against a list that stays still, while NextCloneAddress
 * picks the field to advance. The modified flag is set only after the lock and the pause have
 * ended.
 */
#include "server/presenter/tag_clone.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "server/files/protocol/protocol.h"
#include "server/model/doc.h"
#include "server/model/model.h"

namespace {

template <typename Field>
Field NextCapped(Field value, WORD maxValue) {
    // The cap is the smaller of maxValue and the largest value Field holds. For a BYTE with a
    // maximum of 300 it is 255: 254 becomes 255, and 255 stays instead of wrapping to 0.
    unsigned cap = std::min<unsigned>(maxValue, static_cast<Field>(~Field{0}));
    return value < cap ? static_cast<Field>(value + 1) : value;
}

}  // namespace

TagAddress NextCloneAddress(const TagAddress& address, const DataTypeDef* type) {
    TagAddress next = address;
    if (type && type->ShiftAddr.Visible)
        next.ShiftAddr = NextCapped(address.ShiftAddr, type->ShiftAddr.MaxValue);
    else if (type && type->SubAddr.Visible)
        next.SubAddr = NextCapped(address.SubAddr, type->SubAddr.MaxValue);
    else
        next.Addr = NextCapped(address.Addr, type ? type->Addr.MaxValue : WORD(65535));
    return next;
}

int CloneTags(CDoc& doc, OTagGroup& list, const std::vector<OTag*>& tags) {
    int added = 0;
    {
        MonitorPause pause(doc);
        std::lock_guard guard(ModelLock());
        for (OTag* source : tags) {
            if (!source || TagTotal.IsFull())
                break;
            // Gathered again for each source, because the copy added just before is now a sibling
            // whose name must be avoided too.
            std::vector<std::string> siblings;
            for (const OTag* tag : list.Tags())
                siblings.push_back(tag->Name());
            auto copy = std::make_unique<OTag>(*source);
            copy->SetName(MakeUniqueName(source->Name(), siblings));
            TagAddress next = NextCloneAddress({source->Addr, source->SubAddr, source->ShiftAddr},
                                               source->DataTypeDefinition);
            copy->Addr = next.Addr;
            copy->SubAddr = next.SubAddr;
            copy->ShiftAddr = next.ShiftAddr;
            // AddTag can take the object out of `copy`, so this pointer is kept for publishing
            // afterwards.
            OTag* raw = copy.get();
            if (!doc.AddTag(copy, list))
                continue;  // the copy left in `copy` is destroyed here
            raw->Publish();
            ++added;
        }
    }
    if (added)
        doc.SetModifiedFlag(true);
    return added;
}
