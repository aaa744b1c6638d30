"""Failures as exceptions people catch the usual way, and the error codes as a named enum
made from the library's error table."""
import ctypes
import gc
import socket
import threading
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


class _Listener:
    """A loopback listener: answers every line with `answer` ("" = never), or queues
    connections without accepting them (`accept=False`: the connect itself never completes once
    the queue is full)."""

    def __init__(self, answer="", accept=True):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.answer = answer.encode()
        self.queued = []
        self.stop = threading.Event()
        if accept:
            self.sock.listen(4)
            self.thread = threading.Thread(target=self._serve, daemon=True)
            self.thread.start()
        else:
            self.sock.listen(0)
            for _ in range(8):   # fill the queue; these never complete either
                c = socket.socket()
                c.setblocking(False)
                c.connect_ex(("127.0.0.1", self.port))
                self.queued.append(c)

    def _serve(self):
        self.sock.settimeout(0.05)
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            conn.settimeout(0.05)
            with conn:
                while not self.stop.is_set():
                    try:
                        data = conn.recv(1024)
                    except socket.timeout:
                        continue
                    if not data:
                        break
                    if self.answer:
                        conn.sendall(self.answer)

    def close(self):
        self.stop.set()
        for c in self.queued:
            c.close()
        self.sock.close()


@pytest.fixture
def listeners():
    made = []

    def make(**kw):
        made.append(_Listener(**kw))
        return made[-1]
    yield make
    for m in made:
        m.close()


def _bound_only():
    """A loopback port that is bound but not listening: connects to it are refused."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    return s


@pytest.mark.parametrize("case", ["refused", "unknown host", "not a controller", "silent", "no connection in time"])
def test_a_failed_connect_says_what_failed(case, listeners):
    host, kind, code = "127.0.0.1", qx_kel2.QxConnectionError, None
    held = None
    qx_kel2.set_connect_timeout(-1)
    if case == "refused":
        held = _bound_only()
        port, code, says = held.getsockname()[1], -58, "connection refused by 127.0.0.1:%d"
    elif case == "unknown host":
        host, port, code, says = "nonexistent.invalid", 50000, -62, 'host "nonexistent.invalid" not found'
    elif case == "not a controller":
        port, code, says = listeners(answer="hello there\n").port, -1004, 'with "hello there", which names no controller'
    elif case == "silent":
        port, code, says = listeners().port, -7, "did not answer the identification query *IDN?"
        kind = qx_kel2.QxConnectTimeoutError
    else:
        qx_kel2.set_connect_timeout(300)
        port, code, says = listeners(accept=False).port, -7, "no connection to 127.0.0.1:%d within 300 ms"
        kind = qx_kel2.QxConnectTimeoutError
    try:
        with pytest.raises(kind) as e:
            Controller.tcp(host, port)
    finally:
        qx_kel2.set_connect_timeout(-1)
        if held is not None:
            held.close()
    says = says % port if "%d" in says else says
    assert isinstance(e.value, ConnectionError)
    assert e.value.code == code and e.value.function == "ConnectTCPIP"
    assert says in str(e.value) and says in e.value.text
    assert qx_kel2.last_connect_error()[0] == code
    if kind is qx_kel2.QxConnectTimeoutError:
        assert isinstance(e.value, TimeoutError)


@pytest.mark.parametrize("call, function", [
    (lambda c: c.qPOS("1"), "qPOS"),
    (lambda c: c.qPOS(), "qPOS"),              # named qSAI, the axes' query it would make first
    (lambda c: c.qCST(), "qCST"),              # likewise, for a text answer
    (lambda c: c.set_timeout(100), "SetTimeout"),          # succeeded silently on a closed Controller
    (lambda c: c.SetErrorCheck(False), "SetErrorCheck"),   # likewise
    (lambda c: c.__enter__(), ""),             # likewise (`with c:`); no export of its own
    (lambda c: c.is_connected(), "IsConnected"),
    (lambda c: c.send("POS? 1"), "KelCommandset"),
    (lambda c: c.axis("1").position, "qPOS"),
    (lambda c: c.wait_on_target("1"), "qONT"),
])
def test_every_call_on_a_closed_controller_raises_the_same(sim, call, function):
    c = Controller.tcp("127.0.0.1", sim.port)
    c.close()
    with pytest.raises(qx_kel2.ClosedError) as e:
        call(c)
    assert isinstance(e.value, ConnectionError)
    assert e.value.function == function
    assert str(e.value) == ("QX_%s: " % function if function else "") + "the Controller is closed (-9)"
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


class _Hooked:
    """The library, with `after(result)` run in the calling thread after the first call of
    one export (before the package can fetch that call's error)."""

    def __init__(self, lib, name, after):
        self._lib, self._name, self._after, self._done = lib, name, after, False

    def __getattr__(self, attr):
        fn = getattr(self._lib, attr)
        if attr != self._name:
            return fn

        def hooked(*args):
            result = fn(*args)
            if not self._done:
                self._done = True
                self._after(result)
            return result
        return hooked


def test_a_thread_never_gets_the_error_of_another_threads_call(sim, ctl, monkeypatch):
    """The library keeps one error per controller. Thread A's query fails (a library error,
    pending until fetched); thread B's query comes before A has fetched it. B must not fail
    with A's error (the library fails every call while an error is pending), nor take it: A
    raises its own code, B gets its position. B waits for A's fetch, or has run already
    when the package fetches the error together with the call."""
    b_at_guard = threading.Event()
    b_outcome = []

    class WatchedGuard:
        def __init__(self, lock):
            self.lock = lock

        def __enter__(self):
            if threading.current_thread().name == "B":
                b_at_guard.set()
            self.lock.acquire()

        def __exit__(self, *exc):
            self.lock.release()

    def query_b():
        try:
            b_outcome.append(ctl.qPOS("1"))
        except QxError as e:
            b_outcome.append(e)

    def start_b(_result):
        b = threading.Thread(target=query_b, name="B")
        b.start()
        for _ in range(3000):   # bounded: B stops at the guard or runs to its end
            if b_at_guard.wait(0.01) or not b.is_alive():
                break
        start_b.thread = b

    monkeypatch.setattr(ctl, "_calls", WatchedGuard(ctl._calls))
    monkeypatch.setattr(qx_kel2._core, "_lib", _Hooked(qx_kel2.library(), "QX_qPOS", start_b))
    with pytest.raises(QxArgumentError) as e:
        ctl._call("qPOS", b"1", None)   # no buffer for the values: the library refuses it
    assert e.value.code == -1015
    start_b.thread.join(30)
    assert b_outcome == [{"1": 0.0}]

