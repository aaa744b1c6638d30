// A link without a wire for the fuzz targets: bytes enter through the real line assembler
// (AddNewBytes), lines leave through the real readLine; nothing is ever sent.
#pragma once
#include <cstring>

#include "common/ErrorCodes.h"
#include "interfaces/Interface.h"

class FuzzInterface : public CInterface {
public:
    // A read that finds nothing waits 1 ms (0 would be no time limit).
    FuzzInterface() { SetLongWait(1); }
    bool GetConnectParameters(InterfaceParameterRecord&) override { return false; }
    int GetInterfaceType() override { return IF_TYPE_TCPIP; }
    bool SendString(const char*) override { return true; }
    bool SendChar(char) override { return true; }
    bool SendBinData(const unsigned char*, int) override { return true; }
    bool ClearBuffers(int*) override {
        ClearFIFOs();
        return true;
    }
    bool IsConnected() override { return true; }
    int GetDescription(char* buffer, int size) override {
        if (!buffer || size < 1) return qx::COM_BUFFER_OVERFLOW;
        buffer[0] = '\0';
        return 0;
    }
    void Feed(const unsigned char* data, int count) { AddNewBytes(data, count, nullptr); }
};
