// Single-character status commands, raw command access and what the model classes do
// differently, against kelsim; hostile status answers against a scripted peer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QX_KEL2_DLL.h"
#include "api/Registry.h"
#include "controller/models/ModelControllers.h"
#include "integration/models/ScriptedPeer.h"
#include "support/KelSimSuite.h"


namespace {

// Polls cond every 10 ms for at most limitMs.
template <class Cond>
bool WaitFor(Cond cond, int limitMs = 10000) {
    for (int waited = 0; waited < limitMs; waited += 10) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

// Count of lines of a RECV? listing that contain text.
int Count(const std::string& lines, const std::string& text) {
    int n = 0;
    for (size_t p = lines.find(text); p != std::string::npos; p = lines.find(text, p + 1)) ++n;
    return n;
}

class OnKelSim : public kelsim_test::KelSimSuite {
protected:
    static void SetUpTestSuite() { StartSim({"--axis-names", "A,B,C"}); }
    void TearDown() override {
        if (id >= 0) {
            QX_StopAll(id);
            QX_GetError(id);
            QX_CloseConnection(id);
        }
        sim->Control("FAULT * NONE");
    }
    // Connects with the given identity and axes; starts a fresh received-lines record.
    void Connect(const std::string& idn = "QX Simulation,K000 Simulated,1,1.0.0", const std::string& axes = "A B C") {
        sim->Control("PRESET generic");
        sim->Control("IDN " + idn);
        sim->Control("AXES " + axes);
        sim->Control("FAULT * NONE");
        sim->Control("ERROR 0");
        id = QX_ConnectTCPIP("127.0.0.1", sim->Port());
        ASSERT_GE(id, 0);
        Received();
    }
    // As Received, once the simulator has taken the line `last` (raw lines are only written,
    // nothing waits for them).
    std::string ReceivedThrough(const std::string& last) {
        std::string lines;
        WaitFor([&] {
            lines += Received();
            return lines.find(last) != std::string::npos;
        });
        return lines;
    }
    // Starts a slow move of one axis that lasts far longer than any test.
    void StartSlowMove(const char* axis) {
        double vel[1] = {0.5};
        double target[1] = {40};
        ASSERT_TRUE(QX_VEL(id, axis, vel)) << QX_GetError(id);
        ASSERT_TRUE(QX_MOV(id, axis, target)) << QX_GetError(id);
    }
    // Reads raw answer lines while the previous one announced a further line.
    std::vector<std::string> ReadRawAnswer() {
        std::vector<std::string> lines;
        for (int i = 0; i < 1000; ++i) {
            int size = 0;
            if (!QX_KelGetAnswerSize(id, &size)) break;
            char line[512] = {};
            if (!QX_KelGetAnswer(id, line, sizeof line)) break;
            lines.emplace_back(line);
            const std::string& l = lines.back();
            if (!(l.size() >= 2 && l[l.size() - 2] == ' ' && l.back() == '\n')) break;
        }
        return lines;
    }

    int id = -1;
};


// ---------------------------------------------------------------- status commands

TEST_F(OnKelSim, MotionMaskMapsAxesToTheirBits) {
    Connect();
    BOOL v[3] = {7, 7, 7};
    ASSERT_TRUE(QX_IsMoving(id, "A B C", v)) << QX_GetError(id);
    EXPECT_EQ(v[0] + v[1] + v[2], 0);
    ASSERT_TRUE(QX_IsMoving(id, "", v));
    EXPECT_EQ(v[0], FALSE);

    StartSlowMove("B");
    v[0] = v[1] = v[2] = 7;
    ASSERT_TRUE(QX_IsMoving(id, "C B A", v)) << QX_GetError(id);
    EXPECT_EQ(v[0], FALSE);
    EXPECT_EQ(v[1], TRUE);
    EXPECT_EQ(v[2], FALSE);
    ASSERT_TRUE(QX_IsMoving(id, " B\tB ", v));
    EXPECT_EQ(v[0], TRUE);
    EXPECT_EQ(v[1], TRUE);
    // Summary: one value, nothing written past it.
    BOOL summary[2] = {7, 7};
    ASSERT_TRUE(QX_IsMoving(id, "", summary));
    EXPECT_EQ(summary[0], TRUE);
    EXPECT_EQ(summary[1], 7);
    ASSERT_TRUE(QX_IsMoving(id, nullptr, summary));
    EXPECT_EQ(summary[0], TRUE);
    // An identifier the controller does not have is simply not moving.
    ASSERT_TRUE(QX_IsMoving(id, "Z B", v));
    EXPECT_EQ(v[0], FALSE);
    EXPECT_EQ(v[1], TRUE);

    // Position changed since the last asking: only the moving axis keeps changing.
    ASSERT_TRUE(QX_HasPosChanged(id, "A B C", v));
    // Asked again until B's change shows (each asking starts a new interval): A and C never change.
    bool standing = true;
    ASSERT_TRUE(WaitFor([&] {
        if (!QX_HasPosChanged(id, "A B C", v)) return false;
        standing = standing && v[0] == FALSE && v[2] == FALSE;
        return v[1] == TRUE;
    }));
    EXPECT_TRUE(standing);
    EXPECT_EQ(v[0], FALSE);
    EXPECT_EQ(v[1], TRUE);
    EXPECT_EQ(v[2], FALSE);

    // The status word: axis B (bit 1) moves, every axis has its servo on (bits 8 to 10).
    BOOL a[8], b[1], c[8], d[8];
    ASSERT_TRUE(QX_GetErrorStatus(id, a, b, c, d)) << QX_GetError(id);
    EXPECT_EQ(d[0], FALSE);
    EXPECT_EQ(d[1], TRUE);
    EXPECT_EQ(c[0] + c[1] + c[2], 3);

    ASSERT_TRUE(QX_StopAll(id)) << QX_GetError(id);
    EXPECT_TRUE(WaitFor([&] { return QX_IsMoving(id, "", summary) && summary[0] == FALSE; }));
}

TEST_F(OnKelSim, AxisMapIsReloadedAfterARawCommand) {
    Connect();
    BOOL v[2];
    ASSERT_TRUE(QX_IsMoving(id, "A B", v));   // builds the map from "SAI?"
    EXPECT_EQ(Count(Received(), "SAI?"), 1);
    ASSERT_TRUE(QX_IsMoving(id, "A B", v));
    EXPECT_EQ(Count(Received(), "SAI?"), 0) << "the map is kept while nothing can have changed it";

    // Rename B through the raw interface; the next per-axis query must see the new name.
    ASSERT_TRUE(QX_KelCommandset(id, "SAI B Q"));
    StartSlowMove("Q");
    ASSERT_TRUE(QX_IsMoving(id, "Q B", v)) << QX_GetError(id);
    EXPECT_EQ(v[0], TRUE) << "the new name maps to the moving axis";
    EXPECT_EQ(v[1], FALSE) << "the old name is gone from the map";
    EXPECT_EQ(Count(Received(), "SAI?"), 1);

    // Summary queries do not need the map and do not reload it.
    ASSERT_TRUE(QX_KelCommandset(id, "ERR?"));
    char line[64];
    ASSERT_TRUE(QX_KelGetAnswer(id, line, sizeof line));
    BOOL s[1];
    ASSERT_TRUE(QX_IsMoving(id, "", s));
    EXPECT_EQ(s[0], TRUE);
    EXPECT_EQ(Count(Received(), "SAI?"), 0);
    ASSERT_TRUE(QX_HasPosChanged(id, "Q", v));
    EXPECT_EQ(Count(Received(), "SAI?"), 1);
}

TEST_F(OnKelSim, ReadinessMacroGeneratorAndMoveBuffer) {
    Connect();
    int ready = -1;
    ASSERT_TRUE(QX_IsControllerReady(id, &ready)) << QX_GetError(id);
    EXPECT_EQ(ready, 1);
    BOOL running = 7;
    ASSERT_TRUE(QX_IsRunningMacro(id, &running));
    EXPECT_EQ(running, 0);
    int size = -1;
    ASSERT_TRUE(QX_GetDynamicMoveBufferSize(id, &size));
    EXPECT_EQ(size, 16);
    BOOL gen[2] = {7, 7};
    ASSERT_TRUE(QX_IsGeneratorRunning(id, nullptr, gen, 0));
    EXPECT_EQ(gen[0], FALSE);
    EXPECT_EQ(gen[1], 7);
    EXPECT_FALSE(QX_IsControllerReady(id, nullptr));
    EXPECT_EQ(QX_GetError(id), -1015);
    EXPECT_FALSE(QX_IsMoving(id, "A", nullptr));
    EXPECT_EQ(QX_GetError(id), -1015);
}

// ---------------------------------------------------------------- stop all

TEST_F(OnKelSim, StopAllIsNotHeldUpByAThreadInsideALongCommand) {
    Connect();
    StartSlowMove("A");
    double before[1];
    ASSERT_TRUE(QX_qPOS(id, "A", before));

    // A long command holds lock B for its whole length, as the background recorder
    // reader does; the stop takes lock A only and must get through.
    auto controller = CQxGKel2Collection::Instance().GetController(id);
    ASSERT_TRUE(controller);
    std::promise<void> inside, release;
    std::thread longCommand([&] {
        std::lock_guard<ControllerLock> b(controller->LockB());
        inside.set_value();
        release.get_future().wait_for(std::chrono::seconds(20));
    });
    inside.get_future().wait();
    auto stop = std::async(std::launch::async, [&] { return QX_StopAll(id); });
    const bool returned = stop.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // While the long command still runs, the controller itself has already stopped.
    const bool stoppedMeanwhile = returned && WaitFor([&] { return sim->Control("RECV? *").find("\\x18") != std::string::npos; });
    release.set_value();
    longCommand.join();
    ASSERT_TRUE(returned) << "QX_StopAll waited for the long command";
    EXPECT_TRUE(stop.get()) << "the controller's 'stopped' is no failure: " << QX_GetError(id);
    EXPECT_TRUE(stoppedMeanwhile);

    BOOL moving[1] = {7};
    ASSERT_TRUE(WaitFor([&] { return QX_IsMoving(id, "A", moving) && moving[0] == FALSE; }));
    double after[1], later[1];
    ASSERT_TRUE(QX_qPOS(id, "A", after)) << QX_GetError(id);
    // A stands: B, moving at A's pace meanwhile, shows that time has passed on the controller.
    double bFrom[1], bNow[1];
    ASSERT_TRUE(QX_qPOS(id, "B", bFrom));
    StartSlowMove("B");
    ASSERT_TRUE(WaitFor([&] { return QX_qPOS(id, "B", bNow) && std::fabs(bNow[0] - bFrom[0]) > 0.01; }));
    ASSERT_TRUE(QX_qPOS(id, "A", later));
    EXPECT_LT(after[0], 40.0) << "stopped short of the target";
    EXPECT_EQ(after[0], later[0]);
    EXPECT_EQ(QX_GetError(id), 0) << "nothing pending after the stop";
}

TEST_F(OnKelSim, StopAllGetsThroughWhileTheBackgroundReaderHoldsTheController) {
    Connect();
    const int rows = 2000000;
    sim->Control("DRRLEN " + std::to_string(rows));
    StartSlowMove("A");
    const int table = 2;
    double* buffer = nullptr;
    char header[4096];
    ASSERT_TRUE(QX_qDRR(id, &table, 1, 1, rows, &buffer, header, sizeof header)) << QX_GetError(id);
    // The stop must neither wait for the reader nor disturb its answer with an error query
    // of its own: the reader still gets every value.
    auto stop = std::async(std::launch::async, [&] { return QX_StopAll(id); });
    ASSERT_EQ(stop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(stop.get()) << QX_GetError(id);
    int index = -1;
    EXPECT_TRUE(WaitFor([&] { return (index = QX_GetAsyncBufferIndex(id)) >= rows; }, 30000)) << index;
    EXPECT_EQ(QX_GetAsyncBufferIndex(id), rows) << "no line more, none less";

    // The axis is found stopped, and the controller's "stopped by command" fails nothing.
    // (the simulator notes the line when it gets to it, which may be after its long answer)
    EXPECT_TRUE(WaitFor([&] { return sim->Control("RECV? *").find("\\x18") != std::string::npos; }));
    BOOL moving[1] = {7};
    ASSERT_TRUE(WaitFor([&] { return QX_IsMoving(id, "A", moving) && moving[0] == FALSE; })) << QX_GetError(id);
    double pos[1];
    ASSERT_TRUE(QX_qPOS(id, "A", pos)) << QX_GetError(id);
    EXPECT_LT(pos[0], 40.0);
    EXPECT_EQ(QX_GetError(id), 0);
    sim->Control("DRRLEN 1024");
}

// ---------------------------------------------------------------- raw access

TEST_F(OnKelSim, VersionLinesComeBeforeTheControllersOwn) {
    Connect();
    int size = -1;
    ASSERT_TRUE(QX_KelGetAnswerSize(id, &size));
    EXPECT_EQ(size, 0) << "nothing stored, nothing received";

    ASSERT_TRUE(QX_KelCommandset(id, "ver?"));
    ASSERT_TRUE(QX_KelGetAnswerSize(id, &size));
    const std::string first = "QX QX_KEL2_DLL.dll: V3.17.5.3 \n";
    EXPECT_EQ(size, static_cast<int>(first.size()) + 1);
    std::vector<std::string> lines = ReadRawAnswer();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], first);
    EXPECT_EQ(lines[1].rfind("generic_i: ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("QXBase: ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3].rfind("FW_ARM: V1.0.0", 0), 0u) << "then the controller's lines: " << lines[3];
    EXPECT_EQ(lines.back().rfind("kelsim: V1.0.0", 0), 0u) << lines.back();
    EXPECT_NE(lines.back().substr(lines.back().size() - 2), " \n") << "the last line ends the answer";
    EXPECT_EQ(Count(Received(), "ver?"), 1) << "the query itself goes to the controller";
}

TEST_F(OnKelSim, LineThatDoesNotFitIsDroppedAndTheNextOneDelivered) {
    Connect();
    ASSERT_TRUE(QX_KelCommandset(id, "VER?"));
    const std::string first = "QX QX_KEL2_DLL.dll: V3.17.5.3 \n";
    char buffer[256];
    std::memset(buffer, 'x', sizeof buffer);
    // A stored line exactly as long as the buffer: no room for its NUL.
    EXPECT_FALSE(QX_KelGetAnswer(id, buffer, static_cast<int>(first.size())));
    EXPECT_EQ(QX_GetError(id), -5);
    ASSERT_TRUE(QX_KelGetAnswer(id, buffer, sizeof buffer)) << QX_GetError(id);
    EXPECT_EQ(std::string(buffer).rfind("generic_i: ", 0), 0u) << buffer;
    ASSERT_TRUE(QX_KelGetAnswer(id, buffer, sizeof buffer));   // QXBase
    // The controller's own lines behave the same.
    EXPECT_FALSE(QX_KelGetAnswer(id, buffer, 4));
    EXPECT_EQ(QX_GetError(id), -5);
    ASSERT_TRUE(QX_KelGetAnswer(id, buffer, sizeof buffer)) << QX_GetError(id);
    EXPECT_EQ(std::string(buffer).rfind("kelsim: V1.0.0", 0), 0u) << buffer;

    // One byte more than the line: it fits.
    ASSERT_TRUE(QX_KelCommandset(id, "VER?"));
    ASSERT_TRUE(QX_KelGetAnswer(id, buffer, static_cast<int>(first.size()) + 1));
    EXPECT_EQ(buffer, first);
    ReadRawAnswer();
}

TEST_F(OnKelSim, MacroRecordingStoresNoVersionLinesAndSkipsTheErrorCheck) {
    Connect();
    ASSERT_TRUE(QX_KelCommandset(id, "MAC BEG M1"));
    ASSERT_TRUE(QX_KelCommandset(id, "VER?"));
    double target[1] = {1.0};
    ASSERT_TRUE(QX_MOV(id, "A", target)) << "recorded, not carried out: " << QX_GetError(id);
    ASSERT_TRUE(QX_KelCommandset(id, "MAC END"));
    std::string sent = ReceivedThrough("MAC END");
    EXPECT_EQ(Count(sent, "VER?"), 1) << "sent to be recorded";
    EXPECT_EQ(Count(sent, "ERR?"), 0) << "no error query while recording: " << sent;
    int size = -1;
    ASSERT_TRUE(QX_KelGetAnswerSize(id, &size));
    EXPECT_EQ(size, 0) << "no version lines while recording";

    // After the end of the recording the library's lines come again, and the error check.
    ASSERT_TRUE(QX_KelCommandset(id, "VER?"));
    std::vector<std::string> lines = ReadRawAnswer();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("QX QX_KEL2_DLL.dll: ", 0), 0u);
    double far[1] = {1e9};
    EXPECT_FALSE(QX_MOV(id, "A", far));
    EXPECT_EQ(QX_GetError(id), 7);
    ASSERT_TRUE(QX_KelCommandset(id, "MAC DEL M1"));
}

TEST_F(OnKelSim, UnknownIdsAndNullArgumentsOfTheRawExports) {
    Connect();
    char buffer[16];
    int size = 0;
    EXPECT_FALSE(QX_KelCommandset(9999, "VER?"));
    EXPECT_FALSE(QX_KelGetAnswer(9999, buffer, sizeof buffer));
    EXPECT_FALSE(QX_KelGetAnswerSize(9999, &size));
    EXPECT_FALSE(QX_KelCommandset(id, nullptr));
    EXPECT_EQ(QX_GetError(id), -1015);
    EXPECT_EQ(Received(), "");
}

// ---------------------------------------------------------------- model classes

TEST_F(OnKelSim, DspFamilyKeepsStageAssignmentInTheLibrary) {
    Connect("QX Simulation,K-104 Piezo,1,3.2.1");
    // Stage assignment needs the stage files: a clear library error, nothing sent.
    EXPECT_FALSE(QX_CST(id, "A", "SOME-STAGE"));
    EXPECT_EQ(QX_GetError(id), -1053);
    EXPECT_FALSE(QX_KelCommandset(id, "CST A SOME-STAGE"));
    EXPECT_EQ(QX_GetError(id), -1053);
    char text[8192];
    EXPECT_FALSE(QX_qVST(id, text, sizeof text));
    EXPECT_EQ(QX_GetError(id), -1053);
    EXPECT_FALSE(QX_KelCommandset(id, "VST?\n"));
    EXPECT_EQ(QX_GetError(id), -1053);

    // The help text names the library's own commands right before its end.
    ASSERT_TRUE(QX_qHLP(id, text, sizeof text)) << QX_GetError(id);
    std::string sent = Received();   // the help query has had its answer: all is in
    EXPECT_EQ(Count(sent, "HLP?"), 1) << sent;
    EXPECT_EQ(Count(sent, "CST"), 0) << sent;
    EXPECT_EQ(Count(sent, "VST"), 0) << sent;
    std::string help = text;
    size_t cst = help.find("CST <AxisID> <StageName> Set Assignment Of Stages To Axes (only via DLL) \n");
    size_t vst = help.find("VST? Get Connectable Stages (only via DLL) \n");
    size_t end = help.find("end of help");
    ASSERT_NE(cst, std::string::npos) << help;
    ASSERT_NE(vst, std::string::npos);
    EXPECT_LT(help.find("The following commands are valid:"), cst);
    EXPECT_LT(cst, vst);
    EXPECT_LT(vst, end);

    // Raw "HLP?" gets the same lines, raw "ERR?" includes a deferred error of the library.
    ASSERT_TRUE(QX_KelCommandset(id, "HLP?"));
    std::vector<std::string> lines = ReadRawAnswer();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[lines.size() - 3], "CST <AxisID> <StageName> Set Assignment Of Stages To Axes (only via DLL) \n");
    EXPECT_EQ(lines[lines.size() - 2], "VST? Get Connectable Stages (only via DLL) \n");
    EXPECT_EQ(lines.back(), "end of help\n");
    double far[1] = {1e9};
    ASSERT_TRUE(QX_SetErrorCheck(id, TRUE));
    EXPECT_FALSE(QX_MOV(id, "A", far));   // 7 waits in the library
    ASSERT_TRUE(QX_KelCommandset(id, "ERR?"));
    char line[32];
    ASSERT_TRUE(QX_KelGetAnswer(id, line, sizeof line));
    EXPECT_STREQ(line, "7\n");
    EXPECT_EQ(QX_GetError(id), 0) << "handed out by the raw query";

    // Only those texts are taken: other raw commands reach the controller.
    Received();
    ASSERT_TRUE(QX_KelCommandset(id, "CSTX"));
    ASSERT_TRUE(QX_KelCommandset(id, "ERR? 1"));
    sent = ReceivedThrough("ERR? 1");
    EXPECT_EQ(Count(sent, "CSTX"), 1);
    EXPECT_EQ(Count(sent, "ERR? 1"), 1);
}

// Without a stage database the hexapod's stage commands go to the controller itself; the
// simulator knows neither, so both fail with its answer, and nothing is saved.
TEST_F(OnKelSim, HexapodStageAssignmentWithoutStageDatabaseGoesToTheController) {
    char dir[] = "/tmp/qxnodb_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const char* old = std::getenv("QX_KEL_PATH");
    const std::string oldPath = old ? old : "";
    setenv("QX_KEL_PATH", dir, 1);   // a stage directory without a database file
    Connect("QX Simulation,K-HEX Hexapod,1,1.4.2", "X Y Z U V W");
    EXPECT_FALSE(QX_CST(id, "X", "SOME-STAGE"));
    EXPECT_EQ(QX_GetError(id), 2);
    char text[256];
    QX_SetTimeout(id, 1000);   // the simulator leaves an unknown query unanswered
    EXPECT_FALSE(QX_qVST(id, text, sizeof text));
    EXPECT_EQ(QX_GetError(id), 2);   // the controller's error for it, asked after the time-out
    const std::string sent = Received();
    EXPECT_EQ(Count(sent, "CST X SOME-STAGE"), 1);
    EXPECT_EQ(Count(sent, "VST?"), 1);
    EXPECT_EQ(Count(sent, "WPA"), 0);
    EXPECT_EQ(Count(sent, "SPA"), 0);
    if (old) setenv("QX_KEL_PATH", oldPath.c_str(), 1);
    else unsetenv("QX_KEL_PATH");
    rmdir(dir);
}

TEST_F(OnKelSim, CommandsWithoutErrorQueryOnK201AndK202) {
    for (const char* idn : {"QX Simulation,K-201 Piezo,1,1.4.0", "QX Simulation,K-202 Motion,1,1.0.0"}) {
        SCOPED_TRACE(idn);
        Connect(idn);
        double amplitude[1] = {1.0};
        // The controller does not know STE: without the error query the call still succeeds.
        EXPECT_TRUE(QX_STE(id, "A", amplitude)) << QX_GetError(id);
        BOOL running = 7;
        EXPECT_TRUE(QX_IsRunningMacro(id, &running));
        EXPECT_EQ(running, 0);
        std::string sent = Received();
        EXPECT_EQ(Count(sent, "STE A 1"), 1) << sent;
        EXPECT_EQ(Count(sent, "ERR?"), 0) << sent;
        // Other commands keep the error check.
        sim->Control("ERROR 0");
        double pos[1];
        ASSERT_TRUE(QX_qPOS(id, "A", pos));
        EXPECT_EQ(Count(Received(), "ERR?"), 1);
        QX_CloseConnection(id);
        id = -1;
    }
    // The generic controller asks, and reports the controller's "unknown command".
    Connect();
    double amplitude[1] = {1.0};
    EXPECT_FALSE(QX_STE(id, "A", amplitude));
    EXPECT_EQ(QX_GetError(id), 2);
}

TEST_F(OnKelSim, K205WaitsForTheErrorAnswerAfterSavingParameters) {
    Connect("QX Simulation,K-205 Motion,1,2.0.0", "1 2");
    const unsigned params[1] = {0x1};
    EXPECT_FALSE(QX_WPA(id, "999", "1", params)) << "a wrong password is the controller's error";
    EXPECT_EQ(Count(Received(), "ERR?"), 1) << "the answer came at the first asking";
    EXPECT_EQ(QX_GetError(id), 56);
    Received();
    EXPECT_TRUE(QX_WPA(id, "100", "1", params)) << QX_GetError(id);
    EXPECT_EQ(Count(Received(), "ERR?"), 1);

    // A late answer is waited for.
    sim->Control("FAULT * DELAY 300");
    EXPECT_FALSE(QX_WPA(id, "999", "1", params));
    EXPECT_EQ(QX_GetError(id), 56);
}

TEST_F(OnKelSim, K203StepAndImpulseRunWithoutErrorQuery) {
    Connect("QX Simulation,K-203 Motion,1,1.2.0", "A B C D");
    double amplitude[1] = {1.0};
    EXPECT_TRUE(QX_STE(id, "A", amplitude)) << QX_GetError(id);
    EXPECT_TRUE(QX_IMP(id, "A", amplitude)) << QX_GetError(id);
    std::string sent = ReceivedThrough("IMP A 1");
    EXPECT_EQ(Count(sent, "ERR?"), 0) << sent;
    // Everything else is checked, with a longer time-out that is put back afterwards.
    sim->Control("ERROR 0");
    int previous = QX_SetTimeout(id, 2000);
    double far[1] = {1e9};
    EXPECT_FALSE(QX_MOV(id, "A", far));
    EXPECT_EQ(QX_GetError(id), 7);
    EXPECT_EQ(QX_SetTimeout(id, previous), 2000) << "the time-out is restored after each error query";
}

TEST_F(OnKelSim, ModularFirmwareSplitsLongAxisListsAt32) {
    std::string axes;
    for (int i = 1; i <= 40; ++i) axes += (i > 1 ? " " : "") + std::to_string(i);
    for (bool modular : {true, false}) {
        SCOPED_TRACE(modular ? "K-204" : "generic");
        Connect(modular ? "QX Simulation,K-204 Motion,1,1.0.0" : "QX Simulation,K000 Simulated,1,1.0.0", axes);
        double pos[40];
        std::fill(std::begin(pos), std::end(pos), -99.0);
        ASSERT_TRUE(QX_qPOS(id, axes.c_str(), pos)) << QX_GetError(id);
        for (double p : pos) EXPECT_NE(p, -99.0) << "every axis gets its value";
        std::string sent = Received();
        EXPECT_EQ(Count(sent, "POS?"), modular ? 2 : 1) << sent;
        if (modular) {
            EXPECT_NE(sent.find("POS? 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 32\n"),
                      std::string::npos);
            EXPECT_NE(sent.find("POS? 33 34 35 36 37 38 39 40\n"), std::string::npos);
        }
        QX_CloseConnection(id);
        id = -1;
    }
}

TEST_F(OnKelSim, ModelConstantsAndParameterLists) {
    struct Case {
        const char* idn;
        bool flag;
        int first, second, third;
        size_t parameterCount;
        const char* stageModel;
    };
    const Case cases[] = {
        {"QX,K000,1,1.0", true, 26, 29, 256, 20, "UNKNOWN"},
        {"QX,K-208,1,1.0", true, 26, 29, 127, 20, "UNKNOWN"},
        {"QX,K501,1,1.0", true, 26, 29, 127, 20, "UNKNOWN"},
        {"QX,K-101,1,1.0", false, 5, 29, 127, 20, "UNKNOWN"},
        {"QX,K-203,1,1.0", true, 26, 29, 256, 21, "UNKNOWN"},
        {"QX,K-102,1,1.0", true, 26, 29, 256, 20, "K-102"},
        {"QX,K-108,1,1.0", true, 26, 29, 256, 20, "K-108"},
        {"QX,K-216,1,1.0", true, 26, 29, 256, 20, "K-216.3QTU"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.idn);
        Connect(k.idn);
        auto c = CQxGKel2Collection::Instance().GetController(id);
        ASSERT_TRUE(c);
        const auto& m = c->GetModelConstants();
        EXPECT_EQ(m.bFlag, k.flag);
        EXPECT_EQ(m.iFirst, k.first);
        EXPECT_EQ(m.iSecond, k.second);
        EXPECT_EQ(m.iThird, k.third);
        const auto& ids = c->GetParameterIDs();
        ASSERT_EQ(ids.size(), k.parameterCount);
        EXPECT_EQ(ids.front(), 0x0F000100u);
        EXPECT_EQ(ids[19], 60u);
        if (k.parameterCount == 21) {
            EXPECT_EQ(ids[20], 0x0A000004u);
        }
        EXPECT_STREQ(c->StageDatabaseModelName(), k.stageModel);
        QX_CloseConnection(id);
        id = -1;
    }
}

TEST_F(OnKelSim, K103ReadsItsFirmwareVersionAndK104CountsItsAxes) {
    Connect("QX Simulation,K-103 Piezo,1,1.8.4");
    auto c103 = std::dynamic_pointer_cast<CK103_KEL2_Controller>(CQxGKel2Collection::Instance().GetController(id));
    ASSERT_TRUE(c103);
    double version = 0;
    sim->Control("IDN QX Simulation,K-103 Piezo,1,1.84");
    ASSERT_TRUE(c103->QueryFirmwareVersion(&version));
    EXPECT_DOUBLE_EQ(version, 1.84);
    // A version that is no number only fails the internal question: nothing stays pending.
    sim->Control("IDN QX Simulation,K-103 Piezo,1,one");
    EXPECT_FALSE(c103->QueryFirmwareVersion(&version));
    double pos[1];
    EXPECT_TRUE(QX_qPOS(id, "A", pos)) << QX_GetError(id);
    c103.reset();
    QX_CloseConnection(id);
    id = -1;

    Connect("QX Simulation,K-104 Piezo,1,3.2.1", "1 2 3 4 5");
    auto c104 = std::dynamic_pointer_cast<CK104_KEL2_Controller>(CQxGKel2Collection::Instance().GetController(id));
    ASSERT_TRUE(c104);
    EXPECT_EQ(c104->GetMaxNrAxesForCST(), 5);
    sim->Control("AXES 2");
    EXPECT_EQ(c104->GetMaxNrAxesForCST(), 5) << "counted once";
    EXPECT_EQ(Count(Received(), "SAI? ALL"), 1);
}

// ---------------------------------------------------------------- hostile status answers

// Identifies as the generic controller, knows axes 1 to 32, answers "ERR?" with 0 and the
// single characters with whatever the case sets.
class HostileStatus : public ::testing::Test {
protected:
    void SetUp() override {
        peer = std::make_unique<ScriptedPeer>([this](const std::string& request) -> std::string {
            if (request == "*IDN?") return "QX Simulation,K000 Scripted,1,1.0\n";
            if (request == "ERR?") return "0\n";
            if (request == "SAI?") {
                std::string axes;
                for (int i = 1; i <= 32; ++i) axes += std::to_string(i) + (i < 32 ? " \n" : "\n");
                return axes;
            }
            if (request.size() == 1) {
                std::lock_guard<std::mutex> lk(mutex);
                return reply;
            }
            return std::string();
        });
        id = QX_ConnectTCPIP("127.0.0.1", peer->Port());
        ASSERT_GE(id, 0);
    }
    void TearDown() override { QX_CloseConnection(id); }
    void Reply(std::string text) {
        std::lock_guard<std::mutex> lk(mutex);
        reply = std::move(text);
    }
    std::mutex mutex;
    std::string reply;
    std::unique_ptr<ScriptedPeer> peer;
    int id = -1;
};

TEST_F(HostileStatus, MotionMasks) {
    struct Case {
        const char* reply;
        const char* axes;            // "" = summary
        std::vector<BOOL> expected;  // after the call; 7 = left as it was
        bool ok;
    };
    const Case cases[] = {
        {"3\n", "1 2 3", {TRUE, TRUE, FALSE}, true},
        {"0x4\n", "3 1", {TRUE, FALSE}, true},
        {"80000000\n", "32 1", {TRUE, FALSE}, true},
        {"80000000\n", "", {FALSE}, true},   // negative as a signed word
        {"FFFFFFFF\n", "", {FALSE}, true},
        {"7FFFFFFF\n", "", {TRUE}, true},
        {"1\n", "", {TRUE}, true},
        {"0\n", "", {FALSE}, true},
        {"0\n", "1 2", {FALSE, FALSE}, true},
        {"zz\n", "1 2", {7, 7}, false},
        {"12 34\n", "1", {7}, false},
        {"100000000\n", "1", {7}, false},   // more than 32 bits
        {"\n", "1", {7}, false},
        {"zz\n", "", {FALSE}, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string("reply '") + k.reply + "' axes '" + k.axes + "'");
        Reply(k.reply);
        std::vector<BOOL> v(k.expected.size() + 1, 7);
        BOOL ok = QX_IsMoving(id, k.axes, v.data());
        int error = QX_GetError(id);
        EXPECT_EQ(ok != FALSE, k.ok);
        EXPECT_EQ(error, k.ok ? 0 : -1004);
        for (size_t i = 0; i < k.expected.size(); ++i) EXPECT_EQ(v[i], k.expected[i]) << "value " << i;
        EXPECT_EQ(v.back(), 7) << "nothing written past the values";
        // The next command works again.
        Reply("0\n");
        BOOL s[1];
        EXPECT_TRUE(QX_HasPosChanged(id, "", s)) << QX_GetError(id);
    }
}

TEST_F(HostileStatus, ReadyByteAndOtherStatusAnswers) {
    struct Case {
        std::string reply;
        bool ok;
        int ready;
    };
    const Case cases[] = {
        {"\xB1\n", true, 1},
        {"\xB0\n", true, 0},
        {"OK\n", false, -1},
        {"\xB2\n", false, -1},
        {"\xB1\xB1\n", false, -1},
        {"1\n", false, -1},
        {"\n", false, -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.reply);
        Reply(k.reply);
        int ready = -1;
        EXPECT_EQ(QX_IsControllerReady(id, &ready) != FALSE, k.ok);
        EXPECT_EQ(QX_GetError(id), k.ok ? 0 : -1004);
        EXPECT_EQ(ready, k.ready);
    }

    // The status word, bit by bit.
    Reply("0x10000\n");
    BOOL a[8], b[1], c[8], d[8];
    ASSERT_TRUE(QX_GetErrorStatus(id, a, b, c, d)) << QX_GetError(id);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(a[i], TRUE);
    EXPECT_EQ(a[6] + a[7] + b[0], 0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(c[i] + d[i], 0);
    Reply("E0201\n");   // without its "0x"
    ASSERT_TRUE(QX_GetErrorStatus(id, a, b, c, d)) << QX_GetError(id);
    EXPECT_EQ(a[0], FALSE);
    EXPECT_EQ(a[6], TRUE);
    EXPECT_EQ(a[7], TRUE);
    EXPECT_EQ(b[0], TRUE);
    EXPECT_EQ(c[1], TRUE);
    EXPECT_EQ(d[0], TRUE);
    Reply("0x1G\n");
    EXPECT_FALSE(QX_GetErrorStatus(id, a, b, c, d));
    EXPECT_EQ(QX_GetError(id), -1004);

    // Decimal answers: macro state and move buffer; the generator mask per generator.
    Reply("2\n");
    BOOL running = 7;
    ASSERT_TRUE(QX_IsRunningMacro(id, &running));
    EXPECT_EQ(running, 2) << "the answer unchanged";
    Reply("2x\n");
    EXPECT_FALSE(QX_IsRunningMacro(id, &running));
    EXPECT_EQ(QX_GetError(id), -1004);
    int size = -1;
    EXPECT_FALSE(QX_GetDynamicMoveBufferSize(id, &size));
    EXPECT_EQ(QX_GetError(id), -1004);
    Reply("5\n");
    const int generators[3] = {1, 2, 3};
    BOOL gen[3];
    ASSERT_TRUE(QX_IsGeneratorRunning(id, generators, gen, 3));
    EXPECT_EQ(gen[0], TRUE);
    EXPECT_EQ(gen[1], FALSE);
    EXPECT_EQ(gen[2], TRUE);
}

} // namespace
