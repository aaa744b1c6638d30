// An optional driver library of the GPIB and PCI links, loaded at run time once per process:
// its file (an environment variable may name another) and a table of functions that is
// complete or empty, so that nothing of a library lacking one function is ever called.
#pragma once
#include <atomic>
#include <string>
#include <vector>

#include "platform/DynamicLibrary.h"

namespace qx::platform {

struct GpibPciDriverDescription {
    const char* envVariable = nullptr;   // names a file to load instead of the default
    const char* defaultFile = nullptr;
    std::vector<const char*> functions;  // resolved in this order

    // The link's log lines; a null text writes none. "%s" in a text takes the file or the
    // function name.
    void (*log)(const char* line) = nullptr;
    const char* logLoad = nullptr;           // each call
    const char* logAlreadyLoaded = nullptr;  // calls after a successful load
    const char* logCannotLoad = nullptr;     // the file could not be loaded (%s: file)
    const char* logMissing = nullptr;        // once per missing function (%s: name)
    const char* logIncomplete = nullptr;     // a function is missing: nothing is kept
    const char* logLoaded = nullptr;         // every function found
};

class GpibPciDriverLibrary {
public:
    explicit GpibPciDriverLibrary(GpibPciDriverDescription description) : m_description(std::move(description)) {}
    GpibPciDriverLibrary(const GpibPciDriverLibrary&) = delete;
    GpibPciDriverLibrary& operator=(const GpibPciDriverLibrary&) = delete;

    // Loads the file and resolves every function under one process-wide lock. After a
    // success later calls only return true; after a failure the next call tries again.
    bool Load();
    bool IsLoaded() const { return m_loaded.load(std::memory_order_acquire); }
    template <typename F>
    F Get(size_t index) const {
        return IsLoaded() && index < m_functions.size() ? reinterpret_cast<F>(m_functions[index]) : nullptr;
    }

    // Pause before the next look at a driver that has nothing yet (a poll of the device, the
    // card's answer size): short at first for a quick answer, then longer so that a long wait
    // does not keep the bus or the card busy.
    static int PollPauseMs(int pollsSoFar) { return pollsSoFar < 20 ? 1 : 5; }

private:
    void Log(const char* text, const char* argument = "") const;

    const GpibPciDriverDescription m_description;
    DynamicLibrary m_library;
    std::vector<void*> m_functions;
    std::atomic<bool> m_loaded{false};
};

} // namespace qx::platform
