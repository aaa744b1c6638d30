// Small peers for the discovery tests, made inside the peer namespace: a UDP responder for one
// request port and a TCP server that answers "*IDN?". Every wait is bounded; the destructor
// ends everything.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace discovery_test {

// Converts dotted IPv4 text and a host-order port into a socket address, putting the port in
// network order; text that inet_pton rejects throws, so a mistyped test address fails here instead
// of producing an all-zero address.
inline sockaddr_in Address(const std::string& text, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, text.c_str(), &a.sin_addr) != 1) throw std::runtime_error("bad address " + text);
    return a;
}

// Listens on every address of its namespace at one UDP port (several responders may share
// it: each sees every broadcast). The handler answers a request with datagrams, each sent
// from the peer address it names.
class UdpResponder {
public:
    // One answer for the handler to send; from chooses which local address of the namespace the
    // datagram leaves from, so one responder can act as several peers.
    struct Datagram {
        std::string from;    // source address of the answer
        std::string bytes;
    };
    // One received request, kept so a test can check what was asked and which address it was sent
    // to, such as a subnet broadcast or the limited broadcast.
    struct Request {
        std::string bytes;
        std::string destination;   // the address the request was sent to
    };
    using Handler = std::function<std::vector<Datagram>(const std::string& request)>;

    // SO_REUSEADDR lets several responders bind the same wildcard port, so each receives every
    // broadcast. IP_PKTINFO makes the kernel attach each datagram's destination address, which Run
    // copies into Request::destination. The receive thread is started only after a successful
    // bind, so a bind failure leaves no thread to join.
    UdpResponder(int port, Handler handler) : m_handler(std::move(handler)) {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(m_fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
        sockaddr_in a = Address("0.0.0.0", port);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(m_fd);
            throw std::runtime_error("UdpResponder: bind failed");
        }
        // Started in the body, after every member has been constructed, so Run never touches a
        // half-built object.
        m_thread = std::thread([this] { Run(); });
    }
    // Run sees m_stop within one 20 ms poll. Joining before closing m_fd keeps Run from polling a
    // closed descriptor, and the sender sockets are closed last because a handler call in Run can
    // still create one until the join.
    ~UdpResponder() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
        for (auto& [address, fd] : m_senders) ::close(fd);
    }

    // Returns a copy taken under the lock, so a test can read while Run keeps appending.
    std::vector<Request> Requests() {
        std::lock_guard<std::mutex> lk(m_mutex);
        return m_requests;
    }
    // Where the last request came from (for a peer that keeps talking to it).
    sockaddr_in LastRequester() {
        // Before the first request m_lastFrom is zero-filled, so sin_port is 0; a caller can test
        // that to tell that nobody has asked yet.
        std::lock_guard<std::mutex> lk(m_mutex);
        return m_lastFrom;
    }
    // Sends bytes from the given peer address to the given destination.
    void SendFrom(const std::string& from, const sockaddr_in& to, const std::string& bytes) {
        // The socket for each source address is created once and reused, so all datagrams from one
        // address leave from the same kernel-chosen port.
        int fd = Sender(from);
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

private:
    // Returns the cached socket for from, or creates one bound to from with port 0 so the kernel
    // picks the port. It has its own mutex because SendFrom is called both from Run and from test
    // threads. The sockets stay open until the destructor.
    int Sender(const std::string& from) {
        std::lock_guard<std::mutex> lk(m_senderMutex);
        auto it = m_senders.find(from);
        if (it != m_senders.end()) return it->second;
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Address(from, 0);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        m_senders[from] = fd;
        return fd;
    }

    // A 20 ms poll bounds how long a stop request waits. A receive that fails goes back to the
    // loop, and a datagram longer than the 2048-byte buffer is cut to 2048 bytes.
    void Run() {
        char buffer[2048];
        char control[256];
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            sockaddr_in from{};
            iovec iov{buffer, sizeof buffer};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t n = ::recvmsg(m_fd, &msg, MSG_DONTWAIT);
            if (n < 0) continue;
            // destination stays empty when no IP_PKTINFO control message arrives with the
            // datagram.
            Request r{std::string(buffer, static_cast<size_t>(n)), ""};
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    char text[INET_ADDRSTRLEN] = "";
                    inet_ntop(AF_INET, &reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_addr, text, sizeof text);
                    r.destination = text;
                }
            {
                // The request is recorded before the handler runs, so a test sees it even while a
                // handler is still holding back its answer.
                std::lock_guard<std::mutex> lk(m_mutex);
                m_requests.push_back(r);
                m_lastFrom = from;
            }
            // The handler runs on this thread without m_mutex held, so a handler that waits delays
            // every later request on this port. Each answer goes back to the request's source
            // address and port.
            for (const Datagram& d : m_handler(r.bytes)) SendFrom(d.from, from, d.bytes);
        }
    }

    Handler m_handler;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<Request> m_requests;
    sockaddr_in m_lastFrom{};
    std::mutex m_senderMutex;
    std::map<std::string, int> m_senders;
};

// A serial-device server's TCP side: listens on address (a free port) and answers each
// "*IDN?" line with reply; an empty reply answers nothing.
class IdnServer {
public:
    // Binds the given address with port 0, then getsockname reads the port the kernel chose, which
    // Port() reports. The listen backlog is 4.
    IdnServer(const std::string& address, std::string reply) : m_reply(std::move(reply)) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = Address(address, 0);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listener, 4) != 0)
            throw std::runtime_error("IdnServer: cannot listen");
        socklen_t len = sizeof a;
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    // Run closes its client sockets itself before it returns, so only the listener is left to
    // close after the join.
    ~IdnServer() {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }
    int Port() const { return m_port; }
    // Every complete line received from any client, in arrival order and not only "*IDN?",
    // returned as a copy taken under the lock.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lk(m_mutex);
        return m_lines;
    }

private:
    // One thread serves the listener and all clients. The poll set is rebuilt each round with the
    // listener at index 0, so new clients are polled from the next round on.
    void Run() {
        std::vector<int> clients;
        std::map<int, std::string> pending;
        while (!m_stop) {
            std::vector<pollfd> fds{{m_listener, POLLIN, 0}};
            for (int c : clients) fds.push_back({c, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                int c = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) clients.push_back(c);
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                // POLLHUP and POLLERR are included so that a closed peer is read here, where recv
                // returns 0 or an error and the client is dropped.
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buffer[512];
                ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                // End of stream or an error: the socket is closed, and its unfinished line is
                // discarded.
                if (n <= 0) {
                    ::close(fds[i].fd);
                    clients.erase(std::find(clients.begin(), clients.end(), fds[i].fd));
                    pending.erase(fds[i].fd);
                    continue;
                }
                // Text is kept per client between reads, so a line split across packets still
                // counts once; for example "*ID" followed by "N?\n" yields the single line
                // "*IDN?".
                std::string& p = pending[fds[i].fd];
                p.append(buffer, static_cast<size_t>(n));
                // Each pass takes the text before the first '\n' and erases it together with the
                // newline, so text after the last newline waits for more data. '\r' is not
                // removed: "*IDN?\r\n" records "*IDN?\r" and gets no reply.
                for (size_t lf; (lf = p.find('\n')) != std::string::npos; p.erase(0, lf + 1)) {
                    const std::string line = p.substr(0, lf);
                    {
                        std::lock_guard<std::mutex> lk(m_mutex);
                        m_lines.push_back(line);
                    }
                    // Only an exact "*IDN?" gets a reply, and an empty m_reply gives a server that
                    // reads and records lines but never answers.
                    if (line == "*IDN?" && !m_reply.empty()) {
                        const std::string answer = m_reply + "\n";
                        ::send(fds[i].fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                    }
                }
            }
        }
        for (int c : clients) ::close(c);
    }

    std::string m_reply;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

}  // namespace discovery_test
