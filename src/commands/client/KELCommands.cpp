/*
 * Implements the client side of the command library: a table of entry names and wire commands,
 * lookup of each entry's exported function in a dynamic library, typed wrappers, error
 * bookkeeping, answer reading, help-based disabling of entries and a factory.
 * CnKELCommandsFactory::Create loads the library, builds a CKELCommands and calls LoadAll, which
 * fills m_Fn by entry index from kEntries. Wrappers pass their entry and a typed call to Run;
 * hook::Render turns call arguments into a logged command line with access words masked. GetError,
 * SetError, ClearError and GetFilteredError share m_PendingError and the filtered-code set under
 * m_Lock.
 */
#include "commands/client/KELCommands.h"

#include "commands/QxKel2Functions.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

namespace QX::KelCommands {

namespace {

// Functions of their own that are commands too (the others send none, or several).
constexpr const char* OwnCommand(std::string_view name) { return name == "STP" ? "STP" : ""; }

// One row per entry: the export name without prefix, and the wire command it sends, or "" when it
// sends none.
struct EntryText {
    const char* name;
    const char* command;
};
// Each row of KelCommands.def expands to {name, wire}; KEL_OWN rows get a command only through
// OwnCommand. The row order is the entry index e used everywhere else.
const EntryText kEntries[] = {
#define KEL_CMD(Shape, Name, Wire, Purpose, ...) {#Name, Wire},
#define KEL_FMT(Name, Wire, Params, Args, Pattern, Purpose) {#Name, Wire},
#define KEL_FMTQ(Name, Wire, Params, Args, Pattern, Purpose) {#Name, Wire},
#define KEL_FMTV(Name, Wire, Params, Args, Pattern, Purpose) {#Name, Wire},
#define KEL_OWN(Ret, Name, Params, Purpose) {#Name, OwnCommand(#Name)},
#include "commands/KelCommands.def"
#undef KEL_CMD
#undef KEL_FMT
#undef KEL_FMTQ
#undef KEL_FMTV
#undef KEL_OWN
};
// Keeps the table length equal to kEntryCount, so indexing by any e in [0, kEntryCount) stays
// inside kEntries.
static_assert(sizeof kEntries / sizeof kEntries[0] == CnKELCommandsGenerated::kEntryCount);

// The own-function rows the client calls, by their export signatures.
using IsConnectedFn = BOOL(QX_STDCALL*)(int);
using CommandsetFn = BOOL(QX_STDCALL*)(int, const char*);
using GetAnswerFn = BOOL(QX_STDCALL*)(int, char*, int);
using GetAnswerSizeFn = BOOL(QX_STDCALL*)(int, int*);
using GetErrorFn = int(QX_STDCALL*)(int);
using WpaFn = BOOL(QX_STDCALL*)(int, const char*, const char*, const unsigned int*);

// Controller models and the command library that serves each: every model of this family
// is served by this library.
struct ModelRow {
    const char* model;
    const char* library;
    const char* prefix;
    bool version2;
};
// Matched by exact string, so "K107" and "K-107" each need their own row.
const ModelRow kModels[] = {
    {"K-101", "QX_KEL2_DLL.DLL", "QX_", true}, {"K-102", "QX_KEL2_DLL.DLL", "QX_", true},
    {"K-103", "QX_KEL2_DLL.DLL", "QX_", true}, {"K-104", "QX_KEL2_DLL.DLL", "QX_", true},
    {"K107", "QX_KEL2_DLL.DLL", "QX_", true},  {"K-107", "QX_KEL2_DLL.DLL", "QX_", true},
    {"K-108", "QX_KEL2_DLL.DLL", "QX_", true}, {"K-201", "QX_KEL2_DLL.DLL", "QX_", true},
    {"K-202", "QX_KEL2_DLL.DLL", "QX_", true}, {"K-203", "QX_KEL2_DLL.DLL", "QX_", true},
};
constexpr const char* kOwnLibrary = "QX_KEL2_DLL.DLL";

} // namespace

// %.15g gives at most 15 significant digits with no trailing zeros, e.g. 0.5 gives "0.5" and 1e20
// gives "1e+20"; 32 bytes hold the longest such text.
std::string hook::Number(double d) {
    char b[32];
    std::snprintf(b, sizeof b, "%.15g", d);
    return b;
}

namespace {
// Splits at any one of the separator characters and skips runs of them, so "a, b" with ", " gives
// {"a", "b"}. An empty or all-separator text gives no words.
std::vector<std::string> Words(const std::string& text, const char* separators) {
    std::vector<std::string> out;
    for (size_t p = text.find_first_not_of(separators); p != std::string::npos;
         p = text.find_first_not_of(separators, p)) {
        const size_t e = text.find_first_of(separators, p);
        out.push_back(text.substr(p, e == std::string::npos ? std::string::npos : e - p));
        // When e is npos the next find_first_not_of also returns npos, which ends the loop.
        p = e;
    }
    return out;
}
// "szPassword", "szPassWord": the parameter holds an access word.
bool NamesAccessWord(std::string name) {
    // Lowercased first, so "szPassWord" and "szPassword" both match.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name.find("password") != std::string::npos;
}
} // namespace

// Example: names "szPassword, szItems, puiParameterIDs" with views [text pw, text "1 2", array
// ids]. The first text is masked, firstArray is 2 and items is 1, so itemWords is {"1", "2"} and n
// is 2. The result is " <PASSWORD> 1 ids[0] 2 ids[1]".
void hook::Render(std::string& text, const char* names, std::vector<View>& views) {
    const std::vector<std::string> argNames = Words(names ? names : "", ", \t");
    for (size_t i = 0; i < views.size() && i < argNames.size(); ++i)
        if (views[i].kind == View::Text && !views[i].text.empty() && NamesAccessWord(argNames[i]))
            views[i].text = "<PASSWORD>";
    // Stays views.size() when there is no array; n then stays 0 and only the plain views are
    // appended.
    size_t firstArray = views.size();
    for (size_t i = 0; i < views.size() && firstArray == views.size(); ++i)
        if (views[i].kind == View::Array) firstArray = i;
    // the item list of the arrays: the last text before them, else a count after them
    size_t items = views.size(), count = views.size(), n = 0;
    std::vector<std::string> itemWords;
    if (firstArray < views.size()) {
        for (size_t i = 0; i < firstArray; ++i)
            if (views[i].kind == View::Text && views[i].text != "<PASSWORD>") items = i;
        if (items < views.size()) {
            itemWords = Words(views[items].text, " \t\r\n");
            n = itemWords.size();
        } else {
            for (size_t i = firstArray + 1; i < views.size() && count == views.size(); ++i)
                if (views[i].integral) count = i;
            // A zero or negative count leaves n at 0, so the arrays add nothing.
            if (count < views.size() && views[count].integer > 0) n = static_cast<size_t>(views[count].integer);
        }
    }
    auto plain = [&](size_t i) {
        // The item list and the count are not printed as they stand; the item words are
        // interleaved with the array values instead.
        if (i == items || i == count || views[i].kind == View::Array || views[i].kind == View::Skip) return;
        if (!views[i].text.empty()) text += " " + views[i].text;
    };
    for (size_t i = 0; i < firstArray && i < views.size(); ++i) plain(i);
    for (size_t k = 0; k < n; ++k) {
        if (k < itemWords.size()) text += " " + itemWords[k];
        for (size_t i = firstArray; i < views.size(); ++i)
            if (views[i].kind == View::Array) text += " " + views[i].at(k);
    }
    for (size_t i = firstArray; i < views.size(); ++i) plain(i);
}

void CnKELCommandsGenerated::SetCommandLogger(std::shared_ptr<CommandLogger> logger) {
    std::lock_guard<std::mutex> hold(m_HookMutex);
    // A null logger is replaced by a default one, so m_CommandLogger never becomes null here.
    m_CommandLogger = logger ? std::move(logger) : std::make_shared<CommandLogger>();
}

std::shared_ptr<CommandLogger> CnKELCommandsGenerated::GetCommandLogger() const {
    std::lock_guard<std::mutex> hold(m_HookMutex);
    // Returns a copy of the shared pointer taken under the lock, so the caller keeps a usable
    // logger even if SetCommandLogger runs meanwhile.
    return m_CommandLogger;
}

bool CnKELCommandsGenerated::IsHooked(int e) {
    const char* command = EntryCommand(e);
    // Only entries with a command and no '?' are logged: "HLP?" is not, and neither is an entry
    // with an empty command.
    return *command && !std::strchr(command, '?');
}

std::shared_ptr<CommandLogger> CnKELCommandsGenerated::HookFor(int e) const {
    if (!IsHooked(e)) return nullptr;
    std::shared_ptr<CommandLogger> logger = GetCommandLogger();
    if (!logger || logger->IsDisabled()) return nullptr;
    return logger;
}

// Access words that came as a command line (or in an argument not named as one) are
// masked here as well.
void CnKELCommandsGenerated::HookLog(CommandLogger& logger, const std::string& text) {
    logger.Log(MaskSecretsInCommand(text));
}

void CnKELCommandsGenerated::HookFailed(CommandLogger& logger, int e, const char* reason) {
    // The reason is appended directly after "failed!", with no separator added.
    logger.Log(std::string("Last command \"") + EntryCommand(e) + "\" failed!" + reason);
}

const char* CnKELCommandsGenerated::EntryName(int e) { return kEntries[e].name; }
const char* CnKELCommandsGenerated::EntryCommand(int e) { return kEntries[e].command; }

CnKELCommandsGenerated::CnKELCommandsGenerated(std::shared_ptr<qx::platform::DynamicLibrary> library,
                                               std::string prefix, CommandLock* lock)
    : m_Library(std::move(library)), m_Prefix(std::move(prefix)), m_Lock(lock),
      m_CommandLogger(std::make_shared<CommandLogger>()) {}

// Every entry with a command is recorded in m_CommandToName even when the lookup fails;
// m_CommandToFullName gets only the ones found. A command shared by two entries keeps the later
// one.
void* CnKELCommandsGenerated::LoadDllFunc(const char* name, const char* command) {
    const std::string full = m_Prefix + name;
    void* f = m_Library ? m_Library->Find(full.c_str()) : nullptr;
    QXLOG_DEBUG("CnKELCommandsGenerated::LoadDllFunc(\"%s\", \"%s\") - %s", full.c_str(), command,
                f ? "OK" : "FAILED");
    if (*command) {
        m_CommandToName[command] = name;
        if (f) m_CommandToFullName[command] = full;
    }
    return f;
}

bool CnKELCommandsGenerated::LoadAll() {
    // Returns true even when some functions are missing; their m_Fn slots are null.
    if (!m_Library || !m_Library->IsOpen()) return false;
    for (int e = 0; e < kEntryCount; ++e) m_Fn[e] = LoadDllFunc(kEntries[e].name, kEntries[e].command);
    return true;
}

bool CnKELCommandsGenerated::ChainHeldByOther() const {
    // A chain number of zero or less means this object is not on a daisy chain.
    if (m_DaisyChainNumber <= 0 || !m_DaisyChain) return false;
    std::lock_guard<std::mutex> hold(m_DaisyChain->lock);
    // True only when another object holds the chain; no holder, or this object, gives false.
    return m_DaisyChain->holder && m_DaisyChain->holder != this;
}

BOOL CnKELCommandsGenerated::IsConnected() {
    return Run(e_IsConnected, [&](void* f) { return reinterpret_cast<IsConnectedFn>(f)(m_ID); });
}
BOOL CnKELCommandsGenerated::STP() {
    // STP takes only the id, like IsConnected, so it reuses the same pointer type.
    return Run(e_STP, [&](void* f) { return reinterpret_cast<IsConnectedFn>(f)(m_ID); });
}
BOOL CnKELCommandsGenerated::KelCommandset(const char* szCommand) {
    return Run(e_KelCommandset, [&](void* f) { return reinterpret_cast<CommandsetFn>(f)(m_ID, szCommand); });
}
BOOL CnKELCommandsGenerated::KelGetAnswer(char* szAnswer, int iBufferSize) {
    return Run(e_KelGetAnswer,
               [&](void* f) { return reinterpret_cast<GetAnswerFn>(f)(m_ID, szAnswer, iBufferSize); });
}
BOOL CnKELCommandsGenerated::KelGetAnswerSize(int* piAnswerSize) {
    return Run(e_KelGetAnswerSize,
               [&](void* f) { return reinterpret_cast<GetAnswerSizeFn>(f)(m_ID, piAnswerSize); });
}
BOOL CnKELCommandsGenerated::qHLP(char* szBuffer, int iBufferSize) {
    return Run(e_qHLP, [&](void* f) { return reinterpret_cast<GetAnswerFn>(f)(m_ID, szBuffer, iBufferSize); });
}

BOOL CnKELCommandsGenerated::WPA(const char* szPassword, const char* szItems, const unsigned int* puiParameterIDs,
                                 bool bCheckError) {
    QXLOG_DEBUG("KELCommands (%d) WPA <PASSWORD> %s", m_ID, szItems ? szItems : "");
    if (!Run(
            e_WPA, [&](void* f) { return reinterpret_cast<WpaFn>(f)(m_ID, szPassword, szItems, puiParameterIDs); },
            [&](std::string& t) {
                // The parameter names let Render mask szPassword in the hook text.
                hook::Append(t, KEL_HOOK_NAMES(KEL_CA_PW_ITEM_PAR), szPassword, szItems, puiParameterIDs);
            }))
        return FALSE;
    if (bCheckError) {
        // GetError consumes the pending code, so SetError puts it back and a later GetError still
        // reports it.
        const int err = GetError();
        if (err != 0) {
            QXLOG_ERROR("WPA OK, but error set: %d: FAILED!", err);
            SetError(err);
            return FALSE;
        }
    }
    return TRUE;
}

int CnKELCommandsGenerated::GetError() {
    std::lock_guard<CommandLock> hold(*m_Lock);
    m_GetErrorCalled = true;
    // a code of the filtered set is never returned, whether the frame or the library set it
    int e = m_PendingError.exchange(0);
    if (e != 0 && !m_FilteredErrors.count(e)) {
        QXLOG_INFO("CnKELCommandsGenerated::GetError() - returning previously set error = %d", e);
        return e;
    }
    if (e == 0) {
        // -1 means the library has no GetError function.
        if (!m_Fn[e_GetError]) return -1;
        e = reinterpret_cast<GetErrorFn>(m_Fn[e_GetError])(m_ID);
    }
    // A filtered code, pending or from the library, is remembered in m_LastFilteredError and
    // reported as 0.
    if (e != 0 && m_FilteredErrors.count(e)) {
        QXLOG_INFO("CnKELCommandsGenerated::GetError() - filtered error = %d", e);
        m_LastFilteredError = e;
        return 0;
    }
    QXLOG_INFO("CnKELCommandsGenerated::GetError() - error = %d", e);
    return e;
}

void CnKELCommandsGenerated::SetError(int code) {
    std::lock_guard<CommandLock> hold(*m_Lock);
    if (m_FilteredErrors.count(code)) {
        QXLOG_INFO("CnKELCommandsGenerated::SetError(%d) - filtered error, no error set!", code);
        return;
    }
    QXLOG_DEBUG("CnKELCommandsGenerated::SetError(%d)", code);
    m_PendingError = code;
}

int CnKELCommandsGenerated::ClearError(int expected) {
    const int e = GetError();
    // Example: with expected 0 and error 5, 5 is set again and returned; when the error equals
    // expected it stays cleared.
    if (e != expected) SetError(e);
    QXLOG_INFO("CnKELCommandsGenerated::ClearError(%d) - return %d", expected, e);
    return e;
}

int CnKELCommandsGenerated::GetFilteredError(const std::set<int>& codes) {
    const int e = GetError();
    // A code in the given set is cleared and reported as 0; any other code is put back for the
    // next GetError.
    if (codes.count(e)) {
        QXLOG_INFO("CnKELCommandsGenerated::GetFilteredError() - cleared error %d", e);
        return 0;
    }
    SetError(e);
    return e;
}

// ------------------------------------------------------------------------------ CKELCommands

bool CKELCommands::SendKELCommandAndReadAnswer(const std::string& command, std::vector<std::string>& lines,
                                               size_t maxLines) {
    // Masked once and reused, so the raw command is never written to the log.
    const std::string shown = MaskSecretsInCommand(command);
    QXLOG_DEBUG("CKELCommands::SendKELCommandAndReadAnswer(\"%s\")", shown.c_str());
    if (!IsAvailable(e_KelCommandset) || !IsAvailable(e_KelGetAnswer) || !IsAvailable(e_KelGetAnswerSize))
        return false;
    // Held across send and read so another command through this lock cannot interleave with the
    // answer.
    std::lock_guard<CommandLock> hold(*m_Lock);
    lines.clear();
    QXLOG_DEBUG("CKELCommands::SendKELCommandAndReadAnswer(\"%s\") sending command...", shown.c_str());
    if (!KelCommandset(command.c_str())) {
        QXLOG_WARN("CKELCommands::SendKELCommandAndReadAnswer() - KelCommandset() failed");
        return false;
    }
    return DoReadKELAnswer(lines, maxLines);
}

bool CKELCommands::ReadKELAnswer(std::vector<std::string>& lines, size_t maxLines) {
    QXLOG_DEBUG("CKELCommands::ReadKELAnswer()");
    if (!IsAvailable(e_KelGetAnswer) || !IsAvailable(e_KelGetAnswerSize)) return false;
    std::lock_guard<CommandLock> hold(*m_Lock);
    lines.clear();
    return DoReadKELAnswer(lines, maxLines);
}

// Lines ending with a blank announce more lines.
bool CKELCommands::DoReadKELAnswer(std::vector<std::string>& lines, size_t maxLines) {
    for (;;) {
        int size = 0;
        if (!KelGetAnswerSize(&size)) return false;
        // A size of zero or less means no more answer text and counts as success.
        if (size <= 0) return true;
        // Four spare zero bytes keep the buffer terminated.
        std::vector<char> buf(static_cast<size_t>(size) + 4, '\0');
        if (!KelGetAnswer(buf.data(), static_cast<int>(buf.size()))) {
            QXLOG_WARN("CKELCommands::DoReadKELAnswer() - KelGetAnswer() failed");
            return false;
        }
        std::string text = buf.data();
        QXLOG_DEBUG("CKELCommands::DoReadKELAnswer() read line \"%s\"", text.c_str());
        if (!text.empty() && text.back() == '\n') text.pop_back();
        std::istringstream in(text);
        std::string piece;
        bool more = false;
        while (std::getline(in, piece)) {
            // Lines past maxLines are read but dropped, so the answer is still drained; a maxLines
            // of 0 keeps every line.
            if (maxLines == 0 || lines.size() < maxLines) lines.push_back(piece);
            // Only the last line of each read decides whether another read follows.
            more = !piece.empty() && piece.back() == ' ';
        }
        if (!more) return true;
    }
}

void CKELCommands::EnableFunctions(const std::set<std::string>& known) {
    for (int e = 0; e < kEntryCount; ++e) {
        const char* command = EntryCommand(e);
        // Entries without a command, or whose function was not found, are left as they are.
        if (!*command || !m_Fn[e]) continue;
        std::string word = command;
        word = word.substr(0, word.find(' '));   // "SAI? ALL" is known as "SAI?"
        if (!known.count(word)) {
            QXLOG_DEBUG("CKELCommands::EnableFunctions() disabling \"%s\"", command);
            DisableEntry(e);
        }
    }
}

// A help text lists one command per line, its name first.
void CKELCommands::EnableFunctions(const std::string& helpText) {
    std::set<std::string> known;
    std::istringstream in(helpText);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first;
        // Blank lines add nothing.
        if (words >> first) known.insert(first);
    }
    EnableFunctions(known);
}

bool CKELCommands::CheckSupportedFunctions(const std::string* helpText, const std::string& helpFile) {
    QXLOG_DEBUG("CKELCommands::CheckSupportedFunctions()");
    // Sources are tried in order: the given text, the help file, the "HLP?" command, then qHLP.
    // The first one that works is used.
    if (helpText) {
        QXLOG_DEBUG("CKELCommands::CheckSupportedFunctions() - HLP? text given");
        EnableFunctions(*helpText);
        return true;
    }
    if (!helpFile.empty()) {
        std::ifstream in(helpFile, std::ios::binary);
        // An unreadable file falls through to asking the controller.
        if (in) {
            std::stringstream ss;
            ss << in.rdbuf();
            EnableFunctions(ss.str());
            return true;
        }
    }
    std::vector<std::string> lines;
    if (SendKELCommandAndReadAnswer("HLP?", lines) && !lines.empty()) {
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        EnableFunctions(text);
        return true;
    }
    // qHLP gets a 64 KiB buffer, and the text is read up to its first zero byte.
    std::vector<char> buf(1 << 16, '\0');
    if (qHLP(buf.data(), static_cast<int>(buf.size()))) {
        EnableFunctions(std::string(buf.data()));
        return true;
    }
    // this library offers no list of supported functions of its own
    QXLOG_DEBUG("CKELCommands::CheckSupportedFunctions() - calling GetSupportedFunctions() of DLL");
    // False means no entry was disabled.
    return false;
}

// ------------------------------------------------------------------------------ factory

std::string CnKELCommandsFactory::OwnFile() {
    Dl_info info{};
    // dladdr on one of this module's own functions gives the file of the module holding this code;
    // on failure the result is empty, so the program itself is opened.
    if (!dladdr(reinterpret_cast<const void*>(&CnKELCommandsFactory::OwnFile), &info) || !info.dli_fname) return {};
    std::error_code ec;
    const auto self = std::filesystem::canonical("/proc/self/exe", ec);
    const auto mine = std::filesystem::canonical(info.dli_fname, ec);
    // If either path cannot be resolved, ec is set and the module's file name is returned as
    // dladdr gave it.
    if (!ec && mine == self) return {};   // linked into the program itself
    return info.dli_fname;
}

bool CnKELCommandsFactory::IsOwnLibrary(const std::string& libraryFile) {
    // Only "" or exactly "QX_KEL2_DLL.DLL" count as this library.
    return libraryFile.empty() || libraryFile == kOwnLibrary;
}

std::shared_ptr<CKELCommands> CnKELCommandsFactory::Create(const std::string& libraryFile, const std::string& prefix,
                                                           bool version2, CommandLock* lock) {
    auto library = std::make_shared<qx::platform::DynamicLibrary>();
    const bool own = IsOwnLibrary(libraryFile);
    const std::string file = own ? OwnFile() : libraryFile;
    // Only a non-empty path is checked; an empty one means the program itself.
    if (!file.empty() && !std::filesystem::exists(file)) {
        QXLOG_ERROR("CnKELCommandsFactory::Create(): dll \"%s\" not found", file.c_str());
        return nullptr;
    }
    // A command library stays loaded for the rest of the process once loaded: it runs threads
    // and keeps process-wide state (registry, open chains) that an unload would cut short.
    if (!(file.empty() ? library->OpenProgram() : library->Open(file, true))) {
        QXLOG_ERROR("CnKELCommandsFactory::Create(): loading dll \"%s\" failed", file.c_str());
        return nullptr;
    }
    auto commands = std::make_shared<CKELCommands>(library, prefix, lock, version2);
    // The result is not checked: the library was just opened, so LoadAll returns true and any
    // missing functions stay null.
    commands->LoadAll();
    return commands;
}

std::shared_ptr<CKELCommands> CnKELCommandsFactory::Create(const std::string& controllerModel, CommandLock* lock) {
    for (const ModelRow& r : kModels)
        if (controllerModel == r.model) return Create(r.library, r.prefix, r.version2, lock);
    // An unknown model falls back to the own library with prefix "QX_" and version2 set, the same
    // settings every row of kModels gives.
    return Create(kOwnLibrary, "QX_", true, lock);
}

} // namespace QX::KelCommands
