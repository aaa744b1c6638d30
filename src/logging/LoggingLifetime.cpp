// What the library's load and unload object does for logging.
#include "logging/QXLogger.h"
#include "logging/QXMessageLog.h"

namespace {
constexpr const char* kLoggerName = "QX_KEL2_DLL";
constexpr const char* kLoggerConfigFile = "QX_KEL2_DLL_Logger.conf";
} // namespace

void QxLoggingAtLoad(const char* commandLine) {
    QXLogger& logger = QXLogger::Instance();
    logger.SetName(kLoggerName);
    // The configuration is read after the name is set and before the banner, so the banner and the
    // debug lines below already pass the configured filter.
    logger.LoadConfiguration(kLoggerConfigFile);
    logger.LogStartBanner(QX::Logger::PRIO_NOTICE);
    QXLOG_DEBUG("-->DllMain(...): -->DLL_PROCESS_ATTACH");
    QXLOG_DEBUG("GetCommandLine(): \"%s\"", commandLine ? commandLine : "");
    QXMessageLog::Instance().Setup();
}

void QxLoggingAtUnload() {
    QXLOG_DEBUG("-->DllMain(...): -->DLL_PROCESS_DETACH");
    QXMessageLog::Instance().Close();
    // The output closes last, so the DETACH line above can still be written.
    QXLogger::Instance().CloseOutput();
}
