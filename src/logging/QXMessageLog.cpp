/*
 * Implements the message log. Setup reads the configuration file from the data directory, numbers
 * the new file after the highest existing one, opens it, and only then raises the enabled flag.
 * Write appends one stamped record and moves on to the next file when the current one is full;
 * Close lowers the flag and closes the file. m_config, m_pFile, m_files and both counters are
 * touched only under m_mutex, while IsEnabled reads the atomic flag without it, so a disabled log
 * costs no lock.
 */
#include "logging/QXMessageLog.h"
#include "logging/CnTime.h"
#include "logging/ConfigLines.h"
#include "logging/QXLogger.h"
#include "platform/Settings.h"
#include <algorithm>
#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include <fstream>

namespace fs = boost::filesystem;

namespace {

// ReadConfig skips any configuration line longer than this, since ReadConfigLine marks it as too
// long.
constexpr size_t kMaxLineLength = 1024;
// Bound on the elapsed-milliseconds column; ElapsedCounterLocked starts again from zero once the
// count passes it.
constexpr uint32_t kCounterLimit = 0xAFFFFFFFu;

// Strips blanks, tabs and line ends from both ends, so " 20 \r" gives "20" and an all-blank text
// gives an empty string.
std::string Trimmed(const std::string& text) {
    const char* blanks = " \t\r\n";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Reads the four keys; keys that are missing stay zero or empty.
QXMessageLog::Config ReadConfig(std::istream& in) {
    QXMessageLog::Config config;
    std::string line;
    bool tooLong = false;
    while (QX::Logger::ReadConfigLine(in, line, kMaxLineLength, tooLong)) {
        size_t eq = line.find('=');
        // Lines that are too long, have no '=' or contain a NUL are skipped; the split is at the
        // first '=', so "A=B=C" gives key "A" and value "B=C".
        if (tooLong || eq == std::string::npos || line.find('\0') != std::string::npos) continue;
        std::string key = Trimmed(line.substr(0, eq));
        std::string value = Trimmed(line.substr(eq + 1));
        int number = 0;
        // An unknown key, or a number that ParseDecimal rejects, leaves the field as it was; for a
        // repeated key the last valid line wins.
        if (key == "Directory")
            config.m_sDirectory = value;
        else if (key == "FileCountMax" && QX::Logger::ParseDecimal(value, number))
            config.m_iFileCountMax = number;
        else if (key == "LineCountMax" && QX::Logger::ParseDecimal(value, number))
            config.m_iLineCountMax = number;
        else if (key == "ENABLE_MessageLogging" && QX::Logger::ParseDecimal(value, number))
            config.m_iEnable = number;
    }
    return config;
}

} // namespace

// The instance lives on the heap and is never deleted, so writes made during static destruction
// still find it.
QXMessageLog& QXMessageLog::Instance() {
    static QXMessageLog* instance = new QXMessageLog();  // never destroyed, like the logger
    return *instance;
}

// Only the command is masked and the answer goes in unchanged, e.g. "CCL 1 abc" with "OK" gives
// szCommand:"CCL 1 <PASSWORD>" and sBuffer:"OK".
std::string QXMessageLog::CommandRecord(const std::string& command, const std::string& answer) {
    return "szCommand:\"" + MaskSecretsInCommand(command) + "\"\tsBuffer:\"" + answer + "\"";
}

// For example, directory "/var/log" and number 3 give "/var/log/QX_KEL2_DLL_POS_LOG_3.dat".
std::string QXMessageLog::FilePath(int number) const {
    return (fs::path(m_config.m_sDirectory) /
            (std::string(kFileBaseName) + "_" + std::to_string(number) + ".dat")).string();
}

QXMessageLog::Config QXMessageLog::CurrentConfig() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_config;
}

bool QXMessageLog::Setup() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The flag goes down and every earlier file and setting is dropped first, so every failing
    // return below leaves the log off with no file open.
    m_bEnabled.store(false, std::memory_order_relaxed);
    CloseFileLocked();
    m_config = Config{};
    m_files.clear();
    try {
        const std::string dataDir = qx::platform::DataDirectory();
        const fs::path configPath = fs::path(dataDir) / kConfigFileName;
        boost::system::error_code ec;
        // A missing file, or a failed check, keeps the log off.
        if (!fs::exists(configPath, ec)) return false;
        if (fs::is_other(configPath, ec)) return false;  // a FIFO or device would block the load
        std::ifstream in(configPath.string(), std::ios::binary);
        if (in.is_open()) {
            m_config = ReadConfig(in);
        } else {  // present but unreadable: the defaults
            // These are the defaults: files in the data directory itself.
            m_config = Config{dataDir, 20, 65535, 1};
        }
        // Negative counts switch the log off just like zero or missing keys.
        if (m_config.m_sDirectory.empty() || m_config.m_iFileCountMax <= 0 ||
            m_config.m_iLineCountMax <= 0 || m_config.m_iEnable == 0)
            return false;

        // Files of earlier runs keep their place in the numbering and in the deletion order.
        const boost::regex pattern(std::string("^") + kFileBaseName + "_([0-9]{1,9})\\.dat$");
        // Only names with 1 to 9 digits match, so stoi cannot overflow. Files _3 and _12 sort
        // numerically to {3, 12}, the counter becomes 12 and the next file is _13. An iteration
        // error ends the loop and fails Setup at the check below.
        for (fs::directory_iterator it(fs::path(m_config.m_sDirectory), ec), end; !ec && it != end;
             it.increment(ec)) {
            boost::smatch match;
            const std::string name = it->path().filename().string();
            if (boost::regex_match(name, match, pattern)) m_files.push_back(std::stoi(match[1].str()));
        }
        if (ec) return false;
        std::sort(m_files.begin(), m_files.end());
        m_iFileCounter = m_files.empty() ? 0 : m_files.back();
        if (!OpenNextFileLocked()) return false;
    } catch (...) {
        CloseFileLocked();
        return false;
    }
    // The flag is raised only once a file is open, so Write never sees it true without a file to
    // write to.
    m_bEnabled.store(true, std::memory_order_relaxed);
    return true;
}

// Mode "w+" truncates any leftover file of that number. The counter advances only after a
// successful open, so a failed open is retried with the same number.
bool QXMessageLog::OpenNextFileLocked() {
    CloseFileLocked();
    m_pFile = std::fopen(FilePath(m_iFileCounter + 1).c_str(), "w+");
    if (!m_pFile) return false;
    m_files.push_back(++m_iFileCounter);
    m_iLineNumber = 1;
    // With FileCountMax 20 and 20 files listed, the new file makes 21, so the oldest is deleted.
    // Its number leaves the list even if the removal fails.
    while (m_files.size() > static_cast<size_t>(m_config.m_iFileCountMax)) {
        std::remove(FilePath(m_files.front()).c_str());
        m_files.erase(m_files.begin());
    }
    return true;
}

void QXMessageLog::CloseFileLocked() {
    if (m_pFile) std::fclose(m_pFile);
    m_pFile = nullptr;
}

// After this, Write returns false until Setup succeeds again.
void QXMessageLog::Close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bEnabled.store(false, std::memory_order_relaxed);
    CloseFileLocked();
}

// Milliseconds since m_counterStart. Past the limit the start moves to now and the result is 0, so
// the value always fits in uint32_t.
uint32_t QXMessageLog::ElapsedCounterLocked() {
    auto now = std::chrono::steady_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_counterStart).count();
    if (ms < 0 || static_cast<unsigned long long>(ms) > kCounterLimit) {
        m_counterStart = now;
        ms = 0;
    }
    return static_cast<uint32_t>(ms);
}

bool QXMessageLog::Write(const std::string& message) {
    // This check takes no lock, so a disabled log returns at once.
    if (!IsEnabled()) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
        // With LineCountMax 65535, record 65535 is written and the number becomes 65536, so the
        // next Write opens a new file. A missing file, e.g. after a failed open, is retried here.
        if (m_iLineNumber > m_config.m_iLineCountMax || !m_pFile) {
            if (!OpenNextFileLocked()) return false;
        }
        auto now = std::chrono::system_clock::now();
        const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
        // The millisecond part of the wall-clock second, 0 to 999.
        const int millis = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
        const std::string stamp = QX::Logger::LocalDateTimeText(seconds);
        // Each record is line number, elapsed ms, local date and time with milliseconds, then the
        // message, separated by tabs. The flush after every record puts it on disk before the lock
        // is released.
        if (std::fprintf(m_pFile, "%-5d\t%u\t%s.%3d\t%s\n", m_iLineNumber, ElapsedCounterLocked(),
                         stamp.c_str(), millis, message.c_str()) < 0 ||
            std::fflush(m_pFile) != 0) {
            // Clears the stream's sticky error flag, so the next Write is not affected. The line
            // number is not advanced.
            std::clearerr(m_pFile);
            return false;
        }
        ++m_iLineNumber;
        return true;
    } catch (...) {
        return false;
    }
}
