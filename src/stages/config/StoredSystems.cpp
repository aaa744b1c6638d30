/*
 * Writes a stored system from the stage database to controller axes, and reads a controller's
 * parameter values so they can be stored. WriteStoredSystem looks up the system by controller
 * type, identification and name, and checks every stored value before anything is sent. It then
 * hands the whole set to CnStageConfiguratorAgent, with a strategy chosen from `save` and the
 * model, and turns the resulting ConfigurationReport into headed text blocks.
 * ReadControllerParameters walks the controller's own parameter list, skips entries the database
 * does not define or types differently, and queries each remaining value through the reading SPA
 * visitor. Both functions build their text through the local Report helper, which keeps headings
 * in the order they first appear.
 */
#include "stages/config/StoredSystems.h"

#include <filesystem>
#include <map>

#include "common/ErrorCodes.h"
#include "logging/QXLogger.h"
#include "stages/db/HpaList.h"
#include "stages/db/QXStages3.h"

namespace QX::StageConfigurator {

namespace db = QX::ParameterLib::QXStages3;
namespace sql = QX::ParameterLib::Sql;

namespace {

// This code is only logged, when a write succeeded but parameters were left out on either side; it
// is never returned, so the caller sees 0.
constexpr int kSomeParametersIgnored = -10013;

// Report keys its blocks by the heading's pointer, not its text, so a heading must always be
// passed as one of these constants; an equal string at another address would open a second block.
const char* const kDbNotInController =
    "The following parameters are present in stage database but are not part of the controller interface. They were "
    "not set :\n";
const char* const kControllerNotInDb =
    "The following parameters are part of the controller interface but do not exist in stage database. They were not "
    "set:\n";
const char* const kNotSet = "The following parameters could not be set correctly on the controller due to the following errors:\n";
const char* const kTypeMismatch =
    "The following parameters could not be imported in the stage database due to an inconsistent datatype between "
    "database and controller:\n";
const char* const kDefinitionsMissing = "The following parameters definitions are missing in stage database:\n";
const char* const kRestored =
    "The following parameters had been written to non-volatile memory before the failure; their former values "
    "were written back:\n";
const char* const kNotRestored =
    "The following parameters had been written to non-volatile memory before the failure; their former values "
    "could NOT be written back:\n";
const char* const kNoValueOfType =
    "The following parameters hold no value of their data type in stage database (damaged rows):\n";
const char* const kNotOneArgument =
    "The following parameters hold a text that is not one command argument (empty, or with blanks or control "
    "characters):\n";
const char* const kNotWritableBack =
    "The following parameters hold a text that could not be written back as one command argument (empty, or with "
    "blanks or control characters). They were not stored:\n";
// Appended after the refused blocks or after a failed system lookup, so the caller can tell that
// nothing reached the controller.
const char* const kNothingSet = "No parameters were set.\n";

// What a stored value holds, for the report.
std::string StoredKind(const sql::Value& v) {
    // Any alternative other than these three (null, or a row with several value columns set) is
    // described by the last line.
    if (std::holds_alternative<int64_t>(v)) return "an integer";
    if (std::holds_alternative<double>(v)) return "a floating-point number";
    if (std::holds_alternative<std::string>(v)) return "a text";
    return "no value (null, or several columns set)";
}

// The unsigned cast prints a negative id as its bit pattern rather than with a sign; 26 gives
// "0x1A". 24 bytes hold "0x", up to 16 digits and the terminator.
std::string Hex(int64_t id) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(id));
    return b;
}

// Report blocks: a heading and one line per parameter, in the order the headings came.
struct Report {
    // The map's own order is by pointer value, so `order` is what keeps the output in the order
    // the headings were first used.
    std::map<const char*, std::string> blocks;
    std::vector<const char*> order;
    void Add(const char* heading, const std::string& line) {
        // Only the first line under a heading records it; later lines are appended to the block
        // that already exists.
        if (!blocks.count(heading)) order.push_back(heading);
        blocks[heading] += line + "\n";
    }
    std::string Text() const {
        std::string t;
        // Two lines under kNotSet followed by one under kRestored give the kNotSet heading and its
        // two lines, then the kRestored heading and its line.
        for (const char* h : order) t += std::string(h) + blocks.at(h);
        return t;
    }
};

} // namespace

// Worked example: "maker,K-306 Hexapod,serial,1.2" has its first comma at 5 and its second after
// "Hexapod". The model field is "K-306 Hexapod", no leading blank is skipped, the next blank is at
// 5, and the result is "K-306". A line without a comma, or with only blanks in the field, gives
// "".
std::string ControllerTypeFromIdentification(const std::string& idn) {
    const size_t c1 = idn.find(',');
    if (c1 == std::string::npos) return {};
    const size_t c2 = idn.find(',', c1 + 1);
    // When there is no second comma, the model field runs to the end of the line.
    const std::string model = idn.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
    const size_t b = model.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    // When no blank follows the word, find_first_of gives npos, and npos - b as a length takes the
    // rest of the field.
    return model.substr(b, model.find_first_of(" \t\r\n", b) - b);
}

// HoldsConnection is true even when the file has gone, unlike IsConnected. The interruption then
// surfaces as an error of the next query instead of here. `error` is written only on failure.
bool StageDatabaseAvailable(int& error) {
    db::CnQXStages3& s = db::CnQXStages3::Instance();
    // a connection whose file went away is kept: its next query reports the interruption
    if (s.HoldsConnection() || s.ConnectToDatabase()) return true;
    error = s.GetLastErrorAndClear();
    return false;
}

// symlink_status does not follow links, so a dangling link counts as present. A path that cannot
// be examined yields a status other than not_found and also counts as present.
bool StageDatabasePresent() {
    const std::string path = db::CnQXStages3::DatabasePath();
    std::error_code ec;
    return !path.empty() && std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

int WriteStoredSystem(const DatabaseController& c, const std::string& name, const std::vector<std::string>& axes,
                      bool save, std::string& report) {
    // Cleared first, so text from an earlier call never survives a lookup failure that returns
    // before the report is rebuilt.
    report.clear();
    db::CnQXStages3& s = db::CnQXStages3::Instance();
    int64_t system = 0;
    std::vector<db::StoredParameter> stored;
    // The controller's identification string is passed as the firmware argument. A lookup failure
    // returns its code with an empty report.
    if (!s.GetSystemId(c.type, c.identification, name, system)) return s.GetLastErrorAndClear();
    if (!s.GetStageParametersBySystemId(system, stored)) {
        // The database's error text becomes the report, for example the ids of stored parameters
        // that have no definition.
        const int e = s.GetLastErrorAndClear(&report);
        report += std::string("\n") + kNothingSet;
        return e;
    }

    // every value is checked before anything is sent: a damaged row is never written as a
    // made-up value, a text never as several arguments
    std::vector<StageParameter> set;
    Report refused;
    int error = 0;
    // The loop does not stop at the first refusal, so every damaged row and every unusable text is
    // listed in one report.
    for (const db::StoredParameter& p : stored) {
        const std::string item = Hex(p.info.pamId) + "\t" + p.info.name;
        const std::optional<sql::Value> v = db::ValueOfType(p.value, p.info.dataType);
        if (!v) {
            refused.Add(kNoValueOfType, item + ": " + db::DataTypeName(p.info.dataType) + " expected, stored " +
                                            StoredKind(p.value));
            // A damaged row always sets the query-failed code, while a text refusal only sets its
            // code when none is set yet. So query-failed wins in whichever order the two kinds of
            // refusal appear.
            error = db::QXDB_QUERY_FAILED;
            continue;
        }
        if (const auto* text = std::get_if<std::string>(&*v); text && !IsOneArgument(*text)) {
            refused.Add(kNotOneArgument, item + ": \"" + *text + "\"");
            if (error == 0) error = qx::QX_INVALID_ARGUMENT;
            continue;
        }
        // The value is left empty here and filled by the visit below.
        StageParameter sp{p.info.pamId, p.info.name, p.info.dataType, p.info.cclLevel, {}};
        std::visit([&](const auto& x) {
            // ParameterValue has no monostate alternative, so the assignment is compiled only for
            // int64_t, double and text.
            if constexpr (!std::is_same_v<std::decay_t<decltype(x)>, std::monostate>) sp.value = x;
        }, *v);
        set.push_back(std::move(sp));
    }
    // All or nothing: one refused parameter keeps the whole set from being sent.
    if (error != 0) {
        report = refused.Text() + kNothingSet;
        return error;
    }
    // The wrapper is built only after every check has passed, so a refusal causes no controller
    // traffic.
    CnControllerWrapperForStageConfiguration wrapper(c.id, c.type, c.reopen);
    if (!wrapper.IsValid()) return qx::COM_ERROR;
    CnStageConfiguratorAgent agent(wrapper);
    // When the wrapper records no error code, COM_ERROR is returned so that a failed
    // identification never reads as success.
    if (!agent.Init()) {
        const int e = wrapper.GetError();
        return e != 0 ? e : qx::COM_ERROR;
    }
    // Without `save`, values go through plain SPA, with no save command and no reboot. The
    // parameter-memory update is requested only together with saving.
    const Strategy strategy = save ? SavingStrategyOfModel(c.type) : Strategy::SPA;
    ConfigurationReport r;
    const int result = agent.Configure(strategy, save && ModelNeedsPamUpdate(c.type), axes, set, r);

    // The report is built whatever `result` is, so parameters not set, restored or not restored
    // reach the caller after a failure too.
    Report text;
    for (const std::string& l : r.notInController) text.Add(kDbNotInController, l);
    for (const std::string& l : r.notInDatabase) text.Add(kControllerNotInDb, l);
    for (const std::string& l : r.notSet) text.Add(kNotSet, l);
    for (const std::string& l : r.restored) text.Add(kRestored, l);
    for (const std::string& l : r.notRestored) text.Add(kNotRestored, l);
    report = text.Text() + r.checker;
    // A mismatch between database and controller is not an error: the write still returns 0.
    if (result == 0 && (!r.notInController.empty() || !r.notInDatabase.empty()))
        QXLOG_INFO("WriteStoredSystem(\"%s\"): mismatch (%d), some parameters ignored", name.c_str(),
                   kSomeParametersIgnored);
    return result;
}

int ReadControllerParameters(IControllerWrapperForStageConfiguration& wrapper, const std::string& axis,
                             const std::vector<db::ParameterInfo>& known, std::vector<db::ParameterValue>& values,
                             std::string& report) {
    std::vector<ControllerParameter> list;
    std::vector<std::string> bad;
    // When the wrapper records no code, the list failure is reported as kHpaInconsistent.
    if (!wrapper.GetControllerParameterList(list, bad)) {
        const int e = wrapper.GetError();
        return e != 0 ? e : kHpaInconsistent;
    }
    std::map<int64_t, const db::ParameterInfo*> byId;
    // byId points into `known`, which the caller's vector keeps alive for the whole loop.
    for (const db::ParameterInfo& i : known) byId[i.pamId] = &i;
    Report text;
    for (const ControllerParameter& p : list) {
        auto it = byId.find(p.pamId);
        if (it == byId.end()) {
            text.Add(kDefinitionsMissing, Hex(p.pamId) + "\t" + p.name);
            continue;
        }
        if (it->second->dataType != p.dataType) {
            text.Add(kTypeMismatch, Hex(p.pamId) + "\t" + p.name + ": controller " + db::DataTypeName(p.dataType) +
                                        ", database " + db::DataTypeName(it->second->dataType));
            continue;
        }
        // the kind of the value asks for the matching query
        ParameterValue kind;
        // The data type picks an empty value of the matching kind. CnVisitor_qSPA copies it into
        // `read` and the query replaces it; Float gives 0.0 and thus the floating-point query.
        if (p.dataType == db::DataType::Int) kind = int64_t{0};
        else if (p.dataType == db::DataType::Float) kind = 0.0;
        else kind = std::string();
        ParameterValue read;
        // The first failing read ends the call. The report holds the blocks gathered so far, and
        // `values` keeps the parameters already read.
        if (!CnVisitor_qSPA(wrapper, axis, p.pamId, read).Visit(kind)) {
            const int e = wrapper.GetError();
            report = text.Text();
            return e != 0 ? e : qx::QX_UNEXPECTED_RESPONSE;
        }
        // A text that could not be sent back as one argument is listed and left out of `values`,
        // so it is never stored.
        if (const auto* t = std::get_if<std::string>(&read); t && !IsOneArgument(*t)) {
            text.Add(kNotWritableBack, Hex(p.pamId) + "\t" + p.name + ": \"" + *t + "\"");
            continue;
        }
        db::ParameterValue v{p.pamId, {}};
        std::visit([&](const auto& x) { v.value = x; }, read);
        values.push_back(std::move(v));
    }
    // A checker built with no controller definitions and only the unreadable list lines adds its
    // blocks after this function's own.
    report = text.Text() + CnParameterChecker({}, bad).Report();
    return 0;
}

} // namespace QX::StageConfigurator
