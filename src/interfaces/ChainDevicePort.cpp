#include "interfaces/ChainDevicePort.h"

#include <cstdio>
#include <cstring>

#include "common/ErrorCodes.h"
#include "interfaces/Interface.h"
#include "logging/QXLogger.h"

CChainDevicePort::CChainDevicePort(std::shared_ptr<CInterface> link, int deviceNumber)
    : m_Number(deviceNumber), m_Prefix(std::to_string(deviceNumber) + " 0 "), m_Link(std::move(link)), m_Target(m_Link) {
    if (m_Link) m_LinkID = m_Link->GetID();
}

CChainDevicePort::~CChainDevicePort() { Close(); }

std::shared_ptr<CInterface> CChainDevicePort::Link() const {
    std::lock_guard<std::mutex> lk(m_LinkMutex);
    return m_Link;
}

int CChainDevicePort::Open() {
    std::shared_ptr<CInterface> link;
    {
        std::lock_guard<std::mutex> lk(m_LinkMutex);
        if (m_bRegistered) return 0;
        link = m_Link ? m_Link : m_Target.lock();
    }
    if (!link) return qx::NOT_CONNECTED_ERROR;
    {
        std::lock_guard<std::mutex> lk(m_Mutex);
        m_bClosed = false;
        m_bWoken = false;
        m_Delivered.clear();
    }
    // The number is open already: its answers are that device's.
    if (!link->AddDaisyChainDevice(this)) return qx::COM_PORT_ALREADY_OPEN;
    std::lock_guard<std::mutex> lk(m_LinkMutex);
    m_Link = std::move(link);
    m_bRegistered = true;
    return 0;
}

void CChainDevicePort::Close() {
    std::shared_ptr<CInterface> link;
    bool registered;
    {
        std::lock_guard<std::mutex> lk(m_LinkMutex);
        link.swap(m_Link);
        registered = m_bRegistered;
        m_bRegistered = false;
    }
    {
        std::lock_guard<std::mutex> lk(m_Mutex);
        m_bClosed = true;
        m_Delivered.clear();
    }
    if (!link) return;
    // After this no line is routed here any more (the router is the link's, under its lock).
    if (registered) link->RemoveDaisyChainDevice(this);
    // A read of this device waiting on the link's pump ends now, whatever its time-out.
    link->WakeReaders();
}

int CChainDevicePort::Write(const unsigned char* data, int count, int) {
    std::shared_ptr<CInterface> link = Link();
    if (!link) return qx::NOT_CONNECTED_ERROR;
    if (data == nullptr || count < 0) return qx::COM_ERROR;
    const char* text = reinterpret_cast<const char*>(data);
    bool ok;
    if (count > 0 && text[count - 1] == '\n' && std::memchr(text, 0, static_cast<size_t>(count)) == nullptr) {
        // Command lines: the link writes them as its own, with its termination, each behind
        // the prefix.
        QXLOG_DEBUG("CDaisyChainDevice::SendString(\"%.*s\"), device %d", count - 1, text, m_Number);
        std::string lines = m_Prefix;
        for (int i = 0; i < count - 1; ++i) {
            lines += text[i];
            if (text[i] == '\n') lines += m_Prefix;
        }
        ok = link->SendString(lines.c_str());
    } else {
        // A character (or bytes): prefix and bytes in one write, so that another device's
        // command never lands in between.
        QXLOG_DEBUG("CDaisyChainDevice::SendChar(%d), device %d", count > 0 ? text[0] : 0, m_Number);
        const std::string frame = m_Prefix + std::string(text, static_cast<size_t>(count));
        ok = link->SendBinData(reinterpret_cast<const unsigned char*>(frame.data()), static_cast<int>(frame.size()));
    }
    if (ok) return 0;
    const int error = link->GetPortError();
    return error != 0 ? error : qx::NOT_CONNECTED_ERROR;
}

int CChainDevicePort::Read(int timeoutMs, const InputSink& sink) {
    std::shared_ptr<CInterface> link = Link();
    if (!link) return qx::NOT_CONNECTED_ERROR;
    std::string lines;
    bool closed = false;
    // The look runs under the link's lock, where the router delivers: what it takes is whole lines.
    const bool held = link->Pump([&] {
        std::lock_guard<std::mutex> lk(m_Mutex);
        if (!m_Delivered.empty()) {
            lines.swap(m_Delivered);
            return true;
        }
        closed = m_bClosed;
        if (m_bWoken) {
            m_bWoken = false;
            return true;
        }
        return closed;
    }, timeoutMs, false);
    if (!lines.empty()) {
        sink(reinterpret_cast<const unsigned char*>(lines.data()), static_cast<int>(lines.size()));
        return 0;
    }
    if (closed) return qx::NOT_CONNECTED_ERROR;
    if (held) return qx::COM_TIMEOUT;   // woken
    const int error = link->GetPortError();
    return error != 0 ? error : qx::COM_TIMEOUT;
}

bool CChainDevicePort::Wake() {
    {
        std::lock_guard<std::mutex> lk(m_Mutex);
        m_bWoken = true;
    }
    // The link's pump looks at every waiter's condition again.
    if (std::shared_ptr<CInterface> link = Link()) link->WakeReaders();
    return true;
}

int CChainDevicePort::Usable() {
    std::shared_ptr<CInterface> link = Link();
    return link && link->IsConnected() ? 0 : qx::NOT_CONNECTED_ERROR;
}

int CChainDevicePort::Describe(char* buffer, int size) {
    std::shared_ptr<CInterface> link = Link();
    if (!link) return qx::NOT_CONNECTED_ERROR;
    char linkText[1000] = "";
    if (int rc = link->GetDescription(linkText, sizeof linkText); rc != 0) return rc;
    char text[1200];
    std::snprintf(text, sizeof text, "Daisy Chain device %d on %s%s", m_Number, linkText,
                  link->IsConnected() ? "" : " - not connected");
    if (buffer == nullptr || size < 1 || std::strlen(text) + 1 > static_cast<size_t>(size)) return qx::COM_BUFFER_OVERFLOW;
    std::memcpy(buffer, text, std::strlen(text) + 1);
    return 0;
}

bool CChainDevicePort::ReopenParameters(InterfaceParameterRecord& record) {
    std::snprintf(record.typeName, sizeof record.typeName, "%s", "RS232_REG_DCHAIN");
    record.dcDeviceNumber = m_Number;
    record.dcLinkInterfaceId = m_LinkID;
    return true;
}

void CChainDevicePort::DeliverChainLine(std::string_view line) {
    // Under the link's lock (the router runs under it): only queued here.
    std::lock_guard<std::mutex> lk(m_Mutex);
    m_Delivered.append(line);
}

std::shared_ptr<ChainClient> CChainDevicePort::ClientShare() {
    std::shared_ptr<CInterface> device = m_Device ? m_Device->weak_from_this().lock() : nullptr;
    if (!device) return nullptr;   // its last owner is letting go: it closes from its destructor
    return std::shared_ptr<ChainClient>(device, static_cast<ChainClient*>(this));
}

void CChainDevicePort::CloseFromLink() {
    if (m_Device) m_Device->CloseInterface();
    else Close();
}

void CChainDevicePort::DropDelivered() {
    std::lock_guard<std::mutex> lk(m_Mutex);
    m_Delivered.clear();
}

void CChainDevicePort::EndAnswer() {
    if (std::shared_ptr<CInterface> link = Link()) link->EndDaisyChainAnswer(m_Number);
}
