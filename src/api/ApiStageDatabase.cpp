// Exports between a controller and the stage database: the stored configurations of the
// controller's type, storing its current parameters as a new system, and writing a stored
// system back through the stage configurator.
#include <algorithm>
#include <map>
#include <set>

#include "api/ExportFrames.h"
#include "stages/db/HpaList.h"
#include "stages/config/StageConfigurator.h"
#include "stages/config/StoredSystems.h"
#include "stages/db/QXStages3.h"

using namespace qx::api;
namespace sc = QX::StageConfigurator;
namespace db = QX::ParameterLib::QXStages3;
namespace sql = QX::ParameterLib::Sql;

namespace {

// Buffer size used for every qIDN answer read in this file.
constexpr int kIdnSize = 1000;

// The database connection, opened at first use; its failure becomes the controller's error.
bool Database(CQxGKel2Controller& c) {
    // StageDatabaseAvailable fills error on failure, and that value becomes the controller's
    // error.
    int error = 0;
    if (sc::StageDatabaseAvailable(error)) return true;
    c.SetError(error);
    return false;
}

bool Failed(CQxGKel2Controller& c) {
    // The database's last error is taken and cleared in one step, so a later failure does not
    // report this one again; always returns false so callers can write return Failed(c).
    c.SetError(db::CnQXStages3::Instance().GetLastErrorAndClear());
    return false;
}

bool QueryText(CQxGKel2Controller& c, bool (CQxGKel2Controller::*query)(char*, int), int size, std::string& out) {
    // The buffer is zero-filled, so a query that succeeds without writing gives an empty string,
    // and out is read up to the first NUL.
    std::vector<char> buf(static_cast<size_t>(size), '\0');
    if (!(c.*query)(buf.data(), size)) return false;
    out = buf.data();
    return true;
}

// Copies the report, cut to the buffer when it does not fit. The report is a warning: a cut
// report never changes the result, which says whether the work was done.
void CopyReport(const std::string& text, char* buffer, int size) {
    if (!buffer || size < 1) return;
    // Room is kept for the terminator: a 10-byte report with size 5 copies 4 bytes, adds '\0' and
    // logs the cut.
    const size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
    if (n < text.size()) QXLOG_WARN("stage database report cut from %zu to %zu bytes", text.size(), n);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

// The first axis of the filter, else the controller's first axis.
bool TargetAxes(CQxGKel2Controller& c, const char* filter, std::vector<std::string>& axes) {
    // Every whitespace-separated token of the filter becomes an axis, so "1 2" gives {"1", "2"}.
    // Only a null or blank filter makes the controller's axis list get queried, and then just its
    // first token is taken.
    axes.clear();
    std::string f = filter ? filter : "";
    for (size_t p = 0; (p = f.find_first_not_of(" \t\r\n", p)) != std::string::npos;) {
        size_t e = f.find_first_of(" \t\r\n", p);
        axes.push_back(f.substr(p, e == std::string::npos ? std::string::npos : e - p));
        // When e is npos, the next find_first_not_of starts at npos and returns npos, which ends
        // the loop.
        p = e;
    }
    if (!axes.empty()) return true;
    std::string all;
    if (!QueryText(c, &CQxGKel2Controller::qSAI, 4096, all)) return false;
    size_t p = all.find_first_not_of(" \t\r\n");
    // A controller that reports no axes at all is refused with QX_INVALID_ARGUMENT.
    if (p == std::string::npos) return c.SetError(qx::QX_INVALID_ARGUMENT), false;
    // If the first token ends the string, find_first_of gives npos and substr takes the rest of
    // the string.
    axes.push_back(all.substr(p, all.find_first_of(" \t\r\n", p) - p));
    return true;
}

bool ListConfigurations(CQxGKel2Controller& c, char* buffer, int size, int64_t type) {
    if (!buffer || size < 1) return c.SetError(qx::QX_INVALID_ARGUMENT), false;
    std::string idn;
    // The database must be reachable and the identification readable before the query, because the
    // controller type used for lookup comes from the qIDN answer.
    if (!Database(c) || !QueryText(c, &CQxGKel2Controller::qIDN, kIdnSize, idn)) return false;
    std::vector<db::SystemRow> systems;
    if (!db::CnQXStages3::Instance().GetAvailableStagesForController(c.StageDatabaseType(idn), idn, type, systems))
        return Failed(c);
    std::string text;
    for (const db::SystemRow& s : systems)
        text += s.name + "\t" + s.shortDescription + "\t" + std::to_string(s.type) + "\n";
    // The list is copied whole or not at all: a 200-byte list needs a buffer of at least 201
    // bytes.
    if (text.size() >= static_cast<size_t>(size)) return c.SetError(qx::COM_BUFFER_OVERFLOW), false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

// The stored set goes through the stage configurator, which drives the controller through
// the library's own exports (re-entering this controller's locks on this thread). Writing
// alone uses SPA; writing and saving uses the model's saving strategy.
bool WriteFromDatabase(int id, CQxGKel2Controller& c, const char* filter, const char* name, char* warnings, int size,
                       bool save) {
    QXLOG_INFO("Axis Filter: %s", filter ? filter : "");
    QXLOG_INFO("Configuration Name: %s", name ? name : "");
    // A configuration name is required and must not be empty.
    if (!name || !*name) return c.SetError(qx::QX_INVALID_ARGUMENT), false;
    // The warnings are cleared before any step that can fail, so an early return leaves an empty
    // report rather than stale text.
    if (warnings && size > 0) warnings[0] = '\0';
    // LockA is held for the whole write, from the qIDN read through WriteStoredSystem.
    std::lock_guard<ControllerLock> hold(c.LockA());
    // The target carries the export's ID, two members left empty here and filled below, and a
    // reopen callback that reports false when the controller has no interface.
    sc::DatabaseController target{id, {}, {}, [&c] {
                                      CInterface* link = c.Interface();
                                      return link && link->Reopen();
                                  }};
    if (!Database(c) || !QueryText(c, &CQxGKel2Controller::qIDN, kIdnSize, target.identification)) return false;
    target.type = c.StageDatabaseType(target.identification);
    std::vector<std::string> axes;
    // On success axes is never empty, which is what the later steps rely on.
    if (!TargetAxes(c, filter, axes)) return false;
    std::string report;
    // Result 0 means success; any other value is an error code that ErrorText can describe.
    const int result = sc::WriteStoredSystem(target, name, axes, save, report);
    // The report is copied whatever the result, so warnings from a failed write still reach the
    // caller.
    CopyReport(report, warnings, size);
    if (result != 0) {
        QXLOG_ERROR("<--CQxGKel2Controller::WriteConfigurationFromDatabaseToController(): ERROR:  %d = %s", result,
                    qx::ErrorText(result).c_str());
        return c.SetError(result), false;
    }
    return true;
}

// The controller's parameters are read through the stage configurator's controller wrapper
// (the library's own exports), then stored as a new system in one transaction.
bool ReadToDatabase(int id, CQxGKel2Controller& c, const char* filter, const char* name, char* warnings, int size) {
    QXLOG_INFO("Axis Filter: %s", filter ? filter : "");
    QXLOG_INFO("Configuration Name: %s", name ? name : "");
    if (!name || !*name) return c.SetError(qx::QX_INVALID_ARGUMENT), false;
    if (warnings && size > 0) warnings[0] = '\0';
    std::lock_guard<ControllerLock> hold(c.LockA());
    db::CnQXStages3& s = db::CnQXStages3::Instance();
    std::string idn;
    if (!Database(c) || !QueryText(c, &CQxGKel2Controller::qIDN, kIdnSize, idn)) return false;
    std::vector<std::string> axes;
    if (!TargetAxes(c, filter, axes)) return false;
    std::vector<db::ParameterInfo> infos;
    // The parameter descriptions come from the database and decide what is read from the
    // controller.
    if (!s.GetAllParameterInfos(infos)) return Failed(c);

    const std::string model = c.StageDatabaseType(idn);
    // The wrapper is built with the export's ID and the database model; an invalid wrapper gives
    // COM_ERROR before any parameter is read.
    sc::CnControllerWrapperForStageConfiguration wrapper(id, model, nullptr);
    if (!wrapper.IsValid()) return c.SetError(qx::COM_ERROR), false;
    std::vector<db::ParameterValue> values;
    std::string report;
    // Only the first target axis is read, e.g. filter "2 3" reads axis "2"; axes.front() is safe
    // because TargetAxes has returned true.
    const int result = sc::ReadControllerParameters(wrapper, axes.front(), infos, values, report);
    if (result != 0) {
        // On a failed read the report is copied before the error is set, and nothing is stored.
        CopyReport(report, warnings, size);
        return c.SetError(result), false;
    }
    db::SystemRow system;
    system.name = name;
    // the serial number of the source controller, kept scrambled
    size_t c1 = idn.find(','), c2 = c1 == std::string::npos ? c1 : idn.find(',', c1 + 1),
           c3 = c2 == std::string::npos ? c2 : idn.find(',', c2 + 1);
    // The third comma-separated field of the identification is used: for "A,B,C,D" the text
    // between the second and third commas is "C". With fewer than three commas, internalIdentifier
    // is left unset.
    if (c3 != std::string::npos) system.internalIdentifier = db::ScrambleString(idn.substr(c2 + 1, c3 - c2 - 1));
    int64_t pk = 0;
    // The system and its values are stored together; if this fails, the read report is not copied.
    if (!s.AddStage_BySystemTypeAndSpecificController(model, idn, system, values, pk)) return Failed(c);
    CopyReport(report, warnings, size);
    return true;
}

} // namespace

QX_EXPORT BOOL QX_STDCALL QX_GetAvailableControllerConfigurationsFromDatabase(int ID, char* szBuffer, int iBufferSize) {
    // The unfiltered listing passes -1 as the type; the ByType variant below passes iType.
    return WithController(ID, [&](CQxGKel2Controller& c) { return ListConfigurations(c, szBuffer, iBufferSize, -1); });
}

QX_EXPORT BOOL QX_STDCALL QX_GetAvailableControllerConfigurationsFromDatabaseByType(int ID, char* szBuffer,
                                                                                     int iBufferSize, int iType) {
    return WithController(ID, [&](CQxGKel2Controller& c) { return ListConfigurations(c, szBuffer, iBufferSize, iType); });
}

QX_EXPORT BOOL QX_STDCALL QX_WriteConfigurationFromDatabaseToController(int ID, const char* szFilter,
                                                                        const char* szConfigurationName,
                                                                        char* szWarnings, int iWarningsBufferSize) {
    return WithController(ID, [&](CQxGKel2Controller& c) {
        // save is false here and true in the AndSave variant; nothing else differs between the
        // two.
        return WriteFromDatabase(ID, c, szFilter, szConfigurationName, szWarnings, iWarningsBufferSize, false);
    });
}

QX_EXPORT BOOL QX_STDCALL QX_WriteConfigurationFromDatabaseToControllerAndSave(int ID, const char* szFilter,
                                                                               const char* szConfigurationName,
                                                                               char* szWarnings,
                                                                               int iWarningsBufferSize) {
    return WithController(ID, [&](CQxGKel2Controller& c) {
        return WriteFromDatabase(ID, c, szFilter, szConfigurationName, szWarnings, iWarningsBufferSize, true);
    });
}

QX_EXPORT BOOL QX_STDCALL QX_ReadConfigurationFromControllerToDatabase(int ID, const char* szFilter,
                                                                       const char* szConfigurationName,
                                                                       char* szWarnings, int iWarningsBufferSize) {
    return WithController(ID, [&](CQxGKel2Controller& c) {
        return ReadToDatabase(ID, c, szFilter, szConfigurationName, szWarnings, iWarningsBufferSize);
    });
}
