/*
 * Serves IStream calls from a global memory block. Each stream object keeps its own position and a
 * shared reference to the block, so a clone is a further position over the same bytes. The methods
 * hold the block's mutex while they touch the bytes, the size or a position, and ask the block for
 * its size each time, because a clone may have changed it. CreateStreamOnHGlobal makes the first
 * stream; the block's fate is settled when the last stream on it is released.
 */
#include "platform/com/stream.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/com/object.h"

namespace {

// The block shared by a stream and its clones.
struct SharedBlock {
    HGLOBAL handle = nullptr;
    // Stays false until creation has a valid handle, so that an early failure does not free the
    // caller's block.
    bool deleteOnRelease = false;
    std::mutex mutex;
    ~SharedBlock() {
        if (deleteOnRelease)
            GlobalFree(handle);
    }
};

class HGlobalStream final : public ComObject<IStream> {
public:
    HGlobalStream(std::shared_ptr<SharedBlock> block, ULONGLONG position)
        : block_(std::move(block)), position_(position) {}

    // Takes no lock: the handle is set before the first stream exists and is not replaced
    // afterwards, even when the block grows.
    HGLOBAL handle() const { return block_->handle; }

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        if (pcbRead)
            *pcbRead = 0;
        if (!pv && cb > 0)
            return STG_E_INVALIDPOINTER;
        std::lock_guard lock(block_->mutex);
        SIZE_T size = GlobalSize(block_->handle);
        ULONG count = 0;
        // The comparison must come before the subtraction, which is unsigned and would wrap for a
        // position past the end. With 10 bytes and position 8, a read of 5 gives 2; at position 12
        // it gives 0, still with S_OK.
        if (position_ < size)
            count = static_cast<ULONG>(std::min<ULONGLONG>(cb, size - position_));
        if (count > 0) {
            auto* data = static_cast<BYTE*>(GlobalLock(block_->handle));
            if (!data)
                return STG_E_READFAULT;
            std::memcpy(pv, data + position_, count);
            GlobalUnlock(block_->handle);
            position_ += count;
        }
        if (pcbRead)
            *pcbRead = count;
        return S_OK;
    }

    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        if (pcbWritten)
            *pcbWritten = 0;
        if (!pv && cb > 0)
            return STG_E_INVALIDPOINTER;
        if (cb == 0)
            return S_OK;
        std::lock_guard lock(block_->mutex);
        ULONGLONG end = position_ + cb;
        // Position 12 in a 10-byte block with 5 bytes to write gives end 17: the block grows to 17
        // bytes, and GMEM_ZEROINIT clears the gap at 10 and 11. When growing fails, the position
        // has not moved.
        if (end > GlobalSize(block_->handle)) {
            if (end > static_cast<ULONGLONG>(SIZE_MAX) ||
                !GlobalReAlloc(block_->handle, static_cast<SIZE_T>(end), GMEM_ZEROINIT))
                return STG_E_MEDIUMFULL;
        }
        // The pointer is taken only after the resize, since growing can move the memory behind the
        // handle.
        auto* data = static_cast<BYTE*>(GlobalLock(block_->handle));
        if (!data)
            return STG_E_MEDIUMFULL;
        std::memcpy(data + position_, pv, cb);
        GlobalUnlock(block_->handle);
        position_ = end;
        if (pcbWritten)
            *pcbWritten = cb;
        return S_OK;
    }

    HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override {
        std::lock_guard lock(block_->mutex);
        LONGLONG base;
        switch (dwOrigin) {
            case STREAM_SEEK_SET:
                base = 0;
                break;
            case STREAM_SEEK_CUR:
                base = static_cast<LONGLONG>(position_);
                break;
            case STREAM_SEEK_END:
                base = static_cast<LONGLONG>(GlobalSize(block_->handle));
                break;
            default:
                return STG_E_INVALIDFUNCTION;
        }
        LONGLONG target;
        // The position changes only after this check. With 10 bytes, a move of -3 from the end
        // gives 7, while -11 gives -1 and is refused. A target past the end is accepted: Read then
        // returns no bytes and Write fills the gap.
        if (__builtin_add_overflow(base, dlibMove.QuadPart, &target) || target < 0)
            return STG_E_INVALIDFUNCTION;
        position_ = static_cast<ULONGLONG>(target);
        if (plibNewPosition)
            plibNewPosition->QuadPart = position_;
        return S_OK;
    }

    HRESULT SetSize(ULARGE_INTEGER libNewSize) override {
        if (libNewSize.QuadPart > static_cast<ULONGLONG>(SIZE_MAX))
            return STG_E_MEDIUMFULL;
        std::lock_guard lock(block_->mutex);
        // No position is adjusted, neither this stream's nor a clone's. After shrinking, one may
        // lie past the end, which Read and CopyTo treat as nothing left.
        if (!GlobalReAlloc(block_->handle, static_cast<SIZE_T>(libNewSize.QuadPart), GMEM_ZEROINIT))
            return STG_E_MEDIUMFULL;
        return S_OK;
    }

    HRESULT CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                   ULARGE_INTEGER* pcbWritten) override {
        if (pcbRead)
            pcbRead->QuadPart = 0;
        if (pcbWritten)
            pcbWritten->QuadPart = 0;
        if (!pstm)
            return STG_E_INVALIDPOINTER;
        // Copy through a buffer, so that copying a stream onto itself or a clone is safe.
        std::vector<BYTE> buffer;
        {
            // The lock must end before pstm->Write: the target may be this stream or a clone,
            // whose Write takes the same non-recursive mutex. Copying 4 bytes from position 0 onto
            // the stream itself therefore writes at 4 to 7 and leaves the position at 8.
            std::lock_guard lock(block_->mutex);
            SIZE_T size = GlobalSize(block_->handle);
            ULONGLONG count =
                position_ < size ? std::min<ULONGLONG>(cb.QuadPart, size - position_) : 0;
            // Write takes its count as a ULONG, so one call copies no more than that type can
            // hold.
            if (count > 0xFFFFFFFFull)
                count = 0xFFFFFFFFull;
            try {
                buffer.resize(static_cast<size_t>(count));
            } catch (...) {
                // Nothing has moved yet, so the caller can retry with a smaller count.
                return E_OUTOFMEMORY;
            }
            if (count > 0) {
                auto* data = static_cast<BYTE*>(GlobalLock(block_->handle));
                if (!data)
                    return STG_E_READFAULT;
                std::memcpy(buffer.data(), data + position_, buffer.size());
                GlobalUnlock(block_->handle);
                // The position advances by what was read, even if the target then writes less; the
                // two out counts tell the difference.
                position_ += count;
            }
        }
        if (pcbRead)
            pcbRead->QuadPart = buffer.size();
        ULONG written = 0;
        HRESULT hr = S_OK;
        if (!buffer.empty())
            hr = pstm->Write(buffer.data(), static_cast<ULONG>(buffer.size()), &written);
        if (pcbWritten)
            pcbWritten->QuadPart = written;
        return hr;
    }

    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Revert() override { return S_OK; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }

    HRESULT Stat(STATSTG* pstatstg, DWORD) override {
        if (!pstatstg)
            return STG_E_INVALIDPOINTER;
        // Clearing everything also leaves pwcsName null, so the caller has no name to free,
        // whatever flag was passed.
        std::memset(pstatstg, 0, sizeof(*pstatstg));
        pstatstg->type = STGTY_STREAM;
        std::lock_guard lock(block_->mutex);
        pstatstg->cbSize.QuadPart = GlobalSize(block_->handle);
        pstatstg->grfMode = 0x00000002;  // STGM_READWRITE
        return S_OK;
    }

    HRESULT Clone(IStream** ppstm) override {
        if (!ppstm)
            return STG_E_INVALIDPOINTER;
        *ppstm = nullptr;
        ULONGLONG position;
        {
            std::lock_guard lock(block_->mutex);
            position = position_;
        }
        auto clone = MakeComObject<HGlobalStream>(block_, position);
        if (!clone)
            return E_OUTOFMEMORY;
        *ppstm = clone.Detach();
        return S_OK;
    }

private:
    std::shared_ptr<SharedBlock> block_;
    ULONGLONG position_;  // guarded by block_->mutex
};

}  // namespace

HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, LPSTREAM* ppstm) {
    if (!ppstm)
        return E_INVALIDARG;
    *ppstm = nullptr;
    std::shared_ptr<SharedBlock> block;
    try {
        block = std::make_shared<SharedBlock>();
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    if (hGlobal) {
        if (GlobalFlags(hGlobal) == GMEM_INVALID_HANDLE)
            return E_INVALIDARG;
        block->handle = hGlobal;
    } else {
        block->handle = GlobalAlloc(GMEM_MOVEABLE, 0);
        if (!block->handle)
            return E_OUTOFMEMORY;
    }
    block->deleteOnRelease = fDeleteOnRelease != FALSE;
    auto stream = MakeComObject<HGlobalStream>(block, 0);
    // The shared block outlives the failed stream through the local pointer, so the flag can still
    // be corrected before its destructor runs. A block allocated here is freed even without
    // fDeleteOnRelease, since nobody else has its handle.
    if (!stream) {
        // The caller keeps its block when the stream could not be made.
        if (hGlobal)
            block->deleteOnRelease = false;
        else
            block->deleteOnRelease = true;
        return E_OUTOFMEMORY;
    }
    *ppstm = stream.Detach();
    return S_OK;
}

HRESULT GetHGlobalFromStream(LPSTREAM pstm, HGLOBAL* phglobal) {
    if (!phglobal)
        return E_INVALIDARG;
    *phglobal = nullptr;
    // The cast yields null both for a null pstm and for another implementation of IStream.
    auto* stream = dynamic_cast<HGlobalStream*>(pstm);
    if (!stream)
        return E_INVALIDARG;
    *phglobal = stream->handle();
    return S_OK;
}
