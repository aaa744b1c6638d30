// A controller driven through the library's exported function set, called through function
// pointers found in a loaded command library: the stage configuration runs its commands this
// way, so that it drives a controller of this library or of another one with the same exports.
// Only the public header, the platform layer and logging are used here.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "QX_KEL2_DLL.h"
#include "commands/KelShapes.h"
#include "logging/QXLogger.h"
#include "platform/DynamicLibrary.h"

#ifndef KEL_UNPAREN
#define KEL_UNPAREN(...) __VA_ARGS__
#endif

namespace QX::KelCommands {

// The holder of a daisy chain, shared by every object on the chain; read under its own lock.
struct DaisyChainEntry {
    std::mutex lock;
    const void* holder = nullptr;
};

// Calls made through objects handed the same lock are serialised. The lock is recursive: a
// flow may call back into the library on the thread that holds it.
using CommandLock = std::recursive_mutex;

class CnKELCommandsGenerated {
public:
    CnKELCommandsGenerated(const CnKELCommandsGenerated&) = delete;
    CnKELCommandsGenerated& operator=(const CnKELCommandsGenerated&) = delete;
    virtual ~CnKELCommandsGenerated() = default;

    // One entry per export of the command table, in table order.
    enum Entry : int {
#undef KEL_CMD
#undef KEL_FMT
#undef KEL_FMTQ
#undef KEL_FMTV
#undef KEL_OWN
#define KEL_CMD(Shape, Name, Wire, Purpose) e_##Name,
#define KEL_FMT(Name, Wire, Params, Args, Pattern, Purpose) e_##Name,
#define KEL_FMTQ(Name, Wire, Params, Args, Pattern, Purpose) e_##Name,
#define KEL_FMTV(Name, Wire, Params, Args, Pattern, Purpose) e_##Name,
#define KEL_OWN(Ret, Name, Params, Purpose) e_##Name,
#include "commands/KelCommands.def"
#undef KEL_CMD
#undef KEL_FMT
#undef KEL_FMTQ
#undef KEL_FMTV
#undef KEL_OWN
        kEntryCount
    };
    static const char* EntryName(int e);
    static const char* EntryCommand(int e);   // the command text, "" for functions that are not commands

    // Loads every entry from the library; false when the library is not open.
    bool LoadAll();
    void* LoadDllFunc(const char* name, const char* command);

    void SetID(int id) { m_ID = id; }
    int ID() const { return m_ID; }
    void SetDaisyChain(DaisyChainEntry* entry, int number) { m_DaisyChain = entry, m_DaisyChainNumber = number; }

    bool IsAvailable(int e) const { return m_Fn[e] != nullptr; }
    bool WasCalled(int e) const { return m_Called[e] != 0; }

    // Generated methods: the arguments of the export without the ID, the frame around the call.
#define KEL_CMD(Shape, Name, Wire, Purpose)                                                         \
    virtual BOOL Name(KEL_CP_##Shape) {                                                             \
        return Run(e_##Name, [&](void* f) {                                                         \
            return reinterpret_cast<BOOL(QX_STDCALL*)(int KEL_CPC_##Shape)>(f)(m_ID KEL_CAC_##Shape); \
        });                                                                                         \
    }                                                                                               \
    bool IsAvailable_##Name() const { return IsAvailable(e_##Name); }                               \
    bool WasCalled_##Name() const { return WasCalled(e_##Name); }
    // Pattern rows: the export's own parameter list; the arguments convert to it at the call.
#define KEL_FMT_CALL(Name, ...)                                                                     \
    template <class... A> BOOL Name(A... a) {                                                       \
        return Run(e_##Name, [&](void* f) {                                                         \
            return reinterpret_cast<BOOL(QX_STDCALL*)(int, __VA_ARGS__)>(f)(m_ID, a...);            \
        });                                                                                         \
    }
#define KEL_FMT(Name, Wire, Params, Args, Pattern, Purpose) KEL_FMT_CALL(Name, KEL_UNPAREN Params)
#define KEL_FMTQ(Name, Wire, Params, Args, Pattern, Purpose) KEL_FMT_CALL(Name, KEL_UNPAREN Params, char*, int)
#define KEL_FMTV(Name, Wire, Params, Args, Pattern, Purpose)                                        \
    KEL_FMT_CALL(Name, KEL_UNPAREN Params, const double*, int)
#include "commands/KelCommands.def"
#undef KEL_CMD
#undef KEL_FMT
#undef KEL_FMTQ
#undef KEL_FMTV
#undef KEL_FMT_CALL
#undef KEL_OWN

    // The functions of their own that the client uses, in the same frame.
    virtual BOOL IsConnected();
    virtual BOOL KelCommandset(const char* szCommand);
    virtual BOOL KelGetAnswer(char* szAnswer, int iBufferSize);
    virtual BOOL KelGetAnswerSize(int* piAnswerSize);
    virtual BOOL qHLP(char* szBuffer, int iBufferSize);
    // The password is shown as "<PASSWORD>"; with bCheckError set, an error pending after a
    // successful call fails the method.
    virtual BOOL WPA(const char* szPassword, const char* szItems, const unsigned int* puiParameterIDs,
                     bool bCheckError);

    virtual int GetError();
    void SetError(int code);
    int ClearError(int expected);
    int GetFilteredError(const std::set<int>& codes);
    void SetFilteredErrors(std::set<int> codes) { m_FilteredErrors = std::move(codes); }
    int LastFilteredError() const { return m_LastFilteredError; }
    bool WasGetErrorCalled() const { return m_GetErrorCalled; }

    const std::map<std::string, std::string>& CommandToName() const { return m_CommandToName; }

protected:
    CnKELCommandsGenerated(std::shared_ptr<qx::platform::DynamicLibrary> library, std::string prefix,
                           CommandLock* lock);

    // The per-command frame: daisy-chain check, lock, "UNDEFINED", call, "FAILED!".
    template <class Call> BOOL Run(int e, Call&& call, const char* logText = nullptr);
    bool ChainHeldByOther() const;
    void DisableEntry(int e) { m_Fn[e] = nullptr; }

    std::shared_ptr<qx::platform::DynamicLibrary> m_Library;
    std::string m_Prefix;
    std::map<std::string, std::string> m_CommandToName;       // "HDT?" -> "qHDT"
    std::map<std::string, std::string> m_CommandToFullName;   // "HDT?" -> "QX_qHDT", found ones only
    CommandLock* m_Lock;
    DaisyChainEntry* m_DaisyChain = nullptr;
    int32_t m_DaisyChainNumber = 0;
    int32_t m_ID = -1;
    int32_t m_PendingError = 0;
    std::set<int> m_FilteredErrors;
    int32_t m_LastFilteredError = 0;
    void* m_Fn[kEntryCount] = {};
    unsigned char m_Called[kEntryCount] = {};
    bool m_GetErrorCalled = false;
};

class CKELCommands : public CnKELCommandsGenerated {
public:
    CKELCommands(std::shared_ptr<qx::platform::DynamicLibrary> library, std::string prefix, CommandLock* lock,
                 bool version2)
        : CnKELCommandsGenerated(std::move(library), std::move(prefix), lock), m_Version2(version2) {}
    ~CKELCommands() override = default;

    bool SendKELCommandAndReadAnswer(const std::string& command, std::vector<std::string>& lines, size_t maxLines = 0);
    bool ReadKELAnswer(std::vector<std::string>& lines, size_t maxLines = 0);

    // Narrows the functions to the commands the controller knows: from the help text given,
    // else from "<controller>.hlp.txt" in helpDirectory, "HLP?", or the library's qHLP.
    bool CheckSupportedFunctions(const std::string* helpText = nullptr, const std::string& helpFile = "");
    void EnableFunctions(const std::set<std::string>& knownCommands);
    void EnableFunctions(const std::string& helpText);
    bool IsVersion2() const { return m_Version2; }

private:
    bool DoReadKELAnswer(std::vector<std::string>& lines, size_t maxLines);
    bool m_Version2;
};

class CnKELCommandsFactory {
public:
    // The library file name; "" or "QX_KEL2_DLL.DLL" is this library's own file.
    static std::shared_ptr<CKELCommands> Create(const std::string& libraryFile, const std::string& prefix,
                                                bool version2, CommandLock* lock);
    // By controller model: the library, prefix and language version of the model's row.
    static std::shared_ptr<CKELCommands> Create(const std::string& controllerModel, CommandLock* lock);
    // The file this library's code was loaded from (the shared library, or the program).
    static std::string OwnFile();
    // "" and "QX_KEL2_DLL.DLL" name this library's own file.
    static bool IsOwnLibrary(const std::string& libraryFile);
};

template <class Call> BOOL CnKELCommandsGenerated::Run(int e, Call&& call, const char* logText) {
    const char* name = logText ? logText : EntryName(e);
    if (ChainHeldByOther()) {
        QXLOG_WARN("KELCommands (%d) %s - daisy chain is locked!", m_ID, name);
        m_PendingError = -1076;
        return FALSE;
    }
    std::lock_guard<CommandLock> hold(*m_Lock);
    if (!m_Fn[e]) {
        QXLOG_WARN("KELCommands (%d) UNDEFINED %s", m_ID, name);
        m_PendingError = 2;
        return FALSE;
    }
    QXLOG_DEBUG("KELCommands (%d) %s", m_ID, name);
    m_Called[e] = 1;
    if (call(m_Fn[e])) return TRUE;
    QXLOG_ERROR("%s FAILED!", name);
    return FALSE;
}

} // namespace QX::KelCommands
