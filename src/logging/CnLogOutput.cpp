/*
 * Turns finished log lines into writes to syslog, standard output or a log file, and for files
 * keeps the line count, the rolling and the header. The logger builds a CnLogLine and calls Write
 * on the output that CnLogOutputFactory::Create picked for the LogMode, and each Write reports
 * failure as false. A file output's Write first calls EnsureOpen. EnsureOpen reopens the file when
 * the configured Logfile changes or the line limit is reached, rolling or deleting the full file,
 * and it queues a header that the same Write puts before the line. m_iLineCount counts the lines
 * written since the file was opened or emptied, and it decides when the next line starts a fresh
 * file.
 */
#include "logging/CnLogOutput.h"
#include "logging/CnTime.h"
#include "logging/QXLogger.h"
#include "platform/Settings.h"
#include <algorithm>
#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include <functional>
#include <syslog.h>
#include <vector>

namespace QX::Logger {

namespace fs = boost::filesystem;

namespace {

constexpr const char* kModuleVersion = "3.17.5.3";
// Bounds the highest numbered file Roll keeps, because NumberedName pads to three digits and
// ExistingNumbers matches exactly three.
constexpr int kHighestNumber = 999;  // three digits

// Returns the syslog level of the first bound the priority falls under, so the checks take the
// PRIO_ constants as rising in this order; zero and below (the KEL channel) and anything above
// PRIO_INFO go to LOG_DEBUG.
int SyslogLevel(int priority) {
    if (priority <= 0) return LOG_DEBUG;  // KEL channel
    if (priority <= PRIO_CRIT) return LOG_CRIT;
    if (priority <= PRIO_ERROR) return LOG_ERR;
    if (priority <= PRIO_WARN) return LOG_WARNING;
    if (priority <= PRIO_NOTICE) return LOG_NOTICE;
    if (priority <= PRIO_INFO) return LOG_INFO;
    return LOG_DEBUG;
}

// Escapes every regex metacharacter with a backslash, so that a stem such as "app.v2" matches
// literally in ExistingNumbers.
std::string RegexEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

struct LogfileParts {
    fs::path m_dir;
    std::string m_sStem;
    std::string m_sExt;  // without the dot
};

// "logs/app.log" gives dir "logs", stem "app" and ext "log"; a bare name gets dir "." so the
// directory scan has a place to look, and a name without an extension gets an empty ext, so its
// numbered names end in a bare dot.
LogfileParts SplitLogfile(const std::string& logfile) {
    fs::path p(logfile);
    LogfileParts parts;
    parts.m_dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
    parts.m_sStem = p.stem().string();
    std::string ext = p.extension().string();
    parts.m_sExt = ext.empty() ? ext : ext.substr(1);
    return parts;
}

// Numbers of the existing numbered files of a log file, highest first.
std::vector<int> ExistingNumbers(const LogfileParts& parts) {
    std::vector<int> numbers;
    // Matches only stem_NNN.ext with exactly three digits: app_007.log gives 7, and the current
    // file app.log does not match.
    boost::regex pattern("^" + RegexEscape(parts.m_sStem) + "_([0-9]{3})\\." +
                         RegexEscape(parts.m_sExt) + "$");
    boost::system::error_code ec;
    // An unreadable directory, or an error partway through, ends the scan with the numbers found
    // so far instead of throwing.
    for (fs::directory_iterator it(parts.m_dir, ec), end; !ec && it != end; it.increment(ec)) {
        boost::smatch match;
        std::string name = it->path().filename().string();
        if (boost::regex_match(name, match, pattern)) numbers.push_back(std::stoi(match[1].str()));
    }
    // Highest first, so Roll moves n to n+1 only after n+1 has itself been moved or removed.
    std::sort(numbers.begin(), numbers.end(), std::greater<int>());
    return numbers;
}

// The buffer holds the fixed text plus seven ints; snprintf cuts anything longer instead of
// overrunning.
std::string SettingsLine1(const CnLogSettings& s) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "#LogMode: %d, Priority: %d, EnableLogger: %d, EnableLogKEL: %d, UseFiFo: %d, "
                  "FlushFile: %d, FileAppend: %d\n",
                  s.m_iLogMode, s.m_iPriority, s.m_iEnableLogger, s.m_iEnableLogKEL, s.m_iUseFiFo,
                  s.m_iFlushFile, s.m_iFileAppend);
    return text;
}

std::string SettingsLine2(const CnLogSettings& s) {
    char text[96];
    std::snprintf(text, sizeof text, ", LineCountMax: %d, FileCountMax: %d\n", s.m_iLineCountMax,
                  s.m_iFileCountMax);
    // The Logfile path is joined as a std::string, so a long path is not cut by the 96-byte
    // buffer.
    return "#Logfile: " + s.m_sLogfile + text;
}

} // namespace

bool CnSyslogOutput::Write(const CnLogLine& line) {
    std::string text = line.m_sText;
    // A syslog record is a single line, so the trailing line feed the logger adds is dropped.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // The text goes through "%s" so that a percent sign in a message is not read as a directive.
    syslog(LOG_USER | SyslogLevel(line.m_iPriority), "%s", text.c_str());
    return true;
}

bool CnStdOutput::Write(const CnLogLine& line) {
    bool ok = std::fwrite(line.m_sText.data(), 1, line.m_sText.size(), stdout) == line.m_sText.size();
    if (ok && line.m_settings.m_iFlushFile) ok = std::fflush(stdout) == 0;
    // Clearing the error state lets the next line try again after a failed write or flush.
    if (!ok) std::clearerr(stdout);
    return ok;
}

CnFileOutput::~CnFileOutput() { CloseFile(); }

void CnFileOutput::CloseFile() {
    // Resetting the pointer makes a second call, such as the destructor's, do nothing.
    if (m_pFile) std::fclose(m_pFile);
    m_pFile = nullptr;
}

std::string CnFileOutput::NumberedName(const std::string& logfile, int number) {
    LogfileParts parts = SplitLogfile(logfile);
    char suffix[16];
    // Number 7 of "logs/app.log" gives "logs/app_007.log".
    std::snprintf(suffix, sizeof suffix, "_%03d.", number);
    return (parts.m_dir / (parts.m_sStem + suffix + parts.m_sExt)).string();
}

// Shifts the numbered files up by one, from the highest down, and makes the current file
// number 001; at most FileCountMax - 1 numbered files remain.
void CnFileOutput::Roll(const CnLogSettings& settings) {
    const std::string& logfile = settings.m_sLogfile;
    // FileCountMax 4 gives highest 3, which keeps app_001 to app_003 besides the new current file;
    // 0 or 1 gives 0, which keeps no numbered file; values above 1000 are held at 999.
    const int highest = std::min(std::max(settings.m_iFileCountMax - 1, 0), kHighestNumber);
    // Each filesystem call below reports through ec, and no result is checked, so a failed remove
    // or rename leaves that file as it was and the roll goes on.
    boost::system::error_code ec;
    for (int n : ExistingNumbers(SplitLogfile(logfile))) {
        fs::path from(NumberedName(logfile, n));
        // A file at or above the highest kept number is deleted, not shifted: with highest 3,
        // app_003 is removed and then app_002 becomes app_003.
        if (n >= highest) {
            fs::remove(from, ec);
            continue;
        }
        fs::path to(NumberedName(logfile, n + 1));
        fs::remove(to, ec);
        fs::rename(from, to, ec);
    }
    // With no numbered file to keep, the full file is simply deleted.
    if (highest >= 1) {
        fs::path first(NumberedName(logfile, 1));
        fs::remove(first, ec);
        fs::rename(fs::path(logfile), first, ec);
    } else {
        fs::remove(fs::path(logfile), ec);
    }
}

bool CnFileOutput::EnsureOpen(const CnLogLine& line) {
    const CnLogSettings& s = line.m_settings;
    if (m_pFile && m_sOpenPath != s.m_sLogfile) {  // the configuration named another file
        CloseFile();
        // The count belonged to the old file; the new file is counted from its open.
        m_iLineCount = 0;
    }
    // A LineCountMax of 0 means no limit: a file is never emptied for want of a limit.
    const bool full = s.m_iLineCountMax > 0 && m_iLineCount >= s.m_iLineCountMax;
    // An open file under the limit keeps being written; otherwise the file is closed and reopened
    // after any roll.
    if (m_pFile && !full) return true;
    CloseFile();
    if (full) {
        // RollingFile keeps the old content in numbered files; File mode deletes the full file and
        // starts it anew.
        if (s.m_iLogMode == LOGMODE_ROLLINGFILE) {
            Roll(s);
        } else {
            boost::system::error_code ec;
            fs::remove(fs::path(s.m_sLogfile), ec);
        }
        m_iLineCount = 0;
    }
    // With no Logfile configured, nothing opens and Write reports false.
    if (s.m_sLogfile.empty()) return false;
    // A missing directory is made, so that a configured log is never lost without a trace.
    const fs::path dir = fs::path(s.m_sLogfile).parent_path();
    if (!dir.empty()) {
        boost::system::error_code ec;
        fs::create_directories(dir, ec);
    }
    // FileAppend keeps the existing content ("a+"), and otherwise "w+" truncates; when appending,
    // the count is not reset, so lines already in the file before the open are not counted.
    m_pFile = std::fopen(s.m_sLogfile.c_str(), s.m_iFileAppend ? "a+" : "w+");
    if (!m_pFile) return false;
    if (!s.m_iFileAppend) m_iLineCount = 0;
    m_sOpenPath = s.m_sLogfile;
    // Any unwritten header of an earlier file is dropped, so only this file's header waits.
    m_sQueue.clear();
    // The header goes into the queue, and the Write that opened the file puts it in front of its
    // line.
    if (s.m_iUseFileHeader) QueueHeader(line);
    return true;
}

void CnFileOutput::QueueHeader(const CnLogLine& line) {
    const CnLogSettings& s = line.m_settings;
    // Header lines start with '#' and do not count toward LineCountMax, since only Write's own
    // line raises the count.
    m_sQueue += "#" + GmtTimeText() + "\n";
    m_sQueue += "#" + qx::platform::ComputerName() + "\n";
    m_sQueue += SettingsLine1(s);
    m_sQueue += SettingsLine2(s);
    m_sQueue += std::string("#QXBase_Version: ") + kModuleVersion + "\n";
    // Columns come in the order WriteLocked builds the fields, each followed by a tab: Tick and
    // Message on give "#TickCounter\tMessage\t".
    std::string columns = "#";
    if (s.m_iLogPatternTick) columns += "TickCounter\t";
    if (s.m_iLogPatternDateTime) columns += "DateTime\t";
    if (s.m_iLogPatternThreadID) columns += "ThreadID\t";
    if (s.m_iLogPatternPriority) columns += "Priority\t";
    if (s.m_iLogPatternName) columns += "Name\t";
    if (s.m_iLogPatternMessage) columns += "Message\t";
    m_sQueue += columns + "\n";
}

bool CnFileOutput::Write(const CnLogLine& line) {
    if (!EnsureOpen(line)) return false;
    bool ok = true;
    if (!m_sQueue.empty()) {
        // The queue is cleared whether or not the header was written, so a failed header is not
        // repeated before the next line.
        ok = std::fwrite(m_sQueue.data(), 1, m_sQueue.size(), m_pFile) == m_sQueue.size();
        m_sQueue.clear();
    }
    if (ok) ok = std::fwrite(line.m_sText.data(), 1, line.m_sText.size(), m_pFile) == line.m_sText.size();
    if (ok && line.m_settings.m_iFlushFile) ok = std::fflush(m_pFile) == 0;
    if (!ok) {
        std::clearerr(m_pFile);
        return false;
    }
    // Only a line written in full counts toward LineCountMax.
    ++m_iLineCount;
    return true;
}

std::shared_ptr<CnLogOutput> CnLogOutputFactory::Create(int logMode) {
    // Each call makes a new output. CnLogger calls this only when it has no output or the mode
    // changed, so a file output's state lasts as long as the mode stays the same.
    switch (logMode) {
    case LOGMODE_WIN32DEBUG: return std::make_shared<CnSyslogOutput>();
    case LOGMODE_FILE:
    case LOGMODE_ROLLINGFILE: return std::make_shared<CnFileOutput>();
    case LOGMODE_STDOUT: return std::make_shared<CnStdOutput>();
    // LOGMODE_NONE and unknown values give null, and the logger then reports each write as not
    // written.
    default: return nullptr;
    }
}

} // namespace QX::Logger
