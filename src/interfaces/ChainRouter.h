// The chain router: several controllers share one link (a daisy chain). Device n gets its
// commands as "n 0 <command>" and answers "0 n <answer>"; the router hands each received line
// to the device it belongs to. A chain device is a client of the router: it registers under
// its number and is handed its lines, and it writes through the shared link, whose write
// lock and batch serialise the writes of all devices.
//
// Routing: a line "0 <n> <text>" goes to device n as <text>, always, and starts a new answer.
// A line without that prefix continues the answer whose last line announced more
// (AnnouncesMoreLines) and goes to that answer's device. The rest of an answer ends at the
// next prefixed line, or when its device stops waiting for it (EndAnswer). Lines of no
// registered device and unprefixed lines outside an answer are dropped (and counted).
//
// Not locked itself: the link calls it under its own lock.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class ChainClient {
public:
    virtual ~ChainClient() = default;
    virtual int ChainDeviceNumber() const = 0;
    // A line of this device's answer, its prefix removed, its end of message kept. Called
    // under the link's lock: it only queues the line.
    virtual void DeliverChainLine(std::string_view line) = 0;
    // A share of the client that keeps it alive while the link closes it (null when its last
    // owner is letting go of it), and the close itself.
    virtual std::shared_ptr<ChainClient> ClientShare() = 0;
    virtual void CloseFromLink() = 0;
};

class CChainRouter {
public:
    // A device number has one client at a time: false when it is taken, or after Close.
    bool Add(ChainClient* client);
    bool Remove(ChainClient* client);
    // Takes every client out (the link closes): no line is routed to them afterwards.
    std::vector<ChainClient*> TakeAll();
    bool Closed() const { return m_bClosed; }
    void Close() { m_bClosed = true; }
    bool Empty() const { return m_Clients.empty(); }

    // Routes one complete line (its end of message included); linkName for the log lines.
    // The device it went to, or -1 when it was dropped.
    int Route(std::string_view line, std::string_view endOfMessage, const char* linkName = "CInterface");
    // The device stopped waiting for its answer: lines without prefix are no longer its own.
    void EndAnswer(int deviceNumber);
    // Forgets the answer going on (routing switched on anew, input cleared).
    void Reset() { m_DeviceForNextLine = -1; }
    int DeviceForNextLine() const { return m_DeviceForNextLine; }
    unsigned Dropped() const { return m_nDropped; }

    // The sender of a line "0 <n> <text>" (n 1 to 254) and where its text begins; -1 when
    // the line carries no such prefix.
    static int Sender(std::string_view line, std::string_view endOfMessage, size_t& text);

private:
    std::vector<ChainClient*> m_Clients;
    int m_DeviceForNextLine = -1;   // the device whose answer goes on, or -1
    unsigned m_nDropped = 0;
    bool m_bClosed = false;
};
