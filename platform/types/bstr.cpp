/*
 * Allocates, replaces, measures and frees length-prefixed UTF-16 strings. New strings come from
 * Allocate, which returns a pointer four bytes into a malloc block. SysFreeString and
 * SysStringByteLen step back by the same four bytes, so they accept only pointers made here, or
 * null.
 */
#include "platform/types/bstr.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// Layout: [uint32 byte count][bytes][two NUL bytes]; the BSTR points just past the count.
BSTR Allocate(const void* data, size_t bytes) {
    // Keeps the count within 32 bits, and the block size, bytes + 6, from wrapping where size_t
    // has 32 bits.
    if (bytes > std::numeric_limits<uint32_t>::max() - 8)
        return nullptr;
    auto* block = static_cast<char*>(std::malloc(sizeof(uint32_t) + bytes + 2));
    if (!block)
        return nullptr;
    uint32_t count = static_cast<uint32_t>(bytes);
    std::memcpy(block, &count, sizeof count);
    // For the text "ab" the count is 4, the block has 10 bytes and the result points at offset 4.
    char* chars = block + sizeof(uint32_t);
    if (data)
        std::memcpy(chars, data, bytes);
    else
        std::memset(chars, 0, bytes);
    // Written as two single bytes, because an odd byte count leaves this position unaligned for a
    // char16_t.
    chars[bytes] = 0;
    chars[bytes + 1] = 0;
    return reinterpret_cast<BSTR>(chars);
}

size_t Length(const OLECHAR* text) {
    size_t n = 0;
    while (text[n])
        ++n;
    return n;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
    if (!text)
        return nullptr;
    return Allocate(text, Length(text) * sizeof(OLECHAR));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
    return Allocate(text, static_cast<size_t>(length) * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(const char* data, UINT bytes) {
    return Allocate(data, bytes);
}

BSTR SysAllocStringFrom(std::u16string_view text) {
    return Allocate(text.data(), text.size() * sizeof(OLECHAR));
}

void SysFreeString(BSTR bstr) {
    if (bstr)
        std::free(reinterpret_cast<char*>(bstr) - sizeof(uint32_t));
}

BOOL SysReAllocStringLen(BSTR* bstr, const OLECHAR* text, UINT length) {
    if (!bstr)
        return FALSE;
    BSTR fresh = SysAllocStringLen(text, length);
    if (!fresh)
        return FALSE;
    SysFreeString(*bstr);
    *bstr = fresh;
    return TRUE;
}

BOOL SysReAllocString(BSTR* bstr, const OLECHAR* text) {
    if (!bstr)
        return FALSE;
    if (!text) {
        SysFreeString(*bstr);
        *bstr = nullptr;
        return TRUE;
    }
    return SysReAllocStringLen(bstr, text, static_cast<UINT>(Length(text)));
}

UINT SysStringByteLen(BSTR bstr) {
    if (!bstr)
        return 0;
    uint32_t count;
    std::memcpy(&count, reinterpret_cast<char*>(bstr) - sizeof(uint32_t), sizeof count);
    return count;
}

UINT SysStringLen(BSTR bstr) {
    // An odd byte count rounds down: 5 bytes are 2 characters.
    return SysStringByteLen(bstr) / sizeof(OLECHAR);
}
