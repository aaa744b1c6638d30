// The two small definitions of the array text format that every reader of recorded data
// shares: what one header line says, and what one value token is worth. CKELArray, the
// synchronous recorder queries and the background reader all read through them, so a text
// reads the same whichever way it comes in.
//
// A value token is the text between delimiters (CR, LF, TAB, blank and the header's
// separator; a run of them is one). Its worth:
//   - ',' is a decimal mark like '.' ("2,5" is 2.5), unless ',' is the separator;
//   - a token with NAN or IND in it, in any case ("nan", "NaN", "-1.#IND"), is a quiet NaN;
//   - "INF", "-INF", "infinity" in any case are infinities, as the C library reads them:
//     a value out of every range is kept as such, not turned into a number that looks
//     measured;
//   - "0x" + hexadecimal digits is that number;
//   - anything else must convert whole as a decimal number with at most one sign; a value
//     too large for a double is an infinity, one too small is 0 or denormal.
#pragma once
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

namespace qx::kel {

// One header line, with its line end (LF, CR) and one trailing blank removed, and its
// leading run of blanks, TABs and '#' skipped. Keys and the words REM and END_HEADER are
// matched in any case.
struct HeaderLineParts {
    enum Kind { Empty, Remark, End, Key, Other };
    Kind kind = Empty;
    std::string key;         // Key: upper case, trailing blanks and TABs removed
    std::string_view text;   // Key: the value (leading blanks and TABs removed, case kept);
                             // Remark: the remark (leading blanks and TABs removed)
};
HeaderLineParts SplitHeaderLine(std::string_view line);

// The worth of one value token (see above); false when it is not a number.
bool ParseValueToken(std::string_view token, double& value);

// Value tokens of a text that comes in blocks (a token may straddle two blocks).
class ValueScanner {
public:
    explicit ValueScanner(char separator) {
        for (unsigned char& c : m_Class) c = kPlain;
        m_Class[static_cast<unsigned char>(',')] = kComma;
        for (char c : {'\r', '\t', ' ', separator}) m_Class[static_cast<unsigned char>(c)] = kDelimiter;
        m_Class[static_cast<unsigned char>('\n')] = kLineEnd;
        // from_chars may run over a separator that can be part of a number: then every token
        // takes the token-first route.
        const unsigned char s = static_cast<unsigned char>(separator);
        m_FastPath = !(std::isalnum(s) || std::string_view("+-._()").find(separator) != std::string_view::npos);
    }

    // Scans [p, end): onToken(ok, value) for each token (ok false: not a number), onLineEnd()
    // at each LF; either returning false stops the scan there. Returns where it stopped: just
    // behind the token or LF whose handler said stop, or end (a token cut by end is kept and
    // completed by the next Feed or by Finish).
    template <class OnToken, class OnLineEnd>
    const char* Feed(const char* p, const char* end, OnToken&& onToken, OnLineEnd&& onLineEnd) {
        if (!m_Carry.empty()) {
            const char* q = p;
            while (q < end && !(m_Class[static_cast<unsigned char>(*q)] & kDelimiter)) ++q;
            m_Carry.append(p, q);
            if (q == end) return end;
            double v = 0.0;
            const bool ok = ParseValueToken(m_Carry, v);
            m_Carry.clear();
            p = q;
            if (!onToken(ok, v)) return p;
        }
        while (p < end) {
            const unsigned char k = m_Class[static_cast<unsigned char>(*p)];
            if (k & kDelimiter) {
                ++p;
                if (k == kLineEnd && !onLineEnd()) return p;
                continue;
            }
            if (m_FastPath) {
                // A plain number followed by a delimiter converts where it stands.
                double v;
                const auto r = std::from_chars(p, end, v, std::chars_format::general);
                if (r.ec == std::errc() && r.ptr < end && (m_Class[static_cast<unsigned char>(*r.ptr)] & kDelimiter)) {
                    p = r.ptr;
                    if (!onToken(true, std::isnan(v) ? std::numeric_limits<double>::quiet_NaN() : v)) return p;
                    continue;
                }
            }
            const char* start = p;
            while (p < end && !(m_Class[static_cast<unsigned char>(*p)] & kDelimiter)) ++p;
            if (p == end) {
                m_Carry.assign(start, p);
                return end;
            }
            double v = 0.0;
            const bool ok = ParseValueToken(std::string_view(start, static_cast<size_t>(p - start)), v);
            if (!onToken(ok, v)) return p;
        }
        return end;
    }

    // The end of the text: the token still carried, if any, goes to onToken.
    template <class OnToken>
    void Finish(OnToken&& onToken) {
        if (m_Carry.empty()) return;
        double v = 0.0;
        const bool ok = ParseValueToken(m_Carry, v);
        m_Carry.clear();
        onToken(ok, v);
    }

    bool IsDelimiter(char c) const { return m_Class[static_cast<unsigned char>(c)] & kDelimiter; }

private:
    enum : unsigned char { kPlain = 0, kDelimiter = 1, kComma = 2, kLineEnd = 5 };
    unsigned char m_Class[256];
    bool m_FastPath = true;
    std::string m_Carry;
};

} // namespace qx::kel
