// C_NI_IEEE488: a controller on an IEEE-488 (GPIB) bus. The link is its port (CGpibPort,
// GpibPort.h) on the engine; this class adds only what is no slot of a port: the bus
// time-out steps, the device clear, the serial poll, remote enable and poll before read.
#pragma once
#include <memory>

#include "interfaces/GpibPort.h"
#include "interfaces/PortLink.h"

class C_NI_IEEE488 : public CPortLink {
public:
    // A link on an open port; the link's time-out is the port's (rounded to its step).
    explicit C_NI_IEEE488(std::unique_ptr<CGpibPort> port);

    // Rounds up to the next step of the bus time-outs and stores the rounded value; 0 waits
    // without bound. A negative value changes nothing. Returns the previous value.
    int SetLongWait(int milliseconds) override;
    // A device clear (ibclr), and the received input dropped; nothing is asked.
    bool ClearBuffers(int* pError) override;
    int SerialPoll(int* status) override;
    int SetPollBeforeRead(int poll) override;
    int EnableRemote(bool enable) override;

    CGpibPort& Gpib() { return static_cast<CGpibPort&>(Port()); }
};
