// The logger's settings as the configuration file sets them; all zero or empty at first.
#pragma once
#include <string>

namespace QX::Logger {

enum LogMode : int {
    LOGMODE_NONE = 0,
    LOGMODE_WIN32DEBUG = 1,  // syslog on this platform
    LOGMODE_FILE = 2,
    LOGMODE_ROLLINGFILE = 3,
    LOGMODE_STDOUT = 4,
};

// Flags are kept as the integers read, non-zero meaning on.
struct CnLogSettings {
    std::string m_sLogfile;
    int m_iFileCountMax = 0;
    int m_iLineCountMax = 0;
    int m_iEnableLogger = 0;
    int m_iUseFiFo = 0;
    int m_iUseFileHeader = 0;
    int m_iFlushFile = 0;
    int m_iEnableLogKEL = 0;
    int m_iFileAppend = 0;
    int m_iLogPatternTick = 0;
    int m_iLogPatternDateTime = 0;
    int m_iLogPatternThreadID = 0;
    int m_iLogPatternPriority = 0;
    int m_iLogPatternName = 0;
    int m_iLogPatternMessage = 0;
    int m_iLogMode = 0;
    int m_iPriority = 0;
};

} // namespace QX::Logger
