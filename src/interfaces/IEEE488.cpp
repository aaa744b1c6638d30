/*
 * Each GPIB extra is passed on to the CGpibPort, and its result code becomes the link's error. The
 * constructor takes the port's time-out as the link's, and SetLongWait stores only the rounded
 * value the port reports.
 */
#include "interfaces/IEEE488.h"

#include "common/ErrorCodes.h"
#include "logging/QXLogger.h"

// One ibwrt per write: the device sees each command as a message of its own.
C_NI_IEEE488::C_NI_IEEE488(std::unique_ptr<CGpibPort> port)
    : CPortLink(std::move(port), IF_TYPE_GPIB, "C_NI_IEEE488", /*batchWrites=*/false) {
    m_Timeout = Gpib().TimeoutMs();
}

int C_NI_IEEE488::SetLongWait(int milliseconds) {
    const int previous = GetLongWait();
    if (milliseconds < 0) return previous;
    int rounded = previous;
    // On failure the stored time-out is left unchanged and the failure code is kept in
    // m_PortError.
    if (const int rc = Gpib().SetTimeout(milliseconds, rounded); rc != 0) {
        m_PortError = rc;
        return previous;
    }
    m_Timeout = rounded;
    return previous;
}

bool C_NI_IEEE488::ClearBuffers(int*) {
    QXLOG_DEBUG("C_NI_IEEE488::ClearBuffers(int32_t* pError)");
    m_PortError = 0;
    if (!PortUsable()) return false;
    const int rc = Gpib().ClearDevice();
    // The FIFOs are cleared even when the device clear fails.
    ClearFIFOs();
    m_PortError = rc;
    return rc == 0;
}

int C_NI_IEEE488::SerialPoll(int* status) { return m_PortError = Gpib().SerialPoll(status); }

int C_NI_IEEE488::SetPollBeforeRead(int poll) {
    Gpib().SetPollBeforeRead(poll != 0);
    return m_PortError = qx::COM_NO_ERROR;
}

int C_NI_IEEE488::EnableRemote(bool enable) { return m_PortError = Gpib().EnableRemote(enable); }
