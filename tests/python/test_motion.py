"""Axes as objects and waits that end in bounded, explained ways."""
import math

import pytest

import qx_kel2
from qx_kel2 import Controller
from qx_kel2._controller import _profile_time


def test_axis_properties_and_moves(sim, ctl):
    x = ctl.axis("1")
    assert [a.axis_id for a in ctl.axes] == ["1", "2", "3"]
    x.move_to(2.5)
    assert (x.position, x.target, x.on_target, x.servo) == (2.5, 2.5, True, True)
    x.move_by(-0.5)
    assert x.position == 2.0
    x.servo = False
    assert x.servo is False
    sim.control("AXISSTATE 1 0")
    y = ctl.axis(2)
    assert y.referenced is False
    y.reference()
    assert y.referenced is True


def test_waits_without_a_time_out_follow_a_real_time_move(sim, ctl):
    sim.control("MODE REALTIME")
    ctl.VEL({"1": 20.0, "2": 20.0})
    ctl.MOV({"1": 1.0, "2": -1.0})
    ctl.wait_on_target(ctl.axis("1"), "2")
    assert ctl.qPOS("1 2") == {"1": 1.0, "2": -1.0}


def test_time_out_names_the_axes_still_moving(sim, ctl):
    sim.control("MODE REALTIME")
    ctl.VEL({"2": 0.5})
    ctl.MOV({"2": 100.0})
    with pytest.raises(TimeoutError) as e:
        ctl.wait_on_target("1", "2", timeout=0.05)
    assert "2" in str(e.value) and "1," not in str(e.value)
    ctl.STP()


def test_a_controller_error_during_a_move_ends_the_wait_at_once(sim, ctl):
    sim.control("MODE REALTIME")
    ctl.VEL({"1": 0.5})
    x = ctl.axis("1")
    x.move_to(100.0, wait=False)
    sim.control("ERROR 10")
    with pytest.raises(qx_kel2.QxMotionError) as e:
        ctl.wait_on_target(x, timeout=1000)
    assert e.value.code == 10 and "1" in str(e.value)
    ctl.STP()


def test_an_axis_without_progress_is_stalled(sim, ctl):
    class NeverOnTarget(Controller):
        def qONT(self, axes=None):
            return {a: False for a in (axes if isinstance(axes, list) else [axes])}

    c = NeverOnTarget(ctl.id)
    with pytest.raises(qx_kel2.QxStallError) as e:
        c.wait_on_target("1", timeout=1000, stall=0.1)
    assert str(e.value).startswith("axes 1 made no progress for 0.1 s")   # named by no export
    assert e.value.function == ""
    c._closed = True   # the connection belongs to ctl


@pytest.mark.parametrize("distance, velocity, acceleration, expected", [
    (10.0, 2.0, 4.0, 10.0 / 2.0 + 2.0 / 4.0),    # trapezoid: cruises at the velocity
    (0.5, 2.0, 4.0, 2 * math.sqrt(0.5 / 4.0)),   # triangle: never reaches it
    (0.0, 2.0, 4.0, 0.0),
    (1.0, 0.0, 4.0, math.inf),                   # no usable velocity: no computed bound
])
def test_profile_time(distance, velocity, acceleration, expected):
    assert _profile_time(distance, velocity, acceleration) == pytest.approx(expected)


def test_computed_time_out_comes_from_the_controllers_values(sim, ctl):
    sim.control("MODE REALTIME")
    ctl.VEL({"1": 0.5})
    ctl.ACC({"1": 2.0})
    ctl.MOV({"1": 50.0})
    remaining = 50.0 - ctl.qPOS("1")["1"]
    limit = ctl.motion_timeout(["1"])
    ctl.STP()
    assert limit <= _profile_time(remaining, 0.5, 2.0) * 1.5 + qx_kel2._controller.TIMEOUT_MARGIN
    assert limit >= _profile_time(remaining - 1.0, 0.5, 2.0) * 1.5
