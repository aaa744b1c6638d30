// CInterface: the contract every link to a controller fulfils (send a line, a character
// or bytes; receive one answer line or bytes with a time-out; clear; close), and the
// machinery the stream links share: line assembly, the FIFO of complete lines, the
// binary FIFO, the write hand-over to a communication thread, notification and the
// daisy-chain lock and routing.
//
// Every wait of a link ends at its deadline (or its wake-up), never at a signal: a system
// call interrupted (EINTR) while time is left is resumed for the time that is left. Programs
// with timers, profilers or language runtimes send signals all the time.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Event.h"

// Interface type codes (also the bits of the availability mask).
enum InterfaceType : int {
    IF_TYPE_RS232 = 1,
    IF_TYPE_GPIB = 2,
    IF_TYPE_FTDIUSB = 4,
    IF_TYPE_TCPIP = 8,
    IF_TYPE_PCI = 16,
    IF_TYPE_DAISYCHAIN = 32,
    IF_TYPE_USBIO = 128,
    IF_TYPE_PCI_SPI = 512,
};

constexpr int IF_MAX_NUMBER_OF_BYTES = 2048;   // line buffer and binary FIFO
constexpr int IF_DEFAULT_TIMEOUT_MS = 10000;

// "VER006": how to open an interface again with the same settings. Fixed layout.
struct InterfaceParameterRecord {
    char version[8] = "VER006";
    // RS-232
    int32_t rsPort = 1;
    int32_t rsBaudRate = 57600;
    int32_t rsParity = 0;
    int32_t rsDataBits = 8;
    int32_t rsStopBits = 0;
    char rsHandshake[24] = "none";
    // GPIB
    int32_t gpibBoard = 0;
    int32_t gpibDevice = 4;
    char gpibLibrary[24] = "NI";
    int32_t gpibOptions[5] = {1, 1, 0, 10, 1};
    // interface type name
    char typeName[24] = "RS232";
    int32_t timeoutMs = IF_DEFAULT_TIMEOUT_MS;
    // version 2: USB
    char usbDescription[65] = "";
    char usbSerialNumber[9] = "";
    char usbText2[65] = "";
    int32_t usbFlag = 1;
    int32_t usbBaudRate = 115200;
    int32_t usbParity = 0;
    int32_t usbDataBits = 8;
    int32_t usbStopBits = 0;
    char usbHandshake[24] = "none";
    // version 3: TCP/IP
    char tcpHost[256] = "";
    uint16_t tcpPort = 50000;
    char tcpDescription[65] = "";
    int32_t tcpValue = 1;
    // version 4: daisy-chain link
    int32_t dcLinkInterfaceId = -1;
    int32_t dcDeviceNumber = -1;
    // version 5
    char text5a[256] = "";
    char text5b[256] = "";
    // version 6: PCI card
    int32_t pci[10] = {1, 0, 0x31000000, 50, 4, 2, 0, 1, 0, 0};
};

class CObservable;

class CObserver {
public:
    CObserver() = default;
    CObserver(const CObserver&) = delete;
    CObserver& operator=(const CObserver&) = delete;
    virtual void Observe(CObservable* observable, int userValue);
    virtual void StopObserving(CObservable* observable);
    virtual ~CObserver();
    // event 1: the observable (an interface) closed.
    virtual void Update(CObservable* observable, int userValue, int event) = 0;
    virtual void ObservableGone(CObservable* observable);

private:
    friend class CObservable;
    std::mutex m_mutex;
    std::vector<CObservable*> m_observables;
};

class CObservable {
public:
    CObservable() = default;
    CObservable(const CObservable&) = delete;
    CObservable& operator=(const CObservable&) = delete;
    virtual void AddObserver(CObserver* observer, int userValue);
    virtual void RemoveObserver(CObserver* observer);
    virtual ~CObservable();
    virtual void CallObservers(int event);
    virtual void RemoveAllObservers();
    virtual bool HasObservers();
    virtual void Hold();
    virtual void Release();

private:
    struct Entry {
        CObserver* observer;
        int userValue;
        bool removed;
    };
    std::recursive_mutex m_mutex;
    std::vector<Entry> m_entries;
    int m_delivering = 0;
    bool m_held = false;
    std::set<int> m_heldEvents;
};

using InterfaceCallback = void (*)(int interfaceId, int userValue);

class CInterface : public CObservable {
public:
    CInterface();
    ~CInterface() override;

    // ---- the contract ----
    virtual bool GetConnectParameters(InterfaceParameterRecord& record) = 0;
    virtual int GetInterfaceType() = 0;
    virtual bool SendEchoedBinData(const unsigned char* data, int length, int flags);
    virtual bool SendString(const char* s);
    // buffer must hold IF_MAX_NUMBER_OF_BYTES bytes
    virtual bool ReceiveString(char* buffer, bool wait);
    virtual bool OnReceiveTimeout();
    virtual bool ReceiveBinData(unsigned char* buffer, int count);
    virtual bool SendBinData(const unsigned char* data, int count);
    virtual bool SendChar(char c);
    virtual int SetLongWait(int milliseconds);   // returns the previous time-out
    virtual int GetLongWait();
    virtual bool SetHandshake(const char* name);
    virtual bool ClearBuffers(int* pError) = 0;
    virtual bool IsConnected() = 0;
    virtual int GetDescription(char* buffer, int size) = 0;
    virtual int SerialPoll(int* status);
    virtual int ReceiveBinDataCode(unsigned char* buffer, int count);
    virtual int SendStringReadLine(const char* command, char* buffer, int size);
    virtual int SendCharCode(char c);
    virtual int SendCharReadLine(char c, char* buffer, int size);
    virtual int SendCharReadInt(char c, int* value);
    virtual int SendStringCode(const char* s);
    virtual int SendBinDataCode(const unsigned char* data, int count);
    // 0: last line of an answer; -8: delivered, more lines follow; else the error code.
    virtual int readLine(char* buffer, int size);
    // Bulk form of readLine for long answers: waits for one line as readLine does, then takes
    // the lines assembled already in one go. Each goes to sink as readLine would deliver it
    // (text, more lines follow); after the last line of the answer, or when sink returns false,
    // the lines behind stay in the FIFO and done is set. 0, or the error code of the read.
    using LineSink = std::function<bool(std::string_view text, bool more)>;
    int ReadLineBatch(const LineSink& sink, bool& done);
    virtual int getNrBytesInBinaryFIFO(bool sleepIfEmpty);
    virtual int getNrMessagesInFIFO(bool sleepIfEmpty);
    virtual int getLengthOfNextMessageInFIFO();
    virtual void SetBinaryMode(int mode);
    virtual int SetPollBeforeRead(int poll);
    virtual void SetID(int id);
    virtual bool ReadWithTimeout(int milliseconds, bool countTimeouts);
    // Writes between BeginWriteBatch and EndWriteBatch may be kept back and go out together:
    // at the latest before the next read of an answer, or at EndWriteBatch (false when that
    // final write fails). A set command and the error query behind it then leave in one
    // packet. Links that send every write at once ignore the batch.
    virtual void BeginWriteBatch() {}
    virtual bool EndWriteBatch() { return true; }
    virtual int ScanDaisyChain(int* count, char* list, int size);
    virtual bool AddDaisyChainDevice(CInterface* device);
    virtual bool RemoveDaisyChainDevice(CInterface* device);
    virtual bool TryLockDaisyChain();
    virtual void UnlockDaisyChain();
    virtual bool IsDaisyChainLocked();
    virtual bool EnableReconnect(bool enable);         // returns the previous value
    virtual int SetNrTimeoutsBeforeClose(int count);   // returns the previous value
    virtual int EnableRemote(bool enable);
    virtual void* GetHandle();
    virtual void CloseInterface();
    // One attempt to open the link again where it was (after the controller rebooted):
    // true with a link that is open and cleared. Links that cannot reopen say false.
    virtual bool Reopen() { return false; }
    // Ends the read that waits now, and every later one, at once (with an error): for a
    // close that must not wait for a reader blocked on a controller that stopped sending,
    // whatever the time-out. Nothing can be read afterwards.
    virtual void AbortReads();
    virtual bool IsDaisyChainDevice();
    virtual void SetDaisyChainMode(bool on);

    // ---- non-virtual services ----
    bool TrimEndOfMsg(bool trim);
    bool CheckForMultilineMessages(bool check);
    bool SetTermination(const char* termination);      // null = none
    bool SetEndOfMessage(const char* endOfMessage);    // null = none
    int RegisterWindowMessage(void* window, unsigned message, unsigned wParam, unsigned lParam);
    int UnregisterWindowMessage();
    int RegisterEvent(const char* name);
    int UnregisterEvent();
    int RegisterCallback(InterfaceCallback callback, int userValue);
    int UnregisterCallback();
    int EnableNotification(bool enable, int binaryThreshold);
    bool IsNotificationEnabled();
    bool AddNewByte(unsigned char b, bool* lineComplete);
    // The same for a block of received bytes under one lock; false (with the error of the
    // first failing byte) when any byte failed. lineComplete: a line or binary byte was added.
    bool AddNewBytes(const unsigned char* data, int count, bool* lineComplete);
    void ClearFIFOs();

    int GetID() const { return m_ID; }
    int GetPortError() const { return m_PortError; }
    int GetDaisyDeviceNumber() const { return m_DaisyDeviceNumber; }
    // The window message recorded by RegisterWindowMessage (never posted on this platform).
    bool HasWindowMessageRegistration() const { return m_hWindow != nullptr; }
    int GetInstanceNumber() const { return m_InstanceNumber; }
    bool IsClosing() const { return m_bCloseInProgress; }
    void SetDeleteWhenClosed() { m_bDeleteWhenClosed = true; }
    void SetNotifyObserversOnClose(bool on) { m_bNotifyObserversOnClose = on; }

    static const char* TypeName(int typeCode);

protected:
    // The close sequence for subclasses: BeginClose (false when closed or closing already),
    // close the port, then FinishClose (collection, chain devices, observers, deferred delete).
    bool BeginClose();
    void FinishClose();
    bool SetText(std::string& target, const char* text);   // under the lock; -32 when memory is short
    // The answer to "ERR?" after the clearing "XXX": a number other than 2 goes to *pError.
    static void StoreClearingError(const char* answer, int* pError);
    // Called by ClearFIFOs: a link that buffers input outside the FIFOs (a socket) drops what
    // has already arrived there too, so that a late answer never feeds a later command.
    virtual void DiscardPendingInput() {}
    void addMessageToStringFIFO(int* nLinesAdded);
    void addMessageToBinaryDataFIFO(unsigned char b);
    bool addDaisyChainMessage(const std::string& line);
    void Notify();
    // Under the lock: moves the oldest line into buffer (2048 bytes); false when none.
    bool TakeLineFromFIFO(char* buffer, const char* logText);
    // Takes n bytes from the binary FIFO when they are there (lock held by the caller).
    bool TakeBinaryBytes(unsigned char* buffer, int n);
    // Adds one byte to the line assembler / binary FIFO; the lock is held by the caller.
    bool AddNewByteLocked(unsigned char b, bool* lineComplete, int* nLinesAdded, bool* notifyBinary);
    void NotifyAfterAdd(int nLinesAdded, bool notifyBinary);

    // Write hand-over, communication-thread side: waits up to timeoutMs for a write request
    // and copies the data to send; then the thread writes it and calls FinishWrite.
    bool WaitForWriteRequest(int timeoutMs, std::vector<unsigned char>& data);
    void FinishWrite(int error);
    // Caller side of the hand-over: one writer at a time; -7 when the thread does not finish.
    bool HandOverWrite(const unsigned char* data, int count, const char* timeoutLog);

    std::atomic<int> m_PortError{0};
    std::atomic<bool> m_bCloseInProgress{false};
    std::atomic<bool> m_bClosed{false};   // a finished close: later closes return at once
    std::atomic<bool> m_bDeleteWhenClosed{false};
    std::atomic<bool> m_bReadsAborted{false};
    bool m_bNotifyObserversOnClose = true;
    bool m_bDaisyChainLocked = false;
    int m_BinaryMode = 0;

    // notification target
    void* m_hWindow = nullptr;
    unsigned m_WindowMessage = 0, m_wParam = 0, m_lParam = 0;
    bool m_bEventRegistered = false;
    std::shared_ptr<qx::platform::Event> m_pNamedEvent;
    InterfaceCallback m_Callback = nullptr;
    int m_CallbackUserValue = 0;
    std::atomic<bool> m_bNotificationEnabled{false};
    int m_NotificationThreshold = 0;
    std::mutex m_NotifyMutex;   // guards the notification target

    unsigned char m_BinaryFIFO[IF_MAX_NUMBER_OF_BYTES] = {};
    int m_nBinaryBytes = 0;
    int m_nBinaryBytesExpected = 0;
    std::deque<std::string> m_StringFIFO;
    char m_LineBuffer[IF_MAX_NUMBER_OF_BYTES] = {};
    int m_nLineLength = 0;
    // After an over-long line the rest of it is dropped up to its end of message, so that
    // its tail never reaches the FIFO as an answer line of its own.
    bool m_bDiscardingLine = false;
    std::string m_DiscardTail;

    std::recursive_mutex m_Lock;   // FIFOs, line buffer, chain lock flag, device list

    std::mutex m_SendMutex;    // one writer at a time through the hand-over
    std::mutex m_WriteMutex;   // guards m_pDataToSend / m_nBytesToSend
    const unsigned char* m_pDataToSend = nullptr;
    int m_nBytesToSend = 0;
    qx::platform::Event m_WriteRequested{false};
    qx::platform::Event m_hFinishedWriteEvent{false};
    qx::platform::Event m_EventReceive{true};

    std::atomic<int> m_Timeout{IF_DEFAULT_TIMEOUT_MS};
    std::string m_Termination = "\n";
    std::string m_EndOfMessage = "\n";
    bool m_bTrimEndOfMsg = false;
    bool m_bCheckMultiline = true;
    std::atomic<bool> m_bReconnectEnabled{false};
    std::atomic<int> m_NrTimeoutsBeforeClose{0};

    std::atomic<int> m_ID{-1};
    int m_InstanceNumber = 0;

    std::vector<CInterface*> m_DaisyChainDevices;
    bool m_bDestroying = false;
    bool m_bDaisyChainMode = false;
    int m_DaisyDeviceForNextLine = -1;
    int m_DaisyDeviceNumber = -1;   // for CDaisyChainDevice: its number on the chain
};

// Interfaces by ID, process-wide; IDs are never reused.
class CInterfaceCollection {
public:
    static CInterfaceCollection& Instance();
    int AddInterface(CInterface* iface);
    CInterface* Lookup(int id);
    bool IsValid(int id);
    void Remove(int id);
    void Delete(int id);
    void DeleteAll();
    int GetNrOpenDevices();

private:
    std::mutex m_mutex;
    std::vector<CInterface*> m_interfaces;
};

// Process-wide settings of the interface layer.
bool UseTCPNODELAY(bool use);          // returns the previous value
bool GetUseTCPNODELAY();
int SetInterfaceTypeMask(int mask);    // returns the previous mask
int GetInterfaceTypeMask();

// Availability of an interface type: its bit in the mask and its probe (computed once and
// cached; clearing the bit clears the cached answer). TCP/IP needs no probe; the other
// link modules register theirs. A type without probe is not available.
using InterfaceAvailabilityProbe = bool (*)();
void SetInterfaceAvailabilityProbe(int typeCode, InterfaceAvailabilityProbe probe);
bool IsInterfaceTypeAvailable(int typeCode);

// Events by name inside this process (the stand-in for named system events): opening a
// name that is not there creates it. Null or empty names give null.
std::shared_ptr<qx::platform::Event> OpenNamedEvent(const char* name);
