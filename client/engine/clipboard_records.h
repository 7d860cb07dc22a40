// The clipboard records of servers, groups and items: little-endian fields, strings as a 32-bit
// character count followed by that many UTF-16 characters without terminator.
//
//   server: ProgID, remote machine, flags, group count, group records
//   group:  name, update rate, LCID, time bias, percent deadband (float), active, update
//           notification, removal flags, item count, item records
//   item:   access path, item ID, active, data type (16 bits), access rights, reserved
//   items:  item count, item records (format "VSOpcClientItem")
//
// Clipboard contents come from outside the process, so the decoders refuse whole what does not
// fit: a record that ends early, counts or lengths beyond what is left, bytes after the last
// record, a flag that is neither 0 nor 1, an unknown update notification, a deadband outside
// 0..100, an empty ProgID or item ID.
#pragma once

#include <memory>
#include <vector>

#include "client/engine/engine.h"

namespace vistel {

// The registered names of the three formats.
constexpr char16_t kClipboardServerFormat[] = u"DOVadAdidozErorod";
constexpr char16_t kClipboardGroupFormat[] = u"VSOpcClientGroup";
constexpr char16_t kClipboardItemsFormat[] = u"VSOpcClientItem";

std::vector<BYTE> EncodeServerRecord(const CVServer& server);
std::vector<BYTE> EncodeGroupRecord(const CVGroup& group);
std::vector<BYTE> EncodeItemRecords(const std::vector<CVItem*>& items);

// The objects read, with their settings only (not connected, not valid); null (or false) when
// the data does not fit. Groups and items keep the record order as their list order.
std::unique_ptr<CVServer> DecodeServerRecord(const BYTE* data, size_t size);
std::unique_ptr<CVGroup> DecodeGroupRecord(const BYTE* data, size_t size);
bool DecodeItemRecords(const BYTE* data, size_t size, std::vector<std::unique_ptr<CVItem>>* items);

}  // namespace vistel
