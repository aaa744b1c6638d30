// CTCP_IP: a controller listening on a TCP port. No communication thread: sends go straight
// to the socket, reads poll it with a time-out and feed the line assembler.
#pragma once
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/Interface.h"
#include "interfaces/QXSocket.h"

class CTCP_IP : public CInterface {
public:
    // Connects at once; on failure GetPortError tells why (the owner deletes the object).
    CTCP_IP(const char* host, int port, int connectTimeoutMs = IF_DEFAULT_TIMEOUT_MS);
    // "... (host:port) ...", the form discovery produces; no match gives -1 and no attempt.
    explicit CTCP_IP(const char* description);
    ~CTCP_IP() override;

    bool Connect(const char* host, int port, int connectTimeoutMs);

    bool GetConnectParameters(InterfaceParameterRecord& record) override;
    int GetInterfaceType() override { return IF_TYPE_TCPIP; }
    bool SendString(const char* s) override;
    bool ReceiveString(char* buffer, bool wait) override;
    bool SendBinData(const unsigned char* data, int count) override;
    bool ReceiveBinData(unsigned char* buffer, int count) override;
    bool SendChar(char c) override;
    bool ClearBuffers(int* pError) override;
    bool IsConnected() override;
    int GetDescription(char* buffer, int size) override;
    int SerialPoll(int* status) override;
    int getNrBytesInBinaryFIFO(bool sleepIfEmpty) override;
    int getNrMessagesInFIFO(bool sleepIfEmpty) override;
    int getLengthOfNextMessageInFIFO() override;
    bool ReadWithTimeout(int milliseconds, bool countTimeouts) override;
    void BeginWriteBatch() override;
    bool EndWriteBatch() override;
    void CloseInterface() override;
    bool Reopen() override;
    void AbortReads() override;   // also shuts the socket's reading side

    bool IsReconnectThreadRunning() const { return m_bReconnectRunning; }

    // "\((.*):(.*)\)": host and port from a description; false when it does not match.
    static bool ParseDescription(const char* description, std::string& host, int& port);

    struct NetworkAdapter {
        std::string name, address, mask, broadcast;
        bool enabled = false;   // "0.0.0.0" counts as disabled
    };
    // IPv4 addresses of this machine (adapters first, else the addresses of the host name).
    static std::vector<std::string> FindLocalIPAddresses();
    static std::vector<NetworkAdapter> FindLocalNetworkAdapters();

protected:
    void DiscardPendingInput() override;

private:
    // Callers see -4 while the reconnect thread works; the thread itself goes through.
    bool BlockedByReconnect() const;
    bool SendBytes(const void* data, int count);
    bool WriteNow(const void* data, int count);
    bool FlushHeldWrites();
    bool FlushHeldLocked();
    void CloseSocketAfterFailure();
    void StartReconnectThread();
    void ReconnectThread();
    void StopReconnectThread();

    std::string m_Host;
    int m_Port = 0;
    int m_ConnectTimeout = IF_DEFAULT_TIMEOUT_MS;
    InterfaceParameterRecord m_Record;
    QXSocket m_Socket;

    std::thread m_ReconnectThread;
    std::atomic<bool> m_bReconnectRunning{false};
    std::atomic<std::thread::id> m_ReconnectThreadId{};
    std::atomic<bool> m_bStopReconnect{false};
    qx::platform::Event m_StopEvent{true};
    std::mutex m_ReconnectMutex;   // starting and stopping the thread
    std::atomic<int> m_nTimeoutsInARow{0};

    std::mutex m_HeldLock;          // the batch of writes kept back
    std::thread::id m_BatchOwner;   // the thread whose writes are kept back, if any
    std::string m_Held;
};
