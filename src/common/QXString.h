// The library's string: std::string plus the handful of text operations the command
// layer uses everywhere. Number conversions never depend on the caller's locale.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class QXString : public std::string {
public:
    static constexpr size_t npos = std::string::npos;
    static constexpr const char* kWhite = " \n\t\r";

    QXString() = default;
    QXString(const char* s) : std::string(s ? s : "") {}
    QXString(const std::string& s) : std::string(s) {}
    QXString(std::string&& s) : std::string(std::move(s)) {}
    QXString(std::string_view s) : std::string(s) {}

    // printf-style formatting into a new string (numbers in the "C" locale form).
    static QXString Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

    size_t Find(std::string_view what, size_t from = 0) const { return find(what, from); }
    QXString Mid(size_t pos, size_t len = npos) const { return pos >= size() ? QXString() : QXString(substr(pos, len)); }
    QXString Right(size_t n) const { return n >= size() ? *this : QXString(substr(size() - n)); }
    QXString& TrimRight(std::string_view set = kWhite);
    QXString& TrimLeft(std::string_view set = kWhite);
    QXString& Trim(std::string_view set = kWhite) { return TrimRight(set).TrimLeft(set); }
    QXString& ToUpper();
    QXString Upper() const { QXString s(*this); s.ToUpper(); return s; }

    // Base 0: decimal, "0x" hexadecimal or leading-zero octal. Fails unless the whole text
    // is consumed and the value fits 32 bits.
    bool ToInt(int& value, int base = 0) const;
    bool ToInt64(int64_t& value, int base = 0) const;
    // Reads a double the way atof does (leading blanks, optional sign, longest valid prefix).
    double ToDoubleAtof() const;
    // Strict: the whole text (blanks around it allowed) must be one number.
    bool ToDouble(double& value) const;
};

namespace qx {
// The token of text that starts at or after pos (delimiters skipped), pos moved past it;
// empty when none is left. The one splitting rule of identifier texts (QXTokenList too).
inline constexpr std::string_view kTokenDelimiters = " \t\r\n";
// A byte of kTokenDelimiters, tested without a look-up in the set.
constexpr bool IsTokenDelimiter(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
static_assert([] {
    for (int c = 0; c < 256; ++c)
        if (IsTokenDelimiter(static_cast<char>(c)) != (kTokenDelimiters.find(static_cast<char>(c)) != std::string_view::npos))
            return false;
    return true;
}(), "IsTokenDelimiter tests the bytes of kTokenDelimiters");
inline std::string_view NextToken(std::string_view text, size_t& pos,
                                  std::string_view delimiters = kTokenDelimiters) {
    if (delimiters == kTokenDelimiters) {
        // The usual set, tested byte by byte (the general search below looks each byte up in
        // the set with a call).
        const size_t n = text.size();
        size_t start = pos;
        while (start < n && IsTokenDelimiter(text[start])) ++start;
        if (start >= n) {
            pos = n;
            return {};
        }
        size_t end = start + 1;
        while (end < n && !IsTokenDelimiter(text[end])) ++end;
        pos = end;
        return text.substr(start, end - start);
    }
    const size_t start = text.find_first_not_of(delimiters, pos);
    if (start == std::string_view::npos) {
        pos = text.size();
        return {};
    }
    size_t end = text.find_first_of(delimiters, start);
    if (end == std::string_view::npos) end = text.size();
    pos = end;
    return text.substr(start, end - start);
}
} // namespace qx

// Splits a text at any character of the delimiter set, dropping empty tokens.
class QXTokenList {
public:
    explicit QXTokenList(std::string_view text, std::string_view delimiters = " \t\r\n");
    size_t Count() const { return m_tokens.size(); }
    bool HasMore() const { return m_next < m_tokens.size(); }
    const std::string& Next() { return m_tokens[m_next++]; }
    const std::string& operator[](size_t i) const { return m_tokens[i]; }
    const std::vector<std::string>& Tokens() const { return m_tokens; }

private:
    std::vector<std::string> m_tokens;
    size_t m_next = 0;
};

namespace qx {

// "%.12g" in the C locale, whatever the process locale is.
std::string FormatDouble12g(double v);
// "%.10g" in the C locale.
std::string FormatDouble10g(double v);
// atof semantics in the C locale: leading white space, optional sign, longest valid prefix,
// "0x" hexadecimal; 0.0 when nothing converts.
double AtofC(std::string_view text);
// Strict parse of one number in the C locale; the whole text must be consumed.
bool ParseDoubleC(std::string_view text, double& value);
// Number of tokens of an axis string (NULL or empty gives 0).
size_t CountTokens(const char* text, std::string_view delimiters = kTokenDelimiters);

} // namespace qx
