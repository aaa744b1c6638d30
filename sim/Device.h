// One simulated controller: axes with timed motion, the error state, parameters, macros,
// variables and the data recorder, driven by a table of command handlers.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kelsim {

using Clock = std::chrono::steady_clock;

enum Error : int {
  kNoError = 0,
  kParamSyntax = 1,
  kUnknownCommand = 2,
  kCommandTooLong = 3,
  kServoOffOrUnreferenced = 5,
  kPositionOutOfLimits = 7,
  kStoppedByCommand = 10,
  kInvalidAxis = 15,
  kParamOutOfRange = 17,
  kUnknownParameter = 54,
  kPasswordInvalid = 56,
  kCommandLevelTooLow = 60,
  kTooManyNestedMacros = 1000,
};

enum class ParamType { Int, Float, Char };

struct ParamDef {
  uint32_t id;
  ParamType type;
  int level;  // command level needed to change it
  const char* group;
  const char* name;
  double defNumber;
  const char* defText;
};

struct ParamValue {
  double number = 0;
  std::string text;
};

// Settings shared by every device of the process (changed by options and control commands).
struct SimSettings {
  int drrLength = 1024;       // values per data-recorder / wave table
  int rbtDelayMs = 1000;      // how long a reboot keeps the simulator away
  bool regEnabled = true;     // daisy-chain devices know "REG?"
  std::string cclPassword = "QTRLEVEL";
  std::set<std::string> without;  // commands this controller does not know
  std::set<uint32_t> refused;     // parameter ids that SPA/SEP refuse (error 17)
  std::map<uint32_t, int> refusedAfter;  // parameter id -> writes SPA/SEP still accept, then refuse
  std::map<uint32_t, std::string> paramTexts;  // power-on text of CHAR parameters (may hold blanks)
  int recordTables = 8;
  int baudRate = 115200;
  bool instant = false;       // moves and macros complete at once (fast test suites)
};

struct Preset {
  const char* name;
  const char* model;     // second field of the identification
  const char* firmware;  // last field
  const char* axes;      // blank-separated identifiers, or a count ("6")
  const char* variant;   // value of parameter 0x0D000700
};

const std::vector<Preset>& Presets();
const Preset* FindPreset(const std::string& name);

// Result of one command: the answer text as sent (empty = no answer) and side effects the
// transport has to carry out.
struct Reply {
  std::shared_ptr<const std::string> text;
  bool reboot = false;
  bool empty() const { return !text || text->empty(); }
};

struct Axis {
  std::string name;
  bool servo = true;
  bool referenced = true;
  double pos = 0;
  double target = 0;
  double vel = 10;
  double acc = 200;
  // current or last motion profile (trapezoid), kept for the data recorder
  bool moving = false;
  bool referencing = false;
  double from = 0, to = 0, ta = 0, tc = 0, total = 0, vp = 0, a = 0;
  Clock::time_point t0{};
  uint64_t moveCount = 0;
  double reportedPos = 0;  // position at the last 0x06 query
  std::map<uint32_t, ParamValue> vol, nonvol;

  double ProfileAt(double t) const;  // position t seconds after the start of the last motion
};

class Device {
public:
  Device(int number, SimSettings& settings);

  int Number() const { return number_; }
  int LastError() const { return lastError_; }
  void SetError(int e) { lastError_ = e; }

  // One command line (without terminator and daisy-chain prefix).
  Reply Execute(const std::string& line);
  // One single-character command (0x04 ... 0x18).
  Reply ExecuteChar(unsigned char c);

  void ApplyPreset(const Preset& p);
  void SetIdn(const std::string& idn) { idn_ = idn; }
  // A silent device answers nothing and does nothing, as one switched off on the chain; with
  // a command given, only lines that begin with it go unanswered.
  void SetSilent(bool silent, const std::string& only = std::string()) {
    silent_ = silent;
    silentOnly_ = only;
  }
  bool Silent(const std::string& line = std::string()) const {
    return silent_ && (silentOnly_.empty() || line.rfind(silentOnly_, 0) == 0);
  }
  const std::string& Idn() const { return idn_; }
  void SetAxes(const std::vector<std::string>& names);
  // Sets the axes' state now and as their power-on state (what a reboot returns to).
  void SetAxisState(bool servo, bool referenced);
  std::vector<std::string> AxisNames() const;
  // What a power cycle keeps: non-volatile parameters; everything else starts over.
  void Reboot();
  // Forget cached array answers (after a settings change).
  void InvalidateCache() { arrayCache_.clear(); }

  // One parsed command and what its handler produces.
  struct Cmd {
    std::string mnemonic;
    std::vector<std::string> args;
    std::vector<std::string> lines;          // answer lines
    std::shared_ptr<const std::string> big;  // prebuilt answer (arrays)
    bool reboot = false;
    Clock::time_point now;
  };
  using Handler = void (Device::*)(Cmd&);
  struct CommandRow {
    const char* mnemonic;
    Handler handler;
    const char* help;
  };
  static const std::vector<CommandRow>& CommandTable();

private:
  void Update(Clock::time_point now);
  void StartMove(Axis& ax, double to, bool referencing, Clock::time_point now);
  void StopAxis(Axis& ax, Clock::time_point now);
  bool StopAll();
  bool ResolveAxes(const std::vector<std::string>& args, std::vector<int>& idx);
  bool ResolvePairs(const std::vector<std::string>& args, std::vector<std::pair<int, double>>& out);
  int FindAxis(const std::string& name) const;
  const ParamDef* FindParam(uint32_t id) const;
  bool ParseParamId(const std::string& s, uint32_t& id);
  bool CheckPassword(const std::string& s);
  bool ParseItemIds(const std::vector<std::string>& args, size_t first, std::vector<std::pair<int, uint32_t>>& out);
  void CopyParams(const std::vector<std::string>& args, size_t first, bool toNonVolatile);
  std::string FormatParam(const ParamDef& d, const ParamValue& v) const;
  bool ParseParamValue(const ParamDef& d, const std::string& s, ParamValue& v);
  double MinPos(const Axis& ax) const;
  double MaxPos(const Axis& ax) const;
  void InitParams(Axis& ax);
  std::shared_ptr<const std::string> ArrayAnswer(const std::string& mnemonic, int kind,
                                                 const std::vector<std::string>& args);

  // command handlers
  void cIDN(Cmd&);
  void cERR(Cmd&);
  void cHLP(Cmd&);
  void cVER(Cmd&);
  void qSAI(Cmd&);
  void cSAI(Cmd&);
  void qPOS(Cmd&);
  void cMOV(Cmd&);
  void cMVR(Cmd&);
  void cPOS(Cmd&);
  void cSVO(Cmd&);
  void qSVO(Cmd&);
  void qCST(Cmd&);
  void qONT(Cmd&);
  void qMOV(Cmd&);
  void cVEL(Cmd&);
  void qVEL(Cmd&);
  void cACC(Cmd&);
  void qACC(Cmd&);
  void cHLT(Cmd&);
  void cSTP(Cmd&);
  void cFRF(Cmd&);
  void cFNL(Cmd&);
  void cFPL(Cmd&);
  void qFRF(Cmd&);
  void qTMN(Cmd&);
  void qTMX(Cmd&);
  void qLIM(Cmd&);
  void qTRS(Cmd&);
  void qTIO(Cmd&);
  void cSPA(Cmd&);
  void qSPA(Cmd&);
  void cSEP(Cmd&);
  void qSEP(Cmd&);
  void cWPA(Cmd&);
  void cRPA(Cmd&);
  void cCCL(Cmd&);
  void qCCL(Cmd&);
  void qHPA(Cmd&);
  void qHPV(Cmd&);
  void cVAR(Cmd&);
  void qVAR(Cmd&);
  void cMAC(Cmd&);
  void qMAC(Cmd&);
  void cRBT(Cmd&);
  void cDRC(Cmd&);
  void qDRC(Cmd&);
  void cDRT(Cmd&);
  void qDRT(Cmd&);
  void cRTR(Cmd&);
  void qRTR(Cmd&);
  void qDRL(Cmd&);
  void qDRR(Cmd&);
  void qGWD(Cmd&);
  void qDDL(Cmd&);
  void qTWS(Cmd&);
  void qIFC(Cmd&);
  void cIFC(Cmd&);
  void qBDR(Cmd&);
  void cBDR(Cmd&);
  void qREG(Cmd&);
  void qSSN(Cmd&);
  void cParamQueryCommon(Cmd&, bool nonVolatile);
  void cSetAxisDouble(Cmd&, double Axis::*field, bool positive);
  void qAxisValue(Cmd&, double (*get)(const Device&, const Axis&));
  void cReference(Cmd&, int which);

  int number_;
  SimSettings& settings_;
  std::string idn_;
  bool silent_ = false;
  std::string silentOnly_;
  std::string variant_ = "000";
  std::vector<Axis> axes_;
  int lastError_ = 0;
  int commandLevel_ = 0;
  std::map<std::string, std::string> vars_;
  bool powerOnServo_ = true;
  bool powerOnReferenced_ = true;
  std::map<std::string, std::vector<std::string>> macros_;
  std::string recordingMacro_;
  bool recording_ = false;
  int macroDepth_ = 0;
  Clock::time_point macroEnd_{};
  struct Table {
    int source = 1;
    int option = 2;
    int trigger = 0;
    int triggerValue = 0;
  };
  std::vector<Table> tables_;
  int recordRate_ = 1;
  std::map<std::string, std::shared_ptr<const std::string>> arrayCache_;
};

}  // namespace kelsim
