// Interface operations keyed by interface ID, for the connection code. An unknown ID gives
// -4; the connect functions return the new ID, or -1 (the reason in *pError when given).
// A link opened here lives until CInterfaceCollection::Delete of its ID.
#pragma once
#include "interfaces/Interface.h"

int readDevice(int id, const char* command, char* buffer, int size);
int IFwriteDevice(int id, const char* text);
int IFwriteDevice(int id, const unsigned char* data, int count);
int IFgetDescription(int id, char* buffer, int size);
int IFclearComm(int id);
int IFgetNrBytesInBinaryFIFO(int id);
int IFgetNrLines(int id);
int IFsetTimeout(int id, int milliseconds);
int IFgetTimeout(int id);   // the time-out in ms
int IFregisterWindowMessage(int id, void* window, unsigned message, unsigned wParam, unsigned lParam);
int IFunregisterWindowMessage(int id);
int IFregisterEvent(int id, const char* name);
int IFunregisterEvent(int id);
int IFregisterCallBack(int id, InterfaceCallback callback, int userValue);
int IFunregisterCallBack(int id);
int IFenableNotification(int id, bool enable, int binaryThreshold);
int IFisNotificationEnabled(int id);   // 1 or 0
int IFsendEchoedBinData(int id, const unsigned char* data, int length, int flags);

int connect_rs232(int port, int baudRate, int* pError = nullptr);
int connect_tcp_ip(const char* host, int port, int* pError = nullptr);
int IFconnectTCPIPByDescription(const char* description, int* pError = nullptr);
int connect_ni_gpib(int board, int device, int* pError = nullptr);
int connect_str(const InterfaceParameterRecord* record, int* pError = nullptr);
// A controller behind a USB-serial converter of the D2XX driver library, at baudRate (8 data
// bits, no parity, one stop bit, no handshake): by its decimal serial number, by the
// converter's description, or by both (the one device with that description and serial
// number, for look-alike controllers).
int IFconnectRS_FTDIUSBbySerNumber(const char* serialNumber, int baudRate, int* pError = nullptr);
int IFconnectRS_FTDIUSBbyDescription(const char* description, int baudRate, int* pError = nullptr);
int IFconnectRS_FTDIUSBbyDescriptionSN(const char* description, const char* serialNumber, int baudRate,
                                       int* pError = nullptr);
// Device deviceNumber (1 to 254) of the daisy chain on the open link linkId; the link routes
// answers to its devices from then on. A number that is open on the link already: -1 (-52).
int IFconnectDaisyChainDevice(int linkId, int deviceNumber, int* pError = nullptr);
// A controller with its own USB interface, by its description.
int IFconnectUSBIODescription(const char* description, int* pError = nullptr);
// Entries "<description> SN <serial>" of the attached USB devices with their own interface
// whose description contains filter (null: all), joined by "\n": their count, -5 when the
// text does not fit into size bytes, -1 when USB cannot be used.
int IFenumerateUSBIODevices(char* buffer, int size, const char* filter = nullptr);
