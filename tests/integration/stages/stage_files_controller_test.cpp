// Stage assignment of the DSP family from the stage files, against kelsim: CST writes the
// stage's parameters with SPA, VST? and VER? list the stages, and bad stage data stops the
// command before anything reaches the controller.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "QX_KEL2_DLL.h"
#include "stages/files/StageInfoFile.h"
#include "support/KelSimSuite.h"
#include "support/WaitFor.h"

namespace fs = std::filesystem;
using qx::stages::QXStageInfoFile_V200;

namespace {

// Lines of a TAKE? listing without their connection numbers, in order.
std::vector<std::string> Lines(const std::string& listing, const std::string& prefix = "") {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < listing.size()) {
        size_t lf = listing.find('\n', pos);
        std::string line = listing.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
        pos = lf == std::string::npos ? listing.size() : lf + 1;
        size_t blank = line.find(' ');
        line = blank == std::string::npos ? line : line.substr(blank + 1);
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
}

// The suite starts one simulator with axes A, B and C. Every test shares a temporary stage
// directory, which the library finds through QX_KEL_PATH, and each test keeps its own connection
// id.
class StageFilesOnKelSim : public kelsim_test::KelSimSuite {
protected:
    static void SetUpTestSuite() {
        // mkdtemp replaces the XXXXXX in place, so tmpl afterwards holds the real directory name.
        char tmpl[] = "/tmp/qx_stagecst_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("QX_KEL_PATH", dir.c_str(), 1);   // before any library thread runs
        StartSim({"--axis-names", "A,B,C"});
    }
    static void TearDownTestSuite() {
        // The base teardown runs first, before the variable and the directory go away.
        KelSimSuite::TearDownTestSuite();
        unsetenv("QX_KEL_PATH");
        fs::remove_all(dir);
    }
    void SetUp() override {
        // The directory is emptied before each test, so stage files written by one test are never
        // seen by the next. Every test then starts from the same two stages, MYSTAGE and OTHER, in
        // QX_USERSTAGES2.DAT.
        for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
        WriteStages("QX_USERSTAGES2.DAT", {{"MYSTAGE", "0x1 150\n0x2 30\n0x5A UM"}, {"OTHER", "0x1 90"}});
    }
    void TearDown() override {
        // An id of -1 means Connect never succeeded, so there is nothing to close.
        if (id >= 0) {
            QX_GetError(id);
            QX_CloseConnection(id);
        }
    }
    static void WriteStages(const std::string& name, const std::vector<std::pair<std::string, std::string>>& stages) {
        QXStageInfoFile_V200 file;
        // ASSERT_* inside this helper ends only the helper, not the calling test.
        ASSERT_TRUE(file.OpenStageParameterFile((dir / name).string(), false, true, false, true));
        for (const auto& [stage, params] : stages) {
            auto record = file.MakeStageRecord(stage, params);
            // The stage name is streamed into the failure message to show which record was
            // refused.
            ASSERT_TRUE(file.AddStage(record.data())) << stage;
        }
    }
    void Connect(const std::string& idn = "QX Simulation,K-104 Piezo Controller,1,3.2.1") {
        // The simulator is reset to the generic preset with a known identity, axes and error state
        // before the library connects.
        sim->Control("PRESET generic");
        sim->Control("IDN " + idn);
        sim->Control("AXES A B C");
        sim->Control("ERROR 0");
        id = QX_ConnectTCPIP("127.0.0.1", sim->Port());
        ASSERT_GE(id, 0);
        // Traffic from the connection handshake is drained here, so a test's later Received()
        // holds only its own commands.
        Received();
    }
    std::string AssignedStages() {
        char text[256] = {};
        EXPECT_TRUE(QX_qCST(id, "A B C", text, sizeof text)) << QX_GetError(id);
        return text;
    }
    std::vector<std::string> RawAnswer() {
        std::vector<std::string> lines;
        // At most 200 lines are read. A line whose second-to-last character is a space continues
        // the answer: "MYSTAGE \n" goes on, "SINGLE\n" ends it, and so does any line shorter than
        // two characters.
        for (int i = 0; i < 200; ++i) {
            char line[256] = {};
            if (!QX_KelGetAnswer(id, line, sizeof line)) break;
            lines.emplace_back(line);
            if (lines.back().size() < 2 || lines.back()[lines.back().size() - 2] != ' ') break;
        }
        return lines;
    }

    // This path is shared by the static suite hooks and every test.
    static inline fs::path dir;
    int id = -1;
};

TEST_F(StageFilesOnKelSim, CstWritesTheStageParametersThroughSpa) {
    Connect();
    // The lowercase "other" still resolves to OTHER, as the expected SPA lines show.
    ASSERT_TRUE(QX_CST(id, "A B", "MYSTAGE other")) << QX_GetError(id);
    const std::vector<std::string> spa = Lines(Received(), "SPA");
    // Each stage's file parameters go out in file order, followed by 0x3C carrying the stage name.
    // Axis C is not named, so it keeps SIM-STAGE.
    const std::vector<std::string> expected = {"SPA A 0x1 150", "SPA A 0x2 30",   "SPA A 0x5A UM",
                                               "SPA A 0x3C MYSTAGE", "SPA B 0x1 90", "SPA B 0x3C OTHER"};
    EXPECT_EQ(spa, expected);
    EXPECT_EQ(AssignedStages(), "MYSTAGE \nOTHER \nSIM-STAGE\n");

    // The raw command path does the same, and only the stage commands are taken.
    ASSERT_TRUE(QX_KelCommandset(id, "CST C OTHER\n")) << QX_GetError(id);
    EXPECT_EQ(Lines(Received(), "SPA"), (std::vector<std::string>{"SPA C 0x1 90", "SPA C 0x3C OTHER"}));
    EXPECT_EQ(AssignedStages(), "MYSTAGE \nOTHER \nOTHER\n");
}

// Every stage is looked up and checked first: a bad one leaves the controller untouched.
TEST_F(StageFilesOnKelSim, BadStagesStopCstBeforeAnythingIsSent) {
    // These files add an empty stage file and a second file, next to the one SetUp writes, so
    // lookup has to read several files.
    WriteStages("QX_USERSTAGES.DAT", {});
    WriteStages("QX_USERSTAGES3.dat", {{"HOSTILE", "0x1 1\nRBT"}});
    Connect();
    // A name of 32 characters is rejected with code 16.
    static const std::string tooLong(32, 'M');
    struct Case {
        const char* raw;   // raw command, or nullptr for QX_CST below
        const char* axes;
        const char* stages;
        int code;
    } cases[] = {
        {nullptr, "A", "NOSUCH", -1037},
        {nullptr, "A B", "MYSTAGE NOSUCH", -1037},
        {nullptr, "A", "../QX_USERSTAGES2.DAT", 16},
        {nullptr, "A", tooLong.c_str(), 16},
        {nullptr, "A B", "MYSTAGE", -1015},
        {nullptr, "", "", -1015},
        {"CST A", nullptr, nullptr, 1},
        {"CST A MYSTAGE B", nullptr, nullptr, 1},
        {"CST A\x18 MYSTAGE", nullptr, nullptr, -1015},
    };
    for (const Case& c : cases) {
        // The trace labels each failing case with its raw command or its stage list.
        SCOPED_TRACE(c.raw ? c.raw : c.stages);
        EXPECT_FALSE(c.raw ? QX_KelCommandset(id, c.raw) : QX_CST(id, c.axes, c.stages));
        EXPECT_EQ(QX_GetError(id), c.code);
    }
    // Not one of the cases above let an SPA reach the simulator.
    EXPECT_TRUE(Lines(Received(), "SPA").empty());
    EXPECT_EQ(AssignedStages(), "SIM-STAGE \nSIM-STAGE \nSIM-STAGE\n");
}

TEST_F(StageFilesOnKelSim, ParameterTheControllerRejectsEndsCstWithItsError) {
    WriteStages("QX_USERSTAGES4.dat", {{"ODD", "0x1 70\n0x7777 1\n0x2 5"}});
    Connect();
    // The file's parameters go out in order until the controller rejects 0x7777. The stage's
    // remaining parameter 0x2 5 is never sent, and the controller's error 54 is returned.
    EXPECT_FALSE(QX_CST(id, "A", "ODD"));
    EXPECT_EQ(QX_GetError(id), 54);   // unknown parameter
    EXPECT_EQ(Lines(Received(), "SPA"), (std::vector<std::string>{"SPA A 0x1 70", "SPA A 0x7777 1"}));
}

TEST_F(StageFilesOnKelSim, VstAndVerListTheStagesOfTheFiles) {
    WriteStages("QX_USERSTAGES7.dat", {{"SINGLE", "0x1 1"}});
    Connect();
    char text[256] = {};
    ASSERT_TRUE(QX_qVST(id, text, sizeof text)) << QX_GetError(id);
    // The listing follows file order: QX_USERSTAGES2.DAT, then QX_USERSTAGES7.dat. Only the last
    // entry lacks the trailing space.
    EXPECT_STREQ(text, "MYSTAGE \nOTHER \nSINGLE\n");
    char small[8];
    // An 8-byte buffer cannot hold the listing, so the query fails with -5.
    EXPECT_FALSE(QX_qVST(id, small, sizeof small));
    EXPECT_EQ(QX_GetError(id), -5);

    ASSERT_TRUE(QX_KelCommandset(id, "VST?"));
    EXPECT_EQ(RawAnswer(), (std::vector<std::string>{"MYSTAGE \n", "OTHER \n", "SINGLE\n"}));
    // The library answers VST? itself and sends nothing to the controller.
    EXPECT_TRUE(Lines(Received(), "VST").empty()) << "served by the library";

    ASSERT_TRUE(QX_KelCommandset(id, "VER?"));
    const std::vector<std::string> ver = RawAnswer();
    ASSERT_GE(ver.size(), 6u);
    EXPECT_EQ(ver[0].rfind("QX QX_KEL2_DLL.dll: V3.17.5.3 ", 0), 0u);
    const std::vector<std::string> stageLines(ver.begin() + 3, ver.begin() + 6);
    EXPECT_EQ(stageLines, (std::vector<std::string>{"stage file: MYSTAGE \n", "stage file: OTHER \n",
                                                    "stage file: SINGLE \n"}));
}

// A FIFO named like a stage file is passed over without waiting on it: the stage queries hold
// the controller's locks while they read the files, so a wait there would hold up a stop too.
TEST_F(StageFilesOnKelSim, FifoNamedLikeAStageFileHoldsUpNothing) {
    const fs::path fifo = dir / "QX_USERSTAGES3.dat";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Connect();
    char text[256] = {};
    // The query runs on its own thread, so a read that blocks on the FIFO cannot hang the test
    // thread.
    auto listed = std::async(std::launch::async, [&] { return QX_qVST(id, text, sizeof text); });
    const bool ended = kelsim_test::WaitFor(
        [&] { return listed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10000);
    EXPECT_TRUE(ended) << "VST? waits on the FIFO";
    // This loop runs only after a timeout. Opening the write end without blocking and closing it
    // at once lets a blocked reader see end-of-file, so the future can still be collected.
    for (int i = 0; !ended && i < 100 && listed.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i)
        ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));   // releases a reader that waits
    EXPECT_TRUE(listed.get()) << QX_GetError(id);
    // Only the real stage files are listed; the FIFO adds nothing.
    EXPECT_STREQ(text, "MYSTAGE \nOTHER\n");
    // Stop and a later CST must both still work once the listing has passed over the FIFO.
    EXPECT_TRUE(QX_STP(id)) << QX_GetError(id);
    EXPECT_TRUE(QX_CST(id, "A", "OTHER")) << QX_GetError(id);
}

TEST_F(StageFilesOnKelSim, AddAndRemoveUserStagesAndTheMissingDialogs) {
    const fs::path received = dir / "from-elsewhere.dat";
    {
        QXStageInfoFile_V200 file;
        ASSERT_TRUE(file.OpenStageParameterFile(received.string(), false, true, false, true));
        auto r = file.MakeStageRecord("IMPORTED", "0x1 5");
        ASSERT_TRUE(file.AddStage(r.data()));
    }
    Connect();
    // A stage file with any name is imported, and its stage joins the listed user stages.
    ASSERT_TRUE(QX_AddStage(id, received.c_str())) << QX_GetError(id);
    // Importing the same stage again fails with 16, and a null path fails with -1015.
    EXPECT_FALSE(QX_AddStage(id, received.c_str()));
    EXPECT_EQ(QX_GetError(id), 16);
    EXPECT_FALSE(QX_AddStage(id, nullptr));
    EXPECT_EQ(QX_GetError(id), -1015);
    ASSERT_TRUE(QX_RemoveStage(id, "OTHER")) << QX_GetError(id);
    char text[256] = {};
    ASSERT_TRUE(QX_qVST(id, text, sizeof text));
    EXPECT_STREQ(text, "MYSTAGE \nIMPORTED\n");
    // A stage that was already removed is unknown, giving -1037, the same code as a missing stage
    // in CST.
    EXPECT_FALSE(QX_RemoveStage(id, "OTHER"));
    EXPECT_EQ(QX_GetError(id), -1037);
    EXPECT_FALSE(QX_OpenUserStagesEditDialog(id));
    EXPECT_EQ(QX_GetError(id), -11);
    EXPECT_FALSE(QX_OpenQxStagesEditDialog(id));
    EXPECT_EQ(QX_GetError(id), -11);
    QX_CloseConnection(id);

    // A controller that keeps its stages itself has no user stage files to edit.
    Connect("QX Simulation,K000 Simulated,1,1.0.0");
    EXPECT_FALSE(QX_AddStage(id, received.c_str()));
    EXPECT_EQ(QX_GetError(id), -11);
    EXPECT_FALSE(QX_RemoveStage(id, "MYSTAGE"));
    EXPECT_EQ(QX_GetError(id), -11);
    // An id that was never handed out simply returns FALSE.
    EXPECT_EQ(QX_OpenUserStagesEditDialog(9999), FALSE);
}

} // namespace
