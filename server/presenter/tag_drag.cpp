/*
 * Packs dragged tags into bytes, drops such bytes on a group, and works out which source tags to
 * delete afterwards. The source calls MakeTagDrag and EncodeTagDrag; the target side runs
 * DropTagPayload and turns its result into a reply with AnswerTagDrop. When both sides are one
 * process, RecordLocalDrop leaves the exact names taken in a mutex-guarded record, which
 * TagsRemovedAfterDrag uses up. The record has to be made before that last call, otherwise only
 * the reply counts.
 */
#include "server/presenter/tag_drag.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "server/files/protocol/protocol.h"
#include "server/model/doc.h"
#include "server/model/model.h"
#include "server/model/transfer.h"

namespace {

// Low byte first whatever the host's byte order: 258 is written as 2, 1, 0, 0.
void PutU32(std::vector<BYTE>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<BYTE>(value >> (8 * i)));
}

// Moves `in` past the four bytes on success; when fewer remain, both the view and *value are left
// as they were.
bool GetU32(std::span<const BYTE>& in, uint32_t* value) {
    if (in.size() < 4)
        return false;
    *value = 0;
    for (int i = 0; i < 4; ++i)
        *value |= static_cast<uint32_t>(in[i]) << (8 * i);
    in = in.subspan(4);
    return true;
}

const ProtocolDefinition* ProtocolOf(const OTagGroup& group) {
    const ODevice* device = const_cast<OTagGroup&>(group).GetDevice();
    return device && device->Driver ? device->Driver->Protocol : nullptr;
}

// A missing protocol becomes an empty name, so a source and a target device that both lack one
// compare as equal in DropTagPayload.
std::string NameOf(const ProtocolDefinition* protocol) {
    return protocol ? protocol->Name : std::string();
}

// Starts at 1 because 0 in localDropNumber means that no drop is recorded.
std::atomic<uint32_t> nextDragNumber{1};

// The last drop taken in this process (drags run one at a time, on the UI thread).
std::mutex localDropLock;
uint32_t localDropNumber = 0;
bool localDropMove = false;
std::vector<std::string> localDropNames;

}  // namespace

std::vector<BYTE> EncodeTagDrag(const TagDragPayload& payload) {
    std::vector<BYTE> out;
    PutU32(out, static_cast<uint32_t>(payload.ProtocolName.size()));
    out.insert(out.end(), payload.ProtocolName.begin(), payload.ProtocolName.end());
    PutU32(out, payload.SourceProcess);
    PutU32(out, payload.DragNumber);
    out.insert(out.end(), payload.Tags.begin(), payload.Tags.end());
    return out;
}

bool DecodeTagDrag(std::span<const BYTE> data, TagDragPayload* payload,
                   std::vector<std::unique_ptr<OTag>>* tags) {
    // Everything is read into locals first, so a failed decode leaves the caller's payload and
    // tags untouched.
    TagDragPayload read;
    uint32_t length = 0;
    // The length is checked against the bytes left after the length field, before any iterator is
    // moved by it: a length of 10 with 6 bytes left is refused.
    if (!GetU32(data, &length) || data.size() < length)
        return false;
    read.ProtocolName.assign(data.begin(), data.begin() + length);
    data = data.subspan(length);
    if (!GetU32(data, &read.SourceProcess) || !GetU32(data, &read.DragNumber))
        return false;
    read.Tags.assign(data.begin(), data.end());
    std::vector<std::unique_ptr<OTag>> decoded;
    if (!DeserializeTags(read.Tags, decoded) || decoded.empty())
        return false;
    *payload = std::move(read);
    if (tags)
        *tags = std::move(decoded);
    return true;
}

TagDragPayload MakeTagDrag(const std::vector<OTag*>& tags) {
    TagDragPayload payload;
    if (!tags.empty() && tags.front()->Parent)
        payload.ProtocolName = NameOf(ProtocolOf(*tags.front()->Parent));
    payload.SourceProcess = static_cast<uint32_t>(getpid());
    payload.DragNumber = nextDragNumber++;
    std::vector<const OTag*> constTags(tags.begin(), tags.end());
    payload.Tags = SerializeTags(constTags);
    return payload;
}

TagDropResult DropTagPayload(CDoc& doc, std::span<const BYTE> data, OTagGroup& target,
                             TagDragPayload* header) {
    TagDropResult result;
    TagDragPayload payload;
    std::vector<std::unique_ptr<OTag>> tags;
    if (!DecodeTagDrag(data, &payload, &tags))
        return result;
    result.Offered = tags.size();
    // Filled before the protocol check, so the caller can identify the drag even when the drop is
    // refused. The archive is cleared since only the header is wanted.
    if (header) {
        *header = payload;
        header->Tags.clear();
    }
    const ProtocolDefinition* protocol = ProtocolOf(target);
    if (!target.GetDevice() || payload.ProtocolName != NameOf(protocol))
        return result;
    result.Accepted = true;
    // Names are saved before the drop, because an entry that DropTags takes is null afterwards and
    // can no longer be asked for its name. The two lists share their indexes.
    std::vector<std::string> names;
    for (const auto& tag : tags)
        names.push_back(tag->Name());
    doc.DropTags(tags, protocol, target);
    // DropTags takes the tags it inserts out of the list and leaves the others.
    for (size_t i = 0; i < tags.size(); ++i) {
        if (!tags[i])
            result.TakenNames.push_back(names[i]);
    }
    return result;
}

DropAnswer AnswerTagDrop(const TagDropResult& result, bool moveAsked) {
    if (!result.Accepted || result.TakenNames.empty())
        return DropAnswer::None;
    // With 3 tags offered and 2 taken, a requested move is answered as a copy.
    if (moveAsked && result.TakenNames.size() == result.Offered)
        return DropAnswer::Move;
    return DropAnswer::Copy;
}

void RecordLocalDrop(const TagDragPayload& payload, const TagDropResult& result, bool move) {
    // Drag numbers are counted per process, so one from another process could equal a local number
    // and be mistaken for it.
    if (payload.SourceProcess != static_cast<uint32_t>(getpid()))
        return;
    std::lock_guard guard(localDropLock);
    localDropNumber = payload.DragNumber;
    localDropMove = move;
    localDropNames = result.TakenNames;
}

std::vector<OTag*> TagsRemovedAfterDrag(const TagDragPayload& payload,
                                        const std::vector<OTag*>& dragged, DropAnswer answer) {
    std::vector<std::string> taken;
    bool local = false;
    bool move = false;
    {
        std::lock_guard guard(localDropLock);
        // A matching record is consumed here, so it serves one finished drag only.
        if (localDropNumber == payload.DragNumber && localDropNumber != 0) {
            local = true;
            move = localDropMove;
            taken = std::move(localDropNames);
            localDropNumber = 0;
            localDropNames.clear();
        }
    }
    std::vector<OTag*> removed;
    if (local) {
        // The local record outranks `answer`: a drop recorded as a copy removes nothing, even if
        // the reply says Move.
        if (!move)
            return removed;
        for (OTag* tag : dragged) {
            if (std::find(taken.begin(), taken.end(), tag->Name()) != taken.end())
                removed.push_back(tag);
        }
        return removed;
    }
    // Without a local record the names taken are unknown, so only a full Move, which AnswerTagDrop
    // gives when every tag was taken, allows deletion.
    if (answer == DropAnswer::Move)
        removed = dragged;
    return removed;
}
