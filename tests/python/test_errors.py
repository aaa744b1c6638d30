"""Failures as exceptions people catch the usual way, and the error codes as a named enum
made from the library's error table."""
import ctypes
import gc
import warnings

import pytest

import qx_kel2
from qx_kel2 import Controller, ErrorCode, QxArgumentError, QxConnectionError, QxError, QxTimeoutError
from qx_kel2._core import error_for


@pytest.mark.parametrize("code, kinds", [
    (-7, (QxTimeoutError, TimeoutError)),
    (-1, (QxConnectionError, ConnectionError)),
    (-9, (QxConnectionError, ConnectionError)),
    (-57, (QxConnectionError, ConnectionError)),
    (-1015, (QxArgumentError, ValueError)),
    (-1115, (qx_kel2.QxCancelledError,)),
    (15, (qx_kel2.QxControllerError,)),
    (-1004, (QxError,)),
])
def test_each_code_gets_its_class(code, kinds):
    e = error_for(code, function="qPOS")
    assert all(isinstance(e, k) for k in kinds)
    assert e.code == code and e.function == "qPOS" and e.text == qx_kel2.translate_error(code)


def test_error_codes_are_the_library_table():
    assert ErrorCode.TIMEOUT_ERROR == -7
    assert ErrorCode.CALL_CANCELLED == -1115
    assert ErrorCode(0).name == "NO_ERROR"
    buf = ctypes.create_string_buffer(1024)
    for code in ErrorCode:   # every member has its row in the library's table, with that text
        assert qx_kel2.library().QX_TranslateError(int(code), buf, len(buf))
        assert buf.value.decode() == qx_kel2._table.ERROR_TEXTS[code]
    assert isinstance(error_for(-7).code, ErrorCode)


def test_a_time_out_is_a_timeout_error(sim, ctl):
    ctl.set_timeout(200)
    sim.control("FAULT * SILENT")
    with pytest.raises(TimeoutError) as e:
        ctl.qPOS("1")
    assert e.value.code == ErrorCode.TIMEOUT_ERROR and e.value.function == "qPOS"


def test_a_refused_connect_is_a_connection_error():
    with pytest.raises(ConnectionError) as e:
        Controller.tcp("127.0.0.1", 1)
    assert "ConnectTCPIP" in str(e.value) and "port=1" in str(e.value)


@pytest.mark.parametrize("call", [
    lambda c: c.qPOS("1"),
    lambda c: c.set_timeout(100),           # succeeded silently on a closed Controller
    lambda c: c.SetErrorCheck(False),       # likewise
    lambda c: c.__enter__(),                # likewise (`with c:`)
    lambda c: c.is_connected(),
    lambda c: c.send("POS? 1"),
    lambda c: c.axis("1").position,
    lambda c: c.wait_on_target("1"),
])
def test_every_call_on_a_closed_controller_raises_the_same(sim, call):
    c = Controller.tcp("127.0.0.1", sim.port)
    c.close()
    with pytest.raises(qx_kel2.ClosedError) as e:
        call(c)
    assert isinstance(e.value, ConnectionError)
    c.close()   # closing again is no call


def test_no_controller_for_an_id_that_is_not_open(sim):
    with pytest.raises(QxConnectionError):
        Controller(7)
    with Controller.tcp("127.0.0.1", sim.port) as c:
        assert Controller(c.id).qPOS("1") == {"1": 0.0}   # wraps an open connection


def test_an_open_controller_collected_closes_and_warns(sim):
    c = Controller.tcp("127.0.0.1", sim.port)
    cid = c.id
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del c
        gc.collect()
    assert any(issubclass(w.category, ResourceWarning) for w in caught)
    assert not qx_kel2.library().QX_IsConnected(cid)
