// Temporary directories, environment and logger set-up for the logging tests.
#pragma once
#include <gtest/gtest.h>
#include "logging/QXLogger.h"
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace logtest {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qxlog_XXXXXX").string();
        char* made = mkdtemp(pattern.data());
        if (made) m_path = made;
    }
    ~TempDir() {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Sets (or unsets, for nullopt) an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (m_old)
            setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each test starts and ends with a logger that writes nothing; the configuration
// directory points into the test's own directory.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { QXLogger::Instance().ResetForTesting(); }
    void TearDown() override { QXLogger::Instance().ResetForTesting(); }

    // Loads a configuration text written to a file of the temporary directory.
    bool Configure(const std::string& text) {
        const std::string path = m_dir.File("QX_KEL2_DLL_Logger.conf");
        WriteFile(path, text);
        return QXLogger::Instance().LoadConfiguration(path.c_str());
    }
    // A file logger at a priority with only the message column, plus extra lines.
    bool ConfigureFile(const std::string& priority, const std::string& extra = "") {
        return Configure("EnableLogger=1\nLogMode=File\nLogfile=" + LogPath() + "\nPriority=" +
                         priority + "\nLogPatternMessage=1\nFlushFile=1\n" + extra);
    }
    std::string LogPath() const { return m_dir.File("trace.log"); }
    std::vector<std::string> LogLines() {
        QXLogger::Instance().CloseOutput();
        return ReadLines(LogPath());
    }

    TempDir m_dir;
    ScopedEnv m_kelPath{"QX_KEL_PATH", m_dir.Path()};
};

} // namespace logtest
