// Elapsed milliseconds since construction, and the time texts of the log lines.
#pragma once
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace QX::Logger {

class CnTime {
public:
    CnTime() : m_start(std::chrono::steady_clock::now()) {}
    // Milliseconds since construction, truncated to 32 bits (wraps after about 49 days).
    uint32_t ElapsedMs() const {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - m_start).count();
        return static_cast<uint32_t>(ms);
    }

private:
    std::chrono::steady_clock::time_point m_start;
};

// "%H:%M:%S - %A, %B %d, %Y (GMT)" in English whatever the process locale is.
std::string GmtTimeText(std::time_t when);
inline std::string GmtTimeText() { return GmtTimeText(std::time(nullptr)); }

// Local "%Y-%m-%d %H:%M:%S" (the C locale's "%X"), locale-independent.
std::string LocalDateTimeText(std::time_t when);

} // namespace QX::Logger
