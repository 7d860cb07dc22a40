// Shared by the OPC remoting test and its recording server.
#pragma once

#include <string>

#include "platform/types/codepage.h"
#include "platform/types/guid.h"
#include "platform/types/variant.h"

namespace tx::remoting::test {

// {A3C0B6E1-58D2-4E7B-9F14-6C2D8E0A4B11}
inline constexpr CLSID CLSID_Recorder = {
    0xA3C0B6E1, 0x58D2, 0x4E7B, {0x9F, 0x14, 0x6C, 0x2D, 0x8E, 0x0A, 0x4B, 0x11}};
// The class the recorder's server list reports.
inline constexpr CLSID CLSID_Listed = {
    0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};
// IOPCCommon::GetErrorString / IOPCServer::GetErrorString of this code return the last record.
inline constexpr HRESULT kLastRecord = 0x7FFF0001;

// "vt:value" for the types the tests send, arrays as "vt:[a,b]".
inline std::string VariantText(const VARIANT& v) {
    // The prefix is the whole vt in decimal, flag bits included, so an array of VT_I4 (3) carries
    // VT_ARRAY (8192) as well and starts with "8195:".
    std::string s = std::to_string(v.vt) + ":";
    if (v.vt & VT_ARRAY) {
        if (!v.parray)
            return s + "null";
        VARTYPE base = v.vt & VT_TYPEMASK;
        // With these starting bounds an array whose bounds can't be read runs the loop zero times
        // and prints as "[]".
        LONG lo = 0, hi = -1;
        SafeArrayGetLBound(v.parray, 1, &lo);
        SafeArrayGetUBound(v.parray, 1, &hi);
        s += "[";
        for (LONG i = lo; i <= hi; ++i) {
            if (i > lo)
                s += ",";
            if (base == VT_BSTR) {
                BSTR b = nullptr;
                // SafeArrayGetElement hands back a copy of the string, which belongs to this
                // function and has to be freed.
                SafeArrayGetElement(v.parray, &i, &b);
                s += WideToUtf8(BstrView(b));
                SysFreeString(b);
            } else if (base == VT_VARIANT) {
                VARIANT e;
                VariantInit(&e);
                SafeArrayGetElement(v.parray, &i, &e);
                // Elements of a VARIANT array may differ in type, so each keeps its own prefix: a
                // VT_I4 1 and a BSTR "a" give "8204:[3:1,8:a]".
                s += VariantText(e);
                VariantClear(&e);
            } else {
                VARIANT e;
                VariantInit(&e);
                e.vt = base;
                // The union members share one address, so writing the raw element at llVal fills
                // the member that base selects, up to eight bytes wide.
                SafeArrayGetElement(v.parray, &i, &e.llVal);
                // The recursive text repeats the element type, which the array prefix already
                // tells. For VT_I4 "3:7" loses two characters and leaves "7", so 7 and 8 give
                // "8195:[7,8]".
                s += VariantText(e).substr(std::to_string(base).size() + 1);
            }
        }
        return s + "]";
    }
    // Values print in raw form: a true VT_BOOL is -1, a VT_CY of 1.5 is its scaled integer 15000,
    // and floating types get the six decimals of std::to_string, so 1.5 as VT_R8 is "5:1.500000".
    switch (v.vt) {
        case VT_EMPTY:
        case VT_NULL:
            return s;
        case VT_I1:
            return s + std::to_string(v.cVal);
        case VT_UI1:
            return s + std::to_string(v.bVal);
        case VT_I2:
            return s + std::to_string(v.iVal);
        case VT_UI2:
            return s + std::to_string(v.uiVal);
        case VT_BOOL:
            return s + std::to_string(v.boolVal);
        case VT_I4:
        case VT_INT:
        case VT_ERROR:
            return s + std::to_string(v.lVal);
        case VT_UI4:
        case VT_UINT:
            return s + std::to_string(v.ulVal);
        case VT_I8:
            return s + std::to_string(v.llVal);
        case VT_UI8:
            return s + std::to_string(v.ullVal);
        case VT_R4:
            return s + std::to_string(v.fltVal);
        case VT_R8:
        case VT_DATE:
            return s + std::to_string(v.dblVal);
        case VT_CY:
            return s + std::to_string(v.cyVal.int64);
        case VT_BSTR:
            return s + (v.bstrVal ? WideToUtf8(BstrView(v.bstrVal)) : "null");
    }
    return s + "?";
}

}  // namespace tx::remoting::test
