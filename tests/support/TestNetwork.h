// Network namespaces for tests that broadcast. Nothing a test sends may reach the host's
// networks: the test program moves itself into a network namespace of its own before any test
// runs, and a peer namespace joined to it by a veth pair plays the local network.
//
//   test process (own namespace)  qxd0 10.77.0.1/24 ==veth== qxd1 10.77.0.2/24  peer namespace
//
// Sockets keep the namespace they were made in, and a child process is born in the namespace
// of the thread that forks it: responders and simulators are made through InPeer.
#pragma once

#include <functional>
#include <vector>
#include <string>

namespace netns_test {

// Call first in main(), while the process has one thread. Returns "" when the process now
// lives in a network namespace of its own (loopback up), else why it could not.
std::string EnterPrivateNetwork();
// "" when EnterPrivateNetwork succeeded, else its reason (for GTEST_SKIP).
const std::string& PrivateNetworkProblem();

class PeerNetwork {
public:
    static constexpr const char* kLocalAddress = "10.77.0.1";
    static constexpr const char* kPeerAddress = "10.77.0.2";
    static constexpr const char* kBroadcast = "10.77.0.255";

    // Builds the peer namespace and the veth pair; Problem() tells what failed.
    PeerNetwork();
    // Removes the link and lets the peer namespace go (stop processes started in it first).
    ~PeerNetwork();
    PeerNetwork(const PeerNetwork&) = delete;
    PeerNetwork& operator=(const PeerNetwork&) = delete;

    const std::string& Problem() const { return m_Problem; }
    // Another address of the peer on the test network ("10.77.0.<n>", n in 3..254).
    bool AddPeerAddress(const std::string& address);
    // Runs fn in a thread that lives in the peer namespace and waits for it.
    // false when there is no peer namespace or the thread could not enter it.
    bool InPeer(const std::function<void()>& fn);

private:
    int m_PeerFd = -1;
    std::string m_Problem;
};

// Runs /usr/sbin/ip (or /sbin/ip) with the arguments in the calling thread's namespace;
// "" on success, else the failure.
std::string RunIp(const std::vector<std::string>& args);

}  // namespace netns_test
