"""Ctrl-C: a blocking call or a wait of a child process ends with KeyboardInterrupt at once,
the link still works, and a wait stops the axes it waited for. The signal is sent once the
child reports (or kelsim shows) that it waits, never after a guessed time."""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

import qx_kel2

CHILD = textwrap.dedent("""
    import sys, time
    import qx_kel2

    class Announcing(qx_kel2.Controller):
        announced = False
        def qONT(self, axes=None):
            answer = super().qONT(axes)
            if not self.announced:          # inside the wait: the parent may interrupt now
                self.announced = True
                print("WAITING", flush=True)
            return answer

    c = Announcing.tcp("127.0.0.1", int(sys.argv[1]))
    c.set_timeout(60000)
    start = None
    try:
        if sys.argv[2] == "wait":
            c.VEL({"1": 0.5})
            c.axis("1").move_to(100.0)
        else:
            print("CONNECTED", flush=True)
            sys.stdin.readline()              # the parent has silenced this connection
            c.qPOS("1")
        print("NOT INTERRUPTED", flush=True)
    except KeyboardInterrupt:
        print("INTERRUPTED", flush=True)
        c.set_timeout(5000)
        print("LINK", c.qIDN().startswith("QX Simulation"), flush=True)
    c.close()
""")


def _run_child(sim, mode, ready):
    """Starts the child, waits for `ready()` (a state), interrupts it once, returns its output."""
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(sim.port), mode], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        ready(child)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)   # a call left running would hold it for 60 s
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    return out


def test_ctrl_c_during_a_wait_stops_the_axes(sim, ctl):
    sim.control("MODE REALTIME")

    def waiting(child):
        assert child.stdout.readline().strip() == "WAITING"

    out = _run_child(sim, "wait", waiting)
    assert out.splitlines()[-2:] == ["INTERRUPTED", "LINK True"]
    assert ctl.IsMoving("1") == {"1": False}
    position = ctl.qPOS("1")["1"]
    assert 0.0 < position < 100.0
    assert ctl.qPOS("1")["1"] == position   # stopped, not merely slow


def test_ctrl_c_during_a_call_that_waits_for_its_answer(sim):
    def query_sent(child):
        assert child.stdout.readline().strip() == "CONNECTED"
        opened = [line.split()[0] for line in sim.control("CONNS?") if line.endswith(" open")]
        sim.control("FAULT %s SILENT" % max(opened, key=int))   # the child's, the newest
        child.stdin.write("go\n")
        child.stdin.flush()
        for _ in range(2000):   # bounded: the query reaches kelsim long before this ends
            if any(l.startswith("POS?") for l in sim.received()):
                return
            sim.control("CONNS?")
        pytest.fail("the query never reached kelsim")

    def clear_fault_then(child):
        query_sent(child)
        sim.control("FAULT * NONE")   # the link must answer the question after the interrupt

    out = _run_child(sim, "call", clear_fault_then)
    assert out.splitlines()[-2:] == ["INTERRUPTED", "LINK True"]
