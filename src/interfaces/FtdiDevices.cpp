/*
 * Serves the D2XX driver library to the whole process: loading it, turning its status codes into
 * library error codes, listing the attached converters and finding a converter's driver index by
 * description. CUniqueSerNumber converts between a controller's number and the seven base-32
 * digits of kDigits that the converter reports as its serial string. Listings can therefore show
 * decimal numbers, and opens can rebuild the device string from a number. List does the
 * enumeration, filtering by description text and optionally by vendor and product ID.
 * FindByDescription rebuilds a shared map under its mutex on every call.
 */
#include "interfaces/FtdiDevices.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "common/ErrorCodes.h"
#include "interfaces/FtdiDriver.h"
#include "interfaces/FtdiPort.h"
#include "logging/QXLogger.h"
#include "platform/Thread.h"

namespace {

// A character's index in this string is its 5-bit digit value: index 0 is '1' and index 31 is 'W'.
constexpr char kDigits[] = "123456789ABCDEFGHIJKLMNOPQRSTUVW";

// The process-wide map of the lookup by description: description -> device index.
std::mutex g_DeviceMapMutex;
// Cleared and refilled by every FindByDescription call, and touched only while g_DeviceMapMutex is
// held.
std::map<std::string, int> g_DeviceMap;

std::string ListString(FT_DWORD index, FT_DWORD which, FT_STATUS* status) {
    // One byte beyond the driver's string size is kept for a terminator, which is set below even
    // if the driver filled the whole buffer. With FT_LIST_BY_INDEX the first argument carries the
    // index itself, cast to a pointer. On failure the result is empty and *status holds the
    // driver's code.
    char text[ftdi::kListStringSize + 1] = {};
    *status = FT_CALL(FT_ListDevices, reinterpret_cast<void*>(static_cast<uintptr_t>(index)), text,
                      ftdi::FT_LIST_BY_INDEX | which);
    if (*status != ftdi::FT_OK) return {};
    text[ftdi::kListStringSize] = '\0';
    return text;
}

// Opens the device of this serial string for its vendor and product ID.
bool CheckVID_PID(const std::string& serial, const int* vids, int vidCount, int pid) {
    // The device is opened only long enough to read its info and is closed again; a failing open
    // or info call counts as no match.
    FT_HANDLE h = nullptr;
    FT_STATUS st = FT_CALL(FT_OpenEx, const_cast<char*>(serial.c_str()), ftdi::FT_OPEN_BY_SERIAL_NUMBER, &h);
    FT_DWORD type = 0, id = 0;
    char sn[ftdi::kListStringSize] = {}, description[ftdi::kListStringSize] = {};
    if (st == ftdi::FT_OK) {
        st = FT_CALL(FT_GetDeviceInfo, h, &type, &id, sn, description, nullptr);
        FT_CALL(FT_Close, h);
    }
    if (st != ftdi::FT_OK) {
        QXLOG_DEBUG("CFTDIUSB::CheckVID_PID(%s)  returned false", serial.c_str());
        return false;
    }
    // The driver packs both IDs in one word: id 0x12345678 gives vendor 0x1234 and product 0x5678.
    const int vid = static_cast<int>(id >> 16), product = static_cast<int>(id & 0xFFFF);
    char vidText[8], pidText[8];
    std::snprintf(vidText, sizeof vidText, "%04X", vid);
    std::snprintf(pidText, sizeof pidText, "%04X", product);
    QXLOG_DEBUG("CFTDIUSB::CheckVID_PID(%s):VID = %s, PID = %s", serial.c_str(), vidText, pidText);
    // With no vendor list (vidCount 0 or less) any vendor matches; otherwise one entry must equal
    // vid. A pid below 0 matches any product.
    bool vidMatch = vidCount <= 0;
    for (int i = 0; i < vidCount && !vidMatch; ++i) vidMatch = vids[i] == vid;
    if (vidMatch && (pid < 0 || pid == product)) return true;
    QXLOG_DEBUG("CFTDIUSB::CheckVID_PID(%s)  returned false", serial.c_str());
    return false;
}

} // namespace

// ---------------------------------------------------------------- CUniqueSerNumber

CUniqueSerNumber::CUniqueSerNumber() {
    // The time has one-second resolution, so the wait makes two numbers created one after another
    // differ.
    qx::platform::SleepMs(1000);
    m_Number = static_cast<int64_t>(std::time(nullptr));
    m_bValid = true;
}

CUniqueSerNumber::CUniqueSerNumber(const char* text) {
    // Anything but exactly kTextLength characters leaves the object invalid, with m_Number 0.
    if (text == nullptr || std::strlen(text) != kTextLength) return;
    int64_t n = 0;
    for (int i = 0; i < kTextLength; ++i) {
        // strchr would find kDigits' own terminator for a '\0' character, so that case is excluded
        // first.
        const char* p = text[i] ? std::strchr(kDigits, text[i]) : nullptr;
        if (p == nullptr) return;
        // Each character adds 5 bits, the first character highest: "1111122" gives 0 five times,
        // then 1 and 1, so 1*32+1 = 33.
        n = (n << 5) | (p - kDigits);
    }
    m_Number = n;
    m_bValid = true;
}

std::string CUniqueSerNumber::Text() const {
    std::string s(kTextLength, kDigits[0]);
    // The bits are taken back in the same order, digit i from bit 5*(6-i) upward, so 33 prints as
    // "1111122". Only the low 35 bits appear.
    for (int i = 0; i < kTextLength; ++i) s[i] = kDigits[(m_Number >> (5 * (kTextLength - 1 - i))) & 31];
    return s;
}

std::string CUniqueSerNumber::DeviceSerial() const { return Text() + "!"; }

std::string CUniqueSerNumber::Decimal() const {
    char text[32];
    // Zero-padded to ten digits: 33 becomes "0000000033".
    std::snprintf(text, sizeof text, "%010" PRId64, m_Number);
    return text;
}

namespace FtdiDevices {

// ---------------------------------------------------------------- the driver library

bool LoadDriverLibrary() { return ftdi::Library().Load(); }

// Load is tried first; only when it fails does the mere presence of the file count.
bool DriverLibraryInstalled() { return LoadDriverLibrary() || ftdi::Library().FileFound(); }

int CheckDriverLibrary() { return LoadDriverLibrary() ? 0 : TranslateStatus(ftdi::FT_INVALID_HANDLE); }

int TranslateStatus(unsigned long status) {
    if (status == ftdi::FT_OK) return qx::COM_NO_ERROR;
    QXLOG_DEBUG("CFTDIUSB::TranslateFTStatus() : error = %d", static_cast<int>(status));
    // Statuses 1 to 17 count down from FTDIUSB_INVALID_HANDLE: status 1 gives it unchanged and
    // status 4 gives it minus 3. Status 0 returned above, so status - 1 cannot wrap.
    if (status <= 17) return qx::FTDIUSB_INVALID_HANDLE - static_cast<int>(status - 1);
    return qx::FTDIUSB_OTHER_ERROR;
}

// ---------------------------------------------------------------- enumeration

int List(char* buffer, int size, std::vector<FTDIDeviceInfo>* list, const char* filter, const int* vids, int vidCount,
         int pid) {
    QXLOG_DEBUG("CFTDIUSB::EnumerateDevicesWithSerNR_VID_PID(..., %d, ..., %d, \"%s\")", size, vidCount,
                filter ? filter : "NULL");
    if (list) list->clear();
    if (!LoadDriverLibrary()) return TranslateStatus(ftdi::FT_INVALID_HANDLE);
    FT_DWORD n = 0;
    FT_STATUS st = FT_CALL(FT_ListDevices, &n, nullptr, ftdi::FT_LIST_NUMBER_ONLY);
    if (st != ftdi::FT_OK) {
        QXLOG_ERROR("CFTDIUSB::EnumerateDevicesWithSerNR_VID_PID() FTListDevices failed");
        return TranslateStatus(st);
    }
    QXLOG_DEBUG("CFTDIUSB::EnumerateDevicesWithSerNR_VID_PID() found %d device(s)", static_cast<int>(n));
    // With neither buffer nor list, only the driver's count is returned and no device is queried.
    // The loop below may count fewer, because the filters drop devices.
    if (buffer == nullptr && list == nullptr) return static_cast<int>(n);
    // pid alone still switches the ID check on, and that check opens each listed device.
    const bool idFilter = (vidCount > 0 && vids != nullptr) || pid >= 0;
    std::string text;
    int count = 0;
    for (FT_DWORD i = 0; i < n; ++i) {
        FTDIDeviceInfo info;
        info.description = ListString(i, ftdi::FT_OPEN_BY_DESCRIPTION, &st);
        if (st != ftdi::FT_OK)
            QXLOG_WARN("CFTDIUSB::EnumerateDevicesWithSerNR_VID_PID() FTListDevices(%d, ...FT_OPEN_BY_DESCRIPTION) "
                       "failed - device already connected?", static_cast<int>(i));
        // The description filter runs before the serial string is read, so a dropped device costs
        // one driver call. A failed read leaves an empty description, which any non-empty filter
        // rejects.
        if (filter != nullptr && *filter != '\0' && info.description.find(filter) == std::string::npos) continue;
        info.serialString = ListString(i, ftdi::FT_OPEN_BY_SERIAL_NUMBER, &st);
        if (st != ftdi::FT_OK)
            QXLOG_WARN("CFTDIUSB::EnumerateDevicesWithSerNR_VID_PID() FTListDevices(%d, ...FT_OPEN_BY_SERIAL_NUMBER) "
                       "failed - device already connected?", static_cast<int>(i));
        if (idFilter && !CheckVID_PID(info.serialString, vids, vidCount, pid)) continue;
        // Only the first kTextLength characters are decoded, so the trailing "!" of a DeviceSerial
        // string is ignored. A string that does not decode is shown as the driver gave it.
        CUniqueSerNumber number(info.serialString.substr(0, CUniqueSerNumber::kTextLength).c_str());
        if (number.IsValid()) {
            info.serialNumber = number.Decimal();
        } else {
            QXLOG_DEBUG("CFTDIUSB::EnumerateDevicesWithSerNR_VID_PID() cannot convert sernumber: \"%s\"",
                        info.serialString.c_str());
            info.serialNumber = info.serialString;
        }
        QXLOG_DEBUG("CFTDIUSB::EnumerateDevicesWithSerNR_VID_PID() found device %d: \"%s\" SN \"%s\"",
                    static_cast<int>(i), info.description.c_str(), info.serialNumber.c_str());
        text += info.description + " SN " + info.serialNumber + "\n";
        ++count;
        if (list) list->push_back(std::move(info));
    }
    if (buffer != nullptr) {
        // The text and its terminator must both fit: 40 characters need a size of 41 or more. On
        // overflow nothing is copied, but list has already received the entries.
        if (size <= 0 || text.size() >= static_cast<size_t>(size)) {
            QXLOG_ERROR("CFTDIUSB::EnumerateDevices()  return COM_BUFFER_OVERFLOW");
            return qx::COM_BUFFER_OVERFLOW;
        }
        std::memcpy(buffer, text.c_str(), text.size() + 1);
    }
    // The count is of the entries that passed the filters, not the driver's device total.
    return count;
}

int Enumerate(char* buffer, int size, const char* filter) {
    return List(buffer, size, nullptr, filter, nullptr, 0, -1);
}

int EnumerateByIds(char* buffer, int size, const char* filter, int vid, int pid) {
    return List(buffer, size, nullptr, filter, &vid, 1, pid);
}

// ---------------------------------------------------------------- the lookup by description

int FindByDescription(const std::string& description, int* index) {
    if (!LoadDriverLibrary()) return TranslateStatus(ftdi::FT_INVALID_HANDLE);
    // The map is rebuilt under the mutex on every lookup, so the indices always match the driver's
    // current list.
    std::lock_guard<std::mutex> lk(g_DeviceMapMutex);
    g_DeviceMap.clear();
    FT_DWORD n = 0;
    FT_STATUS st = FT_CALL(FT_ListDevices, &n, nullptr, ftdi::FT_LIST_NUMBER_ONLY);
    // A failed count is treated as no devices, so the result is -4 rather than the driver's code.
    if (st != ftdi::FT_OK) n = 0;
    for (FT_DWORD i = 0; i < n; ++i) {
        std::string d = ListString(i, ftdi::FT_OPEN_BY_DESCRIPTION, &st);
        if (st == ftdi::FT_OK) g_DeviceMap.emplace(d, static_cast<int>(i));   // the first of equal ones
    }
    if (g_DeviceMap.empty()) {
        QXLOG_ERROR("CFTDIUSB::CFTDIUSB() no devices found");
        return qx::NOT_CONNECTED_ERROR;
    }
    auto it = g_DeviceMap.find(description);
    if (it == g_DeviceMap.end()) {
        QXLOG_ERROR("CFTDIUSB::CFTDIUSB() description \"%s\" not found in devices", description.c_str());
        return qx::NOT_CONNECTED_ERROR;
    }
    *index = it->second;
    return 0;
}

} // namespace FtdiDevices
