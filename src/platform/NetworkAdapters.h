// The machine's IPv4 network adapters and the addresses of its own host name.
#pragma once
#include <string>
#include <vector>

namespace qx::platform {

struct NetworkAdapter {
    std::string name, address, mask, broadcast;
    bool enabled = false;   // "0.0.0.0" or down counts as disabled
};

// Like an adapter table: the IPv4 adapters, without the loopback device. false (errno set)
// when the system could not list them.
bool EnumerateNetworkAdapters(std::vector<NetworkAdapter>& adapters);

// The IPv4 addresses the host name resolves to, each once, in resolver order; hostName
// receives the name. Empty when the name is unknown.
std::vector<std::string> HostNameAddresses(std::string& hostName);

} // namespace qx::platform
