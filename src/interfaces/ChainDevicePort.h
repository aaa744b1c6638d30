// The port of one device on a daisy chain: a client of its link's chain router. Writes go
// through the shared link as "n 0 <text>" (the link's write lock and write batch keep each
// command line whole among the devices' writes); a read takes the lines the router has
// delivered to this device, pumping the link meanwhile, so that a line for another device
// never ends its wait. A chain device is a CPortLink over this port (CDaisyChainDevice).
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "interfaces/ChainRouter.h"
#include "interfaces/Port.h"

class CInterface;

class CChainDevicePort : public LinkPort, public ChainClient {
public:
    // The link and the device's number on it (1 to 254).
    CChainDevicePort(std::shared_ptr<CInterface> link, int deviceNumber);
    ~CChainDevicePort() override;

    // The link made of this port: the router closes it when the link closes, and holds it
    // meanwhile. Set once, before Open.
    void Attach(CInterface* device) { m_Device = device; }

    // Registers with the link's router: 0, -4 without a link (or once the link has gone),
    // -52 when the number is open on the link already. Open on an open port: 0.
    int Open() override;
    // Leaves the router (no line is delivered afterwards) and lets go of the link (a closed
    // port keeps the link from going no longer); a Read waiting ends now. Idempotent.
    void Close() override;
    // "n 0 " in front of the bytes (of every line), written through the link in one write;
    // command lines (ending with the link's termination) go as the link's command line.
    int Write(const unsigned char* data, int count, int timeoutMs) override;
    // Waits up to timeoutMs for lines delivered to this device, pumping the link.
    int Read(int timeoutMs, const InputSink& sink) override;
    bool Wake() override;
    // 0 while registered on a link that is connected; -4 otherwise.
    int Usable() override;
    int Describe(char* buffer, int size) override;
    bool ReopenParameters(InterfaceParameterRecord& record) override;

    // ChainClient: the router's side.
    int ChainDeviceNumber() const override { return m_Number; }
    void DeliverChainLine(std::string_view line) override;
    std::shared_ptr<ChainClient> ClientShare() override;
    void CloseFromLink() override;

    // The link while the port is open (null once closed).
    std::shared_ptr<CInterface> Link() const;
    // Drops the lines delivered and not read yet.
    void DropDelivered();
    // This device stops waiting for its answer: unprefixed lines are no longer its own.
    void EndAnswer();

private:
    const int m_Number;
    const std::string m_Prefix;   // "n 0 "
    int m_LinkID = -1;
    CInterface* m_Device = nullptr;

    mutable std::mutex m_LinkMutex;
    std::shared_ptr<CInterface> m_Link;   // null once closed
    std::weak_ptr<CInterface> m_Target;   // the link an Open registers with
    bool m_bRegistered = false;           // under m_LinkMutex

    // Lines the router delivered. The router calls in under the link's lock, and the pump's
    // look runs under it too: this mutex comes after the link's lock, never before it.
    std::mutex m_Mutex;
    std::string m_Delivered;
    bool m_bWoken = false;
    bool m_bClosed = false;
};
