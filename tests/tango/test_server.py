"""qx-kel2-tango against kelsim, through python3-tango clients."""
import math
import subprocess
import sys
import threading

import pytest
import tango
from conftest import SIMULATED, wait_for

S = tango.DevState


def state_is(proxy, *states):
    return lambda: proxy.state() in states


# Devices that cannot run: the state they start in and the words their Status must hold.
STARTUP_CASES = [
    ("t/ax/noaxis", S.FAULT, ["t/ax/noaxis", "Axis", "missing"]),
    ("t/ax/unknown", S.FAULT, ["Q9", "not an axis", "t/ctrl/a"]),
    ("t/ax/orphan", S.FAULT, ["t/ctrl/none", "not served"]),
    ("t/ctrl/bad", S.FAULT, ["Connection", "telnet:somewhere"]),
    ("t/ctrl/noport", S.FAULT, ["Connection", "tcp:HOST:PORT"]),
    ("t/ctrl/badchain", S.FAULT, ["Connection", "chain=N"]),
    ("t/ctrl/relative", S.FAULT, ["Connection", "absolute device path"]),
    ("t/ctrl/dead", S.DISABLE, ["cannot connect", "tcp:127.0.0.1:"]),
    ("t/ax/deadaxis", S.DISABLE, ["axis 1", "cannot connect"]),
]


@pytest.mark.parametrize("device,state,words", STARTUP_CASES, ids=[c[0] for c in STARTUP_CASES])
def test_devices_that_cannot_run_say_why_and_never_start_on(lab, device, state, words):
    p = lab.proxy(device)
    assert p.state() != S.ON   # never ON first
    wait_for(lambda: p.state() == state and all(w in p.status() for w in words), "%s in %s" % (device, state))
    # the server and its good devices stay up
    ctrl = lab.proxy("t/ctrl/a")
    wait_for(state_is(ctrl, S.ON), "t/ctrl/a ON")
    assert lab.alive()


# Each kind of link the Connection property names: a serial line (kelsim's pseudo-terminal)
# and device 2 of a daisy chain behind TCP.
@pytest.mark.parametrize("device", ["t/ctrl/serial", "t/ctrl/chain2"])
def test_serial_and_chain_connections(lab, device):
    ctrl = lab.proxy(device)
    wait_for(state_is(ctrl, S.ON), device + " ON", status=ctrl)
    assert ctrl.Identification.startswith("QX Simulation,")
    ctrl.Command("MOV 1 1.5")
    assert ctrl.Query("POS? 1") == "1=1.500000\n"


def test_controller_attributes_and_raw_access(lab):
    ctrl = lab.proxy("t/ctrl/a")
    wait_for(state_is(ctrl, S.ON), "t/ctrl/a ON")
    assert ctrl.Identification.startswith("QX Simulation,")
    assert ctrl.Connected is True and ctrl.SessionState == "connected"
    assert ctrl.Query("SAI?") == "1 \n2 \n3\n"   # a multi-line answer, whole
    ctrl.Command("MOV 2 0.5")
    assert float(ctrl.Query("POS? 2").split("=")[1]) == 0.5
    # Table of bad raw input: the exception names the cause; the device stays usable.
    for call, line, words in [
        ("Command", "MOV 1 1e9", ["error 7"]),
        ("Command", "POS? 1", ["query", "Query"]),
        ("Query", "MOV 1 1", ["no query", "Command"]),
        ("Command", "", ["one non-empty line"]),
    ]:
        with pytest.raises(tango.DevFailed) as e:
            ctrl.command_inout(call, line)
        desc = e.value.args[0].desc
        assert all(w in desc for w in words), desc
    assert "error 7" in ctrl.LastError
    assert float(ctrl.Query("POS? 2").split("=")[1]) == 0.5
    assert ctrl.state() == S.ON


# A second client in a process of its own: moves the axis (or only waits) until it stands on
# target at the value, then prints the position it reads.
OTHER_CLIENT = r"""
import sys, time, tango
p = tango.DeviceProxy(sys.argv[1])
p.set_timeout_millis(10000)
value = float(sys.argv[3])
if sys.argv[2] == "move":
    p.Position = value
deadline = time.monotonic() + 20
while time.monotonic() < deadline and not (p.OnTarget and p.Position == value):
    time.sleep(0.02)
print(p.Position)
"""


def test_two_clients_move_and_read_the_same_axis(lab):
    first = lab.proxy("t/ax/a1")
    wait_for(state_is(first, S.ON), "t/ax/a1 ON")
    first.Servo = True
    first.Position = 0.0
    wait_for(lambda: first.Position == 0.0, "axis at 0")
    for action, value in [("move", -1.0), ("wait", 2.0), ("move", 0.25)]:
        other = subprocess.Popen([sys.executable, "-c", OTHER_CLIENT, lab.name("t/ax/a1"), action, repr(value)],
                                 stdout=subprocess.PIPE, text=True)
        if action == "wait":
            first.Position = value
        reads = 0   # the first client reads all along
        while other.poll() is None and reads < 5000:
            assert math.isfinite(first.Position) and first.state() in (S.ON, S.MOVING)
            reads += 1
        out, _ = other.communicate(timeout=30)
        assert float(out) == value and other.returncode == 0
        wait_for(lambda: first.Position == value and first.Target == value, "the first client sees %g" % value)
    first.MoveRelative(0.5)
    wait_for(lambda: first.Position == 0.75 and first.OnTarget, "0.75")
    assert first.Referenced is True and first.Unit == ""   # kelsim knows no "PUN?"
    lo, hi = first.Limits
    assert lo < 0.75 < hi


def test_bad_values_are_refused_and_the_axis_stays_usable(lab):
    axis = lab.proxy("t/ax/a2")
    wait_for(state_is(axis, S.ON), "t/ax/a2 ON")
    axis.Position = 0.0
    # Non-finite numbers: refused by Tango for attributes, by the server for the command.
    for call, value, words in [
        (lambda v: axis.write_attribute("Position", v), float("nan"), "NaN or INF"),
        (lambda v: axis.write_attribute("Velocity", v), float("inf"), "NaN or INF"),
        (axis.MoveRelative, float("nan"), "not a finite number"),
        (axis.MoveRelative, float("-inf"), "not a finite number"),
    ]:
        with pytest.raises(tango.DevFailed) as e:
            call(value)
        assert words in e.value.args[0].desc
    with pytest.raises((tango.DevFailed, TypeError, ValueError)):
        axis.write_attribute("Position", "abc")
    with pytest.raises(tango.DevFailed) as e:
        axis.Position = 1e9
    assert "error 7" in e.value.args[0].desc
    axis.Position = 1.25
    wait_for(lambda: axis.Position == 1.25, "the axis moved after the bad values")
    assert lab.alive()


def test_axis_settings_are_written_and_read_back(lab):
    axis = lab.proxy("t/ax/a2")
    wait_for(state_is(axis, S.ON), "t/ax/a2 ON")
    for attr, value in [("Velocity", 3.0), ("Acceleration", 7.0), ("Servo", False), ("Servo", True)]:
        axis.write_attribute(attr, value)
        assert axis.read_attribute(attr).value == value, attr
    axis.Reference()
    wait_for(lambda: axis.Referenced and axis.OnTarget, "referenced")


def test_controller_stop_ends_the_moves_of_all_axes(lab):
    ctrl, axes = lab.proxy("t/ctrl/a"), [lab.proxy("t/ax/a1"), lab.proxy("t/ax/a2")]
    wait_for(lambda: ctrl.state() == S.ON and all(a.state() == S.ON for a in axes), "t/ctrl/a ON")
    for a in axes:
        a.Position = 0.0
    lab.sims["a"].control("MODE REALTIME")
    try:
        for a in axes:
            a.Velocity = 0.5
            a.Position = 5.0
        wait_for(lambda: ctrl.state() == S.MOVING and all(a.state() == S.MOVING for a in axes), "MOVING")
        ctrl.Stop()
        wait_for(lambda: ctrl.state() == S.ON and all(a.state() == S.ON for a in axes), "ON after Stop")
        assert all(0 < a.Position < 5.0 for a in axes)
        axes[0].Position = 0.0   # the next move is not failed by the stop's error code
    finally:
        lab.sims["a"].control("MODE INSTANT")


def test_an_axis_at_an_end_of_its_travel_range_is_in_alarm(lab):
    axis = lab.proxy("t/ax/a2")
    wait_for(state_is(axis, S.ON), "t/ax/a2 ON")
    lo, hi = axis.Limits
    for target, state in [(hi, S.ALARM), (0.0, S.ON), (lo, S.ALARM), (lo + 0.5, S.ON)]:
        axis.Position = target
        wait_for(lambda: axis.state() == state and axis.Position == target, "%s at %g" % (state, target), status=axis)
        assert ("end of its travel range" in axis.status()) == (state == S.ALARM)


def test_events_follow_the_configured_period(lab):
    fast, slow = lab.proxy("t/ax/a1"), lab.proxy("t/ax/slow1")
    wait_for(lambda: fast.state() == S.ON and slow.state() == S.ON, "both axes ON")
    counts = {"fast": 0, "slow": 0}
    lock = threading.Lock()

    def counter(key):
        def cb(ev):
            if not ev.err:
                with lock:
                    counts[key] += 1
        return cb

    ids = [(fast, fast.subscribe_event("Position", tango.EventType.PERIODIC_EVENT, counter("fast"))),
           (slow, slow.subscribe_event("Position", tango.EventType.PERIODIC_EVENT, counter("slow")))]
    try:
        with lock:
            counts["fast"] = counts["slow"] = 0
        wait_for(lambda: counts["slow"] >= 8, "8 periodic events at 200 ms", timeout=30)
        with lock:
            ratio = counts["fast"] / counts["slow"]
        # 50 ms against 200 ms: four times as many, generously bounded
        assert 1.5 <= ratio <= 8.0, counts
    finally:
        for p, i in ids:
            p.unsubscribe_event(i)

    # Change events: a move is seen as it happens and ends at the target, with OnTarget.
    positions, on_target = [], []
    a = lab.proxy("t/ax/a1")
    sims = lab.sims["a"]
    sims.control("MODE REALTIME")
    try:
        a.Velocity = 4.0   # a move of half a second: several readings at 50 ms
        a.Position = 0.0
        wait_for(lambda: a.OnTarget and a.Position == 0.0, "axis at 0")
        ids = [a.subscribe_event("Position", tango.EventType.CHANGE_EVENT,
                                 lambda ev: ev.err or positions.append(ev.attr_value.value)),
               a.subscribe_event("OnTarget", tango.EventType.CHANGE_EVENT,
                                 lambda ev: ev.err or on_target.append(ev.attr_value.value))]
        try:
            a.Position = 2.0
            wait_for(lambda: positions and positions[-1] == 2.0 and on_target and on_target[-1], "events up to 2.0")
            assert len(set(positions)) >= 3, positions   # intermediate positions were pushed
            assert False in on_target
        finally:
            for i in ids:
                a.unsubscribe_event(i)
    finally:
        sims.control("MODE INSTANT")


def test_stop_from_a_second_client_is_not_queued_behind_a_long_query(lab):
    sim = lab.sims["c"]   # real time; its controller device polls only once a minute
    ctrl, mover, stopper = lab.proxy("t/ctrl/c"), lab.proxy("t/ax/c1"), lab.proxy("t/ax/c1")
    wait_for(state_is(mover, S.ON), "t/ax/c1 ON", status=mover)
    mover.Velocity = 0.5
    mover.Position = 5.0
    pos = lambda: float(ctrl.Query("POS? 1").split("=")[1])   # noqa: E731
    wait_for(lambda: pos() > 0.01, "the move under way")
    sim.received()
    # An answer that never ends, a line every 20 ms until the next command comes in.
    sim.control("FAULT * ENDLESS 20")
    query = ctrl.command_inout_asynch("Query", "TMX? 1")
    wait_for(lambda: any(l.startswith("TMX?") for l in sim.received()), "the query on the wire")
    stopper.Stop()
    # The stop went out while the query still waited for its answer.
    with pytest.raises(tango.AsynReplyNotArrived):
        ctrl.command_inout_reply(query)
    got = []   # the simulator takes the line in a moment
    wait_for(lambda: got.extend(sim.received()) or any(l.startswith("HLT 1") for l in got), "HLT 1 at the simulator")
    sim.control("FAULT * NONE")
    wait_for(lambda: _reply_done(ctrl, query), "the query to end")
    first = wait_for(lambda: (pos(),), "the link back")[0]
    wait_for(lambda: pos() == first, "the axis standing")
    assert 0 < first < 5.0
    mover.Position = first   # the next command is not failed by the stop's error code


# Answers that do not end in time: one that never ends (a line every 5 ms), one that comes after
# the time-out (3000 ms).
@pytest.mark.parametrize("fault", ["ENDLESS 5", "DELAY 4000"])
def test_an_answer_not_ending_in_time_fails_the_query_and_the_link_recovers(lab, fault):
    sim, ctrl = lab.sims["c"], lab.proxy("t/ctrl/c")
    wait_for(lambda: ctrl.state() in (S.ON, S.MOVING), "t/ctrl/c up")
    sim.control("FAULT * " + fault)
    try:
        with pytest.raises(tango.DevFailed) as e:
            ctrl.Query("TMX? 1")
        assert "no complete answer within 3000 ms" in e.value.args[0].desc
    finally:
        sim.control("FAULT * NONE")
    # The late lines of that answer are never taken for the next one (retried only while the
    # link is being opened again).
    answer = wait_for(lambda: (ctrl.Query("SAI?"),), "the link back")[0]
    assert answer.split()[:2] == ["1", "2"], answer
    answer = ctrl.Query("POS? 1")
    assert answer.count("\n") == 1 and answer.startswith("1="), answer


def _reply_done(proxy, ident):
    try:
        proxy.command_inout_reply(ident)
        return True
    except tango.AsynReplyNotArrived:
        return False
    except tango.DevFailed:
        return True   # ended by its time-out


# A connect that fails is tried again every second, whatever the event period: controller c
# polls once a minute, and its link must not stay away that long.
def test_a_failed_connect_is_tried_again_soon_whatever_the_period(lab):
    sim, ctrl = lab.sims["c"], lab.proxy("t/ctrl/c")
    wait_for(lambda: ctrl.state() in (S.ON, S.MOVING), "t/ctrl/c up")
    sim.control("REFUSE ON")
    try:
        ctrl.Reconnect()
        wait_for(lambda: "trying again" in ctrl.status(), "a refused connect", status=ctrl)
    finally:
        sim.control("REFUSE OFF")
    wait_for(lambda: ctrl.state() in (S.ON, S.MOVING), "t/ctrl/c back", status=ctrl)
    assert ctrl.Query("SAI?").split()[:2] == ["1", "2"]


def test_outages_disable_then_on_without_restart(lab):
    sim = lab.sims["b"]
    ctrl, axis = lab.proxy("t/ctrl/b"), lab.proxy("t/ax/b1")
    wait_for(lambda: ctrl.state() == S.ON and axis.state() == S.ON, "t/ctrl/b ON")
    states = []
    sub = ctrl.subscribe_event("State", tango.EventType.CHANGE_EVENT,
                               lambda ev: ev.err or states.append(ev.attr_value.value))
    try:
        # A reboot: the link drops and comes back by itself.
        sim.control("REBOOT")
        wait_for(lambda: S.DISABLE in states, "DISABLE after the reboot")
        wait_for(lambda: states[-1] == S.ON and axis.state() == S.ON, "ON after the reboot")
        # Killed: DISABLE while it is away, writes fail naming the cause; back on the same port.
        port = sim.port
        sim.close()
        wait_for(lambda: ctrl.state() == S.DISABLE and axis.state() == S.DISABLE, "DISABLE after kill")
        assert ctrl.Connected is False and ctrl.SessionState == "reconnecting"
        with pytest.raises(tango.DevFailed) as e:
            axis.Position = 1.0
        assert "lost" in e.value.args[0].desc or "cannot connect" in e.value.args[0].desc
        assert "tcp:127.0.0.1:%d" % port in axis.status()
        from kelsim_proc import KelSim
        lab.sims["b"] = sim = KelSim("--instant", port=port)
        wait_for(lambda: ctrl.state() == S.ON and axis.state() == S.ON, "ON after the restart", timeout=30)
        axis.Position = 1.0
        wait_for(lambda: axis.Position == 1.0, "a move after the restart")
        assert states.count(S.DISABLE) >= 2 and states[-1] == S.ON
    finally:
        ctrl.unsubscribe_event(sub)


# The bound of a wait while a client is subscribed: this Tango release's client hears no
# heartbeat from a server without database, and crashes 10 to 20 s after it subscribed (see
# docs/tango.md, Limits); a wait that fails earlier is reported before that.
SUBSCRIBED = 10.0

# The links on which the library's session rides through outages by itself: the controller
# device, an axis device of it, and its simulator. A serial line behind a by-id symlink; device 2
# of a daisy chain behind TCP.
SESSION_LINKS = {
    "tcp": ("t/ctrl/session", "t/ax/session1", "session"),
    "chain": ("t/ctrl/chainsession", "t/ax/chainsession1", "chainsession"),
    "serial": ("t/ctrl/serialsession", "t/ax/serialsession1", "serialsession"),
}
# The outages, and the words of the event that ends each.
SESSION_OUTAGES = {
    "reboot": "controller rebooted",
    "drop": "link back: the same controller",
}


def make_outage(lab, link, kind):
    """A reboot (the controller forgets its volatile state) or a dropped link (it keeps it). A
    serial controller loses its line either way, as one with its own USB port does when it
    reboots or is unplugged: the tty goes and comes back under another name behind the same
    by-id symlink."""
    sim = lab.sims[SESSION_LINKS[link][2]]
    if kind == "reboot":
        sim.control("REBOOT")
    if link == "serial":
        lab.serial_links["serialsession"].point_at(sim.control("PTY NEW")[0])
    elif kind == "drop":
        sim.control("DROP *")


@pytest.fixture
def session_events(lab):
    """subscribe(device): the controller device once connected, with the values of its
    SessionState and LastSessionEvent change events as they come (from the first, the values
    at subscription); unsubscribed after the test."""
    subs = []

    def subscribe(device):
        ctrl = lab.proxy(device)
        wait_for(lambda: ctrl.state() == S.ON and ctrl.SessionState == "connected", device + " connected",
                 status=ctrl)
        states, texts = [], []
        change = tango.EventType.CHANGE_EVENT
        for attr, values in [("SessionState", states), ("LastSessionEvent", texts)]:
            subs.append((ctrl, ctrl.subscribe_event(attr, change,
                                                    lambda ev, v=values: ev.err or v.append(ev.attr_value.value))))
        wait_for(lambda: states and texts, "the subscriptions' first events", timeout=SUBSCRIBED)
        return ctrl, states, texts

    yield subscribe
    # Unsubscribed at once: the subscriptions live no longer than the test.
    for ctrl, sub in subs:
        ctrl.unsubscribe_event(sub)


@pytest.mark.parametrize("kind", list(SESSION_OUTAGES))
@pytest.mark.parametrize("link", list(SESSION_LINKS))
def test_session_outage_is_pushed_in_order_and_the_device_keeps_working(lab, session_events, link, kind):
    device, axis_device, _ = SESSION_LINKS[link]
    words = SESSION_OUTAGES[kind]
    axis = lab.proxy(axis_device)
    wait_for(state_is(axis, S.ON), axis_device + " ON", status=axis)
    axis.Velocity = 7.25   # kept by the session: written again after a reboot
    ctrl, states, texts = session_events(device)
    first_state, first_text = len(states), len(texts)
    make_outage(lab, link, kind)
    wait_for(lambda: any(words in t for t in texts[first_text:]), "the event '%s'" % words, status=ctrl,
             timeout=SUBSCRIBED)
    seen, told = states[first_state:], texts[first_text:]
    # The outage is seen even when no reading cycle fell into it, and it ends connected.
    assert "reconnecting" in seen and seen[-1] == "connected", seen
    assert seen.index("reconnecting") < len(seen) - 1, seen
    lost = [i for i, t in enumerate(told) if t.startswith("link lost")]
    back = [i for i, t in enumerate(told) if words in t]
    assert lost and back and lost[0] < back[0], told
    # A reboot is never taken for a dropped link, nor a dropped link for a reboot.
    other = "link back" if kind == "reboot" else "rebooted"
    assert not any(other in t for t in told), told
    if kind == "reboot":
        restored = int(told[back[0]].split(":")[1].split()[0])
        assert restored >= 1 and " 0 failed" in told[back[0]], told
    wait_for(lambda: ctrl.LastSessionEvent == texts[-1], "LastSessionEvent read as pushed", timeout=SUBSCRIBED)
    wait_for(lambda: ctrl.state() == S.ON and axis.state() == S.ON, device + " ON again", status=ctrl,
             timeout=SUBSCRIBED)
    assert ctrl.SessionState == "connected"
    # The session went on (the velocity set before: kept, or written again), and it is usable.
    assert axis.Velocity == 7.25
    assert ctrl.Query("SAI?").split()[:1] == ["1"]
    axis.MoveRelative(0.5)
    wait_for(lambda: axis.OnTarget and axis.Position == axis.Target, "a move after the outage", status=axis,
             timeout=SUBSCRIBED)


# Another controller at the address: neither the library's session nor the server takes it
# over (the device's clients would command a controller they were not set up for); the device
# stays away, saying why, until the controller it serves is back, or until the command Reconnect
# asks for whichever controller is there.
def test_another_controller_at_the_address_is_not_served_until_asked(lab):
    from kelsim_proc import KelSim
    ctrl = lab.proxy("t/ctrl/other")
    wait_for(lambda: ctrl.state() == S.ON and ctrl.SessionState == "connected", "t/ctrl/other connected",
             status=ctrl)
    before = ctrl.Identification
    other = SIMULATED % 4711   # the same model, another unit
    assert before != other
    port = lab.sims["other"].port
    # Subscribed only for the refusal (this client release crashes in a subscription that lasts).
    states, texts = [], []
    change = tango.EventType.CHANGE_EVENT
    subs = [ctrl.subscribe_event(attr, change, lambda ev, v=values: ev.err or v.append(ev.attr_value.value))
            for attr, values in [("SessionState", states), ("LastSessionEvent", texts)]]
    try:
        wait_for(lambda: states and texts, "the subscriptions' first events", timeout=SUBSCRIBED)
        first_state, first_text = len(states), len(texts)
        lab.sims["other"].close()
        lab.sims["other"] = KelSim("--instant", "--idn", other, port=port)
        wait_for(lambda: any(t.startswith("another controller answers at") for t in texts[first_text:]),
                 "the server's refusal", status=ctrl, timeout=SUBSCRIBED)
    finally:
        for sub in subs:
            ctrl.unsubscribe_event(sub)
    told = texts[first_text:]
    # The loss, then the refusal; between them the library's own word on the other controller,
    # when its session met it before the server's reopen did (which notices first is the race
    # of the poll and the session, both of which end here).
    assert told[0].startswith("link lost") and told[-1].startswith("another controller answers at"), told
    assert all(t.startswith("another controller answers:") for t in told[1:-1]) and len(told) <= 3, told
    assert other in told[-1] and before in told[-1], told
    seen = states[first_state:]
    assert seen[0] == "reconnecting" and "disconnected" in seen, seen
    assert ctrl.state() == S.DISABLE and ctrl.Identification == before
    assert "not taken over" in ctrl.status()
    with pytest.raises(tango.DevFailed):
        ctrl.Query("SAI?")
    # The controller it serves comes back: served again, as a new session.
    lab.sims["other"].close()
    lab.sims["other"] = KelSim("--instant", "--idn", before, port=port)
    wait_for(lambda: ctrl.state() == S.ON and ctrl.LastSessionEvent.startswith("link opened anew by the server: " + before),
             "the served controller back", status=ctrl, timeout=SUBSCRIBED)
    assert ctrl.SessionState == "connected"
    assert ctrl.Query("SAI?").split()[:1] == ["1"]
    # Asked for, the device serves whichever controller answers.
    lab.sims["other"].close()
    lab.sims["other"] = KelSim("--instant", "--idn", other, port=port)
    wait_for(lambda: "not taken over" in ctrl.status(), "the other refused again", status=ctrl, timeout=SUBSCRIBED)
    ctrl.Reconnect()
    wait_for(lambda: ctrl.state() == S.ON and ctrl.Identification == other, "the other served once asked",
             status=ctrl, timeout=SUBSCRIBED)


# Serial daisy chains: each device reaches the chain on its own line (two in one server, opened
# at the same start-up), and a chain whose line went and came back under another name behind
# its symlink is served again, in the same session.
def test_serial_daisy_chains_each_on_their_own_line_and_back_after_the_line_went(lab):
    chains = {"t/ctrl/serialchain1": "1001", "t/ctrl/serialchain2": "1002"}
    proxies = {d: lab.proxy(d) for d in chains}
    for device, serial in chains.items():
        ctrl = proxies[device]
        wait_for(state_is(ctrl, S.ON), device + " ON", status=ctrl)
        assert ctrl.Identification.split(",")[2] == serial
        ctrl.Command("MOV 1 0.5")
        assert ctrl.Query("POS? 1") == "1=0.500000\n"
    # The chain's link reopens in the library, and the device's session goes on: the line is
    # back under another name behind its symlink, the controller kept its state.
    ctrl = proxies["t/ctrl/serialchain1"]
    texts = []
    subs = [ctrl.subscribe_event("LastSessionEvent", tango.EventType.CHANGE_EVENT,
                                 lambda ev: ev.err or texts.append(ev.attr_value.value))]
    try:
        wait_for(lambda: len(texts) == 1, "the value at subscription", timeout=SUBSCRIBED)
        lab.serial_links["serialchain1"].point_at(lab.sims["serialchain1"].control("PTY NEW")[0])
        wait_for(lambda: len(texts) >= 3 and ctrl.state() == S.ON, "lost, back, then ON", status=ctrl,
                 timeout=SUBSCRIBED)
    finally:
        for sub in subs:
            ctrl.unsubscribe_event(sub)
    assert texts[1].startswith("link lost ("), texts
    assert texts[2].startswith("link back: the same controller"), texts
    assert ctrl.SessionState == "connected"
    assert ctrl.Identification.split(",")[2] == "1001"
    assert ctrl.Query("POS? 1") == "1=0.500000\n"
    assert proxies["t/ctrl/serialchain2"].Query("POS? 1") == "1=0.500000\n"
