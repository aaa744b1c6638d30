"""kelterm doctor: what keeps a controller on a serial or USB link from working on Linux."""
import argparse
import ctypes.util
import glob
import grp
import os
import stat
import sys
from typing import List

FTDI_VENDOR = "0403"
RULES_NAME = "60-qx-kel2.rules"
RULES_DIRS = ["/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d",
              "/usr/local/lib/udev/rules.d"]


class Report:
    def __init__(self):
        self.failures = 0
        self.warnings = 0

    def line(self, tag: str, text: str) -> None:
        print("[%-4s] %s" % (tag, text))
        sys.stdout.flush()

    def ok(self, text):
        self.line("ok", text)

    def info(self, text):
        self.line("info", text)

    def warn(self, text):
        self.warnings += 1
        self.line("warn", text)

    def fail(self, text):
        self.failures += 1
        self.line("FAIL", text)


def read(path: str) -> str:
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return ""


def check_library(r: Report) -> None:
    import qx_kel2

    try:
        lib = qx_kel2.library()
        r.ok("library loads: %s" % lib._name)
    except qx_kel2.QxError as e:
        r.fail("library does not load: %s" % e.text)


def check_udev_rule(r: Report, root: str) -> bool:
    found = [d + "/" + RULES_NAME for d in RULES_DIRS if os.path.exists(root + d + "/" + RULES_NAME)]
    if found:
        r.ok("udev rule installed: %s" % found[0])
        return True
    r.warn("udev rule %s not installed: controllers on USB may need root, FTDI adapters keep a slow "
           "latency timer and ModemManager may probe the ports (cmake --install or the Debian package "
           "puts it in place; then: udevadm control --reload && udevadm trigger)" % RULES_NAME)
    return False


def holders(device: str, root: str) -> List[str]:
    """Processes that hold `device` open: "<pid> (<name>)"."""
    target = os.path.realpath(root + device)
    out = []
    for fd_dir in glob.glob(root + "/proc/[0-9]*/fd"):
        pid = fd_dir.split("/")[-2]
        if pid == str(os.getpid()):
            continue
        try:
            links = os.listdir(fd_dir)
        except OSError:
            continue
        for fd in links:
            try:
                if os.path.realpath(os.path.join(fd_dir, fd)) == target:
                    out.append("%s (%s)" % (pid, read(root + "/proc/%s/comm" % pid) or "?"))
                    break
            except OSError:
                continue
    return out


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
        try:
            group = grp.getgrgid(st.st_gid).gr_name
        except KeyError:
            group = str(st.st_gid)
        mine = st.st_gid in os.getgroups()
        r.fail("%s: no read/write access (mode %s, group %s); %s" % (
            device, stat.filemode(st.st_mode), group,
            "the group is yours: log in again so that it applies" if mine
            else "add yourself to the group: sudo usermod -aG %s $USER, then log in again" % group))
    held = holders(device, root)
    if held:
        r.warn("%s is held open by %s: close that program (or its connection) first" % (device, ", ".join(held)))
    else:
        r.ok("%s: no other process holds it" % device)


def ftdi_devices(root: str):
    """(sysfs dir, product, [(interface dir, driver)]) of every FTDI adapter."""
    out = []
    for dev in sorted(glob.glob(root + "/sys/bus/usb/devices/*")):
        if read(dev + "/idVendor") != FTDI_VENDOR:
            continue
        ifaces = []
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


def main(argv=None) -> int:
    from .kelterm import serial_ports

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
