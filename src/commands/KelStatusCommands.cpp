// Single-character status commands.
#include <cctype>
#include <cstring>

#include "commands/QxKel2Functions.h"
#include "common/ErrorCodes.h"
#include "common/Hot.h"
#include "logging/QXLogger.h"

namespace {

// These are the one-byte control codes sent as whole commands. WriteStringCommand routes a
// one-character command through SendCharCode instead of SendString.
constexpr char kErrorStatusChar = 0x04;
constexpr char kReadyChar = 0x07;
constexpr char kMoveBufferChar = 0x0B;
constexpr char kStopAllChar = 0x18;

} // namespace

// ---------------------------------------------------------------- single characters

QX_HOT bool CQxKel2Functions::QueryAxisMask(char c, int* mask) {
    // The terminated one-character string lets a control code go through the same text query frame
    // as a named command. Without the NUL the frame would read past the character.
    const char cmd[2] = {c, '\0'};
    return Do_Query_CmdHexIntValue(cmd, mask);
}

bool CQxKel2Functions::QueryCharInt(char c, int* value) {
    const char cmd[2] = {c, '\0'};
    return Do_Query_CmdIntValue(cmd, value);
}

// The move buffer size comes back in decimal, so it uses QueryCharInt rather than the hexadecimal
// mask query.
bool CQxKel2Functions::GetDynamicMoveBufferSize(int* size) {
    return QueryCharInt(kMoveBufferChar, size);
}

bool CQxKel2Functions::IsControllerReady(int* ready) {
    if (!ready) return Fail(qx::QX_INVALID_ARGUMENT);
    // While another owner holds the chain lock, the controller is reported as not ready and
    // nothing is sent, and the call still succeeds.
    if (IsChainLocked()) {
        *ready = 0;
        return true;
    }
    std::string answer;
    if (!Exchange(std::string(1, kReadyChar), answer)) return false;
    // Only two bytes are accepted: 0xB1 or 0xB0 followed by a line feed. 0xB1 gives 1 and 0xB0
    // gives 0; any other length or byte counts as an unexpected response.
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
    // The prefix test runs on an upper-case copy, so both "0x" and "0X" count. When neither is
    // present, "0x" is prefixed to the original: "1A" becomes "0x1A", which the validity test
    // converts to the decimal text "26".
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
        // Only malformed answers are logged here. A link failure keeps its own error code in
        // m_LastError and returns false unlogged.
        if (m_LastError == qx::QX_UNEXPECTED_RESPONSE)
            QXLOG_ERROR("CQxKel2Functions::GetErrorStatus() QX_UNEXPECTED_RESPONSE");
        return false;
    }
    // The word is widened to unsigned so that the shifts and masks work on its raw bits.
    const uint32_t s = static_cast<uint32_t>(word);
    auto bit = [s](int n) { return static_cast<int>((s >> n) & 1u); };
    // Bit 16 fills all six of a8[0..5]; bits 17 and 18 go to a8[6] and a8[7], bit 19 to *b1, bits
    // 8–15 to c8 and bits 0–7 to d8. For example, word 0x00010203 sets a8[0..5], c8[1], d8[0] and
    // d8[1].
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

// Stop is written only and no answer is read.
bool CQxKel2Functions::StopAll() { return WriteStringCommand(std::string(1, kStopAllChar)); }
