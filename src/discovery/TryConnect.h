// Connection attempts in a background thread: the caller starts one, asks whether it still
// runs and which controller it produced, or cancels it. The registry keeps the attempts and
// hands each the operation that turns an open interface into a controller, and the one that
// closes a controller again.
//
// A cancel while the attempt runs gives no controller: the link being tried is shut at once
// (its identification ends with a failure), no further try starts, and a controller made
// all the same is closed before the attempt counts as ended. An attempt that had ended keeps
// its controller. An attempt's thread is joined once it has ended, whether anybody asks
// about the attempt or not: each ending thread joins the one that ended before it, and the
// registry's CloseAll joins the last (JoinEndedThreads).
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/ConnectFailure.h"
#include "interfaces/Interface.h"

class TryConnectThread {
public:
    // Identification and controller object on an open interface: the controller ID, or -1
    // (the interface is then closed by this operation).
    using ConnectOperation = std::function<int(std::shared_ptr<CInterface>)>;
    // Closes the controller of that ID.
    using DiscardOperation = std::function<void(int controllerId)>;

    // connectTimeoutMs -1 (none set) becomes 7000 ms.
    TryConnectThread(ConnectOperation connect, int connectTimeoutMs, bool baudRateScan,
                     DiscardOperation discard = nullptr);
    virtual ~TryConnectThread();   // waits for the thread
    TryConnectThread(const TryConnectThread&) = delete;
    TryConnectThread& operator=(const TryConnectThread&) = delete;

    virtual void Start();
    virtual int IsConnecting();            // 1 until the attempt has ended
    virtual void Cancel(int flag);         // see above
    virtual int GetControllerID();         // the controller of an ended attempt; -1 while it runs or without
    // Why an ended attempt gave no controller (code 0: it gave one, or it still runs).
    qx::ConnectFailure Failure();

    // Joins the thread of the attempt that ended last (library unload, after every attempt ended).
    static void JoinEndedThreads();

    int ConnectTimeout() const { return m_ConnectTimeout; }
    bool BaudRateScan() const { return m_bBaudRateScan; }

protected:
    virtual void Run() = 0;
    bool Cancelled();
    void SetControllerID(int id);
    // The link a try is about to identify: a cancel shuts it from now on. false (the link is
    // closed here) when the attempt is cancelled already.
    bool BeginTry(const std::shared_ptr<CInterface>& link);

    const ConnectOperation m_Connect;
    const int m_ConnectTimeout;
    const bool m_bBaudRateScan;

private:
    void Body();
    void Discard(int controllerId);   // a controller of a cancelled attempt; -1: none

    const DiscardOperation m_Discard;
    int m_ControllerID = -1;
    qx::ConnectFailure m_Failure;         // under m_Lock, set when Run has returned
    int m_Cancel = 0;
    bool m_bEnded = false;                // Run has returned (under m_Lock)
    // Until the thread has handed itself over; changed under m_Lock, so that a cancel and the
    // attempt's end agree on who closes a controller of a cancelled attempt.
    std::weak_ptr<CInterface> m_Trying;   // under m_Lock
    std::mutex m_Lock;
    std::mutex m_JoinLock;   // starting the thread and handing it over
    std::thread m_Thread;
    std::atomic<bool> m_bRunning{false};
};

class TryConnectRS232Thread : public TryConnectThread {
public:
    // The rates of the scan, in the order they are tried.
    static constexpr int kScanRates[] = {9600, 14400, 19200, 38400, 57600, 115200};

    // device: a device path in place of the COM number (empty: use port).
    TryConnectRS232Thread(ConnectOperation connect, int connectTimeoutMs, bool baudRateScan, int port,
                          std::string device, int baudRate, int flag, DiscardOperation discard = nullptr);

protected:
    void Run() override;

private:
    // 1 connected, 0 no controller at this rate, -1 the port is missing or held: no further try.
    int TryRate(int baudRate);

    const int m_Port;
    const std::string m_Device;
    const int m_BaudRate;
    const int m_Flag;
};

class TryConnectUSBThread : public TryConnectThread {
public:
    // description: a USB description, serial number or list entry; baudRate < 0: none given.
    TryConnectUSBThread(ConnectOperation connect, int connectTimeoutMs, bool baudRateScan, std::string description,
                        int baudRate, DiscardOperation discard = nullptr);

protected:
    void Run() override;

private:
    const std::string m_Description;
    const int m_BaudRate;
};
