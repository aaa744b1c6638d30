/*
 * Holds the logger's settings, name and output behind one mutex, reads configuration text into
 * settings, filters messages by priority and builds each log line. LoadConfiguration opens the
 * file, and ApplyConfiguration parses it into a copy of the current settings that replaces them in
 * one step at the end. Write and WriteKEL take the lock, pick the optional sink and call
 * WriteLocked, which applies the filter, makes or reuses the output for the LogMode and hands it
 * the built line; the sink is called after the lock is released. EffectiveThreshold and
 * EffectiveKelEnabled give the combined filter for QXLogger's cached checks.
 */
#include "logging/CnLogger.h"
#include "logging/ConfigLines.h"
#include "logging/QXLogger.h"
#include "platform/Settings.h"
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/syscall.h>
#include <unistd.h>

namespace QX::Logger {

namespace {

struct NameValue {
    const char* m_pName;
    int m_iValue;
};

// Priority names as the configuration and the priority column spell them; PriorityName searches
// the same table, so a value missing here is printed as a number.
constexpr NameValue kPriorityNames[] = {
    {"CRIT", PRIO_CRIT}, {"ERROR", PRIO_ERROR}, {"WARN", PRIO_WARN},     {"NOTICE", PRIO_NOTICE},
    {"INFO", PRIO_INFO}, {"DEBUG", PRIO_DEBUG}, {"NOTSET", PRIO_NOTSET},
};

// Output names for LogMode; ApplyLine searches both tables for both Name keys, so either key
// stores whichever value the name has.
constexpr NameValue kOutputNames[] = {
    {"Win32Debug", LOGMODE_WIN32DEBUG},
    {"File", LOGMODE_FILE},
    {"RollingFile", LOGMODE_ROLLINGFILE},
    {"StdOut", LOGMODE_STDOUT},
};

enum class KeyKind { Text, Integer, Name };

struct OptionKey {
    const char* m_pKey;
    KeyKind m_kind;
    int CnLogSettings::*m_pInt;  // null for the text key
};

// Option keys and pattern keys; a line applies to the key it begins with.
constexpr OptionKey kKeys[] = {
    {"Logfile", KeyKind::Text, nullptr},
    {"FileCountMax", KeyKind::Integer, &CnLogSettings::m_iFileCountMax},
    {"LineCountMax", KeyKind::Integer, &CnLogSettings::m_iLineCountMax},
    {"EnableLogger", KeyKind::Integer, &CnLogSettings::m_iEnableLogger},
    {"UseFiFo", KeyKind::Integer, &CnLogSettings::m_iUseFiFo},
    {"UseFileHeader", KeyKind::Integer, &CnLogSettings::m_iUseFileHeader},
    {"FlushFile", KeyKind::Integer, &CnLogSettings::m_iFlushFile},
    {"EnableLogKEL", KeyKind::Integer, &CnLogSettings::m_iEnableLogKEL},
    {"FileAppend", KeyKind::Integer, &CnLogSettings::m_iFileAppend},
    {"LogPatternTick", KeyKind::Integer, &CnLogSettings::m_iLogPatternTick},
    {"LogPatternDateTime", KeyKind::Integer, &CnLogSettings::m_iLogPatternDateTime},
    {"LogPatternThreadID", KeyKind::Integer, &CnLogSettings::m_iLogPatternThreadID},
    {"LogPatternPriority", KeyKind::Integer, &CnLogSettings::m_iLogPatternPriority},
    {"LogPatternName", KeyKind::Integer, &CnLogSettings::m_iLogPatternName},
    {"LogPatternMessage", KeyKind::Integer, &CnLogSettings::m_iLogPatternMessage},
    {"LogMode", KeyKind::Name, &CnLogSettings::m_iLogMode},
    {"Priority", KeyKind::Name, &CnLogSettings::m_iPriority},
};

// The longest line kept; ReadConfigLine flags longer lines and ApplyConfiguration rejects them.
constexpr size_t kMaxLineLength = 998;

template <size_t N>
const NameValue* FindName(const NameValue (&table)[N], const std::string& name) {
    // The match is exact and case-sensitive.
    for (const NameValue& entry : table)
        if (name == entry.m_pName) return &entry;
    return nullptr;
}

// Applies one line that is neither a comment nor too short; false when the line is bad.
bool ApplyLine(const std::string& line, CnLogSettings& settings) {
    for (const OptionKey& key : kKeys) {
        // rfind at 0 is a prefix test, and the first key in table order wins; text between the key
        // and the '=' is not checked, so "Logfile x=a.log" sets Logfile to "a.log".
        if (line.rfind(key.m_pKey, 0) != 0) continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) return false;
        // The value is everything after the first '=' with CR and LF removed; spaces are kept, so
        // "FlushFile= 1" fails ParseDecimal.
        std::string value = WithoutLineEnds(line.substr(eq + 1));
        switch (key.m_kind) {
        case KeyKind::Text:
            if (value.empty()) return false;
            settings.m_sLogfile = value;
            return true;
        case KeyKind::Integer:
            // A bad number leaves the field unchanged and marks the line bad.
            return ParseDecimal(value, settings.*key.m_pInt);
        case KeyKind::Name: {
            // Priority names first, then output names; an unknown name changes nothing.
            const NameValue* found = FindName(kPriorityNames, value);
            if (!found) found = FindName(kOutputNames, value);
            if (found) settings.*key.m_pInt = found->m_iValue;
            return true;
        }
        }
    }
    return false;  // no such key
}

// Only a regular file is read: a directory would read as empty, a FIFO would block the load.
bool OpenRegular(std::ifstream& in, const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    in.open(path, std::ios::binary);
    return in.is_open();
}

int CurrentThreadId() {
    // thread_local keeps the kernel thread id, so the syscall runs once per thread.
    thread_local const int id = static_cast<int>(syscall(SYS_gettid));
    return id;
}

} // namespace

const char* CnLogger::PriorityName(int priority) {
    for (const NameValue& entry : kPriorityNames)
        if (entry.m_iValue == priority) return entry.m_pName;
    return nullptr;
}

void CnLogger::SetName(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sName = name;
}

std::string CnLogger::Name() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sName;
}

bool CnLogger::LoadConfiguration(const std::string& fileName) {
    if (fileName.empty()) return false;
    std::ifstream in;
    // A relative name not found as given is tried in the configuration directory D as D/name; an
    // absolute name is tried only as given.
    if (!OpenRegular(in, fileName) && fileName.front() != '/') {
        if (auto dir = qx::platform::ConfigurationDirectory()) {
            std::string path = *dir;
            // A separator is added only when missing, so "conf" and "conf/" both give "conf/name".
            if (path.back() != '/') path += '/';
            OpenRegular(in, path + fileName);
        }
    }
    if (!in.is_open()) return false;
    return ApplyConfiguration(in);
}

bool CnLogger::ApplyConfiguration(std::istream& in) {
    // Starting from the current settings lets keys the file does not set keep their values.
    CnLogSettings settings = Settings();
    bool ok = true;
    std::string line;
    bool tooLong = false;
    while (ReadConfigLine(in, line, kMaxLineLength, tooLong)) {
        if (tooLong) {  // a cut line could apply a value it does not hold
            ok = false;
            continue;
        }
        // The CR of a CRLF line end is dropped before the length check, so a lone "\r" is skipped
        // as empty.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Lines of zero or one character and '#' comments are skipped without marking failure.
        if (line.size() <= 1 || line.front() == '#') continue;
        // A line holding a NUL byte is rejected whole.
        if (line.find('\0') != std::string::npos || !ApplyLine(line, settings)) ok = false;
    }
    // Settings are replaced in one step under the lock after all lines, even when some were bad.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_settings = settings;
    return ok;
}

CnLogSettings CnLogger::Settings() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_settings;
}

bool CnLogger::HasOutputMode() const {
    // Reads m_settings without the lock, so it is called only from methods that already hold it.
    return m_settings.m_iLogMode >= LOGMODE_WIN32DEBUG && m_settings.m_iLogMode <= LOGMODE_STDOUT;
}

int CnLogger::EffectiveThreshold() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The result is the larger of the configured Priority (when logging and an output mode are on)
    // and the sink's maxPriority: Priority 3 with a sink at 5 gives 5.
    const int sink = m_sink ? m_sinkPriority : 0;
    if (!m_settings.m_iEnableLogger || !HasOutputMode()) return sink;
    return std::max(m_settings.m_iPriority > 0 ? m_settings.m_iPriority : 0, sink);
}

bool CnLogger::EffectiveKelEnabled() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return (m_settings.m_iEnableLogger && m_settings.m_iEnableLogKEL && HasOutputMode()) || (m_sink && m_sinkKel);
}

void CnLogger::SetSink(Sink sink, void* user, int maxPriority, bool kel) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sink = sink;
    m_sinkUser = user;
    // Without a sink, its priority and KEL flag are zeroed so EffectiveThreshold and SinkFor
    // ignore the old values.
    m_sinkPriority = sink ? maxPriority : 0;
    m_sinkKel = sink && kel;
}

CnLogger::Sink CnLogger::SinkFor(int priority, bool kel, void** user) const {
    // Called under the lock: a KEL message needs the sink's kel flag, and any other message needs
    // a priority from 1 to maxPriority.
    if (!m_sink || (kel ? !m_sinkKel : (priority < 1 || priority > m_sinkPriority))) return nullptr;
    *user = m_sinkUser;
    return m_sink;
}

bool CnLogger::Write(int priority, const char* message) {
    Sink sink;
    void* user = nullptr;
    bool ok;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        sink = SinkFor(priority, false, &user);
        ok = WriteLocked(priority, message, false);
    }
    // The sink runs after the lock is released, so it may log again without deadlock; it gets the
    // raw message, not the built line.
    if (sink) sink(priority, message, user);
    // Success means the output wrote the line or a sink received it.
    return ok || sink;
}

bool CnLogger::WriteKEL(const char* message) {
    Sink sink;
    void* user = nullptr;
    bool ok;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        sink = SinkFor(0, true, &user);
        ok = WriteLocked(0, message, true);
    }
    if (sink) sink(0, message, user);
    return ok || sink;
}

bool CnLogger::WriteLocked(int priority, const char* message, bool kel) {
    const CnLogSettings& s = m_settings;
    if (!s.m_iEnableLogger) return false;
    // Priorities run from 1 up to the configured Priority; 0 and negatives are refused here, since
    // 0 is the KEL channel.
    if (kel ? !s.m_iEnableLogKEL : (priority < 1 || priority > s.m_iPriority)) return false;
    // The output is made on first use and replaced when LogMode changes after a reload, which
    // drops a file output's open file and line count.
    if (!m_output || m_iOutputMode != s.m_iLogMode) {
        m_output = CnLogOutputFactory::Create(s.m_iLogMode);
        m_iOutputMode = s.m_iLogMode;
    }
    if (!m_output) return false;

    char item[64];
    m_sLine.clear();
    if (s.m_iLogPatternTick) {
        // %u matches the uint32_t that ElapsedMs returns.
        std::snprintf(item, sizeof item, "%u ", m_time.ElapsedMs());
        m_sLine += item;
    }
    if (s.m_iLogPatternDateTime) m_sLine += GmtTimeText() + " ";
    if (s.m_iLogPatternThreadID) {
        std::snprintf(item, sizeof item, "[%d] ", CurrentThreadId());
        m_sLine += item;
    }
    if (s.m_iLogPatternPriority) {
        // The name is padded to six characters plus a space, as in "ERROR  "; a value without a
        // name prints as its number.
        const char* name = kel ? "LOG_KEL" : PriorityName(priority);
        if (name)
            std::snprintf(item, sizeof item, "%-6s ", name);
        else
            std::snprintf(item, sizeof item, "%-6d ", priority);
        m_sLine += item;
    }
    if (s.m_iLogPatternName) m_sLine += m_sName + " : ";
    if (s.m_iLogPatternMessage) m_sLine += message;
    m_sLine += '\n';
    // The CnLogLine refers to m_sLine, m_settings and m_sName, so it is valid only during this
    // call, while the lock is held.
    return m_output->Write(CnLogLine{m_sLine, priority, s, m_sName});
}

void CnLogger::CloseOutput() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Releasing the output closes an open log file through CnFileOutput's destructor when this is
    // its last owner; the settings stay, so the next line makes a new output.
    m_output.reset();
    m_iOutputMode = LOGMODE_NONE;
}

// The sink is left as set; only the output, settings, name and elapsed-time start are cleared.
void CnLogger::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_output.reset();
    m_iOutputMode = LOGMODE_NONE;
    m_settings = CnLogSettings{};
    m_sName.clear();
    m_time = CnTime();
}

} // namespace QX::Logger
