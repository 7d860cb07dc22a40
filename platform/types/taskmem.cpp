/*
 * Puts COM task memory on the C heap, so blocks from all these functions end in free.
 */
#include "platform/types/taskmem.h"

#include <cstdlib>
#include <cstring>

void* CoTaskMemAlloc(size_t size) {
    return std::malloc(size ? size : 1);
}

void* CoTaskMemRealloc(void* block, size_t size) {
    if (!block)
        return CoTaskMemAlloc(size);
    // Handled here because realloc with size 0 differs between C libraries.
    if (size == 0) {
        std::free(block);
        return nullptr;
    }
    return std::realloc(block, size);
}

void CoTaskMemFree(void* block) {
    std::free(block);
}

OLECHAR* CoTaskMemStrDup(const OLECHAR* text) {
    if (!text)
        return nullptr;
    size_t n = 0;
    while (text[n])
        ++n;
    // The extra unit holds the terminator.
    auto* copy = static_cast<OLECHAR*>(CoTaskMemAlloc((n + 1) * sizeof(OLECHAR)));
    if (copy)
        std::memcpy(copy, text, (n + 1) * sizeof(OLECHAR));
    return copy;
}
