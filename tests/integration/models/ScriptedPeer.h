// A scripted controller on 127.0.0.1 for answers kelsim would never give. It knows the
// single-character commands: a control byte that arrives outside a line is handed to the
// script on its own (as a one-character string), a line without its line feed. Serves one
// connection at a time; every wait is bounded and the destructor ends everything.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class ScriptedPeer {
public:
    // Returns the bytes to send back ("" sends nothing).
    using Script = std::function<std::string(const std::string& request)>;

    explicit ScriptedPeer(Script script) : m_script(std::move(script)) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
        socklen_t len = sizeof a;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        ::listen(m_listener, 4);
        m_thread = std::thread([this] { Run(); });
    }
    ~ScriptedPeer() {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    int Port() const { return m_port; }
    int Connections() const { return m_connections; }
    // True while a client is connected.
    bool Connected() const { return m_connected; }
    std::vector<std::string> Received() {
        std::lock_guard<std::mutex> lk(m_mutex);
        return m_received;
    }
    void ClearReceived() {
        std::lock_guard<std::mutex> lk(m_mutex);
        m_received.clear();
    }
    // Bytes to the client connected now, when the test decides (a late answer); false
    // without a client.
    bool Send(const std::string& bytes) {
        std::lock_guard<std::mutex> lk(m_sendMutex);
        return m_client >= 0 && SendAll(m_client, bytes);
    }

private:
    void Run() {
        while (!m_stop) {
            pollfd p{m_listener, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++m_connections;
            {
                std::lock_guard<std::mutex> lk(m_sendMutex);
                m_client = c;
            }
            m_connected = true;
            Serve(c);
            {
                std::lock_guard<std::mutex> lk(m_sendMutex);
                m_client = -1;
            }
            ::close(c);
            m_connected = false;
        }
    }

    void Handle(int c, const std::string& request) {
        {
            std::lock_guard<std::mutex> lk(m_mutex);
            m_received.push_back(request);
        }
        std::string reply = m_script(request);
        std::lock_guard<std::mutex> lk(m_sendMutex);
        SendAll(c, reply);
    }

    static bool SendAll(int c, const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t s = ::send(c, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (s <= 0) return false;
            sent += static_cast<size_t>(s);
        }
        return true;
    }

    void Serve(int c) {
        std::string pending;
        char buffer[4096];
        while (!m_stop) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            for (ssize_t i = 0; i < n; ++i) {
                const char b = buffer[i];
                if (b == '\n') {
                    std::string line;
                    line.swap(pending);
                    Handle(c, line);
                } else if (pending.empty() && b != '\r' && static_cast<unsigned char>(b) < 0x20) {
                    Handle(c, std::string(1, b));
                } else {
                    pending += b;
                }
            }
        }
    }

    Script m_script;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<int> m_connections{0};
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::mutex m_sendMutex;   // the client socket and whole replies
    int m_client = -1;
    std::vector<std::string> m_received;
    std::thread m_thread;
};
