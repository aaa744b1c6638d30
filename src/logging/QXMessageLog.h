// The message log: numbered data files "QX_KEL2_DLL_POS_LOG_<n>.dat" in which the chunked
// query frames record each command and its answer with a time stamp. Process-wide; set up
// at library load from "QX_KEL2_DLL_LOG.conf" in the data directory.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

class QXMessageLog {
public:
    static QXMessageLog& Instance();

    // Reads the configuration and opens the next numbered file. Without a configuration
    // file, or with any of the four keys missing or zero, the log stays off (false).
    bool Setup();
    void Close();

    bool IsEnabled() const noexcept { return m_bEnabled.load(std::memory_order_relaxed); }

    // Writes one record; false when the log is off or the write failed. Thread-safe.
    bool Write(const std::string& message);

    // The record text of a command exchange; access words in the command are masked.
    static std::string CommandRecord(const std::string& command, const std::string& answer);

    struct Config {
        std::string m_sDirectory;
        int m_iFileCountMax = 0;
        int m_iLineCountMax = 0;
        int m_iEnable = 0;
    };
    // The settings Setup found (for diagnostics and tests).
    Config CurrentConfig() const;

    static constexpr const char* kConfigFileName = "QX_KEL2_DLL_LOG.conf";
    static constexpr const char* kFileBaseName = "QX_KEL2_DLL_POS_LOG";

private:
    QXMessageLog() = default;
    bool OpenNextFileLocked();
    void CloseFileLocked();
    std::string FilePath(int number) const;
    uint32_t ElapsedCounterLocked();

    mutable std::mutex m_mutex;
    std::atomic<bool> m_bEnabled{false};
    Config m_config;
    std::FILE* m_pFile = nullptr;
    std::vector<int> m_files;  // numbers of the existing log files, oldest first
    int m_iFileCounter = 0;    // number of the current file
    int m_iLineNumber = 1;     // number of the next record in the current file
    std::chrono::steady_clock::time_point m_counterStart = std::chrono::steady_clock::now();
};
