// CPortLink: a link made of a port alone. The engine (CInterface) does everything that is the
// same for every link; the port (interfaces/Port.h) moves the bytes. A new kind of link is a
// port and one line that opens it (CInterfaceFactory::OpenOnPort); see docs/links.md.
#pragma once
#include <memory>

#include "interfaces/Interface.h"
#include "interfaces/Port.h"

class CPortLink : public CInterface {
public:
    // name: the class name in the link's log lines; typeCode: its InterfaceType;
    // batchWrites false: every write is a message of its own to the device (PortTraits). The
    // port is opened by the caller (OpenOnPort).
    CPortLink(std::unique_ptr<LinkPort> port, int typeCode, const char* name, bool batchWrites = true);
    ~CPortLink() override;

    bool GetConnectParameters(InterfaceParameterRecord& record) override;
    int GetInterfaceType() override { return m_TypeCode; }
    // The clearing of every text link: an invalid command, then the error query read in step.
    bool ClearBuffers(int* pError) override;
    bool IsConnected() override { return m_Port->Usable() == 0; }
    int GetDescription(char* buffer, int size) override { return m_Port->Describe(buffer, size); }
    void CloseInterface() override;
    bool Reopen() override;
    void AbortReads() override;
    void WakeReaders() override;
    // Ends the reads waiting now with -1115, at once where the port can be woken.
    void CancelPendingReads() override;

    LinkPort& Port() { return *m_Port; }

protected:
    bool PortWrite(const unsigned char* data, int count) override;
    bool PortRead(int timeoutMs) override;
    bool PortUsable() override;

private:
    std::unique_ptr<LinkPort> m_Port;
    int m_TypeCode;
};
