// A driver plug-in that stands in front of another one and publishes the failures it records:
// the shipped plug-ins set quality 0x18 on the tags of a failed exchange but report only good
// values through the callback, so without this the clients would keep the last good value
// with good quality. The server of the end-to-end tests puts it in front of every plug-in.
#include "server/plugin/plugin_api.h"

namespace {

ReadTagsFn g_read = nullptr;
WriteTagFn g_write = nullptr;

}  // namespace

extern "C" __attribute__((visibility("default"))) void E2eSetTarget(ReadTagsFn read,
                                                                    WriteTagFn write) {
    g_read = read;
    g_write = write;
}

extern "C" __attribute__((visibility("default"))) int ReadTags(void* port, DeviceRecord* device,
                                                               TagList* tags,
                                                               TagUpdateCallback callback) {
    if (!g_read)
        return 0;
    const int result = g_read(port, device, tags, callback);
    // The shipped Modbus plug-in returns 0 for a failed exchange too, so the records decide.
    if (!tags || !callback)
        return result;
    for (TagListNode* node = tags->Head; node; node = node->Next) {
        TagRecord* tag = node->Tag;
        if (tag && tag->TagHandle != 0 && tag->Quality == 0x18)
            callback(tag->TagHandle, &tag->Value, 0x18, &tag->Timestamp);
    }
    return result;
}

extern "C" __attribute__((visibility("default"))) HRESULT WriteTag(void* port, DeviceRecord* device,
                                                                   TagRecord* tag) {
    return g_write ? g_write(port, device, tag) : E_FAIL;
}
