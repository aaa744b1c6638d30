#include "Replay.h"

#include <fstream>

#include "SimUtil.h"

namespace kelsim {

namespace {

// The quoted text at the end of a KEL-channel message: from the first quote after the
// marker to the last quote of the line. The channel writes the text as it went over the wire.
bool QuotedText(const std::string& line, size_t from, std::string& text) {
  const size_t open = line.find('"', from);
  const size_t close = line.rfind('"');
  if (open == std::string::npos || close == open) return false;
  text = line.substr(open + 1, close - open - 1);
  return true;
}

// "(int32_t:5 - 0x5)": a single character sent on its own.
bool SentCharacter(const std::string& line, size_t from, std::string& text) {
  const size_t p = line.find("(int32_t:", from);
  if (p == std::string::npos) return false;
  int64_t code = 0;
  size_t end = line.find(' ', p);
  if (end == std::string::npos || !ParseInt(line.substr(p + 9, end - p - 9), code) || code < 0 || code > 255)
    return false;
  text.assign(1, static_cast<char>(code));
  return true;
}

// One recorded word matches one sent word; an access word the trace hid matches any word.
bool Matches(const std::string& recorded, const std::string& sent) {
  if (recorded == sent) return true;
  if (recorded.find("<PASSWORD>") == std::string::npos) return false;
  std::vector<std::string> r = Tokens(recorded), s = Tokens(sent);
  if (r.size() != s.size()) return false;
  for (size_t i = 0; i < r.size(); ++i)
    if (r[i] != "<PASSWORD>" && r[i] != s[i]) return false;
  return true;
}

std::string Shown(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

bool Replay::Load(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  struct Rec {
    bool send;
    std::string source;  // "CInterface::ReceiveString()" ...
    std::string text;
    size_t line;
  };
  std::vector<Rec> recs;
  std::string line;
  for (size_t n = 1; std::getline(in, line); ++n) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t send = line.find(" MSG_SEND ");
    const size_t rec = line.find(" MSG_REC ");
    if (send == std::string::npos && rec == std::string::npos) continue;
    const bool isSend = send != std::string::npos && (rec == std::string::npos || send < rec);
    const size_t at = isSend ? send : rec;
    // the message begins with "<class>::<function>() <id>" right before the marker
    const size_t idStart = line.rfind(' ', at - 1);
    const size_t srcStart = idStart == std::string::npos ? std::string::npos : line.rfind(' ', idStart - 1);
    std::string source = srcStart == std::string::npos ? std::string() : line.substr(srcStart + 1, idStart - srcStart - 1);
    std::string text;
    const size_t after = at + (isSend ? 10 : 9);
    if (isSend && line.compare(after, 9, "(int32_t:") == 0) {
      if (!SentCharacter(line, after, text)) continue;
    } else if (!QuotedText(line, after, text)) {
      continue;
    }
    recs.push_back({isSend, source, text, n});
  }
  // A received line is logged by the link class or by the interface base; older traces log the
  // first line of an answer by both, one right after the other. Such a twin is one line.
  const Rec* previous = nullptr;
  for (const Rec& r : recs) {
    if (r.send) {
      exchanges_.push_back({r.text, std::string(), r.line});
      previous = nullptr;
    } else if (!exchanges_.empty()) {
      const bool twin = previous != nullptr && previous->source != r.source && previous->text == r.text;
      if (!twin) exchanges_.back().answer += r.text + "\n";
      previous = twin ? nullptr : &r;
    }
  }
  if (exchanges_.empty()) {
    error = path + " holds no KEL-channel command (MSG_SEND lines of a trace with EnableLogKEL=1)";
    return false;
  }
  return true;
}

bool Replay::Next(const std::string& command, std::string& answer) {
  answer.clear();
  if (departed_) return false;
  if (next_ < exchanges_.size() && Matches(exchanges_[next_].command, command)) {
    answer = exchanges_[next_++].answer;
    return true;
  }
  departed_ = true;
  if (next_ < exchanges_.size()) {
    const Exchange& e = exchanges_[next_];
    departure_ = "command " + std::to_string(next_ + 1) + " (trace line " + std::to_string(e.traceLine) +
                 ") departs: recorded \"" + Shown(e.command) + "\", received \"" + Shown(command) + "\"";
  } else {
    departure_ = "command " + std::to_string(next_ + 1) + " goes beyond the recording (" +
                 std::to_string(exchanges_.size()) + " commands): received \"" + Shown(command) + "\"";
  }
  return false;
}

std::vector<std::string> Replay::Status() const {
  std::vector<std::string> out{std::to_string(next_) + " " + std::to_string(exchanges_.size())};
  if (departed_) out.push_back(departure_);
  return out;
}

}  // namespace kelsim
