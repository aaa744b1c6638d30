// A small line server on 127.0.0.1 for the link tests: one connection at a time, each
// received line answered by a handler. Every wait is bounded; Stop ends everything.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class LoopbackServer {
public:
    struct Reply {
        std::string bytes;
        bool close = false;   // close the connection after sending
        int delayMs = 0;      // wait before sending (bounded by Stop)
        int lineGapMs = 0;    // sent line by line, this long apart (bounded by Stop)
        // A held answer: sent only once the test calls Release() (Held::UntilRelease), or once
        // the client's next line has arrived (Held::UntilNextLine: an answer that comes while
        // the next question waits). Stop ends the hold.
        enum class Held { No, UntilRelease, UntilNextLine } held = Held::No;
    };
    using Handler = std::function<Reply(const std::string& line)>;

    explicit LoopbackServer(Handler handler, bool closeOnAccept = false)
        : m_handler(std::move(handler)), m_closeOnAccept(closeOnAccept) {
        Start();
    }
    ~LoopbackServer() { Stop(); }

    int Port() const { return m_port; }
    int Connections() const { return m_connections; }
    // Answers with bytes whose every byte has reached the client's socket (acknowledged by it),
    // in the order they were sent.
    int Delivered() const { return m_delivered; }
    // Received lines whose answer is complete (delivered as above, or none): equal to the
    // number of Received() lines when the server has nothing in hand.
    int Handled() const { return m_handled; }
    // Answers waiting in a hold now.
    int Holding() const { return m_holding; }
    // Lets one answer held until release go: the one held now, or else the next one.
    void Release() { m_releases.fetch_add(1); }
    std::vector<std::string> Received() {
        std::lock_guard<std::mutex> lk(m_mutex);
        return m_received;
    }

    // Listens (again) on the same port.
    void Start() {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(m_port));
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
        socklen_t len = sizeof a;
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        ::listen(m_listener, 4);
        m_stop = false;
        m_thread = std::thread([this] { Run(); });
    }

    void Stop() {
        if (!m_thread.joinable()) return;
        m_stop = true;
        int c = m_connection.load();
        if (c >= 0) ::shutdown(c, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
        m_listener = -1;
    }

    // A port on which nothing listens (bound once, then released).
    static int FreePort() {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(s);
        return ntohs(a.sin_port);
    }

private:
    void Run() {
        while (!m_stop) {
            pollfd p{m_listener, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++m_connections;
            if (m_closeOnAccept) {
                ::close(c);
                continue;
            }
            m_connection = c;
            Serve(c);
            m_connection = -1;
            ::close(c);
        }
    }

    void Serve(int c) {
        std::string pending;
        char buffer[4096];
        while (!m_stop) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            pending.append(buffer, static_cast<size_t>(n));
            size_t lf;
            while ((lf = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, lf);
                pending.erase(0, lf + 1);
                {
                    std::lock_guard<std::mutex> lk(m_mutex);
                    m_received.push_back(line);
                }
                Reply r = m_handler(line);
                if (r.held != Reply::Held::No) Hold(c, r.held, pending);
                for (int waited = 0; waited < r.delayMs && !m_stop; waited += 10) ::usleep(10000);
                size_t sent = 0;
                while (sent < r.bytes.size() && !m_stop) {
                    size_t end = r.bytes.size();
                    if (r.lineGapMs > 0) {
                        if (sent > 0)
                            for (int waited = 0; waited < r.lineGapMs && !m_stop; waited += 5) ::usleep(5000);
                        size_t lf = r.bytes.find('\n', sent);
                        if (lf != std::string::npos) end = lf + 1;
                    }
                    ssize_t s = ::send(c, r.bytes.data() + sent, end - sent, MSG_NOSIGNAL);
                    if (s <= 0) return;
                    sent += static_cast<size_t>(s);
                }
                if (!r.bytes.empty() && sent == r.bytes.size()) {
                    // Until the client's kernel has it all (bounded by Stop).
                    int unacknowledged = 1;
                    while (!m_stop && ::ioctl(c, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0) ::usleep(1000);
                    ++m_delivered;
                }
                ++m_handled;
                if (r.close) return;
            }
        }
    }

    // Waits until the hold ends (bounded by Stop). A line that follows may be in `pending`
    // already; otherwise it is awaited on the socket without being read.
    void Hold(int c, Reply::Held held, const std::string& pending) {
        ++m_holding;
        while (!m_stop) {
            if (held == Reply::Held::UntilRelease) {
                int permits = m_releases.load();
                if (permits > 0 && m_releases.compare_exchange_strong(permits, permits - 1)) break;
            }
            if (held == Reply::Held::UntilNextLine) {
                if (pending.find('\n') != std::string::npos) break;
                pollfd p{c, POLLIN, 0};
                if (::poll(&p, 1, 0) > 0) {
                    char probe[4096];
                    const ssize_t n = ::recv(c, probe, sizeof probe, MSG_PEEK | MSG_DONTWAIT);
                    if (n <= 0 || std::string(probe, static_cast<size_t>(n)).find('\n') != std::string::npos) break;
                }
            }
            ::usleep(1000);
        }
        --m_holding;
    }

    Handler m_handler;
    bool m_closeOnAccept;
    int m_port = 0;
    int m_listener = -1;
    std::atomic<int> m_connection{-1};
    std::atomic<int> m_connections{0};
    std::atomic<int> m_delivered{0};
    std::atomic<int> m_handled{0};
    std::atomic<int> m_holding{0};
    std::atomic<int> m_releases{0};
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::string> m_received;
    std::thread m_thread;
};
