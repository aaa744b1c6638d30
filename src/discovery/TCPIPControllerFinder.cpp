/*
 * Runs one search over the selected finder kinds, merges their entries, removes duplicate
 * descriptions and keeps those matching the name filter. EnumerateTCPIPDevices passes the
 * process-wide scan mask to each finder it makes and writes the result as description lines into
 * the caller's buffer. m_Lock guards the list of running threads, so a StopSearch from another
 * thread can reach them while FindControllers is waiting.
 */
#include "discovery/TCPIPControllerFinder.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>

#include "common/ErrorCodes.h"
#include "logging/QXLogger.h"

namespace QX::generic_i {

namespace {

// Starts with every kind selected; SetScanMask changes it for finders made afterwards.
std::atomic<int> g_ScanMask{kScanAll};

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// ---------------------------------------------------------------- name filter

bool CnControllerNameFilter::FilterFunc(const ControllerEntry& entry) const {
    // Matching is a case-insensitive substring test over the whole description, address and port
    // included, so a filter such as "192.168.1." selects a network; any one matching filter keeps
    // the entry.
    const std::string description = entry.Description();
    const std::string lower = Lower(description);
    for (const std::string& f : m_Filters)
        if (lower.find(Lower(f)) != std::string::npos) {
            QXLOG_DEBUG("CnControllerNameFilter::FilterFunc () keep \"%s\"", description.c_str());
            return true;
        }
    QXLOG_DEBUG("CnControllerNameFilter::FilterFunc () removed \"%s\"", description.c_str());
    return false;
}

std::vector<ControllerEntry> CnControllerNameFilter::FilterControllers(const std::vector<ControllerEntry>& entries) const {
    QXLOG_DEBUG("CnControllerNameFilter::FilterControllers () - %d filters", static_cast<int>(m_Filters.size()));
    // With no filter every entry is kept.
    if (m_Filters.empty()) return entries;
    std::vector<ControllerEntry> kept;
    std::copy_if(entries.begin(), entries.end(), std::back_inserter(kept),
                 [this](const ControllerEntry& e) { return FilterFunc(e); });
    return kept;
}

// ---------------------------------------------------------------- search

void CnTCPIPControllerFinder::SetNameFilter(const char* text) {
    QXLOG_DEBUG("CnTCPIPControllerFinder::SetNameFilter (\"%s\")", text ? text : "");
    // A null or empty text clears the filter instead of making one that matches everything.
    if (text == nullptr || *text == '\0') m_Filter.SetFilters({});
    else m_Filter.SetFilters({text});
}

void CnTCPIPControllerFinder::SetNameFilter(const std::vector<std::string>& texts) {
    std::vector<std::string> filters;
    // Empty strings are dropped, since an empty filter would match every description.
    for (const std::string& t : texts)
        if (!t.empty()) filters.push_back(t);
    m_Filter.SetFilters(std::move(filters));
}

std::vector<ControllerEntry> CnTCPIPControllerFinder::FindControllers() {
    std::vector<std::shared_ptr<CnControllerFinderThread>> threads;
    // Every thread has ended before its object goes, whatever leaves this function.
    struct JoinAll {
        std::vector<std::shared_ptr<CnControllerFinderThread>>& threads;
        ~JoinAll() {
            for (auto& t : threads) {
                t->StopThread();
                t->Join();
            }
        }
    } joinAll{threads};
    {
        std::lock_guard<std::mutex> lk(m_Lock);
        if (m_ScanMask & kScanUDP) threads.push_back(std::make_shared<CnUDPFinderThread>());
        if (m_ScanMask & kScanXPort) threads.push_back(std::make_shared<CnXPortFinderThread>());
        if (m_ScanMask & kScanUSRK3) threads.push_back(std::make_shared<CnUSRK3FinderThread>());
        // A StopSearch before this point starts no thread at all.
        if (m_bStopped) threads.clear();
        // A thread that fails to start ends with no entries, and its Join does nothing.
        for (auto& t : threads) t->Start();
        // Published under the lock so StopSearch can stop these threads while they run.
        m_Threads = threads;
    }
    // Joined outside the lock, so StopSearch can take it meanwhile.
    for (auto& t : threads) t->Join();
    {
        std::lock_guard<std::mutex> lk(m_Lock);
        m_Threads.clear();
    }
    std::vector<ControllerEntry> all;
    for (auto& t : threads) all.insert(all.end(), t->Controllers().begin(), t->Controllers().end());
    // Entries found by several kinds are merged before filtering.
    return m_Filter.FilterControllers(RemoveDuplicates(all));
}

void CnTCPIPControllerFinder::StopSearch() {
    std::lock_guard<std::mutex> lk(m_Lock);
    m_bStopped = true;
    for (auto& t : m_Threads) t->StopThread();
}

// exchange returns the previous mask, so a caller can restore it later.
int CnTCPIPControllerFinder::SetScanMask(int mask) { return g_ScanMask.exchange(mask); }
int CnTCPIPControllerFinder::ScanMask() { return g_ScanMask; }

// ---------------------------------------------------------------- the export's body

int EnumerateTCPIPDevices(char* buffer, int size, const char* filter) {
    CnTCPIPControllerFinder finder(CnTCPIPControllerFinder::ScanMask());
    finder.SetNameFilter(filter);
    const std::vector<ControllerEntry> entries = finder.FindControllers();
    if (entries.empty()) return 0;
    const std::string list = JoinDescriptions(entries);
    // The list needs size of at least its length plus one for the NUL: a 30-character list needs
    // 31. Nothing is written on overflow.
    if (buffer == nullptr || size <= 0 || list.size() >= static_cast<size_t>(size)) return qx::COM_BUFFER_OVERFLOW;
    std::memcpy(buffer, list.c_str(), list.size() + 1);
    // Returns the number of entries, not the number of characters written.
    return static_cast<int>(entries.size());
}

}  // namespace QX::generic_i
