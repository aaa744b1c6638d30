// Where finished log lines go: syslog (for the Win32Debug mode), standard output, or a
// plain or rolling file. The logger calls an output only under its own lock.
#pragma once
#include "logging/CnLogSettings.h"
#include <cstdio>
#include <memory>
#include <string>

namespace QX::Logger {

// One finished line (ending in a line feed) with what an output may need besides the text.
struct CnLogLine {
    const std::string& m_sText;
    int m_iPriority;                   // 0 for the KEL channel
    const CnLogSettings& m_settings;
    const std::string& m_sLoggerName;
};

class CnLogOutput {
public:
    // Writes one finished line; false when it could not be written. Never throws.
    virtual bool Write(const CnLogLine& line) = 0;
    virtual ~CnLogOutput() = default;
};

// Stands in for the debugger-string output: one syslog record per line at the matching level.
class CnSyslogOutput : public CnLogOutput {
public:
    bool Write(const CnLogLine& line) override;
};

class CnStdOutput : public CnLogOutput {
public:
    bool Write(const CnLogLine& line) override;
};

// File and RollingFile: the settings of each line decide the file, its limit and rolling.
class CnFileOutput : public CnLogOutput {
public:
    ~CnFileOutput() override;
    bool Write(const CnLogLine& line) override;

    // Name of the numbered file n of a log file: "dir/name_%03d.ext".
    static std::string NumberedName(const std::string& logfile, int number);

private:
    bool EnsureOpen(const CnLogLine& line);
    void Roll(const CnLogSettings& settings);
    void QueueHeader(const CnLogLine& line);
    void CloseFile();

    std::FILE* m_pFile = nullptr;
    std::string m_sOpenPath;     // the Logfile the open file was made for
    int m_iLineCount = 0;        // lines in the current file
    std::string m_sQueue;        // header lines waiting for the next write
};

class CnLogOutputFactory {
public:
    // The output for a LogMode; null for a mode without one (0 or an unknown value).
    static std::shared_ptr<CnLogOutput> Create(int logMode);
};

} // namespace QX::Logger
