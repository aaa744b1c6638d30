// Minimal logger core; the configurable outputs live in CnLogger.
#include "logging/QXLogger.h"
#include <cstdarg>
#include <cstdio>

namespace QX::Logger { class CnLogger {}; }

QXLogger& QXLogger::Instance() {
    static QXLogger* instance = new QXLogger();  // never destroyed: usable until process exit
    return *instance;
}

QXLogger::QXLogger() = default;

bool QXLogger::vlog(int priority, const char* fmt, va_list ap) {
    if (!IsEnabled(priority)) return false;
    char buffer[4096];
    vsnprintf(buffer, sizeof buffer, fmt, ap);
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    std::fprintf(stderr, "%s\n", buffer);
    return true;
}

#define QX_LOGGER_LEVEL(name, prio)                 \
    bool QXLogger::name(const char* fmt, ...) {     \
        va_list ap;                                 \
        va_start(ap, fmt);                          \
        bool ok = vlog(prio, fmt, ap);              \
        va_end(ap);                                 \
        return ok;                                  \
    }
QX_LOGGER_LEVEL(debug, QX::Logger::PRIO_DEBUG)
QX_LOGGER_LEVEL(info, QX::Logger::PRIO_INFO)
QX_LOGGER_LEVEL(notice, QX::Logger::PRIO_NOTICE)
QX_LOGGER_LEVEL(warn, QX::Logger::PRIO_WARN)
QX_LOGGER_LEVEL(error, QX::Logger::PRIO_ERROR)
#undef QX_LOGGER_LEVEL

bool QXLogger::log(int priority, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    bool ok = vlog(priority, fmt, ap);
    va_end(ap);
    return ok;
}

bool QXLogger::logKEL(const char*, const char*) { return false; }
void QXLogger::SetName(const char*) {}
bool QXLogger::LoadConfiguration(const char*) { return false; }
bool QXLogger::LogStartBanner(int) { return false; }
void QXLogger::RefreshFilters() noexcept {}
std::shared_ptr<QX::Logger::CnLogger> QXLogger::Logger() const { return m_logger; }

std::string MaskSecretsInCommand(const std::string& command) { return command; }
