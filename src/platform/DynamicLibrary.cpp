/*
 * Wraps dlopen, dlsym and dlclose around one handle; Open first closes any library already open
 * and keeps the dlerror text.
 */
#include "platform/DynamicLibrary.h"
#include <dlfcn.h>

namespace qx::platform {

bool DynamicLibrary::Open(const std::string& fileName, bool keepLoaded) {
    Close();
    // RTLD_NOW makes a missing dependency fail here rather than at the first call; RTLD_NODELETE
    // keeps the mapping after dlclose.
    m_handle = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL | (keepLoaded ? RTLD_NODELETE : 0));
    if (!m_handle) {
        const char* e = dlerror();
        m_error = e ? e : "dlopen failed";
        return false;
    }
    m_error.clear();
    return true;
}

void* DynamicLibrary::Find(const char* symbol) const {
    return m_handle ? dlsym(m_handle, symbol) : nullptr;
}

void DynamicLibrary::Close() {
    if (m_handle) dlclose(m_handle);
    m_handle = nullptr;
}

} // namespace qx::platform
