// Data recorder, wave tables and the other bulk queries, answered in the array text format:
// '#' header lines, "# END_HEADER", then rows of blank-separated numbers. Every line but the
// very last ends with a blank before the line feed, as in any multi-line answer.
#include <array>
#include <charconv>
#include <cmath>

#include "Device.h"
#include "SimUtil.h"

namespace kelsim {

namespace {

// Selects how ArrayAnswer fills each column and its NAME header line; kTriggerWave is handled by
// the default branch of both switches there.
enum ArrayKind { kRecorder, kWave, kDdl, kTriggerWave };

// ArrayAnswer multiplies this by recordRate_, so RTR 10 gives a SAMPLE_TIME of 0.001 s and
// recorder row i samples the axis profile at i * 0.001 s.
constexpr double kServoCycle = 0.0001;  // seconds per recorder sample at rate 1

// Writes v in fixed notation with six decimals (0.5 becomes "0.500000") and adds no separator;
// ArrayAnswer puts the blank between columns itself.
void AppendNumber(std::string& out, double v) {
  char buf[48];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  out.append(buf, r.ptr);
}

}  // namespace

// Takes triples of <table> <source axis> <option>. It checks every triple before any table
// changes, so one bad triple leaves all tables as they were.
void Device::cDRC(Cmd& c) {
  if (c.args.empty() || c.args.size() % 3 != 0) {
    lastError_ = kParamSyntax;
    return;
  }
  std::vector<std::pair<int, Table>> set;
  for (size_t i = 0; i < c.args.size(); i += 3) {
    int64_t t, opt;
    if (!ParseInt(c.args[i], t) || !ParseInt(c.args[i + 2], opt)) {
      lastError_ = kParamSyntax;
      return;
    }
    // Tables are numbered from 1 up to tables_.size(), and the option must be in 0..100.
    if (t < 1 || t > static_cast<int64_t>(tables_.size()) || opt < 0 || opt > 100) {
      lastError_ = kParamOutOfRange;
      return;
    }
    const int ax = FindAxis(c.args[i + 1]);
    // The literal "0" means no source: FindAxis gives -1, so source becomes 0. An axis actually
    // named "0" is found first and used as the source.
    if (ax < 0 && c.args[i + 1] != "0") {
      lastError_ = kInvalidAxis;
      return;
    }
    // Works on a copy so that staged changes reach tables_ only after all triples pass. If a
    // command names the same table twice, the later triple wins when they are applied in order.
    Table tb = tables_[static_cast<size_t>(t - 1)];
    tb.source = ax + 1;  // 0 = no source
    tb.option = static_cast<int>(opt);
    set.emplace_back(static_cast<int>(t - 1), tb);
  }
  for (auto& [i, tb] : set) tables_[static_cast<size_t>(i)] = tb;
  // Recorder answers depend on each table's source and option, both in the NAME lines and in the
  // values, so cached texts must be dropped.
  InvalidateCache();
}

namespace {
// Table identifiers of a query, or all tables when none are given.
bool TableIds(const std::vector<std::string>& args, size_t first, int count, std::vector<int>& ids, int& err) {
  // With no identifiers, returns 1..count; otherwise returns them in the order given, keeping
  // duplicates. For example, args "2 2" with first 0 gives two columns of table 2. On a bad
  // identifier, err is set and ids may be partly filled.
  ids.clear();
  if (args.size() <= first) {
    for (int i = 1; i <= count; ++i) ids.push_back(i);
    return true;
  }
  for (size_t i = first; i < args.size(); ++i) {
    int64_t t;
    if (!ParseInt(args[i], t)) {
      err = kParamSyntax;
      return false;
    }
    if (t < 1 || t > count) {
      err = kParamOutOfRange;
      return false;
    }
    ids.push_back(static_cast<int>(t));
  }
  return true;
}
}  // namespace

// Answers "t=<source> <option>" per table. The source is printed as the axis name, or "0" when it
// is unset or outside the current axis list.
void Device::qDRC(Cmd& c) {
  std::vector<int> ids;
  if (!TableIds(c.args, 0, static_cast<int>(tables_.size()), ids, lastError_)) return;
  for (int t : ids) {
    const Table& tb = tables_[static_cast<size_t>(t - 1)];
    const std::string src = tb.source > 0 && tb.source <= static_cast<int>(axes_.size())
                                ? axes_[static_cast<size_t>(tb.source - 1)].name
                                : std::string("0");
    c.lines.push_back(std::to_string(t) + "=" + src + " " + std::to_string(tb.option));
  }
}

// Takes triples of <table> <trigger> <value>, where table 0 addresses every table. Only the table
// number is range-checked; the other two are stored narrowed to int.
void Device::cDRT(Cmd& c) {
  if (c.args.empty() || c.args.size() % 3 != 0) {
    lastError_ = kParamSyntax;
    return;
  }
  std::vector<std::array<int64_t, 3>> set;
  for (size_t i = 0; i < c.args.size(); i += 3) {
    std::array<int64_t, 3> v{};
    for (size_t k = 0; k < 3; ++k)
      if (!ParseInt(c.args[i + k], v[k])) {
        lastError_ = kParamSyntax;
        return;
      }
    if (v[0] < 0 || v[0] > static_cast<int64_t>(tables_.size())) {
      lastError_ = kParamOutOfRange;
      return;
    }
    set.push_back(v);
  }
  // Triples apply in order, so "0 1 5 2 3 7" first sets all tables to 1/5 and then table 2 to 3/7.
  for (auto& v : set) {
    // table 0 sets the trigger of every table
    for (size_t t = 0; t < tables_.size(); ++t)
      if (v[0] == 0 || static_cast<int64_t>(t + 1) == v[0]) {
        tables_[t].trigger = static_cast<int>(v[1]);
        tables_[t].triggerValue = static_cast<int>(v[2]);
      }
  }
}

void Device::qDRT(Cmd& c) {
  std::vector<int> ids;
  if (!TableIds(c.args, 0, static_cast<int>(tables_.size()), ids, lastError_)) return;
  for (int t : ids) {
    const Table& tb = tables_[static_cast<size_t>(t - 1)];
    c.lines.push_back(std::to_string(t) + "=" + std::to_string(tb.trigger) + " " + std::to_string(tb.triggerValue));
  }
}

void Device::cRTR(Cmd& c) {
  int64_t r;
  if (c.args.size() != 1 || !ParseInt(c.args[0], r)) {
    lastError_ = kParamSyntax;
    return;
  }
  // The rate scales SAMPLE_TIME and the recorder's sampling instants, so the cache is invalidated
  // after a change.
  if (r < 1 || r > 100000) {
    lastError_ = kParamOutOfRange;
    return;
  }
  recordRate_ = static_cast<int>(r);
  InvalidateCache();
}

void Device::qRTR(Cmd& c) { c.lines.push_back(std::to_string(recordRate_)); }

void Device::qDRL(Cmd& c) {
  std::vector<int> ids;
  if (!TableIds(c.args, 0, static_cast<int>(tables_.size()), ids, lastError_)) return;
  // Every table reports the same settings_.drrLength, whatever has moved since.
  for (int t : ids) c.lines.push_back(std::to_string(t) + "=" + std::to_string(settings_.drrLength));
}

// The answer goes to c.big, so Execute hands the shared cached text straight to the reply instead
// of joining lines.
void Device::qDRR(Cmd& c) { c.big = ArrayAnswer(c.mnemonic, kRecorder, c.args); }
void Device::qGWD(Cmd& c) { c.big = ArrayAnswer(c.mnemonic, kWave, c.args); }
void Device::qDDL(Cmd& c) { c.big = ArrayAnswer(c.mnemonic, kDdl, c.args); }
void Device::qTWS(Cmd& c) { c.big = ArrayAnswer(c.mnemonic, kTriggerWave, c.args); }

// "<CMD>? [<offset> <count> [<table> ...]]": rows offset .. offset+count-1 (offset from 1) of the
// named tables, one column per table. An answer stays cached until the state behind it changes,
// so repeated bulk reads cost little more than copying the text.
std::shared_ptr<const std::string> Device::ArrayAnswer(const std::string& mnemonic, int kind, const std::vector<std::string>& args) {
  const int length = settings_.drrLength;
  // All kinds have drrLength rows; the recorder has one table per entry of tables_, and the other
  // kinds have four.
  const int tableCount = kind == kRecorder ? static_cast<int>(tables_.size()) : 4;
  int64_t offset = 1, count = length;
  if (!args.empty()) {
    // A lone offset is a syntax error: offset and count must come together before any table
    // identifiers.
    if (args.size() < 2 || !ParseInt(args[0], offset) || !ParseInt(args[1], count)) {
      lastError_ = kParamSyntax;
      return nullptr;
    }
    if (offset < 1 || offset > length || count < 0) {
      lastError_ = kParamOutOfRange;
      return nullptr;
    }
    // A count of 0, or one that runs past the end, is cut back to the last row. For example,
    // length 1000, offset 990, count 50 gives count 11 (rows 990..1000).
    if (count == 0 || offset - 1 + count > length) count = length - (offset - 1);
  }
  std::vector<int> ids;
  if (!TableIds(args, 2, tableCount, ids, lastError_)) return nullptr;

  // The key includes length, so a change of drrLength misses the cache by itself. Other state
  // changes rely on InvalidateCache. Example key: "DRR? 1 100 1000 1 2".
  std::string key = mnemonic + ' ' + std::to_string(offset) + ' ' + std::to_string(count) + ' ' +
                    std::to_string(length);
  for (int t : ids) key += ' ' + std::to_string(t);
  auto hit = arrayCache_.find(key);
  if (hit != arrayCache_.end()) return hit->second;

  const double sampleTime = kServoCycle * recordRate_;
  std::vector<std::string> names;
  for (int t : ids) {
    switch (kind) {
      case kRecorder: {
        const Table& tb = tables_[static_cast<size_t>(t - 1)];
        const std::string src = tb.source > 0 && tb.source <= static_cast<int>(axes_.size())
                                    ? axes_[static_cast<size_t>(tb.source - 1)].name
                                    : std::string("none");
        // Option 1 labels the column as the target, to match the value chosen at 231.
        names.push_back((tb.option == 1 ? "Target Position of axis " : "Current Position of axis ") + src);
        break;
      }
      case kWave:
        names.push_back("Wave Table " + std::to_string(t));
        break;
      case kDdl:
        names.push_back("DDL Table " + std::to_string(t));
        break;
      default:
        names.push_back("Trigger Line " + std::to_string(t));
        break;
    }
  }

  std::string out;
  const size_t cols = ids.size();
  out.reserve(256 + static_cast<size_t>(count) * cols * 12);
  // Each piece after the first line starts with " \n", which gives every line its trailing blank.
  // The "#" left after NDATA becomes a line holding only "# " ahead of the names.
  out += "# VERSION = 1 \n# TYPE = 1 \n# SEPARATOR = 32 \n# DIM = " + std::to_string(cols) + " \n";
  out += "# SAMPLE_TIME = " + FmtG(sampleTime) + " \n";
  out += "# NDATA = " + std::to_string(count) + " \n#";
  for (size_t i = 0; i < cols; ++i) out += " \n# NAME" + std::to_string(i) + " = " + names[i];
  out += " \n# END_HEADER";

  // Each row opens with " \n", which closes the line before it; only the final line ends in a bare
  // '\n', added at 249.
  for (int64_t r = 0; r < count; ++r) {
    out += " \n";
    const int64_t i = offset - 1 + r;  // sample index
    for (size_t k = 0; k < cols; ++k) {
      const int t = ids[k];
      double v = 0;
      switch (kind) {
        case kRecorder: {
          const Table& tb = tables_[static_cast<size_t>(t - 1)];
          if (tb.source > 0 && tb.source <= static_cast<int>(axes_.size())) {
            // samples of the axis' last motion, from its start on
            const Axis& ax = axes_[static_cast<size_t>(tb.source - 1)];
            // Option 1 repeats the end point of the last motion. Otherwise the motion is replayed
            // from its start, holding at its end point once i * sampleTime passes the profile's
            // total. A table without a valid source stays 0.
            v = tb.option == 1 ? ax.to : ax.ProfileAt(static_cast<double>(i) * sampleTime);
          }
          break;
        }
        case kWave:
          // Sine with a period of 1000 samples and a phase of t radians, so each wave table is
          // shifted.
          v = std::sin(2 * M_PI * static_cast<double>(i) / 1000.0 + t);
          break;
        case kDdl:
          // Linear ramp: table 2 at sample index 500 gives 0.001 * 500 * 2 = 1.0.
          v = 0.001 * static_cast<double>(i) * t;
          break;
        default:
          // Pulse of 1 on every 100th sample index, starting at index 0, which is row 1.
          v = (i % 100) == 0 ? 1 : 0;
          break;
      }
      if (k > 0) out += ' ';
      AppendNumber(out, v);
    }
  }
  out += '\n';
  // Clearing everything at four entries keeps the cache to at most four answers without tracking
  // their age.
  if (arrayCache_.size() >= 4) arrayCache_.clear();
  auto shared = std::make_shared<const std::string>(std::move(out));
  arrayCache_[key] = shared;
  return shared;
}

}  // namespace kelsim
