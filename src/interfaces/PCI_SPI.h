// QX_PCI_SPI: a controller card on the PCI bus. The link is its port (CPciSpiPort,
// PciSpiPort.h) on the engine; this class adds only what is no slot of a port: stale answers
// on the card are dropped with the received input, and a clearing asks nothing.
#pragma once
#include <memory>

#include "interfaces/PciSpiPort.h"
#include "interfaces/PortLink.h"

class QX_PCI_SPI : public CPortLink {
public:
    // A link on an open port.
    explicit QX_PCI_SPI(std::unique_ptr<CPciSpiPort> port);

    // Drops what was received and what the card holds; nothing is asked.
    bool ClearBuffers(int* pError) override;

protected:
    void DiscardPendingInput() override;

private:
    CPciSpiPort& Card() { return static_cast<CPciSpiPort&>(Port()); }
};
