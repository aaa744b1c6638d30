// Serial devices the system knows: ttys that a device driver serves, from udev.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qx::platform {

struct SerialDeviceInfo {
    std::string devnode;   // "/dev/ttyUSB0"
    std::string vendor;    // udev's vendor and model texts, empty when unknown
    std::string model;
    std::string driver;
    // The USB device behind a USB serial adapter (empty and 0 for other ttys): its IDs and the
    // strings of its descriptors, as the kernel read them.
    uint16_t usbVendorId = 0;
    uint16_t usbProductId = 0;
    std::string usbManufacturer;
    std::string usbProduct;
    std::string usbSerial;
    // The stable names udev made for the device (/dev/serial/by-id/..., /dev/serial/by-path/...),
    // which follow it to whatever tty it gets; empty when udev made none.
    std::vector<std::string> devlinks;
};

// In udev's order; nullopt when udev cannot be asked at all.
std::optional<std::vector<SerialDeviceInfo>> EnumerateSerialDevices();

} // namespace qx::platform
