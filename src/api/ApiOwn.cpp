// Exports with behaviour of their own: help text, stops, axis list, status characters,
// raw access and the commands with unusual argument layouts.
#include <algorithm>
#include <cstring>
#include <vector>

#include "api/ExportFrames.h"
#include "common/Hot.h"
#include "logging/QXLogger.h"
#include "platform/Thread.h"

using namespace qx::api;

QX_EXPORT BOOL QX_STDCALL QX_qHLP(int ID, char* szBuffer, int iBufferSize) {
    return WithController(ID, [&](CQxGKel2Controller& c) {
        // The comma expression sets the error and then yields false. A size below 1 leaves no room
        // even for the terminator.
        if (!szBuffer || iBufferSize < 1) return c.SetError(qx::QX_INVALID_ARGUMENT), false;
        std::string text;
        // When qHLP fails, the buffer is not touched and whatever error the controller set is left
        // standing.
        if (!c.qHLP(text)) return false;
        // The whole help text must fit with its terminator or nothing is copied: a 300-character
        // text needs at least 301 bytes.
        if (text.size() >= static_cast<size_t>(iBufferSize)) return c.SetError(qx::COM_BUFFER_OVERFLOW), false;
        std::memcpy(szBuffer, text.c_str(), text.size() + 1);
        return true;
    });
}

QX_EXPORT BOOL QX_STDCALL QX_STP(int ID) {
    return WithController(ID, [](CQxGKel2Controller& c) { return c.STP(); });
}

QX_EXPORT BOOL QX_STDCALL QX_StopAll(int ID) {
    return WithController(ID, [](CQxGKel2Controller& c) { return c.StopAll(); });
}

// No error is set here; an unknown ID and an unavailable controller both give FALSE.
QX_EXPORT BOOL QX_STDCALL QX_IsAvailable(int ID) {
    return Guarded(FALSE, [&] {
        std::shared_ptr<CQxGKel2Controller> c = CQxGKel2Collection::Instance().GetController(ID);
        return (c && c->IsAvailable()) ? TRUE : FALSE;
    });
}

QX_EXPORT BOOL QX_STDCALL QX_GetSupportedParameters(int ID, unsigned int* puiParameterIds, int iArraySize,
                                                   int* piNrParameters) {
    return WithController(ID, [&](CQxGKel2Controller& c) {
        if (!puiParameterIds || !piNrParameters || iArraySize < 0) return c.SetError(qx::QX_INVALID_ARGUMENT), false;
        std::vector<unsigned> ids;
        if (!c.GetSupportedParameters(ids)) return false;
        *piNrParameters = static_cast<int>(ids.size());
        if (ids.size() > static_cast<size_t>(iArraySize)) return c.SetError(qx::COM_BUFFER_OVERFLOW), false;
        std::copy(ids.begin(), ids.end(), puiParameterIds);
        return true;
    });
}

QX_EXPORT BOOL QX_STDCALL QX_qSAI(int ID, char* szAxes, int iBufferSize) {
    return WithController(ID, [&](CQxGKel2Controller& c) { return c.qSAI(szAxes, iBufferSize); });
}

QX_EXPORT BOOL QX_STDCALL QX_qTIO(int ID, int* piNrInputs, int* piNrOutputs) {
    return WithController(ID, [&](CQxGKel2Controller& c) { return c.qTIO(piNrInputs, piNrOutputs); });
}

// Per-axis status: summary unless the caller names axes.
template <class Op>
QX_HOT bool AxisStatus(CQxGKel2Controller& c, const char* szAxes, BOOL* pbValues, Op op) {
    if (!pbValues) return c.SetError(qx::QX_INVALID_ARGUMENT), false;
    // n is the number of axis tokens; zero means no axes were named and the summary form is
    // wanted.
    size_t n = qx::CountTokens(szAxes);
    const size_t len = szAxes ? std::strlen(szAxes) : 0;
    StagedArray<char, 256> axes(len + 1);
    // The axis text is copied into a local array so the controller works on a copy; a null szAxes
    // gives length 0 and no copy.
    if (szAxes) std::memcpy(axes.data(), szAxes, len);
    // The summary form still takes one value: an empty axis string gives n = 0 and out = 1, while
    // "1 2 3" gives n = 3 and out = 3.
    size_t out = n == 0 ? 1 : n;
    // A status that cannot be read leaves the caller's per-axis values as they were.
    StagedArray<int, 64> values(out);
    // The caller's BOOLs are copied into int storage going in and copied back coming out, so the
    // controller never writes through the caller's pointer directly.
    for (size_t i = 0; i < out; ++i) values.data()[i] = pbValues[i];
    // n == 0 is passed as the flag that selects the summary.
    bool ok = op(c, axes.data(), values.data(), n == 0);
    for (size_t i = 0; i < out; ++i) pbValues[i] = values.data()[i];
    return ok;
}

QX_EXPORT BOOL QX_STDCALL QX_IsMoving(int ID, const char* szAxes, BOOL* pbValues) {
    return WithController(ID, [&](CQxGKel2Controller& c) {
        // The lambda only binds the status query; AxisStatus does all the argument handling and
        // copying.
        return AxisStatus(c, szAxes, pbValues, [](CQxGKel2Controller& k, const char* a, int* v, bool s) { return k.IsMoving(a, v, s); });
    });
}

QX_EXPORT BOOL QX_STDCALL QX_HasPosChanged(int ID, const char* szAxes, BOOL* pbValues) {
    return WithController(ID, [&](CQxGKel2Controller& c) {
        return AxisStatus(c, szAxes, pbValues, [](CQxGKel2Controller& k, const char* a, int* v, bool s) { return k.HasPosChanged(a, v, s); });
    });
}

QX_EXPORT BOOL QX_STDCALL QX_IsControllerReady(int ID, int* piControllerReady) {
    return WithController(ID, [&](CQxGKel2Controller& c) { return c.IsControllerReady(piControllerReady); });
}

QX_EXPORT BOOL QX_STDCALL QX_IsRunningMacro(int ID, BOOL* pbRunningMacro) {
    return WithController(ID, [&](CQxGKel2Controller& c) { return c.IsRunningMacro(pbRunningMacro); });
}

QX_EXPORT BOOL QX_STDCALL QX_IsGeneratorRunning(int ID, const int* piWaveGeneratorIDs, BOOL* pbValues, int iArraySize) {
    return WithController(ID, [&](CQxGKel2Controller& c) {
        // The wave generator IDs are staged from iArraySize, and a null pointer is again passed on
        // as null.
        std::vector<int> ids = StagedCopy(piWaveGeneratorIDs, static_cast<size_t>(CountOf(iArraySize)));
        return c.IsGeneratorRunning(piWaveGeneratorIDs ? ids.data() : nullptr, pbValues, iArraySize);
    });
}

QX_EXPORT BOOL QX_STDCALL QX_GetDynamicMoveBufferSize(int ID, int* piBufferSize) {
    return WithController(ID, [&](CQxGKel2Controller& c) { return c.GetDynamicMoveBufferSize(piBufferSize); });
}

QX_EXPORT BOOL QX_STDCALL QX_GetErrorStatus(int ID, BOOL* pbIsReferencedAxis, BOOL* pbIsReferencing, BOOL* pbIsMovingAxis, BOOL* pbIsMoving) {
    return WithController(ID, [&](CQxGKel2Controller& c) {
        return c.GetErrorStatus(pbIsReferencedAxis, pbIsReferencing, pbIsMovingAxis, pbIsMoving);
    });
}

QX_EXPORT BOOL QX_STDCALL QX_ATZ(int ID, const char* szAxes, const double* pdLowVoltage, const BOOL* pbUseDefault) {
    return WithController(ID, [&](CQxGKel2Controller& c) {
        // Checked before any copy so that an incomplete call fails with QX_INVALID_ARGUMENT and
        // the controller is never reached.
        size_t n = qx::CountTokens(szAxes);
        // A missing second array with axes given would make the frame read past nothing:
        // refuse it rather than guess.
        if (n > 0 && (!pdLowVoltage || !pbUseDefault)) return c.SetError(qx::QX_INVALID_ARGUMENT), false;
        std::vector<double> low = StagedCopy(pdLowVoltage, n);
        // BoolBytes gets length 0 when no flag array was given, which only happens when n is 0
        // after the check above.
        std::vector<unsigned char> useDefault = BoolBytes(pbUseDefault ? pbUseDefault : nullptr, pbUseDefault ? n : 0);
        std::string axes = StagedText(szAxes);
        // The staged copies are passed even when they are empty, so the controller always sees the
        // pointers of this frame's copies.
        return c.ATZ(axes.c_str(), low.data(), useDefault.data());
    });
}

QX_EXPORT BOOL QX_STDCALL QX_qTRA(int ID, const char* szAxes, const double* pdComponents, double* pdValues) {
    return WithController(ID, [&](CQxGKel2Controller& c) {
        size_t n = qx::CountTokens(szAxes);
        std::vector<double> comp = StagedCopy(pdComponents, n);
        // Only pdComponents is staged; szAxes and pdValues reach the controller as the caller gave
        // them.
        return c.qTRA(szAxes, pdComponents ? comp.data() : nullptr, pdValues);
    });
}

QX_EXPORT BOOL QX_STDCALL QX_qVMO(int ID, const char* szAxes, const double* pdValues, BOOL* pbMovePossible) {
    return WithController(ID, [&](CQxGKel2Controller& c) {
        size_t n = qx::CountTokens(szAxes);
        std::vector<double> values = StagedCopy(pdValues, n);
        return c.qVMO(szAxes, pdValues ? values.data() : nullptr, pbMovePossible);
    });
}

QX_EXPORT BOOL QX_STDCALL QX_FED(int ID, const char* szAxes, const int* piEdgeIDs, const int* piParameters) {
    return WithController(ID, [&](CQxGKel2Controller& c) {
        size_t n = qx::CountTokens(szAxes);
        std::vector<int> edges = StagedCopy(piEdgeIDs, n), params = StagedCopy(piParameters, n);
        // Edge IDs and parameters are staged separately, each with n entries, and each is passed
        // as null if the caller gave null.
        return c.FED(szAxes, piEdgeIDs ? edges.data() : nullptr, piParameters ? params.data() : nullptr);
    });
}

QX_EXPORT BOOL QX_STDCALL QX_KelCommandset(int ID, const char* szCommand) {
    return Guarded(FALSE, [&] {
        // The timer covers the whole call, lookup included; the inner WithController runs inside
        // this outer Guarded.
        ScopeTimer timer("QX_S_KelCommandset");
        return WithController(ID, [&](CQxGKel2Controller& c) {
            if (!szCommand) return c.SetError(qx::QX_INVALID_ARGUMENT), false;
            // The command is copied into a std::string first, so the controller reads from local
            // storage rather than from the caller's text.
            std::string command = szCommand;
            return c.KelCommandset(command.c_str());
        });
    });
}

QX_EXPORT BOOL QX_STDCALL QX_KelGetAnswer(int ID, char* szAnswer, int iBufferSize) {
    return WithController(ID, [&](CQxGKel2Controller& c) { return c.KelGetAnswer(szAnswer, iBufferSize); });
}

QX_EXPORT BOOL QX_STDCALL QX_KelGetAnswerSize(int ID, int* piAnswerSize) {
    return WithController(ID, [&](CQxGKel2Controller& c) { return c.KelGetAnswerSize(piAnswerSize); });
}
