// A network search: the finder threads of the enabled kinds run in parallel; their entries are
// merged, duplicates removed and the name filter applied.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/ControllerFinderThread.h"

namespace QX::generic_i {

// Scan mask bits: which kinds of endpoints a search asks.
enum : int { kScanUDP = 1, kScanXPort = 2, kScanUSRK3 = 4, kScanAll = 7 };

class CnControllerNameFilter {
public:
    void SetFilters(std::vector<std::string> filters) { m_Filters = std::move(filters); }
    // No filter keeps every entry; else an entry stays when its description contains one of
    // the filter texts, compared without regard to case.
    std::vector<ControllerEntry> FilterControllers(const std::vector<ControllerEntry>& entries) const;
    bool FilterFunc(const ControllerEntry& entry) const;

private:
    std::vector<std::string> m_Filters;
};

class CnTCPIPControllerFinder {
public:
    explicit CnTCPIPControllerFinder(int scanMask = ScanMask()) : m_ScanMask(scanMask) {}

    // NULL or "" sets no filter.
    void SetNameFilter(const char* text);
    void SetNameFilter(const std::vector<std::string>& texts);

    // Runs the search and waits for it; returns the merged, filtered entries.
    std::vector<ControllerEntry> FindControllers();
    // Ends a search under way in another thread (and any later one of this object) early.
    void StopSearch();

    // The process-wide scan mask for new searches (default 7); returns the previous one.
    static int SetScanMask(int mask);
    static int ScanMask();

private:
    int m_ScanMask;
    CnControllerNameFilter m_Filter;
    std::mutex m_Lock;   // the threads of the search under way
    std::vector<std::shared_ptr<CnControllerFinderThread>> m_Threads;
    bool m_bStopped = false;
};

// A search with the current scan mask and the filter (NULL: none): the description lines
// joined by " \n" and ended by "\n" go into buffer when they fit (size counts the NUL).
// Returns the number of entries, -5 when the list does not fit. Nothing is written when
// nothing is found or the list does not fit.
int EnumerateTCPIPDevices(char* buffer, int size, const char* filter);

}  // namespace QX::generic_i
