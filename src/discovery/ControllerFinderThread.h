// Finder threads: one per kind of network endpoint. Each broadcasts its request from every
// local IPv4 address, hands each datagram that comes back to its answer handler, and finally
// turns what it heard into controller entries.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discovery/DiscoveryAnswers.h"

namespace QX::generic_i {

class CnControllerFinderThread {
public:
    CnControllerFinderThread() = default;
    // Stops and joins the thread. Owners join first: by the time this runs, the members of
    // the kind that the thread uses are gone.
    virtual ~CnControllerFinderThread();
    CnControllerFinderThread(const CnControllerFinderThread&) = delete;
    CnControllerFinderThread& operator=(const CnControllerFinderThread&) = delete;

    // Starts the search thread; false when no thread could be made.
    bool Start();
    // Asks the thread to end: every wait of the search ends within 50 ms. A TCP test already
    // under way runs to its own bound (connect 10 s, identification 2 s).
    void StopThread();
    bool IsRunning() const { return m_bRunning; }
    void Join();
    // The entries found; read them after the thread has ended.
    const std::vector<ControllerEntry>& Controllers() const { return m_Controllers; }

    // A round ends this long after its last datagram, and at the latest after kRoundLimitMs
    // (a peer that never stops sending must not hold the search).
    static constexpr int kReceiveTimeoutMs = 1000;
    static constexpr int kRoundLimitMs = 5000;

protected:
    virtual std::vector<unsigned char> RequestPayload() const = 0;
    virtual uint16_t Port() const = 0;
    // One datagram from sender (dotted address); data is NUL-terminated behind length.
    virtual void HandleAnswer(const std::string& sender, const unsigned char* data, size_t length) = 0;
    // Post-processing after every round has ended.
    virtual void CreateControllerVector() = 0;
    // The UDP kind asks 255.255.255.255 from every local address as well.
    virtual bool AlsoLimitedBroadcast() const { return false; }

    bool Stopped() const { return m_bStop; }
    // Connects to a serial-device server entry and asks its controller "*IDN?"; returns the
    // new identification. Entries are tested in parallel; className names the log lines.
    void TestSerialDeviceServers(std::vector<ControllerEntry>& entries, const char* className);
    ControllerEntry TestSerialDeviceServer(const ControllerEntry& entry, const char* className);

    std::vector<ControllerEntry> m_Controllers;

private:
    struct Round {
        int fd = -1;
        long long startMs = 0;
        long long lastMs = 0;
    };
    void ThreadFunc();
    void FindControllers();
    // Opens the socket of one round and sends the request; -1 when the round cannot run.
    int FindControllers(const std::string& localAddress, const std::string& broadcastAddress);
    void ReceiveAnswers(std::vector<Round>& rounds);

    std::thread m_Thread;
    std::atomic<bool> m_bRunning{false};
    std::atomic<bool> m_bStop{false};
};

// Controllers with a network interface of their own: "QX" to UDP port 50000, text answers.
class CnUDPFinderThread : public CnControllerFinderThread {
protected:
    std::vector<unsigned char> RequestPayload() const override { return UDPRequest(); }
    uint16_t Port() const override { return kUDPFinderPort; }
    void HandleAnswer(const std::string& sender, const unsigned char* data, size_t length) override;
    void CreateControllerVector() override;
    bool AlsoLimitedBroadcast() const override { return true; }

private:
    std::map<std::string, std::string> m_Answers;   // by sender address; the latest answer wins
};

// XPort serial-device servers: binary answers on UDP port 30718, then a TCP test of each.
class CnXPortFinderThread : public CnControllerFinderThread {
protected:
    std::vector<unsigned char> RequestPayload() const override { return XPortRequest(); }
    uint16_t Port() const override { return kXPortFinderPort; }
    void HandleAnswer(const std::string& sender, const unsigned char* data, size_t length) override;
    void CreateControllerVector() override;
};

// USR-K3 serial-device servers: module answers on UDP port 1901, a data-port query to each
// module, then a TCP test of each.
class CnUSRK3FinderThread : public CnControllerFinderThread {
protected:
    std::vector<unsigned char> RequestPayload() const override { return USRK3Request(); }
    uint16_t Port() const override { return kUSRK3FinderPort; }
    void HandleAnswer(const std::string& sender, const unsigned char* data, size_t length) override;
    void CreateControllerVector() override;

private:
    // The module's data port, 0 when it does not tell within the receive time-out.
    uint16_t FindPort(const USRK3Module& module);
    std::vector<USRK3Module> m_Modules;
};

}  // namespace QX::generic_i
