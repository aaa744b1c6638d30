// Answer parsers of CQxKel2Functions and the number forms they accept. Every parser is a
// pure function of (answer, requested identifiers, outputs): it walks the answer lines
// once, matches keys to the requested identifiers (or takes values in line order) and
// leaves a failure marker where it stopped.
#include <algorithm>
#include <climits>
#include <array>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "commands/QxKel2Functions.h"
#include "common/ErrorCodes.h"
#include "common/Hot.h"
#include "common/QXString.h"
#include "logging/QXLogger.h"

namespace {

constexpr const char* kWhite = " \t\r\n";
constexpr double kInfReplacement = 3.402823e38;

std::string TrimRight(std::string s) {
    size_t end = s.find_last_not_of(kWhite);
    s.erase(end == std::string::npos ? 0 : end + 1);
    return s;
}

int ParseFailure(const char* parser, const std::string& answer, int code) {
    QXLOG_ERROR("CQxKel2Functions::%s(\"%s\")   ERROR:  %d = %s", parser, answer.c_str(), code,
                qx::ErrorText(code).c_str());
    return code;
}

inline bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

inline std::string_view TrimRightView(std::string_view s) {
    size_t end = s.size();
    while (end > 0 && IsWhite(s[end - 1])) --end;
    return std::string_view(s.data(), end);
}

std::string_view TrimView(std::string_view s) {
    size_t b = s.find_first_not_of(kWhite);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(kWhite);
    return s.substr(b, e - b + 1);
}

// Working storage of a parse: on the stack up to N elements, on the heap beyond (and for
// element types that own memory).
template <class T, size_t N = kMaxOrderedValues>
class Scratch {
    static constexpr size_t kLocal = std::is_trivially_destructible_v<T> ? N : 0;

public:
    __attribute__((always_inline)) explicit Scratch(size_t n) {
        if (n <= kLocal)
            m_data = m_local.data();
        else
            UseHeap(n);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    T* data() { return m_data; }
    T& operator[](size_t i) { return m_data[i]; }
    const T& operator[](size_t i) const { return m_data[i]; }

private:
    __attribute__((noinline)) void UseHeap(size_t n) {
        m_heap.resize(n);
        m_data = m_heap.data();
    }

    std::array<T, kLocal> m_local;
    std::vector<T> m_heap;
    T* m_data = nullptr;
};

// Characters of the plain decimal number form (digits, point, signs, exponent letter, blank).
constexpr std::array<bool, 256> kPlainNumberChar = [] {
    std::array<bool, 256> table{};
    for (char c : std::string_view("0123456789.+-eE "))
        table[static_cast<unsigned char>(c)] = true;
    return table;
}();

// One line of an answer, as views into the answer text: its key (trailing white space cut)
// and its value text.
struct AnswerLine {
    std::string_view key;
    std::string_view value;
    bool keyed;   // false: a later line without "=", carrying the key of the line before
};

// The walk: stops at a first line without "=" or starting with "=", and where the value
// would begin at or past the end of the answer.
class LineWalker {
public:
    explicit LineWalker(std::string_view answer) : m_answer(answer) {}

    __attribute__((always_inline)) bool Next(AnswerLine& line) {
        if (m_done || m_pos >= m_answer.size()) return false;
        // The key part up to the first "=" (or the line end), then the value up to the end.
        const char* base = m_answer.data();
        const char* const end = base + m_answer.size();
        const char* const start = base + m_pos;
        const char* eq = nullptr;
        const char* p = start;
        while (p != end && *p != '\n' && *p != '=') ++p;
        if (p != end && *p == '=') {
            eq = p;
            const void* nl = std::memchr(eq + 1, '\n', static_cast<size_t>(end - eq - 1));
            p = nl ? static_cast<const char*>(nl) : end;
        }
        if (eq) {
            if (eq == base || eq + 1 == end) return Stop();
            line.key = TrimRightView(std::string_view(start, static_cast<size_t>(eq - start)));
            line.value = std::string_view(eq + 1, static_cast<size_t>(p - eq - 1));
            line.keyed = true;
        } else {
            if (!m_any) return Stop();
            line.key = m_previousKey;
            line.value = std::string_view(start, static_cast<size_t>(p - start));
            line.keyed = false;
        }
        m_previousKey = line.key;
        m_any = true;
        if (p == end) m_done = true;
        m_pos = static_cast<size_t>(p - base) + 1;
        return true;
    }

private:
    bool Stop() {
        m_done = true;
        return false;
    }

    std::string_view m_answer;
    std::string_view m_previousKey;
    size_t m_pos = 0;
    bool m_any = false;
    bool m_done = false;
};

std::vector<AnswerLine> WalkAnswer(std::string_view answer) {
    std::vector<AnswerLine> lines;
    LineWalker walk(answer);
    AnswerLine line;
    while (walk.Next(line)) lines.push_back(line);
    return lines;
}

// True when every character belongs to the plain decimal form (digits, point, signs,
// exponent letter, blank): such a text is a number without the infinity and "0x" forms.
inline bool PlainNumberChars(std::string_view t) {
    for (char c : t)
        if (!kPlainNumberChar[static_cast<unsigned char>(c)]) return false;
    return true;
}

// The general integer route: the number check, then the whole trimmed text through strtol
// (base 0, so "0x" and leading-zero octal forms too).
template <class Int>
bool IntGeneral(const std::string& value, Int& result) {
    if (!CQxKel2Functions::IsValidNumber(value, false)) return false;
    if constexpr (sizeof(Int) == sizeof(int))
        return QXString(TrimRight(value)).ToInt(result, 0);
    else
        return QXString(TrimRight(value)).ToInt64(result, 0);
}

// ToIntChecked / ToInt64Checked on a view: the plain form converts from a copy on the
// stack, everything else takes the general route.
template <class Int>
QX_HOT bool IntFromView(std::string_view text, Int& result) {
    std::string_view t = TrimRightView(text);
    char buf[64];
    if (t.empty() || t.size() >= sizeof buf || !PlainNumberChars(t))
        return IntGeneral(std::string(text), result);
    std::memcpy(buf, t.data(), t.size());
    buf[t.size()] = '\0';
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(buf, &end, 0);
    if (end == buf || *end != '\0' || errno == ERANGE) return false;
    if constexpr (sizeof(Int) == sizeof(int)) {
        if (v < INT32_MIN || v > INT32_MAX) return false;
    }
    result = static_cast<Int>(v);
    return true;
}

// Key forms. Each turns a key text into a comparable key; false = not a key of this form.
struct TextKey {
    using Type = std::string_view;
    bool operator()(std::string_view text, Type& key) const {
        key = text;
        return true;
    }
};

struct IntKey {
    using Type = int;
    bool operator()(std::string_view text, Type& key) const { return IntFromView(text, key); }
};

// "item param": the key split at its first blank, both parts integers.
struct IntPairKey {
    using Type = std::pair<int, int>;
    bool operator()(std::string_view text, Type& key) const {
        size_t blank = text.find(' ');
        if (blank == std::string_view::npos) return false;
        return IntFromView(text.substr(0, blank), key.first) &&
               IntFromView(text.substr(blank + 1), key.second);
    }
};

// "A 0x1": item text and an unsigned parameter number.
struct ItemParamKey {
    using Type = std::pair<std::string_view, unsigned>;
    bool operator()(std::string_view text, Type& key) const {
        size_t blank = text.find(' ');
        if (blank == std::string_view::npos || blank == 0) return false;
        int64_t param = 0;
        if (!IntFromView(text.substr(blank + 1), param) || param < 0 || param > 0xFFFFFFFFll)
            return false;
        key = {text.substr(0, blank), static_cast<unsigned>(param)};
        return true;
    }
};

// Keys are short: a plain loop beats a call of memcmp.
bool SameKey(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}
template <class Key>
bool SameKey(const Key& a, const Key& b) {
    return a == b;
}

size_t KeyHash(std::string_view s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return static_cast<size_t>(h ^ (h >> 29));
}
size_t KeyHash(int v) { return static_cast<size_t>(static_cast<uint32_t>(v) * 2654435761u); }
size_t KeyHash(const std::pair<int, int>& k) {
    return KeyHash(k.first) * 31 + KeyHash(k.second ^ 0x5bd1e995);
}
size_t KeyHash(const std::pair<std::string_view, unsigned>& k) {
    return KeyHash(k.first) * 31 + KeyHash(static_cast<int>(k.second));
}

// The requested keys: which slot a key belongs to, and which slots share a key (a key
// asked for twice gets the same value in both places).
template <class Key>
class RequestIndex {
    static constexpr size_t kLinear = 8;   // up to this many keys a scan beats hashing

public:
    __attribute__((always_inline)) RequestIndex(const Key* keys, size_t n)
        : m_keys(keys), m_n(n), m_table(n > kLinear ? TableSize(n) : 0) {
        if (n > kLinear) {
            BuildTable();
        } else {
            for (size_t i = 1; i < n && !m_shared; ++i)
                if (FindBefore(keys[i], i) >= 0) m_shared = true;
        }
    }

    // First slot of the key, or -1.
    int Find(const Key& key) const {
        if (m_n <= kLinear) return FindBefore(key, m_n);
        for (size_t h = KeyHash(key) & m_mask;; h = (h + 1) & m_mask) {
            const int slot = m_table[h];
            if (slot < 0) return -1;
            if (m_keys[slot] == key) return slot;
        }
    }

    // True when a key is asked for in more than one slot.
    bool Shared() const { return m_shared; }

    // Calls f(slot) for every slot holding the key of `slot`.
    template <class F>
    void ForEachSharing(size_t slot, F f) const {
        if (!m_shared) return f(slot);
        for (size_t i = static_cast<size_t>(Find(m_keys[slot])); i < m_n; ++i)
            if (m_keys[i] == m_keys[slot]) f(i);
    }

private:
    static size_t TableSize(size_t n) {
        size_t size = 32;
        while (size < 2 * n) size *= 2;
        return size;
    }

    int FindBefore(const Key& key, size_t end) const {
        for (size_t i = 0; i < end; ++i)
            if (m_keys[i] == key) return static_cast<int>(i);
        return -1;
    }

    __attribute__((noinline)) void BuildTable() {
        m_mask = TableSize(m_n) - 1;
        std::fill_n(m_table.data(), m_mask + 1, -1);
        for (size_t i = 0; i < m_n; ++i)
            if (Insert(i) >= 0) m_shared = true;
    }

    // Enters slot i; returns the earlier slot of the same key, or -1.
    int Insert(size_t i) {
        for (size_t h = KeyHash(m_keys[i]) & m_mask;; h = (h + 1) & m_mask) {
            const int slot = m_table[h];
            if (slot < 0) {
                m_table[h] = static_cast<int>(i);
                return -1;
            }
            if (m_keys[slot] == m_keys[i]) return slot;
        }
    }

    const Key* m_keys;
    size_t m_n;
    Scratch<int, 2 * kMaxOrderedValues> m_table;
    size_t m_mask = 0;
    bool m_shared = false;
};

// The common engine. keyed == false: ordered mode (line order, at most capacity values,
// found keys collected when foundKeys is given). Otherwise keyed mode: one value per
// requested key, last line of a key wins, lines of other keys ignored. Keyed lines are
// matched against the next expected key first (answers come in the order asked), and
// looked up only when that fails.
template <class KeyForm, class T, class Conv>
QX_HOT int ParseLines(const char* parser, const std::string& answer, bool keyed,
               const typename KeyForm::Type* requested, size_t nRequested, T* values,
               int capacity, const T& marker, Conv conv, std::string* foundKeys) {
    if (!values) return qx::QX_INVALID_ARGUMENT;
    const int limit = keyed ? static_cast<int>(nRequested) : capacity;
    auto markAt = [&](int index) {
        if (limit > 0) values[std::clamp(index, 0, limit - 1)] = marker;
    };
    LineWalker walk(answer);
    AnswerLine line;
    if (!walk.Next(line)) {
        markAt(0);
        return ParseFailure(parser, answer, qx::QX_UNEXPECTED_RESPONSE);
    }
    int count = 0;
    if (!keyed) {
        do {
            T value{};
            if (!conv(line.value, value)) {
                markAt(count);
                return ParseFailure(parser, answer, qx::QX_UNEXPECTED_RESPONSE);
            }
            if (count >= capacity) return ParseFailure(parser, answer, qx::COM_BUFFER_OVERFLOW);
            values[count] = std::move(value);
            if (foundKeys && line.keyed) foundKeys->append(line.key).append(" \n");
            ++count;
        } while (walk.Next(line));
        if (foundKeys && foundKeys->size() > 2) foundKeys->erase(foundKeys->size() - 2, 1);
        return 0;
    }
    using Key = typename KeyForm::Type;
    const size_t n = nRequested;
    RequestIndex<Key> index(requested, n);
    Scratch<T> found(n);
    // While every matched line fills the next empty slot or one filled before, the filled
    // slots are [0, filled) and `have` is not needed; another order (or a key asked for
    // twice) sets it up.
    Scratch<unsigned char> have(n);
    bool haveInUse = false;
    size_t filled = 0;
    KeyForm keyForm;
    size_t next = 0;   // the slot the next line is expected to fill
    do {
        T value{};
        if (!conv(line.value, value)) {
            markAt(count);
            return ParseFailure(parser, answer, qx::QX_UNEXPECTED_RESPONSE);
        }
        Key key;
        if (keyForm(line.key, key)) {
            int slot = -1;
            if (next < n && SameKey(requested[next], key))
                slot = static_cast<int>(next);
            else
                slot = index.Find(key);
            if (slot >= 0) {
                const size_t at = static_cast<size_t>(slot);
                if (!haveInUse && at <= filled && !index.Shared()) {
                    found[at] = std::move(value);
                    if (at == filled) ++filled;
                } else {
                    if (!haveInUse) {
                        std::fill_n(have.data(), filled, 1);
                        std::fill_n(have.data() + filled, n - filled, 0);
                        haveInUse = true;
                    }
                    index.ForEachSharing(at, [&](size_t i) {
                        found[i] = value;
                        have[i] = 1;
                    });
                }
                next = at + 1;
            }
        }
        ++count;
    } while (walk.Next(line));
    for (size_t i = 0; i < n; ++i) {
        if (haveInUse ? !have[i] : i >= filled) {
            values[i] = marker;
            return ParseFailure(parser, answer, qx::QX_UNEXPECTED_RESPONSE);
        }
        values[i] = std::move(found[i]);
    }
    return 0;
}

// Calls f(identifier) for each identifier of an axis string (runs of blank, tab, CR, LF
// separate them; the string ends at its NUL); returns their number.
template <class F>
__attribute__((always_inline)) inline size_t ForEachIdentifier(const char* text, F f) {
    size_t n = 0;
    const char* p = text;
    while (true) {
        while (IsWhite(*p)) ++p;
        if (*p == '\0') break;
        const char* b = p;
        while (*p != '\0' && !IsWhite(*p)) ++p;
        f(std::string_view(b, static_cast<size_t>(p - b)));
        ++n;
    }
    return n;
}

size_t CountIdentifiers(const char* text) {
    return ForEachIdentifier(text, [](std::string_view) {});
}

// The identifiers as views: on the stack for the usual counts, on the heap beyond.
class IdentifierViews {
public:
    explicit IdentifierViews(const char* text) {
        m_n = ForEachIdentifier(text, [this](std::string_view id) {
            if (m_n < kLocal) {
                m_local.views[m_n++] = id;
                return;
            }
            Spill(id);
        });
        m_data = m_heap.empty() ? m_local.views : m_heap.data();
    }
    IdentifierViews(const IdentifierViews&) = delete;
    IdentifierViews& operator=(const IdentifierViews&) = delete;
    const std::string_view* data() const { return m_data; }
    size_t size() const { return m_n; }
    const std::string_view& operator[](size_t i) const { return m_data[i]; }

private:
    __attribute__((noinline)) void Spill(std::string_view id) {
        if (m_heap.empty()) m_heap.assign(m_local.views, m_local.views + kLocal);
        m_heap.push_back(id);
        ++m_n;
    }

    static constexpr size_t kLocal = kMaxOrderedValues;
    // Left uninitialised: clearing 2 KiB per parse would cost more than a one-axis parse.
    union LocalViews {
        LocalViews() {}
        std::string_view views[kLocal];
    } m_local;
    std::vector<std::string_view> m_heap;
    const std::string_view* m_data = nullptr;
    size_t m_n = 0;
};

// Axis-text keys with the all-axes marker and the write-back of the found keys.
template <class T, class Conv>
QX_HOT int ParseAxisKeyed(const char* parser, const std::string& answer, char* axes, T* values,
                   int capacity, int axesSize, const T& marker, Conv conv) {
    const bool ordered = !axes || axes[0] == AllAxesMarker;
    if (!ordered) {
        const IdentifierViews tokens(axes);
        return ParseLines<TextKey>(parser, answer, true, tokens.data(), tokens.size(), values, 0,
                                   marker, conv, nullptr);
    }
    std::string found;
    int rc = ParseLines<TextKey>(parser, answer, false, nullptr, 0, values, capacity, marker,
                                 conv, axes ? &found : nullptr);
    if (rc != 0 || !axes) return rc;
    if (axesSize < 1 || found.size() + 1 > static_cast<size_t>(axesSize))
        return ParseFailure(parser, answer, qx::COM_BUFFER_OVERFLOW);
    std::memcpy(axes, found.c_str(), found.size() + 1);
    return 0;
}

template <class KeyForm, class T, class Conv>
int ParseIdKeyed(const char* parser, const std::string& answer, const int* ids, int n,
                 T* values, int capacity, const T& marker, Conv conv) {
    const bool keyed = ids && n > 0;
    return ParseLines<KeyForm>(parser, answer, keyed, keyed ? ids : nullptr,
                               keyed ? static_cast<size_t>(n) : 0, values, capacity, marker, conv,
                               nullptr);
}

// Two-part keys of the caller's arrays.
struct PairKeys {
    Scratch<std::pair<int, int>> keys;
    size_t n;
    PairKeys(const int* a, const int* b, int count)
        : keys(count > 0 ? static_cast<size_t>(count) : 0),
          n(count > 0 ? static_cast<size_t>(count) : 0) {
        for (size_t i = 0; i < n; ++i) keys[i] = {a[i], b[i]};
    }
};

// ---- value converters ----
// The converters are function objects so that the engine inlines them.

// IsValidNumber(text, true) followed by AtofC. The usual form, an optionally signed decimal
// number that std::from_chars takes whole, converts in place; every other text takes the
// general route with its copies.
struct ConvDoubleT {
    __attribute__((always_inline)) bool operator()(std::string_view text, double& v) const {
        std::string_view t = TrimRightView(text);
        if (t.empty()) return false;
        // AtofC's steps: leading blanks, one sign, the number.
        size_t i = 0;
        while (i < t.size() && t[i] == ' ') ++i;
        bool negative = false;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
        if (i < t.size() && ((t[i] >= '0' && t[i] <= '9') || t[i] == '.')) {
            // From a digit or point, from_chars reads digits, point, exponent letter and
            // exponent sign only: a text it takes whole is a valid number of plain form.
            double d = 0.0;
            const char* last = t.data() + t.size();
            auto r = std::from_chars(t.data() + i, last, d, std::chars_format::general);
            if (r.ptr == last) {
                if (r.ec == std::errc()) {
                    v = negative ? -d : d;
                    return true;
                }
                if (r.ec == std::errc::result_out_of_range) {
                    v = qx::AtofC(t);   // saturates as atof does
                    return true;
                }
            }
        }
        return General(text, v);
    }

private:
    __attribute__((noinline)) static bool General(std::string_view text, double& v) {
        std::string number;
        if (!CQxKel2Functions::IsValidNumber(std::string(text), true, &number)) return false;
        v = qx::AtofC(number);
        return true;
    }
};
constexpr ConvDoubleT ConvDouble{};

const auto ConvInt = [](std::string_view text, int& v) -> bool { return IntFromView(text, v); };

const auto ConvInt64 = [](std::string_view text, int64_t& v) -> bool {
    return IntFromView(text, v);
};

const auto ConvBool = [](std::string_view text, unsigned char& v) -> bool {
    int i = 0;
    if (!IntFromView(text, i)) return false;
    v = i != 0 ? 1 : 0;
    return true;
};

const auto ConvText = [](std::string_view text, std::string& v) -> bool {
    v.assign(TrimRightView(text));
    return true;
};

const auto ConvIntFromDouble = [](std::string_view text, int& v) -> bool {
    double d = 0;
    if (!ConvDouble(text, d)) return false;
    if (!(d > -2147483648.0 && d < 2147483648.0)) {
        QXLOG_DEBUG("CQxKel2Functions::GetIntValues double value %g is outside range", d);
        return false;
    }
    double r = std::trunc(d > 0 ? d + 0.5 : d - 0.5);
    if (r > 2147483647.0 || r < -2147483648.0) {
        QXLOG_DEBUG("CQxKel2Functions::GetIntValues double value %g is outside range", d);
        return false;
    }
    v = static_cast<int>(r);
    return true;
};

// Exactly `N` numbers separated by white space (C locale).
template <size_t N>
bool ConvDoubles(std::string_view text, std::array<double, N>& v) {
    QXTokenList tokens(text);
    if (tokens.Count() != N) return false;
    for (size_t i = 0; i < N; ++i)
        if (!qx::ParseDoubleC(tokens[i], v[i])) return false;
    return true;
}

// Values joined as identifiers are: each followed by " \n", the last by "\n".
int CopyJoined(const char* parser, const std::string& answer, const std::vector<std::string>& texts,
               size_t count, char* out, int outSize) {
    std::string joined;
    for (size_t i = 0; i < count; ++i) joined += texts[i] + (i + 1 < count ? " \n" : "\n");
    if (!out || outSize < 1) return qx::QX_INVALID_ARGUMENT;
    if (joined.size() >= static_cast<size_t>(outSize))
        return ParseFailure(parser, answer, qx::COM_BUFFER_OVERFLOW);
    std::memcpy(out, joined.c_str(), joined.size() + 1);
    return 0;
}

size_t CountOrdered(const std::string& answer, int capacity) {
    LineWalker walk(answer);
    AnswerLine line;
    size_t n = 0;
    while (walk.Next(line)) ++n;
    return std::min(n, static_cast<size_t>(std::max(capacity, 0)));
}

// Two-part-key lines in order: keys and converted values.
template <class T, class Conv>
int ReadOutPairs(const char* parser, const std::string& answer, int* items, int* params,
                 T* values, int capacity, int* count, const T& marker, Conv conv) {
    if (!items || !params || !values || !count) return qx::QX_INVALID_ARGUMENT;
    *count = 0;
    LineWalker walk(answer);
    AnswerLine line;
    if (!walk.Next(line)) {
        if (capacity > 0) values[0] = marker;
        return ParseFailure(parser, answer, qx::QX_UNEXPECTED_RESPONSE);
    }
    IntPairKey keyForm;
    int n = 0;
    do {
        if (n >= capacity) return ParseFailure(parser, answer, qx::COM_BUFFER_OVERFLOW);
        std::pair<int, int> key;
        if (!keyForm(line.key, key) || !conv(line.value, values[n])) {
            values[n] = marker;
            *count = n;
            return ParseFailure(parser, answer, qx::QX_UNEXPECTED_RESPONSE);
        }
        items[n] = key.first;
        params[n] = key.second;
        ++n;
    } while (walk.Next(line));
    *count = n;
    return 0;
}

} // namespace

int CQxKel2Functions::AxisQueryCapacity(const char* axes, const std::string& answer) {
    if (!axes || axes[0] != AllAxesMarker) return kMaxOrderedValues;
    return static_cast<int>(CountOrdered(answer, INT_MAX));
}

// ---------------------------------------------------------------- number forms

bool CQxKel2Functions::IsValidNumber(const std::string& value, bool replace, std::string* out) {
    std::string work = TrimRight(value);
    for (char& c : work) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (work.empty()) return false;
    if (work.find("-INF") != std::string::npos || work.find("+INF") != std::string::npos) {
        if (out) {
            bool negative = work.find("-INF") != std::string::npos;
            *out = replace ? qx::FormatDouble12g(negative ? -kInfReplacement : kInfReplacement)
                           : TrimRight(value);
        }
        return true;
    }
    size_t hex = work.find("0X");
    if (hex == std::string::npos) {
        for (size_t i = 0; i < work.size(); ++i) {
            const char c = work[i];
            if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != '+' && c != '-' &&
                c != 'E' && c != ' ')
                return false;
            // A sign right behind a sign ("--1.5", "+-2") is no number: read as one sign it
            // would turn into a value the text does not carry.
            if ((c == '+' || c == '-') && i + 1 < work.size() && (work[i + 1] == '+' || work[i + 1] == '-'))
                return false;
        }
        if (out) *out = TrimRight(value);
        return true;
    }
    if (hex != 0 || work.size() < 3) return false;
    for (size_t i = 2; i < work.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(work[i]))) return false;
    if (out) {
        if (!replace) {
            *out = TrimRight(value);
        } else {
            // The 32-bit word as "%d"; wider words are not numbers of this form.
            errno = 0;
            unsigned long long word = std::strtoull(work.c_str() + 2, nullptr, 16);
            if (errno == ERANGE || word > 0xFFFFFFFFull) return false;
            *out = std::to_string(static_cast<int32_t>(static_cast<uint32_t>(word)));
        }
    }
    return true;
}

QX_HOT bool CQxKel2Functions::ToIntChecked(const std::string& value, int& result) {
    return IntFromView(value, result);
}

bool CQxKel2Functions::ToInt64Checked(const std::string& value, int64_t& result) {
    return IntFromView(value, result);
}

// ---------------------------------------------------------------- axis-keyed parsers

QX_HOT int CQxKel2Functions::GetDoubleValues(const std::string& answer, char* axes, double* values,
                                      int capacity, int axesSize) {
    return ParseAxisKeyed("GetDoubleValues", answer, axes, values, capacity, axesSize,
                          kDoubleMarker, ConvDouble);
}

int CQxKel2Functions::GetIntValues(const std::string& answer, char* axes, int* values,
                                   int capacity, int axesSize) {
    return ParseAxisKeyed("GetIntValues", answer, axes, values, capacity, axesSize, kIntMarker,
                          ConvInt);
}

int CQxKel2Functions::GetBoolValues(const std::string& answer, char* axes, unsigned char* values,
                                    int capacity, int axesSize) {
    return ParseAxisKeyed("GetBoolValues", answer, axes, values, capacity, axesSize,
                          static_cast<unsigned char>(0), ConvBool);
}

int CQxKel2Functions::GetStringValues(const std::string& answer, char* axes, char* out,
                                      int outSize, int axesSize) {
    if (!out || outSize < 1) return qx::QX_INVALID_ARGUMENT;
    const bool ordered = !axes || axes[0] == AllAxesMarker;
    size_t n = ordered ? CountOrdered(answer, kMaxOrderedValues) : CountIdentifiers(axes);
    std::vector<std::string> texts(std::max<size_t>(n, 1));
    // Keys are written back only after the texts fit the caller's buffer.
    std::string keys(axes && ordered ? static_cast<size_t>(std::max(axesSize, 1)) : 0, '\0');
    if (!keys.empty()) keys[0] = AllAxesMarker;
    int rc = ParseAxisKeyed("GetStringValues", answer, keys.empty() ? axes : keys.data(),
                            texts.data(), static_cast<int>(n), axesSize, std::string(), ConvText);
    if (rc != 0) return rc;
    rc = CopyJoined("GetStringValues", answer, texts, n, out, outSize);
    if (rc == 0 && !keys.empty()) std::memcpy(axes, keys.c_str(), std::strlen(keys.c_str()) + 1);
    return rc;
}

template <size_t N>
static int MultiValues(const char* parser, const std::string& answer, char* axes,
                       double* const (&outs)[N], int capacity, int axesSize) {
    for (double* o : outs)
        if (!o) return qx::QX_INVALID_ARGUMENT;
    const bool ordered = !axes || axes[0] == AllAxesMarker;
    size_t n = ordered ? static_cast<size_t>(std::max(capacity, 0)) : CountIdentifiers(axes);
    std::vector<std::array<double, N>> tmp(std::max<size_t>(n, 1));
    if (!ordered)   // keyed: the caller's arrays hold n elements; unmatched ones keep theirs
        for (size_t i = 0; i < n; ++i)
            for (size_t k = 0; k < N; ++k) tmp[i][k] = outs[k][i];
    std::array<double, N> marker;
    marker.fill(kDoubleMarker);
    // Lines must split at "=" into exactly two parts; keys are cut on both sides.
    std::vector<AnswerLine> lines = WalkAnswer(answer);
    std::string rebuilt;
    for (const AnswerLine& line : lines) {
        if (!line.keyed || line.value.find('=') != std::string::npos) {
            if (n > 0)
                for (size_t k = 0; k < N; ++k) outs[k][0] = kDoubleMarker;
            return ParseFailure(parser, answer, qx::QX_UNEXPECTED_RESPONSE);
        }
        rebuilt.append(TrimView(line.key)).append("=").append(line.value).append("\n");
    }
    if (lines.empty()) rebuilt = answer;
    int rc = ParseAxisKeyed(parser, rebuilt, axes, tmp.data(), static_cast<int>(n), axesSize,
                            marker, ConvDoubles<N>);
    size_t written = ordered ? std::min(lines.size(), n) : n;
    for (size_t i = 0; i < written; ++i)
        for (size_t k = 0; k < N; ++k) outs[k][i] = tmp[i][k];
    return rc;
}

int CQxKel2Functions::GetDoubleDoubleValues(const std::string& answer, char* axes, double* v1,
                                            double* v2, int capacity, int axesSize) {
    double* const outs[2] = {v1, v2};
    return MultiValues<2>("GetDoubleDoubleValues", answer, axes, outs, capacity, axesSize);
}

int CQxKel2Functions::GetDoubleDoubleDoubleValues(const std::string& answer, char* axes,
                                                  double* v1, double* v2, double* v3,
                                                  int capacity, int axesSize) {
    double* const outs[3] = {v1, v2, v3};
    return MultiValues<3>("GetDoubleDoubleDoubleValues", answer, axes, outs, capacity, axesSize);
}

// ---------------------------------------------------------------- integer-keyed parsers

QX_HOT int CQxKel2Functions::GetDoubleValues(const std::string& answer, const int* ids, int n,
                                      double* values, int capacity) {
    if (n > 0 && !ids) return qx::QX_INVALID_ARGUMENT;
    return ParseIdKeyed<IntKey>("GetDoubleValues", answer, ids, n, values, capacity,
                                kDoubleMarker, ConvDouble);
}

int CQxKel2Functions::GetIntValues(const std::string& answer, const int* ids, int n, int* values,
                                   int capacity) {
    if (n > 0 && !ids) return qx::QX_INVALID_ARGUMENT;
    return ParseIdKeyed<IntKey>("GetIntValues", answer, ids, n, values, capacity,
                                kIntMarker, ConvIntFromDouble);
}

int CQxKel2Functions::GetIntAxesAndIntValues(const std::string& answer, const int* ids, int n,
                                             int* values, int capacity) {
    if (n > 0 && !ids) return qx::QX_INVALID_ARGUMENT;
    return ParseIdKeyed<IntKey>("GetIntAxesAndIntValues", answer, ids, n, values,
                                capacity, kIntMarker, ConvInt);
}

int CQxKel2Functions::GetIntStringValues(const std::string& answer, const int* ids, int n,
                                         char* out, int outSize) {
    if ((n > 0 && !ids) || !out || outSize < 1) return qx::QX_INVALID_ARGUMENT;
    size_t count = n > 0 ? static_cast<size_t>(n) : CountOrdered(answer, kMaxOrderedValues);
    std::vector<std::string> texts(std::max<size_t>(count, 1));
    int rc = ParseIdKeyed<IntKey>("GetIntStringValues", answer, ids, n, texts.data(),
                                  static_cast<int>(count), std::string(), ConvText);
    return rc != 0 ? rc : CopyJoined("GetIntStringValues", answer, texts, count, out, outSize);
}

// ---------------------------------------------------------------- two-part integer keys

int CQxKel2Functions::GetLongDoubleValues(const std::string& answer, const int* items,
                                          const int* params, int n, double* values) {
    if (n <= 0 || !items || !params) return qx::QX_INVALID_ARGUMENT;
    PairKeys keys(items, params, n);
    return ParseLines<IntPairKey>("GetLongDoubleValues", answer, true, keys.keys.data(), keys.n, values, 0, kDoubleMarker,
                                  ConvDouble, nullptr);
}

int CQxKel2Functions::GetLongLongValues(const std::string& answer, const int* items,
                                        const int* params, int n, int* values) {
    if (n <= 0 || !items || !params) return qx::QX_INVALID_ARGUMENT;
    PairKeys keys(items, params, n);
    return ParseLines<IntPairKey>("GetLongLongValues", answer, true, keys.keys.data(), keys.n, values, 0, kIntMarker,
                                  ConvInt, nullptr);
}

int CQxKel2Functions::GetLongInt64Values(const std::string& answer, const int* items,
                                         const int* params, int n, int64_t* values) {
    if (n <= 0 || !items || !params) return qx::QX_INVALID_ARGUMENT;
    PairKeys keys(items, params, n);
    return ParseLines<IntPairKey>("GetLongInt64Values", answer, true, keys.keys.data(), keys.n, values, 0, kInt64Marker,
                                  ConvInt64, nullptr);
}

int CQxKel2Functions::GetLongStringValues(const std::string& answer, const int* items,
                                          const int* params, int n, char* out, int outSize) {
    if (n <= 0 || !items || !params || !out || outSize < 1) return qx::QX_INVALID_ARGUMENT;
    PairKeys keys(items, params, n);
    std::vector<std::string> texts(static_cast<size_t>(n));
    int rc = ParseLines<IntPairKey>("GetLongStringValues", answer, true, keys.keys.data(), keys.n, texts.data(), 0,
                                    std::string(), ConvText, nullptr);
    return rc != 0 ? rc
                   : CopyJoined("GetLongStringValues", answer, texts, texts.size(), out, outSize);
}

int CQxKel2Functions::GetLongLongLongValues(const std::string& answer, int* items, int* params,
                                            int* values, int capacity, int* count) {
    return ReadOutPairs("GetLongLongLongValues", answer, items, params, values, capacity, count,
                        kIntMarker, ConvInt);
}

int CQxKel2Functions::GetLongLongDoubleValues(const std::string& answer, int* items, int* params,
                                              double* values, int capacity, int* count) {
    return ReadOutPairs("GetLongLongDoubleValues", answer, items, params, values, capacity, count,
                        kDoubleMarker, ConvDouble);
}

int CQxKel2Functions::GetLongLongLongValues2(const std::string& answer, const int* items, int n,
                                             int* params, int* values) {
    if (n <= 0 || !items || !params || !values) return qx::QX_INVALID_ARGUMENT;
    std::vector<AnswerLine> lines = WalkAnswer(answer);
    // Keyed by item alone: each line becomes "item=param value" so one pass keeps both.
    std::string rebuilt;
    for (const AnswerLine& line : lines) {
        std::pair<int, int> key;
        if (!IntPairKey()(line.key, key)) continue;
        rebuilt.append(std::to_string(key.first)).append("=");
        rebuilt.append(std::to_string(key.second)).append(" ");
        rebuilt.append(TrimRightView(line.value)).append("\n");
    }
    if (rebuilt.empty()) rebuilt = answer;
    const std::pair<int, int> marker(kIntMarker, kIntMarker);
    std::vector<std::pair<int, int>> tmp(static_cast<size_t>(n), marker);
    auto conv = [](std::string_view text, std::pair<int, int>& v) {
        size_t blank = text.find(' ');
        return blank != std::string_view::npos && IntFromView(text.substr(0, blank), v.first) &&
               IntFromView(text.substr(blank + 1), v.second);
    };
    int rc = ParseLines<IntKey>("GetLongLongLongValues2", rebuilt, true, items,
                                static_cast<size_t>(n), tmp.data(), 0, marker, conv, nullptr);
    for (int i = 0; i < n; ++i) {
        if (tmp[i] == marker) {
            values[i] = kIntMarker;
            break;
        }
        params[i] = tmp[i].first;
        values[i] = tmp[i].second;
    }
    return rc;
}

int CQxKel2Functions::GetLongDoubleStringValues(const std::string& answer, const int* items,
                                                const int* params, int n, double* values,
                                                char* out, int outSize) {
    if (n <= 0 || !items || !params || !values || !out || outSize < 1)
        return qx::QX_INVALID_ARGUMENT;
    PairKeys keys(items, params, n);
    std::vector<std::string> texts(static_cast<size_t>(n));
    int rc = ParseLines<IntPairKey>("GetLongDoubleStringValues", answer, true, keys.keys.data(), keys.n, texts.data(), 0,
                                    std::string(), ConvText, nullptr);
    if (rc != 0) return rc;
    for (int i = 0; i < n; ++i)
        if (!ConvDouble(texts[i], values[i])) values[i] = kDoubleMarker;
    return CopyJoined("GetLongDoubleStringValues", answer, texts, texts.size(), out, outSize);
}

// ---------------------------------------------------------------- item + parameter keys

namespace {

template <class T, class Conv>
int ParseItemParam(const char* parser, const std::string& answer, char* items,
                   const unsigned* params, T* values, int capacity, int itemsSize,
                   const T& marker, Conv conv) {
    const bool ordered = !items || items[0] == AllAxesMarker;
    if (!ordered) {
        if (!params) return qx::QX_INVALID_ARGUMENT;
        const IdentifierViews tokens(items);
        const size_t n = tokens.size();
        Scratch<ItemParamKey::Type> keys(n);
        for (size_t i = 0; i < n; ++i) keys[i] = {tokens[i], params[i]};
        return ParseLines<ItemParamKey>(parser, answer, true, keys.data(), n, values, 0, marker,
                                        conv, nullptr);
    }
    std::string found;
    int rc = ParseLines<ItemParamKey>(parser, answer, false, nullptr, 0, values, capacity,
                                      marker, conv, items ? &found : nullptr);
    if (rc != 0 || !items) return rc;
    if (itemsSize < 1 || found.size() + 1 > static_cast<size_t>(itemsSize))
        return ParseFailure(parser, answer, qx::COM_BUFFER_OVERFLOW);
    std::memcpy(items, found.c_str(), found.size() + 1);
    return 0;
}

} // namespace

int CQxKel2Functions::GetItemParamDoubleValues(const std::string& answer, char* items,
                                               const unsigned* params, double* values,
                                               int capacity, int itemsSize) {
    return ParseItemParam("GetItemParamDoubleValues", answer, items, params, values, capacity,
                          itemsSize, kDoubleMarker, ConvDouble);
}

int CQxKel2Functions::GetItemParamInt64Values(const std::string& answer, char* items,
                                              const unsigned* params, int64_t* values,
                                              int capacity, int itemsSize) {
    return ParseItemParam("GetItemParamInt64Values", answer, items, params, values, capacity,
                          itemsSize, kInt64Marker, ConvInt64);
}

int CQxKel2Functions::GetItemParamStringValues(const std::string& answer, char* items,
                                               const unsigned* params, char* out, int outSize,
                                               int itemsSize) {
    if (!out || outSize < 1) return qx::QX_INVALID_ARGUMENT;
    const bool ordered = !items || items[0] == AllAxesMarker;
    size_t n = ordered ? CountOrdered(answer, kMaxOrderedValues) : CountIdentifiers(items);
    std::vector<std::string> texts(std::max<size_t>(n, 1));
    std::string keys(items && ordered ? static_cast<size_t>(std::max(itemsSize, 1)) : 0, '\0');
    if (!keys.empty()) keys[0] = AllAxesMarker;
    int rc = ParseItemParam("GetItemParamStringValues", answer, keys.empty() ? items : keys.data(),
                            params, texts.data(), static_cast<int>(n), itemsSize, std::string(),
                            ConvText);
    if (rc != 0) return rc;
    rc = CopyJoined("GetItemParamStringValues", answer, texts, n, out, outSize);
    if (rc == 0 && !keys.empty()) std::memcpy(items, keys.c_str(), std::strlen(keys.c_str()) + 1);
    return rc;
}

std::string CQxKel2Functions::MessageLogRecord(const std::string& command,
                                               const std::string& answer) {
    return "szCommand:\"" + MaskSecretsInCommand(command) + "\"\tsBuffer:\"" + answer + "\"";
}
