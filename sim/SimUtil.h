// Small text helpers of the simulator. Independent of the library on purpose: the simulator
// must read and write the wire text on its own, so that a misreading cannot hide in shared code.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace kelsim {

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Splits at runs of blanks, tabs, CR and LF; empty tokens are dropped.
inline std::vector<std::string> Tokens(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsBlank(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

inline std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

inline std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// A decimal number as a controller accepts it: the whole token, '.' as decimal mark.
inline bool ParseDouble(const std::string& s, double& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  if (*b == '+') ++b;
  auto r = std::from_chars(b, s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Decimal or "0x" hexadecimal integer, whole token.
inline bool ParseInt(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  bool neg = false;
  if (*b == '-' || *b == '+') {
    neg = *b == '-';
    ++b;
  }
  int base = 10;
  if (e - b > 2 && b[0] == '0' && (b[1] == 'x' || b[1] == 'X')) {
    base = 16;
    b += 2;
  }
  uint64_t v = 0;
  auto r = std::from_chars(b, e, v, base);
  if (r.ec != std::errc() || r.ptr != e || v > 0x7FFFFFFFFFFFFFFFull) return false;
  out = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

// Fixed six decimals, as controllers print positions and velocities.
inline std::string Fmt6(double v) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%.6f", v);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

inline std::string FmtG(double v) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%.9g", v);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// Printable ASCII stays, backslash doubles, everything else becomes \xHH.
inline std::string Escape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Joins answer lines the way a controller sends a multi-line answer: every line but the last
// ends with a blank before the line feed.
inline std::string JoinAnswer(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    out += (i + 1 < lines.size()) ? " \n" : "\n";
  }
  return out;
}

}  // namespace kelsim
