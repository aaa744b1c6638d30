// Command lines of CQxKel2Functions: the command and its arguments checked and joined into
// the line that goes onto the wire (identifiers split into tokens and joined with single
// blanks, numbers in "%.12g"), and long identifier lists planned into groups. Nothing here
// talks to the link or reads an answer.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "commands/QxKel2Functions.h"
#include "common/ErrorCodes.h"
#include "common/Hot.h"
#include "common/QXString.h"

namespace {

constexpr bool IsControlChar(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool HasControlChar(std::string_view s) {
    for (unsigned char c : s)
        if (IsControlChar(c)) return true;
    return false;
}

std::string Join(const std::vector<std::string>& tokens, size_t first, size_t count) {
    std::string out;
    for (size_t i = first; i < first + count && i < tokens.size(); ++i) {
        if (!out.empty()) out += ' ';
        out += tokens[i];
    }
    return out;
}

bool IsAllAxes(const char* axes) { return axes && axes[0] == AllAxesMarker; }

// The bytes of an identifier text: the end, token separators (the delimiters of
// qx::NextToken), other control bytes, and the bytes of identifiers.
enum class IdentifierByte : unsigned char { Plain, Separator, Control, End };
constexpr std::array<IdentifierByte, 256> kIdentifierByte = [] {
    std::array<IdentifierByte, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[c] = qx::IsTokenDelimiter(static_cast<char>(c))          ? IdentifierByte::Separator
                   : IsControlChar(static_cast<unsigned char>(c)) ? IdentifierByte::Control
                                                                   : IdentifierByte::Plain;
    table[0] = IdentifierByte::End;
    return table;
}();

// The tokens of text appended to line, each after one blank.
__attribute__((noinline)) void JoinTokens(std::string& line, std::string_view text) {
    size_t pos = 0;
    for (std::string_view t; !(t = qx::NextToken(text, pos)).empty();) {
        line.push_back(' ');
        line.append(t);
    }
}

} // namespace

// ---------------------------------------------------------------- checked pieces

QX_HOT bool CQxKel2Functions::ValidCommand(const char* cmd) {
    if (!cmd || !*cmd) return Fail(qx::QX_INVALID_ARGUMENT);
    // A one-byte command is a single-character command and may be any byte.
    if (cmd[1] == 0) return true;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(cmd); *p; ++p)
        if (IsControlChar(*p)) return Fail(qx::QX_INVALID_ARGUMENT);
    return true;
}

std::string CQxKel2Functions::FormatDouble(double v) { return qx::FormatDouble12g(v); }

bool CQxKel2Functions::SplitIdentifiers(const char* text, std::vector<std::string>& tokens) {
    tokens.clear();
    if (!text) return true;
    const std::string_view all(text);
    size_t pos = 0;
    for (std::string_view t; !(t = qx::NextToken(all, pos)).empty();) {
        if (HasControlChar(t)) return false;
        tokens.emplace_back(t);
    }
    return true;
}

QX_HOT bool CQxKel2Functions::AppendIdentifiers(std::string& line, const char* text, size_t* count) {
    // One pass checks the text (separators are the token delimiters blank, tab, CR, LF; any
    // other control byte in a token rejects it), counts the tokens and sees whether the text
    // already is its tokens joined by single blanks, as it usually is; only another text is
    // joined anew, token by token.
    size_t n = 0;
    if (text) {
        const unsigned char* const first = reinterpret_cast<const unsigned char*>(text);
        const unsigned char* p = first;
        bool joined = true;
        while (true) {
            const unsigned char* const gap = p;
            while (kIdentifierByte[*p] == IdentifierByte::Separator) ++p;
            // Nothing before the first token and after the last, one blank between two.
            if (n == 0 || *p == 0 ? p != gap : (p - gap != 1 || *gap != ' ')) joined = false;
            if (*p == 0) break;
            IdentifierByte kind;
            while ((kind = kIdentifierByte[*p]) == IdentifierByte::Plain) ++p;
            if (kind == IdentifierByte::Control) return false;
            ++n;
        }
        if (n > 0 && joined) {
            line.push_back(' ');
            line.append(text, static_cast<size_t>(p - first));
        } else if (n > 0) {
            JoinTokens(line, text);
        }
    }
    if (count) *count = n;
    return true;
}

bool CQxKel2Functions::IsWireSafeText(std::string_view text) { return !HasControlChar(text); }

// ---------------------------------------------------------------- query lines

QX_HOT bool CQxKel2Functions::BuildQueryLine(const char* cmd, const char* axes, std::string& line) {
    line.clear();
    line.append(cmd);
    if (axes && !IsAllAxes(axes) && !AppendIdentifiers(line, axes)) return Fail(qx::QX_INVALID_ARGUMENT);
    return true;
}

bool CQxKel2Functions::ChunkAxes(const char* axes, bool forSet, std::vector<std::string>& groups,
                                 std::vector<size_t>& offsets) {
    groups.clear();
    offsets.clear();
    std::vector<std::string> tokens;
    if (!SplitIdentifiers(axes, tokens)) return Fail(qx::QX_INVALID_ARGUMENT);
    size_t per = tokens.size();
    if (m_ItemsPerCommandLimit >= 0) {
        int limit = forSet ? m_ItemsPerCommandLimit / 2 : m_ItemsPerCommandLimit;
        per = static_cast<size_t>(std::max(limit, 1));
    }
    for (size_t first = 0; first < tokens.size(); first += per) {
        groups.push_back(Join(tokens, first, per));
        offsets.push_back(first);
    }
    if (groups.empty()) {   // no identifiers: one line without them
        groups.emplace_back();
        offsets.push_back(0);
    }
    return true;
}

bool CQxKel2Functions::BuildIdQueryLine(const char* cmd, const int* ids, int n,
                                        std::string& line) {
    if (!ValidCommand(cmd)) return false;
    if (n < 0 || (n > 0 && !ids)) return Fail(qx::QX_INVALID_ARGUMENT);
    line = cmd;
    for (int i = 0; i < n; ++i) line += ' ' + std::to_string(ids[i]);
    return true;
}

bool CQxKel2Functions::ItemParamArgs(const char* items, const unsigned* params,
                                     std::vector<std::string>& tokens) {
    if (!items || !params || !SplitIdentifiers(items, tokens) || tokens.empty())
        return Fail(qx::QX_INVALID_ARGUMENT);
    return true;
}

bool CQxKel2Functions::BuildItemParamQueryLine(const char* cmd, const char* items,
                                               const unsigned* params, std::string& line) {
    if (!ValidCommand(cmd)) return false;
    line = cmd;
    if (!items || IsAllAxes(items) || qx::CountTokens(items) == 0) return true;
    std::vector<std::string> tokens;
    if (!ItemParamArgs(items, params, tokens)) return false;
    for (size_t i = 0; i < tokens.size(); ++i)
        line += ' ' + tokens[i] + ' ' + std::to_string(params[i]);
    return true;
}
