"""The device server qx-kel2-tango (QX_KEL2_TANGO) run without a Tango database against kelsim
(KELSIM), both on free loopback ports; clients are python3-tango DeviceProxy objects."""
import os
import socket
import subprocess
import sys
import time

import pytest
import tango

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from kelsim_proc import KelSim  # noqa: E402

SERVER = "qx-kel2-tango"
SIMULATED = "QX Simulation,K000 Simulated Controller,%d,1.0.0"   # kelsim's identity with a serial number
INSTANCE = "test"


def wait_for(predicate, what, timeout=20.0, status=None):
    """Polls predicate until it returns a true value (returned) or the bound is reached; the
    failure names the last value (and the Status of the proxy given)."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            value = predicate()
            if value:
                return value
            last = value
        except tango.DevFailed as e:
            last = e.args[0].desc
        time.sleep(0.02)
    if status is not None:
        last = "%r, %s" % (last, status.status())
    raise AssertionError("timed out waiting for %s (last: %s)" % (what, last))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def file_database(path, classes, properties):
    """Tango's file-database format: the device list per class, then device->property lines."""
    lines = []
    for cls, devices in classes.items():
        lines.append("%s/%s/DEVICE/%s: %s" % (SERVER, INSTANCE, cls, ",\\\n    ".join('"%s"' % d for d in devices)))
    for device, props in properties.items():
        for name, value in props.items():
            lines.append('%s->%s: "%s"' % (device, name, value))
    path.write_text("\n".join(lines) + "\n")


class Server:
    """The device server as a child process; devices by short name."""

    def __init__(self, dbfile):
        self.port = free_port()
        self.log = open(str(dbfile) + ".log", "w")
        self.proc = subprocess.Popen(
            [os.environ["QX_KEL2_TANGO"], INSTANCE, "-ORBendPoint", "giop:tcp:127.0.0.1:%d" % self.port,
             "-file=%s" % dbfile], stdout=self.log, stderr=subprocess.STDOUT)
        admin = self.proxy("dserver/%s/%s" % (SERVER, INSTANCE))
        wait_for(lambda: self.alive() and admin.ping() >= 0, "the server to answer")

    def alive(self):
        if self.proc.poll() is not None:
            raise AssertionError("the server exited with %s" % self.proc.returncode)
        return True

    def name(self, device):
        return "tango://127.0.0.1:%d/%s#dbase=no" % (self.port, device)

    def proxy(self, device):
        p = tango.DeviceProxy(self.name(device))
        p.set_timeout_millis(10000)
        return p

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
        self.log.close()


class Symlink:
    """A device path that names a serial line the way /dev/serial/by-id names an adapter: a
    symlink, re-pointed atomically (a new link renamed over it) when the line comes back under
    another name."""

    def __init__(self, directory, name, target):
        self.path = str(directory / name)
        self.point_at(target)

    def point_at(self, target):
        fresh = self.path + ".new"
        if os.path.lexists(fresh):
            os.unlink(fresh)
        os.symlink(target, fresh)
        os.rename(fresh, self.path)


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    """One simulator per controller device (a simulator keeps one error state for all its
    connections, as a controller does: the connect of one link would leave its error to another),
    and one server with good and bad devices."""
    sims = {"a": KelSim("--instant"), "b": KelSim("--rbt-delay", "300"), "c": KelSim(),
            "pty": KelSim("--instant", "--pty"), "chain": KelSim("--instant", "--chain", "2"),
            "slow": KelSim("--instant"), "session": KelSim("--instant", "--rbt-delay", "300"),
            "chainsession": KelSim("--instant", "--chain", "2", "--rbt-delay", "300"),
            "serialsession": KelSim("--instant", "--pty", "--rbt-delay", "300"),
            "other": KelSim("--instant"),
            "serialchain1": KelSim("--instant", "--pty", "--chain", "2", "--idn", SIMULATED % 1001),
            "serialchain2": KelSim("--instant", "--pty", "--chain", "2", "--idn", SIMULATED % 1002)}
    links = tmp_path_factory.mktemp("serial-by-id")
    serial_links = {name: Symlink(links, "usb-QX_Simulation_%s-if00" % name, sims[name].pty)
                    for name in ("serialsession", "serialchain1")}
    dead = free_port()   # nothing listens here
    tcp = lambda s: "tcp:127.0.0.1:%d" % s.port   # noqa: E731
    controllers = {
        "t/ctrl/a": {"Connection": tcp(sims["a"]), "EventPeriod": 50},
        "t/ctrl/slow": {"Connection": tcp(sims["slow"]), "EventPeriod": 200},
        "t/ctrl/b": {"Connection": tcp(sims["b"]), "EventPeriod": 50},
        "t/ctrl/session": {"Connection": tcp(sims["session"]), "EventPeriod": 50},
        "t/ctrl/c": {"Connection": tcp(sims["c"]), "EventPeriod": 60000, "Timeout": 3000},
        "t/ctrl/dead": {"Connection": "tcp:127.0.0.1:%d" % dead},
        "t/ctrl/bad": {"Connection": "telnet:somewhere"},
        "t/ctrl/noport": {"Connection": "tcp:127.0.0.1"},
        "t/ctrl/badchain": {"Connection": "tcp:127.0.0.1:1;chain=x"},
        "t/ctrl/relative": {"Connection": "serial:ttyS0:9600"},
        "t/ctrl/serial": {"Connection": "serial:%s:115200" % sims["pty"].pty},
        "t/ctrl/chain2": {"Connection": tcp(sims["chain"]) + ";chain=2"},
        "t/ctrl/chainsession": {"Connection": tcp(sims["chainsession"]) + ";chain=2", "EventPeriod": 50},
        "t/ctrl/serialsession": {"Connection": "serial:%s:115200" % serial_links["serialsession"].path,
                                 "EventPeriod": 50, "Timeout": 1000},
        "t/ctrl/other": {"Connection": tcp(sims["other"]), "EventPeriod": 50},
        "t/ctrl/serialchain1": {"Connection": "serial:%s;chain=2" % serial_links["serialchain1"].path},
        "t/ctrl/serialchain2": {"Connection": "serial:%s;chain=2" % sims["serialchain2"].pty},
    }
    axes = {
        "t/ax/a1": {"Controller": "t/ctrl/a", "Axis": "1"},
        "t/ax/a2": {"Controller": "t/ctrl/a", "Axis": "2"},
        "t/ax/slow1": {"Controller": "t/ctrl/slow", "Axis": "1"},
        "t/ax/b1": {"Controller": "t/ctrl/b", "Axis": "1"},
        "t/ax/c1": {"Controller": "t/ctrl/c", "Axis": "1"},
        "t/ax/noaxis": {"Controller": "t/ctrl/a"},
        "t/ax/unknown": {"Controller": "t/ctrl/a", "Axis": "Q9"},
        "t/ax/orphan": {"Controller": "t/ctrl/none", "Axis": "1"},
        "t/ax/deadaxis": {"Controller": "t/ctrl/dead", "Axis": "1"},
        "t/ax/session1": {"Controller": "t/ctrl/session", "Axis": "1"},
        "t/ax/chainsession1": {"Controller": "t/ctrl/chainsession", "Axis": "1"},
        "t/ax/serialsession1": {"Controller": "t/ctrl/serialsession", "Axis": "1"},
    }
    db = tmp_path_factory.mktemp("tango") / "server.db"
    file_database(db, {"QxKelController": list(controllers), "QxKelAxis": list(axes)}, {**controllers, **axes})
    server = Server(db)
    server.sims = sims
    server.serial_links = serial_links
    yield server
    died = server.proc.poll()
    server.stop()
    assert died is None, "the server exited during the tests (%s)" % died
    for s in sims.values():
        s.close()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A failure is written out at once, before the test's teardown: the client library of this
    Tango release can crash when it unsubscribes an event it has heard no heartbeat for (see
    docs/tango.md, Limits), which would end the run before the failure is reported."""
    outcome = yield
    report = outcome.get_result()
    if report.when == "call" and report.failed:
        reporter = item.config.pluginmanager.get_plugin("terminalreporter")
        if reporter is not None:
            reporter.write_line("\n%s failed:\n%s" % (item.nodeid, report.longreprtext))
