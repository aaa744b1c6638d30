// The statements of the stage database tables, one data access object per table.
#include <cstdlib>
#include <cstring>

#include "stages/db/QXStages3.h"

namespace QX::ParameterLib::QXStages3 {

using Sql::AsInt;
using Sql::AsText;
using Sql::Value;

namespace {
// Runs the query once and converts every returned row in the engine's order. The converter reads
// columns by position, so each SELECT used with it must list its columns in the order the
// converter expects.
template <class T>
std::vector<T> Rows(Sql::Transaction& tx, const char* sql, const std::vector<Value>& params, T (*convert)(const Sql::Row&)) {
    std::vector<T> out;
    for (const auto& r : tx.Run(sql, params)) out.push_back(convert(r));
    return out;
}

// Gives only the first row of the result and ignores any further rows. A query that returns no row
// gives nullopt, which tells the caller that nothing matched.
template <class T>
std::optional<T> FirstRow(Sql::Transaction& tx, const char* sql, const std::vector<Value>& params,
                          T (*convert)(const Sql::Row&)) {
    auto rows = tx.Run(sql, params);
    if (rows.empty()) return std::nullopt;
    return convert(rows[0]);
}

// Converter for one-column queries such as generator values and foreign keys.
int64_t ToKey(const Sql::Row& r) { return AsInt(r[0]); }
} // namespace

// Matching is exact and case sensitive, so "int" or " INT" give nullopt. It is the reverse of
// DataTypeName for the three named kinds.
std::optional<DataType> DataTypeFromName(const std::string& name) {
    if (name == "INT") return DataType::Int;
    if (name == "FLOAT") return DataType::Float;
    if (name == "CHAR") return DataType::Char;
    return std::nullopt;
}

// A DataType value outside the three cases falls out of the switch and gives the empty string.
const char* DataTypeName(DataType t) {
    switch (t) {
    case DataType::Int: return "INT";
    case DataType::Float: return "FLOAT";
    case DataType::Char: return "CHAR";
    }
    return "";
}

// Joins the four numbers with dots in the order major, minor, patch, build, for example 3.1.0.42.
std::string CnVersion::ToString() const {
    return std::to_string(m_Major) + "." + std::to_string(m_Minor) + "." + std::to_string(m_Patch) + "." +
           std::to_string(m_Build);
}

// Only the text after the last comma is parsed. From it, leading blanks and any 'V' or 'v' are
// skipped and trailing whitespace is removed. For example, "Firmware, V1.2.30" leaves "1.2.30",
// which gives fields {1, 2, 30}.
std::optional<CnFirmwareVersion> CnFirmwareVersion::Parse(const std::string& text) {
    std::string s = text.substr(text.find_last_of(',') == std::string::npos ? 0 : text.find_last_of(',') + 1);
    size_t b = s.find_first_not_of(" \t\r\nVv");
    if (b == std::string::npos) return std::nullopt;
    s = s.substr(b);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t')) s.pop_back();
    CnFirmwareVersion v;
    const char* p = s.c_str();
    // Each group must start with a digit and be followed by a single dot or by the end of the
    // text. "1..2" fails because the second dot is not a digit, "1.2." fails because a dot comes
    // last, and "1.2a" fails on the 'a'.
    while (*p) {
        if (*p < '0' || *p > '9') return std::nullopt;
        char* end = nullptr;
        long n = std::strtol(p, &end, 10);
        v.m_Fields.push_back(n);
        p = end;
        if (*p == '.') {
            ++p;
            if (!*p) return std::nullopt;
        } else if (*p) {
            return std::nullopt;
        }
    }
    if (v.m_Fields.empty()) return std::nullopt;
    return v;
}

// Compares only the first significantFields fields, and at least one even for zero or a negative
// count. A field one side lacks counts as 0. So 1.2 matches 1.2.7 with 2 significant fields, but
// not with 3, because 0 differs from 7.
bool CnFirmwareVersion::Matches(const CnFirmwareVersion& other, int significantFields) const {
    size_t n = significantFields > 0 ? static_cast<size_t>(significantFields) : 1;
    for (size_t i = 0; i < n; ++i) {
        long a = i < m_Fields.size() ? m_Fields[i] : 0;
        long b = i < other.m_Fields.size() ? other.m_Fields[i] : 0;
        if (a != b) return false;
    }
    return true;
}

// Prints the parsed fields back with dots. Leading zeros and the 'V' of the parsed text are not
// restored.
std::string CnFirmwareVersion::ToString() const {
    std::string s;
    for (size_t i = 0; i < m_Fields.size(); ++i) s += (i ? "." : "") + std::to_string(m_Fields[i]);
    return s;
}

// No conversion is done: the stored alternative must already be the one the declared type names.
// For example, an int64_t 5 under DataType::Float gives nullopt, and a null value gives nullopt
// for every type.
std::optional<Value> ValueOfType(const Value& stored, DataType type) {
    const bool fits = (type == DataType::Int && std::holds_alternative<int64_t>(stored)) ||
                      (type == DataType::Float && std::holds_alternative<double>(stored)) ||
                      (type == DataType::Char && std::holds_alternative<std::string>(stored));
    if (!fits) return std::nullopt;
    return stored;
}

// ---- controllers ----

namespace {
// Indices follow the SELECT column order shared by GetAll and Get below. Only
// num_digits_firmware_version passes 2 instead of 0 as AsInt's fallback.
ControllerRow ToController(const Sql::Row& r) {
    ControllerRow c;
    c.pk = AsInt(r[0]);
    c.firmwareVersion = AsText(r[1]);
    c.type = AsText(r[2]);
    c.qxstages2Import = AsInt(r[3]);
    c.numDigitsFirmwareVersion = AsInt(r[4], 2);
    return c;
}
} // namespace

std::vector<ControllerRow> CnControllerDAO::GetAll(Sql::Transaction& tx) {
    return Rows(tx, "SELECT controller_pk, firmware_version, type, qxstages2_import, num_digits_firmware_version FROM controllers",
                {}, ToController);
}

std::optional<ControllerRow> CnControllerDAO::Get(Sql::Transaction& tx, int64_t pk) {
    return FirstRow(tx, "SELECT controller_pk, firmware_version, type, qxstages2_import, num_digits_firmware_version FROM controllers WHERE controller_pk = ?",
                    {pk}, ToController);
}

void CnControllerDAO::Insert(Sql::Transaction& tx, const ControllerRow& c) {
    tx.Run("INSERT INTO controllers ( controller_pk, firmware_version, type, qxstages2_import, "
           "num_digits_firmware_version ) VALUES ( ?, ?, ?, ?, ? )",
           {c.pk, c.firmwareVersion, c.type, c.qxstages2Import, c.numDigitsFirmwareVersion});
}

// controller_pk is bound last because its placeholder is in the WHERE clause after the four SET
// placeholders.
void CnControllerDAO::Update(Sql::Transaction& tx, const ControllerRow& c) {
    tx.Run("UPDATE controllers  SET firmware_version = ? , type = ? , qxstages2_import = ? , "
           "num_digits_firmware_version = ? WHERE controller_pk = ?",
           {c.firmwareVersion, c.type, c.qxstages2Import, c.numDigitsFirmwareVersion, c.pk});
}

void CnControllerDAO::Delete(Sql::Transaction& tx, int64_t pk) {
    tx.Run("DELETE FROM controllers WHERE controller_pk = ?", {pk});
}

// ---- systems ----

namespace {
// ToSystem does not fill description, so GetAll and GetByController leave it as SystemRow
// initialises it. Only Get reads that column.
SystemRow ToSystem(const Sql::Row& r) {   // pk, name, short, controller, type, identifier
    SystemRow s;
    s.pk = AsInt(r[0]);
    s.name = AsText(r[1]);
    s.shortDescription = AsText(r[2]);
    s.controllerFk = AsInt(r[3]);
    s.type = AsInt(r[4]);
    s.internalIdentifier = AsText(r[5]);
    return s;
}

// An empty string is bound as NULL instead of as empty text.
Value TextOrNull(const std::string& s) { return s.empty() ? Value{} : Value{s}; }
} // namespace

std::vector<SystemRow> CnSystemDAO::GetAll(Sql::Transaction& tx) {
    return Rows(tx, "SELECT system_pk, system_name, short_description, controller_fk, type, internal_identifier FROM systems",
                {}, ToSystem);
}

std::vector<SystemRow> CnSystemDAO::GetByController(Sql::Transaction& tx, int64_t controllerFk) {
    return Rows(tx, "SELECT system_pk, system_name, short_description, controller_fk, type, internal_identifier FROM systems WHERE  controller_fk = ?",
                {controllerFk}, ToSystem);
}

// The key is not selected, so the columns start at index 0 with the name and pk is taken from the
// argument. Unlike ToSystem, this also reads description.
std::optional<SystemRow> CnSystemDAO::Get(Sql::Transaction& tx, int64_t pk) {
    auto rows = tx.Run("SELECT system_name, short_description, controller_fk, type, description, "
                       "internal_identifier FROM systems WHERE system_pk = ?",
                       {pk});
    if (rows.empty()) return std::nullopt;
    const auto& r = rows[0];
    SystemRow s;
    s.pk = pk;
    s.name = AsText(r[0]);
    s.shortDescription = AsText(r[1]);
    s.controllerFk = AsInt(r[2]);
    s.type = AsInt(r[3]);
    s.description = AsText(r[4]);
    s.internalIdentifier = AsText(r[5]);
    return s;
}

// May return several controller keys when more than one controller has a system with exactly this
// name and short description, or none if no such system exists.
std::vector<int64_t> CnSystemDAO::GetControllers(Sql::Transaction& tx, const std::string& name,
                                                 const std::string& shortDescription) {
    return Rows(tx, "SELECT  controller_fk FROM    systems WHERE   system_name = ? AND     short_description = ?",
                {name, shortDescription}, ToKey);
}

// Picks one of three column lists, so a column that is left out takes whatever the table gives it
// on insert. With both description and identifier empty, neither column is named. With only
// description empty, the identifier is bound as given. With a description, an empty identifier is
// bound as NULL through TextOrNull.
void CnSystemDAO::Insert(Sql::Transaction& tx, const SystemRow& s) {
    if (s.description.empty() && s.internalIdentifier.empty()) {
        tx.Run("INSERT INTO systems ( system_pk, system_name, short_description, controller_fk, type ) "
               "VALUES ( ?, ?, ?, ?, ? )",
               {s.pk, s.name, s.shortDescription, s.controllerFk, s.type});
    } else if (s.description.empty()) {
        tx.Run("INSERT INTO systems ( system_pk, system_name, short_description, controller_fk, type, "
               "internal_identifier ) VALUES ( ?, ?, ?, ?, ?, ? )",
               {s.pk, s.name, s.shortDescription, s.controllerFk, s.type, s.internalIdentifier});
    } else {
        tx.Run("INSERT INTO systems ( system_pk, system_name, short_description, controller_fk, type, "
               "description, internal_identifier ) VALUES ( ?, ?, ?, ?, ?, ?, ? )",
               {s.pk, s.name, s.shortDescription, s.controllerFk, s.type, s.description,
                TextOrNull(s.internalIdentifier)});
    }
}

void CnSystemDAO::SetInternalIdentifier(Sql::Transaction& tx, int64_t pk, const std::string& id) {
    tx.Run("UPDATE systems SET internal_identifier = ? WHERE system_pk = ?", {id, pk});
}

void CnSystemDAO::Delete(Sql::Transaction& tx, int64_t pk) {
    tx.Run("DELETE FROM systems WHERE system_pk = ?", {pk});
}

// Each system that has at least one parameter row for this pam id is returned once, because the IN
// subquery does not repeat keys.
std::vector<int64_t> CnSystemDAO::UsingParameter(Sql::Transaction& tx, int64_t pamIdFk) {
    return Rows(tx, "SELECT system_pk FROM systems      WHERE system_pk IN ( SELECT system_fk FROM parameters      WHERE pam_id_fk = ? )",
                {pamIdFk}, ToKey);
}

// ---- parameters ----

namespace {
// The one value column that is set decides the kind; a row with none or several set holds
// no value (null).
Value StoredValue(const Sql::Row& r, size_t first) {
    // Looks at the three value columns starting at first, in the order int64, float64, string. For
    // example, (null, 1.5, null) gives 1.5, (3, null, "a") gives null because two are set, and all
    // null gives null.
    const Value* set = nullptr;
    for (size_t i = first; i < first + 3; ++i) {
        if (Sql::IsNull(r[i])) continue;
        if (set) return Value{};
        set = &r[i];
    }
    return set ? *set : Value{};
}
} // namespace

// The braces fill Row's members in declaration order, so the columns parameter_id, system_fk and
// pam_id_fk must keep that order before the value.
std::vector<CnParameterDAO::Row> CnParameterDAO::GetBySystem(Sql::Transaction& tx, int64_t systemFk) {
    std::vector<Row> out;
    for (const auto& r : tx.Run("SELECT parameter_id, system_fk, pam_id_fk, value_int64, value_float64, "
                                "value_string FROM parameters WHERE system_fk = ?",
                                {systemFk}))
        out.push_back({AsInt(r[0]), AsInt(r[1]), AsInt(r[2]), StoredValue(r, 3)});
    return out;
}

// Prepared once so that Insert can run the same statement for many rows inside one transaction.
// parameter_id comes last, and Insert binds in this same order.
std::unique_ptr<Sql::Statement> CnParameterDAO::PrepareInsert(Sql::Transaction& tx) {
    return tx.Prepare("INSERT INTO parameters ( system_fk, pam_id_fk, value_int64, value_float64, value_string, "
                      "parameter_id ) VALUES ( ?, ?, ?, ?, ?, ? )");
}

// The value goes to the one column that matches its kind, and the other two are bound as NULL. A
// null value leaves all three NULL, which StoredValue reads back as null. The transaction argument
// is not used.
void CnParameterDAO::Insert(Sql::Transaction&, Sql::Statement& insert, const Row& row) {
    Value i, d, s;
    if (std::holds_alternative<int64_t>(row.value)) i = row.value;
    else if (std::holds_alternative<double>(row.value)) d = row.value;
    else if (std::holds_alternative<std::string>(row.value)) s = row.value;
    insert.Run({row.systemFk, row.pamIdFk, i, d, s, row.id});
}

void CnParameterDAO::DeleteBySystem(Sql::Transaction& tx, int64_t systemFk) {
    tx.Run("DELETE FROM parameters WHERE system_fk = ?", {systemFk});
}

// ---- parameter definitions ----

namespace {
ParameterInfo ToInfo(const Sql::Row& r) {
    ParameterInfo p;
    p.pk = AsInt(r[0]);
    p.pamId = AsInt(r[1]);
    p.name = AsText(r[2]);
    p.description = AsText(r[3]);
    p.physicalUnit = AsText(r[4]);
    // stored as the number (1..3) or as the name
    int64_t t = AsInt(r[5], 0);
    if (t == 0) {
        auto named = DataTypeFromName(AsText(r[5]));
        t = named ? static_cast<int64_t>(*named) : 0;
    }
    p.dataType = static_cast<DataType>(t >= 1 && t <= 3 ? t : 0);
    p.cclLevel = AsInt(r[6]);
    return p;
}
} // namespace

std::vector<ParameterInfo> CnParameterInfoDAO::GetAll(Sql::Transaction& tx) {
    return Rows(tx, "SELECT   pk , pam_id , parameter_name , parameter_description , physical_unit , data_type , ccl_level FROM pam_ids",
                {}, ToInfo);
}

std::optional<ParameterInfo> CnParameterInfoDAO::Get(Sql::Transaction& tx, int64_t pamId) {
    return FirstRow(tx, "SELECT   pk , pam_id , parameter_name , parameter_description , physical_unit , data_type , ccl_level FROM pam_ids WHERE pam_id = ?",
                    {pamId}, ToInfo);
}

void CnParameterInfoDAO::Insert(Sql::Transaction& tx, const ParameterInfo& p) {
    tx.Run("INSERT INTO pam_ids ( pk, pam_id, parameter_name, parameter_description, physical_unit, data_type, "
           "ccl_level ) VALUES ( ?, ?, ?, ?, ?, ?, ? )",
           {p.pk, p.pamId, p.name, p.description, p.physicalUnit, static_cast<int64_t>(p.dataType), p.cclLevel});
}

// Writes a column that ToInfo does not read back. The row is found by pam_id, not by pk.
void CnParameterInfoDAO::UpdatePriority(Sql::Transaction& tx, int64_t pamId, int64_t priority) {
    tx.Run("UPDATE PAM_IDS a SET a.PARAMETER_PRIORITY = ? WHERE a.PAM_ID = ?", {priority, pamId});
}

// Deletes by pam_id, the same key Get uses, not by the pk column.
void CnParameterInfoDAO::Delete(Sql::Transaction& tx, int64_t pamId) {
    tx.Run("DELETE FROM pam_ids WHERE pam_id = ?", {pamId});
}

// ---- version ----

std::optional<CnVersion> CnVersionDAO::GetVersion(Sql::Transaction& tx) {
    // Reads only the row with the highest id. On an empty table MAX(id) is NULL, no row matches,
    // and nullopt is returned.
    auto rows = tx.Run("SELECT major_release, minor_release, patch_level, build_number FROM version WHERE id= "
                       "( SELECT MAX(id) FROM version )");
    if (rows.empty()) return std::nullopt;
    return CnVersion(AsInt(rows[0][0]), AsInt(rows[0][1]), AsInt(rows[0][2]), AsInt(rows[0][3]));
}

void CnVersionDAO::Insert(Sql::Transaction& tx, const CnVersion& v, const std::string& comment,
                          const std::string& systems, const std::string& user) {
    // The key is drawn before the insert. The timestamp is taken from the engine as text of at
    // most 32 characters and bound like any other text value.
    int64_t id = NextKey(tx, Generator::VersionPk);
    auto now = tx.Run("SELECT CAST(CURRENT_TIMESTAMP AS VARCHAR(32)) FROM rdb$database");
    tx.Run("INSERT INTO VERSION ( id, major_release, minor_release, patch_level, build_number, comment, date_time, "
           "systems, user_name ) VALUES ( ?, ?, ?, ?, ?, ?, ?, ?, ?   )",
           {id, v.m_Major, v.m_Minor, v.m_Patch, v.m_Build, TextOrNull(comment), now[0][0], TextOrNull(systems),
            TextOrNull(user)});
}

// Clears the comment, systems and user columns on every version row, with no WHERE clause. The
// version numbers, id and date_time stay.
void CnVersionDAO::DeleteAllAdditionalVersionInformation(Sql::Transaction& tx) {
    tx.Run("UPDATE VERSION SET COMMENT   = null,SYSTEMS   = null,USER_NAME = null");
}

// ---- keys ----

int64_t NextKey(Sql::Transaction& tx, Generator g) {
    // Indexed by the numeric value of Generator, so this list must follow the order of its
    // enumerators. rows.at throws std::out_of_range if the query returns no row.
    static const char* const kNext[] = {
        "SELECT NEXT VALUE FOR gen_controller_pk FROM rdb$database",
        "SELECT NEXT VALUE FOR gen_controller_user_pk FROM rdb$database",
        "SELECT NEXT VALUE FOR gen_pam_id_pk FROM rdb$database",
        "SELECT NEXT VALUE FOR gen_pam_id_user_pk FROM rdb$database",
        "SELECT NEXT VALUE FOR gen_parameter_id FROM rdb$database",
        "SELECT NEXT VALUE FOR gen_system_pk FROM rdb$database",
        "SELECT NEXT VALUE FOR gen_system_standard_pk FROM rdb$database",
        "SELECT NEXT VALUE FOR gen_version_pk FROM rdb$database",
    };
    auto rows = tx.Run(kNext[static_cast<int>(g)]);
    return AsInt(rows.at(0).at(0));
}

} // namespace QX::ParameterLib::QXStages3
