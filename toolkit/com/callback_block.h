// The arrays of one data callback (client handles, values, qualities, timestamps, errors), in a
// single allocation.
#pragma once

#include <cstdlib>
#include <new>

#include "opc/da.h"

namespace tx {

struct CallbackBlock {
    DWORD count = 0;
    OPCHANDLE* handles = nullptr;
    VARIANT* values = nullptr;
    WORD* qualities = nullptr;
    FILETIME* times = nullptr;
    HRESULT* errors = nullptr;

    CallbackBlock() = default;
    CallbackBlock(const CallbackBlock&) = delete;
    CallbackBlock& operator=(const CallbackBlock&) = delete;
    ~CallbackBlock() {
        for (DWORD i = 0; i < count; ++i) {
            VariantClear(&values[i]);
        }
        std::free(mem_);
    }

    // Room for n entries; false when memory runs out.
    bool Allocate(size_t n) {
        if (n == 0) {
            n = 1;
        }
        const size_t bytes = n * (sizeof(VARIANT) + sizeof(FILETIME) + sizeof(OPCHANDLE) +
                                  sizeof(HRESULT) + sizeof(WORD));
        mem_ = std::malloc(bytes);
        if (!mem_) {
            return false;
        }
        auto* p = static_cast<unsigned char*>(mem_);
        values = reinterpret_cast<VARIANT*>(p);
        p += n * sizeof(VARIANT);
        times = reinterpret_cast<FILETIME*>(p);
        p += n * sizeof(FILETIME);
        handles = reinterpret_cast<OPCHANDLE*>(p);
        p += n * sizeof(OPCHANDLE);
        errors = reinterpret_cast<HRESULT*>(p);
        p += n * sizeof(HRESULT);
        qualities = reinterpret_cast<WORD*>(p);
        return true;
    }

    // Appends one entry with a copy of value.
    void Push(OPCHANDLE h, const VARIANT& value, WORD quality, const FILETIME& ts, HRESULT err) {
        VariantInit(&values[count]);
        VariantCopy(&values[count], &value);
        handles[count] = h;
        qualities[count] = quality;
        times[count] = ts;
        errors[count] = err;
        ++count;
    }

    // S_FALSE when any quality is not good / any error is set.
    HRESULT MasterQuality() const {
        for (DWORD i = 0; i < count; ++i) {
            if (qualities[i] != OPC_QUALITY_GOOD) {
                return S_FALSE;
            }
        }
        return S_OK;
    }
    HRESULT MasterError() const {
        for (DWORD i = 0; i < count; ++i) {
            if (errors[i] != S_OK) {
                return S_FALSE;
            }
        }
        return S_OK;
    }

private:
    void* mem_ = nullptr;
};

}  // namespace tx
