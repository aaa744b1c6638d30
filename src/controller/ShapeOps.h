// The controller side of each argument shape: the parameters a controller operation takes
// once the export frame has staged the caller's arguments (KEL_OP_<shape> / KEL_OA_<shape>),
// and the one function that runs the command through the command layer (ShapeExec_<shape>).
// Generated operations call these inside the controller's locks.
#pragma once
#include <cstring>
#include <cstdint>
#include <string>
#include <vector>

#include "commands/KelRowProperties.h"
#include "commands/QxKel2Functions.h"
#include "common/ErrorCodes.h"
#include "common/QXString.h"

namespace qx::shapes {

using Fn = CQxKel2Functions;

// The command word of a row with the row's properties (commands/KelRowProperties.h). It
// stands for the word wherever a shape needs only the word.
struct Row {
    // The command word as sent on the wire; a Row holding only a word behaves like that plain
    // string.
    const char* word;
    // A bitmask of qx::rows::Property flags; it defaults to 0, so a Row built from a word alone
    // has no properties.
    unsigned properties = 0;
    // This implicit conversion lets a Row be passed to any ShapeExec function that takes the word
    // as const char*; ShapeExec_Q_AXES_DBL is the only one here that keeps the Row, because it
    // reads a property.
    operator const char*() const { return word; }
    // True when any bit of p is set in properties.
    bool Has(qx::rows::Property p) const { return (properties & p) != 0; }
};

// Text that becomes one word of a command line: present, and no control characters that
// could end the line early or smuggle in a second command.
inline bool WireWord(Fn& f, const char* text) {
    // Refuses null, empty, unsafe text, and text with a space: with a space, a name such as "A B"
    // would become two words and shift every following argument. The error goes into f, and the
    // caller's && chain sends nothing.
    if (!text || !*text || !Fn::IsWireSafeText(text) || std::string(text).find(' ') != std::string::npos) {
        f.SetError(QX_INVALID_ARGUMENT);
        return false;
    }
    return true;
}

// Every fixed line goes through this one call to the command layer; the result is SendCommand's.
inline bool Send(Fn& f, const std::string& line) { return f.SendCommand(line); }

// A query whose answer is parsed by one of the command layer's parsers.
template <class Parse>
bool QueryParsed(Fn& f, const std::string& line, Parse parse) {
    // If the query itself fails, false is returned and the command layer's own error stays as it
    // is.
    std::string answer;
    if (!f.QueryString(line.c_str(), answer)) return false;
    // The parser returns 0 on success; any other value is the error code stored in f.
    int code = parse(answer);
    if (code != 0) {
        f.SetError(code);
        return false;
    }
    return true;
}

// Each ID gets a leading space, e.g. {1, 3} gives " 1 3", and n == 0 gives "". ids is not checked
// here, so callers run CheckIds first.
inline std::string IdList(const int* ids, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += " " + std::to_string(ids[i]);
    return s;
}

// Refuses a negative n, or a positive n with null ids. n == 0 with null ids passes, so callers
// that need at least one ID also test n == 0.
inline bool CheckIds(Fn& f, const int* ids, int n) {
    if (n < 0 || (n > 0 && !ids)) {
        f.SetError(QX_INVALID_ARGUMENT);
        return false;
    }
    return true;
}

// Builds "<wire> id param value" for each index, e.g. wire "SPA", ids {1, 2}, params {1, 1},
// values {2.5, 3} gives "SPA 1 1 2.5 2 1 3". put appends a value of type T to the line.
template <class T, class Put>
bool SendIdPairs(Fn& f, const char* wire, const int* ids, const int* params, const T* v, int n, Put put) {
    // n == 0 is refused here as well, so a bare command word is never sent by this path.
    if (!CheckIds(f, ids, n) || n == 0 || !params || !v) {
        f.SetError(QX_INVALID_ARGUMENT);
        return false;
    }
    std::string line = wire;
    for (int i = 0; i < n; ++i) {
        // The trailing space is left for put, which appends the value right after it.
        line += " " + std::to_string(ids[i]) + " " + std::to_string(params[i]) + " ";
        put(line, v[i]);
    }
    return Send(f, line);
}

// "<wire> <item> <param> ..." without values (WPA, DPA, RPA).
inline bool SendItemParams(Fn& f, std::string line, const char* items, const unsigned* params) {
    // Null items is treated as an empty list, and then the line goes out with no pairs, e.g. "WPA"
    // alone.
    QXTokenList tokens(items ? items : "");
    // params is required only when there is at least one item; it is then read once per item, so
    // it needs at least Count() entries.
    if (tokens.Count() > 0 && !params) {
        f.SetError(QX_INVALID_ARGUMENT);
        return false;
    }
    for (size_t i = 0; i < tokens.Count(); ++i) {
        // Each item word is checked before it is appended; the first unsafe one stops the whole
        // line.
        if (!Fn::IsWireSafeText(tokens[i])) {
            f.SetError(QX_INVALID_ARGUMENT);
            return false;
        }
        line += " " + tokens[i] + " " + std::to_string(params[i]);
    }
    return Send(f, line);
}

// Joins the wire word with one extra word, e.g. ("WPA", "pw") gives "WPA pw"; the word is checked
// by WireWord before this is called.
inline std::string WithWord(const char* wire, const char* word) { return std::string(wire) + " " + word; }

// printf-style formatting with the C locale, whatever locale the calling thread has.
std::string FormatC(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

// Text arguments of fixed-pattern commands: present and free of control characters.
inline bool TextArgOk(const char* s) { return s && Fn::IsWireSafeText(s); }
// Any argument that is not text, such as a number, always passes.
template <class T>
inline bool TextArgOk(const T&) { return true; }
// A fold over every argument; with no arguments it yields true.
template <class... A>
inline bool AllTextArgsOk(const A&... a) { return (TextArgOk(a) && ...); }

// The word of the WAV command for clearing (0), appending (1) or adding (2) a wave.
inline const char* WaveAppendWord(int mode) { return mode == 1 ? "&" : mode == 2 ? "+" : "X"; }

} // namespace qx::shapes

// ---- controller operation parameters and their names, per shape ----
#define KEL_OP_NONE
#define KEL_OA_NONE
// KEL_OP_<shape> is the parameter list that follows the word in ShapeExec_<shape>, and
// KEL_OA_<shape> names the same parameters in the same order; each pair must change together with
// that function.
#define KEL_OP_INT int v
#define KEL_OA_INT v
#define KEL_OP_DBL double v
#define KEL_OA_DBL v
#define KEL_OP_STR const char* text
#define KEL_OA_STR text
#define KEL_OP_AXES const char* axes
#define KEL_OA_AXES axes
// Same parameters as AXES, and ShapeExec_AXES_HALT sends them the same way.
#define KEL_OP_AXES_HALT const char* axes
#define KEL_OA_AXES_HALT axes
#define KEL_OP_STR2 const char* first, const char* second
#define KEL_OA_STR2 first, second
#define KEL_OP_AXES_DBL const char* axes, const double* v
#define KEL_OA_AXES_DBL axes, v
#define KEL_OP_AXES_INT const char* axes, const int* v
#define KEL_OA_AXES_INT axes, v
// Axis flags come as unsigned char, while the IDS_BOOL shapes below take int.
#define KEL_OP_AXES_BOOL const char* axes, const unsigned char* v
#define KEL_OA_AXES_BOOL axes, v
#define KEL_OP_Q_AXES_DBL char* axes, double* v
#define KEL_OA_Q_AXES_DBL axes, v
#define KEL_OP_Q_AXES_INT char* axes, int* v
#define KEL_OA_Q_AXES_INT axes, v
#define KEL_OP_Q_AXES_BOOL char* axes, unsigned char* v
#define KEL_OA_Q_AXES_BOOL axes, v
#define KEL_OP_Q_AXES_STR char* axes, char* buffer, int size
#define KEL_OA_Q_AXES_STR axes, buffer, size
#define KEL_OP_Q_AXES_DBL2 char* axes, double* v1, double* v2
#define KEL_OA_Q_AXES_DBL2 axes, v1, v2
#define KEL_OP_Q_AXES_DBL3 char* axes, double* v1, double* v2, double* v3
#define KEL_OA_Q_AXES_DBL3 axes, v1, v2, v3
#define KEL_OP_NAME_AXES_DBL const char* name, const char* axes, const double* v
#define KEL_OA_NAME_AXES_DBL name, axes, v
// In every IDS shape the count n comes last, after the arrays it sizes.
#define KEL_OP_IDS const int* ids, int n
#define KEL_OA_IDS ids, n
#define KEL_OP_IDS_DBL const int* ids, const double* v, int n
#define KEL_OA_IDS_DBL ids, v, n
#define KEL_OP_IDS_INT const int* ids, const int* v, int n
#define KEL_OA_IDS_INT ids, v, n
#define KEL_OP_IDS_BOOL const int* ids, const int* v, int n
#define KEL_OA_IDS_BOOL ids, v, n
#define KEL_OP_Q_IDS_DBL const int* ids, double* v, int n
#define KEL_OA_Q_IDS_DBL ids, v, n
#define KEL_OP_Q_IDS_INT const int* ids, int* v, int n
#define KEL_OA_Q_IDS_INT ids, v, n
#define KEL_OP_Q_IDS_BOOL const int* ids, int* v, int n
#define KEL_OA_Q_IDS_BOOL ids, v, n
// Here n follows buffer and size, but ShapeExec_Q_IDS_STR passes them to QueryIdsStrings in the
// order ids, n, buffer, size.
#define KEL_OP_Q_IDS_STR const int* ids, char* buffer, int size, int n
#define KEL_OA_Q_IDS_STR ids, buffer, size, n
#define KEL_OP_Q_IDS_INT2 const int* ids, int* v1, int* v2, int n
#define KEL_OA_Q_IDS_INT2 ids, v1, v2, n
#define KEL_OP_IDS_PAR_DBL const int* ids, const int* params, const double* v, int n
#define KEL_OA_IDS_PAR_DBL ids, params, v, n
#define KEL_OP_IDS_PAR_INT const int* ids, const int* params, const int* v, int n
#define KEL_OA_IDS_PAR_INT ids, params, v, n
#define KEL_OP_IDS_PAR_STR const int* ids, const int* params, const char* values, int n
#define KEL_OA_IDS_PAR_STR ids, params, values, n
#define KEL_OP_Q_IDS_PAR_DBL const int* ids, const int* params, double* v, int n
#define KEL_OA_Q_IDS_PAR_DBL ids, params, v, n
#define KEL_OP_Q_IDS_PAR_INT const int* ids, const int* params, int* v, int n
#define KEL_OA_Q_IDS_PAR_INT ids, params, v, n
#define KEL_OP_Q_IDS_PAR_STR const int* ids, const int* params, char* buffer, int size, int n
#define KEL_OA_Q_IDS_PAR_STR ids, params, buffer, size, n
// items is one string of item words; params holds one entry per word.
#define KEL_OP_ITEM_PAR const char* items, const unsigned* params
#define KEL_OA_ITEM_PAR items, params
#define KEL_OP_ITEM_PAR_DBL const char* items, const unsigned* params, const double* v
#define KEL_OA_ITEM_PAR_DBL items, params, v
#define KEL_OP_ITEM_PAR_I64 const char* items, const unsigned* params, const long long* v
#define KEL_OA_ITEM_PAR_I64 items, params, v
#define KEL_OP_ITEM_PAR_STR const char* items, const unsigned* params, const char* values
#define KEL_OA_ITEM_PAR_STR items, params, values
// The password becomes the first word after the command word (see WithWord), ahead of the item and
// parameter pairs.
#define KEL_OP_PW_ITEM_PAR const char* password, const char* items, const unsigned* params
#define KEL_OA_PW_ITEM_PAR password, items, params
#define KEL_OP_PW_ITEM_PAR_DBL const char* password, const char* items, const unsigned* params, const double* v
#define KEL_OA_PW_ITEM_PAR_DBL password, items, params, v
#define KEL_OP_PW_ITEM_PAR_I64 const char* password, const char* items, const unsigned* params, const long long* v
#define KEL_OA_PW_ITEM_PAR_I64 password, items, params, v
#define KEL_OP_PW_ITEM_PAR_STR const char* password, const char* items, const unsigned* params, const char* values
#define KEL_OA_PW_ITEM_PAR_STR password, items, params, values
#define KEL_OP_Q_ITEM_PAR_DBL const char* items, const unsigned* params, double* v
#define KEL_OA_Q_ITEM_PAR_DBL items, params, v
#define KEL_OP_Q_ITEM_PAR_I64 const char* items, const unsigned* params, long long* v
#define KEL_OA_Q_ITEM_PAR_I64 items, params, v
#define KEL_OP_Q_ITEM_PAR_INT const char* items, const unsigned* params, int* v
#define KEL_OA_Q_ITEM_PAR_INT items, params, v
#define KEL_OP_Q_ITEM_PAR_STR const char* items, const unsigned* params, char* buffer, int size
#define KEL_OA_Q_ITEM_PAR_STR items, params, buffer, size
#define KEL_OP_Q_INT int* v
#define KEL_OA_Q_INT v
#define KEL_OP_Q_DBL double* v
#define KEL_OA_Q_DBL v
// size is the capacity of buffer in bytes.
#define KEL_OP_Q_STR char* buffer, int size
#define KEL_OA_Q_STR buffer, size
#define KEL_OP_Q_STR_ARG const char* argument, char* buffer, int size
#define KEL_OA_Q_STR_ARG argument, buffer, size

namespace qx::shapes {

// Sends the word alone.
inline bool ShapeExec_NONE(Fn& f, const char* w) { return Send(f, w); }
inline bool ShapeExec_INT(Fn& f, const char* w, int v) { return Send(f, std::string(w) + " " + std::to_string(v)); }
// The value is written with qx::FormatDouble12g, the same formatting the IDS_PAR_DBL shape uses.
inline bool ShapeExec_DBL(Fn& f, const char* w, double v) { return Send(f, std::string(w) + " " + qx::FormatDouble12g(v)); }
// A single text argument goes through SetAxes, the same path the AXES shape uses.
inline bool ShapeExec_STR(Fn& f, const char* w, const char* text) { return f.SetAxes(w, text); }
inline bool ShapeExec_AXES(Fn& f, const char* w, const char* axes) { return f.SetAxes(w, axes); }
inline bool ShapeExec_AXES_HALT(Fn& f, const char* w, const char* axes) { return f.SetAxes(w, axes); }
inline bool ShapeExec_STR2(Fn& f, const char* w, const char* a, const char* b) { return f.SetStringPairs(w, a, b); }
inline bool ShapeExec_AXES_DBL(Fn& f, const char* w, const char* axes, const double* v) { return f.SetAxesDoubles(w, axes, v); }
inline bool ShapeExec_AXES_INT(Fn& f, const char* w, const char* axes, const int* v) { return f.SetAxesInts(w, axes, v); }
inline bool ShapeExec_AXES_BOOL(Fn& f, const char* w, const char* axes, const unsigned char* v) { return f.SetAxesBools(w, axes, v); }
// A row with FEEDS_MESSAGE_LOG writes one message log record per exchange.
inline bool ShapeExec_Q_AXES_DBL(Fn& f, Row w, char* axes, double* v) {
    // The row's FEEDS_MESSAGE_LOG flag goes to the query as a bool.
    return f.QueryAxesDoubles(w, axes, v, w.Has(qx::rows::FEEDS_MESSAGE_LOG));
}
inline bool ShapeExec_Q_AXES_INT(Fn& f, const char* w, char* axes, int* v) { return f.QueryAxesInts(w, axes, v); }
inline bool ShapeExec_Q_AXES_BOOL(Fn& f, const char* w, char* axes, unsigned char* v) { return f.QueryAxesBools(w, axes, v); }
inline bool ShapeExec_Q_AXES_STR(Fn& f, const char* w, char* axes, char* buffer, int size) { return f.QueryAxesStrings(w, axes, buffer, size); }
inline bool ShapeExec_Q_AXES_DBL2(Fn& f, const char* w, char* axes, double* v1, double* v2) { return f.QueryAxesDoubleDouble(w, axes, v1, v2); }
inline bool ShapeExec_Q_AXES_DBL3(Fn& f, const char* w, char* axes, double* v1, double* v2, double* v3) {
    return f.QueryAxesDoubleDoubleDouble(w, axes, v1, v2, v3);
}
inline bool ShapeExec_NAME_AXES_DBL(Fn& f, const char* w, const char* name, const char* axes, const double* v) {
    // The name is checked as a single word and becomes part of the command word, e.g. w "X" with
    // name "N1" gives "X N1", followed by the axes and their values.
    return WireWord(f, name) && f.SetAxesDoubles(WithWord(w, name).c_str(), axes, v);
}
inline bool ShapeExec_IDS(Fn& f, const char* w, const int* ids, int n) { return f.SetIds(w, ids, n); }
inline bool ShapeExec_IDS_DBL(Fn& f, const char* w, const int* ids, const double* v, int n) { return f.SetIdsDoubles(w, ids, v, n); }
inline bool ShapeExec_IDS_INT(Fn& f, const char* w, const int* ids, const int* v, int n) { return f.SetIdsInts(w, ids, v, n); }
inline bool ShapeExec_IDS_BOOL(Fn& f, const char* w, const int* ids, const int* v, int n) {
    // Null v or a negative n is refused; ids is left to SetIdsInts.
    if (!v || n < 0) { f.SetError(QX_INVALID_ARGUMENT); return false; }
    // The extra slot keeps bits.data() pointing at storage when n is 0.
    std::vector<int> bits(static_cast<size_t>(n) + 1, 0);
    // Any nonzero value becomes 1, e.g. {0, 5, -1} gives {0, 1, 1}.
    for (int i = 0; i < n; ++i) bits[i] = v[i] != 0;
    return f.SetIdsInts(w, ids, bits.data(), n);
}
inline bool ShapeExec_Q_IDS_DBL(Fn& f, const char* w, const int* ids, double* v, int n) { return f.QueryIdsDoubles(w, ids, v, n); }
inline bool ShapeExec_Q_IDS_INT(Fn& f, const char* w, const int* ids, int* v, int n) { return f.QueryIdsInts(w, ids, v, n); }
inline bool ShapeExec_Q_IDS_BOOL(Fn& f, const char* w, const int* ids, int* v, int n) {
    // After the exact query, each answer is reduced to 0 or 1.
    if (!f.QueryIdsIntsExact(w, ids, v, n)) return false;
    for (int i = 0; i < n; ++i) v[i] = v[i] != 0;
    return true;
}
inline bool ShapeExec_Q_IDS_STR(Fn& f, const char* w, const int* ids, char* buffer, int size, int n) {
    // QueryIdsStrings takes the count before the buffer, unlike this shape's parameter order.
    return f.QueryIdsStrings(w, ids, n, buffer, size);
}
inline bool ShapeExec_Q_IDS_INT2(Fn& f, const char* w, const int* ids, int* v1, int* v2, int n) {
    // n == 0 and null result arrays are refused before anything is sent.
    if (!CheckIds(f, ids, n) || n == 0 || !v1 || !v2) { f.SetError(QX_INVALID_ARGUMENT); return false; }
    // The IDs are written as text, e.g. " 1 2", and passed as a writable, NUL-terminated axes
    // string, because the axis query takes char*.
    std::string keys = IdList(ids, n);
    std::vector<char> axes(keys.begin(), keys.end());
    axes.push_back('\0');
    // Each array has one spare slot beyond n, as with bits above.
    std::vector<double> d1(static_cast<size_t>(n) + 1), d2(static_cast<size_t>(n) + 1);
    if (!f.QueryAxesDoubleDouble(w, axes.data(), d1.data(), d2.data())) return false;
    for (int i = 0; i < n; ++i) {
        // Only values strictly inside (-2147483648, 2147483648) pass; NaN fails every comparison
        // and is refused too. 3e9 and -2147483648.0 itself both give QX_UNEXPECTED_RESPONSE, and
        // earlier entries of v1 and v2 may already be written.
        if (!(d1[i] > -2147483648.0 && d1[i] < 2147483648.0 && d2[i] > -2147483648.0 && d2[i] < 2147483648.0)) {
            f.SetError(QX_UNEXPECTED_RESPONSE);
            return false;
        }
        // The cast truncates toward zero, e.g. 2.7 gives 2 and -2.7 gives -2.
        v1[i] = static_cast<int>(d1[i]);
        v2[i] = static_cast<int>(d2[i]);
    }
    return true;
}
inline bool ShapeExec_IDS_PAR_DBL(Fn& f, const char* w, const int* ids, const int* params, const double* v, int n) {
    // Each double is formatted by qx::FormatDouble12g before it is appended.
    return SendIdPairs(f, w, ids, params, v, n, [](std::string& l, double x) { l += qx::FormatDouble12g(x); });
}
inline bool ShapeExec_IDS_PAR_INT(Fn& f, const char* w, const int* ids, const int* params, const int* v, int n) {
    return SendIdPairs(f, w, ids, params, v, n, [](std::string& l, int x) { l += std::to_string(x); });
}
inline bool ShapeExec_IDS_PAR_STR(Fn& f, const char* w, const int* ids, const int* params, const char* values, int n) {
    // The count of words in values must equal n exactly, e.g. "a b" with n == 3 is refused; null
    // values counts as zero words.
    QXTokenList words(values ? values : "");
    if (static_cast<int>(words.Count()) != n) { f.SetError(QX_INVALID_ARGUMENT); return false; }
    // Every word is checked before any line is built.
    for (const auto& word : words.Tokens())
        if (!Fn::IsWireSafeText(word)) { f.SetError(QX_INVALID_ARGUMENT); return false; }
    // The words are passed as an array of std::string with T = std::string; words stays alive
    // until SendIdPairs returns.
    const std::string* p = words.Tokens().data();
    return SendIdPairs(f, w, ids, params, p, n, [](std::string& l, const std::string& x) { l += x; });
}
template <class T, class Parse>
bool QueryIdPairs(Fn& f, const char* w, const int* ids, const int* params, T* v, int n, Parse parse) {
    // Checks the inputs as SendIdPairs does, and builds the same "<w> id param" pairs without
    // values.
    if (!CheckIds(f, ids, n) || n == 0 || !params || !v) { f.SetError(QX_INVALID_ARGUMENT); return false; }
    std::string line = w;
    for (int i = 0; i < n; ++i) line += " " + std::to_string(ids[i]) + " " + std::to_string(params[i]);
    // A nonzero result from parse becomes f's error through QueryParsed.
    return QueryParsed(f, line, [&](const std::string& a) { return parse(a); });
}
inline bool ShapeExec_Q_IDS_PAR_DBL(Fn& f, const char* w, const int* ids, const int* params, double* v, int n) {
    // The answer is parsed against the same ids and params, and the results are written into v.
    return QueryIdPairs(f, w, ids, params, v, n, [&](const std::string& a) { return Fn::GetLongDoubleValues(a, ids, params, n, v); });
}
inline bool ShapeExec_Q_IDS_PAR_INT(Fn& f, const char* w, const int* ids, const int* params, int* v, int n) {
    return QueryIdPairs(f, w, ids, params, v, n, [&](const std::string& a) { return Fn::GetLongLongValues(a, ids, params, n, v); });
}
inline bool ShapeExec_Q_IDS_PAR_STR(Fn& f, const char* w, const int* ids, const int* params, char* buffer, int size, int n) {
    // A text buffer without room for the terminating NUL is refused before anything is sent.
    if (size < 1) { f.SetError(QX_INVALID_ARGUMENT); return false; }
    // buffer is passed as T only to satisfy QueryIdPairs' null check; the strings are written by
    // GetLongStringValues within size.
    return QueryIdPairs(f, w, ids, params, buffer, n,
                        [&](const std::string& a) { return Fn::GetLongStringValues(a, ids, params, n, buffer, size); });
}
inline bool ShapeExec_ITEM_PAR(Fn& f, const char* w, const char* items, const unsigned* params) {
    // Item and parameter pairs only, with no values.
    return SendItemParams(f, w, items, params);
}
inline bool ShapeExec_ITEM_PAR_DBL(Fn& f, const char* w, const char* items, const unsigned* params, const double* v) {
    return f.SetItemParamDoubles(w, items, params, v);
}
inline bool ShapeExec_ITEM_PAR_I64(Fn& f, const char* w, const char* items, const unsigned* params, const long long* v) {
    return f.SetItemParamInt64(w, items, params, reinterpret_cast<const int64_t*>(v));
}
inline bool ShapeExec_ITEM_PAR_STR(Fn& f, const char* w, const char* items, const unsigned* params, const char* values) {
    return f.SetItemParamStrings(w, items, params, values);
}
inline bool ShapeExec_PW_ITEM_PAR(Fn& f, const char* w, const char* pw, const char* items, const unsigned* params) {
    // The password must be a single safe word; it is placed after w, ahead of the pairs.
    return WireWord(f, pw) && SendItemParams(f, WithWord(w, pw), items, params);
}
inline bool ShapeExec_PW_ITEM_PAR_DBL(Fn& f, const char* w, const char* pw, const char* items, const unsigned* params, const double* v) {
    return WireWord(f, pw) && f.SetItemParamDoubles(WithWord(w, pw).c_str(), items, params, v);
}
inline bool ShapeExec_PW_ITEM_PAR_I64(Fn& f, const char* w, const char* pw, const char* items, const unsigned* params, const long long* v) {
    return WireWord(f, pw) && f.SetItemParamInt64(WithWord(w, pw).c_str(), items, params, reinterpret_cast<const int64_t*>(v));
}
inline bool ShapeExec_PW_ITEM_PAR_STR(Fn& f, const char* w, const char* pw, const char* items, const unsigned* params, const char* values) {
    return WireWord(f, pw) && f.SetItemParamStrings(WithWord(w, pw).c_str(), items, params, values);
}
inline bool ShapeExec_Q_ITEM_PAR_DBL(Fn& f, const char* w, const char* items, const unsigned* params, double* v) {
    return f.QueryItemParamDoubles(w, items, params, v);
}
inline bool ShapeExec_Q_ITEM_PAR_I64(Fn& f, const char* w, const char* items, const unsigned* params, long long* v) {
    return f.QueryItemParamInt64(w, items, params, reinterpret_cast<int64_t*>(v));
}
inline bool ShapeExec_Q_ITEM_PAR_INT(Fn& f, const char* w, const char* items, const unsigned* params, int* v) {
    // n is the number of item words, so v must have room for that many results.
    size_t n = qx::CountTokens(items);
    // Only v is checked here; items and params are left to QueryItemParamInt64.
    if (!v) { f.SetError(QX_INVALID_ARGUMENT); return false; }
    // The values are read as 64-bit into a buffer with one spare slot, then narrowed to int.
    std::vector<int64_t> wide(n + 1, 0);
    if (!f.QueryItemParamInt64(w, items, params, wide.data())) return false;
    for (size_t i = 0; i < n; ++i) {
        // A value outside int, e.g. 3000000000, gives QX_UNEXPECTED_RESPONSE; entries before it
        // are already written to v.
        if (wide[i] < INT32_MIN || wide[i] > INT32_MAX) { f.SetError(QX_UNEXPECTED_RESPONSE); return false; }
        v[i] = static_cast<int>(wide[i]);
    }
    return true;
}
inline bool ShapeExec_Q_ITEM_PAR_STR(Fn& f, const char* w, const char* items, const unsigned* params, char* buffer, int size) {
    return f.QueryItemParamStrings(w, items, params, buffer, size);
}
inline bool ShapeExec_Q_INT(Fn& f, const char* w, int* v) { return f.Do_Query_CmdIntValue(w, v); }
inline bool ShapeExec_Q_DBL(Fn& f, const char* w, double* v) { return f.QueryDouble(w, v); }
inline bool ShapeExec_Q_STR(Fn& f, const char* w, char* buffer, int size) { return f.QueryString(w, buffer, size); }
inline bool ShapeExec_Q_STR_ARG(Fn& f, const char* w, const char* argument, char* buffer, int size) {
    // A null or empty argument queries the word alone.
    if (!argument || !*argument) return f.QueryString(w, buffer, size);
    // Each word of the argument is checked and appended after w with one space before it.
    QXTokenList words(argument);
    std::string line = w;
    for (const auto& word : words.Tokens()) {
        if (!Fn::IsWireSafeText(word)) { f.SetError(QX_INVALID_ARGUMENT); return false; }
        line += " " + word;
    }
    return f.QueryString(line.c_str(), buffer, size);
}

} // namespace qx::shapes
