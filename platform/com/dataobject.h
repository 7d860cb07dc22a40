// Data transfer: IDataObject (data offered in formats), IAdviseSink (told when it changes), the
// format and medium descriptions, and their enumerators.
#pragma once

#include "platform/com/globalmem.h"
#include "platform/com/stream.h"
#include "platform/com/unknown.h"

using CLIPFORMAT = WORD;

// Aspects (DVASPECT).
constexpr DWORD DVASPECT_CONTENT = 1;
constexpr DWORD DVASPECT_THUMBNAIL = 2;
constexpr DWORD DVASPECT_ICON = 4;
constexpr DWORD DVASPECT_DOCPRINT = 8;

// Media (TYMED), combinable in FORMATETC::tymed, one of them in STGMEDIUM::tymed.
constexpr DWORD TYMED_NULL = 0;
constexpr DWORD TYMED_HGLOBAL = 1;
constexpr DWORD TYMED_FILE = 2;
constexpr DWORD TYMED_ISTREAM = 4;
constexpr DWORD TYMED_ISTORAGE = 8;
constexpr DWORD TYMED_GDI = 16;
constexpr DWORD TYMED_MFPICT = 32;
constexpr DWORD TYMED_ENHMF = 64;

// Advise flags (ADVF).
constexpr DWORD ADVF_NODATA = 1;
constexpr DWORD ADVF_PRIMEFIRST = 2;
constexpr DWORD ADVF_ONLYONCE = 4;
constexpr DWORD ADVF_DATAONSTOP = 64;
constexpr DWORD ADVFCACHE_NOHANDLER = 8;
constexpr DWORD ADVFCACHE_FORCEBUILTIN = 16;
constexpr DWORD ADVFCACHE_ONSAVE = 32;

// Directions of IDataObject::EnumFormatEtc.
constexpr DWORD DATADIR_GET = 1;
constexpr DWORD DATADIR_SET = 2;

// A target device description; variable length (tdSize bytes), CoTaskMemAlloc'd when owned.
struct DVTARGETDEVICE {
    DWORD tdSize;
    WORD tdDriverNameOffset;
    WORD tdDeviceNameOffset;
    WORD tdPortNameOffset;
    WORD tdExtDevmodeOffset;
    BYTE tdData[1];
};

struct FORMATETC {
    CLIPFORMAT cfFormat;  // a clipboard format number (registered formats from 0xC000)
    DVTARGETDEVICE* ptd;  // null for "any device"
    DWORD dwAspect;       // DVASPECT_*
    LONG lindex;          // -1 for all of the data
    DWORD tymed;          // TYMED_* bits
};
using LPFORMATETC = FORMATETC*;

class IStorage;  // not provided; a STGMEDIUM never carries one here

struct STGMEDIUM {
    DWORD tymed;  // TYMED_* naming the member in use
    union {
        HGLOBAL hGlobal;        // TYMED_HGLOBAL
        LPOLESTR lpszFileName;  // TYMED_FILE, CoTaskMemAlloc'd
        IStream* pstm;          // TYMED_ISTREAM
        IStorage* pstg;         // TYMED_ISTORAGE
        HANDLE hGdi;            // TYMED_GDI, TYMED_MFPICT, TYMED_ENHMF (not used here)
    };
    // When not null, releasing the medium releases this object instead of freeing the data.
    IUnknown* pUnkForRelease;
};
using LPSTGMEDIUM = STGMEDIUM*;

// Frees what a medium holds: a stream is released; a block (GlobalFree) or file name
// (CoTaskMemFree) is freed unless pUnkForRelease is set, which is released instead. The medium
// is left TYMED_NULL.
void ReleaseStgMedium(STGMEDIUM* pmedium);

class IMoniker;  // not provided; IAdviseSink::OnRename is always given null here

// {0000010F-0000-0000-C000-000000000046}
inline constexpr IID IID_IAdviseSink = {
    0x0000010F, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {0000010E-0000-0000-C000-000000000046}
inline constexpr IID IID_IDataObject = {
    0x0000010E, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {00000103-0000-0000-C000-000000000046}
inline constexpr IID IID_IEnumFORMATETC = {
    0x00000103, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {00000105-0000-0000-C000-000000000046}
inline constexpr IID IID_IEnumSTATDATA = {
    0x00000105, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The receiver of change notifications. Its methods return nothing: the sender does not wait
// for or look at any outcome. The sink does not own pStgmed; the sender frees it afterwards.
class IAdviseSink : public IUnknown {
public:
    virtual void OnDataChange(FORMATETC* pFormatetc, STGMEDIUM* pStgmed) = 0;
    virtual void OnViewChange(DWORD dwAspect, LONG lindex) = 0;
    virtual void OnRename(IMoniker* pmk) = 0;
    virtual void OnSave() = 0;
    virtual void OnClose() = 0;
};
TX_DECLARE_IID(IAdviseSink, IUnknown, IID_IAdviseSink);

// One advise connection of a data object.
struct STATDATA {
    FORMATETC formatetc;
    DWORD advf;
    IAdviseSink* pAdvSink;  // a reference the receiver releases
    DWORD dwConnection;
};

class IEnumFORMATETC : public IUnknown {
public:
    // Each element's ptd, when not null, is CoTaskMemAlloc'd and freed by the caller.
    virtual HRESULT Next(ULONG celt, FORMATETC* rgelt, ULONG* pceltFetched) = 0;
    virtual HRESULT Skip(ULONG celt) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumFORMATETC** ppenum) = 0;
};
TX_DECLARE_IID(IEnumFORMATETC, IUnknown, IID_IEnumFORMATETC);

class IEnumSTATDATA : public IUnknown {
public:
    virtual HRESULT Next(ULONG celt, STATDATA* rgelt, ULONG* pceltFetched) = 0;
    virtual HRESULT Skip(ULONG celt) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumSTATDATA** ppenum) = 0;
};
TX_DECLARE_IID(IEnumSTATDATA, IUnknown, IID_IEnumSTATDATA);

class IDataObject : public IUnknown {
public:
    // The data in a medium the callee allocates and the caller frees with ReleaseStgMedium.
    virtual HRESULT GetData(FORMATETC* pformatetcIn, STGMEDIUM* pmedium) = 0;
    // The data into a medium the caller allocated.
    virtual HRESULT GetDataHere(FORMATETC* pformatetc, STGMEDIUM* pmedium) = 0;
    virtual HRESULT QueryGetData(FORMATETC* pformatetc) = 0;
    virtual HRESULT GetCanonicalFormatEtc(FORMATETC* pformatectIn, FORMATETC* pformatetcOut) = 0;
    // With fRelease the callee takes over the medium.
    virtual HRESULT SetData(FORMATETC* pformatetc, STGMEDIUM* pmedium, BOOL fRelease) = 0;
    virtual HRESULT EnumFormatEtc(DWORD dwDirection, IEnumFORMATETC** ppenumFormatEtc) = 0;
    // Registers pAdvSink for changes of the data in pformatetc; *pdwConnection names the
    // connection for DUnadvise.
    virtual HRESULT DAdvise(FORMATETC* pformatetc, DWORD advf, IAdviseSink* pAdvSink,
                            DWORD* pdwConnection) = 0;
    virtual HRESULT DUnadvise(DWORD dwConnection) = 0;
    virtual HRESULT EnumDAdvise(IEnumSTATDATA** ppenumAdvise) = 0;
};
TX_DECLARE_IID(IDataObject, IUnknown, IID_IDataObject);
using LPDATAOBJECT = IDataObject*;
