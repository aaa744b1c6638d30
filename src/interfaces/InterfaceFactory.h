// Opening interfaces: each function returns an open interface already entered in the
// collection (which only refers to it: the caller owns it), or null with *pError set.
#pragma once
#include <memory>

#include "interfaces/Interface.h"
#include "interfaces/Port.h"
#include "interfaces/RS232.h"

class CInterfaceFactory {
public:
    // connectTimeoutMs -1: the default of 10000 ms.
    static std::shared_ptr<CInterface> OpenNewTCPIP(const char* host, int port, int connectTimeoutMs, int* pError);
    // The bracketed "(host:port)" of a description, as discovery writes it.
    static std::shared_ptr<CInterface> OpenNewTCPIPByDescription(const char* description, int* pError);
    // A serial link of the variant settings.threaded asks for. Open failures: -30,
    // -60, -52, -6, -31 (Init), -11 when RS-232 is masked off.
    static std::shared_ptr<CInterface> OpenNewRS232(const RS232Settings& settings, bool clearControllerError, int* pError);
    // Port and rate alone: no parity, 8 data bits, one stop bit, handshake "XONXOFF".
    static std::shared_ptr<CInterface> OpenNewRS232(int port, int baudRate, int* pError);
    // A device on a GPIB board with the record's GPIB options and time-out (record.gpib*,
    // record.timeoutMs). -33 when the driver library cannot be used.
    static std::shared_ptr<CInterface> OpenNewGPIB(const InterfaceParameterRecord& record, int* pError);
    // A PCI/SPI card with the settings of the record's PCI group (version 6).
    static std::shared_ptr<CInterface> OpenNewPCISPI(const InterfaceParameterRecord& record, int* pError);
    // A USB link through the D2XX driver library: by description or by decimal serial number
    // (flags as CFTDIUSB), or, with lookup, by a description found in the list of devices.
    // settings null: the device keeps its configuration. -34 when the library cannot be used.
    static std::shared_ptr<CInterface> OpenNewFTDIUSB(const char* text, int flags, const RS232Settings* settings, int* pError);
    static std::shared_ptr<CInterface> OpenNewFTDIUSBByLookup(const char* description, const RS232Settings* settings, int* pError);
    // The one device that has both the description and the serial number (decimal, or the
    // converter's own string), opened by its serial number: -4 when none has both. With one of
    // them null or empty, by the other alone.
    static std::shared_ptr<CInterface> OpenNewFTDIUSBByDescriptionSN(const char* description, const char* serialNumber,
                                                                     const RS232Settings* settings, int* pError);
    // A USB device with its own interface (QX_USBIO), by serial number or else by description:
    // -4 when none is attached, -52 when another process has it.
    static std::shared_ptr<CInterface> OpenNewUSBIO(const char* description, const char* serialNumber, int* pError);
    // Device deviceNumber (1 to 254, else -1015) of the daisy chain on link (null: -4; a chain
    // device: -11). The link from then on routes answer lines to its devices by their sender.
    static std::shared_ptr<CInterface> OpenNewDaisyChainDevice(const std::shared_ptr<CInterface>& link, int deviceNumber,
                                                               int* pError);
    // The records of a GPIB device (the GPIB options' defaults: LF ends a read, EOI on writes,
    // poll before read) and of a PCI/SPI card with the default card settings.
    static InterfaceParameterRecord GpibRecord(int board, int device);
    static InterfaceParameterRecord PciSpiRecord(int cardNumber);
    // A link on a port (interfaces/Port.h), opened here: the link for a kind of device that is
    // nothing but a port. name: the class name in its log lines; typeCode: its InterfaceType.
    static std::shared_ptr<CInterface> OpenOnPort(std::unique_ptr<LinkPort> port, int typeCode, const char* name,
                                                  int* pError);
    // From a parameter record (GetConnectParameters); types not built here give -11.
    static std::shared_ptr<CInterface> OpenNew(const InterfaceParameterRecord& record, int* pError);

    // The version of a record: 1 when its text does not begin with "VER", else the number after it.
    static int RecordVersion(const InterfaceParameterRecord& record);
    // Reads a record of any version 1 to 6 from size bytes: the groups its version has are
    // taken, the later ones keep their defaults. Too few bytes for its version: false.
    static bool ReadRecord(const void* data, size_t size, InterfaceParameterRecord& record);
};
