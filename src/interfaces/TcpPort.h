// The TCP port: a controller listening on a TCP port, reached over one IPv4 stream socket.
#pragma once
#include <atomic>
#include <string>

#include "interfaces/Port.h"
#include "interfaces/QXSocket.h"

class CTcpPort : public LinkPort {
public:
    // Where Open connects to; connectTimeoutMs 0: no time limit of its own.
    void SetTarget(const std::string& host, int port, int connectTimeoutMs);
    const std::string& Host() const { return m_Host; }
    bool HasTarget() const { return !m_Host.empty(); }

    int Open() override { return OpenAbortable(nullptr); }
    // Open that a set abort flag ends early (as a time-out): for a reconnect being stopped.
    int OpenAbortable(const std::atomic<bool>* abort);
    void Close() override { m_Socket.Close(); }
    int Write(const unsigned char* data, int count, int timeoutMs) override;
    int Read(int timeoutMs, const InputSink& sink) override;
    // A socket read cannot be woken without closing: the engine waits in short slices.
    bool Wake() override { return false; }
    int Usable() override;
    int Describe(char* buffer, int size) override;
    bool ReopenParameters(InterfaceParameterRecord& record) override;

    bool IsOpen() const { return m_Socket.IsValid(); }
    // Drops what has already arrived, without waiting; the bytes dropped.
    int DiscardReceived() { return m_Socket.DiscardReceived(); }
    // Ends reads blocked now and later (they see the end of the stream); writes still go.
    void ShutdownRead() { m_Socket.ShutdownRead(); }

private:
    void UseSocketTimeout(QXSocket::Direction direction, int ms);   // ms < 0: no bound

    QXSocket m_Socket;
    std::string m_Host;
    int m_Port = 0;
    int m_ConnectTimeout = 0;
};
