/*
 * Lists the supported devices through the shared libusb bus; Enumerate keeps those whose product
 * contains the filter and formats them through UsbList.
 */
#include "interfaces/UsbioDevices.h"

#include "common/ErrorCodes.h"
#include "interfaces/UsbList.h"

namespace UsbioDevices {

bool List(std::vector<UsbioDeviceInfo>& devices) { return LibusbBus()->List(devices); }

int Enumerate(char* buffer, int size, const char* filter) {
    std::vector<UsbioDeviceInfo> devices;
    if (!List(devices)) return qx::COM_ERROR;
    UsbList list;
    for (const auto& d : devices)
        if (!filter || !*filter || d.product.find(filter) != std::string::npos) list.Add(d.product, d.serialNumber);
    return list.CopyTo(buffer, size);
}

} // namespace UsbioDevices
