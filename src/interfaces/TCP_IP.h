// CTCP_IP: a controller listening on a TCP port. The link is its port (CTcpPort) on the
// engine (CPortLink); this class adds only what is no slot of a port: the reconnect
// (CLinkReconnect, the service every link that can find its port again uses), the close of a
// link whose reads time out too often, and the local addresses discovery asks for.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "interfaces/LinkReconnect.h"
#include "interfaces/PortLink.h"
#include "interfaces/TcpPort.h"
#include "platform/NetworkAdapters.h"

class CTCP_IP : public CPortLink {
public:
    // Connects at once; on failure GetPortError tells why (the owner deletes the object).
    CTCP_IP(const char* host, int port, int connectTimeoutMs = IF_DEFAULT_TIMEOUT_MS);
    // "... (host:port) ...", the form discovery produces; no match gives -1 and no attempt.
    explicit CTCP_IP(const char* description);
    ~CTCP_IP() override;

    bool Connect(const char* host, int port, int connectTimeoutMs);

    bool ClearBuffers(int* pError) override;
    void CloseInterface() override;
    bool Reopen() override;
    void AbortReads() override;   // also shuts the socket's reading side

    // With reconnect on, a lost connection is opened again every second to the same host and
    // port (LinkReconnect.h); callers see -4 meanwhile. Off also ends a run.
    bool IsReconnectThreadRunning() const { return m_Reconnect.Running(); }
    bool IsReconnecting() override { return m_Reconnect.Running(); }
    bool EnableReconnect(bool enable) override;

    // "\((.*):(.*)\)": host and port from a description; false when it does not match.
    static bool ParseDescription(const char* description, std::string& host, int& port);

    using NetworkAdapter = qx::platform::NetworkAdapter;
    // IPv4 addresses of this machine (adapters first, else the addresses of the host name).
    static std::vector<std::string> FindLocalIPAddresses();
    static std::vector<NetworkAdapter> FindLocalNetworkAdapters();

protected:
    // The port's slots, with the close of a connection the peer ended and the reconnect.
    bool PortWrite(const unsigned char* data, int count) override;
    bool PortRead(int timeoutMs) override;
    bool PortUsable() override;
    void OnReadOutcome(int code, bool countTimeouts) override;
    void DiscardPendingInput() override;

private:
    CTCP_IP();
    // The connect of a constructor, with its log lines.
    void ConnectFirst(const char* host, int port, int connectTimeoutMs);
    // The connection is lost: the socket closes and, with reconnect on, a run starts.
    void LoseConnection();
    // One attempt of a reconnect run: the same host and port, then the usual clearing.
    bool ReconnectAttempt();

    CTcpPort& m_Socket;   // the port the engine drives
    std::atomic<int> m_nTimeoutsInARow{0};
    CLinkReconnect m_Reconnect;
};
