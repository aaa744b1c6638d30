// C_NI_IEEE488: a controller on an IEEE-488 (GPIB) bus, through the GPIB driver library
// (loaded at run time, once per process). A polled link in the caller's thread: a write is one
// ibwrt, a read one ibrd transfer that becomes one answer line; with poll before read the
// device is serially polled until it has a message available.
#pragma once
#include "interfaces/Interface.h"

class C_NI_IEEE488 : public CInterface {
public:
    // Sends interface clear and configures the board; on failure GetPortError tells why
    // (-33 when the driver library cannot be used).
    explicit C_NI_IEEE488(int board);
    ~C_NI_IEEE488() override;

    // Loads the driver library (once per process); false when it or one of its functions is
    // missing. Also the availability probe of the GPIB type.
    static bool LoadNIGPIBDLL();

    // Opens device (primary address) on the board. timeoutMs goes through the step table.
    virtual bool OpenDevice(int device, int timeoutMs, int eosChar, bool eoiLineUsed, bool terminateRead,
                            bool eoiOnEos, bool pollBeforeRead);
    // Logs text with the explanation of the thread's error number and sets the matching code.
    virtual void ReportGPIBError(const char* text);
    // Addresses 1 to 30 of board that have a listener, at most maxCount of them; the count
    // found, or a negative error code.
    virtual int FindGPIBListeners(int board, int* addresses, int maxCount);

    bool GetConnectParameters(InterfaceParameterRecord& record) override;
    int GetInterfaceType() override { return IF_TYPE_GPIB; }
    bool ReceiveString(char* buffer, bool wait) override;
    // Rounds up to the next step of the bus time-outs and stores the rounded value; 0 waits
    // without bound. A negative value changes nothing. Returns the previous value.
    int SetLongWait(int milliseconds) override;
    bool ClearBuffers(int* pError) override;
    bool IsConnected() override;
    int GetDescription(char* buffer, int size) override;
    int SerialPoll(int* status) override;
    int SetPollBeforeRead(int poll) override;
    int EnableRemote(bool enable) override;
    void CloseInterface() override;

    // The step for a time-out: the rounded milliseconds and the code given to ibtmo.
    struct TimeoutStep {
        int milliseconds;
        int code;
    };
    static TimeoutStep RoundTimeout(int milliseconds);
    // The library code of a driver error number and its explanation.
    static int ErrorCode(int iberr);
    static const char* ErrorExplanation(int iberr);

protected:
    bool PortWrite(const unsigned char* data, int count) override;
    bool PortRead(int timeoutMs) override;
    bool PortUsable() override;

private:
    // The thread status after the last driver call has its error bit set.
    static bool Failed();
    void CloseDevice();

    int m_Board = 0;
    std::atomic<int> m_Device{-1};   // descriptor from ibdev
    int m_Address = 0;
    int m_EosChar = '\n';
    bool m_bEoiLineUsed = true;
    bool m_bTerminateRead = true;
    bool m_bEoiOnEos = false;
    std::atomic<bool> m_bPollBeforeRead{true};
    bool m_bInterfaceCleared = false;
    // A transfer filled the buffer without its end: the rest of that answer line is dropped.
    bool m_bDiscardingTransfer = false;
};
