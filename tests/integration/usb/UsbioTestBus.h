// A stand-in for the USB bus of QX_USBIO devices: each device's two bulk endpoints are a
// loopback TCP connection to a server of the test (kelsim, a scripted peer), opened anew at each
// open. A device can be unplugged (its open pipes then fail as a gone device's do) and plugged
// in again under a new address; the bus records which serial numbers were asked for and opened.
#pragma once
#include <arpa/inet.h>
#include <libusb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "interfaces/UsbioPort.h"

namespace usb_test {

class SocketBus : public UsbioBus {
public:
    struct Device {
        std::string product, serial;
        int tcpPort = 0;
        bool present = true;
        bool busy = false;   // claimed by another process
        uint8_t address = 0;
        std::vector<std::shared_ptr<std::atomic<bool>>> gone;   // one per open of it
    };

    // A device at the end of the list; its index.
    int Add(const std::string& product, const std::string& serial, int tcpPort) {
        std::lock_guard<std::mutex> lk(m_Mutex);
        Device d;
        d.product = product;
        d.serial = serial;
        d.tcpPort = tcpPort;
        d.address = ++m_NextAddress;
        m_Devices.push_back(d);
        return static_cast<int>(m_Devices.size()) - 1;
    }
    // Unplugged: its pipes fail from now on. Plugged in again: a new address, last in the list.
    void SetPresent(int index, bool present) {
        std::lock_guard<std::mutex> lk(m_Mutex);
        Device& d = m_Devices.at(static_cast<size_t>(index));
        if (!present)
            for (auto& g : d.gone) *g = true;
        if (present && !d.present) {
            d.address = ++m_NextAddress;
            Device moved = d;
            moved.present = true;
            m_Devices.erase(m_Devices.begin() + index);
            m_Devices.push_back(moved);
            m_Moved.push_back(index);
            return;
        }
        d.present = present;
    }
    // The index a device has now (it moves to the end when plugged in again).
    int IndexOf(const std::string& serial) {
        std::lock_guard<std::mutex> lk(m_Mutex);
        for (size_t i = 0; i < m_Devices.size(); ++i)
            if (m_Devices[i].serial == serial) return static_cast<int>(i);
        return -1;
    }
    uint8_t AddressOf(const std::string& serial) {
        std::lock_guard<std::mutex> lk(m_Mutex);
        for (const auto& d : m_Devices)
            if (d.serial == serial) return d.address;
        return 0;
    }
    // "<serial>" of every open, in order.
    std::vector<std::string> Opened() {
        std::lock_guard<std::mutex> lk(m_Mutex);
        return m_Opened;
    }
    int Searches() const { return m_Searches.load(); }

    int Open(const std::string& description, const std::string& serial, bool, std::unique_ptr<UsbioPipes>& pipes,
             UsbioDeviceRow& row, UsbioDeviceInfo& info) override {
        ++m_Searches;
        std::lock_guard<std::mutex> lk(m_Mutex);
        bool busy = false;
        for (int pass = 0; pass < 2; ++pass) {
            const std::string& wanted = pass == 0 ? serial : description;
            if (wanted.empty()) continue;
            for (auto& d : m_Devices) {
                if (!d.present || (pass == 0 ? d.serial : d.product) != wanted) continue;
                if (d.busy) {
                    busy = true;
                    continue;
                }
                auto gone = std::make_shared<std::atomic<bool>>(false);
                auto p = std::make_unique<Pipes>(d.tcpPort, gone);
                if (!p->Connected()) return -4;
                d.gone.push_back(gone);
                pipes = std::move(p);
                row = UsbioDeviceTable().front();
                info.vendorId = row.vendorId;
                info.productId = row.productId;
                info.product = d.product;
                info.serialNumber = d.serial;
                info.manufacturer = "Bench Works";
                info.busNumber = 1;
                info.address = d.address;
                m_Opened.push_back(d.serial);
                return 0;
            }
        }
        return busy ? -52 : -4;
    }
    bool List(std::vector<UsbioDeviceInfo>& devices) override {
        std::lock_guard<std::mutex> lk(m_Mutex);
        devices.clear();
        for (const auto& d : m_Devices) {
            if (!d.present) continue;
            UsbioDeviceInfo info;
            info.product = d.product;
            info.serialNumber = d.serial;
            info.address = d.address;
            devices.push_back(info);
        }
        return true;
    }

private:
    class Pipes : public UsbioPipes {
    public:
        Pipes(int port, std::shared_ptr<std::atomic<bool>> gone) : m_Gone(std::move(gone)) {
            m_Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Close();
        }
        ~Pipes() override { Close(); }
        bool Connected() const { return m_Fd >= 0; }
        int WriteSync(const unsigned char* data, int count, int, int* written) override {
            *written = 0;
            if (*m_Gone || m_Fd < 0) return LIBUSB_ERROR_NO_DEVICE;
            if (::send(m_Fd, data, static_cast<size_t>(count), MSG_NOSIGNAL) != count) return LIBUSB_ERROR_IO;
            *written = count;
            return 0;
        }
        int ReadSync(unsigned char* buffer, int size, int timeoutMs, int* received) override {
            *received = 0;
            if (*m_Gone || m_Fd < 0) return LIBUSB_ERROR_NO_DEVICE;
            pollfd p{m_Fd, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs) <= 0) return LIBUSB_ERROR_TIMEOUT;
            if (*m_Gone) return LIBUSB_ERROR_NO_DEVICE;
            const ssize_t n = ::recv(m_Fd, buffer, static_cast<size_t>(size), 0);
            if (n <= 0) return LIBUSB_ERROR_NO_DEVICE;
            *received = static_cast<int>(n);
            return 0;
        }
        int GetStatus() override { return *m_Gone || m_Fd < 0 ? LIBUSB_ERROR_NO_DEVICE : 0; }
        void Close() override {
            if (m_Fd >= 0) ::close(m_Fd);
            m_Fd = -1;
        }

    private:
        std::shared_ptr<std::atomic<bool>> m_Gone;
        int m_Fd = -1;
    };

    std::mutex m_Mutex;
    std::vector<Device> m_Devices;
    std::vector<std::string> m_Opened;
    std::vector<int> m_Moved;
    uint8_t m_NextAddress = 4;
    std::atomic<int> m_Searches{0};
};

} // namespace usb_test
