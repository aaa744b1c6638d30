// kelsim: a KEL2 controller simulator for tests, benchmarks and development without hardware.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Server.h"
#include "SimUtil.h"

namespace {

const char kHelp[] =
    "Usage: kelsim [options]\n"
    "Simulates KEL2 motion controllers on TCP, a pseudo-terminal and UDP discovery.\n"
    "\n"
    "Startup lines on stdout (flushed): \"PORT <n>\", then \"CONTROL <n>\", \"PTY <path>\", \"UDP <n>\"\n"
    "when enabled, and \"READY\" last.\n"
    "\n"
    "Transports:\n"
    "  --port N            TCP port of the command server (default 50000; 0 picks a free port)\n"
    "  --bind ADDR         IPv4 address to listen on (default 127.0.0.1; 0.0.0.0 for all)\n"
    "  --control-port N    TCP port of the control channel (0 picks a free port; default off)\n"
    "  --pty               also serve one serial link through a pseudo-terminal\n"
    "  --baud N            baud rate reported by \"IFC? RSBAUD\" and \"BDR?\" (default 115200)\n"
    "  --pty-only-baud N   the pty answers only while its client has set the line to N baud;\n"
    "                      at other rates what arrives is dropped, as garbage would be\n"
    "  --pty-follows-baud  with --pty-only-baud: the served rate follows the devices' rate setting\n"
    "                      (\"IFC RSBAUD\", \"BDR\"), as a line switched by a command does\n"
    "  --chain N           N daisy-chain devices behind every link (\"<target> <sender> <cmd>\" in,\n"
    "                      \"0 <device> <answer>\" out); without it one controller, no addressing\n"
    "  --no-reg            daisy-chain devices do not know \"REG?\" (fallback scan)\n"
    "  --udp-port N        answer discovery requests \"QX\" on this UDP port (50000 as a real\n"
    "                      controller; 0 picks a free port; default off)\n"
    "  --echo              line-echo server with the same I/O model (benchmark baseline)\n"
    "  --replay TRACE      answer each command with the answer the KEL channel of a library trace\n"
    "                      (EnableLogKEL=1: MSG_SEND / MSG_REC lines) recorded for it, in order; the\n"
    "                      first command that departs from the recording is reported on stderr (and\n"
    "                      by REPLAY?), after it nothing is answered. RESET starts the recording anew\n"
    "\n"
    "Model:\n"
    "  --preset NAME       identification and axes of a model (see --list-presets; default generic)\n"
    "  --idn TEXT          \"*IDN?\" answer (overrides the preset's)\n"
    "  --axes N            N axes named 1..N (up to 1024)\n"
    "  --axis-names A,B,C  axis identifiers\n"
    "  --instant           moves, referencing and macros complete at once (fast test suites);\n"
    "                      the default is real time\n"
    "  --cold              axes start with servo off and unreferenced (MOV then gives error 5)\n"
    "  --drr-length N      values per data-recorder / wave table (default 1024, up to 100000000)\n"
    "  --rbt-delay MS      after \"RBT\" the simulator is away this long (default 1000)\n"
    "  --ccl-password W    access word of \"CCL 1\" (default QTRLEVEL)\n"
    "  --without CMD       repeatable; the controller does not know CMD (\"SVO?\", ...)\n"
    "  --refuse-param ID   repeatable; SPA/SEP of parameter ID (\"0x3C\") fail with error 17\n"
    "  --refuse-param-after ID N  SPA/SEP of parameter ID are accepted N times, then fail with\n"
    "                      error 17\n"
    "  --param-text ID TEXT  repeatable; power-on text of CHAR parameter ID, blanks allowed (as\n"
    "                      the controller's own tools may store it)\n"
    "\n"
    "Faults (all connections; change at run time through the control channel):\n"
    "  --fault \"KIND [N]\"  repeatable; kinds as for the control command FAULT below\n"
    "  --refuse            refuse TCP connections until \"REFUSE OFF\"\n"
    "\n"
    "  --list-presets      print the presets and exit\n"
    "  --help              this text\n"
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
    "      CLOSEAFTER n close after n more answer bytes   CLOSEMID  close inside the next answer\n"
    "      GARBAGE      junk text instead of answers      NUL       4 NUL bytes before answers\n"
    "      LONGLINE     a 3000-character line instead of answers\n"
    "      ENDLESS [ms] last line ends with a blank (answer never ends); with ms, a further\n"
    "                   continuation line follows every ms until the next command\n"
    "      WRONGKEYS    keys get an \"X\" in front      BADNUMBERS  values become \"1,5\"\n"
    "      NONE         remove every fault\n"
    "  FAULTS? [conn]              active faults\n"
    "  REFUSE ON|OFF               refuse new TCP connections\n"
    "  RECV? <conn|*>              command lines received (non-printables as \\xHH, \\ as \\\\;\n"
    "                              with * each line starts with the connection number)\n"
    "  TAKE? <conn|*>              as RECV?, and forget them in the same step\n"
    "  CLEAR [conn|*]              forget received lines\n"
    "  CONNS?                      \"<n> <tcp|pty> <peer> <open|closed>\" per connection\n"
    "  LINERATES?                  baud rates the pty client has sent at, in order (each change\n"
    "                              once), forgotten with the reply\n"
    "  DROP <conn|*>               close connections now\n"
    "  REG ON|OFF                  daisy-chain \"REG?\" known or not\n"
    "  RBTDELAY <ms>   DRRLEN <n>   REBOOT (power cycle now)   PORT?   HELP\n"
    "  REPLAY?                     \"<served> <recorded>\", then the departure if there was one\n"
    "  MODE INSTANT|REALTIME       moves complete at once / take their time    MODE?\n"
    "  RESET                       back to the power-on state of this run (devices, non-volatile\n"
    "                              memory, settings, faults as the options set them; received lines\n"
    "                              forgotten); open connections stay open\n";

bool NeedValue(int i, int argc, const char* opt) {
  if (i + 1 < argc) return true;
  std::fprintf(stderr, "kelsim: %s needs a value\n", opt);
  return false;
}

bool ToInt(const char* s, int lo, int hi, int& out) {
  int64_t v;
  if (!kelsim::ParseInt(s, v) || v < lo || v > hi) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  kelsim::Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto intOpt = [&](int lo, int hi, int& out) {
      if (!NeedValue(i, argc, argv[i])) return false;
      if (!ToInt(argv[++i], lo, hi, out)) {
        std::fprintf(stderr, "kelsim: bad value for %s: %s\n", a.c_str(), argv[i]);
        return false;
      }
      return true;
    };
    auto strOpt = [&](std::string& out) {
      if (!NeedValue(i, argc, argv[i])) return false;
      out = argv[++i];
      return true;
    };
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
      std::fputs(kHelp, stdout);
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
      int n = 0;
      ok = intOpt(1, 1024, n);
      o.axisNames.clear();
      for (int k = 1; k <= n; ++k) o.axisNames.push_back(std::to_string(k));
    } else if (a == "--axis-names") {
      std::string s;
      ok = strOpt(s);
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
      o.settings.without.insert(cmd);
    } else if (a == "--refuse-param") {
      uint32_t id = 0;
      ok = paramOpt(id);
      o.settings.refused.insert(id);
    } else if (a == "--refuse-param-after") {
      uint32_t id = 0;
      int count = 0;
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
      o.faults.push_back(f);
    } else if (a == "--refuse") {
      o.refuse = true;
    } else {
      std::fprintf(stderr, "kelsim: unknown option %s (see --help)\n", a.c_str());
      ok = false;
    }
    if (!ok) return 2;
  }
  kelsim::Simulator sim(o);
  return sim.Run();
}
