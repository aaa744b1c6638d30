/*
 * Serves stage assignment and the stage list on the library side, using the stage files through
 * CQXStageInfoKEL. For a "CST" request, the axis/stage pairs are split and every stage is looked
 * up first. Each stage's parameters then go out as "SPA" lines. "VST?" lists the stages that match
 * the controller's model, and "HLP?" gets this class's command lines inserted before "end of
 * help". The typed calls and the raw command path both end in the same KELCommands_ methods. The
 * axis count from "SAI? ALL" is cached in m_NrAxes after the first answer that can be read.
 */
#include "controller/models/StageInfoFileController.h"

#include <cstdio>
#include <cstring>

#include "common/QXString.h"
#include "logging/QXLogger.h"
#include "stages/files/StageInfoKEL.h"

using namespace qx;
using qx::stages::CQXStageInfoKEL;

namespace {

// Insertion only happens when the help text contains this line; kHelpEnd is searched for only
// after it.
constexpr const char* kHelpAnchor = "The following commands are valid:";
constexpr const char* kHelpEnd = "end of help";
constexpr const char* kHelpLines[] = {
    "CST <AxisID> <StageName> Set Assignment Of Stages To Axes (only via DLL) ",
    "VST? Get Connectable Stages (only via DLL) ",
};
// The parameter that holds the name of the stage connected to an axis.
constexpr const char* kStageNameParameter = "0x3C";

// A raw line as the controller would take it: without the line end a caller may have added.
std::string WithoutLineEnd(const std::string& command) {
    // Only trailing blanks, tabs, CR and LF are cut; leading ones stay. For example "VST? \r\n"
    // becomes "VST?", and a line of nothing but whitespace becomes "".
    size_t end = command.find_last_not_of(" \t\r\n");
    return end == std::string::npos ? std::string() : command.substr(0, end + 1);
}

// An axis identifier that goes on the wire: printable, one argument.
bool IsAxisToken(const std::string& axis) {
    // A space, a control byte or any byte above 0x7E would split the argument or corrupt the "SPA"
    // line, so each of these rejects the token.
    for (unsigned char c : axis)
        if (c < 0x21 || c > 0x7E) return false;
    return !axis.empty();
}

// Parameter ids are read with base 0, so "0x3C", "0X3c", "60" and "074" all count as the
// stage-name parameter; ids that are not numbers read as 0 and never match.
bool SetsStageName(const qx::stages::FoundStage& stage) {
    for (const auto& p : stage.parameters)
        if (std::strtoul(p.first.c_str(), nullptr, 0) == 0x3C) return true;
    return false;
}

} // namespace

CnStageInfoFileController::CnStageInfoFileController(std::shared_ptr<CInterface> iface, int deviceNumber,
                                                     std::shared_ptr<ControllerLock> lockA,
                                                     std::shared_ptr<ControllerLock> lockB)
    : CQxGKel2Controller(iface, deviceNumber, std::move(lockA), std::move(lockB)) {}

CnStageInfoFileController::~CnStageInfoFileController() = default;

std::string CnStageInfoFileController::GetUserStageFileName(int version) {
    return CQXStageInfoKEL::UserStageFileName(version);
}

// "CST " is tested on the untrimmed line, so it must start the line and carry an argument; "VST?"
// and "HLP?" are compared after trailing whitespace is removed.
bool CnStageInfoFileController::IsStageCommand(const std::string& raw) {
    const std::string command = WithoutLineEnd(raw);
    return raw.rfind("CST ", 0) == 0 || command == "VST?" || command == "HLP?";
}

std::string CnStageInfoFileController::ExtendHelpText(const std::string& help) {
    size_t anchor = help.find(kHelpAnchor);
    // Starting the search at the anchor skips any "end of help" that appears earlier in the text.
    size_t end = help.find(kHelpEnd, anchor == std::string::npos ? 0 : anchor);
    if (anchor == std::string::npos || end == std::string::npos) return help;
    // Insert right before the line that holds "end of help".
    size_t lineStart = help.rfind('\n', end);
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    // When "end of help" is on the anchor's own line, the line start lies at or before the anchor,
    // so insertion happens at the marker itself.
    if (lineStart <= anchor) lineStart = end;
    std::string inserted;
    for (const char* line : kHelpLines) {
        inserted += line;
        inserted += '\n';
    }
    return help.substr(0, lineStart) + inserted + help.substr(lineStart);
}

bool CnStageInfoFileController::qHLP(std::string& text) {
    std::string help;
    // If the base query fails, text is left untouched and the base class's error stands.
    if (!CQxGKel2Controller::qHLP(help)) return false;
    text = ExtendHelpText(help);
    return true;
}

std::string CnStageInfoFileController::StageModelFilter() const {
    const std::string model = StageDatabaseModelName();
    // A model reported as "UNKNOWN" becomes an empty filter, so no model narrows the lookup.
    return model == "UNKNOWN" ? std::string() : model;
}

int CnStageInfoFileController::GetMaxNrAxesForCST() {
    // m_NrAxes starts at -1, meaning not asked yet. A failed query returns 0 without caching, so
    // the next call asks again.
    if (m_NrAxes >= 0) return m_NrAxes;
    char answer[127] = {};
    if (!qSAI_ALL(answer, sizeof answer)) return 0;
    // The axis count is the number of tokens in the "SAI? ALL" answer.
    m_NrAxes = static_cast<int>(QXTokenList(answer).Count());
    QXLOG_DEBUG("%s::GetMaxNrAxesForCST() first call, m_NrAxes = %d", MaxAxesLogLabel(), m_NrAxes);
    return m_NrAxes;
}

// Every stage is looked up and checked before the first parameter goes out, so that a
// wrong name leaves the controller as it was.
bool CnStageInfoFileController::KELCommands_CST(const std::string& axesAndStages) {
    // Lock A is always taken before lock B, in the same order as in qVST.
    std::lock_guard<ControllerLock> a(*m_LockA);
    std::lock_guard<ControllerLock> b(*m_LockB);
    QXTokenList tokens(axesAndStages, " \t\r\n");
    QXLOG_DEBUG("%s::KELCommands_CST(\"%s\") -> %d tokens", StageLogLabel(), axesAndStages.c_str(),
                static_cast<int>(tokens.Count()));
    // Tokens must come in axis/stage pairs. For example "1 STAGE_A 2" gives 3 tokens and a syntax
    // error.
    if (tokens.Count() == 0 || tokens.Count() % 2 != 0) {
        QXLOG_ERROR("%s::KELCommands_CST() invalid nr args = > QX_CNTR_PARAM_SYNTAX", StageLogLabel());
        return SetError(QX_CNTR_PARAM_SYNTAX), false;
    }
    CQXStageInfoKEL info;
    std::vector<std::pair<std::string, qx::stages::FoundStage>> plan;
    for (size_t i = 0; i < tokens.Count(); i += 2) {
        if (!IsAxisToken(tokens[i])) return SetError(QX_INVALID_ARGUMENT), false;
        qx::stages::FoundStage stage;
        if (!info.FindStage(tokens[i + 1], stage, StageModelFilter())) {
            const int code = info.GetLastError();
            QXLOG_ERROR("%s::KELCommands_CST() stage %s: error %d", StageLogLabel(), tokens[i + 1].c_str(), code);
            return SetError(code), false;
        }
        plan.emplace_back(tokens[i], std::move(stage));
    }
    // The axis count is asked only after every stage name has been found, so a wrong name costs no
    // controller query.
    const int maxAxes = GetMaxNrAxesForCST();
    // When the count cannot be told, an error the query already recorded is kept; otherwise
    // QX_UNEXPECTED_RESPONSE is set.
    if (maxAxes <= 0) return SetError(m_LastError != 0 ? m_LastError.load() : QX_UNEXPECTED_RESPONSE), false;
    // Only the number of pairs is compared with the axis count. For example, 3 pairs on a 2-axis
    // controller is an invalid argument.
    if (static_cast<int>(plan.size()) > maxAxes) return SetError(QX_INVALID_ARGUMENT), false;
    for (const auto& [axis, stage] : plan) {
        std::vector<std::string> lines;
        // Each parameter becomes one line, such as "SPA 1 0x3C NAME"; the lines go out in the
        // order of stage.parameters.
        for (const auto& [id, value] : stage.parameters) lines.push_back("SPA " + axis + " " + id + " " + value);
        // The stage name is added as the last parameter only when the stage file does not already
        // set 0x3C, so it is never written twice.
        if (!SetsStageName(stage)) lines.push_back("SPA " + axis + " " + kStageNameParameter + " " + stage.name);
        for (const std::string& line : lines)
            if (!RunCommand(0, [&] { return m_pFunctions->SendCommand(line); })) return false;
    }
    return true;
}

bool CnStageInfoFileController::KELCommands_qVST(std::string& stages) {
    CQXStageInfoKEL info;
    if (info.GetAvailableStages(stages, StageModelFilter())) return true;
    return SetError(info.GetLastError()), false;
}

bool CnStageInfoFileController::CST(const char* first, const char* second) {
    // The two arguments are parallel lists; a null pointer counts as an empty list and ends in
    // QX_INVALID_ARGUMENT.
    QXTokenList axes(first ? first : ""), stages(second ? second : "");
    if (axes.Count() == 0 || axes.Count() != stages.Count()) return SetError(QX_INVALID_ARGUMENT), false;
    std::string pairs;
    // Pairs are interleaved, so first "1 2" and second "A B" become "1 A 2 B".
    for (size_t i = 0; i < axes.Count(); ++i) pairs += (i ? " " : "") + axes[i] + " " + stages[i];
    return KELCommands_CST(pairs);
}

bool CnStageInfoFileController::qVST(char* buffer, int size) {
    if (!buffer || size < 1) return SetError(QX_INVALID_ARGUMENT), false;
    std::lock_guard<ControllerLock> a(*m_LockA);
    std::lock_guard<ControllerLock> b(*m_LockB);
    std::string stages;
    if (!KELCommands_qVST(stages)) return false;
    // The buffer must hold the text plus its terminating NUL. With size 10, at most 9 characters
    // fit.
    if (stages.size() >= static_cast<size_t>(size)) return SetError(COM_BUFFER_OVERFLOW), false;
    std::memcpy(buffer, stages.c_str(), stages.size() + 1);
    return true;
}

bool CnStageInfoFileController::AddStage(const char* stageFile) {
    if (!stageFile || !*stageFile) return SetError(QX_INVALID_ARGUMENT), false;
    CQXStageInfoKEL info;
    if (info.AddStagesFromFile(stageFile)) return true;
    return SetError(info.GetLastError()), false;
}

bool CnStageInfoFileController::RemoveStage(const char* stageName) {
    if (!stageName) return SetError(QX_INVALID_ARGUMENT), false;
    CQXStageInfoKEL info;
    // Trailing whitespace is cut from the name, as for raw lines; an empty name still goes to
    // RemoveStage.
    if (info.RemoveStage(WithoutLineEnd(stageName))) return true;
    return SetError(info.GetLastError()), false;
}

bool CnStageInfoFileController::OfferRawCommand(const std::string& raw, bool& result) {
    // Returning false passes the line on to other handlers. Returning true means it was served
    // here, and result carries the outcome.
    if (raw.rfind("CST ", 0) != 0) return false;
    result = KELCommands_CST(WithoutLineEnd(raw.substr(4)));
    return true;
}

bool CnStageInfoFileController::OfferRawQuery(const std::string& raw, bool& result) {
    const std::string command = WithoutLineEnd(raw);
    if (command == "VST?") {
        std::string stages;
        result = KELCommands_qVST(stages);
        if (result) StoreAnswerText(stages);
        return true;
    }
    if (command == "HLP?") {
        std::string help;
        // Help is queried straight from the controller and extended here; on failure, the
        // interface's error becomes m_LastError and no answer is stored.
        result = m_pFunctions->QueryString("HLP?", help);
        if (!result) m_LastError = m_pFunctions->GetError();
        else StoreAnswerText(ExtendHelpText(help));
        return true;
    }
    return false;
}

// The stages of the files, one line each (missing stage files only leave them out), then
// those of the stage database.
bool CnStageInfoFileController::StageVersionLines(std::vector<std::string>& lines) {
    // If the file lookup fails, no file lines are added, but the base class still appends its own
    // lines.
    CQXStageInfoKEL info;
    std::vector<std::string> names;
    if (info.GetAvailableStages(names, StageModelFilter()))
        for (const std::string& name : names) lines.push_back("stage file: " + name + " \n");
    return CQxGKel2Controller::StageVersionLines(lines);
}
