"""Sessions from Python: the connection events reach a Python callable in order, the session
state reads at once, and the restore policy and outage wait are set through the package."""
import threading
import time

import pytest

import qx_kel2
from qx_kel2 import ConnectionEvent, RestorePolicy, SessionState


def _wait_for(cond, seconds=20.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.02)
    return cond()


@pytest.mark.parametrize("chaos, expected", [
    ("DROP *", [ConnectionEvent.LINK_LOST, ConnectionEvent.LINK_BACK]),
    ("REBOOT", [ConnectionEvent.LINK_LOST, ConnectionEvent.CONTROLLER_REBOOTED]),
])
def test_events_reach_the_callback_in_order(sim, chaos, expected):
    events = []
    threads = []
    with qx_kel2.Controller.tcp("127.0.0.1", sim.port) as c:
        c.on_connection_event(lambda event, error: (events.append((event, error)), threads.append(threading.get_ident())))
        c.set_restore_policy(RestorePolicy.SETTINGS | RestorePolicy.SERVO)
        c.EnableReconnect(True)
        assert c.session_state == SessionState.CONNECTED
        c.VEL("1", [4.0])
        sim.control(chaos)
        with pytest.raises(qx_kel2.QxError):   # the link notices at its next exchange
            c.qPOS("1")
        assert _wait_for(lambda: len(events) >= len(expected))
        assert [e for e, _ in events] == expected
        assert all(isinstance(e, ConnectionEvent) for e, _ in events)
        assert threading.get_ident() not in threads
        assert c.session_state == SessionState.CONNECTED
        assert c.qVEL("1")["1"] == 4.0   # kept through the drop, written again after the reboot
        if chaos == "REBOOT":
            assert c.restore_counts() == (1, 0)


def test_outage_wait_and_removing_the_callback(sim):
    with qx_kel2.Controller.tcp("127.0.0.1", sim.port) as c:
        c.on_connection_event(lambda event, error: None)
        c.on_connection_event(None)
        c.EnableReconnect(True)
        c.set_outage_wait(True)
        c.set_timeout(20000)
        sim.control("DROP *")
        with pytest.raises(qx_kel2.QxError):
            c.qPOS("1")
        assert c.qPOS("1")["1"] == 0.0   # waits for the link, then runs
