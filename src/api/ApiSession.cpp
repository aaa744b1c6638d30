// Session exports: connection events, restore policy, session state, outage wait.
#include "api/ExportFrames.h"
#include "controller/Session.h"

using namespace qx::api;

QX_EXPORT BOOL QX_STDCALL QX_SetConnectionCallback(int ID, QX_ConnectionEventFn pfnCallback, void* pUser) {
    return WithController(ID, [&](CQxGKel2Controller& c) {
        // The callback and its user pointer are stored on the controller's session; a null
        // callback is passed on without any check.
        c.Session().SetCallback(pfnCallback, pUser);
        return true;
    });
}

QX_EXPORT BOOL QX_STDCALL QX_SetRestorePolicy(int ID, int iFlags) {
    return WithController(ID, [&](CQxGKel2Controller& c) {
        // Any bit outside the two restore flags refuses the call and leaves the policy unchanged;
        // 0 is accepted and clears both.
        if (iFlags & ~(QX_RESTORE_SETTINGS | QX_RESTORE_SERVO)) {
            c.SetError(qx::QX_INVALID_ARGUMENT);
            return false;
        }
        c.Session().SetRestorePolicy(iFlags);
        return true;
    });
}

QX_EXPORT int QX_STDCALL QX_GetSessionState(int ID) {
    return Guarded(0, [&] {
        std::shared_ptr<CQxGKel2Controller> c = CQxGKel2Collection::Instance().GetController(ID);
        // 0 is returned both for an unknown ID and as the value handed to Guarded.
        return c ? c->Session().State() : 0;
    });
}

QX_EXPORT BOOL QX_STDCALL QX_SetOutageWait(int ID, BOOL bWait) {
    return WithController(ID, [&](CQxGKel2Controller& c) {
        // Any non-zero BOOL is treated as true.
        c.Session().SetOutageWait(bWait != 0);
        return true;
    });
}

QX_EXPORT BOOL QX_STDCALL QX_GetRestoreCounts(int ID, int* piRestored, int* piFailed) {
    return WithController(ID, [&](CQxGKel2Controller& c) {
        // Both outputs are required; the counts are written only after this check has passed.
        if (!piRestored || !piFailed) {
            c.SetError(qx::QX_INVALID_ARGUMENT);
            return false;
        }
        c.Session().RestoreCounts(piRestored, piFailed);
        return true;
    });
}
