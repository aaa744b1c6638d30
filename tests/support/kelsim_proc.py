"""kelsim as a child process on free loopback ports, with its control channel: shared by the
Python test suites (KELSIM names the program)."""
import os
import select
import socket
import subprocess
import time


class KelSim:
    """kelsim as a child process with its control channel."""

    def __init__(self, *args, port: int = 0):
        self.proc = subprocess.Popen([os.environ["KELSIM"], "--port", str(port), "--control-port", "0", *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.port = self.control_port = self.pty = None
        out = b""
        deadline = time.monotonic() + 10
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
        if self.port is None or self.control_port is None:
            self.stop()
            raise RuntimeError("kelsim did not come up: %r" % out)
        self._ctl = socket.create_connection(("127.0.0.1", self.control_port), timeout=10)
        self._ctl_in = self._ctl.makefile("r")

    def control(self, line: str) -> list:
        """One control command; its data lines. Raises on "ERROR"."""
        self._ctl.sendall((line + "\n").encode())
        head = self._ctl_in.readline().strip()
        if not head.startswith("OK "):
            raise RuntimeError("kelsim control %r: %s" % (line, head))
        return [self._ctl_in.readline().rstrip("\n") for _ in range(int(head[3:]))]

    def received(self) -> list:
        """Command lines received since the last call, on every connection."""
        return [l.split(" ", 1)[1] for l in self.control("TAKE? *")]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.proc.stdout.close()

    def close(self):
        """Stops the simulator and closes its control channel."""
        self._ctl_in.close()
        self._ctl.close()
        self.stop()
