// The logging part of library load: configuration from the current directory first,
// then the configuration directory; banner and attach lines; message log set-up.
#include "LogTestSupport.h"
#include "logging/QXMessageLog.h"
#include <boost/regex.hpp>
#include <unistd.h>

using logtest::ReadLines;
using logtest::WriteFile;

namespace {
// Changes the process working directory for the object's lifetime; the tests point it at a fresh
// temporary directory, because the current directory is searched for the configuration before the
// configuration directory.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::string& dir) : m_old(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~ScopedCwd() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing if the old directory can no
        // longer be entered.
        std::filesystem::current_path(m_old, ec);
    }

private:
    std::filesystem::path m_old;
};
} // namespace

class LoadSequence : public logtest::LoggerTest {
protected:
    // Unloading here as well means a test that stops early still runs the unload step before the
    // logger is reset.
    void TearDown() override {
        QxLoggingAtUnload();
        LoggerTest::TearDown();
    }
    std::string ConfigFor(const std::string& logfile) {
        return "EnableLogger=1\nLogMode=File\nPriority=DEBUG\nLogPatternPriority=1\nLogPatternName=1\n"
               "LogPatternMessage=1\nLogfile=" + logfile + "\n";
    }
    logtest::TempDir m_cwd;
    // Both this variable and QX_KEL_PATH name m_dir, so the logger and message log configuration
    // files written there are the ones found.
    logtest::ScopedEnv m_dataDir{"QX_DATA_DIR", m_dir.Path()};
};

TEST_F(LoadSequence, ConfigurationDirectoryBannerAndAttachLines) {
    ScopedCwd cwd(m_cwd.Path());
    WriteFile(m_dir.File("QX_KEL2_DLL_Logger.conf"), ConfigFor(LogPath()));
    WriteFile(m_dir.File(QXMessageLog::kConfigFileName),
              "Directory=" + m_dir.Path() + "\nFileCountMax=2\nLineCountMax=10\nENABLE_MessageLogging=1\n");
    QxLoggingAtLoad("app --port 3");
    EXPECT_TRUE(QXMessageLog::Instance().IsEnabled());
    QxLoggingAtUnload();

    auto lines = ReadLines(LogPath());
    // Four lines: the NOTICE banner, attach, command line and detach; only the banner holds a
    // clock time, so it is matched by pattern.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(boost::regex_match(lines[0], boost::regex(R"(NOTICE QX_KEL2_DLL : [0-9:]{8} - .* \(GMT\))"))) << lines[0];
    EXPECT_EQ(lines[1], "DEBUG  QX_KEL2_DLL : -->DllMain(...): -->DLL_PROCESS_ATTACH");
    EXPECT_EQ(lines[2], "DEBUG  QX_KEL2_DLL : GetCommandLine(): \"app --port 3\"");
    EXPECT_EQ(lines[3], "DEBUG  QX_KEL2_DLL : -->DllMain(...): -->DLL_PROCESS_DETACH");
    // The unload step turns the message log off again.
    EXPECT_FALSE(QXMessageLog::Instance().IsEnabled());
}

TEST_F(LoadSequence, CurrentDirectoryComesFirst) {
    ScopedCwd cwd(m_cwd.Path());
    const std::string local = m_cwd.File("local.log");
    WriteFile(m_cwd.File("QX_KEL2_DLL_Logger.conf"), ConfigFor(local));
    WriteFile(m_dir.File("QX_KEL2_DLL_Logger.conf"), ConfigFor(LogPath()));
    // A null command line is accepted; the local log still gets four lines.
    QxLoggingAtLoad(nullptr);
    QxLoggingAtUnload();
    EXPECT_EQ(ReadLines(local).size(), 4u);
    // The configuration-directory file was never read, so its log file was never created.
    EXPECT_FALSE(std::filesystem::exists(LogPath()));
}

TEST_F(LoadSequence, NoConfigurationWritesNothing) {
    ScopedCwd cwd(m_cwd.Path());
    QxLoggingAtLoad("app");
    // With no configuration anywhere, even the most severe level tested stays filtered out.
    EXPECT_FALSE(QXLogger::IsEnabled(QX::Logger::PRIO_CRIT));
    EXPECT_FALSE(QXLogger::IsKelEnabled());
    EXPECT_FALSE(QXMessageLog::Instance().IsEnabled());
}
