// Stored systems written to a simulated controller through the stage configurator, which
// drives the controller through the library's exports found in this program with dlsym:
// the strategy's commands on the simulator's wire record, command level and servo raised
// and restored (also when a write fails), saving, a reboot with the reconnect attempts, the
// checker's report; and the command client's own rules (undefined functions, daisy-chain
// lock, filtered errors, multi-line answers).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "QX_KEL2_DLL.h"
#include "StageDbFixture.h"
#include "commands/QxKel2Functions.h"
#include "commands/client/KELCommands.h"
#include "logging/QXLogger.h"
#include "support/KelSim.h"

using namespace stagedb_test;
namespace kc = QX::KelCommands;

namespace {

// Definitions and values the fixture lacks: a parameter that needs command level 1 and a
// stored system of the second model.
const char* const kExtraRows =
    "INSERT INTO PAM_IDS VALUES (9, 14, 'Numerator Of The Counts-Per-Physical-Unit Factor', 'Stage', '', 1, 1, 9);\n"
    "INSERT INTO PARAMETERS VALUES (5, 1, NULL, 14, 20000, NULL, NULL);\n"
    "INSERT INTO SYSTEMS VALUES (4, 'PIEZO-P', 'piezo', 3, NULL, 1, NULL);\n"
    "INSERT INTO PARAMETERS VALUES (10, 4, NULL, 1, 77, NULL, NULL);\n"
    "INSERT INTO PARAMETERS VALUES (11, 4, NULL, 60, NULL, NULL, 'PZ-STAGE');\n"
    "COMMIT;\n";

class StageConfiguration : public StageDbTest {
protected:
    void SetUp() override {
        StageDbTest::SetUp();
        CreateFixture();
        Isql(kExtraRows, dbPath);
        logFile = dir + "/trace.log";
        const std::string conf = dir + "/logger.conf";
        std::ofstream(conf) << "EnableLogger=1\nLogMode=File\nLogfile=" << logFile
                            << "\nPriority=DEBUG\nFileAppend=0\nFlushFile=1\nLogPatternMessage=1\n";
        QXLogger::Instance().ResetForTesting();
        ASSERT_TRUE(QXLogger::Instance().LoadConfiguration(conf.c_str()));
    }
    void TearDown() override {
        if (id >= 0) QX_CloseConnection(id);
        QXLogger::Instance().ResetForTesting();
        sim.reset();
        StageDbTest::TearDown();
    }
    void Start(std::vector<std::string> args) {
        sim = std::make_unique<kelsim_test::KelSim>(std::move(args));
        id = QX_ConnectTCPIP("127.0.0.1", sim->Port());
        ASSERT_GE(id, 0);
        sim->Control("TAKE? *");
    }
    // The lines the simulator received since the last call whose command is one of `words`.
    std::vector<std::string> Wire(const std::set<std::string>& words) {
        std::istringstream in(sim->Control("TAKE? *"));
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line)) {
            line = line.substr(line.find(' ') + 1);
            if (words.count(line.substr(0, line.find(' ')))) out.push_back(line);
        }
        return out;
    }
    std::string Log() { return ReadFile(logFile); }
    std::string Warnings() const { return warnings; }

    std::unique_ptr<kelsim_test::KelSim> sim;
    std::string logFile;
    int id = -1;
    char warnings[4096] = {};
};

const std::set<std::string> kFlowWords = {"CCL", "SVO", "SPA", "SEP", "WPA", "RBT"};

TEST_F(StageConfiguration, StoredSystemWrittenAndSavedWithLevelAndServoRestored) {
    Start({"--preset", "k104"});
    ASSERT_TRUE(QX_WriteConfigurationFromDatabaseToControllerAndSave(id, "2", "STAGE-A", warnings, sizeof warnings))
        << QX_GetError(id) << "\n" << warnings;
    // the level-1 parameter raises the level; the servo was on; K-104 saves with WPA 347
    const std::vector<std::string> expected = {"CCL 1 QTRLEVEL", "SVO 2 0",          "SPA 2 1 150", "SPA 2 10 12.5",
                                               "SPA 2 14 20000", "SPA 2 60 STAGE-A", "WPA 347",     "SVO 2 1",
                                               "CCL 0 "};
    EXPECT_EQ(Wire(kFlowWords), expected);
    const unsigned ids[] = {0x1, 0xE};
    long long values[2] = {};
    ASSERT_TRUE(QX_qSEP_int64(id, "2 2", ids, values));   // saved: the power-on values
    EXPECT_EQ(values[0], 150);
    EXPECT_EQ(values[1], 20000);
    int level = -1;
    BOOL servo = FALSE;
    ASSERT_TRUE(QX_qCCL(id, &level));
    ASSERT_TRUE(QX_qSVO(id, "2", &servo));
    EXPECT_EQ(level, 0);
    EXPECT_EQ(servo, TRUE);
    // the controller parameters the system does not set are listed; the access word is never logged
    EXPECT_NE(std::string(warnings).find("do not exist in stage database"), std::string::npos) << warnings;
    const std::string log = Log();
    EXPECT_NE(log.find("CnSetParameterViaSPAAndSaveWithWPA347"), std::string::npos);
    EXPECT_EQ(log.find("QTRLEVEL"), std::string::npos);

    // writing without saving: SPA only, servo handled, no save
    ASSERT_TRUE(QX_WriteConfigurationFromDatabaseToController(id, "3", "STAGE-A", warnings, sizeof warnings));
    const std::vector<std::string> plain = {"CCL 1 QTRLEVEL", "SVO 3 0",          "SPA 3 1 150", "SPA 3 10 12.5",
                                            "SPA 3 14 20000", "SPA 3 60 STAGE-A", "SVO 3 1",     "CCL 0 "};
    EXPECT_EQ(Wire(kFlowWords), plain);
}

TEST_F(StageConfiguration, DataTypeDisagreementIsReportedAndNotWritten) {
    Isql("UPDATE PAM_IDS SET DATA_TYPE = 2 WHERE PAM_ID = 2;\n"
         "INSERT INTO PARAMETERS VALUES (6, 1, NULL, 2, NULL, 5.5, NULL);\nCOMMIT;\n",
         dbPath);
    Start({"--preset", "k104"});
    EXPECT_FALSE(QX_WriteConfigurationFromDatabaseToController(id, "1", "STAGE-A", warnings, sizeof warnings));
    EXPECT_EQ(QX_GetError(id), -10007);
    EXPECT_NE(std::string(warnings).find("PARAMETER 0x2\n+++ HPA-Value: INT\n+++ DB-Value: FLOAT\n"
                                         "INCONSISTENCY in data type!\n"
                                         "------------------------------------------------\n"),
              std::string::npos)
        << warnings;
    const std::vector<std::string> wire = Wire({"SPA"});
    EXPECT_EQ(wire.size(), 4u);   // the others are written
    for (const std::string& l : wire) EXPECT_NE(l.rfind("SPA 1 2 ", 0), 0u) << l;
}

TEST_F(StageConfiguration, ControllerWithoutServoCommandsIsConfiguredWithoutServoHandling) {
    Start({"--preset", "k104", "--without", "SVO", "--without", "SVO?"});
    ASSERT_TRUE(QX_WriteConfigurationFromDatabaseToController(id, "1", "STAGE-A", warnings, sizeof warnings))
        << QX_GetError(id) << "\n" << warnings;
    const std::vector<std::string> wire = Wire({"SVO", "SVO?", "SPA"});
    EXPECT_EQ(wire.size(), 4u);
    for (const std::string& l : wire) EXPECT_EQ(l.rfind("SPA ", 0), 0u) << l;
    EXPECT_NE(Log().find("CnHandleServoState::CheckIfControllerHasSVO (): Controller does not support qSVO or SVO"),
              std::string::npos);
}

TEST_F(StageConfiguration, ParameterRejectedMidwayRestoresServoAndLevelAndReportsTheError) {
    Start({"--preset", "k104", "--refuse-param", "0x3C"});
    EXPECT_FALSE(QX_WriteConfigurationFromDatabaseToControllerAndSave(id, "1", "STAGE-A", warnings, sizeof warnings));
    EXPECT_EQ(QX_GetError(id), 17);
    const std::vector<std::string> expected = {"CCL 1 QTRLEVEL",   "SVO 1 0", "SPA 1 1 150", "SPA 1 10 12.5",
                                               "SPA 1 14 20000",   "SPA 1 60 STAGE-A", "SVO 1 1", "CCL 0 "};
    EXPECT_EQ(Wire(kFlowWords), expected);   // nothing after the refusal, nothing saved
    EXPECT_NE(std::string(warnings).find("could not be set correctly on the controller due to the following "
                                         "errors:\n1 0x3C\tStage Name: error 17\n"),
              std::string::npos)
        << warnings;
    EXPECT_NE(Log().find("ERROR:  17 = "), std::string::npos);
}

// Every stored value is checked before anything is sent: a damaged row is never written as a
// made-up value, a text never as several arguments (the command language has no quoting, so
// "X 2 16777472 999" would set a parameter of axis 2).
TEST_F(StageConfiguration, StoredValuesNotOneValueOfTheirTypeAreRefusedBeforeAnythingIsSent) {
    // keys: 1 = 0x1 INT 150, 2 = 0xA FLOAT 12.5, 3 = 0x3C CHAR 'STAGE-A' of STAGE-A
    const char* const dropReferences =
        "SET TERM ^;\nEXECUTE BLOCK AS DECLARE c VARCHAR(63); BEGIN FOR SELECT TRIM(RDB$CONSTRAINT_NAME) FROM "
        "RDB$RELATION_CONSTRAINTS WHERE RDB$RELATION_NAME = 'PARAMETERS' AND RDB$CONSTRAINT_TYPE = 'FOREIGN KEY' "
        "INTO :c DO EXECUTE STATEMENT 'ALTER TABLE PARAMETERS DROP CONSTRAINT ' || c; END^\nSET TERM ;^\nCOMMIT;\n";
    struct Case {
        const char* what;
        std::string rows;
        const char* named;
        int error;
    };
    const Case cases[] = {
        {"text of several arguments", "UPDATE PARAMETERS SET VALUE_STRING = 'X 2 16777472 999' WHERE PARAMETER_ID = 3;",
         "0x3C\tStage Name: \"X 2 16777472 999\"", -1015},
        {"text with a tab", "UPDATE PARAMETERS SET VALUE_STRING = 'A' || ASCII_CHAR(9) || 'B' WHERE PARAMETER_ID = 3;",
         "0x3C\tStage Name", -1015},
        {"empty text", "UPDATE PARAMETERS SET VALUE_STRING = '' WHERE PARAMETER_ID = 3;", "0x3C\tStage Name", -1015},
        {"null", "UPDATE PARAMETERS SET VALUE_INT64 = NULL WHERE PARAMETER_ID = 1;", "0x1\tP-Term: INT expected",
         -10004},
        {"integer kept as text", "UPDATE PARAMETERS SET VALUE_INT64 = NULL, VALUE_STRING = '150' WHERE PARAMETER_ID = 1;",
         "0x1\tP-Term: INT expected, stored a text", -10004},
        {"integer kept as float",
         "UPDATE PARAMETERS SET VALUE_INT64 = NULL, VALUE_FLOAT64 = -7.9 WHERE PARAMETER_ID = 1;",
         "0x1\tP-Term: INT expected, stored a floating-point number", -10004},
        {"float kept as integer", "UPDATE PARAMETERS SET VALUE_FLOAT64 = NULL, VALUE_INT64 = -7 WHERE PARAMETER_ID = 2;",
         "0xA\tMaximum Closed-Loop Velocity: FLOAT expected, stored an integer", -10004},
        {"two columns set", "UPDATE PARAMETERS SET VALUE_FLOAT64 = 1.5 WHERE PARAMETER_ID = 1;", "0x1\tP-Term",
         -10004},
        {"no definition", std::string(dropReferences) + "INSERT INTO PARAMETERS VALUES (7, 1, NULL, 15, 1, NULL, NULL);",
         "0xF", -10015},
    };
    Start({"--preset", "k104"});
    bool save = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        db::CnQXStages3::Instance().DisconnectFromDatabase();
        fs::remove(dbPath);
        CreateFixture();
        Isql(std::string(kExtraRows) + c.rows + "\nCOMMIT;\n", dbPath);
        save = !save;
        const BOOL ok = save ? QX_WriteConfigurationFromDatabaseToControllerAndSave(id, "1", "STAGE-A", warnings,
                                                                                     sizeof warnings)
                             : QX_WriteConfigurationFromDatabaseToController(id, "1", "STAGE-A", warnings,
                                                                             sizeof warnings);
        EXPECT_FALSE(ok);
        EXPECT_EQ(QX_GetError(id), c.error);
        EXPECT_NE(Warnings().find(c.named), std::string::npos) << Warnings();
        EXPECT_NE(Warnings().find("No parameters were set.\n"), std::string::npos) << Warnings();
        EXPECT_EQ(Wire(kFlowWords), std::vector<std::string>());
    }
}

// Non-volatile memory is never left half written: the controller refuses the third of five
// values; the two already written get their former values back, and the report says which
// were written back and which could not be (P-Term refused again when restored).
TEST_F(StageConfiguration, RefusedNonVolatileWriteRestoresTheValuesWrittenBefore) {
    Isql("INSERT INTO PARAMETERS VALUES (12, 4, NULL, 2, 22, NULL, NULL);\n"
         "INSERT INTO PARAMETERS VALUES (13, 4, NULL, 3, 33, NULL, NULL);\n"
         "INSERT INTO PARAMETERS VALUES (14, 4, NULL, 10, NULL, 5.5, NULL);\nCOMMIT;\n",
         dbPath);
    struct Case {
        std::vector<std::string> refusal;
        bool pTermRestored;
    };
    const Case cases[] = {{{"--refuse-param", "0x3"}, true},
                          {{"--refuse-param", "0x3", "--refuse-param-after", "0x1", "1"}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pTermRestored ? "every value restored" : "P-Term not restored");
        if (id >= 0) QX_CloseConnection(id);
        std::vector<std::string> args = {"--preset", "k102", "--rbt-delay", "0"};
        args.insert(args.end(), c.refusal.begin(), c.refusal.end());
        Start(args);
        const unsigned ints[] = {0x1, 0x2, 0x3};
        long long before[3] = {}, after[3] = {};
        ASSERT_TRUE(QX_qSEP_int64(id, "1 1 1", ints, before));
        sim->Control("TAKE? *");
        EXPECT_FALSE(
            QX_WriteConfigurationFromDatabaseToControllerAndSave(id, "1", "PIEZO-P", warnings, sizeof warnings));
        EXPECT_EQ(QX_GetError(id), 17);
        const std::vector<std::string> writes = {"SEP 347 1 1 77", "SEP 347 1 2 22", "SEP 347 1 3 33",
                                                 "SEP 347 1 2 " + std::to_string(before[1]),
                                                 "SEP 347 1 1 " + std::to_string(before[0])};
        EXPECT_EQ(Wire({"SEP", "RBT", "WPA"}), writes);
        ASSERT_TRUE(QX_qSEP_int64(id, "1 1 1", ints, after));
        EXPECT_EQ(after[0], c.pTermRestored ? before[0] : 77);
        EXPECT_EQ(after[1], before[1]);
        EXPECT_EQ(after[2], before[2]);
        const std::string w = Warnings();
        EXPECT_NE(w.find("due to the following errors:\n1 0x3\tD-Term: error 17\n"), std::string::npos) << w;
        const std::string restored = c.pTermRestored ? "1 0x2\tI-Term\n1 0x1\tP-Term\n" : "1 0x2\tI-Term\n";
        EXPECT_NE(w.find("their former values were written back:\n" + restored), std::string::npos) << w;
        EXPECT_EQ(w.find("could NOT be written back:\n1 0x1\tP-Term: error 17\n") != std::string::npos,
                  !c.pTermRestored)
            << w;
    }
}

// The controller is back only for the third attempt: the simulator refuses connections until
// the log shows the second attempt failed.
TEST_F(StageConfiguration, SepWithRebootReconnectsAtTheThirdAttempt) {
    Start({"--preset", "k102", "--rbt-delay", "0"});
    sim->Control("REFUSE ON");
    std::atomic<bool> done{false};
    std::thread opener([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done && std::chrono::steady_clock::now() < end) {
            if (Log().find("TryToOpenInterface: try 2 failed") != std::string::npos) {
                sim->Control("REFUSE OFF");
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const BOOL ok = QX_WriteConfigurationFromDatabaseToControllerAndSave(id, "1", "PIEZO-P", warnings, sizeof warnings);
    done = true;
    opener.join();
    ASSERT_TRUE(ok) << QX_GetError(id) << "\n" << warnings;
    const std::string log = Log();
    for (const char* line : {"try: 1", "try: 2", "try: 3"})
        EXPECT_NE(log.find(std::string("CnReconnectControllerAfterReboot::TryToOpenInterface: ") + line),
                  std::string::npos)
            << line;
    EXPECT_EQ(log.find("TryToOpenInterface: try: 4"), std::string::npos);
    EXPECT_NE(log.find("CnSetParameterViaSEPWithReboot"), std::string::npos);
    // written to non-volatile memory, survived the reboot, servo back on
    const unsigned ids[] = {0x1};
    long long p = 0;
    ASSERT_TRUE(QX_qSPA_int64(id, "1", ids, &p));
    EXPECT_EQ(p, 77);
    BOOL servo = FALSE;
    ASSERT_TRUE(QX_qSVO(id, "1", &servo));
    EXPECT_EQ(servo, TRUE);
}

// The link drops with the reboot, as it must; the controller is back at once or after a
// second (reopen attempts fail meanwhile). Either way the values are in non-volatile memory,
// the link is back, servo and command level are as before: the call succeeds. Without a
// trace, as programs run: what the call does must not hang on what is logged.
TEST_F(StageConfiguration, SepWithRebootSucceedsWhenTheControllerComesBackLateOrAtOnce) {
    QXLogger::Instance().ResetForTesting();
    for (const char* delay : {"0", "1000"}) {
        SCOPED_TRACE(std::string("back after ") + delay + " ms");
        Start({"--preset", "k102", "--rbt-delay", delay});
        int levelBefore = -1;
        ASSERT_TRUE(QX_qCCL(id, &levelBefore)) << QX_GetError(id);
        const BOOL ok =
            QX_WriteConfigurationFromDatabaseToControllerAndSave(id, "1", "PIEZO-P", warnings, sizeof warnings);
        EXPECT_TRUE(ok) << QX_GetError(id) << "\n" << warnings;
        EXPECT_EQ(QX_GetError(id), 0);
        EXPECT_TRUE(QX_IsConnected(id));
        EXPECT_EQ(Wire({"RBT"}), std::vector<std::string>{"RBT"});
        const unsigned ids[] = {0x1};
        long long p = 0;
        EXPECT_TRUE(QX_qSPA_int64(id, "1", ids, &p)) << QX_GetError(id);
        EXPECT_EQ(p, 77);
        BOOL servo = FALSE;
        EXPECT_TRUE(QX_qSVO(id, "1", &servo)) << QX_GetError(id);
        EXPECT_EQ(servo, TRUE);
        int level = -1;
        EXPECT_TRUE(QX_qCCL(id, &level)) << QX_GetError(id);
        EXPECT_EQ(level, levelBefore);
        QX_CloseConnection(id);
        id = -1;
    }
}

// ---------------------------------------------------------------- stage assignment of the hexapod

// The hexapod's controller row (type from the identification's model field, firmware 1.4)
// with one stored system.
const char* const kHexapodRows =
    "INSERT INTO CONTROLLERS VALUES (4, '1.4', 'K-HEX', NULL, 2);\n"
    "INSERT INTO SYSTEMS VALUES (5, 'HEX-STAGE', 'hexapod strut', 4, NULL, 1, NULL);\n"
    "INSERT INTO PARAMETERS VALUES (20, 5, NULL, 1, 33, NULL, NULL);\n"
    "INSERT INTO PARAMETERS VALUES (21, 5, NULL, 60, NULL, NULL, 'HEX-STAGE');\n"
    "COMMIT;\n";

TEST_F(StageConfiguration, HexapodCstWritesTheStoredSystemAndSavesIt) {
    Isql(kHexapodRows, dbPath);
    Start({"--preset", "hexapod"});
    ASSERT_TRUE(QX_CST(id, "Y", "HEX-STAGE")) << QX_GetError(id);
    const std::vector<std::string> expected = {"SVO Y 0", "SPA Y 1 33", "SPA Y 60 HEX-STAGE", "WPA 347", "SVO Y 1"};
    EXPECT_EQ(Wire(kFlowWords), expected);
    char buf[256] = {};
    ASSERT_TRUE(QX_qCST(id, "Y", buf, sizeof buf));
    EXPECT_STREQ(buf, "HEX-STAGE\n");
    ASSERT_TRUE(QX_qVST(id, buf, sizeof buf)) << QX_GetError(id);
    EXPECT_STREQ(buf, "HEX-STAGE\n");
    ASSERT_TRUE(QX_GetAvailableControllerConfigurationsFromDatabase(id, buf, sizeof buf)) << QX_GetError(id);
    EXPECT_STREQ(buf, "HEX-STAGE\thexapod strut\t1\n");

    // refused before anything is sent: a name the database lacks, unpaired arguments
    struct Case {
        const char* axes;
        const char* names;
        int error;
    } cases[] = {{"Y", "NO-SUCH-STAGE", -10001}, {"X Y", "HEX-STAGE", -1015}, {"", "", -1015}};
    for (const Case& c : cases) {
        EXPECT_FALSE(QX_CST(id, c.axes, c.names)) << c.axes;
        EXPECT_EQ(QX_GetError(id), c.error) << c.axes;
    }
    EXPECT_EQ(Wire(kFlowWords), std::vector<std::string>());
    EXPECT_EQ(Wire({"CST"}), std::vector<std::string>());
}

// Without a database that knows the controller, "CST" and "VST?" go to the controller
// itself (the simulator knows neither): the controller's refusal is the error, nothing is saved.
TEST_F(StageConfiguration, HexapodFallsBackToTheControllersOwnCommands) {
    for (bool withDatabase : {false, true}) {
        SCOPED_TRACE(withDatabase ? "database without the controller" : "no database");
        if (!withDatabase) fs::remove(dbPath);
        else CreateFixture();
        const size_t logStart = Log().size();
        Start({"--preset", "hexapod"});
        EXPECT_FALSE(QX_CST(id, "X", "HEX-STAGE"));
        EXPECT_EQ(QX_GetError(id), 2);
        EXPECT_EQ(Wire({"CST", "WPA", "SPA"}), std::vector<std::string>({"CST X HEX-STAGE"}));
        char buf[256] = {};
        QX_SetTimeout(id, 1000);   // the simulator leaves an unknown query unanswered
        EXPECT_FALSE(QX_qVST(id, buf, sizeof buf));
        EXPECT_EQ(QX_GetError(id), 2) << "the controller's own error for the unanswered query";
        const std::string log = Log().substr(logStart);
        for (const char* line : {"DataBaseNotAvailableRunCST() - No connection to database",
                                 "DataBaseNotAvailableRunCST() - CST failed",
                                 "DataBaseNotAvailableRunqVST() - qVST not supported"})
            EXPECT_NE(log.find(std::string("CHexapodKel2Controller_0_000 - FUNCTION ") + line), std::string::npos)
                << line;
        QX_CloseConnection(id);
        id = -1;
    }
}

// A stage database that is there but cannot be used now (another process holds it, a damaged
// table) gives its error: the controller's own stage assignment and its save would bypass
// what is stored.
TEST_F(StageConfiguration, HexapodWithADatabaseThatCannotBeUsedGivesTheErrorAndSavesNothing) {
    Isql(kHexapodRows, dbPath);
    Start({"--preset", "hexapod"});
    db::CnQXStages3::Instance().DisconnectFromDatabase();
    {
        SCOPED_TRACE("held by another process");
        DatabaseHolder holder(dbPath);
        ASSERT_TRUE(holder.Holding()) << holder.Output();
        EXPECT_FALSE(QX_CST(id, "Y", "HEX-STAGE"));
        EXPECT_EQ(QX_GetError(id), -10002);
        char buf[256] = {};
        EXPECT_FALSE(QX_qVST(id, buf, sizeof buf));
        EXPECT_EQ(QX_GetError(id), -10002);
        EXPECT_EQ(Wire({"CST", "VST?", "WPA", "SPA", "SEP"}), std::vector<std::string>());
    }
    ASSERT_TRUE(QX_CST(id, "Y", "HEX-STAGE")) << QX_GetError(id);
    EXPECT_EQ(Wire({"CST", "WPA"}), std::vector<std::string>({"WPA 347"}));
    {
        SCOPED_TRACE("controllers table damaged");
        db::CnQXStages3::Instance().DisconnectFromDatabase();
        Isql("ALTER TABLE CONTROLLERS ALTER FIRMWARE_VERSION TO FW;\nCOMMIT;\n", dbPath);
        EXPECT_FALSE(QX_CST(id, "Y", "HEX-STAGE"));
        EXPECT_EQ(QX_GetError(id), -10004);
        EXPECT_EQ(Wire({"CST", "VST?", "WPA", "SPA", "SEP"}), std::vector<std::string>());
    }
}

// A text the controller holds that could not be written back as one argument is reported
// when it is read, and not stored; the rest of the configuration is.
TEST_F(StageConfiguration, TextThatCouldNotBeWrittenBackIsReportedWhenRead) {
    Start({"--preset", "k104", "--param-text", "0x3C", "MY STAGE 2"});
    ASSERT_TRUE(QX_ReadConfigurationFromControllerToDatabase(id, "1", "COPY", warnings, sizeof warnings))
        << QX_GetError(id);
    EXPECT_NE(Warnings().find("They were not stored:\n0x3C\tStage Name: \"MY STAGE 2\"\n"), std::string::npos)
        << Warnings();
    const std::string system = "(SELECT SYSTEM_PK FROM SYSTEMS WHERE SYSTEM_NAME = 'COPY')";
    EXPECT_EQ(Read("SELECT COUNT(*) FROM PARAMETERS WHERE PAM_ID_FK = 60 AND SYSTEM_FK = " + system + ";"), "0");
    EXPECT_EQ(Read("SELECT COUNT(*) FROM PARAMETERS WHERE PAM_ID_FK = 1 AND SYSTEM_FK = " + system + ";"), "1");
}

// ---------------------------------------------------------------- the command client

class CommandClient : public StageConfiguration {
protected:
    void SetUp() override {
        StageConfiguration::SetUp();
        Start({"--preset", "k104"});
        commands = kc::CnKELCommandsFactory::Create("", "QX_", true, &lock);
        ASSERT_TRUE(commands);
        commands->SetID(id);
    }
    kc::CommandLock lock;
    std::shared_ptr<kc::CKELCommands> commands;
};

TEST_F(CommandClient, UndefinedFunctionsAndAHeldDaisyChainFailWithoutTraffic) {
    EXPECT_TRUE(commands->IsAvailable_MOV());
    commands->EnableFunctions(std::set<std::string>{"POS?"});   // MOV is not known
    const double target[] = {1.0};
    EXPECT_FALSE(commands->MOV("1", target));
    EXPECT_FALSE(commands->WasCalled_MOV());
    EXPECT_EQ(commands->GetError(), 2);
    EXPECT_EQ(commands->GetError(), 0);   // once; then the library is asked
    double pos = 0;
    EXPECT_TRUE(commands->qPOS("1", &pos));   // functions of known commands stay

    kc::DaisyChainEntry chain;
    int other = 0;
    chain.holder = &other;
    commands->SetDaisyChain(&chain, 1);
    EXPECT_FALSE(commands->qPOS("1", &pos));
    EXPECT_EQ(commands->GetError(), -1076);
    chain.holder = commands.get();   // held by this object: goes through
    EXPECT_TRUE(commands->qPOS("1", &pos));
    EXPECT_EQ(Wire({"MOV", "POS?"}), std::vector<std::string>({"POS? 1", "POS? 1"}));
}

TEST_F(CommandClient, FilteredErrorsAreNeverReturned) {
    const unsigned ids[] = {0x1};
    const double v[] = {1.0};
    commands->SetFilteredErrors({-1015});
    EXPECT_FALSE(commands->SPA(nullptr, ids, v));   // the library's own refusal
    EXPECT_EQ(commands->GetError(), 0);
    EXPECT_EQ(commands->LastFilteredError(), -1015);
    commands->SetError(-1015);   // dropped
    EXPECT_EQ(commands->GetError(), 0);

    commands->SetError(2);
    EXPECT_EQ(commands->GetFilteredError({2, 5}), 0);
    EXPECT_EQ(commands->GetError(), 0);   // gone
    commands->SetError(7);
    EXPECT_EQ(commands->GetFilteredError({2, 5}), 7);
    EXPECT_EQ(commands->ClearError(5), 7);   // not the expected one: put back
    EXPECT_EQ(commands->ClearError(7), 7);
    EXPECT_EQ(commands->GetError(), 0);

    // the frame's own codes are filtered too: a missing function (2), a held chain (-1076)
    commands->SetFilteredErrors({2, -1076});
    commands->EnableFunctions(std::set<std::string>{"POS?"});
    EXPECT_FALSE(commands->SPA("1", ids, v));
    EXPECT_EQ(commands->GetError(), 0);
    EXPECT_EQ(commands->LastFilteredError(), 2);
    kc::DaisyChainEntry chain;
    int other = 0;
    chain.holder = &other;
    commands->SetDaisyChain(&chain, 1);
    double pos = 0;
    EXPECT_FALSE(commands->qPOS("1", &pos));
    EXPECT_EQ(commands->GetError(), 0);
    EXPECT_EQ(commands->LastFilteredError(), -1076);
}

TEST_F(CommandClient, AnswerLinesAndSupportedFunctionsComeThroughTheLibrary) {
    std::vector<std::string> lines;
    ASSERT_TRUE(commands->SendKELCommandAndReadAnswer("SAI?", lines));
    EXPECT_EQ(lines, std::vector<std::string>({"1 ", "2 ", "3 ", "4"}));
    ASSERT_TRUE(commands->CheckSupportedFunctions());   // from "HLP?"
    EXPECT_TRUE(commands->IsAvailable_SVO());
    EXPECT_TRUE(commands->IsAvailable_qHPA());
    EXPECT_TRUE(commands->IsAvailable(kc::CnKELCommandsGenerated::e_ConnectTCPIP));   // no command: kept
    EXPECT_EQ(commands->CommandToName().at("HDT?"), "qHDT");
    const std::string help = "MOV Move\nPOS? Position\n";
    ASSERT_TRUE(commands->CheckSupportedFunctions(&help));
    EXPECT_FALSE(commands->IsAvailable_SVO());
    EXPECT_TRUE(commands->IsAvailable_MOV());
}

// Records what the command-log hook is handed.
class RecordingHook : public CommandLogger {
public:
    void Log(const std::string& text) override { texts.push_back(text); }
    bool IsDisabled() override { return false; }
    std::vector<std::string> texts;
};

TEST_F(CommandClient, CommandLogHookGetsEachCommandAndEachFailureButNoAccessWord) {
    auto hook = std::make_shared<RecordingHook>();
    commands->SetCommandLogger(hook);
    const double targets[] = {1.5, 2.5};
    const unsigned ids[] = {0x1};
    const double values[] = {150};
    double pos[2] = {};
    EXPECT_TRUE(commands->MOV("1 2", targets));
    EXPECT_TRUE(commands->CCL(1, "QTRLEVEL"));
    EXPECT_TRUE(commands->SEP("347", "1", ids, values));
    EXPECT_TRUE(commands->WPA("347", "", nullptr, true));
    EXPECT_TRUE(commands->CCL(0, ""));
    EXPECT_TRUE(commands->qPOS("1 2", pos));   // queries hand no text
    EXPECT_TRUE(commands->STP());   // the stop's error 10 is the expected answer
    EXPECT_FALSE(commands->MOV("9", targets));   // no such axis
    commands->GetError();
    commands->EnableFunctions(std::set<std::string>{"POS?"});
    EXPECT_FALSE(commands->MOV("1", targets));
    kc::DaisyChainEntry chain;
    int other = 0;
    chain.holder = &other;
    commands->SetDaisyChain(&chain, 1);
    EXPECT_FALSE(commands->HLT("1"));
    const std::vector<std::string> expected = {"MOV 1 1.5 2 2.5",
                                               "CCL 1 <PASSWORD>",
                                               "SEP <PASSWORD> 1 1 150",
                                               "WPA <PASSWORD>",
                                               "CCL 0",
                                               "STP",
                                               "MOV 9 1.5",
                                               "Last command \"MOV\" failed!",
                                               "MOV 1 1.5",
                                               "Last command \"MOV\" failed! Command is unknown",
                                               "HLT 1",
                                               "Last command \"HLT\" failed! interface is locked by another function"};
    EXPECT_EQ(hook->texts, expected);
    EXPECT_EQ(Log().find("QTRLEVEL"), std::string::npos);

    commands->SetCommandLogger(nullptr);   // the built-in hook takes nothing
    EXPECT_FALSE(commands->HLT("1"));
    EXPECT_EQ(hook->texts.size(), expected.size());
}

} // namespace
