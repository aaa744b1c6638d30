/*
 * Opens daisy chains through chain functions looked up in a dynamically loaded controller library,
 * and keeps each open chain once per link. The constructor loads the library and resolves the five
 * chain functions by prefixed name. Each GetXxxDaisyChain builds a text key for its link and hands
 * Get a lambda that calls the matching open function. Get, holding m_Mutex, returns the chain
 * already stored under that key or opens and stores a new one. CloseDaisyChain removes the entry
 * before calling the library's close, and every CnDaisyChain holds a shared pointer to the library
 * it came from.
 */
#include "commands/client/DaisyChainManager.h"

#include <type_traits>
#include <vector>

#include "commands/client/KELCommands.h"
#include "interfaces/DaisyChain.h"
#include "logging/QXLogger.h"

namespace QX::KelCommands {

namespace {
// Room for the identification lines of every device a chain can have.
constexpr int kListSize = 64 * 1024;
} // namespace

CnDaisyChain::CnDaisyChain(int chainId, int numberOfDevices, std::string deviceList,
                           std::shared_ptr<qx::platform::DynamicLibrary> library, std::string description)
    : m_ChainID(chainId), m_NumberOfDevices(numberOfDevices), m_DeviceList(std::move(deviceList)),
      m_Library(std::move(library)), m_Description(std::move(description)) {
    // Later entries overwrite earlier ones, so a device number that appears twice keeps its last
    // identification line.
    for (auto& [device, identification] : ConnectedDevicesOfList(m_DeviceList)) m_Devices[device] = identification;
}

CnDaisyChainManager::CnDaisyChainManager(const std::string& libraryFile, const std::string& prefix)
    : m_Library(std::make_shared<qx::platform::DynamicLibrary>()) {
    // An empty name or the own library's name becomes the path of the module holding this code.
    // That path is empty when the code is linked into the program, and then the program itself is
    // opened.
    m_LibraryFile = CnKELCommandsFactory::IsOwnLibrary(libraryFile) ? CnKELCommandsFactory::OwnFile() : libraryFile;
    // Kept loaded, as the command library of CnKELCommandsFactory is.
    if (!(m_LibraryFile.empty() ? m_Library->OpenProgram() : m_Library->Open(m_LibraryFile, true))) {
        QXLOG_ERROR("CnDaisyChainManager::CnDaisyChainManager(): loading dll \"%s\" failed", m_LibraryFile.c_str());
        // Returning here leaves every function pointer null, so each Get reports "not available"
        // and CloseDaisyChain and SetMaxNrDeviceIdForScan fail.
        return;
    }
    auto find = [&](auto& fn, const char* name) {
        // With the default prefix, "CloseDaisyChain" is looked up as "QX_CloseDaisyChain". The
        // cast targets the member's own pointer type, taken from the reference parameter.
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(m_Library->Find((prefix + name).c_str()));
        return fn != nullptr;
    };
    bool all = find(m_OpenRS232, "OpenRS232DaisyChain");
    // find is on the left of && so every function is still looked up after an earlier miss, and
    // each missing one stays null on its own.
    all = find(m_OpenUSB, "OpenUSBDaisyChain") && all;
    all = find(m_OpenTCPIP, "OpenTCPIPDaisyChain") && all;
    all = find(m_Close, "CloseDaisyChain") && all;
    all = find(m_SetScanMax, "SetDaisyChainScanMaxDeviceID") && all;
    if (!all)
        QXLOG_ERROR("CnDaisyChainManager::CnDaisyChainManager(): not all methods found in dll \"%s\" failed",
                    m_LibraryFile.c_str());
}

std::shared_ptr<CnDaisyChain> CnDaisyChainManager::Get(const char* what, const std::string& key, bool available,
                                                       const std::function<int(int*, char*, int)>& open) {
    // The lock is held across the library's open call, so two callers asking for the same link
    // cannot both open it.
    std::lock_guard<std::mutex> lk(m_Mutex);
    if (auto it = m_Chains.find(key); it != m_Chains.end()) {
        QXLOG_DEBUG("CnDaisyChainManager::Get%sDaisyChain() already open, return exisiting object", what);
        return it->second;
    }
    if (!available) {
        QXLOG_ERROR("CnDaisyChainManager::Get%sDaisyChain() Open%sDaisyChain() not available !", what, what);
        return nullptr;
    }
    // Zero-filled so the text stays terminated when the library writes a shorter list than the
    // buffer.
    std::vector<char> list(kListSize, '\0');
    int count = 0;
    const int id = open(&count, list.data(), kListSize);
    // A negative return is the library's failure code; zero and above is taken as the chain id.
    if (id < 0) {
        QXLOG_ERROR("CnDaisyChainManager::Get%sDaisyChain() Open%sDaisyChain() failed: %d", what, what, id);
        return nullptr;
    }
    // The key also becomes the chain's description, which CloseDaisyChain uses to find the map
    // entry again.
    auto chain = std::make_shared<CnDaisyChain>(id, count, list.data(), m_Library, key);
    m_Chains.emplace(key, chain);
    return chain;
}

std::shared_ptr<CnDaisyChain> CnDaisyChainManager::GetRS232DaisyChain(int port, int baudRate) {
    QXLOG_DEBUG("CnDaisyChainManager::GetRS232DaisyChain(%d, %d)", port, baudRate);
    // The key holds only the port, e.g. "RS-232 port 3", so a second call with another baud rate
    // returns the chain already open.
    return Get("RS232", "RS-232 port " + std::to_string(port), m_OpenRS232 != nullptr,
               [&](int* count, char* list, int size) { return m_OpenRS232(port, baudRate, count, list, size); });
}

std::shared_ptr<CnDaisyChain> CnDaisyChainManager::GetUSBDaisyChain(const std::string& description) {
    QXLOG_DEBUG("CnDaisyChainManager::GetUSBDaisyChain(\"%s\")", description.c_str());
    return Get("USB", "USB \"" + description + "\"", m_OpenUSB != nullptr,
               [&](int* count, char* list, int size) { return m_OpenUSB(description.c_str(), count, list, size); });
}

std::shared_ptr<CnDaisyChain> CnDaisyChainManager::GetTCPIPDaisyChain(const std::string& host, int port) {
    QXLOG_DEBUG("CnDaisyChainManager::GetTCPIPDaisyChain(\"%s\", %d)", host.c_str(), port);
    return Get("TCPIP", "TCP/IP " + host + ":" + std::to_string(port), m_OpenTCPIP != nullptr,
               [&](int* count, char* list, int size) { return m_OpenTCPIP(host.c_str(), port, count, list, size); });
}

bool CnDaisyChainManager::CloseDaisyChain(const std::shared_ptr<CnDaisyChain>& chain) {
    if (!chain) return false;
    if (!m_Close) {
        QXLOG_ERROR("CnDaisyChainManager::CloseDaisyChain() CloseDaisyChain() not available !");
        return false;
    }
    {
        std::lock_guard<std::mutex> lk(m_Mutex);
        auto it = m_Chains.find(chain->GetDescription());
        if (it == m_Chains.end() || it->second != chain) return false;   // not open through this manager
        m_Chains.erase(it);
    }
    // Called after the lock is released and the entry erased; a chain whose entry did not match
    // the same object never reaches this call.
    m_Close(chain->GetChainID());
    return true;
}

int CnDaisyChainManager::SetMaxNrDeviceIdForScan(int maxId) {
    if (!m_SetScanMax) {
        QXLOG_ERROR("CnDaisyChainManager::SetMaxNrDeviceIdForScan (%d) - not available in DLL", maxId);
        return -1;
    }
    QXLOG_DEBUG("CnDaisyChainManager::SetMaxNrDeviceIdForScan (%d)", maxId);
    // The library's return value is passed through unchanged.
    return m_SetScanMax(maxId);
}

} // namespace QX::KelCommands
