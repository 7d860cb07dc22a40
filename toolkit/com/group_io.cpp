#include "toolkit/com/group_io.h"

#include "toolkit/com/callback_block.h"
#include "toolkit/com/opc_group.h"
#include "toolkit/toolkit_state.h"

namespace tx {

namespace {

// IOPCAsyncIO2: the async-enable flag governs data changes and refreshes to the data callback.
// Reads, writes and refreshes as transactions are not provided yet.
class AsyncIO2Iface final : public InterfaceObject<IOPCAsyncIO2, COPCGroup> {
public:
    using InterfaceObject::InterfaceObject;
    HRESULT Read(DWORD, OPCHANDLE*, DWORD, DWORD* pdwCancelID, HRESULT** ppErrors) override {
        Trace(u"IOPCAsyncIO2::Read");
        if (pdwCancelID) {
            *pdwCancelID = 0;
        }
        if (ppErrors) {
            *ppErrors = nullptr;
        }
        return E_NOTIMPL;
    }
    HRESULT Write(DWORD, OPCHANDLE*, VARIANT*, DWORD, DWORD* pdwCancelID,
                  HRESULT** ppErrors) override {
        Trace(u"IOPCAsyncIO2::Write");
        if (pdwCancelID) {
            *pdwCancelID = 0;
        }
        if (ppErrors) {
            *ppErrors = nullptr;
        }
        return E_NOTIMPL;
    }
    HRESULT Refresh2(OPCDATASOURCE, DWORD, DWORD* pdwCancelID) override {
        Trace(u"IOPCAsyncIO2::Refresh2");
        if (pdwCancelID) {
            *pdwCancelID = 0;
        }
        return E_NOTIMPL;
    }
    HRESULT Cancel2(DWORD) override {
        Trace(u"IOPCAsyncIO2::Cancel2");
        return E_NOTIMPL;
    }
    HRESULT SetEnable(BOOL bEnable) override {
        Trace(u"IOPCAsyncIO2::SetEnable");
        if (!owner()->HasDataCallback()) {
            return CONNECT_E_NOCONNECTION;
        }
        owner()->SetAsyncEnabled(bEnable != 0);
        return S_OK;
    }
    HRESULT GetEnable(BOOL* pbEnable) override {
        Trace(u"IOPCAsyncIO2::GetEnable");
        if (!pbEnable) {
            return E_INVALIDARG;
        }
        if (!owner()->HasDataCallback()) {
            return CONNECT_E_NOCONNECTION;
        }
        *pbEnable = owner()->asyncEnabled() ? TRUE : FALSE;
        return S_OK;
    }
};

}  // namespace

InterfaceObjectBase* CreateGroupIoInterface(COPCGroup* group, REFIID riid) {
    if (IsEqualIID(riid, IID_IOPCAsyncIO2)) {
        return new AsyncIO2Iface(group);
    }
    return nullptr;
}

void SendDataStreams(COPCGroup*, DWORD, const CallbackBlock&) {}

void DestroyTransactions(COPCGroup*) {}

void ForgetItemsInTransactions(COPCGroup*, const std::unordered_set<OpcItem*>&) {}

void COPCGroup::ExecuteTransaction() {}

}  // namespace tx
