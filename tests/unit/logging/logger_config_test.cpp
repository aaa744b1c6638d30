// Reading "QX_KEL2_DLL_Logger.conf": which lines apply, which mark the load failed.
#include "LogTestSupport.h"
#include "logging/CnLogger.h"
#include <functional>
#include <sys/stat.h>

using logtest::LoggerTest;
using QX::Logger::CnLogSettings;

namespace {

// Reads back the settings the logger holds after the last load.
CnLogSettings Current() { return QXLogger::Instance().Logger()->Settings(); }

// One table row: a name for the trace, the configuration text, the expected return of the load,
// and a check run on the resulting settings.
struct ConfigCase {
    const char* m_pName;
    std::string m_sText;
    bool m_bLoaded;
    std::function<void(const CnLogSettings&)> m_check;
};

} // namespace

class LoggerConfig : public LoggerTest {};

TEST_F(LoggerConfig, LinesToSettingsAndFailedFlag) {
    // One line of 5000 characters for the huge-line case.
    const std::string huge = "EnableLogKEL=" + std::string(5000, '1') + "\n";
    const std::vector<ConfigCase> cases = {
        {"every key", "Logfile=/tmp/x.log\nFileCountMax=3\nLineCountMax=100\nEnableLogger=1\nUseFiFo=1\n"
         "UseFileHeader=1\nFlushFile=1\nEnableLogKEL=1\nFileAppend=1\nLogPatternTick=1\n"
         "LogPatternDateTime=1\nLogPatternThreadID=1\nLogPatternPriority=1\nLogPatternName=1\n"
         "LogPatternMessage=1\nLogMode=RollingFile\nPriority=INFO\n",
         true,
         [](const CnLogSettings& s) {
             EXPECT_EQ(s.m_sLogfile, "/tmp/x.log");
             EXPECT_EQ(s.m_iFileCountMax, 3);
             EXPECT_EQ(s.m_iLineCountMax, 100);
             // All twelve switches are written as 1, and their sum is checked as one value.
             EXPECT_EQ(s.m_iEnableLogger + s.m_iUseFiFo + s.m_iUseFileHeader + s.m_iFlushFile +
                           s.m_iEnableLogKEL + s.m_iFileAppend + s.m_iLogPatternTick +
                           s.m_iLogPatternDateTime + s.m_iLogPatternThreadID + s.m_iLogPatternPriority +
                           s.m_iLogPatternName + s.m_iLogPatternMessage,
                       12);
             // RollingFile is stored as 3, and INFO as 600.
             EXPECT_EQ(s.m_iLogMode, 3);
             EXPECT_EQ(s.m_iPriority, 600);
         }},
        {"comments, blank and one-character lines", "# EnableLogger=1\n\nx\n\r\nEnableLogger=1\r\n", true,
         [](const CnLogSettings& s) { EXPECT_EQ(s.m_iEnableLogger, 1); }},
        {"blanks around '=' in Priority: no name, unchanged, not failed", "Priority = DEBUG\n", true,
         [](const CnLogSettings& s) { EXPECT_EQ(s.m_iPriority, 0); }},
        {"unknown name: unchanged, not failed", "Priority=debug\nLogMode=Screen\n", true,
         [](const CnLogSettings& s) { EXPECT_EQ(s.m_iPriority + s.m_iLogMode, 0); }},
        {"priority names are looked up first", "LogMode=DEBUG\nPriority=File\n", true,
         [](const CnLogSettings& s) {
             // Either key accepts a name from either table: LogMode=DEBUG stores 700, and
             // Priority=File stores 2.
             EXPECT_EQ(s.m_iLogMode, 700);
             EXPECT_EQ(s.m_iPriority, 2);
         }},
        {"missing '=' fails, later lines apply", "EnableLogger 1\nLineCountMax=7\n", false,
         [](const CnLogSettings& s) {
             // The bad line only marks the load failed; reading goes on, so LineCountMax still
             // becomes 7.
             EXPECT_EQ(s.m_iEnableLogger, 0);
             EXPECT_EQ(s.m_iLineCountMax, 7);
         }},
        {"unknown key fails", "Verbosity=3\nFlushFile=1\n", false,
         [](const CnLogSettings& s) { EXPECT_EQ(s.m_iFlushFile, 1); }},
        {"number with blanks or text fails, unchanged", "FileCountMax= 3\nLineCountMax=12x\nUseFiFo=1 \n",
         false,
         [](const CnLogSettings& s) { EXPECT_EQ(s.m_iFileCountMax + s.m_iLineCountMax + s.m_iUseFiFo, 0); }},
        {"number out of range fails", "LineCountMax=99999999999\n", false,
         [](const CnLogSettings& s) { EXPECT_EQ(s.m_iLineCountMax, 0); }},
        {"empty text value fails", "Logfile=\n", false,
         [](const CnLogSettings& s) { EXPECT_TRUE(s.m_sLogfile.empty()); }},
        {"text value keeps blanks, loses CR", "Logfile= /tmp/a b.log\r\n", true,
         [](const CnLogSettings& s) { EXPECT_EQ(s.m_sLogfile, " /tmp/a b.log"); }},
        {"huge line fails and is not applied in pieces", "EnableLogger=1\n" + huge + "FileAppend=1\n", false,
         [](const CnLogSettings& s) {
             // The long line is dropped whole, leaving EnableLogKEL at 0, while the lines before
             // and after it still apply.
             EXPECT_EQ(s.m_iEnableLogger, 1);
             EXPECT_EQ(s.m_iEnableLogKEL, 0);
             EXPECT_EQ(s.m_iFileAppend, 1);
         }},
        {"binary bytes fail", std::string("EnableLogger=1\0\n", 16) + "\xff" "FileAppend=1\n\x01\x02\x03\nFlushFile=1",
         false,
         [](const CnLogSettings& s) {
             // The length 16 keeps the embedded NUL. The line holding it, the line starting with
             // 0xff and the control-byte line all fail, so only the final FlushFile line, which
             // has no newline, is applied.
             EXPECT_EQ(s.m_iEnableLogger, 0);
             EXPECT_EQ(s.m_iFileAppend, 0);
             EXPECT_EQ(s.m_iFlushFile, 1);
         }},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.m_pName);
        // Resetting before each row stops settings leaking between rows, so each check compares
        // against zeroed defaults.
        QXLogger::Instance().ResetForTesting();
        EXPECT_EQ(Configure(c.m_sText), c.m_bLoaded);
        // The check runs on failed loads too, since valid lines in a failed file are still
        // applied.
        c.m_check(Current());
    }
}

TEST_F(LoggerConfig, MissingFileFailsAndKeepsSettings) {
    ASSERT_TRUE(Configure("LineCountMax=5\n"));
    EXPECT_FALSE(QXLogger::Instance().LoadConfiguration(m_dir.File("absent.conf").c_str()));
    // A relative name is tried in the current directory and then in the QX_KEL_PATH directory;
    // here it is in neither.
    EXPECT_FALSE(QXLogger::Instance().LoadConfiguration("absent.conf"));  // not in QX_KEL_PATH either
    // Neither failed load disturbs the value set by the first successful one.
    EXPECT_EQ(Current().m_iLineCountMax, 5);
}

// A FIFO of that name must not block the library load; a directory is no file either.
TEST_F(LoggerConfig, NonRegularFilesAreNotRead) {
    const std::string fifo = m_dir.File("fifo.conf");
    // Asserted, because without the FIFO the next check would test nothing.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(QXLogger::Instance().LoadConfiguration(fifo.c_str()));
    EXPECT_FALSE(QXLogger::Instance().LoadConfiguration(m_dir.Path().c_str()));
}

TEST_F(LoggerConfig, RelativeNameFallsBackToConfigurationDirectory) {
    logtest::WriteFile(m_dir.File("qx_test_logger_only_here.conf"), "LineCountMax=9\n");
    // The name is not in the working directory, so success shows it was found through QX_KEL_PATH,
    // which the fixture set to m_dir.
    EXPECT_TRUE(QXLogger::Instance().LoadConfiguration("qx_test_logger_only_here.conf"));
    EXPECT_EQ(Current().m_iLineCountMax, 9);
}

// The fast filters follow the effective settings: master switch, an output, the threshold.
TEST_F(LoggerConfig, FastFiltersReflectEffectiveSettings) {
    // A lower number is more severe; m_iThreshold is the highest priority expected to pass, with 0
    // meaning none, and m_bKel is the expected KEL filter.
    struct Case {
        const char* m_pText;
        int m_iThreshold;
        bool m_bKel;
    };
    const Case cases[] = {
        {"EnableLogger=1\nLogMode=StdOut\nPriority=WARN\nEnableLogKEL=1\n", 400, true},
        {"EnableLogger=0\nLogMode=StdOut\nPriority=WARN\nEnableLogKEL=1\n", 0, false},
        {"EnableLogger=1\nPriority=DEBUG\nEnableLogKEL=1\n", 0, false},            // no LogMode
        {"EnableLogger=1\nLogMode=DEBUG\nPriority=DEBUG\n", 0, false},             // no output for 700
        {"EnableLogger=1\nLogMode=File\nPriority = DEBUG\nEnableLogKEL=1\n", 0, true},
        {"EnableLogger=1\nLogMode=Win32Debug\nPriority=CRIT\n", 200, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m_pText);
        QXLogger::Instance().ResetForTesting();
        Configure(c.m_pText);
        // For example, WARN gives a threshold of 400, so 200 to 400 pass and 500 to 800 do not;
        // with a threshold of 0 none pass.
        for (int prio : {200, 300, 400, 500, 600, 700, 800})
            EXPECT_EQ(QXLogger::IsEnabled(prio), prio <= c.m_iThreshold) << prio;
        // Priority 0 is rejected even when the threshold is 400, although 0 <= 400, so this rule
        // is separate from the threshold.
        EXPECT_FALSE(QXLogger::IsEnabled(0));
        EXPECT_EQ(QXLogger::IsKelEnabled(), c.m_bKel);
    }
}

namespace {
// A global, because the sink is a plain function pointer; the user pointer passed to SetSink is
// its address, and Sink checks that it comes back unchanged.
std::vector<std::pair<int, std::string>> g_sunk;
void Sink(int priority, const char* message, void* user) {
    EXPECT_EQ(user, &g_sunk);
    g_sunk.emplace_back(priority, message);
}
} // namespace

// A sink takes what it asked for besides the file, which keeps its own level; removing it
// closes the fast filters again.
TEST_F(LoggerConfig, SinkGetsItsMessagesBesidesTheFile) {
    ASSERT_TRUE(ConfigureFile("WARN"));
    g_sunk.clear();
    // The sink asks for everything down to 700 plus KEL lines; RefreshFilters follows so the fast
    // filters reflect the sink's level and not only the file's WARN.
    QXLogger::Instance().Logger()->SetSink(Sink, &g_sunk, 700, true);
    QXLogger::Instance().RefreshFilters();
    EXPECT_TRUE(QXLogger::IsEnabled(700));
    EXPECT_TRUE(QXLogger::IsKelEnabled());
    QXLOG_DEBUG("debug %d", 1);
    QXLOG_WARN("warn %d", 2);
    // The sink receives this at priority 0 with "secret" removed and "CCL 1" kept, as checked
    // below.
    QXLOG_KEL("SEND", "CCL 1 secret\n");
    QXLogger::Instance().Logger()->SetSink(nullptr, nullptr, 0, false);
    QXLogger::Instance().RefreshFilters();
    // With the sink removed, this warning reaches only the file.
    QXLOG_WARN("after %d", 3);
    EXPECT_FALSE(QXLogger::IsEnabled(700));
    EXPECT_FALSE(QXLogger::IsKelEnabled());
    ASSERT_EQ(g_sunk.size(), 3u);
    EXPECT_EQ(g_sunk[0], std::make_pair(700, std::string("debug 1")));
    EXPECT_EQ(g_sunk[1], std::make_pair(400, std::string("warn 2")));
    EXPECT_EQ(g_sunk[2].first, 0);
    EXPECT_EQ(g_sunk[2].second.find("secret"), std::string::npos);
    EXPECT_NE(g_sunk[2].second.find("CCL 1"), std::string::npos);
    const std::vector<std::string> lines = LogLines();
    // The debug line is below WARN, and ConfigureFile does not set EnableLogKEL, so the KEL line
    // is absent from the file.
    ASSERT_EQ(lines.size(), 2u);   // the file's level: the warnings only
    EXPECT_EQ(lines[0], "warn 2");
    EXPECT_EQ(lines[1], "after 3");
}
