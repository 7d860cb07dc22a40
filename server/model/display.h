// A tag's value, quality and time stamp copied for display, without ModelLock: the drivers'
// workers hold ModelLock through a whole poll step and its scan pause, so the user interface
// would wait up to a scan interval for each refresh. The copy is taken under the device's I/O
// lock, which every exchange that writes the tag's value holds, and only when that lock is
// free at once.
#pragma once

#include "platform/types/filetime.h"
#include "platform/types/variant.h"
#include "platform/types/wintypes.h"

class OTag;

// Owns its copy of the value.
struct TagDisplay {
    TagDisplay() { VariantInit(&Value); }
    ~TagDisplay() { VariantClear(&Value); }
    TagDisplay(const TagDisplay&) = delete;
    TagDisplay& operator=(const TagDisplay&) = delete;

    VARIANT Value;
    WORD Quality = 0;
    FILETIME Timestamp{};
};

// Copies the tag's Value, Quality and Timestamp into *out, replacing what it held. False, with
// *out unchanged, when the device's I/O lock is taken by an exchange (the caller keeps the text
// it shows) or the copy fails. Call it on the user-interface thread, which alone changes the
// model's structure, so that the tag and its device stay alive meanwhile.
bool SnapshotTagDisplay(OTag& tag, TagDisplay* out);
