// kelsim: a KEL2 controller simulator for tests, benchmarks and development without hardware.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Server.h"
#include "SimUtil.h"

namespace {

// The options, in the order of --help and of the manual page (kelsim --man-options prints the
// manual page's OPTIONS section from this table, so the two cannot drift apart). A help text's
// further lines continue the description; the parser accepts nothing that is not here.
struct OptionSpec {
  // The exact argument text that FindOption compares against, dashes included; the argument must
  // match it whole, so a form such as "--port=5" is an unknown option.
  const char* name;
  // Printed after the name in --help and set in italics in the manual page; it also tells the
  // reader how many arguments follow, as "ID N" and "ID TEXT" do.
  const char* value;  // nullptr: a switch without a value
  // Lines are separated by '\n': PrintHelp indents each further line by 22 columns, while
  // PrintManOptions turns every '\n' into a blank and lets troff fill the paragraph.
  const char* help;
};

// One heading with its options; it becomes a "Title:" block in --help and a .SS subsection in the
// manual page.
struct OptionSection {
  const char* title;
  std::vector<OptionSpec> options;
};

// Built once, on the first call, as a function-local static and then shared by FindOption,
// PrintHelp and PrintManOptions. An entry added here without a matching branch in main is accepted
// by FindOption and then rejected with "listed but not handled".
const std::vector<OptionSection>& OptionTable() {
  static const std::vector<OptionSection> table = {
      {"Transports",
       {{"--port", "N", "TCP port of the command server (default 50000; 0 picks a free port)"},
        {"--bind", "ADDR", "IPv4 address to listen on (default 127.0.0.1; 0.0.0.0 for all)"},
        {"--control-port", "N", "TCP port of the control channel (0 picks a free port; default off)"},
        {"--pty", nullptr, "also serve one serial link through a pseudo-terminal"},
        {"--baud", "N", "baud rate reported by \"IFC? RSBAUD\" and \"BDR?\" (default 115200)"},
        {"--pty-only-baud", "N",
         "the pty answers only while its client has set the line to N baud;\n"
         "at other rates what arrives is dropped, as garbage would be"},
        {"--pty-follows-baud", nullptr,
         "with --pty-only-baud: the served rate follows the devices' rate setting\n"
         "(\"IFC RSBAUD\", \"BDR\"), as a line switched by a command does"},
        {"--chain", "N",
         "N daisy-chain devices behind every link (\"<target> <sender> <cmd>\" in,\n"
         "\"0 <device> <answer>\" out); without it one controller, no addressing"},
        {"--no-reg", nullptr, "daisy-chain devices do not know \"REG?\" (fallback scan)"},
        {"--udp-port", "N",
         "answer discovery requests \"QX\" on this UDP port (50000 as a real\n"
         "controller; 0 picks a free port; default off)"},
        {"--echo", nullptr, "line-echo server with the same I/O model (benchmark baseline)"},
        {"--replay", "TRACE",
         "answer each command with the answer the KEL channel of a library trace\n"
         "(EnableLogKEL=1: MSG_SEND / MSG_REC lines) recorded for it, in order; the\n"
         "first command that departs from the recording is reported on stderr (and\n"
         "by REPLAY?), after it nothing is answered. RESET starts the recording anew"}}},
      {"Model",
       {{"--preset", "NAME", "identification and axes of a model (see --list-presets; default generic)"},
        {"--idn", "TEXT", "\"*IDN?\" answer (overrides the preset's)"},
        {"--axes", "N", "N axes named 1..N (up to 1024)"},
        {"--axis-names", "A,B,C", "axis identifiers"},
        {"--instant", nullptr,
         "moves, referencing and macros complete at once (fast test suites);\n"
         "the default is real time"},
        {"--cold", nullptr, "axes start with servo off and unreferenced (MOV then gives error 5)"},
        {"--drr-length", "N", "values per data-recorder / wave table (default 1024, up to 100000000)"},
        {"--rbt-delay", "MS", "after \"RBT\" the simulator is away this long (default 1000)"},
        {"--ccl-password", "W", "access word of \"CCL 1\" (default QTRLEVEL)"},
        {"--without", "CMD", "repeatable; the controller does not know CMD (\"SVO?\", ...)"},
        {"--refuse-param", "ID", "repeatable; SPA/SEP of parameter ID (\"0x3C\") fail with error 17"},
        {"--refuse-param-after", "ID N", "SPA/SEP of parameter ID are accepted N times, then fail with\nerror 17"},
        {"--param-text", "ID TEXT",
         "repeatable; power-on text of CHAR parameter ID, blanks allowed (as\nthe controller's own tools may store it)"}}},
      {"Faults (all connections; change at run time through the control channel)",
       {{"--fault", "\"KIND [N]\"", "repeatable; kinds as for the control command FAULT below"},
        {"--refuse", nullptr, "refuse TCP connections until \"REFUSE OFF\""}}},
      {"Information",
       {{"--list-presets", nullptr, "print the presets and exit"},
        {"--version", nullptr, "print kelsim's version and exit"},
        {"--man-options", nullptr, "print the OPTIONS section of the manual page (troff) and exit"},
        {"--help", nullptr, "this text (also -h)"}}},
  };
  return table;
}

// Linear search over all sections; the pointer returned points into the static table and stays
// valid for the life of the program. Because main rejects any name this returns nullptr for, only
// options in the table can reach the parser branches.
const OptionSpec* FindOption(const std::string& name) {
  for (const OptionSection& section : OptionTable())
    for (const OptionSpec& o : section.options)
      if (name == o.name) return &o;
  return nullptr;
}

// Printed before the option table; the manual page output does not include it.
const char kHelpHead[] =
    "Usage: kelsim [options]\n"
    "Simulates KEL2 motion controllers on TCP, a pseudo-terminal and UDP discovery.\n"
    "\n"
    "Startup lines on stdout (flushed): \"PORT <n>\", then \"CONTROL <n>\", \"PTY <path>\", \"UDP <n>\"\n"
    "when enabled, and \"READY\" last.\n";

// Printed after the option table by PrintHelp only; it documents the control commands and is not
// produced from a table, so it must be edited by hand when those commands change.
const char kControlHelp[] =
    "\n"
    "Control channel: one command per line; the reply is \"OK <n>\" followed by n data lines, or\n"
    "\"ERROR <text>\". The same commands work in-band on any command connection as a line\n"
    "\"#SIM <command>\" (the reply then comes as a multi-line answer). DEV=n selects one\n"
    "daisy-chain device (default: all). Connections are numbered from 1 in order of arrival.\n"
    "  IDN [DEV=n] <text>          set the \"*IDN?\" answer        IDN? [DEV=n]\n"
    "  PRESET [DEV=n] <name>       apply a preset                 PRESETS?\n"
    "  AXES [DEV=n] <count>|<names...>                            AXES? [DEV=n]\n"
    "  AXISSTATE [DEV=n] <servo 0|1> <referenced 0|1>\n"
    "  SILENT [DEV=n] ON|OFF [CMD]  a device that answers nothing (as one switched off on the\n"
    "                              chain); with CMD only lines beginning with CMD\n"
    "  ERROR [DEV=n] <code>        set the controller error       ERROR? [DEV=n]\n"
    "  FAULT <conn|*|SELF> <kind> [n]   * = all current and future connections; kinds:\n"
    "      DELAY ms     answer late            SILENT      never answer\n"
    "      LATE ms      the next answer only comes ms late (once)\n"
    "      CLOSEAFTER n close after n more answer bytes   CLOSEMID  close inside the next answer\n"
    "      GARBAGE      junk text instead of answers      NUL       4 NUL bytes before answers\n"
    "      LONGLINE     a 3000-character line instead of answers\n"
    "      ENDLESS [ms] last line ends with a blank (answer never ends); with ms, a further\n"
    "                   continuation line follows every ms until the next command\n"
    "      WRONGKEYS    keys get an \"X\" in front      BADNUMBERS  values become \"1,5\"\n"
    "      HOLD         every answer waits until a RELEASE lets it go\n"
    "      NONE         remove every fault\n"
    "  FAULTS? [conn]              active faults\n"
    "  REFUSE ON|OFF               refuse new TCP connections\n"
    "  RECV? <conn|*>              command lines received (non-printables as \\xHH, \\ as \\\\;\n"
    "                              with * each line starts with the connection number)\n"
    "  TAKE? <conn|*>              as RECV?, and forget them in the same step\n"
    "  CLEAR [conn|*]              forget received lines\n"
    "  RELEASE [conn|*]            held answers (HOLD) go out now\n"
    "  HELD? [conn|*]              \"<held now> <released answers sent>\"; a released answer\n"
    "                              counts once the client's kernel has taken all of it (TCP)\n"
    "  CONNS?                      \"<n> <tcp|pty> <peer> <open|closed>\" per connection\n"
    "  LINERATES?                  baud rates the pty client has sent at, in order (each change\n"
    "                              once, also across replies), forgotten with the reply\n"
    "  DROP <conn|*>               close connections now\n"
    "  REG ON|OFF                  daisy-chain \"REG?\" known or not\n"
    "  RBTDELAY <ms>   DRRLEN <n>   REBOOT (power cycle now)   PORT?   HELP\n"
    "  REPLAY?                     \"<served> <recorded>\", then the departure if there was one\n"
    "  MODE INSTANT|REALTIME       moves complete at once / take their time    MODE?\n"
    "  RESET                       back to the power-on state of this run (devices, non-volatile\n"
    "                              memory, settings, faults as the options set them; received lines\n"
    "                              forgotten); open connections stay open\n";

// Writes the head, one block per section with its options in table order, and then the control
// channel text.
void PrintHelp() {
  std::fputs(kHelpHead, stdout);
  for (const OptionSection& section : OptionTable()) {
    std::printf("\n%s:\n", section.title);
    for (const OptionSpec& o : section.options) {
      std::string head = std::string("  ") + o.name + (o.value ? std::string(" ") + o.value : "");
      // Pads the head to 22 columns so the help text lines up; for example "  --port N" is 10
      // characters and gets 12 blanks. A head of 22 characters or more, such as "
      // --refuse-param-after ID N", gets two blanks instead and its first line starts further
      // right.
      if (head.size() < 22) head.resize(22, ' ');
      else head += "  ";
      std::string text = o.help;
      // Inserts 22 blanks after each newline so that continuation lines start in the same column
      // as the first line. The next search starts just past the newline, so it scans over the
      // inserted blanks and never finds the same newline twice.
      for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
        text.insert(at + 1, 22, ' ');
      std::printf("%s%s\n", head.c_str(), text.c_str());
    }
  }
  std::fputs(kControlHelp, stdout);
}

// Text for troff: backslashes and minus signs escaped, no line taken for a request.
std::string Troff(const std::string& text) {
  // lineStart is true before the first character and again after each newline, which are the only
  // places troff reads a control character.
  std::string out;
  bool lineStart = true;
  for (char ch : text) {
    // A '.' or '\'' at the start of a line would be taken as a troff request; the zero-width "\&"
    // in front of it keeps it text.
    if (lineStart && (ch == '.' || ch == '\'')) out += "\\&";
    // The backslash is troff's escape character, so it is printed as \e. '-' becomes \- so that it
    // prints as a minus sign in option names. '"' becomes \(dq so that it cannot end the quoted
    // .BI argument.
    if (ch == '\\') out += "\\e";
    else if (ch == '-') out += "\\-";
    else if (ch == '"') out += "\\(dq";
    else out += ch;
    lineStart = ch == '\n';
  }
  return out;
}

// Writes one .TP tagged paragraph per option. With a value, .BI sets the name in bold and the
// value in italics; for example --port becomes ".BI \-\-port \" N\"". The value is quoted with a
// leading blank so that a blank separates the two.
void PrintManOptions() {
  for (const OptionSection& section : OptionTable()) {
    std::printf(".SS %s\n", Troff(section.title).c_str());
    for (const OptionSpec& o : section.options) {
      std::printf(".TP\n");
      if (o.value) std::printf(".BI %s \" %s\"\n", Troff(o.name).c_str(), Troff(o.value).c_str());
      else std::printf(".B %s\n", Troff(o.name).c_str());
      std::string help = o.help;
      for (char& ch : help)
        if (ch == '\n') ch = ' ';
      std::printf("%s\n", Troff(help).c_str());
    }
  }
}


// True when argv has an element after the option at index i; otherwise it reports the option and
// the caller exits with 2.
bool NeedValue(int i, int argc, const char* opt) {
  if (i + 1 < argc) return true;
  std::fprintf(stderr, "kelsim: %s needs a value\n", opt);
  return false;
}

// ParseInt accepts a sign and decimal or "0x" hex, with lo and hi inclusive; for example "0x1F"
// for --port gives 31, and "70000" is rejected by the 65535 bound.
bool ToInt(const char* s, int lo, int hi, int& out) {
  int64_t v;
  if (!kelsim::ParseInt(s, v) || v < lo || v > hi) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

// Arguments are read left to right, and a later option overwrites the value of an earlier one. The
// informational options exit with 0 as soon as they are reached, but an invalid argument before
// them has already exited with 2.
int main(int argc, char** argv) {
  kelsim::Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Captures i by reference: ++i moves onto the value, and the loop's own ++i then steps past
    // it. The error message uses a, because argv[i] is the value at that point.
    auto intOpt = [&](int lo, int hi, int& out) {
      if (!NeedValue(i, argc, argv[i])) return false;
      if (!ToInt(argv[++i], lo, hi, out)) {
        std::fprintf(stderr, "kelsim: bad value for %s: %s\n", a.c_str(), argv[i]);
        return false;
      }
      return true;
    };
    // Any following argument is taken as the value, including an empty one or one that starts with
    // dashes.
    auto strOpt = [&](std::string& out) {
      if (!NeedValue(i, argc, argv[i])) return false;
      out = argv[++i];
      return true;
    };
    // "-h" is not in the table, so it is looked up as "--help".
    const OptionSpec* option = FindOption(a == "-h" ? "--help" : a);
    if (!option) {
      std::fprintf(stderr, "kelsim: unknown option %s (see --help)\n", a.c_str());
      return 2;
    }
    // a parameter id, decimal or "0x..."
    auto paramOpt = [&](uint32_t& out) {
      std::string id;
      if (!strOpt(id) || id.empty()) return false;
      char* end = nullptr;
      out = static_cast<uint32_t>(std::strtoul(id.c_str(), &end, 0));
      return *end == '\0';
    };
    bool ok = true;
    if (a == "--help" || a == "-h") {
      PrintHelp();
      return 0;
    } else if (a == "--version") {
      std::printf("kelsim %s\n", KELSIM_VERSION);
      return 0;
    } else if (a == "--man-options") {
      PrintManOptions();
      return 0;
    } else if (a == "--list-presets") {
      for (const kelsim::Preset& p : kelsim::Presets())
        std::printf("%-10s %s, firmware %s, axes %s\n", p.name, p.model, p.firmware, p.axes);
      return 0;
    } else if (a == "--port") {
      ok = intOpt(0, 65535, o.port);
    } else if (a == "--control-port") {
      ok = intOpt(0, 65535, o.controlPort);
    } else if (a == "--udp-port") {
      ok = intOpt(0, 65535, o.udpPort);
    } else if (a == "--bind") {
      ok = strOpt(o.bind);
    } else if (a == "--pty") {
      o.pty = true;
    } else if (a == "--pty-only-baud") {
      ok = intOpt(50, 4000000, o.ptyOnlyBaud);
    } else if (a == "--pty-follows-baud") {
      o.ptyFollowsBaud = true;
    } else if (a == "--baud") {
      ok = intOpt(300, 1000000, o.settings.baudRate);
    } else if (a == "--chain") {
      ok = intOpt(1, 254, o.chain);
    } else if (a == "--no-reg") {
      o.settings.regEnabled = false;
    } else if (a == "--replay") {
      ok = strOpt(o.replay);
    } else if (a == "--echo") {
      o.echo = true;
    } else if (a == "--preset") {
      ok = strOpt(o.preset);
      if (ok && !kelsim::FindPreset(o.preset)) {
        std::fprintf(stderr, "kelsim: unknown preset %s (see --list-presets)\n", o.preset.c_str());
        ok = false;
      }
    } else if (a == "--idn") {
      ok = strOpt(o.idn);
    } else if (a == "--axes") {
      // Clearing makes --axes replace any earlier --axes or --axis-names. When the count is
      // invalid, ok is false and main exits before the empty list is used.
      int n = 0;
      ok = intOpt(1, 1024, n);
      o.axisNames.clear();
      for (int k = 1; k <= n; ++k) o.axisNames.push_back(std::to_string(k));
    } else if (a == "--axis-names") {
      std::string s;
      ok = strOpt(s);
      // Commas become blanks so that Tokens can split the text; blanks are separators too, and
      // empty names are dropped, so "A,,B" gives A and B.
      for (char& ch : s)
        if (ch == ',') ch = ' ';
      o.axisNames = kelsim::Tokens(s);
      if (ok && (o.axisNames.empty() || o.axisNames.size() > 1024)) {
        std::fprintf(stderr, "kelsim: --axis-names needs 1 to 1024 names\n");
        ok = false;
      }
    } else if (a == "--instant") {
      o.settings.instant = true;
    } else if (a == "--cold") {
      o.cold = true;
    } else if (a == "--drr-length") {
      ok = intOpt(1, 100000000, o.settings.drrLength);
    } else if (a == "--rbt-delay") {
      ok = intOpt(0, 600000, o.settings.rbtDelayMs);
    } else if (a == "--ccl-password") {
      ok = strOpt(o.settings.cclPassword);
    } else if (a == "--without") {
      std::string cmd;
      ok = strOpt(cmd);
      // Inserted before ok is checked; if the value is missing, main returns 2 on the next line,
      // so the empty name is never used.
      o.settings.without.insert(cmd);
    } else if (a == "--refuse-param") {
      uint32_t id = 0;
      ok = paramOpt(id);
      o.settings.refused.insert(id);
    } else if (a == "--refuse-param-after") {
      uint32_t id = 0;
      int count = 0;
      // The count is read only after the id parses. Because the map is assigned, a later
      // --refuse-param-after for the same id replaces the earlier count; --param-text below
      // behaves the same way.
      ok = paramOpt(id) && intOpt(0, 1000000, count);
      o.settings.refusedAfter[id] = count;
    } else if (a == "--param-text") {
      uint32_t id = 0;
      std::string text;
      ok = paramOpt(id) && strOpt(text);
      o.settings.paramTexts[id] = text;
    } else if (a == "--fault") {
      std::string f;
      ok = strOpt(f);
      // Stored as text in the order given; they are not checked here.
      o.faults.push_back(f);
    } else if (a == "--refuse") {
      o.refuse = true;
    } else {
      // Reached only by a table entry that has no branch above.
      std::fprintf(stderr, "kelsim: option %s is listed but not handled\n", a.c_str());
      ok = false;
    }
    // Every usage error leads to exit status 2, after its message has been printed to stderr.
    if (!ok) return 2;
  }
  // Built only once every argument has been accepted; Run's result becomes the exit status.
  kelsim::Simulator sim(o);
  return sim.Run();
}
