// The stage database façade: one connection per process, its upgrade on connect, the
// copies kept next to the file, integrity, and the operations the library uses.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "logging/QXLogger.h"
#include "platform/SafeFile.h"
#include "platform/Settings.h"
#include "stages/db/QXStages3.h"

namespace QX::ParameterLib::QXStages3 {

namespace fs = std::filesystem;
using Sql::AsInt;
using Sql::AsText;

// The name must be a string literal, because it is joined to the prefix at compile time.
#define QXDB_ENTRY(name) QXLOG_INFO("QX::ParameterLib::QXStages3::CnQXStages3::" name)

namespace {

// Added when missing, each guarded by a test of the system tables. Fixed text only.
const char* const kUpgradeBlocks[] = {
    "EXECUTE BLOCK AS BEGIN "
    "IF (NOT EXISTS (SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'VERSION')) THEN "
    "EXECUTE STATEMENT 'CREATE TABLE \"VERSION\" (ID BIGINT NOT NULL PRIMARY KEY, MAJOR_RELEASE BIGINT, "
    "MINOR_RELEASE BIGINT, PATCH_LEVEL BIGINT, BUILD_NUMBER BIGINT, COMMENT VARCHAR(1024), DATE_TIME TIMESTAMP, "
    "SYSTEMS VARCHAR(32765), USER_NAME VARCHAR(48))'; "
    "IF (NOT EXISTS (SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'SYSTEMS')) THEN "
    "EXECUTE STATEMENT 'CREATE TABLE SYSTEMS (SYSTEM_PK BIGINT NOT NULL PRIMARY KEY, SYSTEM_NAME VARCHAR(100), "
    "SHORT_DESCRIPTION VARCHAR(32), CONTROLLER_FK BIGINT, DESCRIPTION VARCHAR(100), \"TYPE\" INTEGER, "
    "INTERNAL_IDENTIFIER VARCHAR(50) CHARACTER SET ASCII)'; "
    "IF (NOT EXISTS (SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'PARAMETERS')) THEN "
    "EXECUTE STATEMENT 'CREATE TABLE PARAMETERS (PARAMETER_ID BIGINT NOT NULL PRIMARY KEY, SYSTEM_FK BIGINT, "
    "USE_FK INTEGER, PAM_ID_FK BIGINT, VALUE_INT64 BIGINT, VALUE_FLOAT64 DOUBLE PRECISION, "
    "VALUE_STRING VARCHAR(32))'; "
    "IF (NOT EXISTS (SELECT 1 FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'CONTROLLERS' "
    "AND RDB$FIELD_NAME = 'QXSTAGES2_IMPORT')) THEN "
    "EXECUTE STATEMENT 'ALTER TABLE CONTROLLERS ADD QXSTAGES2_IMPORT INTEGER'; "
    "IF (NOT EXISTS (SELECT 1 FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'CONTROLLERS' "
    "AND RDB$FIELD_NAME = 'NUM_DIGITS_FIRMWARE_VERSION')) THEN "
    "EXECUTE STATEMENT 'ALTER TABLE CONTROLLERS ADD NUM_DIGITS_FIRMWARE_VERSION INTEGER'; "
    "IF (NOT EXISTS (SELECT 1 FROM RDB$GENERATORS WHERE RDB$GENERATOR_NAME = 'GEN_PAM_ID_USER_PK')) THEN "
    "EXECUTE STATEMENT 'CREATE SEQUENCE GEN_PAM_ID_USER_PK'; "
    "IF (NOT EXISTS (SELECT 1 FROM RDB$GENERATORS WHERE RDB$GENERATOR_NAME = 'GEN_VERSION_PK')) THEN "
    "EXECUTE STATEMENT 'CREATE SEQUENCE GEN_VERSION_PK'; "
    "IF (NOT EXISTS (SELECT 1 FROM RDB$GENERATORS WHERE RDB$GENERATOR_NAME = 'GEN_PARAMETER_ID')) THEN "
    "EXECUTE STATEMENT 'CREATE SEQUENCE GEN_PARAMETER_ID'; "
    "END",
    "UPDATE controllers SET num_digits_firmware_version = ? WHERE num_digits_firmware_version IS NULL",
    "EXECUTE BLOCK AS BEGIN "
    "IF (EXISTS (SELECT 1 FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'CONTROLLERS' "
    "AND RDB$FIELD_NAME = 'NUM_DIGITS_FIRMWARE_VERSION' AND COALESCE(RDB$NULL_FLAG, 0) = 0)) THEN "
    "EXECUTE STATEMENT 'ALTER TABLE CONTROLLERS ALTER NUM_DIGITS_FIRMWARE_VERSION SET NOT NULL'; "
    "END",
};

// What the upgrade would add, counted before anything is touched.
constexpr const char* kMissingCount =
    "SELECT "
    "(SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME IN ('VERSION', 'SYSTEMS', 'PARAMETERS')), "
    "(SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'CONTROLLERS' "
    " AND RDB$FIELD_NAME = 'QXSTAGES2_IMPORT'), "
    "(SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'CONTROLLERS' "
    " AND RDB$FIELD_NAME = 'NUM_DIGITS_FIRMWARE_VERSION' AND RDB$NULL_FLAG = 1), "
    "(SELECT COUNT(*) FROM RDB$GENERATORS WHERE RDB$GENERATOR_NAME IN "
    " ('GEN_PAM_ID_USER_PK', 'GEN_VERSION_PK', 'GEN_PARAMETER_ID')) "
    "FROM RDB$DATABASE";

// Each key generator stands at or above the largest key it has given out. Checked at every
// connect: an upgrade that was cut off after making a generator and before raising it, or
// keys stored behind the library, would otherwise make every later store collide.
struct KeyAlignment {
    // Reads the generator without moving it (step 0).
    const char* current;
    const char* maxKey;
    // Moves the generator by the difference bound as the statement's parameter.
    const char* advance;
};
// The four generators checked at every connect, each paired with the table whose keys it hands
// out.
const KeyAlignment kAlignments[] = {
    {"SELECT GEN_ID(GEN_PARAMETER_ID, 0) FROM RDB$DATABASE", "SELECT MAX(PARAMETER_ID) FROM PARAMETERS",
     "SELECT GEN_ID(GEN_PARAMETER_ID, CAST(? AS BIGINT)) FROM RDB$DATABASE"},
    {"SELECT GEN_ID(GEN_VERSION_PK, 0) FROM RDB$DATABASE", "SELECT MAX(ID) FROM \"VERSION\"",
     "SELECT GEN_ID(GEN_VERSION_PK, CAST(? AS BIGINT)) FROM RDB$DATABASE"},
    {"SELECT GEN_ID(GEN_PAM_ID_USER_PK, 0) FROM RDB$DATABASE", "SELECT MAX(PK) FROM PAM_IDS",
     "SELECT GEN_ID(GEN_PAM_ID_USER_PK, CAST(? AS BIGINT)) FROM RDB$DATABASE"},
    {"SELECT GEN_ID(GEN_SYSTEM_PK, 0) FROM RDB$DATABASE", "SELECT MAX(SYSTEM_PK) FROM SYSTEMS",
     "SELECT GEN_ID(GEN_SYSTEM_PK, CAST(? AS BIGINT)) FROM RDB$DATABASE"},
};

// Raises the generators that stand below their stored keys; one transaction.
void AlignKeyGenerators(Sql::Connection& conn) {
    // All raises share one transaction: either every generator is raised or none is.
    auto tx = conn.Begin();
    for (const KeyAlignment& a : kAlignments) {
        int64_t cur = AsInt(tx->Run(a.current).at(0).at(0));
        int64_t max = AsInt(tx->Run(a.maxKey).at(0).at(0));
        // Example: a generator at 40 with a largest key of 57 is advanced by 17, so its next value
        // is 58. A generator that stands above its keys is never lowered.
        if (max > cur) {
            QXLOG_WARN("key generator below its stored keys (%lld < %lld), raised: %s", static_cast<long long>(cur),
                       static_cast<long long>(max), a.current);
            tx->Run(a.advance, {max - cur});
        }
    }
    tx->Commit();
}

// The columns each table must have for the statements of the library.
struct TableShape {
    // The table name as the system tables store it (upper case).
    const char* table;
    std::vector<const char*> columns;
};
// Used only by CheckIntegrity. Extra columns pass; only a missing column is reported.
const TableShape kShapes[] = {
    {"VERSION", {"ID", "MAJOR_RELEASE", "MINOR_RELEASE", "PATCH_LEVEL", "BUILD_NUMBER", "COMMENT", "DATE_TIME",
                 "SYSTEMS", "USER_NAME"}},
    {"SYSTEMS", {"SYSTEM_PK", "SYSTEM_NAME", "SHORT_DESCRIPTION", "CONTROLLER_FK", "DESCRIPTION", "TYPE",
                 "INTERNAL_IDENTIFIER"}},
    {"PARAMETERS", {"PARAMETER_ID", "SYSTEM_FK", "USE_FK", "PAM_ID_FK", "VALUE_INT64", "VALUE_FLOAT64",
                    "VALUE_STRING"}},
    {"CONTROLLERS", {"CONTROLLER_PK", "FIRMWARE_VERSION", "TYPE", "QXSTAGES2_IMPORT", "NUM_DIGITS_FIRMWARE_VERSION"}},
    {"PAM_IDS", {"PK", "PAM_ID", "PARAMETER_NAME", "PARAMETER_DESCRIPTION", "PHYSICAL_UNIT", "DATA_TYPE",
                 "CCL_LEVEL", "PARAMETER_PRIORITY"}},
};

// The content hash is kept as the value of this generator, not in a table. The block creates the
// generator only when it is missing, so running it again changes nothing.
constexpr const char* kHashGenerator =
    "EXECUTE BLOCK AS BEGIN "
    "IF (NOT EXISTS (SELECT 1 FROM RDB$GENERATORS WHERE RDB$GENERATOR_NAME = 'GEN_CONTENT_HASH')) THEN "
    "EXECUTE STATEMENT 'CREATE SEQUENCE GEN_CONTENT_HASH'; "
    "END";

// Device and inode tell apart the file that was opened from another file later put at the same
// path.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};

// stat follows links; nullopt when the path cannot be examined, which never equals a recorded id.
std::optional<FileId> IdOf(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// One FNV-1a step per byte, then a separator byte after each field, so the boundaries count:
// "ab","c" hashes differently from "a","bc".
void Fnv(uint64_t& h, const std::string& s) {
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    h ^= 0xFF;   // field separator
    h *= 1099511628211ull;
}

// %.17g keeps every bit of a double, so any change of a stored value changes the hash; 0.1 gives
// "0.10000000000000001". Other kinds go through AsText.
std::string ValueText(const Sql::Value& v) {
    if (const auto* d = std::get_if<double>(&v)) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.17g", *d);
        return buf;
    }
    return AsText(v);
}

// The engine reads "name:rest" as a server and a file on it, also after resolving links. A
// database path with a ':' is therefore handed to it as a hard link of the file in a new
// private directory inside the nearest ancestor directory without ':' on the same file system;
// `linkDir` gets that directory, which goes once the connection is closed. Throws Sql::Error when no such
// name can be made.
std::string EngineNameOf(const std::string& path, std::string& linkDir) {
    auto hasColon = [](const std::string& p) { return p.find(':') != std::string::npos; };
    // A path without ':' is used as it is, and `linkDir` is left untouched.
    if (!hasColon(path)) return path;
    std::error_code ec;
    // Resolving the links first may already remove the ':'; then the real path is used and no link
    // is made.
    const fs::path real = fs::canonical(path, ec);
    if (ec) throw Sql::Error(path + ": " + ec.message(), 0, false);
    if (!hasColon(real.string())) return real.string();
    struct stat file{};
    // The file's device is needed because a hard link cannot cross file systems.
    if (::stat(real.c_str(), &file) != 0) throw Sql::Error(path + ": " + std::strerror(errno), 0, false);
    // Walks from the file's directory up to the root, taking the first directory that qualifies
    // and accepts the link.
    for (fs::path dir = real.parent_path();; dir = dir.parent_path()) {
        struct stat st{};
        if (!hasColon(dir.string()) && ::stat(dir.c_str(), &st) == 0 && st.st_dev == file.st_dev) {
            // mkdtemp replaces the X's in the buffer itself, so `made` holds the directory's real
            // name afterwards.
            std::string made = (dir / ".qxstages3-XXXXXX").string();
            if (::mkdtemp(made.data())) {
                const std::string link = made + "/" + kDatabaseFile;
                // When the link fails, the empty directory is removed and the search goes on one
                // level up.
                if (::link(real.c_str(), link.c_str()) == 0) {
                    linkDir = made;
                    return link;
                }
                ::rmdir(made.c_str());
            }
        }
        // The root is its own parent, which ends the walk.
        if (dir == dir.parent_path()) break;
    }
    throw Sql::Error("the database path holds ':', and no directory without ':' on its file system takes a link "
                     "to it: " + path, 0, false);
}

// Removing the link drops only that name; the database stays at its own path. Clearing `linkDir`
// makes a second call do nothing.
void RemoveEngineLink(std::string& linkDir) {
    if (linkDir.empty()) return;
    ::unlink((linkDir + "/" + kDatabaseFile).c_str());
    ::rmdir(linkDir.c_str());
    linkDir.clear();
}

} // namespace

struct CnQXStages3::State {
    // Read from the environment when the instance is made; SetSettings replaces them for later
    // opens only.
    Sql::Settings settings = Sql::Settings::FromEnvironment();
    std::unique_ptr<Sql::Connection> conn;
    std::string path;
    // Backup and Validate use this name, because the engine knows the file only by it.
    std::string engineName;   // the name the engine opened `path` by
    std::string linkDir;      // see EngineNameOf
    // Recorded at connect; IsConnected compares it with the file now at `path`.
    FileId fileId;
    // Kept until GetLastErrorAndClear reads it. Each Fail overwrites it, so the last failure wins.
    int lastError = 0;
    std::string lastErrorText;
};

CnQXStages3::CnQXStages3() : m_State(std::make_unique<State>()) {}

namespace {
std::mutex gInstanceMutex;
// Made on first use and deleted by ReleaseInstance, under its own mutex and not the instance's.
CnQXStages3* gInstance = nullptr;

// Registered once the client library is loaded, so that it runs before the library's own
// exit handlers, and at unload of this library: the connection ends while the engine is up.
void ReleaseInstance() {
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    // The connection is closed before the object is deleted. A later Instance() call makes a new,
    // unconnected instance.
    if (gInstance) gInstance->DisconnectFromDatabase();
    delete gInstance;
    gInstance = nullptr;
}
} // namespace

// The mutex makes concurrent first calls share one object. The reference stays valid until
// ReleaseInstance deletes it.
CnQXStages3& CnQXStages3::Instance() {
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    if (!gInstance) gInstance = new CnQXStages3;
    return *gInstance;
}

// "" when the platform gives no configuration directory; DatabasePath then also gives "", which
// every caller treats as "no database".
std::string CnQXStages3::StageDirectory() {
    auto dir = qx::platform::ConfigurationDirectory();
    return dir ? *dir : std::string();
}

std::string CnQXStages3::DatabasePath() {
    std::string dir = StageDirectory();
    return dir.empty() ? std::string() : (fs::path(dir) / kDatabaseFile).string();
}

// An open connection keeps the settings it was opened with.
void CnQXStages3::SetSettings(const Sql::Settings& s) {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    m_State->settings = s;
}

// Takes no lock: each caller already holds m_Mutex. Used with the comma operator to record an
// error and return false in one expression.
void CnQXStages3::Fail(int code, const std::string& text) {
    m_State->lastError = code;
    m_State->lastErrorText = text;
    QXLOG_ERROR("QX::ParameterLib::QXStages3::CnQXStages3: %d %s", code, text.c_str());
}

// `text` is optional. Code and text are read and cleared under the same lock hold.
int CnQXStages3::GetLastErrorAndClear(std::string* text) {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    if (text) *text = m_State->lastErrorText;
    int code = m_State->lastError;
    m_State->lastError = 0;
    m_State->lastErrorText.clear();
    return code;
}

bool CnQXStages3::IsConnected() {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    // True only while a connection is held and the file at `path` is still the one opened. A file
    // that was removed or replaced reads false although the connection stays.
    return m_State->conn && IdOf(m_State->path) == std::optional<FileId>(m_State->fileId);
}

bool CnQXStages3::HoldsConnection() {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    return m_State->conn != nullptr;
}

// The engine may keep the database file locked for a moment after the last detach has
// returned (seen rarely, after a backup, on a loaded machine); a program that opens the
// file then, such as the SQL tool, finds it taken ("Database already opened with engine
// instance"). A disconnect ends once this process holds no lock on the file, bounded: a
// lock that stays is logged and left.
static void WaitForEngineRelease(const std::string& path) {
    // A lock that outlives 5 seconds is only logged; the disconnect returns anyway.
    constexpr int kReleaseWaitMs = 5000;
    if (!path.empty() && !qx::platform::WaitForOwnFileLockRelease(path, kReleaseWaitMs))
        QXLOG_WARN("QX::ParameterLib::QXStages3::CnQXStages3: %s is still locked by this process after the disconnect",
                   path.c_str());
}

void CnQXStages3::DisconnectFromDatabase() {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    QXDB_ENTRY("DisconnectFromDatabase");
    // The wait happens only when a connection was actually closed, so disconnecting an unconnected
    // instance returns at once.
    const bool wasOpen = m_State->conn != nullptr;
    if (m_State->conn) m_State->conn->Close();
    m_State->conn.reset();
    // The link goes after the close, since the engine held the file under that name.
    RemoveEngineLink(m_State->linkDir);
    if (wasOpen) WaitForEngineRelease(m_State->path);
}

// Only decides whether an upgrade is needed; ConnectToDatabase runs the blocks. It expects 3
// tables, the import column, the digits column already NOT NULL, and 3 generators. A database
// lacking only GEN_VERSION_PK counts 2 generators and reports a change.
bool CnQXStages3::Upgrade(Sql::Connection& conn, bool& changed) {
    auto tx = conn.Begin();
    auto c = tx->Run(kMissingCount).at(0);
    tx->Commit();
    changed = AsInt(c[0]) != 3 || AsInt(c[1]) != 1 || AsInt(c[2]) != 1 || AsInt(c[3]) != 3;
    return changed;
}

bool CnQXStages3::ConnectToDatabase() {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    QXDB_ENTRY("ConnectToDatabase");
    // A second connect succeeds without touching the connection: the code is cleared and only a
    // text is left.
    if (IsConnected()) {
        QXLOG_ERROR("Tried to connect to database although already connected.");
        m_State->lastError = 0;
        m_State->lastErrorText = "Already Connected.";
        return true;
    }
    // A connection whose file was removed or replaced is dropped before the new file is opened.
    if (m_State->conn) DisconnectFromDatabase();   // the file went away under the old one
    std::string path = DatabasePath();
    std::error_code ec;
    // symlink_status does not follow links, so a link at the database path is not a regular file
    // and is refused.
    if (path.empty() || !fs::is_regular_file(fs::symlink_status(path, ec))) {   // a link is refused
        Fail(QXDB_CONNECTION_FAILED, "database file not found: " + (path.empty() ? std::string(kDatabaseFile) : path));
        return false;
    }
    const fs::path dir = fs::path(path).parent_path();
    // the last file that was opened, kept before anything changes it (never through a link,
    // and only when the file differs from the copy)
    const qx::platform::FileResult kept = qx::platform::CopyFileIfChanged(path, (dir / kCopyFile).string());
    if (!kept) QXLOG_WARN("could not copy %s to %s: %s: %s", path.c_str(), kCopyFile, kept.step, std::strerror(kept.error));
    std::string linkDir;
    try {
        const std::string name = EngineNameOf(path, linkDir);
        auto conn = Sql::Connection::Open(name, m_State->settings);
        bool needed = false;
        // When the upgrade is needed, the connection is closed so that the copy of the old state
        // is taken from a closed file, then reopened.
        if (Upgrade(*conn, needed)) {
            // the state before the upgrade, taken from a closed file
            conn->Close();
            const qx::platform::FileResult before = qx::platform::CopyFileIfChanged(path, (dir / kBeforeUpdateFile).string());
            if (!before) {
                // Without the copy of the old state, nothing is upgraded: the connect fails and
                // the temporary link is removed.
                RemoveEngineLink(linkDir);
                Fail(QXDB_CONNECTION_FAILED, "could not keep " + std::string(kBeforeUpdateFile) + ": " + before.step + ": " +
                                                 std::strerror(before.error));
                return false;
            }
            conn = Sql::Connection::Open(name, m_State->settings);
            // The first transaction creates the column and commits it. The second fills the rows
            // where it is null and only then makes it NOT NULL, so the constraint never meets a
            // null row.
            auto tx = conn->Begin();
            tx->Run(kUpgradeBlocks[0]);
            tx->Commit();
            tx = conn->Begin();
            tx->Run(kUpgradeBlocks[1], {int64_t{2}});
            tx->Run(kUpgradeBlocks[2]);
            tx->Commit();
            QXLOG_INFO("QX::ParameterLib::QXStages3::CnQXStages3::ConnectToDatabase: database upgraded, previous "
                       "state kept in %s",
                       kBeforeUpdateFile);
        }
        // every step above is idempotent and decided by what exists; the generators are
        // decided by the keys, also when the steps found nothing to do
        AlignKeyGenerators(*conn);
        // State is set only after every step succeeded. On an exception the local connection is
        // dropped with the scope and the instance stays unconnected.
        m_State->conn = std::move(conn);
        m_State->engineName = name;
        m_State->linkDir = linkDir;
        // The exit handler is registered once per process, however often the database is
        // reconnected.
        static std::once_flag registered;
        std::call_once(registered, [] { std::atexit(ReleaseInstance); });
    } catch (const Sql::Error& e) {
        // The link is removed here because `m_State->linkDir` has not taken it yet.
        RemoveEngineLink(linkDir);
        Fail(QXDB_CONNECTION_FAILED, e.what());
        return false;
    }
    m_State->path = path;
    // Recorded after the open, so IsConnected compares later calls with the file this connection
    // opened.
    m_State->fileId = *IdOf(path);
    return true;
}

// Always fails with QXDB_CONNECTION_FAILED and a fixed text; the local connection is left
// untouched.
bool CnQXStages3::ConnectToServerMainDatabase() {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    QXDB_ENTRY("ConnectToServerMainDatabase");
    Fail(QXDB_CONNECTION_FAILED, "server database not configured");
    return false;
}

bool CnQXStages3::ConnectToServerDatabase() {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    QXDB_ENTRY("ConnectToServerDatabase");
    Fail(QXDB_CONNECTION_FAILED, "server database not configured");
    return false;
}

// Always fails the same way; the local database is not changed.
bool CnQXStages3::MergeUpdateIfRecomended() {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    QXDB_ENTRY("MergeUpdateIfRecomended");
    Fail(QXDB_CONNECTION_FAILED,
         "server database not configured. Failed to get latest database from server. Local database remains "
         "unchanged.\n");
    return false;
}

// Runs body(transaction) on the open connection, committed when body returns true.
template <class Body>
bool CnQXStages3::Guarded(const char* name, int failCode, Body&& body) {
    // The mutex is recursive, so callers that already hold it, and Fail or Disconnect inside the
    // body, can lock it again.
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    QXLOG_INFO("QX::ParameterLib::QXStages3::CnQXStages3::%s", name);
    if (!m_State->conn) {
        Fail(QXDB_CONNECTION_FAILED, std::string(name) + ": not connected");
        return false;
    }
    // A held connection whose file went away is dropped, and the call fails with QXDB_INTERRUPTED
    // instead of running on a stale file.
    if (!IsConnected()) {
        DisconnectFromDatabase();
        Fail(QXDB_INTERRUPTED, std::string(name) + ": database file " + m_State->path + " is gone");
        return false;
    }
    try {
        auto tx = m_State->conn->Begin();
        // A body that returns false is expected to have called Fail, so the recorded error
        // describes the refusal.
        if (!body(*tx)) return false;   // rolled back
        tx->Commit();
        return true;
    } catch (const Sql::Error& e) {
        // A lost file also drops the connection, so the next connect starts fresh. Other engine
        // errors get the operation's own failure code.
        if (e.LostFile()) {
            DisconnectFromDatabase();
            Fail(QXDB_INTERRUPTED, std::string(name) + ": " + e.what());
        } else {
            Fail(failCode, std::string(name) + ": " + e.what());
        }
        return false;
    }
}

bool CnQXStages3::GetVersion(CnVersion& version) {
    return Guarded("GetVersion", QXDB_QUERY_FAILED, [&](Sql::Transaction& tx) {
        auto v = CnVersionDAO::GetVersion(tx);
        // A database without a version row fails with query-failed.
        if (!v) return Fail(QXDB_QUERY_FAILED, "no version row"), false;
        version = *v;
        return true;
    });
}

bool CnQXStages3::GetParameterDataType(int64_t pamId, DataType& type) {
    return Guarded("GetParameterDataType", QXDB_QUERY_FAILED, [&](Sql::Transaction& tx) {
        auto p = CnParameterInfoDAO::Get(tx, pamId);
        // The error code names the missing definition, not a failed query.
        if (!p) return Fail(QXDB_PARAMETER_DEFINITIONS_MISSING, "no definition of parameter " + std::to_string(pamId)), false;
        type = p->dataType;
        return true;
    });
}

bool CnQXStages3::GetAllParameterInfos(std::vector<ParameterInfo>& infos) {
    return Guarded("GetAllParameterInfos", QXDB_QUERY_FAILED, [&](Sql::Transaction& tx) {
        infos = CnParameterInfoDAO::GetAll(tx);
        return true;
    });
}

bool CnQXStages3::FindController(const std::string& controllerType, const std::string& firmware, ControllerRow& row) {
    return Guarded("FindController", QXDB_QUERY_FAILED, [&](Sql::Transaction& tx) {
        // The firmware text is parsed once; a text that does not parse fails before any row is
        // read.
        auto wanted = CnFirmwareVersion::Parse(firmware);
        if (!wanted) return Fail(QXDB_INVALID_FORMAT, "Could not extract valid firmware version!"), false;
        for (const ControllerRow& c : CnControllerDAO::GetAll(tx)) {
            auto stored = CnFirmwareVersion::Parse(c.firmwareVersion);
            // The first row in CnControllerDAO::GetAll's order wins, if its type is equal and its
            // stored version matches the wanted one to that row's own digit count. Rows whose
            // stored version does not parse are skipped.
            if (c.type == controllerType && stored &&
                stored->Matches(*wanted, static_cast<int>(c.numDigitsFirmwareVersion))) {
                row = c;
                return true;
            }
        }
        Fail(QXDB_NO_STAGE_TYPE, "no controller " + controllerType + " with firmware " + wanted->ToString());
        return false;
    });
}

bool CnQXStages3::GetAvailableStagesForController(const std::string& controllerType, const std::string& firmware,
                                                  int64_t systemType, std::vector<SystemRow>& systems) {
    // The lock is held across FindController and the query, so both see the database in one state
    // for this instance's callers.
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    ControllerRow c;
    if (!FindController(controllerType, firmware, c)) return false;
    return Guarded("GetAvailableStagesForController", QXDB_QUERY_FAILED, [&](Sql::Transaction& tx) {
        systems.clear();
        for (SystemRow& s : CnSystemDAO::GetByController(tx, c.pk))
            if (systemType < 0 || s.type == systemType) systems.push_back(std::move(s));
        // Sorted by key, so the order stays stable whatever order the DAO returns.
        std::sort(systems.begin(), systems.end(), [](const SystemRow& a, const SystemRow& b) { return a.pk < b.pk; });
        return true;
    });
}

bool CnQXStages3::GetSystemId(const std::string& controllerType, const std::string& firmware, const std::string& name,
                              int64_t& systemPk) {
    std::vector<SystemRow> systems;
    if (!GetAvailableStagesForController(controllerType, firmware, -1, systems)) return false;
    for (const SystemRow& s : systems)
        if (s.name == name) return systemPk = s.pk, true;
    // Fail takes no lock itself, so the lock is taken again for it here.
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    Fail(QXDB_NO_STAGE_TYPE, "no system " + name + " for " + controllerType);
    return false;
}

bool CnQXStages3::GetStageParametersBySystemId(int64_t systemPk, std::vector<StoredParameter>& parameters) {
    return Guarded("GetStageParametersBySystemId", QXDB_QUERY_FAILED, [&](Sql::Transaction& tx) {
        parameters.clear();
        std::string missing;
        // Every row without a definition is collected, not just the first. The call still fails,
        // so a caller sees all missing ids at once.
        for (const auto& row : CnParameterDAO::GetBySystem(tx, systemPk)) {
            auto info = CnParameterInfoDAO::Get(tx, row.pamIdFk);
            if (!info) {
                char id[24];
                // Each id is followed by a blank; rows for 26 and 255 give "0x1A 0xFF" once the
                // last blank is popped.
                std::snprintf(id, sizeof id, "0x%llX ", static_cast<unsigned long long>(row.pamIdFk));
                missing += id;
                continue;
            }
            parameters.push_back({*info, row.value});
        }
        std::sort(parameters.begin(), parameters.end(),
                  [](const StoredParameter& a, const StoredParameter& b) { return a.info.pamId < b.info.pamId; });
        if (missing.empty()) return true;
        missing.pop_back();
        return Fail(QXDB_PARAMETER_DEFINITIONS_MISSING, "no definitions of parameters " + missing), false;
    });
}

bool CnQXStages3::AddStage_BySystemTypeAndSpecificController(const std::string& controllerType,
                                                             const std::string& firmware, const SystemRow& system,
                                                             const std::vector<ParameterValue>& values,
                                                             int64_t& systemPk) {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    ControllerRow c;
    if (!FindController(controllerType, firmware, c)) return false;
    bool ok = Guarded("AddStage_BySystemTypeAndSpecificController", QXDB_STAGE_NOT_ADDED, [&](Sql::Transaction& tx) {
        SystemRow row = system;
        if (!CheckSystemTexts(tx, row)) return false;
        // Refused when a system with the same name and short description is already linked to this
        // controller, or when any system of the controller has the same name.
        for (int64_t fk : CnSystemDAO::GetControllers(tx, system.name, system.shortDescription))
            if (fk == c.pk) return Fail(QXDB_SYSTEM_EXISTS, "system " + system.name + " exists"), false;
        for (const SystemRow& s : CnSystemDAO::GetByController(tx, c.pk))
            if (s.name == system.name) return Fail(QXDB_SYSTEM_EXISTS, "system " + system.name + " exists"), false;
        // The key comes from the generator that AlignKeyGenerators keeps above the stored keys.
        row.pk = NextKey(tx, Generator::SystemPk);
        row.controllerFk = c.pk;
        CnSystemDAO::Insert(tx, row);
        // The system row and its parameters share one transaction: a missing definition leaves no
        // system behind.
        if (!InsertParameters(tx, row.pk, values)) return false;
        systemPk = row.pk;
        return true;
    });
    return ok;
}

namespace {
// Bytes a text column of SYSTEMS holds, from the database's own description.
std::map<std::string, int64_t> SystemTextColumns(Sql::Transaction& tx) {
    std::map<std::string, int64_t> bytes;
    // System-table names are blank-padded to a fixed width, so they are trimmed before they become
    // map keys.
    for (const auto& r : tx.Run("SELECT TRIM(rf.RDB$FIELD_NAME), f.RDB$FIELD_LENGTH FROM RDB$RELATION_FIELDS rf "
                                "JOIN RDB$FIELDS f ON f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE "
                                "WHERE rf.RDB$RELATION_NAME = 'SYSTEMS' AND f.RDB$FIELD_TYPE IN (14, 37)"))
        bytes[AsText(r[0])] = AsInt(r[1]);
    return bytes;
}

bool HasControlCharacter(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass, so multi-byte UTF-8 text is accepted; only ASCII control
        // characters and DEL count.
        return u < 0x20 || u == 0x7F;
    });
}

// An identifier that fits an ASCII column of `limit` bytes: the text itself when it does
// and does not begin with '#', else '#' and the hexadecimal FNV-1a hash of the text; so a
// derived identifier never equals a kept one.
std::string FittingIdentifier(const std::string& text, int64_t limit) {
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7F;
    });
    // Called only with a non-empty text, which front() needs. A kept text never begins with '#',
    // so a stored value that does is always a derived one.
    if (ascii && static_cast<int64_t>(text.size()) <= limit && text.front() != '#') return text;
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char buf[24];
    // '#' and 16 hex digits make 17 characters; every long or non-ASCII text of the same content
    // gives the same identifier.
    std::snprintf(buf, sizeof buf, "#%016llX", static_cast<unsigned long long>(h));
    return buf;
}
} // namespace

// Names are stored exactly as given or refused (-10000): never cut, never with characters
// that break the lists they appear in (tab, line end).
bool CnQXStages3::CheckSystemTexts(Sql::Transaction& tx, SystemRow& row) {
    // Limits come from the database's own column description. A column missing from it gives a
    // limit of 0, so any non-empty text for it is refused.
    const auto bytes = SystemTextColumns(tx);
    const struct {
        const char* column;
        const std::string& text;
        bool required;
    } texts[] = {{"SYSTEM_NAME", row.name, true},
                 {"SHORT_DESCRIPTION", row.shortDescription, false},
                 {"DESCRIPTION", row.description, false}};
    for (const auto& t : texts) {
        auto it = bytes.find(t.column);
        const int64_t limit = it == bytes.end() ? 0 : it->second;
        std::string why;
        // Sizes are counted in bytes: a 101-byte name for a 100-byte column fails with "has 101
        // bytes, the column holds 100". Only the first failing text is reported.
        if (t.required && t.text.empty()) why = "is empty";
        else if (static_cast<int64_t>(t.text.size()) > limit)
            why = "has " + std::to_string(t.text.size()) + " bytes, the column holds " + std::to_string(limit);
        else if (HasControlCharacter(t.text)) why = "holds a control character (tab, line end, ...)";
        if (!why.empty()) return Fail(QXDB_INVALID_FORMAT, std::string(t.column) + " " + why), false;
    }
    // An internal identifier is never refused; it is replaced by one that fits.
    if (!row.internalIdentifier.empty()) {
        auto it = bytes.find("INTERNAL_IDENTIFIER");
        row.internalIdentifier = FittingIdentifier(row.internalIdentifier, it == bytes.end() ? 0 : it->second);
    }
    return true;
}

bool CnQXStages3::InsertParameters(Sql::Transaction& tx, int64_t systemPk, const std::vector<ParameterValue>& values) {
    // Prepared once and reused for every row.
    auto insert = CnParameterDAO::PrepareInsert(tx);
    for (const ParameterValue& v : values) {
        auto info = CnParameterInfoDAO::Get(tx, v.pamId);
        // The first missing definition ends the insert. Through Guarded, nothing from the
        // transaction is committed.
        if (!info) return Fail(QXDB_PARAMETER_DEFINITIONS_MISSING, "no definition of " + std::to_string(v.pamId)), false;
        CnParameterDAO::Insert(tx, *insert, {NextKey(tx, Generator::ParameterId), systemPk, info->pamId, v.value});
    }
    return true;
}

bool CnQXStages3::GetSystem(int64_t systemPk, SystemRow& system) {
    return Guarded("GetSystem", QXDB_QUERY_FAILED, [&](Sql::Transaction& tx) {
        auto s = CnSystemDAO::Get(tx, systemPk);
        if (!s) return Fail(QXDB_NO_STAGE_TYPE, "no system " + std::to_string(systemPk)), false;
        system = *s;
        return true;
    });
}

bool CnQXStages3::IsExistingSystem(const std::string& controllerType, const std::string& firmware,
                                   const std::string& name, bool& exists) {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    int64_t pk = 0;
    exists = GetSystemId(controllerType, firmware, name, pk);
    // Only an unknown system counts as an answer: the call returns true with `exists` false.
    // FindController raises the same code for an unknown controller, so that also reads as "does
    // not exist". Any other failure returns false with its error kept.
    if (exists || m_State->lastError != QXDB_NO_STAGE_TYPE) return exists;
    GetLastErrorAndClear();   // an unknown system is an answer, not a failure
    return true;
}

bool CnQXStages3::GetAllAvailableStagesAndShortDescriptions(std::vector<SystemRow>& systems) {
    return Guarded("GetAllAvailableStagesAndShortDescriptions", QXDB_QUERY_FAILED, [&](Sql::Transaction& tx) {
        systems = CnSystemDAO::GetAll(tx);
        std::sort(systems.begin(), systems.end(), [](const SystemRow& a, const SystemRow& b) { return a.pk < b.pk; });
        return true;
    });
}

bool CnQXStages3::GetAvailableControllersByStageNameAndShortDescription(const std::string& name,
                                                                        const std::string& shortDescription,
                                                                        std::vector<ControllerRow>& controllers) {
    return Guarded("GetAvailableControllersByStageNameAndShortDescription", QXDB_QUERY_FAILED,
                   [&](Sql::Transaction& tx) {
                       controllers.clear();
                       for (int64_t fk : CnSystemDAO::GetControllers(tx, name, shortDescription))
                           if (auto c = CnControllerDAO::Get(tx, fk)) controllers.push_back(*c);
                       return true;
                   });
}

bool CnQXStages3::UpdateSystemParameters(int64_t systemPk, const std::vector<ParameterValue>& values) {
    return Guarded("UpdateSystemParameters", QXDB_STAGE_NOT_ADDED, [&](Sql::Transaction& tx) {
        if (!CnSystemDAO::Get(tx, systemPk)) return Fail(QXDB_NO_STAGE_TYPE, "no system " + std::to_string(systemPk)), false;
        // Delete and reinsert share one transaction, so a failing insert keeps the old parameters.
        CnParameterDAO::DeleteBySystem(tx, systemPk);
        return InsertParameters(tx, systemPk, values);
    });
}

bool CnQXStages3::AddParameter(ParameterInfo info, int64_t& pk) {
    return Guarded("AddParameter", QXDB_QUERY_FAILED, [&](Sql::Transaction& tx) {
        // `info` is a copy, so the new key is set on it and passed back through `pk`.
        info.pk = NextKey(tx, Generator::PamIdUserPk);
        CnParameterInfoDAO::Insert(tx, info);
        pk = info.pk;
        return true;
    });
}

bool CnQXStages3::RemoveParameter(int64_t pamId) {
    return Guarded("RemoveParameter", QXDB_STAGE_NOT_REMOVED, [&](Sql::Transaction& tx) {
        // Refused while any stored system uses the definition.
        if (!CnSystemDAO::UsingParameter(tx, pamId).empty())
            return Fail(QXDB_STAGE_NOT_REMOVED, "parameter " + std::to_string(pamId) + " is used by stored systems"), false;
        CnParameterInfoDAO::Delete(tx, pamId);
        return true;
    });
}

bool CnQXStages3::UpdateParameterPriority(int64_t pamId, int64_t priority) {
    return Guarded("UpdateParameterPriority", QXDB_QUERY_FAILED, [&](Sql::Transaction& tx) {
        CnParameterInfoDAO::UpdatePriority(tx, pamId, priority);
        return true;
    });
}

bool CnQXStages3::BackupDatabase() {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    // Guarded is used for its connection checks and error mapping; the transaction itself is not
    // used. The copy goes next to the real path, whatever name the engine opened it by.
    return Guarded("BackupDatabase", QXDB_QUERY_FAILED, [&](Sql::Transaction&) {
        Sql::Backup(m_State->engineName, (fs::path(m_State->path).parent_path() / kBackupFile).string(),
                    m_State->settings);
        return true;
    });
}

bool CnQXStages3::RemoveStage_BySystemId(int64_t systemPk) {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    bool exists = false;
    // The existence check, the backup and the deletion each run through Guarded, while the outer
    // lock holds them together. A failed backup keeps the system.
    if (!Guarded("RemoveStage_BySystemId", QXDB_STAGE_NOT_REMOVED, [&](Sql::Transaction& tx) {
            exists = CnSystemDAO::Get(tx, systemPk).has_value();
            return true;
        }))
        return false;
    if (!exists) return Fail(QXDB_STAGE_NOT_REMOVED, "no system " + std::to_string(systemPk)), false;
    if (!BackupDatabase()) return false;
    return Guarded("RemoveStage_BySystemId", QXDB_STAGE_NOT_REMOVED, [&](Sql::Transaction& tx) {
        CnParameterDAO::DeleteBySystem(tx, systemPk);
        CnSystemDAO::Delete(tx, systemPk);
        return true;
    });
}

bool CnQXStages3::StageVersionLines(const std::string& controllerType, std::vector<std::string>& lines) {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    std::string path = DatabasePath();
    // Without a database file this is not an error: true, with nothing appended.
    if (path.empty() || !fs::exists(path)) return true;
    if (!IsConnected() && !ConnectToDatabase()) return false;
    return Guarded("StageVersionLines", QXDB_QUERY_FAILED, [&](Sql::Transaction& tx) {
        auto v = CnVersionDAO::GetVersion(tx);
        // A database without a version row is listed as V0.0.0.0.
        lines.push_back(std::string(kDatabaseFile) + ": V" + (v ? v->ToString() : std::string("0.0.0.0")) + " \n");
        for (const ControllerRow& c : CnControllerDAO::GetAll(tx)) {
            if (c.type != controllerType) continue;
            // One line per system of every controller row of the given type, with that row's
            // firmware in parentheses.
            for (const SystemRow& s : CnSystemDAO::GetByController(tx, c.pk))
                lines.push_back(s.name + " (" + c.firmwareVersion + ") \n");
        }
        return true;
    });
}

// ---- integrity ----

int64_t CnQXStages3::ContentHash(Sql::Transaction& tx) {
    uint64_t h = 1469598103934665603ull;
    auto systems = CnSystemDAO::GetAll(tx);
    std::sort(systems.begin(), systems.end(), [](const SystemRow& a, const SystemRow& b) { return a.pk < b.pk; });
    // The fields hashed are key, name, short description, controller key, type and internal
    // identifier; DESCRIPTION is not among them. Sorting by key makes the hash independent of the
    // order in which rows come back.
    for (const SystemRow& s : systems) {
        for (const std::string& f : {std::to_string(s.pk), s.name, s.shortDescription, std::to_string(s.controllerFk),
                                     std::to_string(s.type), s.internalIdentifier})
            Fnv(h, f);
        auto params = CnParameterDAO::GetBySystem(tx, s.pk);
        std::sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
        for (const auto& p : params)
            for (const std::string& f : {std::to_string(p.id), std::to_string(p.pamIdFk), ValueText(p.value)}) Fnv(h, f);
    }
    // The top bit is cleared so the value fits a signed BIGINT generator as a non-negative number;
    // 0x8000000000000001 gives 1.
    return static_cast<int64_t>(h & 0x7FFFFFFFFFFFFFFFull);
}

bool CnQXStages3::SetHash() {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    // The generator is created and committed in its own transaction before the second one reads
    // it.
    if (!Guarded("SetHash", QXDB_QUERY_FAILED, [&](Sql::Transaction& tx) { tx.Run(kHashGenerator); return true; }))
        return false;
    return Guarded("SetHash", QXDB_QUERY_FAILED, [&](Sql::Transaction& tx) {
        int64_t cur = AsInt(tx.Run("SELECT GEN_ID(GEN_CONTENT_HASH, 0) FROM RDB$DATABASE").at(0).at(0));
        int64_t want = ContentHash(tx);
        // The generator is moved by the difference, so its value becomes the hash: 100 and a
        // wanted 250 add 150. A negative difference lowers it.
        if (want != cur) tx.Run("SELECT GEN_ID(GEN_CONTENT_HASH, CAST(? AS BIGINT)) FROM RDB$DATABASE", {want - cur});
        return true;
    });
}

bool CnQXStages3::GetHash(int64_t& stored, int64_t& current) {
    return Guarded("GetHash", QXDB_QUERY_FAILED, [&](Sql::Transaction& tx) {
        auto has = tx.Run("SELECT COUNT(*) FROM RDB$GENERATORS WHERE RDB$GENERATOR_NAME = 'GEN_CONTENT_HASH'");
        // Without the generator, `stored` is 0, which CheckIntegrity takes as "no hash recorded".
        stored = AsInt(has.at(0).at(0)) ? AsInt(tx.Run("SELECT GEN_ID(GEN_CONTENT_HASH, 0) FROM RDB$DATABASE").at(0).at(0)) : 0;
        current = ContentHash(tx);
        return true;
    });
}

bool CnQXStages3::CheckIntegrity(std::vector<std::string>& report) {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    QXDB_ENTRY("CheckIntegrity");
    // While connected, the engine's own name for the file is validated, since that is how the
    // engine knows it.
    std::string path = m_State->conn ? m_State->engineName : DatabasePath();
    bool ok = true;
    try {
        Sql::ValidationResult v = Sql::Validate(path, m_State->settings);
        for (const std::string& line : v.lines)
            if (!v.ok && line.find_first_not_of(" \t\r\n") != std::string::npos) report.push_back(line);
        ok = v.ok;
    } catch (const Sql::Error& e) {
        report.push_back(e.what());
        ok = false;
    }
    // Table shapes and the hash are checked only after validation passed, and only while
    // connected.
    if (ok && m_State->conn) {
        ok = Guarded("CheckIntegrity", QXDB_QUERY_FAILED, [&](Sql::Transaction& tx) {
            bool shapes = true;
            for (const TableShape& t : kShapes) {
                std::vector<std::string> have;
                for (const auto& r : tx.Run("SELECT TRIM(RDB$FIELD_NAME) FROM RDB$RELATION_FIELDS WHERE "
                                            "RDB$RELATION_NAME = ?",
                                            {std::string(t.table)}))
                    have.push_back(AsText(r[0]));
                for (const char* col : t.columns)
                    if (std::find(have.begin(), have.end(), col) == have.end()) {
                        report.push_back(std::string("table ") + t.table + " lacks column " + col);
                        shapes = false;
                    }
            }
            // A missing column fails the check without its own Fail; the final Fail below records
            // the error.
            return shapes;
        });
        int64_t stored = 0, current = 0;
        // The hashes are compared only when a hash was recorded.
        if (ok && GetHash(stored, current) && stored != 0 && stored != current) {
            report.push_back("stored systems and parameters changed outside the library");
            ok = false;
        }
    }
    // Every failure ends the report with the same closing message and records it as query-failed.
    if (!ok) {
        report.push_back(CorruptedDatabaseMessage());
        Fail(QXDB_QUERY_FAILED, CorruptedDatabaseMessage());
    }
    return ok;
}

bool CnQXStages3::MakeIntegrity(std::vector<std::string>& report) {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    QXDB_ENTRY("MakeIntegrity");
    // Connecting adds the tables, columns and generators the library can add.
    if (!IsConnected() && !ConnectToDatabase()) {
        report.push_back(CorruptedDatabaseMessage());
        return false;
    }
    return CheckIntegrity(report);
}

std::string CorruptedDatabaseMessage() {
    // A non-empty QX_SUPPORT_ADDRESS replaces the generic contact text.
    const char* env = std::getenv("QX_SUPPORT_ADDRESS");
    return std::string("Installation failed. Your parameter database may be corrupted. Please contact ") +
           (env && *env ? env : "your supplier's customer service.");
}

// ---- scrambling ----

namespace {
constexpr char kPlain[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 .-_:/";
constexpr char kCipher[] = "q7Zk/M2x.Aw9L_sGtb0D:YhJc-r4 NpVf6ITeoRn1mEz8Si5BuUyHaCd3OlQPjgXWvKF";
// Equal sizes give every character of one table a partner at the same index in the other.
static_assert(sizeof kPlain == sizeof kCipher);

std::string Substitute(const std::string& text, const char* from, const char* to, const char* label) {
    std::string out = text;
    for (char& c : out) {
        // strchr also finds the terminating NUL, so a NUL byte is kept out of the search.
        const char* at = c ? std::strchr(from, c) : nullptr;
        if (!at) {
            // A character missing from the table is logged and left unchanged.
            QXLOG_WARN("%s(): bad letter: %c\n", label, c);
            continue;
        }
        // The character is replaced by its partner at the same index.
        c = to[at - from];
    }
    return out;
}
} // namespace

std::string ScrambleString(const std::string& text) { return Substitute(text, kPlain, kCipher, "ScrambleString"); }
// The same substitution with the two tables swapped.
std::string UnScrambleString(const std::string& text) { return Substitute(text, kCipher, kPlain, "UnScrambleString"); }

} // namespace QX::ParameterLib::QXStages3
