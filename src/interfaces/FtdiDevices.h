// What the USB-serial converters' driver library gives the whole process, apart from any one
// link: the library itself (loaded once), its status codes as library codes, and the list of
// the converters attached now. The converter link (CFTDIUSB, FTDIUSB.h) and its port
// (CFtdiPort, FtdiPort.h) open one of them.
//
// CUniqueSerNumber: a controller's decimal serial number and the 7-character base-32 text the
// converter carries as its serial-number string (followed by "!").
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class CUniqueSerNumber {
public:
    static constexpr int kTextLength = 7;
    // The current time in seconds, taken after waiting 1000 ms (two made in a row differ).
    CUniqueSerNumber();
    explicit CUniqueSerNumber(int64_t number) : m_Number(number), m_bValid(number >= 0) {}
    // From the 7-character text: exactly 7 characters of the digit set, else not valid.
    explicit CUniqueSerNumber(const char* text);

    bool IsValid() const { return m_bValid; }
    int64_t Number() const { return m_Number; }
    std::string Text() const;           // 7 characters, highest 5 bits first (35 bits)
    std::string DeviceSerial() const;   // Text() + "!"
    std::string Decimal() const;        // 10 digits, zero-padded

private:
    int64_t m_Number = 0;
    bool m_bValid = false;
};

// One converter as the enumeration found it.
struct FTDIDeviceInfo {
    std::string description;
    std::string serialString;   // as the device reports it (empty when it could not be read)
    std::string serialNumber;   // the decimal serial number, or serialString when not convertible
};

namespace FtdiDevices {

// ---- the driver library, process-wide ----
// Loads it once (later calls only say whether it is there); false when it is missing or
// lacks one of the functions the link needs.
bool LoadDriverLibrary();
// 0 when the driver library can be used, else -34 (its calls then report status 1).
int CheckDriverLibrary();
// Whether a driver library file is installed at all (it may still be unusable).
bool DriverLibraryInstalled();
// D2XX status -> library code: 0 -> 0, 1..17 -> -34..-50, any other -> -51.
int TranslateStatus(unsigned long status);

// ---- enumeration ----
// The devices as "<description> SN <serial number>" lines, each ended by "\n", into buffer
// (null buffer: only the count). filter: a text the description must contain (null or
// empty: all). vids/vidCount: vendor IDs of which one must match, pid: the product ID
// that must match (vidCount 0 / pid < 0: any). list, when given, receives the entries.
// Returns the number of entries, -5 when the text does not fit, or the driver's code.
int List(char* buffer, int size, std::vector<FTDIDeviceInfo>* list, const char* filter, const int* vids, int vidCount,
         int pid);
// List without entries, of any vendor and product ID.
int Enumerate(char* buffer, int size, const char* filter);
// List without entries, of this one vendor ID and product ID (pid < 0: any).
int EnumerateByIds(char* buffer, int size, const char* filter, int vid, int pid);

// The driver's index of the first attached device whose description is description: 0 with
// *index, -4 when no device has it (or none is attached), the driver's code (-34) when the
// library cannot be used.
int FindByDescription(const std::string& description, int* index);

} // namespace FtdiDevices
