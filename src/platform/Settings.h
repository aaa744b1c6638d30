// Where the library finds its configuration and writes its data on this platform.
#pragma once
#include <optional>
#include <string>

namespace qx::platform {

// Directory of configuration, stage files and stage database: env QX_KEL_PATH, else the
// "Path=" line of /etc/qx/keltranslator.conf, else none.
std::optional<std::string> ConfigurationDirectory();

// Data directory of the message log: env QX_DATA_DIR, else /var/lib/qx/keltranslator.
std::string DataDirectory();

// The host name of this machine, for log file headers.
std::string ComputerName();

} // namespace qx::platform
