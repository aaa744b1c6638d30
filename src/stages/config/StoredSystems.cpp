#include "stages/config/StoredSystems.h"

#include <map>

#include "common/ErrorCodes.h"
#include "logging/QXLogger.h"
#include "stages/db/HpaList.h"
#include "stages/db/QXStages3.h"

namespace QX::StageConfigurator {

namespace db = QX::ParameterLib::QXStages3;
namespace sql = QX::ParameterLib::Sql;

namespace {

constexpr int kSomeParametersIgnored = -10013;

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

std::string Hex(int64_t id) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(id));
    return b;
}

// Report blocks: a heading and one line per parameter, in the order the headings came.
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

} // namespace

std::string ControllerTypeFromIdentification(const std::string& idn) {
    const size_t c1 = idn.find(',');
    if (c1 == std::string::npos) return {};
    const size_t c2 = idn.find(',', c1 + 1);
    const std::string model = idn.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
    const size_t b = model.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    return model.substr(b, model.find_first_of(" \t\r\n", b) - b);
}

bool StageDatabaseAvailable(int& error) {
    db::CnQXStages3& s = db::CnQXStages3::Instance();
    // a connection whose file went away is kept: its next query reports the interruption
    if (s.HoldsConnection() || s.ConnectToDatabase()) return true;
    error = s.GetLastErrorAndClear();
    return false;
}

int WriteStoredSystem(const DatabaseController& c, const std::string& name, const std::vector<std::string>& axes,
                      bool save, std::string& report) {
    report.clear();
    db::CnQXStages3& s = db::CnQXStages3::Instance();
    int64_t system = 0;
    std::vector<db::StoredParameter> stored;
    if (!s.GetSystemId(c.type, c.identification, name, system) || !s.GetStageParametersBySystemId(system, stored))
        return s.GetLastErrorAndClear();

    std::vector<StageParameter> set;
    for (const db::StoredParameter& p : stored) {
        StageParameter sp{p.info.pamId, p.info.name, p.info.dataType, p.info.cclLevel, {}};
        switch (p.info.dataType) {
        case db::DataType::Int: sp.value = sql::AsInt(p.value); break;
        case db::DataType::Float: sp.value = sql::AsDouble(p.value); break;
        case db::DataType::Char: sp.value = sql::AsText(p.value); break;
        }
        set.push_back(std::move(sp));
    }
    CnControllerWrapperForStageConfiguration wrapper(c.id, c.type, c.reopen);
    if (!wrapper.IsValid()) return qx::COM_ERROR;
    CnStageConfiguratorAgent agent(wrapper);
    if (!agent.Init()) {
        const int e = wrapper.GetError();
        return e != 0 ? e : qx::COM_ERROR;
    }
    const Strategy strategy = save ? SavingStrategyOfModel(c.type) : Strategy::SPA;
    ConfigurationReport r;
    const int result = agent.Configure(strategy, save && ModelNeedsPamUpdate(c.type), axes, set, r);

    Report text;
    for (const std::string& l : r.notInController) text.Add(kDbNotInController, l);
    for (const std::string& l : r.notInDatabase) text.Add(kControllerNotInDb, l);
    for (const std::string& l : r.notSet) text.Add(kNotSet, l);
    report = text.Text() + r.checker;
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
    if (!wrapper.GetControllerParameterList(list, bad)) {
        const int e = wrapper.GetError();
        return e != 0 ? e : kHpaInconsistent;
    }
    std::map<int64_t, const db::ParameterInfo*> byId;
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
        if (p.dataType == db::DataType::Int) kind = int64_t{0};
        else if (p.dataType == db::DataType::Float) kind = 0.0;
        else kind = std::string();
        ParameterValue read;
        if (!CnVisitor_qSPA(wrapper, axis, p.pamId, read).Visit(kind)) {
            const int e = wrapper.GetError();
            report = text.Text();
            return e != 0 ? e : qx::QX_UNEXPECTED_RESPONSE;
        }
        db::ParameterValue v{p.pamId, {}};
        std::visit([&](const auto& x) { v.value = x; }, read);
        values.push_back(std::move(v));
    }
    report = text.Text() + CnParameterChecker({}, bad).Report();
    return 0;
}

} // namespace QX::StageConfigurator
