/*
 * Gives the process one QXLogger, which formats printf-style messages and passes them to a shared
 * CnLogger. RefreshFilters stores CnLogger's effective threshold and KEL flag in m_threshold and
 * m_kelEnabled, and LoadConfiguration and ResetForTesting call it so the stored values follow the
 * new settings. Exceptions from formatting or writing are caught and returned as false.
 */
#include "logging/QXLogger.h"
#include "logging/CnLogger.h"
#include "logging/CnTime.h"
#include <cstdio>

QXLogger& QXLogger::Instance() {
    static QXLogger* instance = new QXLogger();  // never destroyed: usable until process exit
    return *instance;
}

QXLogger::QXLogger() : m_logger(std::make_shared<QX::Logger::CnLogger>()) {}

bool QXLogger::vlog(int priority, const char* fmt, va_list ap) {
    if (!IsEnabled(priority) || !fmt) return false;
    char buffer[QX::Logger::kFormatBufferSize];  // longer messages are cut here
    // A format error gives a negative result and nothing is logged; a longer message is cut to the
    // buffer size less one.
    if (std::vsnprintf(buffer, sizeof buffer, fmt, ap) < 0) return false;
    try {
        return m_logger->Write(priority, buffer);
    } catch (...) {  // logging never fails its caller
        return false;
    }
}

// Each level method is the same varargs wrapper around vlog at a fixed priority.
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

bool QXLogger::logKEL(const char* prefix, const char* text) {
    if (!IsKelEnabled()) return false;
    try {
        std::string body = text ? text : "";
        // One trailing line feed is dropped, because WriteLocked adds its own.
        if (!body.empty() && body.back() == '\n') body.pop_back();
        body = MaskSecretsInCommand(body);
        char buffer[QX::Logger::kFormatBufferSize];
        // Prefix SEND and text abc plus a line feed give: SEND "abc"; a long body is cut at the
        // buffer size.
        std::snprintf(buffer, sizeof buffer, "%s \"%s\"", prefix ? prefix : "", body.c_str());
        return m_logger->WriteKEL(buffer);
    } catch (...) {
        return false;
    }
}

void QXLogger::SetName(const char* name) { m_logger->SetName(name ? name : ""); }

bool QXLogger::LoadConfiguration(const char* fileName) {
    if (!fileName) return false;
    // The recursive mutex lets RefreshFilters take it again inside.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    bool ok = false;
    try {
        ok = m_logger->LoadConfiguration(fileName);
    } catch (...) {
        ok = false;
    }
    // Filters are refreshed even after a failed load, because the valid lines may have applied.
    RefreshFilters();
    return ok;
}

bool QXLogger::LogStartBanner(int priority) {
    if (!IsEnabled(priority)) return false;
    // The time text goes through "%s" so it is not read as a format.
    return log(priority, "%s", QX::Logger::GmtTimeText().c_str());
}

void QXLogger::RefreshFilters() noexcept {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Relaxed stores suffice because these values only decide whether to try; CnLogger checks
    // again under its own lock.
    m_threshold.store(m_logger->EffectiveThreshold(), std::memory_order_relaxed);
    m_kelEnabled.store(m_logger->EffectiveKelEnabled(), std::memory_order_relaxed);
}

void QXLogger::CloseOutput() { m_logger->CloseOutput(); }

void QXLogger::ResetForTesting() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_logger->Reset();
    RefreshFilters();
}

std::shared_ptr<QX::Logger::CnLogger> QXLogger::Logger() const { return m_logger; }
