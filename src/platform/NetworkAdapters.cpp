#include "platform/NetworkAdapters.h"

#include <algorithm>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

namespace qx::platform {

bool EnumerateNetworkAdapters(std::vector<NetworkAdapter>& adapters) {
    // Cleared first, so a failing getifaddrs leaves an empty list.
    adapters.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    auto text = [](const sockaddr* a) {
        // Kept when the address is null or not IPv4, e.g. an interface without a netmask.
        char buffer[INET_ADDRSTRLEN] = "0.0.0.0";
        if (a != nullptr && a->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, buffer, sizeof buffer);
        return std::string(buffer);
    };
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // An interface with several IPv4 addresses yields one entry per address; loopback
        // interfaces and entries without an IPv4 address are left out.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK)) continue;
        NetworkAdapter a;
        a.name = i->ifa_name ? i->ifa_name : "";
        a.address = text(i->ifa_addr);
        a.mask = text(i->ifa_netmask);
        a.broadcast = (i->ifa_flags & IFF_BROADCAST) ? text(i->ifa_broadaddr) : std::string("0.0.0.0");
        // Enabled means the interface is up and has a non-zero address.
        a.enabled = a.address != "0.0.0.0" && (i->ifa_flags & IFF_UP);
        adapters.push_back(a);
    }
    freeifaddrs(list);
    return true;
}

std::vector<std::string> HostNameAddresses(std::string& hostName) {
    std::vector<std::string> addresses;
    char name[256] = "";
    // Passing one byte less keeps the zero-initialised last byte, so a truncated name is still
    // terminated.
    if (gethostname(name, sizeof name - 1) != 0) return addresses;
    hostName = name;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // SOCK_STREAM gives one result per address instead of one per socket type; the find below
    // drops any remaining repeats.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    // On failure hostName is already set while the list stays empty.
    if (getaddrinfo(name, nullptr, &hints, &result) != 0) return addresses;
    for (addrinfo* r = result; r != nullptr; r = r->ai_next) {
        char buffer[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(r->ai_addr)->sin_addr, buffer, sizeof buffer);
        if (std::find(addresses.begin(), addresses.end(), buffer) == addresses.end()) addresses.push_back(buffer);
    }
    freeaddrinfo(result);
    return addresses;
}

} // namespace qx::platform
