"""kelterm doctor: what keeps a controller on a serial or USB link from working on Linux."""
import argparse
import ctypes.util
import glob
import grp
import os
import stat
import sys
from typing import Dict, List, Optional, Sequence, Tuple

FTDI_VENDOR = "0403"
RULES_NAME = "60-qx-kel2.rules"
RULES_DIRS = ["/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d",
              "/usr/local/lib/udev/rules.d"]


class Report:
    def __init__(self) -> None:
        self.failures = 0
        self.warnings = 0

    def line(self, tag: str, text: str) -> None:
        print("[%-4s] %s" % (tag, text))
        sys.stdout.flush()

    def ok(self, text: str) -> None:
        self.line("ok", text)

    def info(self, text: str) -> None:
        self.line("info", text)

    def warn(self, text: str) -> None:
        self.warnings += 1
        self.line("warn", text)

    def fail(self, text: str) -> None:
        self.failures += 1
        self.line("FAIL", text)


def read(path: str) -> str:
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return ""


def serial_ports(root: str = "") -> List[str]:
    """Serial devices the kernel reports (tty classes with a device behind them)."""
    ports: List[str] = []
    for tty in sorted(glob.glob(root + "/sys/class/tty/*")):
        name = os.path.basename(tty)
        if not os.path.exists(os.path.join(tty, "device")):
            continue
        if name.startswith("ttyS"):
            # the legacy UARTs all exist; only those with a port behind them count
            try:
                with open(os.path.join(tty, "type")) as f:
                    if f.read().strip() == "0":
                        continue
            except OSError:
                pass
        ports.append("/dev/" + name)
    return ports


def check_library(r: Report) -> None:
    import qx_kel2

    try:
        lib = qx_kel2.library()
        r.ok("library loads: %s" % lib._name)
    except qx_kel2.QxError as e:
        r.fail("library does not load: %s" % e.text)


def installed_rule(root: str) -> List[str]:
    return [d + "/" + RULES_NAME for d in RULES_DIRS if os.path.exists(root + d + "/" + RULES_NAME)]


def check_udev_rule(r: Report, root: str) -> bool:
    found = installed_rule(root)
    if found:
        r.ok("udev rule installed: %s" % found[0])
        return True
    r.warn("udev rule %s not installed: controllers on USB may need root, FTDI adapters keep a slow "
           "latency timer and ModemManager may probe the ports (cmake --install or the Debian package "
           "puts it in place; then: udevadm control --reload && udevadm trigger)" % RULES_NAME)
    return False


def lock_holders(device_stat: os.stat_result, root: str) -> List[str]:
    """Pids with a lock on the device, from /proc/locks, which every user may read (the library
    locks the serial ports it opens)."""
    want = "%02x:%02x:%d" % (os.major(device_stat.st_dev), os.minor(device_stat.st_dev), device_stat.st_ino)
    pids: List[str] = []
    for line in read(root + "/proc/locks").splitlines():
        words = line.split()
        # "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF" (a blocked waiter has "->" in front)
        if words and words[1:2] == ["->"]:
            continue
        if len(words) >= 6 and words[5] == want and words[4].isdigit():
            pids.append(words[4])
    return pids


def holders(device: str, root: str) -> Tuple[List[str], int]:
    """Processes that hold `device` open, as "<pid> (<name>)", and the number of processes whose
    open files this user may not see."""
    try:
        device_stat = os.stat(root + device)
    except OSError:
        return [], 0
    found: Dict[str, bool] = {}
    hidden = 0
    for fd_dir in glob.glob(root + "/proc/[0-9]*/fd"):
        pid = fd_dir.split("/")[-2]
        if pid == str(os.getpid()):
            continue
        try:
            links = os.listdir(fd_dir)
        except OSError:
            if os.path.isdir(fd_dir[:-3]):  # gone in between is not hidden
                hidden += 1
            continue
        for fd in links:
            try:
                st = os.stat(os.path.join(fd_dir, fd))
            except OSError:
                continue
            if (st.st_dev, st.st_ino) == (device_stat.st_dev, device_stat.st_ino):
                found[pid] = True
                break
    for pid in lock_holders(device_stat, root):
        found.setdefault(pid, True)
    out = ["%s (%s)" % (pid, read(root + "/proc/%s/comm" % pid) or "?") for pid in sorted(found, key=int)]
    return out, hidden


def access_advice(device: str, st: os.stat_result, root: str) -> str:
    """What makes the device readable and writable for the user who runs this."""
    try:
        group = grp.getgrgid(st.st_gid).gr_name
    except KeyError:
        group = str(st.st_gid)
    group_rw = st.st_mode & (stat.S_IRGRP | stat.S_IWGRP) == (stat.S_IRGRP | stat.S_IWGRP)
    if group_rw and st.st_gid != 0:
        if st.st_gid in os.getgroups():
            return "the group %s is yours: log in again so that it applies" % group
        return "add yourself to its group: sudo usermod -aG %s $USER, then log in again" % group
    # joining the group would not help (no group access, or the administrators' group)
    why = "its group %s %s" % (group, "gives no read/write access" if not group_rw else "is root's")
    join = "then: sudo usermod -aG dialout $USER and log in again"
    usb = "/usb" in os.path.realpath(root + "/sys/class/tty/%s/device" % os.path.basename(device))
    if usb and not installed_rule(root):
        return ("%s: install the udev rule %s (cmake --install or the Debian package; then udevadm "
                "control --reload && udevadm trigger, or plug it in again), which gives USB serial "
                "adapters the group dialout and the user at the seat access; %s" % (why, RULES_NAME, join))
    return ("%s: the administrator can give it the group dialout (sudo chgrp dialout %s && sudo chmod "
            "0660 %s, until the next boot; for good, a udev rule like those of %s); %s"
            % (why, device, device, RULES_NAME, join))


def check_port(r: Report, device: str, root: str) -> None:
    path = root + device
    try:
        st = os.stat(path)
    except OSError as e:
        r.fail("%s: %s" % (device, e.strerror))
        return
    if os.access(path, os.R_OK | os.W_OK):
        r.ok("%s: read and write allowed" % device)
    else:
        r.fail("%s: no read/write access (mode %s); %s" % (device, stat.filemode(st.st_mode),
                                                          access_advice(device, st, root)))
    held, hidden = holders(device, root)
    if held:
        r.warn("%s is held open by %s: close that program (or its connection) first" % (device, ", ".join(held)))
    elif hidden:
        r.info("%s: no lock on it, but the open files of %d processes of other users cannot be read; "
               "run as root to know whether one of them holds it" % (device, hidden))
    else:
        r.ok("%s: no other process holds it" % device)


def ftdi_devices(root: str) -> List[Tuple[str, str, List[Tuple[str, str]]]]:
    """(sysfs dir, product, [(interface dir, driver)]) of every FTDI adapter."""
    out: List[Tuple[str, str, List[Tuple[str, str]]]] = []
    for dev in sorted(glob.glob(root + "/sys/bus/usb/devices/*")):
        if read(dev + "/idVendor") != FTDI_VENDOR:
            continue
        ifaces: List[Tuple[str, str]] = []
        for iface in sorted(glob.glob(dev + "/" + os.path.basename(dev) + ":*")):
            drv = os.path.basename(os.path.realpath(iface + "/driver")) if os.path.exists(iface + "/driver") else ""
            ifaces.append((iface, drv))
        out.append((dev, read(dev + "/product") or "FTDI adapter", ifaces))
    return out


def check_ftdi(r: Report, root: str) -> None:
    devices = ftdi_devices(root)
    d2xx = ctypes.util.find_library("ftd2xx")
    if not devices:
        r.info("no FTDI USB adapter connected")
    for dev, product, ifaces in devices:
        name = os.path.basename(dev)
        for iface, drv in ifaces:
            ttys = [os.path.basename(t) for t in glob.glob(iface + "/ttyUSB*")]
            if drv == "ftdi_sio":
                r.info("%s (%s): kernel driver ftdi_sio serves it as %s; use that serial port, or unbind "
                       "the driver for D2XX access" % (product, name, "/dev/" + ttys[0] if ttys else "a ttyUSB port"))
            elif drv:
                r.info("%s (%s): driver %s" % (product, name, drv))
            else:
                r.info("%s (%s): no kernel driver bound (D2XX access%s)" % (
                    product, name, "" if d2xx else "; but no D2XX library libftd2xx is installed"))
    r.info("D2XX library: %s" % (d2xx or "not installed (the kernel driver ftdi_sio is used)"))
    for lt in sorted(glob.glob(root + "/sys/bus/usb-serial/devices/*/latency_timer")):
        tty = lt.split("/")[-2]
        value = read(lt)
        if value == "1":
            r.ok("/dev/%s: latency timer 1 ms" % tty)
        else:
            r.warn("/dev/%s: latency timer %s ms, every answer waits that long (the udev rule sets 1; "
                   "now: echo 1 | sudo tee /sys/bus/usb-serial/devices/%s/latency_timer)" % (tty, value or "?", tty))


def check_modem_manager(r: Report, root: str, rule: bool) -> None:
    running = any(read(c) == "ModemManager" for c in glob.glob(root + "/proc/[0-9]*/comm"))
    if running and not rule:
        r.warn("ModemManager runs and may probe serial controllers; the udev rule sets ID_MM_DEVICE_IGNORE")
    elif running:
        r.ok("ModemManager runs; the udev rule keeps it away from controllers")


def main(argv: Optional[Sequence[str]] = None) -> int:
    p = argparse.ArgumentParser(prog="kelterm doctor", description="Checks what keeps a controller from "
                                "working on this machine: the library, device permissions and the udev "
                                "rule, group membership, ports held by other processes, the kernel FTDI "
                                "driver versus D2XX and the FTDI latency timer. Exit code 1 when a check fails.")
    p.add_argument("--port", action="append", default=[], metavar="DEVICE", help="also check this device")
    args = p.parse_args(argv)
    root = os.environ.get("KELTERM_ROOT", "")  # another system tree, for tests
    r = Report()
    check_library(r)
    rule = check_udev_rule(r, root)
    ports = serial_ports(root) + args.port
    if not ports:
        r.info("no serial ports with a device behind them")
    for dev in dict.fromkeys(ports):
        check_port(r, dev, root)
    check_ftdi(r, root)
    check_modem_manager(r, root, rule)
    print("%d failed, %d warnings" % (r.failures, r.warnings))
    return 1 if r.failures else 0


if __name__ == "__main__":
    sys.exit(main())
