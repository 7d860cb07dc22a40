// A minimal driver plug-in for the loader tests: reads report the list size, writes succeed.
#include "server/plugin/plugin_api.h"

extern "C" {
int ReadTags(void*, DeviceRecord*, TagList* tags, TagUpdateCallback) {
    return tags ? static_cast<int>(tags->Count) + 100 : 0;
}
HRESULT WriteTag(void*, DeviceRecord*, TagRecord*) {
    return S_OK;
}
}
