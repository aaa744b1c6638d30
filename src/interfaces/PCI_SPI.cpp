/*
 * Fits CPortLink to the card: each command is written alone, and clearing drops the received and
 * card-held input without sending any probe command.
 */
#include "interfaces/PCI_SPI.h"

#include "logging/QXLogger.h"

// The card takes one command per call.
QX_PCI_SPI::QX_PCI_SPI(std::unique_ptr<CPciSpiPort> port)
    : CPortLink(std::move(port), IF_TYPE_PCI_SPI, "QX_PCI_SPI", /*batchWrites=*/false) {}

bool QX_PCI_SPI::ClearBuffers(int*) {
    QXLOG_DEBUG("QX_PCI_SPI::ClearBuffers()");
    m_PortError = 0;
    if (!PortUsable()) return false;
    ClearFIFOs();
    return true;
}

void QX_PCI_SPI::DiscardPendingInput() { Card().DiscardAnswers(); }
