"""The pytest plugin qx_kel2.testing as a user's test suite sees it."""
import os

USER_TESTS = '''
import time

import pytest
import qx_kel2

def test_move(controller):
    controller.axis("1").move_to(3.0)
    assert controller.axis("1").position == 3.0

def test_each_test_starts_from_power_on(kelsim, controller):
    assert controller.axis("1").position == 0.0       # the move above is gone
    assert kelsim.host == "127.0.0.1" and kelsim.port > 0

def test_fault_injection(kelsim, controller):
    controller.set_timeout(100)
    kelsim.fault("SILENT")
    with pytest.raises(TimeoutError):
        controller.qPOS("1")

def test_a_late_answer_never_feeds_the_next_query(kelsim, controller):
    controller.set_timeout(200)
    kelsim.fault("HOLD")
    with pytest.raises(TimeoutError):
        controller.qPOS("1")
    assert kelsim.held()[0] == 1
    kelsim.fault("NONE")
    kelsim.release()
    for _ in range(1000):                  # until the late answer has reached this side
        if kelsim.held()[1] >= 1:
            break
        time.sleep(0.01)
    assert kelsim.held() == (0, 1)
    controller.MOV({"1": 2.0})
    assert controller.qPOS("1") == {"1": 2.0}

def test_fault_is_gone_after_reset(kelsim, controller):
    assert controller.qPOS("1") == {"1": 0.0}
    kelsim.set_error(10)
    assert controller.qERR() == 10

def test_real_time_on_request(kelsim, controller):
    kelsim.realtime()
    controller.VEL({"1": 0.5})
    controller.MOV({"1": 100.0})
    assert controller.IsMoving("1") == {"1": True}
    controller.STP()
'''


def test_user_tests_run_against_kelsim(pytester):
    pytester.makepyfile(test_user=USER_TESTS)
    result = pytester.runpytest_subprocess("-p", "qx_kel2.testing", "--kelsim", os.environ["KELSIM"],
                                           "-p", "no:cacheprovider")
    result.assert_outcomes(passed=6)
