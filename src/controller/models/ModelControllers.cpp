#include "controller/models/ModelControllers.h"

#include <cstdio>

#include "common/QXString.h"
#include "interfaces/Interface.h"
#include "logging/QXLogger.h"

using namespace qx;

namespace {
// Stage assignment of the hexapod needs the stage database; without it nothing is sent.
constexpr int kStageFileMissing = -1053;
} // namespace

// ---------------------------------------------------------------- DSP family

QX_TI_DSP_KEL2_Controller::QX_TI_DSP_KEL2_Controller(CInterface* iface, int deviceNumber,
                                                     std::shared_ptr<ControllerLock> lockA,
                                                     std::shared_ptr<ControllerLock> lockB,
                                                     const char* modelName)
    : CnStageInfoFileController(iface, deviceNumber, std::move(lockA), std::move(lockB)),
      m_ModelName(modelName) {}

bool QX_TI_DSP_KEL2_Controller::OfferRawQuery(const std::string& raw, bool& result) {
    if (CnStageInfoFileController::OfferRawQuery(raw, result)) return true;
    size_t end = raw.find_last_not_of(" \t\r\n");
    const std::string command = end == std::string::npos ? std::string() : raw.substr(0, end + 1);
    if (command == "ERR?") {
        // The library's own error query, so that a deferred library error is included.
        int code = 0;
        result = qERR(&code);
        if (result) {
            char line[24];
            std::snprintf(line, sizeof line, "%d\n", code);
            StoreAnswerText(line);
        }
        return true;
    }
    return false;
}

bool CK103_KEL2_Controller::QueryFirmwareVersion(double* version) {
    if (!version) return SetError(QX_INVALID_ARGUMENT), false;
    std::lock_guard<ControllerLock> a(*m_LockA);
    std::lock_guard<ControllerLock> b(*m_LockB);
    char answer[101] = {};
    bool ok = m_pFunctions->QueryString("*IDN?", answer, sizeof answer);
    std::string number;
    if (ok) {
        std::string text(answer);
        size_t comma = text.rfind(',');
        std::string tail = comma == std::string::npos ? std::string() : text.substr(comma + 1);
        while (!tail.empty() && (tail.back() == '\n' || tail.back() == ' ' || tail.back() == '\r')) tail.pop_back();
        ok = !tail.empty() && CQxKel2Functions::IsValidNumber(tail, true, &number);
    }
    if (!ok) {
        // An internal question: its failure is only logged, it leaves no pending error that
        // would fail the caller's next command.
        m_pFunctions->GetError();
        QXLOG_ERROR("CK103_KEL2_Controller::qVER() QX_UNEXPECTED_RESPONSE");
        return false;
    }
    *version = qx::AtofC(number);
    return true;
}

// These models know their connectable stages themselves: the controller answers "VST?".
#define QX_OWN_VST(Class)                                                                  \
    bool Class::KELCommands_qVST(std::string& stages) {                                    \
        if (m_pFunctions->QueryString("VST?", stages)) return true;                        \
        m_LastError = m_pFunctions->GetError();                                            \
        return false;                                                                      \
    }
QX_OWN_VST(CnK107_KEL2_Controller)
QX_OWN_VST(CnK215KEL2Controller)
#undef QX_OWN_VST

// ---------------------------------------------------------------- modular firmware

CQX_KEL2_ModFirmware::CQX_KEL2_ModFirmware(CInterface* iface, int deviceNumber,
                                           std::shared_ptr<ControllerLock> lockA,
                                           std::shared_ptr<ControllerLock> lockB)
    : CQxGKel2Controller(iface, deviceNumber, std::move(lockA), std::move(lockB)) {
    m_ModelConstants = {true, 26, 29, 127};
    m_pFunctions->SetItemsPerCommandLimit(32);
}

bool CK205Kel2Controller_0_000::WPA(const char* password, const char* items, const unsigned* params) {
    std::lock_guard<ControllerLock> a(*m_LockA);
    std::lock_guard<ControllerLock> b(*m_LockB);
    bool ok = qx::shapes::ShapeExec_PW_ITEM_PAR(*m_pFunctions, "WPA", password, items, params);
    return FinishCommand(0, !ok, 0, 50000);
}

// ---------------------------------------------------------------- direct models

CK101_KEL2_Controller::CK101_KEL2_Controller(CInterface* iface, int deviceNumber,
                                             std::shared_ptr<ControllerLock> lockA,
                                             std::shared_ptr<ControllerLock> lockB)
    : CQxGKel2Controller(iface, deviceNumber, std::move(lockA), std::move(lockB)) {
    m_ModelConstants = {false, 5, 29, 127};
}

CK203Kel2Controller_0_000::CK203Kel2Controller_0_000(CInterface* iface, int deviceNumber,
                                                     std::shared_ptr<ControllerLock> lockA,
                                                     std::shared_ptr<ControllerLock> lockB)
    : CQxGKel2Controller(iface, deviceNumber, std::move(lockA), std::move(lockB)) {
    m_ParameterIDs.push_back(0x0A000004u);
}

bool CK203Kel2Controller_0_000::FinishCommand(int ignoredCode, bool failed, int waitMs, int timeoutMs) {
    int old = m_pFunctions->SetTimeout(15000);
    CInterface* iface = Interface();
    if (iface && iface->GetInterfaceType() == IF_TYPE_RS232) waitMs = 15000;
    if (waitMs >= 0) timeoutMs = waitMs / 3;
    bool result = CQxGKel2Controller::FinishCommand(ignoredCode, failed, waitMs, timeoutMs);
    m_pFunctions->SetTimeout(old);
    return result;
}

#define QX_NO_FINISH_OPS(Class)                                                                      \
    bool Class::STE(const char* axes, const double* v) {                                            \
        return RunWithoutFinish([&] { return qx::shapes::ShapeExec_AXES_DBL(*m_pFunctions, "STE", axes, v); }); \
    }                                                                                               \
    bool Class::IMP(const char* axes, const double* v) {                                            \
        return RunWithoutFinish([&] { return qx::shapes::ShapeExec_AXES_DBL(*m_pFunctions, "IMP", axes, v); }); \
    }
QX_NO_FINISH_OPS(CK203Kel2Controller_0_000)
QX_NO_FINISH_OPS(CK201Kel2Controller_0_000)
QX_NO_FINISH_OPS(CK202Kel2Controller_0_000)

#define QX_NO_FINISH_MACRO_OPS(Class)                                                               \
    bool Class::IsRunningMacro(int* running) {                                                      \
        if (!running) return SetError(QX_INVALID_ARGUMENT), false;                                  \
        return RunWithoutFinish([&] { return m_pFunctions->QueryCharInt(0x08, running); });         \
    }                                                                                               \
    bool Class::MAC_START(const char* text) {                                                       \
        return RunWithoutFinish([&] { return qx::shapes::ShapeExec_STR(*m_pFunctions, "MAC START", text); }); \
    }                                                                                               \
    bool Class::MAC_NSTART(const std::string& line) {                                               \
        return RunWithoutFinish([&] { return m_pFunctions->SendCommand(line); });                   \
    }
QX_NO_FINISH_MACRO_OPS(CK201Kel2Controller_0_000)
QX_NO_FINISH_MACRO_OPS(CK202Kel2Controller_0_000)
#undef QX_NO_FINISH_OPS
#undef QX_NO_FINISH_MACRO_OPS

// ---------------------------------------------------------------- hexapod

bool CHexapodKel2Controller_0_000::DataBaseNotAvailableRunCST() {
    QXLOG_ERROR("CHexapodKel2Controller_0_000 - FUNCTION DataBaseNotAvailableRunCST() - No connection to database");
    SetError(kStageFileMissing);
    return false;
}

bool CHexapodKel2Controller_0_000::DataBaseNotAvailableRunqVST() {
    QXLOG_ERROR("CHexapodKel2Controller_0_000 - FUNCTION DataBaseNotAvailableRunqVST() - No connection to database");
    SetError(kStageFileMissing);
    return false;
}

bool CHexapodKel2Controller_0_000::CST(const char*, const char*) {
    std::lock_guard<ControllerLock> a(*m_LockA);
    std::lock_guard<ControllerLock> b(*m_LockB);
    return DataBaseNotAvailableRunCST();
}

bool CHexapodKel2Controller_0_000::qVST(char*, int) {
    std::lock_guard<ControllerLock> a(*m_LockA);
    std::lock_guard<ControllerLock> b(*m_LockB);
    return DataBaseNotAvailableRunqVST();
}
