// The GPIB port: a device on an IEEE-488 bus, through the GPIB driver library (loaded at run
// time, once per process; its calls in GpibDriver.h). A write is one ibwrt; a read, with poll
// before read, polls the device until it has a message available (MAV), then takes one
// transfer, which ends at the end-of-string character. The port cannot be woken: its reader
// waits in short slices.
#pragma once
#include <atomic>

#include "interfaces/Port.h"

struct GpibSettings {
    int board = 0;
    int device = 4;   // primary address
    int timeoutMs = 10000;   // rounded up to the bus steps
    int eosChar = '\n';
    bool eoiLineUsed = true;
    bool terminateRead = true;
    bool eoiOnEos = false;
    bool pollBeforeRead = true;
};

class CGpibPort : public LinkPort {
public:
    explicit CGpibPort(const GpibSettings& settings) : m_Settings(settings), m_bPollBeforeRead(settings.pollBeforeRead) {}
    ~CGpibPort() override { Close(); }
    // The settings of a parameter record's GPIB group and time-out.
    static GpibSettings SettingsFromRecord(const InterfaceParameterRecord& record);

    // Loads the driver library (once per process); false when it or one of its functions is
    // missing. Also the availability probe of the GPIB type.
    static bool LoadNIGPIBDLL();

    // Interface clear and the board's configuration, then the device with the settings'
    // time-out, end-of-string mode and a device clear; 0, or the driver error's code (-33 when
    // the library cannot be used).
    int Open() override;
    // Gives the device descriptor back (ibonl). A read polling the device ends at its next look.
    void Close() override;
    int Write(const unsigned char* data, int count, int timeoutMs) override;
    int Read(int timeoutMs, const InputSink& sink) override;
    bool Wake() override { return false; }
    int Usable() override;
    int Describe(char* buffer, int size) override;
    bool ReopenParameters(InterfaceParameterRecord& record) override;

    // What a GPIB link does beyond the slots: the bus time-out (rounded up to the next step:
    // 0, or the failure code; rounded: the milliseconds now in force), a device clear, the
    // serial poll, remote enable, and poll before read.
    int SetTimeout(int milliseconds, int& rounded);
    int TimeoutMs() const { return m_Settings.timeoutMs; }
    int ClearDevice();
    int SerialPoll(int* status);
    int EnableRemote(bool enable);
    void SetPollBeforeRead(bool poll) { m_bPollBeforeRead = poll; }
    // Addresses 1 to 30 of board that have a listener, at most maxCount of them; the count
    // found, or a negative error code.
    int FindGPIBListeners(int board, int* addresses, int maxCount);

    // The step for a time-out: the rounded milliseconds and the code given to ibtmo.
    struct TimeoutStep {
        int milliseconds;
        int code;
    };
    static TimeoutStep RoundTimeout(int milliseconds);
    // The library code of a driver error number and its explanation.
    static int ErrorCode(int iberr);
    static const char* ErrorExplanation(int iberr);

private:
    // The thread status after the last driver call has its error bit set.
    static bool Failed();
    // Logs text with the explanation of the thread's error number; the matching code.
    int ReportGPIBError(const char* text);
    int OpenDevice();

    GpibSettings m_Settings;
    std::atomic<int> m_Device{-1};   // descriptor from ibdev
    std::atomic<bool> m_bPollBeforeRead{true};
};
