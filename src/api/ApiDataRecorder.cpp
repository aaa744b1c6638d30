// Data recorder exports: synchronous array queries, the asynchronous family and its buffer.
#include "api/ExportFrames.h"

using namespace qx::api;

// Generates one synchronous export per controller method: QX_SYNC_EXPORT(qDRR_SYNC) defines
// QX_qDRR_SYNC, which resolves ID through WithController and forwards the table, offset, count and
// output array unchanged to c.qDRR_SYNC. No argument is checked here; the method receives the
// caller's pointers as they are.
#define QX_SYNC_EXPORT(Name)                                                                         \
    QX_EXPORT BOOL QX_STDCALL QX_##Name(int ID, int iTableId, int iOffset, int iNumberOfValues,      \
                                        double* pdValueArray) {                                     \
        return WithController(ID, [&](CQxGKel2Controller& c) {                                      \
            return c.Name(iTableId, iOffset, iNumberOfValues, pdValueArray);                                   \
        });                                                                                          \
    }
// Each line below adds one export; the macro is undefined afterwards so it cannot leak into later
// code.
QX_SYNC_EXPORT(qDRR_SYNC)
QX_SYNC_EXPORT(qGWD_SYNC)
QX_SYNC_EXPORT(qDDL_SYNC)
#undef QX_SYNC_EXPORT

// Identifier arrays go to the controller as private copies of count + 1 entries.
#define QX_ASYNC_EXPORT(Name, Kind)                                                                      \
    QX_EXPORT BOOL QX_STDCALL QX_##Name(int ID, const int* piIds, int iNumberOfIds, int iOffset,      \
                                        int iNumberOfValues, double** ppdValueArray, char* szHeader, \
                                        int iHeaderMaxSize) {                                        \
        return WithController(ID, [&](CQxGKel2Controller& c) {                                      \
            std::vector<int> ids = StagedCopy(piIds, static_cast<size_t>(CountOf(iNumberOfIds)));   \
            return c.RecorderAsyncQuery(qx::recorder::AsyncQuery::Kind, piIds ? ids.data() : nullptr, nullptr,   \
                                        iNumberOfIds, iOffset, iNumberOfValues, ppdValueArray, szHeader,    \
                                        iHeaderMaxSize);                                                    \
        });                                                                                          \
    }
QX_ASYNC_EXPORT(qDRR, DRR)
QX_ASYNC_EXPORT(qGFR, GFR)
QX_ASYNC_EXPORT(qHIT, HIT)
QX_ASYNC_EXPORT(qTWS, TWS)
QX_ASYNC_EXPORT(qGWD, GWD)
QX_ASYNC_EXPORT(qDDL, DDL)
#undef QX_ASYNC_EXPORT

QX_EXPORT BOOL QX_STDCALL QX_qJLT(int ID, const int* piJoystickIDs, const int* piJoystickAxes, int iNumberOfTables,
                                  int iOffset, int iNumberOfValues, double** ppdValueArray, char* szHeader,
                                  int iHeaderMaxSize) {
    // JLT differs from the macro family in taking two parallel arrays, joystick IDs and joystick
    // axes, both sized by iNumberOfTables.
    return WithController(ID, [&](CQxGKel2Controller& c) {
        size_t n = static_cast<size_t>(CountOf(iNumberOfTables));
        // Both copies are staged with the same length n, so entry i of the IDs stays paired with
        // entry i of the axes.
        std::vector<int> ids = StagedCopy(piJoystickIDs, n), axes = StagedCopy(piJoystickAxes, n);
        // A null caller pointer is passed on as null instead of the data of an empty copy, so the
        // controller can still tell an absent array apart from a present one.
        return c.RecorderAsyncQuery(qx::recorder::AsyncQuery::JLT, piJoystickIDs ? ids.data() : nullptr,
                                    piJoystickAxes ? axes.data() : nullptr, iNumberOfTables, iOffset, iNumberOfValues,
                                    ppdValueArray, szHeader, iHeaderMaxSize);
    });
}

QX_EXPORT int QX_STDCALL QX_GetAsyncBufferIndex(int ID) {
    return Guarded(-1, [&] {
        // An unknown ID gives an empty pointer, and the export then returns -1, the same value
        // handed to Guarded, so a caller cannot tell the two cases apart.
        std::shared_ptr<CQxGKel2Controller> c = CQxGKel2Collection::Instance().GetController(ID);
        return c ? c->Recorder().GetAsyncBufferIndex() : -1;
    });
}

QX_EXPORT BOOL QX_STDCALL QX_GetAsyncBuffer(int ID, double** ppdValueArray) {
    // The buffer pointer comes back through ppdValueArray from the controller's recorder; this
    // export only resolves ID.
    return WithController(ID, [&](CQxGKel2Controller& c) { return c.Recorder().GetAsyncBuffer(ppdValueArray); });
}
