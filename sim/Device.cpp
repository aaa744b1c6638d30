/*
 * Simulates a controller that answers line commands and single-byte requests. Execute strips the
 * line end, tokenizes it, uppercases the mnemonic, advances all motion with Update to the current
 * clock and then calls the handler found through CommandTable. Handlers read Cmd.args and answer
 * through c.lines or c.big; failures only set lastError_, which ERR? reports and clears. StartMove
 * computes a trapezoidal or triangular profile per axis that Update, StopAxis and the data
 * recorder all sample through Axis::ProfileAt. Every axis holds volatile and non-volatile
 * parameter maps seeded from kParams. While MAC BEG is recording, lines are stored instead of
 * executed.
 */
#include "Device.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "SimUtil.h"

namespace kelsim {

namespace {

// Parameter ids the code reads directly: MaxVel caps VEL, MaxPos and MinPos bound MOV, FNL and
// FPL, and Variant takes its text from the preset instead of the table default.
constexpr uint32_t kParamMaxVel = 0xA;
constexpr uint32_t kParamMaxPos = 0x15;
constexpr uint32_t kParamMinPos = 0x30;
constexpr uint32_t kParamVariant = 0x0D000700;

// Parameter table: id, type, command level, group, name, default.
const ParamDef kParams[] = {
    {0x1, ParamType::Int, 0, "Servo", "P-Term", 100, ""},
    {0x2, ParamType::Int, 0, "Servo", "I-Term", 20, ""},
    {0x3, ParamType::Int, 0, "Servo", "D-Term", 40, ""},
    {kParamMaxVel, ParamType::Float, 0, "Motion", "Maximum Closed-Loop Velocity", 100, ""},
    {0xE, ParamType::Int, 1, "Stage", "Numerator Of The Counts-Per-Physical-Unit Factor", 10000, ""},
    {0xF, ParamType::Int, 1, "Stage", "Denominator Of The Counts-Per-Physical-Unit Factor", 1, ""},
    {kParamMaxPos, ParamType::Float, 0, "Stage", "Maximum Travel In Positive Direction", 100, ""},
    {kParamMinPos, ParamType::Float, 0, "Stage", "Maximum Travel In Negative Direction", -100, ""},
    {0x3C, ParamType::Char, 0, "Stage", "Stage Name", 0, "SIM-STAGE"},
    {0x5A, ParamType::Char, 0, "Stage", "Axis Unit", 0, "MM"},
    {0x0E000200, ParamType::Float, 1, "System", "Servo Update Time", 0.0001, ""},
    {kParamVariant, ParamType::Char, 2, "System", "Device Variant", 0, "000"},
};

// The fields are read by ApplyPreset as model, firmware, axis names and variant, and the first
// field is matched by FindPreset. The constructor applies front().
const std::vector<Preset> kPresets = {
    {"generic", "K000 Simulated Controller", "1.0.0", "1 2 3", "000"},
    {"k101", "K-101 Motion Controller", "1.3.0", "1", "000"},
    {"k102", "K-102 Piezo Controller", "2.1.0", "1 2 3", "000"},
    {"k103", "K-103 Piezo Controller", "1.8.4", "1 2 3", "000"},
    {"k104", "K-104 Piezo Controller", "3.2.1", "1 2 3 4", "000"},
    {"k107", "K107 Motion Controller", "1.0.2", "1", "000"},
    {"k108", "K-108 Piezo Controller", "1.1.0", "1 2 3", "000"},
    {"k201", "K-201 Piezo Controller", "1.4.0", "A B C", "000"},
    {"k202", "K-202 Motion Controller", "1.0.0", "1 2", "000"},
    {"k203", "K-203 Motion Controller", "1.2.0", "A B C D", "000"},
    {"k203k006", "K-203K006 Motion Controller", "1.2.0", "A B C D", "000"},
    {"k205", "K-205 Motion Controller", "2.0.0", "1 2 3 4", "000"},
    {"k206", "K-206 Motion Controller", "1.0.0", "1 2", "000"},
    {"k208", "K-208 Motion Controller", "1.0.0", "1 2 3 4", "000"},
    {"k209", "K-209 Motion Controller", "1.0.0", "1 2 3 4 5 6", "000"},
    {"k210", "K-210 Motion Controller", "2.032", "1", "000"},
    {"k210-101", "K-210 Motion Controller", "2.040", "1", "K-210.101"},
    {"k210-n03", "K-210.N03 Motion Controller", "2.011", "1", "000"},
    {"k210-1a1", "K-210.1A1 Motion Controller", "2.023", "1", "000"},
    {"k210-old", "K-210 Motion Controller", "2.031", "1", "000"},
    {"k212", "K-212 Piezo Controller", "1.0.0", "1 2 3", "000"},
    {"k216", "K-216 Piezo Controller", "1.0.0", "1 2 3", "000"},
    {"hexapod", "K-HEX Hexapod Controller", "1.4.2", "X Y Z U V W A B", "000"},
    {"unknown", "X-999 Unknown Device", "0.1.0", "1", "000"},
};

// These match the function-pointer signature qAxisValue takes, which is why they accept an unused
// Device.
double GetPos(const Device&, const Axis& a) { return a.pos; }
double GetTarget(const Device&, const Axis& a) { return a.target; }
double GetVel(const Device&, const Axis& a) { return a.vel; }
double GetAcc(const Device&, const Axis& a) { return a.acc; }

}  // namespace

const std::vector<Preset>& Presets() { return kPresets; }

// Matches case-insensitively and returns the first hit, or nullptr when no preset matches.
const Preset* FindPreset(const std::string& name) {
  for (const Preset& p : kPresets)
    if (Upper(name) == Upper(p.name)) return &p;
  return nullptr;
}

// Moves |to - from| with acceleration a, cruise speed vp and cruise time tc, and applies the
// direction at the end. Example: from 0 to 10 with a 1, ta 2, tc 3 and total 7 gives 0.5 at t 1, 4
// at t 3 and 9.5 at t 6. Times outside 0..total clamp to from or to.
double Axis::ProfileAt(double t) const {
  const double dir = to >= from ? 1.0 : -1.0;
  if (t <= 0) return from;
  if (t >= total) return to;
  double s;
  if (t < ta) {
    s = 0.5 * a * t * t;
  } else if (t < ta + tc) {
    s = 0.5 * a * ta * ta + vp * (t - ta);
  } else {
    const double r = total - t;
    s = std::fabs(to - from) - 0.5 * a * r * r;
  }
  return from + dir * s;
}

const std::vector<Device::CommandRow>& Device::CommandTable() {
  // The row order is the order HLP? lists commands; Execute builds its lookup map from these rows
  // once.
  static const std::vector<CommandRow> rows = {
      {"*IDN?", &Device::cIDN, "Get Device Identification"},
      {"ERR?", &Device::cERR, "Get Error Number"},
      {"HLP?", &Device::cHLP, "Get List Of Available Commands"},
      {"VER?", &Device::cVER, "Get Versions Of Firmware And Drivers"},
      {"SAI?", &Device::qSAI, "Get List Of Current Axis Identifiers"},
      {"SAI", &Device::cSAI, "Set Current Axis Identifiers"},
      {"POS?", &Device::qPOS, "Get Real Position"},
      {"MOV?", &Device::qMOV, "Get Target Position"},
      {"MOV", &Device::cMOV, "Set Target Position"},
      {"MVR", &Device::cMVR, "Set Target Relative To Current Position"},
      {"POS", &Device::cPOS, "Set Real Position"},
      {"SVO", &Device::cSVO, "Set Servo Mode"},
      {"SVO?", &Device::qSVO, "Get Servo Mode"},
      {"ONT?", &Device::qONT, "Get On Target State"},
      {"VEL", &Device::cVEL, "Set Closed-Loop Velocity"},
      {"VEL?", &Device::qVEL, "Get Closed-Loop Velocity"},
      {"ACC", &Device::cACC, "Set Closed-Loop Acceleration"},
      {"ACC?", &Device::qACC, "Get Closed-Loop Acceleration"},
      {"HLT", &Device::cHLT, "Halt Motion Smoothly"},
      {"STP", &Device::cSTP, "Stop All Axes"},
      {"FRF", &Device::cFRF, "Fast Reference Move To Reference Switch"},
      {"FNL", &Device::cFNL, "Fast Reference Move To Negative Limit"},
      {"FPL", &Device::cFPL, "Fast Reference Move To Positive Limit"},
      {"FRF?", &Device::qFRF, "Get Referencing Result"},
      {"TMN?", &Device::qTMN, "Get Minimum Commandable Position"},
      {"TMX?", &Device::qTMX, "Get Maximum Commandable Position"},
      {"LIM?", &Device::qLIM, "Indicate Limit Switches"},
      {"TRS?", &Device::qTRS, "Indicate Reference Switch"},
      {"TIO?", &Device::qTIO, "Tell Digital I/O Lines"},
      {"SPA", &Device::cSPA, "Set Volatile Memory Parameters"},
      {"SPA?", &Device::qSPA, "Get Volatile Memory Parameters"},
      {"SEP", &Device::cSEP, "Set Non-Volatile Memory Parameters"},
      {"SEP?", &Device::qSEP, "Get Non-Volatile Memory Parameters"},
      {"CST?", &Device::qCST, "Get Assignment Of Stages To Axes"},
      {"WPA", &Device::cWPA, "Save Parameters To Non-Volatile Memory"},
      {"RPA", &Device::cRPA, "Reset Volatile Memory Parameters"},
      {"CCL", &Device::cCCL, "Set Command Level"},
      {"CCL?", &Device::qCCL, "Get Command Level"},
      {"HPA?", &Device::qHPA, "Get List Of Available Parameters"},
      {"HPV?", &Device::qHPV, "Get Parameter Default Values"},
      {"VAR", &Device::cVAR, "Set Variable Value"},
      {"VAR?", &Device::qVAR, "Get Variable Value"},
      {"MAC", &Device::cMAC, "Call Macro Function (BEG, END, START, NSTART, DEL)"},
      {"MAC?", &Device::qMAC, "List Macros"},
      {"RBT", &Device::cRBT, "Reboot System"},
      {"DRC", &Device::cDRC, "Set Data Recorder Configuration"},
      {"DRC?", &Device::qDRC, "Get Data Recorder Configuration"},
      {"DRT", &Device::cDRT, "Set Data Recorder Trigger Source"},
      {"DRT?", &Device::qDRT, "Get Data Recorder Trigger Source"},
      {"RTR", &Device::cRTR, "Set Record Table Rate"},
      {"RTR?", &Device::qRTR, "Get Record Table Rate"},
      {"DRL?", &Device::qDRL, "Get Number Of Recorded Points"},
      {"DRR?", &Device::qDRR, "Get Recorded Data Values"},
      {"GWD?", &Device::qGWD, "Get Wave Table Data"},
      {"DDL?", &Device::qDDL, "Get DDL Table Values"},
      {"TWS?", &Device::qTWS, "Get Trigger Line Action To Waveform Points"},
      {"IFC?", &Device::qIFC, "Get Interface Parameters"},
      {"IFC", &Device::cIFC, "Set Interface Parameters"},
      {"BDR?", &Device::qBDR, "Get RS-232 Communication Baud Rate"},
      {"BDR", &Device::cBDR, "Set RS-232 Communication Baud Rate"},
      {"REG?", &Device::qREG, "Get Daisy Chain Register"},
      {"SSN?", &Device::qSSN, "Get Device Serial Number"},
  };
  return rows;
}

// Table count is fixed at construction from settings. Axes come from the first preset and can be
// replaced later through ApplyPreset or SetAxes.
Device::Device(int number, SimSettings& settings) : number_(number), settings_(settings) {
  tables_.resize(static_cast<size_t>(settings_.recordTables));
  ApplyPreset(kPresets.front());
}

void Device::ApplyPreset(const Preset& p) {
  char serial[32];
  // The serial is 100000000 plus the device number, printed as nine digits, so device 3 gives
  // "100000003"; qSSN builds the same text.
  std::snprintf(serial, sizeof serial, "%09d", 100000000 + number_);
  idn_ = std::string("QX Simulation,") + p.model + "," + serial + "," + p.firmware;
  variant_ = p.variant;
  std::vector<std::string> names = Tokens(p.axes);
  // A single all-digit name longer than one character is a count: "12" gives axes "1".."12", while
  // "5" stays one axis named "5".
  if (names.size() == 1 && names[0].size() > 1 && std::all_of(names[0].begin(), names[0].end(), ::isdigit)) {
    const int n = std::stoi(names[0]);
    names.clear();
    for (int i = 1; i <= n; ++i) names.push_back(std::to_string(i));
  }
  SetAxes(names);
}

void Device::SetAxes(const std::vector<std::string>& names) {
  axes_.clear();
  for (const std::string& n : names) {
    Axis ax;
    ax.name = n;
    InitParams(ax);
    axes_.push_back(std::move(ax));
  }
  // Recorder tables are spread round-robin over the axes: 4 tables and 3 axes give sources 1, 2,
  // 3, 1. With no axes, every table gets source 0.
  for (size_t t = 0; t < tables_.size(); ++t) tables_[t].source = axes_.empty() ? 0 : static_cast<int>(t % axes_.size()) + 1;
  InvalidateCache();
}

void Device::SetAxisState(bool servo, bool referenced) {
  // Kept so that Reboot can restore these power-on states.
  powerOnServo_ = servo;
  powerOnReferenced_ = referenced;
  for (Axis& ax : axes_) {
    ax.servo = servo;
    ax.referenced = referenced;
  }
}

std::vector<std::string> Device::AxisNames() const {
  std::vector<std::string> out;
  for (const Axis& a : axes_) out.push_back(a.name);
  return out;
}

// ApplyPreset sets variant_ before calling SetAxes, so the variant parameter gets the preset's
// text here. Overrides from settings_.paramTexts apply only to character parameters. The
// non-volatile map starts as an exact copy.
void Device::InitParams(Axis& ax) {
  ax.vol.clear();
  for (const ParamDef& d : kParams) {
    ParamValue v{d.defNumber, d.defText};
    if (d.id == kParamVariant) v.text = variant_;
    if (auto t = settings_.paramTexts.find(d.id); t != settings_.paramTexts.end() && d.type == ParamType::Char)
      v.text = t->second;
    ax.vol[d.id] = v;
  }
  ax.nonvol = ax.vol;
}

void Device::Reboot() {
  const Clock::time_point now = Clock::now();
  // Brings positions up to the present first, so the axes stop where the motion had really got to.
  Update(now);
  for (Axis& ax : axes_) {
    ax.moving = false;
    ax.referencing = false;
    ax.target = ax.pos;
    ax.vol = ax.nonvol;
    // What lives in volatile memory only: servo, reference, motion settings.
    const Axis fresh;
    ax.servo = powerOnServo_;
    ax.referenced = powerOnReferenced_;
    ax.vel = fresh.vel;
    ax.acc = fresh.acc;
  }
  lastError_ = 0;
  commandLevel_ = 0;
  // Variables are dropped, but recorded macros in macros_ survive a reboot.
  vars_.clear();
  recording_ = false;
  macroEnd_ = {};
  InvalidateCache();
}

// Relies on InitParams having put every kParams id into each axis's volatile map.
double Device::MinPos(const Axis& ax) const { return ax.vol.at(kParamMinPos).number; }
double Device::MaxPos(const Axis& ax) const { return ax.vol.at(kParamMaxPos).number; }

void Device::Update(Clock::time_point now) {
  for (Axis& ax : axes_) {
    if (!ax.moving) continue;
    const double t = std::chrono::duration<double>(now - ax.t0).count();
    if (t >= ax.total) {
      ax.pos = ax.to;
      ax.moving = false;
      // A reference move marks the axis referenced only when the profile has reached its end.
      if (ax.referencing) {
        ax.referencing = false;
        ax.referenced = true;
      }
    } else {
      ax.pos = ax.ProfileAt(t);
    }
  }
}

// Example with vel 10, acc 100: ta 0.1 and da 0.5. A 5-unit move gets tc (5 - 1) / 10 = 0.4 and a
// total of 0.6. A 0.5-unit move cannot reach full speed (2 * da = 1 >= 0.5), so it is triangular
// with ta = sqrt(0.005) ≈ 0.0707. cACC rejects values <= 0, so acc is never zero.
void Device::StartMove(Axis& ax, double to, bool referencing, Clock::time_point now) {
  const double d = std::fabs(to - ax.pos);
  ax.from = ax.pos;
  ax.to = to;
  ax.target = to;
  ax.a = ax.acc;
  double ta = ax.vel / ax.acc;
  double da = 0.5 * ax.acc * ta * ta;
  if (2 * da >= d) {
    ta = std::sqrt(d / ax.acc);
    ax.vp = ax.acc * ta;
    ax.tc = 0;
  } else {
    ax.vp = ax.vel;
    ax.tc = (d - 2 * da) / ax.vel;
  }
  ax.ta = ta;
  ax.total = 2 * ta + ax.tc;
  // Instant mode keeps the profile (the recorder replays it) but dates it back so it has ended.
  ax.t0 = settings_.instant ? now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(ax.total))
                            : now;
  // A zero-length move or instant mode lands at once, and a reference move then counts as done
  // immediately.
  ax.moving = d > 0 && !settings_.instant;
  ax.referencing = referencing;
  ++ax.moveCount;
  if (!ax.moving) {
    ax.pos = to;
    if (referencing) {
      ax.referencing = false;
      ax.referenced = true;
    }
  }
  InvalidateCache();
}

void Device::StopAxis(Axis& ax, Clock::time_point now) {
  if (!ax.moving) return;
  // Freezing the profile at the elapsed time makes to and total describe the stop point, so later
  // samples return the stopped position.
  ax.pos = ax.ProfileAt(std::chrono::duration<double>(now - ax.t0).count());
  ax.to = ax.pos;
  ax.total = std::chrono::duration<double>(now - ax.t0).count();
  ax.target = ax.pos;
  ax.moving = false;
  ax.referencing = false;
}

// Returns whether any axis was moving. Clearing macroEnd_ makes request byte 0x08 report no
// running macro.
bool Device::StopAll() {
  const Clock::time_point now = Clock::now();
  Update(now);
  bool any = false;
  for (Axis& ax : axes_) {
    any = any || ax.moving;
    StopAxis(ax, now);
  }
  macroEnd_ = {};
  return any;
}

int Device::FindAxis(const std::string& name) const {
  for (size_t i = 0; i < axes_.size(); ++i)
    if (axes_[i].name == name) return static_cast<int>(i);
  return -1;
}

bool Device::ResolveAxes(const std::vector<std::string>& args, std::vector<int>& idx) {
  idx.clear();
  if (args.empty()) {
    // No arguments means all axes in order; named axes are kept in the given order, duplicates
    // included.
    for (size_t i = 0; i < axes_.size(); ++i) idx.push_back(static_cast<int>(i));
    return true;
  }
  for (const std::string& a : args) {
    const int i = FindAxis(a);
    if (i < 0) {
      lastError_ = kInvalidAxis;
      return false;
    }
    idx.push_back(i);
  }
  return true;
}

bool Device::ResolvePairs(const std::vector<std::string>& args, std::vector<std::pair<int, double>>& out) {
  out.clear();
  if (args.empty() || args.size() % 2 != 0) {
    lastError_ = kParamSyntax;
    return false;
  }
  for (size_t i = 0; i < args.size(); i += 2) {
    const int ax = FindAxis(args[i]);
    if (ax < 0) {
      lastError_ = kInvalidAxis;
      return false;
    }
    double v;
    // Rejects values that do not parse as well as NaN and infinities.
    if (!ParseDouble(args[i + 1], v) || !std::isfinite(v)) {
      lastError_ = kParamSyntax;
      return false;
    }
    out.emplace_back(ax, v);
  }
  return true;
}

Reply Device::Execute(const std::string& rawLine) {
  Reply reply;
  std::string line = rawLine;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  std::vector<std::string> tok = Tokens(line);
  if (tok.empty()) return reply;
  Cmd c;
  c.mnemonic = Upper(tok[0]);
  c.args.assign(tok.begin() + 1, tok.end());
  c.now = Clock::now();

  // While recording, every line except MAC END (any case) is stored without its line end and not
  // executed, and no answer is given.
  if (recording_) {
    if (c.mnemonic == "MAC" && !c.args.empty() && Upper(c.args[0]) == "END") {
      recording_ = false;
    } else {
      macros_[recordingMacro_].push_back(line);
    }
    return reply;
  }

  static const std::unordered_map<std::string, Handler> table = [] {
    std::unordered_map<std::string, Handler> m;
    for (const CommandRow& r : CommandTable()) m.emplace(r.mnemonic, r.handler);
    return m;
  }();
  auto it = table.find(c.mnemonic);
  // Mnemonics listed in settings_.without behave exactly like unknown ones.
  if (it == table.end() || settings_.without.count(c.mnemonic)) {
    lastError_ = kUnknownCommand;
    return reply;
  }
  // Advancing motion before the handler makes queries and new moves start from current positions.
  Update(c.now);
  (this->*(it->second))(c);
  // A bulk answer in c.big takes precedence over c.lines.
  if (c.big) {
    reply.text = std::move(c.big);
  } else if (!c.lines.empty()) {
    reply.text = std::make_shared<const std::string>(JoinAnswer(c.lines));
  }
  reply.reboot = c.reboot;
  return reply;
}

// Handles the single-byte requests listed by HLP?. Any other byte gives a reply without text.
Reply Device::ExecuteChar(unsigned char ch) {
  const Clock::time_point now = Clock::now();
  Update(now);
  char buf[64];
  std::string text;
  // Builds a hex mask with bit i set for axis i, covering at most 32 axes, and no 0x prefix.
  auto mask = [&](auto pred) {
    uint32_t m = 0;
    for (size_t i = 0; i < axes_.size() && i < 32; ++i)
      if (pred(axes_[i])) m |= 1u << i;
    std::snprintf(buf, sizeof buf, "%X\n", m);
    return std::string(buf);
  };
  switch (ch) {
    case 0x04: {
      // Bits 0-7 are moving and bits 8-15 servo for the first eight axes; bit 16 means an error is
      // pending and bit 19 means some axis is referencing. For example, two servo-on axes with the
      // first moving and no error give 0x301.
      uint32_t s = 0;
      for (size_t i = 0; i < axes_.size() && i < 8; ++i) {
        if (axes_[i].moving) s |= 1u << i;
        if (axes_[i].servo) s |= 1u << (8 + i);
      }
      if (lastError_ != 0) s |= 1u << 16;
      for (const Axis& a : axes_)
        if (a.referencing) s |= 1u << 19;
      std::snprintf(buf, sizeof buf, "0x%X\n", s);
      text = buf;
      break;
    }
    case 0x05:
      text = mask([](const Axis& a) { return a.moving; });
      break;
    case 0x06:
      text = mask([](const Axis& a) { return a.pos != a.reportedPos; });
      // Updating reportedPos means a second 0x06 request without motion in between answers 0.
      for (Axis& a : axes_) a.reportedPos = a.pos;
      break;
    case 0x07: {
      bool busy = false;
      for (const Axis& a : axes_) busy = busy || a.referencing;
      text = std::string(1, static_cast<char>(busy ? 0xB0 : 0xB1)) + "\n";
      break;
    }
    case 0x08: {
      bool running = now < macroEnd_;
      // After a macro run, the macro counts as running while any axis moves. Resetting macroEnd_
      // once idle keeps later moves from counting.
      for (const Axis& a : axes_) running = running || (macroEnd_ != Clock::time_point{} && a.moving);
      if (!running) macroEnd_ = {};
      text = running ? "1\n" : "0\n";
      break;
    }
    case 0x09:
      text = "0\n";
      break;
    case 0x0B:
      text = "16\n";
      break;
    case 0x18:
      StopAll();
      // The stop error is set even when nothing was moving.
      lastError_ = kStoppedByCommand;
      break;
    default:
      break;
  }
  Reply r;
  if (!text.empty()) r.text = std::make_shared<const std::string>(std::move(text));
  return r;
}

// ---- identification and help ----

void Device::cIDN(Cmd& c) { c.lines.push_back(idn_); }

void Device::cERR(Cmd& c) {
  c.lines.push_back(std::to_string(lastError_));
  // Reading the error clears it, so a second ERR? answers 0.
  lastError_ = 0;
}

void Device::cHLP(Cmd& c) {
  c.lines.push_back("The following commands are valid:");
  c.lines.push_back("#4 Request Status Register");
  c.lines.push_back("#5 Request Motion Status");
  c.lines.push_back("#6 Query If Position Has Changed Since Last POS? Command");
  c.lines.push_back("#7 Request Controller Ready Status");
  c.lines.push_back("#8 Query If Macro Is Running");
  c.lines.push_back("#9 Get Wave Generator Status");
  c.lines.push_back("#11 Get Free Memory Space Of Move Buffer");
  c.lines.push_back("#24 Stop All Motion");
  // Commands disabled in settings_.without are left out, matching what Execute accepts.
  for (const CommandRow& r : CommandTable())
    if (!settings_.without.count(r.mnemonic)) c.lines.push_back(std::string(r.mnemonic) + " " + r.help);
  c.lines.push_back("end of help");
}

void Device::cVER(Cmd& c) {
  // Splits idn_ at commas; the last field is the firmware text that ApplyPreset appended.
  const std::vector<std::string> f = [&] {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i <= idn_.size(); ++i)
      if (i == idn_.size() || idn_[i] == ',') {
        parts.push_back(idn_.substr(start, i - start));
        start = i + 1;
      }
    return parts;
  }();
  c.lines.push_back("FW_ARM: V" + f.back());
  c.lines.push_back("kelsim: V1.0.0");
}

void Device::qSSN(Cmd& c) {
  char serial[32];
  std::snprintf(serial, sizeof serial, "%09d", 100000000 + number_);
  c.lines.push_back(serial);
}

void Device::qSAI(Cmd& c) {
  // "ALL" in any case gives the same list as no argument.
  if (!c.args.empty() && !(c.args.size() == 1 && Upper(c.args[0]) == "ALL")) {
    lastError_ = kParamSyntax;
    return;
  }
  for (const Axis& a : axes_) c.lines.push_back(a.name);
}

// Renames are made on a copy, in order, and applied only if every pair passes. Each lookup sees
// the earlier renames, so "1 X X Y" ends with axis Y. A new name may have at most 16 characters
// and must not match a name still in the list.
void Device::cSAI(Cmd& c) {
  if (c.args.empty() || c.args.size() % 2 != 0) {
    lastError_ = kParamSyntax;
    return;
  }
  std::vector<std::string> names = AxisNames();
  for (size_t i = 0; i < c.args.size(); i += 2) {
    auto it = std::find(names.begin(), names.end(), c.args[i]);
    if (it == names.end()) {
      lastError_ = kInvalidAxis;
      return;
    }
    const std::string& nn = c.args[i + 1];
    if (nn.size() > 16 || std::find(names.begin(), names.end(), nn) != names.end()) {
      lastError_ = kParamOutOfRange;
      return;
    }
    *it = nn;
  }
  // Recorder tables store sources by index, so a renamed axis keeps its tables.
  for (size_t i = 0; i < axes_.size(); ++i) axes_[i].name = names[i];
}

// ---- axis queries and moves ----

void Device::qAxisValue(Cmd& c, double (*get)(const Device&, const Axis&)) {
  // Answers "name=value" per resolved axis. Capture-free lambdas in qTMN and qTMX convert to the
  // function-pointer parameter.
  std::vector<int> idx;
  if (!ResolveAxes(c.args, idx)) return;
  for (int i : idx) c.lines.push_back(axes_[i].name + "=" + Fmt6(get(*this, axes_[i])));
}

void Device::qPOS(Cmd& c) { qAxisValue(c, GetPos); }
void Device::qMOV(Cmd& c) { qAxisValue(c, GetTarget); }
void Device::qVEL(Cmd& c) { qAxisValue(c, GetVel); }
void Device::qACC(Cmd& c) { qAxisValue(c, GetAcc); }
void Device::qTMN(Cmd& c) {
  qAxisValue(c, [](const Device& d, const Axis& a) { return d.MinPos(a); });
}
void Device::qTMX(Cmd& c) {
  qAxisValue(c, [](const Device& d, const Axis& a) { return d.MaxPos(a); });
}

namespace {
template <class F>
void BoolQuery(std::vector<std::string>& lines, const std::vector<Axis>& axes, const std::vector<int>& idx, F f) {
  for (int i : idx) lines.push_back(axes[i].name + "=" + (f(axes[i]) ? "1" : "0"));
}
}  // namespace

void Device::qSVO(Cmd& c) {
  std::vector<int> idx;
  if (ResolveAxes(c.args, idx)) BoolQuery(c.lines, axes_, idx, [](const Axis& a) { return a.servo; });
}
// The stage connected to an axis is the value of its stage-name parameter.
void Device::qCST(Cmd& c) {
  std::vector<int> idx;
  if (!ResolveAxes(c.args, idx)) return;
  for (int i : idx) {
    const Axis& ax = axes_[static_cast<size_t>(i)];
    // An axis without this parameter answers an empty name.
    auto it = ax.vol.find(0x3C);
    c.lines.push_back(ax.name + "=" + (it == ax.vol.end() ? std::string() : it->second.text));
  }
}
void Device::qONT(Cmd& c) {
  std::vector<int> idx;
  if (ResolveAxes(c.args, idx)) BoolQuery(c.lines, axes_, idx, [](const Axis& a) { return !a.moving; });
}
void Device::qFRF(Cmd& c) {
  std::vector<int> idx;
  if (ResolveAxes(c.args, idx)) BoolQuery(c.lines, axes_, idx, [](const Axis& a) { return a.referenced; });
}
void Device::qLIM(Cmd& c) {
  std::vector<int> idx;
  // Limit and reference switches always report 1 for every resolved axis.
  if (ResolveAxes(c.args, idx)) BoolQuery(c.lines, axes_, idx, [](const Axis&) { return true; });
}
void Device::qTRS(Cmd& c) {
  std::vector<int> idx;
  if (ResolveAxes(c.args, idx)) BoolQuery(c.lines, axes_, idx, [](const Axis&) { return true; });
}

void Device::qTIO(Cmd& c) {
  if (!c.args.empty()) {
    lastError_ = kParamSyntax;
    return;
  }
  c.lines.push_back("I=4");
  c.lines.push_back("O=4");
}

void Device::cMOV(Cmd& c) {
  std::vector<std::pair<int, double>> p;
  if (!ResolvePairs(c.args, p)) return;
  // all or nothing: check every axis before any starts
  for (auto [i, v] : p) {
    const Axis& ax = axes_[i];
    if (!ax.servo || !ax.referenced) {
      lastError_ = kServoOffOrUnreferenced;
      return;
    }
    if (v < MinPos(ax) || v > MaxPos(ax)) {
      lastError_ = kPositionOutOfLimits;
      return;
    }
  }
  for (auto [i, v] : p) StartMove(axes_[i], v, false, c.now);
}

void Device::cMVR(Cmd& c) {
  std::vector<std::pair<int, double>> p;
  if (!ResolvePairs(c.args, p)) return;
  // The offset is added to the commanded target, not to the current position: target 5 and "MVR 1
  // 2" become "MOV 1 7".
  for (auto& [i, v] : p) v += axes_[i].target;
  std::vector<std::string> abs;
  for (auto [i, v] : p) {
    abs.push_back(axes_[i].name);
    char buf[64];
    // Seventeen significant digits let ParseDouble read back the same double, so cMOV checks
    // exactly the computed target.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    abs.push_back(buf);
  }
  c.args = abs;
  cMOV(c);
}

// Redefines positions without servo or reference checks. Setting from and to as well makes the
// recorder see a flat profile at v.
void Device::cPOS(Cmd& c) {
  std::vector<std::pair<int, double>> p;
  if (!ResolvePairs(c.args, p)) return;
  for (auto [i, v] : p) {
    Axis& ax = axes_[i];
    StopAxis(ax, c.now);
    ax.pos = ax.target = ax.from = ax.to = v;
  }
  InvalidateCache();
}

void Device::cSVO(Cmd& c) {
  std::vector<std::pair<int, double>> p;
  if (!ResolvePairs(c.args, p)) return;
  for (auto [i, v] : p)
    if (v != 0 && v != 1) {
      lastError_ = kParamOutOfRange;
      return;
    }
  for (auto [i, v] : p) {
    // Switching servo off halts any motion but leaves the referenced state unchanged.
    if (v == 0) StopAxis(axes_[i], c.now);
    axes_[i].servo = v != 0;
  }
}

void Device::cSetAxisDouble(Cmd& c, double Axis::*field, bool positive) {
  std::vector<std::pair<int, double>> p;
  if (!ResolvePairs(c.args, p)) return;
  for (auto [i, v] : p) {
    // Values must be greater than 0 when positive is set.
    if (positive && v <= 0) {
      lastError_ = kParamOutOfRange;
      return;
    }
    // VEL may not exceed the axis's volatile MaxVel parameter: with MaxVel 100, "VEL 1 150" is
    // refused and nothing changes.
    if (field == &Axis::vel && v > axes_[i].vol[kParamMaxVel].number) {
      lastError_ = kParamOutOfRange;
      return;
    }
  }
  // A running move keeps its profile, because StartMove copied acc and the speed into a and vp;
  // new values act on the next move.
  for (auto [i, v] : p) axes_[i].*field = v;
}

void Device::cVEL(Cmd& c) { cSetAxisDouble(c, &Axis::vel, true); }
void Device::cACC(Cmd& c) { cSetAxisDouble(c, &Axis::acc, true); }

void Device::cHLT(Cmd& c) {
  std::vector<int> idx;
  if (!ResolveAxes(c.args, idx)) return;
  bool any = false;
  for (int i : idx) {
    any = any || axes_[i].moving;
    StopAxis(axes_[i], c.now);
  }
  // Unlike STP, HLT reports a stop error only if something was actually moving.
  if (any) lastError_ = kStoppedByCommand;
}

void Device::cSTP(Cmd& c) {
  if (!c.args.empty()) {
    lastError_ = kParamSyntax;
    return;
  }
  StopAll();
  lastError_ = kStoppedByCommand;
}

// which: 0 reference switch (position 0), -1 negative limit, +1 positive limit
void Device::cReference(Cmd& c, int which) {
  std::vector<int> idx;
  if (!ResolveAxes(c.args, idx)) return;
  // Every named axis must have servo on before any of them starts.
  for (int i : idx)
    if (!axes_[i].servo) {
      lastError_ = kServoOffOrUnreferenced;
      return;
    }
  for (int i : idx) {
    Axis& ax = axes_[i];
    const double to = which == 0 ? 0.0 : (which < 0 ? MinPos(ax) : MaxPos(ax));
    // The axis stays unreferenced until Update or StartMove sees the reference move end.
    ax.referenced = false;
    StartMove(ax, to, true, c.now);
  }
}

void Device::cFRF(Cmd& c) { cReference(c, 0); }
void Device::cFNL(Cmd& c) { cReference(c, -1); }
void Device::cFPL(Cmd& c) { cReference(c, 1); }

// ---- parameters ----

const ParamDef* Device::FindParam(uint32_t id) const {
  for (const ParamDef& d : kParams)
    if (d.id == id) return &d;
  return nullptr;
}

bool Device::ParseParamId(const std::string& s, uint32_t& id) {
  int64_t v;
  // Accepts whatever ParseInt accepts in 0..0xFFFFFFFF; a well-formed but unlisted id gives
  // kUnknownParameter instead of a syntax error.
  if (!ParseInt(s, v) || v < 0 || v > 0xFFFFFFFFll) {
    lastError_ = kParamSyntax;
    return false;
  }
  id = static_cast<uint32_t>(v);
  if (!FindParam(id)) {
    lastError_ = kUnknownParameter;
    return false;
  }
  return true;
}

std::string Device::FormatParam(const ParamDef& d, const ParamValue& v) const {
  switch (d.type) {
    case ParamType::Int:
      // Integer parameters are printed without decimals, which matches the truncation
      // ParseParamValue applies on input.
      return std::to_string(static_cast<long long>(v.number));
    case ParamType::Float:
      return FmtG(v.number);
    case ParamType::Char:
      return v.text;
  }
  return {};
}

bool Device::ParseParamValue(const ParamDef& d, const std::string& s, ParamValue& v) {
  // Character parameters accept any token, including numbers, as their text.
  if (d.type == ParamType::Char) {
    v.text = s;
    return true;
  }
  double x;
  int64_t n;
  if (ParseDouble(s, x)) {
    // Integer parameters are truncated toward zero, so "12.9" stores 12. Only the number changes;
    // v keeps the text it came with.
    v.number = d.type == ParamType::Int ? std::trunc(x) : x;
    return std::isfinite(x);
  }
  // Text that ParseDouble rejects gets one more try as an integer.
  if (ParseInt(s, n)) {
    v.number = static_cast<double>(n);
    return true;
  }
  lastError_ = kParamSyntax;
  return false;
}

namespace {
// A write staged during validation, so that cSPA changes nothing unless every triple is valid.
struct ParamWrite {
  int axis;
  const ParamDef* def;
  ParamValue value;
};
}  // namespace

// Access codes of the non-volatile memory commands.
bool Device::CheckPassword(const std::string& s) {
  static const char* const accepted[] = {"100", "347", "587"};
  if (s.empty()) {
    lastError_ = kParamSyntax;
    return false;
  }
  if (std::none_of(std::begin(accepted), std::end(accepted), [&](const char* p) { return s == p; })) {
    lastError_ = kPasswordInvalid;
    return false;
  }
  return true;
}

// "SPA <item> <id> <value> ..." and "SEP <password> <item> <id> <value> ..."
void Device::cSPA(Cmd& c) {
  // SEP writes only the non-volatile map and SPA only the volatile one.
  const bool sep = c.mnemonic == "SEP";
  size_t first = 0;
  if (sep) {
    if (!CheckPassword(c.args.empty() ? std::string() : c.args[0])) return;
    first = 1;
  }
  // CheckPassword fails on empty arguments, so for SEP first never exceeds the argument count.
  const size_t n = c.args.size() - first;
  if (n == 0 || n % 3 != 0) {
    lastError_ = kParamSyntax;
    return;
  }
  std::vector<ParamWrite> writes;
  for (size_t i = first; i < c.args.size(); i += 3) {
    const int ax = FindAxis(c.args[i]);
    if (ax < 0) {
      lastError_ = kInvalidAxis;
      return;
    }
    uint32_t id;
    if (!ParseParamId(c.args[i + 1], id)) return;
    const ParamDef* d = FindParam(id);
    // Writes need commandLevel_ of at least the parameter's level. CCL goes no higher than 1, so
    // level-2 parameters stay unwritable.
    if (d->level > commandLevel_) {
      lastError_ = kCommandLevelTooLow;
      return;
    }
    const auto after = settings_.refusedAfter.find(id);
    // Ids in settings_.refused are always rejected. A refusedAfter counter allows writes while it
    // is positive and is decremented per applied write, so a counter of 2 lets two writes through.
    if (settings_.refused.count(id) || (after != settings_.refusedAfter.end() && after->second <= 0)) {
      lastError_ = kParamOutOfRange;
      return;
    }
    // Starts from the current volatile value even for SEP, so a numeric write leaves the stored
    // text unchanged.
    ParamValue v = axes_[ax].vol[id];
    if (!ParseParamValue(*d, c.args[i + 2], v)) return;
    writes.push_back({ax, d, v});
  }
  for (const ParamWrite& w : writes) {
    if (auto after = settings_.refusedAfter.find(w.def->id); after != settings_.refusedAfter.end()) --after->second;
    Axis& ax = axes_[w.axis];
    (sep ? ax.nonvol : ax.vol)[w.def->id] = w.value;
  }
  InvalidateCache();
}

void Device::cSEP(Cmd& c) { cSPA(c); }

void Device::cParamQueryCommon(Cmd& c, bool nonVolatile) {
  std::vector<std::pair<int, uint32_t>> items;
  std::vector<std::string> idTexts;  // ids are answered as they were asked
  // With no arguments, answers every parameter of every axis, printing each id as 0x-prefixed hex.
  if (c.args.empty()) {
    for (size_t a = 0; a < axes_.size(); ++a)
      for (const ParamDef& d : kParams) {
        char buf[24];
        std::snprintf(buf, sizeof buf, "0x%X", d.id);
        items.emplace_back(static_cast<int>(a), d.id);
        idTexts.push_back(buf);
      }
  } else {
    if (!ParseItemIds(c.args, 0, items)) return;
    // Ids are echoed in the form asked: "SPA? 1 60" answers "1 60=..." rather than printing the id
    // in hex.
    for (size_t i = 1; i < c.args.size(); i += 2) idTexts.push_back(c.args[i]);
  }
  for (size_t k = 0; k < items.size(); ++k) {
    const Axis& ax = axes_[static_cast<size_t>(items[k].first)];
    const ParamDef* d = FindParam(items[k].second);
    const auto& values = nonVolatile ? ax.nonvol : ax.vol;
    c.lines.push_back(ax.name + " " + idTexts[k] + "=" + FormatParam(*d, values.at(d->id)));
  }
}

void Device::qSPA(Cmd& c) { cParamQueryCommon(c, false); }
void Device::qSEP(Cmd& c) { cParamQueryCommon(c, true); }

// "<item> <id>" pairs from args[first] on; sets the error and returns false on a bad pair.
bool Device::ParseItemIds(const std::vector<std::string>& args, size_t first,
                          std::vector<std::pair<int, uint32_t>>& out) {
  out.clear();
  // Callers make sure first is at most args.size(): cWPA checks the password on a non-empty list
  // first, and the others pass 0.
  if ((args.size() - first) % 2 != 0) {
    lastError_ = kParamSyntax;
    return false;
  }
  for (size_t i = first; i < args.size(); i += 2) {
    const int ax = FindAxis(args[i]);
    if (ax < 0) {
      lastError_ = kInvalidAxis;
      return false;
    }
    uint32_t id;
    if (!ParseParamId(args[i + 1], id)) return false;
    out.emplace_back(ax, id);
  }
  return true;
}

// Copies values between volatile and non-volatile memory: every value, or the pairs given.
void Device::CopyParams(const std::vector<std::string>& args, size_t first, bool toNonVolatile) {
  std::vector<std::pair<int, uint32_t>> items;
  if (args.size() == first) {
    // Without pairs, the whole map is copied, replacing every value of every axis at once.
    for (Axis& ax : axes_) (toNonVolatile ? ax.nonvol : ax.vol) = toNonVolatile ? ax.vol : ax.nonvol;
  } else {
    if (!ParseItemIds(args, first, items)) return;
    for (auto [i, id] : items) {
      Axis& ax = axes_[static_cast<size_t>(i)];
      (toNonVolatile ? ax.nonvol : ax.vol)[id] = (toNonVolatile ? ax.vol : ax.nonvol)[id];
    }
  }
  InvalidateCache();
}

// "WPA <password> [<item> <id> ...]": volatile values become the power-on values.
void Device::cWPA(Cmd& c) {
  if (CheckPassword(c.args.empty() ? std::string() : c.args[0])) CopyParams(c.args, 1, true);
}

// "RPA [<item> <id> ...]": volatile values from the power-on values.
void Device::cRPA(Cmd& c) { CopyParams(c.args, 0, false); }

void Device::cCCL(Cmd& c) {
  int64_t level;
  // A second argument is only used for level 1; "CCL 0 x" is accepted and the extra token ignored.
  if (c.args.empty() || c.args.size() > 2 || !ParseInt(c.args[0], level)) {
    lastError_ = kParamSyntax;
    return;
  }
  if (level < 0 || level > 1) {
    lastError_ = kParamOutOfRange;
    return;
  }
  // Level 1 needs the password from settings_.cclPassword; level 0 needs none.
  if (level == 1 && (c.args.size() < 2 || c.args[1] != settings_.cclPassword)) {
    lastError_ = kPasswordInvalid;
    return;
  }
  commandLevel_ = static_cast<int>(level);
}

void Device::qCCL(Cmd& c) { c.lines.push_back(std::to_string(commandLevel_)); }

void Device::qHPA(Cmd& c) {
  for (const ParamDef& d : kParams) {
    const char* type = d.type == ParamType::Int ? "INT" : d.type == ParamType::Float ? "FLOAT" : "CHAR";
    char buf[256];
    // Tab-separated fields: id, level, number of axes, type, group and name.
    std::snprintf(buf, sizeof buf, "0x%X=\t%d\t%zu\t%s\t%s\t%s", d.id, d.level, axes_.size(), type, d.group, d.name);
    c.lines.push_back(buf);
  }
}

void Device::qHPV(Cmd& c) {
  for (const Axis& ax : axes_)
    for (const ParamDef& d : kParams) {
      char id[24];
      std::snprintf(id, sizeof id, "0x%X", d.id);
      // Reports table defaults with the preset variant, not current values and without InitParams'
      // settings_.paramTexts overrides.
      ParamValue v{d.defNumber, d.id == kParamVariant ? variant_ : d.defText};
      c.lines.push_back(ax.name + " " + id + "=" + FormatParam(d, v));
    }
}

// ---- variables and macros ----

void Device::cVAR(Cmd& c) {
  if (c.args.empty() || c.args.size() > 2) {
    lastError_ = kParamSyntax;
    return;
  }
  // One argument deletes the variable; two set it. Values are stored as strings.
  if (c.args.size() == 1)
    vars_.erase(c.args[0]);
  else
    vars_[c.args[0]] = c.args[1];
}

void Device::qVAR(Cmd& c) {
  if (c.args.empty()) {
    for (auto& [k, v] : vars_) c.lines.push_back(k + "=" + v);
    return;
  }
  for (const std::string& k : c.args) {
    auto it = vars_.find(k);
    // Unknown names still get a line, with an empty value.
    c.lines.push_back(k + "=" + (it == vars_.end() ? std::string() : it->second));
  }
}

void Device::cMAC(Cmd& c) {
  if (c.args.empty()) {
    lastError_ = kParamSyntax;
    return;
  }
  const std::string sub = Upper(c.args[0]);
  if (sub == "BEG" && c.args.size() == 2) {
    // Emptying any older body of that name means BEG redefines it. From here on, Execute stores
    // lines until MAC END.
    recording_ = true;
    recordingMacro_ = c.args[1];
    macros_[recordingMacro_].clear();
  } else if (sub == "END" && c.args.size() == 1) {
    // not recording: nothing to end
  } else if (sub == "DEL" && c.args.size() == 2) {
    if (macros_.erase(c.args[1]) == 0) lastError_ = kParamOutOfRange;
  } else if ((sub == "START" || sub == "NSTART") && c.args.size() >= 2) {
    size_t nameAt = 1;
    int64_t times = 1;
    if (sub == "NSTART") {
      if (c.args.size() < 3 || !ParseInt(c.args[2], times) || times < 1) {
        lastError_ = kParamSyntax;
        return;
      }
      nameAt = 1;
    }
    auto it = macros_.find(c.args[nameAt]);
    if (it == macros_.end()) {
      lastError_ = kParamOutOfRange;
      return;
    }
    // Each nested START raises macroDepth_, so a macro that starts itself stops after ten levels
    // with an error.
    if (macroDepth_ >= 10) {
      lastError_ = kTooManyNestedMacros;
      return;
    }
    // The body is copied so the loop stays valid if a line of the macro deletes or redefines
    // macros.
    const std::vector<std::string> body = it->second;
    ++macroDepth_;
    // Replies of the macro's lines are discarded; their errors still land in lastError_.
    for (int64_t k = 0; k < times; ++k)
      for (const std::string& l : body) Execute(l);
    --macroDepth_;
    // a macro counts as running for a moment, and as long as the motion it started
    macroEnd_ = Clock::now() + std::chrono::milliseconds(settings_.instant ? 0 : 50);
  } else {
    lastError_ = kParamSyntax;
  }
}

void Device::qMAC(Cmd& c) {
  if (c.args.empty()) {
    for (auto& [name, body] : macros_) c.lines.push_back(name);
    return;
  }
  auto it = macros_.find(c.args[0]);
  if (c.args.size() != 1 || it == macros_.end()) {
    lastError_ = kParamOutOfRange;
    return;
  }
  // The answer is the stored body of one macro, exactly as recorded; without arguments only the
  // names are listed.
  c.lines = it->second;
}

// Only flags the reply; the caller of Execute acts on Reply.reboot.
void Device::cRBT(Cmd& c) { c.reboot = true; }

// ---- interface settings ----

void Device::qIFC(Cmd& c) {
  const std::vector<std::string> all = {"RSBAUD", "IPADR", "IPMASK", "IPSTART"};
  const std::vector<std::string> asked = c.args.empty() ? all : c.args;
  for (const std::string& k : asked) {
    const std::string u = Upper(k);
    // Keys are matched in any case but echoed as asked.
    if (u == "RSBAUD")
      c.lines.push_back(k + "=" + std::to_string(settings_.baudRate));
    else if (u == "IPADR")
      c.lines.push_back(k + "=127.0.0.1:50000");
    else if (u == "IPMASK")
      c.lines.push_back(k + "=255.0.0.0");
    else if (u == "IPSTART")
      c.lines.push_back(k + "=0");
    else {
      // One unknown key discards every line already built, so the query answers nothing.
      lastError_ = kParamSyntax;
      c.lines.clear();
      return;
    }
  }
}

void Device::cIFC(Cmd& c) {
  if (c.args.size() != 2 || Upper(c.args[0]) != "RSBAUD") {
    lastError_ = kParamSyntax;
    return;
  }
  int64_t b;
  // Only RSBAUD can be set here, to a value in 300..1000000; an out-of-range value gives
  // kParamOutOfRange, where BDR reports kParamSyntax.
  if (!ParseInt(c.args[1], b) || b < 300 || b > 1000000) {
    lastError_ = kParamOutOfRange;
    return;
  }
  settings_.baudRate = static_cast<int>(b);
}

void Device::qBDR(Cmd& c) { c.lines.push_back("BDR " + std::to_string(settings_.baudRate)); }

void Device::cBDR(Cmd& c) {
  int64_t b;
  if (c.args.size() != 1 || !ParseInt(c.args[0], b) || b < 300 || b > 1000000) {
    lastError_ = kParamSyntax;
    return;
  }
  settings_.baudRate = static_cast<int>(b);
}

void Device::qREG(Cmd& c) {
  if (!settings_.regEnabled) {
    lastError_ = kUnknownCommand;
    return;
  }
  char buf[32];
  // One bit per device number, wrapping every 32: device 1 gives 0x1, 3 gives 0x4 and 33 gives 0x1
  // again; numbers of 0 or less also give 0x1.
  std::snprintf(buf, sizeof buf, "0x%X", 1u << (number_ > 0 ? (number_ - 1) % 32 : 0));
  c.lines.push_back(buf);
}

}  // namespace kelsim
