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
    if (m_spec.log == nullptr || text == nullptr) return;
    char line[512];
    std::snprintf(line, sizeof line, text, argument);
    m_spec.log(line);
}

bool GpibPciDriverLibrary::Load() {
    std::lock_guard<std::mutex> lk(LoadLock());
    Log(m_spec.logLoad);
    if (IsLoaded()) {
        Log(m_spec.logAlreadyLoaded);
        return true;
    }
    const char* env = m_spec.envVariable ? std::getenv(m_spec.envVariable) : nullptr;
    const std::string file = (env && *env) ? env : (m_spec.defaultFile ? m_spec.defaultFile : "");
    if (file.empty() || !m_library.Open(file)) {
        Log(m_spec.logCannotLoad, file.c_str());
        return false;
    }
    std::vector<void*> functions;
    bool complete = true;
    for (const char* name : m_spec.functions) {
        void* f = m_library.Find(name);
        if (f == nullptr) {
            Log(m_spec.logMissing, name);
            complete = false;
        }
        functions.push_back(f);
    }
    if (!complete) {
        Log(m_spec.logIncomplete);
        m_library.Close();
        return false;
    }
    m_functions = std::move(functions);
    m_loaded.store(true, std::memory_order_release);
    Log(m_spec.logLoaded);
    return true;
}

} // namespace qx::platform
