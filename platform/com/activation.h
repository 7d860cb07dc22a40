// COM per thread and activation: CoInitialize(Ex)/CoUninitialize, the process's table of class
// objects, CLSID <-> ProgID through the registry, and CoCreateInstance(Ex).
//
// In-process activation finds, in this order: a class object registered in this process for an
// in-process context (a REGCLS_MULTIPLEUSE registration for CLSCTX_LOCAL_SERVER counts as one),
// a class built into the platform (the component category manager), then the registry's
// CLSID\{clsid}\InprocServer32 default value: the path of a shared library exporting
//   extern "C" HRESULT DllGetClassObject(REFCLSID, REFIID, void**);
// which is loaded once and kept for the life of the process.
// Out-of-process contexts (local server, remote server, a COSERVERINFO naming another host) are
// handed to the out-of-process activator that the remoting layer installs; without one they fail
// with CO_E_SERVER_EXEC_FAILURE (REGDB_E_CLASSNOTREG when the class has no LocalServer32 either).
#pragma once

#include <functional>

#include "platform/com/classfactory.h"
#include "platform/com/errors.h"
#include "platform/com/unknown.h"

// CoInitializeEx modes.
constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
constexpr DWORD COINIT_SPEED_OVER_MEMORY = 0x8;

// Class contexts.
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_INPROC_SERVER16 = 0x8;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// CoRegisterClassObject flags.
constexpr DWORD REGCLS_SINGLEUSE = 0;
constexpr DWORD REGCLS_MULTIPLEUSE = 1;
constexpr DWORD REGCLS_MULTI_SEPARATE = 2;
constexpr DWORD REGCLS_SUSPENDED = 4;
constexpr DWORD REGCLS_SURROGATE = 8;

struct COAUTHIDENTITY {
    USHORT* User;
    ULONG UserLength;
    USHORT* Domain;
    ULONG DomainLength;
    USHORT* Password;
    ULONG PasswordLength;
    ULONG Flags;
};

struct COAUTHINFO {
    DWORD dwAuthnSvc;
    DWORD dwAuthzSvc;
    LPWSTR pwszServerPrincName;
    DWORD dwAuthnLevel;
    DWORD dwImpersonationLevel;
    COAUTHIDENTITY* pAuthIdentityData;
    DWORD dwCapabilities;
};

// The machine to activate on: pwszName is a host name or address; null or empty means this
// machine.
struct COSERVERINFO {
    DWORD dwReserved1;
    LPWSTR pwszName;
    COAUTHINFO* pAuthInfo;
    DWORD dwReserved2;
};

// One requested interface of CoCreateInstanceEx: in pIID, out pItf (a reference the caller
// releases, or null) and hr (S_OK or the reason this interface was not obtained).
struct MULTI_QI {
    const IID* pIID;
    IUnknown* pItf;
    HRESULT hr;
};

// Joins the calling thread to COM: a single-threaded apartment of its own, or the process's
// multithreaded apartment. S_OK the first time on the thread, S_FALSE when already initialised
// in the same mode (each success needs one CoUninitialize), RPC_E_CHANGED_MODE when already
// initialised in the other mode (no CoUninitialize owed). E_INVALIDARG for a non-null reserved.
HRESULT CoInitializeEx(void* pvReserved, DWORD dwCoInit);
HRESULT CoInitialize(void* pvReserved);  // = CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED)
// Undoes one successful CoInitialize(Ex) of the thread. When the thread leaves COM, class objects
// it registered in its apartment are revoked; the multithreaded apartment's registrations are
// revoked when its last thread leaves. Extra calls are ignored.
void CoUninitialize();

// Apartment of the calling thread.
enum APTTYPE : int {
    APTTYPE_CURRENT = -1,
    APTTYPE_STA = 0,
    APTTYPE_MTA = 1,
    APTTYPE_NA = 2,
    APTTYPE_MAINSTA = 3,
};
enum APTTYPEQUALIFIER : int {
    APTTYPEQUALIFIER_NONE = 0,
    APTTYPEQUALIFIER_IMPLICIT_MTA = 1,
};
// CO_E_NOTINITIALIZED for a thread that is not in COM while no thread holds the multithreaded
// apartment; a thread that never initialised while another holds it is an implicit member of
// the multithreaded apartment (APTTYPEQUALIFIER_IMPLICIT_MTA), as on Windows.
HRESULT CoGetApartmentType(APTTYPE* pAptType, APTTYPEQUALIFIER* pAptQualifier);

// Offers a class object (normally an IClassFactory) for rclsid in the contexts of
// dwClsContext. CO_E_NOTINITIALIZED for a thread outside COM; E_INVALIDARG for null arguments
// or no context; CO_E_OBJISREG when rclsid is already registered for one of these contexts.
// The table keeps a reference until the registration is revoked.
HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags,
                              DWORD* lpdwRegister);
// CO_E_OBJNOTREG for a cookie that names no registration.
HRESULT CoRevokeClassObject(DWORD dwRegister);
// Makes registrations made with REGCLS_SUSPENDED available.
HRESULT CoResumeClassObjects();

// The class object of rclsid (in-process sources, in the order above) asked for riid.
// REGDB_E_CLASSNOTREG when no in-process source has it.
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* pServerInfo,
                         REFIID riid, void** ppv);

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid,
                         void** ppv);
// Creates one object and asks it for every interface of pResults. S_OK when all were obtained,
// CO_S_NOTALLINTERFACES when some, E_NOINTERFACE when none (each entry's hr tells why); any other
// failure of the activation itself is returned with every entry's hr set to it.
// E_INVALIDARG for dwCount 0, null pResults or a null pIID; CO_E_NOTINITIALIZED outside COM.
HRESULT CoCreateInstanceEx(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsCtx,
                           COSERVERINFO* pServerInfo, DWORD dwCount, MULTI_QI* pResults);

// The out-of-process activator: called by CoCreateInstanceEx with the out-of-process bits of
// the requested context (CLSCTX_LOCAL_SERVER and/or CLSCTX_REMOTE_SERVER) and the caller's
// server info (null for this machine), after the in-process sources failed or were not asked.
// It fills every entry of results (pItf/hr; all entries arrive with pItf null and hr
// E_NOINTERFACE) and returns what CoCreateInstanceEx returns. It may be called on any thread,
// also concurrently.
using OutOfProcessActivator = std::function<HRESULT(
    REFCLSID clsid, DWORD clsctx, const COSERVERINFO* serverInfo, DWORD count, MULTI_QI* results)>;
// Installs the activator (an empty function removes it) and returns the one it replaces.
OutOfProcessActivator CoSetOutOfProcessActivator(OutOfProcessActivator activator);

// Told of every change to the class-object table, so that a server can be reached by other
// processes while it offers a class: (clsid, context, flags, registered) with registered TRUE
// after a registration became available and FALSE after it was revoked.
using ClassObjectObserver =
    std::function<void(REFCLSID clsid, DWORD clsctx, DWORD flags, bool registered)>;
ClassObjectObserver CoSetClassObjectObserver(ClassObjectObserver observer);
// The class object registered in this process for rclsid in one of the contexts of
// dwClsContext (for example CLSCTX_LOCAL_SERVER, on behalf of another process), with a
// reference added; a REGCLS_SINGLEUSE registration is used up by it. REGDB_E_CLASSNOTREG when
// there is none.
HRESULT CoGetRegisteredClassObject(REFCLSID rclsid, DWORD dwClsContext, IUnknown** ppUnk);

// GUID text forms, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, CoTaskMemAlloc'd.
HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);
HRESULT StringFromIID(REFIID riid, LPOLESTR* lplpsz);
// Writes the text form with its NUL into lpsz; returns the characters written including the NUL
// (39), or 0 when cchMax is too small.
int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
// The braced text form; any other text is looked up as a ProgID. CO_E_CLASSSTRING when it is
// neither.
HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
// The braced text form only; CO_E_IIDSTRING otherwise.
HRESULT IIDFromString(LPCOLESTR lpsz, IID* lpiid);

// HKEY_CLASSES_ROOT\<ProgID>\CLSID default value (following <ProgID>\CurVer once when the
// ProgID has no CLSID of its own). CO_E_CLASSSTRING when the ProgID is not registered or its
// CLSID text is not a GUID; E_INVALIDARG for null arguments.
HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid);
// HKEY_CLASSES_ROOT\CLSID\{clsid}\ProgID default value, CoTaskMemAlloc'd.
// REGDB_E_CLASSNOTREG when the class or its ProgID is not registered.
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID);
