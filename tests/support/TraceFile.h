// The library's trace into a file of a temporary directory, for the life of the object: what a
// link thread did, where nothing else shows it. priority: the lowest level written.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "logging/QXLogger.h"

namespace kelsim_test {

class TraceFile {
public:
    explicit TraceFile(const char* priority = "DEBUG") {
        std::string pattern = (std::filesystem::temp_directory_path() / "qxtrace_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
        m_dir = pattern;
        m_file = m_dir + "/trace.log";
        const std::string conf = m_dir + "/QX_KEL2_DLL_Logger.conf";
        std::ofstream(conf) << "EnableLogger=1\nLogMode=File\nLogfile=" << m_file << "\nPriority=" << priority
                            << "\nFileAppend=0\nFlushFile=1\nLogPatternMessage=1\n";
        QXLogger::Instance().ResetForTesting();
        EXPECT_TRUE(QXLogger::Instance().LoadConfiguration(conf.c_str()));
    }
    ~TraceFile() {
        QXLogger::Instance().ResetForTesting();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    std::string Text() const {
        std::ifstream in(m_file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // How often what stands in the trace.
    size_t Count(const std::string& what) const {
        const std::string text = Text();
        size_t n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    }

private:
    std::string m_dir, m_file;
};

}  // namespace kelsim_test
