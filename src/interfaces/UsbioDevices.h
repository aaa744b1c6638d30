// The devices with their own USB interface (the table of UsbioPort.h) attached now, found on the
// machine's bus (LibusbBus), process-wide and apart from any one link: the USB I/O link
// (QX_USBIO, USBIO.h) opens one of them.
#pragma once
#include <vector>

#include "interfaces/UsbioPort.h"

namespace UsbioDevices {

// The supported devices attached now; false when libusb cannot be used at all.
bool List(std::vector<UsbioDeviceInfo>& devices);
// Entries "<description> SN <serial>" of the supported devices whose description contains
// filter (null: all), joined by "\n"; the count, -5 when the text does not fit into size
// (the NUL counted), -1 when libusb cannot be used.
int Enumerate(char* buffer, int size, const char* filter);

} // namespace UsbioDevices
