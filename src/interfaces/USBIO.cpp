/*
 * Links one USB I/O controller to the engine. The constructors open a CUsbioPort, and only a port
 * that opened gets Start, which builds the reconnect run and subscribes to device-change events.
 * Update reacts to those events in one of three ways: it prods a running reconnect, starts one
 * through LoseDevice, or closes the link. Each reconnect attempt calls ReopenBySerial, and the run
 * closes the pipes through the port. The port is owned by CPortLink and reached through m_Usbio.
 */
#include "interfaces/USBIO.h"

#include "common/ErrorCodes.h"
#include "interfaces/DeviceChangeWatcher.h"
#include "logging/QXLogger.h"

// The raw port goes into the unique_ptr that CPortLink owns, while m_Usbio keeps a reference to
// the same object, so the reference lives as long as the base.
QX_USBIO::QX_USBIO(CUsbioPort* port)
    : CPortLink(std::unique_ptr<LinkPort>(port), IF_TYPE_USBIO, "QX_USBIO"), m_Usbio(*port) {
    SetTermination("\n");
    SetEndOfMessage("\n");
}

QX_USBIO::QX_USBIO(std::unique_ptr<UsbioPipes> pipes, const UsbioDeviceRow& row, UsbioDeviceInfo info,
                   std::shared_ptr<UsbioBus> bus)
    : QX_USBIO(new CUsbioPort(std::move(pipes), row, std::move(info), std::move(bus))) {
    // With null pipes the port is closed and Start is skipped, so there is no reconnect object and
    // no device watch.
    if (m_Usbio.IsOpen()) Start();
}

QX_USBIO::QX_USBIO(const char* description, const char* serialNumber) : QX_USBIO(LibusbBus(), description, serialNumber) {}

QX_USBIO::QX_USBIO(std::shared_ptr<UsbioBus> bus, const char* description, const char* serialNumber)
    : QX_USBIO(new CUsbioPort(std::move(bus), description ? description : "", serialNumber ? serialNumber : "")) {
    QXLOG_DEBUG("QX_USBIO::QX_USBIO(%s)", description ? description : "");
    // A failed open keeps the code for GetPortError and skips Start, so m_pReconnect stays null
    // and PortUsable later reports NOT_CONNECTED_ERROR.
    if (const int rc = m_Usbio.Open(); rc != 0) {
        m_PortError = rc;
        return;
    }
    Start();
}

QX_USBIO::~QX_USBIO() {
    StopObserving(&CDeviceChangeWatcher::Instance().OtherEvents());
    m_pReconnect.reset();   // its thread goes before the port it reopens
}

void QX_USBIO::Start() {
    m_PortError = 0;
    // Each Start replaces the reconnect object; its reopen callback is ReopenBySerial and its
    // close callback only closes the pipes, leaving the link itself open.
    m_pReconnect = std::make_unique<CLinkReconnect>(*this, [this] { return ReopenBySerial(); }, [this] { m_Usbio.Close(); });
    Observe(&CDeviceChangeWatcher::Instance().OtherEvents(), 0);
}

// ---------------------------------------------------------------- reconnect

bool QX_USBIO::EnableReconnect(bool enable) {
    const bool previous = CInterface::EnableReconnect(enable);
    // Disabling also halts a search already running.
    if (!enable && m_pReconnect) m_pReconnect->Stop();   // an outage then stays an outage
    return previous;
}

void QX_USBIO::LoseDevice() {
    QXLOG_WARN("QX_USBIO: device SN %s has gone; looking for it every second", m_Usbio.Info().serialNumber.c_str());
    m_Usbio.Close();
    // The pipes are closed before the run starts, so IsOpen stays false for the whole outage.
    m_pReconnect->Start(qx::NOT_CONNECTED_ERROR);
}

bool QX_USBIO::ReopenBySerial() {
    // Open(true) searches by WantedSerial, which after a first successful open is the device's own
    // serial number, and keeps the search notes at DEBUG.
    if (const int rc = m_Usbio.Open(/*quiet=*/true); rc != 0) {   // by its serial number alone
        m_PortError = rc;
        return false;
    }
    ForgetOwedAnswers();            // the old device took them with it
    return ClearBuffers(nullptr);   // and what it still sends goes
}

// ---------------------------------------------------------------- the contract

bool QX_USBIO::ClearBuffers(int* pError) {
    // The FIFOs are emptied even when the port cannot be used.
    ClearFIFOs();
    if (!PortUsable()) {
        if (pError) *pError = m_PortError;
        return false;
    }
    // What the device still sends of an earlier answer goes now.
    DrainInput();
    m_PortError = 0;
    return true;
}

// Asks the device with a control request on every call, so each check costs a USB round trip.
bool QX_USBIO::IsConnected() { return !m_bClosed && m_Usbio.DeviceAnswers(); }

int QX_USBIO::SerialPoll(int*) { return m_PortError = qx::COM_NOT_IMPLEMENTED; }

bool QX_USBIO::PortUsable() {
    // Usable only with pipes open, the link not closed and no reconnect run holding callers back.
    if (m_Usbio.IsOpen() && !m_bClosed && !(m_pReconnect && m_pReconnect->BlocksCaller())) return true;
    const int refused = m_pReconnect ? m_pReconnect->RefusedError() : 0;
    // The reconnect's own refusal code wins over the generic NOT_CONNECTED_ERROR.
    m_PortError = refused != 0 ? refused : qx::NOT_CONNECTED_ERROR;
    return false;
}

void QX_USBIO::CloseInterface() {
    if (!BeginClose()) return;
    StopObserving(&CDeviceChangeWatcher::Instance().OtherEvents());
    AbortReads();
    if (m_pReconnect) m_pReconnect->Stop();
    m_Usbio.Close();
    FinishClose();
}

void QX_USBIO::Update(CObservable*, int, int) {
    QXLOG_DEBUG("QX_USBIO::Update()");
    // Events arriving during or after a close are ignored.
    if (m_bClosed || m_bCloseInProgress) return;
    // A reconnect whose session was refused counts as no reconnect, so a lost device then closes
    // the link.
    const bool reconnect = m_bReconnectEnabled && m_pReconnect && m_pReconnect->RefusedError() == 0;
    if (reconnect && m_pReconnect->Running()) {
        m_pReconnect->TryNow();   // a device arrived: perhaps ours
        return;
    }
    // Only an open port whose device no longer answers counts as lost.
    if (m_Usbio.IsOpen() && !IsConnected()) {
        if (reconnect)
            LoseDevice();
        else
            CloseInterface();
    }
}
