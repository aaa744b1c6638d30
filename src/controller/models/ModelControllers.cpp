/*
 * Implements the few operations where controller models differ from the generic controller. Most
 * commands take the controller's locks first, then talk to the device through m_pFunctions, and
 * report failures with SetError or FinishCommand. DSP models handle the raw "ERR?" query and parse
 * the firmware version from the "*IDN?" answer. Other models set constants and timeouts, or skip
 * the error query for some commands. For the hexapod, CST and qVST first call ServedByDatabase;
 * only a clean "no database or no entry" result sends them to the DataBaseNotAvailableRun*
 * fallbacks.
 */
#include "controller/models/ModelControllers.h"

#include <cstdio>
#include <cstring>

#include "common/QXString.h"
#include "interfaces/Interface.h"
#include "logging/QXLogger.h"
#include "stages/config/StoredSystems.h"
#include "stages/db/QXStages3.h"
#include "stages/files/StageInfoKEL.h"

using namespace qx;

namespace {
// Buffers are declared with kIdnSize + 1 bytes, so a terminating zero still fits when qIDN fills
// all kIdnSize characters.
constexpr int kIdnSize = 1000;
} // namespace

// ---------------------------------------------------------------- DSP family

QX_TI_DSP_KEL2_Controller::QX_TI_DSP_KEL2_Controller(std::shared_ptr<CInterface> iface, int deviceNumber,
                                                     std::shared_ptr<ControllerLock> lockA,
                                                     std::shared_ptr<ControllerLock> lockB,
                                                     const char* modelName)
    : CnStageInfoFileController(iface, deviceNumber, std::move(lockA), std::move(lockB)),
      m_ModelName(modelName) {}

// The base class gets the first chance. Otherwise trailing blanks and line ends are cut, so
// "ERR?\r\n" matches "ERR?". A query that is only whitespace becomes empty and is not handled
// here.
bool QX_TI_DSP_KEL2_Controller::OfferRawQuery(const std::string& raw, bool& result) {
    if (CnStageInfoFileController::OfferRawQuery(raw, result)) return true;
    size_t end = raw.find_last_not_of(" \t\r\n");
    const std::string command = end == std::string::npos ? std::string() : raw.substr(0, end + 1);
    if (command == "ERR?") {
        // The library's own error query, so that a deferred library error is included.
        int code = 0;
        // Returning true means the query was handled; `result` carries whether qERR itself
        // succeeded, and an answer is stored only on success.
        result = qERR(&code);
        if (result) {
            // 24 bytes hold the longest int (11 characters), the newline and the terminating zero.
            char line[24];
            std::snprintf(line, sizeof line, "%d\n", code);
            StoreAnswerText(line);
        }
        return true;
    }
    return false;
}

// Both locks are held for the whole query. The zero-filled 101-byte buffer keeps the answer
// terminated, because the library is passed its full size.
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
        // With no comma, or only line ends and blanks after the last comma, the tail is empty and
        // IsValidNumber is never called. For "Maker,K-103,123,2.10\n", the tail is "2.10".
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
// Each expansion defines KELCommands_qVST for that class. On failure the library error goes
// straight into m_LastError instead of through SetError.
QX_OWN_VST(CnK107_KEL2_Controller)
QX_OWN_VST(CnK215KEL2Controller)
#undef QX_OWN_VST

// ---------------------------------------------------------------- modular firmware

CQX_KEL2_ModFirmware::CQX_KEL2_ModFirmware(std::shared_ptr<CInterface> iface, int deviceNumber,
                                           std::shared_ptr<ControllerLock> lockA,
                                           std::shared_ptr<ControllerLock> lockB)
    : CQxGKel2Controller(iface, deviceNumber, std::move(lockA), std::move(lockB)) {
    // The modular firmware constants; they differ from the direct K-101 set in the first two
    // values.
    m_ModelConstants = {true, 26, 29, 127};
    // Set in the constructor, so the limit of 32 items per command is already in place for the
    // first command sent.
    m_pFunctions->SetItemsPerCommandLimit(32);
}

// FinishCommand gets the inverted send result as its failure flag and 50000 ms as its last
// argument, which is the 50 s wait the header describes.
bool CK205Kel2Controller_0_000::WPA(const char* password, const char* items, const unsigned* params) {
    std::lock_guard<ControllerLock> a(*m_LockA);
    std::lock_guard<ControllerLock> b(*m_LockB);
    bool ok = qx::shapes::ShapeExec_PW_ITEM_PAR(*m_pFunctions, "WPA", password, items, params);
    return FinishCommand(0, !ok, 0, 50000);
}

// ---------------------------------------------------------------- direct models

CK101_KEL2_Controller::CK101_KEL2_Controller(std::shared_ptr<CInterface> iface, int deviceNumber,
                                             std::shared_ptr<ControllerLock> lockA,
                                             std::shared_ptr<ControllerLock> lockB)
    : CQxGKel2Controller(iface, deviceNumber, std::move(lockA), std::move(lockB)) {
    // Same constant layout as the modular firmware, with false and 5 in place of true and 26.
    m_ModelConstants = {false, 5, 29, 127};
}

CK203Kel2Controller_0_000::CK203Kel2Controller_0_000(std::shared_ptr<CInterface> iface, int deviceNumber,
                                                     std::shared_ptr<ControllerLock> lockA,
                                                     std::shared_ptr<ControllerLock> lockB)
    : CQxGKel2Controller(iface, deviceNumber, std::move(lockA), std::move(lockB)) {
    // Adds one parameter ID to the list this model knows, beyond those of the base class.
    m_ParameterIDs.push_back(0x0A000004u);
}

// The library timeout is raised to 15000 ms only for this finish and restored after the base call.
// On RS-232, waitMs becomes 15000, so timeoutMs = 15000 / 3 = 5000. A negative waitMs keeps the
// caller's timeoutMs.
bool CK203Kel2Controller_0_000::FinishCommand(int ignoredCode, bool failed, int waitMs, int timeoutMs) {
    int old = m_pFunctions->SetTimeout(15000);
    CInterface* iface = Interface();
    if (iface && iface->GetInterfaceType() == IF_TYPE_RS232) waitMs = 15000;
    if (waitMs >= 0) timeoutMs = waitMs / 3;
    bool result = CQxGKel2Controller::FinishCommand(ignoredCode, failed, waitMs, timeoutMs);
    m_pFunctions->SetTimeout(old);
    return result;
}

// Runs STE and IMP through RunWithoutFinish, so no error query follows them.
#define QX_NO_FINISH_OPS(Class)                                                                      \
    bool Class::STE(const char* axes, const double* v) {                                            \
        return RunWithoutFinish([&] { return qx::shapes::ShapeExec_AXES_DBL(*m_pFunctions, "STE", axes, v); }); \
    }                                                                                               \
    bool Class::IMP(const char* axes, const double* v) {                                            \
        return RunWithoutFinish([&] { return qx::shapes::ShapeExec_AXES_DBL(*m_pFunctions, "IMP", axes, v); }); \
    }
// Expansions for the three models that share this behaviour.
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

std::string CHexapodKel2Controller_0_000::StageDatabaseType(const std::string& identification) const {
    // The type is taken from the identification, so one class can serve every hexapod model.
    return QX::StageConfigurator::ControllerTypeFromIdentification(identification);
}

// Three outcomes. True means served. False with `failed` set means the error is already set. Plain
// false means the caller should fall back.
bool CHexapodKel2Controller_0_000::ServedByDatabase(std::string& idn, bool& failed) {
    failed = false;
    int error = 0;
    // A missing database is a fallback case; only a present but unopenable one fails.
    if (!QX::StageConfigurator::StageDatabaseAvailable(error)) {
        QXLOG_INFO("CHexapodKel2Controller_0_000 - stage database: %d = %s", error, qx::ErrorText(error).c_str());
        // a database that is there but cannot be opened now (held by another process,
        // damaged) is an error: the controller's own commands would bypass what it stores
        if (QX::StageConfigurator::StageDatabasePresent()) return SetError(error), failed = true, false;
        return false;
    }
    char answer[kIdnSize + 1] = {};
    // When qIDN fails, its own error stands and `failed` tells the caller not to fall back.
    if (!qIDN(answer, kIdnSize)) return failed = true, false;
    idn = answer;
    auto& database = QX::ParameterLib::QXStages3::CnQXStages3::Instance();
    QX::ParameterLib::QXStages3::ControllerRow row;
    // The controller is looked up by both the derived type and the full identification.
    if (database.FindController(StageDatabaseType(idn), idn, row)) return true;
    // The error is read and cleared, so a fallback does not leave the database's error pending.
    error = database.GetLastErrorAndClear();
    // only a database without an entry for the controller leaves it to the controller
    if (error != QX::ParameterLib::QXStages3::QXDB_NO_STAGE_TYPE &&
        error != QX::ParameterLib::QXStages3::QXDB_INVALID_FORMAT)
        return SetError(error), failed = true, false;
    // Reaching here means the database has no entry or an unusable format for this controller.
    QXLOG_INFO("CHexapodKel2Controller_0_000 - stage database does not know %s", StageDatabaseType(idn).c_str());
    return false;
}

// Only lock A is taken here. Null or empty lists, or unequal counts, fail before any device
// access; "1 2" with "A" gives counts 2 and 1.
bool CHexapodKel2Controller_0_000::CST(const char* first, const char* second) {
    std::lock_guard<ControllerLock> a(*m_LockA);
    QXTokenList axes(first ? first : ""), stages(second ? second : "");
    if (!first || !second || axes.Count() == 0 || axes.Count() != stages.Count())
        return SetError(QX_INVALID_ARGUMENT), false;
    std::string idn;
    bool failed = false;
    // When `failed` is set the error is already set, so false is returned without trying the
    // controller's own command.
    if (!ServedByDatabase(idn, failed)) return !failed && DataBaseNotAvailableRunCST(first, second);
    // The callback reopens the interface and reports false when there is no interface.
    QX::StageConfigurator::DatabaseController target{RegistryID(), StageDatabaseType(idn), idn, [this] {
                                                         CInterface* link = Interface();
                                                         return link && link->Reopen();
                                                     }};
    for (size_t i = 0; i < axes.Count(); ++i) {
        std::string report;
        // One axis per call. The loop stops at the first nonzero result, and axes written before
        // it stay written.
        const int result = QX::StageConfigurator::WriteStoredSystem(target, stages[i], {axes[i]}, true, report);
        // The report is logged even when the write succeeds.
        if (!report.empty()) QXLOG_INFO("CHexapodKel2Controller_0_000::CST(%s %s):\n%s", axes[i].c_str(),
                                        stages[i].c_str(), report.c_str());
        if (result != 0) {
            QXLOG_ERROR("<--CHexapodKel2Controller_0_000::CST(%s %s): ERROR:  %d = %s", axes[i].c_str(),
                        stages[i].c_str(), result, qx::ErrorText(result).c_str());
            return SetError(result), false;
        }
    }
    return true;
}

bool CHexapodKel2Controller_0_000::qVST(char* buffer, int size) {
    if (!buffer || size < 1) return SetError(QX_INVALID_ARGUMENT), false;
    std::lock_guard<ControllerLock> a(*m_LockA);
    std::string idn;
    bool failed = false;
    // Same split as CST: fall back only when ServedByDatabase failed cleanly.
    if (!ServedByDatabase(idn, failed)) return !failed && DataBaseNotAvailableRunqVST(buffer, size);
    auto& database = QX::ParameterLib::QXStages3::CnQXStages3::Instance();
    std::vector<QX::ParameterLib::QXStages3::SystemRow> systems;
    if (!database.GetAvailableStagesForController(StageDatabaseType(idn), idn, -1, systems))
        return SetError(database.GetLastErrorAndClear()), false;
    std::vector<std::string> names;
    for (const auto& s : systems) names.push_back(s.name);
    const std::string list = qx::stages::StageListText(names);
    // The terminating zero needs one byte, so with size 10 a 10-character list overflows.
    if (list.size() >= static_cast<size_t>(size)) return SetError(COM_BUFFER_OVERFLOW), false;
    // Copies size() + 1 bytes, so the terminating zero is included.
    std::memcpy(buffer, list.c_str(), list.size() + 1);
    return true;
}

// The controller's own stage assignment, then saved as the database path would save it.
bool CHexapodKel2Controller_0_000::DataBaseNotAvailableRunCST(const char* first, const char* second) {
    QXLOG_ERROR("CHexapodKel2Controller_0_000 - FUNCTION DataBaseNotAvailableRunCST() - No connection to database");
    // The controller's own assignment must succeed before anything is saved.
    if (!CQxGKel2Controller::CST(first, second)) {
        QXLOG_ERROR("CHexapodKel2Controller_0_000 - FUNCTION DataBaseNotAvailableRunCST() - CST failed");
        return false;
    }
    namespace sc = QX::StageConfigurator;
    std::string idn;
    char answer[kIdnSize + 1] = {};
    // When qIDN fails, idn stays empty and is still used to choose the saving strategy.
    if (qIDN(answer, kIdnSize)) idn = answer;
    auto strategy = sc::CnStageConfigurator::Make(sc::SavingStrategyOfModel(StageDatabaseType(idn)));
    // WPA runs only when the strategy supplies an access code, with empty items and no parameters.
    // A failed WPA fails the whole CST even though the assignment was already made.
    if (const char* code = strategy->SaveAccessCode(); code && !WPA(code, "", nullptr)) {
        QXLOG_ERROR("CHexapodKel2Controller_0_000 - FUNCTION DataBaseNotAvailableRunCST() - WPA_A12 failed");
        return false;
    }
    return true;
}

bool CHexapodKel2Controller_0_000::DataBaseNotAvailableRunqVST(char* buffer, int size) {
    QXLOG_ERROR("CHexapodKel2Controller_0_000 - FUNCTION DataBaseNotAvailableRunqVST() - No connection to database");
    // A failing base qVST leaves its own error in place; this method only logs.
    if (CQxGKel2Controller::qVST(buffer, size)) return true;
    QXLOG_ERROR("CHexapodKel2Controller_0_000 - FUNCTION DataBaseNotAvailableRunqVST() - qVST not supported");
    return false;
}
