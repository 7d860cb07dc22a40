// Global memory blocks (HGLOBAL): the movable byte blocks that carry data streams between
// objects (STGMEDIUM with TYMED_HGLOBAL, CreateStreamOnHGlobal).
//
// A handle is an opaque token, never the address of the data, whatever the flags: the data is
// reached only through GlobalLock. A block keeps its handle when GlobalReAlloc resizes it, and a
// handle is never reused for another block. Every function checks that a handle is a live
// block, so a stale or foreign handle (a block freed twice, for example) gives an error rather
// than touching memory. All functions may be called from any thread.
#pragma once

#include <cstddef>

#include "platform/types/wintypes.h"

using HGLOBAL = HANDLE;
using SIZE_T = size_t;

constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GMEM_MODIFY = 0x0080;
constexpr UINT GMEM_DISCARDABLE = 0x0100;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;
constexpr UINT GPTR = GMEM_FIXED | GMEM_ZEROINIT;

// A new block of `bytes` bytes (0 is allowed), zeroed with GMEM_ZEROINIT; null when memory runs
// out (GetLastError-style detail is not kept).
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
// Resizes a block in place of its handle; new bytes are zeroed with GMEM_ZEROINIT. Returns the
// same handle, or null on failure (the block is then unchanged). A locked block is not moved: it
// cannot grow unless flags include GMEM_MOVEABLE (the lock's pointer is then stale).
// GMEM_MODIFY changes only flags.
HGLOBAL GlobalReAlloc(HGLOBAL block, SIZE_T bytes, UINT flags);
// The data of the block, counting one lock; null for a handle that is not a live block.
// A block of size 0 gives a valid pointer that must not be read.
void* GlobalLock(HGLOBAL block);
// Counts one lock down. TRUE while the block is still locked, FALSE when it is now unlocked
// (or the handle is not a live block).
BOOL GlobalUnlock(HGLOBAL block);
// The size given to GlobalAlloc/GlobalReAlloc; 0 for a handle that is not a live block.
SIZE_T GlobalSize(HGLOBAL block);
// The lock count in the low byte; GMEM_INVALID_HANDLE for a dead handle.
constexpr UINT GMEM_INVALID_HANDLE = 0x8000;
UINT GlobalFlags(HGLOBAL block);
// Frees the block. Null on success; the handle itself when it is not a live block.
HGLOBAL GlobalFree(HGLOBAL block);
// The handle of the block whose data starts at `data` (as GlobalLock returned it), or null.
HGLOBAL GlobalHandle(LPCVOID data);
