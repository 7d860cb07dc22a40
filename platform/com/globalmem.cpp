#include "platform/com/globalmem.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

namespace {

// A block, named by a handle that is a serial number: a handle is never reused, so a stale one
// (a block freed twice, by two owners that each thought it theirs) is always recognised as dead.
struct Block {
    uintptr_t id = 0;
    BYTE* data = nullptr;
    SIZE_T size = 0;
    SIZE_T capacity = 0;
    UINT flags = 0;
    UINT locks = 0;
};

// Live blocks, so that every call can tell a live handle from a stale or foreign one, and data
// pointers back to their blocks (GlobalHandle).
struct Table {
    std::mutex mutex;
    std::unordered_map<uintptr_t, Block*> blocks;
    std::unordered_map<const void*, Block*> byData;
    uintptr_t nextId = 0x10000;
};

Table& table() {
    static Table* t = new Table;  // never destroyed: blocks may be freed during exit
    return *t;
}

HGLOBAL ToHandle(const Block* block) {
    return reinterpret_cast<HGLOBAL>(block->id);
}

// Called with the table's lock held.
Block* Lookup(HGLOBAL handle) {
    auto& blocks = table().blocks;
    auto it = blocks.find(reinterpret_cast<uintptr_t>(handle));
    return it == blocks.end() ? nullptr : it->second;
}

// Grows or shrinks the storage of a block to hold `bytes`; false when memory runs out.
bool Resize(Block* block, SIZE_T bytes, bool zero) {
    bool shrink = bytes < block->capacity / 4 && block->locks == 0;
    if (!block->data || bytes > block->capacity || shrink) {
        SIZE_T capacity = bytes;
        if (bytes > block->capacity && block->capacity > 0) {
            // Amortised growth for streams that write a little at a time.
            SIZE_T doubled = block->capacity * 2;
            if (doubled > capacity)
                capacity = doubled;
        }
        if (capacity == 0)
            capacity = 1;
        void* data = std::realloc(block->data, capacity);
        if (!data)
            return false;
        block->data = static_cast<BYTE*>(data);
        block->capacity = capacity;
    }
    if (zero && bytes > block->size)
        std::memset(block->data + block->size, 0, bytes - block->size);
    block->size = bytes;
    return true;
}

}  // namespace

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
    auto* block = new (std::nothrow) Block;
    if (!block)
        return nullptr;
    block->flags = flags & ~GMEM_ZEROINIT;
    if (!Resize(block, bytes, (flags & GMEM_ZEROINIT) != 0)) {
        delete block;
        return nullptr;
    }
    Table& t = table();
    std::lock_guard lock(t.mutex);
    block->id = t.nextId;
    try {
        t.blocks.emplace(block->id, block);
        t.byData[block->data] = block;
    } catch (...) {
        t.blocks.erase(block->id);
        std::free(block->data);
        delete block;
        return nullptr;
    }
    t.nextId += 16;
    return ToHandle(block);
}

HGLOBAL GlobalReAlloc(HGLOBAL handle, SIZE_T bytes, UINT flags) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    Block* block = Lookup(handle);
    if (!block)
        return nullptr;
    if (flags & GMEM_MODIFY) {
        block->flags = flags & ~(GMEM_MODIFY | GMEM_ZEROINIT);
        return ToHandle(block);
    }
    // Data that a caller holds locked stays where it is unless the caller allows a move.
    if (block->locks > 0 && !(flags & GMEM_MOVEABLE) && bytes > block->capacity)
        return nullptr;
    const void* oldData = block->data;
    if (!Resize(block, bytes, (flags & GMEM_ZEROINIT) != 0))
        return nullptr;
    if (oldData != block->data) {
        t.byData.erase(oldData);
        t.byData[block->data] = block;
    }
    return ToHandle(block);
}

void* GlobalLock(HGLOBAL handle) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    Block* block = Lookup(handle);
    if (!block)
        return nullptr;
    if (block->locks < 0xFF)
        ++block->locks;
    return block->data;
}

BOOL GlobalUnlock(HGLOBAL handle) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    Block* block = Lookup(handle);
    if (!block || block->locks == 0)
        return FALSE;
    --block->locks;
    return block->locks > 0 ? TRUE : FALSE;
}

SIZE_T GlobalSize(HGLOBAL handle) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    Block* block = Lookup(handle);
    return block ? block->size : 0;
}

UINT GlobalFlags(HGLOBAL handle) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    Block* block = Lookup(handle);
    if (!block)
        return GMEM_INVALID_HANDLE;
    return block->locks & 0xFF;
}

HGLOBAL GlobalFree(HGLOBAL handle) {
    if (!handle)
        return nullptr;
    Block* block;
    {
        Table& t = table();
        std::lock_guard lock(t.mutex);
        block = Lookup(handle);
        if (!block)
            return handle;
        t.blocks.erase(block->id);
        t.byData.erase(block->data);
    }
    std::free(block->data);
    delete block;
    return nullptr;
}

HGLOBAL GlobalHandle(LPCVOID data) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.byData.find(data);
    return it == t.byData.end() ? nullptr : ToHandle(it->second);
}
