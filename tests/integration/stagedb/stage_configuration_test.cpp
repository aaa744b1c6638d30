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
        EXPECT_EQ(QX_GetError(id), -7);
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

// The controller's parameters are read through the library's exports: a controller that
// lacks "SPA?" is refused with "unknown command" before anything is stored.
TEST_F(StageConfiguration, ReadingAControllerWithoutParameterQueriesStoresNothing) {
    Start({"--preset", "k104", "--without", "SPA?"});
    EXPECT_FALSE(QX_ReadConfigurationFromControllerToDatabase(id, "1", "COPY", warnings, sizeof warnings));
    EXPECT_EQ(QX_GetError(id), 2);
    EXPECT_EQ(Wire({"SPA?"}), std::vector<std::string>());
    EXPECT_NE(Log().find("UNDEFINED qSPA"), std::string::npos);
    EXPECT_EQ(Read("SELECT COUNT(*) FROM SYSTEMS WHERE SYSTEM_NAME = 'COPY';"), "0");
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
