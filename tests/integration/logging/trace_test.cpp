// Tracing seen from the exports: a command sequence traced at DEBUG into a file shows the
// entry, exit and failure lines of a failing command, and access words never reach the trace
// or the message log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QX_KEL2_DLL.h"
#include "integration/tcp/LoopbackServer.h"
#include "logging/QXLogger.h"
#include "logging/QXMessageLog.h"
#include "support/KelSimSuite.h"


namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Tracing : public kelsim_test::KelSimSuite {
protected:
    static void SetUpTestSuite() { StartSim({"--axes", "2"}); }

    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "qxtrace_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        logFile = dir + "/trace.log";
        const std::string conf = dir + "/QX_KEL2_DLL_Logger.conf";
        std::ofstream(conf) << "EnableLogger=1\nLogMode=File\nLogfile=" << logFile
                            << "\nPriority=DEBUG\nEnableLogKEL=1\nFileAppend=0\nFlushFile=1\n"
                               "LogPatternPriority=1\nLogPatternMessage=1\n";
        std::ofstream(dir + "/QX_KEL2_DLL_LOG.conf")
            << "Directory=" << dir << "\nFileCountMax=3\nLineCountMax=1000\nENABLE_MessageLogging=1\n";
        oldDataDir = std::getenv("QX_DATA_DIR") ? std::getenv("QX_DATA_DIR") : "";
        setenv("QX_DATA_DIR", dir.c_str(), 1);
        QXLogger::Instance().ResetForTesting();
        ASSERT_TRUE(QXLogger::Instance().LoadConfiguration(conf.c_str()));
        ASSERT_TRUE(QXMessageLog::Instance().Setup());
        id = QX_ConnectTCPIP("127.0.0.1", sim->Port());
        ASSERT_GE(id, 0);
    }
    void TearDown() override {
        if (id >= 0) QX_CloseConnection(id);
        QXMessageLog::Instance().Close();
        QXLogger::Instance().ResetForTesting();
        if (oldDataDir.empty())
            unsetenv("QX_DATA_DIR");
        else
            setenv("QX_DATA_DIR", oldDataDir.c_str(), 1);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // Everything the message log wrote.
    std::string MessageLogText() const {
        std::string all;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (e.path().filename().string().rfind("QX_KEL2_DLL_POS_LOG_", 0) == 0) all += ReadAll(e.path().string());
        return all;
    }

    std::string dir, logFile, oldDataDir;
    int id = -1;
};


// Index of the first line at or after `from` that contains `text`, or -1.
int Find(const std::vector<std::string>& lines, const std::string& text, int from = 0) {
    for (int i = from; i < static_cast<int>(lines.size()); ++i)
        if (lines[i].find(text) != std::string::npos) return i;
    return -1;
}

TEST_F(Tracing, FailingCommandShowsEntryExitAndFailureLines) {
    double pos[2] = {};
    ASSERT_TRUE(QX_qPOS(id, "1 2", pos));
    QX_SetTimeout(id, 200);
    sim->Control("FAULT * SILENT");   // the next command is carried out but never answered
    EXPECT_FALSE(QX_qPOS(id, "1", pos));
    EXPECT_EQ(QX_GetError(id), -7);
    sim->Control("FAULT * NONE");

    std::istringstream in(ReadAll(logFile));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);

    // The good query: sent and answered on the KEL channel.
    int sent = Find(lines, "MSG_SEND \"POS? 1 2\"");
    ASSERT_GE(sent, 0);
    EXPECT_NE(lines[sent].find("LOG_KEL"), std::string::npos);
    EXPECT_GE(Find(lines, "MSG_REC \"1=", sent), 0);

    // The failing query: entry line, the line sent, the failure line with code and text.
    int entry = Find(lines, "-->CQxKel2Functions::WriteStringCommand(\"POS? 1\")");
    ASSERT_GE(entry, 0);
    EXPECT_NE(lines[entry].find("DEBUG"), std::string::npos);
    int exit = Find(lines, "<--CQxKel2Functions::WriteStringCommand() = true", entry);
    EXPECT_GT(exit, entry);
    int failure = Find(lines, "<--CQxKel2Functions::ReadStringCommand(...) = false: ERROR:  -7 = ", entry);
    ASSERT_GT(failure, exit);
    EXPECT_NE(lines[failure].find("ERROR"), std::string::npos);
    EXPECT_NE(lines[failure].find("= Timeout error"), std::string::npos) << lines[failure];
}

TEST_F(Tracing, AccessWordsNeverReachTheTraceOrTheMessageLog) {
    const char* secret = "Zq7SecretWord";
    QX_CCL(id, 1, secret);   // kelsim may refuse the word; either way it must not be traced
    QX_GetError(id);
    const double v[1] = {1.5};
    const unsigned params[1] = {0x1};
    QX_SEP(id, secret, "1", params, v);
    QX_GetError(id);
    QX_WPA(id, secret, "1", params);
    QX_GetError(id);
    char raw[64];
    std::snprintf(raw, sizeof raw, "CCL 1 %s", secret);
    QX_KelCommandset(id, raw);
    QX_GetError(id);
    double pos[2];
    ASSERT_TRUE(QX_qPOS(id, "1 2", pos));   // feeds the message log

    const std::string trace = ReadAll(logFile);
    EXPECT_NE(trace.find("MSG_SEND"), std::string::npos);   // the channel was on
    EXPECT_NE(trace.find("<PASSWORD>"), std::string::npos);
    EXPECT_NE(trace.find("QX_S_SEP - start "), std::string::npos);   // parameter writes are timed
    EXPECT_NE(trace.find("QX_S_KelCommandset - end "), std::string::npos);
    EXPECT_EQ(trace.find(secret), std::string::npos);
    const std::string messages = MessageLogText();
    EXPECT_NE(messages.find("POS?"), std::string::npos);
    EXPECT_EQ(messages.find(secret), std::string::npos);
}

// The parameter writes whose rows say so are timed in the trace (start and end lines with
// their export's name); other exports, the text write to non-volatile memory among them, are not.
TEST_F(Tracing, RowsMarkedTimedWriteTheirStartAndEndToTheTrace) {
    const unsigned params[1] = {0x1};
    const double d[1] = {1.5};
    const long long i64[1] = {2};
    double out[1] = {};
    const struct Case {
        const char* name;
        bool timed;
        std::function<void()> call;
    } cases[] = {
        {"SPA", true, [&] { QX_SPA(id, "1", params, d); }},
        {"SPA_int64", true, [&] { QX_SPA_int64(id, "1", params, i64); }},
        {"SPA_String", true, [&] { QX_SPA_String(id, "1", params, "x"); }},
        {"SEP", true, [&] { QX_SEP(id, "pw", "1", params, d); }},
        {"SEP_int64", true, [&] { QX_SEP_int64(id, "pw", "1", params, i64); }},
        {"SEP_String", false, [&] { QX_SEP_String(id, "pw", "1", params, "x"); }},
        {"qSPA", false, [&] { QX_qSPA(id, "1", params, out); }},
        {"MOV", false, [&] { QX_MOV(id, "1", d); }},
    };
    for (const Case& c : cases) {
        c.call();
        QX_GetError(id);
    }
    const std::string trace = ReadAll(logFile);
    for (const Case& c : cases) {
        const std::string label = std::string("QX_S_") + c.name;
        EXPECT_EQ(trace.find(label + " - start ") != std::string::npos, c.timed) << c.name;
        EXPECT_EQ(trace.find(label + " - end ") != std::string::npos, c.timed) << c.name;
    }
}

// The axis value queries of the command table (shape Q_AXES_DBL), by their word.
using AxisValueQuery = BOOL (*)(int, const char*, double*);
using AxisValueQueries = std::vector<std::pair<std::string, AxisValueQuery>>;
void AddAxisValueQuery(AxisValueQueries& out, std::string_view shape, const char* wire, AxisValueQuery fn) {
    if (shape == "Q_AXES_DBL") out.emplace_back(wire, fn);
}
template <class F>
void AddAxisValueQuery(AxisValueQueries&, std::string_view, const char*, F) {}

AxisValueQueries AllAxisValueQueries() {
    AxisValueQueries queries;
#define KEL_CMD(Shape, Name, Wire, Purpose, ...) AddAxisValueQuery(queries, #Shape, Wire, &QX_##Name);
#include "commands/KelCommands.def"
#undef KEL_CMD
#undef KEL_FMT
#undef KEL_FMTQ
#undef KEL_FMTV
#undef KEL_OWN
    return queries;
}

size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Of the queries that share the position query's shape, the position query alone feeds the
// message log, one record per exchange. A scripted controller answers every one of them.
TEST_F(Tracing, OnlyThePositionQueryFeedsTheMessageLog) {
    LoopbackServer server([](const std::string& line) {
        LoopbackServer::Reply r;
        if (line == "*IDN?") r.bytes = "QX Simulation,K000,1,1.0\n";
        else if (line == "ERR?") r.bytes = "0\n";
        else if (!line.empty() && line.find('?') != std::string::npos) r.bytes = "1=0.5 \n2=1.5\n";
        return r;
    });
    const int scripted = QX_ConnectTCPIP("127.0.0.1", server.Port());
    ASSERT_GE(scripted, 0);
    const AxisValueQueries queries = AllAxisValueQueries();
    ASSERT_GT(queries.size(), 10u);
    for (const auto& [wire, query] : queries) {
        double values[2] = {};
        EXPECT_TRUE(query(scripted, "1 2", values)) << wire << ": " << QX_GetError(scripted);
        EXPECT_EQ(values[1], 1.5) << wire;
    }
    QX_CloseConnection(scripted);
    server.Stop();
    const std::string messages = MessageLogText();
    EXPECT_EQ(Occurrences(messages, "szCommand:\"POS? 1 2\""), 1u) << messages;
    for (const auto& [wire, query] : queries) {
        if (wire != "POS?") {
            EXPECT_EQ(messages.find("szCommand:\"" + wire), std::string::npos) << wire;
        }
    }
}

}  // namespace
