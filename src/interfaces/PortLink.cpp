/*
 * Runs the engine of CInterface over one LinkPort. The PortUsable, PortWrite and PortRead slots
 * forward to the port and keep its last failure code in m_PortError. The wake and abort hooks add
 * the port's Wake so a reader waiting inside the port returns. Closing and reopening drive the
 * port's Close and Open around the engine's own steps.
 */
#include "interfaces/PortLink.h"

#include "common/ErrorCodes.h"
#include "logging/QXLogger.h"

CPortLink::CPortLink(std::unique_ptr<LinkPort> port, int typeCode, const char* name, bool batchWrites)
    : m_Port(std::move(port)), m_TypeCode(typeCode) {
    PortTraits traits;
    traits.name = name;
    traits.polled = true;   // the caller's thread reads; a port that cannot be woken is read in slices
    traits.batchWrites = batchWrites;
    SetPortTraits(traits);
}

CPortLink::~CPortLink() { m_Port->Close(); }

bool CPortLink::GetConnectParameters(InterfaceParameterRecord& record) {
    const bool ok = m_Port->ReopenParameters(record);
    // The reopen record carries the link's long wait as its time-out.
    record.timeoutMs = GetLongWait();
    return ok;
}

bool CPortLink::PortUsable() {
    const int code = m_Port->Usable();
    if (code == 0) return true;
    m_PortError = code;
    return false;
}

bool CPortLink::PortWrite(const unsigned char* data, int count) {
    m_PortError = m_Port->Write(data, count, TimeoutAsWait());
    return m_PortError == 0;
}

bool CPortLink::PortRead(int timeoutMs) {
    bool added = true;
    // AddNewBytes runs before the && so every piece is still added after one is refused; added
    // ends false if any was refused.
    const int rc = m_Port->Read(timeoutMs, [&](const unsigned char* data, int n) { added = AddNewBytes(data, n, nullptr) && added; });
    if (rc != 0) {
        m_PortError = rc;
        return false;
    }
    return added;
}

bool CPortLink::ClearBuffers(int* pError) {
    ClearFIFOs();
    if (!SendString("XXX")) return false;   // an invalid command: no answer, error 2 set
    int code = 0;
    // Error stays 0 only when Resynchronise succeeds; then the clearing error is stored and input
    // that came meanwhile is dropped.
    int error = Resynchronise(&code) ? 0 : m_PortError.load();
    if (error == 0) {
        StoreClearingError(code, pError);
        ClearFIFOs();
    }
    if (error == qx::COM_TIMEOUT) error = 0;   // still owed: the next command reads it in step
    m_PortError = error;
    return error == 0;
}

bool CPortLink::Reopen() {
    // No reopen once a close has begun.
    if (m_bClosed || m_bCloseInProgress) return false;
    m_Port->Close();
    if (int rc = m_Port->Open(); rc != 0) {
        m_PortError = rc;
        return false;
    }
    ForgetOwedAnswers();   // the old connection took them with it
    // Succeeds only when the clearing works and the port still reports itself usable.
    return ClearBuffers(nullptr) && m_Port->Usable() == 0;
}

void CPortLink::AbortReads() {
    CInterface::AbortReads();
    m_Port->Wake();
}

void CPortLink::WakeReaders() {
    CInterface::WakeReaders();
    m_Port->Wake();
}

void CPortLink::CancelPendingReads() {
    CInterface::CancelPendingReads();
    m_Port->Wake();
}

void CPortLink::CloseInterface() {
    if (!BeginClose()) return;
    // Reads are aborted before the port closes, so a waiting read ends before FinishClose runs.
    AbortReads();
    m_Port->Close();
    FinishClose();
}
