// Lines, filters, the KEL channel and the file outputs.
#include "LogTestSupport.h"
#include "logging/CnLogOutput.h"
#include <filesystem>
#include <boost/regex.hpp>
#include <thread>

using logtest::LoggerTest;
using logtest::ReadLines;
namespace fs = std::filesystem;

class LoggerOutput : public LoggerTest {};

// At WARN each call's bool says whether the line passed the filter: error and warn return true,
// while notice, info and debug return false.
TEST_F(LoggerOutput, PriorityFilterAndReturnValues) {
    ASSERT_TRUE(ConfigureFile("WARN"));
    QXLogger& log = QXLogger::Instance();
    EXPECT_TRUE(log.error("e%d", 1));
    EXPECT_TRUE(log.warn("w%d", 2));
    EXPECT_FALSE(log.notice("n"));
    EXPECT_FALSE(log.info("i"));
    EXPECT_FALSE(log.debug("d"));
    // log() takes a raw numeric priority; the test expects 200 to pass the WARN filter and 0 to be
    // dropped.
    EXPECT_TRUE(log.log(200, "crit"));
    EXPECT_FALSE(log.log(0, "zero"));
    // Only the three accepted lines reach the file, in call order, and each holds just its
    // formatted message.
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"e1", "w2", "crit"}));
}

TEST_F(LoggerOutput, PriorityWithBlanksWritesNothing) {
    // Priority is written as "Priority = DEBUG", with blanks round the equals sign. Configuration
    // still succeeds, yet the logger then writes nothing.
    ASSERT_TRUE(Configure("EnableLogger=1\nLogMode=File\nLogfile=" + LogPath() +
                          "\nLogPatternMessage=1\nPriority = DEBUG\n"));
    EXPECT_FALSE(QXLogger::Instance().error("dropped"));
    QXLOG_ERROR("dropped too");
    // The log file is not even created.
    EXPECT_FALSE(fs::exists(LogPath()));
}

TEST_F(LoggerOutput, DisabledMacroDoesNotEvaluateArguments) {
    int evaluated = 0;
    auto arg = [&] { return ++evaluated; };
    // No configuration has run yet, so the logger is off and the macro must not evaluate arg();
    // each evaluation would raise the counter.
    QXLOG_ERROR("%d", arg());
    QXLOG_KEL("p", arg() ? "x" : "y");
    ASSERT_TRUE(ConfigureFile("ERROR"));
    // With priority ERROR a DEBUG line is filtered out before its arguments are evaluated.
    QXLOG_DEBUG("%d", arg());
    EXPECT_EQ(evaluated, 0);
    // A line that passes evaluates its arguments exactly once, so the counter goes from 0 to 1.
    QXLOG_ERROR("%d", arg());
    EXPECT_EQ(evaluated, 1);
}

TEST_F(LoggerOutput, LineItemsInFixedOrder) {
    const std::string base = "EnableLogger=1\nLogMode=File\nFlushFile=1\nPriority=DEBUG\nLogfile=" + LogPath() + "\n";
    struct Case {
        const char* m_pItems;
        const char* m_pPattern;
    };
    // Each case enables some LogPattern items, in any order. The line always shows them in one
    // fixed order: tick, time and date, thread id, priority, name, message. The second case lists
    // the items backwards and still gets that order.
    const Case cases[] = {
        {"LogPatternTick=1\nLogPatternMessage=1\n", R"(^[0-9]+ hello 7$)"},
        {"LogPatternMessage=1\nLogPatternName=1\nLogPatternPriority=1\nLogPatternThreadID=1\n"
         "LogPatternDateTime=1\nLogPatternTick=1\n",
         R"(^[0-9]+ [0-9]{2}:[0-9]{2}:[0-9]{2} - [A-Z][a-z]+day, [A-Z][a-z]+ [0-9]{2}, [0-9]{4} \(GMT\) )"
         R"(\[[0-9]+\] NOTICE QX_KEL2_DLL : hello 7$)"},
        {"LogPatternPriority=1\nLogPatternMessage=1\n", R"(^NOTICE hello 7$)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m_pItems);
        // The logger is a single instance, so it is reset before each case and its name set again
        // before the new configuration.
        QXLogger::Instance().ResetForTesting();
        QXLogger::Instance().SetName("QX_KEL2_DLL");
        ASSERT_TRUE(Configure(base + c.m_pItems));
        EXPECT_TRUE(QXLogger::Instance().notice("hello %d", 7));
        auto lines = LogLines();
        ASSERT_EQ(lines.size(), 1u);
        // regex_match needs the whole line to fit the pattern; on failure the line is streamed to
        // show what was written.
        EXPECT_TRUE(boost::regex_match(lines[0], boost::regex(c.m_pPattern))) << lines[0];
    }
}

TEST_F(LoggerOutput, KelChannelPassesAtCritAndShowsLogKel) {
    // At CRIT ordinary lines are dropped, while the KEL channel, switched on by EnableLogKEL=1,
    // still passes.
    ASSERT_TRUE(ConfigureFile("CRIT", "EnableLogKEL=1\nLogPatternPriority=1\n"));
    QXLogger& log = QXLogger::Instance();
    EXPECT_FALSE(log.error("not at CRIT"));
    EXPECT_TRUE(log.logKEL("CTCP_IP::SendString() 3 MSG_SEND", "MOV 1 2.5\n"));
    QXLOG_KEL("CTCP_IP::ReceiveString() 3 MSG_REC", "1=0.5 \n");
    EXPECT_TRUE(log.logKEL("CTCP_IP::SendString() 3 MSG_SEND", "1 0 ccl 1 topsecret\n"));
    // Each KEL line shows LOG_KEL in the priority column, then the prefix and the quoted text. A
    // trailing newline is cut off but a trailing blank stays, and the access word in the CCL
    // command is masked.
    EXPECT_EQ(LogLines(), (std::vector<std::string>{
                              "LOG_KEL CTCP_IP::SendString() 3 MSG_SEND \"MOV 1 2.5\"",
                              "LOG_KEL CTCP_IP::ReceiveString() 3 MSG_REC \"1=0.5 \"",
                              "LOG_KEL CTCP_IP::SendString() 3 MSG_SEND \"1 0 ccl 1 <PASSWORD>\"",
                          }));
}

TEST_F(LoggerOutput, KelChannelNeedsItsSwitch) {
    ASSERT_TRUE(ConfigureFile("DEBUG", "EnableLogKEL=0\n"));
    // With EnableLogKEL=0 logKEL returns false at any priority, while ordinary lines still pass.
    EXPECT_FALSE(QXLogger::Instance().logKEL("p", "MOV 1 2"));
    EXPECT_TRUE(QXLogger::Instance().debug("d"));
    EXPECT_EQ(LogLines(), std::vector<std::string>{"d"});
}

TEST_F(LoggerOutput, LongFormatIsCutToBuffer) {
    ASSERT_TRUE(ConfigureFile("DEBUG", "EnableLogKEL=1\n"));
    // Three buffers' worth of text has to be cut to fit the format buffer.
    const std::string big(3 * QX::Logger::kFormatBufferSize, 'a');
    EXPECT_TRUE(QXLogger::Instance().debug("%s", big.c_str()));
    EXPECT_TRUE(QXLogger::Instance().logKEL("K", big.c_str()));
    auto lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    // The formatted text keeps kFormatBufferSize - 1 characters: with a buffer of N, the 3N
    // letters shrink to N-1.
    EXPECT_EQ(lines[0], std::string(QX::Logger::kFormatBufferSize - 1, 'a'));
    // The KEL line too is cut to N-1 characters as a whole.
    EXPECT_EQ(lines[1].size(), QX::Logger::kFormatBufferSize - 1);
}

TEST_F(LoggerOutput, AppendKeepsAndTruncateDropsOldLines) {
    for (int append : {1, 0}) {
        SCOPED_TRACE(append);
        QXLogger::Instance().ResetForTesting();
        // An old line is written before each configuration so that the effect of FileAppend shows.
        logtest::WriteFile(LogPath(), "old\n");
        ASSERT_TRUE(ConfigureFile("DEBUG", "FileAppend=" + std::to_string(append) + "\n"));
        EXPECT_TRUE(QXLogger::Instance().info("new"));
        // FileAppend=1 keeps the old line before the new one; FileAppend=0 drops it.
        const std::vector<std::string> expected =
            append ? std::vector<std::string>{"old", "new"} : std::vector<std::string>{"new"};
        EXPECT_EQ(LogLines(), expected);
    }
}

TEST_F(LoggerOutput, HeaderLinesOnNewFile) {
    ASSERT_TRUE(ConfigureFile("DEBUG", "UseFileHeader=1\nLogPatternTick=1\n"));
    EXPECT_TRUE(QXLogger::Instance().info("first"));
    auto lines = LogLines();
    // A new file with UseFileHeader=1 starts with six header lines, each beginning with '#',
    // before the first record.
    ASSERT_EQ(lines.size(), 7u);
    for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].front(), '#') << lines[i];
    EXPECT_NE(lines[0].find("(GMT)"), std::string::npos);
    EXPECT_EQ(lines[4], "#QXBase_Version: 3.17.5.3");
    // The column line names just the enabled items, Tick and Message, each followed by a tab.
    EXPECT_EQ(lines[5], "#TickCounter\tMessage\t");
    EXPECT_TRUE(boost::regex_match(lines[6], boost::regex("[0-9]+ first")));
}

// File mode: a LineCountMax starts the file anew; 0 means no limit.
TEST_F(LoggerOutput, PlainFileLineLimit) {
    ASSERT_TRUE(ConfigureFile("DEBUG", "LineCountMax=3\n"));
    for (int i = 1; i <= 5; ++i) QXLogger::Instance().info("%d", i);
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"4", "5"}));

    QXLogger::Instance().ResetForTesting();
    // Without LineCountMax all five lines stay in one file.
    ASSERT_TRUE(ConfigureFile("DEBUG"));
    for (int i = 1; i <= 5; ++i) QXLogger::Instance().info("%d", i);
    EXPECT_EQ(LogLines().size(), 5u);
}

TEST_F(LoggerOutput, RollingFilesKeepFileCountMax) {
    ASSERT_TRUE(Configure("EnableLogger=1\nLogMode=RollingFile\nLogfile=" + LogPath() +
                          "\nPriority=DEBUG\nLogPatternMessage=1\nFlushFile=1\nLineCountMax=2\nFileCountMax=3\n"));
    for (int i = 1; i <= 9; ++i) EXPECT_TRUE(QXLogger::Instance().info("%d", i));
    // Closing the output makes the files complete before they are read back.
    QXLogger::Instance().CloseOutput();
    using Lines = std::vector<std::string>;
    EXPECT_EQ(ReadLines(LogPath()), Lines{"9"});
    EXPECT_EQ(ReadLines(m_dir.File("trace_001.log")), (Lines{"7", "8"}));
    EXPECT_EQ(ReadLines(m_dir.File("trace_002.log")), (Lines{"5", "6"}));
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(m_dir.Path()))
        files += entry.path().filename().string().rfind("trace", 0) == 0;
    EXPECT_EQ(files, 3u);
}

TEST_F(LoggerOutput, RollingNameWithoutExtension) {
    // The number goes in before the extension, padded to three digits.
    EXPECT_EQ(QX::Logger::CnFileOutput::NumberedName("/a/b/trace.log", 7), "/a/b/trace_007.log");
    // A bare name without an extension gains the current directory "./" and an empty extension
    // after the dot.
    EXPECT_EQ(QX::Logger::CnFileOutput::NumberedName("trace", 12), "./trace_012.");
}

TEST_F(LoggerOutput, UnwritableTargetsReportFalse) {
    // A directory that cannot be made (its parent is a device file) and a device that is full.
    for (const std::string& target : {std::string("/dev/null/no/trace.log"), std::string("/dev/full")}) {
        SCOPED_TRACE(target);
        QXLogger::Instance().ResetForTesting();
        ASSERT_TRUE(Configure("EnableLogger=1\nLogMode=File\nPriority=DEBUG\nLogPatternMessage=1\n"
                              "FlushFile=1\nFileAppend=1\nLogfile=" + target + "\n"));
        // Each of three writes in a row returns false, so the failure is reported every time and
        // not just on the first attempt.
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(QXLogger::Instance().error("lost %d", i));
    }
}

TEST_F(LoggerOutput, StandardOutput) {
    ASSERT_TRUE(Configure("EnableLogger=1\nLogMode=StdOut\nPriority=INFO\nLogPatternMessage=1\n"
                          "LogPatternPriority=1\nFlushFile=1\n"));
    testing::internal::CaptureStdout();
    QXLogger::Instance().info("to stdout");
    QXLogger::Instance().debug("dropped");
    // The priority is padded to six characters plus a blank, so INFO is followed by three blanks;
    // the DEBUG line does not pass INFO.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "INFO   to stdout\n");
}

TEST_F(LoggerOutput, LinesFromManyThreadsNeverInterleave) {
    ASSERT_TRUE(Configure("EnableLogger=1\nLogMode=File\nPriority=DEBUG\nLogPatternThreadID=1\n"
                          "LogPatternMessage=1\nLogfile=" + LogPath() + "\n"));
    constexpr int kThreads = 8, kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // Each thread writes a 200-character body of its own letter, 'a' for thread 0 up to
            // 'h' for thread 7.
            const std::string body(200, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) QXLOG_DEBUG("<%d:%d:%s>", t, i, body.c_str());
        });
    for (auto& th : threads) th.join();
    auto lines = LogLines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    // The backreference requires all 200 letters to be the same, so a line mixed with another
    // thread's text fails to match.
    const boost::regex shape(R"(\[[0-9]+\] <([0-7]):[0-9]+:([a-h])\2{199}>)");
    for (const auto& line : lines) {
        boost::smatch m;
        ASSERT_TRUE(boost::regex_match(line, m, shape)) << line.substr(0, 80);
        // The thread digit and the letter must agree: thread 3 writes 'd', and '3' - '0' equals
        // 'd' - 'a'.
        EXPECT_EQ(m[1].str()[0] - '0', m[2].str()[0] - 'a');
    }
}
