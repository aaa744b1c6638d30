// The process-wide trace logger. Every subsystem logs through the QXLOG_* macros,
// which test one atomic flag before formatting, so a disabled logger costs a load
// and a compare. Building with QX_LOGGING_COMPILED_OUT makes the macros vanish.
#pragma once
#include <atomic>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>

namespace QX::Logger {

enum Priority : int {
    PRIO_CRIT = 200,
    PRIO_ERROR = 300,
    PRIO_WARN = 400,
    PRIO_NOTICE = 500,
    PRIO_INFO = 600,
    PRIO_DEBUG = 700,
    PRIO_NOTSET = 800,
};

// Size of the formatting buffer: longer messages are cut to this size minus the NUL.
inline constexpr size_t kFormatBufferSize = 4096;

class CnLogger;

} // namespace QX::Logger

class QXLogger {
public:
    static QXLogger& Instance();

    // Fast filters: true when a line of this priority (or a KEL channel line) would be written.
    // Static and constant-initialised, so the check needs neither the instance nor its guard.
    static bool IsEnabled(int priority) noexcept {
        return priority >= 1 && priority <= m_threshold.load(std::memory_order_relaxed);
    }
    static bool IsKelEnabled() noexcept { return m_kelEnabled.load(std::memory_order_relaxed); }

    // Marked cold, and the macros below expect their check to fail: the compiler moves every
    // trace call, with the building of its arguments, out of the hot part of its function.
    bool debug(const char* fmt, ...) __attribute__((format(printf, 2, 3), cold));
    bool info(const char* fmt, ...) __attribute__((format(printf, 2, 3), cold));
    bool notice(const char* fmt, ...) __attribute__((format(printf, 2, 3), cold));
    bool warn(const char* fmt, ...) __attribute__((format(printf, 2, 3), cold));
    bool error(const char* fmt, ...) __attribute__((format(printf, 2, 3), cold));
    bool log(int priority, const char* fmt, ...) __attribute__((format(printf, 3, 4), cold));

    // KEL channel: raw traffic, no priority filter; the text loses one trailing line feed
    // and its access words are masked (see MaskSecretsInCommand).
    bool logKEL(const char* prefix, const char* text) __attribute__((cold));

    void SetName(const char* name);
    // Loads a configuration file: the name as given, then in the configuration directory.
    // False when it cannot be opened or a line was bad (valid lines still apply).
    bool LoadConfiguration(const char* fileName);
    // Logs the current GMT time at the given priority.
    bool LogStartBanner(int priority);

    // Re-reads the effective settings into the fast filters (called after any settings change).
    void RefreshFilters() noexcept;

    // Closes the output (its file); the next line opens it again.
    void CloseOutput();

    // Test support: every setting back to its initial state, no output, no name.
    void ResetForTesting();

    std::shared_ptr<QX::Logger::CnLogger> Logger() const;

private:
    QXLogger();
    bool vlog(int priority, const char* fmt, va_list ap);

    mutable std::recursive_mutex m_mutex;  // serialises configuration changes
    std::shared_ptr<QX::Logger::CnLogger> m_logger;
    // Effective settings: EnableLogger, an output for LogMode and Priority (0 = nothing
    // passes); EnableLogger, an output and EnableLogKEL for the KEL channel.
    static inline constinit std::atomic<int> m_threshold{0};
    static inline constinit std::atomic<bool> m_kelEnabled{false};
};

// Replaces access words (password of CCL, access code of SEP, WPA and ZZZ) in a command line
// by "<PASSWORD>", for every path that writes commands into a log. A daisy-chain address
// prefix ("1 0 CCL 1 word") and lower-case mnemonics are recognised; one command per line.
// A text of several lines is masked line by line.
std::string MaskSecretsInCommand(const std::string& command);

// Library load and unload: logger name, configuration, start banner and attach lines,
// message log set-up; the detach line and closing of both logs.
void QxLoggingAtLoad(const char* commandLine);
void QxLoggingAtUnload();

#ifdef QX_LOGGING_COMPILED_OUT
#define QXLOG_AT(prio, ...) do { } while (0)
#define QXLOG_KEL(prefix, text) do { } while (0)
#else
#define QXLOG_AT(prio, ...)                                            \
    do {                                                               \
        if (__builtin_expect(QXLogger::IsEnabled(prio), 0))            \
            QXLogger::Instance().log(prio, __VA_ARGS__);               \
    } while (0)
#define QXLOG_KEL(prefix, text)                                        \
    do {                                                               \
        if (__builtin_expect(QXLogger::IsKelEnabled(), 0))             \
            QXLogger::Instance().logKEL(prefix, text);                 \
    } while (0)
#endif

#define QXLOG_DEBUG(...) QXLOG_AT(QX::Logger::PRIO_DEBUG, __VA_ARGS__)
#define QXLOG_INFO(...) QXLOG_AT(QX::Logger::PRIO_INFO, __VA_ARGS__)
#define QXLOG_NOTICE(...) QXLOG_AT(QX::Logger::PRIO_NOTICE, __VA_ARGS__)
#define QXLOG_WARN(...) QXLOG_AT(QX::Logger::PRIO_WARN, __VA_ARGS__)
#define QXLOG_ERROR(...) QXLOG_AT(QX::Logger::PRIO_ERROR, __VA_ARGS__)
