// The stage database: controllers, the systems (stage types) each can drive, and the value
// of every controller parameter per system, in a database file of the stage directory.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "stages/db/SqlLayer.h"

namespace QX::ParameterLib::QXStages3 {

enum DatabaseError : int {
    QXDB_INVALID_FORMAT = -10000,
    QXDB_NO_STAGE_TYPE = -10001,
    QXDB_CONNECTION_FAILED = -10002,
    QXDB_INTERRUPTED = -10003,
    QXDB_QUERY_FAILED = -10004,
    QXDB_SYSTEM_EXISTS = -10005,
    QXDB_UNKNOWN_PARAMETER_IDS = -10006,
    QXDB_HPA_INCONSISTENT = -10007,
    QXDB_STAGE_NOT_ADDED = -10008,
    QXDB_STAGE_NOT_REMOVED = -10009,
    QXDB_PARAMETER_DEFINITIONS_MISSING = -10015,
};

// Parameter data types as the controller and PAM_IDS.DATA_TYPE name them.
enum class DataType : int { Int = 1, Float = 2, Char = 3 };
std::optional<DataType> DataTypeFromName(const std::string& name);   // "INT", "FLOAT", "CHAR"
const char* DataTypeName(DataType t);

constexpr const char* kDatabaseFile = "QXSTAGES3.DB";
constexpr const char* kBeforeUpdateFile = "QXSTAGES3_BEFOREUPDATE.DB";
constexpr const char* kCopyFile = "QXSTAGES3.DBBACKUP";
constexpr const char* kBackupFile = "QXSTAGES3.fbk";

// Release numbers of the database, compared field by field.
class CnVersion {
public:
    CnVersion() = default;
    CnVersion(int64_t major, int64_t minor, int64_t patch, int64_t build)
        : m_Major(major), m_Minor(minor), m_Patch(patch), m_Build(build) {}
    auto operator<=>(const CnVersion&) const = default;
    std::string ToString() const;
    int64_t m_Major = 0, m_Minor = 0, m_Patch = 0, m_Build = 0;
};

// A firmware version such as "3.2.1"; two versions match on their first significant fields.
class CnFirmwareVersion {
public:
    // Takes the text after the last comma of an identification line, or a bare version.
    static std::optional<CnFirmwareVersion> Parse(const std::string& text);
    bool Matches(const CnFirmwareVersion& other, int significantFields) const;
    const std::vector<long>& Fields() const { return m_Fields; }
    std::string ToString() const;

private:
    std::vector<long> m_Fields;
};

struct ControllerRow {
    int64_t pk = 0;
    std::string firmwareVersion;
    std::string type;
    int64_t qxstages2Import = 0;
    int64_t numDigitsFirmwareVersion = 2;
};

struct SystemRow {
    int64_t pk = 0;
    std::string name;
    std::string shortDescription;
    int64_t controllerFk = 0;
    std::string description;
    int64_t type = 0;
    std::string internalIdentifier;
};

struct ParameterInfo {   // one PAM_IDS row
    int64_t pk = 0;
    int64_t pamId = 0;
    std::string name;
    std::string description;
    std::string physicalUnit;
    DataType dataType = DataType::Int;
    int64_t cclLevel = 0;
};

// One stored value; exactly one of the three kinds is set, after the definition's type.
struct ParameterValue {
    int64_t pamId = 0;
    Sql::Value value;
};

// The stored value when it is one of the parameter's type (an INT in the integer column, a
// FLOAT in the floating-point column, a CHAR in the text column); never a converted or
// invented one.
std::optional<Sql::Value> ValueOfType(const Sql::Value& stored, DataType type);

struct StoredParameter {
    ParameterInfo info;
    Sql::Value value;
};

// ---- data access objects: the statements of one table each ----

class CnControllerDAO {
public:
    static std::vector<ControllerRow> GetAll(Sql::Transaction& tx);
    static std::optional<ControllerRow> Get(Sql::Transaction& tx, int64_t pk);
    static void Insert(Sql::Transaction& tx, const ControllerRow& row);
    static void Update(Sql::Transaction& tx, const ControllerRow& row);
    static void Delete(Sql::Transaction& tx, int64_t pk);
};

class CnSystemDAO {
public:
    static std::vector<SystemRow> GetAll(Sql::Transaction& tx);
    static std::vector<SystemRow> GetByController(Sql::Transaction& tx, int64_t controllerFk);
    static std::optional<SystemRow> Get(Sql::Transaction& tx, int64_t pk);
    static std::vector<int64_t> GetControllers(Sql::Transaction& tx, const std::string& name,
                                               const std::string& shortDescription);
    static void Insert(Sql::Transaction& tx, const SystemRow& row);
    static void SetInternalIdentifier(Sql::Transaction& tx, int64_t pk, const std::string& id);
    static void Delete(Sql::Transaction& tx, int64_t pk);
    static std::vector<int64_t> UsingParameter(Sql::Transaction& tx, int64_t pamIdFk);
};

class CnParameterDAO {
public:
    struct Row {
        int64_t id = 0, systemFk = 0, pamIdFk = 0;
        Sql::Value value;
    };
    static std::vector<Row> GetBySystem(Sql::Transaction& tx, int64_t systemFk);
    static void Insert(Sql::Transaction& tx, Sql::Statement& insert, const Row& row);
    static std::unique_ptr<Sql::Statement> PrepareInsert(Sql::Transaction& tx);
    static void DeleteBySystem(Sql::Transaction& tx, int64_t systemFk);
};

class CnParameterInfoDAO {
public:
    static std::vector<ParameterInfo> GetAll(Sql::Transaction& tx);
    static std::optional<ParameterInfo> Get(Sql::Transaction& tx, int64_t pamId);
    static void Insert(Sql::Transaction& tx, const ParameterInfo& info);
    static void UpdatePriority(Sql::Transaction& tx, int64_t pamId, int64_t priority);
    static void Delete(Sql::Transaction& tx, int64_t pamId);
};

class CnVersionDAO {
public:
    static std::optional<CnVersion> GetVersion(Sql::Transaction& tx);
    static void Insert(Sql::Transaction& tx, const CnVersion& v, const std::string& comment,
                       const std::string& systems, const std::string& user);
    static void DeleteAllAdditionalVersionInformation(Sql::Transaction& tx);
};

enum class Generator { ControllerPk, ControllerUserPk, PamIdPk, PamIdUserPk, ParameterId, SystemPk, SystemStandardPk, VersionPk };
int64_t NextKey(Sql::Transaction& tx, Generator g);

// ---- the façade; one per process ----

class CnQXStages3 {
public:
    static CnQXStages3& Instance();

    bool ConnectToDatabase();
    bool ConnectToServerMainDatabase();
    bool ConnectToServerDatabase();
    bool MergeUpdateIfRecomended();
    bool IsConnected();
    bool IsConnectedToDatabase() { return IsConnected(); }
    // A connection is held, even one whose file has gone (its next query reports -10003).
    bool HoldsConnection();
    void DisconnectFromDatabase();
    // The last error code (0 when none) and its text; both are cleared.
    int GetLastErrorAndClear(std::string* text = nullptr);

    // Integrity: the engine's validation, the table shapes and the stored content hash.
    // The report lines name each finding. MakeIntegrity adds what the library can add.
    bool CheckIntegrity(std::vector<std::string>& report);
    bool MakeIntegrity(std::vector<std::string>& report);
    // Fingerprint of the stored systems and parameters; SetHash stores the current one.
    bool SetHash();
    bool GetHash(int64_t& stored, int64_t& current);

    bool GetVersion(CnVersion& version);
    bool GetParameterDataType(int64_t pamId, DataType& type);
    bool GetAllParameterInfos(std::vector<ParameterInfo>& infos);
    // The controller row of a model name and firmware text (identification or bare version).
    bool FindController(const std::string& controllerType, const std::string& firmware, ControllerRow& row);
    // Systems of that controller; systemType < 0: every type.
    bool GetAvailableStagesForController(const std::string& controllerType, const std::string& firmware,
                                         int64_t systemType, std::vector<SystemRow>& systems);
    bool GetSystemId(const std::string& controllerType, const std::string& firmware, const std::string& name,
                     int64_t& systemPk);
    // Every stored parameter of the system with its definition; a row whose parameter has no
    // definition fails the call (-10015, the text names the parameters).
    bool GetStageParametersBySystemId(int64_t systemPk, std::vector<StoredParameter>& parameters);
    // Stores a new system of the controller with its parameters in one transaction. The name
    // (not empty), short description and description are stored exactly as given, or refused
    // (-10000) when longer than their column or holding a control character; an internal
    // identifier that does not fit its ASCII column is replaced by one derived from it.
    bool AddStage_BySystemTypeAndSpecificController(const std::string& controllerType, const std::string& firmware,
                                                    const SystemRow& system,
                                                    const std::vector<ParameterValue>& values, int64_t& systemPk);
    bool GetSystem(int64_t systemPk, SystemRow& system);
    bool IsExistingSystem(const std::string& controllerType, const std::string& firmware, const std::string& name,
                          bool& exists);
    bool GetAllAvailableStagesAndShortDescriptions(std::vector<SystemRow>& systems);
    bool GetAvailableControllersByStageNameAndShortDescription(const std::string& name,
                                                               const std::string& shortDescription,
                                                               std::vector<ControllerRow>& controllers);
    // Replaces the stored parameter set of a system.
    bool UpdateSystemParameters(int64_t systemPk, const std::vector<ParameterValue>& values);
    // A user parameter definition; its key comes from gen_pam_id_user_pk.
    bool AddParameter(ParameterInfo info, int64_t& pk);
    // Refused (-10009) while a stored system holds a value of the parameter.
    bool RemoveParameter(int64_t pamId);
    bool UpdateParameterPriority(int64_t pamId, int64_t priority);
    // Takes a backup (QXSTAGES3.fbk) first, so that the removal can be undone.
    bool RemoveStage_BySystemId(int64_t systemPk);
    // Writes QXSTAGES3.fbk next to the database through the engine's backup service.
    bool BackupDatabase();
    // Lines for the library's version answer: the database release and the systems stored
    // for a controller type, each ended by " \n". No database file: no lines, true.
    bool StageVersionLines(const std::string& controllerType, std::vector<std::string>& lines);

    // Plain path of the database file ("" when no stage directory is configured).
    static std::string DatabasePath();
    static std::string StageDirectory();

    // Connection settings (client library, user, password) for the next connect.
    void SetSettings(const Sql::Settings& s);

private:
    CnQXStages3();
    struct State;
    template <class Body>
    bool Guarded(const char* name, int failCode, Body&& body);
    bool Upgrade(Sql::Connection& conn, bool& changed);
    void Fail(int code, const std::string& text);
    int64_t ContentHash(Sql::Transaction& tx);
    // Checks the texts of a new system (see AddStage_...) and fits its internal identifier.
    bool CheckSystemTexts(Sql::Transaction& tx, SystemRow& row);
    // Stores values as parameters of a system; false (and the error set) on a missing definition.
    bool InsertParameters(Sql::Transaction& tx, int64_t systemPk, const std::vector<ParameterValue>& values);

    std::recursive_mutex m_Mutex;
    std::unique_ptr<State> m_State;
};

// Letter substitution for stored text; characters outside the table are logged and kept.
std::string ScrambleString(const std::string& text);
std::string UnScrambleString(const std::string& text);

// Message of a damaged database file found by the integrity check.
std::string CorruptedDatabaseMessage();

} // namespace QX::ParameterLib::QXStages3
