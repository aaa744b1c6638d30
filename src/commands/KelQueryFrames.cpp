// The exchange frames of CQxKel2Functions: clear the FIFOs, write one command line (built in
// KelLineFormat.cpp), read the answer through the exchange, parse it (KelAnswerParsers.cpp).
// Long axis lists go out in several lines when an items-per-command limit is set.
#include <algorithm>
#include <cstring>

#include "commands/QxKel2Functions.h"
#include "common/ErrorCodes.h"
#include "common/Hot.h"
#include "common/QXString.h"
#include "interfaces/Interface.h"
#include "logging/QXLogger.h"
#include "logging/QXMessageLog.h"

namespace {

// Strips trailing blanks, tabs, CR and LF from a copy. A string of only these becomes empty,
// because find_last_not_of gives npos and the erase then starts at 0.
QX_HOT std::string TrimRight(std::string s) {
    size_t end = s.find_last_not_of(" \t\r\n");
    s.erase(end == std::string::npos ? 0 : end + 1);
    return s;
}

// True when the first character is AllAxesMarker; such text reaches the line builder whole, which
// then appends no identifiers.
bool IsAllAxes(const char* axes) { return axes && axes[0] == AllAxesMarker; }

} // namespace

// ---------------------------------------------------------------- building blocks

QX_HOT bool CQxKel2Functions::CheckedSend(const std::string& line) {
    // The FIFOs are cleared before every write, so leftovers of an earlier exchange are not read
    // as the answer to this line. The line reaches m_pSentLineTap only after a successful write.
    if (!ClearFIFOs() || !WriteStringCommand(line)) return false;
    if (m_pSentLineTap) m_pSentLineTap->push_back(line);
    return true;
}

// The answer is cleared first, so a failed send leaves it empty. After a failed read,
// AskWhyUnanswered may replace m_LastError before false is returned.
QX_HOT bool CQxKel2Functions::Exchange(const std::string& line, std::string& answer) {
    answer.clear();
    if (!CheckedSend(line)) return false;
    if (ReadStringCommand(answer)) return true;
    AskWhyUnanswered(line);
    return false;
}

// Acts only on a time-out over a connected interface. A line of one byte is always eligible, since
// the bare-number test applies only to longer lines. Resynchronise runs under the input lock, and
// a nonzero code it reports replaces COM_TIMEOUT as the last error.
void CQxKel2Functions::AskWhyUnanswered(const std::string& line) {
    // The error query's own time-out (and that of any query answered by a bare number, which
    // the error query's answer could be taken for) is left to its caller.
    if (m_LastError == qx::COM_TIMEOUT && m_pInterface && m_pInterface->IsConnected() &&
        !(line.size() > 1 && CInterface::AnswersWithBareNumber(line))) {
        std::lock_guard<std::recursive_mutex> input(*m_InputLock);
        int code = 0;
        if (m_pInterface->Resynchronise(&code) && code != 0) m_LastError = code;
    }
}

// Writes a line without reading an answer. As in ValidCommand, a one-byte line may be any byte,
// while a longer line must hold no control byte. An empty line is rejected.
bool CQxKel2Functions::SendCommand(const std::string& line) {
    if (line.empty() || (line.size() > 1 && !IsWireSafeText(line)))
        return Fail(qx::QX_INVALID_ARGUMENT);
    return CheckedSend(line);
}

// The first return skips fetching the hook when neither the global log nor a custom logger could
// take the record. The record is then built once and goes to each enabled target.
void CQxKel2Functions::FeedMessageLog(const std::string& command, const std::string& answer) {
    QXMessageLog& log = QXMessageLog::Instance();
    if (!log.IsEnabled() && !m_bCustomLogger) return;
    std::shared_ptr<CommandLogger> hook = GetCommandLogger();
    bool toHook = hook && !hook->IsDisabled();
    if (!log.IsEnabled() && !toHook) return;
    std::string record = MessageLogRecord(command, answer);
    if (log.IsEnabled()) log.Write(record);
    if (toHook) hook->Log(record);
}

// Runs `single` once for the marker / NULL / no-limit case, else once per group with the
// group's identifiers in a writable buffer and the index of its first identifier.
template <class Single>
bool CQxKel2Functions::QueryAxesChunked(const char* cmd, char* axes, Single single) {
    // With a limit set, ChunkAxes splits the identifiers into groups and gives each group's first
    // index. For example, limit 2 and "A B C" give "A B" at 0 and "C" at 2, so the second call
    // writes from v[2]. The loop stops at the first failing group; values of earlier groups are
    // already stored.
    if (!ValidCommand(cmd)) return false;
    // No splitting: the text, even NULL or the marker, goes to single unchanged with offset 0.
    if (!axes || IsAllAxes(axes) || m_ItemsPerCommandLimit < 0) return single(axes, 0);
    std::vector<std::string> groups;
    std::vector<size_t> offsets;
    if (!ChunkAxes(axes, false, groups, offsets)) return false;
    for (size_t g = 0; g < groups.size(); ++g)
        if (!single(groups[g].data(), offsets[g])) return false;
    return true;
}

// ---------------------------------------------------------------- set commands

bool CQxKel2Functions::SetAxes(const char* cmd, const char* axes) {
    // Goes through ChunkAxes even without a limit. Then one group holds every identifier, and NULL
    // or blank axes give one empty group, so the command is sent alone.
    if (!ValidCommand(cmd)) return false;
    std::vector<std::string> groups;
    std::vector<size_t> offsets;
    if (!ChunkAxes(axes, false, groups, offsets)) return false;
    for (const std::string& g : groups)
        if (!CheckedSend(g.empty() ? std::string(cmd) : std::string(cmd) + ' ' + g)) return false;
    return true;
}

// Both lists must split, be non-empty and have equal counts. First "A B" and second "1 2" give
// "cmd A 1 B 2". No limit applies here.
bool CQxKel2Functions::SetStringPairs(const char* cmd, const char* first, const char* second) {
    if (!ValidCommand(cmd)) return false;
    std::vector<std::string> a, b;
    if (!first || !second || !SplitIdentifiers(first, a) || !SplitIdentifiers(second, b) ||
        a.empty() || a.size() != b.size())
        return Fail(qx::QX_INVALID_ARGUMENT);
    std::string args;
    for (size_t i = 0; i < a.size(); ++i) args += ' ' + a[i] + ' ' + b[i];
    return CheckedSend(cmd + args);
}

// v is read at one index per identifier, in the order of the identifiers.
template <class T, class Fmt>
bool CQxKel2Functions::SetAxesValues(const char* cmd, const char* axes, const T* v, Fmt fmt) {
    if (!ValidCommand(cmd)) return false;
    if (!v || !axes) return Fail(qx::QX_INVALID_ARGUMENT);
    // Without a limit the line is built in m_LineBuffer, whose capacity is kept between calls.
    if (m_ItemsPerCommandLimit < 0) {
        // One line: identifiers checked and values formatted in one pass over the text.
        std::string& line = m_LineBuffer;
        line = cmd;
        const std::string_view all(axes);
        size_t pos = 0, i = 0;
        for (std::string_view axis; !(axis = qx::NextToken(all, pos)).empty(); ++i) {
            if (!IsWireSafeText(axis)) return Fail(qx::QX_INVALID_ARGUMENT);
            line += ' ';
            line += axis;
            line += ' ';
            line += fmt(v[i]);
        }
        // Unlike SetAxes, a set without identifiers is rejected rather than sent bare.
        if (i == 0) return Fail(qx::QX_INVALID_ARGUMENT);
        const bool sent = CheckedSend(line);
        // Runs whether or not the send succeeded, so a long line does not keep its memory.
        ReleaseLargeBuffers();
        return sent;
    }
    // Needed because ChunkAxes turns an empty list into one empty group, which would send a bare
    // command.
    if (qx::CountTokens(axes) == 0) return Fail(qx::QX_INVALID_ARGUMENT);
    std::vector<std::string> groups;
    std::vector<size_t> offsets;
    // forSet halves the limit, because each identifier brings a value. Limit 5 gives 2 identifiers
    // per line; limit 1 gives max(0, 1) = 1.
    if (!ChunkAxes(axes, true, groups, offsets)) return false;
    for (size_t g = 0; g < groups.size(); ++g) {
        std::string line = cmd;
        // offsets[g] aligns the value index with the group's first identifier, so value i always
        // pairs with identifier i of the whole list.
        size_t i = offsets[g];
        QXTokenList group(groups[g]);
        for (const std::string& axis : group.Tokens()) line += ' ' + axis + ' ' + fmt(v[i++]);
        if (!CheckedSend(line)) return false;
    }
    return true;
}

bool CQxKel2Functions::SetAxesDoubles(const char* cmd, const char* axes, const double* v) {
    return SetAxesValues(cmd, axes, v, FormatDouble);
}

bool CQxKel2Functions::SetAxesInts(const char* cmd, const char* axes, const int* v) {
    return SetAxesValues(cmd, axes, v, [](int x) { return std::to_string(x); });
}

// Any nonzero byte is sent as "1".
bool CQxKel2Functions::SetAxesBools(const char* cmd, const char* axes, const unsigned char* v) {
    return SetAxesValues(cmd, axes, v, [](unsigned char x) { return std::string(x ? "1" : "0"); });
}

// n = 0 sends the bare command, and ids may then be NULL. No items-per-command limit applies to
// identifier lists.
bool CQxKel2Functions::SetIds(const char* cmd, const int* ids, int n) {
    if (!ValidCommand(cmd)) return false;
    if (n < 0 || (n > 0 && !ids)) return Fail(qx::QX_INVALID_ARGUMENT);
    std::string line = cmd;
    for (int i = 0; i < n; ++i) line += ' ' + std::to_string(ids[i]);
    return CheckedSend(line);
}

// Unlike SetIds, at least one identifier is required.
bool CQxKel2Functions::SetIdsDoubles(const char* cmd, const int* ids, const double* v, int n) {
    if (!ValidCommand(cmd)) return false;
    if (n <= 0 || !ids || !v) return Fail(qx::QX_INVALID_ARGUMENT);
    std::string line = cmd;
    for (int i = 0; i < n; ++i) line += ' ' + std::to_string(ids[i]) + ' ' + FormatDouble(v[i]);
    return CheckedSend(line);
}

bool CQxKel2Functions::SetIdsInts(const char* cmd, const int* ids, const int* v, int n) {
    if (!ValidCommand(cmd)) return false;
    if (n <= 0 || !ids || !v) return Fail(qx::QX_INVALID_ARGUMENT);
    std::string line = cmd;
    for (int i = 0; i < n; ++i) line += ' ' + std::to_string(ids[i]) + ' ' + std::to_string(v[i]);
    return CheckedSend(line);
}

// ---------------------------------------------------------------- axis queries

QX_HOT bool CQxKel2Functions::QueryAxesDoublesGroup(const char* cmd, char* axes, double* v,
                                             bool logToMessageLog) {
    // One exchange for one group. Its values start at v, and the capacity handed to
    // GetDoubleValues comes from AxisQueryCapacity.
    if (!v) return Fail(qx::QX_INVALID_ARGUMENT);
    // The log lines keep the frame's long-standing name: users search their logs for it.
    QXLOG_INFO("CQxKel2Functions::Do_Query_CmdStringIdentifiersDoubleValues(\"%s\", ..)", cmd);
    // Member buffers keep their capacity across queries; ReleaseLargeBuffers drops it once it
    // passes 16 KiB.
    std::string& line = m_LineBuffer;
    std::string& answer = m_AnswerBuffer;
    if (!BuildQueryLine(cmd, axes, line) || !Exchange(line, answer)) return false;
    // The log gets the line and the raw answer before parsing, so an answer that fails to parse is
    // logged too.
    if (logToMessageLog) FeedMessageLog(line, answer);
    int rc = GetDoubleValues(answer, axes, v, AxisQueryCapacity(axes, answer));
    ReleaseLargeBuffers();
    // No retry is made; the warning only records the code, which still goes to Finish.
    if (rc == qx::QX_UNEXPECTED_RESPONSE) {
        const int retriesLeft = 0;
        QXLOG_WARN("CQxKel2Functions::Do_Query_CmdStringIdentifiersDoubleValues(\"%s\", ..) - "
                   "QX_UNEXPECTED_RESPONSE - %d acceptable",
                   cmd, retriesLeft);
    }
    return Finish(rc);
}

QX_HOT bool CQxKel2Functions::QueryAxesDoubles(const char* cmd, char* axes, double* v,
                                        bool logToMessageLog) {
    if (!v) return Fail(qx::QX_INVALID_ARGUMENT);
    // Each group writes its values from v + offset.
    return QueryAxesChunked(cmd, axes, [&](char* part, size_t offset) {
        return QueryAxesDoublesGroup(cmd, part, v + offset, logToMessageLog);
    });
}

// Shared by the typed axis queries. parse returns an error code, and the buffers are released
// before Finish whatever that code is. A failure to build or exchange returns false without
// releasing them.
template <class Parse>
bool CQxKel2Functions::RunQuery(const char* cmd, const char* axes, Parse parse) {
    std::string& line = m_LineBuffer;
    std::string& answer = m_AnswerBuffer;
    if (!BuildQueryLine(cmd, axes, line) || !Exchange(line, answer)) return false;
    const int rc = parse(answer);
    ReleaseLargeBuffers();
    return Finish(rc);
}

// Swapping with an empty string frees the memory, which shrink_to_fit need not do. A 100 KiB
// answer is freed; a 10 KiB one keeps its buffer.
void CQxKel2Functions::ReleaseLargeBuffers() {
    // A rare long answer does not stay with the connection.
    constexpr size_t kKeptBytes = 16 * 1024;
    if (m_AnswerBuffer.capacity() > kKeptBytes) std::string().swap(m_AnswerBuffer);
    if (m_LineBuffer.capacity() > kKeptBytes) std::string().swap(m_LineBuffer);
}

bool CQxKel2Functions::QueryAxesInts(const char* cmd, char* axes, int* v) {
    if (!v) return Fail(qx::QX_INVALID_ARGUMENT);
    return QueryAxesChunked(cmd, axes, [&](char* part, size_t offset) {
        return RunQuery(cmd, part, [&](const std::string& answer) {
            // Capacity is computed from this group's identifiers, not from the whole list.
            return GetIntValues(answer, part, v + offset, AxisQueryCapacity(part, answer));
        });
    });
}

bool CQxKel2Functions::QueryAxesBools(const char* cmd, char* axes, unsigned char* v) {
    if (!v) return Fail(qx::QX_INVALID_ARGUMENT);
    return QueryAxesChunked(cmd, axes, [&](char* part, size_t offset) {
        return RunQuery(cmd, part, [&](const std::string& answer) {
            return GetBoolValues(answer, part, v + offset);
        });
    });
}

// Each group's text must fit outSize in part, and the joined text must fit out together with its
// NUL. out is written only once every group succeeded.
bool CQxKel2Functions::QueryAxesStrings(const char* cmd, char* axes, char* out, int outSize) {
    if (!out || outSize < 1) return Fail(qx::QX_INVALID_ARGUMENT);
    std::string joined;
    std::vector<char> part(static_cast<size_t>(outSize));
    bool ok = QueryAxesChunked(cmd, axes, [&](char* ids, size_t) {
        return RunQuery(cmd, ids, [&](const std::string& answer) {
            int rc = GetStringValues(answer, ids, part.data(), outSize);
            if (rc == 0) {
                // Groups join like the lines of one answer: "x \n" between them.
                if (!joined.empty()) joined.insert(joined.size() - 1, " ");
                joined += part.data();
            }
            return rc;
        });
    });
    if (!ok) return false;
    // Uses >= because the NUL needs a byte: outSize 8 with 8 joined characters overflows.
    if (joined.size() >= static_cast<size_t>(outSize)) return Fail(qx::COM_BUFFER_OVERFLOW);
    std::memcpy(out, joined.c_str(), joined.size() + 1);
    return true;
}

bool CQxKel2Functions::QueryAxesDoubleDoubleGroup(const char* cmd, char* axes, double* v1,
                                                  double* v2) {
    if (!v1 || !v2) return Fail(qx::QX_INVALID_ARGUMENT);
    return RunQuery(cmd, axes, [&](const std::string& answer) {
        return GetDoubleDoubleValues(answer, axes, v1, v2, AxisQueryCapacity(axes, answer));
    });
}

bool CQxKel2Functions::QueryAxesDoubleDouble(const char* cmd, char* axes, double* v1,
                                             double* v2) {
    if (!v1 || !v2) return Fail(qx::QX_INVALID_ARGUMENT);
    // v1 and v2 advance by the same offset, so one group's pairs land at the same index in both
    // arrays.
    return QueryAxesChunked(cmd, axes, [&](char* part, size_t offset) {
        return QueryAxesDoubleDoubleGroup(cmd, part, v1 + offset, v2 + offset);
    });
}

bool CQxKel2Functions::QueryAxesDoubleDoubleDoubleGroup(const char* cmd, char* axes, double* v1,
                                                        double* v2, double* v3) {
    if (!v1 || !v2 || !v3) return Fail(qx::QX_INVALID_ARGUMENT);
    return RunQuery(cmd, axes, [&](const std::string& answer) {
        return GetDoubleDoubleDoubleValues(answer, axes, v1, v2, v3, AxisQueryCapacity(axes, answer));
    });
}

bool CQxKel2Functions::QueryAxesDoubleDoubleDouble(const char* cmd, char* axes, double* v1,
                                                   double* v2, double* v3) {
    if (!v1 || !v2 || !v3) return Fail(qx::QX_INVALID_ARGUMENT);
    // All three arrays advance by the same group offset.
    return QueryAxesChunked(cmd, axes, [&](char* part, size_t offset) {
        return QueryAxesDoubleDoubleDoubleGroup(cmd, part, v1 + offset, v2 + offset,
                                                v3 + offset);
    });
}

// ---------------------------------------------------------------- integer-identifier queries

template <class Parse>
bool CQxKel2Functions::RunIdQuery(const char* cmd, const int* ids, int n, Parse parse) {
    // Local strings instead of the member buffers, so nothing needs releasing; identifier lists
    // are never split into several lines.
    std::string line, answer;
    if (!BuildIdQueryLine(cmd, ids, n, line) || !Exchange(line, answer)) return false;
    return Finish(parse(answer));
}

bool CQxKel2Functions::QueryIdsDoubles(const char* cmd, const int* ids, double* v, int n,
                                       int capacity) {
    if (!v) return Fail(qx::QX_INVALID_ARGUMENT);
    return RunIdQuery(cmd, ids, n, [&](const std::string& answer) {
        return GetDoubleValues(answer, ids, n, v, capacity);
    });
}

bool CQxKel2Functions::QueryIdsInts(const char* cmd, const int* ids, int* v, int n,
                                    int capacity) {
    if (!v) return Fail(qx::QX_INVALID_ARGUMENT);
    return RunIdQuery(cmd, ids, n, [&](const std::string& answer) {
        return GetIntValues(answer, ids, n, v, capacity);
    });
}

bool CQxKel2Functions::QueryIdsIntsExact(const char* cmd, const int* ids, int* v, int n,
                                         int capacity) {
    if (!v) return Fail(qx::QX_INVALID_ARGUMENT);
    return RunIdQuery(cmd, ids, n, [&](const std::string& answer) {
        return GetIntAxesAndIntValues(answer, ids, n, v, capacity);
    });
}

bool CQxKel2Functions::QueryIdsStrings(const char* cmd, const int* ids, int n, char* out,
                                       int outSize) {
    if (!out || outSize < 1) return Fail(qx::QX_INVALID_ARGUMENT);
    return RunIdQuery(cmd, ids, n, [&](const std::string& answer) {
        return GetIntStringValues(answer, ids, n, out, outSize);
    });
}

// ---------------------------------------------------------------- unkeyed queries

QX_HOT bool CQxKel2Functions::QueryString(const char* cmd, std::string& answer) {
    // The command alone is the line, with no identifiers.
    if (!ValidCommand(cmd)) return false;
    return Exchange(cmd, answer);
}

QX_HOT bool CQxKel2Functions::QueryString(const char* cmd, char* buffer, int size) {
    if (!buffer || size < 1) return Fail(qx::QX_INVALID_ARGUMENT);
    std::string answer;
    if (!QueryString(cmd, answer)) return false;
    // Uses >= because the NUL needs a byte; buffer stays untouched on overflow.
    if (answer.size() >= static_cast<size_t>(size)) return Fail(qx::COM_BUFFER_OVERFLOW);
    std::memcpy(buffer, answer.c_str(), answer.size() + 1);
    return true;
}

bool CQxKel2Functions::Do_Query_CmdIntValue(const char* cmd, int* value) {
    if (!value) return Fail(qx::QX_INVALID_ARGUMENT);
    std::string answer;
    if (!QueryString(cmd, answer)) return false;
    int v = 0;
    // Trailing whitespace and line ends are trimmed before the check; value is written only on
    // success.
    if (!ToIntChecked(TrimRight(answer), v)) {
        QXLOG_ERROR("CQxKel2Functions::Do_Query_CmdIntValue(%s) QX_UNEXPECTED_RESPONSE", cmd);
        return Fail(qx::QX_UNEXPECTED_RESPONSE);
    }
    *value = v;
    return true;
}

// Accepts an optional "0x"/"0X" prefix followed by 1 to 8 hex digits, with no sign or inner
// blanks. The word is converted to int32_t, so "FFFFFFFF" gives -1.
QX_HOT bool CQxKel2Functions::ParseHexWord(const std::string& answer, int& value) {
    std::string text = TrimRight(answer);
    // "0x" alone is not a prefix, since the size must exceed 2; its 'x' then fails as a digit.
    // "0x1F" starts at index 2 and gives 31.
    size_t start = (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) ? 2 : 0;
    // At most 8 digits, so the shifts never push bits out of the 32-bit word.
    if (text.size() <= start || text.size() - start > 8) return false;
    uint32_t word = 0;
    for (size_t i = start; i < text.size(); ++i) {
        char c = text[i];
        int digit = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
        if (digit < 0) return false;
        word = (word << 4) | static_cast<uint32_t>(digit);
    }
    value = static_cast<int32_t>(word);
    return true;
}

QX_HOT bool CQxKel2Functions::Do_Query_CmdHexIntValue(const char* cmd, int* value) {
    if (!value) return Fail(qx::QX_INVALID_ARGUMENT);
    std::string answer;
    if (!QueryString(cmd, answer)) return false;
    int v = 0;
    if (!ParseHexWord(answer, v)) {
        QXLOG_ERROR("CQxKel2Functions::Do_Query_CmdHexIntValue() QX_UNEXPECTED_RESPONSE");
        return Fail(qx::QX_UNEXPECTED_RESPONSE);
    }
    *value = v;
    return true;
}

bool CQxKel2Functions::QueryDouble(const char* cmd, double* value) {
    if (!value) return Fail(qx::QX_INVALID_ARGUMENT);
    std::string answer, number;
    if (!QueryString(cmd, answer)) return false;
    if (!IsValidNumber(answer, true, &number)) {
        QXLOG_ERROR("CQxKel2Functions::QueryDouble(%s) QX_UNEXPECTED_RESPONSE", cmd);
        return Fail(qx::QX_UNEXPECTED_RESPONSE);
    }
    *value = qx::AtofC(number);
    return true;
}

QX_HOT bool CQxKel2Functions::qERR(int* code) { return Do_Query_CmdIntValue("ERR?", code); }

// Uses Exchange directly, without ValidCommand. Each key must be followed by an integer up to the
// next '\n': "I=4\nO=2\n" gives 4 and 2. Answers under 6 bytes are rejected without searching.
bool CQxKel2Functions::qTIO(int* inputs, int* outputs) {
    if (!inputs || !outputs) return Fail(qx::QX_INVALID_ARGUMENT);
    std::string answer;
    if (!Exchange("TIO?", answer)) return false;
    auto field = [&](const char* key, int& out) {
        size_t at = answer.size() >= 6 ? answer.find(key) : std::string::npos;
        if (at == std::string::npos) {
            QXLOG_ERROR("CQxKel2Functions::qTIO() QX_UNEXPECTED_RESPONSE because '%s' was not found ",
                        key);
            return false;
        }
        size_t eol = answer.find('\n', at);
        if (eol == std::string::npos) {
            QXLOG_ERROR("CQxKel2Functions::qTIO() QX_UNEXPECTED_RESPONSE because '\n' was not found ");
            return false;
        }
        // at + 2 skips the two-character key; TrimRight drops a CR before the '\n'.
        if (!ToIntChecked(TrimRight(answer.substr(at + 2, eol - at - 2)), out)) {
            QXLOG_ERROR("CQxKel2Functions::qTIO() QX_UNEXPECTED_RESPONSE");
            return false;
        }
        return true;
    };
    int in = 0, outs = 0;
    // Both outputs are written only when both fields parse.
    if (!field("I=", in) || !field("O=", outs)) return Fail(qx::QX_UNEXPECTED_RESPONSE);
    *inputs = in;
    *outputs = outs;
    return true;
}

// ---------------------------------------------------------------- item + parameter family

template <class Fmt, class T>
bool CQxKel2Functions::SetItemParamValues(const char* cmd, const char* items,
                                          const unsigned* params, const T* v, Fmt fmt) {
    // Builds one line of item, parameter, value triples. params and v are read at one index per
    // item token.
    if (!ValidCommand(cmd)) return false;
    std::vector<std::string> tokens;
    if (!v || !ItemParamArgs(items, params, tokens)) return Fail(qx::QX_INVALID_ARGUMENT);
    std::string line = cmd;
    for (size_t i = 0; i < tokens.size(); ++i)
        line += ' ' + tokens[i] + ' ' + std::to_string(params[i]) + ' ' + fmt(v[i]);
    return CheckedSend(line);
}

bool CQxKel2Functions::SetItemParamDoubles(const char* cmd, const char* items,
                                           const unsigned* params, const double* v) {
    return SetItemParamValues(cmd, items, params, v, FormatDouble);
}

bool CQxKel2Functions::SetItemParamInt64(const char* cmd, const char* items,
                                         const unsigned* params, const int64_t* v) {
    return SetItemParamValues(cmd, items, params, v, [](int64_t x) { return std::to_string(x); });
}

// strings holds one value per item, separated by '\n', with a CR before the '\n' dropped. "a\nb\n"
// gives "a" and "b", because a trailing newline adds no value, while "" gives one empty value. A
// value is sent as one piece, blanks included.
bool CQxKel2Functions::SetItemParamStrings(const char* cmd, const char* items,
                                           const unsigned* params, const char* strings) {
    if (!strings) return Fail(qx::QX_INVALID_ARGUMENT);
    std::vector<std::string> values;
    std::string text(strings);
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t eol = text.find('\n', pos);
        std::string piece = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        if (!piece.empty() && piece.back() == '\r') piece.pop_back();
        if (eol == std::string::npos) {
            if (!piece.empty() || values.empty()) values.push_back(piece);
            break;
        }
        values.push_back(piece);
        pos = eol + 1;
    }
    for (const std::string& s : values)
        if (!IsWireSafeText(s)) return Fail(qx::QX_INVALID_ARGUMENT);
    // The value count must match the number of item tokens exactly.
    if (values.size() != qx::CountTokens(items)) return Fail(qx::QX_INVALID_ARGUMENT);
    return SetItemParamValues(cmd, items, params, values.data(),
                              [](const std::string& s) { return s; });
}

template <class Parse>
bool CQxKel2Functions::RunItemParamQuery(const char* cmd, const char* items,
                                         const unsigned* params, Parse parse) {
    // With NULL items, the marker or no tokens, BuildItemParamQueryLine sends the command alone
    // and params is not read.
    std::string line, answer;
    if (!BuildItemParamQueryLine(cmd, items, params, line) || !Exchange(line, answer))
        return false;
    return Finish(parse(answer));
}

bool CQxKel2Functions::QueryItemParamDoubles(const char* cmd, char* items, const unsigned* params,
                                             double* v) {
    if (!v) return Fail(qx::QX_INVALID_ARGUMENT);
    return RunItemParamQuery(cmd, items, params, [&](const std::string& answer) {
        return GetItemParamDoubleValues(answer, items, params, v);
    });
}

bool CQxKel2Functions::QueryItemParamInt64(const char* cmd, char* items, const unsigned* params,
                                           int64_t* v) {
    if (!v) return Fail(qx::QX_INVALID_ARGUMENT);
    return RunItemParamQuery(cmd, items, params, [&](const std::string& answer) {
        return GetItemParamInt64Values(answer, items, params, v);
    });
}

bool CQxKel2Functions::QueryItemParamStrings(const char* cmd, char* items, const unsigned* params,
                                             char* out, int size) {
    if (!out || size < 1) return Fail(qx::QX_INVALID_ARGUMENT);
    return RunItemParamQuery(cmd, items, params, [&](const std::string& answer) {
        return GetItemParamStringValues(answer, items, params, out, size);
    });
}
