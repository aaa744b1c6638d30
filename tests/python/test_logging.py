"""The library's trace in the logging module, through QX_SetLogCallback."""
import logging

import pytest

import qx_kel2
from qx_kel2 import Controller


def test_trace_and_traffic_reach_logging_until_removed(sim, caplog):
    caplog.set_level(logging.DEBUG, logger="qx_kel2")
    qx_kel2.install_logging_handler()
    try:
        with Controller.tcp("127.0.0.1", sim.port) as c:
            c.qPOS("1")
            c.CCL(1, "QTRLEVEL")
    finally:
        qx_kel2.remove_logging_handler()
    kel = [r.getMessage() for r in caplog.records if r.name == "qx_kel2.kel"]
    assert any("POS? 1" in m for m in kel) and any("1=0" in m for m in kel)
    assert not any("QTRLEVEL" in r.getMessage() for r in caplog.records)   # access words stay masked
    assert any(r.name == "qx_kel2.library" and r.levelno == logging.DEBUG for r in caplog.records)
    caplog.clear()
    with Controller.tcp("127.0.0.1", sim.port) as c:
        c.qPOS("1")
    assert [r for r in caplog.records if r.name.startswith("qx_kel2.")] == []


def test_a_level_above_debug_routes_only_that_much(sim, caplog):
    caplog.set_level(logging.DEBUG, logger="qx_kel2")
    qx_kel2.install_logging_handler(logging.WARNING, kel=False)
    try:
        with Controller.tcp("127.0.0.1", sim.port) as c:
            c.qPOS("1")
        with pytest.raises(ConnectionError):
            Controller.tcp("127.0.0.1", 1)   # the library warns about the refused connect
    finally:
        qx_kel2.remove_logging_handler()
    routed = [r for r in caplog.records if r.name.startswith("qx_kel2.")]
    assert routed and all(r.levelno >= logging.WARNING for r in routed)
