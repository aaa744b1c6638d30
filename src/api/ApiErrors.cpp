// Error exports.
#include <cstring>

#include "api/ExportFrames.h"
#include "logging/CnLogger.h"

using namespace qx::api;

QX_EXPORT int QX_STDCALL QX_GetError(int ID) {
    // The value handed to Guarded is an error code itself, COM_INTERNAL_RESOURCES_ERROR, so the
    // result is always read as an error number.
    return Guarded(static_cast<int>(qx::COM_INTERNAL_RESOURCES_ERROR), [&]() -> int {
        std::shared_ptr<CQxGKel2Controller> c = CQxGKel2Collection::Instance().GetController(ID);
        // With no controller to store an error on, COM_INVALID_ID is returned directly as the
        // error number.
        if (!c) return qx::COM_INVALID_ID;
        return c->GetError();
    });
}

QX_EXPORT BOOL QX_STDCALL QX_SetErrorCheck(int ID, BOOL bErrorCheck) {
    return Guarded(FALSE, [&]() -> BOOL {
        std::shared_ptr<CQxGKel2Controller> c = CQxGKel2Collection::Instance().GetController(ID);
        if (!c) return qx::COM_INVALID_ID;
        return c->SetErrorCheck(bErrorCheck != 0) ? TRUE : FALSE;
    });
}

QX_EXPORT BOOL QX_STDCALL QX_TranslateError(int iErrorNumber, char* szBuffer, int iBufferSize) {
    return Guarded(FALSE, [&] {
        // A null buffer or a negative size is refused without writing anything.
        if (iBufferSize < 0 || !szBuffer) return FALSE;
        std::string text = qx::ErrorText(iErrorNumber);
        // The text and its terminator must fit: a 10-character text needs iBufferSize of at least
        // 11; with exactly 10 the call returns FALSE and the buffer is left untouched.
        if (text.size() >= static_cast<size_t>(iBufferSize)) return FALSE;
        std::memcpy(szBuffer, text.c_str(), text.size() + 1);
        return TRUE;
    });
}

QX_EXPORT BOOL QX_STDCALL QX_qERR(int ID, int* piError) {
    return WithController(ID, [&](CQxGKel2Controller& c) { return c.qERR(piError); });
}

QX_EXPORT BOOL QX_STDCALL QX_SetLogCallback(QX_LogCallback pfnCallback, void* pUser, int iMaxPriority,
                                            BOOL bKelChannel) {
    return Guarded(FALSE, [&] {
        QXLogger& logger = QXLogger::Instance();
        // The sink is replaced first and the filters are refreshed after it, so they are computed
        // with the new callback, priority and channel flag in place.
        logger.Logger()->SetSink(pfnCallback, pUser, iMaxPriority, bKelChannel != FALSE);
        logger.RefreshFilters();
        return TRUE;
    });
}
