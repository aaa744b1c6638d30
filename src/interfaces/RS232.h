// C_RS232: a controller on a serial line, over its port (CSerialLinePort). C_RS232NoThread,
// the default, reads in the caller's thread; C_RS232SyncCom runs a communication thread that
// takes the write hand-over (a daisy-chain link needs it). The link adds the device-change
// watch and the close of a line whose far end has hung up.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "interfaces/Interface.h"
#include "interfaces/LinkReconnect.h"
#include "interfaces/SerialLinePort.h"

// The device-change watcher's other-events observable (it sees removals too): every open
// C_RS232 observes it and closes itself when its port has gone.
CObservable& SerialPortChanges();

class C_RS232 : public CInterface, public CObserver {
public:
    ~C_RS232() override;

    // Opens and configures the port; on failure GetPortError tells why (-30, -60, -52, -6, -31).
    // clearControllerError: "ERR?" twice at a short time-out, for an error left from earlier traffic.
    virtual bool Init(const RS232Settings& settings, bool clearControllerError);

    bool GetConnectParameters(InterfaceParameterRecord& record) override;
    int GetInterfaceType() override { return IF_TYPE_RS232; }
    int SetLongWait(int milliseconds) override;
    bool SetHandshake(const char* name) override;
    bool ClearBuffers(int* pError) override;
    // False once closed; a link whose far end has hung up closes here (see CloseIfHungUp).
    bool IsConnected() override;
    int GetDescription(char* buffer, int size) override;
    int SerialPoll(int* status) override;
    void* GetHandle() override;
    void CloseInterface() override;

    // With reconnect on (the polled link), a port that has gone is opened again by its path
    // every second instead of closing the link (LinkReconnect.h); off also ends a run.
    bool EnableReconnect(bool enable) override;
    bool IsReconnecting() override { return m_pReconnect && m_pReconnect->Running(); }

    // Device change: closes the interface when its port has gone.
    void Update(CObservable* observable, int userValue, int event) override;

    // The device of a COM number: env QX_COM<n>, else a device the enumeration numbered n,
    // else /dev/ttyS<n-1>.
    static std::string DevicePathOfPort(int port);

    // Ports as "COMn", or with friendlyNames "<vendor> <model> (COMn)" where udev knows the
    // device. The first result is kept: later calls return it. -1 when udev cannot be asked.
    static int EnumerateCOMPorts(std::vector<std::string>& list, bool friendlyNames);
    static void ForgetCOMPortEnumeration();   // the next enumeration asks udev again
    // 12 for "... (COM12)", 3 for "COM3", -1 without COM and digits.
    static int GetCOMPortNumber(const char* name);
    // "COM12" from "... (COM12)" or "COM12"; empty when neither matches.
    static std::string GetCOMPortName(const char* friendlyName);
    // Whether the port (a "COMn" name or a device path) can be opened; not strict: a port that
    // exists but is in use counts as present too.
    static bool check_port(const char* name, bool strict);
    static int get_nr_open_rsports();

protected:
    C_RS232() = default;
    bool PortUsable() override;   // -4 once the port is closed
    // Drops what has arrived at the port and was not read (input only).
    void DiscardPendingInput() override;
    // Wakes a read that waits now; later reads end at once.
    void AbortReads() override;
    void WakeReaders() override;
    // Writes the whole buffer within the time-out: 0, -7 or -2.
    int WriteToLine(const unsigned char* data, int count);
    // Waits up to timeoutMs (negative: no bound) for input or a wake-up, and hands what has
    // arrived to the line assembler: 0, -7 when nothing came, or the port's failure.
    int ReadFromLine(int timeoutMs);
    // A link whose far end has hung up closes as it does when udev reports its device
    // removed, which a machine without a udev daemon never does. Called in the threads of the
    // link's users (they hold it), never on the communication thread, which the close ends.
    void CloseIfHungUp();

    // The far end has gone: the port closes and a reconnect run starts where it may;
    // false when the link must close instead.
    bool LosePortForReconnect(int error);
    bool ReopenPort();   // one attempt of the run: the same path and line settings
    void ClosePortOnly();

    CSerialLinePort m_Line;
    std::unique_ptr<CLinkReconnect> m_pReconnect;
};

// Polls the port in the caller's thread (the default).
class C_RS232NoThread : public C_RS232 {
public:
    C_RS232NoThread();
    bool Init(const RS232Settings& settings, bool clearControllerError) override;

protected:
    bool PortWrite(const unsigned char* data, int count) override;
    bool PortRead(int timeoutMs) override;
};

// A communication thread owns the port; writes are handed over to it and wake it.
class C_RS232SyncCom : public C_RS232 {
public:
    C_RS232SyncCom();
    ~C_RS232SyncCom() override;
    bool Init(const RS232Settings& settings, bool clearControllerError) override;

protected:
    // The hand-over and the wait for the thread's input, closing a link that has hung up.
    bool PortWrite(const unsigned char* data, int count) override;
    bool PortRead(int timeoutMs) override;
    int ThreadPortWrite(const unsigned char* data, int count) override;
    int ThreadPortWait(int timeoutMs) override;
    void WakeCommThread() override;
};
