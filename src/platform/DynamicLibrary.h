// Run-time loading of optional driver libraries by file name and of their functions by name.
#pragma once
#include <string>

namespace qx::platform {

class DynamicLibrary {
public:
    DynamicLibrary() = default;
    ~DynamicLibrary() { Close(); }
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    // false when the file is missing or not loadable. keepLoaded: the library stays mapped
    // after Close (for libraries whose threads outlive their last user).
    bool Open(const std::string& fileName, bool keepLoaded = false);
    void* Find(const char* symbol) const;    // null when absent or nothing is open
    void Close();
    bool IsOpen() const { return m_handle != nullptr; }
    const std::string& LastErrorText() const { return m_error; }

private:
    void* m_handle = nullptr;
    std::string m_error;
};

} // namespace qx::platform
