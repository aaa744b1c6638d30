// Serial devices the system knows: ttys that a device driver serves, from udev.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace qx::platform {

struct SerialDeviceInfo {
    std::string devnode;   // "/dev/ttyUSB0"
    std::string vendor;    // udev's vendor and model texts, empty when unknown
    std::string model;
    std::string driver;
};

// In udev's order; nullopt when udev cannot be asked at all.
std::optional<std::vector<SerialDeviceInfo>> EnumerateSerialDevices();

} // namespace qx::platform
