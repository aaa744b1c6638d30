"""kelterm: a terminal for KEL2 controllers over the library's raw command access."""
import argparse
import ctypes.util
import glob
import os
import stat
import sys
from types import ModuleType
from typing import Callable, List, Optional, Sequence, TextIO, TypeVar

import qx_kel2
from qx_kel2 import Controller, NotAvailable, QxError
from qx_kel2._generated import COMMANDS

USAGE = """kelterm [--tcp HOST:PORT | --serial DEVICE [--baud N]] [--timeout MS] [--no-check] [COMMAND ...]
       kelterm discover [FILTER]
       kelterm usb [FILTER]
       kelterm ports
       kelterm doctor [--port DEVICE ...]"""

DESCRIPTION = """A terminal for KEL2 controllers.

With commands on the command line (one-shot mode) kelterm sends each, prints the answers of
queries whole and exits: 0 when all went well, 1 when a command failed or the controller
reported an error, 2 for a usage error. Without commands it is interactive: a prompt with
history and completion of the known commands where the terminal allows it; multi-line answers
are shown whole. Lines starting with ':' are kelterm's own (:help lists them).

After a command that is not a query kelterm asks "ERR?" and shows a controller error
(--no-check: no such question).

discover   controllers on the local networks        usb     controllers on USB
ports      serial ports of this machine             doctor  what keeps a controller from working
"""

LOCAL_HELP = """:help                      this text
:quit                      leave (also Ctrl-D)
:drr TABLE OFFSET COUNT    read COUNT recorded values of a recorder table (with progress)
:timeout MS                answer time-out of the connection"""

T = TypeVar("T")

HISTORY = os.path.join(os.path.expanduser("~"), ".kelterm_history")


def is_query(command: str) -> bool:
    """True when the command has an answer to read: a query, a single control character, or an
    in-band simulator command ("#SIM ..." always answers)."""
    words = command.split()
    if not words:
        return False
    return words[0].endswith("?") or words[0].upper() == "#SIM" or (len(command) == 1 and ord(command) < 0x20)


def error_code(answer: str) -> Optional[int]:
    """The code of an "ERR?" answer; None when the answer is not one."""
    words = answer.split()
    if len(words) != 1:
        return None
    try:
        return int(words[0])
    except ValueError:
        return None


def run_command(c: Controller, command: str, check: bool, out: Optional[TextIO] = None) -> bool:
    """Sends one command, prints its answer; False when it failed or the controller reported an error."""
    if out is None:
        out = sys.stdout
    try:
        if is_query(command):
            out.write(c.ask(command))
            out.flush()
            return True
        c.send(command)
        if check:
            answer = c.ask("ERR?")
            code = error_code(answer)
            if code is None:
                print("kelterm: the answer to ERR? is not an error code: %r" % answer.strip(), file=sys.stderr)
                return False
            if code != 0:
                print("error %d: %s" % (code, qx_kel2.translate_error(code)), file=sys.stderr)
                return False
        return True
    except QxError as e:
        print("kelterm: %s" % e, file=sys.stderr)
        return False


def progress(label: str, done: int, total: int) -> None:
    if not sys.stderr.isatty():
        return
    pct = 100 * done // total if total else 100
    sys.stderr.write("\r%s: %d/%d (%d%%)" % (label, done, total, pct))
    if done >= total:
        sys.stderr.write("\n")
    sys.stderr.flush()


def read_table(c: Controller, table: int, offset: int, count: int, chunk: int = 4096) -> List[float]:
    values: List[float] = []
    while len(values) < count:
        n = min(chunk, count - len(values))
        values.extend(c.qDRR_SYNC(table, offset + len(values), n))
        progress("table %d" % table, len(values), count)
    return values


def local_command(c: Controller, line: str) -> Optional[bool]:
    """A ':' command; None means leave."""
    words = line[1:].split()
    if not words or words[0] == "help":
        print(LOCAL_HELP)
    elif words[0] in ("quit", "exit", "q"):
        return None
    elif words[0] == "drr" and len(words) == 4:
        try:
            values = read_table(c, int(words[1]), int(words[2]), int(words[3]))
        except (QxError, ValueError) as e:
            print("kelterm: %s" % e, file=sys.stderr)
            return False
        print("\n".join("%.9g" % v for v in values))
    elif words[0] == "timeout" and len(words) == 2 and words[1].isdigit():
        try:
            print("previous time-out: %d ms" % c.set_timeout(int(words[1])))
        except QxError as e:   # beyond the range of a time-out
            print("kelterm: %s" % e, file=sys.stderr)
            return False
    else:
        print("unknown: %s (see :help)" % line, file=sys.stderr)
        return False
    return True


def setup_readline() -> Optional[ModuleType]:
    try:
        import readline
    except ImportError:
        return None
    words = sorted(set(COMMANDS) | {":help", ":quit", ":drr", ":timeout"})

    def complete(text: str, state: int) -> Optional[str]:
        if readline.get_begidx() != 0:
            return None
        hits = [w + " " for w in words if w.upper().startswith(text.upper())]
        return hits[state] if state < len(hits) else None

    readline.set_completer(complete)
    readline.set_completer_delims(" ")
    readline.parse_and_bind("tab: complete")
    try:
        readline.read_history_file(HISTORY)
    except OSError:
        pass
    return readline


def interactive(c: Controller, check: bool) -> int:
    tty = sys.stdin.isatty()
    readline = setup_readline() if tty else None
    if tty:
        print("connected: %s" % c.GetInterfaceDescription())
        print("commands go to the controller; :help for kelterm's own, Ctrl-D to leave")
    failures = 0
    try:
        while True:
            try:
                line = input("kel> " if tty else "")
            except EOFError:
                break
            except KeyboardInterrupt:
                print()
                continue
            line = line.strip()
            if not line:
                continue
            if line.startswith(":"):
                r = local_command(c, line)
                if r is None:
                    break
                failures += 0 if r else 1
            elif not run_command(c, line, check):
                failures += 1
    finally:
        if readline is not None:
            try:
                readline.set_history_length(1000)
                readline.write_history_file(HISTORY)
            except OSError:
                pass
    if tty:
        print()
    return 0 if tty or failures == 0 else 1


def connect(args: argparse.Namespace) -> Controller:
    if args.serial:
        if not hasattr(Controller, "ConnectRS232ByDevName") or not qx_kel2.has_export("ConnectRS232ByDevName"):
            raise NotAvailable("serial connections (QX_ConnectRS232ByDevName)")
        c = Controller.ConnectRS232ByDevName(args.serial, args.baud)
    else:
        host, _, port = args.tcp.rpartition(":")
        if not host or not port.isdigit():
            raise SystemExit("kelterm: --tcp wants HOST:PORT, not %r" % args.tcp)
        c = Controller.ConnectTCPIP(host, int(port))
    if args.timeout is not None:  # 0 is a valid choice: no time limit
        c.set_timeout(args.timeout)
    return c


def with_progress(label: str, fn: Callable[[str], T], arg: str) -> T:
    """Runs fn(arg); on a terminal shows how long it has been running."""
    if not sys.stderr.isatty():
        return fn(arg)
    import threading
    import time

    values: List[T] = []
    errors: List[BaseException] = []

    def work() -> None:
        try:
            values.append(fn(arg))
        except BaseException as e:  # handed to the caller
            errors.append(e)

    t = threading.Thread(target=work, daemon=True)
    start = time.monotonic()
    t.start()
    while t.is_alive():
        t.join(0.25)
        sys.stderr.write("\r%s ... %.0f s" % (label, time.monotonic() - start))
        sys.stderr.flush()
    sys.stderr.write("\r%s ... done\n" % label)
    if errors:
        raise errors[0]
    return values[0]


def search(kind: str, fn: Callable[[str], List[str]], filter_words: List[str]) -> int:
    try:
        found = with_progress("searching", fn, " ".join(filter_words))
    except NotAvailable:
        print("kelterm %s: not available in this build of the library" % kind)
        return 3
    except QxError as e:
        print("kelterm %s: %s" % (kind, e), file=sys.stderr)
        return 1
    for line in found:
        print(line)
    if not found:
        print("no controller found", file=sys.stderr)
    return 0


def ports_command() -> int:
    from .doctor import serial_ports

    ports = serial_ports()
    by_id = {os.path.realpath(p): p for p in glob.glob("/dev/serial/by-id/*")}
    for p in ports:
        print(p + ("   " + by_id[p] if p in by_id else ""))
    if not ports:
        print("no serial ports found", file=sys.stderr)
    return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    """kelterm's entry point; output into a closed pipe (`kelterm ... | head`) ends it quietly."""
    try:
        code = run(argv)
        sys.stdout.flush()
        return code
    except BrokenPipeError:
        # the reader has gone: nothing more can be shown, and the exit flush must not complain
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return 1


def non_negative(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError("must be 0 (no time limit) or more: %s" % text)
    return value


def run(argv: Optional[Sequence[str]] = None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    if argv and argv[0] in ("discover", "usb", "ports", "doctor"):
        kind, rest = argv[0], argv[1:]
        if kind != "doctor" and ("-h" in rest or "--help" in rest):
            print("usage: " + USAGE + "\n\n" + DESCRIPTION.split("\n\n")[-1].rstrip())
            return 0
        if kind == "discover":
            return search(kind, qx_kel2.discover, rest)
        if kind == "usb":
            return search(kind, qx_kel2.enumerate_usb, rest)
        if kind == "ports":
            return ports_command()
        from . import doctor

        return doctor.main(rest)
    p = argparse.ArgumentParser(prog="kelterm", usage=USAGE, description=DESCRIPTION,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--tcp", metavar="HOST:PORT", default="127.0.0.1:50000", help="controller on TCP/IP (default %(default)s)")
    p.add_argument("--serial", metavar="DEVICE", help="controller on a serial port, e.g. /dev/ttyUSB0")
    p.add_argument("--baud", type=int, default=115200, help="baud rate of --serial (default %(default)s)")
    p.add_argument("--timeout", type=non_negative, metavar="MS",
                   help="answer time-out in milliseconds (0: no time limit)")
    p.add_argument("--no-check", dest="check", action="store_false", help="do not ask ERR? after commands")
    p.add_argument("commands", nargs="*", help="commands to send (one-shot mode)")
    args = p.parse_args(argv)
    try:
        c = connect(args)
    except NotAvailable as e:
        print("kelterm: %s" % e.text, file=sys.stderr)
        return 3
    except QxError as e:
        print("kelterm: %s" % e, file=sys.stderr)
        return 1
    with c:
        if args.commands:
            for cmd in args.commands:  # a failed command stops the rest
                if not run_command(c, cmd, args.check):
                    return 1
            return 0
        return interactive(c, args.check)


if __name__ == "__main__":
    sys.exit(main())
