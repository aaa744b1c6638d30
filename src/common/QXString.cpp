#include "common/QXString.h"
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "common/Hot.h"

QXString QXString::Format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    // The first vsnprintf consumes ap, so the second pass for long results needs its own copy
    // taken before that.
    va_copy(ap2, ap);
    char small[256];
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    QXString out;
    if (n < 0) {
        va_end(ap2);
        return out;
    }
    // n excludes the terminating NUL: 255 characters still fit the 256-byte buffer, while 256 or
    // more take the second pass.
    if (static_cast<size_t>(n) < sizeof small) {
        out.assign(small, static_cast<size_t>(n));
    } else {
        out.resize(static_cast<size_t>(n));
        // After resize(n) the string owns n characters plus its terminator, so n+1 bytes may be
        // written.
        vsnprintf(out.data(), out.size() + 1, fmt, ap2);
    }
    va_end(ap2);
    return out;
}

QXString& QXString::TrimRight(std::string_view set) {
    size_t end = find_last_not_of(set);
    // When every character is in the set, find_last_not_of gives npos and erase(0) empties the
    // string.
    erase(end == npos ? 0 : end + 1);
    return *this;
}

QXString& QXString::TrimLeft(std::string_view set) {
    size_t start = find_first_not_of(set);
    erase(0, start == npos ? size() : start);
    return *this;
}

QXString& QXString::ToUpper() {
    // The cast keeps bytes above 127 from reaching toupper as negative values, which it does not
    // accept.
    for (char& c : *this) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return *this;
}

bool QXString::ToInt64(int64_t& value, int base) const {
    if (empty()) return false;
    const char* s = c_str();
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(s, &end, base);
    // Rejects text without digits, trailing characters ("12x") and overflow; errno is cleared
    // first because strtoll only sets it on error.
    if (end == s || *end != '\0' || errno == ERANGE) return false;
    value = v;
    return true;
}

bool QXString::ToInt(int& value, int base) const {
    if (empty()) return false;
    const char* s = c_str();
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, base);
    if (end == s || *end != '\0' || errno == ERANGE) return false;
    // long can be 64 bits wide, so a value that strtol accepts may still be outside int.
    if (v < INT32_MIN || v > INT32_MAX) return false;
    value = static_cast<int>(v);
    return true;
}

double QXString::ToDoubleAtof() const { return qx::AtofC(*this); }

bool QXString::ToDouble(double& value) const { return qx::ParseDoubleC(*this, value); }

QXTokenList::QXTokenList(std::string_view text, std::string_view delimiters) {
    size_t pos = 0;
    // NextToken returns an empty view only when no token is left, so the loop ends exactly at the
    // end of the text.
    for (std::string_view t; !(t = qx::NextToken(text, pos, delimiters)).empty();) m_tokens.emplace_back(t);
}

namespace qx {

static std::string FormatG(double v, int precision) {
    char buf[64];
    // to_chars writes no NUL; the string is built from buf up to r.ptr, and 64 bytes hold any
    // double at precision 12.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, precision);
    return std::string(buf, r.ptr);
}

std::string FormatDouble12g(double v) { return FormatG(v, 12); }
std::string FormatDouble10g(double v) { return FormatG(v, 10); }

double AtofC(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // A second sign, as in "+-5" or "--5", makes the whole text convert to 0.0.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) return 0.0;   // atof takes one sign
    double v = 0.0;
    const char* first = text.data() + i;
    const char* last = text.data() + text.size();
    // from_chars hex takes no "0x" prefix, so two characters are skipped, and more than two are
    // needed: "0x1A" gives 26, while "0x" alone is read by the general branch as 0.
    if (last - first > 2 && first[0] == '0' && (first[1] == 'x' || first[1] == 'X')) {
        std::from_chars(first + 2, last, v, std::chars_format::hex);
    } else {
        auto r = std::from_chars(first, last, v, std::chars_format::general);
        if (r.ec == std::errc::result_out_of_range) {
            // atof saturates; keep that behaviour for huge exponents.
            v = (r.ptr != first) ? std::strtod(std::string(first, r.ptr).c_str(), nullptr) : 0.0;
        }
    }
    return negative ? -v : v;
}

bool ParseDoubleC(std::string_view text, double& value) {
    size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return false;
    size_t e = text.find_last_not_of(" \t\r\n");
    text = text.substr(b, e - b + 1);
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // A lone sign or a doubled sign fails here rather than in from_chars.
    if (text.empty() || text[0] == '+' || text[0] == '-') return false;
    double v = 0.0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
    // Any unread character inside the trimmed text fails the parse: "1.5x" gives false, and so
    // does "0x10", because the general format reads no hex.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
    value = negative ? -v : v;
    return true;
}

QX_HOT size_t CountTokens(const char* text, std::string_view delimiters) {
    if (!text) return 0;
    const std::string_view all(text);
    size_t n = 0, pos = 0;
    while (!NextToken(all, pos, delimiters).empty()) ++n;
    return n;
}

} // namespace qx
