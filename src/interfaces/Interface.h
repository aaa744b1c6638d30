// CInterface: the contract every link to a controller fulfils (send a line, a character
// or bytes; receive one answer line or bytes with a time-out; clear; close), and the
// machinery the stream links share: line assembly, the FIFO of complete lines, the
// binary FIFO, the write hand-over to a communication thread, notification and the
// daisy-chain lock and routing.
//
// Links are shared: the command layer of a controller, a chain record and the devices of a
// chain each hold one by std::shared_ptr, and the interface collection only refers to it
// (std::weak_ptr). A link never deletes itself; the close keeps it alive to its end.
//
// Every wait of a link ends at its deadline (or its wake-up), never at a signal: a system
// call interrupted (EINTR) while time is left is resumed for the time that is left. Programs
// with timers, profilers or language runtimes send signals all the time. A time-out of 0
// means no time limit, for the connect as for answers.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <optional>
#include <thread>
#include <vector>

#include "common/FunctionRef.h"
#include "common/Observable.h"
#include "interfaces/ChainRouter.h"
#include "interfaces/Exchange.h"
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

using InterfaceCallback = void (*)(int interfaceId, int userValue);

// ---- reconnect hook ----
// What a link that reconnects by itself tells the layer above it (a controller session).
// Never called under a lock of the link; each call is short except OnLinkBack.
class ReconnectObserver {
public:
    // OnLinkBack's answer: go on trying (the link was lost again, the check failed for now).
    static constexpr int kTryAgain = 1;
    virtual ~ReconnectObserver() = default;
    // The link broke and a reconnect starts (on the thread that found it broken).
    virtual void OnLinkLost(int error) = 0;
    // On the reconnect thread: the link is open with stale input dropped, other callers still
    // held off (-4); the reconnect thread's own exchanges go through. 0 puts the link into
    // service, kTryAgain closes it and tries again, a negative code closes it for good
    // (calls fail with that code) and ends the reconnect.
    virtual int OnLinkBack() = 0;
    // Callers are no longer held off.
    virtual void OnLinkInService() = 0;
    // After OnLinkBack < 0: the link is closed for good, and calls fail with that code from
    // now on (what the layer above tells its callers goes out here, not before).
    virtual void OnLinkRefused(int error) = 0;
    // The reconnect stopped without a link (switched off or closed; not after OnLinkBack < 0).
    virtual void OnReconnectEnded() = 0;
};

// How a link moves bytes, fixed by its constructor (SetPortTraits).
struct PortTraits {
    // Class name in the link's log lines ("%s::SendString() %i MSG_SEND").
    const char* name = "CInterface";
    // PortRead reads the port itself in the caller's thread (polled links). Else a
    // communication thread feeds the assembler and PortRead waits for it.
    bool polled = false;
    // Writes of a command frame may be held back and leave in one write (BeginWriteBatch).
    bool batchWrites = true;
};

class CInterface : public CObservable, public ChainClient, public std::enable_shared_from_this<CInterface> {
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
    // Bulk form of readLine, the exchange's read of an answer's lines: waits for one line as
    // readLine does, then takes the lines received already in one go. Each goes to sink as
    // readLine would deliver it (text, more lines follow); after the last line of the answer,
    // or when sink returns false, the lines behind stay and done is set. 0, or the error code
    // of the read. The lines are views of the received text, read in place (as blocks are,
    // see ReadAnswerBlocks); links whose lines do not pass the assembler as received text
    // (those listed there) hand over the lines of the FIFO. waitMs: the longest wait for a
    // line (kLinkWait: the link's time-out).
    using LineSink = qx::FunctionRef<bool(std::string_view text, bool more)>;
    static constexpr int kLinkWait = -2;
    int ReadLineBatch(const LineSink& sink, bool& done, int waitMs = kLinkWait);
    // Bulk form for answers of many lines (recorded data): waits for input as ReadLineBatch
    // does, then hands the received text of the answer to sink as it came, in blocks: whole
    // and partial lines, a line may straddle two blocks, every line ends with a line feed and
    // a blank before it announces more lines. done: the answer's last line has been handed
    // over, or sink returned false (it has used its block; what came behind stays as lines).
    // Bytes behind the answer's last line stay as lines. Links whose bytes do not pass the
    // line assembler as blocks (chain devices and a routing chain link, binary mode, another
    // end of message, traffic logging or notification on) hand over lines, one block per
    // batch, as ReadLineBatch reads them. 0, or the error code of the read.
    // Between the calls for one answer the link stays in block reading; a reader that gives up
    // on the answer before done (a failure of its own) ends it with EndAnswerBlocks, which
    // turns what has come since into lines again.
    using BlockSink = qx::FunctionRef<bool(std::string_view block)>;
    int ReadAnswerBlocks(const BlockSink& sink, bool& done);
    void EndAnswerBlocks();
    virtual int getNrBytesInBinaryFIFO(bool sleepIfEmpty);
    virtual int getNrMessagesInFIFO(bool sleepIfEmpty);
    virtual int getLengthOfNextMessageInFIFO();
    virtual void SetBinaryMode(int mode);
    virtual int SetPollBeforeRead(int poll);
    virtual void SetID(int id);
    // Reads until at least one line or binary byte was added (true) or milliseconds have
    // passed; a negative value allows one short poll. countTimeouts: made for a receive.
    virtual bool ReadWithTimeout(int milliseconds, bool countTimeouts);
    // Writes between BeginWriteBatch and EndWriteBatch may be kept back and go out together:
    // at the latest before the first read of an answer (which ends the batch), or at
    // EndWriteBatch (false when that
    // final write fails). A set command and the error query behind it then leave in one
    // packet. Only the calling thread's writes are kept back; links whose traits opt out
    // send every write at once.
    virtual void BeginWriteBatch();
    virtual bool EndWriteBatch();
    virtual int ScanDaisyChain(int* count, char* list, int size);
    // Devices register from their constructor and leave (RemoveDaisyChainDevice, under the
    // link's lock) before they go. The link's close closes the devices still registered
    // that are held by shared_ptr (a chain device always is), keeping each alive meanwhile.
    // A device number has one device at a time: a second one is refused (false) while the
    // first is registered, also when the first's controller was closed under a running command.
    virtual bool AddDaisyChainDevice(ChainClient* device);
    virtual bool RemoveDaisyChainDevice(ChainClient* device);
    // Routing in chain mode is the link's router's (CChainRouter: by the "0 <n>" prefix, and
    // the rest of an answer that announced more lines to the same device). A device stops
    // waiting for its answer with EndDaisyChainAnswer (its read's deadline, its clearing).
    void EndDaisyChainAnswer(int deviceNumber);
    // ChainClient: a link registered as a chain device is handed its lines here (its own FIFO,
    // under its own lock); it keeps itself alive for the close of its link.
    int ChainDeviceNumber() const override { return m_DaisyDeviceNumber; }
    void DeliverChainLine(std::string_view line) override;
    std::shared_ptr<ChainClient> ClientShare() override;
    void CloseFromLink() override { CloseInterface(); }
    // The chain lock is an owner token. The forms without owner take it for nobody in
    // particular (exclusive even against a second call) and release it whoever holds it.
    virtual bool TryLockDaisyChain();
    virtual void UnlockDaisyChain();
    virtual bool IsDaisyChainLocked();
    // With an owner (a controller's command layer): taking it succeeds when it is free or
    // held by the same owner already; only the holder releases it; the holder is never
    // locked out by its own lock, everyone else is (-1076 in the command layer).
    virtual bool TryLockDaisyChain(const void* owner);
    virtual bool UnlockDaisyChain(const void* owner);
    virtual bool IsDaisyChainLockedAgainst(const void* who);
    virtual bool EnableReconnect(bool enable);         // returns the previous value
    // The sessions told about reconnects, one per controller on the link (a chain's devices
    // register with their link: it reconnects once for all). Adding one twice keeps one.
    virtual void AddReconnectObserver(std::shared_ptr<ReconnectObserver> observer);
    virtual void RemoveReconnectObserver(const ReconnectObserver* observer);
    // What a link's reconnect tells the observers (see ReconnectObserver); never under a lock.
    // The link comes back when every observer takes it: the first that asks to try again or
    // refuses decides.
    std::vector<std::shared_ptr<ReconnectObserver>> ReconnectObserversNow();
    void ReportLinkLost(int error);
    int ReportLinkBack();   // 0 without observer
    void ReportLinkInService();
    void ReportLinkRefused(int error);
    void ReportReconnectEnded();
    virtual bool IsReconnecting() { return false; }    // a reconnect holds the link now
    virtual int SetNrTimeoutsBeforeClose(int count);   // returns the previous value
    virtual int EnableRemote(bool enable);
    virtual void* GetHandle();
    virtual void CloseInterface();
    // One attempt to open the link again where it was (after the controller rebooted):
    // true with a link that is open and cleared. Links that cannot reopen say false.
    virtual bool Reopen() { return false; }
    // ---- keeping questions and answers in step ----
    // A reader that gives up on an answer (a time-out, an answer cut off by its bounds) leaves
    // it owed: the controller may still send it, late, where the next command would take it as
    // its own. ClearFIFOs first reads the owed answers away (Resynchronise), then drops input
    // left waiting; nothing already written is ever discarded. PrepareForCommand, called
    // before a command is written, is ClearFIFOs that says whether the link is in step: false
    // with m_PortError when it could not get back in step, and the command must not go out
    // then (it would take a wrong answer); the next one tries again.
    bool PrepareForCommand();
    // Sends the error query and reads up to its answer, however slow the controller (each
    // answer within the time-out, the whole bounded), taking the owed answers that come before
    // it in their order. Answers come in the order of their questions, so the first bare
    // number after the owed questions is the error query's: an owed question answered by a
    // bare number (the error query, single characters) takes the bare number that comes first,
    // questions that get no answer (refused) are passed by. An owed error query is always
    // answered: a bare number followed by silence is its answer, not this one's, and the link
    // is not in step until this one's comes (after a few such failures in a row, one may have
    // been lost on the line, and silence counts as before). controllerError (may be null):
    // the controller's error code read; when null, a code other than 0 is kept for
    // TakeKeptControllerError (the error query cleared it on the controller). false when the
    // answer did not come: the answers stay owed, the error query's too.
    bool Resynchronise(int* controllerError);
    // A controller error read (and so cleared on the controller) with nobody to hand it to yet:
    // a resynchronisation without a caller for it keeps it here. Keep holds a code other than 0
    // unless one is held already; Take hands the held code out (0 when none).
    void KeepControllerError(int code) {
        int none = 0;
        if (code != 0) m_KeptControllerError.compare_exchange_strong(none, code);
    }
    int TakeKeptControllerError() { return m_KeptControllerError.exchange(0); }
    int AnswersOwed() const { return m_nOwed.load(); }
    // Forgets the owed answers: a new connection owes none, and a caller that goes on out of
    // step (and tells answers apart itself) stops waiting for them.
    void ForgetOwedAnswers();
    // Whether the answer to a command line is a bare number (the error query, the single
    // characters): such answers cannot be told apart by their shape.
    static bool AnswersWithBareNumber(std::string_view command);
    // What an answer given up on may still bring (see Resynchronise).
    enum class OwedAnswer : unsigned char {
        Lines,       // keyed lines: a bare number is never its answer, so it went unanswered
        MaybeBare,   // a bare number, or nothing at all (a single character the controller may
                     // not know, the rest of an answer, a question sent without waiting for it)
        ErrorCode,   // the answer of the error query, which every controller answers: a bare
                     // number that comes is its own, and it is waited for, never passed by
    };
    static OwedAnswer AnswerKindOf(std::string_view command);
    // Whether an answer line is a bare number (blanks and end of message around it allowed).
    static bool IsBareNumber(const char* line, int* value);

    // Ends the read that waits now, and every later one, at once (with an error): for a
    // close that must not wait for a reader blocked on a controller that stopped sending,
    // whatever the time-out. Nothing can be read afterwards.
    virtual void AbortReads();
    // Wakes the threads that wait in the pump now: each looks at its condition again and goes
    // on waiting for the time left when it does not hold (a chain device that has closed
    // leaves). Links whose port wait cannot be woken without closing wake only the waiters
    // that are not reading the port.
    virtual void WakeReaders();
    // Ends the reads that wait now (of any thread) at once with -1115; later reads are not
    // touched and the link stays usable. What the cancelled calls still receive counts as
    // late input, as after a time-out. A chain device ends its own waits only: the link and
    // the other devices go on.
    virtual void CancelPendingReads();
    virtual bool IsDaisyChainDevice();
    virtual void SetDaisyChainMode(bool on);

    // ---- the pump ----
    // Reads from the port until done() holds or timeoutMs (negative: no bound) has passed.
    // done runs under the interface lock and may take what it waited for. A wait cut short
    // (EINTR, a wake-up for another reader) goes on for the time left. One thread reads the
    // port at a time; the others wait for what it adds. A chain device waits here on its
    // link with its own done(), so lines for other devices never end its wait.
    // true when done() held; else false with m_PortError (-7, or the port's failure).
    // firstLook: what done() gave in a look the caller has just taken under the lock, after
    // resetting the receive event; the pump takes it for its own first look.
    bool Pump(const qx::FunctionRef<bool()>& done, int timeoutMs, bool countTimeouts,
              std::optional<bool> firstLook = std::nullopt);

    // ---- non-virtual services ----
    bool TrimEndOfMsg(bool trim);
    bool CheckForMultilineMessages(bool check);
    // Both before the link is in use (read without the lock).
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
    // For drivers that deliver whole lines: one complete line as received (its end of message
    // included when the device sent one), queued and routed as an assembled line would be.
    // A line longer than the line buffer is dropped with -5.
    bool QueueLine(const char* text, int length);
    // Drops received input, after reading owed answers in step (see PrepareForCommand).
    void ClearFIFOs();

    int GetID() const { return m_ID; }
    int GetPortError() const { return m_PortError; }
    int GetDaisyDeviceNumber() const { return m_DaisyDeviceNumber; }
    // The window message recorded by RegisterWindowMessage (never posted on this platform).
    bool HasWindowMessageRegistration() const { return m_hWindow != nullptr; }
    int GetInstanceNumber() const { return m_InstanceNumber; }
    bool IsClosing() const { return m_bCloseInProgress; }
    bool IsCommThreadRunning() const { return m_bCommRunning; }
    void SetNotifyObserversOnClose(bool on) { m_bNotifyObserversOnClose = on; }

    static const char* TypeName(int typeCode);

protected:
    // ---- port primitives: what a link supplies ----
    // A polled link (traits.polled) overrides PortWrite and PortRead and works in the
    // caller's thread. A threaded link runs the communication thread of the base
    // (StartCommThread) and overrides ThreadPortWrite, ThreadPortWait and WakeCommThread; the
    // base's PortWrite hands its writes to that thread, its PortRead waits for what the
    // thread adds. A driver that delivers whole lines hands them to QueueLine instead of
    // AddNewBytes. Each primitive leaves its failure code in m_PortError.

    // Writes count bytes to the port, all of them, before it returns.
    virtual bool PortWrite(const unsigned char* data, int count);
    // Waits once, up to timeoutMs (negative: no bound), for input and hands what came to the
    // assembler. -7 when nothing came; a return before the time is up is allowed (the pump
    // goes on); any other code is the port's failure and ends the pump.
    virtual bool PortRead(int timeoutMs);
    // False with m_PortError (usually -4) while the port cannot be used (closed, reconnecting).
    virtual bool PortUsable() { return true; }
    // The outcome of a pumped wait made for a receive: 0 or its failure (-7 time-out).
    virtual void OnReadOutcome(int code, bool countTimeouts) { (void)code; (void)countTimeouts; }

    // Communication-thread side of a threaded link. ThreadPortWrite writes all bytes and
    // returns 0 or the failure code. ThreadPortWait waits up to timeoutMs for input, hands
    // it to the assembler, and returns early when WakeCommThread is called: 0, -7 or the
    // port's failure (the thread then ends and readers and writers get that code).
    virtual int ThreadPortWrite(const unsigned char* data, int count);
    virtual int ThreadPortWait(int timeoutMs);
    virtual void WakeCommThread() {}
    // Called on the communication thread before its first wait (a link's own trace line).
    virtual void OnCommThreadEntry() {}
    bool StartCommThread();   // false with -32 when no thread could be made
    void StopCommThread();    // asks the thread to end, wakes it and joins it; idempotent
    // How long the thread sleeps in ThreadPortWait when nothing happens (it wakes for writes).
    int m_CommIdleWaitMs = 1000;

    void SetPortTraits(const PortTraits& traits) { m_Traits = traits; }
    const PortTraits& Traits() const { return m_Traits; }
    // Reads what is still coming until the port stays quiet for a short poll, bounded by the
    // time-out; binary mode or not.
    void DrainInput();

    // The close sequence for subclasses: BeginClose (false when closed or closing already),
    // close the port, then FinishClose (collection, chain devices, observers). An observer
    // may drop the last other owner of the link: FinishClose holds it to its end.
    bool BeginClose();
    void FinishClose();
    bool SetText(std::string& target, const char* text);   // under the lock; -32 when memory is short
    // The error code read after the clearing "XXX": a number other than 2 goes to *pError.
    static void StoreClearingError(int code, int* pError);
    // count questions just written whose answers are left to the next PrepareForCommand.
    void OweAnswers(int count, OwedAnswer kind);
    // Whether received bytes may go to a block reader as they come (see ReadAnswerBlocks); under
    // the lock. A link that routes or reshapes its input answers false.
    virtual bool BlocksUsableLocked();
    // Called by ClearFIFOs: a link that buffers input outside the FIFOs (a socket) drops what
    // has already arrived there too, so that a late answer never feeds a later command.
    // Asked only while input may be waiting there (see m_bInputMayWait).
    virtual void DiscardPendingInput() {}
    void addMessageToStringFIFO(int* nLinesAdded);
    void addMessageToBinaryDataFIFO(unsigned char b);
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
    // SendString, SendChar and SendBinData end here; a link without a communication thread
    // writes in place of the hand-over.
    virtual bool HandOverWrite(const unsigned char* data, int count, const char* timeoutLog);

    std::atomic<int> m_PortError{0};
    std::atomic<bool> m_bCloseInProgress{false};
    std::atomic<bool> m_bClosed{false};   // a finished close: later closes return at once
    std::atomic<bool> m_bReadsAborted{false};
    std::atomic<unsigned> m_CancelGeneration{0};   // counted up by CancelPendingReads
    bool m_bNotifyObserversOnClose = true;
    std::atomic<const void*> m_ChainLockOwner{nullptr};   // null: free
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
    unsigned m_nAdded = 0;   // lines and binary bytes added so far (ReadWithTimeout's progress)
    // Whether input that no answer has taken may wait, in the FIFOs or outside them: set by
    // every write and by everything received, cleared when the last line of an answer is
    // taken with nothing received behind it. On a healthy link the answers take all there is,
    // and ClearFIFOs has nothing to drop and need not ask the port (DiscardPendingInput costs
    // a system call). m_bInputSuspect stays set from the first
    // read that failed or left received input behind its answer: an answer that comes late
    // may come at any time after, so from then on ClearFIFOs always asks.
    std::atomic<bool> m_bInputMayWait{true};
    std::atomic<bool> m_bInputSuspect{false};
    // Under the lock: an answer's line was taken; the last one, with nothing behind, leaves
    // no input waiting.
    void NoteLineTakenLocked(std::string_view line);
    // Under the lock: the reader gives up on the answer it waited for (see PrepareForCommand).
    // Once per answer: a second time-out on the same answer owes nothing more.
    void NoteAnswerOwedLocked();
    // Whether this link keeps answers in step itself (not a chain's link or device, not binary).
    bool TracksAnswersLocked();
    // Owed answers in their order (see Resynchronise).
    std::deque<OwedAnswer> m_Owed;            // under m_Lock
    std::atomic<int> m_nOwed{0};              // its size, read without the lock
    std::atomic<int> m_KeptControllerError{0};   // see TakeKeptControllerError
    std::atomic<int> m_ResyncFailures{0};        // resynchronisations failed in a row
    std::atomic<OwedAnswer> m_LastQuestion{OwedAnswer::Lines};   // what the last line written is answered by
    std::atomic<bool> m_bOwedNoted{false};   // the answer being read is owed already
    std::atomic<bool> m_bMidAnswer{false};   // the last line taken announced more lines
    // Under the lock: the reader took a line of its answer; more: further lines follow. The
    // end of an answer that was owed already settles it.
    void AnswerProgressLocked(bool more);
    // Whether a line (as received, end of message included) announces further lines.
    bool AnnouncesMore(std::string_view line) const;
    std::recursive_mutex m_ResyncMutex;   // one resynchronisation at a time

    std::recursive_mutex m_Lock;   // FIFOs, line buffer, chain lock flag, device list

    std::mutex m_SendMutex;    // one writer at a time through the hand-over
    std::mutex m_WriteMutex;   // guards m_pDataToSend / m_nBytesToSend
    const unsigned char* m_pDataToSend = nullptr;
    int m_nBytesToSend = 0;
    std::atomic<int> m_WriteResult{0};   // the thread's result of the last hand-over
    qx::platform::Event m_WriteRequested{false};
    qx::platform::Event m_hFinishedWriteEvent{false};
    qx::platform::Event m_EventReceive{true};

    std::atomic<int> m_Timeout{IF_DEFAULT_TIMEOUT_MS};
    // The time-out as a wait for an answer or a write: 0 ("no time limit") is no bound (-1),
    // on every link and for the hand-over to a communication thread as well.
    int TimeoutAsWait() const {
        const int ms = m_Timeout.load();
        return ms > 0 ? ms : -1;
    }
    // Termination and end of message are set before the link is in use (its constructor, a
    // test before its first byte) and read without the lock.
    std::string m_Termination = "\n";
    std::string m_EndOfMessage = "\n";
    std::atomic<bool> m_bTrimEndOfMsg{false};
    std::atomic<bool> m_bCheckMultiline{true};
    std::atomic<bool> m_bReconnectEnabled{false};
    std::atomic<int> m_NrTimeoutsBeforeClose{0};

    std::atomic<int> m_ID{-1};
    int m_InstanceNumber = 0;

    CChainRouter m_Router;   // under m_Lock: the chain devices on this link
    bool m_bDaisyChainMode = false;
    int m_DaisyDeviceNumber = -1;   // for CDaisyChainDevice: its number on the chain

private:
    // A chain device tells its link the outcome of its reads (the link counts time-outs).
    friend class CDaisyChainDevice;
    // Sends now, or keeps the bytes back while the calling thread runs a write batch.
    bool WriteToPort(const void* data, int count, const char* logName);
    bool FlushHeldLocked();
    bool FlushHeldWrites();
    void DropHeldWrites();
    // Formats the traffic line "<link>::<what> %i MSG_..." and logs text on the KEL channel.
    void LogTraffic(const char* what, const char* text, const char* suffix = "");
    void CommThreadMain();
    int CountAfterShortRead(const std::function<int()>& count, bool sleepIfEmpty);

    // Block reading: while m_bBlockMode is set (only inside ReadAnswerBlocks of the input's
    // owner) received bytes go to m_Block up to and including the answer's last line.
    // Returns how many of the count bytes were taken.
    int AppendToBlockLocked(const unsigned char* data, int count);
    // Under the lock: starts reading an answer in place when the link allows it (nothing
    // queued as lines, BlocksUsableLocked); true when it reads in place (also when it did).
    bool BeginInPlaceLocked();
    // Under the lock: ends the reading in place; what it has not handed over (unread, the
    // received text of the answer from the front) goes back to the lines before everything
    // received behind it.
    void EndInPlaceLocked(std::string_view unread);
    // The FIFO form of ReadLineBatch (lines routed, reshaped or logged one by one).
    int ReadQueuedLineBatch(const LineSink& sink, bool& done, int waitMs);
    bool m_bBlockReading = false;   // a block reading of an answer goes on
    bool m_bBlockMode = false;      // ... and its last line has not come yet
    bool m_bBlockAnswerEnded = false;
    char m_BlockLastByte = '\n';
    size_t m_BlockLineBytes = 0;   // m_Block up to its last line feed (whole lines)
    std::string m_Block;      // under m_Lock
    std::string m_BlockOut;   // the block being handed over (the reading thread's)

    PortTraits m_Traits;
    std::mutex m_ObserverMutex;   // guards m_ReconnectObservers only
    std::vector<std::shared_ptr<ReconnectObserver>> m_ReconnectObservers;
    std::mutex m_PortReadMutex;   // the one thread reading the port in the pump
    // While the pump's thread reads the port itself (holding m_PortReadMutex), what it adds is
    // looked at in the lock round that adds it (AddNewBytes): m_ReadingThread is that thread,
    // m_pReadLook its done(), m_bReadLookHeld what the look found. The last two are used by
    // that thread only.
    std::atomic<std::thread::id> m_ReadingThread{};
    const qx::FunctionRef<bool()>* m_pReadLook = nullptr;
    bool m_bReadLookHeld = false;

    std::mutex m_HeldLock;          // the batch of writes kept back
    std::atomic<std::thread::id> m_BatchOwner{};   // the thread whose writes are kept back, if any
    std::string m_Held;
    std::atomic<bool> m_bHeld{false};               // m_Held is not empty

    std::thread m_CommThread;
    std::atomic<bool> m_bCommRunning{false};
    std::atomic<bool> m_bStopComm{false};
    std::atomic<int> m_CommFailure{0};   // the failure that ended the thread
};

// Interfaces by ID, process-wide; IDs are never reused. The collection refers to the
// interfaces (weak); their owners keep them. An interface whose only handle is its ID (opened
// through the ID functions) is owned here from KeepByID until Delete.
class CInterfaceCollection {
public:
    static CInterfaceCollection& Instance();
    int AddInterface(const std::shared_ptr<CInterface>& iface);   // its ID, or -1 for null
    std::shared_ptr<CInterface> Lookup(int id);
    bool IsValid(int id);
    void Remove(int id);   // forgets the ID (the close does this)
    void KeepByID(const std::shared_ptr<CInterface>& iface);
    // Closes the interface of the ID and drops the collection's ownership of it; another
    // owner (a controller) keeps a closed link whose calls fail cleanly.
    void Delete(int id);
    void DeleteAll();
    int GetNrOpenDevices();

private:
    std::mutex m_mutex;
    std::vector<std::weak_ptr<CInterface>> m_interfaces;
    std::map<int, std::shared_ptr<CInterface>> m_keptByID;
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
