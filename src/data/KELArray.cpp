// Array text format: header and array classes, reader and writer.
#include "data/KELArray.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <limits>
#include <locale.h>
#include <memory>
#include <ostream>
#include <sstream>

#include "common/QXString.h"
#include "data/KELText.h"
#include "logging/QXLogger.h"

namespace {

using KeyMap = std::map<std::string, std::string>;

// The mark is shared by the whole process and is re-detected by each header constructor. Relaxed
// ordering is enough because no other data depends on it.
std::atomic<char> g_decimalMark{'.'};

void DetectDecimalMark() {
    // strtod stops at the '.' when the run-time decimal mark is ','.
    g_decimalMark.store(std::strtod("0.5", nullptr) > 0 ? '.' : ',', std::memory_order_relaxed);
}

int ClampInt(long long v) {
    // strtoll already saturates at the long long range; this clamps further, so "3000000000"
    // becomes INT_MAX.
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// atoi semantics (leading blanks, sign, digits, 0 when nothing converts) without UB on
// huge numbers: out-of-range values are clamped.
int ToIntAtoi(const std::string& text) {
    errno = 0;
    // Parsing stops at the first non-digit: "12abc" gives 12 and "abc" gives 0.
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    return ClampInt(v);
}

// Both marks are taken as decimal mark and the conversion runs in the C locale, which
// gives what the run-time conversion gives under either mark, independent of the locale
// of the calling thread.
std::string NormaliseDecimalMark(std::string text) {
    // Every comma is replaced, so "1,5" reads the same as "1.5".
    std::replace(text.begin(), text.end(), ',', '.');
    return text;
}

double ToDoubleAtof(const std::string& text) { return qx::AtofC(NormaliseDecimalMark(text)); }

locale_t CLocale() {
    // The locale is created once, on the first call; it can be null if creation fails, which
    // ConvertToken checks.
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

bool ContainsNanMarker(const char* b, const char* e) {
    // Three-byte window over the token. Clearing bit 0x20 folds lowercase letters to uppercase, so
    // "nan", "1.#QNAN" and "-1.#ind" all match.
    for (const char* p = b; e - p >= 3; ++p) {
        const char c0 = static_cast<char>(p[0] & ~0x20), c1 = static_cast<char>(p[1] & ~0x20),
                   c2 = static_cast<char>(p[2] & ~0x20);
        if ((c0 == 'N' && c1 == 'A' && c2 == 'N') || (c0 == 'I' && c1 == 'N' && c2 == 'D')) return true;
    }
    return false;
}

// Converts one data token (modified in place: ',' becomes '.' when hasComma). The whole
// token must be a number; tokens containing NAN or IND in any case are a quiet NaN.
bool ConvertToken(char* b, char* e, double& value, bool hasComma = true) {
    // The token is rewritten in place, so callers pass a writable copy.
    if (hasComma)
        for (char* q = b; q < e; ++q)
            if (*q == ',') *q = '.';
    const char* p = b;
    bool negative = false;
    // The sign is taken off by hand because from_chars rejects a leading '+'; it is put back on
    // the result.
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // A second sign, as in "+-1" or "--1", skips numeric conversion; such a token can only still
    // pass as a NaN marker.
    if (p < e && *p != '+' && *p != '-') {
        double v = 0.0;
        std::from_chars_result r;
        // chars_format::hex expects no "0x" prefix, so it is skipped; e - p > 2 requires at least
        // one digit after it. For example "0x1p4" gives 16.
        if (e - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
            r = std::from_chars(p + 2, e, v, std::chars_format::hex);
        else
            r = std::from_chars(p, e, v, std::chars_format::general);
        // The whole token must be consumed: "1.5abc" fails here and is accepted only if it
        // contains a NaN marker. A parsed NaN is returned as a quiet NaN whatever the sign.
        if (r.ptr == e && r.ec == std::errc()) {
            value = std::isnan(v) ? std::numeric_limits<double>::quiet_NaN() : (negative ? -v : v);
            return true;
        }
        // On overflow or underflow from_chars leaves v unset, so the token, sign included, is
        // parsed again by strtod_l in the C locale. "1e400" gives HUGE_VAL and "-1e400" gives
        // -HUGE_VAL.
        if (r.ptr == e && r.ec == std::errc::result_out_of_range) {
            // Saturate or underflow the way strtod does.
            const std::string copy(b, e);
            const locale_t c = CLocale();
            // Without a C locale the result is ±HUGE_VAL chosen by sign alone.
            value = c ? strtod_l(copy.c_str(), nullptr, c) : (negative ? -HUGE_VAL : HUGE_VAL);
            return true;
        }
    }
    // Tokens that are not numbers but contain NAN or IND, such as "-1.#IND00", still become NaN.
    if (ContainsNanMarker(b, e)) {
        value = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    return false;
}

} // namespace

namespace qx::kel {

// One '\n', then one '\r', then one trailing space are cut; leading blanks, tabs and '#' are
// skipped. For example "#  name0 = Pos\r\n" gives key "NAME0" and text "Pos".
HeaderLineParts SplitHeaderLine(std::string_view line) {
    HeaderLineParts parts;
    auto blankOrTab = [](char c) { return c == ' ' || c == '\t'; };
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    const size_t p = line.find_first_not_of(" \t#");
    // A line of only blanks and '#' returns default-constructed parts.
    if (p == std::string_view::npos) return parts;
    line.remove_prefix(p);
    auto startsWith = [&](std::string_view word) {
        if (line.size() < word.size()) return false;
        for (size_t i = 0; i < word.size(); ++i)
            if (std::toupper(static_cast<unsigned char>(line[i])) != word[i]) return false;
        return true;
    };
    auto skipBlanks = [&](std::string_view t) {
        while (!t.empty() && blankOrTab(t.front())) t.remove_prefix(1);
        return t;
    };
    // Keywords are matched case-insensitively as prefixes, so any line that begins with the
    // letters REM is a remark whose text starts after those three letters.
    if (startsWith("REM")) {
        parts.kind = HeaderLineParts::Remark;
        parts.text = skipBlanks(line.substr(3));
        return parts;
    }
    if (startsWith("END_HEADER")) {
        parts.kind = HeaderLineParts::End;
        return parts;
    }
    // Lines without '=' are Other and are ignored by the reader. The key is everything before the
    // first '=', upper-cased with trailing blanks cut.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
        parts.kind = HeaderLineParts::Other;
        return parts;
    }
    parts.kind = HeaderLineParts::Key;
    parts.key.assign(line.substr(0, eq));
    for (char& c : parts.key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    while (!parts.key.empty() && blankOrTab(parts.key.back())) parts.key.pop_back();
    parts.text = skipBlanks(line.substr(eq + 1));
    return parts;
}

bool ParseValueToken(std::string_view token, double& value) {
    // ConvertToken reads the first byte before any bounds check, so an empty token is refused
    // here.
    if (token.empty()) return false;
    char local[128];
    std::string heap;
    char* b = local;
    // Tokens of up to 128 bytes are copied to the stack and longer ones to a string. No terminator
    // is needed because ConvertToken works on [b, e).
    if (token.size() > sizeof local) {
        heap.assign(token);
        b = heap.data();
    } else {
        std::memcpy(local, token.data(), token.size());
    }
    return ConvertToken(b, b + token.size(), value, true);
}

} // namespace qx::kel

namespace {

// "%g" / "%.10g" in the C locale.
void AppendG(std::string& out, double v, int precision) {
    char buf[64];
    // to_chars ignores the locale, so the decimal mark written is always '.'.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, precision);
    out.append(buf, r.ptr);
}

// Six significant digits, as "%g" gives: 0.001 gives "0.001" and 1234567 gives "1.23457e+06".
std::string FormatG(double v) {
    std::string s;
    AppendG(s, v, 6);
    return s;
}

const std::string* FindKey(const KeyMap& keys, const std::string& key) {
    auto it = keys.find(key);
    // The pointer refers into the map and stays valid only while the map lives.
    return it == keys.end() ? nullptr : &it->second;
}

} // namespace

// ---------------------------------------------------------------- exception

EKELArrayException::EKELArrayException(int code, std::string message)
    : m_nCode(code), m_Message(std::move(message)) {
    QXLOG_WARN("EKELArrayException(%d, %s)", m_nCode, m_Message.c_str());
}

// ---------------------------------------------------------------- header

CKELArrayHeader::CKELArrayHeader() { DetectDecimalMark(); }

CKELArrayHeader::CKELArrayHeader(int dim, int type) : m_nType(type) {
    DetectDecimalMark();
    SetDim(dim);
}

char CKELArrayHeader::RuntimeDecimalMark() { return g_decimalMark.load(std::memory_order_relaxed); }

// All earlier records, with their names and counts, are dropped before n fresh records are added.
bool CKELArrayHeader::SetDim(int n) {
    m_DimData.clear();
    m_nDim = 0;
    return AddDim(n);
}

bool CKELArrayHeader::AddDim(int n) {
    // A zero count succeeds without change; a negative count, or one that would pass kMaxArrayDim,
    // fails and changes nothing. m_nDim always follows m_DimData.size().
    if (n <= 0) return n == 0;
    if (static_cast<int64_t>(m_DimData.size()) + n > kMaxArrayDim) return false;
    m_DimData.resize(m_DimData.size() + static_cast<size_t>(n));
    m_nDim = static_cast<int32_t>(m_DimData.size());
    return true;
}

void CKELArrayHeader::RemoveLastDim() {
    if (m_DimData.empty()) return;
    m_DimData.pop_back();
    m_nDim = static_cast<int32_t>(m_DimData.size());
}

void CKELArrayHeader::SetAllCounts(int count) {
    for (DimensionRecord& r : m_DimData) r.m_nCount = count;
}

void CKELArrayHeader::SetErrorMsg(const std::string& text) {
    QXLOG_DEBUG("CKELArrayHeader::SetErrorMsg(\"%s\")", text.c_str());
    m_ErrorMsg = text;
}

DimensionRecord* CKELArrayHeader::GetDimData(int index) {
    if (index < 0 || index >= m_nDim) {
        QXLOG_DEBUG("CKELArrayHeader::GetDimData(%d) index out of range!!", index);
        return nullptr;
    }
    return &m_DimData[static_cast<size_t>(index)];
}

const DimensionRecord* CKELArrayHeader::GetDimData(int index) const {
    if (index < 0 || index >= m_nDim) {
        QXLOG_DEBUG("CKELArrayHeader::GetDimData(%d) const: index out of range!!", index);
        return nullptr;
    }
    return &m_DimData[static_cast<size_t>(index)];
}

// For a grid, the value count is the product of all counts except the last, because the last
// dimension holds the values. Counts 4 and 5 in a 3-dim grid give 20.
int CKELArrayHeader::GetDataSize() const {
    if (m_nDim <= 0) return -1;
    int64_t size = 1;
    // A one-dimension grid has no axes, so the loop is empty and the size is 1.
    if (m_nType == TYPE_GRID) {
        for (int i = 0; i < m_nDim - 1; ++i) {
            int c = m_DimData[static_cast<size_t>(i)].m_nCount;
            if (c < 0) return -1;
            size *= c;  // both factors below 2^31: no overflow
            if (size > kMaxArrayValues) return -1;
        }
        return static_cast<int>(size);
    }
    // A table has one count for every column, read from record 0: 100 rows with 3 columns give
    // 300.
    if (m_nType == TYPE_TABLE) {
        int c = m_DimData[0].m_nCount;
        if (c < 0) return -1;
        size = static_cast<int64_t>(c) * m_nDim;
        return size > kMaxArrayValues ? -1 : static_cast<int>(size);
    }
    return -1;
}

bool CKELArrayHeader::CheckHeader() {
    QXLOG_DEBUG("CKELArrayHeader::CheckHeader()");
    if (!m_bLoadOK) {
        QXLOG_DEBUG("CKELArrayHeader::CheckHeader() m_bLoadOK is not OK");
        return false;
    }
    // A header is only consistent after loading or guessing has set m_bLoadOK. The grid's last
    // count must then equal the product of the axes, and every table column must have the count of
    // column 0.
    int size = GetDataSize();
    if (size < 0) return false;
    if (m_nType == TYPE_GRID && m_DimData.back().m_nCount != size) return false;
    if (m_nType == TYPE_TABLE) {
        for (int i = 1; i < m_nDim; ++i) {
            if (m_DimData[static_cast<size_t>(i)].m_nCount != m_DimData[0].m_nCount) {
                QXLOG_DEBUG("CKELArrayHeader::CheckHeader() data size mismatch: m_DimData[0] (%d) != m_DimData[%d] (%d)",
                            m_DimData[0].m_nCount, i, m_DimData[static_cast<size_t>(i)].m_nCount);
                return false;
            }
        }
    }
    QXLOG_DEBUG("CKELArrayHeader::CheckHeader() OK");
    return true;
}

bool CKELArrayHeader::operator==(const CKELArrayHeader& o) const {
    // Error text and the load and header-found flags take no part in equality.
    return m_DimData == o.m_DimData && m_Remark == o.m_Remark && m_cSeparator == o.m_cSeparator &&
           m_nDim == o.m_nDim && m_dSampleTime == o.m_dSampleTime && m_nVersion == o.m_nVersion &&
           m_nType == o.m_nType;
}

bool CKELArrayHeader::CheckLimit(int64_t total) {
    if (total <= kMaxArrayValues) return true;
    SetErrorMsg("number of data values exceeds the limit of " + std::to_string(kMaxArrayValues) + "\n");
    return false;
}

bool CKELArrayHeader::ApplyKeys(const KeyMap& keys) {
    const std::string* v = FindKey(keys, "VERSION");
    // VERSION defaults to 1, but TYPE and DIM are required.
    if (!v) {
        m_nVersion = 1;
        QXLOG_DEBUG("\"VERSION\" not found in header, version = 1");
    } else {
        m_nVersion = ToIntAtoi(*v);
    }
    if (!(v = FindKey(keys, "TYPE"))) {
        SetErrorMsg("\"TYPE\" not found in header");
        return false;
    }
    m_nType = ToIntAtoi(*v);
    if (!(v = FindKey(keys, "DIM"))) {
        SetErrorMsg("\"DIM\" not found in header");
        return false;
    }
    int dim = ToIntAtoi(*v);
    // Records are cleared before DIM is checked, so a rejected DIM leaves a header with no
    // dimensions.
    SetDim(0);
    if (dim <= 0) {
        SetErrorMsg("DIM in header has value <= 0");
        return false;
    }
    if (dim > kMaxArrayDim) {
        SetErrorMsg("DIM in header exceeds the limit of " + std::to_string(kMaxArrayDim));
        return false;
    }
    SetDim(dim);
    v = FindKey(keys, "SEPARATOR");
    // The separator is stored as a character code: "SEPARATOR = 32" gives ' ', and without the key
    // a tab is used.
    m_cSeparator = v ? static_cast<char>(ToIntAtoi(*v)) : '\t';
    v = FindKey(keys, "SAMPLE_TIME");
    m_dSampleTime = v ? ToDoubleAtof(*v) : 0.0;

    for (int i = 0; i < dim; ++i) {
        DimensionRecord& rec = m_DimData[static_cast<size_t>(i)];
        const std::string idx = std::to_string(i);
        // Dimension keys carry the record index, as in NAME0 or DISP_UNIT1. Units and ratios are
        // set only when their keys appear.
        v = FindKey(keys, "NAME" + idx);
        rec.m_Name = v ? *v : std::string();
        if ((v = FindKey(keys, "DISP_UNIT" + idx))) rec.m_DispUnit = *v;
        if ((v = FindKey(keys, "TRANS_UNIT" + idx))) rec.m_TransUnit = *v;
        if ((v = FindKey(keys, "RATIO_NOM" + idx))) rec.m_nRatioNom = ToIntAtoi(*v);
        if ((v = FindKey(keys, "RATIO_DENOM" + idx))) rec.m_nRatioDenom = ToIntAtoi(*v);

        // In a grid, every dimension except the last is an axis with NDATAi and STARTi, plus ENDi
        // or, failing that, DELTAi. A table has one NDATA for all columns, and a grid's last
        // dimension reads no count.
        const bool axis = m_nType == TYPE_GRID && i < dim - 1;
        std::string countKey = axis ? "NDATA" + idx : (m_nType == TYPE_TABLE ? "NDATA" : "");
        if (!countKey.empty()) {
            if (!(v = FindKey(keys, countKey))) {
                SetErrorMsg("\"" + countKey + "\" not found in header\n");
                return false;
            }
            int count = ToIntAtoi(*v);
            // A count of zero is rejected as well as a negative one.
            if (count <= 0) {
                SetErrorMsg("negative number of data values\n");
                return false;
            }
            rec.m_nCount = count;
        }
        if (axis) {
            if (!(v = FindKey(keys, "START" + idx))) {
                SetErrorMsg("\"START" + idx + "\" not found in header\n");
                return false;
            }
            rec.m_dStart = ToDoubleAtof(*v);
            if ((v = FindKey(keys, "END" + idx))) {
                rec.m_dEnd = ToDoubleAtof(*v);
                rec.m_bHasEnd = true;
            } else if ((v = FindKey(keys, "DELTA" + idx))) {
                rec.m_dDelta = ToDoubleAtof(*v);
                rec.m_bHasDelta = true;
            } else {
                SetErrorMsg("\"DELTA" + idx + "\" not found in header\n");
                return false;
            }
        }
    }
    if (m_nType == TYPE_GRID || m_nType == TYPE_TABLE) {
        int64_t total = 1;
        if (m_nType == TYPE_TABLE) {
            total = static_cast<int64_t>(m_DimData[0].m_nCount) * dim;
        } else {
            // Because the loop stops once total passes the limit, and counts are ints, the int64
            // product cannot overflow before CheckLimit rejects it.
            for (int i = 0; i < dim - 1 && total <= kMaxArrayValues; ++i)
                total *= m_DimData[static_cast<size_t>(i)].m_nCount;
        }
        if (!CheckLimit(total)) return false;
    }
    // The grid's last count is derived here so that CheckHeader's product test holds.
    if (m_nType == TYPE_GRID) m_DimData.back().m_nCount = GetDataSize();
    return true;
}

std::istream& operator>>(std::istream& is, CKELArrayHeader& h) {
    QXLOG_DEBUG("operator>>(): reading CKELArrayHeader from istream:");
    // Only lines that start with '#' are read; the first other line is left in the stream as data.
    // If no header is found, type and dimensions keep their earlier values, and the array reader
    // guesses the layout from them.
    h.m_bLoadOK = false;
    KeyMap keys;
    std::string remark;
    int lineCount = 0;
    std::string line;
    while (is.peek() == '#') {
        std::getline(is, line);
        // A '#' line that ends the stream without a line end leaves the stream not good and is not
        // counted.
        if (is.good()) ++lineCount;
        qx::kel::HeaderLineParts parts = qx::kel::SplitHeaderLine(line);
        if (parts.kind == qx::kel::HeaderLineParts::Remark) {
            // Several REM lines are joined with '\n', and the writer splits them back into one REM
            // line each.
            if (!remark.empty()) remark += "\n";
            remark += parts.text;
            continue;
        }
        if (parts.kind == qx::kel::HeaderLineParts::End) break;
        if (parts.kind != qx::kel::HeaderLineParts::Key) continue;
        std::string key = std::move(parts.key);
        std::string_view value = parts.text;
        // emplace keeps an existing key, so a repeated key cannot overwrite the first value.
        keys.emplace(std::move(key), std::string(value));  // the first occurrence wins
    }
    h.m_bHeaderFound = lineCount > 0;
    if (!h.m_bHeaderFound) {
        QXLOG_DEBUG("operator>>(): no header found");
        return is;
    }
    h.m_Remark = std::move(remark);
    if (h.ApplyKeys(keys)) h.m_bLoadOK = true;
    return is;
}

std::ostream& operator<<(std::ostream& os, const CKELArrayHeader& h) {
    QXLOG_DEBUG("operator<<(): writing CKELArrayHeader to ostream:");
    // In answer style every line ends in " \n"; the closing END_HEADER line always ends in a plain
    // '\n'.
    const char* eol = h.GetAnswerStyle() ? " \n" : "\n";
    std::string out;
    auto line = [&](const std::string& text) { out += text; out += eol; };
    const std::string& remark = h.GetRemark();
    if (!remark.empty()) {
        size_t start = 0;
        for (;;) {
            size_t lf = remark.find('\n', start);
            line("# REM " + remark.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
            if (lf == std::string::npos) break;
            start = lf + 1;
        }
        line("#");
    }
    const int dim = h.GetDim();
    line("# VERSION = " + std::to_string(h.GetVersion()));
    line("# TYPE = " + std::to_string(h.GetType()));
    // The separator is written as its number, so a tab appears as 9, which the reader turns back
    // into a character.
    line("# SEPARATOR = " + std::to_string(static_cast<int>(h.GetSeparator())));
    line("# DIM = " + std::to_string(dim));
    // SAMPLE_TIME is written only when positive, so 0 or a negative value is not written back.
    if (h.GetSampleTime() > 0) line("# SAMPLE_TIME = " + FormatG(h.GetSampleTime()));
    if (h.GetType() == CKELArrayHeader::TYPE_GRID) {
        line("#");
        for (int i = 0; i < dim; ++i) {
            const DimensionRecord& r = *h.GetDimData(i);
            const std::string idx = std::to_string(i);
            // Axes get START, then END when m_bHasEnd is set or else DELTA, then NDATA. All values
            // are formatted with six significant digits; the last grid dimension gets only its
            // NAME.
            if (i < dim - 1) {
                line("# START" + idx + " = " + FormatG(r.m_dStart));
                if (r.m_bHasEnd)
                    line("# END" + idx + " = " + FormatG(r.m_dEnd));
                else
                    line("# DELTA" + idx + " = " + FormatG(r.m_dDelta));
                line("# NDATA" + idx + " = " + std::to_string(r.m_nCount));
            }
            line("# NAME" + idx + " = " + r.m_Name);
        }
        line("#");
    } else if (h.GetType() == CKELArrayHeader::TYPE_TABLE) {
        line("# NDATA = " + std::to_string(dim > 0 ? h.GetDimData(0)->m_nCount : 0));
        line("#");
        for (int i = 0; i < dim; ++i) line("# NAME" + std::to_string(i) + " = " + h.GetDimData(i)->m_Name);
        line("#");
    }
    for (int i = 0; i < dim; ++i) {
        const DimensionRecord& r = *h.GetDimData(i);
        const std::string idx = std::to_string(i);
        // Ratios are written as a pair, and only when either part differs from 1.
        if (r.m_nRatioNom != 1 || r.m_nRatioDenom != 1) {
            line("# RATIO_NOM" + idx + " = " + std::to_string(r.m_nRatioNom));
            line("# RATIO_DENOM" + idx + " = " + std::to_string(r.m_nRatioDenom));
        }
        if (!r.m_DispUnit.empty()) line("# DISP_UNIT" + idx + " = " + r.m_DispUnit);
        if (!r.m_TransUnit.empty()) line("# TRANS_UNIT" + idx + " = " + r.m_TransUnit);
    }
    out += "# END_HEADER\n";
    return os << out;
}

// ---------------------------------------------------------------- shape guessing

int CKELArrayHeader::CountColumns(const std::string& line) const {
    // A field is a run of these characters between the separator, blank, tab or CR. Any other byte
    // throws, so "1;2" with a tab separator throws and so does "nan". For example "1.5\t-2e3\t7"
    // has 3 columns.
    static constexpr std::string_view kNumberChars = "0123456789eE,.-+";
    int cols = 0;
    bool inField = false;
    for (char c : line) {
        if (c == m_cSeparator || c == ' ' || c == '\t' || c == '\r') {
            inField = false;
            continue;
        }
        if (kNumberChars.find(c) == std::string_view::npos)
            throw EKELArrayException(0, "non-number characters found in data");
        if (!inField && cols < INT_MAX) ++cols;
        inField = true;
    }
    return cols;
}

bool CKELArrayHeader::ScanDataLines(std::istream& is, DataScan& scan) {
    scan = DataScan();
    const std::istream::pos_type start = is.tellg();
    std::string line;
    bool anyLine = false;
    int64_t rows = 0;
    // Lines with no fields are skipped. The scan stops at the first row whose width differs from
    // the first row's, and that row's values are already in total.
    while (std::getline(is, line)) {
        anyLine = true;
        int cols = CountColumns(line);
        if (cols == 0) continue;  // blank lines carry no values
        ++rows;
        scan.total += cols;
        if (rows == 1) {
            scan.cols = cols;
        } else if (cols != scan.cols) {
            scan.rectangular = false;
            break;
        }
    }
    scan.rows = ClampInt(rows);
    // The stream is rewound so the values can be read again from the same place. An empty
    // remainder leaves failbit set, so the scan reports failure.
    if (anyLine) {
        is.clear();
        is.seekg(start);
    }
    return !is.fail();
}

void CKELArrayHeader::SetSizeError(int64_t total, int64_t size) {
    SetErrorMsg("invalid format: data has " + std::to_string(total) + " element(s)\n" + "expected " +
                std::to_string(size) + " element(s)");
}

bool CKELArrayHeader::ScanForGuess(std::istream& is, DataScan& scan) {
    if (!ScanDataLines(is, scan)) {
        SetErrorMsg("I/O error");
        return false;
    }
    return CheckLimit(scan.total);
}

bool CKELArrayHeader::GuessTableDataFormat(std::istream& is) {
    QXLOG_DEBUG("CKELArrayHeader::GuessTableDataFormat()");
    DataScan s;
    if (!ScanForGuess(is, s)) return false;
    m_nType = TYPE_TABLE;
    // With no preset dimensions, rectangular data makes one column per field: 4 lines of 3 numbers
    // give DIM 3 with 4 rows each.
    if (m_nDim == 0 && s.rectangular && s.cols > kMaxArrayDim) {
        SetErrorMsg("invalid format: data has more than " + std::to_string(kMaxArrayDim) + " columns");
        return false;
    }
    if (m_nDim == 0 && s.rectangular) {
        SetDim(s.cols);
        SetAllCounts(s.rows);
    } else if (m_nDim == 0 || m_nDim == 1) {
        SetDim(1);
        SetAllCounts(static_cast<int>(s.total));
    } else {
        // With preset columns and nonzero counts the totals must match; with zero counts the data
        // must have exactly m_nDim columns, and the row count is filled in.
        int size = GetDataSize();
        if (size != 0) {
            if (size != s.total) {
                SetSizeError(s.total, size);
                return false;
            }
        } else {
            if (!s.rectangular || s.cols != m_nDim) {
                SetErrorMsg("invalid format: data has not " + std::to_string(m_nDim) + " columns");
                return false;
            }
            SetAllCounts(s.rows);
        }
    }
    m_bLoadOK = true;
    return true;
}

bool CKELArrayHeader::GuessGridDataFormat(std::istream& is) {
    QXLOG_DEBUG("CKELArrayHeader::GuessGridDataFormat()");
    DataScan s;
    if (!ScanForGuess(is, s)) return false;
    const int total = static_cast<int>(s.total);
    m_nType = TYPE_GRID;
    // Rows and columns become the two axes, and the total becomes the value count: 4 lines of 5
    // values give counts 4, 5 and 20.
    auto setGrid3 = [&] {
        m_DimData[0].m_nCount = s.rows;
        m_DimData[1].m_nCount = s.cols;
        m_DimData[2].m_nCount = total;
    };
    if (m_nDim == 0) {
        // Rectangular data with more than one column becomes a 3-dim grid; anything else becomes a
        // 2-dim grid, whose counts are all set to the total.
        if (s.rectangular && s.cols > 1) {
            SetDim(3);
            setGrid3();
        } else {
            SetDim(2);
            SetAllCounts(total);
        }
    } else {
        int size = GetDataSize();
        if (size != 0 && size != total) {
            SetSizeError(s.total, size);
            return false;
        }
        // A preset 2-dim grid takes the total as its count; a preset 3-dim grid requires
        // rectangular data; other preset sizes fail without an error message.
        if (m_nDim == 2) {
            SetAllCounts(total);
        } else if (m_nDim == 3) {
            if (!s.rectangular) {
                SetErrorMsg("invalid format: data has not 3 columns");
                return false;
            }
            setGrid3();
        } else {
            return false;
        }
    }
    m_bLoadOK = true;
    return true;
}

// ---------------------------------------------------------------- array

CKELArray::CKELArray(int dim, int type) : m_Header(dim, type) {}

CKELArray::CKELArray(const CKELArrayHeader& header) : m_Header(header) {}

// The header and values are parsed from the text; problems are left in m_ErrorMsg, but the
// exception from CountColumns passes out of the constructor.
CKELArray::CKELArray(const std::string& text) {
    std::istringstream is(text);
    is >> *this;
}

void CKELArray::SetErrorMsg(const std::string& text) {
    QXLOG_DEBUG("CKELArray::SetErrorMsg(\"%s\")", text.c_str());
    m_ErrorMsg = text;
}

bool CKELArray::CheckArray() {
    QXLOG_DEBUG("CKELArray::CheckArray()");
    if (!m_Header.CheckHeader()) return false;
    if (!m_bLoadOK) {
        QXLOG_DEBUG("CKELArray::CheckArray() m_bLoadOK is not OK");
        return false;
    }
    if (m_bDataMissing) {
        QXLOG_DEBUG("CKELArray::CheckArray() m_bDataMissing is not OK");
        return false;
    }
    QXLOG_DEBUG("CKELArray::CheckArray() OK");
    return true;
}

// Reads n values in blocks straight from the stream buffer, token by token as every reader
// of the format does (data/KELText.h).
bool CKELArray::ReadValues(std::istream& is, int n) {
    enum class Outcome { Running, Invalid, TooMany, Eof, IoError } outcome = Outcome::Running;
    std::streambuf* sb = is.rdbuf();
    // A stream that is not good before reading ends at once as Eof, or as IoError when it is bad
    // or has no buffer.
    if (!is.good() || !sb) outcome = is.bad() || !sb ? Outcome::IoError : Outcome::Eof;

    qx::kel::ValueScanner scanner(m_Header.GetSeparator());
    // With n <= 0, any byte other than a line end counts as too many values.
    bool allIn = n <= 0;          // every value is in: only line ends may follow
    bool skipDelimiter = false;   // the delimiter behind the last value is still ahead
    // Returning false stops the scanner after an invalid token or after the n-th value.
    auto onToken = [&](bool ok, double v) {
        if (!ok) {
            outcome = Outcome::Invalid;
            return false;
        }
        m_Values.push_back(v);
        if (++m_nDataRead < n) return true;
        // After the last value only line ends may follow. The single delimiter right after that
        // value is skipped first, even when it arrives at the start of the next block.
        allIn = skipDelimiter = true;
        return false;
    };
    auto onLineEnd = [] { return true; };

    constexpr size_t kBlock = 64 * 1024;
    std::unique_ptr<char[]> block(new char[kBlock]);
    while (outcome == Outcome::Running) {
        std::streamsize got = 0;
        try {
            // Bytes are taken from the stream buffer in 64 KiB blocks, without the stream's
            // formatting; an exception from the buffer counts as an I/O error.
            got = sb->sgetn(block.get(), static_cast<std::streamsize>(kBlock));
        } catch (...) {
            outcome = Outcome::IoError;
            break;
        }
        if (got <= 0) {
            // At end of input the scanner may still hold a value with no delimiter after it, such
            // as a last "3" without a newline.
            if (!allIn) scanner.Finish(onToken);
            if (outcome == Outcome::Running) outcome = Outcome::Eof;
            break;
        }
        const char* p = block.get();
        const char* const end = p + got;
        if (!allIn) {
            p = scanner.Feed(p, end, onToken, onLineEnd);
            // Once all values are in, the rest of the block is checked right away; otherwise the
            // next block is read.
            if (outcome != Outcome::Running || !allIn) continue;
        }
        // Example: with n = 3 and "1\t2\t3\t\n", the '\t' after 3 is skipped and the '\n' is
        // passed over, so reading reaches the end cleanly.
        if (skipDelimiter && p < end) {
            ++p;
            skipDelimiter = false;
        }
        while (p < end && (*p == '\r' || *p == '\n')) ++p;
        if (p < end) outcome = Outcome::TooMany;
    }
    // The outcome is written back to the stream's state, so callers can test eof() or bad().
    if (outcome == Outcome::Eof) is.setstate(std::ios::eofbit);
    if (outcome == Outcome::IoError) is.setstate(std::ios::badbit);

    if (outcome == Outcome::Invalid) {
        SetErrorMsg("Invalid data");
        return false;
    }
    if (outcome == Outcome::TooMany) {
        QXLOG_DEBUG("operator>>() reading data failed: too many data");
        SetErrorMsg("number of values read out larger than expected from header");
        return false;
    }
    // Success needs exactly n values followed by the end of input. Fewer values set
    // m_bDataMissing, which makes CheckArray fail.
    if (m_nDataRead == n && outcome == Outcome::Eof) {
        m_bLoadOK = true;
        QXLOG_DEBUG("operator>>(CKELArray) OK");
        return true;
    }
    if (outcome == Outcome::Eof) {
        QXLOG_DEBUG("operator>>() reading data failed: array.m_nDataRead = %d, datasize = %d", m_nDataRead, n);
        SetErrorMsg("number of values read out smaller than expected from header");
        m_bDataMissing = true;
        return false;
    }
    QXLOG_DEBUG("operator>>() reading data failed: is.fail() = %d", is.fail() ? 1 : 0);
    QXLOG_DEBUG("operator>>() reading data failed: is.bad() = %d", is.bad() ? 1 : 0);
    SetErrorMsg("I/O error");
    return false;
}

std::istream& operator>>(std::istream& is, CKELArray& a) {
    QXLOG_DEBUG("operator>>(CKELArray)");
    a.m_bDataMissing = false;
    a.m_bLoadOK = false;
    a.m_nDataRead = 0;
    a.m_Values.clear();
    CKELArrayHeader& h = a.m_Header;
    is >> h;
    if (!h.IsHeaderFound()) {
        QXLOG_DEBUG("operator>>(CKELArray) no header found");
        // The guess follows the type preset in the header. An unknown type first tries a table and
        // falls back to a grid only when the table guess fails; both guesses rewind the stream to
        // the same data.
        if (h.GetType() == CKELArrayHeader::TYPE_GRID) {
            h.GuessGridDataFormat(is);
        } else if (h.GetType() == CKELArrayHeader::TYPE_TABLE) {
            h.GuessTableDataFormat(is);
        } else if (h.GetType() == CKELArrayHeader::TYPE_UNKNOWN) {
            h.SetDim(0);
            h.SetType(CKELArrayHeader::TYPE_TABLE);
            h.GuessTableDataFormat(is);
            if (!h.CheckHeader()) {
                h.SetDim(0);
                h.SetType(CKELArrayHeader::TYPE_GRID);
                h.GuessGridDataFormat(is);
            }
        }
    }
    // CheckHeader fails for GetDataSize() < 0, so n is not negative below.
    if (!h.CheckHeader()) {
        QXLOG_DEBUG("operator>>(CKELArray) header not OK");
        a.SetErrorMsg(h.GetErrorMsg());
        return is;
    }
    const int n = h.GetDataSize();
    // The reservation is capped so that a large count in the header cannot reserve memory before
    // any value has been read.
    a.m_Values.reserve(static_cast<size_t>(std::min(n, kMaxReserveValues)));
    a.ReadValues(is, n);
    return is;
}

std::ostream& operator<<(std::ostream& os, const CKELArray& a) {
    QXLOG_DEBUG("operator<<(CKELArray)");
    const std::vector<double>& values = a.GetValues();
    // An array without values writes nothing, not even its header.
    if (values.empty()) return os;
    const CKELArrayHeader& h = a.GetHeader();
    os << h;
    QXLOG_DEBUG("operator<<(CKELArray) header written");
    os.precision(10);
    // Table rows hold DIM values and 3-dim grid rows hold the count of dimension 1; a rowLength of
    // 0 puts one value per line.
    size_t rowLength = 0;
    if (h.GetType() == CKELArrayHeader::TYPE_TABLE && h.GetDim() > 0)
        rowLength = static_cast<size_t>(h.GetDim());
    else if (h.GetType() == CKELArrayHeader::TYPE_GRID && h.GetDim() == 3 && h.GetDimData(1)->m_nCount > 0)
        rowLength = static_cast<size_t>(h.GetDimData(1)->m_nCount);
    // Values always in the C form, also for the one-per-line layout, whatever the
    // stream's or the process's locale.
    std::string out;
    out.reserve(64 * 1024 + 64);
    const char sep = h.GetSeparator();
    for (size_t i = 0; i < values.size(); ++i) {
        // Each value is written with 10 significant digits by to_chars; os.precision(10) only
        // changes the stream's own state.
        AppendG(out, values[i], 10);
        // Example: a table with DIM 3 and 6 values writes two lines of three values, separated by
        // the separator character.
        bool rowEnd = rowLength == 0 || (i + 1) % rowLength == 0 || i + 1 == values.size();
        out += rowEnd ? '\n' : sep;
        // Output is passed on in pieces of about 64 KiB, so large arrays never build up in one
        // string.
        if (out.size() >= 64 * 1024) {
            os.write(out.data(), static_cast<std::streamsize>(out.size()));
            out.clear();
        }
    }
    os.write(out.data(), static_cast<std::streamsize>(out.size()));
    if (rowLength > 0) QXLOG_DEBUG("CKELArray::WriteArrayToFile() OK");
    QXLOG_DEBUG("operator<<(CKELArray) OK");
    return os;
}

// ---------------------------------------------------------------- table editing

int CKELArray::TableRows() const {
    return m_Header.GetDim() > 0 ? m_Header.GetDimData(0)->m_nCount : 0;
}

bool CKELArray::GetColumn(int column, std::vector<double>& out) const {
    const int dim = m_Header.GetDim();
    if (m_Header.GetType() != CKELArrayHeader::TYPE_TABLE || column < 0 || column >= dim) return false;
    out.clear();
    // The values are row-major, so column c of a DIM-3 table is at indices c, c+3, c+6 and so on.
    for (size_t i = static_cast<size_t>(column); i < m_Values.size(); i += static_cast<size_t>(dim))
        out.push_back(m_Values[i]);
    return true;
}

bool CKELArray::TableResize(int rows, int columns) {
    QXLOG_DEBUG("CKELArray::TableResize(%d, %d)", rows, columns);
    const int oldCols = m_Header.GetDim();
    const int oldRows = TableRows();
    QXLOG_DEBUG("CKELArray::TableResize() old size: cols=%d; rows=%d", oldCols, oldRows);
    if (m_Header.GetType() != CKELArrayHeader::TYPE_TABLE) {
        QXLOG_DEBUG("CKELArray::TableResize() no table data");
        return false;
    }
    // The size limits are the same as in the header: at most kMaxArrayValues cells and
    // kMaxArrayDim columns.
    if (rows < 0 || columns < 0 || static_cast<int64_t>(rows) * columns > kMaxArrayValues ||
        columns > kMaxArrayDim)
        return false;
    const size_t newSize = static_cast<size_t>(rows) * static_cast<size_t>(columns);
    if (columns == oldCols) {
        // With the same width, row-major order is kept, so rows are cut off the end or added as
        // zeros.
        m_Values.resize(newSize, 0.0);
    } else {
        // A new width rebuilds the values, keeping the overlap of old and new: going from 2x3 to
        // 2x2 keeps the first two values of each row, and new cells are 0.
        std::vector<double> block(newSize, 0.0);
        const int copyRows = std::min(rows, oldRows);
        const int copyCols = std::min(columns, oldCols);
        for (int r = 0; r < copyRows; ++r) {
            for (int c = 0; c < copyCols; ++c) {
                size_t from = static_cast<size_t>(r) * static_cast<size_t>(oldCols) + static_cast<size_t>(c);
                if (from < m_Values.size())
                    block[static_cast<size_t>(r) * static_cast<size_t>(columns) + static_cast<size_t>(c)] =
                        m_Values[from];
            }
        }
        m_Values.swap(block);
        while (m_Header.GetDim() > columns) m_Header.RemoveLastDim();
        m_Header.AddDim(columns - m_Header.GetDim());
    }
    m_Header.SetAllCounts(rows);
    // m_nDataRead is set to the new size so that the array still counts as fully read.
    m_nDataRead = static_cast<int32_t>(m_Values.size());
    return true;
}

bool CKELArray::AppendTableRow() {
    QXLOG_DEBUG("CKELArray::AppendTableRow ()");
    return AppendTableRow(nullptr, 0);
}

bool CKELArray::AppendTableRow(const double* values, int count) {
    if (values) QXLOG_DEBUG("CKELArray::AppendTableRow (..., %d)", count);
    const int cols = m_Header.GetDim();
    const int rows = TableRows();
    QXLOG_DEBUG("CKELArray::AppendTableRow () old size: cols=%d; rows=%d", cols, rows);
    // A table with no columns takes count as its width; otherwise count may not exceed the width.
    if (count < 0 || (count > 0 && !values) || (cols > 0 && count > cols)) return false;
    // The rows == INT_MAX test stops rows + 1 from overflowing. The new row is zero-filled and its
    // first count cells are then overwritten.
    if (rows == INT_MAX || !TableResize(rows + 1, cols > 0 ? cols : count)) {
        QXLOG_DEBUG("CKELArray::AppendTableRow () TableResize () failed!");
        return false;
    }
    return count == 0 || SetTableDataRow(rows, values, count);
}

bool CKELArray::SetTableDataRow(int row, const double* values, int count) {
    QXLOG_DEBUG("CKELArray::SetTableDataRow(%d)", row);
    const int cols = m_Header.GetDim();
    if (m_Header.GetType() != CKELArrayHeader::TYPE_TABLE || row < 0 || row >= TableRows() || count < 0 ||
        count > cols || (count > 0 && !values))
        return false;
    const size_t first = static_cast<size_t>(row) * static_cast<size_t>(cols);
    // Only the first count cells of the row are written; the others keep their values.
    if (first + static_cast<size_t>(count) > m_Values.size()) return false;
    std::copy(values, values + count, m_Values.begin() + static_cast<std::ptrdiff_t>(first));
    return true;
}

bool CKELArray::DeleteTableRows(int first, int count) {
    const int rows = TableRows();
    // count must be below the row count, so at least one row stays: from 5 rows, deleting 4 works
    // and deleting 5 fails.
    if (m_Header.GetType() != CKELArrayHeader::TYPE_TABLE || first < 0 || count < 0 || count >= rows ||
        first > rows || first + count > rows)
        return false;
    const size_t cols = static_cast<size_t>(m_Header.GetDim());
    const size_t from = std::min(m_Values.size(), static_cast<size_t>(first) * cols);
    const size_t to = std::min(m_Values.size(), static_cast<size_t>(first + count) * cols);
    m_Values.erase(m_Values.begin() + static_cast<std::ptrdiff_t>(from),
                   m_Values.begin() + static_cast<std::ptrdiff_t>(to));
    m_Header.SetAllCounts(rows - count);
    m_nDataRead = static_cast<int32_t>(m_Values.size());
    return true;
}

int CKELArray::GetMaxIndexInColumn(int column) {
    if (m_Header.GetType() != CKELArrayHeader::TYPE_TABLE || m_Values.empty() || TableRows() < 1) return -1;
    std::vector<double> col;
    if (!GetColumn(column, col) || col.empty()) return -1;
    size_t best = 0;
    // Only a strictly greater value moves the index, so among equal maxima the earliest row is
    // returned.
    for (size_t i = 1; i < col.size(); ++i)
        if (col[i] > col[best]) best = i;
    return static_cast<int>(best);
}

// ---------------------------------------------------------------- command-layer helper

bool ParseOneDimKelArray(const std::string& text, std::vector<double>& values, std::string& failure) {
    // Text that cannot be parsed, CountColumns' exception and other standard exceptions all end as
    // a message in failure and a false return.
    try {
        CKELArray array(text);
        if (!array.CheckArray()) throw EKELArrayException(0, "could not create valid array from string");
        if (array.GetHeader().GetDim() != 1) throw EKELArrayException(0, "array has DIM != 1");
        const int n = array.GetHeader().GetDataSize();
        if (n < 0 || array.GetValues().size() < static_cast<size_t>(n))
            throw EKELArrayException(0, "GetData failed");
        // Only the first n values are copied, where n is the value count the header declares.
        values.assign(array.GetValues().begin(), array.GetValues().begin() + n);
        return true;
    } catch (const EKELArrayException& e) {
        failure = e.GetMessage();
    } catch (const std::exception&) {
        failure = "could not create valid array from string";
    }
    return false;
}
