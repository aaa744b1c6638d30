// Single-character status commands and the commands with fixed argument patterns.
#include <cctype>
#include <cstring>

#include "commands/QxKel2Functions.h"
#include "common/ErrorCodes.h"
#include "logging/QXLogger.h"

namespace {

// Builds " a b c" argument text; a word that is empty or would split into several
// arguments (white space, control characters) makes the whole line invalid.
class Args {
public:
    Args& Word(const char* w) {
        if (!w || !*w) {
            m_ok = false;
            return *this;
        }
        for (const char* p = w; *p; ++p)
            if (static_cast<unsigned char>(*p) <= 0x20 || *p == 0x7F) m_ok = false;
        m_text += ' ';
        m_text += w;
        return *this;
    }
    Args& Num(double v) {
        m_text += ' ' + CQxKel2Functions::FormatDouble(v);
        return *this;
    }
    Args& Int(int v) {
        m_text += ' ' + std::to_string(v);
        return *this;
    }
    Args& Key(const char* key) {   // a fixed keyword of the pattern
        m_text += ' ';
        m_text += key;
        return *this;
    }
    bool Ok() const { return m_ok; }
    const std::string& Text() const { return m_text; }

private:
    std::string m_text;
    bool m_ok = true;
};

constexpr char kErrorStatusChar = 0x04;
constexpr char kReadyChar = 0x07;
constexpr char kMoveBufferChar = 0x0B;
constexpr char kStopAllChar = 0x18;

} // namespace

bool CQxKel2Functions::SendArgs(const char* cmd, bool argsOk, const std::string& args) {
    if (!argsOk) return Fail(qx::QX_INVALID_ARGUMENT);
    return SendFormatted(cmd, args);
}

// ---------------------------------------------------------------- fixed patterns

bool CQxKel2Functions::AAP(const char* axis1, double length1, const char* axis2, double length2,
                           double threshold, int repeats, int analogInput) {
    Args a;
    a.Word(axis1).Num(length1).Word(axis2).Num(length2).Key("SA").Num(threshold).Key("N")
        .Int(repeats).Key("A").Int(analogInput);
    return SendArgs("AAP", a.Ok(), a.Text());
}

bool CQxKel2Functions::FIO(const char* axis1, double length1, const char* axis2, double length2,
                           double threshold, double scanAngle, double stepSize, int analogInput) {
    Args a;
    a.Word(axis1).Num(length1).Word(axis2).Num(length2).Key("S").Num(threshold).Key("AR")
        .Num(scanAngle).Key("L").Num(stepSize).Key("A").Int(analogInput);
    return SendArgs("FIO", a.Ok(), a.Text());
}

static Args LineScanArgs(const char* axis, double length, double threshold, int analogInput,
                         int direction) {
    Args a;
    a.Word(axis).Num(length).Key("L").Num(threshold).Key("A").Int(analogInput).Key("D")
        .Int(direction);
    return a;
}

bool CQxKel2Functions::FLM(const char* axis, double length, double threshold, int analogInput,
                           int direction) {
    Args a = LineScanArgs(axis, length, threshold, analogInput, direction);
    return SendArgs("FLM", a.Ok(), a.Text());
}

bool CQxKel2Functions::FLS(const char* axis, double length, double threshold, int analogInput,
                           int direction) {
    Args a = LineScanArgs(axis, length, threshold, analogInput, direction);
    return SendArgs("FLS", a.Ok(), a.Text());
}

bool CQxKel2Functions::FSA(const char* axis1, double length1, const char* axis2, double length2,
                           double threshold, double distance, double alignStep, int analogInput) {
    Args a;
    a.Word(axis1).Num(length1).Word(axis2).Num(length2).Key("L").Num(threshold).Key("S")
        .Num(distance).Key("SA").Num(alignStep).Key("A").Int(analogInput);
    return SendArgs("FSA", a.Ok(), a.Text());
}

static Args AreaScanArgs(const char* axis1, double length1, const char* axis2, double length2,
                         double threshold, double distance, int analogInput) {
    Args a;
    a.Word(axis1).Num(length1).Word(axis2).Num(length2).Key("L").Num(threshold).Key("S")
        .Num(distance).Key("A").Int(analogInput);
    return a;
}

bool CQxKel2Functions::FSC(const char* axis1, double length1, const char* axis2, double length2,
                           double threshold, double distance, int analogInput) {
    Args a = AreaScanArgs(axis1, length1, axis2, length2, threshold, distance,
                                        analogInput);
    return SendArgs("FSC", a.Ok(), a.Text());
}

bool CQxKel2Functions::FSM(const char* axis1, double length1, const char* axis2, double length2,
                           double threshold, double distance, int analogInput) {
    Args a = AreaScanArgs(axis1, length1, axis2, length2, threshold, distance,
                                        analogInput);
    return SendArgs("FSM", a.Ok(), a.Text());
}

bool CQxKel2Functions::SIC(int channel, int type, const double* values, int n) {
    if (n < 0 || (n > 0 && !values)) return Fail(qx::QX_INVALID_ARGUMENT);
    Args a;
    a.Int(channel).Int(type);
    for (int i = 0; i < n; ++i) a.Num(values[i]);
    return SendArgs("SIC", a.Ok(), a.Text());
}

bool CQxKel2Functions::FDR(const char* routine, const char* axis1, double range1,
                           const char* axis2, double range2) {
    Args a;
    a.Word(routine).Word(axis1).Num(range1).Word(axis2).Num(range2);
    return SendArgs("FDR", a.Ok(), a.Text());
}

bool CQxKel2Functions::FDG(const char* routine, const char* axis1, const char* axis2) {
    Args a;
    a.Word(routine).Word(axis1).Word(axis2);
    return SendArgs("FDG", a.Ok(), a.Text());
}

bool CQxKel2Functions::WFR(const char* axis, double d1, int i1, double d2, double d3, double d4,
                           int i2, int i3, double d5) {
    Args a;
    a.Word(axis).Num(d1).Int(i1).Num(d2).Num(d3).Num(d4).Int(i2).Int(i3).Num(d5);
    return SendArgs("WFR", a.Ok(), a.Text());
}

// ---------------------------------------------------------------- single characters

bool CQxKel2Functions::QueryAxisMask(char c, int* mask) {
    const char cmd[2] = {c, '\0'};
    return Do_Query_CmdHexIntValue(cmd, mask);
}

bool CQxKel2Functions::QueryCharInt(char c, int* value) {
    const char cmd[2] = {c, '\0'};
    return Do_Query_CmdIntValue(cmd, value);
}

bool CQxKel2Functions::GetDynamicMoveBufferSize(int* size) {
    return QueryCharInt(kMoveBufferChar, size);
}

bool CQxKel2Functions::IsControllerReady(int* ready) {
    if (!ready) return Fail(qx::QX_INVALID_ARGUMENT);
    if (IsChainLocked()) {
        *ready = 0;
        return true;
    }
    std::string answer;
    if (!Exchange(std::string(1, kReadyChar), answer)) return false;
    if (answer.size() == 2 && answer[1] == '\n' &&
        (static_cast<unsigned char>(answer[0]) == 0xB1 ||
         static_cast<unsigned char>(answer[0]) == 0xB0)) {
        *ready = static_cast<unsigned char>(answer[0]) == 0xB1 ? 1 : 0;
        return true;
    }
    QXLOG_ERROR("CQxKel2Functions::IsControllerReady() QX_UNEXPECTED_RESPONSE");
    return Fail(qx::QX_UNEXPECTED_RESPONSE);
}

// The 0x04 status word: hexadecimal, with or without its "0x".
bool CQxKel2Functions::QueryStatusWord(int& word) {
    std::string answer;
    if (!Exchange(std::string(1, kErrorStatusChar), answer)) return false;
    std::string upper = answer;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper.find("0X") == std::string::npos) answer = "0x" + answer;
    std::string decimal;
    if (!IsValidNumber(answer, true, &decimal) || !ToIntChecked(decimal, word))
        return Fail(qx::QX_UNEXPECTED_RESPONSE);
    return true;
}

bool CQxKel2Functions::GetErrorStatus(int* a8, int* b1, int* c8, int* d8) {
    if (!a8 || !b1 || !c8 || !d8) return Fail(qx::QX_INVALID_ARGUMENT);
    int word = 0;
    if (!QueryStatusWord(word)) {
        if (m_LastError == qx::QX_UNEXPECTED_RESPONSE)
            QXLOG_ERROR("CQxKel2Functions::GetErrorStatus() QX_UNEXPECTED_RESPONSE");
        return false;
    }
    const uint32_t s = static_cast<uint32_t>(word);
    auto bit = [s](int n) { return static_cast<int>((s >> n) & 1u); };
    for (int i = 0; i < 6; ++i) a8[i] = bit(16);
    a8[6] = bit(17);
    a8[7] = bit(18);
    *b1 = bit(19);
    for (int i = 0; i < 8; ++i) {
        c8[i] = bit(8 + i);
        d8[i] = bit(i);
    }
    return true;
}

bool CQxKel2Functions::GetStatus(int* status) {
    if (!status) return Fail(qx::QX_INVALID_ARGUMENT);
    int word = 0;
    if (!QueryStatusWord(word)) {
        if (m_LastError == qx::QX_UNEXPECTED_RESPONSE)
            QXLOG_ERROR("CQxKel2Functions::GetStatus() QX_UNEXPECTED_RESPONSE");
        return false;
    }
    *status = word;
    return true;
}

bool CQxKel2Functions::StopAll() { return WriteStringCommand(std::string(1, kStopAllChar)); }
