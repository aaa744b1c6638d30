#include "platform/DriverLibrary.h"

#include <cstdlib>

namespace qx::platform {

namespace {

// Loading driver libraries is serialised across the process: one lock for all of them.
std::mutex& LoadLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

} // namespace

void DriverLibrary::Log(const char* text, const char* name) const {
    if (m_spec.log == nullptr || text == nullptr) return;
    m_spec.log((std::string(text) + name).c_str());
}

std::string DriverLibrary::FileName() const {
    std::lock_guard<std::mutex> lk(LoadLock());
    return m_file;
}

bool DriverLibrary::Load() {
    std::lock_guard<std::mutex> lk(LoadLock());
    Log(m_spec.logLoad);
    if (IsLoaded()) {
        Log(m_spec.logAlreadyLoaded);
        return true;
    }
    const char* env = m_spec.envVariable ? std::getenv(m_spec.envVariable) : nullptr;
    m_file = (env && *env) ? env : (m_spec.defaultFile ? m_spec.defaultFile : "");
    if (m_file.empty() || !m_library.Open(m_file)) {
        Log(m_spec.logCannotLoad);
        return false;
    }
    std::vector<void*> functions;
    bool complete = true;
    for (const char* name : m_spec.functions) {
        void* f = m_library.Find(name);
        if (f == nullptr) {
            Log(m_spec.logMissingPrefix, name);
            complete = false;
        }
        functions.push_back(f);
    }
    if (!complete) {
        // All or nothing: a half table would fail in the middle of a command.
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
