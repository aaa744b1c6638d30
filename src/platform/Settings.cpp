/*
 * Resolves where the library keeps its files: the configuration directory from an environment
 * variable or a Path= line of a system file, the data directory from an environment variable or a
 * fixed default, and the host name.
 */
#include "platform/Settings.h"
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace qx::platform {

std::optional<std::string> ConfigurationDirectory() {
    if (const char* env = std::getenv("QX_KEL_PATH"); env && *env) return std::string(env);
    std::ifstream in("/etc/qx/keltranslator.conf");
    std::string line;
    while (std::getline(in, line)) {
        // The first Path= line whose value is not empty after trailing CR and space characters are
        // trimmed wins; a missing file reads no lines and gives nullopt.
        if (line.rfind("Path=", 0) == 0 && line.size() > 5) {
            std::string value = line.substr(5);
            while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
            if (!value.empty()) return value;
        }
    }
    return std::nullopt;
}

std::string DataDirectory() {
    if (const char* env = std::getenv("QX_DATA_DIR"); env && *env) return env;
    return "/var/lib/qx/keltranslator";
}

std::string ComputerName() {
    char name[256] = {};
    // One byte less than the zeroed buffer is passed, so a name cut short still ends in a zero
    // byte.
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

} // namespace qx::platform
