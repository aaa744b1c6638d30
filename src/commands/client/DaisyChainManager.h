// The caller's side of daisy chains, for the stage configuration: CnDaisyChainManager opens
// chains through the chain functions of a loaded controller library (this library or another
// one with the same exports) and keeps each open chain once per link; CnDaisyChain is what a
// caller learns of an open chain.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "QX_KEL2_DLL.h"
#include "platform/DynamicLibrary.h"

namespace QX::KelCommands {

class CnDaisyChain {
public:
    CnDaisyChain(int chainId, int numberOfDevices, std::string deviceList,
                 std::shared_ptr<qx::platform::DynamicLibrary> library, std::string description);

    int GetChainID() const { return m_ChainID; }
    int GetNumberOfDevices() const { return m_NumberOfDevices; }
    const std::string& GetDeviceList() const { return m_DeviceList; }
    const std::string& GetDescription() const { return m_Description; }
    // The identification line of each device that answered, by device number.
    const std::map<int, std::string>& GetDevices() const { return m_Devices; }
    // The library the chain was opened through; it stays loaded while the chain is in use.
    const std::shared_ptr<qx::platform::DynamicLibrary>& Library() const { return m_Library; }

private:
    int m_ChainID;
    int m_NumberOfDevices;
    std::string m_DeviceList;
    std::shared_ptr<qx::platform::DynamicLibrary> m_Library;
    std::string m_Description;
    std::map<int, std::string> m_Devices;
};

class CnDaisyChainManager {
public:
    // Loads the library (a file name; "" or "QX_KEL2_DLL.DLL": this library's own file) and
    // finds its chain functions, named prefix + "OpenRS232DaisyChain" etc.
    explicit CnDaisyChainManager(const std::string& libraryFile, const std::string& prefix = "QX_");
    CnDaisyChainManager(const CnDaisyChainManager&) = delete;
    CnDaisyChainManager& operator=(const CnDaisyChainManager&) = delete;

    bool IsLoaded() const { return m_Library->IsOpen(); }
    // The open chain of the link, or a newly opened one; null when it cannot be opened.
    std::shared_ptr<CnDaisyChain> GetRS232DaisyChain(int port, int baudRate);
    std::shared_ptr<CnDaisyChain> GetUSBDaisyChain(const std::string& description);
    std::shared_ptr<CnDaisyChain> GetTCPIPDaisyChain(const std::string& host, int port);
    // Closes the chain in the library and forgets it; false when the library cannot close it.
    bool CloseDaisyChain(const std::shared_ptr<CnDaisyChain>& chain);
    // The highest device number a scan asks when no device knows "REG?"; the previous value,
    // or -1 when the library has no such function.
    int SetMaxNrDeviceIdForScan(int maxId);

private:
    std::shared_ptr<CnDaisyChain> Get(const char* what, const std::string& key, bool available,
                                      const std::function<int(int*, char*, int)>& open);

    std::shared_ptr<qx::platform::DynamicLibrary> m_Library;
    std::string m_LibraryFile;
    decltype(&QX_OpenRS232DaisyChain) m_OpenRS232 = nullptr;
    decltype(&QX_OpenUSBDaisyChain) m_OpenUSB = nullptr;
    decltype(&QX_OpenTCPIPDaisyChain) m_OpenTCPIP = nullptr;
    decltype(&QX_CloseDaisyChain) m_Close = nullptr;
    decltype(&QX_SetDaisyChainScanMaxDeviceID) m_SetScanMax = nullptr;
    std::mutex m_Mutex;   // the open chains
    std::map<std::string, std::shared_ptr<CnDaisyChain>> m_Chains;   // by link
};

} // namespace QX::KelCommands
