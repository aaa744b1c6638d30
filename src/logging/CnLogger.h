// The configurable logger behind QXLogger: settings from "QX_KEL2_DLL_Logger.conf",
// the priority filter, line building and the output.
#pragma once
#include "logging/CnLogOutput.h"
#include "logging/CnLogSettings.h"
#include "logging/CnTime.h"
#include <memory>
#include <mutex>
#include <string>

namespace QX::Logger {

class CnLogger {
public:
    void SetName(const std::string& name);
    std::string Name() const;

    // Reads a configuration file: the name as given, then in the configuration directory.
    // False when neither opens (settings unchanged) or any line was bad (valid lines apply).
    bool LoadConfiguration(const std::string& fileName);
    // Applies the lines of a configuration text; false when any line was bad.
    bool ApplyConfiguration(std::istream& in);

    CnLogSettings Settings() const;
    // Effective thresholds for the fast filters of QXLogger.
    int EffectiveThreshold() const;
    bool EffectiveKelEnabled() const;

    // Writes one message at a priority (priority filter applies).
    bool Write(int priority, const char* message);
    // Writes one KEL channel message (no priority filter; needs EnableLogKEL).
    bool WriteKEL(const char* message);

    // A function that receives every message up to maxPriority (and the KEL channel when kel),
    // besides and whatever the configured output; null removes it. It is called outside the
    // logger's lock, on the thread that logs.
    using Sink = void (*)(int priority, const char* message, void* user);
    void SetSink(Sink sink, void* user, int maxPriority, bool kel);

    // Drops the output; the next line makes a new one.
    void CloseOutput();
    void Reset();

    // Name of a priority value for the priority column; null for a value without a name.
    static const char* PriorityName(int priority);

private:
    bool WriteLocked(int priority, const char* message, bool kel);
    bool HasOutputMode() const;

    mutable std::mutex m_mutex;
    std::string m_sName;
    CnLogSettings m_settings;
    std::shared_ptr<CnLogOutput> m_output;
    int m_iOutputMode = LOGMODE_NONE;
    CnTime m_time;
    std::string m_sLine;  // the line being built, reused to spare allocations
    Sink m_sink = nullptr;
    void* m_sinkUser = nullptr;
    int m_sinkPriority = 0;
    bool m_sinkKel = false;
    // The sink a message goes to (null: none), with its user value.
    Sink SinkFor(int priority, bool kel, void** user) const;
};

} // namespace QX::Logger
