// COM task memory: the allocator for every block handed across an interface. The callee
// allocates with CoTaskMemAlloc, the caller frees with CoTaskMemFree (of the same process).
#pragma once

#include <cstddef>

#include "platform/types/wintypes.h"

// A block of `size` bytes aligned for any scalar type, or null when memory runs out.
// A size of 0 gives a valid, unique block.
void* CoTaskMemAlloc(size_t size);

// Resizes a block (null behaves as CoTaskMemAlloc; size 0 frees it and returns null).
// On failure returns null and the original block stays valid.
void* CoTaskMemRealloc(void* block, size_t size);

// Frees a block from CoTaskMemAlloc/CoTaskMemRealloc; null is ignored.
void CoTaskMemFree(void* block);

// A NUL-terminated copy of `text` in task memory (null text or no memory gives null).
OLECHAR* CoTaskMemStrDup(const OLECHAR* text);
