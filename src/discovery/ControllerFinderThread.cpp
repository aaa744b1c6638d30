/*
 * Searches the network for controllers on a thread of its own. Start launches ThreadFunc, which
 * opens one UDP broadcast socket per local IPv4 address, called a round, and sends the kind's
 * request from each. It then waits on all rounds together and passes every datagram to the kind's
 * HandleAnswer. After every round has ended, CreateControllerVector turns what was heard into
 * m_Controllers; the XPort and USR-K3 kinds first connect to each server over TCP, in parallel
 * threads. StopThread only sets a flag that every loop here checks, so Join is what actually waits
 * for the end. m_Controllers is written by the thread without a lock, so it is read only after the
 * thread has gone.
 */
#include "discovery/ControllerFinderThread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/ErrorCodes.h"
#include "interfaces/Exchange.h"
#include "interfaces/TCP_IP.h"
#include "logging/QXLogger.h"
#include "platform/Thread.h"

namespace QX::generic_i {

namespace {

// Receive buffers are one byte longer than this, so that a full-sized datagram can still be
// NUL-terminated for the handlers and the log.
constexpr size_t kMaxDatagram = 1000;
// Longest single wait of a poll, so a stop request is noticed within this many milliseconds.
constexpr int kStopPollMs = 50;
constexpr int kConnectTimeoutMs = 10000;
// Bound of each read of the "*IDN?" answer; with two attempts a silent controller costs about 2 s.
constexpr int kIdnTimeoutMs = 1000;
constexpr int kIdnBufferSize = 255;   // up to 254 characters

// inet_pton returns 1 only for valid dotted IPv4 text, so a host name or malformed text gives
// false.
bool ToAddress(const std::string& text, in_addr& address) {
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

std::string AddressText(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return text;
}

}  // namespace

// ---------------------------------------------------------------- the thread

CnControllerFinderThread::~CnControllerFinderThread() {
    // Setting the stop flag first lets every wait of the search end within kStopPollMs, so the
    // join below does not wait for full round time-outs.
    StopThread();
    Join();
}

bool CnControllerFinderThread::Start() {
    // A thread that has finished but was never joined still counts as joinable, so Join must run
    // before the object can search again.
    if (m_Thread.joinable()) return false;
    // Both flags are set before the thread exists, so IsRunning is true at once and a StopThread
    // racing with start-up is not ignored.
    m_bStop = false;
    m_bRunning = true;
    // std::thread throws std::system_error when no thread can be made; the running flag is then
    // cleared again so the object does not look busy.
    try {
        m_Thread = std::thread([this] { ThreadFunc(); });
    } catch (const std::exception&) {
        m_bRunning = false;
        return false;
    }
    return true;
}

void CnControllerFinderThread::StopThread() {
    // A call before Start or after the thread has ended does nothing; Start clears m_bStop in any
    // case.
    if (!m_bRunning) return;
    QXLOG_DEBUG("CnControllerFinderThread::StopThread () - kill thread");
    m_bStop = true;
}

void CnControllerFinderThread::Join() {
    // Joining the current thread would throw std::system_error, so a Join from inside the search
    // thread is skipped.
    if (m_Thread.joinable() && m_Thread.get_id() != std::this_thread::get_id()) m_Thread.join();
}

void CnControllerFinderThread::ThreadFunc() {
    QXLOG_DEBUG("CnControllerFinderThread::ThreadFunc() starting...");
    try {
        // An exception from the search skips CreateControllerVector, leaving m_Controllers as it
        // stood; catching it keeps it from ending the process through std::terminate.
        FindControllers();
        CreateControllerVector();
    } catch (const std::exception& e) {
        QXLOG_ERROR("CnControllerFinderThread::ThreadFunc() %s", e.what());
    }
    QXLOG_DEBUG("CnControllerFinderThread::ThreadFunc() exiting...");
    // Cleared last, so IsRunning turns false only after m_Controllers is complete.
    m_bRunning = false;
}

// All rounds run at once, so that a search costs one receive time-out and not one per round.
void CnControllerFinderThread::FindControllers() {
    QXLOG_DEBUG("CnControllerFinderThread::FindControllers()");
    std::vector<std::string> locals = CTCP_IP::FindLocalIPAddresses();
    const std::vector<CTCP_IP::NetworkAdapter> adapters = CTCP_IP::FindLocalNetworkAdapters();
    // With no local address found, one round is bound to INADDR_ANY and, since no adapter matches,
    // sends to 255.255.255.255.
    if (locals.empty()) locals.push_back(std::string());   // one round from any address

    std::vector<Round> rounds;
    auto open = [&](const std::string& local, const std::string& broadcast) {
        // A round that cannot open or send is simply left out; startMs and lastMs both start at
        // the send time.
        if (Stopped()) return;
        int fd = FindControllers(local, broadcast);
        if (fd < 0) return;
        const long long now = qx::platform::TickMs();
        rounds.push_back({fd, now, now});
    };
    for (const std::string& local : locals) {
        std::string broadcast;
        for (const CTCP_IP::NetworkAdapter& a : adapters)
            if (a.address == local && a.broadcast != "0.0.0.0") broadcast = a.broadcast;
        open(local, broadcast);
        if (AlsoLimitedBroadcast() && !broadcast.empty()) open(local, std::string());
    }
    ReceiveAnswers(rounds);
}

// The returned socket belongs to the caller; ReceiveAnswers closes it. Every failure path closes
// it here and returns -1.
int CnControllerFinderThread::FindControllers(const std::string& localAddress, const std::string& broadcastAddress) {
    int fd = ::socket(PF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        QXLOG_ERROR("CnControllerFinderThread::FindControllers() socket(PF_INET, SOCK_DGRAM, 0) failed");
        return -1;
    }
    auto fail = [fd](const char* text) {
        QXLOG_ERROR("%s", text);
        ::close(fd);
        return -1;
    };
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0)
        return fail("CnControllerFinderThread::FindControllers() setsockopt(sock, SOL_SOCKET, SO_BROADCAST, 1) failed");
    // 1000 ms gives tVal {1 s, 0 µs}.
    timeval tVal{kReceiveTimeoutMs / 1000, (kReceiveTimeoutMs % 1000) * 1000};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tVal, sizeof tVal) != 0)
        return fail("CnControllerFinderThread::FindControllers() setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, tVal) failed");

    std::string destinationText = broadcastAddress;
    if (destinationText.empty()) {
        QXLOG_DEBUG("CnControllerFinderThread::FindControllers() using default broadcast \"255.255.255.255\"");
        destinationText = "255.255.255.255";
    }
    // Bound to the local address, the request leaves through that address's network only.
    sockaddr_in client{};
    client.sin_family = AF_INET;
    client.sin_addr.s_addr = htonl(INADDR_ANY);
    // Local text that is not a dotted IPv4 address fails the round instead of silently binding to
    // any address.
    if (!localAddress.empty() && !ToAddress(localAddress, client.sin_addr))
        return fail("CnControllerFinderThread::FindControllers() bind(sock, (struct sockaddr *) client) failed");
    if (::bind(fd, reinterpret_cast<sockaddr*>(&client), sizeof client) != 0)
        return fail("CnControllerFinderThread::FindControllers() bind(sock, (struct sockaddr *) client) failed");

    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    // Port() is in host order; htons converts it for the socket address.
    destination.sin_port = htons(Port());
    if (!ToAddress(destinationText, destination.sin_addr))
        return fail("CnControllerFinderThread::FindControllers() sendto(sock, , 0) - failed !!!");
    const std::vector<unsigned char> payload = RequestPayload();
    const int size = static_cast<int>(payload.size());
    QXLOG_DEBUG("CnControllerFinderThread::FindControllers() sendto(sock, , %d)", size);
    ssize_t sent = ::sendto(fd, payload.data(), payload.size(), MSG_NOSIGNAL,
                            reinterpret_cast<sockaddr*>(&destination), sizeof destination);
    // A partial send counts as failure, so a round only exists once the whole request is out.
    if (sent != size) {
        QXLOG_ERROR("CnControllerFinderThread::FindControllers() sendto(sock, , %d) - failed !!!", size);
        ::close(fd);
        return -1;
    }
    QXLOG_DEBUG("CnControllerFinderThread::FindControllers() %s -> %s:%d", localAddress.c_str(), destinationText.c_str(), Port());
    return fd;
}

void CnControllerFinderThread::ReceiveAnswers(std::vector<Round>& rounds) {
    // Shared by all rounds; each datagram is handled before the next is read into it.
    unsigned char buffer[kMaxDatagram + 1];
    while (!rounds.empty()) {
        const long long now = qx::platform::TickMs();
        // Rounds that have been quiet for the receive time-out, or ran too long, end here.
        int waitMs = kStopPollMs;
        for (auto it = rounds.begin(); it != rounds.end();) {
            // Example: a round started at 0 whose last datagram came at 800 ends at min(1800,
            // 5000) = 1800; a peer sending every 500 ms keeps pushing lastMs forward until the
            // 5000 ms cap.
            const long long end = std::min(it->lastMs + kReceiveTimeoutMs, it->startMs + kRoundLimitMs);
            // A stop request closes every round in the same pass.
            if (Stopped() || now >= end) {
                ::close(it->fd);
                it = rounds.erase(it);
                continue;
            }
            // The wait is the shortest remaining time of any round, capped at kStopPollMs, so the
            // nearest round end is not overshot.
            waitMs = static_cast<int>(std::min<long long>(waitMs, end - now));
            ++it;
        }
        if (rounds.empty()) break;

        std::vector<pollfd> fds;
        for (const Round& r : rounds) fds.push_back({r.fd, POLLIN, 0});
        int ready = ::poll(fds.data(), fds.size(), std::max(waitMs, 1));
        // EINTR leaves ready negative, so no socket is read and the loop simply recomputes the
        // deadlines.
        if (ready < 0 && errno != EINTR) {
            QXLOG_ERROR("CnControllerFinderThread::FindControllers() poll() failed, error %d", errno);
            break;
        }
        for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
            // POLLERR is read too, so the pending error comes out of recvfrom and ends that round.
            if (!(fds[i].revents & (POLLIN | POLLERR))) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            // At most one datagram per socket per pass; recvfrom drops the rest of a datagram
            // longer than kMaxDatagram.
            ssize_t n = ::recvfrom(fds[i].fd, buffer, kMaxDatagram, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                QXLOG_DEBUG("CnControllerFinderThread::FindControllers() recvfrom() failed, error %d", errno);
                rounds[i].lastMs = 0;   // this round ends at the next pass
                continue;
            }
            // n is at most kMaxDatagram, so this index stays inside the buffer.
            buffer[n] = 0;
            QXLOG_DEBUG("CnControllerFinderThread::FindControllers() recvfrom() : \"%s\" (%d)", reinterpret_cast<char*>(buffer), static_cast<int>(n));
            // Each datagram restarts the round's quiet period.
            rounds[i].lastMs = qx::platform::TickMs();
            HandleAnswer(AddressText(from), buffer, static_cast<size_t>(n));
        }
    }
    // Only non-empty after the poll failure break; in the normal end every round was already
    // closed.
    for (const Round& r : rounds) ::close(r.fd);
}

// ---------------------------------------------------------------- serial-device servers

ControllerEntry CnControllerFinderThread::TestSerialDeviceServer(const ControllerEntry& entry, const char* className) {
    QXLOG_DEBUG("%s::CreateControllerVector () test \"%s\"", className, entry.Description().c_str());
    // Works on a copy and returns it, so it can run on any thread without touching the caller's
    // vector.
    ControllerEntry tested = entry;
    // The connection attempt is bounded by kConnectTimeoutMs.
    CTCP_IP link(entry.address.c_str(), entry.port, kConnectTimeoutMs);
    if (!link.IsConnected()) {
        // Such a server serves one client at a time: a refusal means another host has it.
        QXLOG_DEBUG("%s::CreateControllerVector () Unknown controller, already connected to another host (error %d)",
                    className, link.GetPortError());
        tested.identification += " <already connected to another host>";
    } else {
        link.TrimEndOfMsg(true);
        link.SetLongWait(kIdnTimeoutMs);
        char answer[kIdnBufferSize] = "";
        bool answered = false;
        if (link.SendString("*IDN?")) {
            // Up to two reads; the first that yields a non-empty line ends the loop, and a stop
            // request ends it between reads.
            for (int attempt = 0; attempt < 2 && !answered && !Stopped(); ++attempt) {
                answered = qx::link::ReadFirstLine(link, answer, sizeof answer) == qx::COM_NO_ERROR && answer[0] != '\0';
            }
        }
        // The identification is rebuilt from the answer and the entry's port; the markers in the
        // other branches are appended to the previous identification instead.
        if (answered) tested.identification = IdentificationFromIDN(answer, entry.port);
        else tested.identification += " <no answer to \"*IDN?\">";
        link.CloseInterface();
    }
    QXLOG_DEBUG("%s::CreateControllerVector () new controller \"%s\"", className, tested.identification.c_str());
    return tested;
}

void CnControllerFinderThread::TestSerialDeviceServers(std::vector<ControllerEntry>& entries, const char* className) {
    // One thread per entry, each writing only its own element through the reference e, so no lock
    // is needed; entries must not be resized until every join below has returned.
    std::vector<std::thread> tests;
    for (ControllerEntry& e : entries) {
        // Entries after a stop request keep their identification untested.
        if (Stopped()) break;
        try {
            tests.emplace_back([this, &e, className] { e = TestSerialDeviceServer(e, className); });
        } catch (const std::exception&) {
            // std::thread throws std::system_error when no thread can be made; the entry is then
            // tested on this thread, one after the other.
            e = TestSerialDeviceServer(e, className);   // no thread to spare: test it here
        }
    }
    for (std::thread& t : tests) t.join();
}

// ---------------------------------------------------------------- UDP kind

void CnUDPFinderThread::HandleAnswer(const std::string& sender, const unsigned char* data, size_t length) {
    const char* text = reinterpret_cast<const char*>(data);
    // strnlen stops at the first NUL inside the datagram, so anything behind an embedded NUL is
    // dropped; a later datagram from the same sender replaces the earlier one.
    m_Answers[sender] = std::string(text, strnlen(text, length));
}

void CnUDPFinderThread::CreateControllerVector() {
    // std::map yields the senders in order of their address text, not in order of arrival.
    for (const auto& [sender, answer] : m_Answers)
        for (ControllerEntry& e : ParseUDPAnswer(sender, answer)) m_Controllers.push_back(std::move(e));
}

// ---------------------------------------------------------------- XPort kind

void CnXPortFinderThread::HandleAnswer(const std::string& sender, const unsigned char* data, size_t length) {
    ControllerEntry e;
    // Every accepted answer is appended, even from a server heard on several rounds;
    // CreateControllerVector removes the copies.
    if (ParseXPortAnswer(sender, data, length, e)) m_Controllers.push_back(e);
}

void CnXPortFinderThread::CreateControllerVector() {
    // Copies with equal description are dropped before testing, so each server gets one TCP
    // connection.
    m_Controllers = RemoveDuplicates(m_Controllers);   // one test per server
    TestSerialDeviceServers(m_Controllers, "CnXPortFinderThread");
}

// ---------------------------------------------------------------- USR-K3 kind

void CnUSRK3FinderThread::HandleAnswer(const std::string& sender, const unsigned char* data, size_t length) {
    USRK3Module m;
    if (!ParseUSRK3Answer(sender, data, length, m)) return;
    // The same module heard on several rounds, with equal address and MAC, is kept only once.
    for (const USRK3Module& known : m_Modules)
        if (known.entry.address == m.entry.address && std::memcmp(known.mac, m.mac, sizeof m.mac) == 0) return;
    m_Modules.push_back(m);
}

// Uses its own unbound socket and a unicast query to the module's address, so the answer comes
// back to this socket and not to the broadcast rounds.
uint16_t CnUSRK3FinderThread::FindPort(const USRK3Module& module) {
    int fd = ::socket(PF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(Port());
    uint16_t port = 0;
    const std::vector<unsigned char> query = USRK3PortQuery(module);
    QXLOG_DEBUG("CnUSRK3FinderThread::FindPort() sendto(sock, , %d)", static_cast<int>(query.size()));
    if (ToAddress(module.entry.address, to.sin_addr) &&
        ::sendto(fd, query.data(), query.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
            static_cast<ssize_t>(query.size())) {
        unsigned char buffer[kMaxDatagram + 1];
        const long long deadline = qx::platform::TickMs() + kReceiveTimeoutMs;
        for (long long now = qx::platform::TickMs(); port == 0 && now < deadline && !Stopped(); now = qx::platform::TickMs()) {
            pollfd p{fd, POLLIN, 0};
            // Each wait is at most kStopPollMs so a stop request is seen; a time-out or poll error
            // just goes around the loop again until the deadline.
            if (::poll(&p, 1, static_cast<int>(std::min<long long>(kStopPollMs, deadline - now))) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(fd, buffer, kMaxDatagram, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            buffer[n] = 0;
            QXLOG_DEBUG("CnUSRK3FinderThread::FindPort() recvfrom() : \"%s\" (%d)", reinterpret_cast<char*>(buffer), static_cast<int>(n));
            // Only a datagram from the module's own address is parsed; one whose MAC does not
            // match leaves port at 0 and the wait goes on.
            if (from.sin_addr.s_addr == to.sin_addr.s_addr) port = ParseUSRK3PortAnswer(module, buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return port;
}

void CnUSRK3FinderThread::CreateControllerVector() {
    std::vector<ControllerEntry> reachable, unknownPort;
    // Indexed like m_Modules, so each query thread writes only its own slot.
    std::vector<uint16_t> ports(m_Modules.size(), 0);
    {
        std::vector<std::thread> queries;
        // After a stop request the remaining slots stay 0 and those modules end up marked "
        // <cannot get port>".
        for (size_t i = 0; i < m_Modules.size() && !Stopped(); ++i) {
            try {
                queries.emplace_back([this, &ports, i] { ports[i] = FindPort(m_Modules[i]); });
            } catch (const std::exception&) {
                ports[i] = FindPort(m_Modules[i]);
            }
        }
        for (std::thread& t : queries) t.join();
    }
    for (size_t i = 0; i < m_Modules.size(); ++i) {
        ControllerEntry e = m_Modules[i].entry;
        e.port = ports[i];
        if (e.port == 0) {
            e.identification += " <cannot get port>";
            unknownPort.push_back(e);
        } else {
            reachable.push_back(e);
        }
    }
    // Only modules with a port are tested; the others are appended behind them untested.
    TestSerialDeviceServers(reachable, "CnUSRK3FinderThread");
    m_Controllers = reachable;
    m_Controllers.insert(m_Controllers.end(), unknownPort.begin(), unknownPort.end());
}

}  // namespace QX::generic_i
