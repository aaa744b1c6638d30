// The stage database exports against the simulator: a controller's parameters stored as a
// new system and written back to another axis, the configuration lists, the refusals, and
// the database lines of the version answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "QX_KEL2_DLL.h"
#include "StageDbFixture.h"
#include "support/KelSim.h"

using namespace stagedb_test;

namespace {

// The report of a read into the database must start with this header (checked with rfind at
// position 0); the missing parameter IDs follow it, each ended by a tab.
constexpr const char* kDefinitionsMissing = "The following parameters definitions are missing in stage database:\n";
// The report of a write from the database must start with this header, whatever lines follow it.
constexpr const char* kNotInDatabase =
    "The following parameters are part of the controller interface but do not exist in stage database. They were not "
    "set:\n";

// One simulator serves the whole suite, so axis values and the identification set by one test are
// still there in the next. Each test gets a fresh fixture database in its own directory and a new
// connection.
class DatabaseExports : public StageDbTest {
protected:
    // The simulator is started once per suite, not per test, and deleted again in
    // TearDownTestSuite.
    static void SetUpTestSuite() { sim = new kelsim_test::KelSim({"--preset", "k104"}); }
    static void TearDownTestSuite() {
        delete sim;
        sim = nullptr;
    }
    // The base SetUp makes the directory and sets dbPath before CreateFixture writes the database
    // file there.
    void SetUp() override {
        StageDbTest::SetUp();
        CreateFixture();
        id = QX_ConnectTCPIP("127.0.0.1", sim->Port());
        ASSERT_GE(id, 0);
    }
    // The connection is closed before the base TearDown disconnects the library and removes the
    // directory.
    void TearDown() override {
        QX_CloseConnection(id);
        StageDbTest::TearDown();
    }

    static inline kelsim_test::KelSim* sim = nullptr;
    int id = -1;
};

// One parameter of each kind the simulator offers at command level 0.
struct Param {
    unsigned id;
    enum { Int, Float, Text } kind;
};
// Eight entries: three integer, three float and two text parameters. The order fixes the order
// inside each vector of AxisValues, and the count is the eight rows expected per stored system.
const Param kParams[] = {{0x1, Param::Int},   {0x2, Param::Int},     {0x3, Param::Int},   {0xA, Param::Float},
                         {0x15, Param::Float}, {0x30, Param::Float}, {0x3C, Param::Text}, {0x5A, Param::Text}};

// The defaulted == compares the three vectors element by element, so two axes are equal only if
// every parameter of kParams reads the same.
struct AxisValues {
    std::vector<long long> ints;
    std::vector<double> floats;
    std::vector<std::string> texts;
    bool operator==(const AxisValues&) const = default;
};

// Each parameter is queried with the call for its kind. A failed query is only an EXPECT, so it
// still pushes 0 or an empty text and the comparison goes on.
AxisValues ReadAxis(int id, const char* axis) {
    AxisValues v;
    for (const Param& p : kParams) {
        const unsigned pid[] = {p.id};
        if (p.kind == Param::Int) {
            long long n = 0;
            EXPECT_TRUE(QX_qSPA_int64(id, axis, pid, &n));
            v.ints.push_back(n);
        } else if (p.kind == Param::Float) {
            double d = 0;
            EXPECT_TRUE(QX_qSPA(id, axis, pid, &d));
            v.floats.push_back(d);
        } else {
            char buf[256] = {};
            EXPECT_TRUE(QX_qSPA_String(id, axis, pid, buf, sizeof buf));
            std::string t = buf;
            while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
            v.texts.push_back(t);
        }
    }
    return v;
}

TEST_F(DatabaseExports, ConfigurationReadIntoTheDatabaseWritesBackEveryValue) {
    const unsigned intIds[] = {0x1, 0x2, 0x3}, floatIds[] = {0xA, 0x15, 0x30}, textIds[] = {0x3C, 0x5A};
    // 9000000000 does not fit in 32 bits, so it checks that the full 64-bit value survives the
    // store and the write-back.
    const long long ints[] = {321, -7, 9000000000LL};
    const double floats[] = {33.25, 123.456789, -0.000125};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(QX_SPA_int64(id, "1", &intIds[i], &ints[i]));
        ASSERT_TRUE(QX_SPA(id, "1", &floatIds[i], &floats[i]));
    }
    // The quote, semicolon and double quote check that text values are quoted correctly on the way
    // into SQL and back.
    ASSERT_TRUE(QX_SPA_String(id, "1", &textIds[0], "X'Y;Z\""));
    ASSERT_TRUE(QX_SPA_String(id, "1", &textIds[1], "UM"));
    const AxisValues source = ReadAxis(id, "1");
    // Axis 2 must differ from axis 1 beforehand, or the final equality after the write-back would
    // prove nothing.
    ASSERT_NE(ReadAxis(id, "2"), source);

    // The name mixes a semicolon, single quotes and double quotes, so it is stored and matched
    // only if it is quoted correctly.
    const char* name = "SIM;COPY 'one' \"1\"";
    char warnings[2048];
    ASSERT_TRUE(QX_ReadConfigurationFromControllerToDatabase(id, "1", name, warnings, sizeof warnings))
        << QX_GetError(id);
    const std::string report = warnings;
    EXPECT_EQ(report.rfind(kDefinitionsMissing, 0), 0u) << report;
    for (const char* missing : {"0xE\t", "0xF\t", "0xE000200\t", "0xD000700\t"})
        EXPECT_NE(report.find(missing), std::string::npos) << missing;
    // the same name twice is refused
    EXPECT_FALSE(QX_ReadConfigurationFromControllerToDatabase(id, "1", name, warnings, sizeof warnings));
    EXPECT_EQ(QX_GetError(id), -10005);

    // the SQL tool sees each value in the column of its kind
    const std::string system = "(SELECT SYSTEM_PK FROM SYSTEMS WHERE SYSTEM_NAME = 'SIM;COPY ''one'' \"1\"')";
    // One row per entry of kParams: 8.
    EXPECT_EQ(Read("SELECT COUNT(*) FROM PARAMETERS WHERE SYSTEM_FK = " + system + ";"), "8");
    EXPECT_EQ(Read("SELECT VALUE_INT64 FROM PARAMETERS WHERE PAM_ID_FK = 3 AND SYSTEM_FK = " + system +
                   " AND VALUE_FLOAT64 IS NULL AND VALUE_STRING IS NULL;"),
              "9000000000");
    // 123.456789 times 1000000, cast to BIGINT, gives 123456789. This compares the stored float
    // without depending on how the tool prints decimals.
    EXPECT_EQ(Read("SELECT CAST(VALUE_FLOAT64 * 1000000 AS BIGINT) FROM PARAMETERS WHERE PAM_ID_FK = 21 AND SYSTEM_FK = " +
                   system + " AND VALUE_INT64 IS NULL AND VALUE_STRING IS NULL;"),
              "123456789");
    EXPECT_EQ(Read("SELECT VALUE_STRING FROM PARAMETERS WHERE PAM_ID_FK = 60 AND SYSTEM_FK = " + system +
                   " AND VALUE_INT64 IS NULL AND VALUE_FLOAT64 IS NULL;"),
              "X'Y;Z\"");

    // Writing back to axis 2 must leave it equal to what axis 1 read before the store.
    ASSERT_TRUE(QX_WriteConfigurationFromDatabaseToController(id, "2", name, warnings, sizeof warnings))
        << QX_GetError(id);
    const std::string writeReport = warnings;
    EXPECT_EQ(writeReport.rfind(kNotInDatabase, 0), 0u) << writeReport;
    EXPECT_EQ(ReadAxis(id, "2"), source);
}

// A name is stored exactly as given or refused with -10000 before anything is stored: never
// cut (the column holds 100 bytes; a statement value's length is 16 bits), never with a
// character that breaks the list of configurations (name, tab, description, line end).
TEST_F(DatabaseExports, ConfigurationNamesAreStoredExactlyOrRefused) {
    struct Case {
        std::string name;
        bool stored;
    };
    const Case cases[] = {
        {"TRAILING ", true},
        {" LEADING", true},
        {std::string(100, 'N'), true},
        {"caf\xC3\xA9", true},
        {std::string(101, 'L'), false},
        {std::string(65536 + 5, 'W'), false},
        {"TAB\tFAKE\t1", false},
        {"LINE\nFAKE", false},
        {"CR\rX", false},
    };
    char warnings[2048];
    std::string listed;
    for (const Case& c : cases) {
        // The trace holds at most 20 characters so the 65541-byte name does not flood the output,
        // and the size is shown instead.
        SCOPED_TRACE(c.name.substr(0, 20) + " (" + std::to_string(c.name.size()) + " bytes)");
        const BOOL ok = QX_ReadConfigurationFromControllerToDatabase(id, "1", c.name.c_str(), warnings, sizeof warnings);
        EXPECT_EQ(ok, c.stored ? TRUE : FALSE);
        EXPECT_EQ(QX_GetError(id), c.stored ? 0 : -10000);
        if (!c.stored) continue;
        // Each stored name is expected in the list with an empty description and type 0, in the
        // order it was stored.
        listed += c.name + "\t\t0\n";
        // usable under exactly that name
        EXPECT_TRUE(QX_WriteConfigurationFromDatabaseToController(id, "2", c.name.c_str(), warnings, sizeof warnings))
            << QX_GetError(id);
    }
    std::vector<char> buf(8192);
    ASSERT_TRUE(QX_GetAvailableControllerConfigurationsFromDatabase(id, buf.data(), static_cast<int>(buf.size())));
    EXPECT_EQ(std::string(buf.data()), "STAGE-A\tlinear\t1\nSTAGE \"B\"; x\trot;\t2\n" + listed);
    // The fixture's three SYSTEMS rows plus the four names stored here; the five refused names add
    // no row.
    EXPECT_EQ(Read("SELECT COUNT(*) FROM SYSTEMS;"), std::to_string(3 + 4));
}

// The report that does not fit the warnings buffer is cut, and the result still says that
// the system was stored (a second store of the name is then refused as existing).
TEST_F(DatabaseExports, StoringWithASmallWarningsBufferSaysItStored) {
    char warnings[8];
    ASSERT_TRUE(QX_ReadConfigurationFromControllerToDatabase(id, "1", "SMALL", warnings, sizeof warnings))
        << QX_GetError(id);
    EXPECT_EQ(QX_GetError(id), 0);
    // With 8 bytes the report is cut to 7 characters and a terminator.
    EXPECT_EQ(std::strlen(warnings), sizeof warnings - 1);
    EXPECT_FALSE(QX_ReadConfigurationFromControllerToDatabase(id, "1", "SMALL", warnings, sizeof warnings));
    EXPECT_EQ(QX_GetError(id), -10005);
    EXPECT_EQ(Read("SELECT COUNT(*) FROM SYSTEMS WHERE SYSTEM_NAME = 'SMALL';"), "1");
}

// The serial number of the identification is kept scrambled in an ASCII column of 50 bytes:
// one that does not fit (51 characters, a byte beyond ASCII) is kept as an identifier derived
// from it, distinct for distinct serial numbers; the configuration is stored and written back.
TEST_F(DatabaseExports, ControllerWithAnUnusualSerialNumberIsStoredAndWrittenBack) {
    // The two 51-character serials differ only in their digit, so the derived identifiers must
    // also differ. The literal is split after \xB5 because a hex escape would otherwise take in
    // the digits 4 and 2.
    const std::string serials[] = {std::string(50, '7'), std::string(51, '7'), std::string(51, '8'), "SN\xB5" "42",
                                   "#7"};
    char warnings[2048];
    int n = 0;
    for (const std::string& serial : serials) {
        SCOPED_TRACE(serial);
        sim->Control("IDN QX Simulation,K-104 Piezo Controller," + serial + ",3.2.1");
        const std::string name = "SERIAL-" + std::to_string(++n);
        ASSERT_TRUE(QX_ReadConfigurationFromControllerToDatabase(id, "1", name.c_str(), warnings, sizeof warnings))
            << QX_GetError(id);
        EXPECT_TRUE(QX_WriteConfigurationFromDatabaseToController(id, "2", name.c_str(), warnings, sizeof warnings))
            << QX_GetError(id);
    }
    // The shared simulator keeps the identification, so it is set back to a serial of 123 for the
    // tests that follow.
    sim->Control("IDN QX Simulation,K-104 Piezo Controller,123,3.2.1");
    // Five serials, five distinct identifiers, including the two that were too long.
    EXPECT_EQ(Read("SELECT COUNT(DISTINCT INTERNAL_IDENTIFIER) FROM SYSTEMS WHERE SYSTEM_NAME STARTING WITH 'SERIAL-';"),
              "5");
    // Only checks that the 50-character serial, which fits, is not stored with a leading '#'.
    EXPECT_EQ(Read("SELECT COUNT(*) FROM SYSTEMS WHERE SYSTEM_NAME = 'SERIAL-1' AND INTERNAL_IDENTIFIER NOT STARTING "
                   "WITH '#';"),
              "1");   // one that fits is kept as it was
}

TEST_F(DatabaseExports, ConfigurationListsOfTheControllerType) {
    char buf[512];
    ASSERT_TRUE(QX_GetAvailableControllerConfigurationsFromDatabase(id, buf, sizeof buf)) << QX_GetError(id);
    EXPECT_STREQ(buf, "STAGE-A\tlinear\t1\nSTAGE \"B\"; x\trot;\t2\n");
    // Filtering by type 2 leaves only the fixture's second system; type 7 matches none and yields
    // an empty string, which is still a success.
    ASSERT_TRUE(QX_GetAvailableControllerConfigurationsFromDatabaseByType(id, buf, sizeof buf, 2));
    EXPECT_STREQ(buf, "STAGE \"B\"; x\trot;\t2\n");
    ASSERT_TRUE(QX_GetAvailableControllerConfigurationsFromDatabaseByType(id, buf, sizeof buf, 7));
    EXPECT_STREQ(buf, "");
    // A 10-byte buffer cannot hold the list and fails with -5; a null buffer fails with -1015.
    EXPECT_FALSE(QX_GetAvailableControllerConfigurationsFromDatabase(id, buf, 10));
    EXPECT_EQ(QX_GetError(id), -5);
    EXPECT_FALSE(QX_GetAvailableControllerConfigurationsFromDatabase(id, nullptr, 10));
    EXPECT_EQ(QX_GetError(id), -1015);
}

TEST_F(DatabaseExports, WritingAStoredSystemAndItsRefusals) {
    char warnings[1024];
    // One call writes STAGE-A to both axes 3 and 4; the expected 150, 12.5 and name are the values
    // the fixture rows hold for that system.
    ASSERT_TRUE(QX_WriteConfigurationFromDatabaseToController(id, "3 4", "STAGE-A", warnings, sizeof warnings))
        << QX_GetError(id);
    for (const char* axis : {"3", "4"}) {
        const unsigned ids[] = {0x1, 0xA, 0x3C};
        long long p = 0;
        double v = 0;
        char name[64] = {};
        EXPECT_TRUE(QX_qSPA_int64(id, axis, &ids[0], &p));
        EXPECT_TRUE(QX_qSPA(id, axis, &ids[1], &v));
        EXPECT_TRUE(QX_qSPA_String(id, axis, &ids[2], name, sizeof name));
        EXPECT_EQ(p, 150);
        EXPECT_EQ(v, 12.5);
        // Only the first 7 characters are compared, because the answer may carry trailing
        // characters after the name.
        EXPECT_EQ(std::string(name).substr(0, 7), "STAGE-A");
    }
    // a report that does not fit is cut; it is a warning, the result says the system was written
    EXPECT_TRUE(QX_WriteConfigurationFromDatabaseToController(id, "3", "STAGE-A", warnings, 8));
    EXPECT_EQ(QX_GetError(id), 0);
    EXPECT_EQ(std::strlen(warnings), 7u);

    struct Refusal {
        const char* name;
        bool save;
        int error;
    };
    // An unknown name gives -10001 with or without the save, and a null or empty name gives -1015.
    for (const Refusal& r : {Refusal{"NO SUCH STAGE", false, -10001}, Refusal{nullptr, false, -1015},
                             Refusal{"", false, -1015}, Refusal{"NO SUCH STAGE", true, -10001}}) {
        SCOPED_TRACE(r.name ? r.name : "(null)");
        BOOL ok = r.save ? QX_WriteConfigurationFromDatabaseToControllerAndSave(id, "1", r.name, warnings, sizeof warnings)
                         : QX_WriteConfigurationFromDatabaseToController(id, "1", r.name, warnings, sizeof warnings);
        EXPECT_FALSE(ok);
        EXPECT_EQ(QX_GetError(id), r.error);
    }
}

TEST_F(DatabaseExports, FileDeletedUnderTheExportsInterruptsThenFailsToConnect) {
    char buf[256];
    // The first listing opens the database, so the later calls find it open.
    ASSERT_TRUE(QX_GetAvailableControllerConfigurationsFromDatabase(id, buf, sizeof buf));
    fs::remove(dbPath);
    // With the file gone, the open database fails first with -10003; after that every attempt to
    // open it again fails with -10002, for the read export too.
    EXPECT_FALSE(QX_GetAvailableControllerConfigurationsFromDatabase(id, buf, sizeof buf));
    EXPECT_EQ(QX_GetError(id), -10003);
    EXPECT_FALSE(QX_GetAvailableControllerConfigurationsFromDatabase(id, buf, sizeof buf));
    EXPECT_EQ(QX_GetError(id), -10002);
    EXPECT_FALSE(QX_ReadConfigurationFromControllerToDatabase(id, "1", "X", buf, sizeof buf));
    EXPECT_EQ(QX_GetError(id), -10002);
}

TEST_F(DatabaseExports, VersionAnswerListsTheDatabaseAndItsSystemsOfThisModel) {
    ASSERT_TRUE(QX_KelCommandset(id, "VER?"));
    std::vector<std::string> lines;
    char line[1024];
    // Each line of the VER? answer but the last ends in " \n". Reading stops at the first line
    // without it, or after 100 lines.
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(QX_KelGetAnswer(id, line, sizeof line));
        lines.emplace_back(line);
        size_t n = lines.back().size();
        if (n < 2 || lines.back().compare(n - 2, 2, " \n") != 0) break;
    }
    auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    EXPECT_TRUE(has("QXSTAGES3.DB: V1.2.3.4 \n"));
    EXPECT_TRUE(has("STAGE-A (3.2) \n"));
    EXPECT_TRUE(has("OTHER (3.1) \n"));
    // The first line is the library's own version line; the database line and the systems of this
    // model follow it.
    EXPECT_EQ(lines.front().rfind("QX QX_KEL2_DLL.dll: V", 0), 0u);
}

} // namespace
