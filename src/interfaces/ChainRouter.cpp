// The chain router: received lines to the devices of a daisy chain.
#include "interfaces/ChainRouter.h"

#include <algorithm>

#include "interfaces/Interface.h"
#include "logging/QXLogger.h"

bool CChainRouter::Add(ChainClient* client) {
    // Clients are unique by device number, not by pointer: a second client for a taken number is
    // refused.
    if (m_bClosed || client == nullptr) return false;
    for (ChainClient* c : m_Clients)
        if (c->ChainDeviceNumber() == client->ChainDeviceNumber()) return false;
    m_Clients.push_back(client);
    return true;
}

bool CChainRouter::Remove(ChainClient* client) {
    auto it = std::find(m_Clients.begin(), m_Clients.end(), client);
    if (it == m_Clients.end()) return false;
    m_Clients.erase(it);
    return true;
}

std::vector<ChainClient*> CChainRouter::TakeAll() {
    std::vector<ChainClient*> all;
    all.swap(m_Clients);
    return all;
}

// Parses "0 <n>" at the line start, each number at most 4 digits. Example: "0 12 OK\n" gives 12
// with text 5; "0 3\n" gives 3, since the end of message may follow directly; "0 12x" and "1 12
// OK" give -1.
int CChainRouter::Sender(std::string_view line, std::string_view endOfMessage, size_t& text) {
    size_t p = 0;
    auto number = [&](int& value) {
        const size_t start = p;
        value = 0;
        while (p < line.size() && line[p] >= '0' && line[p] <= '9' && p - start < 4) value = value * 10 + (line[p++] - '0');
        return p > start;
    };
    auto blanks = [&] {
        const size_t start = p;
        while (p < line.size() && line[p] == ' ') ++p;
        return p > start;
    };
    int target = -1, sender = -1;
    if (!number(target) || target != 0 || !blanks() || !number(sender) || sender < 1 || sender > 254) return -1;
    // The sender's number ends at a blank or at the end of the line.
    if (p < line.size() && line[p] != ' ' && line.substr(p, endOfMessage.size()) != endOfMessage) return -1;
    blanks();
    text = p;
    return sender;
}

int CChainRouter::Route(std::string_view line, std::string_view endOfMessage, const char* linkName) {
    size_t text = 0;
    const int sender = Sender(line, endOfMessage, text);
    // An unprefixed line falls to the device whose answer is still going on, or -1.
    const int deviceNumber = sender >= 0 ? sender : m_DeviceForNextLine;
    // A prefixed line starts an answer (and ends the one before); an unprefixed one continues it.
    m_DeviceForNextLine = deviceNumber >= 0 && AnnouncesMoreLines(line, endOfMessage) ? deviceNumber : -1;
    ChainClient* client = nullptr;
    for (ChainClient* c : m_Clients)
        if (c->ChainDeviceNumber() == deviceNumber) client = c;
    if (client == nullptr) {
        ++m_nDropped;
        if (QXLogger::IsEnabled(QX::Logger::PRIO_INFO)) {
            const std::string shown(line);
            QXLOG_INFO("%s::RouteDaisyChainLine() dropped \"%s\" (%s, %u dropped)", linkName, shown.c_str(),
                       deviceNumber >= 0 ? "device not open" : "no answer going on", m_nDropped);
        }
        return -1;
    }
    // A prefixed line reaches the client without its "0 n " part; a continuation line is passed
    // whole.
    client->DeliverChainLine(sender >= 0 ? line.substr(text) : line);
    if (QXLogger::IsEnabled(QX::Logger::PRIO_DEBUG)) {
        const std::string shown(line.substr(sender >= 0 ? text : 0));
        QXLOG_DEBUG("CInterface::RouteDaisyChainLine() added message \"%s\" to dchain device %d, dev for next line = %d",
                    shown.c_str(), deviceNumber, m_DeviceForNextLine);
    }
    return deviceNumber;
}

void CChainRouter::EndAnswer(int deviceNumber) {
    // Only the answer's own device can end it; a stale call for another number changes nothing.
    if (m_DeviceForNextLine == deviceNumber) m_DeviceForNextLine = -1;
}
