// An optional driver library loaded at run time, once per process: its file (an environment
// variable may name another), and a table of functions that is complete or empty.
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/DynamicLibrary.h"

namespace qx::platform {

struct DriverLibraryDescription {
    const char* envVariable = nullptr;   // e.g. "QX_GPIB_LIB": a file to load instead of the default
    const char* defaultFile = nullptr;   // e.g. "libgpib.so.0"
    std::vector<const char*> functions;  // resolved in this order
    // Resolved after a complete table; a library without them still loads (their entries null).
    std::vector<const char*> optionalFunctions;

    // The link's log texts; a null text writes no line. Lines go to log.
    void (*log)(const char* line) = nullptr;
    const char* logLoad = nullptr;             // each call
    const char* logAlreadyLoaded = nullptr;    // calls after a successful load
    const char* logCannotLoad = nullptr;       // the file could not be loaded
    const char* logMissingPrefix = nullptr;    // followed by the name, once per missing function
    const char* logIncomplete = nullptr;       // some function is missing: nothing is kept
    const char* logLoaded = nullptr;           // every function found
};

class DriverLibrary {
public:
    explicit DriverLibrary(DriverLibraryDescription description) : m_description(std::move(description)) {}
    DriverLibrary(const DriverLibrary&) = delete;
    DriverLibrary& operator=(const DriverLibrary&) = delete;

    // Loads the file and resolves every function, under one process-wide lock. Once it has
    // succeeded later calls only return true; after a failure the next call tries again.
    bool Load();
    bool IsLoaded() const { return m_loaded.load(std::memory_order_acquire); }
    // The function at the table's index, null while not loaded.
    void* Function(size_t index) const { return IsLoaded() && index < m_functions.size() ? m_functions[index] : nullptr; }
    template <typename F>
    F Get(size_t index) const { return reinterpret_cast<F>(Function(index)); }
    // The optional function at its index in optionalFunctions; null while not loaded or absent.
    void* OptionalFunction(size_t index) const {
        return IsLoaded() && index < m_optional.size() ? m_optional[index] : nullptr;
    }
    template <typename F>
    F GetOptional(size_t index) const { return reinterpret_cast<F>(OptionalFunction(index)); }
    // The file loaded (or tried last).
    std::string FileName() const;
    // After a failed Load: whether the file itself was there (it loaded but lacked a function)
    // rather than missing. True after a successful Load.
    bool FileFound() const { return m_fileFound.load(std::memory_order_acquire); }

private:
    void Log(const char* text, const char* name = "") const;

    const DriverLibraryDescription m_description;
    DynamicLibrary m_library;
    std::vector<void*> m_functions;
    std::vector<void*> m_optional;
    std::string m_file;
    std::atomic<bool> m_loaded{false};
    std::atomic<bool> m_fileFound{false};
};

} // namespace qx::platform
