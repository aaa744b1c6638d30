/*
 * Loads a described driver library under one mutex shared by every DriverLibrary. Load takes the
 * file from the environment variable or the default, opens it and resolves each required function;
 * it keeps the table only when all were found, then resolves the optional ones. m_loaded is stored
 * with release after both tables are filled and read with acquire, so a thread that sees it true
 * also sees the tables.
 */
#include "platform/DriverLibrary.h"

#include <cstdlib>

namespace qx::platform {

namespace {

// Loading driver libraries is serialised across the process: one lock for all of them.
std::mutex& LoadLock() {
    // The mutex lives on the heap and is never destroyed, so it stays usable during static
    // destruction.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

} // namespace

// The name follows the text directly, e.g. "missing: " and "ibdev" give "missing: ibdev".
void DriverLibrary::Log(const char* text, const char* name) const {
    if (m_description.log == nullptr || text == nullptr) return;
    m_description.log((std::string(text) + name).c_str());
}

std::string DriverLibrary::FileName() const {
    // Load writes m_file under this same lock.
    std::lock_guard<std::mutex> lk(LoadLock());
    return m_file;
}

bool DriverLibrary::Load() {
    std::lock_guard<std::mutex> lk(LoadLock());
    Log(m_description.logLoad);
    if (IsLoaded()) {
        Log(m_description.logAlreadyLoaded);
        return true;
    }
    const char* env = m_description.envVariable ? std::getenv(m_description.envVariable) : nullptr;
    // An empty environment variable counts as unset.
    m_file = (env && *env) ? env : (m_description.defaultFile ? m_description.defaultFile : "");
    // Cleared before the open, so a failed open leaves it false.
    m_fileFound.store(false, std::memory_order_release);
    if (m_file.empty() || !m_library.Open(m_file)) {
        Log(m_description.logCannotLoad);
        return false;
    }
    m_fileFound.store(true, std::memory_order_release);
    std::vector<void*> functions;
    bool complete = true;
    // Every missing name is logged, not just the first.
    for (const char* name : m_description.functions) {
        void* f = m_library.Find(name);
        if (f == nullptr) {
            Log(m_description.logMissingPrefix, name);
            complete = false;
        }
        functions.push_back(f);
    }
    if (!complete) {
        // All or nothing: a half table would fail in the middle of a command.
        Log(m_description.logIncomplete);
        // m_functions is untouched and stays empty, so the next Load starts over.
        m_library.Close();
        return false;
    }
    m_functions = std::move(functions);
    m_optional.clear();
    // Null entries are kept, so indices stay equal to those in optionalFunctions.
    for (const char* name : m_description.optionalFunctions) m_optional.push_back(m_library.Find(name));
    m_loaded.store(true, std::memory_order_release);
    Log(m_description.logLoaded);
    return true;
}

} // namespace qx::platform
