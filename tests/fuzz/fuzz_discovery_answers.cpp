// The answer handlers of the network search on arbitrary datagrams. The first byte chooses
// the handler, the rest is the datagram. Every entry made must give a description line that
// is one line and that a connection by description reads back to the same address and port.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "discovery/DiscoveryAnswers.h"
#include "discovery/TCPIPControllerFinder.h"
#include "interfaces/TCP_IP.h"

using namespace QX::generic_i;

namespace {

void CheckEntry(const ControllerEntry& e) {
    const std::string d = e.Description();
    for (char c : d)
        if (static_cast<unsigned char>(c) < 0x20) __builtin_trap();
    std::string host;
    int port = -1;
    const bool parsed = CTCP_IP::ParseDescription(d.c_str(), host, port);
    if (e.port == 0) {   // a module whose data port is unknown cannot be connected
        if (parsed) __builtin_trap();
        return;
    }
    if (!parsed || host != e.address || port != e.port) __builtin_trap();
}

void CheckList(const std::vector<ControllerEntry>& entries, const std::string& filter) {
    for (const ControllerEntry& e : entries) CheckEntry(e);
    CnControllerNameFilter f;
    f.SetFilters({filter});
    const std::vector<ControllerEntry> kept = f.FilterControllers(RemoveDuplicates(entries));
    if (kept.size() > entries.size()) __builtin_trap();
    const std::string list = JoinDescriptions(kept);
    size_t lines = 0;
    for (char c : list) lines += c == '\n';
    if (lines != kept.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1001) return 0;
    const unsigned char* datagram = data + 1;
    const size_t length = size - 1;
    const std::string text(reinterpret_cast<const char*>(datagram), strnlen(reinterpret_cast<const char*>(datagram), length));
    const std::string sender = "10.0.0.9";
    std::vector<ControllerEntry> entries;
    switch (data[0] % 4) {
    case 0:
        entries = ParseUDPAnswer(sender, text);
        for (const ControllerEntry& e : entries)
            if (e.port == 0) __builtin_trap();
        break;
    case 1: {
        ControllerEntry e;
        if (ParseXPortAnswer(sender, datagram, length, e)) {
            if (length < 26 || e.port == 0) __builtin_trap();
            entries.push_back(e);
        }
        break;
    }
    case 2: {
        USRK3Module m;
        if (ParseUSRK3Answer(sender, datagram, length, m)) {
            if (length < kUSRK3AnswerMin) __builtin_trap();
            if (USRK3PortQuery(m).size() != 9) __builtin_trap();
            m.entry.port = ParseUSRK3PortAnswer(m, datagram, length);
            entries.push_back(m.entry);
        }
        break;
    }
    default:
        entries.push_back({IdentificationFromIDN(text, 5001), sender, 5001});
        break;
    }
    CheckList(entries, text.substr(0, 8));
    return 0;
}
