/*
 * Moves the test process into a network namespace of its own, together with a user namespace when
 * it is not root. PeerNetwork then builds a second namespace joined to the first by a veth pair.
 * g_Problem keeps the outcome of EnterPrivateNetwork, and PeerNetwork does nothing while it is
 * non-empty. The peer namespace is held only by the open descriptor m_PeerFd. InPeer runs work in
 * a fresh thread that joins that namespace, so the calling thread never changes namespace.
 * Failures travel as text, and "" means success.
 */
#include "support/TestNetwork.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

namespace netns_test {

namespace {

// Non-empty from the start, so a program that never called EnterPrivateNetwork reports a problem.
std::string g_Problem = "the test program did not enter a network namespace of its own";

// Reads errno at the time of the call, so it must follow the failing call directly.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool WriteFile(const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
    f.flush();
    // Flushing makes a rejected write (such as a refused id map) show in the stream state.
    return static_cast<bool>(f);
}

std::string LoopbackUp() {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return Errno("socket");
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    std::string problem;
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) problem = Errno("SIOCGIFFLAGS lo");
    // The flags are read first and IFF_UP is added, so the other flags are kept; the set is
    // skipped if the read failed.
    ifr.ifr_flags |= IFF_UP;
    if (problem.empty() && ::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) problem = Errno("SIOCSIFFLAGS lo");
    ::close(s);
    return problem;
}

}  // namespace

std::string EnterPrivateNetwork() {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid == 0) {
        if (::unshare(CLONE_NEWNET) != 0) return g_Problem = Errno("unshare(CLONE_NEWNET)");
    } else {
        // An unprivileged user needs a new user namespace before it may make a network one.
        // "setgroups" must be denied before gid_map is written. With uid 1000, "0 1000 1" maps
        // root inside to 1000 outside.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return g_Problem = Errno("unshare(CLONE_NEWUSER | CLONE_NEWNET)");
        // Root inside the user namespace, so that "ip" may configure the new network.
        if (!WriteFile("/proc/self/setgroups", "deny") ||
            !WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return g_Problem = "cannot map the user into the new user namespace";
    }
    // A loopback failure is also kept as the process-wide problem.
    return g_Problem = LoopbackUp();
}

const std::string& PrivateNetworkProblem() { return g_Problem; }

std::string RunIp(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"ip"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv is built before the fork, so the child only redirects stdout and execs.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return Errno("fork");
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_WRONLY);
        // Only stdout is discarded; stderr is left as it is.
        if (devnull >= 0) ::dup2(devnull, STDOUT_FILENO);
        ::execv("/usr/sbin/ip", argv.data());
        ::execv("/sbin/ip", argv.data());
        // 127 when neither path could be executed, which is reported as "(status 127)".
        _exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    std::string text = "\"ip";
    for (const std::string& a : args) text += " " + a;
    // A child ended by a signal is reported with status -1.
    return text + "\" failed (status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
}

PeerNetwork::PeerNetwork() {
    if (!PrivateNetworkProblem().empty()) {
        m_Problem = PrivateNetworkProblem();
        return;
    }
    // A thread of its own makes the peer namespace; its handle keeps the namespace alive.
    std::thread([this] {
        // unshare in this thread moves only this thread, and the descriptor opened next keeps the
        // namespace alive after the thread ends.
        if (::unshare(CLONE_NEWNET) != 0) {
            m_Problem = Errno("unshare(CLONE_NEWNET) for the peer");
            return;
        }
        m_PeerFd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (m_PeerFd < 0) m_Problem = Errno("open /proc/thread-self/ns/net");
    }).join();
    if (!m_Problem.empty()) return;
    // The veth pair is made inside the peer; qxd1 stays there and qxd0 is moved into the namespace
    // of this process.
    const std::string ours = std::to_string(::getpid());   // the main thread's namespace
    const bool entered = InPeer([&] {
        m_Problem = LoopbackUp();
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"link", "add", "qxd1", "type", "veth", "peer", "name", "qxd0", "netns", ours},
                 {"addr", "add", std::string(kPeerAddress) + "/24", "brd", "+", "dev", "qxd1"},
                 {"link", "set", "qxd1", "up"}}) {
            // After the first failure the remaining commands are skipped.
            if (m_Problem.empty()) m_Problem = RunIp(args);
        }
    });
    if (!entered) m_Problem = Errno("setns into the peer namespace");
    // The local end is configured from the calling thread, which is in the test process's
    // namespace.
    if (m_Problem.empty()) m_Problem = RunIp({"addr", "add", std::string(kLocalAddress) + "/24", "brd", "+", "dev", "qxd0"});
    if (m_Problem.empty()) m_Problem = RunIp({"link", "set", "qxd0", "up"});
}

PeerNetwork::~PeerNetwork() {
    if (m_PeerFd < 0) return;
    // Deleting one end of a veth pair removes both ends; the result is ignored.
    InPeer([] { RunIp({"link", "del", "qxd1"}); });
    ::close(m_PeerFd);
}

bool PeerNetwork::AddPeerAddress(const std::string& address) {
    // The initial text remains when InPeer cannot enter the peer, so the call returns false.
    std::string problem = "no peer namespace";
    InPeer([&] { problem = RunIp({"addr", "add", address + "/24", "dev", "qxd1"}); });
    return problem.empty();
}

bool PeerNetwork::InPeer(const std::function<void()>& fn) {
    if (m_PeerFd < 0) return false;
    bool entered = false;
    std::thread([&] {
        // Joining first means the lambda's references to locals stay valid, and the namespace
        // change ends with the thread.
        entered = ::setns(m_PeerFd, CLONE_NEWNET) == 0;
        if (entered) fn();
    }).join();
    return entered;
}

}  // namespace netns_test
