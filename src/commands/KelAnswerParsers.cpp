// Answer parsers of CQxKel2Functions and the number forms they accept. Every parser is a
// pure function of (answer, requested identifiers, outputs): it walks the answer lines
// once, matches keys to the requested identifiers (or takes values in line order) and
// leaves a failure marker where it stopped.
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <utility>

#include "commands/QxKel2Functions.h"
#include "common/ErrorCodes.h"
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

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(kWhite);
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(kWhite);
    return s.substr(b, e - b + 1);
}

int ParseFailure(const char* parser, const std::string& answer, int code) {
    QXLOG_ERROR("CQxKel2Functions::%s(\"%s\")   ERROR:  %d = %s", parser, answer.c_str(), code,
                qx::ErrorText(code).c_str());
    return code;
}

// One line of an answer: its key (trailing white space cut) and its value text.
struct AnswerLine {
    std::string key;
    std::string value;
    bool keyed;   // false: a later line without "=", carrying the key of the line before
};

// The walk: stops at a first line without "=" or starting with "=", and where the value
// would begin at or past the end of the answer.
std::vector<AnswerLine> WalkAnswer(const std::string& answer) {
    std::vector<AnswerLine> lines;
    size_t pos = 0;
    std::string previousKey;
    while (pos < answer.size()) {
        size_t eol = answer.find('\n', pos);
        size_t lineEnd = eol == std::string::npos ? answer.size() : eol;
        size_t eq = answer.find('=', pos);
        AnswerLine line;
        if (eq != std::string::npos && eq < lineEnd) {
            if (eq + 1 < 2 || eq + 1 >= answer.size()) break;
            line.key = TrimRight(answer.substr(pos, eq - pos));
            line.value = answer.substr(eq + 1, lineEnd - eq - 1);
            line.keyed = true;
        } else {
            if (lines.empty()) break;
            line.key = previousKey;
            line.value = answer.substr(pos, lineEnd - pos);
            line.keyed = false;
        }
        previousKey = line.key;
        lines.push_back(std::move(line));
        if (eol == std::string::npos) break;
        pos = eol + 1;
    }
    return lines;
}

bool HasControlChar(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// Key forms. Each turns a key text into a comparable key; false = not a key of this form.
struct TextKey {
    using Type = std::string;
    bool operator()(const std::string& text, Type& key) const {
        key = text;
        return true;
    }
};

struct IntKey {
    using Type = int;
    bool operator()(const std::string& text, Type& key) const {
        return CQxKel2Functions::ToIntChecked(text, key);
    }
};

// "item param": the key split at its first blank, both parts integers.
struct IntPairKey {
    using Type = std::pair<int, int>;
    bool operator()(const std::string& text, Type& key) const {
        size_t blank = text.find(' ');
        if (blank == std::string::npos) return false;
        return CQxKel2Functions::ToIntChecked(text.substr(0, blank), key.first) &&
               CQxKel2Functions::ToIntChecked(text.substr(blank + 1), key.second);
    }
};

// "A 0x1": item text and an unsigned parameter number.
struct ItemParamKey {
    using Type = std::pair<std::string, unsigned>;
    bool operator()(const std::string& text, Type& key) const {
        size_t blank = text.find(' ');
        if (blank == std::string::npos || blank == 0) return false;
        int64_t param = 0;
        if (!CQxKel2Functions::ToInt64Checked(text.substr(blank + 1), param) || param < 0 ||
            param > 0xFFFFFFFFll)
            return false;
        key = {text.substr(0, blank), static_cast<unsigned>(param)};
        return true;
    }
};

// The common engine. requested == nullptr: ordered mode (line order, at most capacity
// values, found keys collected when foundKeys is given). Otherwise keyed mode: one value
// per requested key, last line of a key wins, lines of other keys ignored.
template <class KeyForm, class T, class Conv>
int ParseLines(const char* parser, const std::string& answer,
               const std::vector<typename KeyForm::Type>* requested, T* values, int capacity,
               const T& marker, Conv conv, std::string* foundKeys) {
    if (!values) return qx::QX_INVALID_ARGUMENT;
    const int limit = requested ? static_cast<int>(requested->size()) : capacity;
    auto markAt = [&](int index) {
        if (limit > 0) values[std::clamp(index, 0, limit - 1)] = marker;
    };
    std::vector<AnswerLine> lines = WalkAnswer(answer);
    if (lines.empty()) {
        markAt(0);
        return ParseFailure(parser, answer, qx::QX_UNEXPECTED_RESPONSE);
    }
    KeyForm keyForm;
    std::map<typename KeyForm::Type, T> byKey;
    int count = 0;
    for (const AnswerLine& line : lines) {
        T value{};
        if (!conv(line.value, value)) {
            markAt(count);
            return ParseFailure(parser, answer, qx::QX_UNEXPECTED_RESPONSE);
        }
        if (requested) {
            typename KeyForm::Type key;
            if (keyForm(line.key, key)) byKey[key] = value;
        } else {
            if (count >= capacity) return ParseFailure(parser, answer, qx::COM_BUFFER_OVERFLOW);
            values[count] = value;
            if (foundKeys && line.keyed) *foundKeys += line.key + " \n";
        }
        ++count;
    }
    if (!requested) {
        if (foundKeys && foundKeys->size() > 2) foundKeys->erase(foundKeys->size() - 2, 1);
        return 0;
    }
    for (size_t i = 0; i < requested->size(); ++i) {
        auto it = byKey.find((*requested)[i]);
        if (it == byKey.end()) {
            values[i] = marker;
            return ParseFailure(parser, answer, qx::QX_UNEXPECTED_RESPONSE);
        }
        values[i] = it->second;
    }
    return 0;
}

// Axis-text keys with the all-axes marker and the write-back of the found keys.
template <class T, class Conv>
int ParseAxisKeyed(const char* parser, const std::string& answer, char* axes, T* values,
                   int capacity, int axesSize, const T& marker, Conv conv) {
    const bool ordered = !axes || axes[0] == AllAxesMarker;
    if (!ordered) {
        std::vector<std::string> tokens = QXTokenList(axes).Tokens();
        return ParseLines<TextKey>(parser, answer, &tokens, values, 0, marker, conv, nullptr);
    }
    std::string found;
    int rc = ParseLines<TextKey>(parser, answer, nullptr, values, capacity, marker, conv,
                                 axes ? &found : nullptr);
    if (rc != 0 || !axes) return rc;
    if (axesSize < 1 || found.size() + 1 > static_cast<size_t>(axesSize))
        return ParseFailure(parser, answer, qx::COM_BUFFER_OVERFLOW);
    std::memcpy(axes, found.c_str(), found.size() + 1);
    return 0;
}

template <class KeyForm, class T, class Conv>
int ParseIdKeyed(const char* parser, const std::string& answer,
                 const std::vector<typename KeyForm::Type>& ids, T* values, int capacity,
                 const T& marker, Conv conv) {
    return ParseLines<KeyForm>(parser, answer, ids.empty() ? nullptr : &ids, values, capacity,
                               marker, conv, nullptr);
}

std::vector<int> IdVector(const int* ids, int n) {
    if (!ids || n <= 0) return {};
    return std::vector<int>(ids, ids + n);
}

std::vector<std::pair<int, int>> PairVector(const int* a, const int* b, int n) {
    std::vector<std::pair<int, int>> out;
    if (!a || !b) return out;
    for (int i = 0; i < n; ++i) out.emplace_back(a[i], b[i]);
    return out;
}

// ---- value converters ----
bool ConvDouble(const std::string& text, double& v) {
    std::string number;
    if (!CQxKel2Functions::IsValidNumber(text, true, &number)) return false;
    v = qx::AtofC(number);
    return true;
}

bool ConvInt(const std::string& text, int& v) { return CQxKel2Functions::ToIntChecked(text, v); }

bool ConvInt64(const std::string& text, int64_t& v) {
    return CQxKel2Functions::ToInt64Checked(text, v);
}

bool ConvBool(const std::string& text, unsigned char& v) {
    int i = 0;
    if (!CQxKel2Functions::ToIntChecked(text, i)) return false;
    v = i != 0 ? 1 : 0;
    return true;
}

bool ConvText(const std::string& text, std::string& v) {
    v = TrimRight(text);
    return true;
}

bool ConvIntFromDouble(const std::string& text, int& v) {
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
}

// Exactly `N` numbers separated by white space (C locale).
template <size_t N>
bool ConvDoubles(const std::string& text, std::array<double, N>& v) {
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
    return std::min(WalkAnswer(answer).size(), static_cast<size_t>(std::max(capacity, 0)));
}

// Two-part-key lines in order: keys and converted values.
template <class T, class Conv>
int ReadOutPairs(const char* parser, const std::string& answer, int* items, int* params,
                 T* values, int capacity, int* count, const T& marker, Conv conv) {
    if (!items || !params || !values || !count) return qx::QX_INVALID_ARGUMENT;
    *count = 0;
    std::vector<AnswerLine> lines = WalkAnswer(answer);
    if (lines.empty()) {
        if (capacity > 0) values[0] = marker;
        return ParseFailure(parser, answer, qx::QX_UNEXPECTED_RESPONSE);
    }
    IntPairKey keyForm;
    int n = 0;
    for (const AnswerLine& line : lines) {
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
    }
    *count = n;
    return 0;
}

} // namespace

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
        for (char c : work)
            if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != '+' && c != '-' &&
                c != 'E' && c != ' ')
                return false;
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

bool CQxKel2Functions::ToIntChecked(const std::string& value, int& result) {
    if (!IsValidNumber(value, false)) return false;
    return QXString(TrimRight(value)).ToInt(result, 0);
}

bool CQxKel2Functions::ToInt64Checked(const std::string& value, int64_t& result) {
    if (!IsValidNumber(value, false)) return false;
    return QXString(TrimRight(value)).ToInt64(result, 0);
}

std::string CQxKel2Functions::FormatDouble(double v) { return qx::FormatDouble12g(v); }

bool CQxKel2Functions::SplitIdentifiers(const char* text, std::vector<std::string>& tokens) {
    tokens.clear();
    if (!text) return true;
    tokens = QXTokenList(text).Tokens();
    for (const std::string& t : tokens)
        if (HasControlChar(t)) return false;
    return true;
}

bool CQxKel2Functions::IsWireSafeText(const std::string& text) { return !HasControlChar(text); }

// ---------------------------------------------------------------- axis-keyed parsers

int CQxKel2Functions::GetDoubleValues(const std::string& answer, char* axes, double* values,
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
    size_t n = ordered ? CountOrdered(answer, kMaxOrderedValues) : QXTokenList(axes).Count();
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
    size_t n = ordered ? static_cast<size_t>(std::max(capacity, 0)) : QXTokenList(axes).Count();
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
        rebuilt += Trim(line.key) + "=" + line.value + "\n";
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

int CQxKel2Functions::GetDoubleValues(const std::string& answer, const int* ids, int n,
                                      double* values, int capacity) {
    if (n > 0 && !ids) return qx::QX_INVALID_ARGUMENT;
    return ParseIdKeyed<IntKey>("GetDoubleValues", answer, IdVector(ids, n), values, capacity,
                                kDoubleMarker, ConvDouble);
}

int CQxKel2Functions::GetIntValues(const std::string& answer, const int* ids, int n, int* values,
                                   int capacity) {
    if (n > 0 && !ids) return qx::QX_INVALID_ARGUMENT;
    return ParseIdKeyed<IntKey>("GetIntValues", answer, IdVector(ids, n), values, capacity,
                                kIntMarker, ConvIntFromDouble);
}

int CQxKel2Functions::GetIntAxesAndIntValues(const std::string& answer, const int* ids, int n,
                                             int* values, int capacity) {
    if (n > 0 && !ids) return qx::QX_INVALID_ARGUMENT;
    return ParseIdKeyed<IntKey>("GetIntAxesAndIntValues", answer, IdVector(ids, n), values,
                                capacity, kIntMarker, ConvInt);
}

int CQxKel2Functions::GetIntStringValues(const std::string& answer, const int* ids, int n,
                                         char* out, int outSize) {
    if ((n > 0 && !ids) || !out || outSize < 1) return qx::QX_INVALID_ARGUMENT;
    size_t count = n > 0 ? static_cast<size_t>(n) : CountOrdered(answer, kMaxOrderedValues);
    std::vector<std::string> texts(std::max<size_t>(count, 1));
    int rc = ParseIdKeyed<IntKey>("GetIntStringValues", answer, IdVector(ids, n), texts.data(),
                                  static_cast<int>(count), std::string(), ConvText);
    return rc != 0 ? rc : CopyJoined("GetIntStringValues", answer, texts, count, out, outSize);
}

// ---------------------------------------------------------------- two-part integer keys

int CQxKel2Functions::GetLongDoubleValues(const std::string& answer, const int* items,
                                          const int* params, int n, double* values) {
    if (n <= 0 || !items || !params) return qx::QX_INVALID_ARGUMENT;
    auto keys = PairVector(items, params, n);
    return ParseLines<IntPairKey>("GetLongDoubleValues", answer, &keys, values, 0, kDoubleMarker,
                                  ConvDouble, nullptr);
}

int CQxKel2Functions::GetLongLongValues(const std::string& answer, const int* items,
                                        const int* params, int n, int* values) {
    if (n <= 0 || !items || !params) return qx::QX_INVALID_ARGUMENT;
    auto keys = PairVector(items, params, n);
    return ParseLines<IntPairKey>("GetLongLongValues", answer, &keys, values, 0, kIntMarker,
                                  ConvInt, nullptr);
}

int CQxKel2Functions::GetLongInt64Values(const std::string& answer, const int* items,
                                         const int* params, int n, int64_t* values) {
    if (n <= 0 || !items || !params) return qx::QX_INVALID_ARGUMENT;
    auto keys = PairVector(items, params, n);
    return ParseLines<IntPairKey>("GetLongInt64Values", answer, &keys, values, 0, kInt64Marker,
                                  ConvInt64, nullptr);
}

int CQxKel2Functions::GetLongStringValues(const std::string& answer, const int* items,
                                          const int* params, int n, char* out, int outSize) {
    if (n <= 0 || !items || !params || !out || outSize < 1) return qx::QX_INVALID_ARGUMENT;
    auto keys = PairVector(items, params, n);
    std::vector<std::string> texts(static_cast<size_t>(n));
    int rc = ParseLines<IntPairKey>("GetLongStringValues", answer, &keys, texts.data(), 0,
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
        rebuilt += std::to_string(key.first) + "=" + std::to_string(key.second) + " " +
                   TrimRight(line.value) + "\n";
    }
    if (rebuilt.empty()) rebuilt = answer;
    std::vector<int> ids(items, items + n);
    const std::pair<int, int> marker(kIntMarker, kIntMarker);
    std::vector<std::pair<int, int>> tmp(static_cast<size_t>(n), marker);
    auto conv = [](const std::string& text, std::pair<int, int>& v) {
        size_t blank = text.find(' ');
        return blank != std::string::npos &&
               CQxKel2Functions::ToIntChecked(text.substr(0, blank), v.first) &&
               CQxKel2Functions::ToIntChecked(text.substr(blank + 1), v.second);
    };
    int rc = ParseLines<IntKey>("GetLongLongLongValues2", rebuilt, &ids, tmp.data(), 0, marker,
                                    conv, nullptr);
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
    auto keys = PairVector(items, params, n);
    std::vector<std::string> texts(static_cast<size_t>(n));
    int rc = ParseLines<IntPairKey>("GetLongDoubleStringValues", answer, &keys, texts.data(), 0,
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
        std::vector<std::string> tokens = QXTokenList(items).Tokens();
        std::vector<ItemParamKey::Type> keys;
        for (size_t i = 0; i < tokens.size(); ++i) keys.emplace_back(tokens[i], params[i]);
        return ParseLines<ItemParamKey>(parser, answer, &keys, values, 0, marker, conv, nullptr);
    }
    std::string found;
    int rc = ParseLines<ItemParamKey>(parser, answer, nullptr, values, capacity, marker, conv,
                                      items ? &found : nullptr);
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
    size_t n = ordered ? CountOrdered(answer, kMaxOrderedValues) : QXTokenList(items).Count();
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
