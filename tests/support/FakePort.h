// An in-memory port that keeps the port contract (interfaces/Port.h): the reference a port
// test starts from, and the stand-in for ports whose device needs a driver that is not here.
// The far end answers each line written with what its script returns.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/ErrorCodes.h"
#include "interfaces/Interface.h"
#include "interfaces/Port.h"

class FakePort : public LinkPort {
public:
    using Script = std::function<std::string(const std::string& line)>;
    // In a script's answer: the bytes before it arrive in one read, the bytes after it in a
    // later one (a line or an answer split across received blocks).
    static constexpr char kBlockBreak = '\x1e';
    explicit FakePort(Script script) : m_script(std::move(script)) {}

    int Open() override {
        std::lock_guard<std::mutex> lk(m_mutex);
        m_open = true;
        m_woken = false;
        m_input.clear();
        return 0;
    }
    void Close() override {
        {
            std::lock_guard<std::mutex> lk(m_mutex);
            m_open = false;
        }
        m_cv.notify_all();
    }
    int Write(const unsigned char* data, int count, int) override {
        std::string answers;
        {
            std::lock_guard<std::mutex> lk(m_mutex);
            if (!m_open) return qx::NOT_CONNECTED_ERROR;
            for (int i = 0; i < count; ++i) {
                if (data[i] != '\n') {
                    m_pending += static_cast<char>(data[i]);
                    continue;
                }
                m_received.push_back(m_pending);
                answers += m_script(m_pending);
                m_pending.clear();
            }
            m_input += answers;
        }
        m_cv.notify_all();
        return 0;
    }
    int Read(int timeoutMs, const InputSink& sink) override {
        std::unique_lock<std::mutex> lk(m_mutex);
        auto ready = [&] { return !m_open || m_woken || !m_input.empty(); };
        if (timeoutMs < 0) m_cv.wait(lk, ready);
        else m_cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), ready);
        if (!m_open) return qx::NOT_CONNECTED_ERROR;
        if (m_input.empty()) {
            m_woken = false;
            return qx::COM_TIMEOUT;
        }
        std::string bytes;
        const size_t cut = m_input.find(kBlockBreak);
        if (cut == std::string::npos) {
            bytes.swap(m_input);
        } else {
            bytes = m_input.substr(0, cut);
            m_input.erase(0, cut + 1);
        }
        lk.unlock();
        sink(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        return 0;
    }
    bool Wake() override {
        {
            std::lock_guard<std::mutex> lk(m_mutex);
            m_woken = true;
        }
        m_cv.notify_all();
        return true;
    }
    int Usable() override {
        std::lock_guard<std::mutex> lk(m_mutex);
        return m_open ? 0 : qx::NOT_CONNECTED_ERROR;
    }
    int Describe(char* buffer, int size) override {
        const int n = std::snprintf(buffer, static_cast<size_t>(size), "in-memory port");
        return n < 0 || n >= size ? qx::COM_BUFFER_OVERFLOW : 0;
    }
    bool ReopenParameters(InterfaceParameterRecord& record) override {
        std::snprintf(record.typeName, sizeof record.typeName, "%s", "FAKE");
        return true;
    }
    std::vector<std::string> Received() {
        std::lock_guard<std::mutex> lk(m_mutex);
        return m_received;
    }

private:
    Script m_script;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
    bool m_woken = false;
    std::string m_input, m_pending;
    std::vector<std::string> m_received;
};
