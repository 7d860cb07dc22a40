/*
 * Empties a storage medium: the stream, block or file name in it is released or freed according to
 * tymed and pUnkForRelease, then the medium is reset.
 */
#include "platform/com/dataobject.h"

#include "platform/types/taskmem.h"

void ReleaseStgMedium(STGMEDIUM* pmedium) {
    if (!pmedium)
        return;
    // An interface in the medium is a reference of its own and is always released.
    if (pmedium->tymed == TYMED_ISTREAM && pmedium->pstm)
        pmedium->pstm->Release();
    if (pmedium->pUnkForRelease) {
        pmedium->pUnkForRelease->Release();
    } else {
        switch (pmedium->tymed) {
            case TYMED_HGLOBAL:
                if (pmedium->hGlobal)
                    GlobalFree(pmedium->hGlobal);
                break;
            case TYMED_FILE:
                CoTaskMemFree(pmedium->lpszFileName);
                break;
            default:
                break;
        }
    }
    // With tymed and both pointers cleared, a second call on the same medium frees nothing.
    pmedium->tymed = TYMED_NULL;
    pmedium->hGlobal = nullptr;
    pmedium->pUnkForRelease = nullptr;
}
