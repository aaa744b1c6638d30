// USB controllers of both kinds: those behind a USB serial converter chip (through the D2XX
// library, or, where that library is not installed, through the kernel's USB serial driver as a
// tty) and those with their own USB interface (QX_USBIO, libusb). Lists them, finds one by its
// description or serial number, and opens its link.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "interfaces/Interface.h"

namespace qx::usb {

// -34: the D2XX library is there but cannot be used, or no path can list USB devices at all.
constexpr int kUsbUnusable = -34;

// A USB serial converter the kernel serves as a tty.
struct KernelSerialDevice {
    std::string devnode;        // "/dev/ttyUSB0"
    std::string description;    // the USB product string
    std::string serialNumber;   // as listed: the decimal serial number where the string holds one
    std::string serialString;   // as the device reports it
    std::string driver;         // "ftdi_sio"
    // udev's stable link of the tty (/dev/serial/by-id/..., else /dev/serial/by-path/...),
    // which names the converter whatever tty it gets; empty when udev made none.
    std::string stableLink;
};

// The converters the kernel serves now, in udev's order; nullopt when udev cannot be asked.
std::optional<std::vector<KernelSerialDevice>> ListKernelSerialDevices();

// "<description> SN <serial>" as listed, split at its last " SN "; false for other texts.
bool SplitListEntry(const std::string& text, std::string& description, std::string& serialNumber);

// The device a caller's text names: its serial number (as listed or as the device reports it)
// first, as it names one device, then its description; a list entry by both. Looked up afresh each time, so a device is found again
// under a new tty name after its ports were renumbered.
std::optional<KernelSerialDevice> FindKernelSerialDevice(const std::string& text);

// Where a converter served by the kernel is now (its tty), found again through its stable link
// (the udev device that carries it, else the link on disk), else by its serial string; empty
// when it is not attached. The reconnect of a kernel-driver USB link asks this at each attempt.
std::string LocateKernelSerialDevice(const std::string& stableLink, const std::string& serialString);

// Which path serves the converter devices now.
enum class ConverterPath {
    D2xx,           // the D2XX library loads and is complete
    BrokenD2xx,     // a D2XX library is installed but cannot be used (-34)
    KernelDriver,   // no D2XX library installed: the kernel's ttys through udev
    None,           // neither: no D2XX library and udev cannot be asked
};
ConverterPath CurrentConverterPath();

// Both kinds as one list for the caller (format: see QX_EnumerateUSB in the public header):
// the count of both, -5 when the list does not fit, -34 when no path can list.
int EnumerateUSB(char* buffer, int size, const char* filter);
// The last step of it: the two lists of one kind each (lines ended by "\n") as one.
int JoinUsbLists(const std::string& converters, int nConverters, const std::string& own, int nOwn, char* buffer,
                 int size);

// Interface kind and candidate baud rates for the controller model named in a description.
struct ConnectPlan {
    bool usbio = false;             // the model has its own USB interface...
    bool usbioIfPresent = false;    // ...or has it when such a device is attached (else converter)
    std::vector<int> rates;         // converter rates, in the order they are tried
};
ConnectPlan PlanFor(const std::string& description);

// Opens the link to the USB controller the text names (description, serial number or list
// entry), as the background connect and the USB daisy chain need it: a QX_USBIO when the model
// has its own interface, else the converter at the candidate rates, each probed with "*IDN?"
// (a given baudRate >= 0 first). threaded: the link runs its own reader (a chain link).
// Null when nothing answered, when cancelled() became true, or on failure.
std::shared_ptr<CInterface> CreateUSBInterface(const std::string& text, int baudRate, int connectTimeoutMs, bool baudRateScan,
                               bool threaded, const std::function<bool()>& cancelled);

} // namespace qx::usb
