"""kelterm as people use it: one-shot commands from scripts, the interactive terminal in a real
terminal (tmux), the searches and the doctor."""
import os
import shutil
import subprocess
import sys
import time
import uuid

import pytest

import qx_kel2

from conftest import KelSim

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KELTERM = os.path.join(ROOT, "tools", "kelterm")


def kelterm(*args, env=None, timeout=60):
    return subprocess.run([sys.executable, KELTERM, *args], capture_output=True, text=True, timeout=timeout,
                          env={**os.environ, **(env or {})})


def test_one_shot_prints_answers_whole_and_stops_at_the_first_error(sim):
    addr = "127.0.0.1:%d" % sim.port
    run = kelterm("--tcp", addr, "MOV 1 1.5", "POS? 1 2")
    assert run.returncode == 0, run.stderr
    assert run.stdout == "1=1.500000 \n2=0.000000\n"
    sim.received()
    run = kelterm("--tcp", addr, "MOV 1 1e9", "MOV 2 1")
    assert run.returncode == 1
    assert "error 7: Position out of limits" in run.stderr
    assert "MOV 2 1" not in sim.received()  # nothing after the failed command
    refused = kelterm("--tcp", "127.0.0.1:1", "POS?")
    assert refused.returncode == 1 and "connection refused by 127.0.0.1:1" in refused.stderr


@pytest.mark.parametrize("args", [["--help"], ["doctor", "--help"], ["discover", "--help"], ["usb", "--help"],
                                  ["ports", "--help"]])
def test_every_mode_has_help(args):
    run = kelterm(*args)
    assert run.returncode == 0 and "usage" in run.stdout.lower()


@pytest.mark.parametrize("kind, export", [("discover", "EnumerateTCPIPDevices"), ("usb", "EnumerateUSB")])
def test_searches_without_their_export_say_so(kind, export):
    if qx_kel2.has_export(export):
        pytest.skip("the search exists in this build; running it would leave the loopback")
    run = kelterm(kind)
    assert run.returncode == 3 and "not available in this build" in run.stdout


def test_serial_link_through_a_pseudo_terminal_or_not_available():
    sim = KelSim("--pty")
    try:
        run = kelterm("--serial", sim.pty, "--baud", "115200", "POS? 1")
        if qx_kel2.has_export("ConnectRS232ByDevName"):
            assert run.returncode == 0, run.stderr
            assert run.stdout == "1=0.000000\n"
        else:
            assert run.returncode == 3 and "not available in this build" in run.stderr
    finally:
        sim._ctl.close()
        sim.stop()


def test_doctor_names_the_process_that_holds_a_port():
    sim = KelSim("--pty")
    holder = None
    try:
        # A program that has the port open, as a plain reader does.
        fd = os.open(sim.pty, os.O_RDWR | os.O_NOCTTY)
        try:
            holder = subprocess.Popen(["sleep", "600"], stdin=fd)
        finally:
            os.close(fd)
        run = kelterm("doctor", "--port", sim.pty)
        assert run.returncode == 0, run.stdout
        assert "[ok  ] library loads" in run.stdout
        assert "%s is held open by %d (sleep)" % (sim.pty, holder.pid) in run.stdout
        missing = kelterm("doctor", "--port", "/dev/no-such-port")
        assert missing.returncode == 1 and "[FAIL] /dev/no-such-port" in missing.stdout
    finally:
        if holder:
            holder.kill()
            holder.wait()
        sim._ctl.close()
        sim.stop()


def test_doctor_reads_the_ftdi_driver_and_latency_timer_from_sysfs(tmp_path):
    # a system tree with one FTDI adapter bound to the kernel driver, latency timer 16 ms
    usb = tmp_path / "sys/bus/usb/devices/1-1"
    (usb / "1-1:1.0/ttyUSB0").mkdir(parents=True)
    (usb / "idVendor").write_text("0403\n")
    (usb / "product").write_text("USB Serial Converter\n")
    drivers = tmp_path / "sys/bus/usb/drivers/ftdi_sio"
    drivers.mkdir(parents=True)
    (usb / "1-1:1.0/driver").symlink_to(drivers)
    (tmp_path / "sys/bus/usb-serial/devices/ttyUSB0").mkdir(parents=True)
    (tmp_path / "sys/bus/usb-serial/devices/ttyUSB0/latency_timer").write_text("16\n")
    (tmp_path / "sys/class/tty/ttyUSB0/device").mkdir(parents=True)
    (tmp_path / "dev").mkdir()
    (tmp_path / "dev/ttyUSB0").write_text("")
    rules = tmp_path / "etc/udev/rules.d"
    rules.mkdir(parents=True)
    run = kelterm("doctor", env={"KELTERM_ROOT": str(tmp_path)})
    assert run.returncode == 0, run.stdout
    assert "kernel driver ftdi_sio serves it as /dev/ttyUSB0" in run.stdout
    assert "[warn] /dev/ttyUSB0: latency timer 16 ms" in run.stdout
    assert "[warn] udev rule 60-qx-kel2.rules not installed" in run.stdout
    (tmp_path / "sys/bus/usb-serial/devices/ttyUSB0/latency_timer").write_text("1\n")
    shutil.copy(os.path.join(ROOT, "packaging", "60-qx-kel2.rules"), rules)
    run = kelterm("doctor", env={"KELTERM_ROOT": str(tmp_path)})
    assert "[ok  ] /dev/ttyUSB0: latency timer 1 ms" in run.stdout
    assert "[ok  ] udev rule installed" in run.stdout and "0 failed, 0 warnings" in run.stdout


class Tmux:
    """One private tmux server with one pane running a command."""

    def __init__(self, command, env):
        self.sock = "kelterm-test-" + uuid.uuid4().hex[:8]
        envs = ["%s=%s" % kv for kv in env.items()]
        subprocess.run(["tmux", "-L", self.sock, "-f", "/dev/null", "new-session", "-d", "-x", "150", "-y", "50",
                        "-s", "t", "env", *envs, *command], check=True, timeout=20)

    def keys(self, *keys):
        subprocess.run(["tmux", "-L", self.sock, "send-keys", "-t", "t", *keys], check=True, timeout=20)

    def screen(self):
        r = subprocess.run(["tmux", "-L", self.sock, "capture-pane", "-p", "-t", "t", "-S", "-200"],
                           capture_output=True, text=True, timeout=20)
        return r.stdout if r.returncode == 0 else None

    def wait_for(self, predicate, what):
        text = ""
        for _ in range(200):  # bounded: 200 x 50 ms
            text = self.screen()
            if text is None or predicate(text):
                return text
            time.sleep(0.05)
        raise AssertionError("%s did not appear on the screen:\n%s" % (what, text))

    def close(self):
        subprocess.run(["tmux", "-L", self.sock, "kill-server"], capture_output=True, timeout=20)


@pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is installed by scripts/install-deps.sh")
def test_interactive_terminal_with_history_and_completion(sim, tmp_path):
    env = {"HOME": str(tmp_path), "TERM": "screen", "QX_KEL2_LIBRARY": os.environ["QX_KEL2_LIBRARY"],
           "PYTHONPATH": os.environ.get("PYTHONPATH", "")}
    t = Tmux([sys.executable, KELTERM, "--tcp", "127.0.0.1:%d" % sim.port], env)
    try:
        t.wait_for(lambda s: "kel>" in s, "the prompt")  # the pane drops trailing blanks
        t.keys("POS?", "Enter")  # a multi-line answer, shown whole
        t.wait_for(lambda s: "1=0.000000" in s and "3=0.000000" in s, "all three lines of POS?")
        t.keys("*ID", "Tab", "Enter")  # completion of a known command
        t.wait_for(lambda s: s.count("QX Simulation,") == 1, "the identification")
        t.keys("C-p", "Enter")  # history: the same command again
        t.wait_for(lambda s: s.count("QX Simulation,") == 2, "the identification again")
        t.keys("MOV 1 1e9", "Enter")
        t.wait_for(lambda s: "error 7: Position out of limits" in s, "the controller error")
        t.keys(":quit", "Enter")
        t.wait_for(lambda s: False, "the end of kelterm")  # the session ends with it
    finally:
        t.close()
    history = (tmp_path / ".kelterm_history").read_text()
    assert "*IDN?" in history and "MOV 1 1e9" in history


@pytest.mark.parametrize("mode", ["one-shot", "interactive"])
def test_commands_with_unusual_answers_leave_kelterm_standing(sim, mode):
    # "#SIM ..." always answers; its answer is shown, never taken for the answer of ERR?
    addr = "127.0.0.1:%d" % sim.port
    if mode == "one-shot":
        run = kelterm("--tcp", addr, "#SIM MODE?", "POS? 1")
    else:
        run = subprocess.run([sys.executable, KELTERM, "--tcp", addr], input="#SIM MODE?\nPOS? 1\n",
                             capture_output=True, text=True, timeout=60)
    assert "Traceback" not in run.stderr, run.stderr
    assert run.returncode == 0, run.stderr
    assert run.stdout == "OK 1 \nINSTANT\n1=0.000000\n"


def test_timeout_zero_means_no_time_limit(sim):
    addr = "127.0.0.1:%d" % sim.port
    run = subprocess.run([sys.executable, KELTERM, "--tcp", addr, "--timeout", "0"], input=":timeout 100\n",
                         capture_output=True, text=True, timeout=60)
    assert run.stdout == "previous time-out: 0 ms\n", run.stderr
    bad = kelterm("--tcp", addr, "--timeout", "-1", "POS?")
    assert bad.returncode == 2 and "no time limit" in bad.stderr
    # A time-out beyond its C type is refused and the terminal goes on (it ended in a traceback).
    run = subprocess.run([sys.executable, KELTERM, "--tcp", addr], input=":timeout 99999999999\nPOS? 1\n",
                         capture_output=True, text=True, timeout=60)
    assert "Traceback" not in run.stderr and "milliseconds" in run.stderr, run.stderr
    assert run.stdout == "1=0.000000\n"


@pytest.mark.parametrize("args", [["usb", "--help"], ["--help"], ["doctor", "--port", "/dev/null"]])
def test_output_into_a_closed_pipe_ends_quietly(args):
    r, w = os.pipe()
    os.close(r)  # the reader has gone before kelterm writes (as `| head` after its lines)
    try:
        run = subprocess.run([sys.executable, KELTERM, *args], stdout=w, stderr=subprocess.PIPE, text=True,
                             timeout=60)
    finally:
        os.close(w)
    assert run.stderr == "" and run.returncode == 1


def test_doctor_runs_without_kelterm():
    code = ("import contextlib, io, sys, qx_kel2.doctor\n"
            "with contextlib.redirect_stdout(io.StringIO()):\n"
            "    qx_kel2.doctor.main(['--port', '/dev/null'])\n"
            "print('qx_kel2.kelterm' in sys.modules)")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert run.stdout == "False\n", run.stderr


AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
needs_root = pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv") is None,
                                reason="runs the doctor as the user nobody next to root's processes")


_nobody_tree = []


def kelterm_for_nobody():
    """kelterm and the package copied where the user nobody can read them: the source tree may
    lie in a folder that only root can enter."""
    if not _nobody_tree:
        import atexit
        import tempfile

        d = tempfile.mkdtemp(prefix="kelterm-nobody-")
        atexit.register(shutil.rmtree, d, True)
        shutil.copytree(os.path.join(ROOT, "python", "qx_kel2"), os.path.join(d, "python", "qx_kel2"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        os.makedirs(os.path.join(d, "tools"))
        shutil.copy(KELTERM, os.path.join(d, "tools", "kelterm"))
        for top, dirs, files in os.walk(d):
            os.chmod(top, 0o755)
            for f in files:
                os.chmod(os.path.join(top, f), 0o644)
        _nobody_tree.append(os.path.join(d, "tools", "kelterm"))
    return _nobody_tree[0]


def doctor_as_nobody(*ports):
    args = [a for p in ports for a in ("--port", p)]
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    return subprocess.run([*AS_NOBODY, sys.executable, kelterm_for_nobody(), "doctor", *args], capture_output=True,
                          text=True, timeout=60, env={**env, "HOME": "/", "PYTHONDONTWRITEBYTECODE": "1"})


@needs_root
def test_doctor_as_a_user_advises_what_gives_that_user_access():
    import grp
    import tempfile

    dialout = grp.getgrnam("dialout").gr_gid
    d = tempfile.mkdtemp(prefix="kelterm-doctor-")
    try:
        os.chmod(d, 0o755)
        # (owner group, mode, advice that works, advice that cannot work)
        cases = {"root-0600": (0, 0o600, "sudo chgrp dialout", "usermod -aG root"),
                 "root-0660": (0, 0o660, "sudo chgrp dialout", "usermod -aG root"),
                 "dialout-0660": (dialout, 0o660, "sudo usermod -aG dialout $USER", "chgrp")}
        for name, (gid, mode, _, _) in cases.items():
            path = os.path.join(d, name)
            open(path, "w").close()
            os.chown(path, 0, gid)
            os.chmod(path, mode)
        run = doctor_as_nobody(*[os.path.join(d, n) for n in cases])
        lines = run.stdout.splitlines()
        for name, (_, _, good, bad) in cases.items():
            line = next(l for l in lines if l.startswith("[FAIL] %s/%s: no read/write" % (d, name)))
            assert good in line and bad not in line, line
    finally:
        shutil.rmtree(d)


@needs_root
def test_doctor_as_a_user_finds_a_port_held_by_roots_process():
    pty_sim = KelSim("--pty")  # a process of root that holds its pseudo-terminal open, unlocked
    try:
        os.chmod(pty_sim.pty, 0o666)  # the user may use the port: only who holds it matters
        run = doctor_as_nobody(pty_sim.pty)
        assert "[ok  ] %s: no other process holds it" % pty_sim.pty not in run.stdout, run.stdout
        assert "[info] %s: no lock on it, but the open files of" % pty_sim.pty in run.stdout
        with qx_kel2.Controller.ConnectRS232ByDevName(pty_sim.pty, 115200):  # the library locks the port
            run = doctor_as_nobody(pty_sim.pty)
        assert "%s is held open by %d (" % (pty_sim.pty, os.getpid()) in run.stdout, run.stdout
    finally:
        pty_sim.stop()
