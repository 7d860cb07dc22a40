#include "server/model/display.h"

#include <mutex>

#include "server/model/model.h"

bool SnapshotTagDisplay(OTag& tag, TagDisplay* out) {
    if (!out)
        return false;
    // A tag outside any device is in no exchange: nothing else writes its value.
    ODevice* device = tag.GetDevice();
    std::unique_lock<CriticalSection> io;
    if (device) {
        io = std::unique_lock(device->IoLock, std::try_to_lock);
        if (!io.owns_lock())
            return false;
    }
    VARIANT copy;
    VariantInit(&copy);
    if (FAILED(VariantCopy(&copy, &tag.Value)))
        return false;
    VariantClear(&out->Value);
    out->Value = copy;
    out->Quality = tag.Quality;
    out->Timestamp = tag.Timestamp;
    return true;
}
