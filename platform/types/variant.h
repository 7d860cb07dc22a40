// VARIANT, VARTYPE and SAFEARRAY with OLE Automation's ownership and conversion rules.
//
// Ownership: a VARIANT owns its BSTR (VT_BSTR) or SAFEARRAY (VT_ARRAY | type) and frees it in
// VariantClear. VT_BYREF variants point at memory they do not own. VariantCopy makes a deep
// copy. Never copy a VARIANT holding a string or array with memcpy and then clear both.
#pragma once

#include "platform/types/bstr.h"
#include "platform/types/hresult.h"
#include "platform/types/wintypes.h"

// VARTYPE values (the numbers bind: they travel on the wire and in files).
enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,  // numbers only: interface pointers are not held in VARIANTs here
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,  // element type of VARIANT arrays, and VT_BYREF | VT_VARIANT
    VT_UNKNOWN = 13,  // numbers only, as VT_DISPATCH
    VT_DECIMAL = 14,  // number only; not supported
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0FFF,
};

// Currency: a 64-bit integer scaled by 10000.
union CY {
    struct {
        ULONG Lo;
        LONG Hi;
    };
    LONGLONG int64;
};
static_assert(sizeof(CY) == 8, "CY is 8 bytes");

struct SAFEARRAYBOUND {
    ULONG cElements;  // number of elements in this dimension
    LONG lLbound;     // lowest index
};

// Layout on 64-bit (natural alignment): cDims @0, fFeatures @2, cbElements @4, cLocks @8,
// (4 bytes padding), pvData @16, rgsabound @24 (8 bytes each). rgsabound[d] describes dimension
// d in the order given to SafeArrayCreate (first dimension first). Elements are stored with the
// first dimension's index varying fastest (column-major); an index vector rgIndices[d] names
// the index in dimension d. Arrays are allocated and freed only by the functions below.
struct SAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    void* pvData;
    SAFEARRAYBOUND rgsabound[1];  // cDims entries
};
using LPSAFEARRAY = SAFEARRAY*;

constexpr USHORT FADF_BSTR = 0x0100;
constexpr USHORT FADF_VARIANT = 0x0800;
constexpr USHORT FADF_HAVEVARTYPE = 0x0080;

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        CY cyVal;
        DATE date;
        BSTR bstrVal;
        SAFEARRAY* parray;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        BYTE* pbVal;
        SHORT* piVal;
        LONG* plVal;
        LONGLONG* pllVal;
        FLOAT* pfltVal;
        DOUBLE* pdblVal;
        VARIANT_BOOL* pboolVal;
        SCODE* pscode;
        CY* pcyVal;
        DATE* pdate;
        BSTR* pbstrVal;
        SAFEARRAY** pparray;
        VARIANT* pvarVal;
        void* byref;
        CHAR* pcVal;
        USHORT* puiVal;
        ULONG* pulVal;
        ULONGLONG* pullVal;
        INT* pintVal;
        UINT* puintVal;
    };
};
static_assert(sizeof(VARIANT) == 16, "VARIANT is 16 bytes");
using VARIANTARG = VARIANT;
using LPVARIANT = VARIANT*;

#define V_VT(v) ((v)->vt)
#define V_ISARRAY(v) ((V_VT(v) & VT_ARRAY) != 0)
#define V_ISBYREF(v) ((V_VT(v) & VT_BYREF) != 0)
#define V_I1(v) ((v)->cVal)
#define V_I2(v) ((v)->iVal)
#define V_I4(v) ((v)->lVal)
#define V_I8(v) ((v)->llVal)
#define V_INT(v) ((v)->intVal)
#define V_UI1(v) ((v)->bVal)
#define V_UI2(v) ((v)->uiVal)
#define V_UI4(v) ((v)->ulVal)
#define V_UI8(v) ((v)->ullVal)
#define V_UINT(v) ((v)->uintVal)
#define V_R4(v) ((v)->fltVal)
#define V_R8(v) ((v)->dblVal)
#define V_CY(v) ((v)->cyVal)
#define V_DATE(v) ((v)->date)
#define V_BSTR(v) ((v)->bstrVal)
#define V_BOOL(v) ((v)->boolVal)
#define V_ERROR(v) ((v)->scode)
#define V_ARRAY(v) ((v)->parray)
#define V_BYREF(v) ((v)->byref)
#define V_VARIANTREF(v) ((v)->pvarVal)

// Flags of VariantChangeType(Ex).
constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
constexpr USHORT VARIANT_ALPHABOOL = 0x02;
constexpr USHORT VARIANT_NOUSEROVERRIDE = 0x04;
constexpr USHORT VARIANT_LOCALBOOL = 0x10;

// Sets vt to VT_EMPTY (the value is not freed: use on fresh memory only).
void VariantInit(VARIANTARG* v);

// Frees owned content (BSTR, SAFEARRAY) and sets VT_EMPTY. S_OK; DISP_E_BADVARTYPE for a type
// this layer does not know and that owns no array (the variant is left alone); an array is freed
// even when its type word carries unknown flags. DISP_E_ARRAYISLOCKED when the array is locked
// by SafeArrayAccessData.
HRESULT VariantClear(VARIANTARG* v);

// Clears dest, then makes it a deep copy of src (new BSTR, new SAFEARRAY; VT_BYREF copies the
// pointer). dest == src is S_OK and does nothing. On failure dest is VT_EMPTY.
HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* src);

// Converts src to type vt into dest (dest may be src; dest is cleared first if it is not).
// VT_BYREF sources are read through. Rules (OLE Automation, English locale):
// - integers: out of range -> DISP_E_OVERFLOW; reals and currency round half to even;
// - VT_BOOL: true is VARIANT_TRUE (-1), every non-zero number is true; as a number true is -1
//   (so 255 for VT_UI1); as text "True"/"False"; text -> bool accepts "True"/"False" (any case)
//   or a number ("0" false, others true);
// - text -> number: decimal with optional sign, point and exponent, surrounding spaces
//   allowed; anything else (thousands separators, hex) DISP_E_TYPEMISMATCH;
// - number -> text: integers in decimal, VT_R8 with up to 15 and VT_R4 with up to 7 significant
//   digits ("1.5", "1E+20", "1.5E-07"), currency with up to 4 decimals;
// - VT_DATE: as a number it is the day count; as text "M/D/YYYY h:mm:ss AM" (date alone at
//   midnight, time alone on day 0); text -> date also reads "YYYY-MM-DD[ HH:MM[:SS]]",
//   "M/D/YYYY" with optional time (12- or 24-hour) and plain numbers;
// - VT_EMPTY converts to 0, "" or false; VT_NULL converts only to VT_NULL/VT_EMPTY; VT_ERROR
//   only to VT_ERROR (other pairs: DISP_E_TYPEMISMATCH);
// - arrays (VT_ARRAY | t) convert element by element into a new array of the target type;
//   array <-> scalar is DISP_E_TYPEMISMATCH; any element failure fails the whole conversion.
// On failure dest and src are left as they were.
HRESULT VariantChangeType(VARIANTARG* dest, const VARIANTARG* src, USHORT flags, VARTYPE vt);
// Same; the locale is ignored (conversions always use the English locale).
HRESULT VariantChangeTypeEx(VARIANTARG* dest, const VARIANTARG* src, LCID lcid, USHORT flags,
                            VARTYPE vt);

// Size in bytes of one value of scalar type vt (VT_VARIANT: 16), or 0 when vt is not a type a
// VARIANT or SAFEARRAY can hold here.
ULONG VarTypeSize(VARTYPE vt);

// --- SAFEARRAY --------------------------------------------------------------------------------
// Element types: every scalar type above (VT_I1..VT_UI8, VT_INT, VT_UINT, VT_R4, VT_R8, VT_CY,
// VT_DATE, VT_BSTR, VT_BOOL, VT_ERROR) and VT_VARIANT. Elements start zeroed (empty strings are
// null BSTRs, variants VT_EMPTY). The array owns its BSTR and VARIANT elements.

// A new array with cDims dimensions (1..2 are used; up to 8 allowed), or null for a bad type,
// bad bounds or no memory. Free it with SafeArrayDestroy.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* bounds);
// A one-dimensional array of `elements` elements starting at index `lowerBound`.
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements);
// Frees the elements and the array; null is S_OK. DISP_E_ARRAYISLOCKED while accessed.
HRESULT SafeArrayDestroy(SAFEARRAY* psa);
// A deep copy in *out (null on failure).
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** out);

UINT SafeArrayGetDim(SAFEARRAY* psa);       // 0 for null
UINT SafeArrayGetElemsize(SAFEARRAY* psa);  // 0 for null
// Bounds of dimension nDim (1-based). DISP_E_BADINDEX for a bad dimension, E_INVALIDARG for null.
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* lowerBound);
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* upperBound);
HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt);  // the element type

// Copies element rgIndices (one index per dimension) out to *value: a BSTR element comes out as
// a new BSTR, a VARIANT element as a deep copy into the VARIANT at value (whose old content is
// not freed); the caller owns the result. DISP_E_BADINDEX when an index is out of bounds.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, const LONG* rgIndices, void* value);
// Stores a copy of *value (value is a BSTR itself, not a BSTR*, for BSTR arrays; a VARIANT* for
// VARIANT arrays), freeing the element it replaces. The caller keeps ownership of value.
HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* rgIndices, const void* value);

// Locks the array and gives direct access to the element block (*data); every call needs a
// matching SafeArrayUnaccessData. E_UNEXPECTED when unlocking an unlocked array.
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
HRESULT SafeArrayLock(SAFEARRAY* psa);
HRESULT SafeArrayUnlock(SAFEARRAY* psa);

// Total number of elements (product of the dimensions); 0 for null.
ULONG SafeArrayElementCount(SAFEARRAY* psa);
