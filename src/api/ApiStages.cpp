// Stage-file exports: adding and removing user stages, and the stage dialogs this library
// does not have.
#include "api/ExportFrames.h"

using namespace qx::api;

QX_EXPORT BOOL QX_STDCALL QX_AddStage(int ID, const char* szStageFile) {
    return WithController(ID, [&](CQxGKel2Controller& c) {
        // The path is staged into a local string, but a null pointer is passed on as null rather
        // than as the copy's empty text.
        std::string path = StagedText(szStageFile);
        return c.AddStage(szStageFile ? path.c_str() : nullptr);
    });
}

QX_EXPORT BOOL QX_STDCALL QX_RemoveStage(int ID, const char* szStageName) {
    return WithController(ID, [&](CQxGKel2Controller& c) {
        std::string name = StagedText(szStageName);
        // As with AddStage, a null name reaches the controller as null.
        return c.RemoveStage(szStageName ? name.c_str() : nullptr);
    });
}

QX_EXPORT BOOL QX_STDCALL QX_OpenUserStagesEditDialog(int ID) {
    // The ID is still resolved, so an unknown ID is handled by WithController; a known one always
    // fails with COM_NOT_IMPLEMENTED.
    return WithController(ID, [](CQxGKel2Controller& c) { return c.SetError(qx::COM_NOT_IMPLEMENTED), false; });
}

QX_EXPORT BOOL QX_STDCALL QX_OpenQxStagesEditDialog(int ID) {
    return WithController(ID, [](CQxGKel2Controller& c) { return c.SetError(qx::COM_NOT_IMPLEMENTED), false; });
}
