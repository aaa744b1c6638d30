// A controller driven through the library's exported function set, called through function
// pointers found in a loaded command library: the stage configuration runs its commands this
// way, so that it drives a controller of this library or of another one with the same exports.
// Only the public header, the platform layer and logging are used here.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "QX_KEL2_DLL.h"
#include "commands/KelShapes.h"
#include "logging/QXLogger.h"
#include "platform/DynamicLibrary.h"

#ifndef KEL_UNPAREN
#define KEL_UNPAREN(...) __VA_ARGS__
#endif

class CommandLogger;

namespace QX::KelCommands {

// The holder of a daisy chain, shared by every object on the chain; read under its own lock.
struct DaisyChainEntry {
    std::mutex lock;
    const void* holder = nullptr;
};

// Calls made through objects handed the same lock are serialised. The lock is recursive: a
// flow may call back into the library on the thread that holds it.
using CommandLock = std::recursive_mutex;

// The arguments of a method as the command-log hook shows them.
namespace hook {
struct View {
    enum Kind { Skip, Text, Scalar, Array } kind = Skip;
    std::string text;                          // Text, Scalar
    long long integer = -1;                    // an integral Scalar (a count, perhaps)
    bool integral = false;
    std::function<std::string(size_t)> at;     // Array
};
std::string Number(double d);
template <class T> View Make(T v) {
    using D = std::decay_t<T>;
    View w;
    if constexpr (std::is_same_v<D, const char*>) {
        w.kind = View::Text;
        w.text = v ? v : "";
    } else if constexpr (std::is_integral_v<D>) {
        w.kind = View::Scalar, w.integral = true, w.integer = static_cast<long long>(v);
        w.text = std::to_string(v);
    } else if constexpr (std::is_floating_point_v<D>) {
        w.kind = View::Scalar, w.text = Number(v);
    } else if constexpr (std::is_pointer_v<D>) {
        using E = std::remove_pointer_t<D>;
        // input arrays only: outputs (non-const) and text buffers are not shown
        if constexpr (std::is_const_v<E> && std::is_arithmetic_v<E> && !std::is_same_v<E, const char>) {
            if (v) {
                w.kind = View::Array;
                w.at = [v](size_t i) {
                    if constexpr (std::is_floating_point_v<std::remove_const_t<E>>) return Number(v[i]);
                    else return std::to_string(v[i]);
                };
            }
        }
    }
    return w;
}
// Appends the arguments to `text`: arrays element by element after their item, parameters
// whose name says they hold an access word as "<PASSWORD>".
void Render(std::string& text, const char* names, std::vector<View>& views);
template <class... A> void Append(std::string& text, const char* names, A... args) {
    std::vector<View> views{Make(args)...};
    Render(text, names, views);
}
} // namespace hook

#define KEL_HOOK_STR_(...) #__VA_ARGS__
#define KEL_HOOK_NAMES(...) KEL_HOOK_STR_(__VA_ARGS__)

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
#define KEL_CMD(Shape, Name, Wire, Purpose, ...) e_##Name,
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
#define KEL_CMD(Shape, Name, Wire, Purpose, ...)                                                         \
    virtual BOOL Name(KEL_CP_##Shape) {                                                             \
        return Run(                                                                                 \
            e_##Name,                                                                               \
            [&](void* f) {                                                                          \
                return reinterpret_cast<BOOL(QX_STDCALL*)(int KEL_CPC_##Shape)>(f)(m_ID KEL_CAC_##Shape); \
            },                                                                                      \
            [&](std::string& t) { hook::Append(t, KEL_HOOK_NAMES(KEL_CA_##Shape) KEL_CAC_##Shape); }); \
    }                                                                                               \
    bool IsAvailable_##Name() const { return IsAvailable(e_##Name); }                               \
    bool WasCalled_##Name() const { return WasCalled(e_##Name); }
    // Pattern rows: the export's own parameter list; the arguments convert to it at the call.
#define KEL_FMT_CALL(Name, Names, ...)                                                              \
    template <class... A> BOOL Name(A... a) {                                                       \
        return Run(                                                                                 \
            e_##Name,                                                                               \
            [&](void* f) { return reinterpret_cast<BOOL(QX_STDCALL*)(int, __VA_ARGS__)>(f)(m_ID, a...); }, \
            [&](std::string& t) { hook::Append(t, Names, a...); });                                 \
    }
#define KEL_FMT(Name, Wire, Params, Args, Pattern, Purpose) KEL_FMT_CALL(Name, KEL_HOOK_STR_ Args, KEL_UNPAREN Params)
#define KEL_FMTQ(Name, Wire, Params, Args, Pattern, Purpose)                                        \
    KEL_FMT_CALL(Name, KEL_HOOK_STR_ Args ", szBuffer, iBufferSize", KEL_UNPAREN Params, char*, int)
#define KEL_FMTV(Name, Wire, Params, Args, Pattern, Purpose)                                        \
    KEL_FMT_CALL(Name, KEL_HOOK_STR_ Args ", pdValues, iCount", KEL_UNPAREN Params, const double*, int)
#include "commands/KelCommands.def"
#undef KEL_CMD
#undef KEL_FMT
#undef KEL_FMTQ
#undef KEL_FMTV
#undef KEL_FMT_CALL
#undef KEL_OWN

    // The functions of their own that the client uses, in the same frame.
    virtual BOOL IsConnected();
    virtual BOOL STP();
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

    // The command-log hook: every method of a command that is not a query hands it the
    // command with its arguments before the call, and a "Last command ... failed!" text when
    // the frame fails. Access words are shown as "<PASSWORD>". Null restores the built-in
    // hook, which ignores every text.
    void SetCommandLogger(std::shared_ptr<CommandLogger> logger);
    std::shared_ptr<CommandLogger> GetCommandLogger() const;
    // True for the entries whose methods feed the hook.
    static bool IsHooked(int e);

protected:
    CnKELCommandsGenerated(std::shared_ptr<qx::platform::DynamicLibrary> library, std::string prefix,
                           CommandLock* lock);

    // The per-command frame: hook text, daisy-chain check, lock, "UNDEFINED", call, "FAILED!".
    template <class Call, class Hook> BOOL Run(int e, Call&& call, Hook&& hook);
    template <class Call> BOOL Run(int e, Call&& call) {
        return Run(e, std::forward<Call>(call), [](std::string&) {});
    }
    // The hook when entry e feeds it and it is not disabled.
    std::shared_ptr<CommandLogger> HookFor(int e) const;
    static void HookLog(CommandLogger& logger, const std::string& text);
    static void HookFailed(CommandLogger& logger, int e, const char* reason);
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
    std::atomic<int32_t> m_PendingError{0};   // set by the frame before it takes the lock
    std::set<int> m_FilteredErrors;
    int32_t m_LastFilteredError = 0;
    void* m_Fn[kEntryCount] = {};
    unsigned char m_Called[kEntryCount] = {};
    bool m_GetErrorCalled = false;
    mutable std::mutex m_HookMutex;
    std::shared_ptr<CommandLogger> m_CommandLogger;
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

template <class Call, class Hook> BOOL CnKELCommandsGenerated::Run(int e, Call&& call, Hook&& hook) {
    const char* name = EntryName(e);
    const std::shared_ptr<CommandLogger> logger = HookFor(e);
    if (logger) {
        std::string text = EntryCommand(e);
        hook(text);
        HookLog(*logger, text);
    }
    if (ChainHeldByOther()) {
        QXLOG_WARN("KELCommands (%d) %s - daisy chain is locked!", m_ID, name);
        m_PendingError = -1076;
        if (logger) HookFailed(*logger, e, " interface is locked by another function");
        return FALSE;
    }
    std::lock_guard<CommandLock> hold(*m_Lock);
    if (!m_Fn[e]) {
        QXLOG_WARN("KELCommands (%d) UNDEFINED %s", m_ID, name);
        m_PendingError = 2;
        if (logger) HookFailed(*logger, e, " Command is unknown");
        return FALSE;
    }
    QXLOG_DEBUG("KELCommands (%d) %s", m_ID, name);
    m_Called[e] = 1;
    if (call(m_Fn[e])) return TRUE;
    QXLOG_ERROR("%s FAILED!", name);
    if (logger) HookFailed(*logger, e, "");
    return FALSE;
}

} // namespace QX::KelCommands
