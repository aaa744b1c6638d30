// Session exports: connection events, restore policy, session state, outage wait.
#include "api/ExportFrames.h"
#include "controller/Session.h"

namespace {

std::shared_ptr<CQxGKel2Controller> Controller(int id) { return CQxGKel2Collection::Instance().GetController(id); }

} // namespace

QX_EXPORT BOOL QX_STDCALL QX_SetConnectionCallback(int ID, QX_ConnectionEventFn pfnCallback, void* pUser) {
    std::shared_ptr<CQxGKel2Controller> c = Controller(ID);
    if (!c) return FALSE;
    c->Session().SetCallback(pfnCallback, pUser);
    return TRUE;
}

QX_EXPORT BOOL QX_STDCALL QX_SetRestorePolicy(int ID, int iFlags) {
    std::shared_ptr<CQxGKel2Controller> c = Controller(ID);
    if (!c) return FALSE;
    if (iFlags & ~(QX_RESTORE_SETTINGS | QX_RESTORE_SERVO)) {
        c->SetError(qx::QX_INVALID_ARGUMENT);
        return FALSE;
    }
    c->Session().SetRestorePolicy(iFlags);
    return TRUE;
}

QX_EXPORT int QX_STDCALL QX_GetSessionState(int ID) {
    std::shared_ptr<CQxGKel2Controller> c = Controller(ID);
    return c ? c->Session().State() : 0;
}

QX_EXPORT BOOL QX_STDCALL QX_SetOutageWait(int ID, BOOL bWait) {
    std::shared_ptr<CQxGKel2Controller> c = Controller(ID);
    if (!c) return FALSE;
    c->Session().SetOutageWait(bWait != 0);
    return TRUE;
}

QX_EXPORT BOOL QX_STDCALL QX_GetRestoreCounts(int ID, int* piRestored, int* piFailed) {
    std::shared_ptr<CQxGKel2Controller> c = Controller(ID);
    if (!c) return FALSE;
    if (!piRestored || !piFailed) {
        c->SetError(qx::QX_INVALID_ARGUMENT);
        return FALSE;
    }
    c->Session().RestoreCounts(piRestored, piFailed);
    return TRUE;
}
