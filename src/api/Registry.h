// CQxGKel2Collection: owns every open controller object under its ID. IDs grow and are
// never reused. A lookup hands out a shared reference, so a connection closed by one
// thread while another thread is inside a command on it lives until that command returns.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "controller/QxGKel2Controller.h"
#include "discovery/TryConnect.h"
#include "interfaces/Interface.h"

class CQxGKel2Collection : public CObserver {
public:
    CQxGKel2Collection() = default;
    ~CQxGKel2Collection() override;

    bool IsValidID(int id) const;
    std::shared_ptr<CQxGKel2Controller> GetController(int id) const;

    // Identifies the controller on an open interface, makes its object and appends it.
    // Returns the new ID, or -1 (the interface is then left to the caller).
    int AddController(const std::shared_ptr<CInterface>& iface, int deviceNumber, int flags,
                      std::shared_ptr<ControllerLock> lockA, std::shared_ptr<ControllerLock> lockB);
    // Sends "*IDN?" and maps the answer to a controller type number (0 = unknown).
    int GetControllerType(CInterface* iface, int flags, std::string* idnAnswer = nullptr);

    // Trimming on, identification, controller object: the new ID, or -1 with the interface closed.
    int ConnectOnInterface(std::shared_ptr<CInterface> iface);

    // Background connect jobs; a job's index is its thread ID, never reused.
    int TryConnectRS232(int port, const std::string& device, int baudRate, int flag);
    // description: USB description, serial number or list entry; baudRate < 0: none given.
    int TryConnectUSB(const std::string& description, int baudRate);
    int IsConnecting(int threadId, int* pbConnecting);
    int GetControllerID(int threadId);
    // Cancels, waits for the job to end and removes it: 1, or 0 for an unknown ID. A job
    // cancelled while it ran leaves no controller open (TryConnectThread).
    int CancelConnect(int threadId);
    // The blocking form: starts a job, waits for it (50 ms, then 10 ms polls), removes it.
    int ConnectRS232AndWait(int port, const std::string& device, int baudRate);
    int ConnectUSBAndWait(const std::string& description, int baudRate);

    void CloseConnection(int id);
    // Ends every background job first, then closes every controller.
    void CloseAll();
    int GetNrOpenControllers() const;

    int GetConnectTimeout() const { return m_ConnectTimeout; }
    void SetConnectTimeout(int ms) { m_ConnectTimeout = ms; }
    bool GetBaudRateScan() const { return m_bBaudRateScan; }
    void SetBaudRateScan(bool on) { m_bBaudRateScan = on; }

    // ---- daisy chains ----
    // Open a link, scan its chain and keep it as a chain record: the chain ID (its index, never
    // reused), -1 when the link cannot be opened (or, serial, no rate leads to devices), or the
    // scan's negative result.
    int CreateTCPIPDaisyChain(const char* host, int port, int* count, char* list, int size);
    int CreateRS232DaisyChain(int port, int baudRate, int* count, char* list, int size);
    int CreateUSBDaisyChain(const char* description, int* count, char* list, int size);
    // Keeps an open, scanned link as a new chain; with clear, each listed device gets "n 0 ERR?".
    int SetupDaisyChain(std::shared_ptr<CInterface> link, const char* list, int count, bool clear);
    // Trimming on, scan, SetupDaisyChain: the chain ID, or the scan's negative result (link gone).
    int ScanAndSetupDaisyChain(std::shared_ptr<CInterface> link, int* count, char* list, int size);
    // A controller on device deviceNumber of the chain: its ID, or -1.
    int ConnectDaisyChainDevice(int chainId, int deviceNumber);
    // Closes the chain's link (commands running on its devices fail at once), then its controllers.
    void CloseDaisyChain(int chainId);

    void Update(CObservable* observable, int userValue, int event) override;

    static CQxGKel2Collection& Instance();

private:
    // One open chain: the link (shared with its devices, which keep it while they run a
    // command), the two locks every controller of the chain takes for its commands, and the
    // controllers connected on it (-1: closed since).
    struct DaisyChainRecord {
        std::shared_ptr<CInterface> link;
        std::shared_ptr<ControllerLock> lockA = std::make_shared<ControllerLock>();
        std::shared_ptr<ControllerLock> lockB = std::make_shared<ControllerLock>();
        std::mutex idsMutex;
        std::vector<int> controllerIds;
    };
    std::shared_ptr<DaisyChainRecord> Chain(int chainId);
    void CloseAllDaisyChains();
    std::mutex m_ChainsMutex;
    std::vector<std::shared_ptr<DaisyChainRecord>> m_Chains;

    mutable std::shared_mutex m_SlotsMutex;   // guards the slot vector only
    std::vector<std::shared_ptr<CQxGKel2Controller>> m_Slots;
    std::mutex m_RegistryMutex;               // serialises the registration of AddController (never held while talking to a controller)
    std::atomic<int> m_State{2};
    std::atomic<int> m_ConnectTimeout{-1};
    std::atomic<bool> m_bBaudRateScan{true};
    std::mutex m_JobsMutex;
    std::vector<std::shared_ptr<TryConnectThread>> m_Jobs;
    std::shared_ptr<TryConnectThread> Job(int threadId);
    int StartJob(std::shared_ptr<TryConnectThread> job);
    int WaitAndForget(int threadId);
};
