// CQxGKel2Controller: the object behind one controller ID. One virtual operation per
// command (generated from commands/KelCommands.def) plus the library services; every
// command runs under lock A then lock B, then the error check of FinishCommand.
#pragma once
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/QxKel2Functions.h"
#include "common/Types.h"
#include "controller/DataRecorder.h"
#include "controller/ShapeOps.h"

#define KEL_UNPAREN(...) __VA_ARGS__

class CSession;


using ControllerLock = std::recursive_mutex;

// Deferred controller error found by the error check, held until it is handed out.
class ErrorHolder {
public:
    void Set(int code);
    int Take() { return m_code.exchange(0); }
    int Peek() const { return m_code.load(); }

private:
    std::atomic<int> m_code{0};
};

class CQxGKel2Controller {
public:
    // deviceNumber: -1 outside a daisy chain. lockA/lockB: the chain's shared locks, or null.
    CQxGKel2Controller(std::shared_ptr<CInterface> iface, int deviceNumber,
                       std::shared_ptr<ControllerLock> lockA = nullptr,
                       std::shared_ptr<ControllerLock> lockB = nullptr);
    virtual ~CQxGKel2Controller();
    CQxGKel2Controller(const CQxGKel2Controller&) = delete;
    CQxGKel2Controller& operator=(const CQxGKel2Controller&) = delete;

    // ---- generated command operations ----
#define KEL_CMD(Shape, Name, Wire, Purpose, ...) virtual bool Name(KEL_OP_##Shape);
// Fixed-pattern commands receive their line already formatted by the export.
#define KEL_FMT(Name, Wire, Params, Args, Pattern, Purpose) virtual bool Name(const std::string& line);
#define KEL_FMTQ(Name, Wire, Params, Args, Pattern, Purpose) \
    virtual bool Name(const std::string& line, char* szBuffer, int iBufferSize);
#define KEL_FMTV(Name, Wire, Params, Args, Pattern, Purpose) virtual bool Name(const std::string& line);
#include "commands/KelCommands.def"
#undef KEL_CMD
#undef KEL_FMT
#undef KEL_FMTQ
#undef KEL_FMTV

    // ---- commands with behaviour of their own ----
    virtual bool qERR(int* code);
    virtual bool qHLP(std::string& text);
    virtual bool STP();
    virtual bool StopAll();
    virtual bool qSAI(char* buffer, int size);
    virtual bool IsMoving(const char* axes, int* values, bool summary);
    virtual bool HasPosChanged(const char* axes, int* values, bool summary);
    virtual bool IsControllerReady(int* ready);
    virtual bool IsRunningMacro(int* running);
    virtual bool IsGeneratorRunning(const int* ids, int* values, int n);
    virtual bool GetDynamicMoveBufferSize(int* size);
    virtual bool GetErrorStatus(int* a, int* b, int* c, int* d);
    virtual bool qTIO(int* inputs, int* outputs);
    virtual bool ATZ(const char* axes, const double* lowVoltage, const unsigned char* useDefault);
    virtual bool qTRA(const char* axes, const double* components, double* values);
    virtual bool qVMO(const char* axes, const double* values, int* movePossible);
    virtual bool FED(const char* axes, const int* edges, const int* params);
    virtual bool KelCommandset(const char* command);
    virtual bool KelGetAnswer(char* buffer, int size);
    virtual bool KelGetAnswerSize(int* size);
    // Stage files: add the stages of a stage file to the user stages, remove a user stage.
    // Only controllers served from the stage files can; the others fail with -11.
    virtual bool AddStage(const char* stageFile);
    virtual bool RemoveStage(const char* stageName);
    // The parameter IDs of the "HPA?" answer in its order (the number before '=' of each line).
    virtual bool GetSupportedParameters(std::vector<unsigned>& ids);

    // ---- the recorder's queries: each step of the recorder runs in this controller's frame ----
    // "DRR?"/"GWD?"/"DDL?" offset count table: the first count values into values.
    bool qDRR_SYNC(int table, int offset, int count, double* values);
    bool qGWD_SYNC(int table, int offset, int count, double* values);
    bool qDDL_SYNC(int table, int offset, int count, double* values);
    // The asynchronous family: header read now, values filled in by the recorder's reader
    // (ids2: the second identifier of each pair, for the kinds that take pairs).
    bool RecorderAsyncQuery(qx::recorder::AsyncQuery kind, const int* ids, const int* ids2, int n, int offset,
                            int count, double** buffer, char* header, int headerSize);

    // ---- services ----
    bool IsConnected() const;
    // Connected, and neither a command, a background reader nor a reconnect holds the link now.
    bool IsAvailable();
    bool SetErrorCheck(bool on);    // returns the previous setting
    int GetError();                 // QX_GetError semantics: read and clear
    int SetError(int code) { m_LastError = code; return code; }
    int PeekLastError() const { return m_LastError; }
    bool QueryError();
    int SetTimeout(int ms);
    bool EnableReconnect(bool on);
    // The session of this ID: kept values, reconnect events, outage wait (controller/Session.h).
    CSession& Session() { return *m_pSession; }
    // One line the session writes again, as a set command with its error check.
    bool RunSessionLine(const std::string& line) { return RunFormattedLine(line); }
    int SetNrTimeoutsBeforeClose(int n);
    bool GetInterfaceDescription(char* buffer, int size);
    virtual bool FinishCommand(int ignoredCode, bool failed, int waitMs, int timeoutMs);

    CQxKel2Functions& Functions() { return *m_pFunctions; }
    CDataRecorder& Recorder() { return *m_pRecorder; }
    CInterface* Interface() const { return m_pFunctions ? m_pFunctions->Interface() : nullptr; }
    int DeviceNumber() const { return m_DeviceNumber; }
    // The ID the registry gave this object (-1 before): flows that drive the controller
    // through the library's exports address it by this ID.
    int RegistryID() const { return m_RegistryID; }
    void SetRegistryID(int id) { m_RegistryID = id; }
    ControllerLock& LockA() { return *m_LockA; }
    ControllerLock& LockB() { return *m_LockB; }
    // Marks the axis map stale; the next per-axis status query reloads it.
    void InvalidateAxisMap() { m_bAxisMapStale = true; }

    // Model identity, overridden by the model classes.
    virtual const char* ClassName() const { return "CQxGKel2Controller"; }
    virtual const char* StageDatabaseModelName() const { return "UNKNOWN"; }
    // The controller type of the stage database rows, given the "*IDN?" answer.
    virtual std::string StageDatabaseType(const std::string& identification) const {
        (void)identification;
        return StageDatabaseModelName();
    }
    // Type number the identification gave (0 when the object was made without one).
    int ControllerType() const { return m_ControllerType; }
    void SetControllerType(int type) { m_ControllerType = type; }
    // Numbers the data and stage services read per model (flag, then three limits).
    struct ModelConstants {
        bool bFlag;
        int iFirst;
        int iSecond;
        int iThird;
    };
    const ModelConstants& GetModelConstants() const { return m_ModelConstants; }
    // Parameter IDs the stage and data services work with, in their fixed order.
    const std::vector<unsigned>& GetParameterIDs() const { return m_ParameterIDs; }
    // Lines the library adds in front of the controller's answer to a raw "VER?".
    std::vector<std::string> BuildVersionLines();

protected:
    // The frame of every command: lock A, lock B, body, FinishCommand.
    // With the error check on, the command's writes and the error query go out together.
    template <class Body>
    bool RunCommand(int ignoredCode, Body&& body) {
        WaitThroughOutage();
        std::lock_guard<ControllerLock> a(*m_LockA);
        std::lock_guard<ControllerLock> b(*m_LockB);
        WriteBatch batch(m_bErrorCheck && !m_pFunctions->IsMacroRecording() ? Interface() : nullptr);
        bool ok = body();
        ok = FinishCommand(ignoredCode, !ok, -1, 0);
        if (!batch.End() && ok) {
            m_LastError = batch.Error();
            return false;
        }
        return ok;
    }
    class WriteBatch {
    public:
        explicit WriteBatch(CInterface* link);
        ~WriteBatch() { End(); }
        WriteBatch(const WriteBatch&) = delete;
        WriteBatch& operator=(const WriteBatch&) = delete;
        bool End();   // sends what is still kept back; false when that fails
        int Error() const { return m_Error; }

    private:
        CInterface* m_Link;
        int m_Error = 0;
    };
    // Lock A only, for the stop commands that must not wait for a running command. Lock B
    // is taken only when it is free: its holder (the background reader, whose answer is
    // still coming in on the link) owns what arrives, and an error query now would take the
    // reader's lines and the reader its answer. Then the stop is the command alone (it only
    // writes), and the controller's "stopped by command" is passed over at the next error
    // query instead.
    template <class Body>
    bool RunStop(Body&& body) {
        WaitThroughOutage();
        std::lock_guard<ControllerLock> a(*m_LockA);
        std::unique_lock<ControllerLock> b(*m_LockB, std::try_to_lock);
        bool ok = body();
        if (b.owns_lock()) return FinishCommand(qx::QX_CNTR_STOP, !ok, -1, 0);
        if (!ok) {
            m_LastError = m_pFunctions->GetError();
            return false;
        }
        m_bStopCodeUnasked = true;
        return m_LastError == 0;
    }
    // Runs body under both locks without the error query: a failure keeps the command
    // layer's code in LastError.
    template <class Body>
    bool RunWithoutFinish(Body&& body) {
        WaitThroughOutage();
        std::lock_guard<ControllerLock> a(*m_LockA);
        std::lock_guard<ControllerLock> b(*m_LockB);
        if (body()) return true;
        m_LastError = m_pFunctions->GetError();
        return false;
    }
    // Raw command hooks, offered a raw command (under both locks, outside macro recording)
    // before it is sent. A hook that takes the command returns true and sets result.
    virtual bool OfferRawCommand(const std::string& command, bool& result);
    virtual bool OfferRawQuery(const std::string& command, bool& result);
    // Version lines of the model ("" in the generic controller), each ended by " \n".
    virtual std::string ModelVersionText() const { return std::string(); }
    // Lines listing the stages the stage store knows; false when it cannot list them.
    virtual bool StageVersionLines(std::vector<std::string>& lines);
    // Appends a multi-line text to the stored answers, one entry per line, every line but
    // the last ended by " \n" as on the wire.
    void StoreAnswerText(const std::string& text);
    bool EnsureAxisMap();
    bool DecodeAxisMask(char request, const char* axes, int* values, bool summary);
    bool RunFormattedLine(const std::string& line);
    // In the session's outage-wait mode a call waits (before its locks) for the link to serve.
    void WaitThroughOutage();
    // A command of a KEL_CMDK row: RunCommand, and on success the session keeps its lines.
    // The lines are kept under the locks: two threads setting the same value keep the one
    // the controller received last.
    template <class Body>
    bool RunKept(int keep, int keyWords, int ignoredCode, Body&& body) {
        WaitThroughOutage();
        std::lock_guard<ControllerLock> a(*m_LockA);
        std::lock_guard<ControllerLock> b(*m_LockB);
        InsideFrame inside;
        std::vector<std::string> sent;
        const bool ok = RunCommand(ignoredCode, [&] {
            m_pFunctions->SetSentLineTap(&sent);
            const bool done = body();
            m_pFunctions->SetSentLineTap(nullptr);
            return done;
        });
        if (ok) KeepSentLines(keep, keyWords, sent);
        return ok;
    }
    // A frame that holds the locks already never waits for the link (the session's restore
    // needs them).
    struct InsideFrame {
        InsideFrame() { ++Depth(); }
        ~InsideFrame() { --Depth(); }
        static int& Depth() {
            static thread_local int depth = 0;
            return depth;
        }
    };
    void KeepSentLines(int keep, int keyWords, const std::vector<std::string>& lines);

    std::shared_ptr<CQxKel2Functions> m_pFunctions;
    std::shared_ptr<CSession> m_pSession;
    std::shared_ptr<ControllerLock> m_LockA;
    std::shared_ptr<ControllerLock> m_LockB;
    int m_DeviceNumber;
    int m_ControllerType = 0;
    int m_RegistryID = -1;
    ErrorHolder m_ErrorHolder;
    std::atomic<bool> m_bErrorCheck{true};
    std::atomic<bool> m_bStopCodeUnasked{false};   // a stop went out without its error query
    std::atomic<int> m_LastError{0};

    std::map<std::string, unsigned, std::less<>> m_AxisBits;   // looked up by string_view
    bool m_bAxisMapBuilt = false;
    std::atomic<bool> m_bAxisMapStale{false};

    bool m_bInternalHandlers = true;
    ModelConstants m_ModelConstants{true, 26, 29, 256};
    std::vector<unsigned> m_ParameterIDs{
        0x0F000100u, 0x0F000200u, 0x0F000300u, 0x0D000000u, 0x0D000100u, 0x0D000200u, 0x0D000700u,
        0xFFFF0006u, 0xFFFF0007u, 0xFFFF000Cu, 0xFFFF000Du, 0xFFFF000Eu, 0xFFFF000Fu, 0xFFFF0013u,
        0x07000600u, 0x07000601u, 0x11000600u, 0x11000700u, 0x11000B00u, 60u};

private:
    // Answer lines the library adds in front of the controller's own (the version lines of
    // "VER?", the answers of the raw hooks); models add theirs through StoreAnswerText.
    std::deque<std::string> m_StoredAnswers;

protected:
    // The recorder reading of this controller (controller/DataRecorder.h).
    std::unique_ptr<CDataRecorder> m_pRecorder;

private:
    bool RecorderTable(const char* word, int table, int offset, int count, double* values);
    // The controller's error for its error query and GetError, under the controller's locks:
    // a kept one (see CQxKel2Functions::KeepControllerError) first, else "ERR?".
    bool ReadControllerError(int* code);
};
