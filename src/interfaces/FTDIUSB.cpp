/*
 * A link over an FTDI USB port, opened by text and flags or by a description looked up first, with
 * line feed as termination and end of message. Once open it observes the device-change watcher's
 * other-events observable and checks on each event whether its device still answers. A device that
 * has gone is either closed, or, with reconnect enabled and a serial string known, handed to a
 * CLinkReconnect that reopens it by serial, drops owed answers and clears input. The destructor
 * and CloseInterface stop observing and stop reconnecting before the port closes.
 */
#include "interfaces/FTDIUSB.h"

#include "common/ErrorCodes.h"
#include "interfaces/DeviceChangeWatcher.h"
#include "interfaces/FtdiDevices.h"
#include "interfaces/FtdiPort.h"
#include "logging/QXLogger.h"

namespace {

// Runs during static initialisation; the comma expression registers the probe and leaves true in
// the constant.
[[maybe_unused]] const bool kProbeRegistered =
    (SetInterfaceAvailabilityProbe(IF_TYPE_FTDIUSB, &FtdiDevices::LoadDriverLibrary), true);

} // namespace

// ---------------------------------------------------------------- the link

CFTDIUSB::CFTDIUSB(CFtdiPort* port)
    : CPortLink(std::unique_ptr<LinkPort>(port), IF_TYPE_FTDIUSB, "CFTDIUSB"), m_Ftdi(*port) {}

// The delegated constructor passes ownership of the port to CPortLink, while m_Ftdi refers to the
// same object.
CFTDIUSB::CFTDIUSB(const char* text, int flags, const RS232Settings* settings) : CFTDIUSB(new CFtdiPort()) {
    QXLOG_DEBUG("CFTDIUSB::CFTDIUSB(\"%s\", %d, ...)", text ? text : "NULL", flags);
    Start(text ? text : "", flags, -1, settings);
}

CFTDIUSB::CFTDIUSB(const char* description, const RS232Settings* settings) : CFTDIUSB(new CFtdiPort()) {
    const std::string wanted = description ? description : "";
    QXLOG_DEBUG("CFTDIUSB::CFTDIUSB(\"%s\", ...)", wanted.c_str());
    int index = -1;
    // A failed lookup leaves the error set, with no reconnect object and no observing.
    if (const int rc = FtdiDevices::FindByDescription(wanted, &index); rc != 0) {
        m_PortError = rc;
        return;
    }
    Start(wanted, OPEN_BY_DESCRIPTION, index, settings);
}

CFTDIUSB::~CFTDIUSB() {
    StopObserving(&CDeviceChangeWatcher::Instance().OtherEvents());
    m_pReconnect.reset();   // its thread goes before the port it reopens
}

void CFTDIUSB::Start(const std::string& text, int flags, int index, const RS232Settings* settings) {
    m_Ftdi.SetTarget(text, flags, index, settings);
    // On failure, Start returns before m_pReconnect is made, so PortUsable then reports
    // NOT_CONNECTED_ERROR.
    if (const int rc = m_Ftdi.Open(); rc != 0) {
        m_PortError = rc;
        return;
    }
    SetTermination("\n");
    SetEndOfMessage("\n");
    m_PortError = 0;
    m_pReconnect = std::make_unique<CLinkReconnect>(*this, [this] { return ReopenBySerial(); }, [this] { m_Ftdi.Close(); });
    // Observing starts last, once the reconnect object exists, because Update uses it.
    Observe(&CDeviceChangeWatcher::Instance().OtherEvents(), 0);
}

// ---------------------------------------------------------------- reconnect

bool CFTDIUSB::EnableReconnect(bool enable) {
    const bool previous = CInterface::EnableReconnect(enable);
    // Disabling also stops an attempt already running.
    if (!enable && m_pReconnect) m_pReconnect->Stop();
    if (enable) m_Ftdi.RememberSerial();   // what the device will be found by again
    return previous;
}

void CFTDIUSB::LoseDevice() {
    QXLOG_WARN("CFTDIUSB: device \"%s\" has gone; looking for serial number %s every second", m_Ftdi.Description().c_str(),
               m_Ftdi.SerialString().c_str());
    // The port is closed before the reconnect attempts begin.
    m_Ftdi.Close();
    m_pReconnect->Start(qx::NOT_CONNECTED_ERROR);
}

bool CFTDIUSB::ReopenBySerial() {
    if (const int rc = m_Ftdi.Open(); rc != 0) {   // by its serial string (RememberSerial)
        m_PortError = rc;
        return false;
    }
    ForgetOwedAnswers();            // the old device took them with it
    return ClearBuffers(nullptr);   // and its input goes
}

// ---------------------------------------------------------------- the contract

bool CFTDIUSB::ClearBuffers(int*) {
    QXLOG_DEBUG("CFTDIUSB::ClearBuffers(int32_t* pError)");
    // Owed answers are read in step before the purge; only input is purged, never a written
    // command.
    if (AnswersOwed() > 0) Resynchronise(nullptr);
    ForgetOwedAnswers();   // what is still owed goes with the purge
    // Cleared so that the result below reflects only this purge.
    m_PortError = 0;
    // A port that is not open still has its FIFOs cleared, but reports NOT_CONNECTED_ERROR.
    if (!m_Ftdi.IsOpen()) {
        ClearFIFOs();
        m_PortError = qx::NOT_CONNECTED_ERROR;
        return false;
    }
    const int rc = m_Ftdi.PurgeInput();
    // The FIFOs are cleared whether or not the purge succeeded.
    ClearFIFOs();
    m_PortError = rc;
    return rc == 0;
}

bool CFTDIUSB::IsConnected() { return m_Ftdi.DeviceAnswers(); }

// Serial poll is not supported; the code is both stored as the port error and returned.
int CFTDIUSB::SerialPoll(int*) { return m_PortError = qx::COM_NOT_IMPLEMENTED; }

bool CFTDIUSB::PortUsable() {
    // A port counts as usable only when it is open, not closed, and not blocked by a reconnect in
    // progress.
    if (m_Ftdi.IsOpen() && !m_bClosed && !(m_pReconnect && m_pReconnect->BlocksCaller())) return true;
    const int refused = m_pReconnect ? m_pReconnect->RefusedError() : 0;
    // A refusal recorded by the reconnect object is reported in preference to NOT_CONNECTED_ERROR.
    m_PortError = refused != 0 ? refused : qx::NOT_CONNECTED_ERROR;
    return false;
}

void CFTDIUSB::CloseInterface() {
    // When BeginClose refuses, nothing more is done.
    if (!BeginClose()) return;
    StopObserving(&CDeviceChangeWatcher::Instance().OtherEvents());
    AbortReads();   // a read of another thread ends now rather than at its time-out
    // Stopped before the port closes, so the port cannot be reopened under the close.
    if (m_pReconnect) m_pReconnect->Stop();
    m_Ftdi.Close();
    FinishClose();
}

void CFTDIUSB::Update(CObservable*, int, int) {
    QXLOG_DEBUG("CFTDIUSB::Update()");
    // Reconnecting needs it enabled, a serial string to search by, no close in progress and no
    // refusal recorded.
    const bool reconnect = m_bReconnectEnabled && m_pReconnect && !m_Ftdi.SerialString().empty() && !IsClosing() &&
                           m_pReconnect->RefusedError() == 0;
    // While an attempt runs, any device event prompts an immediate try instead of the next
    // periodic one.
    if (reconnect && m_pReconnect->Running()) {
        m_pReconnect->TryNow();   // a device arrived: perhaps ours
        return;
    }
    // Only an open port whose device no longer answers is treated as lost; Update runs on the
    // watcher's monitor thread.
    if (m_Ftdi.IsOpen() && !IsConnected()) {
        if (reconnect)
            LoseDevice();
        else
            CloseInterface();
    }
}
