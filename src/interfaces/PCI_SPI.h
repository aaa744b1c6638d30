// QX_PCI_SPI: a controller card on the PCI bus, through the card library (loaded at run time,
// once per process; prototypes in PciSpiDriver.h). The card takes whole commands and returns
// whole answers; a polled link in the caller's thread that splits answers into lines.
#pragma once
#include <string>

#include "interfaces/Interface.h"
#include "interfaces/PciSpiDriver.h"

class QX_PCI_SPI : public CInterface {
public:
    // Connects to the card; on failure GetPortError tells why (-33: no card library).
    explicit QX_PCI_SPI(const SPI_CardSettings& settings);
    ~QX_PCI_SPI() override;

    // Loads the card library (once per process); false when it or one of its functions is
    // missing. Also the availability probe of the PCI/SPI type.
    static bool LoadDLL();
    // The cards as a device list (descriptions, " \n" between them, "\n" at the end); the
    // number of cards, or a negative error code (-5: the list does not fit).
    static int EnumerateDevices(char* buffer, int size);
    // The settings of the parameter record's PCI group (version, then the settings in order).
    static SPI_CardSettings SettingsFromRecord(const InterfaceParameterRecord& record);

    bool GetConnectParameters(InterfaceParameterRecord& record) override;
    int GetInterfaceType() override { return IF_TYPE_PCI_SPI; }
    bool ClearBuffers(int* pError) override;
    bool IsConnected() override;
    int GetDescription(char* buffer, int size) override;
    void CloseInterface() override;

protected:
    bool PortWrite(const unsigned char* data, int count) override;
    bool PortRead(int timeoutMs) override;
    bool PortUsable() override;
    void DiscardPendingInput() override;

private:
    void CloseConnection();
    // The size of the answer waiting; a card that cannot tell it is closed (-4).
    bool AnswerSize(int& size);
    // Splits a piece of an answer into lines; a line may span pieces.
    bool QueueAnswer(const char* text, int length);

    SPI_CardSettings m_Settings{};
    std::atomic<int> m_Connection{-1};
    std::string m_CardDescription;
    std::string m_Partial;          // the start of a line whose end has not come yet
    bool m_bDroppingLine = false;   // the rest of an over-long line is dropped up to its end
};
