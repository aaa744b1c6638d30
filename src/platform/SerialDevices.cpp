/*
 * Lists the tty devices that udev knows and that have a device node and a driver on their parent,
 * in udev's enumeration order. For each one it gathers udev's vendor and model properties,
 * searched up the parent chain, the attributes of a USB device ancestor when there is one, and the
 * device's udev links. Every udev context, enumerator and device created here is released through
 * a unique_ptr; the parents met on the way belong to their child and are not released separately.
 */
#include "platform/SerialDevices.h"

#include <libudev.h>

#include <algorithm>
#include <memory>

namespace qx::platform {

namespace {

// names is a null-terminated list in order of preference: every ancestor is tried for the first
// name before the second name is considered, and underscores become spaces in the value found.
std::string Property(udev_device* dev, const char* const* names) {
    for (; *names; ++names) {
        for (udev_device* d = dev; d; d = udev_device_get_parent(d)) {
            if (const char* v = udev_device_get_property_value(d, *names); v && *v) {
                std::string s = v;
                for (char& c : s)
                    if (c == '_') c = ' ';
                return s;
            }
        }
    }
    return {};
}

// A missing attribute gives "", and trailing newlines and spaces that sysfs values carry are
// trimmed.
std::string Attribute(udev_device* dev, const char* name) {
    const char* v = udev_device_get_sysattr_value(dev, name);
    std::string s = v ? v : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Example: "1a2b" gives 0x1a2b; "12g" stops after two characters and gives 0, as do "" (stoul
// throws) and any value above 0xFFFF.
uint16_t HexId(const std::string& text) {
    try {
        size_t used = 0;
        unsigned long v = std::stoul(text, &used, 16);
        return used == text.size() && v <= 0xFFFF ? static_cast<uint16_t>(v) : 0;
    } catch (...) {
        return 0;
    }
}

// A tty without a USB device ancestor leaves all the USB fields at their defaults of 0 and "".
void ReadUsbParent(udev_device* dev, SerialDeviceInfo& info) {
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device");
    if (!usb) return;
    info.usbVendorId = HexId(Attribute(usb, "idVendor"));
    info.usbProductId = HexId(Attribute(usb, "idProduct"));
    info.usbManufacturer = Attribute(usb, "manufacturer");
    info.usbProduct = Attribute(usb, "product");
    info.usbSerial = Attribute(usb, "serial");
}

// The device's links: udev's list, or the DEVLINKS property where the list is empty.
std::vector<std::string> Devlinks(udev_device* dev) {
    std::vector<std::string> links;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_device_get_devlinks_list_entry(dev)) {
        if (const char* name = udev_list_entry_get_name(entry)) links.emplace_back(name);
    }
    if (!links.empty()) return links;
    const char* all = udev_device_get_property_value(dev, "DEVLINKS");
    const std::string text = all ? all : "";
    // Splits on single spaces: "a b" yields "a" then, since find returns npos, "b" up to the end;
    // a doubled space gives an empty piece, which is skipped.
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find(' ', at), text.size());
        if (end > at) links.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return links;
}

} // namespace

std::optional<std::vector<SerialDeviceInfo>> EnumerateSerialDevices() {
    std::unique_ptr<udev, decltype(&udev_unref)> ctx(udev_new(), &udev_unref);
    // nullopt only when udev itself cannot be used; a single device that cannot be read is skipped
    // instead.
    if (!ctx) return std::nullopt;
    std::unique_ptr<udev_enumerate, decltype(&udev_enumerate_unref)> en(udev_enumerate_new(ctx.get()),
                                                                         &udev_enumerate_unref);
    if (!en || udev_enumerate_add_match_subsystem(en.get(), "tty") < 0 || udev_enumerate_scan_devices(en.get()) < 0)
        return std::nullopt;
    static const char* const kVendor[] = {"ID_VENDOR_FROM_DATABASE", "ID_VENDOR", nullptr};
    static const char* const kModel[] = {"ID_MODEL_FROM_DATABASE", "ID_MODEL", nullptr};
    std::vector<SerialDeviceInfo> result;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en.get())) {
        const char* syspath = udev_list_entry_get_name(entry);
        std::unique_ptr<udev_device, decltype(&udev_device_unref)> dev(
            udev_device_new_from_syspath(ctx.get(), syspath), &udev_device_unref);
        if (!dev) continue;
        const char* node = udev_device_get_devnode(dev.get());
        udev_device* parent = udev_device_get_parent(dev.get());
        const char* driver = parent ? udev_device_get_driver(parent) : nullptr;
        if (!node || !driver) continue;   // virtual consoles and ptys have no driver behind them
        SerialDeviceInfo info;
        info.devnode = node;
        info.vendor = Property(dev.get(), kVendor);
        info.model = Property(dev.get(), kModel);
        info.driver = driver;
        ReadUsbParent(dev.get(), info);
        info.devlinks = Devlinks(dev.get());
        result.push_back(std::move(info));
    }
    return result;
}

} // namespace qx::platform
