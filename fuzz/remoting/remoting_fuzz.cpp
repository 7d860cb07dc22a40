// Fuzz target for the values of remoting messages: the input's first byte of each step selects
// what the Reader decodes next (VARIANTs with arrays, strings, BSTRs, blocks, formats, media,
// arrays), as a stub decodes a peer's arguments. Decoded values are freed again; nothing may
// read past the input or allocate beyond what it could describe.
#include <cstddef>
#include <cstdint>

#include "platform/com/remoting/wire.h"
#include "platform/types/taskmem.h"

using namespace tx::remoting;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    InMessage message;
    message.data.assign(data + 1, data + size);
    Reader r(message);
    uint8_t plan = data[0];
    for (int step = 0; step < 16 && r.ok() && r.left() > 0; ++step) {
        switch ((plan + step) % 8) {
            case 0: {
                VARIANT v;
                r.Variant(&v);
                VariantClear(&v);
                break;
            }
            case 1:
                CoTaskMemFree(r.StrTask());
                break;
            case 2:
                SysFreeString(r.Bstr());
                break;
            case 3: {
                DWORD n = 0;
                CoTaskMemFree(r.BytesTask(&n));
                break;
            }
            case 4: {
                STGMEDIUM m;
                r.Medium(&m);
                ReleaseStgMedium(&m);
                break;
            }
            case 5: {
                FORMATETC f;
                r.FormatEtc(&f);
                break;
            }
            case 6: {
                DWORD n = 0;
                VARIANT* v = r.ArrayTask<VARIANT>(
                    &n, [&](VARIANT& x) { r.Variant(&x); }, 2);
                for (DWORD i = 0; v && i < n; ++i)
                    VariantClear(&v[i]);
                CoTaskMemFree(v);
                break;
            }
            case 7: {
                DWORD n = 0;
                CoTaskMemFree(r.U32ArrayTask(&n));
                r.Guid();
                r.Itf(IID_IUnknown);  // no capabilities came with the message: a failure
                break;
            }
        }
    }
    return 0;
}
