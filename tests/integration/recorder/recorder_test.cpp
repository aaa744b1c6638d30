// Data recorder reading through the C functions: synchronous queries and the background
// reader, against kelsim and against a scripted loopback controller for hostile answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QX_KEL2_DLL.h"
#include "common/ErrorCodes.h"
#include "data/KELArray.h"
#include "integration/tcp/LoopbackServer.h"
#include "support/KelSimSuite.h"
#include "support/WaitFor.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRows = 200;

// Polls the index until it reaches want or stays unchanged for quietMs; bounded by 20 s.
int WaitForIndex(int id, int want, int quietMs = 500) {
    int last = QX_GetAsyncBufferIndex(id);
    auto changed = Clock::now();
    for (int i = 0; i < 4000 && last < want; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        int now = QX_GetAsyncBufferIndex(id);
        if (now != last) {
            last = now;
            changed = Clock::now();
        } else if (Clock::now() - changed > std::chrono::milliseconds(quietMs)) {
            break;
        }
    }
    return last;
}

double Elapsed(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class RecorderSim : public kelsim_test::KelSimSuite {
protected:
    static void SetUpTestSuite() { StartSim({"--axes", "2", "--drr-length", std::to_string(kRows)}); }
    void SetUp() override {
        sim->Control("FAULT * NONE");
        sim->Control("DRRLEN " + std::to_string(kRows));
        id = QX_ConnectTCPIP("127.0.0.1", sim->Port());
        ASSERT_GE(id, 0);
        sim->Control("CLEAR *");
    }
    void TearDown() override {
        QX_CloseConnection(id);
        sim->Control("FAULT * NONE");
    }
    // Lines the simulator received since the last call, without the connection numbers.
    std::string Received() {
        std::istringstream in(KelSimSuite::Received());
        std::string line, lines;
        while (std::getline(in, line)) lines += line.substr(line.find(' ') + 1) + "\n";
        return lines;
    }
    // Number of the newest open TCP connection on the simulator.
    std::string NewestConnection() {
        std::istringstream in(sim->Control("CONNS?"));
        std::string line, newest;
        while (std::getline(in, line))
            if (line.find(" tcp ") != std::string::npos && line.find("open") != std::string::npos)
                newest = line.substr(0, line.find(' '));
        return newest;
    }

    int id = -1;
};


TEST_F(RecorderSim, NoBufferBeforeTheFirstBackgroundQuery) {
    EXPECT_EQ(QX_GetAsyncBufferIndex(id), -1);
    double* buffer = nullptr;
    EXPECT_FALSE(QX_GetAsyncBuffer(id, &buffer));
    EXPECT_EQ(QX_GetError(id), qx::QX_INVALID_ARGUMENT);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(QX_GetAsyncBufferIndex(id + 1000), -1);   // unknown ID
}

TEST_F(RecorderSim, SynchronousQueriesReturnTheFirstValues) {
    double v[5] = {};
    ASSERT_TRUE(QX_qDDL_SYNC(id, 2, 1, 5, v));
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(v[i], 0.002 * i, 1e-9) << i;
    ASSERT_TRUE(QX_qGWD_SYNC(id, 1, 3, 2, v));
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(v[i], std::sin(2 * M_PI * (i + 2) / 1000.0 + 1), 1e-6) << i;
    ASSERT_TRUE(QX_qDRR_SYNC(id, 1, 1, 4, v));
    EXPECT_EQ(Received(), "DDL? 1 5 2\nERR?\nGWD? 3 2 1\nERR?\nDRR? 1 4 1\nERR?\n");

    // Fewer values than asked for: the controller shortens the table to its length.
    double many[kRows + 10];
    EXPECT_FALSE(QX_qDRR_SYNC(id, 1, 1, kRows + 10, many));
    EXPECT_EQ(QX_GetError(id), qx::QX_UNEXPECTED_RESPONSE);
    EXPECT_FALSE(QX_qDRR_SYNC(id, 1, 1, 4, nullptr));
    EXPECT_EQ(QX_GetError(id), qx::QX_INVALID_ARGUMENT);
    EXPECT_TRUE(QX_qDDL_SYNC(id, 1, 1, 2, v));   // and the link is in step afterwards
}

TEST_F(RecorderSim, BackgroundReadMatchesTheSynchronousRead) {
    ASSERT_TRUE(QX_RTR(id, 100));   // 10 ms per sample: the table covers the whole move
    ASSERT_TRUE(QX_VEL(id, "1 2", std::vector<double>{50, 50}.data()));
    ASSERT_TRUE(QX_MOV(id, "1 2", std::vector<double>{0.5, -0.25}.data()));
    BOOL moving[2] = {TRUE, TRUE};   // the recording is read once the move is over
    ASSERT_TRUE(kelsim_test::WaitFor([&] { return QX_IsMoving(id, "1 2", moving) && !moving[0] && !moving[1]; }, 20000));
    const int tables[2] = {1, 2};
    double* buffer = nullptr;
    char header[4096];
    ASSERT_TRUE(QX_qDRR(id, tables, 2, 1, kRows, &buffer, header, sizeof header));
    ASSERT_NE(buffer, nullptr);
    EXPECT_NE(std::strstr(header, "# NDATA = 200 \n"), nullptr) << header;
    EXPECT_NE(std::strstr(header, "END_HEADER \n"), nullptr) << header;
    ASSERT_EQ(WaitForIndex(id, 2 * kRows), 2 * kRows);
    double* again = nullptr;
    ASSERT_TRUE(QX_GetAsyncBuffer(id, &again));
    EXPECT_EQ(again, buffer);

    std::vector<double> t1(kRows), t2(kRows);
    ASSERT_TRUE(QX_qDRR_SYNC(id, 1, 1, kRows, t1.data()));
    ASSERT_TRUE(QX_qDRR_SYNC(id, 2, 1, kRows, t2.data()));
    for (int r = 0; r < kRows; ++r) {
        EXPECT_EQ(buffer[2 * r], t1[r]) << r;
        EXPECT_EQ(buffer[2 * r + 1], t2[r]) << r;
    }
    EXPECT_EQ(t1[kRows - 1], 0.5);   // the recording shows the move
    EXPECT_EQ(t2[kRows - 1], -0.25);
    ASSERT_TRUE(QX_RTR(id, 1));
    EXPECT_EQ(QX_GetError(id), 0);
}

// A stop passes a running reader, but the input on the link is the reader's: the stop only
// writes. Stops fired for as long as the read runs leave every value in place.
TEST_F(RecorderSim, StopsDuringABackgroundReadLoseNoValue) {
    const int rows = 1000000;
    sim->Control("DRRLEN " + std::to_string(rows));
    const int table = 1;
    std::vector<double> sync(rows);
    ASSERT_TRUE(QX_qDRR_SYNC(id, table, 1, rows, sync.data())) << QX_GetError(id);
    // The stops come from a thread of their own, from before the query until the read is
    // over. A read of a million values takes a few milliseconds, as long as a stop may wait
    // for a processor on a busy machine: a read that no stop met is made again (five times
    // at most). Every read must give the values of the synchronous read.
    int duringRead = 0;
    for (int attempt = 0; attempt < 5 && duringRead == 0; ++attempt) {
        double* buffer = nullptr;
        char header[2048];
        std::atomic<bool> reading{true};
        std::atomic<int> stops{0}, passed{0};
        std::thread stopper([&] {
            for (int i = 0; i < 20000 && reading; ++i) {
                QX_STP(id);   // its result may carry a pending error; what counts is the data
                const int index = QX_GetAsyncBufferIndex(id);
                ++stops;
                if (index >= 0 && index < rows) ++passed;
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
        const bool started = QX_qDRR(id, &table, 1, 1, rows, &buffer, header, sizeof header);
        const int reached = started ? WaitForIndex(id, rows, 2000) : -1;
        reading = false;
        stopper.join();
        ASSERT_TRUE(started);
        ASSERT_EQ(reached, rows);
        QX_GetError(id);
        int differing = 0;
        for (int r = 0; r < rows; ++r) differing += buffer[r] != sync[r];
        EXPECT_EQ(differing, 0) << "after " << stops << " stops, " << passed << " during the read";
        duringRead = passed;
    }
    EXPECT_GT(duringRead, 0) << "no stop reached the running read";
    sim->Control("DRRLEN " + std::to_string(kRows));
}

// A table query the controller refuses gets no answer at all. Its failure is the controller's
// error, asked once as for any other query, not the time-out; and the error is not left to be
// swallowed by the next call, which finds the link in step.
TEST_F(RecorderSim, ARefusedTableQueryFailsWithTheControllersError) {
    constexpr int kIllegalValue = 17;   // the simulator's code for a table or offset it lacks
    QX_SetTimeout(id, 1000);            // the refusal shows only when the wait for the answer ends
    double v[5] = {};
    EXPECT_FALSE(QX_qDRR_SYNC(id, 1, 0, 5, v));   // offsets count from 1
    EXPECT_EQ(QX_GetError(id), kIllegalValue);
    const int table = 99;
    double* buffer = nullptr;
    char header[256];
    EXPECT_FALSE(QX_qDRR(id, &table, 1, 1, 5, &buffer, header, sizeof header));
    EXPECT_EQ(QX_GetError(id), kIllegalValue);
    EXPECT_EQ(buffer, nullptr);
    ASSERT_TRUE(QX_qDRR_SYNC(id, 1, 1, 2, v));
    EXPECT_EQ(Received(), "DRR? 0 5 1\nERR?\nDRR? 1 5 99\nERR?\nDRR? 1 2 1\nERR?\n");
}

TEST_F(RecorderSim, CountZero) {
    const int table = 1;
    double sentinel = 0;
    double* buffer = &sentinel;
    char header[2048];
    // DRR? sends 1 and keeps the caller's pointer as it was.
    ASSERT_TRUE(QX_qDRR(id, &table, 1, 1, 0, &buffer, header, sizeof header));
    EXPECT_EQ(buffer, &sentinel);
    EXPECT_EQ(WaitForIndex(id, 1), 1);
    // GWD? sends 0 (the whole table) and stores the pointer.
    ASSERT_TRUE(QX_qGWD(id, &table, 1, 1, 0, &buffer, header, sizeof header));
    EXPECT_NE(buffer, &sentinel);
    EXPECT_EQ(WaitForIndex(id, kRows), kRows);
    EXPECT_NEAR(buffer[kRows - 1], std::sin(2 * M_PI * (kRows - 1) / 1000.0 + 1), 1e-6);
    EXPECT_EQ(Received(), "DRR? 1 1 1\nGWD? 1 0 1\n");
}

// While a reader runs (the answer never ends), a second query is refused: DRR? after its
// 100 ms wait, GWD? at once. Closing the connection then ends the reader.
TEST_F(RecorderSim, SecondQueryWhileReadingIsBusyAndCloseEndsTheReader) {
    sim->Control("FAULT * ENDLESS 10");
    const int table = 1;
    double* buffer = nullptr;
    char header[2048];
    ASSERT_TRUE(QX_qDRR(id, &table, 1, 1, 20, &buffer, header, sizeof header));
    WaitForIndex(id, 20);

    auto start = Clock::now();
    EXPECT_FALSE(QX_qDRR(id, &table, 1, 1, 20, &buffer, header, sizeof header));
    double drrWait = Elapsed(start);
    EXPECT_EQ(QX_GetError(id), qx::QX_CONTROLLER_BUSY);
    start = Clock::now();
    EXPECT_FALSE(QX_qGWD(id, &table, 1, 1, 20, &buffer, header, sizeof header));
    double gwdWait = Elapsed(start);
    EXPECT_EQ(QX_GetError(id), qx::QX_CONTROLLER_BUSY);
    EXPECT_GE(drrWait, 0.09);
    EXPECT_LT(gwdWait, drrWait);
    EXPECT_GE(QX_GetAsyncBufferIndex(id), 20);   // polling works while the reader runs

    QX_CloseConnection(id);   // returns once the reader has stopped
    EXPECT_EQ(QX_GetAsyncBufferIndex(id), -1);
    sim->Control("FAULT * NONE");
    id = QX_ConnectTCPIP("127.0.0.1", sim->Port());
    ASSERT_GE(id, 0);
    double v[2];
    EXPECT_TRUE(QX_qDDL_SYNC(id, 1, 1, 2, v));
}

TEST_F(RecorderSim, LinkDropMidDataEndsTheReader) {
    const int rows = 100000;
    sim->Control("DRRLEN " + std::to_string(rows));
    QX_EnableReconnect(id, TRUE);
    sim->Control("FAULT " + NewestConnection() + " CLOSEMID");
    const int table = 1;
    double* buffer = nullptr;
    char header[2048];
    ASSERT_TRUE(QX_qDRR(id, &table, 1, 1, rows, &buffer, header, sizeof header));
    int index = WaitForIndex(id, rows, 1000);
    EXPECT_GT(index, 0);
    EXPECT_LT(index, rows);
    int code = QX_GetError(id);
    EXPECT_NE(code, 0);
    EXPECT_NE(code, qx::QX_UNEXPECTED_RESPONSE);
    EXPECT_EQ(QX_GetAsyncBufferIndex(id), index);

    sim->Control("DRRLEN " + std::to_string(kRows));
    double v[2] = {};
    bool ok = false;
    for (int i = 0; i < 50 && !ok; ++i) {   // bounded: the link comes back within seconds
        ok = QX_qDDL_SYNC(id, 1, 2, 2, v);
        if (!ok) {
            QX_GetError(id);   // a pending error would fail every later command
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    EXPECT_TRUE(ok);
    EXPECT_NEAR(v[1], 0.002, 1e-9);
}

// ---------------------------------------------------------------- scripted controller

// Answers "*IDN?", "ERR?" and unknown queries; array queries get the current script.
class ScriptedController : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<LoopbackServer>([this](const std::string& line) {
            LoopbackServer::Reply r;
            if (line == "*IDN?") r.bytes = "QX Simulation,K000,1,1.0\n";
            else if (line == "ERR?") r.bytes = "0\n";
            else if (IsArrayQuery(line)) r.bytes = Script();
            else if (!line.empty() && line.back() == '?') r.bytes = "0\n";
            return r;
        });
        id = QX_ConnectTCPIP("127.0.0.1", server->Port());
        ASSERT_GE(id, 0);
    }
    void TearDown() override {
        QX_CloseConnection(id);
        server->Stop();
    }
    static bool IsArrayQuery(const std::string& line) {
        for (const char* w : {"DRR?", "GFR?", "HIT?", "TWS?", "GWD?", "DDL?", "JLT?"})
            if (line.rfind(w, 0) == 0) return true;
        return false;
    }
    void SetScript(std::string text) {
        std::lock_guard<std::mutex> lk(mutex);
        script = std::move(text);
    }
    std::string Script() {
        std::lock_guard<std::mutex> lk(mutex);
        return script;
    }
    std::string LastArrayQuery() {
        std::string last;
        for (const std::string& l : server->Received())
            if (IsArrayQuery(l)) last = l;
        return last;
    }

    std::mutex mutex;
    std::string script = "# NDATA = 1 \n# DIM = 1 \n# END_HEADER \n5\n";
    std::unique_ptr<LoopbackServer> server;
    int id = -1;
};

using AsyncFn = BOOL (*)(int, const int*, int, int, int, double**, char*, int);

TEST_F(ScriptedController, FamilyWritesItsLineAndStoresThePointerAsItsRowSays) {
    struct Case {
        const char* name;
        AsyncFn fn;
        int offset, count;
        const char* line;
        bool stored;
    };
    const Case cases[] = {
        {"DRR", QX_qDRR, 1, 1000, "DRR? 1 1000 1 2", true},
        {"DRR count 0", QX_qDRR, -1, 0, "DRR? 1 1 2", false},
        {"GFR negative count", QX_qGFR, 3, -2, "GFR? 3 -2 1 2", true},
        {"HIT count 0", QX_qHIT, 1, 0, "HIT? 1 1 1 2", false},
        {"TWS negative count", QX_qTWS, 1, -1, "TWS? 1 1 2", true},
        {"TWS count 0", QX_qTWS, 1, 0, "TWS? 1 1 1 2", false},
        {"GWD no offset or count", QX_qGWD, -1, -1, "GWD? 1 2", true},
        {"GWD count 0", QX_qGWD, 1, 0, "GWD? 1 0 1 2", true},
        {"DDL", QX_qDDL, 2, 5, "DDL? 2 5 1 2", true},
    };
    const int tables[2] = {1, 2};
    for (const Case& c : cases) {
        double sentinel = 0;
        double* buffer = &sentinel;
        char header[256];
        ASSERT_TRUE(c.fn(id, tables, 2, c.offset, c.count, &buffer, header, sizeof header)) << c.name;
        EXPECT_EQ(LastArrayQuery(), c.line) << c.name;
        EXPECT_EQ(buffer != &sentinel, c.stored) << c.name;
        EXPECT_EQ(WaitForIndex(id, 1), 1) << c.name;
        EXPECT_EQ(QX_GetError(id), 0) << c.name;   // takes lock B: the reader has ended
    }
    const int axes[2] = {7, 8};
    double* buffer = nullptr;
    char header[256];
    ASSERT_TRUE(QX_qJLT(id, tables, axes, 2, 1, 0, &buffer, header, sizeof header));
    EXPECT_EQ(LastArrayQuery(), "JLT? 1 0 1 7 2 8");
    EXPECT_NE(buffer, nullptr);
}

TEST_F(ScriptedController, HostileHeadersAreUnexpectedAnswers) {
    struct Case {
        const char* name;
        const char* answer;
    };
    const Case cases[] = {
        {"no NDATA", "# DIM = 1 \n# END_HEADER \n1\n"},
        {"no DIM", "# NDATA = 1 \n# END_HEADER \n1\n"},
        {"NDATA not a number", "# NDATA = abc \n# DIM = 1 \n# END_HEADER \n1\n"},
        {"NDATA negative", "# NDATA = -5 \n# DIM = 1 \n# END_HEADER \n1\n"},
        {"NDATA zero", "# NDATA = 0 \n# DIM = 1 \n# END_HEADER \n1\n"},
        {"DIM zero", "# NDATA = 1 \n# DIM = 0 \n# END_HEADER \n1\n"},
        {"NDATA beyond 32 bits", "# NDATA = 99999999999 \n# DIM = 1 \n# END_HEADER \n1\n"},
        {"product overflows", "# NDATA = 2147483647 \n# DIM = 2147483647 \n# END_HEADER \n1\n"},
        {"absurd size", "# NDATA = 100000 \n# DIM = 100000 \n# END_HEADER \n1\n"},
        {"separator zero", "# NDATA = 1 \n# DIM = 1 \n# SEPARATOR = 0 \n# END_HEADER \n1\n"},
        {"header cut off", "# NDATA = 1 \n# DIM = 1\n"},
        {"empty answer", "\n"},
    };
    const int table = 1;
    for (const Case& c : cases) {
        SetScript(c.answer);
        double* buffer = nullptr;
        char header[256];
        EXPECT_FALSE(QX_qDRR(id, &table, 1, 1, 1, &buffer, header, sizeof header)) << c.name;
        EXPECT_EQ(QX_GetError(id), qx::QX_UNEXPECTED_RESPONSE) << c.name;
        EXPECT_EQ(buffer, nullptr) << c.name;
        EXPECT_EQ(QX_GetAsyncBufferIndex(id), -1) << c.name;
    }
    // The link is in step afterwards, and names that contain a key word are only names.
    SetScript("# NDATA = 2 \n# DIM = 1 \n# NAME0 = DIM and NDATA \n# END_HEADER \n1 \n2\n");
    double* buffer = nullptr;
    char header[256];
    ASSERT_TRUE(QX_qDRR(id, &table, 1, 1, 2, &buffer, header, sizeof header));
    ASSERT_EQ(WaitForIndex(id, 2), 2);
    EXPECT_EQ(buffer[0], 1.0);
    EXPECT_EQ(buffer[1], 2.0);
    EXPECT_EQ(QX_GetError(id), 0);
}

TEST_F(ScriptedController, DataLines) {
    struct Case {
        const char* name;
        const char* answer;
        int index;                     // final index
        std::vector<double> values;    // buffer contents
        int error;
    };
    const std::vector<Case> cases = {
        {"more lines than NDATA", "# NDATA = 2 \n# DIM = 1 \n# END_HEADER \n1 \n2 \n3 \n4\n", 4, {1, 2},
         qx::QX_UNEXPECTED_RESPONSE},
        {"tab separated, separator absent", "# NDATA = 2 \n# DIM = 2 \n# END_HEADER \n1\t2 \n3\t-4e-1\n", 4,
         {1, 2, 3, -0.4}, 0},
        {"field not a number", "# NDATA = 2 \n# DIM = 2 \n# SEPARATOR = 32 \n# END_HEADER \n1 x \n3 4\n", 3,
         {1, 3, 4, 0}, qx::QX_UNEXPECTED_RESPONSE},
        {"hexadecimal and infinity", "# NDATA = 2 \n# DIM = 1 \n# END_HEADER \n0x10 \n-INF\n", 2,
         {16, -HUGE_VAL}, 0},
        {"missing field", "# NDATA = 2 \n# DIM = 2 \n# SEPARATOR = 32 \n# END_HEADER \n1 \n2 3\n", 3,
         {1, 2, 3, 0}, qx::QX_UNEXPECTED_RESPONSE},
    };
    const int table = 1;
    for (const Case& c : cases) {
        SetScript(c.answer);
        double* buffer = nullptr;
        char header[256];
        ASSERT_TRUE(QX_qDRR(id, &table, 1, 1, 2, &buffer, header, sizeof header)) << c.name;
        EXPECT_EQ(WaitForIndex(id, c.index), c.index) << c.name;
        EXPECT_EQ(QX_GetError(id), c.error) << c.name;
        for (size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(buffer[i], c.values[i]) << c.name << " " << i;
    }
}

// Recorded data has one set of rules, the array format's: a table of answers read by the
// array reader, by the synchronous query and by the background reader gives the same values,
// or fails in all three.
TEST_F(ScriptedController, RecordedDataReadsAsTheArrayFormatReadsIt) {
    struct Case {
        const char* name;
        std::vector<std::string> header;   // lines, without their " \n"
        std::vector<std::string> tokens;   // one value per data line
    };
    const std::vector<std::string> plain = {"# TYPE = 1", "# DIM = 1", "# END_HEADER"};
    auto with = [](std::vector<std::string> lines, const std::string& ndata) {
        lines.insert(lines.end() - 1, "# NDATA = " + ndata);
        return lines;
    };
    const std::vector<Case> cases = {
        {"NaN spellings", with(plain, "5"), {"1.5", "nan", "NaN", "-1.#IND", "-nan"}},
        {"keys and END_HEADER in any case", {"# type = 1", "# Dim = 1", "# ndata = 2", "# end_header"}, {"1", "2"}},
        {"decimal commas", with(plain, "3"), {"2,5", "-0,125", "1,5e3"}},
        {"infinities", with(plain, "3"), {"-INF", "inf", "+Infinity"}},
        {"hexadecimal", with(plain, "2"), {"0x10", "0xFFFFFFFF"}},
        {"a remark that names END_HEADER", {"# TYPE = 1", "# REM not the END_HEADER yet", "# DIM = 1", "# NDATA = 2",
                                            "#  End_Header"}, {"3", "4"}},
        {"letters after the digits", with(plain, "2"), {"1.5x", "2"}},
        {"two signs", with(plain, "2"), {"--1.5", "2"}},
    };
    auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
    const int table = 1;
    for (const Case& c : cases) {
        std::string answer;
        for (const std::string& line : c.header) answer += line + " \n";
        for (size_t i = 0; i < c.tokens.size(); ++i) answer += c.tokens[i] + (i + 1 < c.tokens.size() ? " \n" : "\n");
        SetScript(answer);
        const int n = static_cast<int>(c.tokens.size());

        std::vector<double> expected;
        std::string failure;
        const bool arrayReads = ParseOneDimKelArray(answer, expected, failure);

        std::vector<double> sync(static_cast<size_t>(n), 7.0);
        EXPECT_EQ(QX_qDRR_SYNC(id, table, 1, n, sync.data()) != FALSE, arrayReads) << c.name << ": " << failure;
        EXPECT_EQ(QX_GetError(id), arrayReads ? 0 : qx::QX_UNEXPECTED_RESPONSE) << c.name;

        double* buffer = nullptr;
        char header[512];
        ASSERT_TRUE(QX_qDRR(id, &table, 1, 1, n, &buffer, header, sizeof header)) << c.name;
        const int index = WaitForIndex(id, n);
        EXPECT_EQ(QX_GetError(id), arrayReads ? 0 : qx::QX_UNEXPECTED_RESPONSE) << c.name;
        if (!arrayReads) continue;
        ASSERT_EQ(expected.size(), static_cast<size_t>(n)) << c.name;
        EXPECT_EQ(index, n) << c.name;
        for (int i = 0; i < n; ++i) {
            EXPECT_PRED2(same, sync[i], expected[i]) << c.name << " synchronous, value " << i;
            EXPECT_PRED2(same, buffer[i], expected[i]) << c.name << " background, value " << i;
        }
    }
}

// A controller that stops sending in the middle of the data, with no time limit on the
// link: closing the connection wakes the reader and returns at once.
TEST_F(ScriptedController, CloseWakesAReaderWaitingForASilentController) {
    std::string answer = "# NDATA = 1000 \n# DIM = 1 \n# END_HEADER \n";
    for (int i = 0; i < 10; ++i) answer += std::to_string(i) + " \n";
    SetScript(answer);
    QX_SetTimeout(id, 0);
    const int table = 1;
    double* buffer = nullptr;
    char header[256];
    ASSERT_TRUE(QX_qDRR(id, &table, 1, 1, 1000, &buffer, header, sizeof header));
    for (int i = 0; i < 400 && QX_GetAsyncBufferIndex(id) < 10; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(QX_GetAsyncBufferIndex(id), 10);   // published at the end of the read
    EXPECT_EQ(buffer[9], 9.0);
    auto start = Clock::now();
    auto closed = std::async(std::launch::async, [&] { QX_CloseConnection(id); });
    const bool returned = closed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "close waits for the reader";
    EXPECT_LT(Elapsed(start), 1.0);
    if (!returned) server->Stop();   // the silent side goes: the reader ends, close returns
}

TEST_F(ScriptedController, HeaderTextIsCutToTheCallersBuffer) {
    const std::string answer = "# NDATA = 1 \n# DIM = 1 \n# END_HEADER \n5\n";
    SetScript(answer);
    const int table = 1;
    double* buffer = nullptr;
    char header[16];
    std::memset(header, 'Z', sizeof header);
    ASSERT_TRUE(QX_qDRR(id, &table, 1, 1, 1, &buffer, header, 10));
    EXPECT_EQ(std::string(header), answer.substr(0, 9));
    EXPECT_EQ(header[10], 'Z');
    ASSERT_EQ(WaitForIndex(id, 1), 1);
    ASSERT_TRUE(QX_qDRR(id, &table, 1, 1, 1, &buffer, header, sizeof header));
    EXPECT_EQ(std::string(header), answer.substr(0, 15));

    // Arguments that cannot be written: refused before anything is sent.
    EXPECT_FALSE(QX_qDRR(id, &table, 1, 1, 1, &buffer, header, 0));
    EXPECT_EQ(QX_GetError(id), qx::QX_INVALID_ARGUMENT);
    EXPECT_FALSE(QX_qDRR(id, &table, 1, 1, 1, nullptr, header, sizeof header));
    EXPECT_EQ(QX_GetError(id), qx::QX_INVALID_ARGUMENT);
    EXPECT_FALSE(QX_qDRR(id, nullptr, 1, 1, 1, &buffer, header, sizeof header));
    EXPECT_EQ(QX_GetError(id), qx::QX_INVALID_ARGUMENT);
}

}  // namespace
