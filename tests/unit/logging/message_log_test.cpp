// The message log: configuration, numbered files across set-ups, record format, limits.
#include "LogTestSupport.h"
#include "logging/QXMessageLog.h"
#include <boost/regex.hpp>
#include <thread>

using logtest::ReadLines;
using logtest::ScopedEnv;
using logtest::TempDir;
using logtest::WriteFile;

class MessageLog : public ::testing::Test {
protected:
    // The log is one shared instance, so each test closes it and leaves no file open for the next.
    void TearDown() override { QXMessageLog::Instance().Close(); }

    // Writes the configuration file into the temporary directory. The enable key can be left out
    // to test that case.
    void WriteConfig(int fileCountMax, int lineCountMax, bool withEnable = true) {
        std::string text = "Directory=" + m_dir.Path() + "\nFileCountMax=" + std::to_string(fileCountMax) +
                           "\nLineCountMax=" + std::to_string(lineCountMax) + "\n";
        if (withEnable) text += "ENABLE_MessageLogging=1\n";
        WriteFile(m_dir.File(QXMessageLog::kConfigFileName), text);
    }
    // Log files are numbered from 1, in the same directory.
    std::string LogFile(int n) const { return m_dir.File("QX_KEL2_DLL_POS_LOG_" + std::to_string(n) + ".dat"); }
    bool Exists(int n) const { return std::filesystem::exists(LogFile(n)); }

    TempDir m_dir;
    // Declared after m_dir, so the directory exists when QX_DATA_DIR is pointed at it; members are
    // built in declaration order.
    ScopedEnv m_dataDir{"QX_DATA_DIR", m_dir.Path()};
};

TEST_F(MessageLog, OffWithoutConfigurationOrWithoutEnableKey) {
    QXMessageLog& log = QXMessageLog::Instance();
    // There is no configuration file yet, so Setup fails and Write writes nothing.
    EXPECT_FALSE(log.Setup());
    EXPECT_FALSE(log.IsEnabled());
    EXPECT_FALSE(log.Write("x"));

    WriteConfig(3, 10, /*withEnable=*/false);
    EXPECT_FALSE(log.Setup());
    EXPECT_FALSE(log.IsEnabled());
    EXPECT_FALSE(log.Write("x"));
    EXPECT_FALSE(Exists(1));

    WriteConfig(0, 10);  // a zero key is as good as a missing one
    EXPECT_FALSE(log.Setup());
}

TEST_F(MessageLog, RecordFormatAndNumberingAcrossSetups) {
    WriteConfig(5, 100);
    QXMessageLog& log = QXMessageLog::Instance();
    ASSERT_TRUE(log.Setup());
    EXPECT_TRUE(log.IsEnabled());
    EXPECT_TRUE(log.Write("first"));
    EXPECT_TRUE(log.Write("second"));
    // A second Setup opens the next number, so "third" lands in file 2.
    ASSERT_TRUE(log.Setup());  // a new run continues the numbering
    EXPECT_TRUE(log.Write("third"));
    log.Close();

    auto first = ReadLines(LogFile(1));
    ASSERT_EQ(first.size(), 2u);
    // A record is its number padded with blanks, a tab, a second number, a tab, the date and time
    // with milliseconds, a tab, then the text.
    const boost::regex record(R"(([0-9]+) *\t[0-9]+\t[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[ 0-9]{3}\t(.*))");
    boost::smatch m;
    ASSERT_TRUE(boost::regex_match(first[1], m, record)) << first[1];
    EXPECT_EQ(m[1].str(), "2");
    EXPECT_EQ(m[2].str(), "second");
    // The number is padded to five characters: record 1 starts with "1", four blanks and the tab.
    EXPECT_EQ(first[0].substr(0, 6), "1    \t");
    EXPECT_EQ(ReadLines(LogFile(2)).size(), 1u);
}

TEST_F(MessageLog, LineCountMaxStartsNextFileAndFileCountMaxDeletesOldest) {
    // A file 7 from an earlier run makes the numbering continue at 8.
    WriteFile(LogFile(7), "from an earlier run\n");
    WriteConfig(3, 2);
    QXMessageLog& log = QXMessageLog::Instance();
    ASSERT_TRUE(log.Setup());  // opens 8
    for (int i = 1; i <= 5; ++i) EXPECT_TRUE(log.Write("r" + std::to_string(i)));  // 8: r1 r2, 9: r3 r4, 10: r5
    log.Close();
    // Files 7 to 10 would make four; FileCountMax=3 deletes the oldest, file 7.
    EXPECT_FALSE(Exists(7));  // four files made three
    EXPECT_EQ(ReadLines(LogFile(8)).size(), 2u);
    EXPECT_EQ(ReadLines(LogFile(9)).size(), 2u);
    auto last = ReadLines(LogFile(10));
    ASSERT_EQ(last.size(), 1u);
    // Each new file numbers its records from 1 again.
    EXPECT_EQ(last[0].substr(0, 6), "1    \t");
    EXPECT_NE(last[0].find("\tr5"), std::string::npos);
}

TEST_F(MessageLog, CommandRecordMasksAccessWords) {
    // CommandRecord puts the command and the buffer in quotes under fixed labels, separated by a
    // tab.
    EXPECT_EQ(QXMessageLog::CommandRecord("POS? 1", "1=0.5"), "szCommand:\"POS? 1\"\tsBuffer:\"1=0.5\"");
    WriteConfig(2, 100);
    QXMessageLog& log = QXMessageLog::Instance();
    ASSERT_TRUE(log.Setup());
    EXPECT_TRUE(log.Write(QXMessageLog::CommandRecord("CCL 1 hidden", "")));
    log.Close();
    const std::string text = logtest::ReadFile(LogFile(1));
    // The access word after "CCL 1" is masked before the record is written.
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    EXPECT_NE(text.find("szCommand:\"CCL 1 <PASSWORD>\"\tsBuffer:\"\""), std::string::npos);
}

TEST_F(MessageLog, ConcurrentWritersKeepRecordsWhole) {
    WriteConfig(3, 100000);
    QXMessageLog& log = QXMessageLog::Instance();
    ASSERT_TRUE(log.Setup());
    constexpr int kThreads = 4, kRecords = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < kRecords; ++i) log.Write(std::string(100, static_cast<char>('a' + t)));
        });
    for (auto& th : threads) th.join();
    log.Close();
    auto lines = ReadLines(LogFile(1));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRecords));
    for (size_t i = 0; i < lines.size(); ++i) {
        // std::stoul reads the leading number. The numbers must follow file order, 1 to 800, which
        // holds only if each number is taken and its record written as one step.
        EXPECT_EQ(std::stoul(lines[i]), i + 1);
        // Each record ends in 100 copies of one thread's letter, so no record is split by another
        // thread's text.
        ASSERT_TRUE(boost::regex_search(lines[i], boost::regex(R"(\t([a-d])\1{99}$)"))) << lines[i];
    }
}
