"""Tests of move_and_wait.py against kelsim, with the fixtures of the qx_kel2 pytest plugin.

    python3 -m pytest examples/python/test_move_and_wait.py
"""
import pytest

import qx_kel2
from qx_kel2.testing import KelSim
from move_and_wait import main


def test_moves_both_axes_and_prints_where_they_are(kelsim: KelSim, capsys: pytest.CaptureFixture[str]) -> None:
    main(kelsim.host, kelsim.port)
    assert capsys.readouterr().out == "x=1.0000 y=-0.5000\n"
    assert "MOV 1 1" in kelsim.received()  # what the script sent, as the controller saw it


def test_a_controller_that_stops_answering_ends_in_a_timeout(controller: qx_kel2.Controller, kelsim: KelSim) -> None:
    kelsim.fault("SILENT")  # from now on kelsim answers nothing
    controller.set_timeout(200)
    with pytest.raises(TimeoutError):
        controller.axis("1").position


def test_an_error_of_the_controller_is_raised(controller: qx_kel2.Controller, kelsim: KelSim) -> None:
    kelsim.reset()
    with pytest.raises(qx_kel2.QxError) as caught:
        controller.axis("1").move_to(1e9)
    assert caught.value.code == 7
