"""pytest plugin of qx_kel2 (entry point "qx_kel2"): test scripts against kelsim, the
simulator, instead of hardware.

Fixtures:

- ``kelsim``: a running kelsim on a free loopback port, back in its power-on state for each
  test (instant mode: moves and referencing end at once; ``kelsim.realtime()`` for moves that
  take their time). ``host``, ``port``, ``reset()``, ``fault(kind)``, ``release()``,
  ``held()``, ``set_error(code)``, ``received()``, ``control(line)``.
- ``controller``: a Controller connected to it, closed after the test.

The kelsim binary: option ``--kelsim PATH``, else $KELSIM, else ``kelsim`` on PATH.
"""
import os
import select
import shutil
import socket
import subprocess
import time
from typing import Iterator, List, Optional, Tuple

import pytest

from ._controller import Controller

_START_TIMEOUT = 10.0


class KelSim:
    """kelsim as a child process with its control channel."""

    host = "127.0.0.1"

    def __init__(self, *args: str, binary: Optional[str] = None, port: int = 0) -> None:
        path = binary or os.environ.get("KELSIM") or shutil.which("kelsim")
        if not path:
            raise RuntimeError("kelsim not found: give --kelsim PATH or set $KELSIM")
        self.proc = subprocess.Popen([path, "--port", str(port), "--control-port", "0", *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.port = self.control_port = 0
        self.pty: Optional[str] = None
        out = b""
        deadline = time.monotonic() + _START_TIMEOUT
        assert self.proc.stdout is not None
        while b"READY\n" not in out and time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
            chunk = os.read(self.proc.stdout.fileno(), 4096) if ready else b""
            if not chunk:
                break
            out += chunk
        for line in out.decode().splitlines():
            word, _, value = line.partition(" ")
            if word == "PORT":
                self.port = int(value)
            elif word == "CONTROL":
                self.control_port = int(value)
            elif word == "PTY":
                self.pty = value
        if not self.port or not self.control_port:
            self.stop()
            raise RuntimeError("kelsim did not come up: %r" % out)
        self._ctl: Optional[socket.socket] = socket.create_connection((self.host, self.control_port),
                                                                      timeout=_START_TIMEOUT)
        self._ctl_in = self._ctl.makefile("r")

    def control(self, line: str) -> List[str]:
        """One control command; its data lines. Raises RuntimeError on "ERROR"."""
        if self._ctl is None:
            raise RuntimeError("kelsim is stopped")
        self._ctl.sendall((line + "\n").encode())
        head = self._ctl_in.readline().strip()
        if not head.startswith("OK "):
            raise RuntimeError("kelsim control %r: %s" % (line, head))
        return [self._ctl_in.readline().rstrip("\n") for _ in range(int(head[3:]))]

    def reset(self) -> None:
        """Back to the power-on state: axes, errors, mode, faults; connections stay open."""
        self.control("RESET")

    def realtime(self, on: bool = True) -> None:
        """Moves and referencing take their time (reset() goes back to the start mode)."""
        self.control("MODE REALTIME" if on else "MODE INSTANT")

    def fault(self, kind: str, connection: str = "*") -> None:
        """Adds a fault: DELAY ms, LATE ms, SILENT, CLOSEAFTER n, CLOSEMID, GARBAGE, NUL,
        LONGLINE, ENDLESS [ms], WRONGKEYS, BADNUMBERS, HOLD (answers wait until release()),
        or NONE to clear them."""
        self.control("FAULT %s %s" % (connection, kind))

    def release(self, connection: str = "*") -> None:
        """The answers a HOLD fault holds back go out now."""
        self.control("RELEASE %s" % connection)

    def held(self, connection: str = "*") -> Tuple[int, int]:
        """(answers held back now, released answers the client's side has taken): a test
        waits for the second to grow to know that a late answer is there to be read."""
        lines = self.control("HELD? %s" % connection)
        held, sent = lines[0].split()
        return int(held), int(sent)

    def set_error(self, code: int) -> None:
        """Sets the controller error the next "ERR?" reports."""
        self.control("ERROR %d" % code)

    def received(self) -> List[str]:
        """Command lines received since the last call, on every connection."""
        return [line.split(" ", 1)[1] for line in self.control("TAKE? *")]

    def stop(self) -> None:
        ctl = getattr(self, "_ctl", None)
        if ctl is not None:
            self._ctl_in.close()
            ctl.close()
            self._ctl = None
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        if self.proc.stdout is not None:
            self.proc.stdout.close()

    close = stop


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addoption("--kelsim", default=None, help="path of the kelsim binary (qx_kel2 fixtures)")


@pytest.fixture(scope="session")
def kelsim_session(request: pytest.FixtureRequest) -> Iterator[KelSim]:
    """One kelsim for the whole session, in instant mode."""
    sim = KelSim("--instant", binary=request.config.getoption("--kelsim"))
    yield sim
    sim.stop()


@pytest.fixture
def kelsim(kelsim_session: KelSim) -> KelSim:
    """The session's kelsim, reset to its power-on state for this test."""
    kelsim_session.reset()
    kelsim_session.received()
    return kelsim_session


@pytest.fixture
def controller(kelsim: KelSim) -> Iterator[Controller]:
    """A Controller connected to the kelsim of this test."""
    with Controller.tcp(kelsim.host, kelsim.port) as c:
        yield c
