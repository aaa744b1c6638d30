// Exports between a controller and the stage database: the stored configurations of the
// controller's type, storing its current parameters as a new system, and writing a stored
// system back with plain volatile-memory writes.
#include <map>
#include <set>

#include "api/ExportFrames.h"
#include "stages/db/HpaList.h"
#include "stages/db/QXStages3.h"

using namespace qx::api;
namespace db = QX::ParameterLib::QXStages3;
namespace sql = QX::ParameterLib::Sql;

namespace {

constexpr int kIdnSize = 1000;
constexpr int kListSize = 1 << 20;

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

// The database connection, opened at first use; its failure becomes the controller's error.
// A connection whose file went away is kept so that the next query reports the interruption.
bool Database(CQxGKel2Controller& c) {
    db::CnQXStages3& s = db::CnQXStages3::Instance();
    if (s.HoldsConnection() || s.ConnectToDatabase()) return true;
    c.SetError(s.GetLastErrorAndClear());
    return false;
}

bool Failed(CQxGKel2Controller& c) {
    c.SetError(db::CnQXStages3::Instance().GetLastErrorAndClear());
    return false;
}

bool QueryText(CQxGKel2Controller& c, bool (CQxGKel2Controller::*query)(char*, int), int size, std::string& out) {
    std::vector<char> buf(static_cast<size_t>(size), '\0');
    if (!(c.*query)(buf.data(), size)) return false;
    out = buf.data();
    return true;
}

std::string Hex(int64_t id) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(id));
    return b;
}

// Report blocks: a heading and one line per parameter.
struct Report {
    std::map<const char*, std::string> blocks;
    std::vector<const char*> order;
    void Add(const char* heading, const std::string& line) {
        if (!blocks.count(heading)) order.push_back(heading);
        blocks[heading] += line + "\n";
    }
    std::string Text() const {
        std::string t;
        for (const char* h : order) t += std::string(h) + blocks.at(h);
        return t;
    }
};

// Copies the report; a report cut to the buffer gives -5 (the work itself is done).
bool CopyReport(CQxGKel2Controller& c, const std::string& text, char* buffer, int size) {
    if (!buffer || size < 1) return true;
    if (text.size() < static_cast<size_t>(size)) {
        std::memcpy(buffer, text.c_str(), text.size() + 1);
        return true;
    }
    std::memcpy(buffer, text.data(), static_cast<size_t>(size) - 1);
    buffer[size - 1] = '\0';
    c.SetError(qx::COM_BUFFER_OVERFLOW);
    return false;
}

// The first axis of the filter, else the controller's first axis.
bool TargetAxes(CQxGKel2Controller& c, const char* filter, std::vector<std::string>& axes) {
    axes.clear();
    std::string f = filter ? filter : "";
    for (size_t p = 0; (p = f.find_first_not_of(" \t\r\n", p)) != std::string::npos;) {
        size_t e = f.find_first_of(" \t\r\n", p);
        axes.push_back(f.substr(p, e == std::string::npos ? std::string::npos : e - p));
        p = e;
    }
    if (!axes.empty()) return true;
    std::string all;
    if (!QueryText(c, &CQxGKel2Controller::qSAI, 4096, all)) return false;
    size_t p = all.find_first_not_of(" \t\r\n");
    if (p == std::string::npos) return c.SetError(qx::QX_INVALID_ARGUMENT), false;
    axes.push_back(all.substr(p, all.find_first_of(" \t\r\n", p) - p));
    return true;
}

bool ListConfigurations(CQxGKel2Controller& c, char* buffer, int size, int64_t type) {
    if (!buffer || size < 1) return c.SetError(qx::QX_INVALID_ARGUMENT), false;
    std::string idn;
    if (!Database(c) || !QueryText(c, &CQxGKel2Controller::qIDN, kIdnSize, idn)) return false;
    std::vector<db::SystemRow> systems;
    if (!db::CnQXStages3::Instance().GetAvailableStagesForController(c.StageDatabaseModelName(), idn, type, systems))
        return Failed(c);
    std::string text;
    for (const db::SystemRow& s : systems)
        text += s.name + "\t" + s.shortDescription + "\t" + std::to_string(s.type) + "\n";
    if (text.size() >= static_cast<size_t>(size)) return c.SetError(qx::COM_BUFFER_OVERFLOW), false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

bool WriteFromDatabase(CQxGKel2Controller& c, const char* filter, const char* name, char* warnings, int size,
                       bool save) {
    QXLOG_INFO("Axis Filter: %s", filter ? filter : "");
    QXLOG_INFO("Configuration Name: %s", name ? name : "");
    if (!name || !*name) return c.SetError(qx::QX_INVALID_ARGUMENT), false;
    if (warnings && size > 0) warnings[0] = '\0';
    Report report;
    if (save) {
        // Saving needs the controller's own write strategy (WPA code, SEP, reboot).
        report.Add(kNotSet, "all: saving to non-volatile memory is not available in this build; nothing was set");
        CopyReport(c, report.Text(), warnings, size);
        return c.SetError(qx::COM_NOT_IMPLEMENTED), false;
    }
    std::lock_guard<ControllerLock> hold(c.LockA());
    db::CnQXStages3& s = db::CnQXStages3::Instance();
    std::string idn, hpa;
    if (!Database(c) || !QueryText(c, &CQxGKel2Controller::qIDN, kIdnSize, idn)) return false;
    int64_t system = 0;
    std::vector<db::StoredParameter> stored;
    if (!s.GetSystemId(c.StageDatabaseModelName(), idn, name, system) || !s.GetStageParametersBySystemId(system, stored))
        return Failed(c);
    if (!QueryText(c, &CQxGKel2Controller::qHPA, kListSize, hpa)) return false;
    std::map<int64_t, db::ControllerParameter> controller;
    for (auto& p : db::ParseHpaAnswer(hpa)) controller[p.pamId] = p;
    std::vector<std::string> axes;
    if (!TargetAxes(c, filter, axes)) return false;

    std::vector<const db::StoredParameter*> toWrite;
    std::set<int64_t> inDb;
    for (const auto& p : stored) {
        inDb.insert(p.info.pamId);
        auto it = controller.find(p.info.pamId);
        if (it == controller.end()) {
            report.Add(kDbNotInController, Hex(p.info.pamId) + "\t" + p.info.name);
        } else if (p.info.cclLevel > 0 || it->second.commandLevel > 0) {
            report.Add(kNotSet, Hex(p.info.pamId) + "\t" + p.info.name + ": needs command level " +
                                    std::to_string(std::max<int64_t>(p.info.cclLevel, it->second.commandLevel)) +
                                    ", which this build does not change");
        } else {
            toWrite.push_back(&p);
        }
    }
    for (const auto& [id, p] : controller)
        if (!inDb.count(id)) report.Add(kControllerNotInDb, Hex(id) + "\t" + p.name);
    if (report.blocks.count(kNotSet)) {   // nothing is written when part of the set cannot be
        CopyReport(c, report.Text(), warnings, size);
        return c.SetError(-10014), false;
    }
    for (const std::string& axis : axes) {
        for (const db::StoredParameter* p : toWrite) {
            const unsigned id[] = {static_cast<unsigned>(p->info.pamId)};
            bool ok = false;
            switch (p->info.dataType) {
            case db::DataType::Int: {
                const long long v[] = {sql::AsInt(p->value)};
                ok = c.SPA_int64(axis.c_str(), id, v);
                break;
            }
            case db::DataType::Float: {
                const double v[] = {sql::AsDouble(p->value)};
                ok = c.SPA(axis.c_str(), id, v);
                break;
            }
            case db::DataType::Char:
                ok = c.SPA_String(axis.c_str(), id, sql::AsText(p->value).c_str());
                break;
            }
            if (!ok) report.Add(kNotSet, axis + " " + Hex(p->info.pamId) + "\t" + p->info.name + ": error " +
                                             std::to_string(c.GetError()));
        }
    }
    bool copied = CopyReport(c, report.Text(), warnings, size);
    if (report.blocks.count(kNotSet)) return c.SetError(-10014), false;
    if (report.blocks.count(kDbNotInController) || report.blocks.count(kControllerNotInDb)) {
        QXLOG_INFO("<--CQxGKel2Controller::WriteConfigurationFromDatabaseToController(): mismatch (%d), some "
                   "parameters ignored",
                   -10013);
    }
    return copied;
}

bool ReadToDatabase(CQxGKel2Controller& c, const char* filter, const char* name, char* warnings, int size) {
    QXLOG_INFO("Axis Filter: %s", filter ? filter : "");
    QXLOG_INFO("Configuration Name: %s", name ? name : "");
    if (!name || !*name) return c.SetError(qx::QX_INVALID_ARGUMENT), false;
    if (warnings && size > 0) warnings[0] = '\0';
    std::lock_guard<ControllerLock> hold(c.LockA());
    db::CnQXStages3& s = db::CnQXStages3::Instance();
    std::string idn, hpa;
    if (!Database(c) || !QueryText(c, &CQxGKel2Controller::qIDN, kIdnSize, idn) ||
        !QueryText(c, &CQxGKel2Controller::qHPA, kListSize, hpa))
        return false;
    std::vector<std::string> axes;
    if (!TargetAxes(c, filter, axes)) return false;
    std::vector<db::ParameterInfo> infos;
    if (!s.GetAllParameterInfos(infos)) return Failed(c);
    std::map<int64_t, db::ParameterInfo> known;
    for (auto& i : infos) known[i.pamId] = i;

    Report report;
    std::vector<db::ParameterValue> values;
    const char* axis = axes.front().c_str();
    for (const db::ControllerParameter& p : db::ParseHpaAnswer(hpa)) {
        auto it = known.find(p.pamId);
        if (it == known.end()) {
            report.Add(kDefinitionsMissing, Hex(p.pamId) + "\t" + p.name);
            continue;
        }
        if (it->second.dataType != p.dataType) {
            report.Add(kTypeMismatch, Hex(p.pamId) + "\t" + p.name + ": controller " + db::DataTypeName(p.dataType) +
                                          ", database " + db::DataTypeName(it->second.dataType));
            continue;
        }
        const unsigned id[] = {static_cast<unsigned>(p.pamId)};
        db::ParameterValue v{p.pamId, {}};
        bool ok = false;
        switch (p.dataType) {
        case db::DataType::Int: {
            long long n = 0;
            ok = c.qSPA_int64(axis, id, &n);
            v.value = static_cast<int64_t>(n);
            break;
        }
        case db::DataType::Float: {
            double d = 0;
            ok = c.qSPA(axis, id, &d);
            v.value = d;
            break;
        }
        case db::DataType::Char: {
            std::vector<char> text(4096, '\0');
            ok = c.qSPA_String(axis, id, text.data(), static_cast<int>(text.size()));
            std::string t = text.data();
            while (!t.empty() && (t.back() == '\n' || t.back() == ' ' || t.back() == '\r')) t.pop_back();
            v.value = t;
            break;
        }
        }
        if (!ok) return false;
        values.push_back(std::move(v));
    }
    db::SystemRow system;
    system.name = name;
    // the serial number of the source controller, kept scrambled
    size_t c1 = idn.find(','), c2 = c1 == std::string::npos ? c1 : idn.find(',', c1 + 1),
           c3 = c2 == std::string::npos ? c2 : idn.find(',', c2 + 1);
    if (c3 != std::string::npos) system.internalIdentifier = db::ScrambleString(idn.substr(c2 + 1, c3 - c2 - 1));
    int64_t pk = 0;
    if (!s.AddStage_BySystemTypeAndSpecificController(c.StageDatabaseModelName(), idn, system, values, pk))
        return Failed(c);
    return CopyReport(c, report.Text(), warnings, size);
}

} // namespace

QX_EXPORT BOOL QX_STDCALL QX_GetAvailableControllerConfigurationsFromDatabase(int ID, char* szBuffer, int iBufferSize) {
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
        return WriteFromDatabase(c, szFilter, szConfigurationName, szWarnings, iWarningsBufferSize, false);
    });
}

QX_EXPORT BOOL QX_STDCALL QX_WriteConfigurationFromDatabaseToControllerAndSave(int ID, const char* szFilter,
                                                                               const char* szConfigurationName,
                                                                               char* szWarnings,
                                                                               int iWarningsBufferSize) {
    return WithController(ID, [&](CQxGKel2Controller& c) {
        return WriteFromDatabase(c, szFilter, szConfigurationName, szWarnings, iWarningsBufferSize, true);
    });
}

QX_EXPORT BOOL QX_STDCALL QX_ReadConfigurationFromControllerToDatabase(int ID, const char* szFilter,
                                                                       const char* szConfigurationName,
                                                                       char* szWarnings, int iWarningsBufferSize) {
    return WithController(ID, [&](CQxGKel2Controller& c) {
        return ReadToDatabase(c, szFilter, szConfigurationName, szWarnings, iWarningsBufferSize);
    });
}
