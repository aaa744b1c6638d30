// A scripted controller at the far end of a pseudo-terminal: the library opens the slave path
// as its serial port, the script answers each line the master side receives. Every wait is
// bounded; the destructor ends everything.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelsim_test {

class PtyPeer {
public:
    // Returns the bytes to send back ("" sends nothing).
    using Script = std::function<std::string(const std::string& line)>;

    explicit PtyPeer(Script script) : m_script(std::move(script)) {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) throw std::runtime_error("pty");
        char name[PATH_MAX];
        if (::ptsname_r(m_master, name, sizeof name) != 0) throw std::runtime_error("ptsname");
        m_path = name;
        termios t{};
        ::tcgetattr(m_master, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(m_master, TCSANOW, &t);
        m_thread = std::thread([this] { Run(); });
    }
    ~PtyPeer() {
        m_stop = true;
        m_thread.join();
        ::close(m_master);
    }
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    const std::string& Path() const { return m_path; }
    std::vector<std::string> Received() {
        std::lock_guard<std::mutex> lk(m_mutex);
        return m_received;
    }
    // Whether this process has the slave path open (the library holds the port).
    bool SlaveOpenHere() const {
        std::error_code ec;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec))
            if (std::filesystem::read_symlink(fd.path(), ec) == m_path) return true;
        return false;
    }

private:
    void Run() {
        std::string pending;
        char buffer[4096];
        while (!m_stop) {
            pollfd p{m_master, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::read(m_master, buffer, sizeof buffer);
            if (n <= 0) {
                // No slave open (EIO): wait for the next open, bounded by the stop flag.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] != '\n') {
                    pending += buffer[i];
                    continue;
                }
                std::string line;
                line.swap(pending);
                {
                    std::lock_guard<std::mutex> lk(m_mutex);
                    m_received.push_back(line);
                }
                const std::string reply = m_script(line);
                for (size_t sent = 0; sent < reply.size();) {
                    const ssize_t w = ::write(m_master, reply.data() + sent, reply.size() - sent);
                    if (w <= 0) break;
                    sent += static_cast<size_t>(w);
                }
            }
        }
    }

    Script m_script;
    int m_master = -1;
    std::string m_path;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::string> m_received;
    std::thread m_thread;
};

}  // namespace kelsim_test
