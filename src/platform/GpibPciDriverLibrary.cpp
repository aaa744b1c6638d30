/*
 * Runs the same load sequence as DriverLibrary, but its log texts are printf formats that take the
 * file or function name. It keeps no optional table and no file name, and its lock is a separate
 * mutex of this file. m_loaded is stored with release only after m_functions is filled.
 */
#include "platform/GpibPciDriverLibrary.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace qx::platform {

namespace {

// Loading driver libraries is serialised across the process.
std::mutex& LoadLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

} // namespace

void GpibPciDriverLibrary::Log(const char* text, const char* argument) const {
    if (m_description.log == nullptr || text == nullptr) return;
    char line[512];
    // The text is the format for one string argument; longer output is cut to 511 characters, e.g.
    // "cannot load %s" with "libgpib.so.0".
    std::snprintf(line, sizeof line, text, argument);
    m_description.log(line);
}

bool GpibPciDriverLibrary::Load() {
    std::lock_guard<std::mutex> lk(LoadLock());
    Log(m_description.logLoad);
    if (IsLoaded()) {
        Log(m_description.logAlreadyLoaded);
        return true;
    }
    const char* env = m_description.envVariable ? std::getenv(m_description.envVariable) : nullptr;
    const std::string file = (env && *env) ? env : (m_description.defaultFile ? m_description.defaultFile : "");
    // With no file name at all, the log line shows an empty name.
    if (file.empty() || !m_library.Open(file)) {
        Log(m_description.logCannotLoad, file.c_str());
        return false;
    }
    std::vector<void*> functions;
    bool complete = true;
    for (const char* name : m_description.functions) {
        void* f = m_library.Find(name);
        if (f == nullptr) {
            Log(m_description.logMissing, name);
            complete = false;
        }
        functions.push_back(f);
    }
    // Nothing is kept, and the next call tries again from the start.
    if (!complete) {
        Log(m_description.logIncomplete);
        m_library.Close();
        return false;
    }
    m_functions = std::move(functions);
    m_loaded.store(true, std::memory_order_release);
    Log(m_description.logLoaded);
    return true;
}

} // namespace qx::platform
