// The stage database on a real database file: connecting, the upgrade of an older file,
// selecting systems by controller type and firmware, storing a system with bound values,
// a file that goes away or is damaged, the backup service and the content hash.
#include <gtest/gtest.h>

#include <fstream>
#include <tuple>

#include "StageDbFixture.h"
#include "logging/QXLogger.h"
#include "stages/db/HpaList.h"

using namespace stagedb_test;
namespace sql = QX::ParameterLib::Sql;

namespace {

// An identification answer whose last comma-separated field is the firmware; the firmware parser
// takes only that field, so this reads as 3.2.1.
constexpr const char* kIdn = "QX Simulation,K-104 Piezo Controller,123,3.2.1";

// Keeps the stored order, so a comparison with an expected list checks both which systems were
// chosen and their order.
std::vector<std::string> Names(const std::vector<db::SystemRow>& systems) {
    std::vector<std::string> n;
    for (const auto& s : systems) n.push_back(s.name);
    return n;
}

// In the cases, a system type of -1 puts no type restriction on the selection, while 2 narrows
// K-104 to one of its two systems. A known firmware with no systems, as K-102 at 2.1.0, succeeds
// with an empty list. A firmware no controller row matches, such as 2.1.5 or 4.0, or an unknown
// type, gives QXDB_NO_STAGE_TYPE. A last field that is not numbers and dots gives
// QXDB_INVALID_FORMAT.
TEST_F(StageDbTest, SystemsAreChosenByControllerTypeAndSignificantFirmwareFields) {
    CreateFixture();
    auto& s = db::CnQXStages3::Instance();
    ASSERT_TRUE(s.ConnectToDatabase());
    struct Case {
        const char* type;
        const char* firmware;
        int64_t systemType;
        std::vector<std::string> names;
        int error;
    };
    const Case cases[] = {
        {"K-104", kIdn, -1, {"STAGE-A", "STAGE \"B\"; x"}, 0},
        {"K-104", "3.2.99", 2, {"STAGE \"B\"; x"}, 0},
        {"K-104", "V3.1.7", -1, {"OTHER"}, 0},
        {"K-102", "2.1.0", -1, {}, 0},               // three significant fields: 2.1.0 matches
        {"K-102", "2.1.5", -1, {}, db::QXDB_NO_STAGE_TYPE},
        {"K-104", "4.0", -1, {}, db::QXDB_NO_STAGE_TYPE},
        {"K-105", "3.2", -1, {}, db::QXDB_NO_STAGE_TYPE},
        {"K-104", "QX,K-104,1,three", -1, {}, db::QXDB_INVALID_FORMAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.firmware);
        std::vector<db::SystemRow> systems;
        bool ok = s.GetAvailableStagesForController(c.type, c.firmware, c.systemType, systems);
        std::string text;
        // The returned code and the call's result must agree: success exactly when no error was
        // left behind.
        EXPECT_EQ(s.GetLastErrorAndClear(&text), c.error);
        EXPECT_EQ(ok, c.error == 0);
        if (ok) {
            EXPECT_EQ(Names(systems), c.names);
        }
        if (c.error == db::QXDB_INVALID_FORMAT) {
            EXPECT_EQ(text, "Could not extract valid firmware version!");
        }
    }
    db::CnVersion v;
    ASSERT_TRUE(s.GetVersion(v));
    EXPECT_EQ(v, db::CnVersion(1, 2, 3, 4));
    EXPECT_LT(v, db::CnVersion(1, 2, 4, 0));
}

// A second connect succeeds and leaves no error code, only the text "Already Connected.", yet the
// trace records it at ERROR priority.
TEST_F(StageDbTest, SecondConnectLogsAndKeepsTheConnection) {
    CreateFixture();
    const std::string logFile = dir + "/trace.log", conf = dir + "/QX_KEL2_DLL_Logger.conf";
    // LogPatternPriority=1 puts the priority on each trace line, which is what the search below
    // relies on.
    std::ofstream(conf) << "EnableLogger=1\nLogMode=File\nLogfile=" << logFile
                        << "\nPriority=DEBUG\nFileAppend=0\nFlushFile=1\nLogPatternPriority=1\nLogPatternMessage=1\n";
    QXLogger::Instance().ResetForTesting();
    ASSERT_TRUE(QXLogger::Instance().LoadConfiguration(conf.c_str()));
    auto& s = db::CnQXStages3::Instance();
    ASSERT_TRUE(s.ConnectToDatabase());
    EXPECT_TRUE(s.ConnectToDatabase());
    std::string text;
    EXPECT_EQ(s.GetLastErrorAndClear(&text), 0);
    EXPECT_EQ(text, "Already Connected.");
    EXPECT_TRUE(s.IsConnected());
    db::CnVersion v;
    EXPECT_TRUE(s.GetVersion(v));
    // The logger is reset before the trace is read, so the file is searched as it stands.
    QXLogger::Instance().ResetForTesting();
    std::string log = ReadFile(logFile);
    EXPECT_NE(log.find("QX::ParameterLib::QXStages3::CnQXStages3::ConnectToDatabase"), std::string::npos);
    size_t at = log.find("Tried to connect to database although already connected.");
    ASSERT_NE(at, std::string::npos) << log;
    // The part of the line from its start up to the message is where the priority prefix stands.
    // Without an earlier newline the line starts at offset 0.
    size_t lineStart = log.rfind('\n', at);
    EXPECT_NE(log.substr(lineStart == std::string::npos ? 0 : lineStart, at - lineStart).find("ERROR"),
              std::string::npos);
}

// The connect must not create an empty database. A later query does not reconnect on its own and
// fails with the same code.
TEST_F(StageDbTest, MissingFileFailsWithoutCreatingOne) {
    auto& s = db::CnQXStages3::Instance();
    EXPECT_FALSE(s.ConnectToDatabase());
    EXPECT_EQ(s.GetLastErrorAndClear(), db::QXDB_CONNECTION_FAILED);
    EXPECT_FALSE(fs::exists(dbPath));
    EXPECT_FALSE(s.IsConnected());
    std::vector<db::SystemRow> systems;
    EXPECT_FALSE(s.GetAvailableStagesForController("K-104", kIdn, -1, systems));
    EXPECT_EQ(s.GetLastErrorAndClear(), db::QXDB_CONNECTION_FAILED);
}

// A file deleted under an open connection interrupts the next query and drops the connection. A
// new connect then fails, as with a missing file.
TEST_F(StageDbTest, FileDeletedWhileOpenInterruptsTheNextQuery) {
    CreateFixture();
    auto& s = db::CnQXStages3::Instance();
    ASSERT_TRUE(s.ConnectToDatabase());
    ASSERT_TRUE(fs::remove(dbPath));
    std::vector<db::SystemRow> systems;
    EXPECT_FALSE(s.GetAvailableStagesForController("K-104", kIdn, -1, systems));
    EXPECT_EQ(s.GetLastErrorAndClear(), db::QXDB_INTERRUPTED);
    EXPECT_FALSE(s.IsConnected());
    EXPECT_FALSE(s.ConnectToDatabase());   // and no new file appears on reconnect
    EXPECT_EQ(s.GetLastErrorAndClear(), db::QXDB_CONNECTION_FAILED);
    EXPECT_FALSE(fs::exists(dbPath));
}

// Dropping two columns and the parameter key generator turns the fixture into an older file. The
// connect must add them back, set the digit count on every controller row, make that column
// not-null, and keep the former file as the before-update copy.
TEST_F(StageDbTest, OlderFileIsUpgradedOnConnectAndItsFormerStateKept) {
    // an older file: no import flag, no digit count, no parameter key generator
    CreateFixture();
    Isql("ALTER TABLE CONTROLLERS DROP QXSTAGES2_IMPORT;\n"
         "ALTER TABLE CONTROLLERS DROP NUM_DIGITS_FIRMWARE_VERSION;\n"
         "DROP SEQUENCE GEN_PARAMETER_ID;\nCOMMIT;\n",
         dbPath);
    const std::string before = dir + "/" + db::kBeforeUpdateFile;
    auto& s = db::CnQXStages3::Instance();
    ASSERT_TRUE(s.ConnectToDatabase()) << LastError();
    // the new parameter keys start above the stored ones
    int64_t pk = 0;
    db::SystemRow sys;
    sys.name = "NEW";
    // The values are pairs of a parameter id and a typed value, either an integer or a text.
    ASSERT_TRUE(s.AddStage_BySystemTypeAndSpecificController("K-104", kIdn, sys, {{1, int64_t{5}}, {60, std::string("N")}}, pk));
    EXPECT_EQ(Read("SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'CONTROLLERS' AND "
                   "RDB$FIELD_NAME IN ('QXSTAGES2_IMPORT', 'NUM_DIGITS_FIRMWARE_VERSION');"),
              "2");
    // Every controller row of the fixture is set to 2 significant firmware fields.
    EXPECT_EQ(Read("SELECT COUNT(*) FROM CONTROLLERS WHERE NUM_DIGITS_FIRMWARE_VERSION = 2;"), "3");
    EXPECT_EQ(Read("SELECT RDB$NULL_FLAG FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'CONTROLLERS' AND "
                   "RDB$FIELD_NAME = 'NUM_DIGITS_FIRMWARE_VERSION';"),
              "1");
    // Both new parameter rows get keys above the fixture's parameter keys, so the recreated
    // generator was raised past the stored ones.
    EXPECT_EQ(Read("SELECT COUNT(*) FROM PARAMETERS WHERE SYSTEM_FK = " + std::to_string(pk) +
                   " AND PARAMETER_ID > 4;"),
              "2");
    ASSERT_TRUE(fs::exists(before));
    EXPECT_EQ(IsqlValue(before, "SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'CONTROLLERS' "
                                "AND RDB$FIELD_NAME = 'QXSTAGES2_IMPORT';"),
              "0");
    // The copy taken at connect exists beside the before-update copy.
    EXPECT_TRUE(fs::exists(dir + "/" + db::kCopyFile));
    // an up-to-date file is not copied again
    fs::remove(before);
    // The file is now up to date, so this connect takes no new before-update copy.
    ASSERT_TRUE(s.ConnectToDatabase());
    EXPECT_FALSE(fs::exists(before));
}

// The copies kept beside the database are written as new files renamed over their names: a
// link of that name is replaced, never followed. The copy of a connect is taken only when the
// database's size or modification time differs from the copy's; a database that is a link
// is not opened.
TEST_F(StageDbTest, BackupCopiesNeverFollowLinksAndAreTakenWhenTheFileChanged) {
    // Dropping one column makes the connect upgrade the file, so it writes both the before-update
    // copy and the connect copy.
    CreateFixture();
    Isql("ALTER TABLE CONTROLLERS DROP QXSTAGES2_IMPORT;\nCOMMIT;\n", dbPath);   // the connect upgrades it
    const fs::path outside = dir + "-outside";
    fs::create_directory(outside);
    // Each copy name is made a link to an outside file with known content. If the library followed
    // the link, that content would change.
    for (const char* name : {db::kCopyFile, db::kBeforeUpdateFile}) {
        std::ofstream(outside / name) << "precious";
        fs::create_symlink(outside / name, fs::path(dir) / name);
    }
    auto& s = db::CnQXStages3::Instance();
    ASSERT_TRUE(s.ConnectToDatabase()) << LastError();
    for (const char* name : {db::kCopyFile, db::kBeforeUpdateFile}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(ReadFile((outside / name).string()) == "precious") << "written through the link";
        // symlink_status does not follow links, so a regular file here means the link itself was
        // replaced.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(fs::path(dir) / name)));
    }

    // A copy of the file as it is now (its size and modification time; the engine itself
    // updates the file at each attach) is not taken again: a mark put into it stays.
    s.DisconnectFromDatabase();
    const fs::path copy = fs::path(dir) / db::kCopyFile;
    // The copy is given the database's size and modification time but a different first four
    // bytes. If the connect copies again, the mark is lost.
    fs::copy_file(dbPath, copy, fs::copy_options::overwrite_existing);
    std::fstream(copy, std::ios::in | std::ios::out | std::ios::binary).write("MARK", 4);
    fs::last_write_time(copy, fs::last_write_time(dbPath));
    ASSERT_TRUE(s.ConnectToDatabase()) << LastError();
    s.DisconnectFromDatabase();
    EXPECT_TRUE(ReadFile(copy.string()).substr(0, 4) == "MARK") << "copied again though unchanged";
    // Changed since: copied.
    ASSERT_TRUE(s.ConnectToDatabase()) << LastError();
    s.DisconnectFromDatabase();
    EXPECT_TRUE(ReadFile(copy.string()).substr(0, 4) != "MARK") << "not copied though changed";

    const fs::path moved = outside / "moved.db";
    // The database path itself becomes a link to the moved file; the connect must refuse it.
    fs::rename(dbPath, moved);
    fs::create_symlink(moved, dbPath);
    EXPECT_FALSE(s.ConnectToDatabase());
    EXPECT_EQ(s.GetLastErrorAndClear(), db::QXDB_CONNECTION_FAILED);
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing at the end of the test.
    fs::remove_all(outside, ec);
}

// An upgrade cut off between its steps: after it made the tables, columns and generators (the
// digit count still empty and nullable), or after every step but raising the generators above
// the stored keys (then every part exists, and only the keys tell). The next connect finishes
// it and every store gets fresh keys.
TEST_F(StageDbTest, UpgradeCutOffBetweenItsStepsIsFinishedOnConnect) {
    // Restarting all four generators at 0 leaves keys that would collide with the stored rows
    // unless the connect raises them again.
    const std::string generatorsAtZero = "ALTER SEQUENCE GEN_PARAMETER_ID RESTART WITH 0;\n"
                                         "ALTER SEQUENCE GEN_SYSTEM_PK RESTART WITH 0;\n"
                                         "ALTER SEQUENCE GEN_PAM_ID_USER_PK RESTART WITH 0;\n"
                                         "ALTER SEQUENCE GEN_VERSION_PK RESTART WITH 0;\nCOMMIT;\n";
    struct Case {
        const char* what;
        std::string state;
        bool upgrades;
    };
    // The first case also re-adds the digit count column as nullable and empty, which the connect
    // treats as an unfinished upgrade and copies the file first. The second case has every column
    // in place and is told apart only by the generators, so no before-update copy is taken, yet
    // the keys are still raised.
    const Case cases[] = {
        {"after the structure step",
         "ALTER TABLE CONTROLLERS DROP NUM_DIGITS_FIRMWARE_VERSION;\nCOMMIT;\n"
         "ALTER TABLE CONTROLLERS ADD NUM_DIGITS_FIRMWARE_VERSION INTEGER;\nCOMMIT;\n" + generatorsAtZero,
         true},
        {"before raising the generators", generatorsAtZero, false},
    };
    auto& s = db::CnQXStages3::Instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s.DisconnectFromDatabase();
        fs::remove(dbPath);
        // The before-update copy is removed, so its presence afterwards shows whether this connect
        // ran an upgrade.
        fs::remove(dir + "/" + db::kBeforeUpdateFile);
        CreateFixture();
        Isql(c.state, dbPath);
        ASSERT_TRUE(s.ConnectToDatabase()) << LastError();
        EXPECT_EQ(fs::exists(dir + "/" + db::kBeforeUpdateFile), c.upgrades);
        int64_t pk = 0;
        db::SystemRow sys;
        sys.name = "AFTER-CUT";
        ASSERT_TRUE(
            s.AddStage_BySystemTypeAndSpecificController("K-104", kIdn, sys, {{1, int64_t{5}}, {2, int64_t{6}}}, pk))
            << LastError();
        // A fresh key above the system keys the fixture stored. A key reused from a restarted
        // generator would fail this test or the store itself.
        EXPECT_GT(pk, 3);
        db::ParameterInfo info;
        info.pamId = 0xF;
        info.name = "Denominator";
        int64_t infoPk = 0;
        ASSERT_TRUE(s.AddParameter(info, infoPk)) << LastError();
        EXPECT_GT(infoPk, 8);   // the fixture's largest key
        s.DisconnectFromDatabase();
        // The version generator is read in a transaction of its own, which is rolled back so the
        // check changes nothing in the file.
        auto conn = sql::Connection::Open(dbPath, sql::Settings::FromEnvironment());
        auto tx = conn->Begin();
        EXPECT_GT(db::NextKey(*tx, db::Generator::VersionPk), 1);
        tx->Rollback();
        conn->Close();
        EXPECT_EQ(Read("SELECT COUNT(*) FROM PARAMETERS WHERE SYSTEM_FK = " + std::to_string(pk) + ";"), "2");
        // A finished upgrade leaves no controller row without a digit count.
        EXPECT_EQ(Read("SELECT COUNT(*) FROM CONTROLLERS WHERE NUM_DIGITS_FIRMWARE_VERSION IS NULL;"), "0");
    }
}

// The engine reads "name:..." as a server; a stage directory whose path holds ':' is still a
// local file, for stores, the backup service and the integrity check, and nothing of the
// name the engine was given stays behind.
TEST_F(StageDbTest, StageDirectoryWithAColonInItsPathIsALocalFile) {
    CreateFixture();
    // The directory name contains ':'. Given as-is, the engine would read the part before the
    // colon as a server name.
    const std::string colon = dir + "/stages:2";
    fs::create_directory(colon);
    fs::rename(dbPath, colon + "/" + db::kDatabaseFile);
    // Points the library at the directory the database was moved into. The connect below finds the
    // file there.
    setenv("QX_KEL_PATH", colon.c_str(), 1);
    auto& s = db::CnQXStages3::Instance();
    ASSERT_TRUE(s.ConnectToDatabase()) << LastError();
    int64_t pk = 0;
    db::SystemRow sys;
    sys.name = "COLON";
    ASSERT_TRUE(s.AddStage_BySystemTypeAndSpecificController("K-104", kIdn, sys, {{1, int64_t{5}}}, pk)) << LastError();
    // The removal takes the backup, which must land in the colon directory.
    ASSERT_TRUE(s.RemoveStage_BySystemId(1)) << LastError();
    EXPECT_TRUE(fs::exists(colon + "/" + db::kBackupFile));
    std::vector<std::string> report;
    EXPECT_TRUE(s.CheckIntegrity(report)) << (report.empty() ? "" : report.front());
    s.DisconnectFromDatabase();
    // Temporary names the library may create for the engine must all be gone from the parent
    // directory.
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".qxstages3-"), std::string::npos) << e.path();
    // Moved back, the file shows that both the store and the removal reached this local file.
    fs::rename(colon + "/" + db::kDatabaseFile, dbPath);
    EXPECT_EQ(Read("SELECT COUNT(*) FROM SYSTEMS WHERE SYSTEM_NAME = 'COLON';"), "1");
    EXPECT_EQ(Read("SELECT COUNT(*) FROM SYSTEMS WHERE SYSTEM_PK = 1;"), "0");
}

TEST_F(StageDbTest, NamesWithQuotesAndSemicolonsAreStoredAsGiven) {
    CreateFixture();
    auto& s = db::CnQXStages3::Instance();
    ASSERT_TRUE(s.ConnectToDatabase());
    // Names and texts built to break SQL assembled from strings. They must be stored and found
    // unchanged, which bound values make possible.
    const std::string names[] = {"X'); DROP TABLE SYSTEMS; --", "say \"hi\"; 'there'", "a'b"};
    const std::string text = "v'; DELETE FROM PAM_IDS; --";
    for (const std::string& name : names) {
        db::SystemRow sys;
        sys.name = name;
        sys.shortDescription = "d';x";
        int64_t pk = 0;
        ASSERT_TRUE(s.AddStage_BySystemTypeAndSpecificController("K-104", kIdn, sys, {{90, text}}, pk)) << name;
        int64_t found = 0;
        ASSERT_TRUE(s.GetSystemId("K-104", kIdn, name, found));
        EXPECT_EQ(found, pk);
        std::vector<db::StoredParameter> params;
        ASSERT_TRUE(s.GetStageParametersBySystemId(pk, params));
        ASSERT_EQ(params.size(), 1u);
        EXPECT_EQ(sql::AsText(params[0].value), text);
    }
    // the same name again is refused
    db::SystemRow again;
    again.name = names[0];
    int64_t pk = 0;
    EXPECT_FALSE(s.AddStage_BySystemTypeAndSpecificController("K-104", kIdn, again, {}, pk));
    EXPECT_EQ(s.GetLastErrorAndClear(), db::QXDB_SYSTEM_EXISTS);
    // 6 is the fixture's three systems plus the three added, and PAM_IDS still holds 8 rows, so no
    // embedded statement ran.
    EXPECT_EQ(Read("SELECT COUNT(*) FROM SYSTEMS;"), "6");
    EXPECT_EQ(Read("SELECT COUNT(*) FROM PAM_IDS;"), "8");
    // The quotes are doubled in this literal to match the exact name stored above.
    EXPECT_EQ(Read("SELECT COUNT(*) FROM SYSTEMS WHERE SYSTEM_NAME = 'X''); DROP TABLE SYSTEMS; --' AND "
                   "SHORT_DESCRIPTION = 'd'';x';"),
              "1");
}

// Removing a system also removes its parameters. A second removal of the same key fails with
// QXDB_STAGE_NOT_REMOVED.
TEST_F(StageDbTest, RemovingASystemTakesItsParametersAndLeavesABackup) {
    CreateFixture();
    auto& s = db::CnQXStages3::Instance();
    ASSERT_TRUE(s.ConnectToDatabase());
    ASSERT_TRUE(s.RemoveStage_BySystemId(1));
    EXPECT_FALSE(s.RemoveStage_BySystemId(1));
    EXPECT_EQ(s.GetLastErrorAndClear(), db::QXDB_STAGE_NOT_REMOVED);
    EXPECT_EQ(Read("SELECT COUNT(*) FROM PARAMETERS WHERE SYSTEM_FK = 1;"), "0");
    // the backup taken before the removal restores to a database that still has system 1
    const std::string fbk = dir + "/" + db::kBackupFile, restored = dir + "/restored.db";
    ASSERT_TRUE(fs::exists(fbk));
    // gbak -c builds a new database from the backup; timeout bounds the run at 60 seconds and 2>&1
    // keeps its output off the test's stderr.
    std::string cmd = "timeout 60 gbak -c -user SYSDBA " + fbk + " " + restored + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // The restored file still holds system 1's three values, so the backup was taken before the
    // removal.
    EXPECT_EQ(IsqlValue(restored, "SELECT COUNT(*) FROM PARAMETERS WHERE SYSTEM_FK = 1;"), "3");
}

TEST_F(StageDbTest, DefinitionsAndSystemsAreMaintained) {
    CreateFixture();
    auto& s = db::CnQXStages3::Instance();
    ASSERT_TRUE(s.ConnectToDatabase());
    db::ParameterInfo numerator;
    numerator.pamId = 0xE;
    numerator.name = "Numerator";
    numerator.dataType = db::DataType::Int;
    numerator.cclLevel = 1;
    int64_t pk = 0;
    ASSERT_TRUE(s.AddParameter(numerator, pk)) << LastError();
    // The key given to a definition added here is expected above 100000.
    EXPECT_GT(pk, 100000);
    db::DataType type{};
    ASSERT_TRUE(s.GetParameterDataType(0xE, type));
    EXPECT_EQ(type, db::DataType::Int);
    ASSERT_TRUE(s.UpdateParameterPriority(0xE, 9));
    // A definition is refused for removal while any system holds a value of it. Definition 90
    // further down is held by none and can go.
    EXPECT_FALSE(s.RemoveParameter(1));   // systems 1 and 2 hold values of it
    EXPECT_EQ(s.GetLastErrorAndClear(), db::QXDB_STAGE_NOT_REMOVED);
    // The values given become the system's whole set: system 1 held three and afterwards holds
    // exactly these two.
    ASSERT_TRUE(s.UpdateSystemParameters(1, {{2, int64_t{77}}, {0xE, int64_t{-3}}}));
    // One unknown definition fails the whole update, leaving the previous set in place.
    EXPECT_FALSE(s.UpdateSystemParameters(1, {{0x99, int64_t{1}}}));   // no such definition: nothing changes
    EXPECT_EQ(s.GetLastErrorAndClear(), db::QXDB_PARAMETER_DEFINITIONS_MISSING);
    std::vector<db::StoredParameter> params;
    ASSERT_TRUE(s.GetStageParametersBySystemId(1, params));
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(sql::AsInt(params[0].value), 77);
    EXPECT_EQ(params[1].info.name, "Numerator");
    // Definition 0xE is now held by system 1, so its removal is refused, like that of definition
    // 1.
    EXPECT_FALSE(s.RemoveParameter(0xE));
    s.GetLastErrorAndClear();
    ASSERT_TRUE(s.RemoveParameter(90));   // held by no system

    bool exists = false;
    ASSERT_TRUE(s.IsExistingSystem("K-104", kIdn, "STAGE-A", exists));
    EXPECT_TRUE(exists);
    ASSERT_TRUE(s.IsExistingSystem("K-104", kIdn, "NOPE", exists));
    EXPECT_FALSE(exists);
    EXPECT_EQ(s.GetLastErrorAndClear(), 0);
    std::vector<db::ControllerRow> controllers;
    ASSERT_TRUE(s.GetAvailableControllersByStageNameAndShortDescription("OTHER", "old firmware", controllers));
    ASSERT_EQ(controllers.size(), 1u);
    EXPECT_EQ(controllers[0].firmwareVersion, "3.1");
    std::vector<db::SystemRow> all;
    ASSERT_TRUE(s.GetAllAvailableStagesAndShortDescriptions(all));
    EXPECT_EQ(all.size(), 3u);
    db::SystemRow first;
    ASSERT_TRUE(s.GetSystem(1, first));
    EXPECT_EQ(first.description, "first stage");
    EXPECT_EQ(Read("SELECT PARAMETER_PRIORITY FROM PAM_IDS WHERE PAM_ID = 14;"), "9");
    EXPECT_EQ(Read("SELECT COUNT(*) FROM PAM_IDS WHERE PAM_ID = 90;"), "0");
    // no server database is configured: the local file stays as it is
    EXPECT_FALSE(s.MergeUpdateIfRecomended());
    std::string text;
    EXPECT_EQ(s.GetLastErrorAndClear(&text), db::QXDB_CONNECTION_FAILED);
    EXPECT_NE(text.find("Failed to get latest database from server. Local database remains unchanged.\n"),
              std::string::npos);
}

TEST_F(StageDbTest, DataAccessObjectsKeepEveryColumnAndUncommittedWorkIsRolledBack) {
    CreateFixture();
    auto conn = sql::Connection::Open(dbPath, sql::Settings::FromEnvironment());
    {
        // This transaction is never committed. Everything it does, including deleting system 1,
        // must be gone once it ends with the scope.
        auto tx = conn->Begin();
        // Adding 500 to the generator's next value keeps the test key clear of keys the generator
        // hands out. The type includes a quote to check that it is bound, not spliced into SQL.
        db::ControllerRow c{db::NextKey(*tx, db::Generator::ControllerUserPk) + 500, "1.2.3", "K-9'9", 1, 3};
        db::CnControllerDAO::Insert(*tx, c);
        auto got = db::CnControllerDAO::Get(*tx, c.pk);
        ASSERT_TRUE(got);
        EXPECT_EQ(std::tie(got->firmwareVersion, got->type, got->qxstages2Import, got->numDigitsFirmwareVersion),
                  std::tie(c.firmwareVersion, c.type, c.qxstages2Import, c.numDigitsFirmwareVersion));
        c.firmwareVersion = "1.2.4";
        db::CnControllerDAO::Update(*tx, c);
        EXPECT_EQ(db::CnControllerDAO::Get(*tx, c.pk)->firmwareVersion, "1.2.4");
        db::CnControllerDAO::Delete(*tx, c.pk);
        EXPECT_FALSE(db::CnControllerDAO::Get(*tx, c.pk));

        db::CnVersionDAO::Insert(*tx, db::CnVersion(2, 0, 0, 1), "comment; with 'quotes'", "A B", "me");
        EXPECT_EQ(db::CnVersionDAO::GetVersion(*tx), db::CnVersion(2, 0, 0, 1));
        EXPECT_EQ(sql::AsText(tx->Run("SELECT COMMENT FROM \"VERSION\" WHERE MAJOR_RELEASE = ?", {int64_t{2}}).at(0).at(0)),
                  "comment; with 'quotes'");
        db::CnVersionDAO::DeleteAllAdditionalVersionInformation(*tx);
        EXPECT_EQ(sql::AsInt(tx->Run("SELECT COUNT(*) FROM \"VERSION\" WHERE COMMENT IS NOT NULL OR USER_NAME IS NOT NULL")
                                 .at(0).at(0)),
                  0);
        // The identifier is stored scrambled and must read back as the original after
        // unscrambling.
        db::CnSystemDAO::SetInternalIdentifier(*tx, 1, db::ScrambleString("SN 42"));
        EXPECT_EQ(db::UnScrambleString(db::CnSystemDAO::Get(*tx, 1)->internalIdentifier), "SN 42");
        // The system's parameters are deleted before the system itself.
        db::CnParameterDAO::DeleteBySystem(*tx, 1);
        db::CnSystemDAO::Delete(*tx, 1);

        // a statement prepared once runs with each set of values; a wrong count is refused
        auto count = tx->Prepare("SELECT COUNT(*) FROM SYSTEMS WHERE CONTROLLER_FK = ?");
        // Controllers 1 and 2 each own one system, and one prepared statement answers for both
        // values.
        EXPECT_EQ(sql::AsInt(count->Run({int64_t{1}}).at(0).at(0)), 1);
        EXPECT_EQ(sql::AsInt(count->Run({int64_t{2}}).at(0).at(0)), 1);
        // A call with fewer bound values than placeholders throws, rather than running.
        EXPECT_THROW(count->Run({}), sql::Error);
        try {
            tx->Run("SELECT NO_SUCH_COLUMN FROM SYSTEMS");
            ADD_FAILURE() << "no error";
        } catch (const sql::Error& e) {
            // An SQL error carries the engine's nonzero code. LostFile is false because the file
            // is still there, unlike the deleted-file case.
            EXPECT_NE(e.EngineCode(), 0);
            EXPECT_FALSE(e.LostFile());
        }
        count.reset();

        // text comes as stored: only the padding of CHAR(n) goes; a value too long for a
        // statement is refused, not cut to its length modulo 65,536
        auto texts = tx->Run("SELECT CAST(? AS VARCHAR(8)), CAST(? AS CHAR(8)) FROM RDB$DATABASE",
                             {std::string(" a b  "), std::string(" a b")});
        // VARCHAR keeps leading and trailing spaces. CHAR(8) pads " a b" to eight characters and
        // only that padding is removed on reading.
        EXPECT_EQ(sql::AsText(texts.at(0).at(0)), " a b  ");
        EXPECT_EQ(sql::AsText(texts.at(0).at(1)), " a b");
        // 65,539 characters is 3 modulo 65,536. Cut to that length it would become a 3-character
        // value, so the statement must throw instead.
        EXPECT_THROW(tx->Run("SELECT COUNT(*) FROM SYSTEMS WHERE SYSTEM_NAME = ?", {std::string(65536 + 3, 'x')}),
                     sql::Error);
    }   // not committed: everything above is rolled back
    auto tx = conn->Begin();
    // The rolled-back work left the fixture's version and its three systems and three controllers
    // in place.
    EXPECT_EQ(db::CnVersionDAO::GetVersion(*tx), db::CnVersion(1, 2, 3, 4));
    EXPECT_EQ(db::CnSystemDAO::GetAll(*tx).size(), 3u);
    EXPECT_EQ(db::CnControllerDAO::GetAll(*tx).size(), 3u);
    tx->Commit();
    EXPECT_FALSE(tx->IsActive());
    conn->Close();
}

// Overwrites the record index and records of the first data page of a user table.
void DamageFirstUserDataPage(const std::string& path) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    unsigned char header[24] = {};
    f.read(reinterpret_cast<char*>(header), sizeof header);
    // Bytes 16 and 17 of the header hold the page size, low byte first. Anything under 1024 means
    // the header was not read as expected.
    const size_t pageSize = header[16] | (header[17] << 8);
    ASSERT_GE(pageSize, 1024u);
    std::vector<char> page(pageSize);
    // Pages are visited from the first one after the header until a read runs past the end of the
    // file. The cap only bounds the loop.
    for (size_t n = 1; n < 100000; ++n) {
        f.seekg(static_cast<std::streamoff>(n * pageSize));
        if (!f.read(page.data(), static_cast<std::streamsize>(pageSize))) break;
        // The table number of the page is read low byte first from bytes 20 and 21, like the page
        // size.
        const unsigned relation = static_cast<unsigned char>(page[20]) | (static_cast<unsigned char>(page[21]) << 8);
        if (page[0] == 5 && relation >= 128) {   // a data page of a user table
            // The first 24 bytes of the page stay as they were, so the page still looks like a
            // data page while its contents are overwritten.
            std::fill(page.begin() + 24, page.end(), '\xAB');   // record index and records
            f.seekp(static_cast<std::streamoff>(n * pageSize));
            f.write(page.data(), static_cast<std::streamsize>(pageSize));
            return;
        }
    }
    // Reached only when the file has no user data page.
    FAIL() << "no data page found";
}

TEST_F(StageDbTest, DamagedFilesAreReportedByTheIntegrityCheck) {
    struct Case {
        const char* what;
        void (*damage)(const std::string&);
    };
    const Case cases[] = {
        {"data page", DamageFirstUserDataPage},
        {"header page", [](const std::string& p) {
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             f.write(std::string(1024, 'U').data(), 1024);
         }},
    };
    auto& s = db::CnQXStages3::Instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s.DisconnectFromDatabase();
        fs::remove(dbPath);
        CreateFixture();
        std::vector<std::string> report;
        // Each fixture must pass the check before it is damaged, so a failure afterwards comes
        // from the damage.
        ASSERT_TRUE(s.CheckIntegrity(report)) << (report.empty() ? "" : report.front());
        c.damage(dbPath);
        report.clear();
        EXPECT_FALSE(s.CheckIntegrity(report));
        // The report names at least one finding and ends with the installation message.
        ASSERT_GE(report.size(), 2u);
        EXPECT_EQ(report.back().rfind("Installation failed. Your parameter database may be corrupted. Please contact ", 0),
                  0u);
        s.GetLastErrorAndClear();
    }
}

TEST_F(StageDbTest, IntegrityCheckFindsMissingColumnsAndChangesMadeBehindTheLibrary) {
    CreateFixture();
    auto& s = db::CnQXStages3::Instance();
    ASSERT_TRUE(s.ConnectToDatabase());
    std::vector<std::string> report;
    EXPECT_TRUE(s.CheckIntegrity(report));
    // SetHash stores a hash of the content. Right after, the stored and recomputed hashes agree
    // and are nonzero, and the check still passes.
    ASSERT_TRUE(s.SetHash()) << LastError();
    int64_t stored = 0, current = 0;
    ASSERT_TRUE(s.GetHash(stored, current));
    EXPECT_NE(stored, 0);
    EXPECT_EQ(stored, current);
    EXPECT_TRUE(s.CheckIntegrity(report));
    s.DisconnectFromDatabase();
    // A value is changed and a column dropped outside the library. The check must then fail and
    // name the missing column.
    Isql("UPDATE PARAMETERS SET VALUE_FLOAT64 = 13.5 WHERE PARAMETER_ID = 2;\n"
         "ALTER TABLE PAM_IDS DROP PARAMETER_PRIORITY;\nCOMMIT;\n",
         dbPath);
    ASSERT_TRUE(s.ConnectToDatabase());
    report.clear();
    EXPECT_FALSE(s.CheckIntegrity(report));
    const std::string all = [&] { std::string t; for (auto& l : report) t += l + "\n"; return t; }();
    EXPECT_NE(all.find("table PAM_IDS lacks column PARAMETER_PRIORITY"), std::string::npos) << all;
    s.GetLastErrorAndClear();
}

TEST(StageDbParts, FirmwareVersionsScrambledTextAndParameterLines) {
    struct Fw {
        const char* text;
        bool valid;
        std::vector<long> fields;
    };
    // Firmware parsing uses the last comma-separated field and ignores surrounding white space and
    // a leading V, so " V2.040 \n" gives 2 and 40. An empty text, an empty field, a trailing dot,
    // or a non-digit makes it invalid.
    for (const Fw& f : {Fw{"QX,K-104,1,3.2.1", true, {3, 2, 1}}, Fw{" V2.040 \n", true, {2, 40}},
                        Fw{"1", true, {1}}, Fw{"1.", false, {}}, Fw{"a.b", false, {}}, Fw{"", false, {}},
                        Fw{"QX,K,1,", false, {}}, Fw{"1..2", false, {}}}) {
        auto v = db::CnFirmwareVersion::Parse(f.text);
        EXPECT_EQ(v.has_value(), f.valid) << f.text;
        if (v) {
            EXPECT_EQ(v->Fields(), f.fields) << f.text;
        }
    }
    auto a = *db::CnFirmwareVersion::Parse("3.2.1"), b = *db::CnFirmwareVersion::Parse("3.2");
    // Only the first n fields are compared. 3.2.1 matches 3.2 on two fields, but on three fields
    // 3.2 has no third to match.
    EXPECT_TRUE(a.Matches(b, 2));
    EXPECT_FALSE(a.Matches(b, 3));

    const std::string plain = "SN 0123456789 abc-XYZ_./:";
    // Scrambling keeps the length and is undone by UnScrambleString, while '#' passes through
    // unchanged.
    std::string scrambled = db::ScrambleString(plain);
    EXPECT_NE(scrambled, plain);
    EXPECT_EQ(scrambled.size(), plain.size());
    EXPECT_EQ(db::UnScrambleString(scrambled), plain);
    EXPECT_EQ(db::UnScrambleString(db::ScrambleString("a#b")).size(), 3u);   // '#' stays as it is
    EXPECT_EQ(db::ScrambleString("#"), "#");

    std::vector<std::string> bad;
    // Each line is a hex id with '=', then tab-separated command level, a field, the data type,
    // the group and the name. Of the six lines, the '#' category line is skipped without being
    // reported. DOUBLE and an id too wide for the field go to `bad`.
    auto params = db::ParseHpaAnswer("#HPA_CATEGORY\tServo\tENABLED \n"
                                     "0x1=\t0\t3\tINT\tServo\tP-Term \n"
                                     "0x0E000200=\t1\t3\tFLOAT\tSystem\tServo Update Time \n"
                                     "0x3C=\t0\t3\tCHAR\t\tStage Name \n"
                                     "0x5=\t0\t3\tDOUBLE\tX\tY \n"
                                     "0xFFFFFFFFFFFFFFFFFFFF=\t0\t3\tINT\tX\tY\n",
                                     &bad);
    ASSERT_EQ(params.size(), 3u);
    EXPECT_EQ(params[1].pamId, 0x0E000200);
    EXPECT_EQ(params[1].commandLevel, 1);
    EXPECT_EQ(params[1].dataType, db::DataType::Float);
    // The trailing space of the name is removed.
    EXPECT_EQ(params[1].name, "Servo Update Time");
    // An empty group is accepted as empty text.
    EXPECT_EQ(params[2].group, "");
    EXPECT_EQ(bad.size(), 2u);
}

} // namespace
