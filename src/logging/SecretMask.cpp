// Access words never reach a log in the clear.
#include "logging/QXLogger.h"
#include <algorithm>
#include <cctype>
#include <vector>

namespace {

// Text that replaces each secret token.
constexpr const char* kMask = "<PASSWORD>";

struct Span {
    size_t m_pos;
    size_t m_len;
};

// An empty token does not count as digits.
bool AllDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Compares the token, raised to upper case, with an upper-case mnemonic of exactly three
// characters, so "ccl" matches but "CCLX" does not.
bool IsMnemonic(std::string_view token, const char* mnemonic) {
    if (token.size() != 3) return false;
    for (size_t i = 0; i < 3; ++i)
        if (std::toupper(static_cast<unsigned char>(token[i])) != mnemonic[i]) return false;
    return true;
}

std::string MaskLine(const std::string& line) {
    std::vector<Span> tokens;
    // Line feeds are not blanks here, because MaskSecretsInCommand has already split the text at
    // them.
    const char* blanks = " \t\r";
    for (size_t pos = line.find_first_not_of(blanks); pos != std::string::npos;
         pos = line.find_first_not_of(blanks, pos)) {
        size_t end = line.find_first_of(blanks, pos);
        if (end == std::string::npos) end = line.size();
        tokens.push_back({pos, end - pos});
        pos = end;
    }
    auto text = [&](size_t i) { return std::string_view(line).substr(tokens[i].m_pos, tokens[i].m_len); };

    // A daisy-chain address prefix: target and sender numbers.
    size_t first = 0;
    while (first < 2 && first + 1 < tokens.size() && AllDigits(text(first))) ++first;
    // The prefix loop always leaves at least one token after it, so this is reached only for an
    // empty or blank line, which comes back as it is.
    if (first >= tokens.size()) return line;

    // Commands other than those below keep every token.
    size_t maskFrom = tokens.size();  // tokens from here on are secret
    if (IsMnemonic(text(first), "CCL")) {
        // "CCL <level> <password>"; a lone argument that is no level is a password too.
        maskFrom = first + 2;
        // "CCL secret" masks "secret"; "CCL 3" masks nothing, because maskFrom then equals the
        // token count.
        if (tokens.size() == first + 2 && !AllDigits(text(first + 1))) maskFrom = first + 1;
    } else if (IsMnemonic(text(first), "SEP") || IsMnemonic(text(first), "WPA") || IsMnemonic(text(first), "ZZZ")) {
        // SEP, WPA or ZZZ without an argument falls through with nothing masked.
        if (tokens.size() > first + 1) {  // only the access code
            std::string out = line;
            out.replace(tokens[first + 1].m_pos, tokens[first + 1].m_len, kMask);
            return out;
        }
    }
    std::string out = line;
    // Replaces from the last token backwards, so earlier positions stay valid while lengths
    // change. "1 0 CCL 1 word" gives first 2 and maskFrom 4, so the result is "1 0 CCL 1
    // <PASSWORD>".
    for (size_t i = tokens.size(); i-- > maskFrom;) out.replace(tokens[i].m_pos, tokens[i].m_len, kMask);
    return out;
}

} // namespace

// Every '\n' is kept, so "a\nb\n" is masked as three lines, the last of them empty.
std::string MaskSecretsInCommand(const std::string& command) {
    std::string out;
    out.reserve(command.size());
    size_t start = 0;
    while (true) {
        size_t end = command.find('\n', start);
        out += MaskLine(command.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        out += '\n';
        start = end + 1;
    }
    return out;
}
