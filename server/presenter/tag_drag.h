// Dragging tags out of the tag list and dropping them on the device tree, within one window
// or between two running servers. The payload of the "Tarvex" format carries the source's
// protocol by name, so that a process can compare it with the target device's protocol, and
// the source's process id and drag number, so that a drop in the same process can tell the
// source exactly which tags it took.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/types/wintypes.h"

class CDoc;
class OTag;
class OTagGroup;

// The registered format name of the tag data.
constexpr const char* kTagDragFormat = "Tarvex";

struct TagDragPayload {
    std::string ProtocolName;  // of the source tags' device; "" for none
    uint32_t SourceProcess = 0;
    uint32_t DragNumber = 0;
    std::vector<BYTE> Tags;  // the tags' transfer archive (server/model/transfer.h)
};

// Layout: the protocol name (32-bit length, bytes), the process id and the drag number
// (32-bit each), then the archive to the end. All little-endian.
std::vector<BYTE> EncodeTagDrag(const TagDragPayload& payload);
// False when the data is cut short or its archive holds no valid tags.
bool DecodeTagDrag(std::span<const BYTE> data, TagDragPayload* payload,
                   std::vector<std::unique_ptr<OTag>>* tags);

// A payload for `tags` (tags of one device), numbered with the next drag number of this
// process.
TagDragPayload MakeTagDrag(const std::vector<OTag*>& tags);

// What a drop did: the names of the tags the target took.
struct TagDropResult {
    bool Accepted = false;  // the data was valid and the protocols matched
    size_t Offered = 0;     // tags in the data
    std::vector<std::string> TakenNames;
};

// Drops the payload's tags onto `target` (CDoc::DropTags): accepted only when the payload's
// protocol name is that of the target device's protocol. *payload (when given) receives the
// data's header.
TagDropResult DropTagPayload(CDoc& doc, std::span<const BYTE> data, OTagGroup& target,
                             TagDragPayload* payload = nullptr);

// How the target answers the drag source: a move only when it took every tag offered, a copy
// when it took some (the source then keeps all of them, so none is lost), none otherwise.
enum class DropAnswer { None, Copy, Move };
DropAnswer AnswerTagDrop(const TagDropResult& result, bool moveAsked);

// Remembers, for a drop taken in this process, which tags it took and whether it was a move,
// so that the source deletes only those.
void RecordLocalDrop(const TagDragPayload& payload, const TagDropResult& result, bool move);

// The source tags a finished drag removes: for a drop taken in this same process as a move,
// the dragged tags whose names the target took; for a drop elsewhere that answered Move, every
// dragged tag; otherwise (copies, refusals) none.
std::vector<OTag*> TagsRemovedAfterDrag(const TagDragPayload& payload,
                                        const std::vector<OTag*>& dragged, DropAnswer answer);
