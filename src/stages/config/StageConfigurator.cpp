/*
 * Writes a list of stage parameters from a database into a controller and reports what did not
 * fit. Configure reads the controller's own parameter list (HPA?), checks each stage parameter
 * against it for name, data type and command level, and writes the ones whose type matches,
 * volatile through SPA or non-volatile through SEP. What follows the writes is chosen by the
 * strategy object: a WPA save, a PAMUPDATE command, a reboot and reconnect. Failures travel as
 * KELErrorExeption with a code and are caught in Configure. After that, switched-off servos and a
 * raised command level are put back, and the first error is the one returned.
 */
#include "stages/config/StageConfigurator.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "common/ErrorCodes.h"
#include "logging/QXLogger.h"

namespace QX::StageConfigurator {

using QX::KelCommands::CKELCommands;
using QX::KelCommands::CnKELCommandsFactory;
using QX::KelCommands::CnKELCommandsGenerated;

namespace {

// Access code passed with every SEP write.
constexpr const char* kSepAccessCode = "347";
constexpr int kIdnSize = 1000;
constexpr int kTextValueSize = 4096;
constexpr const char* kBlockEnd = "------------------------------------------------";

// Prints the id as 64-bit unsigned hex, e.g. 258 gives "0x102" and -1 gives "0xFFFFFFFFFFFFFFFF".
// Those 18 characters and the terminator fit in 24 bytes.
std::string Hex(int64_t id) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(id));
    return b;
}

// "axis id<TAB>name", as the report lists a parameter of an axis.
std::string ItemText(const std::string& axis, const StageParameter& p) {
    // E.g. axis "1", pamId 0x60 and name "Gain" give "1 0x60\tGain".
    return axis + " " + Hex(p.pamId) + "\t" + p.name;
}

// Only newline, CR and space are stripped from the end; tabs and leading characters stay.
std::string TrimEnd(std::string t) {
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
    return t;
}

// Models and the strategy that stores a configuration in their non-volatile memory.
struct ModelStrategy {
    const char* model;
    Strategy strategy;
    // The value ModelNeedsPamUpdate returns for this model.
    bool pamUpdate;
};
// Matched by exact string comparison, so one model spelled two ways has two entries. Models not
// listed fall back to the defaults of the two functions below.
const ModelStrategy kModelStrategies[] = {
    {"K-102", Strategy::SEPWithReboot, false},        {"K-103", Strategy::SEPWithReboot, false},
    {"K-105", Strategy::SEPWithReboot, false},        {"K-101", Strategy::SEPWithoutReboot, false},
    {"K107", Strategy::SEPWithoutReboot, true},       {"K-107", Strategy::SEPWithoutReboot, true},
    {"K-108", Strategy::SPAAndSaveWithWPA587, false}, {"K-104", Strategy::SPAAndSaveWithWPA347, false},
};

} // namespace

// what() carries the code in its text; the code itself is kept for Code().
KELErrorExeption::KELErrorExeption(int code)
    : std::runtime_error("KEL Error Execption: " + std::to_string(code)), m_Code(code) {}

// True only for a non-empty text with no space, control character or DEL. Bytes from 0x80 up pass
// because they are compared unsigned. E.g. "ab" passes, while "a b" and "" do not. A text value is
// written only when this holds, so it goes as one argument.
bool IsOneArgument(const std::string& text) {
    return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F;
    });
}

// An empty QX_CCL_ACCESS_WORD counts as unset.
std::string CommandLevelAccessWord() {
    const char* w = std::getenv("QX_CCL_ACCESS_WORD");
    return w && *w ? w : "QTRLEVEL";
}

// Models missing from the table get SPA writes saved with WPA347.
Strategy SavingStrategyOfModel(const std::string& model) {
    for (const ModelStrategy& m : kModelStrategies)
        if (model == m.model) return m.strategy;
    return Strategy::SPAAndSaveWithWPA347;
}

bool ModelNeedsPamUpdate(const std::string& model) {
    for (const ModelStrategy& m : kModelStrategies)
        if (model == m.model) return m.pamUpdate;
    return false;
}

// ------------------------------------------------------------------------------ wrapper

CnControllerWrapperForStageConfiguration::CnControllerWrapperForStageConfiguration(int id, const std::string& model,
                                                                                   std::function<bool()> reopen)
    : m_Commands(CnKELCommandsFactory::Create(model, &m_Lock)), m_Reopen(std::move(reopen)) {
    // When the factory gives nothing, this is logged and neither the id nor the supported
    // functions are set.
    if (!m_Commands) {
        QXLOG_ERROR("Could not create KELCommands: %s", model.c_str());
        return;
    }
    QXLOG_DEBUG("Could create KELCommands: %s", model.c_str());
    m_Commands->SetID(id);
    m_Commands->CheckSupportedFunctions();
}

int CnControllerWrapperForStageConfiguration::GetError() { return m_Commands->GetError(); }

bool CnControllerWrapperForStageConfiguration::GetIdentification(std::string& idn) {
    // One byte more than qIDN is told about, all zero, so the answer stays terminated even when it
    // fills kIdnSize.
    std::vector<char> buf(kIdnSize + 1, '\0');
    if (!m_Commands->qIDN(buf.data(), kIdnSize)) return false;
    idn = TrimEnd(buf.data());
    return true;
}

bool CnControllerWrapperForStageConfiguration::GetControllerParameterList(std::vector<ControllerParameter>& list,
                                                                          std::vector<std::string>& badLines) {
    std::vector<std::string> lines;
    const bool ok = m_Commands->SendKELCommandAndReadAnswer("HPA?", lines);
    std::string text;
    // The answer lines are joined with "\n" into the one text the HPA parser takes.
    for (const std::string& l : lines) text += l + "\n";
    if (ok) list = QX::ParameterLib::QXStages3::ParseHpaAnswer(text, &badLines);
    // A failed command keeps its own error. A command that succeeded but parsed to nothing gets
    // kHpaInconsistent, so the caller always finds a code.
    if (!ok || list.empty()) {
        QXLOG_ERROR("CnParameterSetter::GetControllerParameterList - HPA -Anwser empty or not correct");
        if (ok) m_Commands->SetError(kHpaInconsistent);
        return false;
    }
    return true;
}

bool CnControllerWrapperForStageConfiguration::ReadDefaultValues(std::vector<std::string>& lines) {
    return m_Commands->SendKELCommandAndReadAnswer("HPV?", lines);
}

bool CnControllerWrapperForStageConfiguration::GetCCL(int& level) {
    // On failure the earlier error is taken and kCommandLevelChangeFailed is set in its place.
    // Level -1 marks the level as unknown to InitialHandleCLL.
    if (m_Commands->qCCL(&level)) return true;
    m_Commands->GetError();
    m_Commands->SetError(kCommandLevelChangeFailed);
    level = -1;
    return false;
}

// The access word is handed to the export only, which keeps it out of every log.
bool CnControllerWrapperForStageConfiguration::SetCCL(int level) {
    // Going down to level 0 sends an empty word.
    const std::string word = level == 0 ? std::string() : CommandLevelAccessWord();
    if (m_Commands->CCL(level, word.c_str())) return true;
    m_Commands->GetError();
    m_Commands->SetError(kCommandLevelChangeFailed);
    return false;
}

bool CnControllerWrapperForStageConfiguration::HasServoCommands() {
    // Both are needed because CnHandleServoState reads each axis's servo state before switching
    // it.
    return m_Commands->IsAvailable_qSVO() && m_Commands->IsAvailable_SVO();
}

bool CnControllerWrapperForStageConfiguration::GetServo(const std::string& axis, bool& on) {
    BOOL b = FALSE;
    if (!m_Commands->qSVO(axis.c_str(), &b)) return false;
    on = b != FALSE;
    return true;
}

bool CnControllerWrapperForStageConfiguration::SetServo(const std::string& axis, bool on) {
    const BOOL b = on ? TRUE : FALSE;
    return m_Commands->SVO(axis.c_str(), &b);
}

// Integers go as integers: a double would round values beyond 2^53 and print only twelve digits.
bool CnControllerWrapperForStageConfiguration::SetParameterSPA(const std::string& item, int64_t id,
                                                               const ParameterValue& v) {
    // The commands take arrays of ids and values, here one element each.
    const unsigned pid[] = {static_cast<unsigned>(id)};
    const char* it = item.c_str();
    if (auto* n = std::get_if<int64_t>(&v)) {
        const long long x[] = {*n};
        return m_Commands->SPA_int64(it, pid, x);
    }
    if (auto* d = std::get_if<double>(&v)) return m_Commands->SPA(it, pid, d);
    // The comma expression sets QX_INVALID_ARGUMENT and returns false without sending anything.
    if (!IsOneArgument(std::get<std::string>(v))) return m_Commands->SetError(qx::QX_INVALID_ARGUMENT), false;
    return m_Commands->SPA_String(it, pid, std::get<std::string>(v).c_str());
}

bool CnControllerWrapperForStageConfiguration::SetParameterSEP(const std::string& item, int64_t id,
                                                               const ParameterValue& v) {
    const unsigned pid[] = {static_cast<unsigned>(id)};
    const char* it = item.c_str();
    // Same dispatch as SetParameterSPA, with the SEP access code in front.
    if (auto* n = std::get_if<int64_t>(&v)) {
        const long long x[] = {*n};
        return m_Commands->SEP_int64(kSepAccessCode, it, pid, x);
    }
    if (auto* d = std::get_if<double>(&v)) return m_Commands->SEP(kSepAccessCode, it, pid, d);
    if (!IsOneArgument(std::get<std::string>(v))) return m_Commands->SetError(qx::QX_INVALID_ARGUMENT), false;
    return m_Commands->SEP_String(kSepAccessCode, it, pid, std::get<std::string>(v).c_str());
}

namespace {
// The alternative v already holds picks the query: int64 reads an integer, double a float, and
// otherwise text. v is overwritten only when the query succeeds, so a failed read leaves it
// unchanged.
template <class FI, class FD, class FS>
bool ReadValue(ParameterValue& v, FI readInt, FD readDouble, FS readText) {
    if (std::holds_alternative<int64_t>(v)) {
        long long n = 0;
        if (!readInt(&n)) return false;
        v = static_cast<int64_t>(n);
    } else if (std::holds_alternative<double>(v)) {
        double d = 0;
        if (!readDouble(&d)) return false;
        v = d;
    } else {
        std::vector<char> buf(kTextValueSize, '\0');
        if (!readText(buf.data(), kTextValueSize)) return false;
        // Trailing line ends and spaces of the text answer are cut off.
        v = TrimEnd(buf.data());
    }
    return true;
}
} // namespace

bool CnControllerWrapperForStageConfiguration::GetParameterSPA(const std::string& item, int64_t id, ParameterValue& v) {
    const unsigned pid[] = {static_cast<unsigned>(id)};
    const char* it = item.c_str();
    CKELCommands& c = *m_Commands;
    // The lambdas capture item and the id array by reference; they are only called within
    // ReadValue, while both still exist.
    return ReadValue(
        v, [&](long long* n) { return c.qSPA_int64(it, pid, n); }, [&](double* d) { return c.qSPA(it, pid, d); },
        [&](char* b, int n) { return c.qSPA_String(it, pid, b, n); });
}

bool CnControllerWrapperForStageConfiguration::GetParameterSEP(const std::string& item, int64_t id, ParameterValue& v) {
    const unsigned pid[] = {static_cast<unsigned>(id)};
    const char* it = item.c_str();
    CKELCommands& c = *m_Commands;
    return ReadValue(
        v, [&](long long* n) { return c.qSEP_int64(it, pid, n); }, [&](double* d) { return c.qSEP(it, pid, d); },
        [&](char* b, int n) { return c.qSEP_String(it, pid, b, n); });
}

bool CnControllerWrapperForStageConfiguration::SaveWithWPA(const char* accessCode) {
    return m_Commands->WPA(accessCode, "", nullptr, true);
}

bool CnControllerWrapperForStageConfiguration::CallK107PAMUPDATECommand() {
    if (!m_Commands->KelCommandset("ZZZ 347 PAMUPDATE")) return false;
    // Returns only 4000 ms after the command was accepted, so the caller's next command comes
    // after that pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    return true;
}

// The controller drops the link while it restarts: an answer lost to that is no failure,
// and its error is taken here, so that no later call reports it.
bool CnControllerWrapperForStageConfiguration::RebootController() {
    // Without RBT among the available commands, RBT's own failure and error are returned as they
    // are.
    if (!m_Commands->IsAvailable(CnKELCommandsGenerated::e_RBT)) return m_Commands->RBT();   // error 2
    if (!m_Commands->RBT()) {
        // Any error from the dropped link is read and logged only at info level, and the reboot
        // counts as done.
        const int lost = m_Commands->GetError();
        QXLOG_INFO("RebootController: RBT answered %d", lost);
    }
    return true;
}

// One attempt; a failed one leaves no error behind (a later attempt may succeed).
bool CnControllerWrapperForStageConfiguration::TryToOpenInterface() { return m_Reopen && m_Reopen(); }

// ------------------------------------------------------------------------------ pieces

DataType CnVisitor_GetNormalDatatypes::Of(const ParameterValue& v) {
    // int64 maps to Int, double to Float, and a text value to Char.
    if (std::holds_alternative<int64_t>(v)) return DataType::Int;
    if (std::holds_alternative<double>(v)) return DataType::Float;
    return DataType::Char;
}

CnParameterChecker::CnParameterChecker(const std::vector<ControllerParameter>& controller,
                                       const std::vector<std::string>& badLines)
    : m_Controller(controller) {
    // Lines the HPA parser rejected head the report, one block each.
    for (const std::string& l : badLines) m_Report += "THE FOLLOWING LINE PRODUCED A SYNTAX ERROR:\n" + l + "\n";
}

void CnParameterChecker::Block(int64_t id, const char* prefix, const std::string& hpa, const std::string& db,
                               const char* kind) {
    // E.g. for id 0x10 with prefix "---": "PARAMETER 0x10", "--- HPA-Value: …", "--- DB-Value: …",
    // the kind line, then kBlockEnd.
    m_Report += "PARAMETER " + Hex(id) + "\n" + prefix + " HPA-Value: " + hpa + "\n" + prefix + " DB-Value: " + db +
                "\n" + kind + "\n" + kBlockEnd + "\n";
}

// "---" name, "+++" data type, "!!!" command level. A type that disagrees is not written.
CnParameterChecker::Result CnParameterChecker::ConfigurateItem(const StageParameter& p) {
    Result r;
    auto it = std::find_if(m_Controller.begin(), m_Controller.end(),
                           [&](const ControllerParameter& c) { return c.pamId == p.pamId; });
    // An id the controller does not know is neither reported in a block nor written.
    if (it == m_Controller.end()) {
        r.found = r.write = false;
        return r;
    }
    // The controller's level, not the database's, decides the level Configure must reach.
    r.level = it->commandLevel;
    // An empty database name skips the name check. Name and level mismatches are only reported and
    // the parameter is still written.
    if (!p.name.empty() && p.name != it->name)
        Block(p.pamId, "---", it->name, p.name, "INCONSISTENCY in parameter name!");
    if (p.dataType != it->dataType) {
        Block(p.pamId, "+++", QX::ParameterLib::QXStages3::DataTypeName(it->dataType),
              QX::ParameterLib::QXStages3::DataTypeName(p.dataType), "INCONSISTENCY in data type!");
        // This turns an otherwise successful Configure into kHpaInconsistent.
        m_TypeInconsistency = true;
        r.write = false;
    }
    if (p.cclLevel != it->commandLevel)
        Block(p.pamId, "!!!", std::to_string(it->commandLevel), std::to_string(p.cclLevel),
              "INCONSISTENCY in CCL level!");
    return r;
}

bool CnControllerParameterInfoVia_qSPA::ReadSPAComplete(std::vector<std::string>& lines) {
    // The answer lines are logged only at debug level.
    if (!m_Commands.SendKELCommandAndReadAnswer("SPA?", lines)) {
        QXLOG_ERROR("CnControllerParameterInfoVia_qSPA::ReadSPAComplete (): Error: %s", "SPA? failed");
        return false;
    }
    for (const std::string& l : lines) QXLOG_DEBUG("CnControllerParameterInfoVia_qSPA::ReadCommand_SPA (): Info: %s\n", l.c_str());
    return true;
}

bool CnHandleServoState::CheckIfControllerHasSVO() {
    if (m_Wrapper.HasServoCommands()) return true;
    QXLOG_INFO("CnHandleServoState::CheckIfControllerHasSVO (): Controller does not support qSVO or SVO");
    return false;
}

// Each axis's state is recorded before it is switched, including an axis whose switch-off then
// fails. Restore can then act on every axis seen so far. A failed read throws the wrapper's error;
// a failed switch-off takes that error and throws kServoOffFailed.
void CnHandleServoState::SwitchOff(const std::vector<std::string>& axes) {
    for (const std::string& axis : axes) {
        bool on = false;
        if (!m_Wrapper.GetServo(axis, on)) throw KELErrorExeption(m_Wrapper.GetError());
        m_Saved.emplace_back(axis, on);
        if (on && !m_Wrapper.SetServo(axis, false)) {
            m_Wrapper.GetError();
            throw KELErrorExeption(kServoOffFailed);
        }
    }
}

// Only axes that were on are switched back on. A failure does not stop the loop, and the cleared
// list makes a second call do nothing.
bool CnHandleServoState::Restore() {
    bool ok = true;
    for (const auto& [axis, on] : m_Saved)
        if (on && !m_Wrapper.SetServo(axis, true)) ok = false;
    m_Saved.clear();
    return ok;
}

void CnReconnectControllerAfterReboot::TryToOpenInterface() {
    // Sleeps kInterval before each of the kAttempts tries, the first included, because the
    // controller is still restarting. When all fail it throws COM_ERROR.
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        std::this_thread::sleep_for(kInterval);
        QXLOG_INFO("CnReconnectControllerAfterReboot::TryToOpenInterface: try: %d", attempt);
        if (m_Wrapper.TryToOpenInterface()) return;
        QXLOG_INFO("CnReconnectControllerAfterReboot::TryToOpenInterface: try %d failed", attempt);
    }
    throw KELErrorExeption(qx::COM_ERROR);
}

// ------------------------------------------------------------------------------ configurator

CnStageConfigurator::CnStageConfigurator(IControllerWrapperForStageConfiguration& wrapper,
                                         std::unique_ptr<InStageDefinitionCharacteristics> s, bool pamUpdate)
    : m_Wrapper(wrapper), m_Strategy(std::move(s)), m_PamUpdate(pamUpdate) {}

std::unique_ptr<InStageDefinitionCharacteristics> CnStageConfigurator::Make(Strategy s) {
    switch (s) {
    case Strategy::SEPWithReboot: return std::make_unique<CnSetParameterViaSEPWithReboot>();
    case Strategy::SEPWithoutReboot: return std::make_unique<CnSetParameterViaSEPWithoutReboot>();
    case Strategy::SPA: return std::make_unique<CnSetParameterViaSPA>();
    case Strategy::SPAAndSaveWithWPA587: return std::make_unique<CnSetParameterViaSPAAndSaveWithWPA587>();
    case Strategy::SPAAndSaveWithWPA347: return std::make_unique<CnSetParameterViaSPAAndSaveWithWPA347>();
    }
    // Reached only for a value outside the enum's cases.
    return std::make_unique<CnSetParameterViaSPA>();
}

void CnStageConfigurator::InitialHandleCLL(int neededLevel) {
    // An unreadable level is taken as -1 and its error is cleared.
    if (!m_Wrapper.GetCCL(m_InitialLevelOfCCL)) {
        m_Wrapper.GetError();
        m_InitialLevelOfCCL = -1;
    }
    // E.g. current 0 and needed 1 switch to level 1 and set m_LevelChanged. Needed 0, or current 1
    // and needed 1, change nothing. Current -1 (unknown) with needed 1 throws. Only level 1 is
    // ever set here.
    if (neededLevel <= 0 || m_InitialLevelOfCCL >= neededLevel) return;
    if (0 > m_InitialLevelOfCCL) {
        QXLOG_ERROR("InitialHandleCLL: 0 > m_InitialLevelOfCCL");
        throw KELErrorExeption(kCommandLevelChangeFailed);
    }
    if (!m_Wrapper.SetCCL(1)) {
        QXLOG_ERROR("InitialHandleCLL: SetCCL failed");
        m_Wrapper.GetError();
        throw KELErrorExeption(kCommandLevelChangeFailed);
    }
    m_LevelChanged = true;
}

bool CnStageConfigurator::FinalHandleCLL() {
    if (!m_LevelChanged) return true;
    // Cleared first, so a second call does nothing even when this restore fails.
    m_LevelChanged = false;
    if (m_Wrapper.SetCCL(m_InitialLevelOfCCL)) return true;
    QXLOG_ERROR("FinalHandleCLL: SetCCL failed");
    return false;
}

// Non-volatile memory is never left half written: its values are read first, and when a
// write is refused the ones already changed are written back.
void CnStageConfigurator::WriteAll(const std::vector<std::string>& axes, const std::vector<const StageParameter*>& set,
                                   ConfigurationReport& report) {
    // Each old SEP value is read before any write, in the same axis-by-parameter order as the
    // writes. One unreadable value stops everything with nothing written, and an error code of 0
    // is thrown as kParametersNotSet.
    const bool nonVolatile = m_Strategy->UsesSEP();
    std::vector<ParameterValue> previous;   // in the order of the writes
    if (nonVolatile)
        for (const std::string& axis : axes)
            for (const StageParameter* p : set) {
                ParameterValue old;
                if (CnVisitor_qSEP(m_Wrapper, axis, p->pamId, old).Visit(p->value)) {
                    previous.push_back(std::move(old));
                    continue;
                }
                const int e = m_Wrapper.GetError();
                report.notSet.push_back(ItemText(axis, *p) + ": non-volatile value not readable, nothing written: error " +
                                        std::to_string(e));
                throw KELErrorExeption(e != 0 ? e : kParametersNotSet);
            }
    // Counts successful writes. Because the order matches previous, written is also how many
    // entries of previous need writing back.
    size_t written = 0;
    for (const std::string& axis : axes)
        for (const StageParameter* p : set) {
            std::unique_ptr<CnVisitor> v;
            if (nonVolatile) v = std::make_unique<CnVisitor_SEP>(m_Wrapper, axis, p->pamId);
            else v = std::make_unique<CnVisitor_SPA>(m_Wrapper, axis, p->pamId);
            if (v->Visit(p->value)) {
                ++written;
                continue;
            }
            const int e = m_Wrapper.GetError();
            report.notSet.push_back(ItemText(axis, *p) + ": error " + std::to_string(e));
            // Only SEP writes are undone; SPA values already written stay.
            if (nonVolatile) RestoreNonVolatile(axes, set, previous, written, report);
            throw KELErrorExeption(e != 0 ? e : kParametersNotSet);
        }
}

// Writes back the first `written` values of `previous` (the order of WriteAll), last first.
void CnStageConfigurator::RestoreNonVolatile(const std::vector<std::string>& axes,
                                             const std::vector<const StageParameter*>& set,
                                             const std::vector<ParameterValue>& previous, size_t written,
                                             ConfigurationReport& report) {
    // Walks back from the last successful write. E.g. with 2 axes, 3 parameters and a failure at
    // the fifth write, written is 4. The loop then restores k=3 (axis 1, parameter 0), then k=2
    // (axis 0, parameter 2), then 1 and 0. set is not empty here, since written > 0.
    for (size_t k = written; k-- > 0;) {
        const std::string& axis = axes[k / set.size()];
        const StageParameter* p = set[k % set.size()];
        const std::string line = ItemText(axis, *p);
        if (CnVisitor_SEP(m_Wrapper, axis, p->pamId).Visit(previous[k])) {
            report.restored.push_back(line);
            continue;
        }
        // A value that cannot be written back is reported and the loop goes on with the rest.
        report.notRestored.push_back(line + ": error " + std::to_string(m_Wrapper.GetError()));
    }
}

// Order: WPA save when the strategy gives an access code, then PAMUPDATE when asked, then reboot
// and reconnect. Any failure throws the wrapper's current error.
void CnStageConfigurator::Epilogue() {
    if (const char* code = m_Strategy->SaveAccessCode(); code && !m_Wrapper.SaveWithWPA(code)) {
        QXLOG_ERROR("IfAllowedSaveAllParameterViaWPA347: SaveAllParameterViaWPA347 failed");
        throw KELErrorExeption(m_Wrapper.GetError());
    }
    if (m_PamUpdate && !m_Wrapper.CallK107PAMUPDATECommand()) {
        QXLOG_ERROR("IfAllowedCallK107PAMUPDATECommand: CallK107PAMUPDATECommand failed");
        throw KELErrorExeption(m_Wrapper.GetError());
    }
    if (m_Strategy->Reboots()) {
        if (!m_Wrapper.RebootController()) {
            QXLOG_ERROR("IfAllowedRebootController: RebootController failed");
            throw KELErrorExeption(m_Wrapper.GetError());
        }
        CnReconnectControllerAfterReboot(m_Wrapper).TryToOpenInterface();
    }
}

int CnStageConfigurator::Configure(const std::vector<std::string>& axes, const std::vector<StageParameter>& set,
                                   ConfigurationReport& report) {
    QXLOG_INFO("CnStageConfigurator::Configure() with %s", m_Strategy->Name());
    std::vector<ControllerParameter> list;
    std::vector<std::string> bad;
    // An HPA failure returns at once, before servos or command level are touched, with
    // kHpaInconsistent when no error is pending.
    if (!m_Wrapper.GetControllerParameterList(list, bad)) {
        const int e = m_Wrapper.GetError();
        return e != 0 ? e : kHpaInconsistent;
    }
    CnParameterChecker checker(list, bad);
    std::vector<const StageParameter*> toWrite;
    int needed = 0;
    for (const StageParameter& p : set) {
        const CnParameterChecker::Result r = checker.ConfigurateItem(p);
        if (!r.found) report.notInController.push_back(Hex(p.pamId) + "\t" + p.name);
        if (!r.write) continue;
        // The level needed is the highest controller level among the parameters that will be
        // written.
        needed = std::max(needed, r.level);
        toWrite.push_back(&p);
    }
    // Controller parameters with no database entry are only listed.
    for (const ControllerParameter& c : list)
        if (std::none_of(set.begin(), set.end(), [&](const StageParameter& p) { return p.pamId == c.pamId; }))
            report.notInDatabase.push_back(Hex(c.pamId) + "\t" + c.name);

    int result = 0;
    // Created outside the try, so servos switched off before a throw are still restored
    // afterwards.
    CnHandleServoState servo(m_Wrapper);
    try {
        InitialHandleCLL(needed);
        if (servo.CheckIfControllerHasSVO()) servo.SwitchOff(axes);
        WriteAll(axes, toWrite, report);
        Epilogue();
    } catch (const KELErrorExeption& e) {
        QXLOG_ERROR("CnStageConfigurator::Configure(): %s", e.what());
        result = e.Code();
    }
    // restored also after a failure; the first error is the one reported
    if (!servo.Restore()) {
        const int e = m_Wrapper.GetError();
        if (result == 0) result = e != 0 ? e : kServoOffFailed;
    }
    // Servos are restored before the command level goes back. Each restore failure counts only
    // when nothing failed before it.
    if (!FinalHandleCLL() && result == 0) result = kCommandLevelChangeFailed;
    // The checker's report is handed over after a failure too.
    report.checker = checker.Report();
    if (result == 0 && checker.HasTypeInconsistency()) result = kHpaInconsistent;
    return result;
}

bool CnStageConfiguratorAgent::Init() {
    QXLOG_INFO("QX::StageConfigurator::CnStageConfiguratorAgent::Init");
    // Stores the identification in m_Idn; false when qIDN fails.
    if (m_Wrapper.GetIdentification(m_Idn)) return true;
    QXLOG_ERROR("CnStageConfiguratorAgent - FUNCTION Init() - failed");
    return false;
}

int CnStageConfiguratorAgent::Configure(Strategy s, bool pamUpdate, const std::vector<std::string>& axes,
                                        const std::vector<StageParameter>& set, ConfigurationReport& report) {
    // A new configurator per call, so command-level and servo state do not outlive this Configure.
    CnStageConfigurator configurator(m_Wrapper, CnStageConfigurator::Make(s), pamUpdate);
    return configurator.Configure(axes, set, report);
}

} // namespace QX::StageConfigurator
